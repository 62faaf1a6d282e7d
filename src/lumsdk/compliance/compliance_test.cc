// Compliance on the SDK server: C++ gRPC clients with sessions and event
// streams, the SDK server API at testing/server_stand_in, the open list read
// through the UI API's "/launcher/compliance-open-client-ids", the play-time
// timers driven by a manual clock; the multi-account build.
#include "lumsdk/compliance/compliance.h"

#include <gtest/gtest.h>

#include "lumsdk/lumsdk_http/testing/sdk_ui_fixture.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::lumsdk {
namespace {

namespace pb = ::lumsdk;
namespace cpb = ::lumsdk::compliance;
using nlohmann::json;
using testing::Game;
using Action = cpb::ComplianceAction;
using namespace std::chrono_literals;

// The configuration served to the tests. The one-letter titles tell which entry an action was
// built from, and minor_playable holds the placeholder twice so that a replacement stopping at the
// first one shows up.
const char* kConfig = R"json({
  "unverified": {"title": "U", "description": "u"},
  "content_rating_limit": {"title": "C", "description": "c"},
  "minor_playable": {"title": "M", "description": "left # ${remaining} # min (# ${remaining} #)"},
  "minor_unplayable": {"title": "N", "description": "n"},
  "adult_playable": {"title": "A", "description": "a"}
})json";

// (type, title, description) of each action.
using Shown = std::vector<std::tuple<int, std::string, std::string>>;

// Unpacks the event's Any payload into tuples that compare with one EXPECT_EQ. The display time is
// checked here and kept out of the tuple: 0 for EXIT, 30 for the other types. A payload of another
// type fails the EXPECT and returns an empty list, so the caller's comparison fails too.
Shown ShownOf(const pb::StreamMessage& m) {
  cpb::ComplianceActions actions;
  EXPECT_TRUE(m.response().UnpackTo(&actions));
  Shown out;
  for (const Action& a : actions.actions()) {
    out.emplace_back(a.action_type(), a.title(), a.description());
    EXPECT_EQ(a.display_duration_seconds(), a.action_type() == Action::ACTIONTYPE_EXIT ? 0u : 30u);
  }
  return out;
}

// EXIT carries no text, so unset proto strings must read as empty here.
const std::tuple<int, std::string, std::string> kExit{Action::ACTIONTYPE_EXIT, "", ""};

// Fixture that plays the game, the server API and the clock at once. A test sets the access answer
// with Access, calls Enable as a game, then reads the game's events and the open list; time moves
// only when the test advances clock_.
class Compliance : public testing::SdkUiFixture {
 protected:
  Compliance() : SdkUiFixture(true) {}

  void SetUp() override {
    // The base comes first: the stub below is made on the channel of served_, and the
    // configuration reply goes to platform_.
    SdkUiFixture::SetUp();
    stub_ = cpb::Compliance::NewStub(served_->Channel());
    platform_.server().Reply("GET", "/compliance/v1/get-global-config",
                             {200, server_stand_in::Envelope(kConfig)});
  }

