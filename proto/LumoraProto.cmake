# lumora_proto_library(<target> ROOT <dir> PROTOS a.proto b.proto
#                      [GRPC] [IMPORT_DIRS <dir>...] [DEPS <target>...])
#   Runs protoc once over the given files (paths relative to ROOT) and builds
#   the generated C++ into the static library <target>. The generated headers
#   are included by their proto path ("apis/lumpc/m/lumpc.pb.h"). Warnings are
#   off for generated code; its include directory is a system one so that the
#   headers raise no warnings in their users either. With GRPC the gRPC
#   service code (".grpc.pb.h") is generated too and the target links gRPC++.

find_package(Protobuf REQUIRED)
# Visible to every directory, not only this one.
foreach(t protobuf::libprotobuf protobuf::protoc)
  get_target_property(is_global ${t} IMPORTED_GLOBAL)
  if(NOT is_global)
    set_target_properties(${t} PROPERTIES IMPORTED_GLOBAL TRUE)
  endif()
endforeach()

function(lumora_proto_library target)
  cmake_parse_arguments(P "GRPC" "ROOT" "PROTOS;IMPORT_DIRS;DEPS" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  set(import_args -I${P_ROOT})
  foreach(dir ${P_IMPORT_DIRS})
    list(APPEND import_args -I${dir})
  endforeach()
  set(sources)
  set(inputs)
  foreach(proto ${P_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    list(APPEND sources ${out_dir}/${stem}.pb.cc ${out_dir}/${stem}.pb.h)
    if(P_GRPC)
      list(APPEND sources ${out_dir}/${stem}.grpc.pb.cc ${out_dir}/${stem}.grpc.pb.h)
    endif()
    list(APPEND inputs ${P_ROOT}/${proto})
  endforeach()
  set(dep_protos)
  foreach(dir ${P_IMPORT_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.proto)
    list(APPEND dep_protos ${found})
  endforeach()
  set(grpc_args)
  set(grpc_deps)
  if(P_GRPC)
    # Once per directory: a second search would define its imported targets again.
    if(NOT TARGET gRPC::grpc_cpp_plugin)
      find_package(gRPC CONFIG REQUIRED)
    endif()
    set(grpc_args --grpc_out=${out_dir} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    set(grpc_deps gRPC::grpc_cpp_plugin)
  endif()
  add_custom_command(
    OUTPUT ${sources}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND protobuf::protoc ${import_args} --cpp_out=${out_dir} ${grpc_args} ${P_PROTOS}
    WORKING_DIRECTORY ${P_ROOT}
    DEPENDS ${inputs} ${dep_protos} protobuf::protoc ${grpc_deps}
    COMMENT "Generating C++ for ${target}"
    VERBATIM)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} SYSTEM PUBLIC ${out_dir})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_DEPS})
  if(P_GRPC)
    target_link_libraries(${target} PUBLIC gRPC::grpc++)
  endif()
  target_compile_options(${target} PRIVATE -w)
  # The generated code is the schema compiler's, not ours: the sanitized
  # builds leave it without the checks, which made it compile 2.7 times
  # slower and five times larger (our code that calls it stays checked).
  if(LUMORA_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()
