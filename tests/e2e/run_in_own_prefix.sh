#!/usr/bin/env bash
# Runs one end-to-end test program in a Wine prefix of its own (first argument), with a
# persistent, warmed wineserver for it that is stopped again at the end. The program's exit
# status is the script's.
set -uo pipefail
# Wine takes only an absolute prefix; the README names it relative to the worktree.
export WINEPREFIX=$(realpath -m "$1")
shift
source "$(dirname "$0")/../../scripts/env.sh"
qel_start_wine
"$WINE" "$@" </dev/null
