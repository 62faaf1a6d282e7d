// Mini games through the application's own wiring, in this process: the
// process-wide database file, settings, game store, push hub, command stream
// and mini-game manager, the runtime gRPC server as start-up builds it (served
// on the mini-game socket by a test acceptor), the runtime stand-in at the
// ExePath of a READY runtime record, start-up's status reset, the account
// checks start-up installs and the shutdown's "miniapp_gamemgr" step. That
// wiring is made once per process, as the product's start-up makes it, and
// its stop is for good: each run of the case is a child process of its own.
#include <grpcpp/server.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "accounts/accounts/accounts.h"
#include "apis/lumpc/m/lumpc.pb.h"
#include "app/lumsdk_wiring.h"
#include "app/seams.h"
#include "app/shutdown.h"
#include "core/boltdb/boltdb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/tasks/handover.h"
#include "gamemgr/pcgamemgr/testing/recording_conn.h"
#include "lumsdk/lumsdk_grpc/reactors.h"
#include "minigame/miniapp_gamemgr/miniapp_gamemgr.h"
#include "minigame/minigame_grpc/minigame_grpc.h"
#include "minigame/minigame_stream/minigame_stream.h"
#include "records/game_repo/store.h"
#include "records/instant_games_runtime_repo/instant_games_runtime_repo.h"
#include "settings/settings/settings.h"
#include "testing/minigame_runtime_stand_in/serve.h"
#include "testing/subprocess/subprocess.h"
#include "ui_api/ws/hub.h"

