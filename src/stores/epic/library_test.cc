// The Epic library: manifests under a HOME of the test's own, the recording
// opener for every launcher link, sleepers running from install folders, and
// a driven clock.

#include "stores/epic/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "stores/epic/internal/epic_internal.h"
#include "testing/log_capture/log_capture.h"

#include "platform/execx/testing/recording_opener.h"
#include "stores/epic/testing/fixture.h"

namespace lumora::stores::epic {
namespace {

using namespace std::chrono_literals;
using platform::execx::testing::RecordingOpener;
using testing::EpicFixture;
namespace fs = std::filesystem;

// Runs a real Library against manifests written under the test's own home, with launcher links,
// revealed folders, launcher status and time replaced by members of this fixture. A test writes
// its manifests, calls Make, then reads the outcome through Get or StatusOf and through what the
// two openers recorded. The callbacks given to the library capture this fixture and the library
// borrows clock_, so a library must not outlive the test that made it. Scans are spaced on clock_,
// so a changed manifest shows only after the clock is advanced or a new library is built.
class EpicLibraryTest : public EpicFixture {
 protected:
  void SetUp() override {
    EpicFixture::SetUp();
    InstallLauncher();
    // This is the library's default manifest folder under the home directory. Make leaves
    // manifest_dirs unset, so the default lookup is exercised too and finds what the tests write
    // here.
    manifests_ = home_ + "/Library/Application Support/Epic/EpicGamesLauncher/Data/Manifests";
    fs::create_directories(manifests_);
  }
  void TearDown() override {
    // Sleepers are real processes and a failed ASSERT returns from a test early, so they are ended
    // here rather than in the tests. SIGKILL cannot be caught or ignored, and it is sent before
    // the base class tears down.
    for (auto& c : sleepers_) c->Signal(SIGKILL);
    sleepers_.clear();
    EpicFixture::TearDown();
  }

  // A library with the recording opener, the given launcher status and the
  // test's clock; every other part is the real one.
  std::unique_ptr<Library> Make(InstallViaCDPFunc install = nullptr) {
    LibraryOptions o;
    // Setting open_url also switches off the default launcher start and the process-wide install
    // flow. Make() without an argument therefore gives a library that has no DevTools flow at all.
    o.open_url = [this](std::string_view t) { return opener_.OpenPath(t); };
    o.open_path = [this](std::string_view t) { return folders_.OpenPath(t); };
    o.client_status = [this]() -> Result<ClientStatus> {
      std::lock_guard lock(mu_);
      status_calls_++;
      if (!status_sequence_.empty()) {
        ClientStatus s = status_sequence_.front();
        if (status_sequence_.size() > 1) status_sequence_.erase(status_sequence_.begin());
        return s;
      }
      // Read at the time of each call, so a test changes the launcher's state for an existing
      // library by assigning status_ between two calls.
      return status_;
    };
    // Hands the games back unchanged, so that listings depend on the manifests and processes alone
    // and not on pages of a launcher.
    o.supplement_progress = [](std::vector<Game> g) { return g; };
    o.open_downloads_cdp = [this](int port) {
      std::lock_guard lock(mu_);
      cdp_download_ports_.push_back(port);
      return Error();
    };
    o.install_cdp = std::move(install);
    // The library keeps a plain pointer to the fixture's clock; advancing clock_ is what lets
    // scans fall due and "playing" marks run out.
    o.clock = &clock_;
    return std::make_unique<Library>(std::move(o));
  }

