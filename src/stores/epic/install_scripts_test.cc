// The install-state probe and the built-in install-flow script in a real
// browser (headless Chromium, where one is installed), on a mock launcher
// page: its bridges `ue.productinfo`, `ue.downloadmanager`, `ue.webmodal`,
// its state dump and its start-up snapshot are set up by each test.

#include <nlohmann/json.hpp>

#include "remote_config/page_scripts/page_scripts.h"
#include "stores/epic/install_flow.h"
#include "stores/epic/internal/install_flow_internal.h"
#include "stores/epic/testing/chromium.h"
#include "stores/epic/testing/fixture.h"
#include "testing/cdp_stand_in/cdp_stand_in.h"

namespace lumora::stores::epic::internal {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Replaces the page's launcher globals by the mock of `cfg`: "bridges"
// (bool), "dump" (the live bridges state), "snapshot" (the start-up one).
std::string MockPage(const json& cfg) {
  // One page serves the whole suite, so the launcher globals and the flow's own state from an
  // earlier test are deleted first. The bridge functions add their names to __mockCalls in the
  // order of the calls and resolve to true. The live state is printed to the console between its
  // marker lines; the snapshot is a plain global.
  return "(() => { const cfg = " + cfg.dump() + R"JS(;
  const G = globalThis;
  for (const k of Object.keys(G)) if (k.startsWith('__lumoraEpic')) delete G[k];
  delete G.__dumpState; delete G.__epic_client_state; delete G.ue;
  G.__mockCalls = [];
  const rec = (name) => (...args) => { G.__mockCalls.push(name); return Promise.resolve(true); };
  if (cfg.bridges) {
    G.ue = {
      productinfo: { install: rec('install'), openinstalldialog: rec('openinstalldialog'),
                     refreshbuilds: rec('refreshbuilds') },
      downloadmanager: { resume: rec('resume'), prioritize: rec('prioritize'),
                         areuseractionsblocked: () => Promise.resolve(false) },
      webmodal: { getdata: () => ({}), accept: rec('accept') },
    };
  }
  if (cfg.dump) {
    G.__dumpState = (what) => {
      console.log('***STATE_DUMP:START***');
      console.log(JSON.stringify({ bridges: cfg.dump }));
      console.log('***STATE_DUMP:END***');
    };
  }
  if (cfg.snapshot) G.__epic_client_state = { bridges: cfg.snapshot };
  return 'ok';
})())JS";
}

// One install entry under a fixed key, plus the queues. The failed queue stays empty, as no test
// here needs it.
json Bridges(const json& entry, json active = json::array(), json scheduled = json::array()) {
  return {{"installStates", {{"entities", {{"rel-1", {{"latestValue", entry}}}}}}},
          {"queues", {{"active", active}, {"scheduled", scheduled}, {"failed", json::array()}}}};
}

// The flags are merged over the app's identity, so a test can add a flag or replace one of the
// three names.
json Entry(json flags = json::object()) {
  json e = {{"namespace", "ns"}, {"catalogId", "cat"}, {"appName", "app"}};
  e.update(flags);
  return e;
}

// The flags of an app that the launcher conclusively has not installed.
json NotInstalled() {
  return Entry({{"isInitialized", true},
                {"isReadyToInstall", true},
                {"isInstalled", false},
                {"isUpdating", false},
                {"isInUpdateQueue", false},
                {"buildVersion", "1.0"}});
}

// Runs the real page scripts against the mock. A test sets the launcher's state with Mock,
// evaluates through Probe or Flow, and reads the bridge calls back with Calls. Globals stay in the
// page between evaluations, which the tests of repeated passes rely on.
class EpicInstallScriptsTest : public testing::EpicFixture {
 protected:
  static void SetUpTestSuite() { testing::StartSuiteBrowser(&dir_, &browser_); }
  static void TearDownTestSuite() { testing::EndSuiteBrowser(&dir_, &browser_); }
  void SetUp() override {
    EpicFixture::SetUp();
    // No browser at all skips the test, whereas one that was started but has no page address is a
    // failure.
    if (browser_ == nullptr) GTEST_SKIP() << "chromium is not installed";
    ASSERT_FALSE(browser_->page_ws.empty()) << "chromium did not come up";
  }
  void TearDown() override {
    KillAllLaunchers();
    EpicFixture::TearDown();
  }

