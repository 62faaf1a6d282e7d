// The mini-game manager with its real parts: the game records in a database
// file, the runtime gRPC server on a Unix socket of this process, the runtime
// stand-in program started as the runtime, the user-interface routes on their
// socket and a push-hub connection that records the pushes.
#include "minigame/miniapp_gamemgr/miniapp_gamemgr.h"
#include "core/digest/digest.h"
#include "minigame/miniapp_gamemgr/debuglaunch/debuglaunch.h"
#include "minigame/miniapp_gamemgr/uninstall.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/ipc/ipc.h"
#include "core/tasks/handover.h"
#include "gamemgr/handlers/testing/routes_fixture.h"
#include "lumsdk/lumsdk_grpc/reactors.h"
#include "minigame/cloud_gamemgr/cloud_gamemgr.h"
#include "minigame/instant_games_runtime_svc/instant_games_runtime_svc.h"
#include "minigame/minigame.grpc.pb.h"
#include "minigame/minigame_grpc/minigame_grpc.h"
#include "minigame/minigame_stream/minigame_stream.h"
#include "records/instant_games_runtime_repo/instant_games_runtime_repo.h"
#include "testing/log_capture/log_capture.h"
#include "testing/minigame_runtime_stand_in/serve.h"
#include "testing/scoped_env/scoped_env.h"
#include "testing/server_stand_in/server_stand_in.h"

