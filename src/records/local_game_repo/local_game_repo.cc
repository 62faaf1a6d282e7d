/*
 * Turns game records into JSON text and back, and stores them in one bucket of the process-wide
 * database. Save trims the ids, encodes the whole batch and only then hands it to
 * kvrecord::PutAll; Get and List read the text through kvrecord and pass it to Decode. Lookups and
 * deletes trim ids the same way as Save, so a record is found whatever blanks surround the id. No
 * state is kept between calls.
 */
#include "records/local_game_repo/local_game_repo.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/boltdb/boltdb.h"
#include "core/textx/textx.h"
#include "records/kvrecord/kvrecord.h"

namespace lumora::records::local_game_repo {
namespace {

namespace boltdb = core::boltdb;
using Json = nlohmann::ordered_json;

// Indexed by the enum's number, so the order must follow Provider. A new enum value needs its name
// at the same position, or Encode refuses it.
constexpr std::string_view kProviderNames[] = {"local_install_provider_unspecified", "local",
                                               "steam", "wegame", "epic"};

Result<std::string_view> ProviderName(Provider p) {
  const auto v = static_cast<std::int32_t>(p);
  // Checked on both sides before indexing: with five names, 0 to 4 pass, while 9 or -1 gives the
  // error.
  if (v < 0 || v >= static_cast<std::int32_t>(std::size(kProviderNames))) {
    return Fail(errors::Newf("invalid local install provider: {}", v));
  }
  return kProviderNames[v];
}

Provider ProviderFromName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kProviderNames); ++i) {
    if (kProviderNames[i] == name) return static_cast<Provider>(i);
  }
  // An unknown name is not kept: a record read with one and saved again is stored with the
  // unspecified name.
  return Provider::kUnspecified;
}

// Keeps an absent list (null) apart from an empty one ([]), so that both survive a round trip.
Json Strings(const std::optional<std::vector<std::string>>& list) {
  if (!list) return Json(nullptr);
  return Json(*list);
}

using kvrecord::Read;

std::uint64_t SortTime(const Record& r) {
  return r.last_played_time != 0 ? r.last_played_time : r.updated_time;
}

}  // namespace

Result<std::string> Encode(const Record& r) {
  ASSIGN_OR_RETURN(std::string_view provider, ProviderName(r.provider));
  // The ordered JSON type keeps insertion order, so the order of these assignments is the key
  // order of the stored text.
  Json j;
  j["local_game_id"] = r.local_game_id;
  j["provider"] = provider;
  j["provider_game_id"] = r.provider_game_id;
  j["title"] = r.title;
  j["install_dir"] = r.install_dir;
  j["executable_path"] = r.executable_path;
  j["launch_args"] = Strings(r.launch_args);
  j["source"] = r.source;
  j["sources"] = Strings(r.sources);
  j["fingerprint"] = r.fingerprint;
  j["created_time"] = r.created_time;
  j["updated_time"] = r.updated_time;
  j["last_played_time"] = r.last_played_time;
  j["launch_count"] = r.launch_count;
  j["spent"] = r.spent;
  j["recent_14d_spent"] = r.recent_14d_spent;
  if (!r.daily_spents.empty()) {
    Json days = Json::array();
    for (const DailySpent& d : r.daily_spents) {
      Json one;
      one["day"] = d.day;
      one["spent"] = d.spent;
      days.push_back(std::move(one));
    }
    j["daily_spents"] = std::move(days);
  }
  if (!r.original_icon_average_color.empty()) {
    j["original_icon_average_color"] = r.original_icon_average_color;
  }
  return kvrecord::Encode(j, "local game");
}

