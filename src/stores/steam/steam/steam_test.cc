#include "stores/steam/steam/steam.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include "platform/processwatch/directory.h"
#include "stores/cdptracking/testing/capture.h"
#include "stores/steam/steam/internal/steam_internal.h"
#include "stores/steam/steam/testing/fixture.h"
#include "testing/cdp_stand_in/cdp_stand_in.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::stores::steam {
namespace {

using namespace std::chrono_literals;
using testing::SteamFixture;
namespace fs = std::filesystem;

using cdptracking::testing::FindEvent;
using cdptracking::testing::TextField;

// The pointer leads into `games` and is null when the id is absent. Calls such as
// Find(*ListRuntime(), "440")->Status work because the temporary list lives until the end of the
// full expression; the pointer must not be kept beyond it.
const Game* Find(const std::vector<Game>& games, const std::string& id) {
  for (const Game& g : games) {
    if (g.AppID == id) return &g;
  }
  return nullptr;
}

// ---- Arguments, classification -------------------------------------------

TEST(SteamArgs, DevToolsPortInArguments) {
  using internal::RemoteDebuggingPortFromArgs;
  EXPECT_EQ(RemoteDebuggingPortFromArgs({"--remote-debugging-port=9222"}), 9222);
  EXPECT_EQ(RemoteDebuggingPortFromArgs({"--devtools-port", "9222"}), 9222);
  // One dash is accepted as well as two, and the case of the letters does not matter.
  EXPECT_EQ(RemoteDebuggingPortFromArgs({"-Remote-Debugging-Port=9222"}), 9222);
  // Port 0 names no usable port, so the scan goes on to the next argument instead of ending there:
  // 0 is passed over and 9333 is the answer.
  EXPECT_EQ(RemoteDebuggingPortFromArgs({"--remote-debugging-port=0", "--devtools-port=9333"}),
            9333);
  // 65535 is the highest TCP port, so 65536 is the first value out of range. It must give no port,
  // not one wrapped round to 0.
  EXPECT_EQ(RemoteDebuggingPortFromArgs({"--remote-debugging-port=65536"}), std::nullopt);
  EXPECT_EQ(RemoteDebuggingPortFromArgs({"--remote-debugging-port=x"}), std::nullopt);
  // The flag is the last argument, so there is no value after it to read.
  EXPECT_EQ(RemoteDebuggingPortFromArgs({"--devtools-port"}), std::nullopt);
  EXPECT_TRUE(internal::HasProcessTypeArg({"--type=renderer"}));
  // The name has to match up to the "=": "--typed" merely begins with "--type" and must not mark a
  // process as a sub-process.
  EXPECT_FALSE(internal::HasProcessTypeArg({"--typed=renderer"}));
}

TEST(SteamClassify, Rows) {
  using internal::ClassifySteamCDPError;
  // "blocked" goes with a state in which no start was attempted, "failed" with an attempt or
  // request that went wrong.
  auto c = ClassifySteamCDPError(ErrClientNotInstalled);
  EXPECT_EQ(c.info.Code, "client_not_installed");
  EXPECT_EQ(c.result, "blocked");
  c = ClassifySteamCDPError(ErrAlreadyRunningWithoutCDP);
  EXPECT_EQ(c.info.Code, "client_running_without_cdp");
  EXPECT_TRUE(c.info.Retryable);
  // This error is made on the spot and is no sentinel, so it can be recognised only by its text.
  // The wording that StartWithCDP uses for a port mismatch is therefore part of the contract;
  // changing it there changes the code that is tracked.
  c = ClassifySteamCDPError(errors::New("Steam CDP started on port 9333 instead of 9222"));
  EXPECT_EQ(c.info.Stage, "resolve_port");
  EXPECT_EQ(c.info.Code, "cdp_port_unavailable");
  // The refusal of a targeted install gets no row of its own name: it is tracked as an unreachable
  // endpoint, which TargetedInstallIsRefused relies on.
  c = ClassifySteamCDPError(ErrInstallAutomationUnsupported);
  EXPECT_EQ(c.info.Stage, "verify_endpoint");
  EXPECT_EQ(c.info.Code, "cdp_endpoint_unreachable");
  EXPECT_EQ(c.result, "failed");
  c = ClassifySteamCDPError(internal::SteamCDPConnectionError(1, errors::New("x")));
  EXPECT_EQ(c.info.Code, "cdp_endpoint_unreachable");
  EXPECT_FALSE(c.info.Retryable);
  // Again known by its text: the words before "boom" select the stage, whatever cause follows
  // them.
  c = ClassifySteamCDPError(errors::New("start Steam with CEF remote debugging: boom"));
  EXPECT_EQ(c.info.Stage, "start_process");
}

TEST(SteamAppID, Checks) {
  EXPECT_EQ(*internal::CheckAppID(" 570 "), "570");
  // Covers nothing at all, a trailing letter, a sign, bytes outside ASCII and white space alone.
  // The last is empty once trimmed, so the check for emptiness has to come after the trimming.
  for (const char* bad : {"", "57a", "-5", "\xd9\xa5", " "}) {
    auto r = internal::CheckAppID(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "invalid steam app ID");
  }
}

// ---- Not installed ---------------------------------------------------------

TEST_F(SteamFixture, NotInstalled) {
  cdptracking::testing::CapturingAPM apm;
  // The game is complete on disk, manifest and directory, so the empty list below can come only
  // from the client not being installed.
  WriteManifest("570", "4", "100", "dota");
  fs::create_directories(CommonDir("dota"));
  auto list = List();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  // List answers a missing client with an empty list, while Get and GetLocal fail; callers have to
  // handle both forms.
  auto got = Get("570");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Steam client is not installed");
  EXPECT_TRUE(errors::Is(got.error(), ErrClientNotInstalled));
  EXPECT_FALSE(GetLocal("570").has_value());

  // The directory that would hold the marker exists, so its absence after the call shows that no
  // write was tried, not that a write had nowhere to go.
  const std::string runtime = root_ + "/Steam.AppBundle/Steam/Contents/MacOS";
  fs::create_directories(runtime);
  auto port = StartWithCDP();
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().message(), "Steam client is not installed");
  const auto events = apm.events();
  const auto* e = FindEvent(events, "steamCdpOperationFailed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(TextField(e->fields, "result_state"), "blocked");
  EXPECT_EQ(TextField(e->fields, "error_code"), "client_not_installed");
  // Nothing started, nothing written.
  EXPECT_FALSE(fs::exists(runtime + "/.cef-enable-remote-debugging"));
  EXPECT_TRUE(Opened().empty());
  // A client that is not installed stops Play before the link is opened. A client that merely
  // fails to start does not, as PlayStartsAStoppedClientFirstAndOpensEvenWhenThatFails shows.
  EXPECT_EQ(Play("570").message(), "Steam client is not installed");
  EXPECT_TRUE(Opened().empty());
  auto user = GetCurrentUser();
  ASSERT_FALSE(user.has_value());
  EXPECT_TRUE(errors::Is(user.error(), ErrClientNotInstalled));
}

// ---- Client status ---------------------------------------------------------

TEST_F(SteamFixture, NotRunning) {
  InstallClient();
  auto st = GetClientStatus();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // A stopped client is an ordinary answer with port 0, not an error.
  EXPECT_EQ(st->Status, "not_running");
  EXPECT_EQ(st->CDPPort, 0);
}

TEST_F(SteamFixture, RunningWithSteamEndpoint) {
  InstallClient();
  lumora::testing::CDPStandIn stand_in;
  // The endpoint is accepted as Steam by its user agent; EndpointThatIsNotSteam gives another one
  // and is refused.
  stand_in.SetUserAgent("Mozilla/5.0 (Macintosh) Valve Steam Client");
  StartClient();
  const std::string port = std::to_string(stand_in.port());
  // A sub-process helper listed first does not win over the browser process.
  StartHelper({"--type=renderer", "--remote-debugging-port=1"});
  StartHelper({"--remote-debugging-port=" + port});
  auto st = GetClientStatus();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->Status, "running");
  EXPECT_EQ(st->CDPPort, stand_in.port());
  // A running client with its port is not started again.
  auto started = StartWithCDP();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(*started, stand_in.port());
}

