// Download progress from the store page, page visibility and the
// download-manager opening, against the DevTools stand-in.

#include <nlohmann/json.hpp>

#include "stores/cdptracking/testing/capture.h"
#include "stores/epic/testing/fixture.h"
#include "testing/cdp_stand_in/cdp_stand_in.h"

namespace lumora::stores::epic {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::EpicFixture;

using cdptracking::testing::FindEvent;
using cdptracking::testing::TextField;

// An answer to an evaluation request whose value is `text`.
std::string StringAnswerFor(const std::string& request, const std::string& text) {
  // DevTools replies are matched to requests by id, so it is copied from the request. The doubly
  // nested result is the protocol's shape for an evaluated value.
  const auto id = json::parse(request)["id"].get<std::int64_t>();
  return json{{"id", id}, {"result", {{"result", {{"type", "string"}, {"value", text}}}}}}.dump();
}

// Replaces the progress clock and collects the observations, so the tests decide when the cache
// expires and can count probes by what was observed.
class EpicProgressTest : public EpicFixture {
 protected:
  void SetUp() override {
    EpicFixture::SetUp();
    // Without the launcher's user agent the endpoint check fails before any page is listed.
    cdp_.SetUserAgent(testing::kEpicUA);
    internal::SetNowForTesting([this] {
      std::lock_guard lock(mu_);
      return now_;
    });
    internal::SetProgressObserverForTesting([this](const cdptracking::ProgressObservation& o) {
      std::lock_guard lock(mu_);
      observations_.push_back(o);
    });
  }
  void TearDown() override {
    KillAllLaunchers();
    EpicFixture::TearDown();
  }
  // Moves cache expiry and sign-in grace only; the probe's own timeout still runs on real time.
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<cdptracking::ProgressObservation> Observations() {
    std::lock_guard lock(mu_);
    return observations_;
  }
  // Meets the three conditions of CurrentEpicStoreTarget: type page, a socket address and the
  // store's host.
  void StorePage() {
    cdp_.SetTargetsJSON(json::array({{{"id", "store"},
                                      {"type", "page"},
                                      {"url", "https://store.epicgames.com/en-US/"},
                                      {"webSocketDebuggerUrl", cdp_.PageURL("store")}}})
                            .dump());
  }
  // Gives the same snapshot to every request, whatever script was sent.
  void Answer(const std::string& snapshot) {
    cdp_.SetScript([snapshot](const std::string& req) -> std::vector<std::string> {
      return {StringAnswerFor(req, snapshot)};
    });
  }

