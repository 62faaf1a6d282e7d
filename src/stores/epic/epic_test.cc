// The Epic records, the launcher status and its DevTools connection: sleepers
// under the launcher's name, the DevTools stand-in for its endpoint.

#include <signal.h>

#include <atomic>
#include <thread>

#include "platform/execx/app_bundle.h"
#include "stores/cdptracking/testing/capture.h"
#include "stores/epic/testing/fixture.h"
#include "testing/cdp_stand_in/cdp_stand_in.h"

namespace lumora::stores::epic {
namespace {

using namespace std::chrono_literals;
using testing::EpicFixture;
namespace fs = std::filesystem;

constexpr const char* kEpicUA =
    "Mozilla/5.0 (Macintosh) AppleWebKit/537.36 (KHTML, like Gecko) EpicGamesLauncher/17.0.0";

// ---- Records ----------------------------------------------------------------

TEST(EpicRecords, AppKeyAndValidation) {
  // The key trims and lower-cases each field before joining, so two spellings of one app meet in
  // the same key.
  EXPECT_EQ(NormalizeAppRef({" Ns ", "CAT", "Art "}), NormalizeAppRef({"ns", " cat", "ART"}));
  EXPECT_EQ(NormalizeAppRef({" Ns ", "CAT", "Art "}), "ns:cat:art");
  // Blank fields are not rejected here: both separators stay and the key is "::". Refusing such a
  // ref is left to ValidateAppRef.
  EXPECT_EQ(NormalizeAppRef({" ", "", "\t"}), "::");
  // Here all three fields are blank and the namespace is reported, so the checks run in field
  // order and stop at the first blank one.
  EXPECT_EQ(ValidateAppRef({" ", "", ""}).message(), "empty Epic namespace");
  EXPECT_EQ(ValidateAppRef({"n", " ", ""}).message(), "empty Epic catalog item ID");
  EXPECT_EQ(ValidateAppRef({"n", "c", " "}).message(), "empty Epic artifact ID");
  // An Error converts to true when it holds an error, so EXPECT_FALSE means the ref passed. The
  // same reading applies to the other checks on a bare Error in these tests.
  EXPECT_FALSE(ValidateAppRef({"n", "c", "a"}));
}

TEST(EpicRecords, RemoteProgressError) {
  Error e = NewRemoteProgressError(errors::New("boom"), true);
  EXPECT_EQ(e.message(), "Epic remote download progress is unavailable: boom");
  EXPECT_TRUE(errors::Is(e, ErrRemoteProgressUnavailable));
  // The flag must be found through an outer wrap, because callers add context to the error before
  // anyone asks whether to retry.
  EXPECT_TRUE(RemoteProgressRetryable(errors::Wrap(e, "x")));
  // Without a cause the text ends after the fixed part, with no trailing ": ".
  Error bare = NewRemoteProgressError(nullptr, false);
  EXPECT_EQ(bare.message(), "Epic remote download progress is unavailable");
  EXPECT_FALSE(RemoteProgressRetryable(bare));
  EXPECT_FALSE(RemoteProgressRetryable(nullptr));
}

TEST(EpicRecords, CloneAppIsDeep) {
  App a;
  a.Ref = {"n", "c", "a"};
  a.Progress.emplace();
  a.Progress->CDPPercent = 5;
  // The copy's progress is changed from 5 to 7 and the original must still read 5; a shared
  // Progress would show 7 in both.
  App b = CloneApp(a);
  b.Progress->CDPPercent = 7;
  EXPECT_EQ(*a.Progress->CDPPercent, 5);
}

// ---- Current account ----------------------------------------------------------

class EpicAccountTest : public EpicFixture {
 protected:
  std::string Ini() const { return internal::SettingsFilePath(); }
};

TEST_F(EpicAccountTest, OneAccount) {
  // Both account sections differ only in the letter case of their digits, so they count as one
  // account once lower-cased. The text also has an unrelated section, a CRLF line end, and blanks
  // around the second header, none of which may disturb the search.
  Write(Ini(),
        "[Other]\nx=1\n[0123456789ABCDEF0123456789abcdef_General]\na=b\r\n"
        "  [0123456789abcdef0123456789ABCDEF_Extra]  \n");
  auto user = GetCurrentUser();
  ASSERT_TRUE(user.has_value()) << user.error().message();
  EXPECT_EQ(*user, "0123456789abcdef0123456789abcdef");
}

// A settings file that is a link (a profile kept elsewhere) is read where it
// leads.
TEST_F(EpicAccountTest, ASettingsFileBehindALinkIsRead) {
  const std::string real = Ini() + ".elsewhere";
  Write(real, "[0123456789abcdef0123456789abcdef_General]\n");
  std::filesystem::create_symlink(real, Ini());
  auto user = GetCurrentUser();
  ASSERT_TRUE(user.has_value()) << user.error().message();
  EXPECT_EQ(*user, "0123456789abcdef0123456789abcdef");
}

TEST_F(EpicAccountTest, TwoAccountsAreUnavailable) {
  // Two different accounts leave no way to tell which is current, so the answer is an error and
  // not the first one found.
  Write(Ini(),
        "[0123456789abcdef0123456789abcdef_General]\n[fedcba9876543210fedcba9876543210_General]\n");
  auto user = GetCurrentUser();
  ASSERT_FALSE(user.has_value());
  // Compared with == and not errors::Is: the caller gets the sentinel itself, with no cause added
  // to its text.
  EXPECT_TRUE(user.error() == ErrCurrentUserUnavailable);
  EXPECT_EQ(user.error().message(), "Epic current user is unavailable");
}

TEST_F(EpicAccountTest, NoUnderscoreMissingFileAndLongLine) {
  // Nothing has written the settings file yet, so this first call covers the missing file.
  EXPECT_TRUE(GetCurrentUser().error() == ErrCurrentUserUnavailable);
  // The first header has its 32 digits but no underscore; the second has an "X" between the digits
  // and the underscore. Neither names an account.
  Write(Ini(), "[0123456789abcdef0123456789abcdef]\n[0123456789abcdef0123456789abcdefX_]\n");
  EXPECT_TRUE(GetCurrentUser().error() == ErrCurrentUserUnavailable);
  // The valid header comes first and is followed by a line of 1,048,577 bytes, one more than 1
  // MiB. The call still fails, so an account found before an unreadable line is not handed out.
  Write(Ini(),
        "[0123456789abcdef0123456789abcdef_General]\n" + std::string((1 << 20) + 1, 'x') + "\n");
  EXPECT_TRUE(GetCurrentUser().error() == ErrCurrentUserUnavailable);
  ::unsetenv("HOME");
  // With HOME unset the settings path cannot be built from the home directory; that too ends in
  // the same sentinel.
  EXPECT_TRUE(GetCurrentUser().error() == ErrCurrentUserUnavailable);
}

// ---- Ports from arguments ---------------------------------------------------------

TEST(EpicPorts, FromArguments) {
  // Builds a process record with nothing but arguments and command line, so each row below tests
  // the parsing alone, without a real process.
  auto port = [](std::vector<std::string> args, std::string cmdline = "") {
    platform::procx::Info info;
    info.Args = std::move(args);
    info.Cmdline = std::move(cmdline);
    return internal::CDPPortFromProcess(info);
  };
  // Switch and value may be two arguments or one joined by "=", with one or two dashes and in any
  // letter case.
  EXPECT_EQ(port({"x", "--cefdebug", "9333"}), 9333);
  EXPECT_EQ(port({"x", "-CEFDebug=9444"}), 9444);
  // Values outside the port range, 0 and 70000, are passed over and the search goes on to the next
  // switch. That one has three dashes and blanks around its value, and still gives 9555.
  EXPECT_EQ(port({"x", "-cefdebug=0", "-cefdebug=70000", "---cefdebug= 9555 "}), 9555);
  // A switch at the very end has no value after it; the parser must not read past the list.
  EXPECT_EQ(port({"x", "-cefdebug"}), std::nullopt);
  // With no argument list the command line text is searched instead, and runs of several blanks
  // count as one gap.
  EXPECT_EQ(port({}, "/a/EpicGamesLauncher-Mac-Shipping  --cefdebug   9333"), 9333);
  EXPECT_EQ(port({"x", "-other=1"}), std::nullopt);
}

TEST(EpicPages, URLClasses) {
  using namespace internal;
  // Surrounding blanks, the host's letter case, an explicit port and a trailing slash do not
  // matter to the login check.
  EXPECT_TRUE(IsEpicLoginPageURL(" https://WWW.epicgames.com:443/id/login/ "));
  EXPECT_TRUE(IsEpicLoginPageURL("HTTPS://www.epicgames.com/ID/Login/epic?x=1"));
  // Login pages must be https, and "/id/login" must end at a path boundary: "/id/login/epic"
  // matches, "/id/loginx" does not.
  EXPECT_FALSE(IsEpicLoginPageURL("http://www.epicgames.com/id/login"));
  EXPECT_FALSE(IsEpicLoginPageURL("https://www.epicgames.com/id/loginx"));
  // The store check is looser than the login check: plain http and a foreign port pass, and the
  // download manager's host counts as a store page even under ws.
  EXPECT_TRUE(IsEpicStorePageURL("http://Store.EpicGames.com:8080/en-US/p/x"));
  EXPECT_TRUE(IsEpicStorePageURL(std::string("ws://") + std::string(kDownloadManagerHost) + "/"));
  EXPECT_TRUE(IsEpicDownloadManagerPageURL(std::string("https://") +
                                           std::string(kDownloadManagerHost) + "/x"));
  // The reverse does not hold: a page on the store host is not a download manager page.
  EXPECT_FALSE(IsEpicDownloadManagerPageURL("https://store.epicgames.com/library"));
  // Two records share the id "a" and the first has no debugger address. The lookup trims the id it
  // is given and prefers the record that can be connected to.
  std::vector<CDPTarget> targets{{"a", "", "page", "u", ""}, {"a", "", "page", "u", "ws://x"}};
  EXPECT_EQ(EpicCDPTargetByID(targets, " a ")->WebSocketDebugger, "ws://x");
  EXPECT_FALSE(EpicCDPTargetByID(targets, "b"));
}

// ---- Classification ------------------------------------------------------------------

TEST(EpicClassify, Rows) {
  using internal::ClassifyEpicCDPError;
  auto c = ClassifyEpicCDPError(ErrAlreadyRunningWithoutCDP);
  EXPECT_EQ(c.result, "blocked");
  EXPECT_EQ(c.info.Code, "client_running_without_cdp");
  EXPECT_TRUE(c.info.Retryable);
  // Sentinels are recognised through a wrap, so added context does not change the code.
  c = ClassifyEpicCDPError(errors::Wrap(ErrClientNotInstalled, "x"));
  EXPECT_EQ(c.info.Code, "client_not_installed");
  EXPECT_FALSE(c.info.Retryable);
  c = ClassifyEpicCDPError(errors::Wrap(ErrNotLoggedIn, "x"));
  EXPECT_EQ(c.info.Code, "epic_not_logged_in");
  // From here on the errors are plain texts without a sentinel, so the wording decides. Changing
  // one of these messages where it is raised also changes its class.
  c = ClassifyEpicCDPError(errors::New("find Epic Launcher process while restarting: x"));
  EXPECT_EQ(c.info.Code, "cdp_client_start_failed");
  EXPECT_EQ(c.result, "failed");
  c = ClassifyEpicCDPError(errors::New("stop Epic Launcher while restarting: x"));
  EXPECT_EQ(c.result, "timeout");
  c = ClassifyEpicCDPError(errors::New("Epic Games Launcher executable was not found"));
  EXPECT_EQ(c.info.Stage, "start_process");
  // The same "wait for Epic CDP" prefix leads to two codes: the mismatch text behind it wins here,
  // while any other cause, such as "refused" below, means unreachable.
  c = ClassifyEpicCDPError(
      errors::New("wait for Epic CDP on port 1: CDP endpoint is not Epic Games Launcher"));
  EXPECT_EQ(c.info.Code, "cdp_endpoint_mismatch");
  EXPECT_TRUE(c.info.Timeout);
  c = ClassifyEpicCDPError(errors::New("wait for Epic CDP on port 1: refused"));
  EXPECT_EQ(c.info.Code, "cdp_endpoint_unreachable");
  c = ClassifyEpicCDPError(errors::New("Epic CDP page evaluation failed: {}"));
  EXPECT_EQ(c.info.Code, "cdp_script_exception");
  c = ClassifyEpicCDPError(errors::New("choose Epic CDP port: x"));
  EXPECT_EQ(c.info.Code, "cdp_port_unavailable");
  // A text that matches no rule falls back to the general script execution code.
  c = ClassifyEpicCDPError(errors::New("something odd"));
  EXPECT_EQ(c.info.Code, "cdp_script_execution_failed");
  EXPECT_EQ(internal::EpicStableCDPError("install", errors::New("x")).message(),
            "Epic install failed: x");
  // A null error leaves out the ": " part, as with the bare progress error.
  EXPECT_EQ(internal::EpicStableCDPError("install", nullptr).message(), "Epic install failed");
  // The hash is the SHA-256 of the script text itself, here "abc", in lower-case hex.
  auto f = internal::BuiltInEpicScriptFields("p", "abc", 1);
  EXPECT_EQ(std::get<std::string>(f["script_sha256"].v),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- Launcher status and start ------------------------------------------------------------

class EpicLauncherTest : public EpicFixture {
 protected:
  void TearDown() override {
    // The launchers go first, while the fixture's surroundings still exist; the base class then
    // takes those down.
    KillAllLaunchers();
    EpicFixture::TearDown();
  }
};

TEST_F(EpicLauncherTest, NotInstalledAndNotRunning) {
  auto st = GetClientStatus();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Status, "not_installed");
  cdptracking::testing::CapturingAPM apm;
  auto port = StartWithCDP();
  ASSERT_FALSE(port.has_value());
  EXPECT_TRUE(port.error() == ErrClientNotInstalled);
  // The first answer, "not installed", is cached. Without this reset the launcher installed on the
  // next line would go unseen and the status would stay not_installed.
  internal::ResetCachesForTesting();
  InstallLauncher();
  st = GetClientStatus();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Status, "not_running");
}

TEST_F(EpicLauncherTest, RunningOnItsPortWhenTheEndpointIsTheLauncher) {
  InstallLauncher();
  lumora::testing::CDPStandIn cdp;  // on a port the system picks
  const int cdp_port = cdp.port();
  ASSERT_GT(cdp_port, 0);
  cdp.SetUserAgent(kEpicUA);
  StartLauncher({"--cefdebug", std::to_string(cdp_port)});
  auto st = GetClientStatus();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->Status, "running");
  EXPECT_EQ(st->CDPPort, cdp_port);
  // Within a second the cached answer is handed out.
  const int before = cdp.VersionRequests();
  EXPECT_EQ(GetClientStatus()->CDPPort, cdp_port);
  // The port would be the same for a cached and a fresh answer; the unchanged request count is
  // what proves that the endpoint was not asked again.
  EXPECT_EQ(cdp.VersionRequests(), before);
  // A launcher already running on a verified port is used as it is: the start returns that port.
  auto port = StartWithCDP();
  ASSERT_TRUE(port.has_value()) << port.error().message();
  EXPECT_EQ(*port, cdp_port);
}

TEST_F(EpicLauncherTest, EndpointWithoutTheMark) {
  InstallLauncher();
  lumora::testing::CDPStandIn cdp;
  const int cdp_port = cdp.port();
  ASSERT_GT(cdp_port, 0);
  // This endpoint answers properly but as a plain browser, so the refusal can only come from the
  // missing mark and not from a failed connection.
  cdp.SetUserAgent("Mozilla/5.0 HeadlessChrome/120");
  StartLauncher({"--cefdebug", std::to_string(cdp_port)});
  EXPECT_EQ(internal::VerifyEpicCDP(Context::Background(), cdp_port).message(),
            "CDP endpoint is not Epic Games Launcher");
  // Long enough for a whole answer on a loaded machine; an attempt that the
  // wait's end cuts short does not replace the endpoint's answer.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 2s);
  Error err = internal::WaitForEpicCDP(ctx, cdp_port);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "wait for Epic CDP on port " + std::to_string(cdp_port) +
                               ": CDP endpoint is not Epic Games Launcher");
  auto c = internal::ClassifyEpicCDPError(err);
  EXPECT_EQ(c.info.Code, "cdp_endpoint_mismatch");
  EXPECT_EQ(c.info.Stage, "verify_endpoint");
  EXPECT_TRUE(c.info.Timeout);
  EXPECT_EQ(c.result, "timeout");
  // Through the status path: running without a port, no error.
  internal::SetLimitsForTesting({.status_wait = 300ms});
  // On the status path the mismatch is not an error: the launcher still counts as running, with
  // port 0. The shortened wait keeps the call from lasting its normal bound.
  auto st = GetClientStatus();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->Status, "running");
  EXPECT_EQ(st->CDPPort, 0);
}