namespace lumora::minigame::miniapp_gamemgr {
namespace {

namespace fs = std::filesystem;
namespace m = apis::lumpc::m;
namespace pb = ::minigame;
using gamemgr::handlers::testing::Eventually;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kExeRel = "support/minigame/Lumora Vorariz Orave.app/Contents/MacOS";

struct Launch {
  std::vector<std::string> args;
  std::vector<std::string> env;
  int pid = 0, pgid = 0, ppid = 0;
};

Launch ReadLaunch(const fs::path& file) {
  Launch l;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("arg=", 0) == 0) l.args.push_back(line.substr(4));
    if (line.rfind("env=", 0) == 0) l.env.push_back(line.substr(4));
    if (line.rfind("pid=", 0) == 0) l.pid = std::stoi(line.substr(4));
    if (line.rfind("pgid=", 0) == 0) l.pgid = std::stoi(line.substr(5));
    if (line.rfind("ppid=", 0) == 0) l.ppid = std::stoi(line.substr(5));
  }
  return l;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool GroupGone(int pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

class MinigameManagerTest : public gamemgr::handlers::testing::RoutesTest {
 protected:
  // `manual_clock`: the command stream's waits on clock_; `manual_stops`:
  // the manager's stop polls on it.
  explicit MinigameManagerTest(bool manual_clock = false, bool manual_stops = false)
      : manual_clock_(manual_clock), manual_stops_(manual_stops) {}

  void SetUp() override {
    buildinfo::BuildInfo b = buildinfo::Get();
    b.prerelease = "rel";
    b.server = "prod";
    build_ = std::make_unique<buildinfo::testing::ScopedBuildInfo>(b);
    ASSERT_NO_FATAL_FAILURE(OpenManager("minigame-mgr"));
    ASSERT_NO_FATAL_FAILURE(ServeRoutes());
    exe_dir_ = fs::path(dir_) / kExeRel;
    fs::create_directories(exe_dir_);
    exe_ = (exe_dir_ / "Lumora Vorariz Orave").string();
    fs::copy_file(LUMORA_RUNTIME_STAND_IN, exe_);
    ::chmod(exe_.c_str(), 0755);
    SetExe(exe_);
    if (manual_clock_) {
      stream_ = std::make_unique<minigame_stream::CommandStream>(clock_);
    } else {
      stream_ = std::make_unique<minigame_stream::CommandStream>();
    }
    LaunchOps launch;
    launch.runtime_exe = [this] {
      std::lock_guard lock(mu_);
      return std::pair<bool, std::string>(true, exe_path_);
    };
    launch.exec_dir = [this] { return dir_; };
    launch.client_environ = [this] {
      return std::vector<std::string>{
          "PATH=/usr/bin:/bin",
          "HOME=" + dir_,
          "LANG=C.UTF-8",
          "LUMORA_MAIN_DEBUG=1",
          "LUMORA_SLS_PROD_ACCESS_KEY_SECRET=secret",
          "lumora_environment=inherited",
          "LUMORA_MINIGAME_IPC_TOKEN=stale",
          "LUMORA_LOG_DIR=/elsewhere",
          "http_proxy=http://proxy.invalid:3128",
          "HTTPS_PROXY=http://proxy.invalid:3128",
          "ELECTRON_RENDERER_URL=http://127.0.0.1:5173",
      };
    };
    launch.log_dir = [this] { return dir_ + "/logs"; };
    launch.engine_res_dir = [this] { return dir_ + "/res"; };
    fs::create_directories(dir_ + "/tmp");
    launch.cache_dir = [this] { return dir_ + "/caches"; };
    launch.temp_dir = [this] { return dir_ + "/tmp"; };
    launch.user_id = [this] {
      std::lock_guard lock(mu_);
      return user_;
    };
    ManagerOps ops;
    ops.db = [this] { return db_.get(); };
    if (manual_stops_) ops.clock = &clock_;
    ops.remove_install_dir = [this](const std::string& dir) {
      if (fail_removal_.load()) return errors::New("device busy");
      return RemoveInstallDir(dir);
    };
    ops.save_uninstalled = [this](const std::vector<records::game_repo::MiniappGamePtr>& parts) {
      if (fail_uninstall_save_.load()) return errors::New("disk on fire");
      return store_->SaveMiniapp(parts);
    };
    mgr_ = std::make_unique<Manager>(*store_, *hub_, *stream_, std::move(launch), ops);

    minigame_grpc::Deps deps;
    deps.stream = stream_.get();
    deps.game_lifecycle = [this](const Context& c, std::uint64_t app, const std::string& id,
                                 const std::string& status) {
      std::shared_lock lock(mgr_mu_);
      if (mgr_) mgr_->HandleGameLifecycle(c, app, id, status);
    };
    deps.is_tracked_process = [this](int pid) {
      std::shared_lock lock(mgr_mu_);
      return mgr_ && mgr_->IsTrackedProcess(pid);
    };
    deps.upload_track = [this](const std::vector<minigame_grpc::EventFields>& e) {
      std::lock_guard lock(mu_);
      for (const auto& f : e) track_.push_back(f);
    };
    deps.upload_apm = [this](const std::vector<minigame_grpc::EventFields>& e) {
      std::lock_guard lock(mu_);
      for (const auto& f : e) apm_.push_back(f);
    };
    grpc_ = minigame_grpc::New(deps);
    ASSERT_NE(grpc_, nullptr);
    Result<std::unique_ptr<minigame_serve::SocketServer>> s =
        minigame_serve::SocketServer::Start(grpc_.get(), "lumpc_cn_minigame_grpc");
    ASSERT_TRUE(s) << s.error().message();
    serve_ = std::move(*s);
    Script({});

    ConnectNeighbours([this](gamemgr::handlers::Neighbours& n) {
      n.miniapp_compose = [this](const Context& c, const apis::lumpc::gamemgr::ComposeRequest& r) {
        return mgr_->Compose(c, r.app_id(), r.miniapp_id(), r.install_disk(), r.action());
      };
      n.miniapp_play = [this](const Context& c, std::uint64_t app, const std::string& id,
                              const std::string& track) { return mgr_->Play(c, app, id, track); };
      n.miniapp_stop = [this](const Context& c, std::uint64_t app) { return mgr_->Stop(c, app); };
      n.miniapp_installed = [this](const Context& c, std::uint64_t app) {
        return mgr_->IsInstalled(c, app);
      };
      n.validate_debug_link = [](const std::string& link, std::string* miniapp_id) {
        return debuglaunch::Validate(link, miniapp_id);
      };
      n.ensure_debug_runtime = [](const Context& c) {
        return instant_games_runtime_svc::EnsureInstalled(c);
      };
      n.play_debug_miniapp = [this](const Context& c, const std::string& id,
                                    const std::string& params) {
        return mgr_->PlayDebug(c, id, params);
      };
      n.cloud_shortcut = [](const Context& c, std::uint64_t app, const std::string& name,
                            const std::string& icon, bool update_only) {
        return cloud_gamemgr::AddDesktopShortcut(c, app, name, icon, update_only);
      };
    });
  }

  void TearDown() override {
    CloseRoutes();
    // The runtimes first (the manager kills its groups and waits for its
    // watchers), then the streams, then the server.
    for (int pid : extra_pids_) ::kill(pid, SIGKILL);
    {
      // A runtime's call may still be in the server's handlers.
      std::unique_lock lock(mgr_mu_);
      mgr_.reset();
    }
    if (serve_) serve_->Stop();
    // The calls' ends come before the server's (lumsdk/lumsdk_grpc/reactors.h).
    if (grpc_) grpc_->Shutdown(std::chrono::system_clock::now() + 5s);
    core::tasks::TakeOver(lumsdk::lumsdk_grpc::CallsEnded());
    grpc_.reset();
    stream_.reset();
    build_.reset();
    RoutesTest::TearDown();
  }

  void SetExe(std::string path) {
    std::lock_guard lock(mu_);
    exe_path_ = std::move(path);
  }
  void SetUser(std::string u) {
    std::lock_guard lock(mu_);
    user_ = std::move(u);
  }
  // The stand-in's script; the socket is always named.
  void Script(const std::map<std::string, std::string>& kv) {
    std::ofstream out(exe_dir_ / "stand_in.script");
    out << "socket=" << serve_->path() << "\n";
    for (const auto& [k, v] : kv) out << k << "=" << v << "\n";
  }
  // The runtimes started so far, oldest first.
  std::vector<Launch> Launches() {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    for (const auto& e : fs::directory_iterator(exe_dir_)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("launch-", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".txt") {
        files.emplace_back(e.last_write_time(), e.path());
      }
    }
    std::sort(files.begin(), files.end());
    std::vector<Launch> out;
    for (const auto& f : files) out.push_back(ReadLaunch(f.second));
    return out;
  }
  Launch WaitLaunch(std::size_t n) {
    EXPECT_TRUE(Eventually([&] { return Launches().size() >= n; }));
    std::vector<Launch> l = Launches();
    return l.size() >= n ? l[n - 1] : Launch{};
  }
  std::string Events(int pid) {
    return ReadAll(exe_dir_ / ("events-" + std::to_string(pid) + ".txt"));
  }
  bool WaitEvent(int pid, const std::string& line) {
    return Eventually([&] { return Events(pid).find(line + "\n") != std::string::npos; });
  }
  // (prev, status, game type) of the status pushes of `app`.
  std::vector<std::tuple<int, int, int>> Pushes(std::uint64_t app) {
    std::vector<std::tuple<int, int, int>> out;
    for (const auto& p : PushesOf(app))
      out.emplace_back(p.prev_status(), p.status(), p.game_type());
    return out;
  }
  m::Game_Status Stored(std::uint64_t app) {
    Result<records::game_repo::MiniappGamePtr> p = store_->GetMiniapp(app);
    return p ? (*p)->Status() : m::Game_Status_NOT_INSTALLED;
  }
  json Compose(std::uint64_t app, const std::string& id, const std::string& action = "install") {
    return Post("/gamemgr/compose", {{"app_id", app},
                                     {"game_type", "game_type_miniapp"},
                                     {"miniapp_id", id},
                                     {"install_disk", "/"},
                                     {"action", action}});
  }
  json Play(std::uint64_t app, const std::string& track = "") {
    json body = {{"app_id", app}, {"game_type", "game_type_miniapp"}};
    if (!track.empty()) body["track_context_json"] = track;
    return Post("/gamemgr/play", body);
  }
  json StopRoute(std::uint64_t app) {
    return Post("/gamemgr/stop", {{"app_id", app}, {"game_type", "game_type_miniapp"}});
  }
  std::string InstallDir(std::uint64_t app) {
    return dir_ + "/data/miniapp/" + std::to_string(app);
  }

  // A runtime of the test's own over the socket: a channel and its stream.
  struct Client {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<pb::MiniGame::Stub> stub;
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientReader<pb::GameCommand>> reader;
  };
  Client Dial() {
    Client c;
    c.channel = grpc::CreateChannel("unix:" + serve_->path(), grpc::InsecureChannelCredentials());
    c.stub = pb::MiniGame::NewStub(c.channel);
    return c;
  }
  // Opens WatchCommands with `token`; the status when the back end refused
  // it. The back end answers with its metadata once it has accepted the
  // stream (which then names this process) or refused it (which ends it).
  std::optional<grpc::Status> Watch(Client& c, const std::string& token) {
    c.ctx = std::make_unique<grpc::ClientContext>();
    pb::WatchCommandsRequest r;
    r.set_auth_token(token);
    c.reader = c.stub->WatchCommands(c.ctx.get(), r);
    c.reader->WaitForInitialMetadata();
    std::optional<minigame_stream::ClientIdentity> id = stream_->CurrentClientIdentity();
    if (id && id->ProcessID == static_cast<std::uint32_t>(::getpid())) return std::nullopt;
    pb::GameCommand cmd;
    EXPECT_FALSE(c.reader->Read(&cmd));
    return c.reader->Finish();
  }
  void Close(Client& c) {
    if (!c.reader) return;
    c.ctx->TryCancel();
    (void)c.reader->Finish();
    c.reader.reset();
  }
  grpc::Status Lifecycle(Client& c, std::uint64_t app, const std::string& status) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    pb::GameLifecycleRequest r;
    r.set_app_id(app);
    r.set_miniapp_id("mg");
    r.set_status(status);
    pb::GameLifecycleResponse a;
    return c.stub->GameLifecycle(&ctx, r, &a);
  }

  // Waits until the last status push of `app` is prev -> status.
  bool WaitPush(std::uint64_t app, int prev, int status) {
    return Eventually([&] {
      auto p = Pushes(app);
      return !p.empty() && p.back() == std::make_tuple(prev, status, kMiniPush);
    });
  }

  static constexpr int kMiniPush = 3;  // the push channel's MINIAPP
  bool manual_clock_;
  bool manual_stops_;
  core::clock::ManualClock clock_;
  std::atomic<bool> fail_removal_{false};
  std::unique_ptr<buildinfo::testing::ScopedBuildInfo> build_;
  fs::path exe_dir_;
  std::string exe_;
  std::mutex mu_;
  std::string exe_path_;                                 // guarded by mu_
  std::string user_ = "42";                              // guarded by mu_
  std::vector<minigame_grpc::EventFields> track_, apm_;  // guarded by mu_
  std::unique_ptr<minigame_stream::CommandStream> stream_;
  std::shared_mutex mgr_mu_;  // the server's handlers read mgr_ under it; TearDown resets it
  std::unique_ptr<Manager> mgr_;
  std::unique_ptr<grpc::Server> grpc_;
  std::unique_ptr<minigame_serve::SocketServer> serve_;
  std::vector<int> extra_pids_;
  std::atomic<bool> fail_uninstall_save_{false};

  // The names in the mini-app directory that look like quarantined ones.
  std::vector<std::string> Quarantined() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir_ + "/data/miniapp", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (n.find(".deleting-") != std::string::npos) out.push_back(n);
    }
    return out;
  }
};

