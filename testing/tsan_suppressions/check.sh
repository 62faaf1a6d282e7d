#!/usr/bin/env bash
# Checks that testing/tsan.supp cannot hide a race in our code that runs under
# a frame of an uninstrumented library: runs the demo program (a race in a
# handler called by such a library) with several suppression files and checks
# which of them report it.
#   check.sh <demo program> <tsan.supp>
set -uo pipefail
program=$1 project_supp=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0

# run <name> <suppressions> <expected: reported|dropped>
run() {
  local name=$1 supp=$2 want=$3 got rc
  printf '%s\n' "$supp" >"$dir/$name.supp"
  TSAN_OPTIONS="suppressions=$dir/$name.supp:halt_on_error=0:exitcode=66" "$program" \
    >"$dir/$name.out" 2>&1
  rc=$?
  if ((rc == 66)) && grep -q 'WARNING: ThreadSanitizer: data race' "$dir/$name.out" &&
    grep -A2 'WARNING: ThreadSanitizer: data race' "$dir/$name.out" | grep -q 'Handler'; then
    got=reported
  elif ((rc == 0)); then
    got=dropped
  else
    got="exit $rc"
  fi
  echo "$name: $got (expected $want)"
  if [[ $got != "$want" ]]; then
    cat "$dir/$name.out"
    fail=1
  fi
}

run none '' reported
# What a library-wide race: entry does: the report is dropped, since a frame
# of either stack is in the library.
run race_library 'race:libtsan_demo_library.so' dropped
run called_from_lib 'called_from_lib:libtsan_demo_library.so' reported
run project "$(cat "$project_supp")
called_from_lib:libtsan_demo_library.so" reported

# No library-wide race: entry in the project's file.
if grep -nE '^(race|race_top|thread|mutex|signal|deadlock):[^:]*lib[^:]*\.so' "$project_supp"; then
  echo "$project_supp: a suppression above names a whole library"
  fail=1
fi
exit $fail
