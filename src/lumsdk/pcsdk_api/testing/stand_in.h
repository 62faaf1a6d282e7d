// Test-only: the SDK server API at testing/server_stand_in for the pipeline's
// tests. A multi-account build (region cn, product lumpc) with alice (42,
// active) and bob (43) signed in, the stand-in as the origin of the calls.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lumsdk/lumsdk/testing/accounts.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"
#include "server_api/server_api/test_support.h"

namespace lumora::lumsdk::pcsdk_api::testing {

class StandInApi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform_.ok()); }

  server_stand_in::ServerStandIn& server() { return platform_.server(); }

  // The raw query without its X-UA pair (the first one).
  static std::string QueryAfterXUA(const server_stand_in::RecordedRequest& got) {
    EXPECT_EQ(got.raw_query.rfind("X-UA=", 0), 0u) << got.raw_query;
    auto amp = got.raw_query.find('&');
    return amp == std::string::npos ? std::string() : got.raw_query.substr(amp + 1);
  }

  buildinfo::testing::ScopedBuildInfo build_{lumsdk::testing::MultiAccountBuild()};
  server_api::test::StandInPlatform platform_;
  server_api::test::TwoAccounts accounts_;
  ScopedHost host_{platform_.ok() ? platform_.server().BaseURL() : std::string()};
};

}  // namespace lumora::lumsdk::pcsdk_api::testing
