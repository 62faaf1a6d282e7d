# Helpers that every module's CMakeLists.txt uses.
#
#   lumora_module(<name> SOURCES a.cc b.cc DEPS lumora_x lumora_y [PRIVATE_DEPS ...])
#     A static library target lumora_<name>. Headers are included by their path
#     below src/ ("core/errors/error.h"). With LUMORA_PCH its sources reuse one
#     precompiled header of common standard and third-party headers
#     (lumora_module_pch below); a source still includes what it uses. With
#     LUMORA_UNITY its sources are compiled in batches, a few to one compiler
#     run (so the file-local helpers of a module's sources have names of their
#     own: a batch is one translation unit).
#
#   lumora_fuzzer(<name> SOURCES a_fuzzer.cc DEPS lumora_<name> ...)
#     With LUMORA_BUILD_FUZZERS and clang: a libFuzzer program lumora_<name>_fuzzer,
#     built by the target lumora_fuzzers; otherwise nothing.
#
#   lumora_test(<name> SOURCES a_test.cc DEPS lumora_<name> ...)
#     A GoogleTest program lumora_<name>_test whose tests CTest lists one by one.
#     With LUMORA_PCH every test program reuses one precompiled GoogleTest header
#     (lumora_test_pch below), so each test source skips parsing gtest and gmock.
#     With LUMORA_UNITY its sources are batched like a module's; test sources of
#     one program give their file-local helpers and fixtures distinct names.
#
# Every module target is gathered in the global property LUMORA_MODULES, which the
# deliverables link as a whole.

set_property(GLOBAL PROPERTY LUMORA_MODULES "")

# The standard and third-party headers that most sources include, parsed once
# into the precompiled headers of the modules and of the test programs. fmt is
# seen as the shared library declares it (FMT_SHARED, which GCC checks when it
# loads the header), so every user of a precompiled header links fmt::fmt.
set(LUMORA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span>
  <sstream> <string> <string_view> <system_error> <thread> <unordered_map>
  <unordered_set> <utility> <variant> <vector>
  <fmt/format.h> <tl/expected.hpp>)

# The host of the modules' precompiled header: a static library like them, so
# that it is compiled with the same flags (-fPIC, sanitizers).
function(_lumora_module_pch_host)
  if(TARGET lumora_module_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/lumora_module_pch.cc)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Host of the modules' precompiled header.\n")
  endif()
  add_library(lumora_module_pch STATIC ${src})
  target_link_libraries(lumora_module_pch PRIVATE fmt::fmt tl::expected)
  target_precompile_headers(lumora_module_pch PRIVATE ${LUMORA_PCH_HEADERS})
endfunction()

function(lumora_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target lumora_${name})
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  if(LUMORA_PCH)
    _lumora_module_pch_host()
    target_link_libraries(${target} PRIVATE fmt::fmt tl::expected)
    target_precompile_headers(${target} REUSE_FROM lumora_module_pch)
  endif()
  if(LUMORA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${LUMORA_UNITY_BATCH_SIZE})
  endif()
  set_property(GLOBAL APPEND PROPERTY LUMORA_MODULES ${target})
endfunction()

