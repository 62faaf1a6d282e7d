/*
 * Runs the download client against a local HTTP server that serves files from a temporary folder,
 * then checks both what the caller gets back and which requests the server recorded. The fixture
 * gives a test its own folder and server; tests put files under "srv", set faults on the server,
 * run a download and compare the results with the request log. Faults and logs live in the server,
 * so loops over several cases reset them between rounds. The retry unit, the metrics, the handle
 * counter and the download pool are shared by the whole process, so tests restore them or measure
 * differences.
 */
#include "composer/downloader/downloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "composer/download_strategy/download_strategy.h"
#include "composer/dyconc/dyconc.h"
#include "composer/metrics/metrics.h"
#include "core/api_errors/api_errors.h"
#include "core/curlx/curlx.h"
#include "core/digest/digest.h"
#include "core/randx/randx.h"
#include "testing/content_server/content_server.h"
#include "testing/server_stand_in/server_stand_in.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::composer::downloader {
namespace {

namespace fs = std::filesystem;
using content_server::ContentServer;

// Gives the raw digest, not hex, because a chunk id is the 32 bytes themselves.
std::string Sha(std::string_view d) { return core::digest::Sha256(d); }
// The seed fixes the bytes: the same seed and length give the same content on every run, and tests
// use different seeds to get two versions of one file. The low byte of each draw is kept.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}
using lumora::subprocess::ReadFile;
using lumora::subprocess::WriteFile;

// The fields are public so that a test can announce a size that differs from the body really
// served.
struct Chunk final : ChunkTask {
  std::string id;
  std::uint64_t size = 0;
  std::string ChunkID() const override { return id; }
  std::uint64_t CompressedSize() const override { return size; }
  const pb::File* File() const override { return nullptr; }
};

struct Counter final : Progress {
  // Atomic because chunks are transferred in parallel and may report from several threads.
  std::atomic<std::uint64_t> n{0};
  void AddProcessed(std::uint64_t k) override { n += k; }
};

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random suffix keep test processes that run side by side out of each
    // other's folders.
    root_ = fs::temp_directory_path() /
            ("lumora-dl-" + std::to_string(::getpid()) + "-" + core::randx::String(6));
    fs::create_directories(root_ / "srv");
    server_ = ContentServer::Start((root_ / "srv").string());
    // A fatal failure in SetUp makes gtest skip the test body, so tests use server_ without
    // checking it.
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    // The server goes first, so that nothing is still serving from the folder while it is removed.
    server_.reset();
    std::error_code ec;
    // The error_code overload does not throw, so a failed removal does not fail the test.
    fs::remove_all(root_, ec);
  }
  // A served chunk envelope and its task.
  std::shared_ptr<Chunk> AddChunk(std::string body) {
    auto c = std::make_shared<Chunk>();
    c->id = Sha(body);
    c->size = body.size();
    // The file is named by the id in base64url, the same form the client puts after "/chunk/" in
    // the URL.
    WriteFile(root_ / "srv" / "chunk" / core::randx::Base64URL(c->id), body);
    return c;
  }
  fs::path root_;
  std::unique_ptr<ContentServer> server_;
};

// Uses the real retry unit, so this test takes about 15 s: the waits are 0 + 1 + 2 + 3 + 4 + 5.
TEST_F(DownloaderTest, ServerErrorIsRetriedSevenTimesWithGrowingWaits) {
  auto chunk = AddChunk("envelope bytes");
  server_->SetStatus("/chunk/", 503);
  auto dl = New(server_->BaseURL(), "");
  auto start = std::chrono::steady_clock::now();
  Result<std::string> got = dl->DownloadChunk(Context::Background(), *chunk, nullptr);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrHTTPStatus)) << got.error().message();
  // Seven attempts are one first try plus the default of six retries; the error returned is that
  // of the last one.
  EXPECT_NE(got.error().message().find("download attempt 7 failed"), std::string::npos);
  EXPECT_NE(
      got.error().message().find("failed to download /chunk/" + core::randx::Base64URL(chunk->id)),
      std::string::npos)
      << got.error().message();
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 7u);
  // Waits of at least 0, 1, 2, 3, 4, 5 s between the attempts (a loaded
  // machine only adds to them).
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    auto gap = reqs[i].received - reqs[i - 1].received;
    // Gap 1 lies between the first two requests and may be 0 s; gap 6, the last, must be about 5
    // s.
    double want = static_cast<double>(i - 1);
    double secs = std::chrono::duration<double>(gap).count();
    // The tenth of a second allows for the gaps being taken from arrival times at the server, not
    // from the client's own clock.
    EXPECT_GE(secs, want - 0.1) << "gap " << i;
  }
  // One second below the 15 s sum of the waits, as slack.
  EXPECT_GE(elapsed, std::chrono::seconds(14));
}

