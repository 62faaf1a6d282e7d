// The custom game profile routes through the user-interface server of this
// process, over a real database file and real image files.
#include "local_games/custom_game_profile_http/custom_game_profile_http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "core/tasks/tasks.h"
#include "local_games/custom_game_profile/custom_game_profile.h"
#include "records/custom_game_profile_repo/custom_game_profile_repo.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/test_images/test_images.h"
#include "testing/uds_http/uds_http.h"
#include "testing/ui_routes/ui_routes.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::local_games::custom_game_profile_http {
namespace {

namespace fs = std::filesystem;
namespace svc = custom_game_profile;
using json = nlohmann::json;

// Noise hardly compresses, so the PNG stays large, where a flat colour of the same size would
// shrink to very little. The fixed seed gives the same image on every run.
std::string NoisePng(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    // The unsigned product wraps modulo 2^32, which is well defined; three different bytes of the
    // state then fill the colour channels, with alpha fully opaque.
    seed = seed * 1103515245 + 12345;
    px[i] = static_cast<std::uint8_t>(seed >> 16);
    px[i + 1] = static_cast<std::uint8_t>(seed >> 8);
    px[i + 2] = static_cast<std::uint8_t>(seed >> 24);
    px[i + 3] = 255;
  }
  return test_images::Png(w, h, px);
}

class CustomGameProfileRoutesTest : public db_fixture::ProcessDbTest {
 protected:
  CustomGameProfileRoutesTest()
      : ProcessDbTest("lumora-custom-profile-http", records::custom_game_profile_repo::kBucket) {}
  void SetUp() override {
    ProcessDbTest::SetUp();
    logging::Global().SetLevel(logging::Level::kError);
    char tmpl[] = "/tmp/lumora_cgp_http_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Resolves symbolic links, such as /tmp on macOS, so that the paths compared later are real
    // ones.
    dir_ = fs::canonical(tmpl).string();
    support_ = dir_ + "/support";
    ASSERT_FALSE(ui_.Open(dir_));
    sock_ = ui_.HTTPPath();
    ASSERT_FALSE(Install());
    svc::internal::Hooks h;
    // The clock hook stays at its default, the wall clock, so these tests can only expect an
    // update time above zero.
    h.support_root = [this] { return support_; };
    svc::internal::SetHooks(h);
    svc::internal::Reset();
  }
  void TearDown() override {
    // The sockets close first so that no further request starts work; then background tasks run
    // out, and only after that are the service, the cache and the hooks taken away.
    ui_.Close();
    EXPECT_TRUE(tasks::WaitForIdle(std::chrono::seconds(60)));
    (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.custom_game_profile.CustomGameProfilemgr",
                                             nullptr);
    svc::internal::Reset();
    svc::internal::SetHooks({});
    fs::remove_all(dir_);
    ProcessDbTest::TearDown();
  }

  // Keeps the reply as text for byte-exact comparison, where Call returns it as parsed JSON.
  uds_http::Reply Raw(const std::string& verb, const std::string& target,
                      const std::string& body = "") {
    return uds_http::Call(sock_, verb, target, body);
  }
  json Call(const std::string& verb, const std::string& target, const std::string& body = "") {
    return ui_routes::CallUI(sock_, verb, target, body);
  }

  std::string dir_, support_, sock_;
  ui_routes::UISockets ui_;
};

TEST_F(CustomGameProfileRoutesTest, UnsupportedOwnersAreRefusedAndChangeNothing) {
  // The message ends after "invalid arguments", which shows that the handler refused the request:
  // the library's own refusal goes on with ": unsupported custom game profile owner".
  const std::string invalid = R"({"code":5,"error_message":"invalid arguments"})";
  EXPECT_EQ(Raw("POST", "/custom-game-profile/update",
                R"({"owner":{"type":"type_unspecified","id":"1"}})")
                .body,
            invalid);
  EXPECT_EQ(
      Raw("POST", "/custom-game-profile/update", R"({"owner":{"type":"steam","id":"1"}})").body,
      invalid);
  // Carries a real change but no owner, so the owner check has to come before the image fields are
  // applied.
  EXPECT_EQ(Raw("POST", "/custom-game-profile/update", R"({"clear_icon":true})").body, invalid);
  EXPECT_EQ(Call("GET", "/custom-game-profile/list"),
            json::parse(R"({"code":0,"data":{"profiles":[]}})"));
  // SetUp only names this directory and does not create it, so its absence shows that no refused
  // request got as far as the asset folders.
  EXPECT_FALSE(fs::exists(support_));
}

