/*
 * Checks how common fields are built, merged and validated, and how the two network values arrive
 * late. Most tests use fake field sources with the IPv4 lookup switched off; the last one re-arms
 * it against a local server. The remote configuration test stands outside the fixture and uses a
 * store of its own, with a fetch that hangs until released. Sources and the IPv4 cache are
 * process-wide, so a test that changes them depends on the fixture's next SetUp to set them again.
 */
#include "track/track/fields.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/tasks/state.h"
#include "remote_config/remote_config/remote_config.h"
#include "server_api/server_api/client.h"
#include "testing/server_stand_in/server_stand_in.h"
#include "track/track/test_sources.h"
#include "track/track/track.h"

namespace lumora::track {
namespace {

using namespace std::chrono_literals;

// The fake sources give "gid" no value, and the address starts out empty; several tests rely on
// these two as their fields without a value.
class EventFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::ClearRecentEventsForTesting();
    internal::SetFieldSources(internal::FakeSources());
    internal::SetIPv4ForTesting("");  // no lookup
  }
  void TearDown() override { internal::SetFieldSources({}); }
};

// The "ip" source waits for the remote configuration's first fetches only
// until the stop: a sender building a batch then takes what is cached, while
// a fetch still hangs, and its client's stop does not wait for the fetches.
TEST(RemoteIPTest, TheStopEndsTheWaitForTheFirstFetches) {
  // `fetching` closes when the fetch has begun, and `release` lets it return. The callback holds
  // shared copies, so both live as long as the store may call it.
  auto fetching = std::make_shared<core::tasks::State>();
  auto release = std::make_shared<core::tasks::State>();
  remote_config::Deps deps;
  deps.fetch = [fetching, release](const Context& ctx,
                                   apis::clientapi::config::TermsV3Response&) -> Error {
    fetching->Close();
    (void)release->Done().Wait(ctx);
    return errors::New("no configuration service");
  };
  // Drops the callback, so no timer can start another fetch during the test.
  deps.arm_timer = [](std::chrono::nanoseconds, std::function<void()>) {};
  remote_config::Store store(deps);
  auto [stop, end] = context::WithCancel(Context::Background());

  // A text that the source would not give, so the comparison below cannot pass by accident if the
  // thread never assigns it.
  std::string ip = "unset";
  // The binding is captured by name because a structured binding cannot be captured by a plain &
  // before C++20.
  std::thread sender([&, &stop = stop] { ip = internal::RemoteIP(store, stop); });
  // Ending the stop before the fetch has begun would not show that a wait in progress is cut
  // short.
  fetching->Done().Wait();  // the first fetch hangs
  end();
  // Returns only if the stop really ended the wait, as the fetch is still held. It also makes
  // reading `ip` from this thread free of a race.
  sender.join();
  EXPECT_EQ(ip, store.GetCachedWithDefault("ip", ""));
  // The initial sequence still runs: the answer did not wait for it.
  EXPECT_TRUE(errors::Is(store.WaitUntilReady(stop), context::ErrCanceled));

  // The fetch now fails, the initial sequence ends without a configuration, and a wait that was
  // not stopped reports that instead of a cancellation.
  release->Close();
  EXPECT_TRUE(errors::Is(store.WaitUntilReady(Context::Background()),
                         remote_config::ErrRemoteConfigNotReady));
}