const int kNI = m::Game_Status_NOT_INSTALLED;
const int kReady = m::Game_Status_READY_TO_PLAY;
const int kPlaying = m::Game_Status_PLAYING;
const int kMini = 3;  // the push channel's MINIAPP

TEST_F(MinigameManagerTest, ComposeRecordsAnEmptyInstallDirectoryAndRefusesOtherActions) {
  json r = Compose(5, "mg-5");
  ASSERT_EQ(r["code"], 0) << r.dump();
  ASSERT_TRUE(fs::is_directory(InstallDir(5)));
  EXPECT_TRUE(fs::is_empty(InstallDir(5)));
  EXPECT_EQ(Stored(5), kReady);
  EXPECT_EQ(Pushes(5), (std::vector<std::tuple<int, int, int>>{{kNI, kReady, kMini}}));
  r = Call("GET", "/gamemgr/miniapp-installed?app_id=5", "");
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_FALSE(r["data"].value("installed", false)) << r.dump();
  // Something in the directory makes it installed; an unknown app is not.
  std::ofstream(InstallDir(5) + "/index.js") << "x";
  r = Call("GET", "/gamemgr/miniapp-installed?app_id=5", "");
  EXPECT_TRUE(r["data"].value("installed", false)) << r.dump();
  r = Call("GET", "/gamemgr/miniapp-installed?app_id=77", "");
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_FALSE(r["data"].value("installed", false)) << r.dump();

  struct Case {
    std::uint64_t app;
    std::string id, action, error;
  };
  const Case refused[] = {
      {5, "mg-5", "update", "unsupported action for miniapp: UPDATE"},
      {5, "mg-5", "verify", "unsupported action for miniapp: VERIFY"},
      {5, "mg-5", "pre_download", "unsupported action for miniapp: PRE_DOWNLOAD"},
      {6, "", "install", "miniapp_id is required"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.action);
    r = Compose(c.app, c.id, c.action);
    EXPECT_EQ(r["code"], 1) << r.dump();
    EXPECT_EQ(r["error_message"], c.error) << r.dump();
  }
  EXPECT_FALSE(fs::exists(InstallDir(6)));
  EXPECT_EQ(Pushes(5).size(), 1u);
  EXPECT_TRUE(Pushes(6).empty());
}

