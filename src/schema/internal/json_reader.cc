/*
 * Fills a protobuf record from a parsed JSON tree by reflection, guided by the field plans of its
 * message type. ReadMessage looks up each JSON key in the plan and hands the value to ReadField,
 * which settles null, lists and maps; ReadValue then converts a single value and goes back to
 * ReadMessage for nested records. The first error ends the walk and is passed up, leaving in the
 * record whatever was read before it. The functions are templates on the JSON type so that the
 * same rules serve nlohmann::json and ordered_json.
 */
#include "schema/internal/json_reader.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "schema/internal/plan.h"
#include "schema/internal/text.h"

namespace lumora::schema::internal {
namespace {

namespace pb = google::protobuf;
using CppType = pb::FieldDescriptor::CppType;

// Names the JSON kind for error texts. Both integer kinds read as "integer", since the split
// between signed and unsigned is a storage detail of the library.
const char* KindOf(nlohmann::json::value_t type) {
  using V = nlohmann::json::value_t;
  switch (type) {
    case V::null: return "null";
    case V::object: return "object";
    case V::array: return "array";
    case V::string: return "string";
    case V::boolean: return "boolean";
    case V::number_integer:
    case V::number_unsigned: return "integer";
    case V::number_float: return "number";
    case V::binary: return "binary";
    case V::discarded: return "discarded";
  }
  return "value";
}

Error FieldError(const pb::FieldDescriptor* field, std::string_view what) {
  return errors::Newf("cannot read field {} of {}: {}", field->name(),
                      field->containing_type()->full_name(), what);
}

template <typename J>
Error WrongType(const pb::FieldDescriptor* field, const J& value, std::string_view expected) {
  return FieldError(field, fmt::format("expected {}, got {}", expected, KindOf(value.type())));
}

// An integer in the range of T from a JSON integer.
template <typename T, typename J>
Result<T> IntegerFromNumber(const pb::FieldDescriptor* field, const J& value) {
  using V = nlohmann::json::value_t;
  // The nlohmann parser stores non-negative integers as unsigned and negative ones as signed,
  // hence two branches. Comparing as uint64_t keeps the full range: 3000000000 is refused for
  // int32_t but fits uint32_t.
  if (value.type() == V::number_unsigned) {
    const auto v = value.template get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return Fail(FieldError(field, fmt::format("number {} out of range", v)));
    }
    return static_cast<T>(v);
  }
  // A tree built in code can hold a non-negative number as signed, so this branch checks the upper
  // bound as well as the lower.
  if (value.type() == V::number_integer) {
    const auto v = value.template get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign has to be tested before the cast: -1 as uint64_t is 18446744073709551615, which
      // would pass the limit check for a uint64_t field.
      if (v < 0) return Fail(FieldError(field, fmt::format("number {} out of range", v)));
      if (static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) {
        return Fail(FieldError(field, fmt::format("number {} out of range", v)));
      }
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        return Fail(FieldError(field, fmt::format("number {} out of range", v)));
      }
    }
    return static_cast<T>(v);
  }
  // The parser gives this kind to 1.0 and 1e3 as well as to integers too large for 64 bits, so
  // whole values written that way are refused too.
  if (value.type() == V::number_float) {
    return Fail(FieldError(field,
                           "expected an integer, got a number with a fraction, an "
                           "exponent or out of range"));
  }
  return Fail(WrongType(field, value, "an integer"));
}

// An integer from a JSON string of decimal digits (json.string).
template <typename T, typename J>
Result<T> IntegerFromString(const pb::FieldDescriptor* field, const J& value) {
  // A bare JSON number is refused for a quoted field: "5" is read, 5 is an error. The check also
  // guards get_ref, which throws on another type.
  if (!value.is_string()) return Fail(WrongType(field, value, "a string of decimal digits"));
  const std::string& text = value.template get_ref<const std::string&>();
  // Only digits, with one leading '-' for signed types.
  size_t start = (std::is_signed_v<T> && !text.empty() && text[0] == '-') ? 1 : 0;
  // Starts false for an empty text or a lone minus sign, which have no digit after start.
  bool digits = text.size() > start;
  for (size_t i = start; i < text.size(); ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
  T v{};
  if (digits) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The digit check says nothing about size; from_chars reports that through ec, so "2147483648"
    // fails for int32_t and falls through to the error below.
    if (ec == std::errc() && end == text.data() + text.size()) return v;
  }
  return Fail(
      FieldError(field, fmt::format("{} is not a decimal number in range", JsonQuote(text))));
}

