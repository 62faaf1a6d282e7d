/*
 * Runs `DownloadIcon` against a local plain-HTTP server and checks three things: the bytes or
 * error returned, the requests the server counted and the log records written. The fixture swaps
 * the global log output for a capture writer and puts the old one back afterwards. The retry cases
 * hinge on answers that carry plain PNG bytes under a gzip label, and on whether the handler
 * changes that label once identity is asked for.
 */
#include "records/game_shortcut/game_shortcut.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "records/jsontime/jsontime.h"
#include "server_api/http/http.h"
#include "testing/log_capture/log_capture.h"
#include "testing/server_stand_in/server_stand_in.h"

namespace lumora::records::game_shortcut {
namespace {

using server_stand_in::Answer;
using server_stand_in::RecordedRequest;
using server_stand_in::ServerStandIn;

// Collects the records of the logger "shortcut_icon" with their fields.
using Capture = log_capture::CaptureWriter;

// The first bytes of a PNG file and a little more.
std::string Png() {
  // The explicit length of 29 is needed because the data holds zero bytes; built from the bare
  // literal, the string would end after the eight signature bytes.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
  png += std::string(200, 'x');
  return png;
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window size of 15 makes zlib write a gzip header and trailer instead of its
  // own.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH must reach
  // the end of the stream; the surplus is cut off afterwards by `total_out`.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The body is plain PNG whatever `encoding` claims, and an empty `encoding` leaves the header out.
// The two EO headers carry fixed values that the log checks look for.
Answer PngAnswer(std::string encoding) {
  Answer a(200, Png(), "image/png");
  if (!encoding.empty()) a.headers.emplace_back("Content-Encoding", std::move(encoding));
  a.headers.emplace_back("EO-LOG-UUID", "uuid-1");
  a.headers.emplace_back("EO-Cache-Status", "HIT");
  return a;
}

// A missing key or another stored type marks the test as failed but yields T{}, so the checks
// after it still run. T must be the exact type stored: the status is read as std::int64_t because
// `DownloadIcon` casts it to that.
template <typename T>
T Field(const logging::Log& r, const std::string& key) {
  auto it = r.fields.find(key);
  EXPECT_NE(it, r.fields.end()) << key;
  if (it == r.fields.end()) return T{};
  const T* v = std::get_if<T>(&it->second);
  EXPECT_NE(v, nullptr) << key;
  return v ? *v : T{};
}

class GameShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ServerStandIn::Start(ServerStandIn::Options{.tls = false});
    ASSERT_NE(server_, nullptr);
    // The old output has to be fetched before it is replaced, or `TearDown` would have nothing to
    // restore.
    previous_ = logging::Global().Output();
    capture_ = std::make_shared<Capture>("shortcut_icon");
    logging::Global().SetOutput(capture_);
  }
  void TearDown() override {
    logging::Global().SetOutput(previous_);
    server_->Stop();
  }
  std::string URL(const std::string& path) { return server_->BaseURL() + path; }