  lumora::testing::CDPStandIn cdp_;
  std::mutex mu_;
  // Starts from a real time because a default TimePoint marks "no sign-in seen" in the cache; a
  // clock starting there would look unset.
  internal::TimePoint now_ = std::chrono::steady_clock::now();
  std::vector<cdptracking::ProgressObservation> observations_;
};

// Item and artifact are fixed, so the namespace alone decides which snapshot entry an app meets.
App MakeApp(const std::string& ns, const std::string& status) {
  App a;
  a.Ref = {ns, "cat", "art"};
  a.Status = status;
  return a;
}

// Each namespace exercises one merge rule: A the percent cap, B a repeated entry, C a refused "not
// installed", D a finished download, E a foreign platform and F an invalid reference.
TEST_F(EpicProgressTest, QueuedTurnsAnInstalledAppIntoInstallingWithCappedPercent) {
  StorePage();
  Answer(R"({"supported":true,"games":[
    {"platform":"epic","id":{"namespace":"A","catalog_item_id":"cat","artifact_id":"art"},
     "status":"queued","progress":{"percent":150,"remaining_seconds":0}},
    {"platform":"epic","id":{"namespace":"B","catalog_item_id":"cat","artifact_id":"art"},
     "status":"installing","progress":{"percent":10}},
    {"platform":"epic","id":{"namespace":"B","catalog_item_id":"cat","artifact_id":"art"},
     "status":"paused","progress":{"percent":-1,"remaining_seconds":30}},
    {"platform":"epic","id":{"namespace":"C","catalog_item_id":"cat","artifact_id":"art"},
     "status":"not_installed"},
    {"platform":"epic","id":{"namespace":"D","catalog_item_id":"cat","artifact_id":"art"},
     "status":"installed"},
    {"platform":"steam","id":{"namespace":"E","catalog_item_id":"cat","artifact_id":"art"},
     "status":"installing"},
    {"platform":"epic","id":{"namespace":"F","catalog_item_id":" ","artifact_id":"art"},
     "status":"installing"}]})");
  internal::CacheClientStatus(kClientRunning, cdp_.port(), nullptr);
  // The padded lowercase " a " has to meet the snapshot's "A", which shows that both sides go
  // through the same normalisation.
  std::vector<Game> games{{"A", {MakeApp(" a ", "installed")}},
                          {"B", {MakeApp("B", "installing")}},
                          {"C", {MakeApp("C", "installed"), MakeApp("c", "playing")}},
                          {"D", {MakeApp("D", "installing")}},
                          {"E", {MakeApp("E", "installed")}},
                          {"F", {MakeApp("F", "installed")}}};
  // D starts with progress so that its removal on "installed" can be seen.
  games[3].Apps[0].Progress.emplace();
  games = internal::SupplementGamesWithRuntime(games);
  const App& a = games[0].Apps[0];
  EXPECT_EQ(a.Status, "installing");
  ASSERT_TRUE(a.Progress.has_value());
  EXPECT_EQ(a.Progress->CDPPercent, 100.0);
  EXPECT_EQ(a.Progress->CDPRemainingSeconds, 0u);
  const App& b = games[1].Apps[0];  // the later entry counts
  EXPECT_EQ(b.Status, "paused");
  ASSERT_TRUE(b.Progress.has_value());
  // The percent of -1 is refused while the 30 seconds from the same entry are kept. The earlier
  // entry's 10 must not show through, as the entry is replaced whole.
  EXPECT_FALSE(b.Progress->CDPPercent.has_value());
  EXPECT_EQ(b.Progress->CDPRemainingSeconds, 30u);
  EXPECT_EQ(games[2].Apps[0].Status, "installed");  // never marked not installed
  // "c" and "C" share one key, so the same entry reaches both apps; a playing app is left before
  // its status is looked at.
  EXPECT_EQ(games[2].Apps[1].Status, "playing");
  EXPECT_EQ(games[3].Apps[0].Status, "installed");
  EXPECT_FALSE(games[3].Apps[0].Progress.has_value());
  EXPECT_EQ(games[4].Apps[0].Status, "installed");
  EXPECT_EQ(games[5].Apps[0].Status, "installed");
  auto obs = Observations();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].State, "available");
  // Of seven entries, E and F are dropped and the two for B share a key, which leaves A, B, C and
  // D. The count is of references, whatever their status.
  EXPECT_EQ(obs[0].ActiveDownloadCount, 4);
  EXPECT_EQ(obs[0].ScriptPurpose, "epic_download_progress");
  EXPECT_EQ(obs[0].TargetType, "epic_store_page");
  EXPECT_EQ(obs[0].ScriptSource, "built_in");
  // The probe's buffer fits the script.
  const auto reqs = cdp_.WebSocketRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // Within a second the cached answer is used.
  games = internal::SupplementGamesWithRuntime(games);
  // The test clock has not moved, so the second call finds the entry fresh and adds no
  // observation.
  EXPECT_EQ(Observations().size(), 1u);
}

// A running client with port 0 must end before the probe. No version request means that not even
// the endpoint check was made.
TEST_F(EpicProgressTest, NotRunningMeansNoProbe) {
  internal::CacheClientStatus(kClientRunning, 0, nullptr);
  std::vector<Game> games{{"A", {MakeApp("A", "installing")}}};
  games = internal::SupplementGamesWithRuntime(games);
  EXPECT_EQ(games[0].Apps[0].Status, "installing");
  EXPECT_EQ(cdp_.VersionRequests(), 0);
}

