/*
 * Seals known data, opens it again through the Buffer, string and in-place calls, and checks
 * sizes, flag bits, plain bytes, error identity and what is left in the caller's buffers.
 * Envelopes come either from Compress, which chooses flag and payload itself, or from
 * SealPayloadForTest, which encrypts a payload and flag picked by the test under a valid tag, so
 * that a damaged gzip stream gets past authentication and reaches the inflater. OpenSSL,
 * libdeflate and the gzip program act as outside readers and writers, so the format is not checked
 * only against the codec itself. Inputs are generated from fixed seeds and repeat from run to run.
 */
#include "composer/zseal/zseal.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "composer/zseal/internal/test_seal.h"
#include "core/digest/digest.h"

namespace lumora::composer::zseal {
namespace {

namespace fs = std::filesystem;

// Used as raw text: these 32 characters are the 32 key bytes, with no hex decoding to 16.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Returns a shared owner, so a call such as Codec()->Uncompress(env) is fine: the temporary keeps
// the codec alive until the full expression ends.
std::shared_ptr<const ZSeal> Codec(const std::string& key = kKey) {
  auto codec = ZSeal::New(key);
  EXPECT_TRUE(codec) << codec.error().message();
  return *codec;
}

// The mt19937 sequence is fixed by the C++ standard, so a given length and seed always produce the
// same bytes. Each byte is the low 8 bits of one draw, which leaves deflate nothing to shrink;
// tests use this to get an envelope with a stored payload.
std::string Random(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Builds repetitive text that deflate shrinks well, used to get a gzip payload. The loop may
// overshoot by part of a phrase (21 bytes for a one-digit number), and the resize then cuts it to
// exactly n bytes; for n = 0 the loop never runs.
std::string Text(std::size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "chunk " + std::to_string(i % 977) + " of the game; ";
  s.resize(n);
  return s;
}

// GoogleTest's ASSERT macros need a void function, so a failure is recorded with EXPECT and an
// empty string is returned in place of reading a failed Result.
std::string Seal(const ZSeal& codec, std::string_view plain) {
  Result<Buffer> env = codec.Compress(plain);
  EXPECT_TRUE(env) << env.error().message();
  return env ? std::string(env->view()) : std::string();
}

// Skips the size rule and the compressor: the payload goes in as given, under the given flag byte.
// Since the tag is valid, an error when opening the result must come from the step after
// decryption.
std::string SealRaw(const ZSeal& codec, std::uint8_t flag, std::string_view payload) {
  Buffer env;
  Error err = internal::SealPayloadForTest(codec, flag, payload, &env);
  EXPECT_FALSE(err) << err.message();
  return std::string(env.view());
}

using core::digest::Sha256;

// The cases sit on both sides of the two conditions for gzip. 1023 zero bytes would shrink to
// almost nothing but are below kMinCompressSize; 1024 zero bytes just reach it; 1024 random bytes
// reach it too, but their gzip stream is not shorter, so they are stored.
TEST(ZSealTest, SealingFollowsTheSizeRule) {
  struct Case {
    const char* name;
    std::string plain;
    std::uint8_t flag;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"1023 zero bytes", std::string(1023, '\0'), 0},
      {"1024 zero bytes", std::string(1024, '\0'), kFlagGzip},
      {"1024 random bytes", Random(1024), 0},
      {"1 MiB of text", Text(1 << 20), kFlagGzip},
      {"1 MiB random", Random(1 << 20, 7), 0},
  };
  auto codec = Codec();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string env = Seal(*codec, c.plain);
    // Stops the case before env[0] is read if sealing failed and Seal returned an empty string.
    ASSERT_GE(env.size(), kOverhead);
    EXPECT_EQ(static_cast<std::uint8_t>(env[0]), c.flag);
    if (c.flag == 0) {
      // A stored payload adds exactly kOverhead: empty data gives 28 bytes, 1023 bytes give 1051.
      EXPECT_EQ(env.size(), c.plain.size() + kOverhead);
    } else {
      EXPECT_LT(env.size(), c.plain.size() + kOverhead);
    }
    Result<Buffer> opened = codec->Uncompress(env);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->size(), c.plain.size());
    // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print both values, here
    // up to 1 MiB each, on a mismatch.
    EXPECT_TRUE(opened->view() == c.plain);
    // Sealing again gives the same bytes, so the chunk id is stable.
    EXPECT_EQ(Sha256(Seal(*codec, c.plain)), Sha256(env));
  }
}