TEST_F(EpicLauncherTest, RunningWithoutTheSwitchIsBlockedAndRestartGivesAPort) {
  InstallLauncher();
  // A sleeper at the per-user path is what the restart will start; the Exe check at the end relies
  // on it.
  PlaceSleeper(UserLauncherPath());
  subprocess::Child& user = StartLauncher({});
  {
    cdptracking::testing::CapturingAPM apm;
    auto port = StartWithCDP();
    ASSERT_FALSE(port.has_value());
    EXPECT_TRUE(port.error() == ErrAlreadyRunningWithoutCDP);
    auto c = internal::ClassifyEpicCDPError(port.error());
    EXPECT_EQ(c.result, "blocked");
    EXPECT_EQ(c.info.Code, "client_running_without_cdp");
    auto events = apm.events();
    // A refused start must report exactly one failure event, not one per layer it passes through.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "epicCdpOperationFailed");
  }
  // With restart allowed: the old launcher goes, a new one carries a port.
  internal::SetLimitsForTesting({.start_wait = 2s});
  // EnsureEpicCDPLocked expects its caller to hold the start gate, so the test takes it first and
  // gives it back right after.
  ASSERT_FALSE(internal::AcquireEpicCDPStart(Context::Background()));
  // The true allows the restart that the plain start above was refused; the empty operation means
  // nothing is tracked.
  auto port = internal::EnsureEpicCDPLocked(Context::Background(), true, cdptracking::Operation());
  internal::ReleaseEpicCDPStart();
  // The sleeper serves no DevTools, so the verification times out.
  ASSERT_FALSE(port.has_value());
  EXPECT_NE(port.error().message().find("wait for Epic CDP on port"), std::string::npos);
  // The old launcher must be gone, and either an exit code or a signal proves it.
  EXPECT_TRUE(user.Wait(20s).has_value() || user.TermSignal() != 0);
  auto procs = internal::FindEpicLauncherProcesses();
  ASSERT_TRUE(procs.has_value());
  // One process is left, the new one: a verification that times out does not kill the launcher it
  // started.
  ASSERT_EQ(procs->size(), 1u);
  EXPECT_EQ((*procs)[0].Exe, UserLauncherPath());
  const auto found = internal::CDPPortFromProcess((*procs)[0]);
  ASSERT_TRUE(found.has_value()) << (*procs)[0].Cmdline;
  EXPECT_NE((*procs)[0].Cmdline.find("-cefdebug=" + std::to_string(*found)), std::string::npos);
}

