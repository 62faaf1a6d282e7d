#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Prints the build and test
# times at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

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
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMORA_SANITIZE=ON \
  -DLUMORA_BUILD_TESTS=ON -DLUMORA_BUILD_BENCH=ON
cmake --build "$build" -j "$jobs"
t1=$(date +%s)

status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 || status=$?
t2=$(date +%s)

echo "build time: $((t1 - t0)) s"
echo "test time: $((t2 - t1)) s"
command -v ccache >/dev/null && ccache --show-stats 2>/dev/null | grep -iE 'hits|misses' | head -n 3 || true
exit "$status"
