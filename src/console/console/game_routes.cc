// The console's game routes: forcing the stored state of a PC game (debug
// runs only), the prerequisite records and the custom game profiles.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/console/internal/routes.h"
#include "console/console/internal/text.h"
#include "core/boltdb/boltdb.h"
#include "records/custom_game_profile_repo/custom_game_profile_repo.h"
#include "records/dep_repo/dep_repo.h"
#include "records/game_repo/game.h"
#include "records/game_repo/store.h"
#include "schema/codec.h"

namespace lumora::console::internal {
namespace {

using ojson = nlohmann::ordered_json;
namespace gr = records::game_repo;

// Answers three HTTP routes from stored records: a debug call that changes the state of a PC game,
// and two read-only lists. For the debug call, DecodeChange turns the body into a PCGameChange;
// the handler then finds or creates the record in GameStore(), applies the members that were sent,
// saves, and answers with the record as JSON. Input is checked before creation and before the
// setters, so a request refused for its input changes nothing. The debug switch is read from the
// environment at each request, and a non-empty value, "0" included, turns it on.
bool DebugMode() {
  const char* v = std::getenv("LUMORA_MAIN_DEBUG");
  return v != nullptr && *v != '\0';
}

std::mutex g_store_mu;
gr::Store* g_store = nullptr;  // guarded by g_store_mu; null: the process-wide store

// The lock covers reading the pointer, not the use of the store. Callers work with the reference
// after the lock is released, so a store given to SetGameStoreForTest must outlive the requests in
// progress.
gr::Store& GameStore() {
  std::lock_guard<std::mutex> lock(g_store_mu);
  return g_store ? *g_store : gr::DefaultStore();
}

std::optional<gr::GameStatus> ParseStatus(std::string_view text) {
  // Matching happens after trimming and lower-casing, so " Ready-To-Play " is accepted. States
  // other than the four below cannot be set through the debug call.
  const std::string s = TrimLower(text);
  if (s == "not_installed" || s == "not-installed" || s == "game_not_installed") {
    return apis::lumpc::m::Game_Status_NOT_INSTALLED;
  }
  if (s == "ready" || s == "ready_to_play" || s == "ready-to-play" || s == "game_ready_to_play") {
    return apis::lumpc::m::Game_Status_READY_TO_PLAY;
  }
  if (s == "playing" || s == "game_playing") return apis::lumpc::m::Game_Status_PLAYING;
  if (s == "composing" || s == "game_composing") return apis::lumpc::m::Game_Status_COMPOSING;
  return std::nullopt;
}

// The body of the PC-game request, checked member by member; none when a
// member has the wrong kind.
struct PCGameChange {
  std::uint64_t app_id = 0;
  // An optional without a value means that the member was absent or null and leaves the stored
  // value alone. An empty text is a value and overwrites it.
  std::optional<std::uint64_t> package_id;
  std::optional<std::string> version, meta_version, status, install_folder_name;
  bool create_if_missing = false;
  // Set for an object, even an empty one: {"launch":{}} makes the handler write the launch record
  // back although neither entry nor arguments change.
  bool has_launch = false;
  std::optional<std::string> launch_entry;
  std::optional<std::vector<std::string>> launch_args;
};

std::optional<PCGameChange> DecodeChange(const hs::Request& req) {
  if (req.body_too_large) return std::nullopt;
  // The body's first JSON value; null is a request without members.
  std::optional<nlohmann::json> decoded = FirstJSONValue(req.body);
  if (!decoded || !(decoded->is_object() || decoded->is_null())) return std::nullopt;
  const nlohmann::json j = decoded->is_null() ? nlohmann::json::object() : std::move(*decoded);
  PCGameChange c;
  try {
    // Returns false just for a wrong kind. Absent or null returns true with `out` untouched, so
    // the caller can tell "nothing sent" from "refuse".
    auto text = [&](const nlohmann::json& obj, const char* key,
                    std::optional<std::string>& out) -> bool {
      auto it = obj.find(key);
      if (it == obj.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    // An absent app_id stays 0, which the handler refuses. package_id keeps absence apart from 0,
    // so a 0 that was sent reaches the record.
    if (auto it = j.find("app_id"); it != j.end() && !it->is_null()) {
      if (!it->is_number_unsigned()) return std::nullopt;
      c.app_id = it->get<std::uint64_t>();
    }
    if (auto it = j.find("package_id"); it != j.end() && !it->is_null()) {
      if (!it->is_number_unsigned()) return std::nullopt;
      c.package_id = it->get<std::uint64_t>();
    }
    if (!text(j, "version", c.version) || !text(j, "meta_version", c.meta_version) ||
        !text(j, "status", c.status) || !text(j, "install_folder_name", c.install_folder_name)) {
      return std::nullopt;
    }
    if (auto it = j.find("create_if_missing"); it != j.end() && !it->is_null()) {
      if (!it->is_boolean()) return std::nullopt;
      c.create_if_missing = it->get<bool>();
    }
    if (auto it = j.find("launch"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return std::nullopt;
      c.has_launch = true;
      if (!text(*it, "entry", c.launch_entry)) return std::nullopt;
      if (auto a = it->find("args"); a != it->end() && !a->is_null()) {
        if (!a->is_array()) return std::nullopt;
        std::vector<std::string> args;
        for (const nlohmann::json& v : *a) {
          if (!v.is_string()) return std::nullopt;
          args.push_back(v.get<std::string>());
        }
        // An empty array gives a present but empty list, which clears the stored arguments; null
        // or no "args" keeps them.
        c.launch_args = std::move(args);
      }
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return c;
}

hs::Response DebugPCGameState(const hs::Request& req) {
  // This precedes the method check, so outside debug mode a GET is answered with 403 as well, not
  // 405.
  if (!DebugMode()) return JSONError(403, 1, "pc game debug api is only available in debug mode");
  if (req.method != "POST") return MethodNotAllowed();
  std::optional<PCGameChange> change = DecodeChange(req);
  if (!change) return JSONError(400, 1, "invalid json body");
  if (change->app_id == 0) return JSONError(400, 1, "app_id is required");
  gr::Store& store = GameStore();
  gr::GamePtr owner;
  gr::PCGamePtr pc;
  bool existed = true;
  // Sorts the look-up into found, read failure and not found. Only the last may lead to creation:
  // a read failure says nothing about whether a record exists.
  if (Result<gr::PCGamePtr> got = store.GetPC(change->app_id)) {
    pc = *got;
  } else if (!errors::Is(got.error(), core::boltdb::ErrNotFound)) {
    return JSONError(500, 1, "failed to get pc game");
  } else if (!change->create_if_missing) {
    return JSONError(404, 1, "pc game not found");
  } else if (!change->status) {
    return JSONError(400, 1, "status is required when create_if_missing is true");
  } else {
    existed = false;
  }
  // The status is checked before anything changes, so that a refused text
  // leaves the cached record as it was and no empty record is made.
  std::optional<gr::GameStatus> status;
  if (change->status) {
    status = ParseStatus(*change->status);
    if (!status) return JSONError(400, 1, "invalid status");
  }
  if (!existed) {
    // `status` has a value here: a creation request without one was answered with 400 above, and a
    // text unknown to ParseStatus has just returned.
    if (*status == apis::lumpc::m::Game_Status_NOT_INSTALLED) {
      return JSONError(400, 1, "status not_installed cannot be used with create_if_missing");
    }
    Result<std::pair<gr::GamePtr, bool>> made = store.GetOrNew(change->app_id);
    if (!made) return JSONError(500, 1, "failed to get pc game");
    owner = made->first;
    pc = owner->PC();
  }
  if (!pc) return JSONError(500, 1, "failed to get pc game");
  if (change->package_id) pc->SetPackageId(*change->package_id);
  if (change->version) pc->SetVersion(*change->version);
  if (change->meta_version) pc->SetMetaVersion(*change->meta_version);
  if (change->install_folder_name) pc->SetInstallFolderName(*change->install_folder_name);
  if (status) pc->SetStatus(*status);
  if (change->has_launch) {
    // Starts from the stored launch record, so members that were not sent survive. With entry
    // "a.exe" and arguments ["-x"] stored, {"launch":{"entry":"b.exe"}} changes the entry and
    // keeps "-x".
    gr::LaunchRecord launch = pc->Launch().value_or(gr::LaunchRecord());
    if (change->launch_entry) launch.set_entry(*change->launch_entry);
    if (change->launch_args) {
      // Adding to a repeated field appends, so without the clear the new arguments would follow
      // the old ones.
      launch.clear_args();
      for (const std::string& a : *change->launch_args) launch.add_args(a);
    }
    pc->SetLaunch(&launch);
  }
  if (Error err = store.SavePC({pc})) return JSONError(500, 1, err.message());
  ojson out;
  out["ok"] = true;
  // Set to null first, so the key is present even when the record cannot be encoded. The save has
  // succeeded by then, and the answer stays ok.
  out["pc_game"] = nullptr;
  if (Result<std::string> text = schema::EncodeJson(pc->Proto())) {
    ojson j = ojson::parse(*text, nullptr, false);
    if (!j.is_discarded()) out["pc_game"] = std::move(j);
  }
  return JSONAnswer(200, out.dump(), JSONHeaders());
}

hs::Response Deps(const hs::Request& req) {
  if (req.method != "GET") return MethodNotAllowed();
  Result<std::vector<records::dep_repo::Dep>> deps =
      records::dep_repo::Repo(core::boltdb::Handle()).List(Context());
  if (!deps) return JSONError(500, 1, deps.error().message());
  ojson list = ojson::array();
  for (const records::dep_repo::Dep& d : *deps) {
    ojson v;
    v["name"] = d.name();
    v["size"] = d.file_size();
    v["installed"] = d.installed();
    // The error members appear just when they carry something, so a client reads their absence as
    // no recorded error.
    if (d.error_code() != 0) v["error_code"] = d.error_code();
    if (!d.error_message().empty()) v["error_message"] = d.error_message();
    list.push_back(std::move(v));
  }
  ojson out;
  out["deps"] = std::move(list);
  return JSONAnswer(200, out.dump(), JSONHeaders());
}

hs::Response CustomGameProfiles(const hs::Request& req) {
  if (req.method != "GET") return MethodNotAllowed();
  Result<std::vector<records::custom_game_profile_repo::Record>> profiles =
      records::custom_game_profile_repo::List(req.ctx);
  if (!profiles) return JSONError(500, 1, profiles.error().message());
  ojson list = ojson::array();
  for (const records::custom_game_profile_repo::Record& r : *profiles) {
    ojson v;
    // Each inner pair begins with a text, so the JSON library builds an object
    // {"type":...,"id":...} from this list, not an array of arrays.
    v["owner"] = {{"type", r.owner_type}, {"id", r.owner_id}};
    v["profile"] = nullptr;
    // A record that fails to encode still appears with its owner and a null profile, so it does
    // not cost the client the rest of the list.
    if (Result<std::string> text = records::custom_game_profile_repo::Encode(r)) {
      ojson j = ojson::parse(*text, nullptr, false);
      if (!j.is_discarded()) v["profile"] = std::move(j);
    }
    list.push_back(std::move(v));
  }
  ojson out;
  out["profiles"] = std::move(list);
  return JSONAnswer(200, out.dump(), JSONHeaders());
}

}  // namespace

void SetGameStoreForTest(records::game_repo::Store* store) {
  std::lock_guard<std::mutex> lock(g_store_mu);
  g_store = store;
}

void RegisterGameRoutes(Router& router) {
  // Registered in normal runs too; the handler decides at each request whether debug mode is on.
  router.Handle("/api/debug/pc-game-state", DebugPCGameState);
  router.Handle("/api/deps", Deps);
  router.Handle("/api/custom-game-profiles", CustomGameProfiles);
}

}  // namespace lumora::console::internal