  // Opens a new connection for each evaluation and sizes the write buffer to the expression. A
  // failure is recorded as a test failure and gives an empty string, so callers that parse the
  // text will fail after it.
  std::string Eval(const std::string& expression) {
    auto c = DialCDPWithWriteBuffer(Context::Background(), browser_->page_ws,
                                    EpicCDPEvaluateWriteBufferSize(expression));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c) return "";
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), 60s);
    auto v = (*c)->EvaluateWithDeadline(ctx, expression);
    cancel();
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v ? *v : "";
  }
  // An ASSERT leaves just this function on failure; the calling test goes on, with the failure
  // recorded.
  void Mock(const json& cfg) { ASSERT_EQ(Eval(MockPage(cfg)), "ok"); }
  // The spaces around the namespace check the trimming on the way: without it the mock's "ns"
  // entry would not match.
  InstallStateProbe Probe() {
    auto script = EpicInstallStateProbeScript(" ns ", "cat", "app");
    EXPECT_TRUE(script.has_value());
    auto p = DecodeInstallStateProbe(Eval(*script));
    EXPECT_TRUE(p.has_value());
    return p ? *p : InstallStateProbe{};
  }

  // One evaluation of the built-in script with the input.
  json Flow(bool auto_install, const json& context = json::object(),
            std::string current_url = std::string(kLibraryURL)) {
    InstallFlowInput in;
    in.ref = {"ns", "cat", "app"};
    in.auto_install = auto_install;
    in.current_target_id = "lib";
    in.targets.push_back({"lib", "Library", "page", current_url, browser_->page_ws});
    // The visibility list runs parallel to the targets, one entry for the one page.
    in.visibility.push_back({});
    in.continuation_json = context.dump();
    auto input = EpicInstallFlowInputJSON(in);
    EXPECT_TRUE(input.has_value());
    auto r = remote_config::page_scripts::Epic_CDPInstallFlowScript(*input, 30000);
    EXPECT_EQ(r.tracking.source, "built_in");
    EXPECT_FALSE(r.script.empty());
    return json::parse(Eval(r.script));
  }
  // Before any Mock the list does not exist, and an empty one is given instead.
  json Calls() { return json::parse(Eval("JSON.stringify(globalThis.__mockCalls || [])")); }
  // Waits until every deferred bridge call of the item has run.
  void WaitForDeferredCalls(const std::string& action = "") {
    // every() is true for an empty set, so without an action name this returns at once when
    // nothing was deferred. With a name it also waits until that action is recorded as resolved,
    // which covers a call that has not been scheduled yet.
    const std::string expr = R"JS(JSON.stringify((() => {
      const all = globalThis.__lumoraEpicInstallAsyncState || {};
      const acts = globalThis.__lumoraEpicInstallActionState || {};
      const mine = all['non_remote|ns|cat|app'] || {};
      const act = acts['non_remote|ns|cat|app'] || {};
      const want = )JS" + json(action).dump() +
                             R"JS(;
      const fired = Object.values(mine).every((d) => d.state === 'fired');
      return fired && (!want || (act[want] && act[want].state === 'resolved'));
    })()))JS";
    // Polls with a full evaluation at each step, since the page cannot notify the test.
    EXPECT_TRUE(subprocess::WaitUntil([&] { return Eval(expr) == "true"; }, 60s));
  }

  static subprocess::TempDir* dir_;
  static testing::Chromium* browser_;
};
subprocess::TempDir* EpicInstallScriptsTest::dir_ = nullptr;
testing::Chromium* EpicInstallScriptsTest::browser_ = nullptr;

// Available as false means that no state was found, which is a different answer from an app that
// is not installed.
TEST_F(EpicInstallScriptsTest, ProbeWithoutAnyStateAnswersAllFalse) {
  Mock(json::object());
  const InstallStateProbe p = Probe();
  EXPECT_FALSE(p.available);
  EXPECT_FALSE(p.started);
  EXPECT_FALSE(p.authoritative_negative);
}

