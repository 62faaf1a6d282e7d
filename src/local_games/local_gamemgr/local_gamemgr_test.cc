// The local games library through the user-interface server of this process
// and a "/ws" client of its push channel, over a real database file, real
// image files and sleeping child processes as games. Time is driven: the
// library reads a test clock, in a fixed time zone.
#include "local_games/local_gamemgr/local_gamemgr.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "core/boltdb/boltdb.h"
#include "core/clock/clock.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "gamemgr/gamemgr/bundle_launch.h"
#include "local_games/custom_game_profile/custom_game_profile.h"
#include "platform/execx/command.h"
#include "platform/processwatch/directory.h"
#include "platform/processwatch/monitor.h"
#include "records/local_game_repo/local_game_repo.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/log_capture/log_capture.h"
#include "testing/ui_routes/ui_routes.h"
#include "ui_api/lumpc_http/lumpc_http.h"
#include "ui_api/ws/hub.h"

namespace lumora::local_games::local_gamemgr {
namespace {

namespace fs = std::filesystem;
namespace repo = records::local_game_repo;
namespace pw = platform::processwatch;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A fixed zone without daylight saving, eight hours east of UTC.
struct FixedZone {
  // A POSIX TZ offset counts westwards, so "CST-8" is UTC+8. tzset hands the value to the C
  // library.
  FixedZone() {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
};
// A namespace-scope object, so the zone is set during static initialisation and no test body
// computes a local day in the machine's own zone.
const FixedZone kZone;

// Converts a wall-clock minute of kZone to Unix seconds. struct tm counts years from 1900 and
// months from 0, so LocalTime(2026, 1, 5, 20, 0) fills in tm_year 126 and tm_mon 0 and yields
// 12:00 UTC of that day.
std::uint64_t LocalTime(int y, int mo, int d, int h, int mi) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // A negative value lets mktime work out daylight saving from the zone instead of being told.
  tm.tm_isdst = -1;
  return static_cast<std::uint64_t>(mktime(&tm));
}

// A smallest valid PNG (one opaque red pixel).
const unsigned char kRedPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
    0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x08,
    0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xdd, 0x8d,
    0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Returns the sentinel by reference, so the stop test wraps the very error object that the library
// knows.
const Error& gamemgr_mismatch() { return gamemgr::ErrMacOSAppBundleMismatch; }

// A "/ws" client of the push channel; acknowledges every push it reads.
class PushClient {
 public:
  explicit PushClient(const std::string& path) : client_(path, 60s) {}

  // The payload of the next push 302 about `id` not seen before (pushes of
  // earlier tests of this process may still be in flight); null on time-out.
  json NextStatus(const std::string& want) {
    // Pushes about other ids are read and dropped, so a later call for such an id cannot get them
    // back. Calls about one id return its pushes in the order they arrive.
    for (;;) {
      std::optional<std::string> text = client_.NextData("local_game_status_update");
      if (!text) return nullptr;
      // With exceptions switched off, malformed text becomes a discarded value; is_object is then
      // false and the loop reads on. An absent id compares as "".
      json data = json::parse(*text, nullptr, false);
      if (data.is_object() && data.value("local_game_id", "") == want) return data;
    }
  }

 private:
  ui_routes::PushClient client_;
};

// Gives each test a new folder, server, push channel and hook set, with a copied /bin/sleep as the
// game. Process listing and signals are real; the time is now_ and the refreshes are called by
// hand. The library's state is process-wide, so whatever SetUp installs, TearDown has to take out
// again before the next test.
class LocalGamemgrTest : public db_fixture::ProcessDbTest {
 protected:
  LocalGamemgrTest() : ProcessDbTest("lumora-local-gamemgr", repo::kBucket) {}

  void SetUp() override {
    ProcessDbTest::SetUp();
    logging::Global().SetLevel(logging::Level::kError);
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/lumora_lgm_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The path is made canonical because the process list is later compared with it; a symlink in
    // the temporary path could make the same file look like another one.
    dir_ = fs::canonical(tmpl).string();
    support_ = dir_ + "/support";
    // A null Error means success, so ASSERT_FALSE on a call that returns an Error asserts that it
    // worked.
    ASSERT_FALSE(ui_.Open(dir_, /*push_channel=*/true));
    sock_ = ui_.HTTPPath();
    ws_path_ = ui_.PushPath();
    ASSERT_FALSE(InstallService());

    custom_game_profile::internal::Hooks ph;
    // The profile images go under the same support folder as the library's own, so removing dir_
    // takes both.
    ph.support_root = [this] { return support_; };
    custom_game_profile::internal::SetHooks(ph);
    custom_game_profile::internal::Reset();

    // Must come before StartRuntimeMonitor, which keeps an existing monitor: without the reset, a
    // test would go on with the monitor of the test before it.
    internal::Reset();
    // Eight in the evening leaves four hours to midnight, so the tests that add only a minute or
    // two stay within one local day.
    now_.store(LocalTime(2026, 1, 5, 20, 0));
    Hooks h;
    h.now_unix = [this] { return now_.load(); };
    h.support_root = [this] { return support_; };
    h.channel_text = [] { return std::string("test-channel"); };
    // Lists the processes anew on each call, so a process killed a moment ago is missing at the
    // next refresh. A failed listing counts as an empty one.
    h.snapshot = [] {
      Result<std::vector<pw::Process>> l = pw::List(Context());
      return l ? *l : std::vector<pw::Process>{};
    };
    // Nothing to refresh, because the snapshot hook above never serves a stored list.
    h.refresh_snapshot = [](const Context&) -> Error { return nullptr; };
    // Records the id instead of opening Steam. The request is served on behalf of another thread's
    // call, so the list is written and read under mu_.
    h.uninstall_steam = [this](std::string_view id) -> Error {
      std::lock_guard lock(mu_);
      uninstalled_.emplace_back(id);
      return nullptr;
    };
    // The untouched copy lets a test change a few hooks on a copy of its own and put these back
    // afterwards.
    hooks_ = h;
    SetHooks(h);
    // The monitor without its loop: the tests refresh it themselves.
    auto [stopped, cancel] = context::WithCancel(Context());
    cancel();
    // Started although no loop is wanted, since RefreshRuntimeNow does nothing while there is no
    // monitor.
    StartRuntimeMonitor(stopped);
    ASSERT_NE(CurrentRuntimeMonitor(), nullptr);

    game_dir_ = dir_ + "/Games/Sleepy";
    fs::create_directories(game_dir_);
    exe_ = game_dir_ + "/Game.bin";
    // The copy has a path of its own, so matching by executable cannot hit another sleep on the
    // machine. The tests that play it pass "300", which keeps it alive for five minutes, well
    // beyond the one-minute waits below.
    fs::copy_file("/bin/sleep", exe_);
    fs::permissions(exe_, fs::perms::owner_all, fs::perm_options::add);
  }

