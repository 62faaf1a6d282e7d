# The folder order of src/ and its check.
#
# Every folder of src/ has a place in LUMORA_FOLDER_ORDER, bottom to top. A
# file may include headers of its own folder and of the folders below it,
# never of a folder above it; two folders therefore never include each other.
# docs/ARCHITECTURE.md draws the same order (the check compares it).
#
# Run alone from the source tree:
#   cmake -P cmake/CheckLayering.cmake
# or as the ctest test `lumora_layering`. It fails, naming file:line and the
# two folders, for every include "x/..." where x is a folder of src/ above the
# including file's folder, and for every folder of src/ missing from the order.
# Not checked: generated headers ("apis/..."), the build's configuration header
# (buildinfo_config.h), the test helpers ("testing/..."), third-party headers
# and headers without a folder. The add-on's sources (addon/src) sit on top of
# the order: they may include any folder of it, but only folders that are in it.
# The updater's sources (updater/) may include core and platform only.

set(LUMORA_FOLDER_ORDER
  core
  schema
  platform
  settings
  server_api
  ui_api
  accounts
  remote_config
  track
  composer
  records
  pcsave
  lumsdk
  emulator
  gamemgr
  local_games
  stores
  android
  minigame
  self_update
  console
  app
)

if(NOT CMAKE_SCRIPT_MODE_FILE)
  return()  # included from a CMakeLists.txt only for the list above
endif()
cmake_minimum_required(VERSION 3.25)

if(NOT LUMORA_SOURCE_DIR)
  get_filename_component(LUMORA_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()
set(src "${LUMORA_SOURCE_DIR}/src")
if(NOT IS_DIRECTORY "${src}")
  message(FATAL_ERROR "CheckLayering: no src/ under ${LUMORA_SOURCE_DIR}")
endif()
list(LENGTH LUMORA_FOLDER_ORDER top_level)

set(violations 0)
string(JOIN " -> " order_text ${LUMORA_FOLDER_ORDER})

# Every folder of src/ is placed.
file(GLOB entries RELATIVE "${src}" "${src}/*")
set(src_folders)
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${src}/${entry}")
    list(APPEND src_folders "${entry}")
    if(NOT entry IN_LIST LUMORA_FOLDER_ORDER)
      message("src/${entry}: folder ${entry} has no place in the folder order "
              "(LUMORA_FOLDER_ORDER in cmake/CheckLayering.cmake)")
      math(EXPR violations "${violations} + 1")
    endif()
  endif()
endforeach()

# check_file(<path relative to the source dir> <level of its folder>)
function(check_file rel level own)
  file(READ "${LUMORA_SOURCE_DIR}/${rel}" content)
  # Quoted includes at the start of a line.
  string(REGEX MATCHALL "(^|\n)[ \t]*#[ \t]*include[ \t]*\"[^\"\n]+\"" includes "${content}")
  set(found 0)
  foreach(inc IN LISTS includes)
    string(REGEX REPLACE ".*\"([^\"]+)\"$" "\\1" path "${inc}")
    if(NOT path MATCHES "^([^/]+)/")
      continue()
    endif()
    set(folder "${CMAKE_MATCH_1}")
    if(NOT folder IN_LIST src_folders AND NOT folder IN_LIST LUMORA_FOLDER_ORDER)
      continue()  # apis/, testing/, third-party headers
    endif()
    list(FIND LUMORA_FOLDER_ORDER "${folder}" inc_level)
    if(inc_level GREATER_EQUAL 0 AND inc_level LESS_EQUAL level)
      continue()
    endif()
    # The line number, only for a reported include.
    string(FIND "${content}" "${inc}" pos)
    string(SUBSTRING "${content}" 0 ${pos} before)
    string(REGEX MATCHALL "\n" newlines "${before}")
    list(LENGTH newlines line)
    if(inc MATCHES "^\n")
      math(EXPR line "${line} + 2")
    else()
      math(EXPR line "${line} + 1")
    endif()
    if(inc_level LESS 0)
      message("${rel}:${line}: ${own} includes ${folder} (\"${path}\"), "
              "a folder with no place in the folder order")
    else()
      message("${rel}:${line}: ${own} includes ${folder} (\"${path}\"), "
              "which is above ${own} in the folder order")
    endif()
    math(EXPR found "${found} + 1")
  endforeach()
  set(file_violations ${found} PARENT_SCOPE)
endfunction()

set(patterns *.h *.hh *.hpp *.c *.cc *.cpp *.mm *.inc)
list(TRANSFORM patterns PREPEND "${src}/" OUTPUT_VARIABLE src_patterns)
file(GLOB_RECURSE files RELATIVE "${LUMORA_SOURCE_DIR}" ${src_patterns})
list(SORT files)
foreach(rel IN LISTS files)
  if(NOT rel MATCHES "^src/([^/]+)/")
    continue()  # files directly in src/
  endif()
  set(own "${CMAKE_MATCH_1}")
  list(FIND LUMORA_FOLDER_ORDER "${own}" level)
  if(level LESS 0)
    continue()  # its folder is reported above
  endif()
  check_file("${rel}" ${level} "${own}")
  math(EXPR violations "${violations} + ${file_violations}")
endforeach()

# check_tree(<folder relative to the source dir> <level> <name>): every source
# file below the folder, as a file of that level.
function(check_tree dir level own)
  if(NOT IS_DIRECTORY "${LUMORA_SOURCE_DIR}/${dir}")
    set(tree_violations 0 PARENT_SCOPE)
    return()
  endif()
  list(TRANSFORM patterns PREPEND "${LUMORA_SOURCE_DIR}/${dir}/" OUTPUT_VARIABLE tree_patterns)
  file(GLOB_RECURSE files RELATIVE "${LUMORA_SOURCE_DIR}" ${tree_patterns})
  list(SORT files)
  set(count 0)
  foreach(rel IN LISTS files)
    check_file("${rel}" ${level} "${own}")
    math(EXPR count "${count} + ${file_violations}")
  endforeach()
  set(tree_violations ${count} PARENT_SCOPE)
endfunction()

check_tree(addon/src ${top_level} "addon")
math(EXPR violations "${violations} + ${tree_violations}")
# The updater (updater/) may include core and platform only.
list(FIND LUMORA_FOLDER_ORDER platform updater_level)
check_tree(updater ${updater_level} "updater")
math(EXPR violations "${violations} + ${tree_violations}")

# The drawing in docs/ARCHITECTURE.md names the same folders in the same order.
set(doc "${LUMORA_SOURCE_DIR}/docs/ARCHITECTURE.md")
if(EXISTS "${doc}")
  file(READ "${doc}" doc_text)
  string(REGEX MATCH "<!-- folder order -->[^`]*```[^\n]*\n([^`]*)```" drawing "${doc_text}")
  set(drawn "${CMAKE_MATCH_1}")
  string(REGEX MATCHALL "[a-z_]+" drawn_folders "${drawn}")
  list(REMOVE_ITEM drawn_folders bottom top)
  if(NOT drawn_folders STREQUAL LUMORA_FOLDER_ORDER)
    message("docs/ARCHITECTURE.md: the drawing after <!-- folder order --> does not show "
            "the folder order ${order_text}")
    math(EXPR violations "${violations} + 1")
  endif()
endif()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} violation(s) of the folder order, bottom to top: "
                      "${order_text}")
endif()
message(STATUS "folder order holds: ${order_text}")