  static std::string Manifest(const std::string& ns, const std::string& cat, const std::string& art,
                              const std::string& location, bool incomplete = false,
                              const std::string& app_name = "") {
    // Built as JSON and dumped, so quotes or backslashes in a path are escaped properly. With an
    // empty art the library falls back to AppName for the artifact, which is how a test reaches
    // that branch.
    nlohmann::json j = {{"CatalogNamespace", ns},      {"CatalogItemId", cat},
                        {"ArtifactId", art},           {"AppName", app_name},
                        {"InstallLocation", location}, {"bIsIncompleteInstall", incomplete},
                        {"DisplayName", "ignored"}};
    return j.dump();
  }
  std::string Dir(const std::string& name) {
    const std::string d = dir_ / ("games/" + name);
    // The folder has to exist: a finished manifest whose install folder is missing is not listed.
    // The returned path is also what tests compare install folders with.
    fs::create_directories(d);
    return d;
  }
  static void SetMTime(const std::string& path, std::int64_t sec) {
    // Access and modification time both become exactly `sec` seconds after the epoch, with zero
    // nanoseconds, so two files given the same value tie exactly. ASSERT_EQ needs a void function,
    // and its failure ends this helper but not the calling test.
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  // A sleeper started from `dir`.
  subprocess::Child& RunFrom(const std::string& dir) {
    const std::string exe = dir + "/game-bin";
    PlaceSleeper(exe);
    // The vector holds pointers, so the reference returned here stays valid when a later sleeper
    // makes the vector grow. Names follow the count: "game0", then "game1".
    sleepers_.push_back(std::make_unique<subprocess::Child>(
        subprocess::Child::Start({exe}, {}, dir, "game" + std::to_string(sleepers_.size()))));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(sleepers_.back()->Started());
    return *sleepers_.back();
  }
  static std::string StatusOf(Library& lib, const std::string& ns) {
    // Goes through Get, so asking for a status may itself scan or read manifests again, depending
    // on clock_. Errors and a missing app become strings too, which lets tests compare one value;
    // only the first app of the namespace is looked at.
    auto g = lib.Get(ns);
    if (!g) return "error: " + g.error().message();
    if (g->Apps.empty()) return "absent";
    return g->Apps.front().Status;
  }

  std::string manifests_;
  // Two recorders keep launcher links apart from revealed folders, so a test can show that one was
  // used and the other was not.
  RecordingOpener opener_, folders_;
  core::clock::ManualClock clock_{true};
  std::mutex mu_;
  ClientStatus status_{std::string(kClientRunning), 0};
  std::vector<ClientStatus> status_sequence_;
  int status_calls_ = 0;
  std::vector<int> cdp_download_ports_;
  std::vector<std::unique_ptr<subprocess::Child>> sleepers_;
};

TEST_F(EpicLibraryTest, ManifestsAreGroupedByNamespaceAndTheUnfinishedOneWins) {
  const std::string a = Dir("a"), b = Dir("b"), c = Dir("c");
  Write(manifests_ + "/1.item", Manifest("NsOne", "cat1", "art1", a));
  // Covers three rules at once: the extension matches in any case, a namespace groups regardless
  // of case, and an empty ArtifactId gives way to AppName.
  Write(manifests_ + "/2.ITEM", Manifest("nsone", "cat2", "", b, false, "FromAppName"));
  // The same app as 1.item, unfinished, older and in Pending: it wins.
  Write(manifests_ + "/Pending/0.item", Manifest("nsone", "CAT1", "ART1", c, true));
  // Second 1000 after the epoch is far older than the freshly written 1.item, so a choice by
  // modification time would pick the wrong manifest.
  SetMTime(manifests_ + "/Pending/0.item", 1000);
  // Not listed: a blank install location, a directory named like a manifest,
  // another extension, a finished app whose folder is gone, a blank namespace.
  Write(manifests_ + "/3.item", Manifest("nstwo", "cat", "art", "   "));
  fs::create_directories(manifests_ + "/x.item");
  Write(manifests_ + "/x.item/inner.item", Manifest("nsthree", "cat", "art", a));
  Write(manifests_ + "/4.json", Manifest("nsfour", "cat", "art", a));
  Write(manifests_ + "/5.item", Manifest("nsfive", "cat", "art", dir_ / "gone"));
  Write(manifests_ + "/6.item", Manifest(" ", "cat", "art", a));
  Write(manifests_ + "/7.item", "{not json");
  // The location cleans to "games/x.ITEM", which does not exist, so this finished app is dropped.
  // Its ending must not get it treated as a manifest path.
  Write(manifests_ + "/8.item", Manifest("nssix", "cat", "art", dir_ / "games/a/../x.ITEM"));

  auto lib = Make();
  auto games = lib->ListLocal();
  ASSERT_TRUE(games) << games.error().message();
  ASSERT_EQ(games->size(), 1u);
  const Game& g = (*games)[0];
  ASSERT_EQ(g.Apps.size(), 2u);
  // The record keeps the winning manifest's spelling, "CAT1" from Pending, while the order follows
  // the lower-cased key: cat1 comes before cat2.
  EXPECT_EQ(g.Apps[0].Ref.CatalogItemID, "CAT1");
  EXPECT_EQ(g.Apps[0].Status, kAppInstalling);
  EXPECT_EQ(g.Apps[0].DebugInstallDir(), c);
  EXPECT_EQ(g.Apps[1].Ref.ArtifactID, "FromAppName");
  EXPECT_EQ(g.Apps[1].Status, kAppInstalled);
  EXPECT_EQ(g.Namespace, "nsone");  // as its first app (by key) spells it

  auto got = lib->Get(" NSONE ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Namespace, "nsone");
  EXPECT_EQ(got->Apps.size(), 2u);
  // An unknown namespace is a success with no apps and is answered as the caller spelled it; only
  // a blank one is an error.
  auto gone = lib->Get("NsFive");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Namespace, "NsFive");
  EXPECT_TRUE(gone->Apps.empty());
  EXPECT_EQ(lib->Get("  ").error().message(), "empty Epic namespace");

  // Answers from the last listing, so it relies on the calls above. Blanks around the ids are
  // trimmed, and the app no manifest names is left out instead of getting an empty name.
  auto names = lib->DebugLocalAppNames({{" nsone", "cat2 ", "FromAppName"}, {"x", "y", "z"}});
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].Ref.Namespace, "nsone");
  EXPECT_EQ(names[0].Name, "FromAppName");
}

// Files of the launcher's folders that are not what it writes there: a FIFO
// (an open that waits for a writer for ever), a 64 MiB manifest. Each is
// skipped with a WARN naming it; the list answers with the sound manifests,
// and so does every later call. A manifest that is a link is read where it
// leads.
TEST_F(EpicLibraryTest, FifosHugeFilesAndLinksAreSkippedAndTheListAnswers) {
  const std::string a = Dir("a"), b = Dir("b");
  Write(manifests_ + "/1.item", Manifest("nsone", "cat", "art", a));
  Write(dir_ / "elsewhere.item", Manifest("nstwo", "cat", "art", b));
  fs::create_symlink(dir_ / "elsewhere.item", manifests_ + "/link.item");
  ASSERT_EQ(::mkfifo((manifests_ + "/fifo.item").c_str(), 0600), 0);
  Write(manifests_ + "/big.item", Manifest("nsbig", "cat", "art", a));
  // Growing the file keeps the manifest text at its start and fills the rest with zero bytes, up
  // to 67,108,864 in all. No disk space for them need be written.
  fs::resize_file(manifests_ + "/big.item", std::uint64_t{64} << 20);
  const std::string ini =
      home_ +
      "/Library/Application Support/Epic/EpicGamesLauncher/Saved/Config/MacEditor/"
      "GameUserSettings.ini";
  fs::create_directories(fs::path(ini).parent_path());
  ASSERT_EQ(::mkfifo(ini.c_str(), 0600), 0);

  log_capture::ScopedCapture log("filex");
  auto lib = Make();
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    // Runs on a thread of its own so that a blocking open is noticed. The 60 s limit is real time
    // and has nothing to do with clock_.
    auto listed = std::async(std::launch::async, [&] { return lib->ListLocal(); });
    ASSERT_EQ(listed.wait_for(60s), std::future_status::ready) << "the list hangs";
    auto games = listed.get();
    ASSERT_TRUE(games) << games.error().message();
    ASSERT_EQ(games->size(), 2u);
    EXPECT_EQ((*games)[0].Namespace, "nsone");
    EXPECT_EQ((*games)[1].Namespace, "nstwo");
    // Far beyond the 10 s between scans, so the second round scans the folders again and meets the
    // FIFO and the large file once more.
    clock_.Advance(1h);
  }
  auto account =
      std::async(std::launch::async, [&] { return internal::ReadConfiguredAccount(ini); });
  ASSERT_EQ(account.wait_for(60s), std::future_status::ready) << "the settings read hangs";
  EXPECT_FALSE(account.get());
  for (const std::string skipped : {"/fifo.item", "/big.item", "/GameUserSettings.ini"}) {
    bool named = false;
    for (const logging::Log& r : log->Records()) {
      auto path = r.fields.find("path");
      // Each record for the file assigns `named` anew, so the last one decides; it must be a
      // warning with exactly this message. std::get throws if a "path" field is not a string.
      if (path != r.fields.end() && std::get<std::string>(path->second).ends_with(skipped)) {
        named = r.level == logging::Level::kWarn && r.message == "skipped file";
      }
    }
    EXPECT_TRUE(named) << skipped;
  }
}

