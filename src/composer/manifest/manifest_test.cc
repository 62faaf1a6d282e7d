/*
 * Tests the path from served bytes to a decoded manifest, and the Adler-32 check of chunk data.
 * Sample builds a manifest, schema::EncodeBinary turns it into plain bytes, SealWith seals them,
 * and FromBytes has to open and decode the result. DecodeManifest is also run directly on plain
 * bytes, without a codec. The wire format test builds its records byte by byte with Wire and
 * FromHex, so a changed field number or type shows even where encoding and decoding still agree
 * with each other.
 */
#include "composer/manifest/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "composer/pb/download_cache.pb.h"
#include "composer/pb/manifest.pb.h"
#include "composer/zseal/zseal.h"
#include "schema/codec.h"

namespace lumora::composer::manifest {
namespace {

// Takes two digits at a time, so "188020" gives the bytes 18 80 20. An odd last digit is ignored,
// and std::stoi throws if a pair does not start with a hex digit.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// A manifest of `files` files with `chunks` chunks each.
pb::Manifest Sample(int files, int chunks) {
  pb::Manifest m;
  m.set_id("manifest-1");
  m.set_app_id(4242);
  m.set_creation_time(1700000000);
  for (int f = 0; f < files; ++f) {
    pb::File* file = m.add_files();
    file->set_file_name("data/file_" + std::to_string(f) + ".pak");
    // The hash is one byte repeated 32 times, so it differs between files up to index 255 and then
    // starts over.
    file->set_file_sha256(std::string(32, static_cast<char>(f)));
    file->set_flags(f % 2 ? pb::EXECUTABLE | pb::READ_ONLY : 0);
    for (int c = 0; c < chunks; ++c) {
      pb::Chunk* chunk = file->add_chunks();
      // Ids are 32 bytes long and depend only on the chunk's index, so every file of a sample
      // carries the same ids.
      chunk->set_id(std::string(31, 'i') + static_cast<char>(c));
      chunk->set_chunk_adler32(Adler32Bytes(std::to_string(c)));
      // Chunks lie 1 MiB apart, matching their uncompressed size: chunk 3 starts at 3145728.
      chunk->set_offset(static_cast<std::uint64_t>(c) << 20);
      chunk->set_compressed_size(1000 + c);
      chunk->set_uncompressed_size(1 << 20);
    }
    file->set_total_size(static_cast<std::uint64_t>(chunks) << 20);
  }
  m.set_total_files(files);
  m.set_total_chunks(files * chunks);
  return m;
}

std::string SealWith(const zseal::ZSeal& codec, const std::string& plain) {
  Result<zseal::Buffer> env = codec.Compress(plain);
  EXPECT_TRUE(env) << env.error().message();
  return std::string(env->view());
}

// The reference stays valid because ManifestCodec keeps the codec in a static.
const zseal::ZSeal& Codec() {
  const auto& codec = ManifestCodec();
  EXPECT_TRUE(codec) << codec.error().message();
  return **codec;
}

TEST(ManifestTest, CodecUsesTheBuildSettingKey) {
  // The test target is told the configured key independently of the module.
  auto direct = zseal::ZSeal::New(FromHex(LUMORA_TEST_MANIFEST_KEY_HEX));
  ASSERT_TRUE(direct);
  const std::string plain = schema::EncodeBinary(Sample(1, 1));
  // Sealed with the key from the test setting and opened with the module's own codec, so this
  // succeeds only when the two keys agree.
  Result<ManifestPtr> m = FromBytes(SealWith(**direct, plain));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->id(), "manifest-1");
  // The codec is built once.
  EXPECT_EQ(ManifestCodec()->get(), ManifestCodec()->get());
}

TEST(ManifestTest, ServedManifestsDecode) {
  // The cases are an empty manifest, a tiny one of well under 1024 bytes, and one with 12000
  // chunks, which is far above that.
  for (const auto& [files, chunks] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{300, 40}}) {
    SCOPED_TRACE(files);
    const pb::Manifest sample = Sample(files, chunks);
    const std::string plain = schema::EncodeBinary(sample);
    const std::string served = SealWith(Codec(), plain);
    // Large manifests travel compressed, tiny ones plain.
    EXPECT_EQ(served[0] == zseal::kFlagGzip, plain.size() >= 1024);
    Result<ManifestPtr> decoded = FromBytes(served);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // Encoding the decoded manifest again compares all its fields at once.
    EXPECT_EQ(schema::EncodeBinary(**decoded), plain);
    ASSERT_EQ((*decoded)->files_size(), files);
    if (files > 0) {
      const pb::Chunk& last = (*decoded)->files(files - 1).chunks(chunks - 1);
      EXPECT_EQ(last.offset(), static_cast<std::uint64_t>(chunks - 1) << 20);
    }
  }
}

