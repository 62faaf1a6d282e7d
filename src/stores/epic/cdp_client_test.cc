// The page client against a real browser (headless Chromium, where one is
// installed) and against the DevTools stand-in.

#include <nlohmann/json.hpp>

#include "stores/epic/internal/epic_internal.h"
#include "stores/epic/testing/chromium.h"
#include "testing/cdp_stand_in/cdp_stand_in.h"

namespace lumora::stores::epic::internal {
namespace {

using namespace std::chrono_literals;

// The tests share one browser, started once for the suite, but each dials its own connection, so
// command ids start anew in each. Without an installed browser the tests are skipped; one that is
// installed but gives no page address fails them.
class EpicCDPChromiumTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::StartSuiteBrowser(&dir_, &browser_); }
  static void TearDownTestSuite() { testing::EndSuiteBrowser(&dir_, &browser_); }
  void SetUp() override {
    if (browser_ == nullptr) GTEST_SKIP() << "chromium is not installed";
    ASSERT_FALSE(browser_->page_ws.empty()) << "chromium did not come up";
  }
  // Gives null after a failed dial, with the failure already recorded; tests must assert the
  // client before using it.
  std::unique_ptr<CDPClient> Dial() {
    auto c = DialCDPWithWriteBuffer(Context::Background(), browser_->page_ws, 8192);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  static subprocess::TempDir* dir_;
  static testing::Chromium* browser_;
};
subprocess::TempDir* EpicCDPChromiumTest::dir_ = nullptr;
testing::Chromium* EpicCDPChromiumTest::browser_ = nullptr;

TEST_F(EpicCDPChromiumTest, StringResult) {
  auto c = Dial();
  ASSERT_TRUE(c);
  // The async function returns a promise, so this passes only if the client has the browser wait
  // for it and hand over the settled text.
  auto v = c->Evaluate(Context::Background(), "(async () => JSON.stringify({a: 1}))()");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v, R"({"a":1})");
  EXPECT_EQ(c->next(), 1);
  // Call returns an Error, so false means success. It draws from the same id counter as Evaluate:
  // 1 before, 2 after.
  EXPECT_FALSE(c->Call(Context::Background(), "Runtime.enable", ""));
  EXPECT_EQ(c->next(), 2);
}

// The browser runs the script and answers, and only the conversion to a text fails, so all three
// flags must be set.
TEST_F(EpicCDPChromiumTest, ObjectResultFailsToDecodeWithAllFlags) {
  auto c = Dial();
  ASSERT_TRUE(c);
  auto v = c->Evaluate(Context::Background(), "({a: 1})");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message().rfind("decode Epic CDP evaluation result: ", 0), 0u)
      << v.error().message();
  // The extra wrapping checks that the flags are found through outer errors too.
  const EvaluateState st = CDPEvaluateState(errors::Wrap(v.error(), "outer"));
  EXPECT_TRUE(st.write_attempted);
  EXPECT_TRUE(st.write_succeeded);
  EXPECT_TRUE(st.response_received);
  EXPECT_EQ(ClassifyEpicCDPError(v.error()).info.Code, "cdp_script_result_decode_failed");
}

TEST_F(EpicCDPChromiumTest, ThrowingScriptAndUndefined) {
  auto c = Dial();
  ASSERT_TRUE(c);
  auto v = c->Evaluate(Context::Background(), "(() => { throw new Error('nope'); })()");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message().rfind("Epic CDP page evaluation failed: ", 0), 0u);
  // The thrown text reaches the caller because the exception details are put into the message as
  // JSON.
  EXPECT_NE(v.error().message().find("nope"), std::string::npos);
  EXPECT_TRUE(CDPEvaluateState(v.error()).response_received);
  auto u = c->Evaluate(Context::Background(), "undefined");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "Epic CDP page evaluation returned undefined");
  EXPECT_EQ(c->Call(Context::Background(), "No.suchMethod", "")
                .message()
                .rfind("CDP No.suchMethod failed: ", 0),
            0u);
}

// The promise settles after 3000 ms but the context ends after 300 ms. The browser holds the
// answer until then, so the request is written and nothing comes back: the script may have run,
// but its result is lost.
TEST_F(EpicCDPChromiumTest, LateAnswerIsALostAnswer) {
  auto c = Dial();
  ASSERT_TRUE(c);
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 300ms);
  auto v = c->EvaluateWithDeadline(ctx, "new Promise(r => setTimeout(() => r('late'), 3000))");
  cancel();
  ASSERT_FALSE(v.has_value());
  const EvaluateState st = CDPEvaluateState(v.error());
  EXPECT_TRUE(st.write_attempted);
  EXPECT_TRUE(st.write_succeeded);
  EXPECT_FALSE(st.response_received);
}

