#!/usr/bin/env bash
# Formats the repository's own C++ sources (the files git tracks under src/,
# updater/, testing/, bench/ and addon/src/) with clang-format 14 (Debian
# package clang-format-14) and the rules in .clang-format. Generated code
# (protobuf, gRPC) lives in the build directories and is never touched.
#
#   scripts/format.sh            formats every file in place
#   scripts/format.sh --check    changes nothing; lists the files that are not
#                                formatted and exits 1 if there is any
#   scripts/format.sh [--check] FILE...   the same for the files named
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi

formatter=
for candidate in "${CLANG_FORMAT:-}" clang-format-14 clang-format; do
  [ -n "$candidate" ] || continue
  if command -v "$candidate" >/dev/null 2>&1 &&
    "$candidate" --version | grep -q 'version 14\.'; then
    formatter=$candidate
    break
  fi
done
if [ -z "$formatter" ]; then
  echo "ERROR: scripts/format.sh needs clang-format 14 (Debian package clang-format-14):" \
    "install it (bash scripts/install-deps.sh)" >&2
  exit 2
fi

files=()
if (($#)); then
  files=("$@")
else
  while IFS= read -r -d '' f; do
    files+=("$f")
  done < <(git ls-files -z -- 'src/*' 'updater/*' 'testing/*' 'bench/*' 'addon/src/*' |
    grep -zE '\.(cc|h|hpp|cpp|c)$')
fi
((${#files[@]})) || exit 0

jobs=$(nproc)
if ((check)); then
  # One line per file that the formatter would change.
  unformatted=$(printf '%s\0' "${files[@]}" |
    xargs -0 -n 16 -P "$jobs" sh -c '
      fmt=$1; shift
      for f; do
        "$fmt" --style=file --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"
      done' sh "$formatter" | sort)
  if [ -n "$unformatted" ]; then
    echo "$unformatted"
    echo "ERROR: $(echo "$unformatted" | wc -l) of ${#files[@]} files are not formatted:" \
      "run scripts/format.sh (clang-format 14, .clang-format)" >&2
    exit 1
  fi
  exit 0
fi
printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$jobs" "$formatter" --style=file -i
