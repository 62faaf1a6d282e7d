#!/usr/bin/env bash
# Checks that testing/tsan.supp cannot hide a race in our code: runs the demo
# program (a race in a handler of ours, see program.cc for its modes) with
# several suppression files and checks which of them report it.
#   check.sh <demo program> <tsan.supp>
set -uo pipefail
program=$1 project_supp=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0

# run <name> <suppressions> <expected: reported|dropped> [mode]
run() {
  local name=$1 supp=$2 want=$3 mode=${4:-handler} got rc
  printf '%s\n' "$supp" >"$dir/$name.supp"
  TSAN_OPTIONS="suppressions=$dir/$name.supp:halt_on_error=0:exitcode=66" "$program" "$mode" \
    >"$dir/$name.out" 2>&1
  rc=$?
  if ((rc == 66)) && grep -q 'WARNING: ThreadSanitizer: data race' "$dir/$name.out" &&
    grep -q 'Handler' "$dir/$name.out"; then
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
# What the rules on gRPC's header code cost (the comment in tsan.supp): a
# race: or race_top: entry matches a frame of either stack, so one on gRPC's
# header code drops a report whose other stack has our frame on top, and one
# on a header function that calls our code drops our frames beneath it.
run race_top_other_stack 'race_top:^grpc::' dropped against_grpc
run race_caller 'race:grpc::internal::CallOpRecvMessage' dropped under_grpc
run no_rule_against_grpc '' reported against_grpc
run no_rule_under_grpc '' reported under_grpc
# The project's file has no such rule: our frame on top of either stack is
# reported against gRPC's header code on the other, and above it.
run project_against_grpc "$(cat "$project_supp")
called_from_lib:libtsan_demo_library.so" reported against_grpc
run project_under_grpc "$(cat "$project_supp")
called_from_lib:libtsan_demo_library.so" reported under_grpc
run project_against_reactor_base "$(cat "$project_supp")
called_from_lib:libtsan_demo_library.so" reported against_reactor_base

# No library-wide race: entry in the project's file.
if grep -nE '^(race|race_top|thread|mutex|signal|deadlock):[^:]*lib[^:]*\.so' "$project_supp"; then
  echo "$project_supp: a suppression above names a whole library"
  fail=1
fi
# Nor a rule over gRPC's whole namespace.
if grep -nE '^(race|race_top):\^?(grpc|grpc::|grpc_|::grpc::)$' "$project_supp"; then
  echo "$project_supp: a suppression above names all of gRPC's code"
  fail=1
fi
exit $fail