TEST_F(SteamFixture, EndpointThatIsNotSteam) {
  InstallClient();
  lumora::testing::CDPStandIn stand_in;
  stand_in.SetUserAgent("Mozilla/5.0 Chrome/126");
  // Asked directly, the check names its reason. GetClientStatus below hides the same refusal
  // behind port 0.
  EXPECT_EQ(internal::VerifySteamCDP(Context::Background(), stand_in.port()).message(),
            "CDP endpoint is not Steam");
  StartClient();
  StartHelper({"--remote-debugging-port=" + std::to_string(stand_in.port())});
  // Taken after the direct check, so that only the wait inside GetClientStatus is measured.
  const auto before = std::chrono::steady_clock::now();
  auto st = GetClientStatus();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->Status, "running");
  EXPECT_EQ(st->CDPPort, 0);
  // The answer came after the endpoint wait of 5 s.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 5s);
  // The count takes in the request of the direct check above, so a single one would mean that the
  // status was given without asking the endpoint again.
  EXPECT_GE(stand_in.VersionRequests(), 2);
}

TEST_F(SteamFixture, RunningWithoutAnyPort) {
  cdptracking::testing::CapturingAPM apm;
  InstallClient();
  StartClient();
  StartHelper({"--type=gpu-process"});
  auto st = GetClientStatus();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Status, "running");
  EXPECT_EQ(st->CDPPort, 0);
  // A running client is neither restarted nor joined by a second one; the caller is told that it
  // is blocked.
  auto started = StartWithCDP();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "Steam is running without CDP");
  const auto events = apm.events();
  const auto* e = FindEvent(events, "steamCdpOperationFailed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(TextField(e->fields, "result_state"), "blocked");
  EXPECT_EQ(TextField(e->fields, "error_code"), "client_running_without_cdp");
  // With a running client, Play opens the link at once.
  EXPECT_FALSE(Play("570"));
  EXPECT_EQ(Opened(), std::vector<std::string>{"steam://rungameid/570"});
}