// Progress alone is enough to count as started, with none of the install flags present.
TEST_F(EpicInstallScriptsTest, ProbeCountsProgressAsStarted) {
  Mock({{"dump", Bridges(Entry({{"Progress", 0.5}}))}});
  const InstallStateProbe p = Probe();
  EXPECT_TRUE(p.available);
  EXPECT_TRUE(p.started);
  EXPECT_FALSE(p.authoritative_negative);
}

// The negative lets the flow request an install again, so it is given just when the state is live
// and complete. With isInitialized missing, the app is neither started nor conclusively absent,
// which is the inconclusive case.
TEST_F(EpicInstallScriptsTest, ProbeNegativeNeedsTheLiveStateAndEveryFlag) {
  json partial = NotInstalled();
  partial.erase("isInitialized");
  Mock({{"dump", Bridges(partial)}});
  InstallStateProbe p = Probe();
  EXPECT_TRUE(p.available);
  EXPECT_FALSE(p.started);
  EXPECT_FALSE(p.authoritative_negative);

  Mock({{"dump", Bridges(NotInstalled())}});
  p = Probe();
  EXPECT_TRUE(p.authoritative_negative);

  // The start-up snapshot is not live.
  Mock({{"snapshot", Bridges(NotInstalled())}});
  p = Probe();
  EXPECT_TRUE(p.available);
  EXPECT_FALSE(p.authoritative_negative);
}

// A queue item may be the joined text "ns:cat:app" or an object that names the app. The same app
// under another namespace does not match.
TEST_F(EpicInstallScriptsTest, ProbeMatchesAQueueTextOfTheJoinedItem) {
  Mock({{"dump", Bridges(Entry(), json::array(), json::array({"ns:cat:app"}))}});
  EXPECT_TRUE(Probe().started);
  Mock({{"dump", Bridges(Entry(), json::array({{{"appName", "app"}}}))}});
  EXPECT_TRUE(Probe().started);
  Mock({{"dump", Bridges(Entry(), json::array({"other:cat:app"}))}});
  EXPECT_FALSE(Probe().started);
}

// The byte 0xFF is not valid UTF-8 and is refused while the input is encoded. The quotes and the
// closing tag are valid text, and the normal answer shows that the finished script still parses.
TEST_F(EpicInstallScriptsTest, ProbeInputIsEncoded) {
  auto script = EpicInstallStateProbeScript("a'b\"c", "</script>", "\xff");
  EXPECT_FALSE(script.has_value());
  EXPECT_EQ(script.error().message().rfind("encode Epic install state probe input: ", 0), 0u);
  script = EpicInstallStateProbeScript("a'b\"c", "</script>", "x");
  ASSERT_TRUE(script.has_value());
  Mock(json::object());
  EXPECT_EQ(Eval(*script), R"({"available":false,"started":false,"authoritative_negative":false})");
}

// An installed app needs no bridge call even under automation, so the list of calls stays empty.
TEST_F(EpicInstallScriptsTest, BuiltInScriptCompletesForAnInstalledApp) {
  Mock({{"bridges", true}, {"dump", Bridges(Entry({{"isInstalled", true}}))}});
  const json r = Flow(true);
  EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(r["tracking_params"]["phase"], "already_installed");
  EXPECT_EQ(r["tracking_params"]["flow"], "epic_install_flow");
  EXPECT_EQ(Calls(), json::array());
}