  std::unique_ptr<ServerStandIn> server_;
  std::shared_ptr<logging::Writer> previous_;
  std::shared_ptr<Capture> capture_;
  Context ctx_;
};

// The first body begins with 0x89 where gzip requires 0x1f, so decoding fails on the header itself
// and the identity request follows.
TEST_F(GameShortcutTest, PngLabelledAsGzipIsFetchedAgainAsIdentity) {
  server_->Handle("GET", "/icons/game.png", [](const RecordedRequest& r) {
    // Labelled gzip whatever was asked for, unless identity was asked for.
    return PngAnswer(r.Header("Accept-Encoding") == "identity" ? "" : "gzip");
  });
  const auto before = std::chrono::system_clock::now();
  // The query is part of the request but must not show up in the logged path checked below.
  Result<std::string> got = DownloadIcon(ctx_, URL("/icons/game.png?v=1"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Png());

  std::vector<RecordedRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].Header("Accept-Encoding"), "identity");
  EXPECT_NE(requests[0].Header("Accept-Encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(requests[1].Header("Accept-Encoding"), "identity");

  std::vector<logging::Log> logs = capture_->Records();
  ASSERT_EQ(logs.size(), 1u);
  const logging::Log& r = logs[0];
  EXPECT_EQ(r.level, logging::Level::kInfo);
  EXPECT_EQ(r.message, "retried icon download after invalid gzip header");
  EXPECT_TRUE(Field<bool>(r, "retry_succeeded"));
  EXPECT_EQ(Field<std::string>(r, "eo_log_uuid"), "uuid-1");
  EXPECT_EQ(Field<std::string>(r, "eo_cache_status"), "HIT");
  EXPECT_EQ(Field<std::int64_t>(r, "status_code"), 200);
  EXPECT_EQ(Field<std::string>(r, "host"), "127.0.0.1");
  EXPECT_EQ(Field<std::string>(r, "path"), "/icons/game.png");
  auto failed_at = jsontime::Parse(Field<std::string>(r, "first_failed_at"));
  ASSERT_TRUE(failed_at);
  // Cutting `before` down to whole seconds leaves slack for any precision lost on the way through
  // text.
  EXPECT_GE(*failed_at, std::chrono::time_point_cast<std::chrono::seconds>(before));
}

// The fixed reply labels both answers gzip. The second one arrives with status 200 and is refused
// for its label alone, and the record must then say that the retry failed.
TEST_F(GameShortcutTest, IdentityRequestAnsweredStillEncodedFails) {
  server_->Reply("GET", "/icon.png", PngAnswer("gzip"));
  Result<std::string> got = DownloadIcon(ctx_, URL("/icon.png"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrStillEncoded));
  EXPECT_EQ(got.error().message(), "icon response is still encoded after requesting identity");
  EXPECT_EQ(server_->RequestCount(), 2u);
  std::vector<logging::Log> logs = capture_->Records();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_FALSE(Field<bool>(logs[0], "retry_succeeded"));
}

TEST_F(GameShortcutTest, IdentityAnswerLabelledIdentityIsAccepted) {
  server_->Handle("GET", "/icon.png", [](const RecordedRequest& r) {
    // The spaces and the capital letter must not matter, since the label is trimmed and compared
    // without regard to case.
    return PngAnswer(r.Header("Accept-Encoding") == "identity" ? " Identity " : "gzip");
  });
  Result<std::string> got = DownloadIcon(ctx_, URL("/icon.png"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Png());
}

// A 404 counts as answered, but its error is not the gzip one. The log stays empty because a
// record is written only after a second attempt.
TEST_F(GameShortcutTest, NotFoundFailsWithoutASecondAttempt) {
  server_->Reply("GET", "/missing.png", Answer(404, "no", "text/plain"));
  Result<std::string> got = DownloadIcon(ctx_, URL("/missing.png"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "download icon failed: 404");
  EXPECT_EQ(server_->RequestCount(), 1u);
  EXPECT_TRUE(capture_->Records().empty());
}

// Here label and body agree, so the client hands over decoded bytes and the result equals the PNG,
// not its compressed form.
TEST_F(GameShortcutTest, RealGzipBodyIsDecodedInOneRequest) {
  Answer a(200, Gzip(Png()), "image/png");
  a.headers.emplace_back("Content-Encoding", "gzip");
  server_->Reply("GET", "/icon.png", a);
  Result<std::string> got = DownloadIcon(ctx_, URL("/icon.png"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Png());
  EXPECT_EQ(server_->RequestCount(), 1u);
  EXPECT_TRUE(capture_->Records().empty());
}

// The ten bytes form a complete gzip header. The first 0xff after it then selects deflate's
// reserved block type 3, so decoding fails past the header with a different error, and asking
// again is not called for.
TEST_F(GameShortcutTest, DamageAfterAValidGzipHeaderIsNoReasonToRetry) {
  Answer a(200,
           std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + std::string(64, '\xff'),
           "image/png");
  a.headers.emplace_back("Content-Encoding", "gzip");
  server_->Reply("GET", "/icon.png", a);
  Result<std::string> got = DownloadIcon(ctx_, URL("/icon.png"));
  ASSERT_FALSE(got);
  EXPECT_FALSE(errors::Is(got.error(), server_api::http::ErrInvalidGzipHeader))
      << got.error().message();
  EXPECT_EQ(server_->RequestCount(), 1u);
  EXPECT_TRUE(capture_->Records().empty());
}

TEST_F(GameShortcutTest, OnlyHttpAndHttpsAddressesAreFetched) {
  for (const std::string& url :
       {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"), std::string(""),
        std::string("icon.png"), std::string("http:///icon.png"),
        std::string("javascript:alert(1)")}) {
    Result<std::string> got = DownloadIcon(ctx_, url);
    ASSERT_FALSE(got) << url;
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidIconURL)) << url << ": " << got.error().message();
  }
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(GameShortcutTest, OversizedIconsAreRefused) {
  // Declared too large.
  server_->Reply("GET", "/big.png", Answer(200, std::string(kMaxIconBytes + 1, 'x'), "image/png"));
  Result<std::string> got = DownloadIcon(ctx_, URL("/big.png"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrIconTooLarge)) << got.error().message();

  // No length declared: cut off while reading.
  Answer chunked(200, "", "image/png");
  // Ten chunks of 1 MiB fill the cap exactly without passing it; data from the eleventh is what
  // makes `ReadCapped` fail.
  chunked.chunks.assign(11, std::string(std::size_t{1} << 20, 'y'));
  server_->Reply("GET", "/chunked.png", chunked);
  got = DownloadIcon(ctx_, URL("/chunked.png"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrIconTooLarge)) << got.error().message();

  // Exactly the limit is fine.
  server_->Reply("GET", "/edge.png", Answer(200, std::string(kMaxIconBytes, 'z'), "image/png"));
  // Both size checks use a strict comparison, so 10485760 bytes pass the declared length and the
  // running count alike.
  got = DownloadIcon(ctx_, URL("/edge.png"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), kMaxIconBytes);
}

// The address is taken while the server runs, and stopping it leaves nobody to answer there. The
// attempt therefore ends unanswered, which rules out a retry and its log record. `TearDown` stops
// the server a second time.
TEST_F(GameShortcutTest, TransportErrorIsReturned) {
  const std::string url = URL("/icon.png");
  server_->Stop();
  Result<std::string> got = DownloadIcon(ctx_, url);
  ASSERT_FALSE(got);
  EXPECT_TRUE(capture_->Records().empty());
}

}  // namespace
}  // namespace lumora::records::game_shortcut