// ---- Starting the client ---------------------------------------------------

// The clients running from `dir` (other tests may have clients of their own
// running).
std::vector<platform::procx::Info> ClientsUnder(const std::string& dir) {
  // A failed search reads the same as no client, so a caller that polls simply tries again.
  auto found = platform::procx::FindByExeName("steam_osx");
  if (!found) return {};
  std::error_code ec;
  // The prefix test below compares plain text, so `dir` is brought to its resolved form first; a
  // temporary directory reached through a link would otherwise never match a process reported
  // under its real path.
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) return {};
  // The closing slash keeps a neighbour apart: for "/t/MacOS" a program in "/t/MacOS2" does not
  // match.
  const std::string under = canonical.string() + "/";
  std::erase_if(*found, [&](const auto& p) { return !p.Exe.starts_with(under); });
  return *found;
}

// The port on which the client under `dir` was asked to open its endpoint.
int StartedPort(const std::string& dir) {
  // Answers 0 while there is no such client or its command line has no port, which the WaitUntil
  // loops take as "not yet".
  for (const auto& p : ClientsUnder(dir)) {
    auto pos = p.Cmdline.find("-devtools-port ");
    // 15 is the length of "-devtools-port " with its blank, so the number starts there and atoi
    // stops at the first character after it: "-devtools-port 9222 -x" gives 9222. A text changed
    // in the search needs the offset changed too.
    if (pos != std::string::npos) return std::atoi(p.Cmdline.c_str() + pos + 15);
  }
  return 0;
}

// Kills the client under `dir` at the end of a test, however it ends.
struct ClientKiller {
  // The client is launched by StartWithCDP, not by the test itself, so it is looked up again by
  // directory when the guard goes out of scope. That also covers an ASSERT that returns early.
  std::string dir;
  ~ClientKiller() {
    // The result is dropped because the process may have ended by itself in the meantime.
    for (const auto& p : ClientsUnder(dir)) (void)platform::procx::Kill(p.PID);
  }
};

TEST_F(SteamFixture, StartWithCDPStartsTheClientAndWritesTheMarkerOnlyThen) {
  InstallClient();
  const std::string runtime = root_ + "/Steam.AppBundle/Steam/Contents/MacOS";
  fs::create_directories(runtime);
  // The sleeper takes the client's file name because processes are looked up by executable name,
  // here in ClientsUnder.
  fs::copy_file(LUMORA_STEAM_SLEEPER, runtime + "/steam_osx");
  fs::permissions(runtime + "/steam_osx", fs::perms::owner_all);
  WriteManifest("570", "4", "100", "dota");
  fs::create_directories(CommonDir("dota"));
  // Reading games never writes the marker.
  ASSERT_TRUE(List().has_value());
  ASSERT_TRUE(Get("570").has_value());
  EXPECT_FALSE(fs::exists(runtime + "/.cef-enable-remote-debugging"));

  // Set up before the start, so a client launched by the thread below has a guard from the
  // beginning.
  ClientKiller killer{runtime};
  Result<int> started = Fail(errors::New("not yet"));
  // StartWithCDP does not return until it has settled on an endpoint, and here the test has to
  // provide that endpoint, hence the second thread. `started` is written there and may be read
  // only after the join.
  std::thread starter([&] { started = StartWithCDP(); });
  int port = 0;
  // The port is chosen inside StartWithCDP, so it has to be learned from the command line of the
  // client that it launched.
  ASSERT_TRUE(subprocess::WaitUntil([&] { return (port = StartedPort(runtime)) > 0; }, 20s));
  lumora::testing::CDPStandIn stand_in(port);
  ASSERT_EQ(stand_in.port(), port);
  StartHelper({"--remote-debugging-port=" + std::to_string(port)});
  starter.join();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(*started, port);
  EXPECT_TRUE(fs::exists(runtime + "/.cef-enable-remote-debugging"));
  auto st = GetClientStatus();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->CDPPort, port);
}