// A stop kills every launcher process at once, one that ignores a request
// to quit as well.
TEST_F(EpicLauncherTest, StopKillsTheLauncher) {
  InstallLauncher();
  subprocess::Child& first = StartLauncher({});
  ASSERT_FALSE(internal::StopEpicLauncher(Context::Background()));
  first.Wait(20s);
  EXPECT_EQ(first.TermSignal(), SIGKILL);

  // This sleeper ignores SIGTERM, so a polite stop would leave it running. SIGKILL cannot be
  // ignored.
  subprocess::Child& stubborn = StartLauncher({}, {"LUMORA_SLEEPER_IGNORE_TERM=1"});
  ASSERT_FALSE(internal::StopEpicLauncher(Context::Background()));
  stubborn.Wait(20s);
  EXPECT_EQ(stubborn.TermSignal(), SIGKILL);
  EXPECT_EQ(GetClientStatus()->Status, "not_running");

  // A stop whose context has ended by its first wait ends with the stop's
  // error, the launcher killed all the same.
  subprocess::Child& third = StartLauncher({});
  // A zero timeout gives a context that is over before the stop begins, which shows that the kill
  // comes before the first wait.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 0ms);
  Error err = internal::StopEpicLauncher(ctx);
  cancel();
  ASSERT_TRUE(err);
  // rfind with position 0 matches only at the start. This prefix is the one ClassifyEpicCDPError
  // reads as a timeout, so it must come first in the text.
  EXPECT_EQ(err.message().rfind("stop Epic Launcher while restarting: ", 0), 0u) << err.message();
  third.Wait(20s);
  EXPECT_EQ(third.TermSignal(), SIGKILL);
}