TEST_F(EventFieldsTest, CommonFieldsHoldEveryKeyAndANewLogIdEachTime) {
  const TextFields a = CommonFields();
  const TextFields b = CommonFields();
  for (const char* key : {"t_log_id",
                          "event_trigger_ts",
                          "UID",
                          "gid",
                          "DV",
                          "MD",
                          "CPU",
                          "cpu_core",
                          "memory_type",
                          "RAM",
                          "ROM",
                          "motherboard_model",
                          "___Network_Type___",
                          "OS",
                          "SV",
                          "gpu",
                          "XUA",
                          "___App_Version___",
                          "os_architecture",
                          "launch_session_id",
                          "track_env",
                          "___IP___",
                          "ipv4"}) {
    // Only presence is checked: CommonFields keeps keys with empty values, such as "gid" and
    // "ipv4" here, and leaves their removal to the merging functions.
    EXPECT_TRUE(a.contains(key)) << key;
  }
  EXPECT_NE(a.at("t_log_id"), b.at("t_log_id"));
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(a.at("t_log_id").size(), 36u);
  EXPECT_EQ(a.at("os_architecture"), "arm64");
  EXPECT_EQ(a.at("track_env"), "native");
  EXPECT_EQ(a.at("UID"), "dev-1");
  EXPECT_EQ(a.at("launch_session_id"), "sess-1");
  EXPECT_EQ(a.at("XUA"), "xua-active");
  EXPECT_FALSE(a.contains("XUT"));
}

TEST_F(EventFieldsTest, FreezingKeepsTheSendersFields) {
  // Two of the sender's values are empty on purpose: an empty "XUA" must not be replaced by
  // "xua-active".
  TextFields f = FreezeTrackingFields({{"event_trigger_ts", "123"}, {"XUA", ""}, {"gid", ""}});
  EXPECT_EQ(f.at("event_trigger_ts"), "123");
  EXPECT_EQ(f.at("XUA"), "");
  EXPECT_EQ(f.at("gid"), "");
  EXPECT_EQ(f.at("os_architecture"), "arm64");
  // A common field without a value is left out; XUA never.
  f = FreezeTrackingFields({{"a", "b"}});
  EXPECT_FALSE(f.contains("gid"));
  EXPECT_FALSE(f.contains("ipv4"));  // not known yet
  EXPECT_EQ(f.at("XUA"), "xua-active");
}

TEST_F(EventFieldsTest, DeferredNetworkFieldsComeAtSendTimeOnceKnown) {
  // Freezing copies the sender's "XUT" through; the send-time fill is what removes it.
  TextFields f = FreezeTrackingFields({{"a", "b"}, {"XUT", "token"}});
  EXPECT_FALSE(f.contains("ipv4"));
  // The address becomes known between freezing and sending. It can still be added because freezing
  // left the key out instead of storing an empty text.
  internal::SetIPv4ForTesting("203.0.113.7");
  FillDeferredNetworkFields(f);
  EXPECT_EQ(f.at("ipv4"), "203.0.113.7");
  EXPECT_FALSE(f.contains("XUT"));
  TextFields present{{"ipv4", ""}};
  FillDeferredNetworkFields(present);
  EXPECT_EQ(present.at("ipv4"), "");  // a present key stays
}

TEST_F(EventFieldsTest, InjectingAddsOnlyMissingFieldsWithValues) {
  TextFields f{{"t_log_id", "mine"}, {"action", "x"}};
  InjectFields(f);
  EXPECT_EQ(f.at("t_log_id"), "mine");
  EXPECT_TRUE(f.contains("event_trigger_ts"));
  // "gid" has no value in the fake sources, so injecting does not create an empty field.
  EXPECT_FALSE(f.contains("gid"));
}

TEST_F(EventFieldsTest, PendingCheck) {
  EXPECT_TRUE(HasFrozenTrackingFields(
      {{"XUA", ""}, {"XUT", "t"}, {"event_trigger_ts", "5"}, {"t_log_id", "a"}}));
  // Valid in all but the missing "XUA" key, which the case before had present and empty.
  EXPECT_FALSE(HasFrozenTrackingFields({{"event_trigger_ts", "5"}, {"t_log_id", "a"}}));
  for (const char* ts : {"0", "-1", "abc", ""}) {
    EXPECT_FALSE(
        HasFrozenTrackingFields({{"XUA", ""}, {"event_trigger_ts", ts}, {"t_log_id", "a"}}))
        << ts;
  }
  EXPECT_FALSE(HasFrozenTrackingFields({{"XUA", ""}, {"event_trigger_ts", "5"}, {"t_log_id", ""}}));
}

