/*
 * Answers an error kind's HTTP status from a map built out of the enum's own descriptor, so a kind
 * added to the schema with an http_code option needs no edit here.
 */
#include "schema/server_error.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <unordered_map>

#include "apis/error/annotations.pb.h"
#include "apis/error/error.pb.h"

namespace lumora::schema {
namespace {

constexpr int32_t kUnknownKindStatus = 500;

const std::unordered_map<int32_t, int32_t>& StatusTable() {
  // The static is initialised once even when first calls race, and the map is never freed, so it
  // outlives other static objects at exit.
  static const auto* table = [] {
    auto* out = new std::unordered_map<int32_t, int32_t>();
    const google::protobuf::EnumDescriptor* type = apis::error::Type_descriptor();
    for (int i = 0; i < type->value_count(); ++i) {
      const google::protobuf::EnumValueDescriptor* value = type->value(i);
      const google::protobuf::EnumValueOptions& options = value->options();
      // A kind without the option gets no entry, so HttpCode answers 500 for it as well.
      if (options.HasExtension(apis::error::http_code)) {
        out->emplace(value->number(), options.GetExtension(apis::error::http_code));
      }
    }
    return out;
  }();
  return *table;
}

}  // namespace

int32_t HttpCode(int32_t type) {
  const auto& table = StatusTable();
  auto it = table.find(type);
  return it == table.end() ? kUnknownKindStatus : it->second;
}

}  // namespace lumora::schema
