// The install conversation against the DevTools stand-in, whose answers the
// tests script, with a launcher process (a sleeper under the launcher's name)
// that names the stand-in's port.

#include <deque>

#include <nlohmann/json.hpp>

#include "core/logging/logging.h"
#include "stores/cdptracking/testing/capture.h"
#include "stores/epic/install_flow.h"
#include "stores/epic/internal/install_flow_internal.h"
#include "stores/epic/library.h"
#include "stores/epic/testing/fixture.h"
#include "testing/cdp_stand_in/cdp_stand_in.h"

namespace lumora::stores::epic {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::EpicFixture;

// The test renderer puts this in front of each script it makes, and Reply looks for it at the
// start of an expression to tell a run of the flow from an install-state probe.
constexpr std::string_view kFlowMark = "/*install flow*/";
// A scripted answer with this text makes Reply send nothing back, so the connection closes and the
// flow loses the result of an evaluation that may have had effects.
constexpr std::string_view kDrop = "<drop>";

using cdptracking::testing::FindEvent;
using cdptracking::testing::TextField;

// A Runtime.evaluate reply has two levels of result: the outer one is the protocol's envelope, the
// inner one the value the script returned. A page script's JSON therefore travels as a string
// inside JSON, and dump() does the second escaping.
std::string StringAnswer(std::int64_t id, const std::string& text) {
  return json{{"id", id}, {"result", {{"result", {{"type", "string"}, {"value", text}}}}}}.dump();
}

class EpicInstallFlowTest : public EpicFixture {
 protected:
  void SetUp() override {
    EpicFixture::SetUp();
    cdp_.SetUserAgent(testing::kEpicUA);
    // With this set, an empty list from Reply ends the connection, which is how a lost answer is
    // played.
    cdp_.SetCloseAfterReplies(true);
    // The default list has one page already at the library's address, so the flow can use it
    // without a navigation or a wake.
    cdp_.SetTargetsJSON(json::array({{{"id", "lib"},
                                      {"title", "Library"},
                                      {"type", "page"},
                                      {"url", std::string(internal::kLibraryURL)},
                                      {"webSocketDebuggerUrl", cdp_.PageURL("lib")}}})
                            .dump());
    cdp_.SetScript([this](const std::string& req) { return Reply(req); });
    // Activation is counted and reported as successful, so that tests can check that the launcher
    // came to the front without a real window.
    internal::SetActivateForTesting([this](int) {
      ++activations_;
      return true;
    });
    internal::InstallFlowHooks hooks;
    hooks.render = [this](const std::string& input, std::int64_t timeout_ms) {
      {
        std::lock_guard lock(mu_);
        inputs_.push_back(json::parse(input));
        raw_inputs_.push_back(input);
        budgets_.push_back(timeout_ms);
      }
      internal::InstallScript s;
      s.script = std::string(kFlowMark) + input;
      s.source = "built_in";
      s.sha256 = "0123";
      return s;
    };
    internal::SetInstallFlowHooksForTesting(hooks);
  }
  void TearDown() override {
    // The render hook captures this fixture, so empty hooks replace it before the fixture goes
    // away.
    internal::SetInstallFlowHooksForTesting({});
    KillAllLaunchers();
    EpicFixture::TearDown();
  }

  void RunningLauncher() {
    InstallLauncher();
    StartLauncher({"-cefdebug=" + std::to_string(cdp_.port())});
  }

