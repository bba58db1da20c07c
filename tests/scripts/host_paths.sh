#!/usr/bin/env bash
# The stand-in host's path mode (scripts/demo --path) refuses, by what is wrong, a path that is
# empty or not fully qualified, and makes no file for it: a relative path once made a program
# file in the folder the demo ran in and published it.
#
#   host_paths.sh <checkout> <dashboard_host.exe> <prefix folder>
set -u
root=$1
host=$2
prefix=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
# path | text the host must say
rows=(
    '|the path is empty'
    '""|the path is empty'
    'relative\x.exe|relative\x.exe is not a full path'
    'C:x.exe|C:x.exe is not a full path'
    '\rooted\x.exe|\rooted\x.exe is not a full path'
)
script='for row in "$@"; do
    path=${row%%|*}
    n=$((n + 1))
    "$WINE" "$HOST" path "$path" </dev/null >"out-$n" 2>&1
    echo $? >"status-$n"
done'
HOST=$host "$root/scripts/shell" --prefix "$prefix" -c "n=0; set -- $(printf "'%s' " "${rows[@]}"); $script" \
    >shell.out 2>&1 || { echo "FAIL: the host could not be run: $(cat shell.out)"; exit 1; }
failed=0
n=0
for row in "${rows[@]}"; do
    n=$((n + 1))
    path=${row%%|*}
    text=${row#*|}
    status=$(cat "status-$n" 2>/dev/null)
    if [ "$status" != 2 ]; then
        echo "FAIL: path '$path': the host exited ${status:-?}, not 2: $(cat "out-$n")"
        failed=1
    elif ! grep -qF -- "$text" "out-$n"; then
        echo "FAIL: path '$path': the host did not say: $text: $(cat "out-$n")"
        failed=1
    else
        echo "ok: path '$path' refused"
    fi
done
if [ -e relative ] || [ -e x.exe ] || [ -e C:x.exe ]; then
    echo "FAIL: a refused path left a file in the current folder: $(ls)"
    failed=1
fi
exit $failed
