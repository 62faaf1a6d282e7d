/*
 * Checks the texts, lookup, codes and decoding failures of ServerError. Records are made through
 * the public builders, mostly from envelopes or raw bodies, then read back with AsServerError.
 */
#include "server_api/server_api/server_error.h"

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "core/timex/timex.h"
#include "schema/service_desc.h"
#include "testing/server_stand_in/server_stand_in.h"

namespace lumora::server_api {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const MethodDesc> Method(std::string path) {
  auto m = std::make_shared<MethodDesc>();
  m->name = "M";
  m->method = "POST";
  m->path = std::move(path);
  return m;
}

TEST(ServerErrorTest, TextsOfADecodedRefusal) {
  // The offset is process-wide, so it is reset here for the 0ns check after the decode to mean
  // that this envelope left it alone.
  core::timex::SetServerTimeOffset(0ns);
  Error err = ToErrorFromAnswer(
      Method("/a/b"), 400,
      server_stand_in::ErrorEnvelope("invalid_time", "m", 0, 0, {{"retry", "later"}}));
  const ServerError* se = AsServerError(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(err.message(), "INVALID_TIME: m");
  EXPECT_EQ(se->Format(), "API error /a/b INVALID_TIME:m");
  // Formatting and wrapping use the formatted form; the chain still finds it.
  EXPECT_EQ(fmt::format("{}", err), "API error /a/b INVALID_TIME:m");
  const Error wrapped = errors::Wrap(err, "sync games");
  // The wrapped text carries the path, so wrapping used Format and not message().
  EXPECT_EQ(wrapped.message(), "sync games: API error /a/b INVALID_TIME:m");
  EXPECT_EQ(errors::Wrapf(wrapped, "step {}", 2).message(),
            "step 2: sync games: API error /a/b INVALID_TIME:m");
  // Compares pointers: wrapping twice must still lead to the same record, not a copy.
  EXPECT_EQ(AsServerError(wrapped), se);
  EXPECT_EQ(se->UserMessage(), "m");
  EXPECT_EQ(se->metadata().at("retry"), "later");
  EXPECT_FALSE(se->cause());
  EXPECT_FALSE(se->stack()->empty());
  EXPECT_EQ(core::timex::ServerTimeOffset(), 0ns);

  // Without a method, Format drops the path and its space.
  Error local = NewAPIError(nullptr, 0, errors::New("dial failed"));
  EXPECT_EQ(local.message(), "SERVER_ERROR: dial failed");
  EXPECT_EQ(AsServerError(local)->Format(), "API error SERVER_ERROR:dial failed");
  // A number without a schema name comes back as its digits.
  EXPECT_EQ(KindName(12345), "12345");
}

TEST(ServerErrorTest, ToErrorFindsTheSameRecordThroughWrapping) {
  EXPECT_FALSE(ToError(nullptr));
  Error inner = NewAPIError(Method("/x"), 0, errors::New("boom"));
  Error wrapped = errors::Wrap(inner, "while loading");
  Error found = ToError(wrapped);
  EXPECT_EQ(found, inner);
  // With no ServerError in the chain, ToError makes a new record and keeps the plain error as
  // cause, so errors::Is still reaches it.
  Error cause = errors::New("plain");
  Error made = ToError(cause);
  ASSERT_NE(AsServerError(made), nullptr);
  EXPECT_TRUE(errors::Is(made, cause));
  EXPECT_EQ(AsServerError(made)->msg(), "plain");
  EXPECT_EQ(AsServerError(made)->status_code(), 0);
  EXPECT_FALSE(AsServerError(made)->method());
}

// Code() compares the decoded kind with kAccessDeniedKind alone, so the other kinds give 1 even
// though each answer here has status 401.
TEST(ServerErrorTest, CodeIsTwoOnlyForAccessDenied) {
  struct Case {
    const char* kind;
    api_errors::Code code;
  } cases[] = {{"access_denied", 2}, {"forbidden", 1}, {"invalid_grant", 1}, {"nope", 1}};
  for (const Case& c : cases) {
    Error err = ToErrorFromAnswer(nullptr, 401, server_stand_in::ErrorEnvelope(c.kind, "x"));
    EXPECT_EQ(AsServerError(err)->Code(), c.code) << c.kind;
  }
}

TEST(ServerErrorTest, UndecodableBodiesKeepTheStatus) {
  // The last two bodies are valid JSON that must still fail: one has text for the numeric code,
  // the other a negative now. An empty data object alone would decode to an empty msg, so the
  // non-empty check below proves that now was rejected.
  for (const char* body : {"<html>bad gateway</html>", "", "[1]", R"({"data":{"code":"x"}})",
                           R"({"now":-1,"data":{}})"}) {
    Error err = ToErrorFromAnswer(nullptr, 502, body);
    const ServerError* se = AsServerError(err);
    ASSERT_NE(se, nullptr) << body;
    EXPECT_EQ(se->status_code(), 502);
    EXPECT_EQ(se->type(), kServerErrorKind);
    EXPECT_EQ(se->business_code(), 0);
    EXPECT_FALSE(se->msg().empty()) << body;
  }
  // This envelope decodes but has no data, so the message is the fixed text from
  // ToErrorFromAnswer.
  EXPECT_EQ(AsServerError(ToErrorFromAnswer(nullptr, 400, R"({"success":false})"))->msg(),
            "unexpected end of JSON input");
}

}  // namespace
}  // namespace lumora::server_api
