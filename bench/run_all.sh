#!/usr/bin/env bash
# Runs every benchmark of a ready build, each pinned to the given cores, and
# lists at the end those that missed their goal (exit status 1) or failed
# otherwise. Not part of the test run.
#
#   bench/run_all.sh BUILD_DIR CORES [FILTER]
#   bench/run_all.sh build/rel 4-7            (a RelWithDebInfo build with
#                                              -DLUMORA_BUILD_BENCH=ON)
#
# FILTER, a grep pattern, picks benchmarks by program name. Each program has
# a time limit (LUMORA_BENCH_TIME_LIMIT, default 900 s); its output goes to
# BUILD_DIR/bench-logs/<name>.log, and its goal lines (and any figures with
# "no goal stated") are printed as it ends. A program that prints no goal
# line, met or MISSED, fails: it could not show a slowdown. The start-up bench
# runs the same build as it is (bench/startup.sh --ready; nothing is
# configured or built); the self-update hand-over needs a test build and is
# left out. Three programs (epic_cdp, epic_install_flow, pcsave_sync) use the
# test stand-ins and are built only with -DLUMORA_BUILD_TESTS=ON.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: bench/run_all.sh BUILD_DIR CORES [FILTER]" >&2
  exit 2
fi
build=$1
cores=$2
filter=${3:-.}
limit=${LUMORA_BENCH_TIME_LIMIT:-900}
logs="$build/bench-logs"
mkdir -p "$logs"

programs=()
for p in "$build"/bench/lumora_bench_*; do
  [ -x "$p" ] && [ -f "$p" ] || continue
  name=$(basename "$p")
  [ "$name" = lumora_bench_startup ] && continue  # run through bench/startup.sh below
  echo "$name" | grep -q -- "$filter" && programs+=("$p")
done
if [ ${#programs[@]} -eq 0 ] && ! echo startup | grep -q -- "$filter"; then
  echo "no benchmark programs in $build/bench (build with -DLUMORA_BUILD_BENCH=ON)" >&2
  exit 2
fi

goal_lines='^goal |no goal stated|^ +(met|MISSED) '
# A line that states a goal and says whether it was met; a program that prints
# none fails, since it could not show a slowdown.
stated_goal='^goal .*: (met|MISSED)|^ +(met|MISSED) '
misses=()
failures=()
report() {  # name status log
  local name=$1 rc=$2 log=$3
  # "goal ..." lines, and the indented "met ..." / "MISSED ..." lines of
  # programs that print a table of goals (lumsdk_grpc).
  grep -E "$goal_lines" "$log" | sed "s/^ */  [$name] /"
  if [ "$rc" -eq 1 ]; then
    misses+=("$name")
  elif [ "$rc" -ne 0 ]; then
    failures+=("$name (status $rc)")
  elif ! grep -qE "$stated_goal" "$log"; then
    echo "  [$name] printed no goal line"
    failures+=("$name (no goal stated)")
  fi
}

for p in "${programs[@]}"; do
  name=$(basename "$p")
  log="$logs/$name.log"
  echo "== $name"
  timeout --kill-after=10 "$limit" taskset -c "$cores" "$p" >"$log" 2>&1
  report "$name" $? "$log"
done
if echo startup | grep -q -- "$filter"; then
  log="$logs/startup.log"
  echo "== startup"
  timeout --kill-after=10 "$limit" \
    taskset -c "$cores" bash bench/startup.sh --ready "$build" >"$log" 2>&1
  report startup $? "$log"
fi

echo
echo "benchmarks run: $((${#programs[@]}))$(echo startup | grep -q -- "$filter" && echo " and startup")"
if [ ${#misses[@]} -eq 0 ] && [ ${#failures[@]} -eq 0 ]; then
  echo "every stated goal met"
  exit 0
fi
[ ${#misses[@]} -gt 0 ] && echo "missed their goal: ${misses[*]}"
[ ${#failures[@]} -gt 0 ] && echo "failed: ${failures[*]}"
exit 1