// The snapshot decodes without error, so the probe itself succeeds; the error is made from the
// supported flag in CurrentEpicCDPStates.
TEST_F(EpicProgressTest, UnsupportedSnapshot) {
  cdptracking::testing::CapturingAPM apm;
  StorePage();
  Answer(R"({"supported":false,"games":[]})");
  auto res = internal::CurrentEpicCDPStates(cdp_.port());
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(errors::Is(res.err, ErrRemoteProgressUnavailable));
  // Asking again at once would not help, so the error is marked as not retryable, and so is the
  // observation's info below.
  EXPECT_FALSE(RemoteProgressRetryable(res.err));
  EXPECT_EQ(res.err.message(),
            "Epic remote download progress is unavailable: Epic download progress snapshot is "
            "unsupported");
  EXPECT_TRUE(res.states.empty());
  auto obs = Observations();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].State, "unsupported");
  EXPECT_EQ(obs[0].Info.Code, "cdp_snapshot_unsupported");
  EXPECT_FALSE(obs[0].Info.Retryable);
  const auto events = apm.events();
  const auto* e = FindEvent(events, "epicCdpProgressFailed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(TextField(e->fields, "error_code"), "cdp_snapshot_unsupported");
}

// Three calls at 0, 1 and 2 seconds on the test clock. Each step equals the cache lifetime, so
// every call probes again, and the grace ends exactly at the third.
TEST_F(EpicProgressTest, SignInPageGrace) {
  cdp_.SetTargetsJSON(json::array({{{"id", "login"},
                                    {"type", "page"},
                                    {"url", "https://www.epicgames.com/id/login"},
                                    {"webSocketDebuggerUrl", cdp_.PageURL("login")}}})
                          .dump());
  auto res = internal::CurrentEpicCDPStates(cdp_.port());
  EXPECT_FALSE(res.err);
  Advance(1s);
  res = internal::CurrentEpicCDPStates(cdp_.port());
  EXPECT_FALSE(res.err) << res.err.message();
  Advance(1s);
  res = internal::CurrentEpicCDPStates(cdp_.port());
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(errors::Is(res.err, ErrNotLoggedIn));
  EXPECT_EQ(res.err.message(), "Epic Games Launcher is not logged in");
  // One observation for each call: the calls that returned no error were recorded too.
  EXPECT_EQ(Observations().size(), 3u);
  // The first call handed out no error, yet its observation says failed, since observations follow
  // the probe's own outcome.
  EXPECT_EQ(Observations()[0].State, "failed");
  EXPECT_EQ(Observations()[0].Info.Code, "cdp_target_not_found");
}

// Calls the probe directly, past the cache, so the second endpoint state is seen without moving
// the clock.
TEST_F(EpicProgressTest, NoStorePageAndWrongEndpoint) {
  cdp_.SetTargetsJSON("[]");
  auto probe = internal::ReadEpicCDPSnapshotWithTracking(Context::Background(), cdp_.port());
  // With no sign-in page in the list either, the plain error is given and not ErrNotLoggedIn.
  EXPECT_EQ(probe.err.message(), "Epic CDP has no current Store page target");
  EXPECT_EQ(probe.facts.info.Stage, "select_target");
  cdp_.SetUserAgent("HeadlessChrome");
  probe = internal::ReadEpicCDPSnapshotWithTracking(Context::Background(), cdp_.port());
  EXPECT_EQ(probe.facts.info.Code, "cdp_endpoint_mismatch");
  // The one listing belongs to the first probe; the second was stopped by the user agent check.
  EXPECT_EQ(cdp_.ListRequests(), 1);
}