  // `data` is the bare answer; the envelope is added here. The reply stands until the next Access,
  // so one Access can serve several calls of Enable.
  void Access(const std::string& data) {
    platform_.server().Reply("POST", "/compliance/v1/check-access",
                             {200, server_stand_in::Envelope(data)});
  }
  // Returns the result number inside the response. A refusal by the SDK is such a number under a
  // gRPC status of OK, so a status that is not OK fails the test here.
  int Enable(Game& g, const std::string& trace) {
    cpb::EnableAntiAddictionRequest req;
    req.set_trace_id(trace);
    cpb::EnableAntiAddictionResponse resp;
    grpc::Status st = stub_->EnableAntiAddiction(g.Call().get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.result();
  }
  // The list comes back sorted, so tests can compare it whole, whatever order the games joined in.
  json OpenIds() { return Get("/launcher/compliance-open-client-ids")["data"]["client_ids"]; }

  // Must stay declared before scoped_clock_: that member refers to this clock and, being destroyed
  // in reverse order, lets go of it while it still exists.
  core::clock::ManualClock clock_;
  compliance::testing::ScopedClock scoped_clock_{clock_};
  std::unique_ptr<cpb::Compliance::Stub> stub_;
};

// Runs each access answer on a session of its own, then the failing calls. The failures come last
// because they replace the replies that the cases depend on.
TEST_F(Compliance, TheAccessAnswerDecidesTheActions) {
  const auto A = [](int type, const char* title, const char* desc) {
    return std::tuple<int, std::string, std::string>{type, title, desc};
  };
  // `listed` says whether the case's own client is in the open list after the call.
  struct Case {
    const char* name;
    std::string access;
    Shown want;
    bool listed;
  };
  // The two content rating cases use an adult, which shows that the rating is decided before the
  // status: the adult toast appears only once the rating allows it.
  const std::vector<Case> cases = {
      {"status unknown",
       R"({"status":"status_unknown","content_rating_check":{"allow":true}})",
       {A(Action::ACTIONTYPE_ALERT, "U", "u"), kExit},
       false},
      {"status absent",
       R"({"content_rating_check":{"allow":true}})",
       {A(Action::ACTIONTYPE_ALERT, "U", "u"), kExit},
       false},
      {"status of another name",
       R"({"status":"status_elder","content_rating_check":{"allow":true}})",
       {A(Action::ACTIONTYPE_ALERT, "U", "u"), kExit},
       false},
      {"no content rating",
       R"({"status":"status_adult"})",
       {A(Action::ACTIONTYPE_TOAST, "C", "c"), kExit},
       false},
      {"content rating denied",
       R"({"status":"status_adult","content_rating_check":{"allow":false}})",
       {A(Action::ACTIONTYPE_TOAST, "C", "c"), kExit},
       false},
      {"adult",
       R"({"status":"status_adult","content_rating_check":{"allow":true}})",
       {A(Action::ACTIONTYPE_TOAST, "A", "a")},
       true},
      {"minor without time",
       R"({"status":"status_minor","content_rating_check":{"allow":true},"remain_seconds":0})",
       {A(Action::ACTIONTYPE_ALERT, "N", "n"), kExit},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    // A new session and client per case keep one case's events and open state out of the next
    // one's checks.
    Game& g = OpenGame("sess-" + id, "client-" + id);
    Access(c.access);
    EXPECT_EQ(Enable(g, "trace-" + id), pb::OK);
    std::vector<pb::StreamMessage> got = g.Flush();
    // The event is sent before the reply, so it is due once Enable has returned. Exactly one is
    // wanted: several actions travel in one event, not in one event each.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event_id(), pb::EventId_ComplianceActionsEvent);
    EXPECT_EQ(got[0].trace_id(), "trace-" + id);
    EXPECT_EQ(got[0].req_id(), 0);
    EXPECT_EQ(ShownOf(got[0]), c.want);
    const json ids = OpenIds();
    // Searches for the case's own client instead of comparing the whole list, since client-6, the
    // adult, is still listed while the seventh case runs.
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "client-" + id) != ids.end(), c.listed) << ids;
  }
  // Neither an adult nor a minor with 0 seconds left may arm a timer.
  EXPECT_EQ(compliance::testing::RunningTimers(), 0u);

  // A status that is not a text: the answer cannot be read, no event.
  log_capture::ScopedCapture log("", logging::Level::kInfo);
  Game& g = OpenGame("sess-num", "client-num");
  Access(R"({"status":2,"content_rating_check":{"allow":true},"remain_seconds":50})");
  // The other fields are valid and 50 seconds remain, so only the numeric status can cause the
  // failure.
  EXPECT_EQ(Enable(g, "trace-num"), pb::SdkFailed);
  EXPECT_TRUE(g.Flush().empty());
  // The server's refusal maps to its result, with no event either.
  platform_.server().Reply("POST", "/compliance/v1/check-access",
                           {200, server_stand_in::ErrorEnvelope("access_denied", "no")});
  EXPECT_EQ(Enable(g, "trace-denied"), pb::LumoraClientNotLoggedIn);
  EXPECT_TRUE(g.Flush().empty());
  // Two, because the unreadable answer and the refusal log the same line.
  EXPECT_EQ(log->Count("ERROR compliance: check access failed"), 2u);
  // The configuration failing after an allowed access: the same, no event.
  Access(R"({"status":"status_adult","content_rating_check":{"allow":true}})");
  platform_.server().Reply("GET", "/compliance/v1/get-global-config",
                           {200, server_stand_in::ErrorEnvelope("network_error", "down")});
  // The access answer would allow an adult here, so the result can only come from the
  // configuration request, which is made again on each call.
  EXPECT_EQ(Enable(g, "trace-config"), pb::NetworkError);
  EXPECT_TRUE(g.Flush().empty());
  EXPECT_EQ(log->Count("ERROR compliance: get global config failed"), 1u);
  // Of all the calls above only the sixth case, the adult, is listed. client-num is not, although
  // its last access answer was allowed: the failure came before the listing.
  EXPECT_EQ(OpenIds(), json::parse(R"(["client-6"])"));
}

