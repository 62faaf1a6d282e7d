// The local-target routes through the user-interface server of this process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/clock/clock.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "core/tasks/tasks.h"
#include "gamemgr/gamemgr/local_bundle.h"
#include "gamemgr/gamemgr/local_candidates.h"
#include "gamemgr/handlers/handlers.h"
#include "platform/bundle/testing/bundle_fixture.h"
#include "testing/uds_http/uds_http.h"
#include "testing/ui_routes/ui_routes.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::gamemgr::handlers {
namespace {

namespace fs = std::filesystem;
namespace bt = platform::bundle::testing;
namespace lumpc_http = ui_api::lumpc_http;
using json = nlohmann::json;

// Runs the real service on sockets in a temporary folder. The icon cache and the applications
// folder are redirected into that folder too, so a listing sees the bundles a test has made and
// not the programs installed on the machine.
class LocalTargetRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Global().SetLevel(logging::Level::kError);
    char tmpl[] = "/tmp/gamemgr_local_targets_XXXXXX";
    // mkdtemp replaces the X characters in `tmpl` itself, so the array has to be writable.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The answers are compared with paths built from dir_. Were /tmp a symbolic link, an
    // unresolved dir_ could differ from a resolved path in the answer.
    dir_ = fs::canonical(tmpl).string();
    fs::create_directories(dir_ + "/Applications");
    ASSERT_FALSE(ui_.Open(dir_));
    sock_ = ui_.HTTPPath();
    ASSERT_FALSE(Install());
    internal::BundleHooks bh;
    bh.icon_cache_root = [this] { return dir_ + "/caches/local_game_icons"; };
    gamemgr::internal::SetBundleHooks(bh);
    gamemgr::internal::CandidateHooks ch;
    ch.applications_roots = [this] { return std::vector<std::string>{dir_ + "/Applications"}; };
    // The tests here do not advance this clock, so the cached candidate list does not grow old by
    // itself.
    ch.clock = &clock_;
    gamemgr::internal::SetCandidateHooks(ch);
    // The cache belongs to the process and could still hold a list from an earlier test.
    gamemgr::internal::ResetCandidateCache();
  }
  // The server closes first so that no new request arrives, then running tasks finish. Only then
  // are the hooks cleared, because they capture `this`, and the folder removed.
  void TearDown() override {
    ui_.Close();
    EXPECT_TRUE(tasks::WaitForIdle(std::chrono::seconds(60)));
    (void)lumpc_http::SetServiceImpl(kServiceName, nullptr);
    gamemgr::internal::SetBundleHooks({});
    gamemgr::internal::SetCandidateHooks({});
    gamemgr::internal::ResetCandidateCache();
    fs::remove_all(dir_);
  }

  // A refused request also arrives with HTTP status 200, since its error travels in the "code"
  // field of the body. Parsing without exceptions turns a malformed body into a discarded value,
  // which fails the is_object check instead of throwing.
  json Call(const std::string& verb, const std::string& target, const std::string& body = "") {
    uds_http::Reply r = uds_http::Call(sock_, verb, target, body);
    EXPECT_EQ(r.status, 200) << target;
    json j = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.body;
    return j;
  }
  // Code 0 is expected even for a bad path, because the verdict is part of the data.
  json Validate(const std::string& path) {
    json reply = Call("POST", "/gamemgr/validate-local-pc-game-executable",
                      json{{"executable_path", path}}.dump());
    EXPECT_EQ(reply["code"], 0) << reply.dump();
    return reply["data"];
  }

  std::string dir_;
  std::string sock_;
  ui_routes::UISockets ui_;
  core::clock::ManualClock clock_;
};

TEST_F(LocalTargetRoutesTest, ValidationAnswersTheRecordFieldByField) {
  EXPECT_EQ(Validate("")["reason"], "本地游戏启动目标路径为空");
  // With the slash the path has 2049 characters, and it is refused for its length before anyone
  // looks for the file.
  EXPECT_EQ(Validate("/" + std::string(2048, 'a'))["reason"],
            "本地游戏启动目标路径过长或格式不正确");
  EXPECT_EQ(Validate("/x/LUMORA.app")["reason"], "不能选择 Lumora 自身程序");
  EXPECT_EQ(Validate(dir_ + "/none.exe")["reason"], "未找到本地游戏主程序，请重新选择文件");
  EXPECT_EQ(Validate("//srv/g")["reason"], "请选择本地磁盘中的游戏启动目标，暂不支持网络路径");
  bt::BundleLayout broken;
  // The Info.plist names a program that the bundle does not contain, so the folder looks like an
  // application but cannot be started.
  broken.extra_strings = {{"CFBundleExecutable", "Missing"}};
  ASSERT_FALSE(bt::MakeBundle(dir_ + "/Broken.app", broken));
  EXPECT_EQ(Validate(dir_ + "/Broken.app")["reason"], "当前应用程序不完整，请重新选择 .app");

  // A doubtful name does not make a file invalid: `valid` and `suspicious` are both true, and
  // `reason` holds a request to confirm instead of a refusal.
  std::ofstream(dir_ + "/crashhandler") << "x";
  const json v = Validate(dir_ + "/crashhandler");
  EXPECT_EQ(v["valid"], true);
  EXPECT_EQ(v["exists"], true);
  EXPECT_EQ(v["type"], "file");
  EXPECT_EQ(v["suspicious"], true);
  EXPECT_EQ(v["reason"], "该文件可能不是游戏主程序，请确认后继续。");
  EXPECT_EQ(v["name"], "crashhandler");
  EXPECT_EQ(v["executable_path"], dir_ + "/crashhandler");
  EXPECT_EQ(v["install_dir"], dir_);
  EXPECT_EQ(v["match_names"], json::array({"crashhandler"}));
}

TEST_F(LocalTargetRoutesTest, CandidatesComeFromTheApplicationsFolders) {
  // Three complete bundles differ in name alone, and one of them comes back: the Steam client and
  // the uninstaller are left out.
  for (const char* name : {"Steam.app", "Foo.app", "uninstall.app"}) {
    bt::BundleLayout layout;
    layout.executable = "Game";
    layout.extra_strings = {{"CFBundleExecutable", "Game"}};
    ASSERT_FALSE(bt::MakeBundle(dir_ + "/Applications/" + name, layout));
  }
  const json reply = Call("GET", "/gamemgr/local-pc-game-executable-candidates?refresh=true");
  ASSERT_EQ(reply["code"], 0) << reply.dump();
  const json& list = reply["data"]["candidates"];
  ASSERT_EQ(list.size(), 1u) << reply.dump();
  EXPECT_EQ(list[0]["name"], "Foo");
  EXPECT_EQ(list[0]["type"], "macos-app");
  EXPECT_EQ(list[0]["sources"], json::array({"applications"}));
  EXPECT_EQ(list[0]["executable_path"], dir_ + "/Applications/Foo.app");

  fs::remove_all(dir_ + "/Applications/Foo.app");
  // The bundle is gone from the disk, yet the listing without refresh still has one entry, which
  // shows that it came from the cache.
  const json cached = Call("GET", "/gamemgr/local-pc-game-executable-candidates");
  EXPECT_EQ(cached["data"]["candidates"].size(), 1u);
  const json fresh = Call("GET", "/gamemgr/local-pc-game-executable-candidates?refresh=true");
  // No candidates are answered as an empty array, not as null or a missing field.
  EXPECT_EQ(fresh["data"]["candidates"], json::array());
}

}  // namespace
}  // namespace lumora::gamemgr::handlers
