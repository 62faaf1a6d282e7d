// The Epic game manager against a stand-in launcher (and the launcher driver
// with a recording opener, and over the launcher's manifests under a HOME of
// the test's own), a real game store on a database file, the platform's
// stand-in server and a driven clock.
#include "stores/epic_gamemgr/epic_gamemgr.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/boltdb/boltdb.h"
#include "platform/appinstalled/appinstalled.h"
#include "platform/execx/testing/recording_opener.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/test_support.h"
#include "stores/epic_gamemgr/testing/fake_driver.h"
#include "stores/mapping_refresh/testing/manager_fixture.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::stores::epic_gamemgr {
namespace {

using namespace std::chrono_literals;
using server_stand_in::Envelope;
using server_stand_in::RecordedRequest;
using testing::FakeDriver;
using testing::GameOf;

constexpr std::string_view kPath = "/pc-game/v1/epic-app-ids";

std::vector<std::string> Namespaces(const RecordedRequest& r) {
  std::vector<std::string> out;
  auto form = r.Form();
  for (const std::string& v : form["epic_namespaces"]) {
    std::size_t at = 0;
    while (true) {
      std::size_t comma = v.find(',', at);
      out.push_back(v.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  return out;
}

std::string MappingsJSON(const std::vector<std::pair<std::string, std::uint64_t>>& m) {
  nlohmann::json j;
  j["mappings"] = nlohmann::json::array();
  for (const auto& [ns, app] : m)
    j["mappings"].push_back({{"epic_namespace", ns}, {"app_id", app}});
  return j.dump();
}

class EpicGamemgrTest : public mapping_refresh::testing::ManagerFixture {
 protected:
  EpicGamemgrTest() : ManagerFixture("lumora-epic-gamemgr") {}
  void SetUp() override {
    OpenStore();
    if (HasFatalFailure()) return;
    service_ = Make(&driver_);
  }
  void TearDown() override {
    cancel_();
    service_.reset();
  }
  std::unique_ptr<Service> Make(Driver* d) {
    Options o;
    o.driver = d;
    o.store = store_.get();
    o.clock = &clock_;
    o.mark_played = RecordPlayed();
    return std::make_unique<Service>(std::move(o));
  }
  std::vector<RecordedRequest> Asked() { return platform_.server().RequestsTo(kPath); }
  std::string Bound(std::uint64_t app) {
    auto g = store_->Get(app);
    return g ? (*g)->EpicNamespace() : "";
  }

  FakeDriver driver_;
  std::unique_ptr<Service> service_;
  std::pair<Context, core::context::CancelFunc> stop_ = core::context::WithCancel(Context());
  core::context::CancelFunc cancel_ = stop_.second;
};

// 250 unbound namespaces: requests of 100, 100 and 50; the second fails and
// only its namespaces cool down. Two namespaces that differ only in case or
// blanks make one look-up.
TEST_F(EpicGamemgrTest, BatchesAndOneLookUpPerNormalisedNamespace) {
  std::vector<epic::Game> games;
  for (int i = 0; i < 250; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "ns%03d", i);
    games.push_back(GameOf(name));
  }
  games.push_back(GameOf("  NS000 "));
  games.push_back(GameOf("Ns001"));
  driver_.SetGames(games);
  FailSecondBatch(kPath, [](const RecordedRequest& r) {
    std::vector<std::pair<std::string, std::uint64_t>> m;
    for (const std::string& ns : Namespaces(r))
      m.emplace_back(ns, 1000 + std::stoull(ns.substr(2)));
    return MappingsJSON(m);
  });

  Error err = service_->RefreshMappings(Context());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("batch two failed"), std::string::npos) << err.message();
  const auto asked = Asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(Namespaces(asked[0]).size(), 100u);
  EXPECT_EQ(Namespaces(asked[1]).size(), 100u);
  EXPECT_EQ(Namespaces(asked[2]).size(), 50u);
  EXPECT_EQ(Namespaces(asked[0])[0], "ns000");
  EXPECT_EQ(Bound(1000), "ns000");
  EXPECT_EQ(Bound(1249), "ns249");
  EXPECT_EQ(Bound(1150), "");

  clock_.Advance(299s);
  EXPECT_FALSE(service_->RefreshMappings(Context()));
  EXPECT_EQ(Asked().size(), 3u);
  clock_.Advance(1s);
  EXPECT_FALSE(service_->RefreshMappings(Context()));
  ASSERT_EQ(Asked().size(), 4u);
  EXPECT_EQ(Namespaces(Asked()[3]).front(), "ns100");
  EXPECT_EQ(Bound(1150), "ns150");
}

// Two namespaces for one app: the first by normalised order binds, the other
// is logged as conflicting; the launcher gone: every binding goes.
TEST_F(EpicGamemgrTest, ConflictThenLauncherGoneRemovesBindings) {
  log_capture::ScopedCapture log("service.epic_gamemgr");
  driver_.SetGames({GameOf("beta"), GameOf("Alpha")});
  platform_.server().Reply("POST", std::string(kPath),
                           {200, Envelope(MappingsJSON({{"beta", 7}, {"Alpha", 7}}))});
  EXPECT_FALSE(service_->RefreshMappings(Context()));
  EXPECT_EQ(Bound(7), "Alpha");
  EXPECT_EQ(log->Count("WARN skip conflicting Epic namespace mapping"), 1u);

  ASSERT_NO_FATAL_FAILURE(SaveGame(8, 440, "gamma"));
  driver_.SetStatus("not_installed");
  EXPECT_FALSE(service_->RefreshMappings(Context()));
  EXPECT_FALSE(store_->Get(7).has_value());
  ASSERT_TRUE(store_->Get(8).has_value());
  EXPECT_EQ(Bound(8), "");
  EXPECT_EQ((*store_->Get(8))->SteamAppID(), 440u);
}

// Route "wake_only" keeps the 10 s period; "cdp" refreshes at once and then
// every 1 s.
TEST_F(EpicGamemgrTest, OnlyCdpAndSchemaInstallsGoFast) {
  service_->StartRefreshMonitor(stop_.first);
  mapping_refresh::Schedule& s = service_->schedule();
  ASSERT_TRUE(s.WaitIdle(0, 60000ms));
  driver_.SetRoute("wake_only");
  InstallResult r = service_->Install({"ns", "cat", "art"}, {});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.route, "wake_only");
  ASSERT_TRUE(s.WaitIdle(0, 60000ms));
  EXPECT_EQ(s.Refreshes(), 0u);
  EXPECT_EQ(*s.WaitingUntil() - clock_.Now(), 10s);

  driver_.SetRoute("cdp");
  ASSERT_FALSE(service_->Install({"ns", "cat", "art"}, {true}).err);
  ASSERT_TRUE(s.WaitIdle(1, 60000ms));
  EXPECT_EQ(*s.WaitingUntil() - clock_.Now(), 1s);
  clock_.Advance(20s);
  ASSERT_TRUE(s.WaitIdle(2, 60000ms));
  EXPECT_EQ(*s.WaitingUntil() - clock_.Now(), 10s);
  EXPECT_EQ(driver_.Calls(),
            (std::vector<std::string>{"install ns:cat:art", "install+restart ns:cat:art"}));
}

// The initial mapping at start-up: bound before ResetStatus returns.
TEST_F(EpicGamemgrTest, InitialMappingBindsBeforeTheWaitEnds) {
  driver_.SetGames({GameOf("fn")});
  platform_.server().Reply("POST", std::string(kPath), {200, Envelope(MappingsJSON({{"FN", 9}}))});
  EXPECT_FALSE(service_->WaitInitial(Context()));
  service_->ResetStatus(60s);
  EXPECT_EQ(Bound(9), "FN");
  EXPECT_FALSE(service_->WaitInitial(Context()));
}

// An initial refresh slower than its wait is cancelled when the wait ends;
// the namespaces it was asking for cool down.
TEST_F(EpicGamemgrTest, SlowInitialRefreshIsCancelledAndCoolsDown) {
  log_capture::ScopedCapture log("service.epic_gamemgr");
  driver_.SetGames({GameOf("slow")});
  std::atomic<int> asked{0};
  mapping_refresh::Signal entered;
  Options o;
  o.driver = &driver_;
  o.store = store_.get();
  o.clock = &clock_;
  o.lookup = [&](const Context& ctx, const std::vector<std::string>&) {
    ++asked;
    entered.Raise();
    ctx.Wait();
    return Result<std::vector<AppIDMapping>>(Fail(ctx.Err()));
  };
  o.mark_played = [](std::string_view, std::string_view) {};
  auto service = std::make_unique<Service>(std::move(o));
  std::thread reset([&] { service->ResetStatus(1s); });
  ASSERT_TRUE(entered.Wait(Context()));
  ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));
  clock_.Advance(1s);
  reset.join();
  EXPECT_EQ(log->Count("WARN initial Epic namespace refresh incomplete"), 1u);
  EXPECT_FALSE(service->WaitInitial(Context()));
  // A refresh now either shares the cancelled look-up or finds the namespace
  // cooling down: it never asks again.
  (void)service->RefreshMappings(Context());
  clock_.Advance(299s);
  (void)service->RefreshMappings(Context());
  EXPECT_EQ(asked, 1);
  service.reset();
}

