/*
 * Turns shortcut choices into JSON text and back, and keeps them in the process database under a
 * prefixed app id. A lookup hands the stored text to DecodeRecord, which parses it, lets a
 * callback read the fields of that record type and then reads the time both types share. A save
 * stamps the time first, then encodes and puts the text. Android records can be read, saved and
 * deleted, cloud records only looked up.
 */
#include "records/shortcut_repo/shortcut_repo.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/boltdb/boltdb.h"
#include "records/kvrecord/kvrecord.h"

namespace lumora::records::shortcut_repo {
namespace {

namespace boltdb = core::boltdb;
using Json = nlohmann::ordered_json;

using kvrecord::Read;

// Leaves `out` untouched when the key is missing or null, so the default time stays. Any other
// non-text value, or text that does not parse as a time, is an error.
Error ReadTime(const Json& j, const char* name, jsontime::TimePoint* out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return errors::Newf("{} is not a time text", name);
  ASSIGN_OR_RETURN(*out, jsontime::Parse(it->get<std::string>()));
  return nullptr;
}

Result<Json> ParseObject(std::string_view text) {
  // With exceptions off, bad syntax comes back as a discarded value; testing for that first gives
  // it a message of its own.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(errors::New("decode shortcut record: invalid JSON"));
  if (!j.is_object()) return Fail(errors::New("decode shortcut record: not a JSON object"));
  return j;
}

// Both records' decoding: `read` takes the fields of their own, then the
// time of the last change.
template <typename Rec>
Result<Rec> DecodeRecord(std::string_view text, void (*read)(const Json&, Rec&)) {
  ASSIGN_OR_RETURN(const Json j, ParseObject(text));
  Rec r;
  try {
    // An exception from the field reads, such as the JSON library's on a value of the wrong type,
    // becomes an error result instead of reaching the caller.
    read(j, r);
  } catch (const std::exception& e) {
    return Fail(errors::Newf("decode shortcut record: {}", e.what()));
  }
  // A bad time fails the whole record, even when its other fields were read.
  RETURN_IF_ERROR(ReadTime(j, "UpdatedAt", &r.updated_at));
  return r;
}

std::string Dump(const Json& j) {
  // An indent of -1 gives one compact line. By default dump throws on invalid UTF-8, which a name
  // could hold; `replace` writes a substitute character instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string AndroidKey(std::uint64_t app_id) { return "android_sc:" + std::to_string(app_id); }
std::string CloudKey(std::uint64_t app_id) { return "cloud_sc:" + std::to_string(app_id); }

std::string Encode(const AndroidShortcutRecord& r) {
  Json j;
  // The ordered JSON type keeps insertion order, so these assignments fix the order of the stored
  // keys.
  j["PendingDesktop"] = r.pending_desktop;
  j["PendingStartMenu"] = r.pending_start_menu;
  j["UpdatedAt"] = jsontime::Format(r.updated_at);
  return Dump(j);
}

Result<AndroidShortcutRecord> DecodeAndroid(std::string_view text) {
  // The lambda must stay without captures, since DecodeRecord takes a plain function pointer.
  return DecodeRecord<AndroidShortcutRecord>(text, [](const Json& j, AndroidShortcutRecord& r) {
    Read(j, "PendingDesktop", &r.pending_desktop);
    Read(j, "PendingStartMenu", &r.pending_start_menu);
  });
}

std::string Encode(const CloudShortcutRecord& r) {
  Json j;
  j["Name"] = r.name;
  j["IconURL"] = r.icon_url;
  j["UpdatedAt"] = jsontime::Format(r.updated_at);
  return Dump(j);
}

Result<CloudShortcutRecord> DecodeCloud(std::string_view text) {
  return DecodeRecord<CloudShortcutRecord>(text, [](const Json& j, CloudShortcutRecord& r) {
    Read(j, "Name", &r.name);
    Read(j, "IconURL", &r.icon_url);
  });
}

std::optional<AndroidShortcutRecord> GetAndroid(const Context&, std::uint64_t app_id) {
  return kvrecord::Find<AndroidShortcutRecord>(boltdb::Handle(), kBucket, AndroidKey(app_id),
                                               DecodeAndroid);
}

Error SaveAndroid(const Context&, std::uint64_t app_id, AndroidShortcutRecord& record) {
  // Stamped before encoding, so the stored text and the caller's object carry the same moment.
  record.updated_at = std::chrono::system_clock::now();
  return kvrecord::Put(boltdb::Handle(), kBucket, AndroidKey(app_id), Encode(record),
                       kvrecord::BucketMode::kExisting);
}

Error DeleteAndroid(const Context&, std::uint64_t app_id) {
  const std::string key = AndroidKey(app_id);
  return boltdb::Handle().Update([&](boltdb::Tx& tx) -> Error {
    // Unlike an absent key, a missing bucket is reported as an error.
    ASSIGN_OR_RETURN(boltdb::Bucket bucket, tx.GetBucket(kBucket));
    return bucket.Delete(key);
  });
}

std::optional<CloudShortcutRecord> GetCloud(const Context&, std::uint64_t app_id) {
  return kvrecord::Find<CloudShortcutRecord>(boltdb::Handle(), kBucket, CloudKey(app_id),
                                             DecodeCloud);
}

}  // namespace lumora::records::shortcut_repo
