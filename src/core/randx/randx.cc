/*
 * Draws random bytes from the system and turns them into identifiers and texts. SecureRandom tries
 * getrandom first and, when that fails, passes the list of sources to FillFrom, which repeats
 * until one succeeds; TrySecureRandom makes a single pass and reports the outcome. ID, UUID and
 * String take their random bytes through SecureRandom, so they may wait but do not return unfilled
 * ones. The atomic counter used by ID is the only state that changes between calls.
 */
#include "core/randx/randx.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "core/textx/textx.h"

namespace lumora::core::randx {
namespace {

constexpr char kAlphanumeric[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::atomic<std::uint64_t> g_counter{0};

bool FromGetrandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // One call may deliver fewer bytes than asked, so the loop continues behind those already
    // written. An interruption by a signal is not a failure and is simply retried.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool FromDevURandom(std::span<std::uint8_t> out) {
  int fd;
  do {
    fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file; leaving the loop there avoids spinning forever, and the length check
    // after close then reports the short fill.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return done == out.size();
}

bool FromOpenSSL(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes its length as an int, so a larger request is split into pieces of at most
    // INT_MAX bytes.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return false;
    done += chunk;
  }
  return true;
}

void PutBigEndian(std::uint64_t v, std::uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

namespace internal {

int FillFrom(std::span<const Source> sources, std::span<std::uint8_t> out) {
  auto pause = std::chrono::milliseconds(1);
  for (int failed_rounds = 0;; ++failed_rounds) {
    for (const Source& source : sources) {
      // Each source is given the whole span again, so bytes left by one that failed partway are
      // overwritten by the one that succeeds.
      if (source(out)) return failed_rounds;
    }
    std::this_thread::sleep_for(pause);
    // The sleeps run 1, 2, 4 and so on up to 64 ms, then stay at 100 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace internal

void SecureRandom(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (FromGetrandom(out)) return;  // the usual case, without building the list
  static const std::array<internal::Source, 3> kSources = {FromGetrandom, FromDevURandom,
                                                           FromOpenSSL};
  internal::FillFrom(kSources, out);
}

bool TrySecureRandom(std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  return FromGetrandom(out) || FromDevURandom(out) || FromOpenSSL(out);
}

// The text length is data.size() * 4 / 3 rounded up: 1 byte gives 2 characters, 2 give 3, 3 give 4
// and 24 give 32.
std::string Base64URL(std::span<const std::uint8_t> data) {
  // Sized once and written in place: ids are made on hot paths.
  std::string text((data.size() * 4 + 2) / 3, '\0');
  char* out = text.data();
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            std::uint32_t{data[i + 2]};
    *out++ = kBase64URL[(v >> 18) & 63];
    *out++ = kBase64URL[(v >> 12) & 63];
    *out++ = kBase64URL[(v >> 6) & 63];
    *out++ = kBase64URL[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // The leftover bytes go to the top of the 24-bit group and the missing bits stay zero. For "f"
    // (0x66) the two indexes are 25 and 32, which gives "Zg".
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    *out++ = kBase64URL[(v >> 18) & 63];
    *out++ = kBase64URL[(v >> 12) & 63];
    if (rest == 2) *out++ = kBase64URL[(v >> 6) & 63];
  }
  return text;
}

std::string Base64URL(std::string_view data) {
  return Base64URL(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                 data.size()));
}

std::string ID() {
  std::array<std::uint8_t, 24> raw;
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  PutBigEndian(static_cast<std::uint64_t>(now_ns), raw.data());
  // fetch_add returns the value before the addition, hence the + 1. Relaxed order is enough
  // because only the distinctness of the numbers matters, not the order of other memory.
  PutBigEndian(g_counter.fetch_add(1, std::memory_order_relaxed) + 1, raw.data() + 8);
  SecureRandom(std::span<std::uint8_t>(raw).subspan(16));
  return Base64URL(raw);
}

std::string UUID() {
  std::array<std::uint8_t, 16> b;
  SecureRandom(b);
  // These two lines fix 6 of the 128 bits, the version and the variant: a byte 0xff becomes 0x4f
  // at index 6 and 0xbf at index 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex =
      textx::HexLower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

std::string String(std::size_t n) {
  std::string bytes(n, '\0');
  SecureRandom(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()), n));
  // The cast matters where char is signed: a negative value would give a negative remainder and an
  // index before the table. As 256 = 4 * 62 + 8, the first eight characters each have 5 byte
  // values and the others 4.
  for (char& c : bytes) c = kAlphanumeric[static_cast<unsigned char>(c) % 62];
  return bytes;
}

}  // namespace lumora::core::randx
