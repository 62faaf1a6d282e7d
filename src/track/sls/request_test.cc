/*
 * Pins the exact text, bytes and decisions of the request helpers in `internal`: bodies,
 * compression, dates, signatures and the reading of clock errors. The tests pass fixed input
 * straight to the functions, with no client, queue or consumer task involved. The last test covers
 * the public `ShouldRetry`, which separates failures worth another attempt from final ones.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "sls/log.pb.h"
#include "track/sls/internal/request.h"
#include "track/sls/sls.h"

namespace lumora::track::sls {
namespace {

using namespace std::chrono_literals;

TEST(SLSRequest, WebTrackingBodySortsKeysAndEscapesMarkup) {
  EXPECT_EQ(internal::WebTrackingBody("S", {{{"b", "1"}, {"a", "<"}}}),
            "{\"__logs__\":[{\"a\":\"\\u003c\",\"b\":\"1\"}],\"__source__\":\"S\"}\n");
  // An empty source leaves out `__source__` altogether, while an empty list still yields the
  // `__logs__` array.
  EXPECT_EQ(internal::WebTrackingBody("", {{{"x", "a>&b"}}}),
            "{\"__logs__\":[{\"x\":\"a\\u003e\\u0026b\"}]}\n");
  EXPECT_EQ(internal::WebTrackingBody("", {}), "{\"__logs__\":[]}\n");
}

TEST(SLSRequest, LogGroupContentsAreOrderedByKeyAndSourceIsAlwaysSet) {
  Fields f;
  f["zeta"] = "1";
  f["alpha"] = "2";
  f["Mid"] = "3";
  std::string bytes = internal::EncodeLogGroup("", {f}, {1700000000});
  ::sls::LogGroup g;
  ASSERT_TRUE(g.ParseFromString(bytes));
  // An empty source is still written as a present field, unlike in the web-tracking body, where it
  // is left out.
  EXPECT_TRUE(g.has_source());
  EXPECT_EQ(g.source(), "");
  EXPECT_FALSE(g.has_topic());
  ASSERT_EQ(g.logs_size(), 1);
  EXPECT_EQ(g.logs(0).time(), 1700000000u);
  ASSERT_EQ(g.logs(0).contents_size(), 3);
  // Keys compare byte by byte, so the capital M (0x4D) sorts ahead of the small a (0x61).
  EXPECT_EQ(g.logs(0).contents(0).key(), "Mid");
  EXPECT_EQ(g.logs(0).contents(1).key(), "alpha");
  EXPECT_EQ(g.logs(0).contents(2).key(), "zeta");
}

TEST(SLSRequest, CompressionOnlyWhenSmaller) {
  internal::Body small = internal::CompressBody("abc");
  EXPECT_FALSE(small.lz4);
  EXPECT_EQ(small.bytes, "abc");
  // The length before compression is reported in both outcomes: 3 here, 5000 below.
  EXPECT_EQ(small.raw_size, 3u);
  std::string big(5000, 'x');
  internal::Body c = internal::CompressBody(big);
  EXPECT_TRUE(c.lz4);
  EXPECT_LT(c.bytes.size(), big.size());
  EXPECT_EQ(c.raw_size, 5000u);
  EXPECT_FALSE(internal::CompressBody("").lz4);
}

TEST(SLSRequest, HTTPDateForm) {
  // The 400 ms must vanish from the result, since the format ends at whole seconds.
  const auto t = std::chrono::sys_days(std::chrono::year(2026) / 1 / 5) + 9h + 7min + 3s + 400ms;
  EXPECT_EQ(internal::HTTPDate(t), "Mon, 05 Jan 2026 09:07:03 GMT");
}

TEST(SLSRequest, SignatureTextAndMissingDate) {
  server_api::http::Headers h;
  h.Set("Content-Type", "application/x-protobuf");
  h.Set("x-log-bodyrawsize", "10");
  h.Set("x-log-apiversion", "0.6.0");
  // The signed text below needs this name in lower case and the value without its outer spaces.
  h.Set("X-Acs-Security-Token", " tok ");
  h.Set("Date", "Mon, 05 Jan 2026 09:07:03 GMT");
  // An Error is true on failure, so false means signed. Signing itself adds the method header and
  // the Content-MD5 that are read back next.
  ASSERT_FALSE(internal::SignRequest(h, "POST", "/logstores/s", "body", {"id", "secret", "tok"}));
  EXPECT_EQ(h.Get("x-log-signaturemethod"), "hmac-sha1");
  EXPECT_EQ(h.Get("Content-MD5"), "841A2D689AD86BD1611447453C22C6FC");
  EXPECT_EQ(internal::StringToSign(h, "POST", "/logstores/s"),
            "POST\n841A2D689AD86BD1611447453C22C6FC\napplication/x-protobuf\n"
            "Mon, 05 Jan 2026 09:07:03 GMT\nx-acs-security-token:tok\nx-log-apiversion:0.6.0\n"
            "x-log-bodyrawsize:10\nx-log-signaturemethod:hmac-sha1\n/logstores/s");
  EXPECT_EQ(h.Get("Authorization").rfind("LOG id:", 0), 0u);

  // The date is part of the signed text, so signing without one fails.
  server_api::http::Headers no_date;
  Error err = internal::SignRequest(no_date, "POST", "/logstores/s", "", {"id", "secret", ""});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Can't find 'Date' header");
}

TEST(SLSRequest, ClockErrorNeedsStatusTimeAndCode) {
  const std::string skewed = R"({"errorCode":"RequestTimeTooSkewed"})";
  EXPECT_EQ(internal::ClockErrorTime(403, "1700000000", skewed), 1700000000);
  EXPECT_EQ(internal::ClockErrorTime(400, "5", R"({"errorCode":"RequestTimeExpired"})"), 5);
  EXPECT_FALSE(internal::ClockErrorTime(401, "1700000000", skewed));
  EXPECT_FALSE(internal::ClockErrorTime(403, "", skewed));
  // Zero and trailing letters give no result, even with a matching status and code.
  EXPECT_FALSE(internal::ClockErrorTime(403, "0", skewed));
  EXPECT_FALSE(internal::ClockErrorTime(403, "12x", skewed));
  EXPECT_FALSE(internal::ClockErrorTime(400, "1700000000", R"({"errorCode":"PostBodyInvalid"})"));
  EXPECT_FALSE(internal::ClockErrorTime(400, "1700000000", "not json"));
}

TEST(SLSRequest, RetryClassification) {
  auto status = [](int s) { return Error(std::make_shared<ResponseError>(s, "r")); };
  EXPECT_TRUE(ShouldRetry(status(429)));
  EXPECT_TRUE(ShouldRetry(status(503)));
  EXPECT_TRUE(ShouldRetry(status(500)));
  EXPECT_TRUE(ShouldRetry(status(408)));
  EXPECT_FALSE(ShouldRetry(status(400)));
  EXPECT_FALSE(ShouldRetry(status(401)));
  EXPECT_FALSE(ShouldRetry(status(404)));
  EXPECT_FALSE(ShouldRetry(ErrConfigIncomplete));
  // Wrapping must not hide the sentinel, or incomplete credentials would be retried in vain.
  EXPECT_FALSE(ShouldRetry(errors::Wrap(ErrCredentialsIncomplete, "x")));
  EXPECT_TRUE(ShouldRetry(errors::New("request failed: connection refused")));
  EXPECT_EQ(status(503).message(), "non-2xx status: 503, reqId=r");
}

}  // namespace
}  // namespace lumora::track::sls
