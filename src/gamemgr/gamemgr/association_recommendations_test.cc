// The association recommendations against a stand-in of the platform; the
// cache's time is the test's clock.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "apis/model/app_card.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/buildinfo/buildinfo.h"
#include "gamemgr/gamemgr/local_game_candidates.h"
#include "server_api/server_api/test_support.h"

namespace lumora::gamemgr {
namespace {

using json = nlohmann::json;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::ErrorEnvelope;
using server_stand_in::RecordedRequest;
using namespace std::chrono_literals;
using P = LocalGameProvider;
using Options = LocalGameAssociationRecommendationOptions;

constexpr char kPath[] = "/pc-game/v2/local-game-association-recommendations";

// The cache and the hooks belong to the process, not to a test, so the fixture resets both before
// and after each one.
class AssociationRecommendationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    internal::ResetLocalGameAssociationRecommendationCache();
    internal::LocalGameCandidateHooks h;
    h.clock = &clock_;
    internal::SetLocalGameCandidateHooks(h);
  }
  void TearDown() override {
    // The hooks hold a pointer to clock_, so they must be replaced before the fixture and its
    // clock are destroyed.
    internal::SetLocalGameCandidateHooks({});
    internal::ResetLocalGameAssociationRecommendationCache();
  }
  server_stand_in::ServerStandIn& server() { return platform_.server(); }

  // Answers each candidate asked with one card whose id is 1000 + its
  // position in the request, up to `max_items` items.
  void AnswerCards(std::size_t max_items = 100) {
    server().Handle("POST", kPath, [max_items](const RecordedRequest& r) {
      // The candidates travel as one form field holding a JSON array, so the field is parsed a
      // second time.
      json cands = json::parse(r.Form()["candidates"].at(0));
      json items = json::array();
      for (std::size_t i = 0; i < cands.size() && i < max_items; ++i) {
        // The id shows which request position an answer came from, and the title echoes the name
        // that was sent.
        items.push_back({{"list", json::array({{{"id", 1000 + i},
                                                {"title", cands[i].value("game_name", "")}}})}});
      }
      return Answer{200, Envelope(json{{"items", items}}.dump())};
    });
  }
  // Returns the raw candidates text of each request, in order, so tests can compare exact bytes,
  // key order included.
  std::vector<std::string> AskedCandidates() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : server().Requests()) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.path, kPath);
      out.push_back(r.Form()["candidates"].at(0));
    }
    return out;
  }
  static std::vector<std::size_t> Sizes(const std::vector<ConsoleGameCards>& lists) {
    std::vector<std::size_t> out;
    for (const auto& l : lists) out.push_back(l.size());
    return out;
  }

  server_api::test::StandInPlatform platform_;
  core::clock::ManualClock clock_;
};

TEST_F(AssociationRecommendationsTest, TooManyOptionsOrAnEpicOptionAreRefused) {
  AnswerCards();
  // One more than the limit of 10; each option would be valid by itself.
  std::vector<Options> eleven(11, Options{P::kLocal, "", "g", "/a/b.app", "", ""});
  auto many = LocalGameAssociationRecommendationsBatch(Context(), eleven);
  ASSERT_FALSE(many);
  EXPECT_TRUE(errors::Is(many.error(), api_errors::ErrInvalidArguments));
  EXPECT_EQ(api_errors::GetCode(many.error()), 5);
  // The valid first option does not save the batch: the Epic one has no provider name and refuses
  // it whole.
  auto epic = LocalGameAssociationRecommendationsBatch(
      Context(),
      {Options{P::kLocal, "", "g", "/a", "", ""}, Options{P::kEpic, "ns", "g", "", "", ""}});
  ASSERT_FALSE(epic);
  EXPECT_EQ(api_errors::GetCode(epic.error()), 5);
  // With no provider and no path there is nothing to take the option as local from.
  auto none = LocalGameAssociationRecommendationsBatch(Context(), {Options{}});
  ASSERT_FALSE(none);
  EXPECT_EQ(api_errors::GetCode(none.error()), 5);
  // The handler would have answered, so a count of 0 proves that all three were refused before any
  // call.
  EXPECT_EQ(server().RequestCount(), 0u);
}