// The envelope must open with any AES-256-GCM implementation: nonce first
// (flag, then SHA-1 bytes 1..11 of the plain data), ciphertext, tag last.
TEST(ZSealTest, LayoutOpensWithPlainOpenSsl) {
  const std::string plain = Random(3000, 3);
  const std::string env = Seal(*Codec(), plain);
  // Equal sizes show that the payload was stored, not compressed; only then can the decrypted
  // bytes below be compared with the plain data without inflating them.
  ASSERT_EQ(env.size(), plain.size() + kOverhead);
  unsigned char sha1[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), sha1);
  EXPECT_EQ(env[0], 0);
  // The flag takes the place of digest byte 0, so the comparison starts at digest byte 1. Digest
  // bytes 12 to 19 do not appear in the envelope.
  EXPECT_EQ(env.substr(1, 11), std::string(reinterpret_cast<char*>(sha1) + 1, 11));

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* in = reinterpret_cast<const unsigned char*>(env.data());
  std::string out(plain.size(), '\0');
  int len = 0;
  std::string tag = env.substr(env.size() - kTagSize);
  // OpenSSL's default GCM nonce length is 12 bytes, so passing the start of the envelope takes
  // bytes 0 to 11, flag included. No additional data is fed in afterwards, so the tag would not
  // match if the codec had authenticated some.
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(kKey.data()), in),
            1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in + 12,
                              static_cast<int>(plain.size())),
            1);
  // The tag must be set before the final call, which is where it is checked; the bytes that the
  // update call wrote are unauthenticated until then.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, nullptr, &len), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(out, plain);
}

// A gzip stream exactly as long as the plain data is not used; one byte
// shorter is.
TEST(ZSealTest, GzipIsKeptOnlyWhenStrictlyShorter) {
  // The lengths measured with this compressor stand for the codec's own, so it has to give the
  // same stream sizes as the one inside Compress. If the codec's level changes, this level has to
  // follow, or the inputs found here no longer sit on the boundary.
  libdeflate_compressor* deflater = libdeflate_alloc_compressor(6);
  ASSERT_NE(deflater, nullptr);
  constexpr std::size_t kSize = 2048;
  std::string equal, shorter;
  // libdeflate returns 0 when the output does not fit. Twice the input size leaves room for
  // streams longer than the plain data, which is where the search starts.
  std::string packed(kSize * 2, '\0');
  // Looks for one input whose stream is exactly 2048 bytes and one whose stream is 2047. A single
  // seed may step over one of the lengths, so further seeds are tried until both are found.
  for (unsigned seed = 1; seed < 50 && (equal.empty() || shorter.empty()); ++seed) {
    const std::string tail = Random(kSize, seed);
    for (std::size_t zeros = 0; zeros < 200; ++zeros) {
      // Replaces the first bytes with zeros while the total stays at kSize. Each further zero
      // removes about one byte of incompressible data, so the stream length sinks slowly through
      // 2048 and 2047.
      const std::string plain = std::string(zeros, '\0') + tail.substr(zeros);
      const std::size_t got =
          libdeflate_gzip_compress(deflater, plain.data(), kSize, packed.data(), packed.size());
      if (got == kSize && equal.empty()) equal = plain;
      if (got == kSize - 1 && shorter.empty()) shorter = plain;
    }
  }
  libdeflate_free_compressor(deflater);
  // Without both inputs the checks below would prove nothing, so an unsuccessful search fails the
  // test here.
  ASSERT_FALSE(equal.empty());
  ASSERT_FALSE(shorter.empty());

  auto codec = Codec();
  const std::string not_packed = Seal(*codec, equal);
  EXPECT_EQ(not_packed[0], 0);
  // The 2048-byte stream saves nothing, so the plain data is stored: 2048 + 28 = 2076 bytes. The
  // other input is sealed as its 2047-byte stream, giving 2075.
  EXPECT_EQ(not_packed.size(), kSize + kOverhead);
  const std::string packed_env = Seal(*codec, shorter);
  EXPECT_EQ(packed_env[0], kFlagGzip);
  EXPECT_EQ(packed_env.size(), kSize - 1 + kOverhead);
  for (const auto& [env, plain] : {std::pair{not_packed, equal}, std::pair{packed_env, shorter}}) {
    Result<Buffer> opened = codec->Uncompress(env);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->view() == plain);
  }
}