TEST_F(DownloaderTest, NotFoundIsOneAttempt) {
  std::string body;
  Error err =
      Download(Context::Background(), server_->BaseURL() + "/nothing", [&](std::string_view b) {
        // Copies the bytes, so the view need not outlive the call.
        body = b;
        return Error();
      });
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrNotFound));
  // The exact text also shows that a first attempt's error carries no "download attempt N failed"
  // prefix.
  EXPECT_EQ(err.message(), "resource not found: 404 Not Found");
  EXPECT_EQ(server_->Count("GET", "/nothing"), 1u);
}

TEST_F(DownloaderTest, AnUntrustedCertificateIsAFailedRequestOfTheTLSKind) {
  // Both downloads below fail on every attempt; with a 1 ms unit their waits add up to about 15 ms
  // each instead of 15 s. The setting holds for the whole process.
  testing::SetRetryUnit(std::chrono::milliseconds(1));
  auto tls = server_stand_in::ServerStandIn::Start();
  ASSERT_NE(tls, nullptr);
  tls->Reply("GET", "/f", server_stand_in::Answer(200, "body", "application/octet-stream"));
  // The stand-in's CA is not among this client's roots; a closed port fails
  // before any handshake.
  const int closed = tls->Port();
  Error untrusted = Download(Context::Background(), tls->BaseURL() + "/f",
                             [](std::string_view) { return Error(); });
  // Stopping the server frees the port, so the next connection to it is refused.
  tls.reset();
  Error refused =
      Download(Context::Background(), "https://127.0.0.1:" + std::to_string(closed) + "/f",
               [](std::string_view) { return Error(); });
  // Restored before the first ASSERT, since a failing ASSERT leaves the function at once and would
  // pass the short waits on to later tests.
  testing::SetRetryUnit(std::chrono::nanoseconds(0));

  ASSERT_TRUE(untrusted);
  EXPECT_TRUE(errors::Is(untrusted, ErrTLSFailed)) << untrusted.message();
  // What the engine's callers see is unchanged: a failed request, its code.
  EXPECT_TRUE(errors::Is(untrusted, ErrRequestFailed));
  EXPECT_EQ(core::api_errors::GetCode(untrusted), core::api_errors::kCodeRequestFailed);
  EXPECT_NE(untrusted.message().find("request failed: SSL certificate problem"), std::string::npos)
      << untrusted.message();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(errors::Is(refused, ErrRequestFailed)) << refused.message();
  // This is what separates the two failures: both are ErrRequestFailed, but only a handshake that
  // itself failed adds the TLS kind.
  EXPECT_FALSE(errors::Is(refused, ErrTLSFailed));
}

TEST_F(DownloaderTest, TheMetricsCountWhatIsSentAndReceived) {
  WriteFile(root_ / "srv" / "file", "0123456789");
  metrics::Collector& m = metrics::Global();
  m.Collect();  // takes what came before
  std::string body;
  ASSERT_FALSE(
      Download(Context::Background(), server_->BaseURL() + "/file", [&](std::string_view b) {
        body = b;
        return Error();
      }));
  EXPECT_EQ(body, "0123456789");
  // Closes the interval that began at the first Collect, so the newest data point covers the
  // download.
  m.Collect();
  std::optional<metrics::DataPoint> p = m.LatestDataPoint();
  ASSERT_TRUE(p);
  // The values are rates and depend on the time between the two collections, so only their being
  // above zero can be checked.
  EXPECT_GT(p->network_send_speed_bps, 0u);
  EXPECT_GT(p->network_receive_speed_bps, 0u);
}