// The plan decides the accepted form strictly: a quoted field takes only strings and an unquoted
// one only JSON integers.
template <typename T, typename J>
Result<T> ReadInteger(const FieldPlan& plan, const pb::FieldDescriptor* field, const J& value) {
  if (plan.quoted) return IntegerFromString<T>(field, value);
  return IntegerFromNumber<T>(field, value);
}

template <typename J>
Result<double> ReadDouble(const pb::FieldDescriptor* field, const J& value) {
  if (!value.is_number()) return Fail(WrongType(field, value, "a number"));
  // get<double> of an integer converts it; a JSON integer beyond 2^53 loses
  // digits here as in any reader of JSON numbers into doubles.
  return value.template get<double>();
}

template <typename J>
Result<int> ReadEnum(const FieldPlan& plan, const pb::FieldDescriptor* field, const J& value) {
  // The enum plan attached to the field is used when there is one, else it is looked up by the
  // enum type.
  const EnumPlan& e = plan.enum_plan != nullptr ? *plan.enum_plan : EnumPlanFor(field->enum_type());
  if (e.by_number) {
    if (value.is_null()) return 0;
    return IntegerFromNumber<int32_t>(field, value);
  }
  if (value.is_null()) return 0;
  if (!value.is_string()) return Fail(WrongType(field, value, "a string"));
  auto it = e.json_value.find(value.template get_ref<const std::string&>());
  // A name that is not in the plan becomes 0 without an error, so a new name sent by the other
  // side does not fail the whole record. Only a value of the wrong JSON type is refused.
  return it == e.json_value.end() ? 0 : it->second;
}

template <typename J>
Error ReadMessage(const J& value, pb::Message* record, int depth);

// Appends the empty value to a list: a null element of a JSON array.
void AddEmptyElement(pb::Message* record, const pb::FieldDescriptor* field) {
  const pb::Reflection* r = record->GetReflection();
  // Adding a default keeps the other elements at their positions: [1,null,3] in an int32 list
  // becomes 1, 0, 3.
  switch (field->cpp_type()) {
    case CppType::CPPTYPE_INT32: r->AddInt32(record, field, 0); break;
    case CppType::CPPTYPE_INT64: r->AddInt64(record, field, 0); break;
    case CppType::CPPTYPE_UINT32: r->AddUInt32(record, field, 0); break;
    case CppType::CPPTYPE_UINT64: r->AddUInt64(record, field, 0); break;
    case CppType::CPPTYPE_DOUBLE: r->AddDouble(record, field, 0); break;
    case CppType::CPPTYPE_FLOAT: r->AddFloat(record, field, 0); break;
    case CppType::CPPTYPE_BOOL: r->AddBool(record, field, false); break;
    case CppType::CPPTYPE_ENUM: r->AddEnumValue(record, field, 0); break;
    case CppType::CPPTYPE_STRING: r->AddString(record, field, std::string()); break;
    case CppType::CPPTYPE_MESSAGE: r->AddMessage(record, field); break;
  }
}

