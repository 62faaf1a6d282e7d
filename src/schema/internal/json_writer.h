// The JSON writer behind EncodeJson, also used by the form encoder for the
// values that forms carry as JSON text. Any thread; see codec.h for the rules.
#pragma once

#include <span>
#include <string>

#include "core/errors/error.h"
#include "schema/internal/plan.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
class Reflection;
}  // namespace google::protobuf

namespace lumora::schema::internal {

// True when a singular field holds its type's zero value (a message field:
// when it is unset).
bool IsEmptyScalar(const google::protobuf::Message& record, const google::protobuf::Reflection* r,
                   const google::protobuf::FieldDescriptor* field);

// Appends the record as a JSON object; the lists and maps of the record itself
// named in `unset_lists` are written as null when they have no elements.
Error AppendJsonMessage(std::string& out, const google::protobuf::Message& record,
                        std::span<const google::protobuf::FieldDescriptor* const> unset_lists = {});

// Appends the JSON value of one field: the whole list or map for a repeated
// field, else the singular value (null when absent or unset).
Error AppendJsonField(std::string& out, const google::protobuf::Message& record,
                      const FieldPlan& field);

// Appends the JSON value of one element of a list field.
Error AppendJsonElement(std::string& out, const google::protobuf::Message& record,
                        const FieldPlan& field, int index);

// While one lives on a thread, the encodings made on that thread write every
// list or map without elements as [] or {} (JsonOptions::empty_lists).
class ScopedEmptyLists {
 public:
  explicit ScopedEmptyLists(bool on) : previous_(active_) { active_ = active_ || on; }
  ~ScopedEmptyLists() { active_ = previous_; }
  ScopedEmptyLists(const ScopedEmptyLists&) = delete;
  ScopedEmptyLists& operator=(const ScopedEmptyLists&) = delete;
  static bool active() { return active_; }

 private:
  static inline thread_local bool active_ = false;
  bool previous_;
};

// "invalid value <N>".
Error InvalidEnumValue(int number);

}  // namespace lumora::schema::internal
