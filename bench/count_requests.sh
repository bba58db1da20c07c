#!/usr/bin/env bash
# Counts the wineserver requests of each step of two DLL lifetimes, ours and the hand-written
# watcher's (the markedLifetimes part of host_start_bench), in a prefix of its own
# (build/requests-prefix) whose wineserver traces every request:
#   bench/count_requests.sh            the table
#   bench/count_requests.sh <step>     the requests of that step of our second lifetime, by name
# QEL_KEEP_TRACE=<file> keeps the server's trace. Run scripts/build first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/env.sh"
export WINEPREFIX
WINEPREFIX=$(realpath -m "$QEL_BUILD/requests-prefix")
mkdir -p "$WINEPREFIX"
qel_claim "$WINEPREFIX/.qel-run" "$(qel_name "$WINEPREFIX")" || exit 1
trace=$(mktemp -d "$QEL_BUILD/tmp.requests.XXXXXX")
finish() {
    "$WINESERVER" -k >/dev/null 2>&1 || true
    timeout 30 "$WINESERVER" -w >/dev/null 2>&1 || true
    if [ -n "${QEL_KEEP_TRACE:-}" ] && [ -f "$trace/log" ]; then
        cp "$trace/log" "$QEL_KEEP_TRACE"
    fi
    rm -rf "$trace"
}
trap finish EXIT
# Without this run's lock: the server outlives the programs.
unlocked() {
    (
        for fd in "${QEL_LOCK_FDS[@]}"; do
            eval "exec $fd>&-"
        done
        exec "$@"
    ) </dev/null
}
"$WINESERVER" -k >/dev/null 2>&1 || true
timeout 30 "$WINESERVER" -w >/dev/null 2>&1 || true
if [ ! -f "$WINEPREFIX/.qel-win10" ]; then
    # Worker threads need a Windows 8+ prefix under Wine (scripts/env.sh does the same).
    unlocked "$WINESERVER" -p >/dev/null 2>&1
    unlocked "$WINE" cmd /c exit >/dev/null 2>&1 || true
    unlocked "$WINE" winecfg /v win10 >/dev/null 2>&1 && touch "$WINEPREFIX/.qel-win10"
    "$WINESERVER" -k >/dev/null 2>&1 || true
    timeout 30 "$WINESERVER" -w >/dev/null 2>&1 || true
fi
unlocked "$WINESERVER" -p -d1 >/dev/null 2>"$trace/log"
unlocked "$WINE" cmd /c exit >/dev/null 2>&1 || true
unlocked "$WINE" "$QEL_BUILD/bin/host_start_bench.exe" markedLifetimes >/dev/null 2>&1 || true
"$WINESERVER" -k >/dev/null 2>&1 || true
timeout 30 "$WINESERVER" -w >/dev/null 2>&1 || true
awk -v wanted="${1:-}" '
    /open_event\(.*QELMARK/ {
        match($0, /QELMARK [a-z]+ [a-z-]+/)
        split(substr($0, RSTART, RLENGTH), f, " ")
        if (f[3] == "load") lifetime[f[2]]++
        side = f[2]; step = f[3]; key = side " " lifetime[side] " " step
        if (!(key in seen)) { seen[key] = 1; order[++n] = key }
        next
    }
    /^[0-9a-f]+: [a-z_]+\(/ && !/\) = / && step != "" {
        count[key]++
        if (wanted != "" && step == wanted && side == (ENVIRON["QEL_SIDE"] != "" ? ENVIRON["QEL_SIDE"] : "ours") && lifetime[side] == 2) {
            match($0, /: [a-z_]+\(/); names[substr($0, RSTART + 2, RLENGTH - 3)]++
        }
    }
    END {
        if (wanted != "") { for (r in names) printf "%6d %s\n", names[r], r; exit }
        for (i = 1; i <= n; i++) printf "%-30s %6d\n", order[i], count[order[i]]
    }' "$trace/log" | { if [ -n "${1:-}" ]; then sort -rn; else cat; fi; }
