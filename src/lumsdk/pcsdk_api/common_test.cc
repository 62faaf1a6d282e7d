/*
 * Pins down the SDK's fixed number tables, its error codes, the masking of text meant for logs and
 * the conversion of protobuf values to text. The masking tests check both sides, what must vanish
 * and what must stay readable, so masking everything would fail too.
 */
#include "lumsdk/common/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/buildinfo/buildinfo.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"
#include "lumsdk/pcsdk_api/testdata/pcsdk_sample.pb.h"

namespace lumora::lumsdk::common {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(LumSdkCppRegion, ByServerAndRegion) {
  struct Case {
    const char* server;
    const char* region;
    int want;
  };
  for (const Case& c : {Case{"prod", "cn", 0}, Case{"prod", "global", 1}, Case{"staging", "cn", 2},
                        Case{"staging", "global", 3}}) {
    buildinfo::BuildInfo b = buildinfo::Compiled();
    b.server = c.server;
    b.region = c.region;
    // Lives for one loop pass, so each override ends before the next case installs its own.
    buildinfo::testing::ScopedBuildInfo scoped(b);
    EXPECT_EQ(LumSdkCppRegion(), c.want) << c.server << " " << c.region;
  }
}

TEST(RequestResultForCode, FixedTable) {
  // Codes 1, 11 and 40123 share result 7, so codes below, beside and far above the others land on
  // the same value.
  const std::vector<std::pair<std::int64_t, int>> table = {
      {2, 6}, {5, 4}, {6, 9}, {8, 5}, {9, 5}, {10, 8}, {1, 7}, {11, 7}, {40123, 7}};
  for (auto [code, want] : table) EXPECT_EQ(RequestResultForCode(code), want) << code;
}

TEST(SdkErrors, FixedValuesAndCodesOfOtherErrors) {
  EXPECT_EQ(SdkCode(UnauthorizedError), 2);
  EXPECT_EQ(SdkMessage(InternalServerError), "internal server error");
  EXPECT_EQ(SdkCode(InternalSdkError), 9);
  EXPECT_EQ(SdkCode(NetworkError), 10);
  // No error gives 0 and an ordinary error gives 8, while a wrapped SDK error keeps its own 12, so
  // the lookup must see through the wrapping.
  EXPECT_EQ(SdkCode(nullptr), 0);
  EXPECT_EQ(SdkCode(errors::New("other")), 8);
  EXPECT_EQ(SdkCode(errors::Wrap(NewSdkError(12, "scope"), "call")), 12);
}

TEST(MaskForLog, QueryKeepsNamesAndHidesUserDeviceAndOpenIds) {
  // The X-UA value is itself an encoded query (%3D is "=", %26 is "&"), so UID and VID sit one
  // level deeper than open_ids and must be masked there without losing PN.
  const std::string q = "X-UA=" + std::string("PN%3DLumMac%26UID%3Ddevice-9%26V%3D1%26VID%3D77") +
                        "&client_id=c1&open_ids=o1%2Co2&union_id=u1&access_token=t1&rank=3";
  const std::string got = MaskQueryForLog(q);
  for (const char* secret : {"device-9", "VID%3D77", "o1", "u1", "t1"}) {
    EXPECT_THAT(got, Not(HasSubstr(secret))) << got;
  }
  for (const char* kept : {"PN%3DLumMac", "client_id=c1", "rank=3", "open_ids=", "union_id="}) {
    EXPECT_THAT(got, HasSubstr(kept)) << got;
  }
}

TEST(MaskForLog, BodiesHideOpenIdsAtAnyDepthAndPersonalText) {
  // The "inner" value is a string that holds JSON, so hiding u-3 means looking inside strings. The
  // mail address and phone number stand in free text under a key that gives no hint of them.
  const std::string got = MaskBodyForLog(
      R"({"list":[{"open_id":"o-1","name":"n"}],"OpenID":"o-2","note":"x@example.com 13912345678",)"
      R"("inner":"{\"unionid\":\"u-3\"}"})");
  for (const char* secret : {"o-1", "o-2", "u-3", "x@example.com", "13912345678"}) {
    EXPECT_THAT(got, Not(HasSubstr(secret))) << got;
  }
  EXPECT_THAT(got, HasSubstr("\"name\":\"n\""));
  EXPECT_EQ(MaskBodyForLog(""), "");
  EXPECT_THAT(MaskBodyForLog("<p>mail a@b.cn</p>"), Not(HasSubstr("a@b.cn")));
}

TEST(ValueToString, FloatsWithoutExponentAndShortest) {
  EXPECT_EQ(pcsdk_api::FloatText(1e21), "1000000000000000000000");
  EXPECT_EQ(pcsdk_api::FloatText(0.1), "0.1");
  // Widening 0.1f to double keeps the float's rounding error, so the shortest text that reads back
  // as the same double needs 17 digits.
  EXPECT_EQ(pcsdk_api::FloatText(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(pcsdk_api::FloatText(-2.5), "-2.5");
  EXPECT_EQ(pcsdk_api::FloatText(1e-7), "0.0000001");
}

TEST(ValueToString, KindsOfFields) {
  lumora::pcsdk_sample::SampleRequest r;
  const auto* d = r.GetDescriptor();
  r.mutable_item()->set_name("x");
  r.add_items()->set_name("a");
  r.add_items();
  // Presence counts, not value: the unset limit gives an empty text, the limit set to 0 gives "0".
  EXPECT_EQ(pcsdk_api::ValueToString(r, d->FindFieldByName("limit")), "");
  r.set_limit(0);
  EXPECT_EQ(pcsdk_api::ValueToString(r, d->FindFieldByName("limit")), "0");
  EXPECT_EQ(pcsdk_api::ValueToString(r, d->FindFieldByName("item")), "name: \"x\"");
  // An element whose text is empty is dropped from the list.
  EXPECT_EQ(pcsdk_api::SliceToCommaString(r, d->FindFieldByName("items")), "name: \"a\"");
}

}  // namespace
}  // namespace lumora::lumsdk::common
