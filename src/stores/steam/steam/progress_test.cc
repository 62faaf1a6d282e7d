// The client's download picture: DevTools reads against the stand-in, and the
// built-in page script in a headless Chromium where one is installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/devtoolsnet/devtoolsnet.h"
#include "stores/steam/steam/internal/steam_internal.h"
#include "stores/steam/steam/steam.h"
#include "stores/steam/steam/testing/fixture.h"
#include "testing/cdp_stand_in/cdp_stand_in.h"
#include "testing/prerequisites.h"

namespace lumora::stores::steam {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// A Runtime.evaluate reply of id 1 whose value is `value`.
std::string Reply(const json& value, const std::string& type = "string") {
  // The inner "result" is the evaluated value, the outer one the answer to the method. A null
  // value leaves the "value" key out, which is the shape of an undefined result.
  json result = {{"type", type}};
  if (!value.is_null()) result["value"] = value;
  return json{{"id", 1}, {"result", {{"result", result}}}}.dump();
}

// The snapshot is turned into text here and quoted again by Reply, because the page script answers
// with JSON inside a string: EvaluateSteamCDP returns that string and Decode parses it.
std::string SnapshotText(bool supported, const json& games) {
  return json{{"supported", supported}, {"games", games}}.dump();
}

class SteamProgressTest : public testing::SteamFixture {
 protected:
  void SetUp() override {
    SteamFixture::SetUp();
    InstallClient();
    // The endpoint check goes by the user agent; with another one the read stops before the target
    // list, as AnotherBrowserFailsTheReadAtTheFirstStep shows.
    stand_in_.SetUserAgent("Valve Steam Client");
    // Only the third target qualifies. The first has the wrong title, the second the right title
    // but no socket address, and the third matches only once its title is trimmed and compared
    // without case.
    stand_in_.SetTargetsJSON(
        json::array({{{"id", "x"},
                      {"title", "Other"},
                      {"type", "page"},
                      {"webSocketDebuggerUrl", stand_in_.PageURL("x")}},
                     {{"id", "n"}, {"title", "SharedJSContext"}, {"type", "page"}},
                     {{"id", "s"},
                      {"title", "  sharedjscontext "},
                      {"type", "page"},
                      {"webSocketDebuggerUrl", stand_in_.PageURL("s")}}})
            .dump());
    // The observer keeps a pointer to this fixture and appends under obs_mu_, the same lock
    // Observations takes.
    internal::SetProgressObserverForTesting([this](const cdptracking::ProgressObservation& o) {
      std::lock_guard lock(obs_mu_);
      observations_.push_back(o);
    });
  }

  void RunClient() {
    StartClient();
    StartHelper({"--remote-debugging-port=" + std::to_string(stand_in_.port())});
  }

  // The request text is ignored: each request is answered with the same messages, in the order
  // given. An empty list means no answer at all.
  void Answer(std::vector<std::string> replies) {
    stand_in_.SetScript([replies](const std::string&) { return replies; });
  }

  // Returns a copy, so a test can go on to trigger further reads while it looks at the earlier
  // ones.
  std::vector<cdptracking::ProgressObservation> Observations() {
    std::lock_guard lock(obs_mu_);
    return observations_;
  }

  lumora::testing::CDPStandIn stand_in_;
  std::mutex obs_mu_;
  std::vector<cdptracking::ProgressObservation> observations_;
};

// An unsupported page must not disturb the listing: the game keeps the status its manifest gives,
// and the read is reported as unsupported, not as failed.
TEST_F(SteamProgressTest, UnsupportedSnapshotGivesNoDownloads) {
  RunClient();
  WriteManifest("570", "1026", "100", "dota");
  Answer({Reply(SnapshotText(false, json::array()))});
  auto list = List();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Status, "installing");
  auto obs = Observations();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].State, "unsupported");
  EXPECT_EQ(obs[0].Info.Code, "cdp_snapshot_unsupported");
  EXPECT_EQ(obs[0].Info.Stage, "validate_result");
  EXPECT_EQ(obs[0].ScriptSource, "built_in");
  // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal digits.
  EXPECT_EQ(obs[0].ScriptSHA256.size(), 64u);
  EXPECT_EQ(obs[0].TargetType, "steam_shared_js_context");
  EXPECT_EQ(obs[0].ActiveDownloadCount, 0);
}

