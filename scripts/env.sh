# Shared settings for the scripts; sourced, not run.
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
export WINEPREFIX=${WINEPREFIX:-$QEL_BUILD/wineprefix}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono/Gecko install dialogs, no debugger on a crash.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}

# Makes this prefix's wineserver persistent. -p fails while another server for the prefix is
# still up (one winding down, or restarted by a Wine process that was still exiting): stop that
# one and try again.
qel_persistent_server() {
    local attempt
    for attempt in 1 2 3 4 5; do
        "$WINESERVER" -p 2>/dev/null && return 0
        "$WINESERVER" -k >/dev/null 2>&1 || true
        "$WINESERVER" -w >/dev/null 2>&1 || true
    done
    echo "warning: no persistent wineserver for $WINEPREFIX; each test starts its own" >&2
}

# Starts one persistent wineserver for this prefix and warms it; stopped on every way out.
qel_start_wine() {
    mkdir -p "$WINEPREFIX"
    qel_persistent_server
    trap 'qel_stop_wine' EXIT INT TERM
    "$WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
    # Worker threads register with the subsystem server on versions before Windows 8, which
    # Wine does not implement; the reported version is fixed when the server starts.
    if [ ! -f "$WINEPREFIX/.qel-win10" ]; then
        "$WINE" winecfg /v win10 </dev/null >/dev/null 2>&1 && touch "$WINEPREFIX/.qel-win10"
        "$WINESERVER" -k >/dev/null 2>&1 || true
        "$WINESERVER" -w >/dev/null 2>&1 || true
        qel_persistent_server
        "$WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
    fi
}

qel_stop_wine() {
    "$WINESERVER" -k >/dev/null 2>&1 || true
}
