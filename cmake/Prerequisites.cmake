# The programs that the tests run beside the build's own: each found by one
# lookup into one cache variable, so that setting the variable to a missing
# file hides it (-DLUMORA_CHROMIUM_EXECUTABLE=/missing). Under CI=true a
# missing one stops the configure, naming the program and its Debian package;
# elsewhere the tests that need it are left out or skip, and scripts/test.sh
# fails on a skip.
#
# The tests read the paths from the generated header
# <testing/prerequisites.h> (target lumora_testing_prerequisites).

function(lumora_test_prerequisite var program package)
  find_program(${var} ${program} PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(${var} ${program})
  if(${var} AND EXISTS "${${var}}")
    set(${var}_FOUND TRUE PARENT_SCOPE)
    return()
  endif()
  set(${var}_FOUND FALSE PARENT_SCOPE)
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "The tests need ${program} (Debian package ${package}), and ${var} "
                        "names none ('${${var}}'): install it (bash scripts/install-deps.sh)")
  endif()
  message(WARNING "${program} not found (Debian package ${package}): the tests that need it "
                  "are left out or skip")
endfunction()

lumora_test_prerequisite(LUMORA_XVFB_EXECUTABLE Xvfb xvfb)
lumora_test_prerequisite(LUMORA_OPENBOX_EXECUTABLE openbox openbox)
lumora_test_prerequisite(LUMORA_CHROMIUM_EXECUTABLE chromium chromium)

foreach(_var LUMORA_XVFB_EXECUTABLE LUMORA_OPENBOX_EXECUTABLE LUMORA_CHROMIUM_EXECUTABLE)
  if(${_var}_FOUND)
    set(${_var}_PATH "${${_var}}")
  else()
    set(${_var}_PATH "")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/prerequisites.h.in
               ${CMAKE_BINARY_DIR}/prerequisites/testing/prerequisites.h @ONLY)
add_library(lumora_testing_prerequisites INTERFACE)
target_include_directories(lumora_testing_prerequisites INTERFACE ${CMAKE_BINARY_DIR}/prerequisites)
