// The route schemas of the SDK server API (friends, leaderboards,
// achievements, compliance) on the wire: requests sent through the pipeline to
// the stand-in, answers read back from it.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "apis/lumsdk/achievement/achievement.pb.h"
#include "apis/lumsdk/compliance/compliance.pb.h"
#include "apis/lumsdk/friend/friend.pb.h"
#include "apis/lumsdk/leaderboard/leaderboard.pb.h"
#include "lumsdk/common/common.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"
#include "lumsdk/pcsdk_api/testing/stand_in.h"
#include "schema/codec.h"

namespace lumora::lumsdk::pcsdk_api {
namespace {

namespace pb = google::protobuf;
namespace fr = apis::lumsdk::friend_;
namespace lb = apis::lumsdk::leaderboard;
namespace ach = apis::lumsdk::achievement;
namespace cp = apis::lumsdk::compliance;
using server_stand_in::Envelope;
using server_stand_in::RecordedRequest;

class RouteSchemas : public testing::StandInApi {
 protected:
  // One call with the client id "c"; the answer's data is `data`.
  template <class Response, class Request>
  Result<std::unique_ptr<Response>> Call(const MethodDesc& desc, const Request& req,
                                         const std::string& data = "{}") {
    // The answer is registered under the descriptor's own verb and path, so the test data belongs
    // to the route being called and not to the host as a whole.
    server().Reply(desc.method, desc.path, {200, Envelope(data)});
    // Without this, the second Call of a test would leave two requests on record and the count
    // check in Last would fail.
    server().ClearRequests();
    // The client id given here is why the expected queries below all contain client_id=c, even for
    // requests with no fields set.
    return sendRequest<Response>(Context(), desc, &req, WithCommonParams({"c"}));
  }
  RecordedRequest Last() {
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a record.
    EXPECT_EQ(server().RequestCount(), 1u);
    return server().Requests().at(0);
  }
  // The keys of the JSON object `text`, in their order.
  static std::vector<std::string> Keys(const std::string& text) {
    std::vector<std::string> keys;
    // ordered_json keeps the keys as they appear in the text; plain nlohmann::json would sort them
    // and hide the order that was sent.
    const nlohmann::ordered_json object = nlohmann::ordered_json::parse(text);
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
  }
};

// Every route of a schema service is described under its name, verb and path,
// and bound to the service's own messages.
TEST_F(RouteSchemas, DescriptorsMatchTheSchemaServices) {
  // Keyed by the full schema name of the method, so a schema method can be looked up directly. The
  // table is written by hand: a new route needs an entry here as well as its descriptor.
  const std::map<std::string, const MethodDesc*> routes = {
      {"apis.lumsdk.friend_.Friend.ListByMe", &listByMeMethodDesc},
      {"apis.lumsdk.friend_.Friend.FollowingByMe", &followingByMeMethodDesc},
      {"apis.lumsdk.friend_.Friend.FansByMe", &fansByMeMethodDesc},
      {"apis.lumsdk.friend_.Friend.Sync", &friendSyncMethodDesc},
      {"apis.lumsdk.leaderboard.Leaderboard.GetUrl", &getUrlMethodDesc},
      {"apis.lumsdk.leaderboard.Leaderboard.UserCenteredFriendScores",
       &userCenteredFriendScoresMethodDesc},
      {"apis.lumsdk.leaderboard.Leaderboard.UserCenteredTopScores",
       &userCenteredTopScoresMethodDesc},
      {"apis.lumsdk.leaderboard.Leaderboard.MyFriendScore", &myFriendScoreMethodDesc},
      {"apis.lumsdk.leaderboard.Leaderboard.MyTopScore", &myTopScoreMethodDesc},
      {"apis.lumsdk.leaderboard.Leaderboard.TopScores", &topScoresMethodDesc},
      {"apis.lumsdk.leaderboard.Leaderboard.FriendScores", &friendScoresMethodDesc},
      {"apis.lumsdk.leaderboard.Leaderboard.SubmitScores", &submitScoresMethodDesc},
      {"apis.lumsdk.achievement.Achievement.Unlock", &unlockMethodDesc},
      {"apis.lumsdk.achievement.Achievement.Increment", &incrementMethodDesc},
      {"apis.lumsdk.compliance.Compliance.CheckAccess", &checkAccessMethodDesc},
      {"apis.lumsdk.compliance.Compliance.CheckPaymentLimit", &checkPaymentLimitMethodDesc},
      {"apis.lumsdk.compliance.Compliance.SubmitPayment", &submitPaymentMethodDesc},
      {"apis.lumsdk.compliance.Compliance.GetGlobalConfig", &getGlobalConfigMethodDesc},
  };
  // Counts the schema methods that found their route, for the comparison with the table size at
  // the end.
  std::size_t seen = 0;
  // Any message leads to its schema file, and the file to its first service, so one message per
  // schema is enough to walk that service's methods.
  for (const pb::ServiceDescriptor* service :
       {fr::ListByMeRequest::descriptor()->file()->service(0),
        lb::TopScoresRequest::descriptor()->file()->service(0),
        ach::UnlockRequest::descriptor()->file()->service(0),
        cp::CheckAccessRequest::descriptor()->file()->service(0)}) {
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* m = service->method(i);
      SCOPED_TRACE(m->full_name());
      auto it = routes.find(m->full_name());
      // Catches a schema method that has no route in the table; the trace above names it. It must
      // be an ASSERT, since the iterator is dereferenced next.
      ASSERT_NE(it, routes.end());
      const MethodDesc& d = *it->second;
      // Verb and path are read from the schema itself, so the literals in the route files are
      // checked against a second source and not against a copy in this test.
      std::optional<schema::HttpBinding> binding = schema::HttpBindingOf(*m);
      ASSERT_TRUE(binding);
      EXPECT_EQ(d.method, binding->verb);
      EXPECT_EQ(d.path, binding->path);
      // Sync is the one method described under another name; the remaining ones must match the
      // schema exactly.
      EXPECT_EQ(d.name, m->name() == "Sync" ? "FriendSync" : m->name());
      // Descriptors are compared by address, which works because the generated pool holds one
      // descriptor per message type.
      EXPECT_EQ(d.request_type, m->input_type());
      EXPECT_EQ(d.reply_type, m->output_type());
      ++seen;
    }
  }
  // The reverse check: the lookup above finds schema methods without a route, this finds table
  // entries that no schema method reached. With the present table both sides are 18.
  EXPECT_EQ(seen, routes.size());
}

// The messages are checked against the descriptor before anything goes out. sendRequest is used
// directly, without Call, because no answer has to be prepared for a request that never leaves.
TEST_F(RouteSchemas, ABoundRouteRefusesOtherMessagesWithoutSending) {
  ach::UnlockRequest wrong;
  auto r = sendRequest<fr::ListByMeResponse>(Context(), listByMeMethodDesc, &wrong);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), common::InternalServerError));
  fr::ListByMeRequest right;
  // Request and reply type fit each other here but not the Unlock route, which shows that the
  // check is made against the descriptor.
  r = sendRequest<fr::ListByMeResponse>(Context(), unlockMethodDesc, &right);
  EXPECT_EQ(common::SdkCode(r.error()), 8);
  // Covers both refusals at once, as nothing in this test clears the record between them.
  EXPECT_EQ(server().RequestCount(), 0u);
}

