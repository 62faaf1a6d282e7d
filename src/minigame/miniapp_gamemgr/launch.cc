/*
 * Starts one mini-game runtime process and prepares what it is told about the launch.
 * ParseLaunchTrackContext turns tracking text into a LaunchTrackContext, which Launch hands to the
 * process as JSON on its command line, while MarkMiniAppFirstOpen separately records a user's
 * first open in the database. Launch goes in a fixed order: find the executable, build the
 * arguments, filter the environment, start the process, then wait for the command stream. What
 * depends on the machine comes through LaunchOps, whose functions may be unset. Normal launches
 * share launch_mu_, so one finishes its stream wait before the next starts.
 */
#include "minigame/miniapp_gamemgr/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/boltdb/boltdb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"
#include "core/procself/procself.h"
#include "gamemgr/pcgamemgr/play.h"
#include "minigame/minigame_stream/minigame_stream.h"
#include "platform/execx/command.h"
#include "platform/process_group/process_group.h"
#include "records/instant_games_runtime_repo/instant_games_runtime_repo.h"
#include "settings/settings/settings.h"

extern char** environ;

namespace lumora::minigame::miniapp_gamemgr {
namespace {

using json = nlohmann::json;

const logging::Logger& LaunchLog() {
  // Allocated once and not freed, so code still running while the process exits can log through
  // it.
  static const logging::Logger& l =
      *new logging::Logger(logging::Named("miniapp_gamemgr.LaunchMinigame"));
  return l;
}

// Compact JSON of an object member, keys sorted; absent or null gives "".
std::string ObjectText(const json& payload, const char* key) {
  // ParseLaunchTrackContext calls this after ObjectMember has accepted the member, so what is
  // dumped here is an object. Bytes that are not valid UTF-8 are replaced, because the default
  // handler would throw.
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return "";
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reads a text member; false when it is present with another type.
bool TextMember(const json& payload, const char* key, std::string& out) {
  // An absent or null member counts as success and leaves `out` as it was, so the caller's default
  // stands.
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Checks the type without reading the value: absent and null pass, while an array, string or
// number fails.
bool ObjectMember(const json& payload, const char* key) {
  auto it = payload.find(key);
  return it == payload.end() || it->is_null() || it->is_object();
}

// The prerelease test comes first, so a devel build that talks to the staging server still reports
// "development".
std::string EnvironmentName() {
  const buildinfo::BuildInfo& b = buildinfo::Get();
  if (b.prerelease == "devel") return "development";
  if (b.server == "staging") return "rnd";
  return "release";
}

}  // namespace

// Empty text is not an error and is not logged: it gives the two ids and defaults elsewhere.
LaunchTrackContext ParseLaunchTrackContext(std::uint64_t app_id, const std::string& mini_game_id,
                                           const std::string& tracking_json) {
  LaunchTrackContext c;
  c.AppID = app_id;
  c.MiniGameID = mini_game_id;
  if (tracking_json.empty()) return c;
  auto warn = [&](const std::string& why) {
    LaunchLog().Warnw("failed to parse miniapp tracking context", "app_id", app_id, "miniapp_id",
                      mini_game_id, "error", why);
  };
  // With exceptions turned off, malformed text gives a discarded value that has to be tested
  // before use.
  json payload = json::parse(tracking_json, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) {
    warn(payload.is_discarded() ? "malformed JSON" : "tracking context is not an object");
    return c;
  }
  // Members are read into a copy, so a wrong type found halfway returns `c` with none of the
  // earlier members in it. For example, a good session_id followed by a numeric page_booth gives
  // an empty SessionID.
  LaunchTrackContext got = c;
  const bool ok = TextMember(payload, "session_id", got.SessionID) &&
                  TextMember(payload, "start_env_type", got.StartEnvType) &&
                  TextMember(payload, "page_booth", got.PageBooth) &&
                  TextMember(payload, "r_page_booth", got.RPageBooth) &&
                  TextMember(payload, "r_object_type", got.RObjectType) &&
                  ObjectMember(payload, "page_booth_ctx") &&
                  ObjectMember(payload, "r_page_booth_ctx") &&
                  ObjectMember(payload, "r_object_extra");
  if (!ok) {
    warn("a member has the wrong type");
    return c;
  }
  got.PageBoothCtxJSON = ObjectText(payload, "page_booth_ctx");
  got.RPageBoothCtxJSON = ObjectText(payload, "r_page_booth_ctx");
  got.RObjectExtraJSON = ObjectText(payload, "r_object_extra");
  return got;
}

// ordered_json keeps the order of the assignments below, where plain json would sort the keys. The
// three *_json members hold JSON as text, so an object {"a":1} appears as an escaped string and
// the reader has to parse it a second time.
std::string TrackContextJSON(const LaunchTrackContext& c) {
  nlohmann::ordered_json j;
  j["app_id"] = c.AppID;
  j["mini_game_id"] = c.MiniGameID;
  j["session_id"] = c.SessionID;
  j["start_env_type"] = c.StartEnvType;
  j["is_user_first_open"] = c.IsUserFirstOpen;
  j["page_booth"] = c.PageBooth;
  j["page_booth_ctx_json"] = c.PageBoothCtxJSON;
  j["r_page_booth"] = c.RPageBooth;
  j["r_page_booth_ctx_json"] = c.RPageBoothCtxJSON;
  j["r_object_type"] = c.RObjectType;
  j["r_object_extra_json"] = c.RObjectExtraJSON;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::string> FilterEnv(const std::vector<std::string>& env, std::string_view name) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& e : env) {
    const auto eq = e.find('=');
    // Comparing the position of "=" with the name's length makes this a whole-name match. For
    // LUMORA_ENVIRONMENT (18 characters), "lumora_environment=x" is dropped, while
    // "LUMORA_ENVIRONMENT_X=1" has its "=" at 20 and stays.
    if (eq != std::string::npos && eq == name.size() &&
        ::strncasecmp(e.data(), name.data(), name.size()) == 0) {
      continue;
    }
    out.push_back(e);
  }
  return out;
}

Result<bool> MarkMiniAppFirstOpen(core::boltdb::Db* db, const std::string& user_id,
                                  const std::string& mini_game_id) {
  // Both checks run before the transaction, so an empty id cannot produce a key shared by
  // different users or games.
  if (db == nullptr || !db->IsOpen()) return Fail(errors::New("database not available"));
  if (user_id.empty() || mini_game_id.empty()) {
    return Fail(errors::New("userID or miniGameID is empty"));
  }
  bool first = false;
  Error err = db->Update([&](core::boltdb::Tx& tx) -> Error {
    Result<core::boltdb::Bucket> main = tx.GetBucket("main");
    // The "main" bucket has to exist already; the nested one is created on first use.
    if (!main) return errors::Newf("bucket {} not found", "main");
    ASSIGN_OR_RETURN(core::boltdb::Bucket b, main->CreateBucketIfNotExists("miniapp_tracking"));
    const std::string key = "miniapp_first_open:" + user_id + ":" + mini_game_id;
    Result<std::string> got = b.Get(key);
    if (got) return nullptr;
    // Not found is the one read error that means a first open; others end the transaction, so a
    // read failure is not reported as a first open.
    if (!errors::Is(got.error(), core::boltdb::ErrNotFound)) return got.error();
    RETURN_IF_ERROR(b.Put(key, "1"));
    // Set after the write succeeded, and returned only if the whole update did.
    first = true;
    return nullptr;
  });
  if (err) return Fail(err);
  return first;
}

LaunchOps DefaultLaunchOps() {
  LaunchOps ops;
  // Asked at each launch, so a runtime that becomes ready later is picked up without a new
  // Launcher. Launch ignores the path when the first value is false.
  ops.runtime_exe = [] {
    records::instant_games_runtime_repo::Runtime& r = records::instant_games_runtime_repo::Get();
    return std::pair<bool, std::string>(
        r.Status() == records::instant_games_runtime_repo::RuntimeStatus(1), r.ExePath());
  };
  ops.exec_dir = []() -> std::string {
    Result<std::string> d = core::procself::ExecutableDir();
    return d ? *d : std::string();
  };
  ops.client_environ = [] {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
  };
  ops.log_dir = [] { return core::platformpath::Current().LogDir; };
  ops.engine_res_dir = [] { return core::platformpath::Current().EngineResDir; };
  ops.user_id = [] { return settings::Default().UserID(); };
  ops.cache_dir = [] { return core::platformpath::Current().CacheDir; };
  ops.temp_dir = []() -> std::string {
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
  };
  return ops;
}

Launcher::Launcher(minigame_stream::CommandStream& stream, LaunchOps ops)
    : stream_(stream), ops_(std::move(ops)) {}

Result<LaunchResult> Launcher::LaunchMinigame(const Context& ctx, std::uint64_t app_id,
                                              const std::string& game_path,
                                              const std::string& mini_game_id,
                                              const LaunchTrackContext& track) {
  return Launch(ctx, app_id, game_path, mini_game_id, "", track);
}

// The one path for normal and debug launches; an empty `debug_file` selects the launch lock and
// the stream wait. An error return means no process was handed over, and on success the caller
// shares ownership of the process group.
Result<LaunchResult> Launcher::Launch(const Context& /*ctx*/, std::uint64_t app_id,
                                      const std::string& game_path, const std::string& mini_game_id,
                                      const std::string& debug_file,
                                      const LaunchTrackContext& track) {
  // 2-3. The executable.
  std::string exe;
  if (auto [ready, path] =
          ops_.runtime_exe ? ops_.runtime_exe() : std::pair<bool, std::string>(false, "");
      ready) {
    exe = path;
  } else {
    exe = (std::filesystem::path(ops_.exec_dir ? ops_.exec_dir() : std::string()) /
           std::string(kMinigameExeRelPath))
              .string();
  }
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) {
    // Saved at once, since building the error text could change errno.
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR)
      return Fail(errors::New("LumoraInstantGames not found: " + exe));
    return Fail(errors::PathErrorFromErrno("stat", exe, e));
  }
  // 4.
  const std::string dir = std::filesystem::path(exe).parent_path().string();
  // 5-6.
  const std::string user = ops_.user_id ? ops_.user_id() : std::string();
  std::vector<std::string> args = {
      "--app-id=" + std::to_string(app_id),
      "--miniapp-id=" + mini_game_id,
      "--game-path=" + game_path,
      "--session-id=" + track.SessionID,
      "--env=" + (track.StartEnvType.empty() ? std::string("release") : track.StartEnvType),
      "--track-context=" + TrackContextJSON(track),
  };
  if (!debug_file.empty()) args.push_back("--vantor-debug-file=" + debug_file);
  args.push_back("--user-id=" + user);
  args.push_back("--launcher-version=" + buildinfo::Get().version);
  // 7-9.
  std::vector<std::string> env = gamemgr::pcgamemgr::AllowedClientEnv(
      ops_.client_environ ? ops_.client_environ() : std::vector<std::string>{});
  // The token must be dropped here, not just in the replacement loop below: when AuthToken fails,
  // `ours` has no token entry, and an inherited one would otherwise reach the runtime.
  for (std::string_view drop :
       {"ELECTRON_RENDERER_URL", "LUMORA_ENVIRONMENT", "LUMORA_MINIGAME_IPC_TOKEN"}) {
    env = FilterEnv(env, drop);
  }
  std::vector<std::string> ours = {
      "LUMORA_LOG_DIR=" + (ops_.log_dir ? ops_.log_dir() : std::string()),
      "LUMORA_PETREL_ENGINE_RES_PATH=" +
          (ops_.engine_res_dir ? ops_.engine_res_dir() : std::string()),
      "LUMORA_ENVIRONMENT=" + EnvironmentName(),
  };
  if (Result<std::string> token = minigame_stream::AuthToken(); token) {
    ours.push_back("LUMORA_MINIGAME_IPC_TOKEN=" + *token);
  } else {
    LaunchLog()
        .WithError(token.error())
        .Warn("minigame IPC auth token unavailable, CloudSave will be disabled");
  }
  // Removing a name before its new value is appended keeps it from appearing twice, whatever case
  // the inherited one used.
  for (const std::string& o : ours) env = FilterEnv(env, o.substr(0, o.find('=')));
  env.insert(env.end(), ours.begin(), ours.end());
  // 10.
  platform::execx::Cmd cmd = platform::execx::Command(exe, std::move(args));
  cmd.SetDir(dir);
  cmd.SetEnv(std::move(env));
  cmd.SetNewProcessGroup(true);
  ASSIGN_OR_RETURN(std::unique_ptr<platform::process_group::ProcessGroup> made,
                   platform::process_group::New(std::move(cmd)));
  // Shared because the caller's table entry and its exit watcher both keep the group.
  std::shared_ptr<platform::process_group::ProcessGroup> pg(std::move(made));
  // 11-12.
  std::unique_lock<std::mutex> lock(launch_mu_, std::defer_lock);
  // Debug launches skip the lock, so they neither wait for a normal launch nor hold one up.
  if (debug_file.empty()) lock.lock();
  LaunchLog().Infow("starting LumoraInstantGames", "app_id", app_id, "miniapp_id", mini_game_id,
                    "exec_path", exe, "working_dir", dir);
  // A failed start returns here, and the unique_lock frees the launch lock on the way out.
  RETURN_IF_ERROR(pg->Start());
  const int pid = pg->Pid();
  // 13.
  if (debug_file.empty()) {
    // If a stream is already connected there is nothing to wait for, and the lock is released at
    // once.
    if (!stream_.IsConnected()) {
      LaunchLog().Infow("waiting for minigame stream connection", "app_id", app_id, "pid",
                        std::int64_t{pid});
      // A timeout after kStreamWait (10 seconds) is only logged; the process keeps running and the
      // launch counts as successful.
      if (stream_.WaitConnected(kStreamWait)) {
        LaunchLog().Infow("minigame stream connected, safe to launch next", "app_id", app_id);
      } else {
        LaunchLog().Warnw("minigame stream connection timeout, proceeding anyway", "app_id",
                          app_id);
      }
    }
    lock.unlock();
  }
  return LaunchResult{std::move(pg), pid};
}

}  // namespace lumora::minigame::miniapp_gamemgr