// Covers how the client's records are laid over the manifests: which status wins, how out-of-range
// percentages are treated, and which records are ignored.
TEST_F(SteamProgressTest, MergeOfTheClientsDownloads) {
  RunClient();
  WriteManifest("570", "516", "100", "dota");  // paused in the manifest
  WriteManifest("440", "1026", "100", "tf");
  WriteManifest("730", "1026", "100", "cs");
  // Two usable records, with percentages above and below the valid range, then one from another
  // platform and one with id "0". The last two are dropped by the filter in
  // CurrentSteamCDPDownloads.
  const json games =
      json::array({{{"platform", "steam"},
                    {"id", {{"app_id", "570"}}},
                    {"status", "queued"},
                    {"progress",
                     {{"percent", 150},
                      {"downloaded_bytes", 5},
                      {"total_bytes", 9},
                      {"remaining_seconds", 30}}}},
                   {{"platform", "steam"},
                    {"id", {{"app_id", "440"}}},
                    {"status", "paused"},
                    {"progress", {{"percent", -1}, {"remaining_seconds", 7}}},
                    {"error_code", "8"},
                    {"error_message", "disk full"}},
                   {{"platform", "epic"}, {"id", {{"app_id", "730"}}}, {"status", "paused"}},
                   {{"platform", "steam"}, {"id", {{"app_id", "0"}}}, {"status", "paused"}}});
  // An event and a reply to another id come first and are skipped.
  Answer({R"({"method":"Runtime.consoleAPICalled","params":{}})", R"({"id":7,"result":{}})",
          Reply(SnapshotText(true, games))});
  auto list = List();
  ASSERT_TRUE(list.has_value());
  std::map<std::string, Game> by;
  for (const Game& g : *list) by[g.AppID] = g;
  // The manifest alone says paused; the client's "queued" overrides it and is listed as
  // installing.
  EXPECT_EQ(by["570"].Status, "installing");
  ASSERT_TRUE(by["570"].Progress.has_value());
  // The 150 sent by the client is capped at 100.
  EXPECT_EQ(by["570"].Progress->CDPPercent, 100.0);
  EXPECT_EQ(by["570"].Progress->CDPRemainingSeconds, 30u);
  // The snapshot did carry 5 and 9 bytes, but they do not reach the listed progress.
  EXPECT_FALSE(by["570"].Progress->CDPDownloadedBytes.has_value());
  EXPECT_FALSE(by["570"].Progress->CDPDownloadTotalBytes.has_value());
  EXPECT_EQ(by["440"].Status, "paused");
  EXPECT_EQ(by["440"].ErrorCode, "8");
  EXPECT_EQ(by["440"].ErrorMessage, "disk full");
  // A percentage of -1 is dropped rather than raised to 0, while the remaining time in the same
  // record is kept.
  EXPECT_FALSE(by["440"].Progress->CDPPercent.has_value());
  EXPECT_EQ(by["440"].Progress->CDPRemainingSeconds, 7u);
  EXPECT_EQ(by["730"].Status, "installing");  // the epic record is not used
  auto obs = Observations();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].State, "available");
  // Four records were sent; only 570 and 440 count.
  EXPECT_EQ(obs[0].ActiveDownloadCount, 2);

  // Within a second the same port is not read again.
  ASSERT_TRUE(Get("570").has_value());
  // Get needs the same downloads as List, so one socket request in total shows that the second
  // call was served from the cache. This holds while both run within kProgressTTL.
  EXPECT_EQ(stand_in_.WebSocketRequests().size(), 1u);
  const json request = json::parse(stand_in_.WebSocketRequests()[0]);
  EXPECT_EQ(request["id"], 1);
  EXPECT_EQ(request["method"], "Runtime.evaluate");
  EXPECT_EQ(request["params"]["awaitPromise"], true);
  EXPECT_EQ(request["params"]["returnByValue"], true);
  EXPECT_FALSE(request["params"]["expression"].get<std::string>().empty());
}

