// Telemetry field maps of the DevTools operations: text keys to values of a
// few kinds (text, flag, signed or unsigned integer, float, a nested field
// map, a list), and their JSON form.
//
// Integers of every width become 64-bit, floats double. A nested map or list
// is immutable once made and shared by copies. Values are plain data: any
// thread, one writer at a time per map.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors/error.h"

namespace lumora::stores::cdptracking {

struct FieldValue;
using Fields = std::map<std::string, FieldValue>;
using FieldList = std::vector<FieldValue>;

struct FieldValue {
  using Map = std::shared_ptr<const Fields>;
  using List = std::shared_ptr<const FieldList>;
  // monostate: absent (JSON null).
  using Value = std::variant<std::monostate, std::string, bool, std::int64_t, std::uint64_t, double,
                             Map, List>;

  FieldValue() = default;
  FieldValue(std::nullptr_t) {}                          // NOLINT
  FieldValue(std::string s) : v(std::move(s)) {}         // NOLINT
  FieldValue(std::string_view s) : v(std::string(s)) {}  // NOLINT
  FieldValue(const char* s) : v(std::string(s)) {}       // NOLINT
  FieldValue(bool b) : v(b) {}                           // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FieldValue(T x) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v = static_cast<std::int64_t>(x);
    } else {
      v = static_cast<std::uint64_t>(x);
    }
  }
  FieldValue(float x) : v(static_cast<double>(x)) {}  // NOLINT
  FieldValue(double x) : v(x) {}                      // NOLINT
  FieldValue(Fields m);                               // NOLINT
  FieldValue(FieldList l);                            // NOLINT

  bool absent() const { return std::holds_alternative<std::monostate>(v); }
  const std::string* text() const { return std::get_if<std::string>(&v); }
  const bool* flag() const { return std::get_if<bool>(&v); }
  // The nested map or list, or null.
  const Fields* map() const;
  const FieldList* list() const;
  bool is_integer() const {
    return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v);
  }
  bool is_number() const { return is_integer() || std::holds_alternative<double>(v); }

  friend bool operator==(const FieldValue& a, const FieldValue& b);

  Value v;
};

// The JSON object of a map (absent values as null).
std::string FieldsToJSON(const Fields& fields);
// A JSON object as a field map; "decode field map: <cause>" when the text is
// not a JSON object.
Result<Fields> FieldsFromJSON(std::string_view json);

}  // namespace lumora::stores::cdptracking
