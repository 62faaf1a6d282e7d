/*
 * Decodes the old client's configuration file, cuts it down to the keys still wanted, and keeps
 * the outcome as a record in the database. Within one transaction, a stored record answers a
 * snapshot request directly; otherwise the file is read, decoded, projected and stored. Once both
 * settings groups are managed, completion overwrites the record with a final one, and snapshots
 * then fail until a reset deletes it. Records are found by a hash of the cleaned path, so these
 * steps must be given paths that clean to the same text. Between steps, members travel as raw JSON
 * texts.
 */
#include "core/legacyconfig/legacyconfig.h"

#include "core/filex/filex.h"
#include "core/jsonread/jsonread.h"
#include "core/pathx/pathx.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "core/legacyconfig/internal/decrypt.h"
#include "core/legacyconfig/internal/json_values.h"
#include "core/legacyconfig/internal/passphrase.h"

namespace lumora::core::legacyconfig {
namespace {

using internal::Json;

// The top-level keys that the new user interface takes over, in this order.
constexpr std::array<std::string_view, 25> kKeptKeys = {
    "firstLaunch",
    "channelUri",
    "channelUrl",
    "main-window-bounds",
    "main-window-state",
    "web-view-bounds",
    "web-view-fullscreen",
    "web-view-window-state",
    "im-window-bounds",
    "im-window-state",
    "friends-panel-position",
    "friends-panel-state",
    "im_friends_list",
    "startup_preload_pending",
    "startup_preload_health",
    "main_window_recovery_state",
    "main_window_recovery_guardrail",
    "actionReminderHandledActions",
    "actionReminderLastReadTime",
    "disable_gpu_acceleration",
    "gpu_disable_confirmed",
    "gpu_crash_count",
    "gpu_launch_pending",
    "app_launch_stage",
    "screenshotSaveDir",
};

// The keys kept of the nested "render" object.
constexpr std::array<std::string_view, 12> kKeptRenderKeys = {
    "profile",    "info",     "appState",          "isMaximized", "appDownloadManager",
    "appReserve", "disks",    "userLocalSettings", "configTerms", "update",
    "mgmt",       "settings",
};

// Kept apart from kKeptKeys because its value is filtered member by member instead of being copied
// whole.
constexpr std::string_view kRender = "render";
// These words are stored in the database, so changing one makes existing records fail the checks
// in LoadRecord.
constexpr std::string_view kStatusSnapshot = "snapshot";
constexpr std::string_view kStatusAbsent = "absent";
constexpr std::string_view kStatusComplete = "complete";

// ---------------------------------------------------------------- reading

// The byte length of the white-space character (Unicode White_Space, or
// U+FEFF) at the start of `s`, or 0.
std::size_t WhiteSpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  // substr clamps the count, so a short `s` compares unequal instead of being read past its end.
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80) {
    if (b2 >= 0x80 && b2 <= 0x8A) return 3;                // U+2000..U+200A
    if (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;  // U+2028, U+2029, U+202F
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  if (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF) return 3;  // U+FEFF
  return 0;
}

// A cheap test of the first byte after white space. Ciphertext may happen to start with '{' too,
// so Decode still has to parse the text before it accepts this form.
bool LooksPlain(std::string_view bytes) {
  while (std::size_t n = WhiteSpaceAt(bytes)) bytes.remove_prefix(n);
  return !bytes.empty() && bytes.front() == '{';
}

// The members of the JSON object in `text`, or nullopt.
std::optional<Values> ObjectIn(std::string_view text) {
  std::optional<Json> parsed = internal::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return internal::MembersOf(*parsed);
}

// ---------------------------------------------------------------- records

struct Record {
  std::string status;
  // Set exactly when the status is "snapshot"; LoadRecord refuses every other combination.
  std::optional<Values> values;
};

// The stored record under `key` of the bucket, if any; ErrSnapshotCorrupt for
// one that fails the checks.
Result<std::optional<Record>> LoadRecord(boltdb::Tx& tx, const std::string& key) {
  Result<boltdb::Bucket> bucket = tx.GetBucket(kBucket);
  if (!bucket) {
    // A missing bucket and a missing key both mean that nothing has been stored yet. Other
    // database errors are passed on, so they aren't mistaken for a first run.
    if (errors::Is(bucket.error(), boltdb::ErrBucketNotFound)) return std::nullopt;
    return Fail(bucket.error());
  }
  Result<std::string> raw = bucket->Get(key);
  if (!raw) {
    if (errors::Is(raw.error(), boltdb::ErrNotFound)) return std::nullopt;
    return Fail(raw.error());
  }
  std::optional<Json> parsed = internal::ParseJson(*raw);
  if (!parsed || !parsed->is_object()) return Fail(ErrSnapshotCorrupt);
  auto version = parsed->find("version");
  // The type is tested as well as the value, because the JSON library treats 1.0 as equal to 1.
  if (version == parsed->end() || !version->is_number_integer() || *version != 1) {
    return Fail(ErrSnapshotCorrupt);
  }
  auto status = parsed->find("status");
  if (status == parsed->end() || !status->is_string()) return Fail(ErrSnapshotCorrupt);
  Record record{status->get<std::string>(), std::nullopt};
  auto values = parsed->find("values");
  // StoreRecord writes null when there are no values, so null and a missing member count as the
  // same.
  const bool has_values = values != parsed->end() && !values->is_null();
  if (record.status == kStatusSnapshot) {
    if (!has_values || !values->is_object()) return Fail(ErrSnapshotCorrupt);
    record.values = internal::MembersOf(*values);
  } else if (record.status == kStatusAbsent || record.status == kStatusComplete) {
    if (has_values) return Fail(ErrSnapshotCorrupt);
  } else {
    return Fail(ErrSnapshotCorrupt);
  }
  return record;
}

Error StoreRecord(boltdb::Tx& tx, const std::string& key, std::string_view status,
                  const std::optional<Values>& values) {
  Json record = Json::object();
  record["version"] = 1;
  record["status"] = status;
  record["values"] = values ? internal::ToObject(*values) : Json(nullptr);
  // The bucket is made on the first write, which is why readers must accept its absence.
  ASSIGN_OR_RETURN(boltdb::Bucket bucket, tx.CreateBucketIfNotExists(kBucket));
  return bucket.Put(key, record.dump());
}

// A null Error means success. Callers run this before they open a transaction on the pointer.
Error CheckDb(boltdb::Db* db) {
  if (db == nullptr || !db->IsOpen()) return ErrDatabaseUnavailable;
  return nullptr;
}

// True when the meta record `key` says that its group is managed by the
// back end's store.
bool GroupManaged(const boltdb::Bucket& group, std::string_view key) {
  // A meta record that is missing, unreadable or malformed counts as not managed, so Complete
  // reports false rather than an error.
  Result<std::string> raw = group.Get(key);
  if (!raw) return false;
  std::optional<Json> meta = internal::ParseJson(*raw);
  if (!meta || !meta->is_object()) return false;
  auto format = meta->find("repositoryFormat");
  auto mode = meta->find("accessMode");
  return format != meta->end() && format->is_number_integer() && *format == 1 &&
         mode != meta->end() && mode->is_string() && *mode == "managed";
}

}  // namespace

// ---------------------------------------------------------------- internal JSON

namespace internal {

std::optional<Json> ParseJson(std::string_view text) {
  // A value nested deeper than any configuration would overflow the stack
  // when its members are written back as text.
  if (!core::jsonread::DepthWithin(text)) return std::nullopt;
  // With exceptions off, a syntax error gives a discarded value, which the next line turns into
  // nullopt.
  Json parsed = Json::parse(text.begin(), text.end(), /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

Values MembersOf(const Json& object) {
  Values values;
  // dump() without arguments writes no extra spaces, and strings keep their quotes: {"a": [1, 2],
  // "b": "x"} gives a as [1,2] and b as "x" with the quotes.
  for (const auto& [key, value] : object.items()) values.insert_or_assign(key, value.dump());
  return values;
}

Json ToObject(const Values& values) {
  Json object = Json::object();
  for (const auto& [key, raw] : values) {
    std::optional<Json> value = ParseJson(raw);
    // A raw text that can't be parsed becomes null, so its key is still present in the object.
    object[key] = value ? std::move(*value) : Json(nullptr);
  }
  return object;
}

}  // namespace internal

// ---------------------------------------------------------------- public

Result<std::optional<Values>> Read(const std::string& path) {
  // The system would read the path only up to a NUL byte: another file than
  // the one whose record this is.
  if (path.find('\0') != std::string::npos) {
    return Fail(errors::PathErrorFromErrno("open", path, EINVAL));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that isn't there gives an empty optional, which SnapshotTx stores as "absent". A
    // failure such as denied permission must stay an error, or it would be recorded as a missing
    // file.
    if (errno == ENOENT) return std::optional<Values>();
    return Fail(errors::PathErrorFromErrno("open", path, errno));
  }
  ASSIGN_OR_RETURN(const std::string bytes, core::filex::ReadOpenFile(fd, path));
  ASSIGN_OR_RETURN(Values values, Decode(bytes));
  return std::optional<Values>(std::move(values));
}

Result<Values> Decode(std::string_view bytes) {
  // Each form that the bytes may be in is tried in turn; the first to give a
  // JSON object wins.
  const std::string_view passphrase = internal::Passphrase();
  // A plain file with ':' at offset 16 enters this attempt as well, and moves on to the next form
  // when decryption or parsing fails.
  if (std::optional<std::string> plain = internal::DecryptPrefixedForm(passphrase, bytes)) {
    // Padding can come out right by chance under a wrong key, so decrypted text counts only if it
    // also parses as an object.
    if (std::optional<Values> values = ObjectIn(*plain)) return *std::move(values);
  }
  if (LooksPlain(bytes)) {
    if (std::optional<Values> values = ObjectIn(bytes)) return *std::move(values);
  }
  if (std::optional<std::string> plain = internal::DecryptOldForm(passphrase, bytes)) {
    if (std::optional<Values> values = ObjectIn(*plain)) return *std::move(values);
  }
  return Fail(ErrCorrupt);
}

Result<Values> Project(const Values& old) {
  Values kept;
  for (std::string_view key : kKeptKeys) {
    // The raw text is copied without being parsed, and a key that the old file lacks is skipped.
    if (auto it = old.find(key); it != old.end()) kept.emplace(it->first, it->second);
  }
  auto render_it = old.find(kRender);
  if (render_it == old.end()) return kept;
  std::optional<Json> render = internal::ParseJson(render_it->second);
  if (!render || !render->is_object()) return Fail(ErrCorrupt);
  // A missing "settings" is accepted, but one that is null, an array or a scalar fails the whole
  // projection.
  if (auto settings = render->find("settings");
      settings != render->end() && !settings->is_object()) {
    return Fail(ErrCorrupt);
  }
  // Written in key order, as a table of raw values is.
  std::vector<std::string_view> names(kKeptRenderKeys.begin(), kKeptRenderKeys.end());
  std::sort(names.begin(), names.end());
  // Json keeps insertion order, so the sorted names decide the order of the text:
  // appDownloadManager, appReserve and appState come first.
  Json cut = Json::object();
  for (std::string_view name : names) {
    auto value = render->find(name);
    if (value != render->end()) cut[std::string(name)] = *value;
  }
  // When "render" exists but holds none of the kept names, it is still stored, as {}.
  kept.insert_or_assign(std::string(kRender), cut.dump());
  return kept;
}

std::string CleanPath(std::string_view path) { return pathx::Clean(path); }

Result<std::string> RecordKey(std::string_view path) {
  // A relative path would name different files depending on the working directory, so it can't
  // serve as a stable key.
  if (path.empty() || path.front() != '/') return Fail(ErrInvalidPath);
  const std::string clean = CleanPath(path);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(clean.data(), clean.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    return Fail(errors::New("sha256 failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  // Each byte gives two digits, high half first: 0xA7 becomes "a7". The 32 bytes of SHA-256 make a
  // key of 64 characters.
  for (unsigned int k = 0; k < len; ++k) {
    hex.push_back(kHex[digest[k] >> 4]);
    hex.push_back(kHex[digest[k] & 0x0F]);
  }
  return hex;
}

Result<std::optional<Values>> SnapshotTx(boltdb::Tx& tx, const std::string& path) {
  ASSIGN_OR_RETURN(std::string key, RecordKey(path));
  ASSIGN_OR_RETURN(std::optional<Record> record, LoadRecord(tx, key));
  if (record) {
    if (record->status == kStatusComplete) return Fail(ErrMigrationComplete);
    // For an "absent" record this is nullopt, and the file isn't looked at again. A file that
    // appears or changes after the first snapshot has no effect until Reset.
    return std::move(record->values);
  }
  ASSIGN_OR_RETURN(std::optional<Values> old, Read(path));
  std::optional<Values> kept;
  if (old) {
    ASSIGN_OR_RETURN(Values projected, Project(*old));
    kept = std::move(projected);
  }
  // Errors from reading or projecting have returned by now, so nothing is stored for them and a
  // later call tries the file again.
  RETURN_IF_ERROR(StoreRecord(tx, key, kept ? kStatusSnapshot : kStatusAbsent, kept));
  return kept;
}

Result<std::optional<Values>> Snapshot(boltdb::Db* db, const std::string& path) {
  RETURN_IF_ERROR(CheckDb(db));
  // Declared outside the lambda because Update hands back only an Error. It may be filled even
  // when Update then fails, so the error is checked before it is returned.
  std::optional<Values> values;
  Error err = db->Update([&](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(values, SnapshotTx(tx, path));
    return nullptr;
  });
  if (err) return Fail(std::move(err));
  return values;
}

Result<bool> Complete(boltdb::Db* db, const std::string& path) {
  RETURN_IF_ERROR(CheckDb(db));
  bool complete = false;
  Error err = db->Update([&](boltdb::Tx& tx) -> Error {
    complete = false;
    ASSIGN_OR_RETURN(std::string key, RecordKey(path));
    ASSIGN_OR_RETURN(std::optional<Record> record, LoadRecord(tx, key));
    // Completion is final: once recorded, the state of the groups is no longer consulted.
    if (record && record->status == kStatusComplete) {
      complete = true;
      return nullptr;
    }
    Result<boltdb::Bucket> web = tx.GetBucket("web");
    // A missing bucket means the new store hasn't been set up yet, so the answer is false without
    // an error. The nested bucket below is treated alike.
    if (!web) return errors::Is(web.error(), boltdb::ErrBucketNotFound) ? nullptr : web.error();
    Result<boltdb::Bucket> group = web->GetBucket("default");
    if (!group) {
      return errors::Is(group.error(), boltdb::ErrBucketNotFound) ? nullptr : group.error();
    }
    // Both groups must be managed; with just one, the snapshot stays available.
    if (!GroupManaged(*group, "client_runtime_meta") || !GroupManaged(*group, "settings_meta")) {
      return nullptr;
    }
    // This overwrites any snapshot, dropping its values, and also writes a record where there was
    // none. The flag is set only after the write has succeeded.
    RETURN_IF_ERROR(StoreRecord(tx, key, kStatusComplete, std::nullopt));
    complete = true;
    return nullptr;
  });
  if (err) return Fail(std::move(err));
  return complete;
}

Error Reset(boltdb::Db* db, const std::string& path) {
  RETURN_IF_ERROR(CheckDb(db));
  return db->Update([&](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(std::string key, RecordKey(path));
    // The record is deleted without being loaded, so one that LoadRecord would refuse as corrupt
    // can be cleared too.
    Result<boltdb::Bucket> bucket = tx.GetBucket(kBucket);
    if (!bucket) {
      // Without the bucket there is nothing to remove, which counts as success.
      return errors::Is(bucket.error(), boltdb::ErrBucketNotFound) ? nullptr : bucket.error();
    }
    return bucket->Delete(key);
  });
}

}  // namespace lumora::core::legacyconfig
