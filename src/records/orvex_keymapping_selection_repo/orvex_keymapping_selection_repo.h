// Which key-mapping scheme the user chose for an Android game in the Orvex
// emulator, per Android package name: one JSON record under
// "orvex_keymapping_selection:<package name>" in the database bucket
// "emulator", as {"selection": {"mode", "scheme_id"} or null, "updated_at"}
// ("scheme_id" left out when empty; the time as RFC 3339 text in local time,
// records/jsontime).
//
// `Repo` has no state; the Orvex player holds one as its selection store.
// Every call is one transaction on the process-wide database
// (core::boltdb::Handle()); any thread. `Get` answers nullopt for every
// failure (no bucket, no key, a failed transaction, a value that does not
// decode, a null selection).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "records/jsontime/jsontime.h"

namespace lumora::records::orvex_keymapping_selection_repo {

inline constexpr std::string_view kBucket = "emulator";
inline constexpr std::string_view kKeyPrefix = "orvex_keymapping_selection:";

inline const Error& ErrEmptyPackageName = errors::Sentinel("package name is empty");
inline const Error& ErrNilSelection = errors::Sentinel("selection is nil");

// The key-mapping choice of the Orvex key-mapping support: JSON {"mode",
// "scheme_id"}, the latter left out when empty.
struct Selection {
  static constexpr std::string_view kModeAutoDetect = "auto_detect";
  static constexpr std::string_view kModeManualScheme = "manual_scheme";
  static constexpr std::string_view kModeNone = "none";

  std::string mode;
  std::string scheme_id;

  friend bool operator==(const Selection&, const Selection&) = default;
};

struct Record {
  std::optional<Selection> selection;  // stored as null when absent
  jsontime::TimePoint updated_at{};

  friend bool operator==(const Record&, const Record&) = default;
};

std::string Key(std::string_view package_name);
std::string Encode(const Record& record);
Result<Record> Decode(std::string_view text);

class Repo {
 public:
  // A copy of the stored selection of `package_name` ("" gives nullopt
  // without touching the store).
  std::optional<Selection> Get(const Context& ctx, std::string_view package_name) const;
  // Stores a copy of `selection` with the current time. "" fails with
  // ErrEmptyPackageName, nullopt with ErrNilSelection; otherwise the
  // database's errors.
  Error Save(const Context& ctx, std::string_view package_name,
             const std::optional<Selection>& selection) const;
};

}  // namespace lumora::records::orvex_keymapping_selection_repo
