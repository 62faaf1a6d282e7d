#include "emulator/orvex_game_profiles/game_profiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "server_api/server_api/test_support.h"

namespace lumora::emulator::orvex_game_profiles {
namespace {

using server_stand_in::Answer;
using server_stand_in::Envelope;
using ::testing::StartsWith;

constexpr const char* kRoute = "/orvex/v1/game-profiles";

// The member order matters: build_ is constructed before platform_ and accounts_, so the chosen
// build is set while they start, and it is destroyed after them. The failed ASSERT in SetUp keeps
// the test body from running without a server.
class GameProfilesTest : public ::testing::Test {
 protected:
  GameProfilesTest() : build_(server_api::test::BuildWith("cn", "lumpc", "rel")) {}
  void SetUp() override { ASSERT_TRUE(platform_.ok()); }
  Fetcher MakeFetcher(int attempts = 3) {
    return Fetcher{std::make_shared<APIBundleResolver>(), attempts};
  }
  std::size_t Lookups() { return platform_.server().RequestsTo(kRoute).size(); }

  buildinfo::testing::ScopedBuildInfo build_;
  server_api::test::StandInPlatform platform_;
  server_api::test::TwoAccounts accounts_;
};

TEST_F(GameProfilesTest, TheBundleIsReturnedTrimmed) {
  nlohmann::json data = {{"bundle_json", "  {\"profiles\":[1,2]}\n"}};
  platform_.server().Reply("GET", kRoute, Answer(200, Envelope(data.dump())));
  auto got = MakeFetcher().Fetch(Context(), 1001, "com.example.game");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "{\"profiles\":[1,2]}");
  auto lookups = platform_.server().RequestsTo(kRoute);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].Query()["app_id"], std::vector<std::string>{"1001"});
  EXPECT_EQ(lookups[0].Query()["package_name"], std::vector<std::string>{"com.example.game"});
  EXPECT_EQ(server_stand_in::VerifyMacAuthorization(lookups[0], "kid-alice", "mac-key-secret-alice",
                                                    "hmac-sha-256"),
            "");
}

// A missing field and a blank one end the same way. Three attempts are allowed but one request is
// recorded, because not-found is a final answer and not a failure to retry.
TEST_F(GameProfilesTest, AnEmptyBundleIsNotFoundAfterOneCall) {
  for (const char* data : {"{}", R"({"bundle_json":"  "})"}) {
    platform_.server().ClearRequests();
    platform_.server().Reply("GET", kRoute, Answer(200, Envelope(data)));
    auto got = MakeFetcher().Fetch(Context(), 1, "p");
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrBundleNotFound));
    EXPECT_EQ(got.error().message(), "orvex game profiles bundle not found");
    EXPECT_EQ(Lookups(), 1u);
  }
}

TEST_F(GameProfilesTest, FailuresCostEveryAttempt) {
  platform_.server().Reply("GET", kRoute, Answer(500, " broken \n", "text/plain"));
  auto got = MakeFetcher().Fetch(Context(), 1, "p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "fetch game profiles bundle failed after 3 attempts: game profiles api returned 500: "
            "broken");
  EXPECT_EQ(Lookups(), 3u);

  platform_.server().ClearRequests();
  // The unknown key "x" makes the decoding fail although the status is 200. Asking for 0 attempts
  // still gives one, as the message and the count show.
  platform_.server().Reply("GET", kRoute, Answer(200, Envelope(R"({"bundle_json":"{}","x":1})")));
  got = MakeFetcher(0).Fetch(Context(), 1, "p");
  ASSERT_FALSE(got);
  EXPECT_THAT(
      got.error().message(),
      StartsWith("fetch game profiles bundle failed after 1 attempts: invalid response data"));
  EXPECT_EQ(Lookups(), 1u);

  // 401 reaches the lookup's error with its status, and the account store
  // through ObserveResponse.
  auto since = std::chrono::system_clock::now();
  platform_.server().Reply("GET", kRoute, Answer(401, "denied", "text/plain"));
  // Called without a Fetcher, so there is one request and the message has no "after n attempts"
  // prefix.
  auto bare = APIBundleResolver().ResolveBundleJSON(Context(), 1, "p");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "game profiles api returned 401: denied");
  EXPECT_EQ(server_api::test::RecordsSince(since, "server_api.ObserveResponse",
                                           "upstream authentication rejected")
                .size(),
            1u);
}

TEST(GameProfilesFetcherTest, ALaterAttemptCanSucceed) {
  struct Flaky final : BundleResolver {
    std::atomic<int> calls{0};
    Result<std::string> ResolveBundleJSON(const Context&, std::uint64_t,
                                          const std::string&) override {
      // Calls 1 and 2 fail and call 3 answers, which just fits the limit of three.
      if (++calls < 3) return Fail(errors::New("down"));
      return std::string(" {\"a\":1} ");
    }
  };
  auto resolver = std::make_shared<Flaky>();
  auto got = Fetcher{resolver, 3}.Fetch(Context(), 1, "p");
  ASSERT_TRUE(got);
  // This resolver hands over padded text, so the trimming seen here is done by the Fetcher itself.
  EXPECT_EQ(*got, "{\"a\":1}");
  EXPECT_EQ(resolver->calls.load(), 3);
}

}  // namespace
}  // namespace lumora::emulator::orvex_game_profiles
