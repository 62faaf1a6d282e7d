// The connector's messages and session ids, and the Orvex player's side of
// the connector: its send queue, the guest's events and host calls.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "android/emulator/connector.h"
#include "android/emulator/connector_command.h"
#include "android/emulator/internal/connector_json.h"
#include "android/emulator/orvex_player.h"
#include "android/emulator/player_work.h"
#include "android/emulator/testing/fake_backend.h"
#include "core/clock/clock.h"
#include "core/tasks/tasks.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::android::emulator {
namespace {

using namespace std::chrono_literals;
using internal::Json;
using testing::Eventually;
using testing::FakeInstance;

const Context kBg = Context::Background();

// Carries its number as the activity id, so that Ids can later tell which messages were sent and
// in what order.
ConnectorOutgoingCommand Numbered(int n) {
  return internal::MakeRawCommand("activity_set_result",
                                  {{"activity_id", std::to_string(n)}, {"result_code", -1}});
}

// Covers from up to from + count - 1: Numbered(10, 5) gives messages 10 to 14.
std::vector<ConnectorOutgoingCommand> Numbered(int from, int count) {
  std::vector<ConnectorOutgoingCommand> out;
  for (int i = from; i < from + count; ++i) out.push_back(Numbered(i));
  return out;
}

// The activity ids of one sent array, in order.
std::vector<std::string> Ids(const std::string& array) {
  std::vector<std::string> out;
  // The conversion to a string throws if the id is missing or not a string, so a malformed message
  // fails the test.
  for (const Json& m : Json::parse(array)) out.push_back(m["data"]["activity_id"]);
  return out;
}

// The ids that Ids should return for Numbered(from, count).
std::vector<std::string> Range(int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(LumsdkSessionIdTest, ParsesAndRejects) {
  // An empty `error` marks a text that must parse; otherwise the message must match exactly and
  // the other members are unused.
  struct Case {
    std::string text;
    std::int64_t index;
    std::string kind, id, error;
  };
  // Everything after the second colon belongs to the id, so "a:b" stays whole and an empty id is
  // valid, but leaving out that colon is a format error. The kind ignores case and comes back in
  // lower case, whereas the prefix must match exactly. An index too large for 64 bits is refused,
  // not clamped.
  const std::vector<Case> cases = {
      {"KVR/1:ACTIVITY:a:b", 1, "activity", "a:b", ""},
      {"KVR/-2:service:", -2, "service", "", ""},
      {"KVR/+7:Activity:x", 7, "activity", "x", ""},
      {"KVR/x:activity:a", 0, "", "", "lumsdkSessionId: invalid player index \"x\""},
      {"KVR/:activity:a", 0, "", "", "lumsdkSessionId: invalid player index \"\""},
      {"KVR/99999999999999999999:activity:a", 0, "", "",
       "lumsdkSessionId: invalid player index \"99999999999999999999\""},
      {"KVR/1:activity", 0, "", "", "lumsdkSessionId: invalid format \"KVR/1:activity\""},
      {"KVR/1:window:a", 0, "", "", "lumsdkSessionId: invalid type \"window\""},
      {"kvr/1:activity:a", 0, "", "", "lumsdkSessionId: invalid prefix in \"kvr/1:activity:a\""},
      {"sess-1", 0, "", "", "lumsdkSessionId: invalid prefix in \"sess-1\""},
  };
  for (const Case& c : cases) {
    Result<LumsdkSessionId> got = ParseLumsdkSessionId(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, (LumsdkSessionId{c.index, c.kind, c.id})) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_EQ(FormatLumsdkSessionId(3, "activity", "a:b"), "KVR/3:activity:a:b");
}

TEST(ConnectorJsonTest, ExtractMapString) {
  // The "u" value is the largest unsigned 64-bit integer, and 1e21 lies beyond it and is held as a
  // double, so the two go through different branches.
  const Json m = Json::parse(
      R"({"s":"text","i":-12,"u":18446744073709551615,"f":1.5,"big":1e21,"t":true,"n":null,
          "o":{"a":1},"a":[1]})");
  // Only the first element names std::pair; the list's type is deduced from it and the plain
  // braces convert to that.
  for (auto [key, want] : {std::pair{"s", "text"},
                           {"i", "-12"},
                           {"u", "18446744073709551615"},
                           {"f", "1.5"},
                           {"big", "1000000000000000000000"},
                           {"t", "true"},
                           {"n", ""},
                           {"o", ""},
                           {"a", ""},
                           {"missing", ""}}) {
    EXPECT_EQ(internal::ExtractMapString(m, key), want) << key;
  }
  // A value that is not an object gives empty text as well, not an error.
  EXPECT_EQ(internal::ExtractMapString(Json(), "s"), "");
}

TEST(ConnectorJsonTest, DecodingRejectsTheWholeArrayOnABadMessage) {
  // activity_started without data: rejected whole; with data null: an empty record.
  EXPECT_FALSE(internal::DecodeConnectorCommands(
      R"([{"cmd":"log","timestamp":1,"data":{"message":"m"}},{"cmd":"activity_started","timestamp":2}])"));
  // A command outside the table may lack "data" altogether, unlike activity_started above.
  auto ok = internal::DecodeConnectorCommands(
      R"([{"cmd":"activity_started","timestamp":2,"data":null},{"cmd":"custom","timestamp":3}])");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 2u);
  const auto* started = std::get_if<internal::ActivityStarted>(&(*ok)[0].Data);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->activity_id, "");
  EXPECT_TRUE(std::holds_alternative<internal::UnknownData>((*ok)[1].Data));
  // In turn: an object where the array should be, a known field of the wrong type, an unknown
  // command whose data is an array, and text that does not parse.
  for (const char* bad : {R"({"cmd":"log"})", R"([{"cmd":"log","data":{"level":3}}])",
                          R"([{"cmd":"custom","data":[1]}])", "not json"}) {
    EXPECT_FALSE(internal::DecodeConnectorCommands(bad)) << bad;
  }
}