TEST_F(SteamFixture, StartedClientOnAnotherPortFailsAtOnce) {
  cdptracking::testing::CapturingAPM apm;
  InstallClient();
  const std::string runtime = root_ + "/Steam.AppBundle/Steam/Contents/MacOS";
  fs::create_directories(runtime);
  fs::copy_file(LUMORA_STEAM_SLEEPER, runtime + "/steam_osx");
  fs::permissions(runtime + "/steam_osx", fs::perms::owner_all);
  ClientKiller killer{runtime};
  Result<int> started = Fail(errors::New("not yet"));
  std::thread starter([&] { started = StartWithCDP(); });
  int port = 0;
  ASSERT_TRUE(subprocess::WaitUntil([&] { return (port = StartedPort(runtime)) > 0; }, 20s));
  // Any port other than the one asked for will do: 9333, or 9334 should 9333 itself have been
  // chosen. Nothing listens on it for this test; the helper's argument alone reveals the mismatch.
  const int other = port == 9333 ? 9334 : 9333;
  StartHelper({"--remote-debugging-port=" + std::to_string(other)});
  starter.join();
  ASSERT_FALSE(started.has_value());
  // The text is what ClassifySteamCDPError recognises, which leads to the "cdp_port_unavailable"
  // checked below.
  EXPECT_EQ(started.error().message(), "Steam CDP started on port " + std::to_string(other) +
                                           " instead of " + std::to_string(port));
  const auto events = apm.events();
  const auto* e = FindEvent(events, "steamCdpOperationFailed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(TextField(e->fields, "error_code"), "cdp_port_unavailable");
}

TEST_F(SteamFixture, MarkerIsNeverWrittenThroughALink) {
  const std::string target = dir_ / "elsewhere";
  const std::string dir = dir_ / "macos";
  fs::create_directories(dir);
  // The link dangles, since `target` does not exist. A plain creating open would follow it and
  // create the file outside `dir`, so the writer has to fail instead.
  fs::create_symlink(target, dir + "/.cef-enable-remote-debugging");
  EXPECT_TRUE(internal::EnsureCEFRemoteDebuggingFlag(dir));
  EXPECT_FALSE(fs::exists(target));
  // An existing marker keeps its content.
  const std::string dir2 = dir_ / "macos2";
  Write(dir2 + "/.cef-enable-remote-debugging", "keep");
  // An existing marker counts as success and is left as it is, so enabling the flag repeatedly
  // does no harm.
  EXPECT_FALSE(internal::EnsureCEFRemoteDebuggingFlag(dir2));
  EXPECT_EQ(subprocess::ReadFile(dir2 + "/.cef-enable-remote-debugging"), "keep");
}

// ---- Games -----------------------------------------------------------------

// A FIFO (an open that waits for a writer for ever) and a 64 MiB manifest
// among the manifests: each is skipped with a WARN naming it, and the list
// answers with the sound ones, also on a later call. A manifest that is a
// link is read where it leads.
TEST_F(SteamFixture, FifosHugeFilesAndLinksAmongTheManifestsAreSkipped) {
  InstallClient();
  WriteManifest("50", "4", "100", "present");
  fs::create_directories(CommonDir("present"));
  const std::string steamapps = root_ + "/steamapps";
  // Nobody ever writes to this FIFO, so a reader has to look at the file type before it opens the
  // path.
  ASSERT_EQ(::mkfifo((steamapps + "/appmanifest_15.acf").c_str(), 0600), 0);
  Write(steamapps + "/appmanifest_16.acf", "\"AppState\"\n{\n\t\"appid\"\t\t\"16\"\n");
  // Grows the file to 64 << 20 = 67108864 bytes behind a plausible beginning, so it has to be
  // refused for its size.
  fs::resize_file(steamapps + "/appmanifest_16.acf", std::uint64_t{64} << 20);
  // Written as a regular manifest, then moved out of "steamapps" and linked back under its old
  // name. It shares the directory of game 50, which does not keep either from being listed.
  WriteManifest("17", "4", "100", "present");
  fs::rename(steamapps + "/appmanifest_17.acf", root_ + "/elsewhere.acf");
  fs::create_symlink(root_ + "/elsewhere.acf", steamapps + "/appmanifest_17.acf");

  log_capture::ScopedCapture log("filex");
  // The second pass makes sure that the skipped files neither block nor slip into the list on a
  // later call.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    auto listed = std::async(std::launch::async, [&] { return ListLocal(); });
    ASSERT_EQ(listed.wait_for(60s), std::future_status::ready) << "the list hangs";
    auto local = listed.get();
    ASSERT_TRUE(local.has_value()) << local.error().message();
    std::vector<std::string> ids;
    for (const Game& g : *local) ids.push_back(g.AppID);
    EXPECT_EQ(ids, (std::vector<std::string>{"17", "50"}));
  }
  for (const char* skipped : {"appmanifest_15.acf", "appmanifest_16.acf"}) {
    bool named = false;
    for (const logging::Log& r : log->Records()) {
      auto path = r.fields.find("path");
      // Records without a path are passed over. The slash in front of the name makes the whole
      // file name match, and the last record with that path decides.
      if (path != r.fields.end() &&
          std::get<std::string>(path->second).ends_with(std::string("/") + skipped)) {
        named = r.message == "skipped file";
      }
    }
    EXPECT_TRUE(named) << skipped;
  }
}

