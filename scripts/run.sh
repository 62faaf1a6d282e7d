#!/usr/bin/env bash
# Installs what is missing, builds the back end and lumora.node (the add-on
# that hosts it) and starts the back end on its embedded defaults, with the
# debug console on (LUMORA_MAIN_DEBUG=1 unless set otherwise), and prints the
# console's address once it is up. Extra arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${LUMORA_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BUILD_BENCH=OFF -DLUMORA_UNITY=ON >/dev/null
cmake --build "$build" --target lumora lumora_dylib lumora_node

export LUMORA_MAIN_DEBUG=${LUMORA_MAIN_DEBUG-1}
"$build/bin/lumora" "$@" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' TERM
trap 'kill -INT "$pid" 2>/dev/null || true' INT

# The console announces itself with a record (mode 0600) in the registry of
# this user; its page address carries the run's access token.
if [ -n "$LUMORA_MAIN_DEBUG" ]; then
  registry="${HOME}/Library/Application Support/Lumora/debug-consoles/v1/$(id -u)"
  for _ in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || break
    record=$(grep -l "\"pid\":${pid}," "$registry"/*.json 2>/dev/null | head -n 1 || true)
    if [ -n "$record" ]; then
      field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" "$record"; }
      echo "Debug console: $(field console_url)/?runtime=$(field runtime_id)&token=$(field token)"
      break
    fi
    sleep 0.1
  done
fi

# A signal handled above interrupts the wait; wait again until it has ended.
while :; do
  if wait "$pid"; then status=0; else status=$?; fi
  kill -0 "$pid" 2>/dev/null || break
done
exit "$status"