TEST_F(MinigameManagerTest, PlayStartsTheRuntimeWithItsArgumentsEnvironmentAndGroup) {
  Script({{"on_start", "playing"}});
  ASSERT_EQ(Compose(5, "mg-5")["code"], 0);
  const std::string track =
      R"({"session_id":"s-1","start_env_type":"","page_booth":"home",)"
      R"("page_booth_ctx":{"b":1,"a":"x"},"r_object_extra":null,"unknown":[1]})";
  json r = Play(5, track);
  ASSERT_EQ(r["code"], 0) << r.dump();
  const Launch l = WaitLaunch(1);
  ASSERT_EQ(l.args.size(), 8u);
  EXPECT_EQ(l.args[0], "--app-id=5");
  EXPECT_EQ(l.args[1], "--miniapp-id=mg-5");
  EXPECT_EQ(l.args[2], "--game-path=" + InstallDir(5));
  EXPECT_EQ(l.args[3], "--session-id=s-1");
  EXPECT_EQ(l.args[4], "--env=release");
  ASSERT_EQ(l.args[5].rfind("--track-context=", 0), 0u);
  EXPECT_EQ(l.args[6], "--user-id=42");
  EXPECT_EQ(l.args[7], "--launcher-version=" + buildinfo::Get().version);
  for (const std::string& a : l.args) EXPECT_EQ(a.find("--vantor-debug-file="), std::string::npos);
  const nlohmann::ordered_json ctx =
      nlohmann::ordered_json::parse(l.args[5].substr(std::string("--track-context=").size()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : ctx.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "app_id", "mini_game_id", "session_id", "start_env_type",
                      "is_user_first_open", "page_booth", "page_booth_ctx_json", "r_page_booth",
                      "r_page_booth_ctx_json", "r_object_type", "r_object_extra_json"}));
  EXPECT_EQ(ctx["app_id"], 5);
  EXPECT_EQ(ctx["is_user_first_open"], 1);
  EXPECT_EQ(ctx["page_booth_ctx_json"], R"({"a":"x","b":1})");
  EXPECT_EQ(ctx["r_object_extra_json"], "");

  // Its own group, not ours.
  EXPECT_EQ(l.pgid, l.pid);
  EXPECT_NE(l.pgid, ::getpgrp());
  // The allow-listed environment and the runtime's own variables, each once.
  std::map<std::string, std::vector<std::string>> env;
  for (const std::string& e : l.env)
    env[e.substr(0, e.find('='))].push_back(e.substr(e.find('=') + 1));
  EXPECT_EQ(env["PATH"], (std::vector<std::string>{"/usr/bin:/bin"}));
  EXPECT_EQ(env["HOME"], (std::vector<std::string>{dir_}));
  EXPECT_EQ(env["LUMORA_ENVIRONMENT"], (std::vector<std::string>{"release"}));
  EXPECT_EQ(env["LUMORA_LOG_DIR"], (std::vector<std::string>{dir_ + "/logs"}));
  EXPECT_EQ(env["LUMORA_PETREL_ENGINE_RES_PATH"], (std::vector<std::string>{dir_ + "/res"}));
  ASSERT_EQ(env["LUMORA_MINIGAME_IPC_TOKEN"].size(), 1u);
  const std::string token = env["LUMORA_MINIGAME_IPC_TOKEN"][0];
  EXPECT_EQ(token, *minigame_stream::AuthToken());
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const char* gone :
       {"lumora_environment", "LUMORA_MAIN_DEBUG", "LUMORA_SLS_PROD_ACCESS_KEY_SECRET",
        "http_proxy", "HTTPS_PROXY", "ELECTRON_RENDERER_URL"}) {
    EXPECT_EQ(env.count(gone), 0u) << gone;
  }
  std::size_t lumora = 0;
  for (const auto& [k, v] : env) lumora += k.rfind("LUMORA_", 0) == 0 ? 1 : 0;
  EXPECT_EQ(lumora, 4u);

  // PLAYING before the launch; the runtime's own "playing" changes nothing.
  ASSERT_TRUE(Eventually([&] { return stream_->IsConnected(); }));
  ASSERT_TRUE(WaitEvent(l.pid, "lifecycle playing 0"));
  EXPECT_EQ(Stored(5), kPlaying);
  EXPECT_EQ(Pushes(5), (std::vector<std::tuple<int, int, int>>{{kNI, kReady, kMini},
                                                               {kReady, kPlaying, kMini}}));
  EXPECT_TRUE(mgr_->HasRunningMiniapps());
  EXPECT_TRUE(mgr_->IsTrackedProcess(l.pid));

  // The stop reaches the runtime; its "stopped" ends the game, a repeat
  // changes nothing.
  r = StopRoute(5);
  ASSERT_EQ(r["code"], 0) << r.dump();
  ASSERT_TRUE(WaitEvent(l.pid, "command stop_game 5"));
  ASSERT_TRUE(WaitEvent(l.pid, "lifecycle stopped 0"));
  EXPECT_EQ(Stored(5), kReady);
  EXPECT_TRUE(WaitPush(5, kPlaying, kReady));
  mgr_->HandleGameLifecycle(Context(), 5, "mg-5", "stopped");
  mgr_->HandleGameLifecycle(Context(), 5, "mg-5", "paused");
  EXPECT_EQ(Pushes(5).size(), 3u);
  ASSERT_TRUE(Eventually([&] { return !stream_->IsConnected() && mgr_->TrackedCount() == 0; }));
  EXPECT_FALSE(mgr_->HasRunningMiniapps());

  // No stream: the stop names the dropped command.
  r = StopRoute(5);
  EXPECT_EQ(r["error_message"],
            "no minigame WatchCommands stream, command type=stop_game app_id=5 dropped")
      << r.dump();

  // The second open by the same user is no first open; without a user the
  // mark fails and counts as none.
  ASSERT_EQ(Play(5)["code"], 0);
  Launch second = WaitLaunch(2);
  ASSERT_EQ(second.args.size(), 8u);
  EXPECT_EQ(second.args[3], "--session-id=");
  EXPECT_NE(second.args[5].find(R"("is_user_first_open":0)"), std::string::npos) << second.args[5];
  ASSERT_TRUE(Eventually([&] { return stream_->IsConnected(); }));
  ASSERT_EQ(StopRoute(5)["code"], 0);
  ASSERT_TRUE(Eventually([&] { return !stream_->IsConnected() && mgr_->TrackedCount() == 0; }));
  SetUser("");
  log_capture::ScopedCapture log("miniapp_gamemgr");
  ASSERT_EQ(Play(5)["code"], 0);
  Launch third = WaitLaunch(3);
  ASSERT_EQ(third.args.size(), 8u);
  EXPECT_EQ(third.args[6], "--user-id=");
  EXPECT_NE(third.args[5].find(R"("is_user_first_open":0)"), std::string::npos);
  EXPECT_EQ(log->Count("WARN failed to mark first open"), 1u);
}

TEST_F(MinigameManagerTest, AMissingRuntimeFailsThePlayAndLeavesTheGameReady) {
  ASSERT_EQ(Compose(5, "mg-5")["code"], 0);
  SetExe(dir_ + "/nowhere/Lumora Vorariz Orave");
  json r = Play(5);
  EXPECT_EQ(r["error_message"],
            "LumoraInstantGames not found: " + dir_ + "/nowhere/Lumora Vorariz Orave")
      << r.dump();
  EXPECT_EQ(Stored(5), kReady);
  EXPECT_EQ(Pushes(5),
            (std::vector<std::tuple<int, int, int>>{
                {kNI, kReady, kMini}, {kReady, kPlaying, kMini}, {kPlaying, kReady, kMini}}));
  // Not installed and no id: refused before anything is recorded.
  r = Play(8);
  EXPECT_EQ(r["error_message"], "miniapp not installed, please install first") << r.dump();
  EXPECT_TRUE(Pushes(8).empty());
}