TEST_F(EpicLibraryTest, OfTwoFinishedManifestsTheLaterWinsAndOnEqualTimesTheLaterPath) {
  const std::string a = Dir("a"), b = Dir("b"), c = Dir("c");
  Write(manifests_ + "/1.item", Manifest("ns", "cat", "art", a));
  Write(manifests_ + "/2.item", Manifest("ns", "cat", "art", b));
  // 1.item is newer (2000 against 1000) but has the earlier path, so its win can only come from
  // the time.
  SetMTime(manifests_ + "/1.item", 2000);
  SetMTime(manifests_ + "/2.item", 1000);
  {
    auto lib = Make();
    auto g = lib->Get("ns");
    ASSERT_TRUE(g);
    ASSERT_EQ(g->Apps.size(), 1u);
    EXPECT_EQ(g->Apps[0].DebugInstallDir(), a);
  }
  // Both files now carry 2000, leaving the path to decide: "2.item" sorts after "1.item". The new
  // library below is needed because the clock has not moved, and the old one would not scan again
  // yet.
  SetMTime(manifests_ + "/2.item", 2000);
  auto lib = Make();
  auto g = lib->Get("ns");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Apps[0].DebugInstallDir(), b);
}

TEST_F(EpicLibraryTest, ScansAreSpacedOnTheClockAndInstallingManifestsAreReadAgain) {
  const std::string a = Dir("a");
  Write(manifests_ + "/1.item", Manifest("ns", "cat", "art", a, true));
  auto lib = Make();
  EXPECT_EQ(StatusOf(*lib, "ns"), kAppInstalling);
  // A new manifest is not seen before the next scan, 10 s later.
  Write(manifests_ + "/2.item", Manifest("other", "cat", "art", a));
  Write(manifests_ + "/1.item", Manifest("ns", "cat", "art", a, false));
  // The library reads a file again only if its size or modification time changed. The value need
  // not be newer than before, only different.
  SetMTime(manifests_ + "/1.item", 5000);
  EXPECT_EQ(StatusOf(*lib, "other"), "absent");
  EXPECT_EQ(StatusOf(*lib, "ns"), kAppInstalling);
  // The installing app's manifest is read again after 1 s.
  clock_.Advance(1s);
  EXPECT_EQ(StatusOf(*lib, "ns"), kAppInstalled);
  EXPECT_EQ(StatusOf(*lib, "other"), "absent");
  // 1 s and 9 s make exactly 10 s since the first scan, so the folders are due and 2.item is
  // found.
  clock_.Advance(9s);
  EXPECT_EQ(StatusOf(*lib, "other"), kAppInstalled);
}