// Records of any encoded length decode into their arena (which must keep its
// own bookkeeping aligned whatever the length).
TEST(ManifestTest, DecodesAtEveryLength) {
  for (std::size_t pad = 0; pad < 24; ++pad) {
    pb::Manifest m = Sample(2, 3);
    // The id alone has at least 1000 bytes and the six chunk ids add 192, so the input is always
    // larger than the 1024 bytes that DecodeManifest takes as its smallest first block. The block
    // size therefore follows the input, and its rounding to a multiple of 8 comes into play.
    m.set_id(std::string(1000 + pad, 'm'));
    m.mutable_files(1)->set_link_target(std::string(pad, 'l'));
    const std::string plain = schema::EncodeBinary(m);
    Result<ManifestPtr> decoded = DecodeManifest(plain);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(schema::EncodeBinary(**decoded), plain);
    // Unknown fields are kept; a record cut short fails.
    const std::string unknown = plain + "\xfa\x01\x03xyz";
    // The key bytes fa 01 decode to 250, which is field 31 with wire type 2, and the 3 after them
    // is the length of "xyz".
    Result<ManifestPtr> with_unknown = DecodeManifest(unknown);
    ASSERT_TRUE(with_unknown) << with_unknown.error().message();
    EXPECT_EQ(schema::EncodeBinary(**with_unknown), unknown);
    // The encoding ends in 38 02 40 06, the total_files and total_chunks fields. Taking off 3
    // bytes leaves the key 38 without a value. Taking off 2 or 4 would end on a field boundary and
    // still decode.
    EXPECT_FALSE(DecodeManifest(plain.substr(0, plain.size() - 3)));
  }
}

TEST(ManifestTest, FailuresPassTheirErrorsThrough) {
  Result<ManifestPtr> short_input = FromBytes("0123456789a");
  ASSERT_FALSE(short_input);
  EXPECT_TRUE(errors::Is(short_input.error(), zseal::ErrInvalidDataFormat));

  auto other = zseal::ZSeal::New(std::string(32, 'o'));
  ASSERT_TRUE(other);
  const std::string foreign = SealWith(**other, schema::EncodeBinary(Sample(2, 2)));
  Result<ManifestPtr> wrong_key = FromBytes(foreign);
  ASSERT_FALSE(wrong_key);
  EXPECT_TRUE(errors::Is(wrong_key.error(), zseal::ErrDecryptionFailed));
  // The codec is asked directly so that the messages can be compared: FromBytes must add no text
  // of its own.
  Error direct = Codec().Uncompress(foreign).error();
  EXPECT_EQ(wrong_key.error().message(), direct.message());
  // With the right codec the same bytes decode.
  EXPECT_TRUE(FromBytes(**other, foreign));

  // Opens, but is not a manifest: a field with the unused wire type 7.
  Result<ManifestPtr> not_manifest = FromBytes(SealWith(Codec(), "\x0f\x01\x02"));
  ASSERT_FALSE(not_manifest);
  EXPECT_EQ(not_manifest.error().message(),
            "cannot decode composer.pb.Manifest: invalid binary data");
  // A chunk list cut short inside a record.
  std::string cut = schema::EncodeBinary(Sample(3, 3));
  // The last 4 bytes hold total_files and total_chunks, so removing 5 also takes one byte from the
  // last file record, whose stated length then runs past the end.
  cut.resize(cut.size() - 5);
  EXPECT_FALSE(FromBytes(SealWith(Codec(), cut)));
}

// One wire field: a key byte (field number << 3 | wire type), then for a
// length-delimited field (wire type 2) its length and bytes, else one varint
// byte.
std::string Wire(int number, std::string_view bytes) {
  // Key and length are one byte each, so this holds for field numbers up to 15 and for at most 127
  // bytes. Wire(1, "a") gives 0a 01 61.
  return std::string{static_cast<char>(number << 3 | 2), static_cast<char>(bytes.size())} +
         std::string(bytes);
}
std::string Wire(int number, std::uint8_t varint) {
  // The value must be below 128 to be a whole varint. Wire(4, 5) gives 20 05.
  return std::string{static_cast<char>(number << 3), static_cast<char>(varint)};
}