TEST_F(MinigameManagerTest, OnlyAValidTokenGetsTheStreamAndOnlyTrustedCallersReport) {
  Script({{"on_start", "playing"}, {"on_end", "stopped"}});
  ASSERT_EQ(Compose(5, "mg-5")["code"], 0);
  ASSERT_EQ(Play(5)["code"], 0);
  const Launch l = WaitLaunch(1);
  ASSERT_TRUE(Eventually([&] { return stream_->IsConnected(); }));
  ASSERT_TRUE(WaitEvent(l.pid, "lifecycle playing 0"));
  const std::string good = *minigame_stream::AuthToken();
  std::string wrong_byte = good;
  wrong_byte[0] = wrong_byte[0] == '0' ? '1' : '0';
  for (const std::string& token : {std::string(), wrong_byte, good.substr(0, 32)}) {
    SCOPED_TRACE(token);
    Client c = Dial();
    std::optional<grpc::Status> st = Watch(c, token);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(st->error_message(), "untrusted minigame client");
    // Its reports change nothing either.
    grpc::Status lc = Lifecycle(c, 5, "stopped");
    EXPECT_EQ(lc.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(lc.error_message(), "untrusted minigame client");
    EXPECT_EQ(Stored(5), kPlaying);
    EXPECT_EQ(stream_->CurrentClientIdentity()->ProcessID, static_cast<std::uint32_t>(l.pid));
  }
  // A second valid stream ends the first.
  Client mine = Dial();
  EXPECT_FALSE(Watch(mine, good));
  ASSERT_TRUE(WaitEvent(l.pid, "ended 1 minigame stream ended"));
  // The replaced runtime's report is still its own: it ends its game.
  ASSERT_TRUE(WaitEvent(l.pid, "lifecycle stopped 0"));
  EXPECT_EQ(Stored(5), kReady);
  EXPECT_EQ(stream_->CurrentClientIdentity()->ProcessID, static_cast<std::uint32_t>(::getpid()));
  Close(mine);
}

TEST_F(MinigameManagerTest, TheFirstRuntimesStoppedStillCountsAfterTheSecondReplacedItsStream) {
  Script({{"on_start", "playing"}, {"on_end", "stopped"}});
  ASSERT_EQ(Compose(5, "mg-5")["code"], 0);
  ASSERT_EQ(Compose(6, "mg-6")["code"], 0);
  ASSERT_EQ(Play(5)["code"], 0);
  const Launch a = WaitLaunch(1);
  ASSERT_TRUE(WaitEvent(a.pid, "lifecycle playing 0"));
  ASSERT_EQ(Play(6)["code"], 0);
  const Launch b = WaitLaunch(2);
  ASSERT_TRUE(WaitEvent(b.pid, "lifecycle playing 0"));
  // The first runtime's stream was replaced; it reports its game stopped and
  // exits, which does not reset the other game.
  ASSERT_TRUE(WaitEvent(a.pid, "lifecycle stopped 0"));
  EXPECT_EQ(Stored(5), kReady);
  EXPECT_TRUE(WaitPush(5, kPlaying, kReady));
  ASSERT_TRUE(Eventually([&] { return GroupGone(a.pgid) && mgr_->TrackedCount() == 1; }));
  EXPECT_EQ(Stored(6), kPlaying);
}

TEST_F(MinigameManagerTest, AGroupThatEndsWhileTheStreamStaysKeepsTheGamePlayingUntilStopped) {
  Script({{"detach", "1"}, {"on_start", "playing"}});
  ASSERT_EQ(Compose(5, "mg-5")["code"], 0);
  ASSERT_EQ(Play(5)["code"], 0);
  const Launch l = WaitLaunch(1);
  ASSERT_TRUE(Eventually([&] { return GroupGone(l.pgid) && mgr_->TrackedCount() == 0; }));
  std::optional<minigame_stream::ClientIdentity> holder = stream_->CurrentClientIdentity();
  ASSERT_TRUE(holder);
  extra_pids_.push_back(static_cast<int>(holder->ProcessID));
  EXPECT_NE(static_cast<int>(holder->ProcessID), l.pid);
  EXPECT_EQ(Stored(5), kPlaying);
  // Its report comes from outside every tracked group, over the connection
  // that presented the token.
  ASSERT_EQ(StopRoute(5)["code"], 0);
  ASSERT_TRUE(Eventually([&] { return Stored(5) == kReady; }));
  EXPECT_TRUE(WaitPush(5, kPlaying, kReady));
}

// An install of a game that plays is READY_TO_PLAY with a push, runtime or
// not; the next Play then finds its entry stale and launches again.
TEST_F(MinigameManagerTest, ComposeOfAPlayingGameMakesItReadyWithAPush) {
  Script({{"on_start", "playing"}});
  ASSERT_EQ(Compose(5, "mg-5")["code"], 0);
  ASSERT_EQ(Play(5)["code"], 0);
  const Launch l = WaitLaunch(1);
  ASSERT_TRUE(WaitEvent(l.pid, "lifecycle playing 0"));
  ASSERT_EQ(Compose(5, "mg-5")["code"], 0);
  EXPECT_EQ(Stored(5), kReady);
  EXPECT_TRUE(WaitPush(5, kPlaying, kReady));
  // The first runtime is no longer tracked: the test ends it.
  extra_pids_.push_back(l.pid);
  ASSERT_EQ(Play(5)["code"], 0);
  WaitLaunch(2);
  EXPECT_EQ(Stored(5), kPlaying);
}

// The stop's polls on the test's clock: the drain and the grace period pass
// when the test moves it, never on the real clock.
class MinigameManagerManualStops : public MinigameManagerTest {
 protected:
  MinigameManagerManualStops() : MinigameManagerTest(false, true) {}

  // Moves the clock by poll steps until `stop` has answered.
  Error AdvanceUntilAnswered(std::future<Error>& stop) {
    while (stop.wait_for(5ms) != std::future_status::ready) clock_.Advance(kStopPoll);
    return stop.get();
  }
};

TEST_F(MinigameManagerManualStops, StopAllAndWaitKillsARuntimeThatIgnoresStopButNeverThisProcess) {
  Script({{"on_stop", "ignore"}});
  ASSERT_EQ(Compose(5, "mg-5")["code"], 0);
  ASSERT_EQ(Play(5)["code"], 0);
  const Launch l = WaitLaunch(1);
  ASSERT_TRUE(Eventually([&] { return stream_->IsConnected(); }));
  std::future<Error> stop =
      std::async(std::launch::async, [&] { return mgr_->StopAllAndWait(1s); });
  // The drain: the runtime ignores "stop_game", so its second runs out.
  ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));
  // Once as a tracked launch and once as a stored PLAYING game.
  EXPECT_TRUE(WaitEvent(l.pid, "command stop_game 5\ncommand stop_game 5"));
  clock_.Advance(1s);
  // The kill ends the group, its exit watcher the tracking, and the stream
  // closes, all before the grace period is over.
  ASSERT_TRUE(Eventually(
      [&] { return GroupGone(l.pgid) && mgr_->TrackedCount() == 0 && !stream_->IsConnected(); }));
  EXPECT_FALSE(AdvanceUntilAnswered(stop));
  EXPECT_EQ(mgr_->TrackedCount(), 0u);
  EXPECT_FALSE(stream_->IsConnected());

  // This process holding the stream is never killed: the stop reports it
  // once the grace period is over.
  Client mine = Dial();
  ASSERT_FALSE(Watch(mine, *minigame_stream::AuthToken()));
  const core::clock::TimePoint before = clock_.Now();
  stop = std::async(std::launch::async, [&] { return mgr_->StopAllAndWait(200ms); });
  Error err = AdvanceUntilAnswered(stop);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cleanup incomplete: tracked_remaining=0 stream_connected=true");
  EXPECT_GE(clock_.Now() - before, kStopGrace);
  Close(mine);
  // Nothing runs and nothing holds the stream: at once, without a poll.
  ASSERT_TRUE(Eventually([&] { return !stream_->IsConnected(); }));
  EXPECT_FALSE(mgr_->StopAllAndWait(10s));
}

