// The server error record: kinds by JSON name, their HTTP statuses, and the
// record's JSON form.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "apis/error/code.pb.h"
#include "apis/error/error.pb.h"
#include "schema/codec.h"
#include "schema/server_error.h"

namespace lumora::schema {
namespace {

namespace pb = google::protobuf;
using ::testing::HasSubstr;

// One row of the expected table. The JSON name is listed apart from the value name because it
// can't be derived by lowercasing: CAPTCHA_NEEDS is "captcha.needs" and INVALID_XUA_CH is
// "invalid_xua.ch".
struct Kind {
  int number;
  const char* value_name;
  const char* json_name;
  int32_t http_status;
};

// Every server error kind, in declaration order.
// clang-format off
constexpr Kind kKinds[] = {
      {0, "SERVER_ERROR", "server_error", 500},
      {1, "INVALID_REQUEST", "invalid_request", 400},
      {2, "NOT_FOUND", "not_found", 404},
      {3, "ACCESS_DENIED", "access_denied", 401},
      {4, "FORBIDDEN", "forbidden", 403},
      {5, "RATE_LIMIT_EXCEEDED", "rate_limit_exceeded", 429},
      {6, "CLIENT_CLOSED_REQUEST", "client_closed_request", 499},
      {7, "INVALID_TIME", "invalid_time", 400},
      {8, "REPLAY_ATTACKS", "replay_attacks", 400},
      {9, "CAPTCHA_NEEDS", "captcha.needs", 400},
      {10, "CSRF_TOKEN_EXPIRED", "csrf_token_expired", 400},
      {11, "STREAM_CLOSED", "stream_closed", 410},
      {12, "DEADLINE_EXCEEDED", "deadline_exceeded", 500},
      {13, "CIRCUIT_BREAKING", "circuit_breaking", 500},
      {14, "UNIMPLEMENTED", "unimplemented", 500},
      {15, "INVALID_XUA", "invalid_xua", 400},
      {16, "INVALID_LUMCTX", "invalid_lumctx", 400},
      {17, "INVALID_XUA_CH", "invalid_xua.ch", 400},
      {18, "BUSINESS_CODE_ERROR", "business_code_error", 400},
      {1000, "INSUFFICIENT_SCOPE", "insufficient_scope", 403},
      {1001, "INSUFFICIENT_PRODUCT", "insufficient_product", 403},
      {1010, "AUTHORIZATION_PENDING", "authorization_pending", 400},
      {1011, "AUTHORIZATION_WAITING", "authorization_waiting", 400},
      {1012, "SLOW_DOWN", "slow_down", 429},
      {1020, "INVALID_GRANT", "invalid_grant", 401},
      {1021, "INVALID_GRANT_CODE", "invalid_grant_code", 400},
      {1022, "AUTHORIZATION_BLOCKED", "authorization_blocked", 400},
      {1030, "INVALID_CLIENT", "invalid_client", 400},
      {1031, "CLIENT_IN_DEVELOPMENT", "client_in_development", 400},
      {1032, "INVALID_QRCODE", "invalid_qrcode", 400},
      {1033, "COMPLIANCE_TEST_WRONG_CLIENT", "compliance_test_wrong_client", 403},
      {1034, "MUST_VERIFY_EMAIL", "must_verify_email", 403},
      {1035, "INVALID_SCOPE", "invalid_scope", 400},
      {2000, "USER_IS_DEACTIVATED", "user_is_deactivated", 403},
      {2001, "USER_CAN_NOT_BE_MERGED", "user_can_not_be_merged", 400},
      {2002, "APP_TEST_USER_IS_NOT_QUALIFIED", "app_test_user_is_not_qualified", 403},
      {2003, "ACCOUNT_CHECK_DELETE_FAILED", "account.check_delete_failed", 400},
      {2004, "REGISTER_FORBIDDEN_FOR_AGE", "register_forbidden_for_age", 400},
      {2005, "IDCARD_ALREADY_EXISTS", "idcard_already_exists", 400},
      {2006, "APP_TEST_NOT_WITHIN_DURATION", "app_test_not_within_duration", 403},
      {2007, "APP_TEST_NOT_STARTED", "app_test_not_started", 403},
      {3000, "TEEN_FORBIDDEN", "teen_forbidden", 403},
      {3001, "RESERVE_FORBIDDEN", "reserve_forbidden", 403},
      {3002, "SUNWIRE_NEED_BIND", "sunwire.need_bind", 400},
      {3003, "SUNWIRE_NEED_GAME_GRANT", "sunwire.need_game_grant", 400},
      {4000, "CLOUD_GAME_QUEUE_LIMITED", "cloud_game.queue_limited", 403},
      {4001, "CLOUD_GAME_TIME_USED_UP", "cloud_game.time_used_up", 403},
      {4002, "CLOUD_GAME_QUEUE_EXPIRED", "cloud_game.queue_expired", 403},
      {5000, "SUMMER_ACTIVITY_LESS_COIN", "summer_activity_less_coin", 403},
      {5001, "SUMMER_ACTIVITY_EMPTY_LOTTERY_POOL", "summer_activity_empty_lottery_pool", 403},
      {5002, "SUMMER_ACTIVITY_INSUFFICIENT_LOTTERY_TIMES",
       "summer_activity_insufficient_lottery_times", 403},
      {5003, "SUMMER_ACTIVITY_LOTTERY_EMPTY", "summer_activity_lottery_empty", 403},
      {6000, "ACTIVITY_PRIZE_INVENTORY_NOT_ENOUGH", "activity_prize_inventory_not_enough", 400},
      {7000, "COMMUNITY_USER_CUSTOM_EMOJI_LIMITED", "community_user_custom_emoji_limited", 400},
      {8000, "MOXLE_WEB_SOCIAL_USER_NOT_FOUND", "moxle_web_social_user_not_found", 404},
      {9000, "MCP_INVALID_CLIENT_ID", "mcp_invalid_client_id", 400},
};
// clang-format on

TEST(ServerErrorKinds, EveryKindHasItsNameJsonNameAndStatus) {
  // The table is compared with the descriptor in both directions: equal counts rule out a kind
  // missing from either side, and the loop then checks each row. A new kind in the schema
  // therefore fails here until it gets a row at the matching place in kKinds.
  const pb::EnumDescriptor* type = apis::error::Type_descriptor();
  // This has to stop the test, because the loop below uses the table's index in type->value(),
  // which must stay below value_count().
  ASSERT_EQ(type->value_count(), static_cast<int>(std::size(kKinds)));
  std::set<int> numbers;
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    const Kind& kind = kKinds[i];
    SCOPED_TRACE(kind.value_name);
    // value(i) takes the position in the declaration, not the enum number: position 19 holds
    // number 1000, as the numbers jump after 18.
    EXPECT_EQ(type->value(static_cast<int>(i))->number(), kind.number) << "declaration order";
    EXPECT_EQ(EnumValueName(*type, kind.number), kind.value_name);
    // A failed lookup becomes "<error>", which is no kind's JSON name, so it shows up as a plain
    // mismatch.
    EXPECT_EQ(EnumJsonName(*type, kind.number).value_or("<error>"), kind.json_name);
    // The way back from JSON name to number must give the same kind, so no two kinds may share a
    // JSON name.
    EXPECT_EQ(EnumFromJsonName(*type, kind.json_name), kind.number);
    EXPECT_EQ(HttpCode(kind.number), kind.http_status);
    numbers.insert(kind.number);
  }
  // The set drops duplicates, so equal sizes mean that no number occurs twice in the table.
  EXPECT_EQ(numbers.size(), std::size(kKinds));
  // Kinds travel in JSON by name. The business codes tested at the end of the file are the
  // opposite case and travel by number.
  EXPECT_FALSE(EnumWrittenByNumber(*type));
}

// The numbers are taken from the gaps and edges of the table: 19 follows the first block, 999
// precedes 1000, 1002 lies between 1001 and 1010, 9001 is past the last kind, and -1 is below the
// first.
TEST(ServerErrorKinds, NumbersThatAreNoKind) {
  const pb::EnumDescriptor& type = *apis::error::Type_descriptor();
  for (int number : {19, 999, 1002, 9001, -1}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(HttpCode(number), 500);
    // The two lookups treat an unknown number differently: the value name falls back to the
    // digits, so 19 gives "19", while the JSON name is an error.
    EXPECT_EQ(EnumValueName(type, number), std::to_string(number));
    Result<std::string> name = EnumJsonName(type, number);
    // error() is read next, so the test must stop here if the lookup succeeded.
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().message(), "invalid value " + std::to_string(number));
  }
}