TEST_F(DownloaderTest, ChunkDigestMismatch) {
  struct Case {
    // How many chunk answers the server spoils. With 1, the second fetch is good; with 5, the
    // second is spoiled as well and the call gives up, leaving faults unused.
    int corrupt;
    bool ok;
  } cases[] = {{1, true}, {5, false}};
  for (const auto& c : cases) {
    // Drops the faults and requests of the round before; otherwise the request count of 2 would
    // include them.
    server_->ClearFaults();
    server_->ClearRequests();
    auto chunk = AddChunk(RandomBytes(5000, static_cast<unsigned>(c.corrupt)));
    server_->CorruptBodies("/chunk/", c.corrupt);
    Counter progress;
    auto dl = New(server_->BaseURL(), "");
    Result<std::string> got = dl->DownloadChunk(Context::Background(), *chunk, &progress);
    EXPECT_EQ(server_->Count("GET", "/chunk/"), 2u);
    // Two bodies of 5000 bytes arrive, yet progress must show 5000 and not 10000, or a caller's
    // progress would run past its total.
    EXPECT_EQ(progress.n.load(), chunk->size);  // reported once
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(Sha(*got), chunk->id);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), ErrChunkChecksum)) << got.error().message();
    }
  }
}

TEST_F(DownloaderTest, OverlongChunkBodyFailsTheDigest) {
  auto chunk = AddChunk("0123456789");
  // The id is the digest of all ten bytes, so the body itself is right; it is the announced size
  // of 9 that makes the check fail.
  chunk->size = 9;  // the served body is one byte longer than announced
  auto dl = New(server_->BaseURL(), "");
  Result<std::string> got = dl->DownloadChunk(Context::Background(), *chunk, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrChunkChecksum));
}

TEST_F(DownloaderTest, ChunksStreamThroughTheQueueWithTheQuery) {
  auto a = AddChunk("first chunk");
  auto b = AddChunk("second chunk");
  auto dl = New(server_->BaseURL(), "token=abc&x=1");
  // Room for both tasks, so the sends below do not wait although nobody reads yet.
  auto tasks = std::make_shared<ctxx::Chan<ChunkTaskPtr>>(4);
  ASSERT_FALSE(tasks->Send(Context::Background(), a));
  ASSERT_FALSE(tasks->Send(Context::Background(), b));
  // Without this the workers would go on waiting for tasks, the result queue would not close and
  // the loop below would not end.
  tasks->Close();
  auto results = dl->DownloadChunks(Context::Background(), tasks, nullptr);
  int n = 0;
  while (auto r = results->Receive(Context::Background())) {
    ASSERT_FALSE(r->err) << r->err.message();
    // Results may come in any order, so each body is checked against the task it came with and not
    // by position.
    EXPECT_EQ(Sha(r->content), std::static_pointer_cast<const Chunk>(r->task)->id);
    ++n;
  }
  EXPECT_EQ(n, 2);
  for (const auto& r : server_->Requests()) {
    EXPECT_EQ(r.raw_query, "token=abc&x=1");
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(r.Header("User-Agent").rfind("lumora-composer/v", 0), 0u);
  }
  EXPECT_EQ(dl->URL("/chunk/x"), server_->BaseURL() + "/chunk/x?token=abc&x=1");
  // With an empty query the "?" is left out too.
  EXPECT_EQ(New("http://h", "")->URL("/chunk/x"), "http://h/chunk/x");
}

