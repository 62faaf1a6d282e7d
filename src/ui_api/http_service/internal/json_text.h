// Small helpers of the framework: the JSON quoting of envelope texts and the
// names under which record fields are read. Module-private.
#pragma once

#include <string>
#include <string_view>

#include "core/jsonquote/jsonquote.h"

namespace google::protobuf {
class FieldDescriptor;
}  // namespace google::protobuf

namespace lumora::ui_api::http_service::internal {

// `text` as a JSON string, with "<", ">" and "&" (and U+2028, U+2029) escaped
// as \u sequences; invalid UTF-8 becomes the escape \ufffd (the HTML-safe form
// of core/jsonquote).
inline std::string QuoteJson(std::string_view text) {
  return core::jsonquote::Quote(text, core::jsonquote::Style::kHtmlSafe);
}

// The field's JSON key: its json.name option, else its schema name.
std::string JsonKey(const google::protobuf::FieldDescriptor& field);
// The field's CamelCase name ("app_id" -> "AppId").
std::string CamelName(const google::protobuf::FieldDescriptor& field);
// True when the field carries the (apis.secret) option.
bool IsSecretField(const google::protobuf::FieldDescriptor& field);

}  // namespace lumora::ui_api::http_service::internal