// Field numbers and wire types as the content server writes them.
TEST(ManifestTest, WireFormatOfTheRecords) {
  // The offset is written in hex because 4096 needs a two-byte varint, which Wire cannot make: 18
  // is field 3 with wire type 0, and 80 20 is 0 + (32 << 7).
  const std::string chunk = Wire(1, "\xaa\xbb") + Wire(2, "\x01\x02\x03\x04") +
                            FromHex("188020") /* 3: 4096 */ + Wire(4, 5) + Wire(5, 6);
  pb::Chunk c;
  // DecodeBinary returns an error value, so false means success.
  ASSERT_FALSE(schema::DecodeBinary(chunk, &c));
  EXPECT_EQ(c.id(), "\xaa\xbb");
  EXPECT_EQ(c.chunk_adler32(), "\x01\x02\x03\x04");
  EXPECT_EQ(c.offset(), 4096u);
  EXPECT_EQ(c.compressed_size(), 5u);
  EXPECT_EQ(c.uncompressed_size(), 6u);

  const std::string file_wire =
      Wire(1, "a") + Wire(2, "\x02") + Wire(3, 5) + Wire(4, chunk) + Wire(5, 7) + Wire(6, "b");
  pb::File f;
  ASSERT_FALSE(schema::DecodeBinary(file_wire, &f));
  EXPECT_EQ(f.file_name(), "a");
  EXPECT_EQ(f.file_sha256(), "\x02");
  // The 5 on the wire is 1 | 4.
  EXPECT_EQ(f.flags(), uint64_t{pb::EXECUTABLE | pb::SYMLINK});
  ASSERT_EQ(f.chunks_size(), 1);
  EXPECT_EQ(f.chunks(0).offset(), 4096u);
  EXPECT_EQ(f.total_size(), 7u);
  EXPECT_EQ(f.link_target(), "b");

  const std::string manifest_wire = Wire(1, "id") + Wire(2, 3) + Wire(3, 4) + Wire(4, file_wire) +
                                    Wire(5, 5) + Wire(6, 6) + Wire(7, 7) + Wire(8, 8);
  pb::Manifest m;
  ASSERT_FALSE(schema::DecodeBinary(manifest_wire, &m));
  EXPECT_EQ(m.id(), "id");
  EXPECT_EQ(m.app_id(), 3u);
  EXPECT_EQ(m.creation_time(), 4u);
  ASSERT_EQ(m.files_size(), 1);
  EXPECT_EQ(m.files(0).link_target(), "b");
  EXPECT_EQ(m.total_uncompressed_size(), 5u);
  EXPECT_EQ(m.total_compressed_size(), 6u);
  EXPECT_EQ(m.total_files(), 7u);
  EXPECT_EQ(m.total_chunks(), 8u);

  // A repeated field is written as one entry per element, so field 2 appears twice, and the order
  // has to survive.
  const std::string cache_file = Wire(1, "a") + Wire(2, "\xaa\xaa") + Wire(2, "\xbb\xbb");
  const std::string cache_wire = Wire(1, manifest_wire) + Wire(2, cache_file);
  pb::DownloadCache cache;
  ASSERT_FALSE(schema::DecodeBinary(cache_wire, &cache));
  EXPECT_EQ(cache.manifest().total_chunks(), 8u);
  ASSERT_EQ(cache.files_size(), 1);
  EXPECT_EQ(cache.files(0).file_name(), "a");
  EXPECT_EQ(std::vector<std::string>(cache.files(0).chunk_ids().begin(),
                                     cache.files(0).chunk_ids().end()),
            (std::vector<std::string>{"\xaa\xaa", "\xbb\xbb"}));
  // And back to the same bytes.
  EXPECT_EQ(schema::EncodeBinary(cache), cache_wire);

  // The flags are stored as a plain number, so these values are part of the format. Each one after
  // NONE is a single bit, which lets them be combined with |.
  EXPECT_EQ(pb::NONE, 0);
  EXPECT_EQ(pb::EXECUTABLE, 1);
  EXPECT_EQ(pb::DIRECTORY, 2);
  EXPECT_EQ(pb::SYMLINK, 4);
  EXPECT_EQ(pb::READ_ONLY, 8);
  EXPECT_EQ(pb::HIDDEN, 16);
}

TEST(ManifestTest, VerifyChunkHash) {
  // Adler-32 of "Wikipedia" is 0x11E60398.
  const std::string data = "Wikipedia";
  EXPECT_EQ(Adler32(data), 0x11E60398u);
  // Without data the low half keeps its starting value 1 and the high half stays 0.
  EXPECT_EQ(Adler32(""), 1u);
  EXPECT_EQ(Adler32Bytes(data), "\x11\xe6\x03\x98");

  struct Case {
    const char* name;
    std::string expected;
    std::string data;
    bool ok;
  };
  // Values containing a zero byte are given an explicit length, because a std::string made from a
  // bare literal ends at the first zero.
  const std::vector<Case> cases = {
      {"big-endian checksum", "\x11\xe6\x03\x98", data, true},
      {"empty data", std::string("\0\0\0\x01", 4), "", true},
      {"3 bytes of the right value", "\x11\xe6\x03", data, false},
      {"5 bytes", std::string("\x11\xe6\x03\x98\0", 5), data, false},
      {"least significant byte first", "\x98\x03\xe6\x11", data, false},
      {"no checksum", "", data, false},
      {"other data", "\x11\xe6\x03\x98", "Wikipedie", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = VerifyChunkHash(c.expected, c.data);
    EXPECT_EQ(ChunkHashMatches(c.expected, c.data), c.ok);
    if (c.ok) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(errors::Is(err, ErrChunkHashMismatch));
      EXPECT_EQ(err.message(), "adler32 哈希验证失败");
    }
  }
  // A 1 MiB chunk, checked against the checksum of its own bytes.
  std::string big(1 << 20, '\0');
  // The product is formed before the shift, and the cast keeps the low byte, which gives varied
  // content that is the same on every run.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
  const std::string sum = Adler32Bytes(big);
  EXPECT_FALSE(VerifyChunkHash(sum, big));
  // Flipping the lowest bit changes one byte by 1, which moves the low half of the checksum by 1,
  // so the sums must differ.
  big[big.size() / 2] ^= 1;
  EXPECT_TRUE(VerifyChunkHash(sum, big));
}

}  // namespace
}  // namespace lumora::composer::manifest