  // The scripted answers of the install-flow evaluations, in order; the last
  // one repeats.
  void Answers(std::vector<std::string> answers) {
    // Replaces what an earlier script left over, so one test can run several installs. The
    // recorded inputs and the counters are not reset and go on growing.
    std::lock_guard lock(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  // Unlike the flow's answers, this text is not used up: it is sent to each install-state probe
  // until it is replaced.
  void ProbeAnswer(std::string answer) {
    std::lock_guard lock(mu_);
    probe_answer_ = std::move(answer);
  }

  // Returns the messages to send for one request. An empty list means no answer, and with the
  // close-after-replies setting the connection then ends.
  std::vector<std::string> Reply(const std::string& req) {
    const json r = json::parse(req);
    // The client matches a reply to its request by this number, so it has to be sent back
    // unchanged.
    const std::int64_t id = r.value("id", std::int64_t{0});
    const std::string method = r.value("method", "");
    // An empty result accepts the navigation, but the listed address of the page stays as the test
    // set it.
    if (method == "Page.navigate") return {json{{"id", id}, {"result", json::object()}}.dump()};
    if (method != "Runtime.evaluate") return {};  // screencasts: the connection closes
    const std::string expr = r["params"]["expression"].get<std::string>();
    std::lock_guard lock(mu_);
    // The readiness question is recognised by its exact text. The blank " " is trimmed to nothing
    // by ProbeEpicCDPTarget, which then reports an empty ready state.
    if (expr == "document.readyState") {
      ++ready_probes_;
      return {StringAnswer(id, empty_ready_state_ ? " " : "complete")};
    }
    // Searching backwards from position 0 matches at the start alone. An expression without the
    // mark that is not the readiness question is taken for the install-state probe.
    if (expr.rfind(kFlowMark, 0) != 0) {
      ++state_probes_;
      return {StringAnswer(id, probe_answer_)};
    }
    ++evaluations_;
    // The front is copied before it is popped, and the last answer stays. With {waiting,
    // completed}, the first evaluation gets waiting and the second and later ones get completed;
    // with no answers at all, the reply is dropped.
    std::string answer = answers_.empty() ? std::string(kDrop) : answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    if (answer == kDrop) return {};
    return {StringAnswer(id, answer)};
  }

  // Hands out a copy made under the lock, so the caller can read it without holding mu_.
  std::vector<json> Inputs() {
    std::lock_guard lock(mu_);
    return inputs_;
  }
  int Evaluations() {
    std::lock_guard lock(mu_);
    return evaluations_;
  }

  // The keys of extra are merged over the status and would replace it on a clash. It must be an
  // object, because json::update throws for other types; a braced list of pairs that start with a
  // text becomes one.
  static std::string Answer(const std::string& status, json extra = json::object()) {
    json a = {{"status", status}};
    a.update(extra);
    return a.dump();
  }

  // The background context brings no deadline, so the time limit is the flow's own. The returned
  // Error tests as false on success, which is why tests use ASSERT_FALSE for an install that
  // works.
  Error Install(InstallOptions opts = {}) {
    return InstallViaCDPWithOptionsContext(Context::Background(), ref_, opts);
  }

  // The spaces around the namespace are there so that the first test can see the reference trimmed
  // in the script's input.
  AppRef ref_{" ns ", "cat", "art"};
  std::atomic<int> activations_{0};
  std::mutex mu_;
  std::deque<std::string> answers_;
  // The default says that no install state could be read, which is neither a started install nor a
  // conclusive negative.
  std::string probe_answer_ =
      R"({"available":false,"started":false,"authoritative_negative":false})";
  std::vector<json> inputs_;
  std::vector<std::string> raw_inputs_;
  std::vector<std::int64_t> budgets_;
  int evaluations_ = 0, ready_probes_ = 0, state_probes_ = 0;
  bool empty_ready_state_ = false;
  // Last, so that it is destroyed first: its thread, which runs Reply for a
  // connection still open at the end, has ended before the members Reply
  // reads are gone.
  lumora::testing::CDPStandIn cdp_;
};

// The first answer asks for another pass after 1 ms and hands over a context; the second ends the
// attempt. A plain success like this one reports no failure event.
TEST_F(EpicInstallFlowTest, WaitingThenCompletedSucceedsWithoutAnEvent) {
  RunningLauncher();
  cdptracking::testing::CapturingAPM apm;
  Answers({Answer("waiting", {{"retry_after_ms", 1}, {"continuation_context", {{"step", 1}}}}),
           Answer("completed")});
  InstallOptions opts;
  opts.TaskID = 42;
  opts.DriveKey = "D";
  ASSERT_FALSE(Install(opts));
  EXPECT_TRUE(apm.events().empty());
  EXPECT_GE(activations_.load(), 1);
  const auto inputs = Inputs();
  // One render per pass, so two inputs mean that the flow ran the script exactly twice.
  ASSERT_EQ(inputs.size(), 2u);
  // The input: the trimmed reference, the caller's values, the page and its
  // visibility, the context from the previous pass.
  EXPECT_EQ(inputs[0]["app_ref"],
            json({{"namespace", "ns"}, {"catalog_item_id", "cat"}, {"artifact_id", "art"}}));
  EXPECT_EQ(inputs[0]["drive_key"], "D");
  EXPECT_EQ(inputs[0]["auto_install"], false);
  EXPECT_EQ(inputs[0]["task_id"], 42);
  EXPECT_EQ(inputs[0]["current_target_id"], "lib");
  ASSERT_EQ(inputs[0]["targets"].size(), 1u);
  EXPECT_EQ(inputs[0]["targets"][0]["url"], std::string(internal::kLibraryURL));
  EXPECT_TRUE(inputs[0]["targets"][0]["visibility"].contains("state"));
  // The first pass gets an empty object, not null or a missing key, so the script can read the
  // context without a special case.
  EXPECT_EQ(inputs[0]["continuation_context"], json::object());
  EXPECT_EQ(inputs[1]["continuation_context"], json({{"step", 1}}));
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    // The default json type sorts object keys and would hide the order in which they were written.
    // ordered_json keeps the order of the text.
    const auto ordered = nlohmann::ordered_json::parse(raw_inputs_[0]);
    for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"app_ref", "drive_key", "auto_install", "task_id",
                                      "current_target_id", "targets", "continuation_context"}));
  std::lock_guard lock(mu_);
  // The time given to the renderer is in milliseconds: more than nothing, and at most 90 s for a
  // pass.
  for (std::int64_t b : budgets_) {
    EXPECT_GT(b, 0);
    EXPECT_LE(b, 90000);
  }
}

