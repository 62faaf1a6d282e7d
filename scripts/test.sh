#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then builds the libFuzzer
# targets with clang 14 and runs each a few seconds on its seeds
# (scripts/fuzz.sh), so that the clang build cannot break unseen. Prints the
# build, test and fuzz times at the end.
#
# Every step has a time limit, so that a step that hangs fails here, named,
# with what it was still running, well before CI's 90-minute limit. The limits
# in seconds (LUMORA_DEPS_TIME_LIMIT, LUMORA_CONFIGURE_TIME_LIMIT,
# LUMORA_BUILD_TIME_LIMIT, LUMORA_TEST_TIME_LIMIT, LUMORA_RERUN_TIME_LIMIT
# for running the failed tests again alone, and LUMORA_FUZZ_TIME_LIMIT for
# the fuzz targets' build and run) add up to 85 minutes. A cold
# run on two cores (idle when it began, load average 8-15 on the machine)
# took 21 minutes to configure and build and 6.2 to test; the build's limit
# leaves it twice that. The fuzz targets' cold build and run on two cores
# (load average 15-20) took 11.3 minutes (578 s to build, 97 s to run). Each
# test also has its own limit (its TIMEOUT, 120 s unless its CMakeLists.txt
# says otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."

deps_limit=${LUMORA_DEPS_TIME_LIMIT:-420}
configure_limit=${LUMORA_CONFIGURE_TIME_LIMIT:-180}
build_limit=${LUMORA_BUILD_TIME_LIMIT:-2640}
test_limit=${LUMORA_TEST_TIME_LIMIT:-660}
rerun_limit=${LUMORA_RERUN_TIME_LIMIT:-240}
fuzz_limit=${LUMORA_FUZZ_TIME_LIMIT:-960}

# step <name> <limit in s> <command...>: runs the command in a process group
# of its own; past the limit it lists the processes still running in it, ends
# them (TERM, KILL 10 s later) and fails with status 124.
step_pid=
trap '[ -n "$step_pid" ] && kill -TERM -- "-$step_pid" 2>/dev/null; exit 130' INT TERM
step() {
  local name=$1 limit=$2 start=$SECONDS rc=0
  shift 2
  setsid "$@" &
  step_pid=$!
  while kill -0 "$step_pid" 2>/dev/null; do
    if ((SECONDS - start >= limit)); then
      echo "ERROR: step '$name' did not finish within $limit s; still running (pid, seconds, command):" >&2
      ps -o pid=,etimes=,args= -s "$step_pid" >&2 || true
      kill -TERM -- "-$step_pid" 2>/dev/null || true
      for _ in 1 2 3 4 5 6 7 8 9 10; do
        kill -0 -- "-$step_pid" 2>/dev/null || break
        sleep 1
      done
      kill -KILL -- "-$step_pid" 2>/dev/null || true
      wait "$step_pid" 2>/dev/null || true
      step_pid=
      echo "ERROR: step '$name' stopped after $limit s (limit: LUMORA_$(echo "$name" | tr a-z A-Z)_TIME_LIMIT)" >&2
      return 124
    fi
    sleep 1
  done
  wait "$step_pid" || rc=$?
  step_pid=
  return "$rc"
}

step deps "$deps_limit" bash scripts/install-deps.sh

# Under CI every source must be formatted as .clang-format says: the check
# runs before the build, so that an unformatted file fails the run at once.
if [ "${CI:-}" = "true" ]; then
  if ! bash scripts/format.sh --check; then
    echo "ERROR: the files above are not formatted (clang-format 14, .clang-format):" \
      "run bash scripts/format.sh and commit the result" >&2
    exit 1
  fi
fi

build=${LUMORA_BUILD_DIR:-build/test}
jobs=${LUMORA_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Hits across checkouts in other folders (the sources map their paths away).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

t0=$(date +%s)
step configure "$configure_limit" \
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMORA_SANITIZE=ON \
  -DLUMORA_BUILD_TESTS=ON -DLUMORA_BUILD_BENCH=ON -DLUMORA_UNITY=ON
status=0
step build "$build_limit" cmake --build "$build" -j "$jobs" || status=$?
t1=$(date +%s)
if [ "$status" -ne 0 ]; then
  echo "build time: $((t1 - t0)) s (failed)"
  exit "$status"
fi

# The test programs list their tests first (each once, as ctest reads the
# build tree); a listing that failed on a loaded machine is tried once more,
# so that it cannot end the run before any test ran.
step list 300 ctest --test-dir "$build" -N >/dev/null ||
  step list 300 ctest --test-dir "$build" -N >/dev/null || status=$?
if [ "$status" -ne 0 ]; then
  echo "ERROR: the test programs could not list their tests" >&2
  exit "$status"
fi
test_log="$build/Testing/test-output.log"
mkdir -p "$build/Testing"
step test "$test_limit" \
  bash -c 'ctest --test-dir "$1" -j "$2" --output-on-failure --timeout 300 | tee "$3"
           exit "${PIPESTATUS[0]}"' ctest "$build" "$jobs" "$test_log" || status=$?
# A skipped test is not a passed one: every skip fails the run, except those
# that scripts/allowed-skips.txt names for a cause of the machine.
allowed=$(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' scripts/allowed-skips.txt)
skipped=$(sed -n 's/^.*Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*$/\1/p' "$test_log" | sort -u)
unallowed=$(comm -23 <(echo "$skipped" | sed '/^$/d') <(echo "$allowed" | sort -u))
if [ -n "$skipped" ]; then
  echo "Skipped tests: $(echo "$skipped" | tr '\n' ' ')"
fi
if [ -n "$unallowed" ]; then
  echo "ERROR: these tests skipped, and scripts/allowed-skips.txt allows none of them:" >&2
  echo "$unallowed" | sed 's/^/  /' >&2
  skip_status=1
fi
# A test that failed in the parallel run is run once more, alone. One that
# passes then is named as flaky (it must still be mended); one that fails
# again fails the run.
if [ "$status" -ne 0 ] && [ -s "$build/Testing/Temporary/LastTestsFailed.log" ]; then
  failed=$(cut -d: -f2- "$build/Testing/Temporary/LastTestsFailed.log" | tr '\n' ' ')
  echo "Running the failed tests again, one at a time: $failed"
  status=0
  step rerun "$rerun_limit" \
    ctest --test-dir "$build" --rerun-failed --output-on-failure --timeout 300 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "WARNING: flaky: these tests failed in the parallel run and passed alone: $failed"
  fi
fi
t2=$(date +%s)
if [ "${skip_status:-0}" -ne 0 ] && [ "$status" -eq 0 ]; then
  status=$skip_status
fi

# The fuzz targets (clang 14, a build directory of their own): a target that
# does not compile, or one that crashes on its seeds, fails the run.
fuzz_status=0
step fuzz "$fuzz_limit" env LUMORA_JOBS="$jobs" bash scripts/fuzz.sh || fuzz_status=$?
t3=$(date +%s)
if [ "$fuzz_status" -ne 0 ]; then
  echo "ERROR: the fuzz targets failed to build or to run (scripts/fuzz.sh, above)" >&2
  if [ "$status" -eq 0 ]; then status=$fuzz_status; fi
fi

echo "build time: $((t1 - t0)) s"
echo "test time: $((t2 - t1)) s"
echo "fuzz time: $((t3 - t2)) s"
command -v ccache >/dev/null && ccache --show-stats 2>/dev/null | grep -iE 'hits|misses' | head -n 3 || true
exit "$status"
