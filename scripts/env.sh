# Shared settings and helpers of the scripts; sourced by them. Not for an interactive shell:
# scripts/shell opens one with the same settings and cleans up after it.
if [[ $- == *i* ]]; then
    echo "scripts/env.sh is for the scripts; for a shell with Wine and the tests' prefix, run scripts/shell" >&2
    return 1
fi
QEL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# QEL_COMPILER=clang builds with clang 19 into a folder of its own; GCC is the default.
QEL_COMPILER=${QEL_COMPILER:-gcc}
case "$QEL_COMPILER" in
gcc)
    QEL_BUILD=${QEL_BUILD:-$QEL_ROOT/build}
    QEL_TOOLCHAIN=$QEL_ROOT/cmake/mingw64.cmake
    ;;
clang)
    QEL_BUILD=${QEL_BUILD:-$QEL_ROOT/build-clang}
    QEL_TOOLCHAIN=$QEL_ROOT/cmake/clang-mingw64.cmake
    ;;
*)
    echo "QEL_COMPILER must be gcc or clang, not '$QEL_COMPILER'" >&2
    return 1 2>/dev/null || exit 1
    ;;
esac
WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono/Gecko install dialogs, no debugger on a crash.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}
# A caller's prefix is never used: each run names its own (qel_start_wine), so a variable left
# in a shell cannot send one checkout's runs into another's prefix.
unset WINEPREFIX

# A path as the user sees it: relative to the checkout when inside it.
qel_name() {
    case $1 in
    "$QEL_ROOT"/*) printf '%s\n' "${1#"$QEL_ROOT"/}" ;;
    *) printf '%s\n' "$1" ;;
    esac
}

# This run as another run names it when it finds what this one holds in use; its first word
# starts every message of ours.
QEL_RUN="$(qel_name "$(realpath -m "$0")")${*:+ $*}"
QEL_ME=${QEL_RUN%% *}

# True when process $1 is this shell or one of its ancestors.
qel_is_ancestor() {
    local pid=$$ stat fields
    while [ "$pid" -gt 1 ] 2>/dev/null; do
        [ "$pid" = "$1" ] && return 0
        stat=$(cat /proc/"$pid"/stat 2>/dev/null) || return 1
        read -r -a fields <<<"${stat##*) }"
        pid=${fields[1]}
    done
    return 1
}

# "pid (command)" of the run holding lock file $1: the one it names while that one lives, else a
# live process that still has the file open (one the named run started and left behind).
qel_lock_holder() {
    local file=$1 pid= what= fd
    { read -r pid what <"$file"; } 2>/dev/null || true
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        echo "$pid ($what)"
        return
    fi
    for fd in /proc/[0-9]*/fd/*; do
        if [ "$fd" -ef "$file" ]; then
            fd=${fd#/proc/}
            [ "${fd%%/*}" = $$ ] && continue
            echo "${fd%%/*} (left behind by process ${pid:-?}, $what, which has ended)"
            return
        fi
    done
    echo "${pid:-?} ($what)"
}

# Takes lock file $1 ($2 names what it guards) for this run. When an ancestor holds it (a run
# inside scripts/shell) this run joins that one: QEL_INSIDE=1, and runs inside one holder take
# turns among themselves. Otherwise it refuses: "<what> is in use by process N (<command>)".
# The lock goes to the programs the run starts, never to a Wine server (which outlives them):
# it is free once every program of the run has ended.
QEL_LOCK_FDS=()
qel_claim() {
    local file=$1 what=$2 fd holder
    exec {fd}>>"$file"
    if flock -n "$fd"; then
        QEL_LOCK_FDS+=("$fd")
        printf '%s %s\n' $$ "$QEL_RUN" >"$file"
        return 0
    fi
    exec {fd}>&-
    holder=$(qel_lock_holder "$file")
    if qel_is_ancestor "${holder%% *}"; then
        QEL_INSIDE=1
        qel_claim "$file.inner" "$what"
        return
    fi
    echo "$QEL_ME: $what is in use by process $holder; try again when it has finished" >&2
    case $holder in
    *"left behind"*)
        echo "    (if that is a Wine process of a run that was killed, end them all: WINEPREFIX=$(realpath -m "$file/..") $WINESERVER -k)" >&2
        ;;
    esac
    return 1
}

# Runs "$@" in a subshell without this run's locks, its input and output gone, in a session of
# its own: the Wine processes it starts outlive the command (services, the server) and a Ctrl+C
# typed at the terminal is not for them.
qel_unlocked() {
    (
        for fd in "${QEL_LOCK_FDS[@]}"; do
            eval "exec $fd>&-"
        done
        exec setsid "$@"
    ) </dev/null >/dev/null 2>&1
}

# The wineserver of $WINEPREFIX: its process id, or nothing when none runs.
qel_server_pid() {
    local dev ino dir proc
    read -r dev ino <<<"$(stat -c '%d %i' "$WINEPREFIX" 2>/dev/null)" || return 0
    # Debian's Wine keeps the server's folder below a private temporary folder whose name it
    # writes into the prefix; upstream Wine uses /tmp/.wine-<uid>.
    if [ -f "$WINEPREFIX/wineserver" ]; then
        dir=/tmp/$(<"$WINEPREFIX/wineserver")
    else
        dir=/tmp/.wine-$(id -u)
    fi
    dir=$dir/$(printf 'server-%x-%x' "$dev" "$ino")
    [ -d "$dir" ] || return 0
    for proc in /proc/[0-9]*; do
        if [ "$proc/cwd" -ef "$dir" ]; then
            case $(readlink "$proc/exe" 2>/dev/null) in
            */wineserver*)
                echo "${proc#/proc/}"
                return 0
                ;;
            esac
        fi
    done
}