TEST_F(EpicLauncherTest, StopWithNothingRunning) {
  // Nothing to kill counts as success, so a restart needs no check beforehand.
  ASSERT_FALSE(internal::StopEpicLauncher(Context::Background()));
}

TEST_F(EpicLauncherTest, BringToFrontAsksForTheLauncherPidAndAWindowlessOneIsNotActivated) {
  subprocess::Child& c = StartLauncher({});
  std::vector<int> asked;
  internal::SetActivateForTesting([&](int pid) {
    asked.push_back(pid);
    return true;
  });
  internal::BringEpicLauncherToFront();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], c.pid());
  // The recorder writes to the local vector by reference, so it must be removed before the test
  // returns.
  internal::SetActivateForTesting(nullptr);
  // The stand-in launcher lives but has no window to bring forward.
  EXPECT_EQ(lumora_epic_activate_application(c.pid()), 0);
  EXPECT_EQ(lumora_epic_activate_application(0), 0);
}

TEST_F(EpicLauncherTest, StartGateIsOneSlot) {
  ASSERT_FALSE(internal::AcquireEpicCDPStart(Context::Background()));
  // The slot is taken, so a second caller has to wait and must come back with its context's error
  // after 300 ms.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 300ms);
  Error err = internal::AcquireEpicCDPStart(ctx);
  cancel();
  EXPECT_TRUE(errors::Is(err, context::ErrDeadlineExceeded));
  std::atomic<bool> got{false};
  // The thread can pass only once the main thread releases the slot. It then releases its own, so
  // the gate is free for later tests.
  std::thread t([&] {
    got = !internal::AcquireEpicCDPStart(Context::Background());
    internal::ReleaseEpicCDPStart();
  });
  internal::ReleaseEpicCDPStart();
  t.join();
  EXPECT_TRUE(got);
}

