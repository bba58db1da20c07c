#!/usr/bin/env bash
# Every script refuses an unknown option or name by name (exit 2), answers --help (exit 0), and
# a test choice that selects nothing fails. The rows never reach Wine.
#
#   arguments.sh <checkout>
set -u
cd "$1" || exit 1
failed=0
# status | text the output must hold | command
rows=(
    "2|unknown option '--bogus'|scripts/test --bogus"
    "2|unexpected argument 'registry'; to run the tests whose names match it: scripts/test -R 'registry'|scripts/test registry"
    "2|-R needs a value|scripts/test -R"
    "2|no test is selected by: -R no_test_is_called_this|scripts/test -R no_test_is_called_this"
    "0|scripts/test -R <regex>|scripts/test --help"
    "2|no benchmark 'bogusName'|scripts/bench bogusName"
    "2|unknown option '--bogus'|scripts/bench --bogus"
    "0|    formatDocument|scripts/bench --list"
    "0|scripts/bench --list|scripts/bench --help"
    "2|unknown argument '--bogus'|scripts/demo --bogus"
    "2|--path needs the program's full path|scripts/demo --path"
    "2|--watch and --path are one or the other|scripts/demo --watch --path C:\\x.exe"
    "0|scripts/demo --watch|scripts/demo --help"
    "2|unknown option '--bogus'|scripts/build --bogus"
    "2|no target 'no_such_target'|scripts/build no_such_target"
    "0|scripts/build <target>|scripts/build --help"
    "2|unknown argument 'now'|scripts/setup now"
    "0|Installs what a fresh Debian 12 machine lacks|scripts/setup --help"
    "2|unknown option '--bogus'|scripts/run --bogus"
    "2|no program named|scripts/run"
    "2|no program 'missing.exe'|scripts/run missing.exe"
    "0|scripts/run [--prefix <folder>] <program.exe>|scripts/run --help"
    "2|unknown argument '--bogus'|scripts/shell --bogus"
    "0|scripts/shell [--prefix <folder>]|scripts/shell --help"
    "1|for a shell with Wine and the tests' prefix, run scripts/shell|bash -i -c 'source scripts/env.sh'"
)
for row in "${rows[@]}"; do
    expected=${row%%|*}
    rest=${row#*|}
    text=${rest%%|*}
    command=${rest#*|}
    output=$(eval "$command" </dev/null 2>&1)
    status=$?
    if [ "$status" -ne "$expected" ]; then
        echo "FAIL: $command exited $status, not $expected:"
        echo "$output" | sed 's/^/    /'
        failed=1
    elif ! grep -qF -- "$text" <<<"$output"; then
        echo "FAIL: $command did not say: $text"
        echo "$output" | sed 's/^/    /'
        failed=1
    else
        echo "ok: $command ($status)"
    fi
done
exit $failed
