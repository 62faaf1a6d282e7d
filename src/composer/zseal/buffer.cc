/*
 * Allocates and fills a Buffer's storage; growth copies only the prefix the caller wants kept.
 */
#include "composer/zseal/buffer.h"

#include <algorithm>
#include <cstring>

namespace lumora::composer::zseal {

Buffer Buffer::CopyOf(std::string_view bytes) {
  Buffer out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

void Buffer::Grow(std::size_t n, std::size_t keep) {
  // Growing by at least half keeps repeated small requests cheap: at capacity 100, asking for 101
  // gives 150.
  const std::size_t capacity = std::max(n, capacity_ + capacity_ / 2);
  // new[] of a trivial type leaves the bytes uninitialised.
  std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
  if (keep > 0) std::memcpy(grown.get(), data_.get(), keep);
  data_ = std::move(grown);
  capacity_ = capacity;
}

}  // namespace lumora::composer::zseal