// A single not_applicable is retried, the second in a row ends the attempt. The last scripted
// answer repeats, so a count of exactly 2 shows that the flow itself stopped there.
TEST_F(EpicInstallFlowTest, TwoNotApplicableInARowEndTheAttempt) {
  RunningLauncher();
  cdptracking::testing::CapturingAPM apm;
  Answers({Answer("not_applicable", {{"retry_after_ms", 1}}), Answer("not_applicable")});
  Error err = Install();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Epic install bridge is unavailable");
  EXPECT_EQ(Evaluations(), 2);
  const auto events = apm.events();
  const auto* e = FindEvent(events, "epicCdpOperationFailed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(TextField(e->fields, "error_code"), "cdp_install_bridge_unavailable");
  EXPECT_EQ(TextField(e->fields, "error_stage"), "execute_script");
  EXPECT_EQ(TextField(e->fields, "result_state"), "failed");
}

// The count goes 1, back to 0 on waiting, 1 again, and then the script completes. Without the
// reset the third pass would be the second not_applicable, and the install would fail after 3
// evaluations instead of succeeding after 4.
TEST_F(EpicInstallFlowTest, WaitingResetsTheNotApplicableCount) {
  RunningLauncher();
  Answers({Answer("not_applicable", {{"retry_after_ms", 1}}),
           Answer("waiting", {{"retry_after_ms", 1}}),
           Answer("not_applicable", {{"retry_after_ms", 1}}), Answer("completed")});
  EXPECT_FALSE(Install());
  EXPECT_EQ(Evaluations(), 4);
}

// The first evaluation gets no answer, so the flow cannot know whether the install was requested.
// It checks the page, asks for the install state, learns that the install has started, and runs
// the script again with a context that says so.
TEST_F(EpicInstallFlowTest, LostAnswerWithTheInstallStartedGoesOnDownloading) {
  RunningLauncher();
  cdptracking::testing::CapturingAPM apm;
  ProbeAnswer(R"({"available":true,"started":true,"authoritative_negative":false})");
  Answers({std::string(kDrop), Answer("completed")});
  ASSERT_FALSE(Install());
  {
    // The lost answer is reported with the attempt's success.
    const auto events = apm.events();
    const auto* e = FindEvent(events, "epicCdpOperationFailed");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(TextField(e->fields, "result_state"), "success");
    EXPECT_EQ(TextField(e->fields, "error_code"), "cdp_execution_uncertain");
  }
  const auto inputs = Inputs();
  ASSERT_EQ(inputs.size(), 2u);
  const json& c = inputs[1]["continuation_context"];
  EXPECT_EQ(c["install_request_issued"], true);
  EXPECT_EQ(c["phase"], "downloading");
  // By the second pass the doubt is settled: the probe was conclusive, so the uncertain mark is
  // off and the recovery is marked as done.
  EXPECT_EQ(c["cdp_execution_uncertain"], false);
  EXPECT_EQ(c["cdp_recovery_completed"], true);
  std::lock_guard lock(mu_);
  // The page was checked, then asked about the install, before the script
  // ran again.
  EXPECT_EQ(ready_probes_, 1);
  EXPECT_EQ(state_probes_, 1);
}

// The opposite outcome of the probe: the launcher states conclusively that no install began. The
// context then says that no request was issued, which leaves the script free to make it.
TEST_F(EpicInstallFlowTest, LostAnswerWithAnAuthoritativeNegativeRunsTheScriptAsPending) {
  RunningLauncher();
  ProbeAnswer(R"({"available":true,"started":false,"authoritative_negative":true})");
  Answers({std::string(kDrop), Answer("completed")});
  ASSERT_FALSE(Install());
  const auto inputs = Inputs();
  ASSERT_EQ(inputs.size(), 2u);
  const json& c = inputs[1]["continuation_context"];
  EXPECT_EQ(c["install_request_issued"], false);
  EXPECT_EQ(c["phase"], "install_pending");
}

// The blank ready state fails the first recovery step, so the flow turns to restarting the
// launcher. That fails as well, and the error names the recovery stage.
TEST_F(EpicInstallFlowTest, LostAnswerOnAPageThatNoLongerAnswersRestartsTheLauncher) {
  RunningLauncher();
  // The restart finds the per-user launcher, whose new port never answers.
  PlaceSleeper(UserLauncherPath());
  internal::Limits limits;
  // The wait for the restarted launcher's port runs to its limit here, so a short limit keeps the
  // test quick.
  limits.start_wait = 1s;
  internal::SetLimitsForTesting(limits);
  cdptracking::testing::CapturingAPM apm;
  {
    std::lock_guard lock(mu_);
    empty_ready_state_ = true;
  }
  Answers({std::string(kDrop), Answer("completed")});
  Error err = Install();
  ASSERT_TRUE(err);
  // Just the start of the message is compared, because the port number that follows differs from
  // run to run.
  EXPECT_EQ(err.message().rfind("Epic recover_session failed: wait for Epic CDP on port ", 0), 0u)
      << err.message();
  // The scripted "completed" is not reached: after the failed recovery the script does not run a
  // second time.
  EXPECT_EQ(Evaluations(), 1);
  const auto events = apm.events();
  const auto* e = FindEvent(events, "epicCdpOperationFailed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(TextField(e->fields, "error_code"), "cdp_session_recovery_failed");
  // The probe's outcome is nested one map deeper than the other event fields. The count comes
  // first because at() throws for a missing key.
  const auto* tp =
      e->fields.count("tracking_params") ? e->fields.at("tracking_params").map() : nullptr;
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(TextField(*tp, "cdp_recovery_probe"), "failed");
  EXPECT_EQ(TextField(*tp, "cdp_recovery_probe_error"),
            "Epic CDP target returned an empty ready state");
}

// The state can be read, but it shows neither a started install nor a conclusive negative. The
// flow ends with an error and does not run the script again, since a second run could repeat a
// request that had already been made.
TEST_F(EpicInstallFlowTest, InconclusiveProbesEndTheAttempt) {
  RunningLauncher();
  cdptracking::testing::CapturingAPM apm;
  ProbeAnswer(R"({"available":true,"started":false,"authoritative_negative":false})");
  Answers({std::string(kDrop), Answer("completed")});
  Error err = Install();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "Epic recover_session failed: Epic install state was not conclusively observed after "
            "CDP recovery");
  EXPECT_EQ(Evaluations(), 1);
  const auto events = apm.events();
  const auto* e = FindEvent(events, "epicCdpOperationFailed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(TextField(e->fields, "error_code"), "cdp_state_not_observed");
}

// The script can ask for actions on native windows, which this platform does not offer. The event
// names native_window as its source, so the failure is not counted against the page's connection.
TEST_F(EpicInstallFlowTest, WindowActionsAreUnsupported) {
  RunningLauncher();
  cdptracking::testing::CapturingAPM apm;
  Answers({Answer("action_required", {{"action", "execute_window_actions"}})});
  Error err = Install();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "native Epic window actions are unsupported on macOS");
  const auto events = apm.events();
  const auto* e = FindEvent(events, "epicCdpOperationFailed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(TextField(e->fields, "error_code"), "native_window_action_failed");
  EXPECT_EQ(TextField(e->fields, "error_source"), "native_window");
}

TEST_F(EpicInstallFlowTest, AlwaysWaitingEndsAtTheBoundAsATimeOut) {
  RunningLauncher();
  // Setting hooks replaces the whole set from SetUp, so the renderer has to be given again
  // together with the new bound. This one does not record raw inputs or budgets.
  internal::InstallFlowHooks hooks;
  {
    // The same renderer, a shorter bound.
    hooks.render = [this](const std::string& input, std::int64_t) {
      std::lock_guard lock(mu_);
      inputs_.push_back(json::parse(input));
      internal::InstallScript s;
      s.script = std::string(kFlowMark) + input;
      s.source = "built_in";
      return s;
    };
    hooks.attempt_bound = 3s;
    internal::SetInstallFlowHooksForTesting(hooks);
  }
  cdptracking::testing::CapturingAPM apm;
  // The script asks for a pause of 5000 ms while the whole attempt may last 3 s, so the attempt
  // ends at its bound. How many passes fit before that is left open, hence the loose check of the
  // count.
  Answers({Answer("waiting", {{"retry_after_ms", 5000}})});
  Error err = Install();
  ASSERT_TRUE(err);
  // errors::Is looks through the wrapped errors, so text added in front by the flow does not
  // matter.
  EXPECT_TRUE(errors::Is(err, context::ErrDeadlineExceeded)) << err.message();
  EXPECT_GE(Evaluations(), 1);
  const auto events = apm.events();
  const auto* e = FindEvent(events, "epicCdpOperationFailed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(TextField(e->fields, "result_state"), "timeout");
  EXPECT_EQ(TextField(e->fields, "error_code"), "cdp_state_not_observed");
}

TEST_F(EpicInstallFlowTest, AStorePageIsSentToTheLibraryAndThenUsedByID) {
  RunningLauncher();
  cdp_.SetTargetsJSON(json::array({{{"id", "store"},
                                    {"type", "page"},
                                    {"url", "https://store.epicgames.com/en-US/"},
                                    {"webSocketDebuggerUrl", cdp_.PageURL("store")}}})
                          .dump());
  Answers({Answer("completed")});
  ASSERT_FALSE(Install());
  int navigations = 0;
  for (const std::string& r : cdp_.WebSocketRequests()) {
    const json req = json::parse(r);
    // The recorded requests include the evaluations too, so other methods are passed over before
    // counting.
    if (req.value("method", "") != "Page.navigate") continue;
    ++navigations;
    EXPECT_EQ(req["params"]["url"], std::string(internal::kLibraryURL));
  }
  EXPECT_EQ(navigations, 1);
  const auto inputs = Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0]["current_target_id"], "store");
}

// Pass 1 runs on lib and names "gone", which is not listed, so pass 2 stays on lib. Pass 2 names
// "modal", which is listed, so passes 3 and 4 run there.
TEST_F(EpicInstallFlowTest, ExecuteOnTargetSwitchesToAListedPageOnly) {
  RunningLauncher();
  cdp_.SetTargetsJSON(json::array({{{"id", "lib"},
                                    {"type", "page"},
                                    {"url", std::string(internal::kLibraryURL)},
                                    {"webSocketDebuggerUrl", cdp_.PageURL("lib")}},
                                   {{"id", "modal"},
                                    {"type", "page"},
                                    {"url", "http://localhost/web/modal/index.html"},
                                    {"webSocketDebuggerUrl", cdp_.PageURL("modal")}}})
                          .dump());
  Answers({Answer("action_required", {{"action", "execute_on_target"},
                                      {"action_params", {{"target_id", "gone"}}},
                                      {"retry_after_ms", 1}}),
           Answer("action_required",
                  {{"action", "execute_on_target"}, {"action_params", {{"target_id", "modal"}}}}),
           Answer("waiting", {{"retry_after_ms", 1}}), Answer("completed")});
  ASSERT_FALSE(Install());
  const auto inputs = Inputs();
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[0]["current_target_id"], "lib");
  EXPECT_EQ(inputs[1]["current_target_id"], "lib");
  // The page named by the script is kept across passes.
  EXPECT_EQ(inputs[2]["current_target_id"], "modal");
  EXPECT_EQ(inputs[3]["current_target_id"], "modal");
  EXPECT_EQ(inputs[0]["targets"].size(), 2u);

  // A request to switch without a target_id is an error, unlike one for an unlisted page, which is
  // just tried again on the current page.
  Answers({Answer("action_required", {{"action", "execute_on_target"}})});
  Error err = Install();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Epic install flow requested a target without target_id");
}