TEST_F(EpicCDPChromiumTest, LargeExpression) {
  const std::string body(100 * 1024, 'x');
  // The expression is 102420 bytes: 102400 letters, two quotes and 18 characters of calls.
  // toString is needed because only text results decode; the answer is "102400".
  const std::string expr = "'" + body + "'.length.toString()";
  const std::size_t size = EpicCDPEvaluateWriteBufferSize(expr);
  // The buffer must hold the whole request, not just the expression, and here lies well above the
  // 8192 minimum.
  EXPECT_GT(size, expr.size());
  auto c = DialCDPWithWriteBuffer(Context::Background(), browser_->page_ws, size);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->write_buffer(), size);
  auto v = (*c)->Evaluate(Context::Background(), expr);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v, std::to_string(body.size()));
}

// A 100 KiB evaluation with the buffer sized to it leaves as one frame; with
// the smallest buffer it takes many (the stand-in counts the frames).
TEST(EpicCDPClient, ALargeEvaluationGoesOutAsOneFrame) {
  lumora::testing::CDPStandIn cdp;
  // Answers each request under its own id. The outer result belongs to the command, the inner one
  // describes the evaluated value.
  cdp.SetScript([](const std::string& req) -> std::vector<std::string> {
    const auto id = nlohmann::json::parse(req)["id"].get<std::int64_t>();
    return {
        nlohmann::json{{"id", id}, {"result", {{"result", {{"type", "string"}, {"value", "ok"}}}}}}
            .dump()};
  });
  const std::string expr = "'" + std::string(100 * 1024, 'a') + "'.length.toString()";
  // The order matters: frames[0] below belongs to the fitted buffer, frames[1] to the 8192-byte
  // one.
  for (const std::size_t buffer : {EpicCDPEvaluateWriteBufferSize(expr), std::size_t{8192}}) {
    auto c = DialCDPWithWriteBuffer(Context::Background(), cdp.PageURL("p"), buffer);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    auto v = (*c)->Evaluate(Context::Background(), expr);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(*v, "ok");
  }
  const std::vector<std::string> requests = cdp.WebSocketRequests();
  const std::vector<int> frames = cdp.WebSocketRequestFrames();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(frames.size(), 2u);
  for (const std::string& r : requests) {
    // Splitting into frames must not change the message: both requests arrive with the full
    // expression.
    EXPECT_EQ(nlohmann::json::parse(r)["params"]["expression"], expr);
  }
  EXPECT_EQ(frames[0], 1);
  // 102420 bytes in pieces of up to 8192 need at least 13 frames, so the limit of 10 leaves some
  // room.
  EXPECT_GT(frames[1], 10);
  // A short request needs far less, so the lower limit applies.
  EXPECT_EQ(EpicCDPEvaluateWriteBufferSize("1"), 8192u);
}

TEST(EpicCDPClient, DialToAClosedPortFailsFast) {
  // Nothing should listen on a port that was just found free, so the dial is refused.
  auto port = platform::devtoolsnet::PickFreePort();
  ASSERT_TRUE(port.has_value());
  const auto start = std::chrono::steady_clock::now();
  // Starts as true so that the check below proves the call itself clears the flag.
  bool connected = true;
  Error err = WithEpicCDPClientWriteBuffer(
      Context::Background(), "ws://127.0.0.1:" + std::to_string(*port) + "/devtools/page/x", 8192,
      &connected, [](CDPClient&) { return Error(); });
  EXPECT_TRUE(err);
  EXPECT_FALSE(connected);
  // The point of the bound: about one second at most (with slack for CI).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The first request of a client has id 1. Before its answer come an event without an id and an
// answer to id 99, which was never sent; both must be passed over without ending the evaluation.
TEST(EpicCDPClient, EventsBeforeTheAnswerAreSkipped) {
  lumora::testing::CDPStandIn cdp;
  cdp.SetScript([](const std::string& req) -> std::vector<std::string> {
    const auto j = nlohmann::json::parse(req);
    const auto id = j["id"].get<std::int64_t>();
    return {
        R"({"method":"Page.screencastFrame","params":{"sessionId":3}})", R"({"id":99,"result":{}})",
        nlohmann::json{{"id", id}, {"result", {{"result", {{"type", "string"}, {"value", "ok"}}}}}}
            .dump()};
  });
  bool connected = false;
  std::string got;
  Error err = WithEpicCDPClientWriteBuffer(
      Context::Background(), cdp.PageURL("p"), 8192, &connected, [&](CDPClient& c) -> Error {
        ASSIGN_OR_RETURN(got, c.Evaluate(Context::Background(), "x"));
        return nullptr;
      });
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(connected);
  EXPECT_EQ(got, "ok");
  const auto reqs = cdp.WebSocketRequests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto req = nlohmann::json::parse(reqs[0]);
  EXPECT_EQ(req["method"], "Runtime.evaluate");
  EXPECT_EQ(req["params"]["userGesture"], true);
  EXPECT_EQ(req["params"]["awaitPromise"], true);
  EXPECT_EQ(req["params"]["returnByValue"], true);
}

// A message that does not decode as a DevTools message (an id that is not
// an integer, an error that is not a record) ends the evaluation; one
// without an id is skipped.
TEST(EpicCDPClient, MessagesThatDoNotDecodeEndTheEvaluation) {
  // A fraction and a text as id, then an error that is a text and one whose message is a number.
  // The last two carry id 2 while the request has id 1: decoding comes before the ids are
  // compared, so even another command's message ends the evaluation.
  for (const std::string& bad :
       {std::string(R"({"id":1.5})"), std::string(R"({"id":"1"})"),
        std::string(R"({"id":2,"error":"x"})"), std::string(R"({"id":2,"error":{"message":5}})")}) {
    SCOPED_TRACE(bad);
    lumora::testing::CDPStandIn cdp;
    cdp.SetScript([bad](const std::string& req) -> std::vector<std::string> {
      const auto id = nlohmann::json::parse(req)["id"].get<std::int64_t>();
      // The event without an id must be skipped. The good answer comes last, so a client that
      // passed over the bad message would succeed and fail the test.
      return {R"({"method":"Page.loadEventFired"})", bad,
              nlohmann::json{{"id", id},
                             {"result", {{"result", {{"type", "string"}, {"value", "ok"}}}}}}
                  .dump()};
    });
    auto c = DialCDPWithWriteBuffer(Context::Background(), cdp.PageURL("p"), 8192);
    ASSERT_TRUE(c.has_value());
    auto v = (*c)->Evaluate(Context::Background(), "x");
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message().rfind("decode CDP message: ", 0), 0u) << v.error().message();
    // The request was already out when the bad message came in.
    EXPECT_TRUE(CDPEvaluateState(v.error()).write_succeeded);
  }
}

