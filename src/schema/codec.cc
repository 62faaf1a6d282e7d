/*
 * Converts protobuf messages to and from binary and JSON, and answers questions about enum names
 * and HTTP bindings from their descriptors. The JSON calls check their arguments and turn parser
 * exceptions into errors, while the internal writer and reader walk the fields. Decoding replaces
 * what the record held before. Embedding a message as a JSON value goes through its text form, so
 * both forms follow the same rules.
 */
#include "schema/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>

#include "apis/annotations.pb.h"
#include "schema/codec_json.h"
#include "schema/internal/json_reader.h"
#include "schema/internal/json_writer.h"
#include "schema/internal/plan.h"

namespace lumora::schema {

namespace pb = google::protobuf;

std::string EncodeBinary(const Message& record) {
  std::string out;
  {
    // The block matters: the coded stream works in a buffer borrowed from out, and its destructor
    // gives the unused rest back. Returning out before that could leave surplus bytes at its end.
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    // Writes map entries in a sorted order; without it, equal messages could give different bytes.
    coded.SetSerializationDeterministic(true);
    record.SerializeToCodedStream(&coded);
  }
  return out;
}

Error DecodeBinary(std::string_view data, Message* record) {
  // ParseFromArray takes an int, so a larger size has to be refused before the cast. On failure
  // the record is cleared, so no half-read fields remain.
  if (data.size() > static_cast<size_t>(INT32_MAX) ||
      !record->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    record->Clear();
    return errors::Newf("cannot decode {}: invalid binary data",
                        record->GetDescriptor()->full_name());
  }
  return nullptr;
}

Result<std::string> EncodeJson(const Message& record) { return EncodeJson(record, JsonOptions{}); }

Result<std::string> EncodeJson(const Message& record, const JsonOptions& options) {
  // Each listed field must belong directly to this message type, not to a nested one. Maps pass
  // the check because protobuf treats them as repeated fields.
  for (const google::protobuf::FieldDescriptor* field : options.unset_lists) {
    if (field == nullptr || field->containing_type() != record.GetDescriptor() ||
        !field->is_repeated()) {
      return Fail(errors::Newf("cannot encode {}: an unset list must be a list or map of it",
                               record.GetDescriptor()->full_name()));
    }
  }
  std::string out;
  out.reserve(256);
  // A named local lasts through the append below; an unnamed temporary would end on this line.
  internal::ScopedEmptyLists empty_lists(options.empty_lists);
  RETURN_IF_ERROR(internal::AppendJsonMessage(out, record, options.unset_lists));
  return out;
}

Error DecodeJson(std::string_view text, Message* record) {
  record->Clear();
  try {
    const nlohmann::json value = nlohmann::json::parse(text.begin(), text.end());
    return internal::ReadJsonMessage(value, record);
  } catch (const nlohmann::json::exception& e) {
    return errors::Newf("cannot read {} from JSON: {}", record->GetDescriptor()->full_name(),
                        e.what());
  }
}

Error DecodeJsonValue(const nlohmann::json& value, Message* record) {
  record->Clear();
  return internal::ReadJsonMessage(value, record);
}

Error DecodeJsonValue(const nlohmann::ordered_json& value, Message* record) {
  record->Clear();
  return internal::ReadJsonMessage(value, record);
}

Result<nlohmann::ordered_json> EncodeJsonValue(const Message& record) {
  // ordered_json keeps the members in the order of the text, where plain json would sort them by
  // key.
  ASSIGN_OR_RETURN(std::string text, EncodeJson(record));
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(errors::Newf("cannot embed {}: {}", record.GetDescriptor()->full_name(), e.what()));
  }
}

Result<std::string> EnumJsonName(const pb::EnumDescriptor& type, int number) {
  const internal::EnumPlan& plan = internal::EnumPlanFor(&type);
  auto it = plan.json_name.find(number);
  if (it == plan.json_name.end()) return Fail(internal::InvalidEnumValue(number));
  return it->second;
}

int EnumFromJsonName(const pb::EnumDescriptor& type, std::string_view name) {
  const internal::EnumPlan& plan = internal::EnumPlanFor(&type);
  auto it = plan.json_value.find(std::string(name));
  // An unknown name gives 0, which a caller cannot tell from a name that stands for 0.
  // EnumJsonName reports an error instead.
  return it == plan.json_value.end() ? 0 : it->second;
}

bool EnumWrittenByNumber(const pb::EnumDescriptor& type) {
  return internal::EnumPlanFor(&type).by_number;
}

std::string EnumValueName(const pb::EnumDescriptor& type, int number) {
  const pb::EnumValueDescriptor* value = type.FindValueByNumber(number);
  // A number without a declared value is written in decimal, so 7 becomes "7".
  return value != nullptr ? value->name() : std::to_string(number);
}

std::optional<HttpBinding> HttpBindingOf(const pb::MethodDescriptor& method) {
  const pb::MethodOptions& options = method.options();
  // A method without the annotation, or with a rule that sets neither get nor post, has no
  // binding.
  if (!options.HasExtension(apis::http)) return std::nullopt;
  const apis::HttpRule& rule = options.GetExtension(apis::http);
  switch (rule.operation_case()) {
    case apis::HttpRule::kGet: return HttpBinding{method.name(), "GET", rule.get()};
    case apis::HttpRule::kPost: return HttpBinding{method.name(), "POST", rule.post()};
    case apis::HttpRule::OPERATION_NOT_SET: break;
  }
  return std::nullopt;
}

}  // namespace lumora::schema