// Nothing holds a Play back while an uninstall waits for its game to stop
// (held here: the runtime ignores "stop_game" and the uninstall's wait is on
// the test's clock): a Play of the same game finds it playing and returns,
// and a Play of another game launches it.
TEST_F(MinigameManagerManualStops, APlayDuringAnUninstallRunsAtOnce) {
  Script({{"on_stop", "ignore"}});
  ASSERT_EQ(Compose(5, "mg-5")["code"], 0);
  ASSERT_EQ(Compose(69, "mg-69")["code"], 0);
  ASSERT_EQ(Play(5)["code"], 0);
  const Launch l = WaitLaunch(1);
  ASSERT_TRUE(Eventually([&] { return stream_->IsConnected(); }));
  std::future<json> uninstall =
      std::async(std::launch::async, [&] { return Compose(5, "mg-5", "uninstall"); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));
  ASSERT_TRUE(WaitEvent(l.pid, "command stop_game 5"));
  std::future<Error> same =
      std::async(std::launch::async, [&] { return mgr_->Play(Context(), 5, "mg-5", ""); });
  const bool same_returned = same.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(same_returned) << "the play waited for the uninstall";
  if (same_returned) {
    EXPECT_FALSE(same.get());
  }
  EXPECT_EQ(Launches().size(), 1u);
  std::future<Error> other =
      std::async(std::launch::async, [&] { return mgr_->Play(Context(), 69, "mg-69", ""); });
  const bool other_returned = other.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(other_returned) << "the play of another game waited for the uninstall";
  if (other_returned) {
    EXPECT_FALSE(other.get());
  }
  EXPECT_EQ(Stored(69), kPlaying);
  // The uninstall then gives up on the stop as before; a play left waiting
  // by the old code is let go by it.
  clock_.Advance(kStopBeforeUninstall);
  json r = uninstall.get();
  EXPECT_EQ(r["error_message"], "timeout waiting miniapp to stop: app_id=5") << r.dump();
}

// A launch does not depend on its caller's context: a caller that gives up
// once the game runs (a navigation whose runtime call was cancelled) leaves
// it running and tracked.
TEST_F(MinigameManagerTest, AGameKeepsRunningWhenItsCallersContextEnds) {
  Script({{"on_start", "playing"}});
  ASSERT_EQ(Compose(5, "mg-5")["code"], 0);
  auto [ctx, cancel] = context::WithCancel(Context());
  ASSERT_FALSE(mgr_->Play(ctx, 5, "mg-5", ""));
  cancel();
  const Launch l = WaitLaunch(1);
  // The runtime reports after its stream was accepted, well after the end of
  // the caller's context.
  ASSERT_TRUE(WaitEvent(l.pid, "lifecycle playing 0"));
  EXPECT_EQ(::kill(-l.pgid, 0), 0);
  EXPECT_EQ(mgr_->TrackedCount(), 1u);
  EXPECT_TRUE(mgr_->IsTrackedProcess(l.pid));
  EXPECT_EQ(Stored(5), kPlaying);
}

TEST_F(MinigameManagerTest, StopAnythingRefusesLaterPlaysAndTheStartUpResetPushesNothing) {
  // A stored PLAYING game (an earlier run's) is READY_TO_PLAY after the reset.
  ASSERT_EQ(Compose(5, "mg-5")["code"], 0);
  {
    Result<records::game_repo::MiniappGamePtr> p = store_->GetMiniapp(5);
    ASSERT_TRUE(p);
    (*p)->SetStatus(m::Game_Status_PLAYING);
    ASSERT_FALSE(store_->SaveMiniapp({*p}));
  }
  const std::size_t pushes = Pushes(5).size();
  mgr_->ResetStatus(10s);
  EXPECT_EQ(Stored(5), kReady);
  EXPECT_EQ(Pushes(5).size(), pushes);
  EXPECT_FALSE(mgr_->StopAnything(Context()));
  json r = Play(5);
  EXPECT_EQ(r["error_message"], "miniapp_gamemgr is stopping") << r.dump();
  EXPECT_TRUE(Launches().empty());
}

TEST_F(MinigameManagerTest, UploadEventsGoToTheirSinkOnlyForATrustedCaller) {
  Client untrusted = Dial();
  auto upload = [](Client& c, int sink, int n) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    pb::MiniGameUploadEventsRequest r;
    r.set_sink(static_cast<pb::MiniGameEventSink>(sink));
    for (int i = 0; i < n; ++i) {
      (*r.add_events()->mutable_fields())["action"] = "e" + std::to_string(i);
    }
    r.add_events();  // no fields
    pb::MiniGameUploadEventsResponse a;
    return c.stub->UploadEvents(&ctx, r, &a);
  };
  grpc::Status st = upload(untrusted, 1, 2);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(apm_.empty() && track_.empty());
  }
  Client mine = Dial();
  ASSERT_FALSE(Watch(mine, *minigame_stream::AuthToken()));
  struct Case {
    int sink;
    int n;
  };
  for (Case c : {Case{1, 3}, Case{0, 2}, Case{7, 1}}) ASSERT_TRUE(upload(mine, c.sink, c.n).ok());
  std::lock_guard lock(mu_);
  ASSERT_EQ(apm_.size(), 4u);
  EXPECT_EQ(apm_[0].at("action"), "e0");
  EXPECT_EQ(apm_[2].at("action"), "e2");
  EXPECT_TRUE(apm_[3].empty());
  ASSERT_EQ(track_.size(), 5u);
  EXPECT_EQ(track_[0].at("action"), "e0");
  EXPECT_EQ(track_[3].at("action"), "e0");
  Close(mine);
}

