#!/usr/bin/env bash
# Times the self-update hand-over of the end-to-end test (the back end in the
# test host answers "/self-update/install", stops, starts a copy of the
# updater program and exits): from the install's answer to the host's exit,
# and to the updater's first log line. The references, measured in the same
# run on the same machine: the host's plain shutdown ("/launcher/shutdown"'s
# answer to its exit) and the updater program started directly (its start to
# its first log line). Prints each figure, its reference and their ratio.
#
#   bench/self_update_handover.sh [runs]      (default 3; a test build, see README)
#
# Needs the build of the tests (LUMORA_BUILD_DIR, default build/test) with the
# targets lumora_app_self_update_e2e_test and those it depends on, and Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-3}
build=${LUMORA_BUILD_DIR:-build/test}
test_bin="$build/lumora_app_self_update_e2e_test"
host="$build/src/app/lumora_test_host"
dylib="$build/lib/lumora.dylib"
updater="$build/testing/self_update_e2e/Lumora Updater.app/Contents/MacOS/Lumora Updater"
for f in "$test_bin" "$host" "$dylib" "$updater"; do
  [[ -x "$f" ]] || { echo "missing $f: build lumora_app_self_update_e2e_test first" >&2; exit 1; }
done
export ASAN_OPTIONS=detect_leaks=0

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
work=$(mktemp -d /tmp/lumora-bench-handover-XXXXXX)
xvfb_pid=
cleanup() {
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own for the direct updater runs.
display=
for n in $(seq $((300 + $$ % 500)) 899); do
  [[ -e /tmp/.X$n-lock ]] && continue
  /usr/bin/Xvfb ":$n" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 500); do [[ -S /tmp/.X11-unix/X$n ]] && break; sleep 0.01; done
  if [[ -S /tmp/.X11-unix/X$n ]]; then display=":$n"; break; fi
  kill "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
done
[[ -n "$display" ]] || { echo "no display" >&2; exit 1; }

# The updater started directly: start to its first log line (it then shows
# its failure panel; it is ended).
updater_direct() {
  local home="$work/direct-$1"
  mkdir -p "$home"
  local t0; t0=$(now_ms)
  DISPLAY=$display HOME=$home GDK_BACKEND=x11 NO_AT_BRIDGE=1 "$updater" >/dev/null 2>&1 &
  local pid=$!
  while [[ ! -s "$home/Library/Logs/Lumora/updater.log" ]]; do sleep 0.01; done
  local t1; t1=$(now_ms)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo $((t1 - t0))
}

# The host's plain shutdown: the answer of "/launcher/shutdown" to its exit.
host_shutdown() {
  local home="$work/host-$1"
  mkdir -p "$home"
  local out="$home/out.txt"
  (cd "$home" && env -u LUMORA_MAIN_DEBUG HOME="$home" LUMORA_MAIN_DEBUG_DISABLE_SELF_UPDATE=1 \
     "$host" "$dylib" shutdown >"$out" 2>"$home/err.txt") &
  local pid=$!
  while ! grep -q '^shutdown=' "$out" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  local t0; t0=$(now_ms)
  wait "$pid" || true
  local t1; t1=$(now_ms)
  echo $((t1 - t0))
}

sum_exit=0 sum_log=0 sum_ref_exit=0 sum_ref_log=0
for i in $(seq "$runs"); do
  figures="$work/figures-$i.txt"
  LUMORA_SELF_UPDATE_E2E_FIGURES="$figures" "$test_bin" \
    --gtest_filter='SelfUpdateE2E.TheUpdaterReplacesTheClientAndTheNewClientConfirmsTheUpdate' >"$work/test-$i.log" 2>&1 ||
    { echo "run $i failed (log: kept in $work/test-$i.log)" >&2; trap - EXIT; exit 1; }
  exit_ms=$(sed -n 's/^install_to_host_exit_ms=//p' "$figures")
  log_ms=$(sed -n 's/^install_to_updater_log_ms=//p' "$figures")
  ref_exit=$(host_shutdown "$i")
  ref_log=$(updater_direct "$i")
  printf 'run %d: install->host exit %6d ms (plain shutdown %6d ms) | install->updater log %6d ms (updater started directly %6d ms)\n' \
    "$i" "$exit_ms" "$ref_exit" "$log_ms" "$ref_log"
  sum_exit=$((sum_exit + exit_ms)); sum_log=$((sum_log + log_ms))
  sum_ref_exit=$((sum_ref_exit + ref_exit)); sum_ref_log=$((sum_ref_log + ref_log))
done
awk -v a="$sum_exit" -v b="$sum_ref_exit" -v c="$sum_log" -v d="$sum_ref_log" -v n="$runs" 'BEGIN {
  printf "mean: install->host exit %.0f ms, plain shutdown %.0f ms, ratio %.2f\n", a/n, b/n, (b ? a/b : 0);
  printf "mean: install->updater first log line %.0f ms, updater started directly %.0f ms, ratio %.2f\n", c/n, d/n, (d ? c/d : 0);
}'
