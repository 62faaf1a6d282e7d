#!/usr/bin/env bash
# Link launcher of the `lumora` program (its RULE_LAUNCH_LINK, see
# src/app/CMakeLists.txt): runs the link command it is given with the static
# archives of gRPC and of the libraries it brings (abseil, protobuf, upb, re2,
# c-ares) in place of their shared libraries. The program then maps 48 fewer
# shared libraries at each start, and the dynamic loader no longer looks up
# their symbols and those of their users in every library mapped before them,
# which was most of the time before `main`.
#
# All or nothing: when one of them has no archive beside its shared library,
# the command runs unchanged, since a library linked statically beside a
# shared one that needs it would be in the process twice (protobuf refuses a
# second registration of a schema file).
#
# Only the program: the archives of Debian are compiled for position-
# independent executables, not for shared libraries, so lumora.dylib keeps the
# shared ones. Nothing else of the process loads them.
set -euo pipefail

# The directories that -l names are looked up in, for those given as -l<name>.
dirs=()
for a in "$@"; do
  [[ $a == -L* ]] && dirs+=("${a#-L}")
done

# The archive in place of argument $1, or nothing when it is none of them.
archive_for() {
  case "$1" in
    */libgrpc++.so* | */libgrpc.so* | */libgpr.so* | */libupb.so* | */libaddress_sorting.so* | \
      */libabsl_*.so* | */libprotobuf.so* | */libre2.so* | */libcares.so*)
      echo "${1%%.so*}.a"
      ;;
    -lre2 | -lcares | -lprotobuf | -lupb | -lgpr | -laddress_sorting)
      local d
      for d in "${dirs[@]}"; do
        if [[ -f $d/lib${1#-l}.a ]]; then
          echo "$d/lib${1#-l}.a"
          return
        fi
      done
      echo "-l${1#-l}: no archive"
      ;;
  esac
}

args=()
for a in "$@"; do
  archive=$(archive_for "$a")
  if [[ -n $archive ]]; then
    if [[ ! -f $archive ]]; then
      exec "$@"
    fi
    a=$archive
  fi
  args+=("$a")
done
exec "${args[@]}"