TEST_F(Compliance, TheRemainingTimeIsPutIntoTheText) {
  // Minutes are rounded up: 60 gives 1, 61 already gives 2, 120 still 2 and 121 gives 3. At 59 the
  // text replaces the number, so a game is not told 1 while less than a minute is left.
  for (auto [seconds, want] : std::vector<std::pair<std::uint32_t, std::string>>{
           {59, "不足1"}, {60, "1"}, {61, "2"}, {120, "2"}, {121, "3"}}) {
    SCOPED_TRACE(seconds);
    // Both placeholders go, together with their hash signs and inner spaces.
    EXPECT_EQ(compliance::ReplaceRemainMinutes("a # ${remaining} # b # ${remaining} #", seconds),
              "a " + want + " b " + want);
  }
  // Without the inner spaces the text is no placeholder and stays as it is.
  EXPECT_EQ(compliance::ReplaceRemainMinutes("no placeholder #${remaining}#", 61),
            "no placeholder #${remaining}#");
  // Through the call.
  Game& g = OpenGame("sess-m", "client-m");
  Access(R"({"status":"status_minor","content_rating_check":{"allow":true},"remain_seconds":59})");
  EXPECT_EQ(Enable(g, "t"), pb::OK);
  std::vector<pb::StreamMessage> got = g.Flush();
  ASSERT_EQ(got.size(), 1u);
  // One ALERT and no EXIT: a minor with time left may play on.
  EXPECT_EQ(ShownOf(got[0]), (Shown{{Action::ACTIONTYPE_ALERT, "M", "left 不足1 min (不足1)"}}));
}

// Two sessions of one owner share one timer. The client names are crossed with the session names,
// so the sorted open list differs from the order of joining.
TEST_F(Compliance, AMinorsTimerEndsEveryJoinedGame) {
  Access(R"({"status":"status_minor","content_rating_check":{"allow":true},"remain_seconds":2})");
  Game& a = OpenGame("sess-a", "client-b");
  Game& b = OpenGame("sess-b", "client-a");
  EXPECT_EQ(Enable(a, "trace-a"), pb::OK);
  std::vector<pb::StreamMessage> got = a.Flush();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(ShownOf(got[0]), (Shown{{Action::ACTIONTYPE_ALERT, "M", "left 不足1 min (不足1)"}}));
  EXPECT_EQ(OpenIds(), json::parse(R"(["client-b"])"));
  // The second game joins the running timer; a repeat changes nothing.
  Access(R"({"status":"status_minor","content_rating_check":{"allow":true},"remain_seconds":600})");
  // This answer grants 600 seconds, yet the session joins the timer already armed for 2, and the
  // first deadline counts.
  EXPECT_EQ(Enable(b, "trace-b"), pb::OK);
  EXPECT_EQ(Enable(b, "trace-b2"), pb::OK);
  // The repeated call still sends its own event; what it leaves alone is the timer and the open
  // list.
  EXPECT_EQ(b.Flush().size(), 2u);
  EXPECT_EQ(OpenIds(), json::parse(R"(["client-a","client-b"])"));
  EXPECT_EQ(compliance::testing::RunningTimers(), 1u);
  // One alarm for both sessions, not one per session.
  EXPECT_EQ(clock_.PendingAlarms(), 1u);

  // The first game's deadline ends both.
  clock_.Advance(2s);
  // Each game gets the trace_id of its own call. For the second game that is trace-b, the call
  // that joined, and not the later trace-b2.
  for (auto [g, trace] : {std::pair<Game*, std::string>{&a, "trace-a"}, {&b, "trace-b"}}) {
    SCOPED_TRACE(trace);
    std::vector<pb::StreamMessage> last = g->Events(1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].event_id(), pb::EventId_ComplianceActionsEvent);
    EXPECT_EQ(last[0].trace_id(), trace);
    EXPECT_EQ(last[0].req_id(), 0);
    EXPECT_EQ(ShownOf(last[0]), (Shown{{Action::ACTIONTYPE_ALERT, "N", "n"}, kExit}));
  }
  // Polled, because receiving the event does not prove that the session has already left the list.
  ASSERT_TRUE(server_api::test::Eventually([&] { return OpenIds().empty(); }, 30s));
  EXPECT_EQ(compliance::testing::RunningTimers(), 0u);
}

// Two owners have a timer each, so closing one owner's only game must leave the other's timer
// running.
TEST_F(Compliance, TheOnlyGameClosingStopsItsTimerSilently) {
  Access(R"({"status":"status_minor","content_rating_check":{"allow":true},"remain_seconds":5})");
  Game& a = OpenGame("sess-c", "client-c");
  Game& other = OpenGame("sess-d", "client-d", 9, 43);  // bob's: another owner
  EXPECT_EQ(Enable(a, "trace-c"), pb::OK);
  EXPECT_EQ(Enable(other, "trace-d"), pb::OK);
  EXPECT_EQ(compliance::testing::RunningTimers(), 2u);
  a.Close();
  // The close reaches the handler on another path than this thread, so the count is polled until
  // it falls from 2 to 1.
  ASSERT_TRUE(
      server_api::test::Eventually([] { return compliance::testing::RunningTimers() == 1; }, 30s));
  // The closed game's alarm is taken off the clock as well, not left to fire for nobody.
  EXPECT_EQ(clock_.PendingAlarms(), 1u);  // bob's
  // bob's game is still open, but the list covers only the active account.
  EXPECT_EQ(OpenIds(), json::array());    // alice is active; her game is gone
  // Takes bob's minor_playable event out of the way, so that the one read after the deadline is
  // the deadline's own.
  EXPECT_EQ(other.Flush().size(), 1u);
  clock_.Advance(5s);
  // Only bob's game hears of its deadline.
  std::vector<pb::StreamMessage> got = other.Events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].trace_id(), "trace-d");
}