# Takes the Wine prefix $1 for this run (or refuses: exit 1), starts a persistent wineserver for
# it and warms it. On every way out the run that started the server stops it, and a run whose
# server went away before its end fails (qel_start_witness): its programs were cut off, whatever
# they returned.
qel_start_wine() {
    export WINEPREFIX
    WINEPREFIX=$(realpath -m "$1")
    QEL_PREFIX_NAME=$(qel_name "$WINEPREFIX")
    QEL_SERVER_FILE=$WINEPREFIX/.qel-server
    QEL_INSIDE=
    QEL_SERVER=
    mkdir -p "$WINEPREFIX"
    qel_claim "$WINEPREFIX/.qel-run" "$QEL_PREFIX_NAME" || exit 1
    trap 'qel_at_exit' EXIT
    trap 'qel_at_signal INT 130' INT
    trap 'qel_at_signal TERM 143' TERM
    trap 'qel_at_signal HUP 129' HUP
    if [ -n "$QEL_INSIDE" ]; then
        QEL_SERVER=$(qel_server_pid)
        if [ -z "$QEL_SERVER" ]; then
            echo "$QEL_ME: the Wine server of $QEL_PREFIX_NAME is not running" >&2
            exit 1
        fi
        qel_start_witness
        return 0
    fi
    qel_clear_server || exit 1
    qel_persistent_server
    qel_unlocked "$WINE" cmd /c exit || true
    # Worker threads register with the subsystem server on versions before Windows 8, which
    # Wine does not implement; the reported version is fixed when the server starts.
    if [ ! -f "$WINEPREFIX/.qel-win10" ]; then
        qel_unlocked "$WINE" winecfg /v win10 && touch "$WINEPREFIX/.qel-win10"
        qel_stop_server
        qel_persistent_server
        qel_unlocked "$WINE" cmd /c exit || true
    fi
    qel_start_witness
}

# A witness of the server for the whole run: a Wine process that waits for its input to close and
# then ends with status 7, which it can only do through a live server. Whatever ends the server
# ends the witness first, so a witness that does not end with 7 shows the run was cut off. It
# has a session of its own, out of reach of a Ctrl+C meant for the run's programs.
qel_start_witness() {
    coproc QEL_WITNESS_PROC {
        for fd in "${QEL_LOCK_FDS[@]}"; do
            eval "exec $fd>&-"
        done
        exec setsid "$WINE" cmd /c "set /p x= & exit 7" >/dev/null 2>&1
    }
    QEL_WITNESS_PID=$QEL_WITNESS_PROC_PID
    QEL_WITNESS_FD=${QEL_WITNESS_PROC[1]}
}