// Shows the query rule on one list route: empty text and zero numbers produce no pair at all, not
// an empty one such as max_size=0.
TEST_F(RouteSchemas, FriendListsSendOnlyTheirNonZeroFields) {
  struct Case {
    const char* name;
    std::string token;
    std::int64_t max_size;
    std::string want;  // the query after X-UA
  };
  // The space in "tok 2" is sent as a plus sign. The pairs come sorted by key, so client_id stands
  // before continuation_token and max_size.
  const Case cases[] = {
      {"first page", "", 0, "client_id=c"},
      {"a later page", "tok 2", 0, "client_id=c&continuation_token=tok+2"},
      {"a size", "", 200, "client_id=c&max_size=200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fr::ListByMeRequest req;
    req.set_continuation_token(c.token);
    req.set_max_size(c.max_size);
    ASSERT_TRUE((Call<fr::ListByMeResponse>(listByMeMethodDesc, req)));
    RecordedRequest got = Last();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.path, "/friend/v1/list-by-me");
    // A GET puts its fields in the query alone; the body stays empty and is not even {}.
    EXPECT_EQ(got.body, "");
    EXPECT_EQ(QueryAfterXUA(got), c.want);
  }
  // The two sibling lists get just a path check, to show that each descriptor leads to its own
  // route.
  fr::FansByMeRequest fans;
  ASSERT_TRUE((Call<fr::FansByMeResponse>(fansByMeMethodDesc, fans)));
  EXPECT_EQ(Last().path, "/friend/v1/fans-by-me");
  fr::FollowingByMeRequest following;
  ASSERT_TRUE((Call<fr::FollowingByMeResponse>(followingByMeMethodDesc, following)));
  EXPECT_EQ(Last().path, "/friend/v1/following-by-me");
}

