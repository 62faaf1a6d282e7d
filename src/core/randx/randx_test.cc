/*
 * Tests the encoding, the layout of ids, the form of UUIDs and random texts, and the fallback
 * between random sources. Encoded results are compared with fixed vectors, while ids are taken
 * apart again with OpenSSL's decoder and BigEndianAt, so that an error in the encoder is not
 * hidden by its own inverse. The retry loop is driven through FillFrom with scripted sources in
 * place of the system ones, which makes the order of calls and the number of failed rounds
 * predictable.
 */
#include "core/randx/randx.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lumora::core::randx {
namespace {

// Decodes with OpenSSL's Base64 decoder after mapping back to the standard
// alphabet and restoring the padding.
std::vector<std::uint8_t> DecodeBase64URL(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // The outer % 4 turns a result of 4 into 0 when the length is already a multiple of four;
  // lengths of 2 and 3 characters get 2 and 1 signs.
  const std::size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as decoded zero bytes: "Zg==" reports 3, of which only 1 is
  // data. Without the subtraction the result would end in extra zeros.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The caller must ensure that at + 8 does not exceed the size of b, since the indexing is
// unchecked.
std::uint64_t BigEndianAt(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

bool IsBase64URLChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

TEST(Base64URL, EncodesTheStandardVectorsWithoutPadding) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The "foobar" prefixes cover each remainder of the length modulo three. The last two inputs
  // reach indexes 62 and 63, where this alphabet differs from standard Base64: 0xfb 0xff splits
  // into 62, 63 and 60, which is "-_8".
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xff\xff\xfe", "___-"},
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.in.data());
    EXPECT_EQ(Base64URL({p, c.in.size()}), c.want) << "input of " << c.in.size() << " bytes";
    EXPECT_EQ(Base64URL(std::string_view(c.in)), c.want) << "text of " << c.in.size() << " bytes";
  }
}

TEST(ID, IsThirtyTwoURLSafeCharactersWithTimeCounterAndRandomBytes) {
  // Taken before the first id is made, so it is a lower bound for that id's time as long as the
  // system clock is not set back meanwhile.
  const std::int64_t before_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  const std::string a = ID();
  const std::string b = ID();
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), IsBase64URLChar)) << id;
    EXPECT_EQ(id.find('='), std::string::npos);
  }
  const auto ra = DecodeBase64URL(a);
  const auto rb = DecodeBase64URL(b);
  ASSERT_EQ(ra.size(), 24u);
  ASSERT_EQ(rb.size(), 24u);

  // Bytes 0..7: the Unix time in nanoseconds, most significant first.
  const auto ta = static_cast<std::int64_t>(BigEndianAt(ra, 0));
  EXPECT_GE(ta, before_ns);
  // The bound of one minute would expose a wrong unit or byte order, yet leaves room for a slow
  // machine.
  EXPECT_LT(ta - before_ns, std::int64_t{60'000'000'000});
  EXPECT_GE(static_cast<std::int64_t>(BigEndianAt(rb, 0)), ta);

  // Bytes 8..15: the counter, one further for the next id.
  EXPECT_GE(BigEndianAt(ra, 8), 1u);
  // An exact step of one requires that nothing else in the process makes an id between the two
  // calls.
  EXPECT_EQ(BigEndianAt(rb, 8), BigEndianAt(ra, 8) + 1);

  // Bytes 16..23: random, so two ids almost surely differ there.
  EXPECT_FALSE(std::equal(ra.begin() + 16, ra.end(), rb.begin() + 16));
}

TEST(ID, IsUniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  // The outer vector gets its full size before the threads start, so each thread touches only its
  // own element and no lock is needed; the lists are read after the joins.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      made[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(ID());
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> ids;
  // Counters are collected separately because the random bytes alone could keep the ids distinct
  // even if a counter value repeated.
  std::set<std::uint64_t> counters;
  for (const auto& list : made) {
    for (const auto& id : list) {
      ids.insert(id);
      counters.insert(BigEndianAt(DecodeBase64URL(id), 8));
    }
  }
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kPerThread});
  EXPECT_EQ(counters.size(), std::size_t{kThreads * kPerThread}) << "a counter value was reused";
}

