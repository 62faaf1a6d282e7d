/*
 * Writes a protobuf record as compact JSON text, appending to a string the caller owns.
 * AppendMessage walks the fields in plan order and decides which to leave out, AppendField settles
 * null, lists and maps, and AppendValue writes a single value, returning to AppendMessage for
 * nested records. The functions at the end expose this at three levels: a whole record, one
 * field's value, or one list element. An error stops the walk at once, and the text written up to
 * then stays in the string.
 */
#include "schema/internal/json_writer.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/internal/text.h"

namespace lumora::schema::internal {
namespace {

namespace pb = google::protobuf;
using CppType = pb::FieldDescriptor::CppType;

// With quoted set, 5 is written as "5", which spares 64-bit numbers the rounding beyond 2^53 in
// readers that hold JSON numbers as doubles. Digits and a sign need no escaping.
template <typename T>
void AppendInteger(std::string& out, T value, bool quoted) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  (void)ec;  // 24 characters hold every 64-bit number
  if (quoted) out += '"';
  out.append(buf, end);
  if (quoted) out += '"';
}

Error NotANumber(const pb::FieldDescriptor* field) {
  return errors::Newf("field {} of {}: unsupported value: not a finite number", field->name(),
                      field->containing_type()->full_name());
}

// Declared early because AppendValue and AppendMessage call each other. Nested calls leave
// unset_lists at its empty default, so the list affects the outermost record alone.
Error AppendMessage(std::string& out, const pb::Message& record, const MessagePlan& plan,
                    std::span<const pb::FieldDescriptor* const> unset_lists = {});

Error AppendEnum(std::string& out, const EnumPlan& plan, int number) {
  if (plan.by_number) {
    AppendInteger(out, number, false);
    return nullptr;
  }
  auto it = plan.json_name.find(number);
  // A number without a name fails the whole record, unlike the reader, which turns an unknown name
  // into 0. Enums written by number take any value.
  if (it == plan.json_name.end()) return InvalidEnumValue(number);
  AppendJsonString(out, it->second);
  return nullptr;
}

// One value of `field` (of the plan `plan`) in `record`: index < 0 reads the
// singular value, else element `index` of the list.
Error AppendValue(std::string& out, const pb::Message& record, const pb::Reflection* r,
                  const pb::FieldDescriptor* field, const FieldPlan& plan, int index) {
  const bool rep = index >= 0;
  switch (field->cpp_type()) {
    case CppType::CPPTYPE_INT32:
      AppendInteger(out,
                    rep ? r->GetRepeatedInt32(record, field, index) : r->GetInt32(record, field),
                    plan.quoted);
      return nullptr;
    case CppType::CPPTYPE_INT64:
      AppendInteger(out,
                    rep ? r->GetRepeatedInt64(record, field, index) : r->GetInt64(record, field),
                    plan.quoted);
      return nullptr;
    case CppType::CPPTYPE_UINT32:
      AppendInteger(out,
                    rep ? r->GetRepeatedUInt32(record, field, index) : r->GetUInt32(record, field),
                    plan.quoted);
      return nullptr;
    case CppType::CPPTYPE_UINT64:
      AppendInteger(out,
                    rep ? r->GetRepeatedUInt64(record, field, index) : r->GetUInt64(record, field),
                    plan.quoted);
      return nullptr;
    case CppType::CPPTYPE_DOUBLE: {
      const double v =
          rep ? r->GetRepeatedDouble(record, field, index) : r->GetDouble(record, field);
      // JSON has no text for NaN or the infinities, so such a value is reported as an error
      // instead of being written as null.
      if (!AppendEcmaNumber(out, v)) return NotANumber(field);
      return nullptr;
    }
    case CppType::CPPTYPE_FLOAT: {
      const float v = rep ? r->GetRepeatedFloat(record, field, index) : r->GetFloat(record, field);
      if (!AppendEcmaNumber(out, v)) return NotANumber(field);
      return nullptr;
    }
    case CppType::CPPTYPE_BOOL: {
      const bool v = rep ? r->GetRepeatedBool(record, field, index) : r->GetBool(record, field);
      out += v ? "true" : "false";
      return nullptr;
    }
    case CppType::CPPTYPE_ENUM: {
      const int v =
          rep ? r->GetRepeatedEnumValue(record, field, index) : r->GetEnumValue(record, field);
      return AppendEnum(
          out, plan.enum_plan != nullptr ? *plan.enum_plan : EnumPlanFor(field->enum_type()), v);
    }
    case CppType::CPPTYPE_STRING: {
      std::string scratch;
      // The reference may point at scratch instead of into the record, so scratch must stay alive
      // until the text is written.
      const std::string& v = rep ? r->GetRepeatedStringReference(record, field, index, &scratch)
                                 : r->GetStringReference(record, field, &scratch);
      if (field->type() == pb::FieldDescriptor::TYPE_BYTES) {
        AppendJsonString(out, Base64Encode(v));
      } else {
        AppendJsonString(out, v);
      }
      return nullptr;
    }
    case CppType::CPPTYPE_MESSAGE: {
      // For an unset singular record GetMessage returns the default instance, not null.
      // AppendField tests presence before coming here; AppendMap does not, so an unset map value
      // is written as a record of defaults.
      const pb::Message& child =
          rep ? r->GetRepeatedMessage(record, field, index) : r->GetMessage(record, field);
      return AppendMessage(
          out, child,
          plan.message_plan != nullptr ? *plan.message_plan : PlanFor(child.GetDescriptor()));
    }
  }
  return nullptr;
}

// JSON keys must be strings, so number and bool keys are turned into text, in a form that
// ReadMapKey parses back.
std::string MapKeyText(const pb::Message& entry, const pb::FieldDescriptor* key) {
  const pb::Reflection* r = entry.GetReflection();
  switch (key->cpp_type()) {
    case CppType::CPPTYPE_INT32: return std::to_string(r->GetInt32(entry, key));
    case CppType::CPPTYPE_INT64: return std::to_string(r->GetInt64(entry, key));
    case CppType::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(entry, key));
    case CppType::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(entry, key));
    case CppType::CPPTYPE_BOOL: return r->GetBool(entry, key) ? "true" : "false";
    case CppType::CPPTYPE_STRING: return r->GetString(entry, key);
    default: return {};  // no other key types exist
  }
}

