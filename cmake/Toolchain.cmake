# Compiler, linker and cache settings shared by every target.

option(LUMORA_PCH "Precompile common headers once for the modules and once for the test programs" ON)
# Unity batches: the sources of a module compiled a few to one compiler run, so
# the headers they share (Asio, Beast, gRPC, JSON) are parsed and their
# templates generated once per batch. A module's cold compile took half the
# time; a change to one source recompiles its batch, so it is off by default
# and on in the scripts that build from scratch (scripts/run.sh, scripts/test.sh).
option(LUMORA_UNITY "Compile each module's sources in batches" OFF)
set(LUMORA_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
option(LUMORA_UBSAN_VPTR "With LUMORA_SANITIZE, also check the dynamic type of polymorphic objects (slow to compile)" OFF)
option(LUMORA_UBSAN_POINTERS "With LUMORA_SANITIZE, also check every pointer access for null and alignment (slow to compile)" OFF)

# Release builds with debug information keep line tables and function names
# (inlined frames too), which is what stacks in logs and error reports print;
# the variables and types a debugger would show are left out. At -O2 that
# more than halves the compile time of a heavy source (92.6 s against 42.0 s,
# 63.4 s against 25.4 s) and leaves a third of the object file. Comes after the
# build type's -g.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

find_program(LUMORA_CCACHE ccache)
if(LUMORA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # ccache caches compilations that use a precompiled header only with this
  # sloppiness (the header's macros and __TIME__ are not part of the key).
  set(_lumora_ccache ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${LUMORA_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_lumora_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_lumora_ccache})
endif()

add_compile_options(-Wall -Wextra -Wpedantic)
# Warnings fail the build of the project's own targets under CI (CI=true at
# configure time); the top CMakeLists.txt turns it on after the generated
# protobuf and gRPC code.
# GCC warns when a class with linkage holds a type of an anonymous namespace
# and is defined in a file other than the one compiled, since in a header that
# would break the one-definition rule. In a unity batch every source is such a
# file, so the warning would fire for each `struct X::Impl` of a source that
# holds its file-local types; without batches it never fires for them.
if(LUMORA_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()
if("$ENV{CI}" STREQUAL "true")
  set(_lumora_werror_default ON)
else()
  set(_lumora_werror_default OFF)
endif()
option(LUMORA_WERROR "Compile the project's own targets with -Werror (default ON under CI=true)"
       ${_lumora_werror_default})
if("$ENV{CI}" STREQUAL "true" AND NOT LUMORA_WERROR)
  message(WARNING "CI=true, but LUMORA_WERROR is OFF: warnings do not fail this build")
endif()
# Every source is compiled as threaded code, as the gRPC users must be (their
# packages add -pthread, which defines _REENTRANT): with one set of flags they
# can reuse the precompiled headers too.
add_compile_options(-pthread)
# Source paths in log records and stacks are written relative to the repository.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
# With the build directory inside the source tree, Ninja names sources relative
# to it ("../../src/...").
file(RELATIVE_PATH _lumora_src_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" _lumora_src_from_build "${_lumora_src_from_build}")
if(_lumora_src_from_build MATCHES "^\\.\\.")
  add_compile_options(-ffile-prefix-map=${_lumora_src_from_build}/=)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang records the build directory as the compilation directory, which the
  # symboliser would put in front of the mapped paths.
  add_compile_options(-fdebug-compilation-dir=.)
endif()

if(LUMORA_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Lets ccache see the precompiled header in the preprocessed source too.
  add_compile_options(-fpch-preprocess)
endif()

# The fastest linker at hand: mold, else lld, else the default.
find_program(LUMORA_MOLD mold)
find_program(LUMORA_LLD ld.lld)
if(LUMORA_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(LUMORA_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(LUMORA_SANITIZE)
  # -Og keeps sanitized tests fast at a third less compile time than -O1; -g1
  # keeps the line tables and function names that stacks and sanitizer reports
  # print (file:line) and drops the variables and types no one reads in CI.
  # Both come after the build type's -O0 -g.
  add_compile_options(-Og -g1 -fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The dynamic-type check (vptr) instruments every member access and cast
  # through a polymorphic type; it alone made a sanitized compilation 1.7
  # times as long (a Beast server source, a route test: 122 s against 73 s and
  # 58 s against 33 s, GCC 12). A cast to the wrong type still reads outside
  # its object, which the address checks report; LUMORA_UBSAN_VPTR turns the
  # check back on for a local run.
  if(NOT LUMORA_UBSAN_VPTR)
    add_compile_options(-fno-sanitize=vptr)
  endif()
  # The null and alignment checks guard every load and store through a
  # pointer or reference; together they were a fifth of a sanitized compile
  # (three heavy Beast and test batches: 55.2 s against 48.8 s at -Og, and
  # with the tests' -O0 below 39.6 s). A null access still faults and the
  # address checks report it with its stack, and both targets (x86-64, arm64)
  # load unaligned data; LUMORA_UBSAN_POINTERS turns the checks back on for a
  # local run.
  if(NOT LUMORA_UBSAN_POINTERS)
    add_compile_options(-fno-sanitize=null,alignment)
  endif()
  # GCC's address checks put a red zone around every global, the records
  # that the undefined-behaviour checks leave at each check among them: that
  # quadrupled the programs' data (160 MB of a 370 MB test program, 20 GB
  # over the build tree, which filled a CI machine's disk). Overflows of
  # globals go unchecked; the heap, the stack and use after free stay checked.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(--param=asan-globals=0)
  endif()
  # The undefined-behaviour checks leave millions of pointers in every program
  # that links the whole back end; as a position-independent executable each
  # costs a 24-byte relocation at start-up and on the disk (about 5 GB over
  # the test programs). The sanitized programs are linked at a fixed address
  # instead, which resolves them at link time. The libraries stay position-
  # independent.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# The modules' static libraries only feed this build's own links: thin
# archives name the object files instead of holding a second copy of them.
foreach(_lang C CXX)
  set(CMAKE_${_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# The debug sections (line tables and names for stacks) stay uncompressed:
# the stack resolver (core/stacktrace, libdw) reads the program's own file
# mapped and only the compile units of the addresses it is asked about,
# whereas a compressed section is inflated whole, into memory, on first use.

# The fuzz build: every module (and every other target) is compiled with the
# coverage instrumentation that libFuzzer steers by, so a fuzzer sees the
# branches of the code under test, not only of its harness; the harnesses
# alone link libFuzzer's runtime (lumora_fuzzer). The address and undefined-
# behaviour checks come with it, so a memory fault is a finding.
# LUMORA_FUZZ_QUICK compiles it all at -O0 (after the sanitized build's -Og):
# half the compile time of the heaviest sources (a Beast unit: 17.6 s against
# 37.8 s), for a build that only has to compile and run its seeds a few
# seconds, as CI's (scripts/fuzz.sh); a fuzzing session wants it OFF.
option(LUMORA_FUZZ_QUICK "With LUMORA_BUILD_FUZZERS, compile at -O0 (quick to build, slow to fuzz)" OFF)
if(LUMORA_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(NOT LUMORA_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
  if(LUMORA_FUZZ_QUICK)
    add_compile_options(-O0)
  endif()
endif()

if(LUMORA_TSAN)
  if(LUMORA_SANITIZE)
    message(FATAL_ERROR "LUMORA_TSAN and LUMORA_SANITIZE exclude each other")
  endif()
  # ThreadSanitizer. Debian's protobuf headers refuse to build when they see
  # __SANITIZE_THREAD__ (their TSan build differs from the installed library),
  # so it is undefined again; that also turns off libstdc++'s TSan annotations
  # (shared_ptr, std::mutex), which _GLIBCXX_TSAN turns back on. The
  # uninstrumented gRPC libraries are covered by testing/tsan.supp, which the
  # tests' environment names.
  add_compile_options(-Og -g1 -fsanitize=thread -fno-omit-frame-pointer
                      -U__SANITIZE_THREAD__ -D_GLIBCXX_TSAN=1)
  add_link_options(-fsanitize=thread)
  # What every test process (and the children it starts) runs with.
  # halt_on_error=0: a report does not end the process, so one run shows every
  # report; the test still fails, since ThreadSanitizer exits with 66 at the end.
  # history_size=7 (the most, 4M accesses a thread; a gRPC test program's peak
  # memory 589 MB against 423 MB at 3): the earlier access of a report keeps
  # its stack, so that the suppressions can match it. At 3 and 4 the earlier
  # access of reports on gRPC's callback tags and calls, made on another of
  # gRPC's threads thousands of calls before, had often lost its stack, and a
  # report without it matches no rule.
  set(LUMORA_TSAN_OPTIONS
      "suppressions=${CMAKE_SOURCE_DIR}/testing/tsan.supp:halt_on_error=0:second_deadlock_stack=1:history_size=7")
  # With LUMORA_TSAN_LOG_DIR (scripts/tsan.sh sets it) every process writes
  # its reports to a file of its own there, named by program and process,
  # children whose output a test does not show included.
  set(LUMORA_TSAN_LOG_DIR "" CACHE PATH "Directory of the ThreadSanitizer reports (none: stderr)")
  if(LUMORA_TSAN_LOG_DIR)
    file(MAKE_DIRECTORY ${LUMORA_TSAN_LOG_DIR})
    string(APPEND LUMORA_TSAN_OPTIONS ":log_path=${LUMORA_TSAN_LOG_DIR}/report:log_exe_name=1")
  endif()
endif()
