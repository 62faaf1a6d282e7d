// The picture codecs of localimage: PNG, GIF (first frame) and BMP through
// stb_image, JPEG through libjpeg-turbo, WebP through libwebp; PNG and JPEG
// encoding through stb_image_write (PNG deflated by zlib at its best
// compression); scaling through stb_image_resize. Other formats (ICO, TGA, ...)
// are not decoded.
//
// Decoding reads the picture's size from its header first and refuses a
// picture whose pixel count is above the caller's cap before any pixel
// memory is allocated. Decoded pictures are 8-bit RGBA, not premultiplied.
//
// Module-private. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace lumora::platform::localimage::internal {

struct ImageSize {
  int width = 0;
  int height = 0;
};

// An RGBA picture: width * height * 4 bytes, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::unique_ptr<std::uint8_t, void (*)(void*)> pixels{nullptr, nullptr};

  std::span<const std::uint8_t> Bytes() const {
    return {pixels.get(), static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4};
  }
};

// The size in the header of an encoded picture, or none when the bytes are
// not a picture of a decodable format.
std::optional<ImageSize> ProbeSize(std::span<const std::uint8_t> data);

enum class DecodeError { kNotAPicture, kTooManyPixels };

// Decodes a picture whose header says at most `max_pixels` pixels.
struct Decoded {
  std::optional<Image> image;
  DecodeError error = DecodeError::kNotAPicture;  // when there is no image
};
Decoded Decode(std::span<const std::uint8_t> data, std::uint64_t max_pixels);

// A copy scaled to width x height (both above 0) with a tent filter, colour
// weighted by alpha. None when memory runs out.
std::optional<Image> Resize(const Image& image, int width, int height);

// Encodings; none when the encoder fails. JPEG has no alpha: the colour is
// composited over black.
std::optional<std::string> EncodePng(const Image& image);
std::optional<std::string> EncodeJpeg(const Image& image, int quality);

}  // namespace lumora::platform::localimage::internal
