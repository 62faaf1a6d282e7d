#!/usr/bin/env bash
# Times start-up to ready and SIGTERM to exit of the `lumora` program, built as
# scripts/run.sh builds it (RelWithDebInfo, no tests), over a number of runs
# (default 10), each in a fresh home directory.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-10}
build=${LUMORA_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target lumora lumora_bench_startup
"$build/bench/lumora_bench_startup" "$build/bin/lumora" "$runs"
