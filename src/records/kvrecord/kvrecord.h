// What the small JSON records of one database bucket share (local games,
// custom game profiles, shortcut and key-mapping choices): reading one value
// or every value of a bucket, and reading a field of a decoded JSON object.
//
// Only for the record packages' own sources: the header brings in
// nlohmann/json.hpp. Any thread (the database serialises the transactions).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace lumora::core::boltdb {
class Db;
}

namespace lumora::records::kvrecord {

// Reads key `name` of `j` into `out` when present and not null (the ordinary
// JSON rules: a missing key or null leaves the zero value). Throws what
// nlohmann::json throws for a value of another type.
template <typename T>
void Read(const nlohmann::ordered_json& j, const char* name, T* out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return;
  *out = it->template get<T>();
}

// The value under `key` of `bucket`; boltdb::ErrNotFound when there is none,
// also when the bucket itself is not there.
Result<std::string> Get(const core::boltdb::Db& db, std::string_view bucket, std::string_view key);

// Calls `fn` with each value of `bucket` in key order (nested buckets are
// passed over) and stops at its first error. No bucket: no values.
Error ForEachValue(const core::boltdb::Db& db, std::string_view bucket,
                   const std::function<Error(std::string_view value)>& fn);

// Every value of `bucket` decoded by `decode` (a Result<Rec> from the text),
// in key order; the first value that does not decode fails the whole list.
template <typename Rec, typename DecodeFn>
Result<std::vector<Rec>> DecodeAll(const core::boltdb::Db& db, std::string_view bucket,
                                   DecodeFn&& decode) {
  std::vector<Rec> out;
  Error err = ForEachValue(db, bucket, [&](std::string_view value) -> Error {
    ASSIGN_OR_RETURN(Rec r, decode(value));
    out.push_back(std::move(r));
    return nullptr;
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace lumora::records::kvrecord
