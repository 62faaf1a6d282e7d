// The games that the user added by hand: one JSON record per local game id in
// the database bucket "local_game".
//
// Plain functions over the process-wide database (core::boltdb::Handle()),
// with no cache and no lock of their own: every call is one transaction and
// every record handed in or out is a copy. The local-games manager is the one
// writer; callers that read, change and write back a record serialise that
// themselves (two concurrent `Save`s of one id end with the later
// transaction's record).
//
// Stored form: one JSON object per record, keys in this order:
// "local_game_id", "provider" (the lower-case name of the local-install
// provider enum, e.g. "steam"; an unknown name reads as the unspecified
// value), "provider_game_id", "title", "install_dir", "executable_path",
// "launch_args" (null when absent), "source", "sources" (null when absent),
// "fingerprint", "created_time", "updated_time", "last_played_time",
// "launch_count", "spent", "recent_14d_spent" (unsigned numbers, times in
// Unix seconds), "daily_spents" (left out when empty; each {"day", "spent"}),
// "original_icon_average_color" (left out when empty). Unknown keys are
// ignored and missing keys leave zero values.
//
// Errors: `Get` answers core::boltdb::ErrNotFound for an empty id, a missing
// bucket or an absent key; a stored value that does not decode is returned as
// its decoding error (by `List` too, for the whole call); database errors are
// returned as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::records::local_game_repo {

inline constexpr std::string_view kBucket = "local_game";

// `Save` of a record whose trimmed id is empty.
inline const Error& ErrEmptyID = errors::Sentinel("local_game_id is empty");

// The local-install provider, numbered as apis.lumpc.m.PCGame.LocalInstall.Provider.
enum class Provider : std::int32_t {
  kUnspecified = 0,
  kLocal = 1,
  kSteam = 2,
  kWegame = 3,
  kEpic = 4,
};

// Play time of one local day.
struct DailySpent {
  std::string day;          // the local date as eight digits, "20260105"
  std::uint64_t spent = 0;  // seconds

  friend bool operator==(const DailySpent&, const DailySpent&) = default;
};

struct Record {
  std::string local_game_id;
  Provider provider = Provider::kUnspecified;
  std::string provider_game_id;
  std::string title;
  std::string install_dir;
  std::string executable_path;
  std::optional<std::vector<std::string>> launch_args;  // nullopt is stored as null
  std::string source;
  std::optional<std::vector<std::string>> sources;  // nullopt is stored as null
  std::string fingerprint;
  std::uint64_t created_time = 0;
  std::uint64_t updated_time = 0;
  std::uint64_t last_played_time = 0;  // 0: never played
  std::uint64_t launch_count = 0;
  std::uint64_t spent = 0;
  std::uint64_t recent_14d_spent = 0;
  std::vector<DailySpent> daily_spents;
  std::string original_icon_average_color;

  friend bool operator==(const Record&, const Record&) = default;
};

// The stored JSON text of `record` (as is; `Save` trims the id first). Fails
// for a provider number outside the enum.
Result<std::string> Encode(const Record& record);
// Reads a stored JSON text.
Result<Record> Decode(std::string_view text);

// The record under the trimmed `local_game_id`.
Result<Record> Get(const Context& ctx, std::string_view local_game_id);

// Every record, newest first: by sort time (last_played_time, or updated_time
// when never played), later first; then later created_time first; then the
// smaller id in byte order. Records equal in all three keep key order. A
// missing bucket gives an empty list.
Result<std::vector<Record>> List(const Context& ctx);

// Writes copies of `records` (ids trimmed) in one write transaction, creating
// the bucket when it is missing. An empty trimmed id fails the whole call
// with ErrEmptyID before anything is written, as does an encoding error. A
// later record with the same id wins. An empty list writes nothing.
Error Save(const Context& ctx, const std::vector<Record>& records);

// Deletes the records of `ids` (each trimmed; empty ones skipped) in one write
// transaction, creating the bucket when it is missing. An absent id is no
// error.
Error Delete(const Context& ctx, const std::vector<std::string>& ids);

}  // namespace lumora::records::local_game_repo