# True when the witness (and so the server) lasted the whole run.
qel_witness_lasted() {
    local status=0 waited=0
    [ -n "${QEL_WITNESS_PID:-}" ] || return 1
    eval "exec $QEL_WITNESS_FD>&-" 2>/dev/null || true
    while kill -0 "$QEL_WITNESS_PID" 2>/dev/null && [ $waited -lt 300 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    kill "$QEL_WITNESS_PID" 2>/dev/null || true
    wait "$QEL_WITNESS_PID" 2>/dev/null || status=$?
    [ $status -eq 7 ]
}

# A server met in a prefix this run has just taken: the one an earlier run of ours started and
# left (it was killed before its exit handling) is stopped; one that a wine command typed by
# hand started gets a few seconds to end by itself, then the run refuses.
qel_clear_server() {
    local pid left= waited=0
    pid=$(qel_server_pid)
    [ -z "$pid" ] && return 0
    { read -r left <"$QEL_SERVER_FILE"; } 2>/dev/null || true
    if [ "$pid" = "$left" ]; then
        echo "$QEL_ME: stopping the Wine server that an ended run left in $QEL_PREFIX_NAME (process $pid)" >&2
        qel_stop_server
        return 0
    fi
    echo "$QEL_ME: waiting up to 5 s for the Wine server that a wine command started in $QEL_PREFIX_NAME to end" >&2
    while [ -n "$pid" ]; do
        if [ $waited -ge 5 ]; then
            echo "$QEL_ME: $QEL_PREFIX_NAME has a Wine server (process $pid) that no script started;" >&2
            echo "    once nothing of yours runs there, end it: WINEPREFIX=$WINEPREFIX $WINESERVER -k" >&2
            return 1
        fi
        sleep 1
        waited=$((waited + 1))
        pid=$(qel_server_pid)
    done
}

qel_persistent_server() {
    if ! qel_unlocked "$WINESERVER" -p; then
        echo "$QEL_ME: no Wine server could be started for $QEL_PREFIX_NAME" >&2
        exit 1
    fi
    # The server sets up its folder after -p has returned.
    local waited=0
    QEL_SERVER=$(qel_server_pid)
    while [ -z "$QEL_SERVER" ] && [ $waited -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
        QEL_SERVER=$(qel_server_pid)
    done
    if [ -z "$QEL_SERVER" ]; then
        echo "$QEL_ME: the Wine server of $QEL_PREFIX_NAME did not come up" >&2
        exit 1
    fi
    # The run after one that was killed knows the server it left.
    echo "$QEL_SERVER" >"$QEL_SERVER_FILE"
}

qel_stop_server() {
    "$WINESERVER" -k >/dev/null 2>&1 || true
    timeout 30 "$WINESERVER" -w >/dev/null 2>&1 || true
}

qel_at_signal() {
    echo "$QEL_ME: interrupted ($1)" >&2
    exit "$2"
}

qel_at_exit() {
    local status=$?
    trap - EXIT INT TERM HUP
    # A program cut short by a signal leaves its relay to finish.
    [ -z "${QEL_RELAY_PID:-}" ] || kill -USR1 "$QEL_RELAY_PID" 2>/dev/null || true
    if [ -n "$QEL_SERVER" ] && ! qel_witness_lasted; then
        echo "$QEL_ME: the Wine server of $QEL_PREFIX_NAME went away during the run: it was cut off" >&2
        [ "$status" -ne 0 ] || status=1
    fi
    if [ -z "$QEL_INSIDE" ] && [ -n "$QEL_SERVER" ]; then
        qel_stop_server
        rm -f "$QEL_SERVER_FILE"
    fi
    exit "$status"
}

# Runs a Wine program, "$@", with its output and errors passed on through a pipe (given a
# terminal, Wine's console would draw on it with cursor moves) that Ctrl+C leaves alone, so that
# the program's own last lines still show. With a label ($1 not empty) it says "$1: still
# running, N s" after every 15 s without a line. It ends when the program ends, not when the
# pipe does: a Wine service the program started keeps the pipe as its error output for as long
# as the prefix's server runs. Its status is the program's; the input is the caller's.
qel_run_program() {
    local label=$1 relay pid status=0
    shift
    exec {relay}> >(trap '' INT; qel_relay "$label")
    pid=$!
    QEL_RELAY_PID=$pid
    "$@" >&"$relay" 2>&1 || status=$?
    exec {relay}>&-
    kill -USR1 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    QEL_RELAY_PID=
    return "$status"
}

# Passes lines from its input on until the input ends, or until USR1 and then a moment without
# any; says "$1: still running, N s" after every 15 s without a line when $1 is not empty.
qel_relay() {
    local label=$1 line started=$SECONDS quiet=0 status finishing=
    trap 'finishing=1' USR1
    while :; do
        IFS= read -r -t 1 line && status=0 || status=$?
        if [ $status -eq 0 ]; then
            printf '%s\n' "${line%$'\r'}"
            quiet=0
            continue
        fi
        # A line cut by the timeout goes on at the next read.
        [ -n "$line" ] && printf '%s' "$line" && quiet=0
        [ $status -le 128 ] && return 0
        if [ -n "$finishing" ]; then
            # What the program wrote before it ended is all in the pipe by now.
            while IFS= read -r -t 0.2 line; do
                printf '%s\n' "${line%$'\r'}"
            done
            [ -n "$line" ] && printf '%s' "$line"
            return 0
        fi
        quiet=$((quiet + 1))
        if [ -n "$label" ] && [ $quiet -ge 15 ]; then
            echo "$label: still running, $((SECONDS - started)) s"
            quiet=0
        fi
    done
}

# Runs "$@" with its output to log $1, printing "$2: <done> of <total> steps, N s" (ninja's
# count, when the log has one) every 10 s meanwhile. Its status is the command's.
qel_with_progress() {
    local log=$1 label=$2
    shift 2
    "$@" 2>&1 | qel_progress "$label" >&2 3>"$log"
    return "${PIPESTATUS[0]}"
}

qel_progress() {
    local label=$1 line step= started=$SECONDS last=$SECONDS status
    while :; do
        IFS= read -r -t 1 line && status=0 || status=$?
        if [ $status -eq 0 ] || { [ $status -gt 128 ] && [ -n "$line" ]; }; then
            printf '%s' "$line" >&3
            [ $status -eq 0 ] && printf '\n' >&3
            if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
                step="${BASH_REMATCH[1]} of ${BASH_REMATCH[2]} steps, "
            fi
        elif [ $status -le 128 ]; then
            printf '%s' "$line" >&3
            return 0
        fi
        if [ $((SECONDS - last)) -ge 10 ]; then
            last=$SECONDS
            echo "$label: $step$((SECONDS - started)) s"
        fi
    done
}
