// What the small JSON records of one database bucket share (local games,
// custom game profiles, shortcut and key-mapping choices): reading one value
// or every value of a bucket, writing and deleting values, encoding a record's
// JSON object and decoding one with the failure texts every store gives
// ("encode <what>: <cause>", "decode <what>: ..."), and reading a field of a
// decoded JSON object.
//
// Only for the record packages' own sources: the header brings in
// nlohmann/json.hpp. Any thread (the database serialises the transactions).
#pragma once

#include <exception>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace lumora::core::boltdb {
class Db;
}

namespace lumora::records::kvrecord {

// Reads key `name` of `j` into `out` when present and not null (the ordinary
// JSON rules: a missing key or null leaves the zero value). Throws what
// nlohmann::json throws for a value of another type, and std::range_error for
// a number that does not fit an integer field exactly (a fraction, a negative
// number for an unsigned field, one beyond the field's range), which
// nlohmann::json would convert without a word.
template <typename T>
void Read(const nlohmann::ordered_json& j, const char* name, T* out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    bool fits = false;
    if (it->is_number_unsigned()) {
      fits = it->template get<std::uint64_t>() <=
             static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    } else if (it->is_number_integer()) {
      const auto v = it->template get<std::int64_t>();
      fits = v >= 0 ? static_cast<std::uint64_t>(v) <=
                          static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                    : std::is_signed_v<T> &&
                          v >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
    } else if (!it->is_number()) {
      *out = it->template get<T>();  // throws the type error
      return;
    }
    if (!fits) throw std::range_error(std::string(name) + ": " + it->dump() + " does not fit");
  }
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

// The value under `key` decoded by `decode`; nullopt when there is none or it
// cannot be read or decoded (stores whose readers take a bad record as none).
template <typename Rec, typename DecodeFn>
std::optional<Rec> Find(const core::boltdb::Db& db, std::string_view bucket, std::string_view key,
                        DecodeFn&& decode) {
  Result<std::string> data = Get(db, bucket, key);
  if (!data) return std::nullopt;
  Result<Rec> r = decode(*data);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// How a write finds its bucket: made when missing, or only an existing one
// (a missing bucket is then the write's error).
enum class BucketMode { kCreate, kExisting };

// Writes `value` under `key` of `bucket` in one transaction.
Error Put(core::boltdb::Db& db, std::string_view bucket, std::string_view key,
          std::string_view value, BucketMode mode = BucketMode::kCreate);

// Writes every (key, value) of `rows` in order in one transaction (the bucket
// made when missing): all or none.
Error PutAll(core::boltdb::Db& db, std::string_view bucket,
             const std::vector<std::pair<std::string, std::string>>& rows);

// Deletes `key` of `bucket` (the bucket made when missing).
Error Delete(core::boltdb::Db& db, std::string_view bucket, std::string_view key);

// The text of a record's JSON object; "encode <what>: <cause>" for text that
// is not UTF-8.
Result<std::string> Encode(const nlohmann::ordered_json& j, std::string_view what);

// Parses `text` as a JSON object and fills a record from it with
// `fill(const ordered_json&, Rec&) -> Error`: "decode <what>: not a JSON
// object", and "decode <what>: <cause>" for text that does not parse or a
// field of another type.
template <typename Rec, typename FillFn>
Result<Rec> DecodeObject(std::string_view text, std::string_view what, FillFn&& fill) {
  try {
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
    if (!j.is_object()) return Fail(errors::Newf("decode {}: not a JSON object", what));
    Rec r;
    RETURN_IF_ERROR(fill(j, r));
    return r;
  } catch (const std::exception& e) {
    return Fail(errors::Newf("decode {}: {}", what, e.what()));
  }
}

}  // namespace lumora::records::kvrecord
