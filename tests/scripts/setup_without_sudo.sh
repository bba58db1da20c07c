#!/usr/bin/env bash
# Runs scripts/setup as an ordinary user on a machine that lacks every package and has no sudo
# (tools on PATH are stand-ins): it must print the one command to run as root and fail, without
# trying to install anything itself.
set -u
root=$1
shims=$(mktemp -d)
trap 'rm -rf "$shims"' EXIT
for tool in bash env grep; do
    ln -s "$(command -v "$tool")" "$shims/$tool"
done
shell=$(command -v bash)
printf '#!%s\nexit 1\n' "$shell" >"$shims/dpkg-query"
printf '#!%s\necho 1000\n' "$shell" >"$shims/id"
printf '#!%s\ntouch "%s/apt-get-ran"\n' "$shell" "$shims" >"$shims/apt-get"
chmod +x "$shims/dpkg-query" "$shims/id" "$shims/apt-get"

output=$(PATH="$shims" "$shims/bash" "$root/scripts/setup" 2>&1)
status=$?
failed=0
fail() {
    echo "FAIL: $1"
    failed=1
}
[ "$status" -ne 0 ] || fail "setup succeeded although nothing could be installed"
[ ! -e "$shims/apt-get-ran" ] || fail "setup ran apt-get without root"
case "$output" in
*"command not found"*) fail "setup called a command that is not there" ;;
esac
expected="apt-get update && apt-get install -y --no-install-recommends"
expected+=" g++-mingw-w64-x86-64-posix wine64 cmake ninja-build googletest git"
case "$output" in
*"$expected"*) ;;
*) fail "setup did not print the command to run as root: $expected" ;;
esac
echo "$output"
exit "$failed"