// Calls EvaluateSteamCDP directly with a socket address, so neither target selection nor the cache
// takes part. The background context has no deadline, which leaves kReadLimit in force.
TEST_F(SteamProgressTest, EvaluationFailures) {
  const std::string url = stand_in_.PageURL("s");
  auto eval = [&] { return internal::EvaluateSteamCDP(Context::Background(), url, "1"); };
  // An evaluation that succeeds but yields an object instead of a text.
  Answer({json{{"id", 1}, {"result", {{"result", {{"type", "object"}, {"value", {{"a", 1}}}}}}}}
              .dump()});
  auto r = eval();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("decode Steam CDP evaluation result: ", 0), 0u)
      << r.error().message();

  // Carries both a result and exceptionDetails. The result has no value, so if it were looked at
  // first the error would be about decoding and the script's exception would be lost.
  Answer({json{
      {"id", 1},
      {"result", {{"result", {{"type", "object"}}}, {"exceptionDetails", {{"text", "Uncaught"}}}}}}
              .dump()});
  r = eval();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), R"(Steam CDP page evaluation failed: {"text":"Uncaught"})");
  // The code passed in is the general one; the more specific code that comes out is derived from
  // the error.
  EXPECT_EQ(
      internal::SteamProgressErrorInfo(r.error(), "execute_script", "cdp_script_execution_failed")
          .Code,
      "cdp_script_exception");

  // Undefined has its own message and code, apart from the decoding error that a merely missing
  // value gives.
  Answer({Reply(nullptr, "undefined")});
  r = eval();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Steam CDP page evaluation returned undefined");
  EXPECT_EQ(internal::SteamProgressErrorInfo(r.error(), "execute_script", "x").Code,
            "cdp_script_result_undefined");

  // An error of the protocol itself, with no result beside it; only its message text is passed on.
  Answer({json{{"id", 1}, {"error", {{"message", "no such context"}}}}.dump()});
  r = eval();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Steam CDP evaluation failed: no such context");

  // No answer at all: the read ends at its deadline.
  Answer({});
  // This deadline is earlier than kReadLimit and replaces it, so the wait ends after about 300 ms.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 300ms);
  r = internal::EvaluateSteamCDP(ctx, url, "1");
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(internal::SteamProgressErrorInfo(r.error(), "execute_script", "x").Timeout);

  Answer({Reply("hello")});
  r = eval();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "hello");

  // Replies of another id, or with none (it reads 0), are skipped; a reply
  // that does not decode as a DevTools message ends the read.
  Answer({json{{"id", 2}}.dump(), json{{"id", nullptr}}.dump(), json{{"method", "x"}}.dump(),
          "null", Reply("after the others")});
  r = eval();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "after the others");
  // In turn: an id that is a text, a fraction or too large for a signed 64-bit integer, an error
  // that is not an object, an error message that is not a text, and a message that is an array.
  // The two with id 2 fail although they answer another request, because the shape is checked
  // before the id is compared.
  for (const std::string& bad :
       {json{{"id", "1"}}.dump(), json{{"id", 1.5}}.dump(),
        std::string(R"({"id":18446744073709551615})"), json{{"id", 2}, {"error", "x"}}.dump(),
        json{{"id", 2}, {"error", {{"message", 5}}}}.dump(), json::array({1}).dump()}) {
    SCOPED_TRACE(bad);
    // The valid reply behind the bad one would make the call succeed if the bad one were skipped,
    // so an error proves the loop stopped there.
    Answer({bad, Reply("never read")});
    r = eval();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind("decode Steam CDP message: ", 0), 0u)
        << r.error().message();
  }
}

// A failed read must not fail the listing: List still answers from the manifests, and the reason
// shows only in the observation.
TEST_F(SteamProgressTest, ReadFailuresAreObservedAndGiveNoDownloads) {
  RunClient();
  WriteManifest("570", "1026", "100", "dota");
  // A snapshot that is not JSON.
  Answer({Reply("not json")});
  auto list = List();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->front().Status, "installing");
  auto obs = Observations();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].State, "failed");
  EXPECT_EQ(obs[0].Info.Code, "cdp_script_result_decode_failed");
  EXPECT_EQ(obs[0].Err.message().rfind("decode Steam CDP snapshot: ", 0), 0u);
  // The empty answer of the failed read is cached too. Without the reset the next List would be
  // served from it and no second observation would appear.
  internal::ResetProgressCache();

  // No shared context.
  stand_in_.SetTargetsJSON(
      R"([{"id":"x","title":"Other","type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:1/x"}])");
  ASSERT_TRUE(List().has_value());
  obs = Observations();
  // Observations pile up over the test, so the second read is at index 1.
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[1].Err.message(), "Steam CDP has no SharedJSContext target");
  EXPECT_EQ(obs[1].Info.Code, "cdp_target_not_found");
}

// Passes the port straight to the reader, so no client processes are started.
TEST_F(SteamProgressTest, AnotherBrowserFailsTheReadAtTheFirstStep) {
  stand_in_.SetUserAgent("HeadlessChrome");
  ASSERT_TRUE(internal::CurrentSteamCDPDownloads(stand_in_.port()).empty());
  auto obs = Observations();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Info.Code, "cdp_endpoint_mismatch");
  // Zero list requests show that the check comes before /json/list is fetched.
  EXPECT_EQ(stand_in_.ListRequests(), 0);
}

// ---- The built-in script in a real browser ---------------------------------

std::string FindChromium() {
  const char* p = LUMORA_CHROMIUM_PATH;
  return *p != 0 && ::access(p, X_OK) == 0 ? p : "";
}