// Unlike a query, a JSON body keeps empty fields: participant_union_id is never set below, yet its
// key must be present.
TEST_F(RouteSchemas, ASyncSendsAllSixKeysWithTheActionAsANumber) {
  // The spelled-out std::pair gives the list its element type, which the second entry, in bare
  // braces, then takes.
  for (auto [action, number] :
       {std::pair{fr::SyncRequest::ACTION_CREATE, 1}, {fr::SyncRequest::ACTION_DELETE, 2}}) {
    SCOPED_TRACE(number);
    fr::SyncRequest req;
    req.set_nickname("me");
    req.set_participant_open_id("o-1");
    req.set_participant_nickname("you");
    req.set_created_time_ms(1700000000123);
    req.set_action(action);
    ASSERT_TRUE((Call<fr::SyncResponse>(friendSyncMethodDesc, req)));
    RecordedRequest got = Last();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/friend/v1/sync");
    EXPECT_EQ(QueryAfterXUA(got), "client_id=c");
    // Compares names and order together, so a field that is moved, renamed or left out fails here.
    EXPECT_EQ(Keys(got.body),
              (std::vector<std::string>{"nickname", "participant_open_id", "participant_union_id",
                                        "participant_nickname", "created_time_ms", "action"}));
    nlohmann::json body = nlohmann::json::parse(got.body);
    // The action is sent as its enum number, in contrast to the access status of the compliance
    // routes, which travels as a name.
    EXPECT_EQ(body["action"], number);
    EXPECT_EQ(body["participant_union_id"], "");
    // The time is a plain JSON number in milliseconds, too large for 32 bits, so this also shows
    // that it is not cut short.
    EXPECT_EQ(body["created_time_ms"], 1700000000123u);
  }
}

