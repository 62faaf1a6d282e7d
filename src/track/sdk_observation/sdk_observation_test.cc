/*
 * Checks how SDK operation events are recorded, filtered, logged and numbered, and how new ids are
 * built. A test builds an Operation with Op, passes it to Emit with a stage, a result and details,
 * and reads the stored records back as JSON with Snapshot. The recorder's events and settings are
 * shared by the whole process, so the fixture resets them around each test, and nothing is
 * recorded until Configure has been called. The two id tests need no fixture, since they look only
 * at what NewID returns.
 */
#include "track/sdk_observation/sdk_observation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/logging.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::track::sdk_observation {
namespace {

using nlohmann::json;

class SDKObservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("LUMORA_SDK_OBSERVATION_FULL");
    // Without this the sequence would go on from the events of the test before, and a check such
    // as a first sequence of 1 would fail.
    internal::Reset();
  }
  void TearDown() override {
    ::unsetenv("LUMORA_SDK_OBSERVATION_FULL");
    internal::Reset();
  }
  static Operation Op(std::string function = "Login", std::string session = "s1",
                      std::string id = "op-1") {
    SessionInfo s{session, "inst", "client", 7, 42};
    return ForSession(&s, std::move(id), std::move(function));
  }
  static std::size_t Count() { return Snapshot(0, "", "")["events"].size(); }
};

TEST_F(SDKObservationTest, OffUntilConfigured) {
  Emit("received", "accepted", json::object(), Op());
  const json s = Snapshot(0, "", "");
  EXPECT_EQ(s["enabled"], false);
  EXPECT_TRUE(s["events"].empty());
  // An empty recorder reports the range 1 to 0: the last sequence lies one below the first, which
  // is also the number that the first event will get.
  EXPECT_EQ(s["first_sequence"], 1);
  EXPECT_EQ(s["last_sequence"], 0);
}

