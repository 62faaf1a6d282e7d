// The remote configuration fetched through the typed client from the HTTPS
// stand-in of the platform.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "remote_config/remote_config/remote_config.h"
#include "server_api/server_api/test_support.h"

namespace lumora::remote_config {
namespace {

using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::ErrorEnvelope;
using namespace std::chrono_literals;

// Empty pieces are kept: "a,,b" gives three strings and an empty text gives one empty string. For
// the last piece the count computed from npos is far too large, and substr cuts it off at the end
// of the text.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

TEST(RemoteConfigStandIn, FetchesKeysInOrderAndFollowsTheSchedule) {
  server_api::test::StandInPlatform platform;
  ASSERT_TRUE(platform.ok());
  server_api::test::TwoAccounts accounts;
  auto& server = platform.server();
  // The three initial attempts use up the first three answers and the retry gets the fourth. The
  // 502 has a plain text body, so a failure without the JSON envelope is covered too.
  server.ReplySequence(
      "POST", "/config/v3/terms",
      {{500, ErrorEnvelope("server_error", "down")},
       {500, ErrorEnvelope("server_error", "down")},
       {502, "bad gateway", "text/plain"},
       {200,
        Envelope(R"({"configs":{"ip":"ignored"},"config_items":[)"
                 R"({"config_key":"ip","config_value":"203.0.113.9","log":{"a":"b"}},)"
                 R"({"config_key":"apm.composer.run_end_sample_rate","config_value":"0.5"}]})")}});

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::chrono::nanoseconds, std::function<void()>>> timers;
  Deps deps;
  deps.fetch = TermsV3Fetch();
  deps.arm_timer = [&](std::chrono::nanoseconds d, std::function<void()> fn) {
    std::lock_guard lock(mu);
    timers.emplace_back(d, std::move(fn));
    cv.notify_all();
  };
  // Taking a timer also removes it, so the following call waits for a newly armed one.
  auto next = [&] {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return !timers.empty(); }));
    auto t = std::move(timers.front());
    timers.pop_front();
    return t;
  };
  Store store(std::move(deps));
  store.Init();

  // Defaults answer while nothing has arrived.
  EXPECT_EQ(store.APM_ComposerConfig().run_end_sample_rate, 1);
  auto [delay, fire] = next();
  EXPECT_EQ(delay, std::chrono::nanoseconds(60s));
  // Read after the first timer has arrived, when the initial attempts are over and the count
  // stands still.
  ASSERT_EQ(server.RequestCount(), 3u);
  EXPECT_EQ(store.APM_ComposerConfig().run_end_sample_rate, 1);
  EXPECT_EQ(store.IP(), "");

  for (const auto& req : server.Requests()) {
    EXPECT_EQ(req.method, "POST");
    auto form = req.Form();
    ASSERT_EQ(form["config_keys"].size(), 1u);
    EXPECT_EQ(Split(form["config_keys"][0]), Store::RequestedConfigKeys());
  }

  // The callback runs with mu released; the timer it arms goes through arm_timer, which locks mu
  // again.
  fire();  // the retry succeeds
  EXPECT_EQ(next().first, std::chrono::nanoseconds(300s));
  EXPECT_EQ(server.RequestCount(), 4u);
  // The same key stands in configs as "ignored", so this also shows that config_items win.
  EXPECT_EQ(store.IP(), "203.0.113.9");
  EXPECT_EQ(store.APM_ComposerConfig().run_end_sample_rate, 0.5);
  auto snap = store.Launcher(Context(), false);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->items.size(), 2u);
}

}  // namespace
}  // namespace lumora::remote_config
