# Text includes for embedded files: a line that holds only
#   <indent>// #include "<name>"
# stands for the lines of the file <name> (found beside `dir`, its final line feed
# dropped), each indented by <indent>; an included file may include others the same
# way. A file without such lines is its own text.
#
#   include(${PROJECT_SOURCE_DIR}/cmake/ExpandIncludes.cmake)
#   lumora_expand_includes(<text-var> <dir>)
#     Expands the includes of the text in <text-var> in place.
#   lumora_included_files(<out-var> <file>)
#     The files <file> includes, directly or not (absolute paths), for build
#     dependencies.

function(lumora_expand_includes text_var dir)
  # Framed by line feeds, so that every directive has one on either side.
  set(text "\n${${text_var}}\n")
  set(rounds 0)
  while(rounds LESS 100)
    string(REGEX MATCH "\n( *)// #include \"([^\"\n]+)\"\n" directive "${text}")
    if(NOT directive)
      break()
    endif()
    set(indent "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    if(NOT EXISTS "${dir}/${name}")
      message(FATAL_ERROR "ExpandIncludes: ${dir}/${name} does not exist")
    endif()
    file(READ "${dir}/${name}" part)
    string(REGEX REPLACE "\n$" "" part "${part}")
    string(REPLACE "\n" "\n${indent}" part "${part}")
    string(REPLACE "${directive}" "\n${indent}${part}\n" text "${text}")
    math(EXPR rounds "${rounds} + 1")
  endwhile()
  if(NOT rounds LESS 100)
    message(FATAL_ERROR "ExpandIncludes: includes nest too deep (a cycle?)")
  endif()
  string(REGEX REPLACE "^\n" "" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  set(${text_var} "${text}" PARENT_SCOPE)
endfunction()

function(lumora_included_files out_var file)
  get_filename_component(dir "${file}" DIRECTORY)
  set(found)
  set(pending "${file}")
  while(pending)
    list(POP_FRONT pending current)
    file(STRINGS "${current}" lines REGEX "^ *// #include \"[^\"]+\"$")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^ *// #include \"([^\"]+)\"$" "\\1" name "${line}")
      set(path "${dir}/${name}")
      list(FIND found "${path}" at)
      if(at EQUAL -1)
        list(APPEND found "${path}")
        list(APPEND pending "${path}")
      endif()
    endforeach()
  endwhile()
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()