TEST_F(SteamFixture, FlagsTable) {
  InstallClient();
  // 50 of 200 bytes gives the 25 percent expected below. No directory is made for this game: a
  // paused or installing one is listed without it.
  WriteManifest("10", "516", "100", "paused",
                "\t\"BytesDownloaded\"\t\t\"50\"\n\t\"BytesToDownload\"\t\t\"200\"\n");  // 0x204
  // 300 of 200 bytes would be 150 percent; the answer is held at 100.
  WriteManifest("20", "1026", "100", "updating",
                "\t\"BytesDownloaded\"\t\t\"300\"\n\t\"BytesToDownload\"\t\t\"200\"\n");  // 0x402
  // The directory exists, yet a zero in the third argument keeps a game with flags 4 out of the
  // list. Game 40 is the reverse case, a nonzero value without a directory.
  WriteManifest("30", "4", "0", "empty");
  fs::create_directories(CommonDir("empty"));
  WriteManifest("40", "4", "100", "missing");
  WriteManifest("50", "4", "100", "present");
  fs::create_directories(CommonDir("present"));
  // With flags 2 the third argument decides: 0 leaves the game out, 5 in the next row makes it
  // "installing".
  WriteManifest("60", "2", "0", "two");
  WriteManifest("70", "2", "5", "twosize");
  // Flags that are no number do not drop the manifest; with its directory present the game reads
  // as installed.
  WriteManifest("80", "abc", "5", "abc");
  fs::create_directories(CommonDir("abc"));
  // The same flags as game 20 but without byte counts: it is listed, with no Progress rather than
  // one full of zeros.
  WriteManifest("90", "1026", "0", "noprogress");

  auto local = ListLocal();
  ASSERT_TRUE(local.has_value()) << local.error().message();
  std::vector<std::string> ids;
  for (const Game& g : *local) ids.push_back(g.AppID);
  EXPECT_EQ(ids, (std::vector<std::string>{"10", "20", "50", "70", "80", "90"}));
  EXPECT_EQ(Find(*local, "10")->Status, "paused");
  ASSERT_TRUE(Find(*local, "10")->Progress.has_value());
  EXPECT_DOUBLE_EQ(Find(*local, "10")->Progress->DownloadPercent, 25);
  EXPECT_EQ(Find(*local, "20")->Status, "installing");
  EXPECT_DOUBLE_EQ(Find(*local, "20")->Progress->DownloadPercent, 100);
  EXPECT_EQ(Find(*local, "50")->Status, "installed");
  EXPECT_EQ(Find(*local, "50")->InstallDir, CommonDir("present"));
  EXPECT_FALSE(Find(*local, "50")->Progress.has_value());
  EXPECT_EQ(Find(*local, "70")->Status, "installing");
  EXPECT_EQ(Find(*local, "80")->Status, "installed");
  EXPECT_FALSE(Find(*local, "90")->Progress.has_value());

  // The client does not run: installing reads paused in List and Get only.
  auto list = List();
  ASSERT_TRUE(list.has_value());
  // With no client running nothing can be downloading, so the "installing" of the manifest is
  // shown as "paused". GetLocal and ListRuntime leave the manifest's answer as it is.
  EXPECT_EQ(Find(*list, "20")->Status, "paused");
  EXPECT_EQ(Get("20")->Status, "paused");
  EXPECT_EQ(GetLocal("20")->Status, "installing");
  EXPECT_EQ(Find(*ListRuntime(), "20")->Status, "installing");

  // A game that is left out of the lists, or is unknown altogether, is a valid answer of Get; only
  // a malformed id is an error.
  EXPECT_EQ(Get("40")->Status, "not_installed");
  EXPECT_EQ(Get("30")->Status, "not_installed");
  EXPECT_EQ(Get(" 999 ")->Status, "not_installed");
  EXPECT_EQ(Get(" 999 ")->AppID, "999");
  EXPECT_EQ(Get("9a").error().message(), "invalid steam app ID");

  // Names come from registered games only.
  auto names = ReadLocalGameNames({"50", " 10 ", "40", "12345"});
  // 40 has a manifest but was not registered, as its directory is missing, and 12345 has none, so
  // neither gets a name. The key for " 10 " is the trimmed id.
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"10", "Game 10"}, {"50", "Game 50"}}));
}