// Follows one page from JSON to message: full and sparse entries, then an empty object, then an
// entry of the wrong type.
TEST_F(RouteSchemas, FriendPagesAreReadByTheirKeys) {
  fr::ListByMeRequest req;
  // The second entry has followedBy in camel case and outside follow_status. That is not a key of
  // the schema, so it has to be ignored without failing the page or creating a follow status.
  auto page = Call<fr::ListByMeResponse>(
      listByMeMethodDesc, req,
      R"({"list":[{"open_id":"o1","name":"A","avatar":"http://a/1.png","alias":"al",)"
      R"("follow_status":{"followed_by":true,"blocked_by":true},"created_at":1700000000},)"
      R"({"open_id":"o2","followedBy":true}],"next_continuation_token":"n","is_truncated":true})");
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ((*page)->list_size(), 2);
  const fr::FriendInfo& a = (*page)->list(0);
  EXPECT_EQ(a.open_id(), "o1");
  EXPECT_EQ(a.alias(), "al");
  EXPECT_TRUE(a.follow_status().followed_by());
  EXPECT_TRUE(a.follow_status().blocked_by());
  // The follow_status object was sent without this key, so it reads as false while its two
  // siblings are true.
  EXPECT_FALSE(a.follow_status().following());
  EXPECT_EQ(a.created_at(), 1700000000u);
  // No follow status and no alias: absent and empty.
  EXPECT_FALSE((*page)->list(1).has_follow_status());
  EXPECT_EQ((*page)->list(1).alias(), "");
  EXPECT_EQ((*page)->next_continuation_token(), "n");
  EXPECT_TRUE((*page)->is_truncated());

  // An empty object is a valid last page: no entries, no token and not truncated, so a paging loop
  // ends instead of failing.
  auto empty = Call<fr::ListByMeResponse>(listByMeMethodDesc, req, "{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->list_size(), 0);
  EXPECT_EQ((*empty)->next_continuation_token(), "");
  EXPECT_FALSE((*empty)->is_truncated());

  // A quoted creation time fails the whole answer.
  auto quoted = Call<fr::ListByMeResponse>(listByMeMethodDesc, req,
                                           R"({"list":[{"open_id":"o1","created_at":"17"}]})");
  ASSERT_FALSE(quoted);
  // An answer that cannot be read gives the same code, 8, as a message of the wrong type does
  // before sending.
  EXPECT_EQ(common::SdkCode(quoted.error()), 8);
}

// The same request object grows through the test, from no scores to one and then two, and the
// whole body is compared each time.
TEST_F(RouteSchemas, SubmittedScoresAreAnArrayInTheGamesOrder) {
  lb::SubmitScoresRequest req;
  // With nothing added the key is still written with an empty array, not dropped and not null.
  ASSERT_TRUE((Call<lb::SubmitScoresResponse>(submitScoresMethodDesc, req)));
  EXPECT_EQ(Last().body, R"({"submit_scores":[]})");

  auto* first = req.add_submit_scores();
  first->set_leaderboard_id("lb-1");
  // A negative score shows that the sign survives, here on the way out and in raw_score on the way
  // back.
  first->set_score(-5);
  ASSERT_TRUE((Call<lb::SubmitScoresResponse>(submitScoresMethodDesc, req)));
  RecordedRequest got = Last();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/leaderboard/v1/submit-scores");
  EXPECT_EQ(got.body, R"({"submit_scores":[{"leaderboard_id":"lb-1","score":-5}]})");
  EXPECT_EQ(QueryAfterXUA(got), "client_id=c");

  // The first score is still in the request, so the next body holds two entries. This one gets no
  // score on purpose of the check that zero is written out in a body.
  auto* second = req.add_submit_scores();
  second->set_leaderboard_id("lb-2");
  auto results = Call<lb::SubmitScoresResponse>(
      submitScoresMethodDesc, req,
      R"({"results":[{"leaderboard_id":"lb-1","period_token":"p","openid":"o","unionid":"u",)"
      R"("score_result":{"new_best":true,"raw_score":-5}},{"leaderboard_id":"lb-2"}]})");
  EXPECT_EQ(Last().body, R"({"submit_scores":[{"leaderboard_id":"lb-1","score":-5},)"
                         R"({"leaderboard_id":"lb-2","score":0}]})");
  ASSERT_TRUE(results);
  ASSERT_EQ((*results)->results_size(), 2);
  // Score results spell the player ids openid and unionid, without the underscore that friend
  // entries have in open_id.
  EXPECT_EQ((*results)->results(0).openid(), "o");
  EXPECT_EQ((*results)->results(0).unionid(), "u");
  EXPECT_EQ((*results)->results(0).score_result().raw_score(), -5);
  // The second result was sent without a score_result, which must read as absent and not as a
  // result with zeros.
  EXPECT_FALSE((*results)->results(1).has_score_result());
}

// Applies the zero rule of the friend lists to leaderboard reads, with text tokens and with a
// numeric limit.
TEST_F(RouteSchemas, LeaderboardReadsSendOnlyTheirNonZeroFields) {
  lb::TopScoresRequest top;
  top.set_leaderboard_id("lb");
  ASSERT_TRUE((Call<lb::TopScoresResponse>(topScoresMethodDesc, top)));
  EXPECT_EQ(QueryAfterXUA(Last()), "client_id=c&leaderboard_id=lb");
  top.set_period_token("w1");
  top.set_continuation_token("t");
  // period_token was set before continuation_token but comes after it in the query, since pairs
  // are sorted by key and not by the order of the setters.
  ASSERT_TRUE((Call<lb::TopScoresResponse>(topScoresMethodDesc, top)));
  EXPECT_EQ(QueryAfterXUA(Last()),
            "client_id=c&continuation_token=t&leaderboard_id=lb&period_token=w1");

  // The pair types are given in full because the literals alone would make it a pair of int and
  // const char*.
  for (auto [max, want] : {std::pair<std::int64_t, std::string>{0, "client_id=c&leaderboard_id=lb"},
                           {25, "client_id=c&leaderboard_id=lb&max_results=25"}}) {
    lb::UserCenteredTopScoresRequest req;
    req.set_leaderboard_id("lb");
    req.set_max_results(max);
    ASSERT_TRUE((Call<lb::UserCenteredTopScoresResponse>(userCenteredTopScoresMethodDesc, req)));
    EXPECT_EQ(Last().path, "/leaderboard/v1/user-centered-top-scores");
    EXPECT_EQ(QueryAfterXUA(Last()), want);
  }

  lb::GetUrlRequest url;
  // The id is text, so all 18 digits arrive unchanged and without quotes in the query.
  url.set_leaderboard_id("123456789012345678");
  url.set_collection("friends");
  auto page = Call<lb::GetUrlResponse>(getUrlMethodDesc, url, R"({"url":{"uri":"https://p/x"}})");
  EXPECT_EQ(QueryAfterXUA(Last()),
            "client_id=c&collection=friends&leaderboard_id=123456789012345678");
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)->url().uri(), "https://p/x");
}