TEST_F(EpicInstallFlowTest, UnsupportedAnswersEndWithTheirTexts) {
  RunningLauncher();
  // Pairs of an answer and the full error text it must lead to. An empty text marks the answer
  // that is valid JSON but not an object: its error ends in the JSON library's own words, so the
  // loop compares the prefix alone.
  const std::pair<std::string, std::string> cases[] = {
      {Answer("action_required", {{"action", "fly"}}),
       "Epic install flow returned unsupported action \"fly\""},
      {Answer("sideways"), "Epic install flow returned unknown status \"sideways\""},
      {Answer("action_required", {{"action", "choose_native_directory"}}),
       "Epic install flow requested native directory selection without automation"},
      {Answer("failed", {{"failure_code", "epic_not_logged_in"}}), "Epic install flow failed"},
      {"[1]", ""},
  };
  for (const auto& [answer, text] : cases) {
    SCOPED_TRACE(answer);
    Answers({answer});
    Error err = Install();
    ASSERT_TRUE(err);
    if (!text.empty()) {
      EXPECT_EQ(err.message(), text);
    } else {
      EXPECT_EQ(err.message().rfind("decode Epic install flow result: ", 0), 0u) << err.message();
    }
  }
  InstallOptions opts;
  // The same request for a directory fails differently under automation: without it the request
  // itself is out of place, with it the platform's missing support is the reason.
  opts.AutoInstall = true;
  Answers({Answer("action_required", {{"action", "choose_native_directory"},
                                      {"action_params", {{"path", "/Volumes/D"}}}})});
  Error err = Install(opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "native Epic install directory selection is unsupported on macOS");
}

