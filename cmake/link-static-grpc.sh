#!/usr/bin/env bash
# Link launcher of the `lumora` program (its RULE_LAUNCH_LINK, see
# src/app/CMakeLists.txt): runs the link command it is given with the static
# archives of gRPC and of the libraries it brings (abseil, protobuf, upb, re2,
# c-ares) in place of their shared libraries, wherever a sibling archive of
# the shared library exists. The program then maps 55 fewer shared libraries
# at each start, and the dynamic loader no longer looks up their symbols and
# those of their users in every library mapped before them, which was most of
# the time before `main`.
#
# Only the program: the archives of Debian are compiled for position-
# independent executables, not for shared libraries, so lumora.dylib keeps the
# shared ones. Nothing else of the process loads them, so there is one copy
# of each (protobuf refuses a second registration of a schema file).
set -euo pipefail

# The directories that -l names are looked up in, for those given as -l<name>.
dirs=()
for a in "$@"; do
  [[ $a == -L* ]] && dirs+=("${a#-L}")
done

args=()
for a in "$@"; do
  case "$a" in
    */libgrpc++.so* | */libgrpc.so* | */libgpr.so* | */libupb.so* | */libaddress_sorting.so* | \
      */libabsl_*.so* | */libprotobuf.so* | */libre2.so* | */libcares.so*)
      archive="${a%%.so*}.a"
      [[ -f $archive ]] && a=$archive
      ;;
    -lre2 | -lcares | -lprotobuf | -lupb | -lgpr | -laddress_sorting)
      for d in "${dirs[@]}"; do
        if [[ -f $d/lib${a#-l}.a ]]; then
          a=$d/lib${a#-l}.a
          break
        fi
      done
      ;;
  esac
  args+=("$a")
done
exec "${args[@]}"