// Leaderboard users are read by openid and unionid alone. The underscored keys of the friend
// routes count as unknown here, even when they are the only ids present.
TEST_F(RouteSchemas, LeaderboardAnswersReadTheirOwnSpellingOfPlayerIds) {
  lb::MyTopScoreRequest req;
  req.set_leaderboard_id("lb");
  auto none = Call<lb::MyTopScoreResponse>(myTopScoreMethodDesc, req,
                                           R"({"leaderboard":{"id":"lb","name":"Best"}})");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->leaderboard().name(), "Best");
  // A board without the player's entry is still a good answer, so presence is the only sign that
  // there is no score.
  EXPECT_FALSE((*none)->has_current_user_score());

  // Both spellings are sent with different values, o and u against x and y, so reading the wrong
  // key would show up as the wrong letter.
  auto mine = Call<lb::MyFriendScoreResponse>(
      myFriendScoreMethodDesc, lb::MyFriendScoreRequest(),
      R"({"current_user_score":{"rank":3,"score":-5,"score_submitted_time":0,)"
      R"("user":{"openid":"o","unionid":"u","open_id":"x","union_id":"y"}}})");
  ASSERT_TRUE(mine);
  ASSERT_TRUE((*mine)->has_current_user_score());
  EXPECT_EQ((*mine)->current_user_score().score(), -5);
  EXPECT_EQ((*mine)->current_user_score().user().openid(), "o");
  EXPECT_EQ((*mine)->current_user_score().user().unionid(), "u");

  auto ids = Call<lb::TopScoresResponse>(
      topScoresMethodDesc, lb::TopScoresRequest(),
      R"({"scores":[{"user":{"open_id":"x","union_id":"y"}}],"leaderboard":)"
      R"({"period":{"period_token":"p"},"available_periods":[{"period_token":"p"},{"display":"d"}]}})");
  ASSERT_TRUE(ids);
  // Only the underscored ids were sent: the call succeeds and both ids stay empty, so an empty id
  // does not mean a failed answer.
  EXPECT_EQ((*ids)->scores(0).user().openid(), "");
  EXPECT_EQ((*ids)->scores(0).user().unionid(), "");
  // The second period has a display text but no token, and still counts as an entry.
  EXPECT_EQ((*ids)->leaderboard().available_periods_size(), 2);
}

