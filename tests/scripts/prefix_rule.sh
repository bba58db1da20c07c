#!/usr/bin/env bash
# One rule for every run in a Wine prefix (scripts/run, and through it the end-to-end tests'
# runner; scripts/shell; scripts/test, scripts/bench and scripts/demo take theirs the same way):
# a second run refuses at once, naming the first; the first finishes with its program's status;
# a run that is cut off (its server killed, a signal) never exits 0; a run left behind by a killed
# one is named while it lives, and the server it left is cleared by the next run; a run ends with
# its program, whatever that program started.
#
#   prefix_rule.sh <checkout> <scripts_prefix_probe.exe> <prefix folder>
set -u
root=$1
probe=$2
prefix=$3
work=$(mktemp -d)
failed=0
pids=()
cleanup() {
    touch "$work"/release-* 2>/dev/null
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $1"
    failed=1
}
ok() {
    echo "ok: $1"
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# run <name> <probe arguments...>: scripts/run in the background; its output in $work/<name>.out
run() {
    local name=$1
    shift
    "$root/scripts/run" --prefix "$prefix" "$probe" "$@" >"$work/$name.out" 2>&1 &
    last=$!
    pids+=("$last")
}
# hold <name> <status>: a run whose program holds on until release-<name> exists
hold() {
    run "$1" "$2" "$(winpath "$work/started-$1")" "$(winpath "$work/release-$1")"
}
started() {
    local waited=0
    while [ ! -e "$work/started-$1" ]; do
        [ $waited -lt 1200 ] || return 1
        sleep 0.1
        waited=$((waited + 1))
    done
}
# finish <pid>: waits for that run; its exit status in $status
finish() {
    wait "$1"
    status=$?
}
expect_refusal() { # <what> <status> <output file> <holder pid>
    if [ "$2" -eq 0 ]; then
        fail "$1 ran while the prefix was held"
    elif ! grep -q "is in use by process $4" "$3"; then
        fail "$1 did not name the holder, process $4: $(cat "$3")"
    else
        ok "$1 refused, naming process $4"
    fi
}

# A run holds the prefix: every other way in refuses, and the holder's status is its program's.
hold a 3
holder=$last
started a || fail "the first run never started its program: $(cat "$work/a.out")"
run b 0
finish "$last"
expect_refusal "a second scripts/run" "$status" "$work/b.out" "$holder"
"$root/tests/e2e/run_in_own_prefix.sh" "$prefix" "$probe" 0 >"$work/e2e.out" 2>&1
expect_refusal "the end-to-end runner" $? "$work/e2e.out" "$holder"
"$root/scripts/shell" --prefix "$prefix" -c true >"$work/shell.out" 2>&1
expect_refusal "scripts/shell" $? "$work/shell.out" "$holder"
touch "$work/release-a"
finish "$holder"
[ "$status" -eq 3 ] && ok "the holder finished with its program's status" ||
    fail "the holder exited $status, its program 3: $(cat "$work/a.out")"

# Two runs started together: one runs to its program's end, the other refuses.
hold c 5
first=$last
hold d 5
second=$last
while [ ! -e "$work/started-c" ] && [ ! -e "$work/started-d" ]; do
    sleep 0.1
done
touch "$work/release-c" "$work/release-d"
finish "$first"
statuses=$status
finish "$second"
statuses="$statuses $status"
case $statuses in
"5 1") expect_refusal "the later of two runs started together" 1 "$work/d.out" "$first" ;;
"1 5") expect_refusal "the later of two runs started together" 1 "$work/c.out" "$second" ;;
*) fail "two runs started together exited $statuses (one 5, one refused): $(cat "$work/c.out" "$work/d.out")" ;;
esac

# A run inside scripts/shell uses the shell's prefix; the shell's status is the command's.
"$root/scripts/shell" --prefix "$prefix" -c "'$root/scripts/run' --prefix '$prefix' '$probe' 4" \
    >"$work/inside.out" 2>&1
status=$?
[ "$status" -eq 4 ] && ok "a run inside scripts/shell ran in its prefix" ||
    fail "a run inside scripts/shell exited $status, its program 4: $(cat "$work/inside.out")"