TEST(ConnectorJsonTest, TokensAndTheirSecretsAreMaskedInLogText) {
  const std::string token =
      R"({"kid":"KID-1","token_type":"mac","mac_key":"SECRET-1","scope":"s"})";
  // The token is itself JSON held in a string, so dump() escapes its quotes, and the secrets stand
  // inside a nested text and not under keys of their own.
  Json msg = {{{"cmd", "activity_set_result"},
               {"data", {{"result_data", {{std::string(kConnectorTokenKey), token}}}}}}};
  const std::string masked = MaskConnectorText(msg.dump());
  EXPECT_EQ(masked.find("SECRET-1"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("KID-1"), std::string::npos) << masked;
  // "params" of the debug server: JSON held in a string; and broken text.
  Json params = Json(token).dump();
  // Here no key announces the token, or the text is cut off, or its quotes are already escaped.
  // The last two are not valid JSON, so masking cannot depend on a successful parse.
  for (const std::string& text :
       {MaskConnectorText(Json::array({token}).dump()),
        MaskConnectorText(R"([{"data":{"mac_key":"SECRET-1","kid":"KID-1")"),
        MaskConnectorText(R"({\"mac_key\":\"SECRET-1\",\"kid\":\"KID-1\")")}) {
    EXPECT_EQ(text.find("SECRET-1"), std::string::npos) << text;
    EXPECT_EQ(text.find("KID-1"), std::string::npos) << text;
  }
  // Text without secrets must come back unchanged.
  EXPECT_EQ(MaskConnectorText(R"([{"cmd":"log"}])"), R"([{"cmd":"log"}])");
}

// Gives each test a started player on a fake instance. Time for the player's retries comes from a
// manual clock, so a test decides when they are due; the 60 s limits in the waits are only upper
// bounds.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tasks of the process that outlive a test (the server API's transport,
    // started by an earlier test of the program) are not the player's.
    baseline_ = LiveTasksBesidesPlayerWork();
    inst_ = std::make_shared<FakeInstance>(1);
    PlayerOptions o;
    o.clock = &clock_;
    player_ = NewOrvexPlayer(kBg, 77, 1, "com.game", inst_, testing::QuietPlayerOptions(o));
    // Start returns an Error, and a null one means success, hence ASSERT_FALSE.
    ASSERT_FALSE(player_->Start(kBg));
  }
  void TearDown() override {
    // A send still blocked on the latch would keep its task alive and Settled() would run into its
    // time limit, so the latch opens first.
    inst_->send_latch.Release();
    inst_->SetSendError(nullptr);
    player_->Shutdown(kBg);
    // Moves past any retry that is still scheduled, so its task can finish before the check below.
    clock_.Advance(1h);
    ASSERT_TRUE(Settled());
  }
  // The tasks the test started have ended.
  bool Settled() const { return WaitForPlayerWork(60s, baseline_); }

  std::size_t baseline_ = 0;
  // The player holds a pointer to this clock. Members are destroyed in reverse order, so it must
  // stay declared before player_.
  core::clock::ManualClock clock_;
  std::shared_ptr<FakeInstance> inst_;
  std::shared_ptr<OrvexPlayer> player_;
};