TEST_F(DownloaderTest, ManyChunksReuseAsManyHandlesAsRunAtOnce) {
  // Bodies from a few bytes to several receive buffers, each checked against
  // its id as it arrives.
  std::vector<std::shared_ptr<Chunk>> chunks;
  for (int i = 0; i < 240; ++i) {
    // Sizes run from 1 byte (i = 0) to 695536 bytes (i = 239: 1 + 7 * 99328 + 239), which takes at
    // least three 256 KiB receives. Adding i makes every size different.
    const std::size_t size = 1 + static_cast<std::size_t>(i % 8) * 97 * 1024 + i;
    chunks.push_back(AddChunk(RandomBytes(size, static_cast<unsigned>(i + 100))));
  }
  auto dl = New(server_->BaseURL(), "");
  auto tasks = std::make_shared<ctxx::Chan<ChunkTaskPtr>>(chunks.size());
  for (const auto& c : chunks) ASSERT_FALSE(tasks->Send(Context::Background(), c));
  tasks->Close();
  // The pool's limit can move while the chunks run, so it is read before and after and the larger
  // value is the bound.
  const std::int32_t pool_before = download_strategy::Pool().Max();
  // The counter covers the whole process, so only its growth during this test counts.
  const std::uint64_t before = core::curlx::EasyHandlesCreated();
  Counter progress;
  auto results = dl->DownloadChunks(Context::Background(), tasks, &progress);
  std::size_t n = 0;
  std::uint64_t bytes = 0;
  while (auto r = results->Receive(Context::Background())) {
    ASSERT_FALSE(r->err) << r->err.message();
    const auto& task = std::static_pointer_cast<const Chunk>(r->task);
    EXPECT_EQ(r->content.size(), task->size);
    EXPECT_EQ(Sha(r->content), task->id);
    bytes += task->size;
    ++n;
  }
  EXPECT_EQ(n, chunks.size());
  EXPECT_EQ(progress.n.load(), bytes);
  // One request per chunk: none was fetched a second time.
  EXPECT_EQ(server_->Count("GET", "/chunk/"), chunks.size());
  // Handles are kept between transfers: no more are made than transfers run
  // at once, which the download pool bounds.
  const std::uint64_t made = core::curlx::EasyHandlesCreated() - before;
  const std::int32_t pool = std::max(pool_before, download_strategy::Pool().Max());
  EXPECT_LE(made, static_cast<std::uint64_t>(pool));
}