Error AppendMap(std::string& out, const pb::Message& record, const pb::Reflection* r,
                const FieldPlan& plan) {
  const pb::FieldDescriptor* field = plan.field;
  const pb::FieldDescriptor* key_field = field->message_type()->map_key();
  const pb::FieldDescriptor* value_field = field->message_type()->map_value();
  const int size = r->FieldSize(record, field);
  // Holds pointers to the entries to avoid copying them; they stay valid because the record is not
  // changed while it is written.
  std::vector<std::pair<std::string, const pb::Message*>> entries;
  entries.reserve(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) {
    const pb::Message& entry = r->GetRepeatedMessage(record, field, i);
    entries.emplace_back(MapKeyText(entry, key_field), &entry);
  }
  // Sorting gives the same text for the same map, whatever its internal order. Keys compare as
  // text, so 1, 2, 10 come out as "1", "10", "2". The sort must be stable: the loop below relies
  // on equal keys keeping their list order to find the last one.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  bool first = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    // A key can repeat in a list view that was not yet merged; the last wins.
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, entries[i].first);
    out += ':';
    const pb::Message& entry = *entries[i].second;
    // The map's own plan applies to the value, so quoted and the enum and record plans describe
    // the values and not the keys.
    RETURN_IF_ERROR(AppendValue(out, entry, entry.GetReflection(), value_field, plan, -1));
  }
  out += '}';
  return nullptr;
}

Error AppendField(std::string& out, const pb::Message& record, const pb::Reflection* r,
                  const FieldPlan& plan) {
  const pb::FieldDescriptor* field = plan.field;
  if (field->is_repeated()) {
    const int size = r->FieldSize(record, field);
    if (size == 0) {
      // The condition groups as (empty_list or active) before the question mark. An empty list is
      // thus [] or {} when either holds, and null otherwise.
      out += plan.empty_list || internal::ScopedEmptyLists::active() ? (plan.is_map ? "{}" : "[]")
                                                                     : "null";
      return nullptr;
    }
    if (plan.is_map) return AppendMap(out, record, r, plan);
    out += '[';
    for (int i = 0; i < size; ++i) {
      if (i > 0) out += ',';
      RETURN_IF_ERROR(AppendValue(out, record, r, field, plan, i));
    }
    out += ']';
    return nullptr;
  }
  // Absence is visible only for records and for scalars with presence, which become null. A plain
  // scalar has no unset state and is written with its zero value.
  if ((plan.scalar_presence || field->cpp_type() == CppType::CPPTYPE_MESSAGE) &&
      !r->HasField(record, field)) {
    out += "null";
    return nullptr;
  }
  return AppendValue(out, record, r, field, plan, -1);
}