// Follows one probe through three late failures: the script throws, the script is empty, and the
// script answers with something that is no snapshot.
TEST_F(EpicProgressTest, ScriptFailuresAreClassified) {
  StorePage();
  cdp_.SetScript([](const std::string& req) -> std::vector<std::string> {
    const auto id = json::parse(req)["id"].get<std::int64_t>();
    // A reply with exceptionDetails is how DevTools reports a script that threw; the request
    // itself succeeds.
    return {
        json{{"id", id},
             {"result", {{"result", {{"type", "object"}}}, {"exceptionDetails", {{"text", "x"}}}}}}
            .dump()};
  });
  auto probe = internal::ReadEpicCDPSnapshotWithTracking(Context::Background(), cdp_.port());
  EXPECT_EQ(probe.facts.info.Code, "cdp_script_exception");
  // Default facts carry an empty script, which moves the failure from the execution stage to the
  // rendering stage.
  internal::SetProgressScriptForTesting([] { return internal::ScriptFacts{}; });
  probe = internal::ReadEpicCDPSnapshotWithTracking(Context::Background(), cdp_.port());
  EXPECT_EQ(probe.facts.info.Stage, "render_script");
  EXPECT_EQ(probe.facts.info.Code, "cdp_script_empty");
  EXPECT_FALSE(probe.facts.info.Retryable);
  // An empty function brings the built-in script back, so the next failure comes from the answer
  // alone.
  internal::SetProgressScriptForTesting(nullptr);
  // The evaluation now succeeds with a string, and only the decoding can refuse it.
  Answer("not json");
  probe = internal::ReadEpicCDPSnapshotWithTracking(Context::Background(), cdp_.port());
  EXPECT_EQ(probe.facts.info.Code, "cdp_script_result_decode_failed");
}

// ---- Visibility -----------------------------------------------------------------------

TEST(EpicVisibility, TruncatesAtACharacterBoundary) {
  EXPECT_EQ(internal::TruncateUTF8("abc", 240), "abc");
  // 239 bytes and a two-byte character make 241. A plain cut at 240 would keep the character's
  // first byte, so the result has to step back to 239.
  std::string text(239, 'a');
  text += "\xC3\xA9";  // é across the 240-byte line
  EXPECT_EQ(internal::TruncateUTF8(text, 240), std::string(239, 'a'));
  // 238 bytes and a three-byte character make 241. The cut at 240 falls after two of its bytes, so
  // it has to step back twice, to 238.
  std::string euro(238, 'a');
  euro += "\xE2\x82\xAC";
  EXPECT_EQ(internal::TruncateUTF8(euro, 240), std::string(238, 'a'));
  // Plain ASCII can be cut anywhere, so the full 240 bytes are used.
  EXPECT_EQ(internal::TruncateUTF8(std::string(300, 'x'), 240).size(), 240u);
}

class EpicVisibilityTest : public EpicFixture {
 protected:
  // The id and the socket address vary separately, so a test can keep a page and change its
  // endpoint.
  std::vector<internal::CDPTarget> Page(const std::string& id, const std::string& ws) {
    return {{id, "t", "page", "https://store.epicgames.com/", ws}};
  }
};