TEST_F(SteamFixture, RunningProcessMakesPlaying) {
  InstallClient();
  // Half downloaded and running at once: "playing" wins over "installing", and the progress is
  // dropped with it. GetLocal still gives the manifest's view.
  WriteManifest("570", "1026", "100", "dota",
                "\t\"BytesDownloaded\"\t\t\"1\"\n\t\"BytesToDownload\"\t\t\"2\"\n");
  fs::create_directories(CommonDir("dota"));
  WriteManifest("440", "4", "100", "tf");
  fs::create_directories(CommonDir("tf"));
  // The process sits in a subfolder, so everything below the install directory counts, not just
  // programs directly in it.
  StartSleeper(CommonDir("dota") + "/bin/dota2", {});
  StartSleeper(CommonDir("tf") + "/tf_osx", {});
  auto got = Get("570");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Status, "playing");
  EXPECT_FALSE(got->Progress.has_value());
  EXPECT_EQ(Find(*List(), "440")->Status, "playing");
  EXPECT_EQ(Find(*ListRuntime(), "570")->Status, "playing");
  EXPECT_EQ(GetLocal("570")->Status, "installing");
  EXPECT_EQ(Find(*ListLocal(), "440")->Status, "installed");

  // Stop ends the game's processes.
  EXPECT_FALSE(Stop(Context::Background(), "440"));
  // Read straight after Stop, so Stop may return only when the processes are gone and no longer
  // counted as running.
  EXPECT_EQ(Find(*ListRuntime(), "440")->Status, "installed");
  EXPECT_FALSE(Stop(Context::Background(), "12345"));  // not installed: nothing to do
}

TEST_F(SteamFixture, InstallDirThatEscapesIsNotRegistered) {
  InstallClient();
  // A directory outside the library, with a running process in it.
  const std::string outside = dir_ / "outside";
  fs::create_directories(outside);
  WriteManifest("1", "4", "100", "../../../../../../outside");
  // Enters a folder and climbs out of it twice, ending in "steamapps"; looking only at the start
  // of the path would let it pass.
  WriteManifest("2", "4", "100", "a/../..");
  WriteManifest("3", "4", "100", "..");
  // This is "common" itself, which is not strictly inside "common". Taken as an install directory
  // it would claim the processes of every game in the library.
  WriteManifest("4", "4", "100", ".");
  // An installing game is listed without its directory, so the check on the path has to hold for
  // it as well.
  WriteManifest("5", "1026", "100", "../escape");
  StartSleeper(outside + "/victim", {});

  auto list = ListRuntime();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  for (const char* id : {"1", "2", "3", "4", "5"}) {
    auto g = Get(id);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->Status, "not_installed") << id;
    EXPECT_TRUE(g->InstallDir.empty()) << id;
    // Stop succeeds without doing anything, because a game that is not registered has no directory
    // to match processes against.
    EXPECT_FALSE(Stop(Context::Background(), id));
  }
  // The process outside was not touched.
  EXPECT_TRUE(children_.back()->Running());
}

// A game moved to another disk and linked back, and a library reached
// through a link: each is installed under the joined path, is playing while a
// process runs where the link leads, and Stop ends that process.
TEST_F(SteamFixture, GameFolderAndLibraryBehindLinksKeepTheirPaths) {
  InstallClient();
  const std::string moved = dir_ / "disk/moved";
  fs::create_directories(moved);
  // The link lies in "common" and leads to another disk. It is accepted, unlike the paths in
  // InstallDirThatEscapesIsNotRegistered, because the name itself stays inside the folder.
  fs::create_directory_symlink(moved, CommonDir("linked"));
  WriteManifest("6", "4", "100", "linked");
  const std::string real = dir_ / "disk/SteamLibrary";
  fs::create_directories(real + "/steamapps/common/game");
  fs::create_directory_symlink(real, dir_ / "lib");
  Write(root_ + "/steamapps/libraryfolders.vdf", "\"libraryfolders\"\n{\n\"0\"\n{\n\"path\"\t\"" +
                                                     root_ + "\"\n}\n\"1\"\n{\n\"path\"\t\"" +
                                                     (dir_ / "lib") + "\"\n}\n}\n");
  WriteManifest("7", "4", "100", "game", "", dir_ / "lib");

  auto local = ListLocal();
  ASSERT_TRUE(local.has_value()) << local.error().message();
  ASSERT_EQ(local->size(), 2u);
  EXPECT_EQ(Find(*local, "6")->Status, "installed");
  // The answer keeps the joined path with the link in it, not the place where it leads; only the
  // matching of processes goes by the resolved one.
  EXPECT_EQ(Find(*local, "6")->InstallDir, CommonDir("linked"));
  EXPECT_EQ(Find(*local, "7")->Status, "installed");
  EXPECT_EQ(Find(*local, "7")->InstallDir, (dir_ / "lib") + "/steamapps/common/game");

  // Both sleepers start from the real folders, so their paths share no prefix with the reported
  // InstallDir.
  StartSleeper(moved + "/run", {});
  StartSleeper(real + "/steamapps/common/game/run", {});
  auto list = List();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(Find(*list, "6")->Status, "playing");
  EXPECT_EQ(Find(*list, "7")->Status, "playing");
  for (const char* id : {"6", "7"}) {
    EXPECT_FALSE(Stop(Context::Background(), id)) << id;
    EXPECT_EQ(Find(*ListRuntime(), id)->Status, "installed") << id;
  }
}