TEST(ZSealTest, AnyFlippedByteFailsAuthentication) {
  auto codec = Codec();
  // 1500 equal letters give a gzip envelope, 40 random bytes a stored one, so both payload kinds
  // are covered.
  for (const std::string& plain : {std::string(1500, 'a'), Random(40)}) {
    const std::string env = Seal(*codec, plain);
    // Runs over the flag, the digest bytes, the ciphertext and the tag. The first 12 bytes are
    // covered as well because they are the nonce: flipping bit 0 of the flag changes the nonce, so
    // the tag check fails before the payload could be taken for the other kind.
    for (std::size_t i = 0; i < env.size(); ++i) {
      for (unsigned char bit : {0x01, 0x80}) {
        std::string bad = env;
        bad[i] = static_cast<char>(bad[i] ^ bit);
        // Starts with content, so the emptiness check proves that the failed call cleared the
        // buffer.
        Buffer out = Buffer::CopyOf("left over");
        Error err = codec->Uncompress(bad, &out);
        ASSERT_TRUE(errors::Is(err, ErrDecryptionFailed)) << "byte " << i << ": " << err.message();
        EXPECT_TRUE(out.empty());
      }
    }
  }
}

TEST(ZSealTest, ShortWrongKeyAndTruncatedEnvelopes) {
  auto codec = Codec();
  const std::string env = Seal(*codec, Text(5000));

  Result<Buffer> eleven = codec->Uncompress(env.substr(0, 11));
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(errors::Is(eleven.error(), ErrInvalidDataFormat));
  EXPECT_EQ(eleven.error().message(), "invalid data format: data length less than nonce size");
  EXPECT_FALSE(errors::Is(eleven.error(), ErrDecryptionFailed));

  // 12 is a nonce with nothing behind it, 27 is one byte short of nonce plus tag, and 28 leaves 16
  // bytes that are read as a tag over an empty ciphertext. Dropping only the last byte moves the
  // tag window back by one. From 12 bytes up the error is a decryption failure, no longer a format
  // error.
  for (std::size_t n : {std::size_t{12}, std::size_t{27}, std::size_t{28}, env.size() - 1}) {
    Result<Buffer> cut = codec->Uncompress(env.substr(0, n));
    ASSERT_FALSE(cut) << n;
    EXPECT_TRUE(errors::Is(cut.error(), ErrDecryptionFailed)) << n;
    // rfind with position 0 can match only at the start, so this tests for a prefix; the cipher's
    // own wording after it is left open.
    EXPECT_EQ(cut.error().message().rfind("decryption failed: ", 0), 0u);
  }

  Result<Buffer> other = Codec("fedcba9876543210fedcba9876543210")->Uncompress(env);
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), ErrDecryptionFailed));
}

TEST(ZSealTest, KeyMustBe32Bytes) {
  // 16 is a valid AES key length and is still refused; 31 and 33 are the direct neighbours of the
  // right length, and 64 is what a 32-byte key would take up in hex.
  for (std::size_t n : {0, 16, 31, 33, 64}) {
    auto codec = ZSeal::New(std::string(n, 'k'));
    ASSERT_FALSE(codec) << n;
    EXPECT_EQ(codec.error().message(), "encryption key length must be 32 bytes");
  }
  // Any 32 bytes, not only text.
  EXPECT_TRUE(ZSeal::New(Random(32, 9)));
}

