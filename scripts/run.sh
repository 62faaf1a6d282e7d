#!/usr/bin/env bash
# Installs what is missing, builds the back end and lumora.node (the add-on
# that hosts it) and starts the back end on its embedded defaults. Extra
# arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${LUMORA_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target lumora lumora_dylib lumora_node
exec "$build/bin/lumora" "$@"