TEST_F(EpicVisibilityTest, EventsAreRecordedAndFramesAcknowledged) {
  lumora::testing::CDPStandIn cdp;
  cdp.SetScript([](const std::string& req) -> std::vector<std::string> {
    const auto j = json::parse(req);
    // Other requests, here the frame acknowledgement, get no reply, so the events below are sent
    // once and not again for every message.
    if (j["method"] != "Page.startScreencast") return {};
    // Hidden twice, shown, then hidden again, with a frame in between: four visibility events in
    // all. They arrive before the reply to the start request, so the watcher must handle events
    // while it waits for that reply.
    return {R"({"method":"Page.screencastVisibilityChanged","params":{"visible":false}})",
            R"({"method":"Page.screencastVisibilityChanged","params":{"visible":false}})",
            R"({"method":"Page.screencastFrame","params":{"sessionId":7,"data":""}})",
            R"({"method":"Page.screencastVisibilityChanged","params":{"visible":true}})",
            R"({"method":"Page.screencastVisibilityChanged","params":{"visible":false}})",
            json{{"id", j["id"]}, {"result", json::object()}}.dump()};
  });
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 60s);
  internal::VisibilityTracker tracker(ctx);
  std::atomic<std::int64_t> clock{0};
  // Every reading is a second later than the last. Four events give 1000 to 4000, so the expected
  // 4000 also shows that the clock is read once for each event.
  tracker.SetWallClockForTesting([&] { return clock += 1000; });
  tracker.Sync(Page("p1", cdp.PageURL("p1")));
  // The watcher works in the background, so the test waits for the fourth event before it reads
  // the record.
  ASSERT_TRUE(subprocess::WaitUntil([&] { return tracker.Snapshot("p1").EventSeq == 4; }, 20s));
  // The second request is the acknowledgement, which may arrive after the last event has been
  // recorded.
  ASSERT_TRUE(subprocess::WaitUntil([&] { return cdp.WebSocketRequests().size() == 2; }, 20s));
  // The padded id must find the same record.
  const internal::TargetVisibility v = tracker.Snapshot(" p1 ");
  EXPECT_EQ(v.State, "hidden");
  EXPECT_TRUE(v.Observed);
  EXPECT_EQ(v.Inactive, true);
  // The visible event at 3000 ended the first inactive spell, so the time is that of the last
  // event and not 1000.
  EXPECT_EQ(v.InactiveSinceMS, 4000);
  EXPECT_EQ(v.ObservedAtMS, 4000);
  EXPECT_EQ(v.Source, "Page.screencastVisibilityChanged");
  const auto reqs = cdp.WebSocketRequests();
  const auto start = json::parse(reqs[0]);
  // Compared as parsed JSON, so the order of the keys does not matter. A one-pixel image of lowest
  // quality keeps the frames small.
  EXPECT_EQ(start["params"],
            json::parse(
                R"({"format":"jpeg","quality":1,"maxWidth":1,"maxHeight":1,"everyNthFrame":60})"));
  const auto ack = json::parse(reqs[1]);
  EXPECT_EQ(ack["method"], "Page.screencastFrameAck");
  // The acknowledgement has to carry the session number of the frame it answers.
  EXPECT_EQ(ack["params"]["sessionId"], 7);
  // A pause keeps the record.
  tracker.Pause();
  EXPECT_EQ(tracker.Snapshot("p1").State, "hidden");
  EXPECT_EQ(tracker.Snapshot("p1").EventSeq, 4u);
  tracker.Close();
  // Closing, unlike pausing, drops the record, and the snapshot falls back to the defaults.
  EXPECT_EQ(tracker.Snapshot("p1").State, "unknown");
  EXPECT_EQ(tracker.Snapshot("p1").EventSeq, 0u);
  cancel();
}

// Feeds Update by hand, with the context cancelled beforehand, so no watcher adds events and each
// step can be checked alone.
TEST_F(EpicVisibilityTest, RecordSteps) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();  // no watcher ever connects
  internal::VisibilityTracker tracker(ctx);
  std::atomic<std::int64_t> clock{0};
  // Time stands still until the test sets it, so each expected time is the one set just before the
  // update.
  tracker.SetWallClockForTesting([&] { return clock.load(); });
  tracker.Sync(Page("p", "ws://127.0.0.1:1/x"));
  tracker.Pause();
  clock = 1000;
  tracker.Update("p", "ws://127.0.0.1:1/x", false);
  // The inactive time marks the start of a hidden spell: set at 1000, kept by the repeat at 2000,
  // cleared by the visible event at 3000 and set anew at 4000.
  EXPECT_EQ(tracker.Snapshot("p").InactiveSinceMS, 1000);
  clock = 2000;
  tracker.Update("p", "ws://127.0.0.1:1/x", false);
  EXPECT_EQ(tracker.Snapshot("p").InactiveSinceMS, 1000);
  clock = 3000;
  tracker.Update("p", "ws://127.0.0.1:1/x", true);
  EXPECT_EQ(tracker.Snapshot("p").InactiveSinceMS, 0);
  EXPECT_EQ(tracker.Snapshot("p").Inactive, false);
  clock = 4000;
  tracker.Update("p", "ws://127.0.0.1:1/x", false);
  EXPECT_EQ(tracker.Snapshot("p").InactiveSinceMS, 4000);
  // Repeated states count as well: four updates, four events.
  EXPECT_EQ(tracker.Snapshot("p").EventSeq, 4u);
  tracker.Update("p", "ws://other", true);  // another endpoint: ignored
  EXPECT_EQ(tracker.Snapshot("p").EventSeq, 4u);
  // A changed endpoint starts afresh; a page that goes loses its record.
  tracker.Sync(Page("p", "ws://127.0.0.1:1/y"));
  tracker.Pause();
  EXPECT_EQ(tracker.Snapshot("p").EventSeq, 0u);
  EXPECT_EQ(tracker.Snapshot("p").State, "unknown");
  tracker.Update("p", "ws://127.0.0.1:1/y", true);
  // A listing without the page removes its record, including the update made just before.
  tracker.Sync({});
  EXPECT_EQ(tracker.Snapshot("p").EventSeq, 0u);
  // Of a default record, the unknown inactive state is written as null, while the times and the
  // error text do not appear.
  const std::string j = internal::VisibilityJSON(internal::TargetVisibility{});
  EXPECT_EQ(j, R"({"event_seq":0,"inactive":null,"observed":false,"state":"unknown"})");
}

