# Compiler, linker and cache settings shared by every target.

find_program(LUMORA_CCACHE ccache)
if(LUMORA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER "${LUMORA_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${LUMORA_CCACHE}")
endif()

add_compile_options(-Wall -Wextra -Wpedantic)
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

find_program(LUMORA_LLD ld.lld)
if(LUMORA_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(LUMORA_SANITIZE)
  # -O1 keeps sanitized tests fast; it comes after the build type's -O0.
  add_compile_options(-O1 -fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
