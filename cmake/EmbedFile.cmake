# Turns a text file of the source tree into a C++ source at build time: one
# function `std::string_view <FUNCTION>()` in namespace <NAMESPACE> that returns
# the file's bytes, without the file's final line feed (so the file may end its
# last line as text files do). Lines `// #include "<name>"` stand for the
# named file's text (cmake/ExpandIncludes.cmake).
#
#   include(${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake)
#   lumora_embed_file(<out-var> <input> <namespace> <function>)
#     Adds the build step; appends the generated source to <out-var>.
#
# Script mode (what the build step runs):
#   cmake -DINPUT=<file> -DOUTPUT=<file.cc> -DNAMESPACE=<ns> -DFUNCTION=<name>
#         -P cmake/EmbedFile.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  foreach(var INPUT OUTPUT NAMESPACE FUNCTION)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "EmbedFile: ${var} is not set")
    endif()
  endforeach()
  include("${CMAKE_CURRENT_LIST_DIR}/ExpandIncludes.cmake")
  file(READ "${INPUT}" text)
  if(text MATCHES "// #include \"")
    # The expanded text goes through a file of its own, read back as bytes.
    get_filename_component(dir "${INPUT}" DIRECTORY)
    lumora_expand_includes(text "${dir}")
    file(WRITE "${OUTPUT}.src" "${text}")
    file(READ "${OUTPUT}.src" hex HEX)
    file(REMOVE "${OUTPUT}.src")
  else()
    file(READ "${INPUT}" hex HEX)
  endif()
  string(REGEX REPLACE "0a$" "" hex "${hex}")
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # 16 bytes a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REPEAT "'\\\\x[0-9a-f][0-9a-f]'," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  get_filename_component(name "${INPUT}" NAME)
  file(CONFIGURE OUTPUT "${OUTPUT}.tmp" @ONLY CONTENT [==[
// Generated at build time from @name@ (cmake/EmbedFile.cmake); do not edit.
#include <string_view>

namespace @NAMESPACE@ {
namespace {
constexpr char kBytes[@size@ + 1] = {
    @bytes@'\0'};
}  // namespace

std::string_view @FUNCTION@() { return std::string_view(kBytes, @size@); }

}  // namespace @NAMESPACE@
]==])
  # Rewritten only when it changes, so an unchanged script rebuilds nothing.
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(LUMORA_EMBED_FILE_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")
include("${CMAKE_CURRENT_LIST_DIR}/ExpandIncludes.cmake")

function(lumora_embed_file out_var input namespace function)
  get_filename_component(input "${input}" ABSOLUTE)
  get_filename_component(name "${input}" NAME)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.cc")
  lumora_included_files(included "${input}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAMESPACE=${namespace}
            -DFUNCTION=${function} -P ${LUMORA_EMBED_FILE_SCRIPT}
    DEPENDS "${input}" ${included} "${LUMORA_EMBED_FILE_SCRIPT}"
            "${PROJECT_SOURCE_DIR}/cmake/ExpandIncludes.cmake"
    COMMENT "Embedding ${name}"
    VERBATIM)
  # Every embedded file names its bytes kBytes: each is compiled alone.
  set_source_files_properties("${output}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set(${out_var} ${${out_var}} "${output}" PARENT_SCOPE)
endfunction()
