/*
 * Reads members of parsed JSON into typed variables and reports trouble as error values. Text
 * first passes a linear scan of its nesting and only then reaches the parser, whose exceptions are
 * turned into errors. The typed readers share one lookup, which decides whether a member counts as
 * present; they write to the output only after the type and range checks have passed.
 */
#include "core/jsonread/jsonread.h"

#include <nlohmann/json.hpp>

namespace lumora::core::jsonread {
namespace {

using nlohmann::json;

// The member, or null when it is absent (or absent by the caller's rule);
// `ok` is false for a null that counts as a wrong type.
const json* Member(const json& object, std::string_view key, Null null) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  if (it->is_null() && null == Null::kAbsent) return nullptr;
  // A null under kWrongType is returned like a value; it then fails the reader's type check, which
  // gives the "got null" message.
  return &*it;
}

Error WrongType(std::string_view key, std::string_view want, const json& got) {
  return errors::Newf("key \"{}\": want {}, got {}", key, want, got.type_name());
}

}  // namespace

// Keeps a counter instead of recursing, so the scan itself needs no more stack for deep input. For
// example, [{"a":[]}] reaches depth 3.
bool DepthWithin(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string. A backslash at the very
        // end only moves the index past the size, which ends the loop.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      // May go below zero when closers outnumber openers; the parser rejects such a text
      // afterwards.
      --depth;
    }
  }
  return true;
}

Result<json> Parse(std::string_view text) {
  // Must come before the parse, which would already build the deeply nested value.
  if (!DepthWithin(text)) {
    return Fail(errors::Newf("exceeded max depth of {} nested arrays or objects", kMaxDepth));
  }
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return Fail(errors::New(e.what()));
  }
}

Error String(const json& object, std::string_view key, std::string& out, Null null) {
  const json* v = Member(object, key, null);
  if (v == nullptr) return nullptr;
  if (!v->is_string()) return WrongType(key, "string", *v);
  out = v->get_ref<const std::string&>();
  return nullptr;
}

Error Bool(const json& object, std::string_view key, bool& out, Null null) {
  const json* v = Member(object, key, null);
  if (v == nullptr) return nullptr;
  if (!v->is_boolean()) return WrongType(key, "boolean", *v);
  out = v->get<bool>();
  return nullptr;
}

Error Int64(const json& object, std::string_view key, std::int64_t& out, Null null) {
  const json* v = Member(object, key, null);
  if (v == nullptr) return nullptr;
  // Tested first because the library's is_number_integer is also true for unsigned values, and
  // converting one above INT64_MAX would change it.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      return errors::Newf("key \"{}\": {} does not fit a signed 64-bit integer", key, u);
    }
    out = static_cast<std::int64_t>(u);
    return nullptr;
  }
  // Fractions end here, and so do integers beyond 64 bits, which the library parses as floating
  // point.
  if (!v->is_number_integer()) return WrongType(key, "integer", *v);
  out = v->get<std::int64_t>();
  return nullptr;
}

Error Uint64(const json& object, std::string_view key, std::uint64_t& out, Null null) {
  const json* v = Member(object, key, null);
  if (v == nullptr) return nullptr;
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
    return nullptr;
  }
  // The parser stores integers without a minus sign as unsigned, so one stored as signed was
  // written with a minus.
  if (v->is_number_integer()) {
    return errors::Newf("key \"{}\": {} is negative", key, v->get<std::int64_t>());
  }
  return WrongType(key, "unsigned integer", *v);
}

}  // namespace lumora::core::jsonread