// One look at a sign-in address is not yet a failure, since the page may just be passing through
// it. The first pass notes the time in the context and asks for a short wait.
TEST_F(EpicInstallScriptsTest, BuiltInScriptFailsOnASignInPageAfterTwoSeconds) {
  Mock({{"bridges", true}, {"dump", Bridges(NotInstalled())}});
  const std::string login = "https://www.epicgames.com/id/login";
  json r = Flow(true, json::object(), login);
  EXPECT_EQ(r["status"], "waiting");
  EXPECT_EQ(r["tracking_params"]["phase"], "login_confirmation");
  EXPECT_LE(r["retry_after_ms"].get<int>(), 300);
  json ctx = r["continuation_context"];
  ASSERT_TRUE(ctx.contains("login_since_ms"));
  // The page has shown the sign-in page for more than 2 s.
  ctx["login_since_ms"] = ctx["login_since_ms"].get<std::int64_t>() - 2500;
  r = Flow(true, ctx, login);
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["failure_code"], "epic_not_logged_in");
}

// Pass 1 opens the dialog and pass 2 requests the install. The test then acts as if the answer to
// pass 2 were lost and runs two more passes in the same page, which must not request it again.
TEST_F(EpicInstallScriptsTest, BuiltInScriptCallsTheInstallBridgeOnceAfterALostAnswer) {
  Mock({{"bridges", true}, {"dump", Bridges(NotInstalled())}});
  json r = Flow(true);
  ASSERT_EQ(r["status"], "waiting") << r.dump();
  EXPECT_EQ(r["tracking_params"]["phase"], "prepare_dialog");
  // Bridge calls are deferred past the end of an evaluation, so the dialog has to be resolved
  // before the next pass can go on to the install.
  WaitForDeferredCalls("install_dialog");
  r = Flow(true, r["continuation_context"]);
  ASSERT_EQ(r["status"], "waiting") << r.dump();
  EXPECT_EQ(r["continuation_context"]["install_request_issued"], true);
  EXPECT_EQ(r["continuation_context"]["phase"], "install_pending");
  // That answer is lost: the flow goes on with the context it had, marked
  // uncertain, and the script runs twice more in the same page.
  json lost = r["continuation_context"];
  lost["cdp_execution_uncertain"] = true;
  // The context now denies a request that the page has made, as it would after a lost answer. What
  // prevents a second call can therefore come just from the state kept in the page itself.
  lost["install_request_issued"] = false;
  lost["phase"] = "install_pending";
  r = Flow(true, lost);
  ASSERT_EQ(r["status"], "waiting") << r.dump();
  r = Flow(true, r["continuation_context"]);
  ASSERT_EQ(r["status"], "waiting") << r.dump();
  // A second install call could still be pending here, so the count is taken after the deferred
  // ones have run.
  WaitForDeferredCalls();
  int installs = 0;
  for (const auto& c : Calls()) installs += c == "install" ? 1 : 0;
  EXPECT_EQ(installs, 1) << Calls().dump();
}

TEST_F(EpicInstallScriptsTest, ManualInstallEndsWithSuccessAndTheLauncherInFront) {
  // The stand-in lists the launcher's library page, whose debugger is the
  // browser's mock page.
  lumora::testing::CDPStandIn cdp;
  cdp.SetUserAgent("Mozilla/5.0 EpicGamesLauncher/17.0.0");
  cdp.SetTargetsJSON(json::array({{{"id", "lib"},
                                   {"title", "Library"},
                                   {"type", "page"},
                                   {"url", std::string(kLibraryURL)},
                                   {"webSocketDebuggerUrl", browser_->page_ws}}})
                         .dump());
  InstallLauncher();
  StartLauncher({"-cefdebug=" + std::to_string(cdp.port())});
  std::atomic<int> activations{0};
  SetActivateForTesting([&](int) {
    ++activations;
    return true;
  });
  Mock({{"bridges", true}, {"dump", Bridges(NotInstalled())}});
  InstallOptions opts;
  opts.AutoInstall = false;
  ASSERT_FALSE(InstallViaCDPWithOptionsContext(Context::Background(), {"ns", "cat", "app"}, opts));
  // As with a scripted answer, the launcher is activated once for the user and again at the end.
  EXPECT_GE(activations.load(), 2);
  WaitForDeferredCalls("install_dialog");
  // Without automation the script opens the dialog and leaves the install itself to the user, so
  // no install call may appear.
  EXPECT_EQ(Calls(), json::array({"openinstalldialog"}));
}

}  // namespace
}  // namespace lumora::stores::epic::internal
