// The cloud-save routes and the status push inside this process: the real
// user-interface and push servers on Unix sockets, a "/ws" client, and the
// service over the stand-ins of the platform and the object storage.
#include "pcsave/pcsave/handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/digest/digest.h"
#include "pcsave/pcsave/store.h"
#include "pcsave/pcsave/sync_fixture.h"
#include "testing/uds_http/uds_http.h"
#include "testing/ui_routes/ui_routes.h"
#include "ui_api/lumpc_http/lumpc_http.h"
#include "ui_api/ws/hub.h"

namespace lumora::pcsave {
namespace {

using Json = nlohmann::json;
using test::kApp;
using test::kUser;

// A "/ws" client of the push channel; acknowledges every push it reads.
class PushClient {
 public:
  // The 60-second limit bounds the wait for a push, so a status that does not come ends in a null
  // from `NextStatus` and a failed check, not in a test that hangs.
  explicit PushClient(const std::string& path) : client_(path, std::chrono::seconds(60)) {}

  // The status of the next push 303 not seen before; null on time-out.
  Json NextStatus() {
    std::optional<std::string> text = client_.NextData("pc_save_status_update");
    if (!text) return nullptr;
    // Parsing with exceptions off gives a discarded value for a malformed text. That value is no
    // object, so it comes back as null, just like a time-out, and so does an object without
    // "status".
    Json data = Json::parse(*text, nullptr, false);
    return data.is_object() ? data["status"] : Json(nullptr);
  }

  // The next status push that satisfies `want`.
  template <class F>
  Json NextWhere(F&& want) {
    // Pushes that do not match are read and dropped, so a later call cannot find them again. The
    // null test comes before `want`, because the predicates index into the status as an object.
    for (;;) {
      Json s = NextStatus();
      if (s.is_null() || want(s)) return s;
    }
  }