TEST(ZSealTest, OptionsApplyInOrder) {
  auto codec = ZSeal::New(kKey);
  ASSERT_TRUE(codec);
  EXPECT_TRUE((*codec)->options().static_nonce);

  // Both options write the same field, so the final value shows which ran last, while this list
  // shows that each ran exactly once.
  std::vector<int> order;
  const Option keep = [&](Options& o) {
    order.push_back(1);
    o.static_nonce = true;
  };
  const Option drop = [&](Options& o) {
    order.push_back(2);
    o.static_nonce = false;
  };
  auto random_nonce = ZSeal::New(kKey, {keep, drop});
  ASSERT_TRUE(random_nonce);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE((*random_nonce)->options().static_nonce);
  const std::string plain = Text(4000);
  const std::string a = Seal(**random_nonce, plain), b = Seal(**random_nonce, plain);
  // The plain data and key are the same, so only the 11 random nonce bytes can make the envelopes
  // differ; a chance match has odds of 1 in 2^88.
  EXPECT_NE(a, b);
  // The random draw leaves byte 0 alone: it still carries the gzip flag.
  EXPECT_EQ(a[0], kFlagGzip);
  for (const std::string& env : {a, b}) {
    // Opening does not depend on how the nonce was made.
    Result<Buffer> opened = Codec()->Uncompress(env);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->view() == plain);
  }
}

TEST(ZSealTest, OnlyBitZeroOfTheFlagCounts) {
  auto codec = Codec();
  const std::string plain = "plain payload";
  // 0xfe sets every bit except bit 0, so the payload must come back as it is. The counterpart
  // below, 0x03, sets bit 0 together with another bit and must be inflated.
  Result<Buffer> as_plain = codec->Uncompress(SealRaw(*codec, 0xfe, plain));
  ASSERT_TRUE(as_plain) << as_plain.error().message();
  EXPECT_EQ(as_plain->view(), plain);
  std::string into = "stale and longer than the payload";
  ASSERT_FALSE(codec->Uncompress(SealRaw(*codec, 0xfe, plain), &into));
  EXPECT_EQ(into, plain);
  std::string tampered = SealRaw(*codec, 0xfe, plain);
  // The last byte belongs to the tag, so the ciphertext is intact and only authentication can
  // fail.
  tampered.back() ^= 1;
  EXPECT_TRUE(errors::Is(codec->Uncompress(tampered, &into), ErrDecryptionFailed));
  EXPECT_TRUE(into.empty());

  const std::string text = Text(3000);
  libdeflate_compressor* deflater = libdeflate_alloc_compressor(6);
  std::string gz(text.size(), '\0');
  // An output area as large as the text is enough because the text compresses. Had it not fitted,
  // libdeflate would return 0 and the emptiness check below would stop the test.
  gz.resize(libdeflate_gzip_compress(deflater, text.data(), text.size(), gz.data(), gz.size()));
  libdeflate_free_compressor(deflater);
  ASSERT_FALSE(gz.empty());
  Result<Buffer> as_gzip = codec->Uncompress(SealRaw(*codec, 0x03, gz));
  ASSERT_TRUE(as_gzip) << as_gzip.error().message();
  EXPECT_TRUE(as_gzip->view() == text);
}

// Gives each test a scratch directory for running the gzip program, which must be on the PATH. The
// process id in the name keeps test processes running at the same time apart.
class ZSealGzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zseal_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The gzip program's output for `data` stored under `name` (its header names
  // the file).
  std::string GzipProgram(const std::string& name, const std::string& data,
                          const std::string& args = "") {
    const fs::path in = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before gzip reads it.
    std::ofstream(in, std::ios::binary) << data;
    const fs::path out = dir_ / (name + ".gz");
    const std::string cmd = "gzip -c " + args + " '" + in.string() + "' > '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  fs::path dir_;
};

