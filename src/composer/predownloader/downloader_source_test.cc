/*
 * Runs a pre-download through the real downloader against a local content server, then reads the
 * chunks back through Cache as an install would. The fixture builds a two-file manifest and stores
 * each envelope under its digest, so the server's count of chunk requests shows where a chunk came
 * from. The second test checks that a load's result queue closes even when nobody closes its task
 * queue.
 */
#include "composer/predownloader/downloader_source.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>

#include <gtest/gtest.h>

#include "composer/pb/manifest.pb.h"
#include "core/digest/digest.h"
#include "core/randx/randx.h"
#include "testing/content_server/content_server.h"

namespace lumora::composer::predownloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using core::digest::Sha256;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The install's chunk task: one chunk entry of a manifest file.
class EntryTask : public downloader::ChunkTask {
 public:
  EntryTask(std::shared_ptr<const pb::File> file, int index)
      : file_(std::move(file)), index_(index) {}
  std::string ChunkID() const override { return file_->chunks(index_).id(); }
  std::uint64_t CompressedSize() const override { return file_->chunks(index_).compressed_size(); }
  const pb::File* File() const override { return file_.get(); }

 private:
  std::shared_ptr<const pb::File> file_;
  int index_;
};

// The content-server stand-in serving the envelopes of a small manifest.
class CacheOverServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep concurrently running tests in separate directories.
    base_ = fs::temp_directory_path() /
            ("pdcs-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "server/chunk");
    cache_dir_ = (base_ / "predownload").string();
    manifest_ = std::make_shared<pb::Manifest>();
    manifest_->set_id("v1");
    AddFile("dir/game.bin", {"first-envelope", "second-envelope"});
    AddFile("other.bin", {"other-envelope"});
    server_ = content_server::ContentServer::Start((base_ / "server").string());
    dl_ = downloader::New(server_->BaseURL(), "");
  }
  void TearDown() override { fs::remove_all(base_); }

  void AddFile(const std::string& name, const std::vector<std::string>& parts) {
    pb::File* f = manifest_->add_files();
    f->set_file_name(name);
    std::uint64_t off = 0;
    for (const std::string& part : parts) {
      pb::Chunk* c = f->add_chunks();
      c->set_id(Put(part));
      c->set_offset(off);
      c->set_compressed_size(part.size());
      c->set_uncompressed_size(part.size());
      off += part.size();
    }
    f->set_total_size(off);
  }
  std::string Put(const std::string& envelope) {
    // The file is named by the URL-safe Base64 of the digest, while the manifest carries the raw
    // digest. The temporary stream closes at the end of the statement, so the server can read the
    // full envelope as soon as Put returns.
    std::ofstream(base_ / "server/chunk" / core::randx::Base64URL(Sha256(envelope)),
                  std::ios::binary)
        << envelope;
    return Sha256(envelope);
  }
  std::size_t ChunkGets() const { return server_->Count("GET", "/chunk/"); }

  fs::path base_;
  std::string cache_dir_;
  std::shared_ptr<pb::Manifest> manifest_;
  std::unique_ptr<content_server::ContentServer> server_;
  std::unique_ptr<downloader::Downloader> dl_;
};

