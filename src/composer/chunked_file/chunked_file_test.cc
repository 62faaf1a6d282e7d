#include "composer/chunked_file/chunked_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "composer/manifest/manifest.h"
#include "composer/pb/manifest.pb.h"
#include "core/digest/digest.h"
#include "core/tasks/tasks.h"

namespace lumora::composer::chunked_file {
namespace {

namespace fs = std::filesystem;

using core::digest::Sha256;

// A file entry over `parts` laid end to end; each part's id is its digest.
pb::File MakeFile(const std::string& name, const std::vector<std::string>& parts) {
  pb::File f;
  f.set_file_name(name);
  std::string whole;
  for (const std::string& p : parts) {
    pb::Chunk* c = f.add_chunks();
    c->set_id(Sha256(p));
    c->set_offset(whole.size());
    c->set_uncompressed_size(p.size());
    c->set_compressed_size(p.size());
    c->set_chunk_adler32(manifest::Adler32Bytes(p));
    whole += p;
  }
  f.set_total_size(whole.size());
  f.set_file_sha256(Sha256(whole));
  return f;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class ChunkedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("cf-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    dir_ = (base_ / "install").string();
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
  std::string dir_;
};

TEST_F(ChunkedFileTest, OverlongFileIsCutAndVerified) {
  std::vector<std::string> parts = {std::string(100, 'a'), std::string(50, 'b')};
  pb::File meta = MakeFile("sub/f.bin", parts);
  WriteAll(fs::path(dir_) / "sub/f.bin", parts[0] + parts[1] + "0123456789");
  ChunkedFile cf(dir_, meta);
  std::uint64_t progress = 0;
  ASSERT_FALSE(cf.UpdateMissingChunksFromFiles(Context::Background(),
                                               [&](std::uint64_t n) { progress += n; }));
  EXPECT_EQ(fs::file_size(fs::path(dir_) / "sub/f.bin"), 150u);
  EXPECT_TRUE(cf.IsInstalled());
  EXPECT_EQ(progress, 150u);
  EXPECT_FALSE(cf.IsOpen());
}

TEST_F(ChunkedFileTest, EmptyOrAbsentFileIsWhollyMissing) {
  pb::File meta = MakeFile("a/b/new.bin", {std::string(10, 'x'), std::string(20, 'y')});
  for (bool create : {false, true}) {
    if (create) WriteAll(fs::path(dir_) / "a/b/new.bin", "");
    ChunkedFile cf(dir_, meta);
    std::uint64_t progress = 0;
    ASSERT_FALSE(cf.UpdateMissingChunksFromFiles(Context::Background(),
                                                 [&](std::uint64_t n) { progress += n; }));
    EXPECT_EQ(progress, 30u);
    EXPECT_EQ(cf.MissingChunks()->Len(), 2u);
    EXPECT_TRUE(fs::is_regular_file(fs::path(dir_) / "a/b/new.bin"));
  }
}

TEST_F(ChunkedFileTest, CreateMakesOnlyAMissingFile) {
  pb::File meta = MakeFile("a/b/new.bin", {std::string(10, 'x'), std::string(20, 'y')});
  const fs::path path = fs::path(dir_) / "a/b/new.bin";
  ChunkedFile cf(dir_, meta);
  ASSERT_FALSE(cf.Create());
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_FALSE(cf.IsOpen());
  // An existing file keeps its bytes; the later writes and checks decide.
  WriteAll(path, "old bytes");
  ASSERT_FALSE(cf.Create());
  EXPECT_EQ(ReadAll(path), "old bytes");
  ASSERT_FALSE(cf.WriteChunks({{meta.chunks(1).id(), std::string(20, 'y')}}));
  ASSERT_FALSE(cf.WriteChunks({{meta.chunks(0).id(), std::string(10, 'x')}}));
  EXPECT_EQ(ReadAll(path), std::string(10, 'x') + std::string(20, 'y'));
}

// After a run that ended early, only what Create made and no write reached
// goes: the file, then its directories that are empty now. A directory that
// was there before, a file that was written and a file that existed stay.
TEST_F(ChunkedFileTest, RemoveUnwrittenTakesBackOnlyWhatCreateMade) {
  const fs::path root(dir_);
  fs::create_directories(root / "kept");
  WriteAll(root / "old.bin", "old");
  auto make = [&](const std::string& name) {
    return std::make_shared<ChunkedFile>(dir_, MakeFile(name, {"abc", "def"}));
  };
  auto untouched = make("new/deep/a.bin");    // made with both of its directories
  auto sibling = make("new/deep/b.bin");      // shares them, written
  auto in_kept = make("kept/c.bin");          // in a directory that was there
  auto existing = make("old.bin");            // not made by Create
  auto unwritten2 = make("new/other/d.bin");  // its own directory below "new"
  for (const auto& f : {untouched, sibling, in_kept, existing, unwritten2}) {
    ASSERT_FALSE(f->Create()) << f->FileName();
  }
  ASSERT_FALSE(sibling->WriteChunks({{sibling->Meta().chunks(0).id(), "abc"}}));
  ASSERT_FALSE(sibling->Close());
  ChunkedFile::RemoveUnwritten({untouched, sibling, in_kept, existing, unwritten2});
  EXPECT_FALSE(fs::exists(root / "new/deep/a.bin"));
  EXPECT_FALSE(fs::exists(root / "new/other"));
  EXPECT_EQ(ReadAll(root / "new/deep/b.bin").substr(0, 3), "abc");
  EXPECT_FALSE(fs::exists(root / "kept/c.bin"));
  EXPECT_TRUE(fs::is_directory(root / "kept"));
  EXPECT_EQ(ReadAll(root / "old.bin"), "old");
  // A file alone in the directory it made: both go, and a second call finds
  // nothing more to take back.
  auto lone = make("lone/e.bin");
  ASSERT_FALSE(lone->Create());
  ChunkedFile::RemoveUnwritten({lone});
  ChunkedFile::RemoveUnwritten({lone});
  EXPECT_FALSE(fs::exists(root / "lone"));
}

TEST_F(ChunkedFileTest, DamageAndChecksumCases) {
  std::vector<std::string> parts = {std::string(10, '1'), std::string(10, '2'),
                                    std::string(10, '3')};
  const fs::path path = fs::path(dir_) / "f";
  {  // one damaged chunk, one with a 3-byte checksum
    pb::File meta = MakeFile("f", parts);
    meta.mutable_chunks(2)->set_chunk_adler32("abc");
    WriteAll(path, parts[0] + std::string(10, 'X') + parts[2]);
    ChunkedFile cf(dir_, meta);
    ASSERT_FALSE(cf.UpdateMissingChunksFromFiles(Context::Background(), nullptr));
    EXPECT_EQ(cf.MissingChunks()->Len(), 2u);
    EXPECT_TRUE(cf.IsChunkInstalled(meta.chunks(0).id()));
  }
  {  // every checksum matches but the digest does not: all missing
    pb::File meta = MakeFile("f", parts);
    meta.set_file_sha256(std::string(32, '\0'));
    WriteAll(path, parts[0] + parts[1] + parts[2]);
    ChunkedFile cf(dir_, meta);
    ASSERT_FALSE(cf.UpdateMissingChunksFromFiles(Context::Background(), nullptr));
    EXPECT_EQ(cf.MissingChunks()->Len(), 3u);
  }
}

TEST_F(ChunkedFileTest, VerificationAcrossLargeReadsFindsEachDamagedChunk) {
  // 11 MiB and a bit in chunks of 300,001 bytes: each read holds several
  // chunks and the next chunk starts the next read.
  std::vector<std::string> parts;
  for (int i = 0; i < 39; ++i) {
    std::string p(300001, '\0');
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<char>((k * 31 + i * 7) & 0xff);
    parts.push_back(std::move(p));
  }
  pb::File meta = MakeFile("big.bin", parts);
  std::string whole;
  for (const std::string& p : parts) whole += p;
  const fs::path path = fs::path(dir_) / "big.bin";
  {  // intact: nothing missing
    WriteAll(path, whole);
    ChunkedFile cf(dir_, meta);
    std::uint64_t progress = 0;
    ASSERT_FALSE(cf.UpdateMissingChunksFromFiles(Context::Background(),
                                                 [&](std::uint64_t n) { progress += n; }));
    EXPECT_TRUE(cf.MissingChunks()->IsEmpty());
    EXPECT_EQ(progress, whole.size());
  }
  {  // one byte changed in chunks 0, 2 (the last whole chunk of the first
     // read), 3 (the first of the next) and 38; the file cut inside the last
     // chunk
    std::string damaged = whole;
    for (std::size_t i : {0, 2, 3, 38}) damaged[i * 300001 + 299999] ^= 0x5a;
    damaged.resize(whole.size() - 10);
    WriteAll(path, damaged);
    ChunkedFile cf(dir_, meta);
    ASSERT_FALSE(cf.UpdateMissingChunksFromFiles(Context::Background(), nullptr));
    EXPECT_EQ(cf.MissingChunks()->Len(), 4u);
    for (int i : {0, 2, 3, 38}) EXPECT_FALSE(cf.IsChunkInstalled(meta.chunks(i).id())) << i;
    for (int i : {1, 4, 15, 37}) EXPECT_TRUE(cf.IsChunkInstalled(meta.chunks(i).id())) << i;
  }
}

TEST_F(ChunkedFileTest, AdjacentChunksCoalesceAndFileStaysOpen) {
  std::vector<std::string> parts = {std::string(100, 'a'), std::string(100, 'b'),
                                    std::string(100, 'c'), std::string(100, 'd')};
  pb::File meta = MakeFile("f", parts);
  ChunkedFile cf(dir_, meta);
  ASSERT_FALSE(cf.WriteChunks({{meta.chunks(0).id(), parts[0]},
                               {meta.chunks(3).id(), parts[3]},
                               {meta.chunks(1).id(), parts[1]}}));
  EXPECT_EQ(cf.PositionedWrites(), 2u);
  EXPECT_TRUE(cf.IsOpen());
  EXPECT_FALSE(cf.IsInstalled());
  ASSERT_FALSE(cf.WriteChunks({{meta.chunks(2).id(), parts[2]}}));
  EXPECT_FALSE(cf.IsOpen());
  EXPECT_EQ(ReadAll(fs::path(dir_) / "f"), parts[0] + parts[1] + parts[2] + parts[3]);
}

// More adjacent chunks than one vectored write takes: one positioned write
// for the run, every byte in place, for a partial batch and for a whole file.
TEST_F(ChunkedFileTest, LongRunsOfChunksAreWrittenWhole) {
  std::vector<std::string> parts;
  std::string want;
  for (int i = 0; i < 2500; ++i) {
    parts.push_back(std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), 'x') + ";");
    want += parts.back();
  }
  pb::File meta = MakeFile("many", parts);
  std::vector<chunk_writer::ChunkContent> all, front;
  for (int i = 0; i < 2500; ++i) {
    (i < 2400 ? front : all).push_back({meta.chunks(i).id(), parts[static_cast<std::size_t>(i)]});
  }
  ChunkedFile cf(dir_, meta);
  ASSERT_FALSE(cf.WriteChunks(front));
  EXPECT_EQ(cf.PositionedWrites(), 1u);
  ASSERT_FALSE(cf.WriteChunks(all));
  EXPECT_EQ(ReadAll(fs::path(dir_) / "many"), want);