  // The order matters: the processes are killed first so that exit waiters can return, then the
  // background work is awaited, and only then are the hooks dropped, because they capture this
  // fixture. The files and the database go last, when nothing uses them any more.
  void TearDown() override {
    for (int pid : children_) {
      ::kill(pid, SIGKILL);
    }
    KillGames();
    ui_.Close();
    // EXPECT and not ASSERT: a time-out is reported, but the rest of the clean-up still runs.
    EXPECT_TRUE(TasksBack());
    (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.local_gamemgr.LocalGamemgr", nullptr);
    internal::Reset();
    SetHooks({});
    custom_game_profile::internal::Reset();
    custom_game_profile::internal::SetHooks({});
    fs::remove_all(dir_);
    ProcessDbTest::TearDown();
  }

  // Sends one request over the server's socket and returns the answer as JSON. A GET never carries
  // a body; another verb without one sends "{}", so a request without fields is still valid JSON.
  json Call(const std::string& verb, const std::string& target, const std::string& body = "{}") {
    return ui_routes::CallUI(sock_, verb, target, verb == "GET" ? "" : body);
  }

  // The pids of the processes now running `exe`.
  static std::vector<int> Running(const std::string& exe) {
    std::vector<int> out;
    Result<std::vector<pw::Process>> l = pw::List(Context());
    // A failed listing returns an empty list, which callers cannot tell from "not running".
    if (!l) return out;
    for (const pw::Process& p : *l) {
      // A process may be listed without a path; it is passed over before the comparison.
      if (!p.ExecutablePath.empty() && pw::ExecutablePathsEqual(p.ExecutablePath, exe)) {
        out.push_back(p.PID);
      }
    }
    return out;
  }
  // Finds the games by path because those the library launched itself are not in children_. A test
  // without an Other.bin simply has no such process.
  void KillGames() {
    for (const std::string& exe : {exe_, game_dir_ + "/Other.bin"}) {
      for (int pid : Running(exe)) ::kill(pid, SIGKILL);
    }
  }
  // Starts `exe` as a program this test does not watch.
  int StartDetached(const std::string& exe) {
    platform::execx::Cmd cmd = platform::execx::Command(exe, {"300"});
    Result<int> pid = cmd.StartDetachedWithPid();
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().message());
    // A failed start must not put 0 into children_: kill with pid 0 signals the caller's whole
    // process group, which would end the test run.
    if (!pid) return 0;
    children_.push_back(*pid);
    return *pid;
  }
  // Waits until `exe` runs (or stops running): the listing shows it.
  static bool WaitRunning(const std::string& exe, bool running) {
    // Polls for at least 60 s. The two flags have opposite senses, so "unequal" is the wanted
    // state: with running true, a non-empty list gives false != true; with running false, an empty
    // list gives true != false.
    for (int i = 0; i < 6000; ++i) {
      if (Running(exe).empty() != running) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Gives the hub up to about 30 s to count a connection, so that the client is in place before
  // the test causes its first push. A time-out is not reported here; it shows up later as a
  // missing push.
  void WaitForClient() {
    for (int i = 0; i < 3000 && ui_api::ws::NumConnections() == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // Waits until the exit waiter of a launch that ended at once has taken the
  // launch away: the game is then known from the process list only.
  static bool Handed(const std::string& id) {
    // The waiter runs in the background, so the end of a launch can only be polled for, here for
    // at least 60 s.
    for (int i = 0; i < 6000; ++i) {
      if (!internal::Launched(id)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits until the background work the test started (exit waiters, stop
  // attempts) has ended.
  bool TasksBack() {
    for (int i = 0; i < 6000; ++i) {
      if (internal::BackgroundWork() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Leaves the "launch_args" key out when no arguments are given, which differs from sending an
  // empty list. Braces such as {"300"} at a call build a JSON array of one string.
  json AddLocal(const std::string& path, const json& args = json()) {
    json body = {{"provider", "local"}, {"executable_path", path}, {"title", "Sleepy"}};
    if (!args.is_null()) body["launch_args"] = args;
    return Call("POST", "/local-gamemgr/add", body.dump());
  }

  // Atomic because server threads and exit waiters read the time through the hook while the test
  // moves it.
  std::atomic<std::uint64_t> now_{0};
  std::string dir_, support_, sock_, ws_path_, game_dir_, exe_;
  ui_routes::UISockets ui_;
  // Pids started past the library, by StartDetached or by the detached launch hook; TearDown kills
  // them.
  std::vector<int> children_;
  Hooks hooks_;
  // Guards uninstalled_.
  std::mutex mu_;
  std::vector<std::string> uninstalled_;
};

TEST_F(LocalGamemgrTest, EmptyLibraryWrongVerbsAndBadBodies) {
  EXPECT_EQ(Call("GET", "/local-gamemgr/list"), json::parse(R"({"code":0,"data":{"games":[]}})"));
  // Each route takes one verb; the other one is answered with code 3, whichever way round the
  // mistake is.
  EXPECT_EQ(Call("GET", "/local-gamemgr/add")["code"], 3);
  EXPECT_EQ(Call("POST", "/local-gamemgr/list")["code"], 3);
  // A number where a string is expected fails in decoding, before the provider is looked at.
  // "epic" below decodes well and is then refused as an unknown provider, with another code and
  // text.
  const json bad = Call("POST", "/local-gamemgr/add", R"({"provider":2})");
  EXPECT_NE(bad["code"], 0);
  // rfind with start position 0 can only match at the beginning, so a result of 0 means "starts
  // with".
  EXPECT_EQ(bad.value("error_message", "").rfind("binding: json unmarshal: ", 0), 0u) << bad;
  EXPECT_EQ(Call("POST", "/local-gamemgr/add", R"({"provider":"epic","provider_game_id":"x"})"),
            json::parse(R"({"code":5,"error_message":"invalid arguments"})"));
  const json stop = Call("POST", "/local-gamemgr/stop", R"({"local_game_id":"local:nope"})");
  EXPECT_EQ(stop["error_message"], "not found") << stop;
  // Uninstall of an id the library does not hold is nothing to do.
  EXPECT_EQ(Call("POST", "/local-gamemgr/uninstall", R"({"local_game_id":"steam:1"})"),
            json::parse(R"({"code":0,"data":{"games":[]}})"));
  // An id of blanks counts as a missing argument (5), not as an id that was looked up and not
  // found.
  EXPECT_EQ(Call("POST", "/local-gamemgr/remove", R"({"local_game_id":"  "})")["code"], 5);
}

TEST_F(LocalGamemgrTest, LocalAddsFindTheSameGameByPathAndArguments) {
  std::ofstream(dir_ + "/icon.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(kRedPng), sizeof kRedPng);
  // No title is sent, so it is taken from the file name: "Game.bin" becomes "Game". The sources
  // hold a padded and an empty entry: the first is trimmed to "shelf" and also becomes the source,
  // the second is dropped.
  json body = {{"provider", "local"},
               {"executable_path", exe_},
               {"original_icon_source_path", dir_ + "/icon.png"},
               {"sources", {" shelf ", ""}}};
  json r = Call("POST", "/local-gamemgr/add", body.dump());
  ASSERT_EQ(r["code"], 0) << r;
  const json game = r["data"]["game"];
  const std::string id = game["local_game_id"];
  // A UUID has 128 bits and a base32 letter carries 5, so 26 letters are needed (25 would hold
  // only 125 bits).
  EXPECT_TRUE(std::regex_match(id, std::regex("^local:[a-z2-7]{26}$"))) << id;
  EXPECT_TRUE(game["launch_args"].is_null()) << game;
  EXPECT_EQ(game["title"], "Game");
  EXPECT_EQ(game["provider"], "local");
  EXPECT_EQ(game["source"], "shelf");
  EXPECT_EQ(game["sources"], json::array({"shelf"}));
  EXPECT_EQ(game["daily_spents"], json::array());
  EXPECT_EQ(game["running"], false);
  EXPECT_EQ(game["created_time"], now_.load());
  // The colon of the id is not kept in the folder name: "local:" turns into "local_3A". substr(6)
  // cuts off the six characters of "local:" to leave the random part.
  const std::string icon = game["original_icon_path"];
  EXPECT_NE(icon.find("support/local_games/local_3A" + id.substr(6) + "/original_icon.png"),
            std::string::npos)
      << icon;
  // The icon is a single red pixel, so its average is exactly that red.
  EXPECT_EQ(game["original_icon_average_color"], "#FF0000");
  ASSERT_EQ(r["data"]["games"].size(), 1u);

  // The same file named in other case, with a trailing slash: the same game.
  fs::create_symlink(exe_, game_dir_ + "/GAME.BIN");
  // The second add happens 100 s later, which tells the two times apart: created_time has to stay,
  // updated_time has to move by 100.
  const std::uint64_t created = now_.load();
  now_ += 100;
  r = Call("POST", "/local-gamemgr/add",
           json{{"provider", "local"},
                {"executable_path", game_dir_ + "/GAME.BIN/"},
                {"title", "Renamed - 快捷方式  "}}
               .dump());
  ASSERT_EQ(r["code"], 0) << r;
  EXPECT_EQ(r["data"]["game"]["local_game_id"], id);
  EXPECT_EQ(r["data"]["game"]["created_time"], created);
  EXPECT_EQ(r["data"]["game"]["updated_time"], created + 100);
  // The ending that a desktop shortcut's name carries is cut from the title, together with the
  // blanks after it.
  EXPECT_EQ(r["data"]["game"]["title"], "Renamed");
  EXPECT_EQ(r["data"]["games"].size(), 1u);

  // Other arguments make another game.
  r = AddLocal(exe_, {"300"});
  ASSERT_EQ(r["code"], 0) << r;
  // The arguments are part of the fingerprint, so one executable may have several records.
  EXPECT_NE(r["data"]["game"]["local_game_id"], id);
  EXPECT_EQ(r["data"]["game"]["launch_args"], json::array({"300"}));
  EXPECT_EQ(r["data"]["games"].size(), 2u);

  // Remove takes the record and its folder.
  const std::string folder = support_ + "/local_games/local_3A" + id.substr(6);
  // Checked before the removal; otherwise the missing folder at the end would prove nothing.
  ASSERT_TRUE(fs::exists(folder + "/original_icon.png"));
  r = Call("POST", "/local-gamemgr/remove", json{{"local_game_id", id}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  EXPECT_EQ(r["data"]["games"].size(), 1u);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(LocalGamemgrTest, SteamAddsKeepTheirRecordAndStoreErrorsFailTheAdd) {
  const std::string steam_dir = dir_ + "/steamapps/common/Dota";
  fs::create_directories(steam_dir);
  // The blanks around the id and the quotes around the folder have to be cleaned off before the
  // record is made, as the id "steam:570" and the bare folder below show.
  json add = {{"provider", "steam"},
              {"provider_game_id", " 570 "},
              {"install_dir", "\"" + steam_dir + "\""}};
  json r = Call("POST", "/local-gamemgr/add", add.dump());
  ASSERT_EQ(r["code"], 0) << r;
  EXPECT_EQ(r["data"]["game"]["local_game_id"], "steam:570");
  // Without a title, a store game is named by its store id.
  EXPECT_EQ(r["data"]["game"]["title"], "570");
  EXPECT_EQ(r["data"]["game"]["install_dir"], steam_dir);
  const std::uint64_t created = now_.load();

  // Play time recorded meanwhile survives a second add.
  Result<repo::Record> stored = repo::Get(Context(), "steam:570");
  ASSERT_TRUE(stored);
  // Written straight into the record store, as if sessions had been counted. The daily entry
  // carries the date of now_, so the 14-day sum includes it.
  stored->spent = 600;
  stored->launch_count = 2;
  stored->daily_spents = {{"20260105", 600}};
  ASSERT_FALSE(repo::Save(Context(), {*stored}));
  now_ += 50;
  add["title"] = "Dota 2";
  r = Call("POST", "/local-gamemgr/add", add.dump());
  ASSERT_EQ(r["code"], 0) << r;
  // The second add changes the title only; the creation time and the play counts come from the
  // stored record.
  EXPECT_EQ(r["data"]["game"]["created_time"], created);
  EXPECT_EQ(r["data"]["game"]["spent"], 600);
  EXPECT_EQ(r["data"]["game"]["pc_spent"], 600);
  EXPECT_EQ(r["data"]["game"]["launch_count"], 2);
  EXPECT_EQ(r["data"]["game"]["recent_14d_spent"], 600);
  EXPECT_EQ(r["data"]["game"]["daily_spents"], json::parse(R"([{"day":"20260105","spent":600}])"));
  EXPECT_EQ(r["data"]["game"]["title"], "Dota 2");

  // A record that cannot be read counts as none: the add writes a new one.
  ASSERT_FALSE(db_fixture::PutRaw(core::boltdb::Handle(), repo::kBucket, "steam:570", "{broken"));
  now_ += 50;
  r = Call("POST", "/local-gamemgr/add", add.dump());
  ASSERT_EQ(r["code"], 0) << r;
  // Both the new creation time and the zero play time show that nothing of the unreadable record
  // was taken over.
  EXPECT_EQ(r["data"]["game"]["created_time"], now_.load());
  EXPECT_EQ(r["data"]["game"]["spent"], 0);
  // Read through the repository, not the answer, to show that the broken row itself was replaced.
  Result<repo::Record> rewritten = repo::Get(Context(), "steam:570");
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->title, "Dota 2");

  // Install dirs: Windows paths are named as such, without the path.
  r = Call("POST", "/local-gamemgr/add",
           R"({"provider":"steam","provider_game_id":"10","install_dir":"C:\\Games"})");
  // The raw string holds JSON, in which the doubled backslash stands for one, so the server sees
  // C:\Games.
  EXPECT_EQ(
      r,
      json::parse(
          R"({"code":5,"error_message":"invalid arguments: local game install dir uses Windows path on darwin"})"));
  // "/" does exist, so it is refused for being unsafe and not for being missing: every process on
  // the machine would lie inside such a folder.
  r = Call("POST", "/local-gamemgr/add",
           R"({"provider":"steam","provider_game_id":"10","install_dir":"/"})");
  EXPECT_EQ(r["error_message"], "invalid arguments: local game install dir is not safe");
  r = Call("POST", "/local-gamemgr/add",
           json{{"provider", "steam"}, {"provider_game_id", "10"}, {"install_dir", dir_ + "/none"}}
               .dump());
  EXPECT_EQ(r["error_message"], "invalid arguments: local game install dir not found");
}

TEST_F(LocalGamemgrTest, UpdatePropertiesUninstallAndOpenFolder) {
  json r = AddLocal(exe_, {"300", "--fast"});
  ASSERT_EQ(r["code"], 0) << r;
  const std::string id = r["data"]["game"]["local_game_id"];
  ASSERT_EQ(r["data"]["game"]["launch_args"], json::array({"300", "--fast"}));

  // Without the key the arguments stay; with null too; [] clears them.
  r = Call("POST", "/local-gamemgr/update-properties",
           json{{"local_game_id", id}, {"title", "New"}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  // The key is absent here and null in the next request; both mean "not edited" and must keep the
  // two arguments.
  EXPECT_EQ(r["data"]["game"]["launch_args"], json::array({"300", "--fast"}));
  EXPECT_EQ(r["data"]["game"]["title"], "New");
  r = Call("POST", "/local-gamemgr/update-properties",
           json{{"local_game_id", id}, {"title", "New"}, {"launch_args", nullptr}}.dump());
  EXPECT_EQ(r["data"]["game"]["launch_args"], json::array({"300", "--fast"}));
  r = Call("POST", "/local-gamemgr/update-properties",
           json{{"local_game_id", id}, {"title", "New"}, {"launch_args", json::array()}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  // A cleared list comes back as null and not as an empty array.
  EXPECT_TRUE(r["data"]["game"]["launch_args"].is_null()) << r;
  // The arguments are part of the fingerprint, yet editing them must not give the game a new id,
  // since its folder and profile hang on the old one.
  EXPECT_EQ(r["data"]["game"]["local_game_id"], id);
  r = Call("POST", "/local-gamemgr/update-properties",
           json{{"local_game_id", id}, {"title", "  "}}.dump());
  EXPECT_EQ(r["error_message"], "invalid arguments: title is empty");
  r = Call("POST", "/local-gamemgr/update-properties",
           json{{"local_game_id", "local:none"}, {"title", "x"}}.dump());
  EXPECT_EQ(r["error_message"], "not found");

  // Uninstall: LOCAL games cannot be; a Steam game opens Steam's uninstall.
  r = Call("POST", "/local-gamemgr/uninstall", json{{"local_game_id", id}}.dump());
  EXPECT_EQ(r, json::parse(R"({"code":1,"error_message":"local game is not uninstallable"})"));
  const std::string steam_dir = dir_ + "/steamapps/common/Dota";
  fs::create_directories(steam_dir);
  r = Call(
      "POST", "/local-gamemgr/add",
      json{{"provider", "steam"}, {"provider_game_id", "570"}, {"install_dir", steam_dir}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  r = Call("POST", "/local-gamemgr/update-properties",
           json{{"local_game_id", "steam:570"}, {"title", "Dota"}, {"launch_args", json::array()}}
               .dump());
  // Even an empty argument list counts as an edit of the launch target, which a store game does
  // not allow.
  EXPECT_EQ(
      r,
      json::parse(
          R"({"code":5,"error_message":"invalid arguments: launch target is not editable for STEAM"})"));
  r = Call("POST", "/local-gamemgr/open-folder", json{{"local_game_id", "steam:570"}}.dump());
  // The system opener is not this machine's; only the answer's form counts.
  EXPECT_TRUE(r.contains("code")) << r;
  r = Call("POST", "/local-gamemgr/uninstall", json{{"local_game_id", "steam:570"}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  // The uninstall also takes the Steam game out of the library, so only the LOCAL game is left in
  // the answer.
  ASSERT_EQ(r["data"]["games"].size(), 1u);
  EXPECT_EQ(r["data"]["games"][0]["local_game_id"], id);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(uninstalled_, std::vector<std::string>{"570"});
  }
  // Asks the store as well, so the record is known to be deleted and not merely left out of the
  // list.
  EXPECT_TRUE(errors::Is(repo::Get(Context(), "steam:570").error(), core::boltdb::ErrNotFound));
}

TEST_F(LocalGamemgrTest, PlayPushesAndASessionOverMidnightCountsPerDay) {
  json r = AddLocal(exe_, {"300"});
  ASSERT_EQ(r["code"], 0) << r;
  const std::string id = r["data"]["game"]["local_game_id"];
  PushClient push(ws_path_);
  WaitForClient();

  // The start time must be set before the play, because the session takes it from the clock hook.
  now_.store(LocalTime(2026, 1, 5, 23, 30));
  r = Call("POST", "/local-gamemgr/play", json{{"local_game_id", id}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  EXPECT_EQ(r["data"]["game"]["running"], true);
  EXPECT_EQ(r["data"]["game"]["launch_count"], 1);
  EXPECT_EQ(push.NextStatus(id), (json{{"local_game_id", id}, {"running", true}}));
  ASSERT_TRUE(WaitRunning(exe_, true));
  // Play of a running game launches nothing and pushes nothing.
  r = Call("POST", "/local-gamemgr/play", json{{"local_game_id", id}}.dump());
  EXPECT_EQ(r["data"]["game"]["running"], true);
  // One process after two plays: the second call did not start another.
  EXPECT_EQ(Running(exe_).size(), 1u);

  // The clock is moved before the kill because the exit waiter reads it as soon as the process
  // ends. From 23:30 to 01:15 are 6300 s: 1800 s up to midnight on the 5th and 4500 s after it on
  // the 6th.
  now_.store(LocalTime(2026, 1, 6, 1, 15));
  for (int pid : Running(exe_)) ::kill(pid, SIGKILL);
  // Also orders the test: the list below is read only after the waiter has reported the end of the
  // game.
  EXPECT_EQ(push.NextStatus(id), (json{{"local_game_id", id}, {"running", false}}));
  r = Call("GET", "/local-gamemgr/list");
  ASSERT_EQ(r["data"]["games"].size(), 1u);
  const json game = r["data"]["games"][0];
  EXPECT_EQ(game["running"], false);
  EXPECT_EQ(game["launch_count"], 1);
  EXPECT_EQ(game["spent"], 6300);
  // The time of last play is the start of the session, not its end.
  EXPECT_EQ(game["last_played_time"], LocalTime(2026, 1, 5, 23, 30));
  EXPECT_EQ(game["daily_spents"],
            json::parse(R"([{"day":"20260105","spent":1800},{"day":"20260106","spent":4500}])"));
  EXPECT_EQ(game["recent_14d_spent"], 6300);
  // Thirteen days later both days still count; a day after, the first no more.
  now_.store(LocalTime(2026, 1, 18, 12, 0));
  EXPECT_EQ(Call("GET", "/local-gamemgr/list")["data"]["games"][0]["recent_14d_spent"], 6300);
  now_.store(LocalTime(2026, 1, 19, 12, 0));
  EXPECT_EQ(Call("GET", "/local-gamemgr/list")["data"]["games"][0]["recent_14d_spent"], 4500);
}

TEST_F(LocalGamemgrTest, StopOfALaunchedGameEndsItAndPushesNotRunning) {
  json r = AddLocal(exe_, {"300"});
  const std::string id = r["data"]["game"]["local_game_id"];
  PushClient push(ws_path_);
  WaitForClient();
  r = Call("POST", "/local-gamemgr/play", json{{"local_game_id", id}}.dump());
  ASSERT_EQ(r["data"]["game"]["running"], true) << r;
  EXPECT_EQ(push.NextStatus(id), (json{{"local_game_id", id}, {"running", true}}));
  // Play may answer before the listing shows the new process, so the test waits for it before it
  // stops the game.
  ASSERT_TRUE(WaitRunning(exe_, true));
  now_ += 90;
  r = Call("POST", "/local-gamemgr/stop", json{{"local_game_id", id}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  EXPECT_EQ(r["data"]["game"]["running"], false);
  // The session is already closed when the stop answers, so the 90 s are in this answer and not
  // only in a later list.
  EXPECT_EQ(r["data"]["game"]["spent"], 90);
  EXPECT_EQ(push.NextStatus(id), (json{{"local_game_id", id}, {"running", false}}));
  EXPECT_TRUE(WaitRunning(exe_, false));
}

// A started game gets our environment less the log service's credentials,
// its own two entries winning over inherited ones of their names.
TEST_F(LocalGamemgrTest, APlayedGameGetsItsEntriesOverTheInheritedEnvironment) {
  ::setenv("LUMORA_GAME_DIR", "/inherited", 1);
  ::setenv("LUMORA_SLS_PROD_ACCESS_KEY_SECRET", "secret", 1);
  json r = AddLocal(exe_, {"300"});
  const std::string id = r["data"]["game"]["local_game_id"];
  r = Call("POST", "/local-gamemgr/play", json{{"local_game_id", id}}.dump());
  ::unsetenv("LUMORA_GAME_DIR");
  ::unsetenv("LUMORA_SLS_PROD_ACCESS_KEY_SECRET");
  // Asserted only after both variables are unset: a failing ASSERT leaves the test at once and
  // would otherwise leave them set for the tests that follow.
  ASSERT_EQ(r["data"]["game"]["running"], true) << r;
  ASSERT_TRUE(WaitRunning(exe_, true));
  const std::vector<int> pids = Running(exe_);
  ASSERT_EQ(pids.size(), 1u);
  // Linux keeps a process's initial environment here as entries that each end in a NUL byte, hence
  // the '\0' delimiter for getline below.
  std::ifstream in("/proc/" + std::to_string(pids[0]) + "/environ", std::ios::binary);
  std::vector<std::string> env;
  for (std::string e; std::getline(in, e, '\0');) env.push_back(e);
  // Counts the entries of that name: two of them would leave it to the game which value it sees.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.rfind("LUMORA_GAME_DIR=", 0) == 0; }),
            1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "LUMORA_GAME_DIR=/inherited"), 0);
  // The prefix is checked on every entry, so a further variable of the log service would be caught
  // too.
  for (const std::string& e : env) EXPECT_NE(e.rfind("LUMORA_SLS_", 0), 0u) << e;
  r = Call("POST", "/local-gamemgr/stop", json{{"local_game_id", id}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  EXPECT_TRUE(WaitRunning(exe_, false));
}

// A launch whose opener returns at once, as a bundle opener does: the game is
// then known only from the process list.
void UseDetachedLaunch(Hooks h, std::vector<int>* children) {
  // Takes the hooks by value, so the fixture's hooks_ stays as it was. The pids go into the
  // caller's vector, which has to outlive the installed hook; TearDown kills them from there.
  h.start_launch = [children](const std::string&, const std::string& exe,
                              const std::vector<std::string>& args,
                              const std::vector<std::string>&) -> Result<Launch> {
    platform::execx::Cmd cmd = platform::execx::Command(exe, args);
    ASSIGN_OR_RETURN(int pid, cmd.StartDetachedWithPid());
    children->push_back(pid);
    Launch l;
    // Returning at once tells the library that the launch has ended, while the process itself runs
    // on. No stop function is set, so the game can be stopped only through the process list.
    l.wait = [](const Context&) -> Error { return nullptr; };
    return l;
  };
  SetHooks(std::move(h));
}

TEST_F(LocalGamemgrTest, StopOfAScannedPlainExecutableEndsOnlyItsOwnProcess) {
  const std::string other = game_dir_ + "/Other.bin";
  fs::copy_file("/bin/sleep", other);
  // A second program in the same folder: a stop that went by folder would end it as well.
  StartDetached(other);
  ASSERT_TRUE(WaitRunning(other, true));
  UseDetachedLaunch(hooks_, &children_);
  json r = AddLocal(exe_, {"300"});
  const std::string id = r["data"]["game"]["local_game_id"];
  r = Call("POST", "/local-gamemgr/play", json{{"local_game_id", id}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  ASSERT_TRUE(WaitRunning(exe_, true));
  // As long as the launch is tracked, a stop goes through the launch, not through the process list
  // that this test is about.
  ASSERT_TRUE(Handed(id));
  // Lets the monitor find the process by its executable, which is what the stop then acts on.
  ASSERT_FALSE(RefreshRuntimeNow(Context(), "test"));
  ASSERT_EQ(Call("GET", "/local-gamemgr/list")["data"]["games"][0]["running"], true);

  now_ += 30;
  r = Call("POST", "/local-gamemgr/stop", json{{"local_game_id", id}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  EXPECT_EQ(r["data"]["game"]["running"], false);
  EXPECT_EQ(r["data"]["game"]["spent"], 30);
  EXPECT_TRUE(WaitRunning(exe_, false));
  // The other program in the same folder runs on.
  EXPECT_EQ(Running(other).size(), 1u);
}

TEST_F(LocalGamemgrTest, StopOfAScannedGameInAnUnsafeFolderKillsNothing) {
  UseDetachedLaunch(hooks_, &children_);
  json r = AddLocal(exe_, {"300"});
  const std::string id = r["data"]["game"]["local_game_id"];
  // The record is changed behind the library's back, because an add with "/" as its folder is
  // refused.
  Result<repo::Record> rec = repo::Get(Context(), id);
  ASSERT_TRUE(rec);
  rec->install_dir = "/";
  ASSERT_FALSE(repo::Save(Context(), {*rec}));
  PushClient push(ws_path_);
  WaitForClient();
  r = Call("POST", "/local-gamemgr/play", json{{"local_game_id", id}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  ASSERT_TRUE(WaitRunning(exe_, true));
  ASSERT_TRUE(Handed(id));
  ASSERT_FALSE(RefreshRuntimeNow(Context(), "test"));
  // Whichever saw it first, the game was pushed as running.
  json first = push.NextStatus(id);
  // The launch ends at once, so its waiter may push "not running" before the refresh finds the
  // process. One such push is skipped; the next one has to say that the game runs.
  if (first["running"] == false) first = push.NextStatus(id);
  EXPECT_EQ(first, (json{{"local_game_id", id}, {"running", true}}));

  r = Call("POST", "/local-gamemgr/stop", json{{"local_game_id", id}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  // The stop still answers with code 0; that nothing was ended shows only in the running flag.
  EXPECT_EQ(r["data"]["game"]["running"], true);
  EXPECT_EQ(Running(exe_).size(), 1u);
}

TEST_F(LocalGamemgrTest, AStoreGameStartedElsewhereIsFoundAndItsSessionCounted) {
  const std::string steam_dir = dir_ + "/steamapps/common/Sleepy";
  fs::create_directories(steam_dir);
  const std::string game = steam_dir + "/sleepy";
  fs::copy_file("/bin/sleep", game);
  json r = Call(
      "POST", "/local-gamemgr/add",
      json{{"provider", "steam"}, {"provider_game_id", "99"}, {"install_dir", steam_dir}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  PushClient push(ws_path_);
  WaitForClient();
  // Started past the library, as if from the store's own client, so there is no launch to track
  // and only the refresh can find it.
  StartDetached(game);
  ASSERT_TRUE(WaitRunning(game, true));
  ASSERT_FALSE(RefreshRuntimeNow(Context(), "test"));
  EXPECT_EQ(push.NextStatus("steam:99"), (json{{"local_game_id", "steam:99"}, {"running", true}}));
  now_ += 120;
  for (int pid : Running(game)) ::kill(pid, SIGKILL);
  // The refresh must not come before the listing has lost the process, or it would still see the
  // game and leave the session open.
  ASSERT_TRUE(WaitRunning(game, false));
  ASSERT_FALSE(RefreshRuntimeNow(Context(), "test"));
  EXPECT_EQ(push.NextStatus("steam:99"), (json{{"local_game_id", "steam:99"}, {"running", false}}));
  r = Call("GET", "/local-gamemgr/list");
  EXPECT_EQ(r["data"]["games"][0]["spent"], 120);
  // The count rises with the session, even though Play was never called.
  EXPECT_EQ(r["data"]["games"][0]["launch_count"], 1);
}

TEST_F(LocalGamemgrTest, StopOfAStoreGameEndsTheProcessesOfItsFolder) {
  const std::string steam_dir = dir_ + "/steamapps/common/Stoppable";
  fs::create_directories(steam_dir + "/bin");
  // The game lies in a subfolder and the record names no executable, so both the match and the
  // stop have to work from the install dir.
  const std::string game = steam_dir + "/bin/game";
  fs::copy_file("/bin/sleep", game);
  json r = Call(
      "POST", "/local-gamemgr/add",
      json{{"provider", "steam"}, {"provider_game_id", "77"}, {"install_dir", steam_dir}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  StartDetached(game);
  ASSERT_TRUE(WaitRunning(game, true));
  ASSERT_FALSE(RefreshRuntimeNow(Context(), "test"));
  ASSERT_EQ(Call("GET", "/local-gamemgr/list")["data"]["games"][0]["running"], true);
  now_ += 45;
  r = Call("POST", "/local-gamemgr/stop", json{{"local_game_id", "steam:77"}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  EXPECT_EQ(r["data"]["game"]["running"], false);
  EXPECT_EQ(r["data"]["game"]["spent"], 45);
  // Checked without waiting: the stop may answer only when the processes of the folder are gone.
  EXPECT_TRUE(Running(game).empty());
}

TEST_F(LocalGamemgrTest, SteamImagesFillTheProfileAndComeBackWhenCleared) {
  const std::string icon = dir_ + "/steam_icon.png";
  std::ofstream(icon, std::ios::binary)
      .write(reinterpret_cast<const char*>(kRedPng), sizeof kRedPng);
  Hooks h = hooks_;
  // Answers in the order icon, background, vertical cover, cover; an empty string means there is
  // no such image.
  h.resolve_steam_assets = [icon](const Context&,
                                  std::string_view id) -> Result<std::vector<std::string>> {
    EXPECT_EQ(id, "570");
    return std::vector<std::string>{icon, "", "", ""};
  };
  SetHooks(h);
  const std::string steam_dir = dir_ + "/steamapps/common/Dota";
  fs::create_directories(steam_dir);
  json r = Call(
      "POST", "/local-gamemgr/add",
      json{{"provider", "steam"}, {"provider_game_id", "570"}, {"install_dir", steam_dir}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  Result<custom_game_profile::Profile> p =
      custom_game_profile::Get(Context(), custom_game_profile::kOwnerLocalGame, "steam:570");
  ASSERT_TRUE(p);
  // The test gave no image of its own, so an icon in the profile can only come from the hook.
  EXPECT_NE(p->icon_path.find("/icon.png"), std::string::npos) << p->icon_path;
  r = Call("POST", "/local-gamemgr/update-properties",
           json{{"local_game_id", "steam:570"}, {"title", "Dota"}, {"clear_icon", true}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  p = custom_game_profile::Get(Context(), custom_game_profile::kOwnerLocalGame, "steam:570");
  ASSERT_TRUE(p);
  // Clearing the icon does not leave the profile empty: the Steam image is fetched again and takes
  // its place.
  EXPECT_NE(p->icon_path.find("/icon.png"), std::string::npos) << p->icon_path;
  EXPECT_EQ(r["data"]["game"]["title"], "Dota");
}

TEST_F(LocalGamemgrTest, PlayOfASteamGameOpensSteamAndWaitsTenSecondsOnTheClock) {
  // A sleep moves this clock forward instead of blocking, so the ten-second wait costs no real
  // time and can still be measured against t0.
  core::clock::ManualClock clock(/*advance_on_sleep=*/true);
  const core::clock::TimePoint t0 = clock.Now();
  std::vector<std::string> launched;
  Hooks h = hooks_;
  h.clock = &clock;
  h.now_unix = [this] { return now_.load(); };
  // Captures a local by reference, one more reason to put the fixture's hooks back before the test
  // ends.
  h.launch_steam = [&launched](std::string_view id) -> Error {
    launched.emplace_back(id);
    return nullptr;
  };
  SetHooks(h);
  const std::string steam_dir = dir_ + "/steamapps/common/NotYet";
  fs::create_directories(steam_dir);
  json r = Call(
      "POST", "/local-gamemgr/add",
      json{{"provider", "steam"}, {"provider_game_id", "440"}, {"install_dir", steam_dir}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  r = Call("POST", "/local-gamemgr/play", json{{"local_game_id", "steam:440"}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  // Nothing of the game runs yet: the monitor opens the session once it does.
  EXPECT_EQ(r["data"]["game"]["running"], false);
  // A launch request to Steam is not yet a session, so nothing is counted.
  EXPECT_EQ(r["data"]["game"]["launch_count"], 0);
  EXPECT_EQ(launched, std::vector<std::string>{"440"});
  EXPECT_GE(clock.Now() - t0, 10s);
  SetHooks(hooks_);  // before the clock goes
}

TEST_F(LocalGamemgrTest, ALostSessionIsLoggedWithItsSeconds) {
  // Finishing closes the sessions; a record gone meanwhile is logged.
  const std::string steam_dir = dir_ + "/steamapps/common/Lost";
  fs::create_directories(steam_dir);
  const std::string game = steam_dir + "/lost";
  fs::copy_file("/bin/sleep", game);
  json r = Call(
      "POST", "/local-gamemgr/add",
      json{{"provider", "wegame"}, {"provider_game_id", "W1"}, {"install_dir", steam_dir}}.dump());
  // The store id "W1" is lower-cased in the library id, so another spelling would find the same
  // record.
  ASSERT_EQ(r["data"]["game"]["local_game_id"], "wegame:w1") << r;
  StartDetached(game);
  ASSERT_TRUE(WaitRunning(game, true));
  ASSERT_FALSE(RefreshRuntimeNow(Context(), "test"));
  // A count of 1 shows that a session is open; without one, finishing would have nothing to lose.
  ASSERT_EQ(Call("GET", "/local-gamemgr/list")["data"]["games"][0]["launch_count"], 1);
  // Valid JSON but not a record, so the end of the session cannot read the game it should add its
  // seconds to.
  ASSERT_FALSE(db_fixture::PutRaw(core::boltdb::Handle(), repo::kBucket, "wegame:w1", "[]"));
  log_capture::ScopedCapture log("service.local_gamemgr", logging::Level::kWarn);
  now_ += 77;
  FinishRunningSessions(Context());
  EXPECT_TRUE(Finishing());
  // Filtered by message, since other warnings may have been captured alongside.
  std::vector<logging::Log> lost;
  for (const logging::Log& l : log->Records()) {
    if (l.message == "local game play session lost") lost.push_back(l);
  }
  ASSERT_EQ(lost.size(), 1u) << ::testing::PrintToString(log->Lines());
  EXPECT_EQ(lost[0].level, logging::Level::kWarn);
  EXPECT_EQ(std::get<std::string>(lost[0].fields.at("local_game_id")), "wegame:w1");
  // std::get throws if the field has another type, so this also fixes the seconds as an unsigned
  // 64-bit number.
  EXPECT_EQ(std::get<std::uint64_t>(lost[0].fields.at("seconds")), 77u);
  EXPECT_FALSE(std::get<std::string>(lost[0].fields.at("error")).empty());
}

// A launch whose stop answers `stop_err`; it ends only when told.
struct FakeLaunch {
  // Guards the fields below: the exit waiter and the server's stop call use them on threads other
  // than the test's.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Error stop_err;
  int stops = 0;
  // Lets the waiter return. stop never does this, so a game that was stopped still has a waiter
  // until End is called.
  void End() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
};

// The lambdas share ownership of the fake, so a waiter that is still blocked keeps it alive after
// the test's own pointer has gone.
void UseFakeLaunch(Hooks h, std::shared_ptr<FakeLaunch> fake) {
  h.start_launch = [fake](const std::string&, const std::string&, const std::vector<std::string>&,
                          const std::vector<std::string>&) -> Result<Launch> {
    Launch l;
    l.wait = [fake](const Context&) -> Error {
      std::unique_lock lock(fake->mu);
      // The condition covers spurious wake-ups and an End that came before the wait began.
      fake->cv.wait(lock, [&] { return fake->ended; });
      return nullptr;
    };
    l.stop = [fake](const Context&) -> Error {
      std::lock_guard lock(fake->mu);
      ++fake->stops;
      return fake->stop_err;
    };
    return l;
  };
  SetHooks(std::move(h));
}

TEST_F(LocalGamemgrTest, AFailedStopOfTheLaunchKeepsTheGameRunningAMismatchCountsAsStopped) {
  auto fake = std::make_shared<FakeLaunch>();
  // Any error but the bundle mismatch means that the game may still run, so the first stop must
  // leave it tracked.
  fake->stop_err = errors::New("quit refused");
  UseFakeLaunch(hooks_, fake);
  json r = AddLocal(exe_, {"300"});
  const std::string id = r["data"]["game"]["local_game_id"];
  r = Call("POST", "/local-gamemgr/play", json{{"local_game_id", id}}.dump());
  ASSERT_EQ(r["data"]["game"]["running"], true) << r;
  r = Call("POST", "/local-gamemgr/stop", json{{"local_game_id", id}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  EXPECT_EQ(r["data"]["game"]["running"], true);
  // Still the library's launch: a second stop reaches it again.
  {
    // The block ends the lock before the next call: the fake's stop takes the same mutex and would
    // wait for ever.
    std::lock_guard lock(fake->mu);
    // Wrapped on purpose: the library has to recognise the sentinel inside a longer error and not
    // only by itself.
    fake->stop_err = errors::Wrap(gamemgr_mismatch(), "check macOS app bundle failed");
  }
  now_ += 10;
  r = Call("POST", "/local-gamemgr/stop", json{{"local_game_id", id}}.dump());
  ASSERT_EQ(r["code"], 0) << r;
  EXPECT_EQ(r["data"]["game"]["running"], false);
  EXPECT_EQ(r["data"]["game"]["spent"], 10);
  {
    std::lock_guard lock(fake->mu);
    // The second stop reached the launch again, so the first failure had not made the library
    // forget it.
    EXPECT_EQ(fake->stops, 2);
  }
  // Without this the waiter would stay blocked, and TearDown would wait a full minute for it and
  // then fail.
  fake->End();
}

// LOCAL ids are random, so two adds that both looked before either had saved would each make a
// record. Four at once must agree on one fingerprint and so on one record.
TEST_F(LocalGamemgrTest, ConcurrentAddsOfOneProgramKeepOneRecord) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this] {
      AddOptions o;
      o.provider = Provider::kLocal;
      o.executable_path = exe_;
      // An ASSERT here would only leave the lambda, not the test, so EXPECT says all that can be
      // said.
      EXPECT_TRUE(Add(Context(), o));
    });
  }
  for (auto& t : threads) t.join();
  Result<std::vector<LocalGame>> all = List(Context());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(LocalGamemgrTest, RemoveKeepsOnlyAFolderThatAnotherGameShares) {
  const std::string steam_dir = dir_ + "/wegame/a";
  fs::create_directories(steam_dir);
  // Both ids map to one folder name, since the dot of "a.b" is replaced by an underscore:
  // "wegame_a_b".
  for (const char* gid : {"a.b", "a_b"}) {
    AddOptions o;
    o.provider = Provider::kWegame;
    o.provider_game_id = gid;
    o.install_dir = steam_dir;
    ASSERT_TRUE(Add(Context(), o));
  }
  const std::string shared = support_ + "/local_games/wegame_a_b";
  // Made by hand because these adds bring no icon that would create it.
  fs::create_directories(shared);
  ASSERT_FALSE(Remove(Context(), "wegame:a.b"));
  EXPECT_TRUE(fs::exists(shared));
  // An id the library does not hold still takes its folder.
  const std::string orphan = support_ + "/local_games/local_orphan";
  fs::create_directories(orphan);
  ASSERT_FALSE(Remove(Context(), "local:orphan"));
  EXPECT_FALSE(fs::exists(orphan));
  // Now no other record uses the folder, so this removal takes it.
  ASSERT_FALSE(Remove(Context(), "wegame:a_b"));
  EXPECT_FALSE(fs::exists(shared));
}

TEST(LocalDays, SplitMergeAndTheFourteenDaySum) {
  const std::uint64_t a = LocalTime(2026, 3, 1, 23, 30);
  const std::uint64_t b = LocalTime(2026, 3, 2, 1, 15);
  // Midnight cuts the 105 minutes into 30 minutes on the 1st (1800 s) and 75 on the 2nd (4500 s).
  EXPECT_EQ(internal::SplitSpentByLocalDay(a, b),
            (std::vector<DailySpent>{{"20260301", 1800}, {"20260302", 4500}}));
  // An end before the start must give no pieces; an unsigned subtraction would otherwise turn it
  // into a huge span. Equal times give none either, rather than an entry of 0 s.
  EXPECT_TRUE(internal::SplitSpentByLocalDay(b, a).empty());
  EXPECT_TRUE(internal::SplitSpentByLocalDay(a, a).empty());
  // Entries without a day or with 0 s are dropped, equal days are added (5 + 6 = 11), and the
  // result is in order of days.
  EXPECT_EQ(internal::CompactDailySpents(
                {{"20260302", 5}, {"", 9}, {"20260301", 0}, {"20260301", 4}, {"20260302", 6}}),
            (std::vector<DailySpent>{{"20260301", 4}, {"20260302", 11}}));
  const std::vector<DailySpent> days = {{"20260301", 1}, {"20260302", 10}, {"20260315", 100}};
  // Counting 13 days back from 15 March gives the 2nd, so 10 + 100 count and the 1st does not. A
  // day later the window begins on the 3rd and only 100 is left.
  EXPECT_EQ(internal::Recent14DSpent(days, LocalTime(2026, 3, 15, 0, 0)), 110u);
  EXPECT_EQ(internal::Recent14DSpent(days, LocalTime(2026, 3, 16, 0, 0)), 100u);
}

TEST(RuntimeMatching, StoreGamesByExecutableOrFolderLocalGamesOnlyWhenTracked) {
  // Earlier tests may have left launches behind, and a tracked launch would make the LOCAL game
  // below match.
  internal::Reset();
  Hooks h;
  // The pids below are invented, so asking the system about them would give chance answers.
  h.pid_exists = [](int) { return true; };
  h.is_wegame_uninstaller = [](std::string_view exe) {
    return exe.find("Uninstall") != std::string_view::npos;
  };
  SetHooks(h);
  auto rec = [](std::string id, Provider p, std::string dir, std::string exe) {
    Record r;
    r.local_game_id = std::move(id);
    r.provider = p;
    r.install_dir = std::move(dir);
    r.executable_path = std::move(exe);
    return r;
  };
  const std::vector<Record> records = {
      rec("steam:1", Provider::kSteam, "/games/one", ""),
      rec("steam:2", Provider::kSteam, "", "\"/games/two/bin/two\""),
      rec("wegame:3", Provider::kWegame, "/games/three", ""),
      rec("steam:4", Provider::kSteam, "/", ""),
      rec("local:5", Provider::kLocal, "/games/five", "/games/five/five"),
      rec("steam:6", Provider::kSteam, "/games/six", ""),
  };
  auto proc = [](int pid, std::string exe) {
    pw::Process p;
    p.PID = pid;
    p.ParentPID = 1;
    p.ExecutablePath = std::move(exe);
    return p;
  };
  // Each process tests one rule. 10 lies in its folder only once ".." is resolved; 11 equals a
  // quoted executable despite the double slash. 12 is an uninstaller; 13 would match only the
  // folder "/"; 14 belongs to a LOCAL game that was not launched. 15 is the folder's own path, not
  // something inside it, and 16 merely shares the beginning "/games/six" without a separator after
  // it.
  const std::vector<pw::Process> procs = {proc(10, "/games/one/sub/../one.bin"),
                                          proc(11, "/games/two//bin/two"),
                                          proc(12, "/games/three/Uninstall.bin"),
                                          proc(13, "/usr/bin/x"),
                                          proc(14, "/games/five/five"),
                                          proc(15, "/games/six"),
                                          proc(16, "/games/sixth/a")};
  EXPECT_EQ(internal::MatchRuntime(records, procs),
            (std::vector<std::pair<std::string, int>>{{"steam:1", 10}, {"steam:2", 11}}));
  // Puts the defaults back, so the fake pid check does not reach later tests.
  SetHooks({});
}

TEST(LocalIds, FingerprintsIgnoreCaseSeparatorsAndBlankArguments) {
  EXPECT_EQ(internal::LocalExecutableFingerprint("/Games/Foo//Bar.bin/", {" a ", "", "b"}),
            internal::LocalExecutableFingerprint("/games/foo/bar.bin", {"a", "b"}));
  // Blank arguments are ignored, but a real one has to change the fingerprint.
  EXPECT_NE(internal::LocalExecutableFingerprint("/games/foo/bar.bin", {"a"}),
            internal::LocalExecutableFingerprint("/games/foo/bar.bin", {}));
  // A prefix of 17 characters and the 64 hexadecimal digits of a SHA-256.
  EXPECT_EQ(internal::LocalExecutableFingerprint("/x", {}).size(), 17u + 64u);
  Record r;
  r.executable_path = " \"/Applications/Foo.APP\" ";
  r.install_dir = "/Applications";
  // The bundle wins over the install dir, which here would take in every other application.
  // Blanks, quotes and the case of the ".APP" ending make no difference.
  EXPECT_EQ(internal::RuntimeMatchDir(r), "/Applications/Foo.APP");
  r.executable_path = "/games/foo/run";
  // A plain executable uses the install dir if there is one, even where the program lies
  // elsewhere; without it, the last case falls back to the program's own folder.
  EXPECT_EQ(internal::RuntimeMatchDir(r), "/Applications");
  r.install_dir = "";
  EXPECT_EQ(internal::RuntimeMatchDir(r), "/games/foo");
}

}  // namespace
}  // namespace lumora::local_games::local_gamemgr
