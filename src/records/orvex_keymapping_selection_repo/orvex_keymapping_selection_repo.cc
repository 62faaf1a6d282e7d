/*
 * Keeps one choice per package name as JSON text in a key-value bucket. Save checks its arguments,
 * stamps the current time and writes Encode's text under Key; Get looks up the same key through
 * Decode and hands back the choice without the time. Encode and Decode have to agree on the field
 * names, because records outlive the process that wrote them.
 */
#include "records/orvex_keymapping_selection_repo/orvex_keymapping_selection_repo.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/boltdb/boltdb.h"
#include "records/kvrecord/kvrecord.h"

namespace lumora::records::orvex_keymapping_selection_repo {
namespace {

namespace boltdb = core::boltdb;
using Json = nlohmann::ordered_json;

using kvrecord::Read;

}  // namespace

std::string Key(std::string_view package_name) {
  std::string key(kKeyPrefix);
  key.append(package_name);
  return key;
}

std::string Encode(const Record& r) {
  Json j;
  if (r.selection) {
    Json s;
    s["mode"] = r.selection->mode;
    if (!r.selection->scheme_id.empty()) s["scheme_id"] = r.selection->scheme_id;
    j["selection"] = std::move(s);
  } else {
    j["selection"] = nullptr;
  }
  j["updated_at"] = jsontime::Format(r.updated_at);
  // Compact output on one line. The replace handler puts U+FFFD in place of invalid UTF-8, where
  // the default handler would throw out of Save.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Record> Decode(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which the next check turns into
  // an error.
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(errors::New("decode key-mapping selection: not a JSON object"));
  }
  Record r;
  try {
    // A missing selection and a null one both leave the record without a choice; another
    // non-object value is an error.
    if (auto it = j.find("selection"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return Fail(errors::New("decode key-mapping selection: bad selection"));
      Selection s;
      Read(*it, "mode", &s.mode);
      Read(*it, "scheme_id", &s.scheme_id);
      r.selection = std::move(s);
    }
    if (auto it = j.find("updated_at"); it != j.end() && !it->is_null()) {
      // get throws when the value is not a string, and the catch below turns that into a returned
      // error.
      ASSIGN_OR_RETURN(r.updated_at, jsontime::Parse(it->get<std::string>()));
    }
  } catch (const std::exception& e) {
    return Fail(errors::Newf("decode key-mapping selection: {}", e.what()));
  }
  return r;
}

std::optional<Selection> Repo::Get(const Context&, std::string_view package_name) const {
  if (package_name.empty()) return std::nullopt;
  std::optional<Record> r =
      kvrecord::Find<Record>(boltdb::Handle(), kBucket, Key(package_name), Decode);
  if (!r) return std::nullopt;
  return r->selection;
}

Error Repo::Save(const Context&, std::string_view package_name,
                 const std::optional<Selection>& selection) const {
  if (package_name.empty()) return ErrEmptyPackageName;
  if (!selection) return ErrNilSelection;
  Record record{selection, std::chrono::system_clock::now()};
  return kvrecord::Put(boltdb::Handle(), kBucket, Key(package_name), Encode(record),
                       kvrecord::BucketMode::kExisting);
}

}  // namespace lumora::records::orvex_keymapping_selection_repo