TEST_F(ZSealGzipTest, StreamsFromTheGzipProgramOpen) {
  auto codec = Codec();
  const std::string a = Text(200000), b = Random(70000, 4), c = "";
  const std::string ga = GzipProgram("a.bin", a);  // carries the file name
  // Byte 3 of a gzip header holds the flags, and 0x08 means that a file name follows. Checking it
  // makes sure that the case really exercises skipping the name.
  ASSERT_EQ(static_cast<std::uint8_t>(ga[3]) & 0x08, 0x08);
  const std::string gb = GzipProgram("b.bin", b, "-1");
  const std::string gc = GzipProgram("c.bin", c, "-n");

  struct Case {
    const char* name;
    std::string payload;
    std::string plain;
  };
  // In "three members" the output is 200000 + 70000 + 0 bytes while the final length field says 0;
  // in reverse order it says 200000 for the same 270000. An output sized from that field alone
  // would be too small in both.
  const std::vector<Case> cases = {
      {"one member with a name", ga, a},
      {"incompressible member", gb, b},
      {"empty member", gc, c},
      // Members follow each other; the last length field covers only the last.
      {"three members", ga + gb + gc, a + b + c},
      {"small then large", gc + gb + ga, c + b + a},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string env = SealRaw(*codec, kFlagGzip, k.payload);
    Buffer out;
    Error err = codec->Uncompress(env, &out);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(out.view() == k.plain);
    // Into a string: the same bytes, whatever the string held before.
    std::string s(3 * k.plain.size() + 7, '#');
    // The string starts longer than the result, with 7 bytes even for the empty member, so
    // leftover bytes would show up in the comparison.
    err = codec->Uncompress(env, &s);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(s == k.plain);
  }
}

// Header fields of RFC 1952 that the gzip program does not write: extra,
// comment and the header CRC.
TEST_F(ZSealGzipTest, OptionalHeaderFields) {
  auto codec = Codec();
  const std::string plain = Text(5000);
  const std::string member = GzipProgram("p.bin", plain, "-n");
  // With no flags set the header is exactly 10 bytes, which is what makes cutting the body off at
  // offset 10 correct.
  ASSERT_EQ(member[3], 0);
  const std::string body = member.substr(10);

  auto with_fields = [&](bool good_crc) {
    std::string h = member.substr(0, 10);
    h[3] = static_cast<char>(0x04 | 0x10 | 0x02);  // FEXTRA, FCOMMENT, FHCRC
    // The extra field starts with its length, low byte first: 3, then three bytes. The explicit
    // count of 2 is needed because the literal contains a zero byte, at which a plain conversion
    // to string would stop.
    h += std::string("\x03\x00", 2) + "xyz";
    // The comment field ends with a zero byte. Extra field, comment and checksum have to be
    // appended in this order, as the gzip format fixes it.
    h += std::string("a comment") + '\0';
    // The header checksum is the low 16 bits of the CRC-32 over all header bytes before it, so it
    // can only be computed once the other fields are in place.
    std::uint32_t crc = libdeflate_crc32(0, h.data(), h.size()) & 0xffff;
    if (!good_crc) crc ^= 1;
    h += static_cast<char>(crc & 0xff);
    h += static_cast<char>(crc >> 8);
    return h + body;
  };
  Buffer out;
  Error err = codec->Uncompress(SealRaw(*codec, kFlagGzip, with_fields(true)), &out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(out.view() == plain);

  // Differs from the accepted stream in one checksum bit only, so the header error can be put down
  // to the checksum check.
  err = codec->Uncompress(SealRaw(*codec, kFlagGzip, with_fields(false)), &out);
  EXPECT_TRUE(errors::Is(err, ErrGzipHeader)) << err.message();
}

TEST_F(ZSealGzipTest, DamagedStreams) {
  auto codec = Codec();
  const std::string plain = Text(50000);
  const std::string member = GzipProgram("d.bin", plain);
  std::string bad_crc = member;
  // A member ends with a 4-byte CRC-32 and a 4-byte length, so the eighth byte from the end is the
  // first byte of the CRC.
  bad_crc[bad_crc.size() - 8] ^= 0x55;
  std::string bad_data = member;
  bad_data[member.size() / 2] ^= 0xff;
  std::string reserved = member;
  // 0x20 is one of the flag bits that the gzip format reserves and requires to be zero.
  reserved[3] = static_cast<char>(reserved[3] | 0x20);

  struct Case {
    const char* name;
    std::string payload;
    const Error* cause;
    const char* prefix;
  };
  const std::string reader = "create gzip reader failed: ";
  const std::string read = "read decompressed data failed: ";
  // A bad header in the first member fails while the reader is being created; the same cause after
  // a complete member, as with trailing bytes, is reported as a read failure. In "name never ends"
  // the 14 bytes are the 10-byte header and "d.bi", without the zero byte that ends a name.
  const std::vector<Case> cases = {
      {"empty payload", "", &ErrGzipHeader, "create gzip reader failed: "},
      {"not gzip", "plain text, not a gzip stream", &ErrGzipHeader, "create gzip reader failed: "},
      {"wrong method", std::string("\x1f\x8b\x07", 3) + member.substr(3), &ErrGzipHeader,
       "create gzip reader failed: "},
      {"reserved flag bits", reserved, &ErrGzipHeader, "create gzip reader failed: "},
      {"name never ends", member.substr(0, 14), &ErrGzipHeader, "create gzip reader failed: "},
      {"ends early", member.substr(0, member.size() - 1), &ErrGzipData,
       "read decompressed data failed: "},
      {"ends inside the data", member.substr(0, member.size() / 2), &ErrGzipData,
       "read decompressed data failed: "},
      {"wrong checksum", bad_crc, &ErrGzipData, "read decompressed data failed: "},
      {"damaged data", bad_data, &ErrGzipData, "read decompressed data failed: "},
      {"trailing bytes", member + "junk", &ErrGzipHeader, "read decompressed data failed: "},
      {"trailing zeros", member + std::string(16, '\0'), &ErrGzipHeader,
       "read decompressed data failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer out = Buffer::CopyOf("stale");
    Error err = codec->Uncompress(SealRaw(*codec, kFlagGzip, c.payload), &out);
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, *c.cause)) << err.message();
    // These envelopes are authentic, so callers must be able to tell a damaged stream from a wrong
    // key or altered bytes.
    EXPECT_FALSE(errors::Is(err, ErrDecryptionFailed));
    EXPECT_EQ(err.message().rfind(c.prefix, 0), 0u) << err.message();
    EXPECT_TRUE(out.empty());
    std::string s = "stale";
    EXPECT_TRUE(codec->Uncompress(SealRaw(*codec, kFlagGzip, c.payload), &s));
    EXPECT_TRUE(s.empty());
  }
}

