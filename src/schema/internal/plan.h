// What the codec knows about a record type or an enum, read once from the
// schema options and kept for the life of the process.
//
// Plans are built on first use, together with the plans of every type they
// reach, and never change or go away afterwards (the
// descriptors they point to are immortal too), so a reference returned by
// PlanFor / EnumPlanFor may be kept and read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace google::protobuf {
class Descriptor;
class EnumDescriptor;
class FieldDescriptor;
}  // namespace google::protobuf

namespace lumora::schema::internal {

struct EnumPlan {
  const google::protobuf::EnumDescriptor* descriptor = nullptr;
  // Written (and read) by number rather than by JSON name.
  bool by_number = false;
  // Number to JSON name; for numbers with several values the first one.
  std::unordered_map<int, std::string> json_name;
  // JSON name to number.
  std::unordered_map<std::string, int> json_value;
};

struct FieldPlan {
  const google::protobuf::FieldDescriptor* field = nullptr;
  // The JSON key and its encoded form with quotes and colon ("\"key\":").
  std::string json_key;
  std::string json_key_prefix;
  std::string form_key;
  bool omitempty = false;
  // Integers written as JSON strings.
  bool quoted = false;
  bool secret = false;
  // An empty list or map is written as [] or {} instead of null.
  bool empty_list = false;
  // A boolean whose default is "true": sent in forms even when false.
  bool form_default_true = false;
  // A nested record whose fields are sent in forms as fields of the parent.
  bool squash = false;
  // A singular scalar with presence (optional, or a member of a oneof).
  bool scalar_presence = false;
  bool is_map = false;
  // The enum of the field (or of a map's value), else null.
  const EnumPlan* enum_plan = nullptr;
  // The record type of the field (or of a map's value), else null.
  const struct MessagePlan* message_plan = nullptr;
};

struct MessagePlan {
  const google::protobuf::Descriptor* descriptor = nullptr;
  // In declaration order.
  std::vector<FieldPlan> fields;
  // JSON key to index into fields, exact and in ASCII lower case (the first
  // field in declaration order wins).
  std::unordered_map<std::string, int> by_key;
  std::unordered_map<std::string, int> by_folded_key;

  // The plan of the field with this JSON key (exact match first, then ignoring
  // ASCII case), or null.
  const FieldPlan* Find(std::string_view key) const;
};

const MessagePlan& PlanFor(const google::protobuf::Descriptor* descriptor);
const EnumPlan& EnumPlanFor(const google::protobuf::EnumDescriptor* descriptor);

}  // namespace lumora::schema::internal
