#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (-DLUMORA_BUILD_FUZZERS=ON, with
# AddressSanitizer and UndefinedBehaviorSanitizer, in a build directory of
# their own) and runs each for a few seconds on its seeds (the fuzz_corpus/
# folder beside its source, where there is one). A target that does not
# compile, or an input that crashes one, fails the run; the crashing input is
# kept under <build>/fuzz-artifacts. Called by scripts/test.sh, so that the
# clang build of the fuzz targets cannot break unseen; the release build
# (scripts/run.sh) and the tests stay with GCC.
#
#   LUMORA_FUZZ_BUILD_DIR  build directory (build/fuzz)
#   LUMORA_FUZZ_SECONDS    seconds each target runs (5; 0: build only)
#   LUMORA_FUZZ_QUICK      ON: compile at -O0, half the build time (ON); OFF
#                          for a build to fuzz with for longer
#   LUMORA_JOBS            build jobs (nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${LUMORA_FUZZ_BUILD_DIR:-build/fuzz}
seconds=${LUMORA_FUZZ_SECONDS:-5}
quick=${LUMORA_FUZZ_QUICK:-ON}
jobs=${LUMORA_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

for tool in clang-14 clang++-14; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "ERROR: $tool is missing: run bash scripts/install-deps.sh" >&2
    exit 2
  fi
done

# Only what the fuzz targets need: no tests, benchmarks or add-on. Warnings
# fail it under CI as they fail the GCC build.
t0=$(date +%s)
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DLUMORA_SANITIZE=ON -DLUMORA_BUILD_FUZZERS=ON -DLUMORA_BUILD_TESTS=OFF \
  -DLUMORA_BUILD_BENCH=OFF -DLUMORA_BUILD_ADDON=OFF -DLUMORA_UNITY=ON \
  -DLUMORA_FUZZ_QUICK="$quick" >/dev/null
# The build's output goes to a log (shown when it fails), so that the tests'
# summary stays the last thing CI's output reports before these lines.
build_log=$root/$build/fuzz-build.log
if ! cmake --build "$build" -j "$jobs" --target lumora_fuzzers >"$build_log" 2>&1; then
  grep -E 'error|FAILED' "$build_log" | head -n 40 >&2 || true
  tail -n 60 "$build_log" >&2
  echo "ERROR: the fuzz targets did not build (clang 14); the whole log: $build_log" >&2
  exit 1
fi
t1=$(date +%s)
echo "fuzz build time: $((t1 - t0)) s"

mapfile -t fuzzers < <(find "$build" -type f -perm -u+x -name 'lumora_*_fuzzer' | sort)
if ((${#fuzzers[@]} == 0)); then
  echo "ERROR: no fuzz target was built in $build" >&2
  exit 1
fi
if ((seconds == 0)); then
  echo "fuzz targets built: ${#fuzzers[@]} (not run: LUMORA_FUZZ_SECONDS=0)"
  exit 0
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
artifacts=$root/$build/fuzz-artifacts
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"
passed=0 failed=0
for f in "${fuzzers[@]}"; do
  name=$(basename "$f")
  # The binary sits in the build folder of its source's folder.
  src_dir=$root/$(dirname "${f#"$build"/}")
  seeds=()
  [ -d "$src_dir/fuzz_corpus" ] && seeds=("$src_dir/fuzz_corpus")
  # New inputs go to a scratch folder; the seeds are only read.
  mkdir -p "$work/$name"
  if "$f" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$artifacts/$name-" "$work/$name" "${seeds[@]}" >"$work/$name.log" 2>&1; then
    echo "fuzz $name: passed (${seconds} s, ${#seeds[@]} seed folder(s))"
    passed=$((passed + 1))
  else
    echo "fuzz $name: FAILED; its output:"
    tail -n 60 "$work/$name.log"
    failed=$((failed + 1))
  fi
done
t2=$(date +%s)
echo "fuzz run time: $((t2 - t1)) s"
echo "fuzz targets: $passed ran clean, $failed crashed or failed"
((failed == 0))
