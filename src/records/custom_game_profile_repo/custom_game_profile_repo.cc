/*
 * Keeps one JSON text per owner in a database bucket, holding no state between calls. Saving trims
 * a copy of the record, builds the key from the trimmed owner, encodes the copy and puts the text;
 * fetching builds the same key and decodes what it finds. Listing decodes the whole bucket and
 * sorts the result. The first step that fails ends the call with its error, so a save reaches the
 * database only with a valid key and text.
 */
#include "records/custom_game_profile_repo/custom_game_profile_repo.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/boltdb/boltdb.h"
#include "core/textx/textx.h"
#include "records/kvrecord/kvrecord.h"

namespace lumora::records::custom_game_profile_repo {
namespace {

namespace boltdb = core::boltdb;
using Json = nlohmann::ordered_json;

using kvrecord::Read;

void PutIfNotEmpty(Json& j, const char* name, const std::string& value) {
  if (!value.empty()) j[name] = value;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

Result<std::string> Encode(const Record& r) {
  // The JSON type keeps insertion order, so the order of these statements is the order of the
  // stored keys.
  Json j;
  j["owner_type"] = r.owner_type;
  j["owner_id"] = r.owner_id;
  j["created_time"] = r.created_time;
  j["updated_time"] = r.updated_time;
  PutIfNotEmpty(j, "icon_average_color", r.icon_average_color);
  PutIfNotEmpty(j, "background_average_color", r.background_average_color);
  PutIfNotEmpty(j, "cover_vertical_average_color", r.cover_vertical_average_color);
  PutIfNotEmpty(j, "cover_average_color", r.cover_average_color);
  return kvrecord::Encode(j, "custom game profile");
}

Result<Record> Decode(std::string_view text) {
  // These names must match those in Encode. An empty colour is not stored, and its missing key
  // leaves the field empty here, so it survives the round trip.
  return kvrecord::DecodeObject<Record>(text, "custom game profile", [](const Json& j, Record& r) {
    Read(j, "owner_type", &r.owner_type);
    Read(j, "owner_id", &r.owner_id);
    Read(j, "created_time", &r.created_time);
    Read(j, "updated_time", &r.updated_time);
    Read(j, "icon_average_color", &r.icon_average_color);
    Read(j, "background_average_color", &r.background_average_color);
    Read(j, "cover_vertical_average_color", &r.cover_vertical_average_color);
    Read(j, "cover_average_color", &r.cover_average_color);
    return Error();
  });
}

Result<std::string> Key(std::string_view owner_type, std::string_view owner_id) {
  const std::string_view type = core::textx::TrimSpace(owner_type);
  const std::string_view id = core::textx::TrimSpace(owner_id);
  // For " game " and "42" the key is "game", a NUL and "42", 7 bytes. Empty parts are not refused
  // here; callers test for them first.
  if (HasNul(type) || HasNul(id)) return Fail(ErrOwnerHasNul);
  std::string key;
  key.reserve(type.size() + 1 + id.size());
  key.append(type);
  key.push_back('\0');
  key.append(id);
  return key;
}

Result<Record> Get(const Context&, std::string_view owner_type, std::string_view owner_id) {
  // This comes before Key, so an empty type paired with an id holding a NUL gives ErrNotFound, not
  // ErrOwnerHasNul.
  if (core::textx::TrimSpace(owner_type).empty() || core::textx::TrimSpace(owner_id).empty()) {
    return Fail(boltdb::ErrNotFound);
  }
  ASSIGN_OR_RETURN(const std::string key, Key(owner_type, owner_id));
  ASSIGN_OR_RETURN(const std::string data, kvrecord::Get(boltdb::Handle(), kBucket, key));
  return Decode(data);
}

Result<std::vector<Record>> List(const Context&) {
  ASSIGN_OR_RETURN(std::vector<Record> out,
                   kvrecord::DecodeAll<Record>(boltdb::Handle(), kBucket, Decode));
  // Ids compare as text, not as numbers: "10" comes before "9".
  std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    if (a.owner_type != b.owner_type) return a.owner_type < b.owner_type;
    return a.owner_id < b.owner_id;
  });
  return out;
}

Error Save(const Context&, const Record& record) {
  Record copy = record;
  // The trimmed view points into the string being replaced, so a new string is built from it
  // first. Storing the trimmed parts keeps the record's fields equal to those in its key.
  copy.owner_type = std::string(core::textx::TrimSpace(copy.owner_type));
  copy.owner_id = std::string(core::textx::TrimSpace(copy.owner_id));
  if (copy.owner_type.empty() || copy.owner_id.empty()) return ErrOwnerEmpty;
  ASSIGN_OR_RETURN(const std::string key, Key(copy.owner_type, copy.owner_id));
  ASSIGN_OR_RETURN(const std::string text, Encode(copy));
  return kvrecord::Put(boltdb::Handle(), kBucket, key, text);
}

Error Delete(const Context&, std::string_view owner_type, std::string_view owner_id) {
  if (core::textx::TrimSpace(owner_type).empty() || core::textx::TrimSpace(owner_id).empty()) {
    return nullptr;
  }
  ASSIGN_OR_RETURN(const std::string key, Key(owner_type, owner_id));
  return kvrecord::Delete(boltdb::Handle(), kBucket, key);
}

}  // namespace lumora::records::custom_game_profile_repo
