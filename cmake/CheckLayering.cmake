# The folder order of src/, the module graph, and their check.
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
# Inside a folder, the module targets (lumora_module(...) in src/) never depend
# on each other in a cycle, through DEPS or PRIVATE_DEPS; the check names each
# cycle it finds with the CMakeLists.txt files that declare it.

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

# No cycle between module targets: the DEPS and PRIVATE_DEPS of every
# lumora_module(...) call in src/ form the graph. Targets that are not modules
# (third-party, generated, test helpers) are left out. The modules that depend
# on no remaining module are taken away until none is left; any module left
# over lies on a cycle or depends on one, and each cycle is named once.
file(GLOB_RECURSE module_lists RELATIVE "${LUMORA_SOURCE_DIR}" "${src}/*/CMakeLists.txt")
list(SORT module_lists)
set(modules)
foreach(rel IN LISTS module_lists)
  file(READ "${LUMORA_SOURCE_DIR}/${rel}" content)
  string(REGEX REPLACE "#[^\n]*" "" content "${content}")  # comments
  string(REGEX MATCHALL "lumora_module\\([^)]*\\)" calls "${content}")
  foreach(call IN LISTS calls)
    string(REGEX REPLACE "^lumora_module\\(|\\)$" "" args "${call}")
    string(REGEX REPLACE "[ \t\r\n]+" ";" args "${args}")
    list(FILTER args EXCLUDE REGEX "^$")
    list(POP_FRONT args name)
    set(target "lumora_${name}")
    list(APPEND modules "${target}")
    set(module_file_${target} "${rel}")
    set(deps_${target})
    set(in_deps FALSE)
    foreach(arg IN LISTS args)
      if(arg STREQUAL "DEPS" OR arg STREQUAL "PRIVATE_DEPS")
        set(in_deps TRUE)
      elseif(arg STREQUAL "SOURCES")
        set(in_deps FALSE)
      elseif(in_deps AND NOT arg STREQUAL target)
        list(APPEND deps_${target} "${arg}")
      endif()
    endforeach()
  endforeach()
endforeach()
# Only edges between modules; the dependents of each module, and how many
# remaining modules each one depends on.
foreach(m IN LISTS modules)
  set(rdeps_${m})
endforeach()
foreach(m IN LISTS modules)
  list(FILTER deps_${m} INCLUDE REGEX "^lumora_")
  set(kept)
  foreach(d IN LISTS deps_${m})
    if(DEFINED module_file_${d})
      list(APPEND kept "${d}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES kept)
  set(deps_${m} ${kept})
  list(LENGTH kept out_${m})
  foreach(d IN LISTS kept)
    list(APPEND rdeps_${d} "${m}")
  endforeach()
endforeach()
set(ready)
foreach(m IN LISTS modules)
  if(out_${m} EQUAL 0)
    list(APPEND ready "${m}")
  endif()
endforeach()
while(ready)
  list(POP_FRONT ready m)
  set(gone_${m} TRUE)
  foreach(r IN LISTS rdeps_${m})
    math(EXPR out_${r} "${out_${r}} - 1")
    if(out_${r} EQUAL 0)
      list(APPEND ready "${r}")
    endif()
  endforeach()
endwhile()
# Each module left depends on another one left: walk until a module repeats.
foreach(m IN LISTS modules)
  if(gone_${m} OR named_${m})
    continue()
  endif()
  set(path "${m}")
  set(at "${m}")
  while(TRUE)
    foreach(d IN LISTS deps_${at})
      if(NOT gone_${d})
        set(at "${d}")
        break()
      endif()
    endforeach()
    list(FIND path "${at}" seen)
    if(seen GREATER_EQUAL 0)
      break()
    endif()
    list(APPEND path "${at}")
  endwhile()
  list(SUBLIST path ${seen} -1 cycle)
  set(already FALSE)
  foreach(c IN LISTS cycle)
    if(named_${c})
      set(already TRUE)
    endif()
    set(named_${c} TRUE)
  endforeach()
  if(already)
    continue()  # a module that only depends on a cycle named before
  endif()
  list(GET cycle 0 first)
  string(JOIN " -> " cycle_text ${cycle} ${first})
  set(places)
  foreach(c IN LISTS cycle)
    list(APPEND places "${module_file_${c}}")
  endforeach()
  string(JOIN ", " places_text ${places})
  message("${module_file_${first}}: the module targets depend on each other in a cycle: "
          "${cycle_text} (DEPS/PRIVATE_DEPS in ${places_text})")
  math(EXPR violations "${violations} + 1")
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} violation(s) of the folder order or the module graph, "
                      "bottom to top: ${order_text}")
endif()
message(STATUS "folder order holds and the module targets form no cycle: ${order_text}")
