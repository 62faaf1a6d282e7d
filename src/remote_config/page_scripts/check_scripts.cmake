# Checks the syntax of every built-in page script (scripts/*.js) with
# `node --check`. The scripts are templates: each {{.Name}} placeholder is
# replaced by 0 first, as rendering replaces it by a JSON value, and the shared
# parts (scripts/parts/) are put in place as the build does.
#
#   cmake -DNODE=/usr/bin/node -DOUT_DIR=<scratch dir> -P check_scripts.cmake
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/ExpandIncludes.cmake")
if(NOT NODE)
  find_program(NODE node REQUIRED)
endif()
if(NOT OUT_DIR)
  set(OUT_DIR "${CMAKE_CURRENT_BINARY_DIR}/page_scripts_check")
endif()
file(MAKE_DIRECTORY "${OUT_DIR}")
file(GLOB scripts "${CMAKE_CURRENT_LIST_DIR}/scripts/*.js")
if(NOT scripts)
  message(FATAL_ERROR "no scripts under ${CMAKE_CURRENT_LIST_DIR}/scripts")
endif()
set(failed 0)
foreach(script IN LISTS scripts)
  get_filename_component(name "${script}" NAME)
  file(READ "${script}" text)
  lumora_expand_includes(text "${CMAKE_CURRENT_LIST_DIR}/scripts")
  string(REGEX REPLACE "{{[^}]*}}" "0" text "${text}")
  file(WRITE "${OUT_DIR}/${name}" "${text}")
  execute_process(COMMAND "${NODE}" --check "${OUT_DIR}/${name}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0)
    message(STATUS "${name}: syntax ok")
  else()
    message("scripts/${name}: node --check failed:\n${out}${err}")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()
if(failed GREATER 0)
  message(FATAL_ERROR "${failed} page script(s) are not valid JavaScript")
endif()