// Runs both payment calls with 0 and with 600, since 0 is treated differently by the two: left out
// of the query, but sent in the body.
TEST_F(Compliance, PaymentsPassTheAmount) {
  Game& g = OpenGame("sess-pay", "client-pay");
  platform_.server().Reply(
      "GET", "/compliance/v1/check-payment-limit",
      {200, server_stand_in::Envelope(R"({"allow":true,"title":"T","description":"D"})")});
  platform_.server().Reply("POST", "/compliance/v1/submit-payment",
                           {200, server_stand_in::Envelope("{}")});
  for (std::uint32_t amount : {0u, 600u}) {
    SCOPED_TRACE(amount);
    // Drops the previous pass's requests, so that each route must show exactly one.
    platform_.server().ClearRequests();
    cpb::CheckPaymentLimitRequest check;
    check.set_trace_id("t");
    check.set_amount(amount);
    cpb::CheckPaymentLimitResponse limit;
    ASSERT_TRUE(stub_->CheckPaymentLimit(g.Call().get(), check, &limit).ok());
    EXPECT_EQ(limit.result(), pb::OK);
    EXPECT_TRUE(limit.allow());
    EXPECT_EQ(limit.title(), "T");
    EXPECT_EQ(limit.description(), "D");
    cpb::SubmitPaymentRequest submit;
    submit.set_amount(amount);
    cpb::SubmitPaymentResponse submitted;
    ASSERT_TRUE(stub_->SubmitPayment(g.Call().get(), submit, &submitted).ok());
    EXPECT_EQ(submitted.result(), pb::OK);

    std::vector<server_stand_in::RecordedRequest> got =
        platform_.server().RequestsTo("/compliance/v1/check-payment-limit");
    ASSERT_EQ(got.size(), 1u);
    server_stand_in::ValueMap query = got[0].Query();
    EXPECT_EQ(query["client_id"], std::vector<std::string>{"client-pay"});
    if (amount == 0) {
      EXPECT_EQ(query.count("amount"), 0u) << got[0].raw_query;
    } else {
      EXPECT_EQ(query["amount"], std::vector<std::string>{"600"});
    }
    got = platform_.server().RequestsTo("/compliance/v1/submit-payment");
    ASSERT_EQ(got.size(), 1u);
    // With exceptions off, a body that is not JSON becomes a discarded value and fails the
    // comparison instead of throwing. The extra parentheses keep the macro from splitting the
    // braces at their comma.
    EXPECT_EQ(json::parse(got[0].body, nullptr, false), (json{{"amount", amount}}));
  }
  // A failed check answers its mapped result and does not allow.
  platform_.server().Reply("GET", "/compliance/v1/check-payment-limit",
                           {200, server_stand_in::ErrorEnvelope("server_error", "down")});
  cpb::CheckPaymentLimitResponse limit;
  ASSERT_TRUE(
      stub_->CheckPaymentLimit(g.Call().get(), cpb::CheckPaymentLimitRequest(), &limit).ok());
  // The route answers a failure as a result number under a gRPC status of OK, as the ASSERT above
  // requires.
  EXPECT_EQ(limit.result(), pb::SdkFailed);
  EXPECT_FALSE(limit.allow());
}

// Covers both layers: the server refuses a call without a session by gRPC status, while the
// functions called directly answer with a result number.
TEST_F(Compliance, CallsWithoutASessionAreRefusedByTheServer) {
  auto c = std::make_unique<grpc::ClientContext>();
  cpb::EnableAntiAddictionResponse resp;
  grpc::Status st = stub_->EnableAntiAddiction(c.get(), cpb::EnableAntiAddictionRequest(), &resp);
  EXPECT_EQ(st.error_code(), grpc::UNAUTHENTICATED);
  // In process, without a session in the context: Uninitialized.
  compliance::EnableAntiAddiction(Context(), cpb::EnableAntiAddictionRequest(), &resp);
  // The response is reused from the refused call, so the number must have been written by the
  // direct call.
  EXPECT_EQ(resp.result(), pb::Uninitialized);
  EXPECT_EQ(compliance::EnsureRealName(Context(), cpb::EnsureRealNameRequest()), pb::Uninitialized);
}

}  // namespace
}  // namespace lumora::lumsdk
