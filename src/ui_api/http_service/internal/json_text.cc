/*
 * Derives the names under which record fields are read, and tells secret fields apart, from field
 * descriptors and their schema options alone.
 */
#include "ui_api/http_service/internal/json_text.h"

#include <google/protobuf/descriptor.h>

#include <cctype>

#include "apis/annotations.pb.h"

namespace lumora::ui_api::http_service::internal {
std::string JsonKey(const google::protobuf::FieldDescriptor& field) {
  const auto& options = field.options();
  if (options.HasExtension(apis::field)) {
    const std::string& name = options.GetExtension(apis::field).json().name();
    // An option with an empty name counts as none and falls through to the schema name.
    if (!name.empty()) return name;
  }
  return field.name();
}

std::string CamelName(const google::protobuf::FieldDescriptor& field) {
  std::string out;
  bool upper = true;
  for (char c : field.name()) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // std::toupper is undefined for negative values, hence the cast through unsigned char.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

bool IsSecretField(const google::protobuf::FieldDescriptor& field) {
  return field.options().GetExtension(apis::secret);
}

}  // namespace lumora::ui_api::http_service::internal
