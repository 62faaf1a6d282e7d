// Per-game shortcut records kept beside the game records in the database
// bucket "game":
//   "android_sc:<app id>"  the shortcut choices of an Android install
//                          (desktop, start menu), so that a paused install
//                          that resumes still creates what the user chose;
//   "cloud_sc:<app id>"    the name and icon address of a cloud game's
//                          shortcut (read only: this system writes none).
// Both keys begin with letters, so they never meet the game records, which
// the bucket keeps under decimal app ids.
//
// Stored form: JSON objects keyed by the field names: {"PendingDesktop",
// "PendingStartMenu", "UpdatedAt"} and {"Name", "IconURL", "UpdatedAt"}; the
// time is RFC 3339 text in local time with fractions of a second
// (records/jsontime). Unknown keys are ignored, missing keys leave zero values.
//
// Every call is one transaction on the process-wide database
// (core::boltdb::Handle()); any thread. The getters answer nullopt for every
// failure (no bucket, no key, a failed transaction, a value that does not
// decode): a missing choice only means "nothing pending".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "records/jsontime/jsontime.h"

namespace lumora::records::shortcut_repo {

inline constexpr std::string_view kBucket = "game";

struct AndroidShortcutRecord {
  bool pending_desktop = false;
  bool pending_start_menu = false;
  jsontime::TimePoint updated_at{};

  friend bool operator==(const AndroidShortcutRecord&, const AndroidShortcutRecord&) = default;
};

struct CloudShortcutRecord {
  std::string name;
  std::string icon_url;
  jsontime::TimePoint updated_at{};

  friend bool operator==(const CloudShortcutRecord&, const CloudShortcutRecord&) = default;
};

// "android_sc:<app id>" and "cloud_sc:<app id>".
std::string AndroidKey(std::uint64_t app_id);
std::string CloudKey(std::uint64_t app_id);

// The stored JSON texts, and back.
std::string Encode(const AndroidShortcutRecord& record);
Result<AndroidShortcutRecord> DecodeAndroid(std::string_view text);
std::string Encode(const CloudShortcutRecord& record);
Result<CloudShortcutRecord> DecodeCloud(std::string_view text);

std::optional<AndroidShortcutRecord> GetAndroid(const Context& ctx, std::uint64_t app_id);

// Sets `record.updated_at` to the current time (in the caller's object, too)
// and writes the record in one write transaction. Errors are the database's.
Error SaveAndroid(const Context& ctx, std::uint64_t app_id, AndroidShortcutRecord& record);

// Removes the record; an absent one is no error.
Error DeleteAndroid(const Context& ctx, std::uint64_t app_id);

std::optional<CloudShortcutRecord> GetCloud(const Context& ctx, std::uint64_t app_id);

}  // namespace lumora::records::shortcut_repo