// References reach the launcher link escaped part by part, a ":" inside a
// part included; empty parts are refused.
TEST_F(EpicGamemgrTest, LauncherLinksEscapeEachPart) {
  platform::execx::testing::RecordingOpener opener;
  auto launcher = NewLauncherDriver(&opener, [] {
    return Result<epic::ClientStatus>(epic::ClientStatus{"running", 0});
  });
  auto service = Make(launcher.get());
  ASSERT_FALSE(service->Play({"a/b?c#d%e", "cat/..", "art"}));
  ASSERT_EQ(opener.paths().size(), 1u);
  EXPECT_EQ(
      opener.paths()[0],
      "com.epicgames.launcher://apps/a%2Fb%3Fc%23d%25e%3Acat%2F..%3Aart?action=launch&silent=true");
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(played_, std::vector<std::string>{"epic:a/b?c#d%e"});
  }
  ASSERT_FALSE(service->Play({"ns:x", "cat", "art"}));
  ASSERT_EQ(opener.paths().size(), 2u);
  EXPECT_EQ(opener.paths()[1],
            "com.epicgames.launcher://apps/ns%3Ax%3Acat%3Aart?action=launch&silent=true");
  EXPECT_EQ(service->Play({"ns", "cat", ""}), ErrEmptyAppRef);
  EXPECT_EQ(service->Play({"ns", "cat", " "}).message(), "empty Epic artifact ID");
  EXPECT_EQ(service->Install({}, {}).err.message(), "empty Epic namespace");
  InstallResult r = service->Install({"ns", "cat", "art"}, {});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.route, "schema");
  ASSERT_EQ(opener.paths().size(), 3u);
  EXPECT_EQ(opener.paths()[2], "com.epicgames.launcher://apps/ns%3Acat%3Aart?action=installer");
  r = service->Install({"ns", "c:a", "art"}, {});
  EXPECT_FALSE(r.err);
  ASSERT_EQ(opener.paths().size(), 4u);
  EXPECT_EQ(opener.paths()[3], "com.epicgames.launcher://apps/ns%3Ac%3Aa%3Aart?action=installer");
}

