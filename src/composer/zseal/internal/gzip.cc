/*
 * Inflates a gzip stream held in memory, member by member, into one growing output. Gunzip checks
 * a member's header with IsGzipHeader, guesses the room its data needs, and lets libdeflate
 * inflate it and verify its trailer. Too small a guess is raised and the same member inflated
 * again from its start, up to the bound from MaxOutput. A failure clears the output, including
 * what earlier members gave.
 */
#include "composer/zseal/internal/gzip.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "composer/zseal/zseal.h"

namespace lumora::composer::zseal::internal {
namespace {

constexpr std::uint8_t kId1 = 0x1f;
constexpr std::uint8_t kId2 = 0x8b;
constexpr std::uint8_t kMethodDeflate = 8;
constexpr std::uint8_t kFlagHcrc = 1 << 1;
constexpr std::uint8_t kFlagExtra = 1 << 2;
constexpr std::uint8_t kFlagName = 1 << 3;
constexpr std::uint8_t kFlagComment = 1 << 4;
constexpr std::uint8_t kFlagReserved = 0xe0;
constexpr std::size_t kFixedHeader = 10;
constexpr std::size_t kTrailer = 8;
// Deflate expands at most 1032-fold (a 258-byte match in two bits).
constexpr std::size_t kMaxRatio = 1032;
constexpr std::size_t kMinGuess = 64 * 1024;

std::uint32_t Le32(const std::uint8_t* p) {
  // Widening before the shift matters: a byte promoted to int and shifted by 24 could reach the
  // sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Skips a zero-terminated field at *pos; false when it does not end.
bool SkipText(const std::uint8_t* p, std::size_t n, std::size_t* pos) {
  const void* end = std::memchr(p + *pos, 0, n - *pos);
  if (end == nullptr) return false;
  *pos = static_cast<const std::uint8_t*>(end) - p + 1;
  return true;
}

std::size_t MaxOutput(std::size_t in) {
  if (in > std::numeric_limits<std::size_t>::max() / kMaxRatio - 1) {
    return std::numeric_limits<std::size_t>::max();
  }
  // For example, 18 input bytes give 18 * 1032 + 65536 = 84112.
  return in * kMaxRatio + kMinGuess;
}

Error HeaderError(bool first) {
  if (first) {
    return errors::WithCause("create gzip reader failed: " + ErrGzipHeader.message(),
                             ErrGzipHeader);
  }
  return errors::Wrap(ErrGzipHeader, "read decompressed data failed");
}

}  // namespace

bool IsGzipHeader(std::string_view in) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(in.data());
  const std::size_t n = in.size();
  if (n < kFixedHeader || p[0] != kId1 || p[1] != kId2 || p[2] != kMethodDeflate) return false;
  const std::uint8_t flags = p[3];
  if (flags & kFlagReserved) return false;
  // The optional fields have no fixed offsets, so they must be walked in this order. pos stays at
  // or below n throughout, which keeps each n - pos from wrapping.
  std::size_t pos = kFixedHeader;
  if (flags & kFlagExtra) {
    if (n - pos < 2) return false;
    const std::size_t extra = std::size_t{p[pos]} | std::size_t{p[pos + 1]} << 8;
    pos += 2;
    if (n - pos < extra) return false;
    pos += extra;
  }
  if ((flags & kFlagName) && !SkipText(p, n, &pos)) return false;
  if ((flags & kFlagComment) && !SkipText(p, n, &pos)) return false;
  if (flags & kFlagHcrc) {
    if (n - pos < 2) return false;
    // The header CRC is the low 16 bits of the CRC-32 over the header bytes before it.
    const std::uint32_t crc = libdeflate_crc32(0, p, pos) & 0xffff;
    if (crc != (std::uint32_t{p[pos]} | std::uint32_t{p[pos + 1]} << 8)) return false;
  }
  return true;
}

template <class Out>
Error Gunzip(libdeflate_decompressor* inflater, std::string_view in, Out* out) {
  out->Clear();
  std::size_t pos = 0;
  bool first = true;
  // The body runs at least once, so empty input fails the header check instead of passing as an
  // empty stream.
  do {
    const std::string_view rest = in.substr(pos);
    if (!IsGzipHeader(rest)) {
      out->Clear();
      return HeaderError(first);
    }
    const std::size_t written = out->size();
    const std::size_t bound = MaxOutput(rest.size());
    // The last member's length field is exact for the usual single member.
    std::size_t guess = kMinGuess;
    if (first && in.size() >= kFixedHeader + kTrailer) {
      guess = Le32(reinterpret_cast<const std::uint8_t*>(in.data()) + in.size() - 4);
    }
    // A damaged length field could claim almost 4 GiB; the bound limits what is reserved for it.
    guess = std::min(guess, bound);
    for (;;) {
      // Reserve may move the storage, so data() is read again after it. Bytes from earlier members
      // are kept.
      out->Reserve(written + guess);
      std::size_t used = 0;
      std::size_t produced = 0;
      const libdeflate_result result = libdeflate_gzip_decompress_ex(
          inflater, rest.data(), rest.size(), out->data() + written, guess, &used, &produced);
      if (result == LIBDEFLATE_SUCCESS) {
        out->Resize(written + produced);
        pos += used;
        break;
      }
      if (result == LIBDEFLATE_INSUFFICIENT_SPACE && guess < bound) {
        // If 100000 bytes are needed and the last member's length says 10, the guesses run 10,
        // 65536, 131072. Once the guess equals the bound, lack of space counts as damaged data,
        // which ends the loop.
        guess = std::min(bound, std::max(guess * 2, kMinGuess));
        continue;
      }
      out->Clear();
      return errors::Wrap(ErrGzipData, "read decompressed data failed");
    }
    first = false;
  } while (pos < in.size());
  return nullptr;
}

// The template's body is visible just here, so callers can link against these two output types
// alone.
template Error Gunzip<Buffer>(libdeflate_decompressor*, std::string_view, Buffer*);
template Error Gunzip<StringOut>(libdeflate_decompressor*, std::string_view, StringOut*);

}  // namespace lumora::composer::zseal::internal