TEST_F(ConnectorTest, TwentyFiveMessagesLeaveAsTenTenAndFiveInOrder) {
  // Holds the first batch in flight while the other messages wait, so how they are split does not
  // depend on timing.
  inst_->send_latch.Hold();
  player_->SendCommand(Numbered(0, 25));
  ASSERT_TRUE(inst_->send_latch.WaitArrived(1));
  inst_->send_latch.Release();
  ASSERT_TRUE(Eventually([&] { return player_->ConnectorPendingForTesting() == 0; }));
  ASSERT_TRUE(Settled());
  std::vector<std::string> sent = inst_->ConnectorSent();
  ASSERT_EQ(sent.size(), 3u);
  // At most ten messages go into one array, so 25 leave as 0 to 9, 10 to 19 and 20 to 24.
  EXPECT_EQ(Ids(sent[0]), Range(0, 10));
  EXPECT_EQ(Ids(sent[1]), Range(10, 10));
  EXPECT_EQ(Ids(sent[2]), Range(20, 5));
  // Each message is a whole {"cmd", "timestamp", "data"} object.
  Json first = Json::parse(sent[0])[0];
  EXPECT_EQ(first["cmd"], "activity_set_result");
  // Checks that the timestamp is in milliseconds: a present-day time in seconds is only about
  // 1.7e9. It is read from the system clock, not from the test's manual one.
  EXPECT_GT(first["timestamp"].get<std::int64_t>(), 1'600'000'000'000);
}

TEST_F(ConnectorTest, FailedSendsRetryOneAtATimeAndAFullQueueDropsFurtherMessages) {
  log_capture::ScopedCapture log("orvex_player");
  inst_->SetSendError(errors::New("guest link down"));
  // One more than the queue holds, so message 100 is dropped and 0 to 99 stay.
  player_->SendCommand(Numbered(0, 101));
  ASSERT_TRUE(inst_->log.WaitFor("SendConnectorMessage", 1));
  EXPECT_EQ(log->Count("INFO connector pending queue is full, drop command"), 1u);
  // The pending alarm is the scheduled retry; once it exists, the first attempt has failed.
  ASSERT_TRUE(clock_.WaitForAlarms(1, 60s));
  // Still the full hundred: a failed batch is not taken off the queue.
  EXPECT_EQ(player_->ConnectorPendingForTesting(), 100u);
  // More messages while the link is down: each call starts one attempt, but
  // the retry stays one.
  player_->SendCommand({Numbered(200)});
  // The queue is still full, so message 200 is dropped as well, yet the call starts an attempt for
  // what is waiting.
  EXPECT_EQ(log->Count("INFO connector pending queue is full, drop command"), 2u);
  ASSERT_TRUE(inst_->log.WaitFor("SendConnectorMessage", 2));
  ASSERT_TRUE(Eventually([&] { return inst_->log.Count("SendConnectorMessage") == 2u; }));
  // That attempt must have ended before the clock moves: a retry that finds
  // an attempt still under way leaves the next one to it.
  ASSERT_TRUE(Settled());
  // The second failure has not scheduled a retry of its own next to the first.
  EXPECT_EQ(clock_.PendingAlarms(), 1u);
  for (int round = 0; round < 3; ++round) {
    const std::size_t before = inst_->log.Count("SendConnectorMessage");
    // Stops one millisecond short of the delay, so the next step shows that the retry comes at 1 s
    // and not sooner.
    clock_.Advance(999ms);
    EXPECT_EQ(inst_->log.Count("SendConnectorMessage"), before) << "retried before 1 s";
    clock_.Advance(1ms);
    ASSERT_TRUE(inst_->log.WaitFor("SendConnectorMessage", before + 1));
    // The next retry must be scheduled before the following round moves the clock, or that round's
    // time would pass without it.
    ASSERT_TRUE(clock_.WaitForAlarms(1, 60s));
    EXPECT_EQ(clock_.PendingAlarms(), 1u);
  }
  // Five attempts were made up to here, two from SendCommand and three from the rounds.
  EXPECT_GE(log->Count("WARN send connector message failed"), 4u);
  // The link comes back: the retry sends the hundred, in order.
  inst_->SetSendError(nullptr);
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return player_->ConnectorPendingForTesting() == 0; }));
  std::vector<std::string> sent = inst_->ConnectorSent();
  ASSERT_GE(sent.size(), 10u);
  std::vector<std::string> delivered;
  // The fake records failed attempts too, so only the last ten arrays count: 100 messages in
  // batches of ten.
  for (std::size_t i = sent.size() - 10; i < sent.size(); ++i) {
    for (auto& id : Ids(sent[i])) delivered.push_back(id);
  }
  // Neither 100 nor 200 may appear, as both were dropped while the queue was full.
  EXPECT_EQ(delivered, Range(0, 100));
}