// A HOME and an Applications folder of the test's own for the launcher's
// game library.
class ScopedLauncherHome {
 public:
  explicit ScopedLauncherHome(const std::string& root) : root_(root) {
    if (const char* h = std::getenv("HOME")) saved_ = h;
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ +
                                        "/Applications/Epic Games Launcher.app/Contents/MacOS");
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    platform::appinstalled::SetApplicationsRoots(std::vector<std::string>{root_ + "/Applications"});
  }
  ~ScopedLauncherHome() {
    platform::appinstalled::SetApplicationsRoots(std::nullopt);
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::string Manifests() const {
    return root_ + "/home/Library/Application Support/Epic/EpicGamesLauncher/Data/Manifests";
  }
  // A manifest of the launcher for an app installed (or being installed) in
  // `folder`, which is created unless `missing`.
  void Manifest(const std::string& file, const std::string& ns, const std::string& cat,
                const std::string& art, const std::string& folder, bool incomplete,
                bool missing = false) const {
    if (!missing) std::filesystem::create_directories(folder);
    const std::string path = Manifests() + "/" + file;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    nlohmann::json j = {{"CatalogNamespace", ns},    {"CatalogItemId", cat},
                        {"ArtifactId", art},         {"AppName", art},
                        {"InstallLocation", folder}, {"bIsIncompleteInstall", incomplete},
                        {"DisplayName", art}};
    std::ofstream(path, std::ios::binary | std::ios::trunc) << j.dump();
  }

 private:
  std::string root_;
  std::optional<std::string> saved_;
};

