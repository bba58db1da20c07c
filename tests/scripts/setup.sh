#!/usr/bin/env bash
# scripts/setup on a machine that lacks every package (tools on PATH are stand-ins):
#   without-sudo  run by an ordinary user without sudo, it must print the one command to run as
#                 root and fail, without trying to install anything itself;
#   as-root       run as root, it must name the packages before it installs them and let apt's
#                 own lines through, so that a minute of installing is never a minute of silence.
#
#   setup.sh <checkout> without-sudo|as-root
set -u
root=$1
case=$2
shims=$(mktemp -d)
trap 'rm -rf "$shims"' EXIT
for tool in bash env grep; do
    ln -s "$(command -v "$tool")" "$shims/$tool"
done
shell=$(command -v bash)
printf '#!%s\nexit 1\n' "$shell" >"$shims/dpkg-query"
if [ "$case" = as-root ]; then
    printf '#!%s\necho 0\n' "$shell" >"$shims/id"
else
    printf '#!%s\necho 1000\n' "$shell" >"$shims/id"
fi
printf '#!%s\n: >"%s/apt-get-ran"\necho "apt line: $*"\n' "$shell" "$shims" >"$shims/apt-get"
chmod +x "$shims/dpkg-query" "$shims/id" "$shims/apt-get"

output=$(PATH="$shims" "$shims/bash" "$root/scripts/setup" 2>&1)
status=$?
failed=0
fail() {
    echo "FAIL: $1"
    failed=1
}
packages="g++-mingw-w64-x86-64-posix wine64 cmake ninja-build googletest git"
case "$output" in
*"command not found"*) fail "setup called a command that is not there" ;;
esac
if [ "$case" = as-root ]; then
    [ "$status" -eq 0 ] || fail "setup failed ($status) although apt-get succeeded"
    case "$output" in
    *"setup: installing $packages"*) ;;
    *) fail "setup did not name the packages it installs: $packages" ;;
    esac
    case "$output" in
    *"apt line: install -y -q --no-install-recommends $packages"*) ;;
    *) fail "apt-get's own lines did not come through, or it was not asked for the packages" ;;
    esac
else
    [ "$status" -ne 0 ] || fail "setup succeeded although nothing could be installed"
    [ ! -e "$shims/apt-get-ran" ] || fail "setup ran apt-get without root"
    expected="apt-get update && apt-get install -y --no-install-recommends $packages"
    case "$output" in
    *"$expected"*) ;;
    *) fail "setup did not print the command to run as root: $expected" ;;
    esac
fi
echo "$output"
exit "$failed"
