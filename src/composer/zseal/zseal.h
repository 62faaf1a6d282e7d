// zseal: the envelope in which the content server stores and sends every chunk
// and every manifest.
//
// Layout (offsets in bytes):
//   0        1   flag: bit 0 set when the payload is a gzip stream, clear when
//                it is the plain data itself (only bit 0 is read)
//   1       11   bytes 1..11 of the SHA-1 digest of the plain data
//   12       n   AES-256-GCM ciphertext of the payload
//   12 + n  16   GCM tag
// Bytes 0..11 together are the GCM nonce; there is no additional data. The
// payload is the gzip stream of the plain data when the plain data is at
// least 1024 bytes long and its gzip stream is strictly shorter; otherwise
// the plain data. Since the nonce follows from the data, sealing the same data
// under the same key always gives the same bytes, so a chunk's id (the SHA-256
// of its envelope) is stable.
//
// Ownership and threads: a ZSeal is immutable after New and is shared through
// std::shared_ptr<const ZSeal>; any number of threads may open and seal with
// one codec at once without locking. Each thread keeps, for its whole life,
// one cipher context, one inflater and one scratch buffer for gzip payloads
// (dropped after use when larger than 4 MiB), so opening chunk after chunk
// allocates nothing but a larger output buffer. The engine only opens; sealing
// is the content server's side, kept here for tests and stand-in servers.
//
// Errors (compare with errors::Is):
//   New:        "encryption key length must be 32 bytes"
//               "create AES cipher failed: %w", "create GCM cipher failed: %w"
//   Uncompress: ErrInvalidDataFormat "invalid data format: data length less
//               than nonce size" (shorter than 12 bytes);
//               ErrDecryptionFailed "decryption failed: <cipher failure>"
//               (wrong key, altered or truncated envelope);
//               "create gzip reader failed: %w" with ErrGzipHeader (the flag
//               says gzip and the stream's header is bad);
//               "read decompressed data failed: %w" with ErrGzipData (the
//               stream is damaged or ends early) or ErrGzipHeader (bytes after
//               a complete member that are not another member).
//               No partial data is left in the output on failure.
//   Compress:   "compress data failed: %w" (the compressor cannot be made);
//               a cipher failure as in New.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "composer/zseal/buffer.h"
#include "core/errors/error.h"

namespace lumora::composer::zseal {

inline const Error& ErrInvalidDataFormat = errors::Sentinel("invalid data format");
inline const Error& ErrDecryptionFailed = errors::Sentinel("decryption failed");
// Causes wrapped by the gzip failures of Uncompress.
inline const Error& ErrGzipHeader = errors::Sentinel("gzip: invalid header");
inline const Error& ErrGzipData = errors::Sentinel("gzip: invalid compressed data");

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// Envelope length minus payload length.
inline constexpr std::size_t kOverhead = kNonceSize + kTagSize;
// Plain data shorter than this is never compressed.
inline constexpr std::size_t kMinCompressSize = 1024;
inline constexpr std::uint8_t kFlagGzip = 1;

// The codec's options. Every codec of the client keeps the default.
struct Options {
  // The nonce is derived from the plain data (see the layout above). When
  // cleared, Compress draws nonce bytes 1..11 at random instead, so sealing is
  // no longer deterministic; opening is the same either way.
  bool static_nonce = true;
};
using Option = std::function<void(Options&)>;

class ZSeal;
namespace internal {
Error SealPayloadForTest(const ZSeal&, std::uint8_t, std::string_view, Buffer*);
}  // namespace internal

class ZSeal {
 public:
  // A codec for a key of exactly 32 bytes, taken byte for byte. The options
  // start at their defaults and each option function is applied in order.
  static Result<std::shared_ptr<const ZSeal>> New(std::string_view key,
                                                  std::initializer_list<Option> options = {});

  ~ZSeal();
  ZSeal(const ZSeal&) = delete;
  ZSeal& operator=(const ZSeal&) = delete;

  const Options& options() const noexcept { return options_; }

  // Opens an envelope into *plain (resized to the plain size; its capacity is
  // reused, its old contents are discarded). `envelope` must not lie inside
  // *plain. On failure *plain is empty.
  Error Uncompress(std::string_view envelope, Buffer* plain) const;
  Result<Buffer> Uncompress(std::string_view envelope) const;
  // The same into a string, for a stage that keeps the plain bytes as one
  // (no second copy); the string's old contents are discarded.
  Error Uncompress(std::string_view envelope, std::string* plain) const;

  // Opens the envelope held in *envelope, using its bytes as the working
  // space: the payload is decrypted where it lies. A plain payload then
  // becomes *plain (the envelope's buffer moves over, shifted past the nonce,
  // and *plain's old buffer is left empty in *envelope); a gzip payload is
  // inflated from there into *plain. Either way *envelope no longer holds the
  // envelope afterwards (on failure it is empty, and so is *plain). For a
  // caller that owns the received bytes and needs them no longer: nothing is
  // decrypted into a second buffer. A gzip payload is inflated over *plain's
  // own bytes: a string already as long as the plain data (a kept one, see
  // composer/bufpool TakeSized) is not cleared first.
  Error UncompressInPlace(std::string* envelope, std::string* plain) const;

  // Seals plain data into *envelope (resized; capacity reused).
  Error Compress(std::string_view plain, Buffer* envelope) const;
  Result<Buffer> Compress(std::string_view plain) const;

 private:
  friend Error internal::SealPayloadForTest(const ZSeal&, std::uint8_t, std::string_view, Buffer*);

  ZSeal(const std::uint8_t* key, const Options& options);
  template <class Out>
  Error UncompressTo(std::string_view envelope, Out* plain) const;
  // Decrypts the payload of `envelope` (at least kOverhead bytes) in place.
  Error DecryptInPlace(std::uint8_t* envelope, std::size_t size) const;
  // Encrypts `payload` under the given nonce into *envelope (nonce, ciphertext,
  // tag). `payload` may be envelope->data() + kNonceSize (in place).
  Error Seal(const std::uint8_t* nonce, const std::uint8_t* payload, std::size_t size,
             Buffer* envelope) const;

  std::array<std::uint8_t, kKeySize> key_;
  Options options_;
};

}  // namespace lumora::composer::zseal