TEST_F(DownloaderTest, ManifestFailureIsWrappedWithItsPath) {
  auto dl = New(server_->BaseURL(), "");
  // Nothing is served at this path, so the server answers 404, which is not retried.
  auto got = dl->DownloadManifest(Context::Background(), "m1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrNotFound));
  EXPECT_EQ(got.error().message(),
            "failed to download manifest m1: failed to download /manifest/m1: "
            "resource not found: 404 Not Found");
  auto p = dl->DownloadPatchManifest(Context::Background(), "a", "b");
  ASSERT_FALSE(p);
  EXPECT_EQ(server_->Count("GET", "/patch_manifest/a_b"), 1u);
  // An empty host is refused before a path is built, so this message has no "failed to download
  // /manifest/m" part.
  EXPECT_EQ(New("", "")->DownloadManifest(Context::Background(), "m").error().message(),
            "failed to download manifest m: host is nil");
}

constexpr std::size_t kMiB = 1024 * 1024;

TEST_F(DownloaderTest, ResumesFromTheLastWholeBlock) {
  std::string content = RandomBytes(8 * kMiB, 7);
  WriteFile(root_ / "srv" / "big.bin", content);
  fs::path dest = root_ / "out" / "big.bin";
  // 5 MiB is two whole 2 MiB blocks and half of a third. The half is dropped, so the download goes
  // on at 4 MiB, byte 4194304.
  WriteFile(dest, content.substr(0, 5 * kMiB));
  // The first run saw the same remote version.
  WriteFile(dest.string() + ".validator", server_->ETagOf("/big.bin"));
  auto res = DownloadFileWithOptions(Context::Background(), server_->BaseURL() + "/big.bin",
                                     dest.string(), std::chrono::seconds(5));
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_TRUE((*res)->Wait());
  ASSERT_FALSE((*res)->Err()) << (*res)->Err().message();
  EXPECT_EQ((*res)->Total(), 8 * kMiB);
  // Counts the 4 MiB kept from the first run as well as the 4 MiB fetched now.
  EXPECT_EQ((*res)->Processed(), 8 * kMiB);
  std::vector<std::string> ranges;
  for (const auto& r : server_->Requests()) {
    // The log also holds the HEAD probe, which has no range.
    if (r.method == "GET") ranges.push_back(r.Header("Range"));
    if (r.method == "GET") {
      EXPECT_EQ(r.Header("If-Range"), server_->ETagOf("/big.bin"));
    }
  }
  // The pieces are fetched in parallel and may reach the server in either order.
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=4194304-6291455", "bytes=6291456-8388607"}));
  EXPECT_TRUE(ReadFile(dest) == content);
  // The validator only serves to resume a partial file, so it is removed once the file is
  // complete.
  EXPECT_FALSE(fs::exists(dest.string() + ".validator"));

  // A complete file sends no GET.
  server_->ClearRequests();
  res = DownloadFileWithOptions(Context::Background(), server_->BaseURL() + "/big.bin",
                                dest.string(), std::chrono::seconds(0));
  ASSERT_TRUE(res);
  // Checked without Wait: the result must already be done when the call returns.
  EXPECT_TRUE((*res)->IsDone());
  EXPECT_EQ((*res)->Processed(), (*res)->Total());
  // The path is matched as a prefix, so "/" counts GETs of any file.
  EXPECT_EQ(server_->Count("GET", "/"), 0u);
}

TEST_F(DownloaderTest, PartialFileOfAnotherVersionStartsOver) {
  std::string content = RandomBytes(3 * kMiB, 8);
  WriteFile(root_ / "srv" / "f.bin", content);
  fs::path dest = root_ / "out" / "f.bin";
  WriteFile(dest, RandomBytes(2 * kMiB + 10, 9));  // bytes of an older version
  // The quotes belong to the ETag. It differs from the server's, so the 2 MiB block on disk must
  // not be kept; resuming from it would need one GET instead of two.
  WriteFile(dest.string() + ".validator", "\"old-version\"");
  auto res = DownloadFileWithOptions(Context::Background(), server_->BaseURL() + "/f.bin",
                                     dest.string(), std::chrono::seconds(5));
  ASSERT_TRUE(res);
  ASSERT_TRUE((*res)->Wait());
  ASSERT_FALSE((*res)->Err()) << (*res)->Err().message();
  EXPECT_TRUE(ReadFile(dest) == content);
  EXPECT_EQ(server_->Count("GET", "/f.bin"), 2u);  // both pieces fetched again
}

// A folder in the validator's place reads as no validator: the partial file
// starts over and the download completes.
TEST_F(DownloaderTest, AValidatorThatCannotBeReadStartsThePartialFileOver) {
  std::string content = RandomBytes(3 * kMiB, 10);
  WriteFile(root_ / "srv" / "v.bin", content);
  fs::path dest = root_ / "out" / "v.bin";
  // These bytes are the right ones, so a wrong resume would also give the right file; only the GET
  // count below shows that the download started over.
  WriteFile(dest, content.substr(0, 2 * kMiB + 10));
  // The entry inside keeps the folder from being empty, so it can be neither read as a file nor
  // deleted by a plain remove.
  fs::create_directories(dest.string() + ".validator/inside");
  auto res = DownloadFileWithOptions(Context::Background(), server_->BaseURL() + "/v.bin",
                                     dest.string(), std::chrono::seconds(5));
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_TRUE((*res)->Wait());
  ASSERT_FALSE((*res)->Err()) << (*res)->Err().message();
  EXPECT_TRUE(ReadFile(dest) == content);
  EXPECT_EQ(server_->Count("GET", "/v.bin"), 2u);  // both pieces fetched again
}

TEST_F(DownloaderTest, RemoteFileThatChangesIsNeverMixed) {
  struct Case {
    const char* name;
    bool change_mid_download;
    bool weak_etags;
  } cases[] = {{"changed after the first piece was asked for", true, false},
               {"weak validators are not sent", false, true}};
  for (const auto& c : cases) {
    server_->ClearFaults();
    server_->ClearRequests();
    const fs::path served = root_ / "srv" / "v.bin";
    WriteFile(served, RandomBytes(6 * kMiB, 12));
    const std::string next = RandomBytes(5 * kMiB + 3, 13);
    fs::path dest = root_ / "out" / "v.bin";
    std::error_code ec;
    // A file left by the round before would be taken as a partial download.
    fs::remove(dest, ec);
    server_->SetWeakETags(c.weak_etags);
    std::atomic<bool> changed{false};
    if (c.change_mid_download) {
      server_->BeforeServe([&](const server_stand_in::RecordedRequest& r) {
        // Only the first ranged GET gets past this line. exchange sets the flag and returns its
        // old value in one step, so pieces asked for at the same time cannot both replace the
        // file.
        if (r.method != "GET" || r.Header("Range").empty() || changed.exchange(true)) return;
        WriteFile(served.string() + ".new", next);  // replaced in one step
        // The rename swaps in a finished file, so the server cannot read one that is half written.
        fs::rename(served.string() + ".new", served);
      });
    }
    auto res = DownloadFileWithOptions(Context::Background(), server_->BaseURL() + "/v.bin",
                                       dest.string(), std::chrono::seconds(5));
    ASSERT_TRUE(res) << c.name << ": " << res.error().message();
    ASSERT_TRUE((*res)->Wait());
    ASSERT_FALSE((*res)->Err()) << c.name << ": " << (*res)->Err().message();
    EXPECT_TRUE(ReadFile(dest) == ReadFile(served)) << c.name;
    EXPECT_EQ((*res)->Total(), fs::file_size(served)) << c.name;
    // After the restart both numbers must be those of the new version, 5 MiB + 3 = 5242883 bytes,
    // with nothing left over from the 6 MiB one.
    EXPECT_EQ((*res)->Processed(), fs::file_size(served)) << c.name;
    if (c.change_mid_download) {
      EXPECT_TRUE(changed.load());
      EXPECT_EQ(server_->Count("HEAD", "/v.bin"), 2u) << "probed again after the change";
    }
    if (c.weak_etags) {
      // If-Range needs a strong validator; a weak ETag would not match, and the server would send
      // the whole file for every piece.
      for (const auto& r : server_->Requests()) EXPECT_EQ(r.Header("If-Range"), "") << c.name;
    }
    // The hook refers to variables of this round, so it is taken off before they go out of scope.
    server_->BeforeServe(nullptr);
  }
}

TEST_F(DownloaderTest, HeadRefusedFallsBackToAOneByteProbe) {
  std::string content = RandomBytes(3 * kMiB + 17, 10);
  WriteFile(root_ / "srv" / "g.bin", content);
  fs::path dest = root_ / "out" / "g.bin";
  struct Case {
    bool unknown_total;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    server_->ClearRequests();
    std::error_code ec;
    // Without this the second case would find a complete file and might send no GET for the
    // content.
    fs::remove(dest, ec);
    server_->SetHeadStatus(405);
    server_->SetUnknownTotal(c.unknown_total);
    auto res = DownloadFileWithOptions(Context::Background(), server_->BaseURL() + "/g.bin",
                                       dest.string(), std::chrono::seconds(5));
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_TRUE((*res)->Wait());
    ASSERT_FALSE((*res)->Err()) << (*res)->Err().message();
    EXPECT_TRUE(ReadFile(dest) == content);
    auto reqs = server_->Requests();
    // Fatal, because the lines below index the first three requests.
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "HEAD");
    // One byte is enough: the Content-Range of the answer names the full size, unless the server
    // reports it as unknown.
    EXPECT_EQ(reqs[1].Header("Range"), "bytes=0-0");
    if (c.unknown_total) {
      // Size unknown: one plain GET of the whole file.
      EXPECT_EQ(reqs.size(), 3u);
      EXPECT_EQ(reqs[2].Header("Range"), "");
      EXPECT_EQ((*res)->Total(), 0u);
    } else {
      // HEAD, the probe, then bytes 0-2097151 and 2097152-3145744.
      EXPECT_EQ(reqs.size(), 4u);  // two 2 MiB pieces
      EXPECT_EQ((*res)->Total(), content.size());
    }
  }
}