// Opens `env` in place from a copy; returns the error and leaves the plain
// bytes in *plain and what is left of the envelope string in *rest.
Error OpenInPlace(const ZSeal& codec, std::string env, std::string* plain,
                  std::string* rest = nullptr) {
  // Works on the by-value copy, so a test can open the same envelope several times although each
  // call uses up the bytes it is given.
  Error err = codec.UncompressInPlace(&env, plain);
  if (rest) *rest = env;
  return err;
}

TEST(ZSealTest, InPlaceOpensWhatUncompressOpens) {
  auto codec = Codec();
  // Covers the smallest envelope (28 bytes for empty data), both sides of the 1024-byte limit for
  // both kinds of data, and 3 MiB of zeros, where the output is many times longer than the gzip
  // stream.
  std::vector<std::string> plains = {
      "",           "x",        Random(1023),     Text(1023),    Text(1024),
      Random(1024), Text(5000), Random(70000, 3), Text(1 << 20), std::string(3 << 20, '\0')};
  for (const std::string& plain : plains) {
    SCOPED_TRACE(plain.size());
    const std::string env = Seal(*codec, plain);
    Result<Buffer> want = codec->Uncompress(env);
    ASSERT_TRUE(want) << want.error().message();
    std::string got = "stale bytes";
    std::string rest;
    Error err = OpenInPlace(*codec, env, &got, &rest);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(got == want->view());
    EXPECT_TRUE(rest.empty());
  }
}

TEST(ZSealTest, InPlaceStoredPayloadKeepsTheEnvelopeBuffer) {
  auto codec = Codec();
  const std::string plain = Random(200000, 9);
  std::string env = Seal(*codec, plain);
  // The pointer checks below hold only for a stored payload; a gzip payload would be inflated into
  // the output string's own memory.
  ASSERT_EQ(env[0] & kFlagGzip, 0);
  const char* bytes = env.data();
  std::string out;
  // Forces a heap buffer. A short string keeps its bytes inside the string object, and such
  // storage cannot be handed over to the envelope by pointer.
  out.reserve(1 << 20);
  const char* out_bytes = out.data();
  ASSERT_FALSE(codec->UncompressInPlace(&env, &out));
  EXPECT_TRUE(out == plain);
  EXPECT_EQ(out.data(), bytes);      // decrypted where it was received
  EXPECT_EQ(env.data(), out_bytes);  // the unused buffer goes back to the caller
  EXPECT_TRUE(env.empty());
}