// A name that is not a known JSON name reads as kind 0, SERVER_ERROR, and decoding still succeeds.
// An answer with a kind this schema doesn't know can thus still be read.
TEST(ServerErrorRecord, ReadsTheKindByItsJsonName) {
  struct Case {
    const char* json;
    int kind;
  };
  const Case cases[] = {
      {R"({"error":"captcha.needs"})", apis::error::CAPTCHA_NEEDS},
      {R"({"error":"invalid_xua.ch"})", apis::error::INVALID_XUA_CH},
      {R"({"error":"cloud_game.time_used_up"})", apis::error::CLOUD_GAME_TIME_USED_UP},
      {R"({"error":"not_found"})", apis::error::NOT_FOUND},
      // Not JSON names: the value name, a near miss, a kind added later, null.
      {R"({"error":"CAPTCHA_NEEDS"})", 0},
      {R"({"error":"invalid_xua_ch"})", 0},
      {R"({"error":"brand_new_kind"})", 0},
      {R"({"error":null})", 0},
      {R"({})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    apis::error::Error record;
    // The record starts with a kind other than 0, so the rows that expect 0 prove that decoding
    // clears the old value, even for "{}" where the key is absent.
    record.set_error(apis::error::FORBIDDEN);
    // An Error tests true when something failed, so ASSERT_FALSE here means that decoding
    // succeeded.
    ASSERT_FALSE(DecodeJson(c.json, &record));
    EXPECT_EQ(record.error(), c.kind);
  }
}

// Unlike an unknown name, a number fails the whole read, even 9, which is the number of a real
// kind (CAPTCHA_NEEDS).
TEST(ServerErrorRecord, KindGivenAsNumberFailsToRead) {
  apis::error::Error record;
  Error err = DecodeJson(R"({"code":1,"error":9})", &record);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("error"));
}