TEST_F(EpicLibraryTest, PlayOpensTheLaunchLinkAndMarksTheAppPlayingForTenSeconds) {
  Write(manifests_ + "/1.item", Manifest("ns", "cat", "art", Dir("a")));
  auto lib = Make();
  EXPECT_EQ(StatusOf(*lib, "ns"), kAppInstalled);
  ASSERT_FALSE(lib->Play({" ns", "cat", "art "}));
  EXPECT_EQ(opener_.paths(),
            (std::vector<std::string>{
                "com.epicgames.launcher://apps/ns%3Acat%3Aart?action=launch&silent=true"}));
  EXPECT_EQ(StatusOf(*lib, "ns"), kAppPlaying);
  clock_.Advance(9s);
  EXPECT_EQ(StatusOf(*lib, "ns"), kAppPlaying);
  // Now exactly 10 s after the launch: the mark no longer holds at the limit itself, while at 9 s
  // it still did.
  clock_.Advance(1s);
  EXPECT_EQ(StatusOf(*lib, "ns"), kAppInstalled);

  ASSERT_FALSE(lib->Play({"ns", "cat", "art"}));
  EXPECT_EQ(StatusOf(*lib, "ns"), kAppPlaying);
  // The ids differ from the launch in case only and must still find the mark. No process runs from
  // the folder, so clearing the mark is all that changes the status.
  ASSERT_FALSE(lib->StopContext(Context::Background(), {"NS", "CAT", "ART"}));
  EXPECT_EQ(StatusOf(*lib, "ns"), kAppInstalled);

  EXPECT_EQ(lib->Play({"ns", " ", "art"}).message(), "empty Epic catalog item ID");
  // An app that no manifest names is only unmarked.
  EXPECT_FALSE(lib->StopContext(Context::Background(), {"x", "y", "z"}));
}