// The launcher driver over the launcher's game library: the games of the
// manifests under HOME are listed (a finished install whose folder is gone is
// not), and a refresh binds their namespaces through the platform's server.
TEST_F(EpicGamemgrTest, LauncherDriverListsManifestGamesAndBindsThem) {
  ScopedLauncherHome home(dir_.Path() + "/launcher");
  const std::string games = dir_.Path() + "/launcher/games";
  home.Manifest("A1.item", "Fn ", "cat-fn", "Fortnite", games + "/Fortnite", false);
  home.Manifest("Pending/B2.item", "sugar", "cat-sugar", "Sugar", games + "/Sugar", true);
  home.Manifest("C3.item", "gone", "cat-gone", "Gone", games + "/Gone", false, true);
  auto launcher = NewLauncherDriver();
  auto service = Make(launcher.get());

  auto listed = service->ListGames(Context());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Namespace, "Fn");
  ASSERT_EQ((*listed)[0].Apps.size(), 1u);
  EXPECT_EQ((*listed)[0].Apps[0].Ref.ArtifactID, "Fortnite");
  EXPECT_EQ((*listed)[0].Apps[0].Status, "installed");
  EXPECT_EQ((*listed)[0].Apps[0].install_dir, games + "/Fortnite");
  EXPECT_EQ((*listed)[1].Namespace, "sugar");
  ASSERT_EQ((*listed)[1].Apps.size(), 1u);
  EXPECT_EQ((*listed)[1].Apps[0].Status, "installing");
  auto got = service->GetGame(Context(), " FN ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Namespace, "Fn");
  EXPECT_EQ(got->Apps.size(), 1u);

  platform_.server().Reply("POST", std::string(kPath),
                           {200, Envelope(MappingsJSON({{"Fn", 31}, {"sugar", 32}}))});
  EXPECT_FALSE(service->RefreshMappings(Context()));
  ASSERT_EQ(Asked().size(), 1u);
  EXPECT_EQ(Namespaces(Asked()[0]), (std::vector<std::string>{"Fn", "sugar"}));
  EXPECT_EQ(Bound(31), "Fn");
  EXPECT_EQ(Bound(32), "sugar");
  // Bound namespaces are not asked for again.
  EXPECT_FALSE(service->RefreshMappings(Context()));
  EXPECT_EQ(Asked().size(), 1u);
}

// Running bound games: once per app, only while an app plays.
TEST_F(EpicGamemgrTest, RunningMappedGames) {
  ASSERT_NO_FATAL_FAILURE(SaveGame(3, 0, "Fn"));
  driver_.SetGames({GameOf("fn", "playing"), GameOf("other", "playing"), GameOf("idle")});
  auto running = service_->ListRunningMappedGames(Context());
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0].app_id, 3u);
  EXPECT_EQ((*running)[0].ns, "fn");
  auto empty = service_->GetGame(Context(), "  ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Namespace.empty());
  EXPECT_EQ(service_->OpenFolder(" "), ErrEmptyNamespace);
}

}  // namespace
}  // namespace lumora::stores::epic_gamemgr