// Reads a value into the singular field (index < 0), appends it to a list
// (index >= 0), for `field` described by `plan`.
template <typename J>
Error ReadValue(const FieldPlan& plan, const pb::FieldDescriptor* field, const J& value,
                pb::Message* record, bool add, int depth) {
  // The add flag picks between appending and setting. For a map value, field is the value field of
  // the entry while plan is still that of the map, so a quoted map expects its integer values as
  // strings. ReadField deals with null before calling here.
  const pb::Reflection* r = record->GetReflection();
  switch (field->cpp_type()) {
    case CppType::CPPTYPE_INT32: {
      ASSIGN_OR_RETURN(int32_t v, ReadInteger<int32_t>(plan, field, value));
      add ? r->AddInt32(record, field, v) : r->SetInt32(record, field, v);
      return nullptr;
    }
    case CppType::CPPTYPE_INT64: {
      ASSIGN_OR_RETURN(int64_t v, ReadInteger<int64_t>(plan, field, value));
      add ? r->AddInt64(record, field, v) : r->SetInt64(record, field, v);
      return nullptr;
    }
    case CppType::CPPTYPE_UINT32: {
      ASSIGN_OR_RETURN(uint32_t v, ReadInteger<uint32_t>(plan, field, value));
      add ? r->AddUInt32(record, field, v) : r->SetUInt32(record, field, v);
      return nullptr;
    }
    case CppType::CPPTYPE_UINT64: {
      ASSIGN_OR_RETURN(uint64_t v, ReadInteger<uint64_t>(plan, field, value));
      add ? r->AddUInt64(record, field, v) : r->SetUInt64(record, field, v);
      return nullptr;
    }
    case CppType::CPPTYPE_DOUBLE: {
      ASSIGN_OR_RETURN(double v, ReadDouble(field, value));
      add ? r->AddDouble(record, field, v) : r->SetDouble(record, field, v);
      return nullptr;
    }
    case CppType::CPPTYPE_FLOAT: {
      ASSIGN_OR_RETURN(double v, ReadDouble(field, value));
      // Checked before narrowing, as a double beyond the float range has no float to convert to:
      // 1e39 is refused, while a tiny value such as 1e-60 simply becomes 0.
      if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
        return FieldError(field, "number out of range");
      }
      add ? r->AddFloat(record, field, static_cast<float>(v))
          : r->SetFloat(record, field, static_cast<float>(v));
      return nullptr;
    }
    case CppType::CPPTYPE_BOOL: {
      if (!value.is_boolean()) return WrongType(field, value, "a boolean");
      const bool v = value.template get<bool>();
      add ? r->AddBool(record, field, v) : r->SetBool(record, field, v);
      return nullptr;
    }
    case CppType::CPPTYPE_ENUM: {
      ASSIGN_OR_RETURN(int v, ReadEnum(plan, field, value));
      add ? r->AddEnumValue(record, field, v) : r->SetEnumValue(record, field, v);
      return nullptr;
    }
    case CppType::CPPTYPE_STRING: {
      if (!value.is_string()) return WrongType(field, value, "a string");
      const std::string& text = value.template get_ref<const std::string&>();
      if (field->type() == pb::FieldDescriptor::TYPE_BYTES) {
        // Bytes fields travel as base64 text. Decoding comes before the write, so bad text leaves
        // the field untouched.
        std::optional<std::string> bytes = Base64Decode(text);
        if (!bytes) return FieldError(field, "invalid base64 text");
        add ? r->AddString(record, field, std::move(*bytes))
            : r->SetString(record, field, std::move(*bytes));
      } else {
        add ? r->AddString(record, field, text) : r->SetString(record, field, text);
      }
      return nullptr;
    }
    case CppType::CPPTYPE_MESSAGE: {
      if (!value.is_object() && !value.is_null()) return WrongType(field, value, "an object");
      // Creating the child before reading it makes an empty object count as present: {} gives a
      // set record with default fields.
      pb::Message* child = add ? r->AddMessage(record, field) : r->MutableMessage(record, field);
      // This is the only place where the depth grows, so lists and maps add no level themselves,
      // only the records inside them do.
      return ReadMessage(value, child, depth + 1);
    }
  }
  return nullptr;
}

// JSON object keys are strings, so number and bool keys are parsed back from their text. J occurs
// in no parameter and cannot be deduced, which is why the caller names it.
template <typename J>
Error ReadMapKey(const pb::FieldDescriptor* key_field, const std::string& text,
                 pb::Message* entry) {
  const pb::Reflection* r = entry->GetReflection();
  // The argument serves only to choose the integer type; its value is not used.
  auto parse = [&](auto zero) -> Result<decltype(zero)> {
    decltype(zero) v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use, so comparing end with the end of the
    // text is what refuses a key like "12a". A value too large for the type shows up in ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        (text[0] == '-' && std::is_unsigned_v<decltype(zero)>)) {
      return Fail(FieldError(key_field,
                             fmt::format("map key {} is not a number in range", JsonQuote(text))));
    }
    return v;
  };
  switch (key_field->cpp_type()) {
    case CppType::CPPTYPE_INT32: {
      ASSIGN_OR_RETURN(int32_t v, parse(int32_t{}));
      r->SetInt32(entry, key_field, v);
      return nullptr;
    }
    case CppType::CPPTYPE_INT64: {
      ASSIGN_OR_RETURN(int64_t v, parse(int64_t{}));
      r->SetInt64(entry, key_field, v);
      return nullptr;
    }
    case CppType::CPPTYPE_UINT32: {
      ASSIGN_OR_RETURN(uint32_t v, parse(uint32_t{}));
      r->SetUInt32(entry, key_field, v);
      return nullptr;
    }
    case CppType::CPPTYPE_UINT64: {
      ASSIGN_OR_RETURN(uint64_t v, parse(uint64_t{}));
      r->SetUInt64(entry, key_field, v);
      return nullptr;
    }
    case CppType::CPPTYPE_BOOL:
      // Only these two exact spellings count; "True" or "1" is an error.
      if (text != "true" && text != "false") {
        return FieldError(key_field, fmt::format("map key {} is not a boolean", JsonQuote(text)));
      }
      r->SetBool(entry, key_field, text == "true");
      return nullptr;
    case CppType::CPPTYPE_STRING: r->SetString(entry, key_field, text); return nullptr;
    default: return FieldError(key_field, "unsupported map key type");
  }
}