TEST_F(SDKObservationTest, RecordsCarryTheOperationAndOnlyAllowedDetails) {
  Configure([] { return std::optional<std::uint64_t>(99); });
  log_capture::ScopedCapture log("sdk.observation");
  Operation op = Op();
  op.request_id = -5;
  Emit("answered", "ok", json{{"path", "/x"}, {"token", "secret"}, {"duration_ms", 12}}, op);
  const json s = Snapshot(0, "", "");
  ASSERT_EQ(s["events"].size(), 1u);
  const json& r = s["events"][0];
  EXPECT_EQ(r["sdk_session_id"], "s1");
  EXPECT_EQ(r["source_user_id"], "42");
  EXPECT_EQ(r["app_id"], "7");
  EXPECT_EQ(r["request_id"], "-5");
  EXPECT_EQ(r["client_current_user_id"], "99");
  EXPECT_EQ(r["path"], "/x");
  EXPECT_EQ(r["duration_ms"], 12);
  EXPECT_FALSE(r.contains("token"));
  EXPECT_EQ(r["sequence"], 1);
  // 24 bytes in Base64 give 32 characters, as 24 * 8 / 6 = 32, with no padding.
  EXPECT_EQ(r["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(log->Count("INFO SDK operation"), 1u);
}

TEST_F(SDKObservationTest, FrameTrafficOnlyWhenItFailsOrWhenAskedFor) {
  Configure(nullptr);
  const Operation frame = Op("Game.OnlineGameSyncFrame");
  Emit("sent", "accepted", json::object(), frame);
  EXPECT_EQ(Count(), 0u);
  Emit("sent", "failed", json::object(), frame);
  EXPECT_EQ(Count(), 1u);
  // An error code makes the event a failure even though its result says accepted; an empty error
  // code, tried next, counts as none.
  Emit("sent", "accepted", json{{"error_code", 7}}, frame);
  EXPECT_EQ(Count(), 2u);
  Emit("sent", "accepted", json{{"error_code", ""}}, frame);
  EXPECT_EQ(Count(), 2u);
  EXPECT_FALSE(Snapshot(0, "", "")["events"][0].contains("client_current_user_id"));
  ::setenv("LUMORA_SDK_OBSERVATION_FULL", "1", 1);
  // Configuring again picks up the variable just set and keeps the events already recorded, so the
  // count goes from 2 to 3.
  Configure(nullptr);
  EXPECT_TRUE(FullFramesEnabled());
  Emit("sent", "accepted", json::object(), frame);
  EXPECT_EQ(Count(), 3u);
}

TEST_F(SDKObservationTest, TheRingKeepsTheLast2048) {
  Configure(nullptr);
  for (int i = 0; i < 3000; ++i) Emit("s", "ok", nullptr, Op());
  json s = Snapshot(10, "", "");
  EXPECT_EQ(s["truncated"], true);
  EXPECT_EQ(s["events"].size(), 2048u);
  // Of 3000 events the oldest 3000 - 2048 = 952 have been pushed out, so 953 is the first one
  // left. A reader that had got as far as 10 has missed 11 to 952, hence truncated.
  EXPECT_EQ(s["first_sequence"], 953);
  EXPECT_EQ(s["last_sequence"], 3000);
  EXPECT_EQ(s["events"][0]["sequence"], 953);
  // A start of 0 is a first read, with no earlier position to miss events from, so it is not
  // truncated although 1 to 952 are gone.
  EXPECT_EQ(Snapshot(0, "", "")["truncated"], false);
}

TEST_F(SDKObservationTest, SnapshotFilters) {
  Configure(nullptr);
  Emit("s", "ok", nullptr, Op("F", "s1", "a"));
  Emit("s", "ok", nullptr, Op("F", "s2", "a"));
  Emit("s", "ok", nullptr, Op("F", "s1", "b"));
  EXPECT_EQ(Snapshot(0, "s1", "")["events"].size(), 2u);
  EXPECT_EQ(Snapshot(0, "s1", "a")["events"].size(), 1u);
  // The start is exclusive: after 1 come the events 2 and 3.
  EXPECT_EQ(Snapshot(1, "", "")["events"].size(), 2u);
}

TEST_F(SDKObservationTest, IdsAndContexts) {
  EXPECT_FALSE(ValidID(""));
  EXPECT_FALSE(ValidID(std::string(161, 'a')));
  EXPECT_TRUE(ValidID(std::string(160, 'a')));
  EXPECT_FALSE(ValidID("a b"));
  EXPECT_FALSE(ValidID("a/b"));
  EXPECT_TRUE(ValidID("trace-1.a:b_C"));
  EXPECT_EQ(RequestOperation("", "op", "s"), "op");
  // The first argument wins when it is not empty; otherwise the second is used.
  EXPECT_EQ(RequestOperation("t", "op", "s"), "t");
  EXPECT_EQ(RequestOperation("", "", ""), "");
  EXPECT_FALSE(From(Context::Background()).has_value());
  const Context ctx = With(Context::Background(), Op());
  ASSERT_TRUE(From(ctx).has_value());
  EXPECT_EQ(From(ctx)->id, "op-1");
  EXPECT_EQ(ForSession(nullptr, "x", "F").session_id, "");
}

// The details given as a list make the record (and its log line) that the
// same details as a JSON object make, the frame rule included.
TEST_F(SDKObservationTest, DetailListsRecordWhatTheSameJSONObjectRecords) {
  // Lines below the level are kept in the log's ring only, and made when it
  // is read.
  const logging::Level level = logging::Global().level();
  logging::Global().SetLevel(logging::Level::kError);
  // A failed ASSERT returns from the test at once; the destructor puts the level back on that way
  // out too, so later tests log as before.
  struct Restore {
    logging::Level level;
    ~Restore() { logging::Global().SetLevel(level); }
  } restore{level};
  struct Case {
    std::string function;
    std::string result;
    std::vector<Detail> list;
    json object;
  };
  // Each case gives the same details twice, as a list and as an object. A name that occurs twice
  // in the list takes its last value, so path /x then /y has to match the object with /y.
  const std::vector<Case> cases = {
      {"Login",
       "returned",
       {{"duration_ms", std::int64_t{3}}, {"error_code", ""}},
       json{{"duration_ms", 3}, {"error_code", ""}}},
      {"Login",
       "failed",
       {{"token", "secret"}, {"path", "/x"}, {"path", "/y"}},
       json{{"token", "secret"}, {"path", "/y"}}},
      {"Game.OnlineGameSyncFrame", "accepted", {{"error_code", ""}}, json{{"error_code", ""}}},
      {"Game.OnlineGameSyncFrame",
       "accepted",
       {{"error_code", std::int64_t{7}}},
       json{{"error_code", 7}}},
      {"Game.OnlineGameSyncFrame",
       "accepted",
       {{"error_code", "Internal"}},
       json{{"error_code", "Internal"}}},
      {"Game.SendFrameInput", "dropped", {}, json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function + " " + c.result + " " + c.object.dump());
    internal::Reset();
    Configure([] { return std::optional<std::uint64_t>(5); });
    // The log's ring can still hold the lines of earlier cases; the start time tells them apart
    // from the lines of this one.
    const auto since = std::chrono::system_clock::now();
    Emit("stage", c.result, c.object, Op(c.function));
    Emit("stage", c.result, c.list, std::make_shared<const Operation>(Op(c.function)));
    json events = Snapshot(0, "", "")["events"];
    if (events.empty()) continue;  // both left out
    ASSERT_EQ(events.size(), 2u);
    for (json& e : events) {
      for (const char* k : {"event_id", "event_trigger_ts", "sequence"}) e.erase(k);
    }
    EXPECT_EQ(events[0], events[1]);
    // Their log lines, read from the log's ring.
    std::vector<logging::Log> lines;
    for (logging::Log& r : logging::RecentRecords()) {
      if (r.time >= since && r.name == "sdk.observation") lines.push_back(std::move(r));
    }
    ASSERT_EQ(lines.size(), 2u);
    for (logging::Log& l : lines) {
      EXPECT_EQ(l.message, "SDK operation");
      for (const char* k : {"event_id", "event_trigger_ts", "sequence"}) l.fields.erase(k);
    }
    ASSERT_EQ(lines[0].fields.size(), lines[1].fields.size());
    for (const auto& [key, value] : lines[0].fields) {
      ASSERT_TRUE(lines[1].fields.contains(key)) << key;
      // The index is the type that the variant holds, so a number logged as text would be caught;
      // text values are compared too.
      EXPECT_EQ(value.index(), lines[1].fields.at(key).index()) << key;
      if (const auto* text = std::get_if<std::string>(&value)) {
        EXPECT_EQ(*text, std::get<std::string>(lines[1].fields.at(key))) << key;
      }
    }
  }
}

// Ids made at once on many threads: all distinct, each a valid id of 32
// URL-safe characters.
TEST(SDKObservationIDs, DistinctAcrossThreads) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own vector, and the outer one has its full size before the
    // first thread starts, so no lock is needed. t is copied because the loop goes on changing it.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(NewID());
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : made) {
    for (const std::string& id : ids) {
      EXPECT_EQ(id.size(), 32u) << id;
      EXPECT_TRUE(ValidID(id)) << id;
      EXPECT_EQ(id.find_first_of(":."), std::string::npos) << id;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// An id is the URL-safe Base64 form of the creation time in Unix
// nanoseconds, a counter and a random part, 8 big-endian bytes each.
TEST(SDKObservationIDs, HoldTheTimeACounterAndARandomPart) {
  // Turns each character into 6 bits and emits a byte whenever 8 are there. After two characters
  // 12 bits are held: the upper 8 leave and 4 wait for the next.
  auto decode = [](const std::string& id) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::vector<std::uint8_t> bytes;
    std::uint32_t bits = 0;
    int have = 0;
    for (char c : id) {
      const std::size_t v = kAlphabet.find(c);
      EXPECT_NE(v, std::string_view::npos) << id;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      have += 6;
      if (have >= 8) {
        have -= 8;
        bytes.push_back(static_cast<std::uint8_t>(bits >> have));
      }
    }
    std::uint64_t parts[3] = {};
    for (int p = 0; p < 3; ++p) {
      for (int i = 0; i < 8; ++i) parts[p] = (parts[p] << 8) | bytes.at(p * 8 + i);
    }
    return std::vector<std::uint64_t>(parts, parts + 3);
  };
  auto unix_ns = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before = unix_ns();
  const std::vector<std::uint64_t> first = decode(NewID());
  const std::vector<std::uint64_t> second = decode(NewID());
  const std::uint64_t after = unix_ns();
  for (const auto* id : {&first, &second}) {
    EXPECT_GE((*id)[0], before);
    EXPECT_LE((*id)[0], after);
  }
  // Two ids may fall on the same clock reading, so the times may be equal; the counter has to grow
  // strictly.
  EXPECT_LE(first[0], second[0]);
  EXPECT_GT(second[1], first[1]);
  EXPECT_NE(first[2], second[2]);
}

}  // namespace
}  // namespace lumora::track::sdk_observation
