// The Launcher's "/launcher/prepare-local-file-icon" as start-up mounts it:
// the local games' icon look-up answers, so a bundle gets its converted icon.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "app/start.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "core/tasks/tasks.h"
#include "gamemgr/gamemgr/local_bundle.h"
#include "platform/bundle/testing/bundle_fixture.h"
#include "testing/uds_http/uds_http.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::app {
namespace {

namespace fs = std::filesystem;
namespace bt = platform::bundle::testing;
using json = nlohmann::json;

TEST(LauncherIcon, PrepareLocalFileIconAnswersFromTheLocalGamesLookUp) {
  logging::Global().SetLevel(logging::Level::kError);
  char tmpl[] = "/tmp/lumora_launcher_icon_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // The path is resolved because the expectations below compare whole paths, and /tmp can be a
  // symbolic link, as it is on macOS.
  const std::string dir = fs::canonical(tmpl).string();
  fs::create_directories(dir + "/ipc");
  // Set before Listen, so that the socket is created inside the test's own directory.
  core::ipc::SetSocketDir(dir + "/ipc");
  auto listener = core::ipc::Listen(core::ipc::kLumPC_HTTP);
  ASSERT_TRUE(listener.has_value());
  const std::string sock = core::ipc::SocketPath(core::ipc::kLumPC_HTTP);
  std::unique_ptr<ui_api::http_server::Server> server = ui_api::lumpc_http::New();
  // The listener moves into the thread, while server is captured by reference and so has to
  // outlive the join below.
  std::thread serving([&, l = netx::FromIPC(std::move(*listener))]() mutable {
    (void)server->Serve(std::move(l));
  });
  ASSERT_FALSE(InstallLauncherService());
  const std::string cache = dir + "/caches/local_game_icons";
  gamemgr::internal::BundleHooks hooks;
  // Captures the path by value, since the hook is stored outside this function.
  hooks.icon_cache_root = [cache] { return cache; };
  gamemgr::internal::SetBundleHooks(hooks);

  bt::BundleLayout layout;
  layout.executable = "Game";
  layout.extra_strings = {{"CFBundleExecutable", "Game"}};
  const std::string bundle = dir + "/Foo.app";
  ASSERT_FALSE(bt::MakeBundle(bundle, layout));
  ASSERT_FALSE(bt::WriteIcns(bundle + "/Contents/Resources/AppIcon.icns", 1, 2, 3));
  // Posts one path and returns its icon_path. A missing field reads as "?", which keeps it apart
  // from the empty string that the last case expects.
  auto icon = [&](const std::string& path) {
    uds_http::Reply r = uds_http::Call(sock, "POST", "/launcher/prepare-local-file-icon",
                                       json{{"source_path", path}}.dump());
    EXPECT_EQ(r.status, 200);
    json j = json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.value("code", -1), 0) << r.body;
    return j["data"].value("icon_path", std::string("?"));
  };
  // The bundle's icon is a PNG in the cache directory, named by 64 hex digits.
  EXPECT_TRUE(std::regex_match(icon(bundle), std::regex(cache + "/[0-9a-f]{64}\\.png")));
  std::ofstream(dir + "/pic.png") << "x";
  // A picture file is answered with its own path; its content here is just "x", so no conversion
  // is involved.
  EXPECT_EQ(icon(dir + "/pic.png"), dir + "/pic.png");
  EXPECT_EQ(icon("//srv/share/x.png"), "");

  (void)server->Close();
  serving.join();
  EXPECT_TRUE(tasks::WaitForIdle(std::chrono::seconds(60)));
  gamemgr::internal::SetBundleHooks({});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lumora::app
