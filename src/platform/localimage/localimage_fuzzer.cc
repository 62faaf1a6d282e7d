// libFuzzer target for the decoding of stored and read pictures: any bytes
// must decode to a picture of the size their header gives, or fail cleanly;
// a decoded picture scales, and its PNG encoding decodes to the same pixels.
//
// The pixel cap is lower than the module's own caps only to keep each run
// fast: every header is still parsed, and a larger picture takes the same
// code with more memory.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "platform/localimage/internal/image_codec.h"

namespace li = lumora::platform::localimage::internal;

namespace {

constexpr std::uint64_t kFuzzMaxPixels = 1u << 20;
// Pictures re-encoded and scaled in each run: at most this many pixels.
constexpr std::uint64_t kRoundTripPixels = 64 * 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  li::Decoded decoded = li::Decode(input, kFuzzMaxPixels);
  if (!decoded.image) {
    if (decoded.error == li::DecodeError::kTooManyPixels) {
      std::optional<li::ImageSize> probed = li::ProbeSize(input);
      if (!probed ||
          static_cast<std::uint64_t>(probed->width) * static_cast<std::uint64_t>(probed->height) <=
              kFuzzMaxPixels) {
        __builtin_trap();
      }
    }
    return 0;
  }
  const li::Image& img = *decoded.image;
  if (img.width <= 0 || img.height <= 0 || img.pixels == nullptr) __builtin_trap();
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(img.width) * static_cast<std::uint64_t>(img.height);
  if (pixels > kFuzzMaxPixels) __builtin_trap();
  std::optional<li::ImageSize> probed = li::ProbeSize(input);
  if (!probed || probed->width != img.width || probed->height != img.height) __builtin_trap();

  // Every pixel is read (the average colour does that with the real ones).
  std::uint64_t sum = 0;
  for (std::uint8_t b : img.Bytes()) sum += b;
  (void)sum;

  if (pixels > kRoundTripPixels) return 0;
  if (!li::Resize(img, (img.width + 1) / 2, (img.height + 1) / 2)) __builtin_trap();
  std::optional<std::string> png = li::EncodePng(img);
  if (!png) __builtin_trap();
  li::Decoded back = li::Decode(
      std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()), kFuzzMaxPixels);
  if (!back.image || back.image->width != img.width || back.image->height != img.height ||
      std::memcmp(back.image->pixels.get(), img.pixels.get(), img.Bytes().size()) != 0) {
    __builtin_trap();
  }
  if (!li::EncodeJpeg(img, 85)) __builtin_trap();
  return 0;
}