// Pre-download through the real downloader; a rerun asks the server for
// nothing; the install loads every listed chunk from the cache, and the reads
// that fail (a vanished data file, an unlisted chunk) are answered with their
// error and then served by the content server.
TEST_F(CacheOverServerTest, PreDownloadThenInstallLoadsFromCache) {
  DownloaderSource source(*dl_);
  for (int run = 0; run < 2; ++run) {
    PreDownloader p(Config{manifest_, &source, cache_dir_, nullptr});
    ASSERT_FALSE(p.Prepare(Context::Background()));
    Error err = p.Run(Context::Background());
    ASSERT_FALSE(err) << err.message();
    // The first run fetches the three chunks; the second finds them all in the saved state, so the
    // count stays at 3 in both rounds.
    EXPECT_EQ(ChunkGets(), 3u) << "run " << run;
    EXPECT_EQ(p.progress().processed.load(), p.progress().total.load());
  }
  EXPECT_EQ(ReadFile(fs::path(cache_dir_) / "dir/game.bin.lumora_data"),
            "first-envelopesecond-envelope");
  // The saved state still lists this chunk, so the cache gets as far as the read before it fails.
  fs::remove(fs::path(cache_dir_) / "other.bin.lumora_data");

  auto game = std::make_shared<const pb::File>(manifest_->files(0));
  auto other = std::make_shared<const pb::File>(manifest_->files(1));
  auto grown = std::make_shared<pb::File>(manifest_->files(0));  // a chunk never cached
  pb::Chunk* late = grown->add_chunks();
  late->set_id(Put("late-envelope"));
  late->set_offset(grown->total_size());
  // Length of "late-envelope": 4 + 1 + 8. Its offset above is 29, the 14 and 15 bytes of the two
  // earlier chunks.
  late->set_compressed_size(13);
  late->set_uncompressed_size(13);

  Cache cache(cache_dir_);
  cache.Prepare();
  auto tasks = std::make_shared<ctxx::Chan<downloader::ChunkTaskPtr>>(100);
  struct Want {
    downloader::ChunkTaskPtr task;
    std::string content;  // empty: the read fails with `error`
    std::string error;
  };
  const std::vector<Want> wants = {
      {std::make_shared<EntryTask>(game, 0), "first-envelope", ""},
      {std::make_shared<EntryTask>(game, 1), "second-envelope", ""},
      {std::make_shared<EntryTask>(other, 0), "", "read chunk at 0 failed"},
      {std::make_shared<EntryTask>(grown, 2), "", "chunk not found"},
  };
  for (const Want& w : wants) ASSERT_TRUE(tasks->TrySend(w.task));
  // Closing lets the load finish once the four queued tasks are drained; otherwise the receive
  // loop below would never see the result queue close.
  tasks->Close();

  auto results = cache.LoadChunks(Context::Background(), tasks);
  // Reads finish in any order, so results are matched to their requests by task pointer; wants
  // keeps the tasks alive.
  std::map<const downloader::ChunkTask*, downloader::ChunkResult> got;
  while (auto r = results->Receive(Context::Background())) got[r->task.get()] = std::move(*r);
  ASSERT_EQ(got.size(), wants.size());
  auto refetch = std::make_shared<ctxx::Chan<downloader::ChunkTaskPtr>>(100);
  for (const Want& w : wants) {
    const downloader::ChunkResult& r = got[w.task.get()];
    if (w.error.empty()) {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.content, w.content);
    } else {
      ASSERT_TRUE(r.err);
      // rfind with position 0 is a prefix test, since the read error has its underlying cause
      // appended.
      EXPECT_EQ(r.err.message().rfind(w.error, 0), 0u) << r.err.message();
      ASSERT_TRUE(refetch->TrySend(w.task));
    }
  }
  EXPECT_EQ(ChunkGets(), 3u);  // nothing came from the server

  refetch->Close();
  auto served = dl_->DownloadChunks(Context::Background(), refetch, nullptr);
  int ok = 0;
  while (auto r = served->Receive(Context::Background())) {
    EXPECT_FALSE(r->err) << r->err.message();
    ok += r->err ? 0 : 1;
  }
  EXPECT_EQ(ok, 2);
  // The three pre-download requests plus the two refetched chunks.
  EXPECT_EQ(ChunkGets(), 5u);
  cache.Close();
}

// A load whose producer never closes its queue still ends: with its context,
// and when the cache goes away.
TEST_F(CacheOverServerTest, LoadEndsWithContextOrCache) {
  for (bool by_context : {true, false}) {
    SCOPED_TRACE(by_context ? "context ended" : "cache destroyed");
    auto cache = std::make_unique<Cache>(cache_dir_);
    cache->Prepare();
    // Never closed and left empty, so only the cancellation or the destructor can end the load.
    auto tasks = std::make_shared<ctxx::Chan<downloader::ChunkTaskPtr>>(100);
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    auto results = cache->LoadChunks(ctx, tasks);
    if (by_context) {
      cancel();
    } else {
      // The destructor cancels the load and waits for it; the result queue outlives the cache
      // through the shared pointer held here.
      cache.reset();
    }
    // A separate context bounds the wait: Receive returns nothing for a closed queue and for a
    // timeout alike, and wait.Done() tells the two apart.
    auto [wait, stop] = context::WithTimeout(Context::Background(), 20s);
    EXPECT_FALSE(results->Receive(wait).has_value());
    EXPECT_FALSE(wait.Done()) << "the result queue was never closed";
    stop();
  }
}

}  // namespace
}  // namespace lumora::composer::predownloader
