/*
 * Converts field maps to JSON text and back, and gives FieldValue its map and list storage and its
 * equality. Writing visits the variant recursively; reading parses without exceptions, then
 * rebuilds the values with a depth limit and reports failures as a Result. Nested maps and lists
 * sit behind shared pointers to const data, so copies of a value share them.
 */
#include "stores/cdptracking/fields.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace lumora::stores::cdptracking {
namespace {

using nlohmann::json;

// Declared ahead because maps and values convert each other recursively.
json ToJSON(const FieldValue& value);

json ToJSON(const Fields& fields) {
  json out = json::object();
  for (const auto& [k, v] : fields) out[k] = ToJSON(v);
  return out;
}

json ToJSON(const FieldValue& value) {
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, FieldValue::Map>) {
          // A null map pointer is written as {} and a null list as [], so the kind survives in the
          // text.
          return x ? ToJSON(*x) : json::object();
        } else if constexpr (std::is_same_v<T, FieldValue::List>) {
          json arr = json::array();
          if (x) {
            for (const FieldValue& e : *x) arr.push_back(ToJSON(e));
          }
          return arr;
        } else {
          return x;
        }
      },
      value.v);
}

// Deeper values are refused: the answers come from web pages.
constexpr int kMaxDepth = 64;

// The outer object has depth 0 and its values depth 1; a value at depth 65 is refused. The flag is
// only ever set, so one refusal anywhere makes the caller reject the whole text.
FieldValue FromJSON(const json& j, int depth, bool& too_deep) {
  if (depth > kMaxDepth) {
    too_deep = true;
    return FieldValue();
  }
  switch (j.type()) {
    case json::value_t::object: {
      Fields m;
      for (auto it = j.begin(); it != j.end(); ++it)
        m.emplace(it.key(), FromJSON(it.value(), depth + 1, too_deep));
      return FieldValue(std::move(m));
    }
    case json::value_t::array: {
      FieldList l;
      for (const json& e : j) l.push_back(FromJSON(e, depth + 1, too_deep));
      return FieldValue(std::move(l));
    }
    case json::value_t::string: return FieldValue(j.get<std::string>());
    case json::value_t::boolean: return FieldValue(j.get<bool>());
    case json::value_t::number_integer: return FieldValue(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      // Non-negative numbers read as signed where they fit.
      const auto u = j.get<std::uint64_t>();
      // The parser types a plain 5 as unsigned; storing it as signed makes it equal to a signed 5,
      // since equality compares alternatives. 9223372036854775808 is one too large and stays
      // unsigned.
      if (u <= static_cast<std::uint64_t>(INT64_MAX))
        return FieldValue(static_cast<std::int64_t>(u));
      return FieldValue(u);
    }
    case json::value_t::number_float: return FieldValue(j.get<double>());
    default: return FieldValue();
  }
}

}  // namespace

FieldValue::FieldValue(Fields m) : v(std::make_shared<const Fields>(std::move(m))) {}
FieldValue::FieldValue(FieldList l) : v(std::make_shared<const FieldList>(std::move(l))) {}

// Null means another kind of value or a null map pointer.
const Fields* FieldValue::map() const {
  const Map* m = std::get_if<Map>(&v);
  return m != nullptr ? m->get() : nullptr;
}

const FieldList* FieldValue::list() const {
  const List* l = std::get_if<List>(&v);
  return l != nullptr ? l->get() : nullptr;
}

bool operator==(const FieldValue& a, const FieldValue& b) {
  // Kinds must match first: a signed 1, an unsigned 1 and 1.0 are all different.
  if (a.v.index() != b.v.index()) return false;
  // Maps and lists are compared by content, because comparing the variants would compare the
  // shared pointers.
  if (const Fields* m = a.map()) {
    const Fields* n = b.map();
    return n != nullptr ? *m == *n : m->empty();
  }
  if (const FieldList* l = a.list()) {
    const FieldList* k = b.list();
    return k != nullptr ? *l == *k : l->empty();
  }
  return a.v == b.v;
}

std::string FieldsToJSON(const Fields& fields) {
  // Invalid UTF-8 is replaced in the output; the default handler would throw. The -1 puts
  // everything on one line.
  return ToJSON(fields).dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Fields> FieldsFromJSON(std::string_view text) {
  // With exceptions off, bad input yields a discarded value, which has to be tested before use.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(errors::New("decode field map: invalid JSON"));
  if (!j.is_object()) return Fail(errors::New("decode field map: not a JSON object"));
  bool too_deep = false;
  FieldValue v = FromJSON(j, 0, too_deep);
  if (too_deep) return Fail(errors::New("decode field map: nesting too deep"));
  // `j` was an object, so the map is present; it is const and therefore copied out.
  return *v.map();
}

}  // namespace lumora::stores::cdptracking