TEST_F(EpicLauncherTest, LibraryWaitWakesOnceAndPrefersTheLaterLibraryPage) {
  lumora::testing::CDPStandIn cdp;
  cdp.SetUserAgent(kEpicUA);
  const std::string lib(internal::kLibraryURL);
  // Both entries carry the library URL and differ in id and address; the later one, "2", is
  // expected.
  cdp.SetTargetsJSON(R"([{"id":"1","type":"page","url":")" + lib +
                     R"(","webSocketDebuggerUrl":"ws://a"},
    {"id":"2","type":"page","url":")" +
                     lib + R"(","webSocketDebuggerUrl":"ws://b"}])");
  auto got =
      internal::WaitForLibraryTargetWithWake(Context::Background(), cdp.port(), nullptr, nullptr);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.target.ID, "2");

  // A sign-in page ends the wait as well. The context here has no deadline, so a wait that held
  // out for a store page would not return.
  cdp.SetTargetsJSON(
      R"([{"id":"9","type":"page","url":"https://www.epicgames.com/id/login","webSocketDebuggerUrl":"ws://l"}])");
  got = internal::WaitForLibraryTargetWithWake(Context::Background(), cdp.port(), nullptr, nullptr);
  EXPECT_EQ(got.target.ID, "9");

  // With no page listed at all, the wait has to open the launcher's link to get one.
  cdp.SetTargetsJSON("[]");
  int opened = 0;
  internal::LibraryWakeState wake;
  // The budget covers the first listing, the wake, the search of the
  // launcher's processes and the check of its port before the wait runs out:
  // on a loaded machine that search alone can take most of a second.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 5s);
  got = internal::WaitForLibraryTargetWithWake(
      ctx, cdp.port(),
      [&](std::string_view url) {
        EXPECT_EQ(url, "com.epicgames.launcher://store/library");
        ++opened;
        return Error();
      },
      &wake);
  cancel();
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(wake.sent);
  ASSERT_TRUE(got.err);
  // The port still answers as the launcher, so the wake keeps it; the wait
  // then runs out without a second wake.
  EXPECT_TRUE(wake.succeeded);
  EXPECT_EQ(wake.port, cdp.port());
  EXPECT_EQ(got.err.message(),
            "wait for Epic library page: Epic CDP has no Epic Store page target");

  // A wake whose link cannot be opened ends the wait at once.
  internal::LibraryWakeState failed;
  got = internal::WaitForLibraryTargetWithWake(
      Context::Background(), cdp.port(), [](std::string_view) { return errors::New("no handler"); },
      &failed);
  EXPECT_EQ(got.err.message(), "open Epic library via scheme: no handler");
  // "sent" means that the wake was tried, so it is set although the link failed to open;
  // "succeeded" stays false.
  EXPECT_TRUE(failed.sent);
  EXPECT_FALSE(failed.succeeded);
}

TEST_F(EpicLauncherTest, LibraryWaitTimesOutWithoutStorePage) {
  lumora::testing::CDPStandIn cdp;
  cdp.SetTargetsJSON(
      R"([{"id":"1","type":"page","url":"https://example.com/","webSocketDebuggerUrl":"ws://a"}])");
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 500ms);
  auto got = internal::WaitForLibraryTargetWithWake(ctx, cdp.port(), nullptr, nullptr);
  cancel();
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(),
            "wait for Epic library page: Epic CDP has no Epic Store page target");
  // The class is found from the wait's text, which carries no sentinel; this ties the wording to
  // the code.
  EXPECT_EQ(internal::ClassifyEpicCDPError(got.err).info.Code, "cdp_target_not_found");
}

TEST_F(EpicLauncherTest, ChooseAPort) {
  auto port = internal::ChooseCDPPort();
  ASSERT_TRUE(port.has_value());
  // Ports below 1024 are reserved for privileged processes on many systems, so the launcher is not
  // given one.
  EXPECT_GE(*port, 1024);
}

}  // namespace
}  // namespace lumora::stores::epic