TEST_F(CustomGameProfileRoutesTest, ALargePngIconIsStoredFittedWithItsColour) {
  const std::string big = NoisePng(900, 700);
  // Guards the premise of the test: the source must exceed 524288 bytes (512 * 1024), or it would
  // not be the large icon meant here.
  ASSERT_GT(big.size(), 524288u);
  const std::string src = dir_ + "/big icon.png";
  std::ofstream(src, std::ios::binary) << big;
  const json reply =
      Call("POST", "/custom-game-profile/update",
           json{{"owner", {{"type", "app"}, {"id", "123"}}}, {"icon_source_path", src}}.dump());
  ASSERT_EQ(reply["code"], 0) << reply.dump();
  const std::string stored = support_ + "/custom_game_profiles/app/123/icon.png";
  const json& p = reply["data"]["profile"];
  EXPECT_EQ(p["icon_path"], "file://" + stored);
  EXPECT_TRUE(
      std::regex_match(p["icon_average_color"].get<std::string>(), std::regex("#[0-9A-F]{6}")))
      << p.dump();
  // The kinds that were not sent must be present as empty strings. p is const, and operator[] on a
  // const json requires the key to exist.
  for (const char* key :
       {"background_image_path", "cover_vertical_image_path", "cover_image_path",
        "background_average_color", "cover_vertical_average_color", "cover_average_color"}) {
    EXPECT_EQ(p[key], "") << key;
  }
  EXPECT_GT(p["updated_time"].get<std::uint64_t>(), 0u);
  std::ifstream in(stored, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  int w = 0, h = 0, n = 0;
  ASSERT_TRUE(test_images::Info(bytes, &w, &h, &n));
  EXPECT_LE(w, 512);
  EXPECT_LE(h, 512);
  // Together with the limits above this asks for a fit, not just any smaller size: the longer
  // side, 900, comes down to exactly 512, and 700 at the same ratio would be about 398.
  EXPECT_EQ(w, 512);
}

TEST_F(CustomGameProfileRoutesTest, ListOrdersByTypeThenIdAndReadsTheSameAfterARestart) {
  // Creates the owners in the reverse of the expected order, so insertion order cannot pass. A
  // request with nothing but an owner still stores a profile, one without images.
  for (const char* type : {"local_game", "app"}) {
    for (const char* id : {"9", "10"}) {
      const json r = Call("POST", "/custom-game-profile/update",
                          json{{"owner", {{"type", type}, {"id", id}}}}.dump());
      ASSERT_EQ(r["code"], 0) << r.dump();
    }
  }
  auto owners = [&] {
    const json list = Call("GET", "/custom-game-profile/list");
    EXPECT_EQ(list["code"], 0) << list.dump();
    std::vector<std::string> out;
    for (const json& e : list["data"]["profiles"]) {
      out.push_back(e["owner"]["type"].get<std::string>() + "/" +
                    e["owner"]["id"].get<std::string>());
      // Four paths, four colours and the update time make nine; empty values are written out too,
      // so the count holds for a profile without images.
      EXPECT_EQ(e["profile"].size(), 9u) << e.dump();
    }
    return out;
  };
  const std::vector<std::string> want = {"app/10", "app/9", "local_game/10", "local_game/9"};
  EXPECT_EQ(owners(), want);
  // Drops the cache, so that the list after the restart has to be loaded from the database again.
  svc::internal::Reset();
  Restart();
  EXPECT_EQ(owners(), want);
}

}  // namespace
}  // namespace lumora::local_games::custom_game_profile_http