TEST_F(DownloaderTest, IgnoredRangeFailsThePiece) {
  std::string content = RandomBytes(1000, 11);
  WriteFile(root_ / "srv" / "h.bin", content);
  // The server now answers a ranged request with the whole file, which must not be taken for the
  // ten bytes asked for.
  server_->SetIgnoreRange(true);
  testing::SetRetryUnit(std::chrono::milliseconds(1));
  std::string body;
  Error err = Download(Context::Background(), server_->BaseURL() + "/h.bin",
                       [&](std::string_view b) {
                         body = b;
                         return Error();
                       },
                       {WithRange(0, 9)});
  testing::SetRetryUnit(std::chrono::nanoseconds(0));
  EXPECT_TRUE(errors::Is(err, ErrRangeNotSupported));
  // Unlike 404, a range that was ignored is tried again until the attempts run out.
  EXPECT_EQ(server_->Count("GET", "/h.bin"), 7u);
  server_->SetIgnoreRange(false);
  err = Download(Context::Background(), server_->BaseURL() + "/h.bin",
                 [&](std::string_view b) {
                   body = b;
                   return Error();
                 },
                 {WithRange(10, 19)});
  ASSERT_FALSE(err) << err.message();
  // Both ends of a range are inclusive, so 10 to 19 is ten bytes.
  EXPECT_EQ(body, content.substr(10, 10));
}