namespace lumora::app {
namespace {

namespace fs = std::filesystem;
namespace m = apis::lumpc::m;
using namespace std::chrono_literals;

template <typename F>
bool Eventually(F&& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int LaunchedPid(const fs::path& dir, std::size_t n) {
  std::vector<std::pair<fs::file_time_type, std::string>> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("launch-", 0) == 0 && name.find(".tmp") == std::string::npos) {
      files.emplace_back(e.last_write_time(), name);
    }
  }
  if (files.size() < n) return 0;
  std::sort(files.begin(), files.end());
  return std::stoi(files[n - 1].second.substr(7));
}

bool GroupGone(int pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

constexpr char kChildVar[] = "LUMORA_MINIGAME_APP_CHILD";

TEST(MinigameApp, StartUpRepairsAPlayAccountsSeeItAndTheStopStepEndsIt) {
  subprocess::TempDir dir;
  subprocess::Child c = subprocess::Child::SelfTest(
      "MinigameAppChild.StartUpRepairsAPlayAccountsSeeItAndTheStopStepEndsIt",
      {std::string(kChildVar) + "=run"}, dir.path(), "wiring");
  ASSERT_TRUE(c.Started());
  const std::optional<int> status = c.Wait(240s);
  EXPECT_EQ(status, 0) << c.Out() << c.Err();
  EXPECT_NE(c.Out().find("[  PASSED  ] 1 test"), std::string::npos) << c.Out();
}

TEST(MinigameAppChild, StartUpRepairsAPlayAccountsSeeItAndTheStopStepEndsIt) {
  if (!subprocess::IsChildCase(kChildVar, "run")) GTEST_SKIP() << "runs as a child of MinigameApp";
  char tmpl[] = "/tmp/minigame-app-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string home = fs::canonical(tmpl).string();
  ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
  buildinfo::BuildInfo b = buildinfo::Get();
  b.region = "global";  // single-account: the user id is setting 300
  buildinfo::testing::ScopedBuildInfo build(b);
  fs::create_directories(home + "/db");
  ASSERT_FALSE(core::boltdb::InitDatabase(core::boltdb::Handle(), home + "/db/lumora.db"));
  settings::Init();
  settings::Default().WaitRestored();
  auto conn = std::make_shared<gamemgr::pcgamemgr::testing::RecordingConn>();
  ui_api::ws::DefaultHub().AddConn(conn);

  // An earlier run left a mini game PLAYING.
  records::game_repo::Store& store = records::game_repo::DefaultStore();
  {
    Result<records::game_repo::MiniappGamePtr> p = store.GetOrCreateMiniapp(3);
    ASSERT_TRUE(p);
    (*p)->SetMiniappId("mg-3");
    (*p)->SetInstallDisk("/");
    (*p)->SetStatus(m::Game_Status_PLAYING);
    ASSERT_FALSE(store.SaveMiniapp({*p}));
  }
  auto stored = [&] {
    Result<records::game_repo::MiniappGamePtr> p = store.GetMiniapp(3);
    return p ? (*p)->Status() : m::Game_Status_NOT_INSTALLED;
  };
  Seams().ResetMiniappStatus(1s);
  EXPECT_EQ(stored(), m::Game_Status_READY_TO_PLAY);
  EXPECT_TRUE(conn->StatusPushes().empty());

  // The runtime: installed and READY, the stand-in at its ExePath.
  records::instant_games_runtime_repo::Runtime& rt = records::instant_games_runtime_repo::Get();
  rt.SetStatus(records::instant_games_runtime_repo::RuntimeStatus(1));
  const fs::path exe = rt.ExePath();
  fs::create_directories(exe.parent_path());
  fs::copy_file(LUMORA_RUNTIME_STAND_IN, exe);
  ::chmod(exe.c_str(), 0755);
  fs::create_directories(home + "/ipc");
  core::ipc::SetSocketDir(home + "/ipc");
  std::unique_ptr<grpc::Server> server = minigame::minigame_grpc::New();
  ASSERT_NE(server, nullptr);
  auto serve = minigame_serve::SocketServer::Start(server.get(), core::ipc::kLumMiniGame_gRPC);
  ASSERT_TRUE(serve);
  auto script = [&](const std::string& more) {
    std::ofstream(exe.parent_path() / "stand_in.script")
        << "socket=" << (*serve)->path() << "\non_start=playing\n"
        << more;
  };
  minigame::miniapp_gamemgr::Manager& mgr = minigame::miniapp_gamemgr::Default();
  minigame::minigame_stream::CommandStream& stream = minigame::minigame_stream::Default();

  // While a mini game plays, no account may switch; a runtime that ignores
  // stop_game is killed by StopAllAndWait.
  WireGameSdk();
  EXPECT_FALSE(accounts::HasAccountSwitchBlockingGames());
  script("on_stop=ignore\n");
  ASSERT_FALSE(mgr.Play(Context(), 3, "", ""));
  ASSERT_TRUE(Eventually([&] { return stream.IsConnected(); }));
  const int first = LaunchedPid(exe.parent_path(), 1);
  ASSERT_NE(first, 0);
  EXPECT_TRUE(accounts::HasAccountSwitchBlockingGames());
  EXPECT_FALSE(mgr.StopAllAndWait(1s));
  EXPECT_TRUE(GroupGone(first));
  EXPECT_NE(ReadAll(exe.parent_path() / ("events-" + std::to_string(first) + ".txt"))
                .find("command stop_game 3\n"),
            std::string::npos);
  ASSERT_TRUE(Eventually([&] { return !stream.IsConnected(); }));

  // The shutdown's step sends stop_game; the runtime's "stopped" ends the
  // game, and later plays are refused.
  script("");
  ASSERT_FALSE(mgr.Play(Context(), 3, "", ""));
  ASSERT_TRUE(
      Eventually([&] { return stream.IsConnected() && stored() == m::Game_Status_PLAYING; }));
  EXPECT_TRUE(accounts::HasAccountSwitchBlockingGames());
  bool ran = false;
  for (const internal::StopStep& s : internal::StopSteps(
           nullptr, [] { return Error(); }, std::make_shared<Seams>())) {
    if (s.name != "miniapp_gamemgr") continue;
    EXPECT_FALSE(s.run());
    ran = true;
  }
  EXPECT_TRUE(ran);
  ASSERT_TRUE(Eventually([&] { return stored() == m::Game_Status_READY_TO_PLAY; }));
  Error err = mgr.Play(Context(), 3, "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "miniapp_gamemgr is stopping");
  ASSERT_TRUE(Eventually([&] { return !stream.IsConnected() && mgr.TrackedCount() == 0; }));
  EXPECT_FALSE(accounts::HasAccountSwitchBlockingGames());

  (*serve)->Stop();
  // The calls' ends come before the server's (lumsdk/lumsdk_grpc/reactors.h).
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  core::tasks::TakeOver(lumsdk::lumsdk_grpc::CallsEnded());
  server.reset();
  ui_api::ws::DefaultHub().ClearConn(conn);
  (void)conn->Close();
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace lumora::app