// An error answer is still an answer: the evaluation fails with the browser's message, yet counts
// as received.
TEST(EpicCDPClient, AnswerWithError) {
  lumora::testing::CDPStandIn cdp;
  cdp.SetScript([](const std::string& req) -> std::vector<std::string> {
    const auto id = nlohmann::json::parse(req)["id"].get<std::int64_t>();
    return {nlohmann::json{{"id", id}, {"error", {{"code", -32000}, {"message", "bad"}}}}.dump()};
  });
  auto c = DialCDPWithWriteBuffer(Context::Background(), cdp.PageURL("p"), 8192);
  ASSERT_TRUE(c.has_value());
  auto v = (*c)->Evaluate(Context::Background(), "x");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "CDP Runtime.evaluate failed: bad");
  EXPECT_TRUE(CDPEvaluateState(v.error()).response_received);
}

// A transport whose close fails: the error of the connection's close is what
// Close returns, with the close frame bounded by 500 ms; a closed client
// closes nothing again.
class FailingClose final : public platform::devtoolsnet::WebSocket {
 public:
  // The list is not owned and must outlive the transport; the test therefore declares it before
  // the client.
  explicit FailingClose(std::vector<std::chrono::nanoseconds>* bounds) : bounds_(bounds) {}
  Error WriteText(const Context&, std::string_view, platform::devtoolsnet::Deadline) override {
    return nullptr;
  }
  Result<std::string> ReadText(const Context&, platform::devtoolsnet::Deadline) override {
    return Fail(errors::New("no reads"));
  }
  Error Close(std::chrono::nanoseconds frame_bound) override {
    // Records each call, so the test sees both the bound passed in and how often the transport was
    // closed.
    bounds_->push_back(frame_bound);
    return errors::New("close tcp: bad file descriptor");
  }

 private:
  std::vector<std::chrono::nanoseconds>* bounds_;
};

TEST(EpicCDPClient, CloseReturnsTheConnectionsCloseError) {
  std::vector<std::chrono::nanoseconds> bounds;
  // Built straight on the transport, without a dial, so the close error can be chosen by the test.
  CDPClient c(std::make_unique<FailingClose>(&bounds), 8192);
  const Error err = c.Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "close tcp: bad file descriptor");
  EXPECT_EQ(bounds, std::vector<std::chrono::nanoseconds>{500ms});
  // The client lets go of the transport even though its close failed, so the second Close finds
  // nothing to do and gives no error.
  EXPECT_FALSE(c.connected());
  EXPECT_FALSE(c.Close());
  EXPECT_EQ(bounds.size(), 1u);

  // A sound connection closes without error.
  lumora::testing::CDPStandIn cdp;
  auto dialled = DialCDPWithWriteBuffer(Context::Background(), cdp.PageURL("p"), 8192);
  ASSERT_TRUE(dialled.has_value());
  EXPECT_FALSE((*dialled)->Close());
}

}  // namespace
}  // namespace lumora::stores::epic::internal
