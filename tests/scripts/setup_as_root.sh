#!/usr/bin/env bash
# Runs scripts/setup as root on a machine that lacks every package (tools on PATH are stand-ins):
# it must name the packages before it installs them and let apt's own lines through, so that a
# minute of installing is never a minute of silence.
set -u
root=$1
shims=$(mktemp -d)
trap 'rm -rf "$shims"' EXIT
for tool in bash env grep; do
    ln -s "$(command -v "$tool")" "$shims/$tool"
done
shell=$(command -v bash)
printf '#!%s\nexit 1\n' "$shell" >"$shims/dpkg-query"
printf '#!%s\necho 0\n' "$shell" >"$shims/id"
printf '#!%s\necho "apt line: $*"\n' "$shell" >"$shims/apt-get"
chmod +x "$shims/dpkg-query" "$shims/id" "$shims/apt-get"

output=$(PATH="$shims" "$shims/bash" "$root/scripts/setup" 2>&1)
status=$?
failed=0
fail() {
    echo "FAIL: $1"
    failed=1
}
packages="g++-mingw-w64-x86-64-posix wine64 cmake ninja-build googletest git"
[ "$status" -eq 0 ] || fail "setup failed ($status) although apt-get succeeded"
case "$output" in
*"setup: installing $packages"*) ;;
*) fail "setup did not name the packages it installs: $packages" ;;
esac
case "$output" in
*"apt line: install -y -q --no-install-recommends $packages"*) ;;
*) fail "apt-get's own lines did not come through, or it was not asked for the packages" ;;
esac
echo "$output"
exit "$failed"