// An empty batch is a success with an empty result, not an argument error.
TEST_F(AssociationRecommendationsTest, NoOptionsMakeNoCall) {
  AnswerCards();
  auto got = LocalGameAssociationRecommendationsBatch(Context(), {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(server().RequestCount(), 0u);
}

TEST_F(AssociationRecommendationsTest, OneCallWithTheCandidatesThenTheCache) {
  AnswerCards();
  // The first option has a path but no provider, so it goes out as local. Its id is dropped, as
  // only Steam ids are sent, and its executable name comes from the path. The outer spaces show
  // the trimming.
  const std::vector<Options> two{
      Options{P::kUnspecified, "ignored", " Game One ", " /Apps/One.app ", "", " One "},
      Options{P::kSteam, " 42 ", "Two", "", " two.exe ", ""}};
  auto got = LocalGameAssociationRecommendationsBatch(Context(), two);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  ASSERT_EQ((*got)[0].size(), 1u);
  // Ids 1000 and 1001 are request positions 0 and 1, which ties each answer to its option.
  EXPECT_EQ((*got)[0][0].id(), 1000u);
  EXPECT_EQ((*got)[0][0].title(), "Game One");
  EXPECT_EQ((*got)[1][0].id(), 1001u);
  EXPECT_EQ(
      AskedCandidates(),
      std::vector<std::string>{
          R"([{"provider":"local","game_name":"Game One","executable_path":"/Apps/One.app",)"
          R"("executable_name":"One.app","shortcut_name":"One"},)"
          R"({"provider":"steam","provider_game_id":"42","game_name":"Two","executable_name":"two.exe"}])"});

  // The same batch within 30 minutes asks nothing; a new option is asked alone.
  clock_.Advance(29min);
  auto again = LocalGameAssociationRecommendationsBatch(Context(), two);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[1][0].id(), 1001u);
  EXPECT_EQ(server().RequestCount(), 1u);
  // two[1] is served from the cache with its old id 1001, so the WeGame option is the only one
  // asked and gets position 0, id 1000.
  auto mixed = LocalGameAssociationRecommendationsBatch(
      Context(), {two[1], Options{P::kWegame, "9", "Three", "", "", ""}});
  ASSERT_TRUE(mixed);
  EXPECT_EQ((*mixed)[0][0].id(), 1001u);
  EXPECT_EQ((*mixed)[1][0].id(), 1000u);
  ASSERT_EQ(server().RequestCount(), 2u);
  EXPECT_EQ(AskedCandidates()[1], R"([{"provider":"wegame","game_name":"Three"}])");
  // After 30 minutes the first answers are asked again.
  clock_.Advance(1min);
  // 29 + 1 minutes is exactly the lifetime, and an entry expires at that moment, not after it.
  // Both options go out in one request, the third.
  ASSERT_TRUE(LocalGameAssociationRecommendationsBatch(Context(), two));
  EXPECT_EQ(server().RequestCount(), 3u);
}

TEST_F(AssociationRecommendationsTest, TheCacheHoldsABoundedNumberOfAnswers) {
  AnswerCards();
  internal::LocalGameCandidateHooks h;
  h.clock = &clock_;
  h.recommendation_cache_limit = 2;
  internal::SetLocalGameCandidateHooks(h);
  // Only the name differs between calls, which is enough to give each its own cache key.
  auto ask = [](const char* name) {
    return LocalGameAssociationRecommendationsBatch(Context(),
                                                    {Options{P::kLocal, "", name, "/a", "", ""}});
  };
  ASSERT_TRUE(ask("A"));
  // The steps of one second give the entries different expiry times, so which one is evicted is
  // certain.
  clock_.Advance(1s);
  ASSERT_TRUE(ask("B"));
  clock_.Advance(1s);
  ASSERT_TRUE(ask("C"));  // makes room by dropping A, the first to expire
  EXPECT_EQ(server().RequestCount(), 3u);
  // C and B are still held, so neither look-up adds a request.
  ASSERT_TRUE(ask("C"));
  ASSERT_TRUE(ask("B"));
  EXPECT_EQ(server().RequestCount(), 3u);
  // A was evicted and has to be asked again, which makes the fourth request.
  ASSERT_TRUE(ask("A"));
  EXPECT_EQ(server().RequestCount(), 4u);
}

TEST_F(AssociationRecommendationsTest, FewerItemsThanAskedLeaveEmptyListsThatAreCached) {
  // The platform answers two candidates with a single item.
  AnswerCards(1);
  const std::vector<Options> two{Options{P::kLocal, "", "A", "/a", "", ""},
                                 Options{P::kLocal, "", "B", "/b", "", ""}};
  auto got = LocalGameAssociationRecommendationsBatch(Context(), two);
  ASSERT_TRUE(got);
  EXPECT_EQ(Sizes(*got), (std::vector<std::size_t>{1, 0}));
  // The empty list for B is a cached answer too; otherwise a second request would ask for B alone.
  ASSERT_TRUE(LocalGameAssociationRecommendationsBatch(Context(), two));
  EXPECT_EQ(server().RequestCount(), 1u);
}

TEST_F(AssociationRecommendationsTest, AServerFailureGivesEmptyListsAndTheNextBatchAsksAgain) {
  server().Reply("POST", kPath, Answer{500, ErrorEnvelope("internal", "boom")});
  const std::vector<Options> two{Options{P::kLocal, "", "A", "/a", "", ""},
                                 Options{P::kSteam, "1", "B", "", "", ""}};
  // Taken before the call, so that warnings logged by earlier tests are not counted.
  const auto since = std::chrono::system_clock::now();
  auto got = LocalGameAssociationRecommendationsBatch(Context(), two);
  // A platform error is logged, not returned: the batch succeeds with one empty list per option.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Sizes(*got), (std::vector<std::size_t>{0, 0}));
  auto logs = server_api::test::RecordsSince(since, "gamemgr",
                                             "local game association recommendations v2 failed");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(server_api::test::TextField(logs[0], "count"), "2");
  // The same options now get cards, which shows that the failure left nothing in the cache.
  AnswerCards();
  auto next = LocalGameAssociationRecommendationsBatch(Context(), two);
  ASSERT_TRUE(next);
  EXPECT_EQ(Sizes(*next), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(server().RequestCount(), 2u);
}

TEST_F(AssociationRecommendationsTest, DeveloperFileWheneverTheDebugSwitchIsSet) {
  AnswerCards();
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/lumora-lgar-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/mock.json";
  // One entry each for a provider with an id, an executable name and a list of names. The fourth
  // sets no condition and must match nothing, so id 10 may not appear in any result.
  std::ofstream(file) << R"({"candidates":[
      {"provider":"steam","provider_game_id":" 7 ","list":[{"id":7}]},
      {"executable_name":"RUN.APP","list":[{"id":8}]},
      {"match_names":["nick"],"list":[{"id":9}]},
      {"list":[{"id":10}]}],
      "default":[{"id":1},{"id":2}]})";
  server_api::test::ScopedEnv mock("LUMORA_MAIN_MOCK_LOCAL_GAME_ASSOCIATION_RECOMMENDATIONS_FILE",
                                   file);
  server_api::test::ScopedEnv debug("LUMORA_MAIN_DEBUG", "1");
  // In order, these aim at the id entry, the name taken from the path, the shortcut among
  // match_names, and the default.
  const std::vector<Options> opts{
      Options{P::kSteam, "7", "", "", "", ""}, Options{P::kLocal, "", "", "/x/Run.app", "", ""},
      Options{P::kLocal, "", "", "", "", " NICK "}, Options{P::kEpic, "7", "", "", "", ""}};
  {
    // Without the switch the file is not read: the Epic option is refused.
    server_api::test::ScopedEnv blank("LUMORA_MAIN_DEBUG", " ");
    EXPECT_FALSE(LocalGameAssociationRecommendationsBatch(Context(), opts));
  }
  // The switch alone decides, in a release build too.
  buildinfo::testing::ScopedBuildInfo rel(server_api::test::BuildWith("cn", "lumpc", "rel"));
  auto got = LocalGameAssociationRecommendationsBatch(Context(), opts);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  // The file's " 7 " and RUN.APP still match "7" and Run.app, since both sides are trimmed and
  // lowered.
  EXPECT_EQ((*got)[0].at(0).id(), 7u);
  EXPECT_EQ((*got)[1].at(0).id(), 8u);
  EXPECT_EQ((*got)[2].at(0).id(), 9u);
  // The Epic option has the id 7 but not the provider steam, so it falls to the two default cards;
  // with the file in use its provider is not refused.
  EXPECT_EQ(Sizes({(*got)[3]}), std::vector<std::size_t>{2});
  EXPECT_EQ(server().RequestCount(), 0u);
  // The file is read on each call, so the broken content takes effect at once and fails the batch
  // instead of falling back to the platform.
  std::ofstream(file, std::ios::trunc) << "[";
  auto bad = LocalGameAssociationRecommendationsBatch(Context(), opts);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(
      "invalid LUMORA_MAIN_MOCK_LOCAL_GAME_ASSOCIATION_RECOMMENDATIONS_FILE content: "));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace lumora::gamemgr
