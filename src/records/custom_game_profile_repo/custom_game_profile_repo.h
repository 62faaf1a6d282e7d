// The user's own profile of a game card (its times and the average colours of
// the user's images): one JSON record per owner in the database bucket
// "custom_game_profile".
//
// Plain functions over the process-wide database (core::boltdb::Handle()),
// with no cache and no lock of their own: every call is one transaction and
// every record handed in or out is a copy. The custom-profile service keeps
// its own cache filled from `List`.
//
// Key of a record: the trimmed owner type, one NUL byte, the trimmed owner id.
// The NUL keeps the two parts apart without escaping, so neither part may hold
// a NUL byte: `Save`, `Get` and `Delete` refuse such a part with
// ErrOwnerHasNul (otherwise ("a\0b", "c") and ("a", "b\0c") would name one
// record, and a `Delete` of one would remove the other).
//
// Stored form, keys in this order: "owner_type", "owner_id", "created_time",
// "updated_time" (Unix seconds), then "icon_average_color",
// "background_average_color", "cover_vertical_average_color" and
// "cover_average_color", each left out when empty. Unknown keys are ignored,
// missing keys leave zero values.
//
// Any thread: the database serialises the transactions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::records::custom_game_profile_repo {

inline constexpr std::string_view kBucket = "custom_game_profile";

// `Save` of a record whose trimmed owner type or id is empty.
inline const Error& ErrOwnerEmpty = errors::Sentinel("custom game profile owner is empty");
// An owner type or id that holds a NUL byte (see the key above).
inline const Error& ErrOwnerHasNul =
    errors::Sentinel("custom game profile owner must not contain a NUL byte");

struct Record {
  std::string owner_type;
  std::string owner_id;
  std::uint64_t created_time = 0;
  std::uint64_t updated_time = 0;
  std::string icon_average_color;
  std::string background_average_color;
  std::string cover_vertical_average_color;
  std::string cover_average_color;

  friend bool operator==(const Record&, const Record&) = default;
};

// The stored JSON text of `record`, and back.
Result<std::string> Encode(const Record& record);
Result<Record> Decode(std::string_view text);

// The database key of an owner: trimmed type, NUL, trimmed id. Fails with
// ErrOwnerHasNul when either part holds a NUL byte.
Result<std::string> Key(std::string_view owner_type, std::string_view owner_id);

// The record of an owner (both parts trimmed). Either part empty, a missing
// bucket or an absent key: core::boltdb::ErrNotFound; a part holding a NUL:
// ErrOwnerHasNul; a value that does not decode: the decoding error.
Result<Record> Get(const Context& ctx, std::string_view owner_type, std::string_view owner_id);

// Every record, by owner type, then owner id, in byte order. A value that does
// not decode fails the whole call; a missing bucket gives an empty list.
Result<std::vector<Record>> List(const Context& ctx);

// Writes a copy of `record` with both owner parts trimmed (the bucket is made
// when missing). Either part empty: ErrOwnerEmpty; a part holding a NUL:
// ErrOwnerHasNul; nothing is written then.
Error Save(const Context& ctx, const Record& record);

// Removes the record of an owner (both parts trimmed); either part empty does
// nothing and succeeds, an absent key is no error, a part holding a NUL fails
// with ErrOwnerHasNul.
Error Delete(const Context& ctx, std::string_view owner_type, std::string_view owner_id);

}  // namespace lumora::records::custom_game_profile_repo