TEST_F(SteamFixture, SameAppInTwoLibrariesAndCaseDuplicates) {
  InstallClient();
  const std::string lib = dir_ / "lib2";
  fs::create_directories(lib + "/steamapps/common/b");
  fs::create_directories(CommonDir("a"));
  // The root listed again in another letter case is read once.
  std::string upper = root_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Write(root_ + "/steamapps/libraryfolders.vdf",
        "\"libraryfolders\"\n{\n\"0\"\n{\n\"path\"\t\"" + lib + "\"\n}\n}\n");
  WriteManifest("8", "4", "100", "a");
  WriteManifest("8", "4", "100", "b", "", lib);
  auto list = ListLocal();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  // One entry remains for the id, and the library from libraryfolders.vdf wins over the root.
  EXPECT_EQ(list->front().InstallDir, lib + "/steamapps/common/b");
}

TEST_F(SteamFixture, ActionWindowReadsTheActedOnManifests) {
  InstallClient();
  // Shared with the clock function below, which the manager keeps, so the test can move time on
  // without sleeping.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  internal::ManagerOptions opts;
  opts.now = [now] {
    // Time starts one hour after the zero TimePoint, so a first reading is distinct from a
    // default-constructed time.
    return internal::TimePoint{} + std::chrono::hours(1) + std::chrono::nanoseconds(now->load());
  };
  UseManager(std::move(opts));
  WriteManifest("100", "4", "100", "g100");
  fs::create_directories(CommonDir("g100"));
  ASSERT_EQ(ListLocal()->size(), 1u);
  // Deleted within the window: gone at once.
  EXPECT_FALSE(Uninstall("100"));
  EXPECT_EQ(Opened(), std::vector<std::string>{"steam://uninstall/100"});
  fs::remove(root_ + "/steamapps/appmanifest_100.acf");
  // The clock has not moved since the first list, so the 10 s period would still hide the
  // deletion; the window opened by Uninstall is what makes it show.
  EXPECT_TRUE(ListLocal()->empty());
  // Two uninstalls 10 s apart share one window ending 20 s after the second.
  *now += std::chrono::nanoseconds(10s).count();
  // Now at 10 s, inside the window that ends at 20 s: the id joins 100 in the set and the end
  // moves to 10 + 20 = 30 s.
  EXPECT_FALSE(Uninstall("200"));
  auto ids = internal::Current()->ActionRefreshAppIDs();
  EXPECT_EQ(ids, (std::set<std::string>{"100", "200"}));
  EXPECT_EQ(internal::Current()->ActionRefreshUntil(),
            internal::TimePoint{} + std::chrono::hours(1) + 30s);
  // After the window a new set starts.
  *now += std::chrono::nanoseconds(25s).count();
  // At 35 s the window that ended at 30 s is over, so 100 and 200 are dropped and the set starts
  // again with 300; this window ends at 55 s.
  EXPECT_FALSE(OpenAppURL("300", "install", true));
  EXPECT_EQ(internal::Current()->ActionRefreshAppIDs(), (std::set<std::string>{"300"}));
  // Outside a window, a new manifest shows only after the 10 s period.
  *now += std::chrono::nanoseconds(25s).count();
  // At 60 s no window is open. This read starts a new 10 s period, so the manifest written next
  // stays unseen until the clock reaches 70 s.
  ASSERT_TRUE(ListLocal().has_value());
  WriteManifest("400", "4", "100", "g400");
  fs::create_directories(CommonDir("g400"));
  EXPECT_TRUE(ListLocal()->empty());
  *now += std::chrono::nanoseconds(10s).count();
  EXPECT_EQ(ListLocal()->size(), 1u);
}

// ---- Actions ---------------------------------------------------------------

TEST_F(SteamFixture, PlayOpensTheLinkAndChecksTheID) {
  InstallClient();
  StartClient();
  EXPECT_FALSE(Play(" 570 "));
  EXPECT_EQ(Opened(), std::vector<std::string>{"steam://rungameid/570"});
  EXPECT_EQ(Play("57a").message(), "invalid steam app ID");
  EXPECT_EQ(Uninstall("").message(), "invalid steam app ID");
  // Only Steam's own scheme may reach the system's opener, which would open a web link just as
  // readily.
  EXPECT_EQ(OpenScheme("https://example.com/x").message(),
            "unsupported Steam URL scheme \"https\"");
  EXPECT_FALSE(OpenScheme(" STEAM://open/downloads "));
  // The scheme is compared without regard to case, but the link is passed on as given, with only
  // the blanks around it removed.
  EXPECT_EQ(Opened().back(), "STEAM://open/downloads");
}