TEST_F(MinigameManagerTest, TheCloudShortcutKeepsItsIconThenFails) {
  auto icons =
      server_stand_in::ServerStandIn::Start(server_stand_in::ServerStandIn::Options{.tls = false});
  ASSERT_NE(icons, nullptr);
  icons->Handle("GET", "/icon.png", [](const server_stand_in::RecordedRequest&) {
    return server_stand_in::Answer(200, "PNGDATA", "image/png");
  });
  json r = Post("/gamemgr/add-desktop-shortcut", {{"app_id", 9},
                                                  {"game_type", "game_type_cloud"},
                                                  {"name", "Cloud 9"},
                                                  {"icon_url", icons->BaseURL() + "/icon.png"}});
  EXPECT_EQ(r["error_message"], "not supported on this platform") << r.dump();
  const std::string icon = dir_ + "/data/support/cloud/9/icon.ico";
  EXPECT_EQ(ReadAll(icon), "PNGDATA");
  struct stat st {};
  ASSERT_EQ(::stat(icon.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(cloud_gamemgr::AddDesktopShortcut(Context(), 9, "", "", false).message(),
            "empty shortcut name (app_id=9)");
  EXPECT_EQ(cloud_gamemgr::AddDesktopShortcut(Context(), 9, "", "", true).message(),
            "not supported on this platform");
  icons->Stop();
}

TEST_F(MinigameManagerTest, UninstallStopsAPlayingGameWaitsForItAndRemovesEverything) {
  Script({{"on_start", "playing"}});
  ASSERT_EQ(Compose(5, "mg-5")["code"], 0);
  std::ofstream(InstallDir(5) + "/game.js") << "x";
  ASSERT_EQ(Play(5)["code"], 0);
  const Launch l = WaitLaunch(1);
  ASSERT_TRUE(WaitEvent(l.pid, "lifecycle playing 0"));
  json r = Compose(5, "mg-5", "uninstall");
  ASSERT_EQ(r["code"], 0) << r.dump();
  // The runtime was asked and its "stopped" came before the removal.
  EXPECT_NE(Events(l.pid).find("command stop_game 5\nlifecycle stopped 0\n"), std::string::npos)
      << Events(l.pid);
  EXPECT_FALSE(fs::exists(InstallDir(5)));
  EXPECT_TRUE(Quarantined().empty());
  EXPECT_TRUE(WaitPush(5, kReady, kNI));
  Result<std::optional<PendingDeletion>> pending = GetPendingDeletion(db_.get(), 5);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);
  // A pure mini game is gone from the store; a second uninstall finds nothing.
  r = Compose(5, "mg-5", "uninstall");
  EXPECT_EQ(r["error_message"], "not found") << r.dump();
  // Not installed on disk at all: no record, still the push.
  ASSERT_EQ(Compose(6, "mg-6")["code"], 0);
  fs::remove_all(InstallDir(6));
  ASSERT_EQ(Compose(6, "mg-6", "uninstall")["code"], 0);
  EXPECT_TRUE(WaitPush(6, kReady, kNI));
}

// A pending deletion read back from the database names a folder to delete:
// a value of another type, null, a number that does not fit (a negative or
// fractional id) or a cut-off text is refused as undecodable, never thrown
// nor converted; missing members read as empty.
TEST(PendingDeletionRecordTest, AStoredValueDecodesOnlyWithMembersOfTheirOwnTypes) {
  const fs::path dir = fs::temp_directory_path() / ("lumora-pending-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  core::boltdb::Db db;
  ASSERT_FALSE(core::boltdb::InitDatabase(db, (dir / "lumora.db").string()));
  struct Case {
    std::string text;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {R"({"app_id":5,"install_dir":"/m/5","quarantined_install_dir":"/m/.q5",)"
       R"("created_at_unix_nano":-1})",
       true},
      {"{}", true},
      {R"({"app_id":"5"})", false},
      {R"({"app_id":-5})", false},
      {R"({"app_id":5.5})", false},
      {R"({"app_id":null})", false},
      {R"({"install_dir":7})", false},
      {R"({"install_dir":null})", false},
      {R"({"quarantined_install_dir":[]})", false},
      {R"({"created_at_unix_nano":"1"})", false},
      {R"({"created_at_unix_nano":18446744073709551615})", false},
      {R"({"app_id":5,"install_dir":"/m)", false},
      {R"({"install_dir":")" + std::string(10 << 20, 'd') + R"("})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    ASSERT_FALSE(db.Update([&](core::boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(core::boltdb::Bucket main, tx.GetBucket("main"));
      ASSIGN_OR_RETURN(core::boltdb::Bucket b, main.CreateBucketIfNotExists("miniapp_tracking"));
      return b.Put(std::string(kPendingDeletionPrefix) + "5", c.text);
    }));
    Result<std::optional<PendingDeletion>> got = GetPendingDeletion(&db, 5);
    EXPECT_EQ(got.has_value(), c.decodes);
    if (!got) {
      EXPECT_EQ(got.error().message().rfind("pending miniapp install dir deletion: ", 0), 0u)
          << got.error().message();
    }
    Result<std::vector<PendingDeletion>> all = ListPendingDeletions(&db);
    EXPECT_EQ(all.has_value(), c.decodes);
  }
  ASSERT_FALSE(db.Close());
  fs::remove_all(dir);
}

TEST_F(MinigameManagerTest, AFailedSaveOfTheUninstallPutsTheDirectoryAndTheRecordBack) {
  ASSERT_EQ(Compose(5, "mg-5")["code"], 0);
  std::ofstream(InstallDir(5) + "/game.js") << "x";
  fail_uninstall_save_.store(true);
  json r = Compose(5, "mg-5", "uninstall");
  EXPECT_EQ(r["error_message"], "disk on fire") << r.dump();
  EXPECT_EQ(ReadAll(InstallDir(5) + "/game.js"), "x");
  EXPECT_TRUE(Quarantined().empty());
  Result<std::optional<PendingDeletion>> pending = GetPendingDeletion(db_.get(), 5);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);
  Result<records::game_repo::MiniappGamePtr> p = store_->GetMiniapp(5);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->MiniappId(), "mg-5");
  EXPECT_EQ((*p)->InstallDisk(), "/");
  EXPECT_EQ((*p)->Status(), kReady);
  EXPECT_EQ(Pushes(5).size(), 1u);
  fail_uninstall_save_.store(false);
  ASSERT_EQ(Compose(5, "mg-5", "uninstall")["code"], 0);
  EXPECT_FALSE(fs::exists(InstallDir(5)));
}

// The record is stored as uninstalled before the quarantined directory is
// removed: a removal that fails does not fail the uninstall; its pending
// record stays and the next start-up reset finishes it.
TEST_F(MinigameManagerTest, AFailedFinalRemovalStillUninstallsAndTheNextResetRemovesTheFolder) {
  ASSERT_EQ(Compose(5, "mg-5")["code"], 0);
  std::ofstream(InstallDir(5) + "/game.js") << "x";
  fail_removal_.store(true);
  json r = Compose(5, "mg-5", "uninstall");
  EXPECT_EQ(r["code"], 0) << r.dump();
  EXPECT_TRUE(WaitPush(5, kReady, kNI));
  EXPECT_FALSE(fs::exists(InstallDir(5)));
  Result<std::optional<PendingDeletion>> pending = GetPendingDeletion(db_.get(), 5);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(*pending);
  EXPECT_EQ((*pending)->InstallDir, InstallDir(5));
  const std::string quarantined = (*pending)->QuarantinedInstallDir;
  EXPECT_EQ(ReadAll(quarantined + "/game.js"), "x");
  EXPECT_EQ(Quarantined().size(), 1u);
  EXPECT_EQ(Stored(5), kNI);

  fail_removal_.store(false);
  mgr_->ResetStatus(10s);
  ASSERT_TRUE(Eventually([&] { return !fs::exists(quarantined); }));
  ASSERT_TRUE(Eventually([&] {
    Result<std::optional<PendingDeletion>> p = GetPendingDeletion(db_.get(), 5);
    return p && !*p;
  }));
  EXPECT_TRUE(Quarantined().empty());
}

TEST_F(MinigameManagerTest, TheStartUpFinishesInterruptedDeletionsAndRemovesOnlyQuarantinedDirs) {
  const std::string root = dir_ + "/data/miniapp";
  // An uninstall cut off after its record; one cut off before it; a record
  // that names a directory outside the mini-app directory.
  const std::string recorded = root + "/.7.deleting-1700000000000000000-0";
  const std::string orphan = root + "/.8.deleting-1700000000000000001-3";
  const std::string outside = dir_ + "/keep/.9.deleting-1-0";
  const std::string misnamed = root + "/9";
  for (const std::string& d : {recorded, orphan, outside, misnamed}) {
    fs::create_directories(d + "/sub");
    std::ofstream(d + "/sub/f") << "data";
  }
  ASSERT_FALSE(SavePendingDeletion(db_.get(), {7, root + "/7", recorded, 0}));
  ASSERT_FALSE(SavePendingDeletion(db_.get(), {9, root + "/9", outside, 0}));
  ASSERT_FALSE(SavePendingDeletion(db_.get(), {10, root + "/10", misnamed, 0}));
  Result<std::vector<PendingDeletion>> listed = ListPendingDeletions(db_.get());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  // In key order.
  EXPECT_EQ((*listed)[0].AppID, 10u);
  EXPECT_EQ((*listed)[1].QuarantinedInstallDir, recorded);
  EXPECT_EQ((*listed)[2].AppID, 9u);
  mgr_->ResetStatus(10s);
  ASSERT_TRUE(Eventually([&] {
    Result<std::vector<PendingDeletion>> left = ListPendingDeletions(db_.get());
    return left && left->empty() && !fs::exists(orphan);
  }));
  EXPECT_FALSE(fs::exists(recorded));
  EXPECT_TRUE(fs::exists(outside + "/sub/f"));
  EXPECT_TRUE(fs::exists(misnamed + "/sub/f"));
}