# In a sanitized build the test programs' own sources are compiled without
# optimisation (the back end's modules keep -Og): a test source is mostly
# set-up and assertions that run once, and at -O0 the sanitizers' checks cost
# about a fifth less compile time in a GoogleTest batch. The precompiled header's
# host gets the same flag, or GCC would not load the header.
function(_lumora_test_options target)
  if(LUMORA_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# The host of the test programs' precompiled header: a test program itself, so
# that its header is compiled with the same flags (-fPIE, sanitizers) as theirs.
# GCC checks the flags that matter when it loads the header (-Winvalid-pch warns
# and the header is parsed as usual when they differ).
function(_lumora_test_pch_host)
  if(TARGET lumora_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/lumora_test_pch.cc)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Host of the test programs' precompiled header.\n")
  endif()
  add_executable(lumora_test_pch ${src})
  _lumora_test_options(lumora_test_pch)
  target_link_libraries(lumora_test_pch PRIVATE GTest::gmock GTest::gtest_main
                        fmt::fmt tl::expected)
  target_precompile_headers(lumora_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> ${LUMORA_PCH_HEADERS})
endfunction()

# The object that lets a test, benchmark or fuzz program read settings before
# a store's Init (src/settings/settings/early_reads.h). An object library, so
# that its initialiser is linked into each program that lists it.
function(lumora_settings_reads target)
  if(NOT TARGET lumora_testing_settings_reads)
    add_library(lumora_testing_settings_reads OBJECT
                ${PROJECT_SOURCE_DIR}/testing/settings_reads/allow.cc)
    target_include_directories(lumora_testing_settings_reads PRIVATE ${PROJECT_SOURCE_DIR}/src)
  endif()
  target_link_libraries(${target} PRIVATE lumora_testing_settings_reads)
endfunction()

# Cases that exist only to be run as child processes by other cases of the
# same program (suites named *Child, and three cases named Child*): not tests
# of their own, so the discovery leaves them out.
set(LUMORA_CHILD_CASES_FILTER
    "-*Child.*:AppStateKill.Child:HTTPServerTest.ChildAnswerToAPeerThatLeft:IpcTest.ChildAcceptThroughAShortageOfDescriptors")

function(lumora_test name)
  if(NOT LUMORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  set(target lumora_${name}_test)
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  lumora_settings_reads(${target})
  _lumora_test_options(${target})
  if(LUMORA_PCH)
    _lumora_test_pch_host()
    target_link_libraries(${target} PRIVATE fmt::fmt tl::expected)
    target_precompile_headers(${target} REUSE_FROM lumora_test_pch)
  endif()
  if(LUMORA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${LUMORA_UNITY_BATCH_SIZE})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # RESOURCE_LOCK: tests holding the same lock never run at the same time
  # (e.g. lumora_fixed_loopback_ports for the fixed loopback ports).
  set(lock_property)
  if(T_RESOURCE_LOCK)
    set(lock_property RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  # Under ThreadSanitizer the suppressions of the uninstrumented libraries
  # (a property of its own: a list would not survive the discovery script).
  set(tsan_property)
  if(LUMORA_TSAN)
    set(tsan_property ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=set:${LUMORA_TSAN_OPTIONS}")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    # Listing the tests of a sanitized program on a loaded machine can take
    # longer than the default 5 s.
    DISCOVERY_TIMEOUT 60
    # Cases that exist only to be run as child processes by other cases of
    # the same program are not tests of their own.
    TEST_FILTER "${LUMORA_CHILD_CASES_FILTER}"
    PROPERTIES TIMEOUT ${T_TIMEOUT}
    # One label per test program, so that `ctest -L <name>` runs one program.
    LABELS ${name}
    ENVIRONMENT "LUMORA_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}"
    ${tsan_property}
    ${lock_property})
endfunction()

#   lumora_header_module(<name> DEPS lumora_x ...)
#     A header-only module: an INTERFACE target lumora_<name> that carries the src/
#     include directory and its dependencies. It has no object code, so it is not
#     gathered in LUMORA_MODULES (its dependencies are, where they are modules).
function(lumora_header_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  set(target lumora_${name})
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} INTERFACE ${M_DEPS})
endfunction()

# A libFuzzer program. The code under test is already instrumented (see
# cmake/Toolchain.cmake); the harness links the fuzzer's runtime and main.
function(lumora_fuzzer name)
  if(NOT LUMORA_BUILD_FUZZERS OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  set(target lumora_${name}_fuzzer)
  add_executable(${target} ${F_SOURCES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${F_DEPS})
  lumora_settings_reads(${target})
  if(NOT TARGET lumora_fuzzers)
    add_custom_target(lumora_fuzzers)
  endif()
  add_dependencies(lumora_fuzzers ${target})
endfunction()