template <typename J>
Error ReadField(const FieldPlan& plan, const J& value, pb::Message* record, int depth) {
  // Repeated fields are handled first and maps among them, since protobuf treats a map as a list
  // of entry records. Singular fields follow, where null clears and anything else goes to
  // ReadValue.
  const pb::FieldDescriptor* field = plan.field;
  const pb::Reflection* r = record->GetReflection();
  if (field->is_repeated()) {
    // A later key for the same field (matched ignoring case) replaces it.
    r->ClearField(record, field);
    // Null for a list or map is accepted and leaves it empty, because the clearing has already
    // happened.
    if (value.is_null()) return nullptr;
    if (plan.is_map) {
      if (!value.is_object()) return WrongType(field, value, "an object");
      const pb::FieldDescriptor* key_field = field->message_type()->map_key();
      const pb::FieldDescriptor* value_field = field->message_type()->map_value();
      for (auto it = value.begin(); it != value.end(); ++it) {
        // Reflection adds a map entry like a list element; key and value are then set as ordinary
        // singular fields of that entry.
        pb::Message* entry = r->AddMessage(record, field);
        RETURN_IF_ERROR(ReadMapKey<J>(key_field, it.key(), entry));
        // A null map value keeps its key: {"a":null} in a map to int32 gives a the value 0. For
        // record values the empty record is created explicitly, so that the entry holds one.
        if (!it.value().is_null()) {
          RETURN_IF_ERROR(ReadValue(plan, value_field, it.value(), entry, false, depth));
        } else if (value_field->cpp_type() == CppType::CPPTYPE_MESSAGE) {
          entry->GetReflection()->MutableMessage(entry, value_field);
        }
      }
      return nullptr;
    }
    if (!value.is_array()) return WrongType(field, value, "an array");
    for (const auto& element : value) {
      if (element.is_null()) {
        AddEmptyElement(record, field);
        continue;
      }
      RETURN_IF_ERROR(ReadValue(plan, field, element, record, true, depth));
    }
    return nullptr;
  }
  if (value.is_null()) {
    // null leaves the field empty; an enum written by name is overwritten
    // with 0 like any other text it does not know.
    r->ClearField(record, field);
    return nullptr;
  }
  // Setting a scalar overwrites it, but MutableMessage returns the existing child and reading
  // would merge into it. Clearing first lets a later key for the same field replace the earlier
  // record whole.
  if (field->cpp_type() == CppType::CPPTYPE_MESSAGE) r->ClearField(record, field);
  return ReadValue(plan, field, value, record, false, depth);
}

template <typename J>
Error ReadMessage(const J& value, pb::Message* record, int depth) {
  // A null at the top level succeeds and leaves the record as the caller passed it.
  if (value.is_null()) return nullptr;
  if (!value.is_object()) {
    return errors::Newf("cannot read {} from a JSON {}", record->GetDescriptor()->full_name(),
                        KindOf(value.type()));
  }
  // The outermost record has depth 0, so a record at depth 100 is still read and one at 101 is
  // refused. The limit bounds the recursion, and with it the stack.
  if (depth > kMaxJsonDepth) {
    return errors::Newf("cannot read {}: records nested deeper than {}",
                        record->GetDescriptor()->full_name(), kMaxJsonDepth);
  }
  const MessagePlan& plan = PlanFor(record->GetDescriptor());
  for (auto it = value.begin(); it != value.end(); ++it) {
    const FieldPlan* field = plan.Find(it.key());
    // Unknown keys are skipped together with their values, which are not checked at all.
    if (field == nullptr) continue;
    RETURN_IF_ERROR(ReadField(*field, it.value(), record, depth));
  }
  return nullptr;
}

}  // namespace

// This type iterates its keys in sorted order, so when two keys match one field the one that sorts
// last wins: "name" comes after "Name" in byte order.
Error ReadJsonMessage(const nlohmann::json& value, pb::Message* record) {
  return ReadMessage(value, record, 0);
}

// Here keys come in the order they were inserted, so of two keys matching one field the later one
// in the object wins.
Error ReadJsonMessage(const nlohmann::ordered_json& value, pb::Message* record) {
  return ReadMessage(value, record, 0);
}

}  // namespace lumora::schema::internal
