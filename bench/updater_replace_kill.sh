#!/usr/bin/env bash
# Kills the updater's replacement at random moments and checks the next
# start: LUMORA_REPLACE_KILLS SIGKILLs per way in (a staged bundle on the
# same volume, and on a tmpfs), each followed by the recovery; the goal is
# that after every one the destination is exactly the old or exactly the new
# tree (every file's digest) and nothing is left beside it. The ctest
# updater_replace_kill runs the same program with 4 kills per way in. Prints
# the outcomes (old/new, the span of an uninterrupted replacement the kills
# fall in); exits 1 when a kill left anything else.
#
#   bench/updater_replace_kill.sh [kills]      (default 30; needs root for the tmpfs)
#
# Needs the test build (LUMORA_BUILD_DIR, default build/test) with the target
# lumora_updater_replace_kill_test.
set -euo pipefail
cd "$(dirname "$0")/.."

kills=${1:-30}
build=${LUMORA_BUILD_DIR:-build/test}
test_bin="$build/updater/core/lumora_updater_replace_kill_test"
[[ -x "$test_bin" ]] || { echo "missing $test_bin: build lumora_updater_replace_kill_test" >&2; exit 1; }
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
out=$(mktemp /tmp/lumora-bench-replace-kill-XXXXXX)
trap 'rm -f "$out"' EXIT
status=0
LUMORA_REPLACE_KILLS=$kills "$test_bin" >"$out" 2>&1 || status=$?
grep -E "kills \(span" "$out" || true
if [[ $status -ne 0 ]] || grep -q "SKIPPED" "$out"; then
  grep -E "Failure|Which is|FAILED|SKIPPED" "$out" | head -40
  echo "goal missed: a kill left a mixed destination or something beside it (or a way in did not run)"
  exit 1
fi
echo "goal met: $kills kills per way in, every destination whole (old or new), nothing left beside it"