TEST(ZSealTest, InPlaceGzipPayloadIsInflatedOverTheGivenStringInItsOwnMemory) {
  auto codec = Codec();
  // One string is exactly as long as the plain data and one is three times as long. Neither has to
  // grow, so the data pointer must stay the same in both cases.
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string plain = Text(1 << 20);
    std::string env = Seal(*codec, plain);
    ASSERT_NE(env[0] & kFlagGzip, 0);
    std::string out(size, 'z');  // a kept string at its length, stale bytes in it
    const char* out_bytes = out.data();
    ASSERT_FALSE(codec->UncompressInPlace(&env, &out));
    EXPECT_TRUE(out == plain);
    EXPECT_EQ(out.data(), out_bytes);
    EXPECT_TRUE(env.empty());
  }
}

TEST(ZSealTest, InPlaceFailuresLeaveNothing) {
  auto codec = Codec();
  const std::string env = Seal(*codec, Text(5000));
  std::string got = "stale", rest;
  Error eleven = OpenInPlace(*codec, env.substr(0, 11), &got, &rest);
  EXPECT_TRUE(errors::Is(eleven, ErrInvalidDataFormat));
  EXPECT_EQ(eleven.message(), "invalid data format: data length less than nonce size");
  EXPECT_TRUE(got.empty());
  for (std::size_t n : {std::size_t{12}, std::size_t{27}, env.size() - 1}) {
    got = "stale";
    EXPECT_TRUE(errors::Is(OpenInPlace(*codec, env.substr(0, n), &got, &rest), ErrDecryptionFailed))
        << n;
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(rest.empty());
  }
  // The first envelope holds a gzip payload, the second a stored one, since the two take different
  // paths after decryption.
  for (const std::string& e : {env, Seal(*codec, Random(3000, 4))}) {
    // Picks the flag, a digest byte of the nonce, the first ciphertext byte, a byte in the middle
    // and the last tag byte.
    for (std::size_t i :
         {std::size_t{0}, std::size_t{5}, std::size_t{12}, e.size() / 2, e.size() - 1}) {
      std::string bad = e;
      // On byte 0 this mask leaves bit 0 as it was, so the payload kind does not change and only
      // the tag check can notice the difference.
      bad[i] = static_cast<char>(bad[i] ^ 0x10);
      got = "stale";
      Error err = OpenInPlace(*codec, bad, &got, &rest);
      EXPECT_TRUE(errors::Is(err, ErrDecryptionFailed)) << i << ": " << err.message();
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(rest.empty());
    }
  }
  got = "stale";
  EXPECT_TRUE(errors::Is(OpenInPlace(*Codec("fedcba9876543210fedcba9876543210"), env, &got),
                         ErrDecryptionFailed));
  EXPECT_TRUE(got.empty());
  // An authentic envelope whose gzip payload is damaged.
  got = "stale";
  Error gz = OpenInPlace(*codec, SealRaw(*codec, kFlagGzip, "plain text, not a gzip stream"), &got);
  EXPECT_TRUE(errors::Is(gz, ErrGzipHeader)) << gz.message();
  EXPECT_EQ(gz.message().rfind("create gzip reader failed: ", 0), 0u);
  EXPECT_TRUE(got.empty());
}

// Whatever *plain held before (longer, as long or shorter than the payload)
// gives way to exactly the payload, and nothing unauthenticated stays behind
// on a failure.
TEST(ZSealTest, InPlaceReplacesWhateverThePlainStringHeld) {
  auto codec = Codec();
  // Pairs stored (Random) and gzip (Text) payloads at the same two plain sizes, so that both ways
  // of filling the output string meet each old length.
  for (const std::string& plain :
       {Random(70000, 5), Text(70000), Random(1 << 20, 6), Text(1 << 20)}) {
    const std::string env = Seal(*codec, plain);
    // For 70000 plain bytes the old lengths are 70100, 70000 and 35000: the string has to shrink,
    // stay or grow.
    for (const std::size_t old : {plain.size() + 100, plain.size(), plain.size() / 2}) {
      SCOPED_TRACE(testing::Message()
                   << plain.size() << " gzip " << (env[0] & kFlagGzip) << " over " << old);
      std::string got(old, '#');
      std::string rest;
      Error err = OpenInPlace(*codec, env, &got, &rest);
      ASSERT_FALSE(err) << err.message();
      EXPECT_TRUE(got == plain);
      EXPECT_TRUE(rest.empty());

      std::string bad = env;
      // The middle byte lies in the ciphertext for these sizes, so the nonce and the stored tag
      // are intact and the altered payload itself has to be rejected.
      bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x10);
      got.assign(old, '#');
      EXPECT_TRUE(errors::Is(OpenInPlace(*codec, bad, &got, &rest), ErrDecryptionFailed));
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(rest.empty());
    }
  }
}