// With no page listed, the flow opens the library address once and waits for a page that does not
// come. The error carries a marker that callers can test for, to tell that the launcher was
// already woken.
TEST_F(EpicInstallFlowTest, NoLibraryPageAfterTheWakeCarriesTheWakeMarker) {
  RunningLauncher();
  cdp_.SetTargetsJSON("[]");
  cdptracking::testing::CapturingAPM apm;
  std::vector<std::string> opened;
  InstallOptions opts;
  // Records the address and reports success, so nothing is really opened.
  opts.openURL = [&](std::string_view url) -> Error {
    opened.emplace_back(url);
    return nullptr;
  };
  Error err = Install(opts);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrEpicLibraryWakeSucceeded));
  EXPECT_EQ(err.message().rfind("Epic library wake succeeded: Epic select_target failed: Epic "
                                "library wake succeeded: wait for Epic library page: ",
                                0),
            0u)
      << err.message();
  EXPECT_EQ(opened, std::vector<std::string>{std::string(internal::kLibraryWakeURL)});
  EXPECT_EQ(Evaluations(), 0);
  const auto events = apm.events();
  const auto* e = FindEvent(events, "epicCdpOperationFailed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(TextField(e->fields, "error_code"), "cdp_target_not_found");
  EXPECT_EQ(TextField(e->fields, "error_stage"), "select_target");
}