// Detail ids are 64-bit numbers carried as JSON strings, because a reader that keeps numbers as
// doubles is exact only up to 2 to the power of 53. The cases cover reading, the end of the test
// covers writing.
TEST_F(RouteSchemas, AchievementDetailIdsTravelAsQuotedDigits) {
  struct Case {
    const char* name;
    std::string achievement;  // the answer's "achievement"
    bool ok;
    std::uint64_t detail_id;
  };
  // Null and a missing key both read as 0, but empty text is an error and not another way to write
  // 0. A bare number is refused as well, even though 123 would fit.
  const Case cases[] = {
      {"quoted digits", R"({"id":"a","detail_id":"123"})", true, 123},
      {"null", R"({"id":"a","detail_id":null})", true, 0},
      {"missing", R"({"id":"a"})", true, 0},
      {"the largest", R"({"detail_id":"18446744073709551615"})", true,
       std::numeric_limits<std::uint64_t>::max()},
      {"unquoted", R"({"id":"a","detail_id":123})", false, 0},
      {"empty text", R"({"id":"a","detail_id":""})", false, 0},
      {"other text", R"({"id":"a","detail_id":"12x"})", false, 0},
  };
  ach::UnlockRequest req;
  req.set_achievement_id("a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call<ach::UnlockResponse>(unlockMethodDesc, req,
                                       R"({"achievement":)" + c.achievement + "}");
    // Has to be an ASSERT: if a call fails where success is expected, the lines below would read a
    // value that is not there.
    ASSERT_EQ(bool(r), c.ok);
    if (!c.ok) {
      EXPECT_EQ(common::SdkCode(r.error()), 8);
      continue;
    }
    EXPECT_EQ((*r)->achievement().detail_id(), c.detail_id);
    EXPECT_EQ((*r)->achievement().icon(), "");
    EXPECT_FALSE((*r)->has_platinum_achievement());
  }
  // The last case fails on its answer, after the request was sent, so there is still one request
  // on record to look at.
  EXPECT_EQ(Last().body, R"({"achievement_id":"a"})");

  // Written: an empty icon and detail 0 are left out; a detail id is quoted.
  ach::UpdatedUserAchievement a;
  a.set_id("a");
  // Zero does not mean left out for every field: newly_unlocked, name and current_steps are
  // written at their defaults, and newly_unlocked comes before id although only id was set.
  EXPECT_EQ(*schema::EncodeJson(a),
            R"({"newly_unlocked":false,"id":"a","name":"","current_steps":0})");
  a.set_icon("i.png");
  // The largest value, 18446744073709551615, has to come out with all 20 digits, the same text
  // that the reading case above accepts.
  a.set_detail_id(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*schema::EncodeJson(a),
            R"({"newly_unlocked":false,"id":"a","name":"","current_steps":0,"icon":"i.png",)"
            R"("detail_id":"18446744073709551615"})");
}

// The steps go in a POST body and are therefore written even when unset, so the server sees an
// explicit 0.
TEST_F(RouteSchemas, AnIncrementSendsItsStepsEvenAtZero) {
  ach::IncrementRequest req;
  req.set_achievement_id("a");
  auto r = Call<ach::IncrementResponse>(
      incrementMethodDesc, req,
      R"({"platinum_achievement":{"id":"p","newly_unlocked":true,"current_steps":7}})");
  RecordedRequest got = Last();
  EXPECT_EQ(got.path, "/achievement/v1/increment");
  EXPECT_EQ(got.body, R"({"achievement_id":"a","steps":0})");
  ASSERT_TRUE(r);
  // Only the platinum achievement was sent; the two parts of the reply are present or absent
  // independently of each other.
  EXPECT_FALSE((*r)->has_achievement());
  EXPECT_TRUE((*r)->platinum_achievement().newly_unlocked());
  EXPECT_EQ((*r)->platinum_achievement().current_steps(), 7u);
  // The request is reused, so the id from above is sent again and only the step count changes.
  req.set_steps(3);
  ASSERT_TRUE((Call<ach::IncrementResponse>(incrementMethodDesc, req)));
  EXPECT_EQ(Last().body, R"({"achievement_id":"a","steps":3})");
}

