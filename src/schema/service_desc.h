// The description of a schema service: its methods with their HTTP binding
// (the (apis.http) option of each method in the .proto files) and their record
// types. The UI API's service framework mounts these descriptions; the typed
// platform calls address the server with them.
//
// Immutable once made; share them between threads freely.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace google::protobuf {
class Descriptor;
class ServiceDescriptor;
}  // namespace google::protobuf

namespace lumora::schema {

struct MethodDesc {
  std::string name;    // "Compose"
  std::string method;  // "GET" or "POST"
  std::string path;    // "/gamemgr/compose"
  const google::protobuf::Descriptor* request_type = nullptr;
  const google::protobuf::Descriptor* reply_type = nullptr;
};

struct ServiceDesc {
  std::string name;  // "apis.lumpc.gamemgr.Gamemgr"
  const google::protobuf::ServiceDescriptor* type = nullptr;
  std::vector<std::shared_ptr<const MethodDesc>> methods;
};

// The descriptor of a schema service. Fails when a method has no HTTP binding.
Result<ServiceDesc> DescFromProto(const google::protobuf::ServiceDescriptor& service);

// The text of a placeholder method's error: "method <Name> not implemented".
Error NotImplemented(std::string_view method);

}  // namespace lumora::schema