// Goes in through Library instead of calling the flow directly, to check that the drive key and
// task ID reach the script and that the result names the CDP route.
TEST_F(EpicInstallFlowTest, TheLibraryInstallsThroughTheFlow) {
  RunningLauncher();
  std::vector<std::string> opened;
  LibraryOptions lo;
  // With no manifest directories, games installed on the test machine have no influence.
  lo.manifest_dirs = [] { return std::vector<std::string>{}; };
  lo.open_url = [&](std::string_view url) -> Error {
    opened.emplace_back(url);
    return nullptr;
  };
  lo.install_cdp = InstallViaCDPForLibrary;
  Library library(lo);
  Answers({Answer("completed")});
  LibraryInstallOptions opts;
  opts.DriveKey = "E";
  opts.TaskID = 7;
  InstallResult r = library.InstallWithOptionsContext(Context::Background(), ref_, opts);
  EXPECT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Route, std::string(kRouteCDP));
  // An opened address would mean that the library had left the CDP route for its URL one.
  EXPECT_TRUE(opened.empty());
  const auto inputs = Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0]["drive_key"], "E");
  EXPECT_EQ(inputs[0]["task_id"], 7);
}

// RunningLauncher is deliberately not called. The flow must stop before it lists pages or
// connects, and the event says blocked, not failed.
TEST_F(EpicInstallFlowTest, LauncherNotInstalledIsBlockedBeforeAnyPage) {
  cdptracking::testing::CapturingAPM apm;
  Error err = Install();
  ASSERT_TRUE(err);
  // Compared directly and not through errors::Is, so the error has to come back without wrapping.
  EXPECT_TRUE(err == ErrClientNotInstalled);
  EXPECT_EQ(cdp_.ListRequests(), 0);
  EXPECT_TRUE(cdp_.WebSocketRequests().empty());
  EXPECT_GE(activations_.load(), 0);
  const auto events = apm.events();
  const auto* e = FindEvent(events, "epicCdpOperationFailed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(TextField(e->fields, "result_state"), "blocked");
  EXPECT_EQ(TextField(e->fields, "error_code"), "client_not_installed");
}

TEST_F(EpicInstallFlowTest, InvalidReferenceIsRefusedFirst) {
  cdptracking::testing::CapturingAPM apm;
  // Two spaces trim to an empty ID. No launcher is installed either, so getting the ID's error
  // shows that the reference is checked before the launcher is looked for.
  ref_.CatalogItemID = "  ";
  Error err = Install();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "empty Epic catalog item ID");
  const auto events = apm.events();
  const auto* e = FindEvent(events, "epicCdpOperationFailed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(TextField(e->fields, "error_code"), "cdp_install_ref_invalid");
  EXPECT_EQ(cdp_.ListRequests(), 0);
}

// What manual_required means depends on the caller: without automation it is a success, as the
// user takes over in the launcher; with automation the same answer is a failure whose message is
// the script's reason.
TEST_F(EpicInstallFlowTest, ManualRequiredWithoutAutoInstallSucceedsWithTheLauncherInFront) {
  RunningLauncher();
  Answers({Answer("manual_required", {{"action", "activate_window"}, {"reason", "user"}})});
  ASSERT_FALSE(Install());
  EXPECT_GE(activations_.load(), 2);  // for the user, then at the end
  InstallOptions opts;
  opts.AutoInstall = true;
  Error err = Install(opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "user");
}

// A missing field and one that holds no text give marker texts instead of throwing, so a failed
// comparison shows which of the two it was.
std::string LogText(const core::logging::Log& r, const std::string& key) {
  auto it = r.fields.find(key);
  if (it == r.fields.end()) return "<none>";
  const auto* t = std::get_if<std::string>(&it->second);
  return t ? *t : "<not a text>";
}

TEST_F(EpicInstallFlowTest, PageAndCallerTextsAreMaskedInTheLog) {
  RunningLauncher();
  const std::string secret = "token=abc https://cdn.example/a?sig=1 ";
  Answers({Answer("failed", {{"reason", secret + std::string(500, 'r')},
                             {"failure_code", "code: 42"},
                             {"failure_message", "Bearer xyz"}})});
  InstallOptions opts;
  opts.DriveKey = "password https://drive.example/d";
  // Records up to this count belong to earlier work and are skipped, so a matching message from
  // another test is not picked up.
  const std::size_t before = core::logging::RecentRecords().size();
  Error err = Install(opts);
  ASSERT_TRUE(err);
  const auto logs = core::logging::RecentRecords();
  const core::logging::Log* returned = nullptr;
  for (std::size_t i = before; i < logs.size(); ++i) {
    if (logs[i].message == "Epic install CDP script returned") returned = &logs[i];
  }
  ASSERT_NE(returned, nullptr);
  EXPECT_EQ(returned->name, "epic");
  const std::string reason = LogText(*returned, "script_reason");
  EXPECT_EQ(reason.rfind("[redacted_sensitive] [redacted_url] rrr", 0), 0u) << reason;
  // The masks and their spaces take 20 + 1 + 14 + 1 = 36 characters, and the 500 letters would
  // make 536, so the text is cut to 300.
  EXPECT_EQ(reason.size(), 300u);
  EXPECT_EQ(LogText(*returned, "script_failure_code"), "[redacted_sensitive]");
  EXPECT_EQ(LogText(*returned, "script_failure_message"), "[redacted_credential]");
  // The bare word "password" has no value after it and stays; the address is masked.
  EXPECT_EQ(LogText(*returned, "drive_key"), "password [redacted_url]");
  EXPECT_EQ(LogText(*returned, "target_url"), "[redacted_url]");
  // The raw return holds the same page texts once more, so it needs masking too. Its exact form is
  // left open and just the absence of the private parts is checked.
  const std::string ret = LogText(*returned, "script_return");
  EXPECT_EQ(ret.find("abc"), std::string::npos) << ret;
  EXPECT_EQ(ret.find("cdn.example"), std::string::npos) << ret;
  EXPECT_LE(ret.size(), 300u);
}

TEST_F(EpicInstallFlowTest, PageTextsAreMaskedAndBoundedInTheLog) {
  const std::string long_text(1000, 'x');
  EXPECT_EQ(internal::LoggableText(long_text).size(), 300u);
  // The mask covers the address up to the next space, query included, and the words around it
  // stay.
  EXPECT_EQ(internal::LoggableText("see https://store.epicgames.com/p?code=1 now"),
            "see [redacted_url] now");
  EXPECT_EQ(internal::LoggableText("token=abc"), "[redacted_sensitive]");
}

}  // namespace
}  // namespace lumora::stores::epic