// Reading is lenient about the text of a status and strict about its JSON type. Writing is strict
// about the value.
TEST_F(RouteSchemas, AccessStatusesAreReadByTheirLowerCaseNames) {
  struct Case {
    const char* name;
    std::string data;
    bool ok;
    cp::CheckAccessResponse::Status status;
  };
  // Text that matches no lower-case name gives STATUS_UNKNOWN without an error, as null does, so
  // callers must handle that value. A number or an object fails the whole answer with code 8, even
  // a number such as 2.
  const Case cases[] = {
      {"a minor", R"({"status":"status_minor","remain_seconds":5400})", true,
       cp::CheckAccessResponse::STATUS_MINOR},
      {"an adult", R"({"status":"status_adult","content_rating_check":{"allow":true}})", true,
       cp::CheckAccessResponse::STATUS_ADULT},
      {"upper case", R"({"status":"STATUS_MINOR"})", true, cp::CheckAccessResponse::STATUS_UNKNOWN},
      {"short name", R"({"status":"minor"})", true, cp::CheckAccessResponse::STATUS_UNKNOWN},
      {"null", R"({"status":null})", true, cp::CheckAccessResponse::STATUS_UNKNOWN},
      {"a number", R"({"status":2})", false, cp::CheckAccessResponse::STATUS_UNKNOWN},
      {"an object", R"({"status":{}})", false, cp::CheckAccessResponse::STATUS_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call<cp::CheckAccessResponse>(checkAccessMethodDesc, cp::CheckAccessRequest(), c.data);
    ASSERT_EQ(bool(r), c.ok);
    if (!c.ok) {
      EXPECT_EQ(common::SdkCode(r.error()), 8);
      continue;
    }
    EXPECT_EQ((*r)->status(), c.status);
    // Only two cases carry further fields to check. The name is turned into a std::string because
    // == on two const char pointers would compare addresses, not text.
    if (std::string(c.name) == "a minor") {
      EXPECT_EQ((*r)->remain_seconds(), 5400u);
      EXPECT_FALSE((*r)->has_content_rating_check());
    }
    if (std::string(c.name) == "an adult") {
      EXPECT_TRUE((*r)->content_rating_check().allow());
    }
  }
  // CheckAccess sends {} and only the common query values.
  RecordedRequest got = Last();
  EXPECT_EQ(got.path, "/compliance/v1/check-access");
  EXPECT_EQ(got.body, "{}");
  EXPECT_EQ(QueryAfterXUA(got), "client_id=c");

  // Writing differs from the achievement icon above: an unset content_rating_check is written as
  // null and not left out.
  cp::CheckAccessResponse written;
  written.set_status(cp::CheckAccessResponse::STATUS_MINOR);
  EXPECT_EQ(*schema::EncodeJson(written),
            R"({"content_rating_check":null,"status":"status_minor","remain_seconds":0})");
  // The cast puts a number into the field that the encoder has no name for. It returns an error
  // naming the value instead of writing a bare 3.
  written.set_status(static_cast<cp::CheckAccessResponse::Status>(3));
  Result<std::string> bad = schema::EncodeJson(written);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid value 3");
}

// One field under both rules: an amount of 0 disappears from the query of the limit check but is
// written in the body of the payment.
TEST_F(RouteSchemas, PaymentAmountsGoInTheQueryOnlyWhenSetAndInTheBodyAlways) {
  // The route's own key and the common one are sorted together, which puts amount in front of
  // client_id.
  for (auto [amount, want] :
       {std::pair<std::uint32_t, std::string>{0, "client_id=c"}, {600, "amount=600&client_id=c"}}) {
    cp::CheckPaymentLimitRequest req;
    req.set_amount(amount);
    // An allow of false is a normal answer and not an error, so the title and description that
    // explain it can still be read.
    auto r = Call<cp::CheckPaymentLimitResponse>(
        checkPaymentLimitMethodDesc, req, R"({"allow":false,"title":"t","description":"d"})");
    RecordedRequest got = Last();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.body, "");
    EXPECT_EQ(QueryAfterXUA(got), want);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->title(), "t");
    EXPECT_EQ((*r)->description(), "d");
  }
  cp::SubmitPaymentRequest pay;
  ASSERT_TRUE((Call<cp::SubmitPaymentResponse>(submitPaymentMethodDesc, pay)));
  EXPECT_EQ(Last().body, R"({"amount":0})");
  pay.set_amount(600);
  ASSERT_TRUE((Call<cp::SubmitPaymentResponse>(submitPaymentMethodDesc, pay)));
  EXPECT_EQ(Last().body, R"({"amount":600})");

  // The reply holds just two of its sections. The ${remaining} mark has to arrive untouched, as
  // decoding does not fill it in.
  auto config = Call<cp::GetGlobalConfigResponse>(
      getGlobalConfigMethodDesc, cp::GetGlobalConfigRequest(),
      R"({"unverified":{"title":"u"},"minor_unplayable":{"description":"# ${remaining} #"}})");
  EXPECT_EQ(QueryAfterXUA(Last()), "client_id=c");
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)->unverified().title(), "u");
  // A section the server did not send stays absent and does not become an empty text block.
  EXPECT_FALSE((*config)->has_minor_playable());
  EXPECT_EQ((*config)->minor_unplayable().description(), "# ${remaining} #");
}

}  // namespace
}  // namespace lumora::lumsdk::pcsdk_api