// Imitates the two registration calls of the client's page. Both answer 10 ms later through a
// timer, so the script has to wait for its data. App 30 is the active download, 10 and 20 are
// inactive with different update results, and 40 is completed. The overview and the item of app 30
// disagree about progress on purpose of the check below: 42.5 percent against 50 of 200 bytes.
constexpr const char* kMockPage = R"(<!doctype html><html><head><title>SharedJSContext</title>
<script>
window.SteamClient = { Downloads: {
  RegisterForDownloadOverview(cb) {
    setTimeout(() => cb({ update_appid: 30, paused: false, update_state: 'Downloading',
                          overall_percent_complete: 42.5,
                          overall_estimated_time_remaining_sec: 12 }), 10);
    return { unregister() {} };
  },
  RegisterForDownloadItems(cb) {
    setTimeout(() => cb(true, [{ remote_client_id: '0', item_data: [
      { appid: 10, active: false, paused: false, queue_index: 1, update_result: 2,
        update_error: '', update_type_info: [{ has_update: true }] },
      { appid: 20, active: false, paused: false, queue_index: 2, update_result: 8,
        update_error: 'Disk write failure', update_type_info: [{ has_update: true }] },
      { appid: 30, active: true, paused: false, queue_index: 0, update_result: 0,
        update_type_info: [{ has_update: true, progress: [{}, {}, { bytes_in_progress: 50,
          bytes_total: 200 }] }] },
      { appid: 40, active: false, completed: true, completed_time: 1700000000,
        update_result: 0, update_type_info: [{ has_update: true }] }
    ] }]), 10);
    return () => {};
  }
} };
</script></head><body>mock</body></html>)";

TEST_F(SteamProgressTest, BuiltInScriptInHeadlessChromium) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  const std::string page = dir_ / "page.html";
  Write(page, kMockPage);
  auto port = platform::devtoolsnet::PickFreePort();
  ASSERT_TRUE(port.has_value());
  // The user agent is overridden because VerifySteamCDP would refuse the browser's own. The
  // profile lies in the test directory, apart from any profile of the user running the test.
  subprocess::Child browser = subprocess::Child::Start(
      {chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
       "--no-first-run", "--disable-extensions", "--disable-background-networking",
       "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=" + std::to_string(*port),
       "--user-data-dir=" + (dir_ / "profile"),
       "--user-agent=Mozilla/5.0 (Macintosh) Valve Steam Client", "file://" + page},
      {}, dir_.path(), "chromium");
  ASSERT_TRUE(browser.Started());
  ASSERT_TRUE(browser.WaitForOutput("DevTools listening on", 60s)) << browser.Err();
  // The page target appears once the file has loaded.
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] {
        // A failed request and a list without the page both count as not ready, and the poll tries
        // again until its 60 seconds are over.
        auto res =
            platform::devtoolsnet::Get(Context::Background(), *port, "/json/list", 2s, 1 << 20);
        return res && res->body.find("SharedJSContext") != std::string::npos;
      },
      60s));
  // The function returns an Error, so false means the endpoint was accepted.
  ASSERT_FALSE(internal::VerifySteamCDP(Context::Background(), *port));

  internal::ReadTracking tracking;
  // Calling the inner function bypasses the cache and the 900 ms limit of
  // CurrentSteamCDPDownloads, which leaves a slowly starting browser more time to answer.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 30s);
  auto games = internal::ReadSteamCDPDownloadsWithTracking(ctx, *port, &tracking);
  cancel();
  ASSERT_TRUE(games.has_value()) << games.error().message();
  EXPECT_TRUE(tracking.supported);
  std::map<std::string, cdpgamestate::Game> by;
  for (const auto& g : *games) by[g.ID.AppID] = g;
  // Four items go in and three come out; the completed app 40 is left out, as the last check
  // confirms by name.
  ASSERT_EQ(by.size(), 3u) << cdpgamestate::Encode({true, *games});
  // Apps 10 and 20 both have active and paused set to false, so the script must tell them apart by
  // other fields. The result 2 of app 10 is not reported as an error, while the 8 of app 20 is,
  // together with its text.
  EXPECT_EQ(by["10"].Status, "paused");
  EXPECT_EQ(by["10"].ErrorCode, "");
  EXPECT_EQ(by["20"].Status, "queued");
  EXPECT_EQ(by["20"].ErrorCode, "8");
  EXPECT_EQ(by["20"].ErrorMessage, "Disk write failure");
  EXPECT_EQ(by["30"].Status, "installing");
  ASSERT_TRUE(by["30"].Progress.has_value());
  // Taken from the overview; the item's own bytes, 50 of 200, would give 25.
  EXPECT_DOUBLE_EQ(by["30"].Progress->Percent, 42.5);
  EXPECT_EQ(by["30"].Progress->RemainingSeconds, 12u);
  EXPECT_EQ(by.count("40"), 0u);

  // A second evaluation reuses the page's monitor and answers the same.
  auto [ctx2, cancel2] = context::WithTimeout(Context::Background(), 30s);
  auto again = internal::ReadSteamCDPDownloadsWithTracking(ctx2, *port, &tracking);
  cancel2();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The cache is not involved here, so the three games come from a new evaluation in the same
  // page.
  EXPECT_EQ(again->size(), 3u);
}

}  // namespace
}  // namespace lumora::stores::steam