TEST_F(EpicLibraryTest, LaunchLinkEscapesTheIdAsOneSegment) {
  // The colons joining the three ids are escaped like those inside them: "d:e" gives "d%3Ae"
  // between two joining "%3A". Slash, question mark, space, semicolon and comma are escaped as
  // well, while $&+=@~ stay as they are.
  EXPECT_EQ(
      EpicAppURL({"a/b?c", "d:e", "f g;h,i$&+=@~"}, "installer", false),
      "com.epicgames.launcher://apps/a%2Fb%3Fc%3Ad%3Ae%3Af%20g%3Bh%2Ci$&+=@~?action=installer");
}

TEST_F(EpicLibraryTest, SchemeChecks) {
  auto lib = Make();
  EXPECT_EQ(lib->OpenScheme("steam://x").message(), "unsupported Epic URL scheme \"steam\"");
  EXPECT_EQ(lib->OpenScheme("://x").message(),
            "invalid Epic URL scheme: parse ://x: missing protocol scheme");
  status_ = {std::string(kClientNotInstalled), 0};
  EXPECT_TRUE(lib->OpenScheme(" COM.EPICGAMES.LAUNCHER://store ") == ErrClientNotInstalled);
  status_ = {std::string(kClientRunning), 0};
  EXPECT_FALSE(lib->OpenScheme(" COM.EPICGAMES.LAUNCHER://store "));
  // Only the last call got through to the opener. Blanks were trimmed, but the scheme, though
  // matched in any case, is passed on as written.
  EXPECT_EQ(opener_.paths(), (std::vector<std::string>{"COM.EPICGAMES.LAUNCHER://store"}));
}

TEST_F(EpicLibraryTest, WithoutTheLauncher) {
  fs::remove_all(apps_ + "/Epic Games Launcher.app");
  // Whether the launcher is installed is cached for 10 s, so an earlier answer could otherwise
  // survive the removal. status_ still says running, which means the refusals below come from the
  // installation check.
  internal::ResetCachesForTesting();
  Write(manifests_ + "/1.item", Manifest("ns", "cat", "art", Dir("a")));
  auto lib = Make();
  auto games = lib->List();
  ASSERT_TRUE(games);
  EXPECT_TRUE(games->empty());
  EXPECT_TRUE(lib->Get("ns").error() == ErrClientNotInstalled);
  EXPECT_TRUE(lib->Play({"ns", "cat", "art"}) == ErrClientNotInstalled);
  EXPECT_TRUE(lib->StopContext(Context::Background(), {"ns", "cat", "art"}) ==
              ErrClientNotInstalled);
  InstallResult r = lib->InstallWithOptionsContext(Context::Background(), {"ns", "cat", "art"}, {});
  EXPECT_EQ(r.Route, kRouteUnknown);
  EXPECT_TRUE(r.Err == ErrClientNotInstalled);
  EXPECT_TRUE(opener_.paths().empty());
}

TEST_F(EpicLibraryTest, InstallWithoutDevToolsOpensTheInstallerLink) {
  auto lib = Make();
  InstallResult r = lib->InstallWithOptionsContext(Context::Background(), {"ns", "cat", "art"}, {});
  EXPECT_EQ(r.Route, kRouteSchema);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(
      opener_.paths(),
      (std::vector<std::string>{"com.epicgames.launcher://apps/ns%3Acat%3Aart?action=installer"}));
  InstallResult bad = lib->InstallWithOptionsContext(Context::Background(), {"", "c", "a"}, {});
  EXPECT_EQ(bad.Route, kRouteUnknown);
  EXPECT_EQ(bad.Err.message(), "empty Epic namespace");
}

