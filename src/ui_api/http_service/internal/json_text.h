// Small helpers of the framework: the JSON quoting of envelope texts and the
// names under which record fields are read. Module-private.
#pragma once

#include <string>
#include <string_view>

namespace google::protobuf {
class FieldDescriptor;
}  // namespace google::protobuf

namespace lumora::ui_api::http_service::internal {

// `text` as a JSON string, with "<", ">" and "&" (and U+2028, U+2029) escaped
// as \u sequences, like the schemas' JSON form; invalid UTF-8 becomes U+FFFD.
std::string QuoteJson(std::string_view text);

// The field's JSON key: its json.name option, else its schema name.
std::string JsonKey(const google::protobuf::FieldDescriptor& field);
// The field's CamelCase name ("app_id" -> "AppId").
std::string CamelName(const google::protobuf::FieldDescriptor& field);
// True when the field carries the (apis.secret) option.
bool IsSecretField(const google::protobuf::FieldDescriptor& field);

}  // namespace lumora::ui_api::http_service::internal