TEST(UUID, IsAVersion4UUIDInItsTextForm) {
  // The literal 4 and the class [89ab] check the version and variant bits; regex_match must cover
  // the entire text, so extra characters fail too.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = UUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(std::move(id));
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(String, HasTheRequestedLengthFromTheAlphanumericList) {
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  EXPECT_EQ(String(0), "");

  const std::string s = String(16);
  ASSERT_EQ(s.size(), 16u);
  EXPECT_EQ(s.find_first_not_of(kAlphabet), std::string::npos) << s;
  // Two texts of 16 characters could in theory be equal, but the chance is negligible.
  EXPECT_NE(String(16), s);

  // A long text uses every one of the 62 characters (a wrong modulus or table
  // would leave some out).
  const std::string big = String(20000);
  // Even the less frequent characters are expected about 312 times here (20000 * 4 / 256), so a
  // character that is absent points to an error and not to chance.
  const std::set<char> seen(big.begin(), big.end());
  EXPECT_EQ(seen.size(), kAlphabet.size());
  EXPECT_EQ(big.find_first_not_of(kAlphabet), std::string::npos);
}

TEST(SecureRandom, OneRoundWithoutWaitingFillsTheBuffer) {
  // Both buffers start as zeros, so if neither call wrote anything they would be equal and the
  // comparison below would fail.
  std::uint8_t a[32] = {}, b[32] = {};
  EXPECT_TRUE(TrySecureRandom(a));
  EXPECT_TRUE(TrySecureRandom(b));
  EXPECT_FALSE(std::equal(std::begin(a), std::end(a), std::begin(b)));
  EXPECT_TRUE(TrySecureRandom(std::span<std::uint8_t>()));
}

TEST(SecureRandom, FallsBackToTheNextSourceAndRetriesUntilOneWorks) {
  std::vector<std::string> calls;
  // Builds a source that logs its name on each call, before it decides the outcome, so calls also
  // shows the failed attempts. The counter is passed by pointer to carry over between rounds and
  // must outlive the source; name is captured by copy because the parameter is gone when the
  // source runs.
  auto failing = [&calls](std::string name, int* failures_left) {
    return internal::Source([&calls, name, failures_left](std::span<std::uint8_t> out) {
      calls.push_back(name);
      if (*failures_left > 0) {
        --*failures_left;
        return false;
      }
      std::fill(out.begin(), out.end(), std::uint8_t{0xab});
      return true;
    });
  };

  // The first source fails for good; the second fills the buffer.
  int never = 1 << 30;
  int none = 0;
  std::vector<internal::Source> sources = {failing("a", &never), failing("b", &none)};
  std::uint8_t buf[8] = {};
  // The result is 0 although "a" failed, because only rounds in which no source succeeded are
  // counted.
  EXPECT_EQ(internal::FillFrom(sources, buf), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(std::all_of(std::begin(buf), std::end(buf), [](auto b) { return b == 0xab; }));

  // Every source fails for two rounds: the call waits and tries again rather
  // than returning unfilled (predictable) bytes.
  calls.clear();
  int two = 2;
  int three = 3;  // fails in rounds 1 and 2, then the first source succeeds in round 3
  std::vector<internal::Source> flaky = {failing("x", &two), failing("y", &three)};
  // The buffer still holds 0xab from the first part; clearing it makes the final check prove a new
  // fill.
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(internal::FillFrom(flaky, buf), 2);
  // Counters after each round: x 1 and y 2, then x 0 and y 1; in the third round x succeeds at
  // once, so y is not called again.
  EXPECT_EQ(calls, (std::vector<std::string>{"x", "y", "x", "y", "x"}));
  EXPECT_EQ(buf[0], 0xab);
}

}  // namespace
}  // namespace lumora::core::randx
