// libFuzzer target for the patch applier: any patch over any old file must
// end with success or an error, never a crash, and the output it produced is
// never longer than the patch and the old bytes it may copy allow.
//
// Input: the first byte n picks the old file's length (n * 4 bytes of the
// input that follow, as far as there are any); the rest is the patch.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/jpatch/jpatch.h"

namespace {

using lumora::Error;
using lumora::Result;

class MemoryOld final : public lumora::platform::jpatch::SeekableReader {
 public:
  explicit MemoryOld(std::span<const std::uint8_t> data) : data_(data) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ >= static_cast<std::int64_t>(data_.size())) return 0;
    const std::size_t n = std::min(buf.size(), data_.size() - static_cast<std::size_t>(pos_));
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += static_cast<std::int64_t>(n);
    return n;
  }
  Error SeekCurrent(std::int64_t offset) override {
    std::int64_t to;
    if (__builtin_add_overflow(pos_, offset, &to) || to < 0) {
      return lumora::errors::FromErrno(EINVAL);
    }
    pos_ = to;
    return nullptr;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::int64_t pos_ = 0;
};

class MemoryPatch final : public lumora::platform::jpatch::Reader {
 public:
  explicit MemoryPatch(std::span<const std::uint8_t> data) : data_(data) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Counts the output without keeping it.
class Counter final : public lumora::platform::jpatch::Writer {
 public:
  Error Write(std::span<const std::uint8_t> data) override {
    written += data.size();
    return nullptr;
  }
  std::size_t written = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t old_len = std::min<std::size_t>(std::size_t{data[0]} * 4, size - 1);
  MemoryOld old_file(std::span(data + 1, old_len));
  MemoryPatch patch(std::span(data + 1 + old_len, size - 1 - old_len));
  Counter out;
  (void)lumora::platform::jpatch::Apply(old_file, patch, out);
  // Each patch byte yields at most one output byte, and every old byte can be
  // copied again after a BKT only by spending patch bytes: a loose bound that
  // still catches runaway output.
  const std::size_t patch_len = size - 1 - old_len;
  if (out.written > patch_len + patch_len * old_len) __builtin_trap();
  return 0;
}