TEST_F(SteamFixture, PlayStartsAStoppedClientFirstAndOpensEvenWhenThatFails) {
  InstallClient();
  std::atomic<int> starts{0};
  internal::ManagerOptions opts;
  // Replaces the real start, so no process is launched. Its failure is not returned by Play: the
  // link is opened all the same, after exactly one attempt.
  opts.start_cdp = [&]() -> Result<int> {
    ++starts;
    return Fail(errors::New("start failed"));
  };
  UseManager(std::move(opts));
  EXPECT_FALSE(Play("570"));
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(Opened(), std::vector<std::string>{"steam://rungameid/570"});
}

TEST_F(SteamFixture, TargetedInstallIsRefused) {
  cdptracking::testing::CapturingAPM apm;
  InstallClient();
  // Blanks around the id and the drive key do not change the outcome; the id is valid once
  // trimmed, so the call gets as far as the refusal.
  Error err = InstallWithLibraryLock(Context::Background(), " 570 ", " d1 ", true, false, false, 7);
  EXPECT_EQ(err.message(), "targeted Steam installation is unsupported");
  EXPECT_TRUE(errors::Is(err, ErrInstallAutomationUnsupported));
  const auto events = apm.events();
  const auto* e = FindEvent(events, "steamCdpOperationFailed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(TextField(e->fields, "result_state"), "failed");
  EXPECT_EQ(TextField(e->fields, "error_code"), "cdp_endpoint_unreachable");
  // An ended context while the lock is free still gets the refusal; the
  // lock is released after each call.
  EXPECT_TRUE(
      errors::Is(InstallWithLibraryLock(Context::Background(), "570", "", false, false, false, 0),
                 ErrInstallAutomationUnsupported));
}

TEST_F(SteamFixture, TargetedInstallWaitsForTheLock) {
  InstallClient();
  // Held by the test itself, so the call in the thread below cannot get past the lock.
  ASSERT_FALSE(internal::AcquireSteamInstallLock(Context::Background()));
  // With the lock held, a caller whose context ends gets the context's error.
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  Error waited;
  // The context is copied into the thread. Whether the cancel comes before or during the wait
  // makes no difference: with the lock held, the ended context is the only way out.
  std::thread waiter(
      [&, c = ctx] { waited = InstallWithLibraryLock(c, "570", "", true, false, false, 0); });
  cancel();
  waiter.join();
  EXPECT_TRUE(errors::Is(waited, context::ErrCanceled)) << waited.message();
  // A waiter with a live context goes on once the lock is released.
  Error second;
  // This call may reach the lock before or after the release below; both orders end in the
  // refusal. It would wait for ever if the cancelled caller had left the lock taken.
  std::thread next([&] {
    second = InstallWithLibraryLock(Context::Background(), "570", "", true, false, false, 0);
  });
  internal::ReleaseSteamInstallLock();
  next.join();
  EXPECT_TRUE(errors::Is(second, ErrInstallAutomationUnsupported));
}

TEST_F(SteamFixture, CurrentUser) {
  InstallClient();
  // Without loginusers.vdf the answer is an error of its own, apart from a missing client.
  auto none = GetCurrentUser();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Steam current user is unavailable");
  // Neither account is marked MostRecent, so AutoLogin decides and the second is chosen although
  // it is not the first in the file. The SteamID is the key of the account's block, not a field
  // inside it.
  Write(root_ + "/config/loginusers.vdf",
        "\"users\"\n{\n"
        "\t\"76561198000000001\"\n\t{"
        "\n\t\t\"AccountName\"\t\t\"first\"\n\t\t\"PersonaName\"\t\t\"One\"\n"
        "\t\t\"AutoLogin\"\t\t\"0\"\n\t\t\"MostRecent\"\t\t\"0\"\n\t}\n"
        "\t\"76561198000000002\"\n\t{"
        "\n\t\t\"AccountName\"\t\t\"second\"\n\t\t\"PersonaName\"\t\t\"Two\"\n"
        "\t\t\"AutoLogin\"\t\t\"1\"\n\t\t\"MostRecent\"\t\t\"0\"\n\t}\n}\n");
  // The earlier failure must not be remembered: the file is looked at again and now gives a user.
  auto user = GetCurrentUser();
  ASSERT_TRUE(user.has_value()) << user.error().message();
  EXPECT_EQ(user->SteamID, "76561198000000002");
  EXPECT_EQ(user->AccountName, "second");
  EXPECT_EQ(user->PersonaName, "Two");
}

}  // namespace
}  // namespace lumora::stores::steam