// A log that passes, with eight keys: six are kept, "vid" is dropped for being empty and "other"
// for not being in the list. The `config_version` of 0 is the lowest value accepted.
TextFields ValidAB() {
  return {{"uid", "u"},         {"experiment_label", "e"},
          {"policy_code", "p"}, {"policy_base", "true"},
          {"time", "17"},       {"vid", ""},
          {"other", "x"},       {"extra", R"({"is_initial_assignment":false,"config_version":0})"}};
}

TEST_F(EventFieldsTest, ABRecords) {
  Result<TextFields> r = ABFields(ValidAB());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->contains("vid"));
  EXPECT_FALSE(r->contains("other"));
  EXPECT_EQ(r->size(), 6u);
  // Takes the map by value, so a case can break one thing in `f` and start again from a valid log.
  auto fails = [](TextFields f) { return ABFields(f).error().message(); };
  TextFields f = ValidAB();
  f.erase("uid");
  EXPECT_EQ(fails(f), "AB log missing uid");
  f = ValidAB();
  // The flag is compared as exact text, so a capital letter is enough for a refusal.
  f["policy_base"] = "True";
  EXPECT_EQ(fails(f), "invalid AB policy_base");
  f = ValidAB();
  f["time"] = "0";
  EXPECT_EQ(fails(f), "invalid AB time");
  f = ValidAB();
  f["extra"] = R"({"is_initial_assignment":false})";
  EXPECT_EQ(fails(f), "invalid AB extra");
  f["extra"] = "not json";
  EXPECT_EQ(fails(f), "invalid AB extra");
  // A negative version is well-formed JSON and an integer, but it is not parsed as unsigned.
  f["extra"] = R"({"is_initial_assignment":false,"config_version":-1})";
  EXPECT_EQ(fails(f), "invalid AB extra");
}

TEST_F(EventFieldsTest, TheIPv4LookupRetriesUntilItSucceeds) {
  auto server = server_stand_in::ServerStandIn::Start({.tls = false});
  ASSERT_NE(server, nullptr);
  // The first three replies each fail a different check: the status, the success flag and the
  // empty address. Only the fourth is accepted.
  server->ReplySequence("GET", "/ipaddr/v1/detail",
                        {{500, "{}"},
                         {200, R"({"success":false,"data":{"ip":"1.1.1.1"}})"},
                         {200, R"({"success":true,"data":{"ip":""}})"},
                         {200, R"({"success":true,"data":{"ip":"198.51.100.4"}})"}});
  internal::SetFieldSources(internal::FakeSources(server->BaseURL()));
  // SetUp marked the lookup as started, so it must be re-armed. The server's sources and the short
  // unit have to be in place before GetIPv4 starts the task, which reads both once.
  internal::ResetIPv4ForTesting();
  internal::SetIPv4RetryUnitForTesting(10ms);
  // Surely still empty: three failures come first, with waits of 10, 20 and 40 ms between the
  // attempts.
  EXPECT_EQ(GetIPv4(), "");  // starts the lookup
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (GetIPv4().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(GetIPv4(), "198.51.100.4");
  const auto reqs = server->Requests();
  // Three failures and one success, so no attempt was skipped or doubled by the repeated GetIPv4
  // calls above.
  ASSERT_EQ(reqs.size(), 4u);
  // The space and the & of the identity text arrive escaped, as a single parameter.
  EXPECT_EQ(reqs[0].raw_query, "X-UA=x+ua%261");
  // The started flag outlives the success, so the request count stays at four.
  StartIPv4Fetcher();  // never again
  EXPECT_EQ(server->Requests().size(), 4u);
}

}  // namespace
}  // namespace lumora::track