TEST(ZSealTest, OutputBufferIsReused) {
  auto codec = Codec();
  const std::string big = Text(1 << 20), small = Random(5000, 5);
  const std::string env_big = Seal(*codec, big), env_small = Seal(*codec, small);
  Buffer out;
  // The first open grows the buffer to hold 1 MiB. The address and capacity noted after it are the
  // reference for the checks at the end.
  ASSERT_FALSE(codec->Uncompress(env_big, &out));
  const std::uint8_t* first = out.data();
  const std::size_t capacity = out.capacity();
  for (int i = 0; i < 3; ++i) {
    // The small result must not shrink or replace the allocation; otherwise the next large open
    // would have to allocate again.
    ASSERT_FALSE(codec->Uncompress(env_small, &out));
    EXPECT_TRUE(out.view() == small);
    ASSERT_FALSE(codec->Uncompress(env_big, &out));
    EXPECT_TRUE(out.view() == big);
  }
  EXPECT_EQ(out.data(), first);
  EXPECT_EQ(out.capacity(), capacity);
}

TEST(ZSealTest, LargeStreamsRoundTrip) {
  auto codec = Codec();
  // Larger than the scratch a thread keeps, compressible, and plain.
  for (const std::string& plain : {Text(9 << 20), Random(6 << 20, 11)}) {
    const std::string env = Seal(*codec, plain);
    // The second pass runs on the same thread and so meets whatever per-thread state the first one
    // left behind.
    for (int i = 0; i < 2; ++i) {
      Result<Buffer> opened = codec->Uncompress(env);
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_TRUE(opened->view() == plain);
    }
  }
}

TEST(ZSealTest, OneCodecServesManyThreadsAtOnce) {
  auto codec = Codec();
  auto other = Codec("ffffffffffffffffffffffffffffffff");
  std::vector<std::string> plains, envs, other_envs;
  for (unsigned i = 0; i < 16; ++i) {
    // Odd entries are text that is sealed as gzip, even entries random bytes that are stored, so
    // neighbouring envelopes in the rotation differ in payload kind.
    plains.push_back(i % 2 ? Text(20000 + i * 997) : Random(3000 + i * 131, i));
    envs.push_back(Seal(*codec, plains.back()));
    other_envs.push_back(Seal(*other, plains.back()));
  }
  // The worker threads only count mismatches; the single assertion is made on the main thread
  // after they have finished.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads start; the
    // shared vectors and codecs are captured by reference and outlive the threads.
    threads.emplace_back([&, t] {
      Buffer out;
      for (int round = 0; round < 50; ++round) {
        // Each thread starts at a different envelope and moves on by one per round, so 50 rounds
        // take it through all 16 envelopes three times, with two rounds left over.
        const std::size_t i = (t + round) % plains.size();
        // Two keys interleaved on one thread's cipher context.
        if (codec->Uncompress(envs[i], &out) || out.view() != plains[i]) ++failures;
        if (other->Uncompress(other_envs[i], &out) || out.view() != plains[i]) ++failures;
        // Opening under the wrong key has to fail, and that failure must not spoil the thread's
        // cipher context for the calls that follow.
        if (!codec->Uncompress(other_envs[i], &out)) ++failures;
        Buffer resealed;
        // The default static nonce makes sealing repeatable, so the result must equal the envelope
        // made earlier on the main thread.
        if (codec->Compress(plains[i], &resealed) || resealed.view() != envs[i]) ++failures;
      }
    });
  }
  // Joining comes before the counter is read and before the captured locals go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace lumora::composer::zseal
