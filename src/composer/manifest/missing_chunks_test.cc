/*
 * Exercises MissingChunks and FileMissingChunks on small hand-built file entries: counting of
 * repeats, which record is held for an id, ordering, unknown ids, comparison with an old entry,
 * and use from several threads. AddChunk appends records to a pb::File, and Offsets reduces a set
 * to the ordered offsets that the cases compare. The set only points at records, so in each test
 * the protobuf that owns them outlives the set filled from it. Addresses are compared where equal
 * values could not tell two records apart.
 */
#include "composer/manifest/missing_chunks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "composer/manifest/manifest.h"
#include "composer/pb/manifest.pb.h"
#include "composer/zseal/zseal.h"
#include "schema/codec.h"

namespace lumora::composer::manifest {
namespace {

// 32 bytes that differ only in the last one; n must fit a char for two numbers to give two ids.
std::string Id(int n) { return std::string(31, 'c') + static_cast<char>(n); }

// An empty adler stands for a checksum derived from the id number, so a copied entry matches
// position by position until a test changes it. The returned pointer stays valid as more chunks
// are added, because a repeated message field does not move its elements.
pb::Chunk* AddChunk(pb::File* file, int id, std::uint64_t offset, std::uint64_t plain = 100,
                    std::uint64_t packed = 40, std::string adler = "") {
  pb::Chunk* c = file->add_chunks();
  c->set_id(Id(id));
  c->set_offset(offset);
  c->set_uncompressed_size(plain);
  c->set_compressed_size(packed);
  c->set_chunk_adler32(adler.empty() ? Adler32Bytes(std::to_string(id)) : adler);
  return c;
}

// Keeps the order of Slice, so comparing the result also checks that offsets ascend.
std::vector<std::uint64_t> Offsets(const MissingChunks& set) {
  std::vector<std::uint64_t> out;
  for (const pb::Chunk* c : set.Slice()) out.push_back(c->offset());
  return out;
}

// The set refers to the records of a decoded (served) manifest.
TEST(MissingChunksTest, OneIdThreeTimes) {
  pb::Manifest m;
  pb::File* f = m.add_files();
  AddChunk(f, 7, 0, 1000, 300);
  AddChunk(f, 7, 1000, 1000, 300);
  AddChunk(f, 7, 2000, 1000, 300);
  auto codec = ManifestCodec();
  ASSERT_TRUE(codec);
  Result<zseal::Buffer> served = (*codec)->Compress(schema::EncodeBinary(m));
  ASSERT_TRUE(served);
  Result<ManifestPtr> decoded = FromBytes(served->view());
  ASSERT_TRUE(decoded) << decoded.error().message();

  const ManifestPtr again = *decoded;
  // Without an old entry all three records are added; they fold into one entry with repeat count
  // 3.
  std::unique_ptr<MissingChunks> set = FileMissingChunks(again->files(0), nullptr);

  EXPECT_EQ(set->Len(), 1u);
  EXPECT_FALSE(set->IsEmpty());
  // 3 x 1000 plain bytes to write, but the 300 packed bytes are fetched once.
  EXPECT_EQ(set->InstallSize(), 3000u);
  EXPECT_EQ(set->DownloadSize(), 300u);
  EXPECT_EQ(set->ChunkInstallSize(Id(7)), 3000u);
  EXPECT_EQ(set->ChunkDownloadSize(Id(7)), 300u);
  ASSERT_NE(set->Get(Id(7)), nullptr);
  EXPECT_EQ(set->Get(Id(7))->offset(), 0u);
  // Same address, not just equal content: the set holds the manifest's own record.
  EXPECT_EQ(set->Get(Id(7)), &again->files(0).chunks(0));
  // One Del drops all three repeats, so both totals fall to 0.
  set->Del(Id(7));
  EXPECT_TRUE(set->IsEmpty());
  EXPECT_EQ(set->InstallSize(), 0u);
  EXPECT_EQ(set->DownloadSize(), 0u);
}

TEST(MissingChunksTest, LowestOffsetIsHeld) {
  pb::File f;
  const pb::Chunk* at4096 = AddChunk(&f, 1, 4096);
  const pb::Chunk* at0 = AddChunk(&f, 1, 0);
  // Same id and offset as at0, so only the address shows which of the two is held.
  const pb::Chunk* again0 = AddChunk(&f, 1, 0);
  const pb::Chunk* at8192 = AddChunk(&f, 1, 8192);
  MissingChunks set;
  set.Add(*at4096);
  set.Add(*at0);
  EXPECT_EQ(set.Get(Id(1)), at0);
  set.Add(*at8192);  // higher: the held one stays
  EXPECT_EQ(set.Get(Id(1)), at0);
  set.Add(*again0);  // equal: the newer one is held
  EXPECT_EQ(set.Get(Id(1)), again0);
  EXPECT_EQ(set.Len(), 1u);
  // Four adds x 100 bytes: replacing the held record keeps the count.
  EXPECT_EQ(set.ChunkInstallSize(Id(1)), 400u);
  // The key follows the held record: dropping by a copy of the id still works.
  set.Del(std::string(Id(1)));
  EXPECT_FALSE(set.Exists(Id(1)));
}

TEST(MissingChunksTest, SliceIdsAndUnknownIds) {
  MissingChunks empty;
  EXPECT_TRUE(empty.Slice().empty());
  EXPECT_TRUE(empty.IDs().empty());
  EXPECT_TRUE(empty.IsEmpty());

  pb::File f;
  // Added out of offset order, with id 1 at 100 and later at 0. The packed sizes 1, 2 and 4 make
  // each possible sum name the chunks in it.
  AddChunk(&f, 3, 300, 10, 1);
  AddChunk(&f, 1, 100, 20, 2);
  AddChunk(&f, 2, 200, 30, 4);
  AddChunk(&f, 1, 0, 20, 2);
  MissingChunks set;
  std::vector<const pb::Chunk*> all;
  for (const pb::Chunk& c : f.chunks()) all.push_back(&c);
  set.Add(all);
  // Offset 100 is gone because the record at 0 took over the entry of id 1.
  EXPECT_EQ(Offsets(set), (std::vector<std::uint64_t>{0, 200, 300}));
  EXPECT_EQ(set.IDs(), (std::vector<std::string>{Id(1), Id(2), Id(3)}));
  // 10 + 40 + 30 = 80 with id 1 counted twice; the download total 1 + 2 + 4 = 7 counts it once.
  EXPECT_EQ(set.InstallSize(), 10u + 2 * 20 + 30);
  EXPECT_EQ(set.DownloadSize(), 7u);

  // Unknown ids change nothing and count nothing.
  set.Del(Id(9));
  EXPECT_EQ(set.Len(), 3u);
  EXPECT_FALSE(set.Exists(Id(9)));
  EXPECT_EQ(set.Get(Id(9)), nullptr);
  EXPECT_EQ(set.ChunkInstallSize(Id(9)), 0u);
  EXPECT_EQ(set.ChunkDownloadSize(Id(9)), 0u);

  // Per-chunk shares add up to the totals.
  std::uint64_t install = 0, download = 0;
  for (const std::string& id : set.IDs()) {
    install += set.ChunkInstallSize(id);
    download += set.ChunkDownloadSize(id);
  }
  EXPECT_EQ(install, set.InstallSize());
  EXPECT_EQ(download, set.DownloadSize());
}

TEST(MissingChunksTest, FileMissingChunks) {
  pb::File target;
  target.set_file_sha256("new digest");
  AddChunk(&target, 1, 0);
  AddChunk(&target, 2, 100);
  AddChunk(&target, 3, 200);
  AddChunk(&target, 4, 300);

  // A full copy of the target under another digest; each case then changes only what it is about.
  auto old_like = [&](const std::string& sha) {
    pb::File old = target;
    old.set_file_sha256(sha);
    return old;
  };
  pb::File same_sha = old_like("new digest");
  same_sha.clear_chunks();  // equal digests win over different chunk lists
  pb::File shorter = old_like("old digest");
  // Removes positions 2 and 3, so the target's chunks at 200 and 300 have no counterpart.
  shorter.mutable_chunks()->DeleteSubrange(2, 2);
  pb::File changed = old_like("old digest");
  changed.mutable_chunks(0)->set_chunk_adler32("\x01\x02\x03");  // another length
  // The expected offset is still 100, as the result holds the target's record and not the old one.
  changed.mutable_chunks(1)->set_offset(101);
  changed.mutable_chunks(2)->set_id(Id(99));  // ids are not compared
  changed.mutable_chunks(3)->set_chunk_adler32(Adler32Bytes("other"));
  pb::File no_sha_target = target;
  no_sha_target.clear_file_sha256();
  // Copied after the digest was cleared, so both are empty. With no old chunks, a comparison by
  // position would report all four as missing.
  pb::File no_sha_old = no_sha_target;
  no_sha_old.clear_chunks();

  struct Case {
    const char* name;
    const pb::File* file;
    const pb::File* old;
    std::vector<std::uint64_t> missing;
  };
  const std::vector<Case> cases = {
      {"no old entry", &target, nullptr, {0, 100, 200, 300}},
      {"equal digests", &target, &same_sha, {}},
      {"both digests empty", &no_sha_target, &no_sha_old, {}},
      {"shorter old list", &target, &shorter, {200, 300}},
      {"changed checksum or offset", &target, &changed, {0, 100, 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MissingChunks> set = FileMissingChunks(*c.file, c.old);
    EXPECT_EQ(Offsets(*set), c.missing);
    for (const pb::Chunk* chunk : set->Slice()) {
      // The set refers to the target entry's records.
      bool found = false;
      // The old entry's chunks may have equal values, so only the address proves where a record
      // comes from.
      for (const pb::Chunk& own : c.file->chunks()) found = found || chunk == &own;
      EXPECT_TRUE(found);
    }
  }
}

TEST(MissingChunksTest, SharedBetweenTasks) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 2000;
  pb::File f;
  // All records exist before the first thread starts; the threads only read f, and the set is the
  // one thing they change.
  for (int i = 0; i < kWriters * kPerWriter; ++i) {
    pb::Chunk* c = f.add_chunks();
    c->set_id("id" + std::to_string(i));
    c->set_offset(static_cast<std::uint64_t>(i) * 10);
    c->set_uncompressed_size(10);
    c->set_compressed_size(3);
  }
  MissingChunks set;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Each writer has its own range (writer 1 takes 2000 to 3999), so no two touch the same id.
      for (int i = w * kPerWriter; i < (w + 1) * kPerWriter; ++i) {
        set.Add(f.chunks(i));
        // Odd indexes go right after they were added, even ones stay.
        if (i % 2) set.Del(f.chunks(i).id());
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      // Readers see a consistent table: sizes match the number of ids.
      const std::size_t len = set.Len();
      const std::uint64_t install = set.InstallSize();
      if (install % 10 != 0) ++bad;
      // Len and Slice lock separately, so ids may vanish in between. A writer has at most one odd
      // id waiting for removal, and an even one that stays was added before it, so at least half
      // of the ids counted remain.
      if (set.Slice().size() < len / 2) ++bad;
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  // Set only after the writers have ended, so the reader runs beside them throughout; it is the
  // last thread in the list.
  done = true;
  threads.back().join();
  EXPECT_EQ(bad.load(), 0);
  // 4000 even ids remain, giving 40000 plain and 12000 packed bytes.
  EXPECT_EQ(set.Len(), static_cast<std::size_t>(kWriters * kPerWriter / 2));
  EXPECT_EQ(set.InstallSize(), 10u * kWriters * kPerWriter / 2);
  EXPECT_EQ(set.DownloadSize(), 3u * kWriters * kPerWriter / 2);
}

}  // namespace
}  // namespace lumora::composer::manifest
