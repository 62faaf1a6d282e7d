/*
 * Exercises pre-download, data files, state store and cache on real files in a temporary
 * directory, with a directory of envelopes in place of a content server. Make writes each envelope
 * to that directory while it builds the manifest, RunOnce does a full Prepare and Run, and the
 * tests then compare file contents, request counts and progress. Several tests steer timing
 * through before_answer, which runs on the fetching tasks before each answer. A run leaves its
 * state in cache_dir_, so a second RunOnce in one test continues from the first.
 */
#include "composer/predownloader/predownloader.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "composer/download_strategy/download_strategy.h"
#include "composer/pb/download_cache.pb.h"
#include "composer/pb/manifest.pb.h"
#include "core/digest/digest.h"
#include "core/textx/textx.h"
#include "schema/codec.h"

namespace lumora::composer::predownloader {
namespace {

namespace fs = std::filesystem;

using core::digest::Sha256;

std::string Hex(std::string_view s) { return core::textx::HexLower(s); }

// A file that does not exist reads as an empty string.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Serves chunks from files named by the hex id in a directory, as a content
// server's object store would, and counts the requests.
class DirChunkSource : public ChunkSource {
 public:
  explicit DirChunkSource(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  // Stores an envelope; returns its id.
  std::string Put(const std::string& envelope) {
    std::string id = Sha256(envelope);
    // Hex, because the raw digest can hold bytes that no file name may contain.
    std::ofstream(dir_ / Hex(id), std::ios::binary) << envelope;
    return id;
  }
  // Called before each fetch is answered (on the fetching task).
  std::function<void(const pb::Chunk&)> before_answer;

  Result<std::string> FetchChunk(const Context&, const pb::File&, const pb::Chunk& c) override {
    // Fetches overlap, hence the atomic counter; a hook that shares data between fetches needs its
    // own synchronisation. A failed fetch is counted too.
    requests_.fetch_add(1);
    if (before_answer) before_answer(c);
    fs::path p = dir_ / Hex(c.id());
    if (!fs::exists(p)) return Fail(errors::New("404 not found"));
    return Read(p);
  }
  int Requests() const { return requests_.load(); }

 private:
  fs::path dir_;
  std::atomic<int> requests_{0};
};

class PreDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("pd-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    // Not created here: a test that writes into it before any run has to make it first.
    cache_dir_ = (base_ / "cache/predownload").string();
    source_ = std::make_unique<DirChunkSource>(base_ / "server");
  }
  void TearDown() override { fs::remove_all(base_); }

  // A manifest whose files are lists of envelopes.
  std::shared_ptr<pb::Manifest> Make(
      const std::string& id,
      const std::vector<std::pair<std::string, std::vector<std::string>>>& files) {
    auto m = std::make_shared<pb::Manifest>();
    m->set_id(id);
    for (const auto& [name, parts] : files) {
      pb::File* f = m->add_files();
      f->set_file_name(name);
      std::string whole;
      for (const std::string& p : parts) {
        pb::Chunk* c = f->add_chunks();
        // Equal envelopes get equal ids, which is how the tests produce a chunk that occurs at
        // several entries.
        c->set_id(source_->Put(p));
        c->set_offset(whole.size());
        c->set_compressed_size(p.size());
        c->set_uncompressed_size(p.size());
        whole += p;
      }
      f->set_total_size(whole.size());
      f->set_file_sha256(Sha256(whole));
    }
    return m;
  }

  Error RunOnce(const manifest::ManifestPtr& m, PreDownloader** out = nullptr) {
    // Each run needs a new object because a finished run leaves its queues closed. last_ keeps it
    // alive, so the pointer in `out` holds until the next RunOnce.
    last_ = std::make_unique<PreDownloader>(Config{m, source_.get(), cache_dir_, nullptr});
    if (out) *out = last_.get();
    RETURN_IF_ERROR(last_->Prepare(Context::Background()));
    return last_->Run(Context::Background());
  }