// The unknown key "extra" is skipped on reading and is gone when the record is written again.
TEST(ServerErrorRecord, FailedAnswerKeepsCodeMessageKindAndMetadata) {
  apis::error::Error record;
  ASSERT_FALSE(DecodeJson(R"({"code":450003,"msg":"save slot busy","error":"business_code_error",)"
                          R"("error_description":"","error_metadata":{"slot":"2","b":"x"},)"
                          R"("extra":{"ignored":true}})",
                          &record));
  EXPECT_EQ(record.code(), 450003);
  EXPECT_EQ(record.msg(), "save slot busy");
  EXPECT_EQ(record.error(), apis::error::BUSINESS_CODE_ERROR);
  EXPECT_EQ(record.error_metadata().at("slot"), "2");
  // The metadata goes in as "slot", "b" and comes out as "b", "slot": entries are written in key
  // order, which keeps the output the same from run to run. The empty error_description keeps its
  // key.
  EXPECT_EQ(EncodeJson(record).value_or("<error>"),
            R"({"code":450003,"msg":"save slot busy","error":"business_code_error",)"
            R"("error_description":"","error_metadata":{"b":"x","slot":"2"}})");
}

// code, msg, error and error_description keep their keys when empty, while error_metadata and
// alert are left out until they hold something.
TEST(ServerErrorRecord, WritesOnlyTheKeysThatAreNotOmittedWhenEmpty) {
  apis::error::Error record;
  // The code is written as the number behind the constant, 100001, while the kind beside it is
  // written by name.
  record.set_code(apis::error::PAYMENT_ORDER_PRODUCT_UNAVAILABLE);
  record.set_error(apis::error::INVALID_XUA_CH);
  EXPECT_EQ(EncodeJson(record).value_or("<error>"),
            R"({"code":100001,"msg":"","error":"invalid_xua.ch","error_description":""})");

  // Inside the alert the same split applies: primary and text are written even when false or
  // empty, but web_url appears just for the button that sets it. The accessor is continue_ because
  // continue is a C++ keyword; the JSON key has no underscore.
  apis::error::Alert* alert = record.mutable_alert();
  alert->set_title("Update needed");
  alert->mutable_ok()->set_primary(true);
  alert->mutable_ok()->set_text("OK");
  alert->mutable_continue_()->set_web_url("https://example.test/help");
  EXPECT_EQ(EncodeJson(record).value_or("<error>"),
            R"({"code":100001,"msg":"","error":"invalid_xua.ch","error_description":"",)"
            R"("alert":{"title":"Update needed","text":"",)"
            R"("continue":{"primary":false,"text":"","web_url":"https://example.test/help"},)"
            R"("ok":{"primary":true,"text":"OK"}}})");

  // 19 is no kind, so there is no name to write and encoding fails as a whole. Reading is the
  // lenient side: an unknown name there becomes 0.
  record.set_error(static_cast<apis::error::Type>(19));
  Result<std::string> out = EncodeJson(record);
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().message(), HasSubstr("invalid value 19"));
}

TEST(ServerErrorRecord, BusinessCodeCatalogueIsWrittenByNumber) {
  const pb::EnumDescriptor& code = *apis::error::Code_descriptor();
  EXPECT_TRUE(EnumWrittenByNumber(code));
  EXPECT_EQ(code.FindValueByNumber(100001)->name(), "PAYMENT_ORDER_PRODUCT_UNAVAILABLE");
}

}  // namespace
}  // namespace lumora::schema
