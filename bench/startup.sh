#!/usr/bin/env bash
# Times start-up to ready and SIGTERM to exit of the `lumora` program, built as
# scripts/run.sh builds it (RelWithDebInfo, no tests), over a number of runs
# (default 20) at the default log level and, as the reference, at
# LUMORA_LOG_LEVEL=error, each in a fresh home directory; a second argument
# (seconds, say 120) adds an idle run whose memory is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-20}
idle=${2:-0}
build=${LUMORA_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target lumora lumora_bench_startup
"$build/bench/lumora_bench_startup" "$build/bin/lumora" "$runs" "$idle"