# Cut off: the prefix's server is killed under a running program, which then ends with 0.
hold e 0
victim=$last
started e || fail "the run to cut off never started"
WINEPREFIX=$(realpath -m "$prefix") "${WINESERVER:-/usr/lib/wine/wineserver}" -k
finish "$victim"
if [ "$status" -eq 0 ]; then
    fail "a run whose server was killed exited 0: $(cat "$work/e.out")"
elif ! grep -q "cut off" "$work/e.out"; then
    fail "a run whose server was killed did not say it was cut off: $(cat "$work/e.out")"
else
    ok "a run whose server was killed failed ($status) and said so"
fi

# A signalled run fails even when its program then ends well.
hold f 0
victim=$last
started f || fail "the run to signal never started"
kill -TERM "$victim"
touch "$work/release-f"
finish "$victim"
[ "$status" -ne 0 ] && ok "a run given SIGTERM exited $status" || fail "a run given SIGTERM exited 0"

# A run killed outright leaves its program running: that program is named as the holder, and
# once it has ended the next run clears the server it left and runs.
hold g 0
victim=$last
started g || fail "the run to kill never started"
kill -KILL "$victim"
wait "$victim" 2>/dev/null
run h 0
finish "$last"
if [ "$status" -eq 0 ]; then
    fail "a run started beside a killed run's program ran"
elif ! grep -q "left behind by process $victim" "$work/h.out"; then
    fail "the refusal did not name what the killed run left: $(cat "$work/h.out")"
else
    ok "a killed run's program was named as the holder"
fi
touch "$work/release-g"
# The killed run's program notices the release within moments; until then the prefix is in use.
for attempt in $(seq 100); do
    "$root/scripts/run" --prefix "$prefix" "$probe" 6 >"$work/i.out" 2>&1
    grep -q "is in use" "$work/i.out" || break
    sleep 0.1
done
status=$(sed -n 's/^probe: exits with //p' "$work/i.out")
if [ "$status" != 6 ]; then
    fail "the first run after a killed one did not run: $(cat "$work/i.out")"
elif ! grep -q "stopping the Wine server that an ended run left" "$work/i.out"; then
    fail "the first run after a killed one did not clear the server it left: $(cat "$work/i.out")"
else
    ok "the first run after a killed one cleared its server and ran"
fi

# A run ends with its program, although a process the program started holds its output: that
# process ends with the prefix's server when the run ends.
started_at=$SECONDS
"$root/scripts/run" --prefix "$prefix" "$probe" 8 spawn "$(winpath "$work/started-k")" \
    "$(winpath "$work/release-k")" >"$work/k.out" 2>&1
status=$?
if [ "$status" -ne 8 ]; then
    fail "a run whose program left a process behind exited $status, its program 8: $(cat "$work/k.out")"
elif [ $((SECONDS - started_at)) -ge 60 ]; then
    fail "a run whose program left a process behind waited for that process"
else
    ok "a run whose program left a process behind ended with its program"
fi

# A Wine program started by hand in the prefix is left alone: a run gives its server a few
# seconds to end, then refuses, and the program still runs.
coproc BYHAND { WINEPREFIX=$(realpath -m "$prefix") WINEDEBUG=-all \
    exec "${WINE:-/usr/lib/wine/wine64}" cmd /c "set /p x=" >/dev/null 2>&1; }
byhand=$BYHAND_PID
byhand_input=${BYHAND[1]}
sleep 1
"$root/scripts/run" --prefix "$prefix" "$probe" 0 >"$work/l.out" 2>&1
status=$?
if [ "$status" -eq 0 ]; then
    fail "a run went into a prefix where a program started by hand runs"
elif ! grep -q "that no script started" "$work/l.out"; then
    fail "a run beside a program started by hand did not say why it refused: $(cat "$work/l.out")"
elif ! kill -0 "$byhand" 2>/dev/null; then
    fail "a run ended a program started by hand"
else
    ok "a run left a program started by hand alone and refused"
fi
eval "exec $byhand_input>&-"
wait "$byhand" 2>/dev/null

# A caller's WINEPREFIX is not where a run goes.
elsewhere=$work/elsewhere
WINEPREFIX=$elsewhere "$root/scripts/run" --prefix "$prefix" "$probe" 0 >"$work/j.out" 2>&1
status=$?
[ "$status" -eq 0 ] && [ ! -e "$elsewhere" ] && ok "a caller's WINEPREFIX was left alone" ||
    fail "with WINEPREFIX set elsewhere a run exited $status or went there: $(cat "$work/j.out")"

exit $failed