Error AppendMessage(std::string& out, const pb::Message& record, const MessagePlan& plan,
                    std::span<const pb::FieldDescriptor* const> unset_lists) {
  const pb::Reflection* r = record.GetReflection();
  out += '{';
  bool first = true;
  for (const FieldPlan& f : plan.fields) {
    // What counts as empty depends on the field: no elements for a list or map, not set for a
    // scalar with presence, else the zero value. An optional int32 set to 0 is therefore written,
    // while a plain one holding 0 is left out.
    if (f.omitempty) {
      const pb::FieldDescriptor* field = f.field;
      bool empty;
      if (field->is_repeated()) {
        empty = r->FieldSize(record, field) == 0;
      } else if (f.scalar_presence) {
        empty = !r->HasField(record, field);
      } else {
        empty = IsEmptyScalar(record, r, field);
      }
      if (empty) continue;
    }
    // Skipped fields make the loop position useless for placing commas, so a flag records whether
    // anything has been written yet.
    if (!first) out += ',';
    first = false;
    // The prefix brings the key together with its colon, as nothing else here writes either.
    out += f.json_key_prefix;
    // Being named in unset_lists outranks empty_list and ScopedEmptyLists, but omitempty was
    // applied above and wins over it. A named list that has elements is written as usual.
    if (f.field->is_repeated() && r->FieldSize(record, f.field) == 0 &&
        std::find(unset_lists.begin(), unset_lists.end(), f.field) != unset_lists.end()) {
      out += "null";
      continue;
    }
    RETURN_IF_ERROR(AppendField(out, record, r, f));
  }
  out += '}';
  return nullptr;
}

}  // namespace

// Expects a singular field. Negative zero compares equal to 0 and counts as empty, while NaN does
// not, so NaN still reaches the writer and is refused there. Records are judged by presence, which
// lets AppendMessage use this for them too.
bool IsEmptyScalar(const pb::Message& record, const pb::Reflection* r,
                   const pb::FieldDescriptor* field) {
  switch (field->cpp_type()) {
    case CppType::CPPTYPE_INT32: return r->GetInt32(record, field) == 0;
    case CppType::CPPTYPE_INT64: return r->GetInt64(record, field) == 0;
    case CppType::CPPTYPE_UINT32: return r->GetUInt32(record, field) == 0;
    case CppType::CPPTYPE_UINT64: return r->GetUInt64(record, field) == 0;
    case CppType::CPPTYPE_DOUBLE: return r->GetDouble(record, field) == 0;
    case CppType::CPPTYPE_FLOAT: return r->GetFloat(record, field) == 0;
    case CppType::CPPTYPE_BOOL: return !r->GetBool(record, field);
    case CppType::CPPTYPE_ENUM: return r->GetEnumValue(record, field) == 0;
    case CppType::CPPTYPE_STRING: {
      std::string scratch;
      return r->GetStringReference(record, field, &scratch).empty();
    }
    case CppType::CPPTYPE_MESSAGE: return !r->HasField(record, field);
  }
  return false;
}

Error InvalidEnumValue(int number) {
  return errors::New("invalid value " + std::to_string(number));
}

// Writes the value alone, without key or omitempty handling, so an empty field gives null, [], {}
// or its zero value.
Error AppendJsonField(std::string& out, const pb::Message& record, const FieldPlan& plan) {
  return AppendField(out, record, record.GetReflection(), plan);
}

// The index must be within the list, as it is passed to reflection unchecked; a negative one reads
// the field as singular.
Error AppendJsonElement(std::string& out, const pb::Message& record, const FieldPlan& plan,
                        int index) {
  return AppendValue(out, record, record.GetReflection(), plan.field, plan, index);
}

// The entries of unset_lists are compared by pointer, so they must be the descriptors of this
// record's own type.
Error AppendJsonMessage(std::string& out, const pb::Message& record,
                        std::span<const pb::FieldDescriptor* const> unset_lists) {
  return AppendMessage(out, record, PlanFor(record.GetDescriptor()), unset_lists);
}

}  // namespace lumora::schema::internal
