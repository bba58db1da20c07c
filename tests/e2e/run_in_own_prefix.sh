#!/usr/bin/env bash
# Runs one end-to-end test program in a Wine prefix of its own (first argument; relative to the
# current folder), held for the run as scripts/run holds any prefix. The program's exit status
# is the script's.
set -euo pipefail
prefix=$1
shift
exec "$(dirname "$0")/../../scripts/run" --prefix "$prefix" "$@"