TEST_F(ConnectorTest, StopAndInstanceEventsEmptyTheQueueAndANotRunningPlayerDrops) {
  log_capture::ScopedCapture log("orvex_player");
  inst_->SetSendError(errors::New("down"));
  player_->SendCommand(Numbered(0, 5));
  ASSERT_TRUE(clock_.WaitForAlarms(1, 60s));
  EXPECT_EQ(player_->ConnectorPendingForTesting(), 5u);
  ASSERT_FALSE(player_->Stop(kBg));
  EXPECT_EQ(player_->ConnectorPendingForTesting(), 0u);
  // The retry finds nothing to send.
  const std::size_t sends = inst_->log.Count("SendConnectorMessage");
  clock_.Advance(1s);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(inst_->log.Count("SendConnectorMessage"), sends);

  // The player still takes commands after Stop; it is the crash below that makes it kNotRunning.
  player_->SendCommand(Numbered(0, 3));
  ASSERT_TRUE(clock_.WaitForAlarms(1, 60s));
  inst_->Handler()->OnInstanceCrashed();
  EXPECT_EQ(player_->ConnectorPendingForTesting(), 0u);
  EXPECT_EQ(player_->Status(), PlayerStatus::kNotRunning);
  // Now the command is dropped with a warning and never reaches the queue.
  player_->SendCommand({Numbered(9)});
  EXPECT_EQ(player_->ConnectorPendingForTesting(), 0u);
  EXPECT_EQ(log->Count("WARN player is not running, skip send command"), 1u);
  EXPECT_EQ(log->Count("ERROR instance crashed"), 1u);
}

TEST_F(ConnectorTest, LogLinesOfCommandsMaskTheTokenAndItsSecrets) {
  log_capture::ScopedCapture log("");
  const std::string token = R"({"kid":"KID-SECRET","mac_key":"MAC-SECRET","scope":"s"})";
  ConnectorOutgoingCommand answer = internal::MakeRawCommand(
      "activity_set_result",
      {{"activity_id", "a"}, {"result_data", {{std::string(kConnectorTokenKey), token}}}});
  // Shut down first, so that the next call takes the path that logs the dropped command.
  player_->Shutdown(kBg);
  player_->SendCommand({answer});             // "player is not running"
  // The free function, which finds the player by session id; the index "x" does not parse, so it
  // logs the error.
  SendCommand("KVR/x:activity:a", {answer});  // "invalid lumsdk_session_id"
  // Without records the loop below would pass without having checked anything.
  ASSERT_GE(log->Records().size(), 2u);
  for (const logging::Log& r : log->Records()) {
    for (const auto& [key, value] : r.fields) {
      // Field values are a variant, and only those held as strings are searched.
      if (const auto* text = std::get_if<std::string>(&value)) {
        EXPECT_EQ(text->find("MAC-SECRET"), std::string::npos) << r.message << " " << key;
        EXPECT_EQ(text->find("KID-SECRET"), std::string::npos) << r.message << " " << key;
      }
    }
  }
  EXPECT_EQ(log->Count("WARN player is not running, skip send command"), 1u);
  EXPECT_EQ(log->Count("ERROR connector: invalid lumsdk_session_id"), 1u);
}

