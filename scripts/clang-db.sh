#!/usr/bin/env bash
# Writes a compile database that clang tools (clang-tidy 14, clangd) can read,
# from the one CMake exports for a configured build directory:
#
#   scripts/clang-db.sh [BUILD_DIR]      (default build/test)
#
# writes BUILD_DIR/clang/compile_commands.json. The GCC build's own database
# does not suit them: its sources load GCC's precompiled headers
# (-include .../cmake_pch.hxx, which clang cannot read), and with unity
# batches (LUMORA_UNITY) it names the batches, not the sources. Here every
# source of a batch gets an entry of its own, with the batch's flags less the
# precompiled header and the flags only GCC knows. Each source includes what
# it uses, so it parses without the precompiled header.
#
# Then, e.g.:
#   clang-tidy-14 -p build/test/clang src/core/textx/textx.cc
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/test}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "ERROR: $build/compile_commands.json is missing: configure $build first" \
    "(cmake -S . -B $build -G Ninja ...)" >&2
  exit 2
fi
mkdir -p "$build/clang"
python3 - "$build/compile_commands.json" "$build/clang/compile_commands.json" <<'EOF'
import json, os, re, shlex, sys

src, dst = sys.argv[1], sys.argv[2]
# Flags that GCC knows and clang does not (or that mean nothing without the
# precompiled header), and -Werror, so that a warning clang gives is not an
# error of the tool.
DROP = {"-fpch-preprocess", "-Winvalid-pch", "-Werror", "-Wno-subobject-linkage"}
DROP_PREFIX = ("--param=",)
include_re = re.compile(r'^#include "(.*)"\s*$')

def clean(args):
    out, skip = [], False
    for i, a in enumerate(args):
        if skip:
            skip = False
            continue
        if a == "-include" and i + 1 < len(args) and "cmake_pch" in args[i + 1]:
            skip = True
            continue
        if a in DROP or a.startswith(DROP_PREFIX):
            continue
        out.append(a)
    return out

entries = []
for e in json.load(open(src)):
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    args = clean(args)
    f = e["file"]
    sources = [f]
    if "/Unity/unity_" in f and os.path.exists(f):
        sources = [m.group(1) for m in map(include_re.match, open(f)) if m]
    for s in sources:
        a = [s if x == f else x for x in args]
        entries.append({"directory": e["directory"], "arguments": a, "file": s})

json.dump(entries, open(dst, "w"), indent=1)
print(f"{dst}: {len(entries)} sources")
EOF