  fs::path base_;
  std::string cache_dir_;
  std::unique_ptr<DirChunkSource> source_;
  std::unique_ptr<PreDownloader> last_;
};

TEST_F(PreDownloadTest, FillsCacheRerunFetchesNothingInstallReads) {
  auto m = Make("v2", {{"bin/game", {"AAAA", "BBBBBB", "AAAA"}}, {"data.pak", {"CC"}}});
  // No chunks and a total size of 0, so Prepare skips it and no data file appears.
  m->mutable_files()->Add()->set_file_name("emptyfile");
  PreDownloader* p = nullptr;
  ASSERT_FALSE(RunOnce(m, &p));
  EXPECT_EQ(source_->Requests(), 4);  // one per missing entry
  EXPECT_EQ(p->progress().processed.load(), p->progress().total.load());
  const fs::path dir(cache_dir_);
  EXPECT_TRUE(fs::exists(dir / "pre_download.lumora_state"));
  // The repeated id sits in the span of its last entry.
  EXPECT_EQ(Read(dir / "bin/game.lumora_data").substr(4), "BBBBBBAAAA");
  EXPECT_EQ(Read(dir / "data.pak.lumora_data"), "CC");
  EXPECT_FALSE(fs::exists(dir / "emptyfile.lumora_data"));

  ASSERT_FALSE(RunOnce(m, &p));
  EXPECT_EQ(source_->Requests(), 4);
  // The chunks present from the first run still count in total and processed (16 bytes in both),
  // but not as downloaded.
  EXPECT_EQ(p->DownloadedChunks(), 0u);
  EXPECT_EQ(p->progress().processed.load(), p->progress().total.load());

  Cache cache(cache_dir_);
  cache.Prepare();
  const pb::File& game = m->files(0);
  ASSERT_TRUE(cache.HasChunk(game, game.chunks(1).id()));
  auto bytes = cache.ReadChunk(game, game.chunks(1).id());
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, "BBBBBB");
  cache.DeleteFile(game);
  cache.DeleteFile(m->files(2));  // never held: nothing happens
  EXPECT_FALSE(cache.HasChunk(game, game.chunks(1).id()));
  EXPECT_FALSE(fs::exists(dir / "bin/game.lumora_data"));
  cache.Close();
}

// Waits (polling) until `done` holds; false after 20 s.
bool WaitFor(const std::function<bool()>& done) {
  // Steady clock, so a change of the wall clock cannot shorten or stretch the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A chunk id at two entries is fetched for each; whether its second content
// arrives after the first was written (and is written again) or both arrive
// before a write (and are written once), the progress and the chunk counter
// end at their totals.
TEST_F(PreDownloadTest, RepeatedChunkCountsEveryEntryOnce) {
  enum class Order { kSecondAfterWrite, kBothBeforeWrite };
  for (Order order : {Order::kSecondAfterWrite, Order::kBothBeforeWrite}) {
    SCOPED_TRACE(order == Order::kSecondAfterWrite ? "second after write" : "both before write");
    // Without the wipe the second round would find everything cached and fetch nothing; the new
    // source starts its request count at 0 again.
    fs::remove_all(base_);
    source_ = std::make_unique<DirChunkSource>(base_ / "server");
    auto m = Make("v1", {{"first", {"C"}}, {"bin/game", {"AAAA", "BBBBBB", "AAAA"}}});
    const std::string a = m->files(1).chunks(0).id();
    const std::string b = m->files(1).chunks(1).id();
    const std::string c = m->files(0).chunks(0).id();
    PreDownloader p(Config{m, source_.get(), cache_dir_, nullptr});
    std::atomic<int> a_fetches{0}, a_answered{0};
    source_->before_answer = [&](const pb::Chunk& chunk) {
      if (order == Order::kSecondAfterWrite) {
        // fetch_add returns the old value, so this picks the second fetch of the id and holds it
        // until the first content is marked as present.
        if (chunk.id() == a && a_fetches.fetch_add(1) == 1) {
          EXPECT_TRUE(WaitFor([&] { return p.state().HasChunk("bin/game", a); }));
        }
        return;
      }
      // "first" is written first, so the writer's one-second grace is running
      // when both copies of the id arrive; the gap keeps them buffered until
      // the gap's content completes the front run.
      if (chunk.id() == a) {
        EXPECT_TRUE(WaitFor([&] { return p.state().HasChunk("first", c); }));
        a_fetches.fetch_add(1);
        // Each copy waits for the other and the gap waits for both, so this order needs three
        // fetches running at once.
        EXPECT_TRUE(WaitFor([&] { return a_fetches.load() == 2; }));
        a_answered.fetch_add(1);
      } else if (chunk.id() == b) {
        EXPECT_TRUE(WaitFor([&] { return a_answered.load() == 2; }));
        // a_answered rises just before the contents are returned, so the pause gives both copies
        // time to reach the writer first.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    };
    ASSERT_FALSE(p.Prepare(Context::Background()));
    ASSERT_FALSE(p.Run(Context::Background()));
    EXPECT_EQ(source_->Requests(), 4);
    // 1 + 4 + 6 + 4 bytes over four entries.
    EXPECT_EQ(p.progress().total.load(), 15u);
    EXPECT_EQ(p.progress().processed.load(), 15u);
    EXPECT_EQ(p.TotalChunks(), 4u);
    EXPECT_EQ(p.DownloadedChunks(), 4u);
    EXPECT_EQ(Read(fs::path(cache_dir_) / "bin/game.lumora_data").substr(4), "BBBBBBAAAA");
    // The hook refers to p and the counters of this round, which end with the iteration.
    source_->before_answer = nullptr;
  }
}

// What a data file reports to the writer for an id at two entries: both
// entries' sizes until the id is present, then nothing.
TEST_F(PreDownloadTest, DataFileReportsRepeatedIdOnce) {
  auto m = Make("v1", {{"f", {"AAAA", "BB", "AAAA"}}});
  fs::create_directories(cache_dir_);
  ChunkedFile cf(cache_dir_, m->files(0));
  const std::string a = m->files(0).chunks(0).id();
  EXPECT_EQ(cf.EntryCount(a), 2u);
  EXPECT_EQ(cf.ChunkInstallSize(a), 8u);
  ASSERT_FALSE(cf.WriteChunks({{a, "AAAA"}}));
  EXPECT_EQ(cf.ChunkInstallSize(a), 0u);
  // One of the two distinct ids is present; the repeated id does not count twice.
  EXPECT_FALSE(cf.IsInstalled());
  ASSERT_FALSE(cf.WriteChunks({{m->files(0).chunks(1).id(), "BB"}}));
  EXPECT_TRUE(cf.IsInstalled());
  // The repeated id lives at offset 6, so nothing is written to bytes 0 to 3, which the comparison
  // leaves out.
  EXPECT_EQ(Read(fs::path(cache_dir_) / "f.lumora_data").substr(4), "BBAAAA");
}

TEST_F(PreDownloadTest, ReconcilingWithANewManifest) {
  auto v1 = Make("v1", {{"a", {"a1", "a2", "a3"}},
                        {"b", {"b1", "b2"}},
                        {"same", {"s1"}},
                        {"shrinks", {"k1", "k2", "k3"}},
                        {"gone", {"g1"}}});
  ASSERT_FALSE(RunOnce(v1));
  auto v2 = Make("v2", {{"a", {"A1", "a2", "a3"}},  // first chunk changed
                        {"b", {"b1", "B2"}},        // keeps its prefix
                        {"same", {"s1"}},
                        {"shrinks", {"k1", "k2"}}});
  StateStore store(cache_dir_);
  store.LoadFromDisk();
  store.SetManifest(v2);
  // Chunks are kept only up to the first that differs: a new first chunk drops all of "a", while
  // "b" below keeps b1.
  EXPECT_TRUE(store.ListChunkIDs("a").empty());
  EXPECT_TRUE(store.HasFile("a"));
  EXPECT_EQ(store.ListChunkIDs("b"), std::vector<std::string>{v1->files(1).chunks(0).id()});
  EXPECT_EQ(store.ListChunkIDs("same").size(), 1u);
  EXPECT_EQ(store.ListChunkIDs("shrinks").size(), 2u);
  // Cut from three 2-byte chunks to two.
  EXPECT_EQ(fs::file_size(fs::path(cache_dir_) / "shrinks.lumora_data"), 4u);
  EXPECT_FALSE(store.HasFile("gone"));
  EXPECT_FALSE(fs::exists(fs::path(cache_dir_) / "gone.lumora_data"));
  store.Close();

  // The count includes the first run, so only the difference belongs to v2.
  const int before = source_->Requests();
  ASSERT_FALSE(RunOnce(v2));
  EXPECT_EQ(source_->Requests() - before, 3 + 1);  // all of "a", the new tail of "b"
  EXPECT_EQ(Read(fs::path(cache_dir_) / "a.lumora_data"), "A1a2a3");
}

TEST_F(PreDownloadTest, EmptyStoreRemovesStateFile) {
  fs::create_directories(cache_dir_);
  std::ofstream(fs::path(cache_dir_) / kStateFileName) << "garbage";
  StateStore store(cache_dir_);
  store.LoadFromDisk();  // undecodable: empty
  // With nothing to record, no state file is left after a flush.
  store.Flush();
  EXPECT_FALSE(fs::exists(fs::path(cache_dir_) / kStateFileName));
}

// Saves replace the state file without leaving temporary files; those of an
// interrupted save are removed when the store loads.
TEST_F(PreDownloadTest, StateSavesLeaveNoTemporaryFiles) {
  const fs::path dir(cache_dir_);
  fs::create_directories(dir);
  std::ofstream(dir / ".pre_download.lumora_state-42.tmp") << "torn";
  // Contains ".tmp" without ending in it, so the cleanup must leave it alone.
  std::ofstream(dir / "keep.tmp.lumora_data") << "data";
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
    return out;
  };
  {
    StateStore store(cache_dir_);
    store.LoadFromDisk();
    EXPECT_EQ(names(), std::set<std::string>{"keep.tmp.lumora_data"});
    store.MarkChunk("f", "id1");
    store.Flush();
    store.MarkChunk("f", "id2");
    store.Flush();
    EXPECT_EQ(names(), (std::set<std::string>{"keep.tmp.lumora_data", kStateFileName}));
  }
  // Read by a second store after the first is gone, so the ids can only come from the file.
  StateStore again(cache_dir_);
  again.LoadFromDisk();
  EXPECT_TRUE(again.HasChunk("f", "id1"));
  EXPECT_TRUE(again.HasChunk("f", "id2"));
}

TEST_F(PreDownloadTest, FailuresEndTheRun) {
  auto m = Make("v1", {{"f", {"xx", "yy"}}});
  PreDownloader nil(Config{nullptr, source_.get(), cache_dir_, nullptr});
  Error err = nil.Prepare(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "TargetManifest is nil");

  m->mutable_files(0)->mutable_chunks(1)->set_compressed_size(3);  // the server sends 2
  err = RunOnce(m);
  ASSERT_TRUE(err);
  // The refusal comes from the size check in ChunkedFile::WriteChunks; the message also names the
  // id, hence the substring match.
  EXPECT_NE(err.message().find("size mismatch: expect=3 got=2"), std::string::npos)
      << err.message();

  auto missing = Make("v2", {{"g", {"zz"}}});
  // Make stored an envelope under the true digest; this 32-byte id matches no file, so the source
  // answers with its 404.
  missing->mutable_files(0)->mutable_chunks(0)->set_id(std::string(32, 'n'));
  err = RunOnce(missing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "404 not found");
}

TEST_F(PreDownloadTest, FetchesGoThroughTheProcessWideDownloadPool) {
  std::vector<std::string> parts;
  for (int i = 0; i < 12; ++i) parts.push_back("chunk-" + std::to_string(i));
  auto m = Make("v1", {{"f", parts}});
  dyconc::ConcurrencyPool& pool = download_strategy::Pool();
  const std::int32_t before = pool.Max();
  // A false from SetMax is accepted when the limit was 2 already.
  ASSERT_TRUE(pool.SetMax(2) || before == 2);
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most = 0;
  // Each fetch stays until a third one runs beside it, or a moment has passed.
  source_->before_answer = [&](const pb::Chunk&) {
    std::unique_lock lock(mu);
    most = std::max(most, ++in_flight);
    cv.notify_all();
    // With the limit respected the condition never holds and each fetch just stays 50 ms, which
    // gives a third one time to show up; wait_for releases the mutex meanwhile.
    cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return in_flight > 2; });
    --in_flight;
  };
  // The pool belongs to the whole process, so the old limit is put back before an assertion can
  // leave the test early.
  Error err = RunOnce(m);
  (void)pool.SetMax(before);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(source_->Requests(), 12);
  EXPECT_LE(most, 2);
  EXPECT_GE(most, 1);
}

TEST_F(PreDownloadTest, UnsafeNamesCreateNothingOutside) {
  fs::create_directories(base_ / "outside");
  // The names cover climbing out, an absolute path, backslash separators and an embedded NUL,
  // where the explicit length 3 keeps the bytes after it.
  for (std::string name : {std::string("../../outside/x"), std::string("/abs"),
                           std::string("a\\..\\..\\x"), std::string("a\0b", 3)}) {
    // The good file comes first, yet the run fails before any work, since Prepare checks every
    // name up front.
    auto m = Make("v", {{"ok", {"o1"}}, {name, {"p1"}}});
    Error err = RunOnce(m);
    EXPECT_TRUE(errors::Is(err, safefs::ErrUnsafeName)) << name;
  }
  EXPECT_TRUE(fs::is_empty(base_ / "outside"));
  EXPECT_FALSE(fs::exists(base_ / "x.lumora_data"));
  // A tampered state file naming an outside path is never acted on.
  pb::DownloadCache record;
  record.mutable_manifest()->set_id("old");
  record.mutable_manifest()->add_files()->set_file_name("../../outside/keep");
  record.add_files()->set_file_name("../../outside/keep");
  // From cache_dir_, "../../outside/keep" plus the data suffix resolves to exactly this file, so a
  // deletion based on the record would hit it.
  std::ofstream(base_ / "outside/keep.lumora_data") << "keep";
  fs::create_directories(cache_dir_);
  std::ofstream(fs::path(cache_dir_) / kStateFileName, std::ios::binary)
      << schema::EncodeBinary(record);
  // The new manifest lacks the recorded name, the case in which "gone" lost its data file in the
  // reconciling test; here the file must survive.
  ASSERT_FALSE(RunOnce(Make("new", {{"ok", {"o1"}}})));
  EXPECT_EQ(Read(base_ / "outside/keep.lumora_data"), "keep");
}

}  // namespace
}  // namespace lumora::composer::predownloader