  all.insert(all.end(), front.begin(), front.end());
  ChunkedFile whole(dir_ + "/again", meta);
  fs::create_directories(dir_ + "/again");
  ASSERT_FALSE(whole.WriteChunks(all));
  EXPECT_EQ(ReadAll(fs::path(dir_) / "again/many"), want);
}

TEST_F(ChunkedFileTest, RepeatedIdIsWrittenAtEveryPlaceAndCountedTwice) {
  const std::string same(16, 's'), other(16, 'o');
  pb::File meta = MakeFile("exe", {same, other, same});
  meta.set_flags(pb::EXECUTABLE);
  ChunkedFile cf(dir_, meta);
  ASSERT_FALSE(cf.WriteChunks({{meta.chunks(0).id(), same}, {meta.chunks(1).id(), other}}));
  const fs::path path = fs::path(dir_) / "exe";
  EXPECT_EQ(ReadAll(path), same + other + same);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  WriteAll(path, std::string(16, 'X') + other + std::string(16, 'Y'));
  ChunkedFile check(dir_, meta);
  ASSERT_FALSE(check.UpdateMissingChunksFromFiles(Context::Background(), nullptr));
  EXPECT_EQ(check.MissingChunks()->Len(), 1u);
  EXPECT_EQ(check.ChunkInstallSize(meta.chunks(0).id()), 32u);
}

// The first partial write reserves the whole file's room once; the file's
// length stays what was written.
TEST_F(ChunkedFileTest, FirstWriteReservesTheWholeFile) {
  std::vector<std::string> parts = {std::string(4096, 'a'), std::string(4096, 'b'),
                                    std::string(1 << 20, 'c')};
  pb::File meta = MakeFile("r.bin", parts);
  const fs::path path = fs::path(dir_) / "r.bin";
  {
    // Whether this file system reserves room at all.
    WriteAll(fs::path(dir_) / "probe", "");
    const int fd = ::open((fs::path(dir_) / "probe").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
#if defined(__linux__)
    const bool can = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20) == 0;
#else
    const bool can = false;
#endif
    ::close(fd);
    if (!can) GTEST_SKIP() << "the file system reserves no room";
  }
  ChunkedFile cf(dir_, meta);
  cf.UpdateAllChunksIsMissing();
  ASSERT_FALSE(cf.WriteChunks({{meta.chunks(0).id(), parts[0]}}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, meta.total_size());
  ASSERT_FALSE(cf.WriteChunks({{meta.chunks(2).id(), parts[2]}}));
  ASSERT_FALSE(cf.WriteChunks({{meta.chunks(1).id(), parts[1]}}));
  EXPECT_TRUE(cf.IsInstalled());
  EXPECT_EQ(ReadAll(path), parts[0] + parts[1] + parts[2]);
}

TEST_F(ChunkedFileTest, UnsafeNamesAndLinksNeverReachOutside) {
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  WriteAll(outside / "victim", "keep me");
  for (std::string name : {std::string("../outside/victim"), std::string("/tmp/abs"),
                           std::string("a\\..\\..\\outside\\victim"), std::string("a\0b", 3)}) {
    pb::File meta = MakeFile(name, {"payload"});
    ChunkedFile cf(dir_, meta);
    Error err = cf.UpdateMissingChunksFromFiles(Context::Background(), nullptr);
    EXPECT_TRUE(errors::Is(err, safefs::ErrUnsafeName)) << name;
    EXPECT_TRUE(
        errors::Is(cf.WriteChunks({{meta.chunks(0).id(), "payload"}}), safefs::ErrUnsafeName));
    EXPECT_TRUE(errors::Is(cf.Create(), safefs::ErrUnsafeName));
  }
  // A link as a parent directory and as the file itself.
  fs::create_directory_symlink(outside, fs::path(dir_) / "linkdir");
  fs::create_symlink(outside / "victim", fs::path(dir_) / "linkfile");
  for (std::string name : {"linkdir/victim", "linkdir/new", "linkfile"}) {
    pb::File meta = MakeFile(name, {"payload", "more"});
    ChunkedFile cf(dir_, meta);
    EXPECT_TRUE(cf.UpdateMissingChunksFromFiles(Context::Background(), nullptr)) << name;
    EXPECT_TRUE(cf.WriteChunks({{meta.chunks(0).id(), "payload"}})) << name;
    // Through a linked directory nothing is made; a link as the file is
    // left as it is.
    EXPECT_EQ(static_cast<bool>(cf.Create()), name != "linkfile") << name;
  }
  EXPECT_EQ(ReadAll(outside / "victim"), "keep me");
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_FALSE(fs::exists(base_ / "tmp"));
}

// The descriptors of this process open on files under `dir`. A count of every
// descriptor would also see what other threads hold for a moment (the
// sanitizers' runtime checks memory through a pipe it opens and closes on the
// calling thread, a task's thread ending included).
std::size_t DescriptorsUnder(const fs::path& dir) {
  const std::string prefix = fs::weakly_canonical(dir).string() + "/";
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

void WaitForStarted(const Writeback& w, std::uint64_t n) {
  while (w.Started() < n) std::this_thread::yield();
}

// Every written run goes to the writeback while one is set, a whole file as
// one range; when the writeback ends, its task has ended and no descriptor of
// its own is left open.
TEST_F(ChunkedFileTest, WritesAreHandedToTheWriteback) {
  ASSERT_TRUE(core::tasks::WaitForIdle(std::chrono::seconds(60)));
  std::vector<std::string> parts = {std::string(100, 'a'), std::string(100, 'b'),
                                    std::string(100, 'c'), std::string(100, 'd')};
  pb::File meta = MakeFile("f", parts);
  pb::File whole_meta = MakeFile("whole", {parts[0], parts[1]});
  {
    Writeback writeback;
    ChunkedFile cf(dir_, meta);
    ChunkedFile whole(dir_, whole_meta);
    cf.SetWriteback(&writeback);
    whole.SetWriteback(&writeback);
    ASSERT_FALSE(
        cf.WriteChunks({{meta.chunks(0).id(), parts[0]}, {meta.chunks(3).id(), parts[3]}}));
    WaitForStarted(writeback, 2);
    ASSERT_FALSE(
        cf.WriteChunks({{meta.chunks(1).id(), parts[1]}, {meta.chunks(2).id(), parts[2]}}));
    ASSERT_FALSE(whole.WriteChunks(
        {{whole_meta.chunks(0).id(), parts[0]}, {whole_meta.chunks(1).id(), parts[1]}}));
    WaitForStarted(writeback, 4);
    cf.SetWriteback(nullptr);
    (void)cf.Close();
  }
  EXPECT_EQ(ReadAll(fs::path(dir_) / "f"), parts[0] + parts[1] + parts[2] + parts[3]);
  EXPECT_EQ(ReadAll(fs::path(dir_) / "whole"), parts[0] + parts[1]);
  EXPECT_EQ(DescriptorsUnder(base_), 0u);
  // The writeback waits for its loop; the task's thread then ends on its own.
  EXPECT_TRUE(core::tasks::WaitForIdle(std::chrono::seconds(60)));
}

// Ranges still queued when the writeback ends are closed, not started; the
// caller's descriptor stays its own; an empty range or no descriptor is refused.
TEST_F(ChunkedFileTest, AWritebackThatEndsWithRangesQueuedClosesThem) {
  const fs::path path = fs::path(dir_) / "q";
  WriteAll(path, std::string(4096, 'q'));
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::uint64_t queued = 0;
  {
    Writeback writeback(8);
    for (int i = 0; i < 100; ++i) queued += writeback.Start(fd, 0, 4096) ? 1 : 0;
    EXPECT_GE(queued, 8u);
    EXPECT_FALSE(writeback.Start(fd, 0, 0));
    EXPECT_FALSE(writeback.Start(-1, 0, 4096));
  }
  EXPECT_EQ(DescriptorsUnder(base_), 1u);  // the caller's own
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), 1);
  ::close(fd);
  EXPECT_EQ(DescriptorsUnder(base_), 0u);
}

}  // namespace
}  // namespace lumora::composer::chunked_file