TEST_F(EpicLibraryTest, DevToolsRoutes) {
  std::vector<LibraryInstallOptions> seen;
  Error flow_error;
  // flow_error is captured by reference, so assigning it changes the result of the next install on
  // the same library. Options are copied into `seen` for checking after the call.
  auto lib = Make([&](const Context&, const AppRef&, const LibraryInstallOptions& o) {
    seen.push_back(o);
    return flow_error;
  });
  const AppRef ref{"ns", "cat", "art"};
  // Success: route "cdp"; the flow got the library's own opener.
  InstallResult ok = lib->InstallWithOptionsContext(Context::Background(), ref, {.DriveKey = "d"});
  EXPECT_EQ(ok.Route, kRouteCDP);
  EXPECT_FALSE(ok.Err);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].DriveKey, "d");
  ASSERT_TRUE(seen[0].OpenURL);
  // The refusal shows that the flow was given the checked opener: the raw recorder has no part in
  // it, as its empty list confirms.
  EXPECT_EQ(seen[0].OpenURL("steam://x").message(), "unsupported Epic URL scheme \"steam\"");
  EXPECT_TRUE(opener_.paths().empty());

  // A failure with AutoInstall: "unknown" with the error, nothing opened.
  flow_error = errors::New("cdp broke");
  InstallResult autoi =
      lib->InstallWithOptionsContext(Context::Background(), ref, {.AutoInstall = true});
  EXPECT_EQ(autoi.Route, kRouteUnknown);
  EXPECT_EQ(autoi.Err.message(), "cdp broke");
  EXPECT_TRUE(opener_.paths().empty());

  // Without AutoInstall: the launcher is woken, then the installer link opened.
  InstallResult woke = lib->InstallWithOptionsContext(Context::Background(), ref, {});
  EXPECT_EQ(woke.Route, kRouteSchema);
  EXPECT_FALSE(woke.Err);
  EXPECT_EQ(opener_.paths(), (std::vector<std::string>{
                                 "com.epicgames.launcher://store/library",
                                 "com.epicgames.launcher://apps/ns%3Acat%3Aart?action=installer"}));

  // A wake that the flow already made is not repeated; a launcher that does
  // not come up within 15 s (on the clock) leaves it at "wake_only".
  flow_error = errors::Wrap(ErrEpicLibraryWakeSucceeded, "flow");
  status_ = {std::string(kClientNotRunning), 0};
  const auto before = clock_.Now();
  InstallResult wake_only = lib->InstallWithOptionsContext(Context::Background(), ref, {});
  EXPECT_EQ(wake_only.Route, kRouteWakeOnly);
  EXPECT_FALSE(wake_only.Err);
  EXPECT_GE(clock_.Now() - before, 15s);
  // The two links are those of the previous install; this one added neither a wake nor an
  // installer link.
  EXPECT_EQ(opener_.paths().size(), 2u);
}

TEST_F(EpicLibraryTest, OpenDownloads) {
  auto lib = Make();
  // Running without a DevTools port: the library page only.
  ASSERT_FALSE(lib->OpenDownloads());
  EXPECT_EQ(opener_.paths(), (std::vector<std::string>{"com.epicgames.launcher://store/library"}));
  EXPECT_TRUE(cdp_download_ports_.empty());
  // Still not running after the link: the download-page opener is called
  // with port 0.
  status_ = {std::string(kClientNotRunning), 0};
  ASSERT_FALSE(lib->OpenDownloads());
  EXPECT_EQ(cdp_download_ports_, std::vector<int>{0});
  // With a port: the download manager is opened in the pages.
  status_ = {std::string(kClientRunning), 9333};
  ASSERT_FALSE(lib->OpenDownloads());
  // Ports pile up over the whole test, so each comparison also contains the earlier calls; the new
  // entry is the last one.
  EXPECT_EQ(cdp_download_ports_, (std::vector<int>{0, 9333}));
  status_ = {std::string(kClientUnknown), 0};
  ASSERT_FALSE(lib->OpenDownloads());
  EXPECT_EQ(cdp_download_ports_, (std::vector<int>{0, 9333, 0}));
}

TEST_F(EpicLibraryTest, OpenFolder) {
  const std::string a = Dir("a");
  // The trailing slash must be gone from the revealed path, which shows that the location is
  // cleaned before use.
  Write(manifests_ + "/1.item", Manifest("ns", "cat", "art", a + "/"));
  Write(manifests_ + "/2.item", Manifest("busy", "cat", "art", a, true));
  auto lib = Make();
  ASSERT_FALSE(lib->OpenFolderForNamespace(" NS "));
  EXPECT_EQ(folders_.paths(), std::vector<std::string>{a});
  // The folder exists, but the app is still installing, and only an installed app's folder is
  // revealed.
  EXPECT_TRUE(lib->OpenFolderForNamespace("busy") == ErrGameNotInstalled);
  EXPECT_EQ(lib->OpenFolderForNamespace("none").message(), "Epic game is not installed");
  EXPECT_EQ(lib->OpenFolderForNamespace(" ").message(), "empty Epic namespace");
}