TEST_F(DownloaderTest, CancellationStopsRetrying) {
  server_->SetStatus("/", 503);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // The init-capture copies the function; before C++20 a lambda cannot capture a structured
  // binding by name.
  std::thread t([c = cancel] {
    // The second attempt follows the first without a wait and the third only after 1 s, so the
    // cancellation normally falls into that wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  Error err = Download(ctx, server_->BaseURL() + "/x", [](std::string_view) { return Error(); });
  t.join();
  // The caller must see the cancellation and not the 503 of the last attempt.
  EXPECT_TRUE(errors::Is(err, context::ErrCanceled)) << err.message();
  // Well under the 15 s that the full series of waits would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A waiter whose context has ended gets false, whether the context ended
// before the call (its end callback then runs on the waiting thread) or while
// it waits; a hang here is the failure.
TEST(DownloadResultTest, WaitReturnsWhenItsContextEnds) {
  DownloadResult res;
  auto [ended, end] = context::WithCancel(Context::Background());
  end();
  EXPECT_FALSE(res.Wait(ended));
  EXPECT_FALSE(res.Wait(ended));  // again, on the same result
  EXPECT_FALSE(res.IsDone());

  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::atomic<bool> waiting{false};
  // Starts as true, so that the false checked below can only come from Wait.
  bool got = true;
  std::thread waiter([&, c = ctx] {
    // Set just before Wait, so the cancellation may come shortly before the thread blocks or while
    // it does; Wait must return false either way.
    waiting.store(true);
    got = res.Wait(c);
  });
  while (!waiting.load()) std::this_thread::yield();
  cancel();
  // got is a plain bool; the join makes it correct to read here.
  waiter.join();
  EXPECT_FALSE(got);

  // A finished result reports done even to an ended context.
  res.Finish();
  // Being done takes precedence over the ended context, which gave false above while the result
  // was unfinished.
  EXPECT_TRUE(res.Wait(ended));
  EXPECT_TRUE(res.Wait());
}

}  // namespace
}  // namespace lumora::composer::downloader