TEST_F(EpicVisibilityTest, LongWatcherErrorIsCutAtACharacter) {
  lumora::testing::CDPStandIn cdp;
  // 33 bytes of prefix, then two-byte characters: the cut at 240 bytes
  // would fall inside one.
  std::string message;
  // 134 characters of two bytes are 268 bytes, which with the 33 of the prefix makes 301. After
  // the prefix 207 bytes remain up to the limit, an odd number, so 103 whole characters fit and
  // the text ends at 239.
  for (int i = 0; i < 134; ++i) message += "\xC3\xA9";
  ASSERT_EQ(std::string("CDP Page.startScreencast failed: ").size() + message.size(), 301u);
  cdp.SetScript([message](const std::string& req) -> std::vector<std::string> {
    const auto j = json::parse(req);
    // An error reply to the start request makes the watcher fail with this message behind its own
    // prefix.
    return {json{{"id", j["id"]}, {"error", {{"code", -1}, {"message", message}}}}.dump()};
  });
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 60s);
  internal::VisibilityTracker tracker(ctx);
  tracker.Sync(Page("p", cdp.PageURL("p")));
  ASSERT_TRUE(subprocess::WaitUntil([&] { return !tracker.Snapshot("p").Error.empty(); }, 20s));
  const internal::TargetVisibility v = tracker.Snapshot("p");
  EXPECT_LE(v.Error.size(), 240u);
  EXPECT_EQ(v.Error.size(), 239u);
  EXPECT_EQ(v.Error.rfind("CDP Page.startScreencast failed: ", 0), 0u);
  EXPECT_GT(v.ErrorAtMS, 0);
  // The record goes into JSON input: it must encode as it is.
  const std::string j = internal::VisibilityJSON(v);
  // The JSON library throws when asked to write a string that is not valid UTF-8, so a text cut
  // inside a character would fail while being encoded.
  EXPECT_EQ(json::parse(j)["error"].get<std::string>(), v.Error);
  // The watcher ended by itself: back to unknown, the error kept.
  ASSERT_TRUE(subprocess::WaitUntil([&] { return !tracker.Snapshot("p").Observed; }, 20s));
  EXPECT_EQ(tracker.Snapshot("p").State, "unknown");
  cancel();
}

// ---- The download manager ---------------------------------------------------------------

class EpicDownloadsTest : public EpicFixture {
 protected:
  void TearDown() override {
    KillAllLaunchers();
    EpicFixture::TearDown();
  }
};

