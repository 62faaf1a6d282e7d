#!/usr/bin/env bash
# Times start-up to ready and SIGTERM to exit of the `lumora` program, built as
# scripts/run.sh builds it (RelWithDebInfo, no tests), over a number of runs
# (default 20) at the default log level and, as the reference, at
# LUMORA_LOG_LEVEL=error, each in a fresh home directory; a second argument
# (seconds, say 120) adds an idle run whose memory is printed.
#
#   bench/startup.sh [--ready DIR] [--cores LIST] [--spin] [runs] [idle seconds]
#
# --ready DIR   run the programs of a build that is already made (DIR/bin/lumora and
#               DIR/bench/lumora_bench_startup) instead of configuring and building
#               LUMORA_BUILD_DIR (default build/release)
# --cores LIST  pin the bench and the program to these cores (taskset -c LIST)
# --spin        with --cores: one busy loop on each of those cores for the whole run,
#               so that the figures are those of a loaded machine
# The exit status is the bench's: 1 when it misses its goal.
set -euo pipefail
cd "$(dirname "$0")/.."

ready=""
cores=""
spin=0
while (($#)); do
  case "$1" in
    --ready) ready=${2:?--ready needs a build directory}; shift 2 ;;
    --cores) cores=${2:?--cores needs a core list}; shift 2 ;;
    --spin) spin=1; shift ;;
    --) shift; break ;;
    -*) echo "startup.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
runs=${1:-20}
idle=${2:-0}

if [[ -n "$ready" ]]; then
  build=$ready
  for f in "$build/bin/lumora" "$build/bench/lumora_bench_startup"; do
    if [[ ! -x "$f" ]]; then
      echo "startup.sh: $f is missing: build lumora and lumora_bench_startup in $build" >&2
      exit 2
    fi
  done
else
  build=${LUMORA_BUILD_DIR:-build/release}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target lumora lumora_bench_startup
fi

pin=()
spinners=()
if [[ -n "$cores" ]]; then
  pin=(taskset -c "$cores")
  if ((spin)); then
    IFS=, read -r -a list <<<"$cores"
    for c in "${list[@]}"; do
      if [[ "$c" == *-* ]]; then
        for ((i = ${c%-*}; i <= ${c#*-}; i++)); do
          taskset -c "$i" bash -c 'while :; do :; done' &
          spinners+=($!)
        done
      else
        taskset -c "$c" bash -c 'while :; do :; done' &
        spinners+=($!)
      fi
    done
    echo "one spinner on each of cores $cores"
  fi
elif ((spin)); then
  echo "startup.sh: --spin needs --cores" >&2
  exit 2
fi
stop_spinners() {
  if ((${#spinners[@]})); then kill "${spinners[@]}" 2>/dev/null || true; fi
}
trap stop_spinners EXIT

"${pin[@]}" "$build/bench/lumora_bench_startup" "$build/bin/lumora" "$runs" "$idle"