Result<Record> Decode(std::string_view text) {
  return kvrecord::DecodeObject<Record>(text, "local game", [](const Json& j, Record& r) -> Error {
    Read(j, "local_game_id", &r.local_game_id);
    // Read through a string that starts empty; a missing or null provider matches no name and
    // becomes kUnspecified.
    std::string provider;
    Read(j, "provider", &provider);
    r.provider = ProviderFromName(provider);
    Read(j, "provider_game_id", &r.provider_game_id);
    Read(j, "title", &r.title);
    Read(j, "install_dir", &r.install_dir);
    Read(j, "executable_path", &r.executable_path);
    // A missing key or null leaves nullopt. A value that is not a list of strings throws, and
    // DecodeObject turns that into a decoding error.
    if (auto it = j.find("launch_args"); it != j.end() && !it->is_null()) {
      r.launch_args = it->get<std::vector<std::string>>();
    }
    Read(j, "source", &r.source);
    if (auto it = j.find("sources"); it != j.end() && !it->is_null()) {
      r.sources = it->get<std::vector<std::string>>();
    }
    Read(j, "fingerprint", &r.fingerprint);
    Read(j, "created_time", &r.created_time);
    Read(j, "updated_time", &r.updated_time);
    Read(j, "last_played_time", &r.last_played_time);
    Read(j, "launch_count", &r.launch_count);
    Read(j, "spent", &r.spent);
    Read(j, "recent_14d_spent", &r.recent_14d_spent);
    if (auto it = j.find("daily_spents"); it != j.end() && !it->is_null()) {
      // DecodeObject adds its prefix only to exceptions, so errors returned from here spell out
      // "decode local game" themselves.
      if (!it->is_array()) return errors::New("decode local game: daily_spents is not a list");
      for (const Json& one : *it) {
        // A null entry counts as a day with an empty date and zero seconds, so the list keeps its
        // length.
        if (one.is_null()) {
          r.daily_spents.emplace_back();
          continue;
        }
        if (!one.is_object()) {
          return errors::New("decode local game: daily_spents entry is not an object");
        }
        DailySpent d;
        Read(one, "day", &d.day);
        Read(one, "spent", &d.spent);
        r.daily_spents.push_back(std::move(d));
      }
    }
    Read(j, "original_icon_average_color", &r.original_icon_average_color);
    return nullptr;
  });
}

Result<Record> Get(const Context&, std::string_view local_game_id) {
  const std::string_view id = core::textx::TrimSpace(local_game_id);
  // A blank id is answered here, without opening a transaction.
  if (id.empty()) return Fail(boltdb::ErrNotFound);
  ASSIGN_OR_RETURN(const std::string data, kvrecord::Get(boltdb::Handle(), kBucket, id));
  return Decode(data);
}

Result<std::vector<Record>> List(const Context&) {
  ASSIGN_OR_RETURN(std::vector<Record> out,
                   kvrecord::DecodeAll<Record>(boltdb::Handle(), kBucket, Decode));
  // The input is in key order, and the stable sort keeps that order for full ties. Even ids can
  // tie, since the id inside a stored value is not compared with its key.
  std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    const std::uint64_t ta = SortTime(a), tb = SortTime(b);
    if (ta != tb) return ta > tb;
    if (a.created_time != b.created_time) return a.created_time > b.created_time;
    return a.local_game_id < b.local_game_id;
  });
  return out;
}

// Encoding happens outside the transaction, so a blank id or an invalid provider in the last
// record still leaves the earlier ones unwritten.
Error Save(const Context&, const std::vector<Record>& records) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(records.size());
  for (const Record& record : records) {
    Record copy = record;
    copy.local_game_id = std::string(core::textx::TrimSpace(copy.local_game_id));
    if (copy.local_game_id.empty()) return ErrEmptyID;
    // Must come before the next line, which moves the id out of the copy.
    ASSIGN_OR_RETURN(std::string text, Encode(copy));
    rows.emplace_back(std::move(copy.local_game_id), std::move(text));
  }
  // Without this, PutAll would open a write transaction and create the bucket for nothing.
  if (rows.empty()) return nullptr;
  return kvrecord::PutAll(boltdb::Handle(), kBucket, rows);
}

Error Delete(const Context&, const std::vector<std::string>& ids) {
  // Opens its own transaction instead of calling kvrecord::Delete per id, so the whole list is
  // removed in one transaction.
  return boltdb::Handle().Update([&](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket bucket, tx.CreateBucketIfNotExists(kBucket));
    for (const std::string& raw : ids) {
      const std::string_view id = core::textx::TrimSpace(raw);
      if (id.empty()) continue;
      RETURN_IF_ERROR(bucket.Delete(id));
    }
    return nullptr;
  });
}

}  // namespace lumora::records::local_game_repo