 private:
  ui_routes::PushClient client_;
};

// Runs the routes and the push channel against the service of the base fixture. A test drives a
// sync on a thread of its own, watches it through a `PushClient` and answers its prompts with
// `Post`, the way a user interface would.
class HandlersTest : public test::SyncFixture {
 protected:
  void SetUp() override {
    // The lines below use `tree_` and `service_` of the base, so its set-up comes first and its
    // tear-down last.
    SyncFixture::SetUp();
    ASSERT_FALSE(ui_.Open(tree_.Mkdir("ui"), /*push_channel=*/true));
    sock_ = ui_.HTTPPath();
    ws_path_ = ui_.PushPath();
    // The implementation is registered under a process-wide name, which is why `TearDown` puts
    // null there: a later test must not reach the service of a finished one.
    ASSERT_FALSE(ui_api::lumpc_http::SetServiceImpl("apis.lumpc.pcsave.PCSave", NewAPI(service_)));
    auto [ctx, cancel] = context::WithCancel(Context());
    // Kept in a member because the push loop goes on after `SetUp` returns and has to be ended
    // from `TearDown`.
    stop_push_ = cancel;
    StartPushLoop(service_, ui_api::ws::DefaultHub(), ctx);
  }
  void TearDown() override {
    // The reverse of the set-up: the push loop is told to stop while the sockets and the service
    // still exist, then the sockets close, then the name is released.
    stop_push_();
    ui_.Close();
    (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.pcsave.PCSave", nullptr);
    SyncFixture::TearDown();
  }

  // Expects HTTP 200 for refused requests too: a refusal shows in the body as a non-zero "code"
  // with an "error_message". The checks are EXPECT because gtest's ASSERT macros need a function
  // that returns void.
  Json Post(const std::string& target, const std::string& body) {
    auto r = uds_http::Call(sock_, "POST", target, body);
    EXPECT_EQ(r.status, 200);
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }

  std::string sock_, ws_path_;
  ui_routes::UISockets ui_;
  std::function<void()> stop_push_;
};

TEST_F(HandlersTest, AGameThatNeverSyncedHasAnEmptyStatus) {
  Json r = Post("/pc-save/get-status", R"({"app_id":7})");
  ASSERT_EQ(r["code"], 0) << r;
  // The request names no user, yet the reply carries the current account's id. The other fields
  // show the form of a pair with no run: sequence 0, empty texts, and null for prompt and result.
  const Json& status = r["data"]["status"];
  EXPECT_EQ(status["app_id"], 7);
  EXPECT_EQ(status["user_id"], kUser);
  EXPECT_EQ(status["sequence"], 0);
  EXPECT_EQ(status["operation_id"], "");
  EXPECT_EQ(status["stage"], "");
  EXPECT_EQ(status["phase"], "");
  EXPECT_TRUE(status["prompt"].is_null());
  EXPECT_TRUE(status["result"].is_null());
  // Tested before the value, since indexing a non-const object with a missing key inserts a null
  // and the next check would then pass without the field.
  ASSERT_TRUE(r["data"].contains("statuses"));
  EXPECT_TRUE(r["data"]["statuses"].is_null());

  // With every account's statuses: the list, empty.
  r = Post("/pc-save/get-status", R"({"app_id":7,"include_accounts":true})");
  ASSERT_EQ(r["code"], 0) << r;
  // An empty list means that the statuses were asked for and there are none; null, as above, means
  // that they were not asked for.
  EXPECT_EQ(r["data"]["statuses"], Json::array());
  EXPECT_EQ(r["data"]["status"]["user_id"], kUser);
}

TEST_F(HandlersTest, AConflictIsPushedAndAnsweredThroughTheRoutes) {
  // The client connects before the run starts, and the loop below waits until the hub counts it,
  // so that the run's pushes find a listener.
  PushClient push(ws_path_);
  while (ui_api::ws::NumConnections() == 0) std::this_thread::yield();
  // Both contents are 11 bytes long, so the size cannot tell the two sides apart; the difference
  // lies in the content hash.
  tree_.Write("game/Saves/a.sav", "local bytes");
  ServeMetadata({CloudFile("a.sav", "cloud bytes")});
  std::promise<SyncOutcome> done;
  auto result = done.get_future();
  // `Sync` blocks while its prompt is open, so it runs on a second thread and this one plays the
  // user. The promise carries the outcome back.
  std::thread runner([&] { done.set_value(service_->Sync(Context(), Request())); });

  Json prompted = push.NextWhere([](const Json& s) { return !s["prompt"].is_null(); });
  ASSERT_FALSE(prompted.is_null());
  EXPECT_EQ(prompted["stage"], "choice");
  EXPECT_EQ(prompted["app_id"], 7);
  EXPECT_EQ(prompted["user_id"], kUser);
  EXPECT_EQ(prompted["phase"], "before_launch");
  EXPECT_TRUE(prompted["sequence"].is_number());
  const Json& prompt = prompted["prompt"];
  EXPECT_EQ(prompt["kind"], "conflict");
  EXPECT_EQ(prompt["recovery_failed"], false);
  ASSERT_EQ(prompt["cloud"].size(), 1u);
  EXPECT_EQ(prompt["cloud"][0]["path"], "a.sav");
  EXPECT_EQ(prompt["local"][0]["size"], 11);
  // An answer must name this operation, so the id is copied here for all the requests that follow.
  const std::string op = prompted["operation_id"];

  // The status route shows the same prompt.
  Json st = Post("/pc-save/get-status", R"({"app_id":7})");
  EXPECT_EQ(st["data"]["status"]["operation_id"], op);
  EXPECT_EQ(st["data"]["status"]["prompt"]["kind"], "conflict");

  // `choice_json` goes into the body as raw JSON, so the caller adds the quotes. That lets a test
  // send a value of the wrong type, such as a bare 1.
  auto resolve = [&](const std::string& choice_json) {
    return Post("/pc-save/resolve",
                R"({"app_id":7,"operation_id":")" + op + R"(","choice":)" + choice_json + "}");
  };
  // None of the refused answers from here on uses up the prompt: the same operation still accepts
  // "skip" afterwards.
  Json r = resolve(R"("choice_unknown")");
  EXPECT_EQ(r["code"], 1) << r;
  EXPECT_EQ(r["error_message"], "invalid cloud save choice");
  r = resolve(R"("whatever")");
  EXPECT_EQ(r["error_message"], "invalid cloud save choice");
  // A number where a text is expected fails earlier, when the request is bound, and so gives a
  // different message from an unknown text.
  r = resolve("1");
  EXPECT_NE(r["code"], 0) << r;
  EXPECT_NE(r.value("error_message", "").find("binding"), std::string::npos) << r;
  r = Post("/pc-save/resolve", R"({"app_id":7,"operation_id":"other","choice":"skip"})");
  EXPECT_EQ(r["error_message"], "cloud save choice is stale or invalid");
  // The operation id is right here; the answer is refused for its user id, with the text about an
  // expired login session.
  r = Post("/pc-save/resolve",
           R"({"app_id":7,"operation_id":")" + op + R"(","choice":"skip","user_id":999})");
  EXPECT_EQ(r["error_message"], "登录会话已失效，请重新启动游戏");

  r = resolve(R"("skip")");
  EXPECT_EQ(r["code"], 0) << r;
  // The result arrives with the prompt cleared, while the stage stays at "choice", the step in
  // which the run ended.
  Json final = push.NextWhere([](const Json& s) { return !s["result"].is_null(); });
  ASSERT_FALSE(final.is_null());
  EXPECT_EQ(final["result"]["outcome"], "skipped");
  EXPECT_EQ(final["result"]["allow_launch"], true);
  EXPECT_EQ(final["stage"], "choice");
  EXPECT_TRUE(final["prompt"].is_null());
  runner.join();
  EXPECT_EQ(result.get().result.Outcome, kOutcomeSkipped);

  // The operation has no open prompt any more, so repeating the accepted answer is refused as
  // stale.
  r = resolve(R"("skip")");
  EXPECT_EQ(r["code"], 1) << r;
  EXPECT_EQ(r["error_message"], "cloud save choice is stale or invalid");

  // Every account's statuses: alice's finished run.
  r = Post("/pc-save/get-status", R"({"app_id":7,"include_accounts":true})");
  ASSERT_EQ(r["data"]["statuses"].size(), 1u) << r;
  EXPECT_EQ(r["data"]["statuses"][0]["result"]["outcome"], "skipped");
}

// A recovery prompt has no files: its lists are written as [] in the push and
// in the status reply, never null.
TEST_F(HandlersTest, ARecoveryPromptWritesItsEmptyFileListsAsEmptyLists) {
  PushClient push(ws_path_);
  while (ui_api::ws::NumConnections() == 0) std::this_thread::yield();
  // A pending download whose snapshot is gone.
  auto store = service_->StoreFor(kUser, kApp);
  ASSERT_TRUE(store);
  // The file task and the pending record share this id and both name a.sav, which makes them two
  // halves of one unfinished download.
  const std::string task_id = NewTaskID();
  tree_.Mkdir("game/Saves");
  ASSERT_FALSE(store->SaveFileTask(task_id, tree_.path("game/Saves"), {"a.sav"}, {}));
  Baseline pending;
  // The hash and the size 4 both describe the text "gone", so the record agrees with itself, but
  // the test stores no content for it.
  pending.Metadata = {FileRecord{"a.sav", core::digest::Sha256Hex("gone"), 4, 0, 0}};
  pending.Revision = 3;
  pending.Cfg = TheCfg();
  pending.HasFileOperations = true;
  pending.TaskID = task_id;
  ASSERT_FALSE(store->SavePending(pending));
  // Metadata requests fail with 503 in this test; the "cloud" answer below leads to a second
  // prompt with "recovery_failed" set.
  server().Reply("GET", "/pc-save/v1/get-metadata",
                 {503, server_stand_in::ErrorEnvelope("server_error", "down")});
  std::thread runner([&] { (void)service_->Sync(Context(), Request()); });

  Json prompted = push.NextWhere([](const Json& s) { return !s["prompt"].is_null(); });
  ASSERT_FALSE(prompted.is_null());
  EXPECT_EQ(prompted["prompt"]["kind"], "recovery");
  EXPECT_EQ(prompted["prompt"]["cloud"], Json::array()) << prompted;
  EXPECT_EQ(prompted["prompt"]["local"], Json::array()) << prompted;

  Json st = Post("/pc-save/get-status", R"({"app_id":7})");
  const Json& prompt = st["data"]["status"]["prompt"];
  EXPECT_EQ(prompt["kind"], "recovery") << st;
  EXPECT_EQ(prompt["cloud"], Json::array()) << st;
  EXPECT_EQ(prompt["local"], Json::array()) << st;
  EXPECT_TRUE(st["data"]["statuses"].is_null()) << st;

  // Settle it: the cloud side, then skip the failed recovery's question.
  const std::string op = prompted["operation_id"];
  Post("/pc-save/resolve", R"({"app_id":7,"operation_id":")" + op + R"(","choice":"cloud"})");
  // The second question has an operation id of its own. Comparing it with `op` keeps a late push
  // of the answered prompt from being taken for the new one.
  Json again = push.NextWhere(
      [&](const Json& s) { return !s["prompt"].is_null() && s["operation_id"] != op; });
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(again["prompt"]["recovery_failed"], true);
  EXPECT_EQ(again["prompt"]["cloud"], Json::array()) << again;
  // This answer lets `Sync` return; without it the join below would wait on an open prompt.
  Post("/pc-save/resolve", R"({"app_id":7,"operation_id":")" +
                               again["operation_id"].get<std::string>() + R"(","choice":"skip"})");
  runner.join();
}

// The run belongs to user 43 and app 8, while the signed-in account is another one. A prompt is
// found by user and app together with the operation id, so the right id alone is not enough.
TEST_F(HandlersTest, AnotherStoredAccountsPromptIsAnsweredByItsUserID) {
  tree_.Write("game/Saves/a.sav", "local bytes");
  server().Reply("GET", "/pc-save/v1/get-metadata",
                 {200, MetadataBody(Json::array({CloudFile("a.sav", "cloud bytes")}), 5, 8, 43)});
  std::promise<SyncOutcome> done;
  auto result = done.get_future();
  // The request is built on this thread and captured by value, so the runner does not depend on a
  // temporary.
  std::thread runner(
      [&, r = Request(kPhaseAfterExit, 43, 8)] { done.set_value(service_->Sync(Context(), r)); });
  PushClient push(ws_path_);
  Json prompted = push.NextWhere([](const Json& s) { return !s["prompt"].is_null(); });
  ASSERT_FALSE(prompted.is_null());
  EXPECT_EQ(prompted["user_id"], 43);
  const std::string op = prompted["operation_id"];
  // Without the user id the current account (alice) has no prompt.
  Json r =
      Post("/pc-save/resolve", R"({"app_id":8,"operation_id":")" + op + R"(","choice":"skip"})");
  EXPECT_EQ(r["error_message"], "cloud save choice is stale or invalid");
  // The same operation id is accepted once the user id is given, which also shows that the refused
  // try left the prompt open.
  r = Post("/pc-save/resolve",
           R"({"app_id":8,"operation_id":")" + op + R"(","choice":"skip","user_id":43})");
  EXPECT_EQ(r["code"], 0) << r;
  runner.join();
  EXPECT_EQ(result.get().result.Outcome, kOutcomeSkipped);
}

}  // namespace
}  // namespace lumora::pcsave
