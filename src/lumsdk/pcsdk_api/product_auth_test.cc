#include "lumsdk/pcsdk_api/product_auth.h"

#include <gtest/gtest.h>

#include "apis/lumsdk/auth/auth.pb.h"
#include "apis/lumsdk/product/product.pb.h"
#include "core/timex/timex.h"
#include "lumsdk/common/common.h"
#include "lumsdk/lumsdk/testing/accounts.h"
#include "server_api/server_api/test_support.h"

namespace lumora::lumsdk::pcsdk_api {
namespace {

namespace test = server_api::test;
namespace product = ::apis::lumsdk::product;
namespace auth = ::apis::lumsdk::auth;
using server_stand_in::Envelope;
using namespace std::chrono_literals;

// Members are built in the order written: the multi-account build must be in force before the
// platform and the accounts exist, and host_ needs the platform's address. SetUp stops the test if
// the platform did not start, and it resets the clock offset so that a value left by another test
// cannot carry over.
class ProductAuthRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    core::timex::SetServerTimeOffset(0ns);
  }
  server_stand_in::ServerStandIn& server() { return platform_.server(); }

  buildinfo::testing::ScopedBuildInfo build_{lumsdk::testing::MultiAccountBuild()};
  test::StandInPlatform platform_;
  test::TwoAccounts accounts_;
  testing::ScopedHost host_{platform_.ok() ? platform_.server().BaseURL() : std::string()};
};

TEST_F(ProductAuthRoutes, QueryDetailsSendsTheIdsAsOneCommaValueAndReadsTheDetails) {
  // The first product has every field plus an unknown key, "extra", which must be ignored rather
  // than fail the answer. The second leaves keys out to show their defaults.
  server().Reply("GET", "/product/v1/query-details",
                 {200, Envelope(R"({"details":[{"id":"a","name":"A","type":3,"owned":2,)"
                                R"("org_prc":100,"discnt_prc":80,"discnt_beg":1700000000,)"
                                R"("discnt_end":1800000000,"extra":"ignored"},)"
                                R"({"id":"b","name":"B","org_prc":5,"discnt_prc":5}]})")});
  product::QueryDetailsRequest req;
  req.add_ids("a");
  req.add_ids("b");
  auto got = QueryDetails(Context(), req, {WithCommonParams({"client-7"})});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(server().RequestCount(), 1u);
  const auto sent = server().Requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.path, "/product/v1/query-details");
  const std::string& q = sent.raw_query;
  EXPECT_EQ(q.rfind("X-UA=", 0), 0u) << q;
  // The text after the first '&' is everything but X-UA. The two ids form one value with an
  // encoded comma, not a repeated key.
  EXPECT_EQ(q.substr(q.find('&') + 1), "client_id=client-7&ids=a%2Cb");

  // The server's order is kept, so index 0 is "a" and index 1 is "b".
  ASSERT_EQ((*got)->details_size(), 2);
  const auto& a = (*got)->details(0);
  EXPECT_EQ(a.id(), "a");
  EXPECT_EQ(a.name(), "A");
  EXPECT_EQ(a.type(), 3);
  EXPECT_EQ(a.owned(), 2);  // passed on as it is; the game side reads "not owned"
  EXPECT_EQ(a.org_prc(), 100);
  EXPECT_EQ(a.discnt_prc(), 80);
  EXPECT_EQ(a.discnt_beg(), 1700000000);
  EXPECT_EQ(a.discnt_end(), 1800000000);
  const auto& b = (*got)->details(1);  // keys left out read as 0
  EXPECT_EQ(b.type(), 0);
  EXPECT_EQ(b.owned(), 0);
  EXPECT_EQ(b.discnt_beg(), 0);
  EXPECT_EQ(b.discnt_end(), 0);
}

TEST_F(ProductAuthRoutes, AnswersOfProductsAndScopesByShape) {
  struct Case {
    std::string name;
    std::string data;
    std::int64_t code;  // 0: read
    int details;
  };
  // Null and absent lists both read as no products. A number in quotes is not converted: one such
  // field fails the whole answer with code 8, although the envelope itself reports success. The
  // details count is compared only in rows with code 0.
  const std::vector<Case> cases = {
      {"details null", R"({"details":null})", 0, 0},
      {"details absent", R"({})", 0, 0},
      {"quoted org_prc", R"({"details":[{"id":"a","org_prc":"100"}]})", 8, 0},
      {"quoted owned", R"({"details":[{"id":"a","owned":"1"}]})", 8, 0},
      {"one", R"({"details":[{"id":"a","owned":1}]})", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().Reply("GET", "/product/v1/query-details", {200, Envelope(c.data)});
    product::QueryDetailsRequest req;
    req.add_ids("a");
    // No options are passed, so this also covers the default argument; the call works without a
    // client id.
    auto got = QueryDetails(Context(), req);
    if (c.code == 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ((*got)->details_size(), c.details);
    } else {
      // A fatal check, because got.error() below is meaningful only when the call has failed.
      ASSERT_FALSE(got);
      EXPECT_EQ(common::SdkCode(got.error()), c.code);
    }
  }

  // Each pair is the answer's data and the number of scopes expected from it; absent and null
  // lists again both count as 0.
  const std::vector<std::pair<std::string, int>> scopes = {
      {R"({})", 0}, {R"({"scopes":null})", 0}, {R"({"scopes":["user_info","friends"]})", 2}};
  for (const auto& [data, want] : scopes) {
    SCOPED_TRACE(data);
    server().Reply("GET", "/auth/v1/get-approved-scopes", {200, Envelope(data)});
    // Requests pile up over this test, including those of the product loop above, so the check is
    // for one more than before and the newest record is the one to read.
    const std::size_t before = server().RequestCount();
    auto got = GetApprovedScopes(Context(), auth::GetApprovedScopesRequest(),
                                 {WithCommonParams({"client-7"})});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)->scopes_size(), want);
    ASSERT_EQ(server().RequestCount(), before + 1);
    const auto sent = server().Requests().back();
    EXPECT_EQ(sent.path, "/auth/v1/get-approved-scopes");
    // Nothing of its own beside X-UA and client_id.
    EXPECT_EQ(sent.raw_query.substr(sent.raw_query.find('&') + 1), "client_id=client-7");
  }
}

// A wrong type here would make SendRequest refuse the call before sending, so this test points
// straight at the descriptor when the calls above fail for that reason.
TEST_F(ProductAuthRoutes, TheRoutesCarryTheirMessages) {
  EXPECT_EQ(queryDetailsMethodDesc.request_type, product::QueryDetailsRequest::descriptor());
  EXPECT_EQ(queryDetailsMethodDesc.reply_type, product::QueryDetailsResponse::descriptor());
  EXPECT_EQ(getApprovedScopesMethodDesc.request_type, auth::GetApprovedScopesRequest::descriptor());
  EXPECT_EQ(getApprovedScopesMethodDesc.reply_type, auth::GetApprovedScopesResponse::descriptor());
  EXPECT_EQ(queryDetailsMethodDesc.path, "/product/v1/query-details");
  EXPECT_EQ(getApprovedScopesMethodDesc.method, "GET");
}

}  // namespace
}  // namespace lumora::lumsdk::pcsdk_api