// The call returns before it arranges to raise the launcher, so the activation count stays at zero
// while the blocked result is still reported.
TEST_F(EpicDownloadsTest, PortZeroIsBlockedAndActivatesNothing) {
  cdptracking::testing::CapturingAPM apm;
  int activated = 0;
  internal::SetActivateForTesting([&](int) {
    ++activated;
    return true;
  });
  Error err = internal::OpenDownloadsWithCDP(0);
  EXPECT_TRUE(err == ErrAlreadyRunningWithoutCDP);
  EXPECT_EQ(err.message(), "Epic Games Launcher is running without CDP");
  EXPECT_EQ(activated, 0);
  const auto events = apm.events();
  const auto* e = FindEvent(events, "epicCdpOperationFailed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(TextField(e->fields, "result_state"), "blocked");
  EXPECT_EQ(TextField(e->fields, "error_code"), "client_running_without_cdp");
}

TEST_F(EpicDownloadsTest, AlreadyOpenEndsAfterTheListing) {
  // A running launcher gives the activation a process to raise; its pid is checked below.
  subprocess::Child& launcher = StartLauncher({});
  std::vector<int> activated;
  internal::SetActivateForTesting([&](int pid) {
    activated.push_back(pid);
    return true;
  });
  cdptracking::testing::CapturingAPM apm;
  lumora::testing::CDPStandIn cdp;
  cdp.SetTargetsJSON(
      json::array({{{"id", "dm"},
                    {"type", "page"},
                    {"url", "https://" + std::string(internal::kDownloadManagerHost) + "/"},
                    {"webSocketDebuggerUrl", cdp.PageURL("dm")}}})
          .dump());
  // A null error means success, so the expectation is false.
  EXPECT_FALSE(internal::OpenDownloadsWithCDP(cdp.port()));
  // With the window already listed no script is needed, so no socket is opened.
  EXPECT_TRUE(cdp.WebSocketRequests().empty());
  // The launcher is raised on the early return too, and just once.
  ASSERT_EQ(activated.size(), 1u);
  EXPECT_EQ(activated[0], launcher.pid());
  // A successful operation leaves no event in the capture.
  EXPECT_TRUE(apm.events().empty());
}

// Runs the whole path twice, first with a window that opens and then with an answer that is not
// the expected word.
TEST_F(EpicDownloadsTest, OpensThroughTheLibraryPage) {
  StartLauncher({});
  internal::SetActivateForTesting([](int) { return true; });
  lumora::testing::CDPStandIn cdp;
  const json library = {{"id", "lib"},
                        {"type", "page"},
                        {"url", std::string(internal::kLibraryURL)},
                        {"webSocketDebuggerUrl", cdp.PageURL("lib")}};
  cdp.SetTargetsJSON(json::array({library}).dump());
  // Captured by reference, so the second half changes the reply without installing a new script.
  std::string answer = "opened";
  cdp.SetScript([&cdp, library, &answer](const std::string& req) -> std::vector<std::string> {
    // Opening the window adds the download manager's page.
    if (answer == "opened") {
      // The window's page is added only when the script arrives. The first listing therefore lacks
      // it and the library path is taken, while the final wait finds it.
      cdp.SetTargetsJSON(
          json::array({library,
                       {{"id", "dm"},
                        {"type", "page"},
                        {"url", "https://" + std::string(internal::kDownloadManagerHost) + "/"},
                        {"webSocketDebuggerUrl", cdp.PageURL("dm")}}})
              .dump());
    }
    return {StringAnswerFor(req, answer)};
  });
  ASSERT_FALSE(internal::OpenDownloadsWithCDP(cdp.port()));
  const auto reqs = cdp.WebSocketRequests();
  // One request for the whole opening: the windows are looked for through the listing, not over
  // the socket.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::parse(reqs[0])["params"]["expression"],
            std::string(internal::OpenDownloadsScript()));

  // Created after the successful run, so the events belong to the second one.
  cdptracking::testing::CapturingAPM apm;
  answer = "closed";
  // Takes the window away again; otherwise the second run would end at the first listing and not
  // reach the script.
  cdp.SetTargetsJSON(json::array({library}).dump());
  Error err = internal::OpenDownloadsWithCDP(cdp.port());
  ASSERT_TRUE(err);
  // The inner quotes come from the answer being written as JSON.
  EXPECT_EQ(err.message(), "open Epic download manager via CDP returned \"closed\"");
  const auto events = apm.events();
  const auto* e = FindEvent(events, "epicCdpOperationFailed");
  ASSERT_NE(e, nullptr);
  // A wrong answer and a window that does not appear share this code; the message checked above
  // tells that it was the answer.
  EXPECT_EQ(TextField(e->fields, "error_code"), "cdp_state_not_observed");
}

}  // namespace
}  // namespace lumora::stores::epic