TEST_F(MinigameManagerTest, ADebugRunStartsTheRuntimeInDebugModeAndASecondRunEndsTheFirst) {
  Script({{"connect", "0"}, {"wait_file", "end-debug"}});
  const json params = {{"project_id", "p 1"},
                       {"game", "p 1"},
                       {"petrel", 1},
                       {"miniapp_id", "mg-d"},
                       {"tag", "test"},
                       {"SDK", "Lumora"},
                       {"game_url", "https://vantor-debug.lumora.cn/src/p%201/"}};
  const std::string link =
      "lumora://www.lumora.cn/miniapp-debug?id=mg-d&type=debug"
      "&engine_type=sce&launch_params=" +
      debuglaunch::EncodeURIComponent(params.dump());
  // The route asks the runtime service, as the application does: a READY
  // runtime whose marker says it supports debug runs (a runtime without it is
  // reinstalled first; the service's own tests show that).
  scoped_env::ScopedEnv home("HOME", dir_);
  records::instant_games_runtime_repo::Runtime& runtime =
      records::instant_games_runtime_repo::Get();
  runtime.SetStatus(m::InstantGamesRuntime_Status_READY);
  const fs::path marker = fs::path(runtime.RuntimeDir()) / "Lumora Vorariz Orave.app" / "Contents" /
                          "Resources" / "vantor-debug-protocol";
  fs::create_directories(marker.parent_path());
  std::ofstream(marker) << "1\n";
  // A refused link is logged with the mini-game id it names, once the id
  // is known.
  struct Refused {
    std::string url, miniapp_id;
  };
  const std::vector<Refused> refused = {
      {link + "&id=again", ""},
      {"lumora://www.lumora.cn/miniapp-debug?id=mg-d&type=debug&engine_type=other"
       "&launch_params=%7B%7D",
       "mg-d"},
  };
  for (const Refused& c : refused) {
    log_capture::ScopedCapture log("api.http.gamemgr");
    json r = Post("/gamemgr/play-debug", {{"url", c.url}});
    EXPECT_EQ(r["error_message"], "测试链接无效") << r.dump();
    std::vector<std::string> ids;
    for (const logging::Log& rec : log->Records()) {
      if (rec.message != "invalid test link") continue;
      auto it = rec.fields.find("miniapp_id");
      ids.push_back(it == rec.fields.end() ? "<none>" : std::get<std::string>(it->second));
    }
    EXPECT_EQ(ids, std::vector<std::string>{c.miniapp_id}) << c.url;
  }

  json r = Post("/gamemgr/play-debug", {{"url", link}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  const Launch first = WaitLaunch(1);
  ASSERT_EQ(first.args.size(), 9u);
  const std::string game_path = dir_ + "/caches/vantor-debug/" + core::digest::Sha256Hex("mg-d");
  EXPECT_EQ(first.args[0], "--app-id=0");
  EXPECT_EQ(first.args[1], "--miniapp-id=mg-d");
  EXPECT_EQ(first.args[2], "--game-path=" + game_path);
  ASSERT_EQ(first.args[3].size(), std::string("--session-id=").size() + 32);
  EXPECT_EQ(first.args[4], "--env=debug");
  EXPECT_NE(first.args[5].find(R"("start_env_type":"debug")"), std::string::npos);
  ASSERT_EQ(first.args[6].rfind("--vantor-debug-file=" + dir_ + "/tmp/lumora-vantor-debug-", 0), 0u)
      << first.args[6];
  const std::string launch_file = first.args[6].substr(std::string("--vantor-debug-file=").size());
  EXPECT_EQ(ReadAll(launch_file), params.dump());
  struct stat st {};
  ASSERT_EQ(::stat(launch_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The debug game path and the folder it makes for it are private.
  for (const std::string& d : {game_path, dir_ + "/caches/vantor-debug"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_EQ(first.args[7], "--user-id=42");
  EXPECT_TRUE(mgr_->HasRunningMiniapps());
  EXPECT_TRUE(Pushes(0).empty());

  // A second run of the same mini game ends the first (and its files).
  ASSERT_EQ(Post("/gamemgr/play-debug", {{"url", link}})["code"], 0);
  const Launch second = WaitLaunch(2);
  EXPECT_TRUE(GroupGone(first.pgid));
  EXPECT_FALSE(fs::exists(fs::path(launch_file).parent_path()));
  ASSERT_EQ(second.args.size(), 9u);
  EXPECT_NE(second.args[3], first.args[3]);
  EXPECT_EQ(second.args[2], first.args[2]);
  // Its end removes its directory and its entry.
  const std::string second_file = second.args[6].substr(std::string("--vantor-debug-file=").size());
  std::ofstream(exe_dir_ / "end-debug") << "";
  ASSERT_TRUE(Eventually([&] { return !mgr_->HasRunningMiniapps(); }));
  EXPECT_FALSE(fs::exists(fs::path(second_file).parent_path()));
  records::instant_games_runtime_repo::internal::ResetForTesting();
}

class MinigameManagerNoConnect : public MinigameManagerTest {
 protected:
  MinigameManagerNoConnect() : MinigameManagerTest(true) {}
};

TEST_F(MinigameManagerNoConnect, ARuntimeThatNeverConnectsIsWaitedForThenItsExitEndsTheGame) {
  Script({{"connect", "0"}, {"wait_file", "release"}});
  ASSERT_EQ(Compose(5, "mg-5")["code"], 0);
  log_capture::ScopedCapture log("miniapp_gamemgr");
  auto play = std::async(std::launch::async, [&] { return Play(5); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));
  clock_.Advance(kStreamWait);
  json r = play.get();
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(log->Count("WARN minigame stream connection timeout, proceeding anyway"), 1u);
  const Launch l = WaitLaunch(1);
  EXPECT_EQ(Stored(5), kPlaying);
  std::ofstream(exe_dir_ / "release") << "";
  ASSERT_TRUE(Eventually([&] { return Stored(5) == kReady; }));
  EXPECT_TRUE(GroupGone(l.pgid));
  EXPECT_TRUE(WaitPush(5, kPlaying, kReady));
}

}  // namespace
}  // namespace lumora::minigame::miniapp_gamemgr