// The host call's "query" and the flush both take the queue's head: a batch
// being sent is never handed out again.
TEST_F(ConnectorTest, AQueryNeverHandsOutTheBatchBeingSent) {
  inst_->send_latch.Hold();
  player_->SendCommand(Numbered(0, 15));
  ASSERT_TRUE(inst_->send_latch.WaitArrived(1));  // 0..9 are being sent
  // The method name is matched without regard to case: "Query" here and "query" below both work.
  Result<std::string> q = player_->MockOnAppCallHost("connector.lumora", "Query", "");
  ASSERT_TRUE(q);
  // Messages 0 to 9 are in flight, so the query gets only the five behind them.
  EXPECT_EQ(Ids(*q), Range(10, 5));
  // An empty array, although ten messages are still on their way.
  EXPECT_EQ(*player_->MockOnAppCallHost("connector.lumora", "query", ""), "[]");
  inst_->send_latch.Release();
  ASSERT_TRUE(Eventually([&] { return player_->ConnectorPendingForTesting() == 0; }));
  ASSERT_TRUE(Settled());
  std::vector<std::string> sent = inst_->ConnectorSent();
  // The five handed out by the query must not be sent a second time.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Ids(sent[0]), Range(0, 10));

  // A failed batch stays at the head and a query may then take it (it is
  // no longer being sent); the retry then finds the queue empty.
  inst_->SetSendError(errors::New("down"));
  // Twelve messages make a failing batch of 20 to 29 with two left behind it.
  player_->SendCommand(Numbered(20, 12));
  // A scheduled retry shows that the attempt is over, so its batch may be queried.
  ASSERT_TRUE(clock_.WaitForAlarms(1, 60s));
  EXPECT_EQ(Ids(*player_->MockOnAppCallHost("connector.lumora", "query", "")), Range(20, 10));
  // One query takes at most ten messages, so the last two need another.
  EXPECT_EQ(Ids(*player_->MockOnAppCallHost("connector.lumora", "query", "")), Range(30, 2));
  inst_->SetSendError(nullptr);
  clock_.Advance(1s);
  ASSERT_TRUE(Settled());
  // One delivered array from the first half and one failed attempt; the retry added nothing.
  EXPECT_EQ(inst_->ConnectorSent().size(), 2u);  // the failed one only
}

TEST_F(ConnectorTest, GuestLogsAreForwardedAtTheirLevel) {
  log_capture::ScopedCapture log("emulator");
  inst_->Deliver("log", R"([
      {"cmd":"log","timestamp":1,"data":{"level":"WARN","name":"sdk","message":"low memory",
                                        "fields":{"free_mb":12,"where":"pay","mac_key":"MK"}}},
      {"cmd":"log","timestamp":2,"data":{"level":"Verbose","name":"sdk","message":"odd level"}},
      {"cmd":"log","timestamp":3,"data":{"level":"fatal","name":"net","message":"gone"}},
      {"cmd":"dialog_custom_button_click","timestamp":4,"data":{"id":"X"}}])");
  auto records = log->Records();
  // One record for each log command; the button click adds none.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].name, "emulator.connector.log.sdk");
  EXPECT_EQ(records[0].level, logging::Level::kWarn);
  // Numbers keep their type and do not become text.
  EXPECT_EQ(std::get<std::int64_t>(records[0].fields.at("free_mb")), 12);
  EXPECT_EQ(std::get<std::string>(records[0].fields.at("where")), "pay");
  // A field named mac_key is masked on this path too.
  EXPECT_EQ(std::get<std::string>(records[0].fields.at("mac_key")), "***");
  // An unknown level falls back to info and its original text is kept in an extra field, while
  // "fatal" maps to error.
  EXPECT_EQ(records[1].level, logging::Level::kInfo);
  EXPECT_EQ(std::get<std::string>(records[1].fields.at("connector_log_level_raw")), "Verbose");
  EXPECT_EQ(records[2].name, "emulator.connector.log.net");
  EXPECT_EQ(records[2].level, logging::Level::kError);

  // A log command without "data" fails to decode, which gives one error line and no forwarded
  // record.
  inst_->Deliver("log", "[{\"cmd\":\"log\"}]");
  // An unknown action is only noted at debug level.
  inst_->Deliver("resize", "[]");
  EXPECT_EQ(log->Count("ERROR unmarshal connector cmds failed"), 1u);
  EXPECT_EQ(log->Count("DEBUG unhandled connector action"), 1u);
}

