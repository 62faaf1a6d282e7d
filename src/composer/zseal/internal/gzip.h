// Module-private: reading a whole gzip stream (RFC 1952) held in memory.
//
// One or more members, each checked by its header (magic, method, reserved
// flags, the optional extra, name, comment and header CRC) and by its trailer
// (CRC-32 and length); members follow each other to the end of the input.
// The output is sized from the last member's length field and grown when that
// is short (a stream of several members, or a length beyond 4 GiB), never past
// what deflate can expand the input to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "composer/zseal/buffer.h"
#include "core/errors/error.h"

struct libdeflate_decompressor;

namespace lumora::composer::zseal::internal {

// Whether `in` starts with a well-formed member header.
bool IsGzipHeader(std::string_view in);

// A std::string seen as a Buffer (Clear, size, Reserve, data, Resize), so that
// an envelope opens straight into the string a caller keeps. Growing fills
// the new bytes (std::string has no other way); `Finish` cuts the string to
// the size set last. The fill costs nothing here: inflating into memory that
// is not in the processor's caches is slower than filling it first (the fill
// fetches the lines at full speed), by about a tenth for a 1 MiB chunk.
class StringOut {
 public:
  explicit StringOut(std::string* s) : s_(s) {}
  void Clear() noexcept { size_ = 0; }
  std::size_t size() const noexcept { return size_; }
  void Reserve(std::size_t n) {
    if (n > s_->size()) s_->resize(n);
  }
  void ResizeDiscarding(std::size_t n) {
    size_ = 0;
    Resize(n);
  }
  void Resize(std::size_t n) {
    Reserve(n);
    size_ = n;
  }
  std::uint8_t* data() noexcept { return reinterpret_cast<std::uint8_t*>(s_->data()); }
  void Finish() { s_->resize(size_); }

 private:
  std::string* s_;
  std::size_t size_ = 0;
};

// Inflates the whole stream `in` into *out (a Buffer or a StringOut). Errors:
// "create gzip reader failed: %w" (ErrGzipHeader) when the first header is
// bad; "read decompressed data failed: %w" with ErrGzipData for damaged or
// truncated data, or with ErrGzipHeader for trailing bytes that are not a
// member. On failure *out is empty.
template <class Out>
Error Gunzip(libdeflate_decompressor* inflater, std::string_view in, Out* out);

}  // namespace lumora::composer::zseal::internal