TEST_F(EpicLibraryTest, ARelativeInstallLocationIsNeverHandedToTheOpener) {
  // A folder that exists relative to the working directory, named like an
  // option of the opener.
  const std::string name = "-a lumora-epic-" + std::to_string(::getpid());
  // The folder really exists under the working directory, so the app is listed as installed and
  // the refusals below are due to the relative path alone. The process id in its name keeps
  // parallel runs apart.
  fs::create_directories(fs::current_path() / name);
  Write(manifests_ + "/1.item", Manifest("ns", "cat", "art", name));
  auto lib = Make();
  EXPECT_EQ(StatusOf(*lib, "ns"), kAppInstalled);
  EXPECT_TRUE(lib->OpenFolderForNamespace("ns") == ErrGameNotInstalled);
  EXPECT_TRUE(folders_.paths().empty());
  Error err = lib->StopContext(Context::Background(), {"ns", "cat", "art"});
  EXPECT_TRUE(errors::Is(err, platform::processwatch::ErrUnsafeDirectory)) << err.message();
  // This folder lies in the working directory and not under dir_, so the test removes it itself.
  fs::remove_all(fs::current_path() / name);
}

TEST_F(EpicLibraryTest, AProcessFromTheInstallFolderReadsPlayingAndStopEndsIt) {
  const std::string real = Dir("real");
  const std::string link = dir_ / "games/link";
  fs::create_directory_symlink(real, link);
  // The manifest names the folder through a link and with extra elements.
  Write(manifests_ + "/1.item", Manifest("ns", "cat", "art", " " + link + "/sub/.. "));
  fs::create_directories(real + "/sub");
  auto lib = Make();
  EXPECT_EQ(StatusOf(*lib, "ns"), kAppInstalled);
  subprocess::Child& game = RunFrom(real);
  // Play was never called, so "playing" can only come from the process. It runs from the real
  // folder while the manifest goes through the link, hence a match needs the link resolved.
  // Process start takes real time, so this polls for up to 20 s.
  ASSERT_TRUE(subprocess::WaitUntil([&] { return StatusOf(*lib, "ns") == kAppPlaying; }, 20s));
  ASSERT_FALSE(lib->StopContext(Context::Background(), {"ns", "cat", "art"}));
  EXPECT_TRUE(game.Wait(20s).has_value() || !game.Running());
  EXPECT_EQ(StatusOf(*lib, "ns"), kAppInstalled);
}

TEST_F(EpicLibraryTest, AnUnsafeInstallFolderIsNeverMatchedNorStopped) {
  // The home folder itself (the sleeper runs from a folder inside it).
  const std::string inside = home_ + "/Games";
  fs::create_directories(inside);
  fs::create_directory_symlink(home_, dir_ / "homelink");
  Write(manifests_ + "/1.item", Manifest("ns", "cat", "art", home_));
  Write(manifests_ + "/2.item", Manifest("viaLink", "cat", "art", dir_ / "homelink"));
  Write(manifests_ + "/3.item", Manifest("root", "cat", "art", "/"));
  Write(manifests_ + "/4.item", Manifest("rel", "cat", "art", "relative/dir"));
  subprocess::Child& game = RunFrom(inside);
  auto lib = Make();
  // A listing runs the process check; the game is found running from the
  // folder inside, so the check had the process list.
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] {
        // Waits until the process check itself reports the sleeper. Otherwise "installed" below
        // might only mean that the process had not shown up yet.
        auto found = platform::processwatch::DefaultDirectoryManager().RunningInDirectories(
            Context::Background(), {inside});
        return found && (*found)[inside];
      },
      20s));
  // The sleeper runs below the home folder and below the root, so matching any of these three
  // locations against processes would turn the status into "playing".
  EXPECT_EQ(StatusOf(*lib, "ns"), kAppInstalled);
  EXPECT_EQ(StatusOf(*lib, "viaLink"), kAppInstalled);
  EXPECT_EQ(StatusOf(*lib, "root"), kAppInstalled);
  for (const char* ns : {"ns", "viaLink", "root"}) {
    Error err = lib->StopContext(Context::Background(), {ns, "cat", "art"});
    EXPECT_TRUE(errors::Is(err, platform::processwatch::ErrUnsafeDirectory)) << ns << err.message();
  }
  // Had one of the three stops acted on its folder, the sleeper would have been ended with it. It
  // is left running for TearDown to end.
  EXPECT_TRUE(game.Running());
}

}  // namespace
}  // namespace lumora::stores::epic