TEST_F(ConnectorTest, ActivitiesOfUnsupportedSourcesGetTheNotSupportedMessage) {
  for (const char* source : {"DEEPLINK", "SOMETHING_ELSE"}) {
    Json payload = Json::array(
        {{{"cmd", "activity_started"},
          {"timestamp", 1},
          {"data", {{"activity_id", std::string("act-") + source}, {"source", source}}}}});
    // The host call itself returns an empty array; the answer reaches the guest later as a
    // connector message.
    ASSERT_EQ(*player_->MockOnAppCallHost("connector.lumora", "send", payload.dump()), "[]");
  }
  // A DLC request whose "cmd" is neither query nor order gets no answer.
  ASSERT_EQ(*player_->MockOnAppCallHost(
                "connector.lumora", "send",
                R"([{"cmd":"activity_started","timestamp":1,"data":{"activity_id":"dlc",
                    "source":"LUMSDK_DLC","intent":{"extras":{"cmd":"refund","pkg":"p"}}}}])"),
            "[]");
  // Flattens the sent arrays, since the answers may share one or leave separately.
  auto sent = [&] {
    std::vector<Json> out;
    for (const std::string& s : inst_->ConnectorSent()) {
      for (const Json& m : Json::parse(s)) out.push_back(m);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return sent().size() >= 2; }));
  // Waits for the remaining tasks too, so that an unwanted third answer would show up in the exact
  // count below.
  ASSERT_TRUE(Settled());
  std::vector<Json> answers = sent();
  ASSERT_EQ(answers.size(), 2u);
  for (const Json& m : answers) {
    EXPECT_EQ(m["cmd"], "activity_show_message");
    EXPECT_EQ(m["data"]["message"], "暂不支持此功能");
    EXPECT_EQ(m["data"]["icon"], "NONE");
    EXPECT_EQ(m["data"]["delay_finish_ms"], 2000);
    // Must be present as false: had the optional been unset, the key would be missing and the
    // comparison would fail.
    EXPECT_EQ(m["data"]["show_return_to_game_button"], false);
  }
  // Compared as a set, because the order of the two answers is not part of the check.
  std::set<std::string> ids = {answers[0]["data"]["activity_id"],
                               answers[1]["data"]["activity_id"]};
  EXPECT_EQ(ids, (std::set<std::string>{"act-DEEPLINK", "act-SOMETHING_ELSE"}));
}

TEST_F(ConnectorTest, TheCloseAppButtonStopsTheGame) {
  player_->SendCommand({Numbered(1)});  // delivered, so the queue is empty
  ASSERT_TRUE(Eventually([&] { return player_->ConnectorPendingForTesting() == 0; }));
  inst_->Deliver("send",
                 R"([{"cmd":"dialog_custom_button_click","timestamp":1,"data":{"id":"OTHER"}},
                     {"cmd":"dialog_custom_button_click","timestamp":2,"data":{"id":"CLOSE_APP"}}])");
  ASSERT_TRUE(inst_->log.WaitFor("CloseApp com.game", 1));
  ASSERT_TRUE(Settled());
  // Exactly one close although two buttons were clicked: the id "OTHER" must not stop the game.
  EXPECT_EQ(inst_->log.Count("CloseApp com.game"), 1u);
  // Closing the game leaves the player itself running.
  EXPECT_EQ(player_->Status(), PlayerStatus::kRunning);
}

}  // namespace
}  // namespace lumora::android::emulator
