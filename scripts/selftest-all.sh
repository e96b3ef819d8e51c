#!/usr/bin/env bash
# Runs the self-test the four ways a user can: as it is, with --no-ai, with KOBALIND_NO_AI and with
# KOBALIND_NO_SEMANTIC. Fails when any run does not end in "ALLES OK" with status 0.
set -uo pipefail
cli=${1:?usage: selftest-all.sh path/to/kobalind-cli}
failed=0
run() {
    local name=$1; shift
    local out status
    out=$("$@" 2>&1); status=$?
    if [ $status -eq 0 ] && [ "$(printf '%s\n' "$out" | tail -n 1)" = "ALLES OK" ]; then
        echo "selftest ($name): ALLES OK"
    else
        echo "selftest ($name) failed with status $status:"
        printf '%s\n' "$out"
        failed=$((failed + 1))
    fi
}
run "plain" "$cli" selftest
run "--no-ai" "$cli" selftest --no-ai
run "KOBALIND_NO_AI" env KOBALIND_NO_AI=1 "$cli" selftest
run "KOBALIND_NO_SEMANTIC" env KOBALIND_NO_SEMANTIC=1 "$cli" selftest
leftovers=$(find "${TMPDIR:-/tmp}" -maxdepth 1 -name 'kobalind-selftest-*' -newer "$cli" 2>/dev/null | head -n 1)
if [ -n "$leftovers" ]; then echo "selftest left a temporary folder behind: $leftovers"; failed=$((failed + 1)); fi
echo "$((4 - (failed > 4 ? 4 : failed))) passed, $failed failed"
[ $failed -eq 0 ]
