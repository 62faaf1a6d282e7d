#include "platform/localimage/internal/image_codec.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

// One private copy of each stb implementation, limited to the formats we
// decode (without the STBI_ONLY_ list, stb would also take TGA, PSD, HDR and
// others, and TGA has no signature, so random bytes could "decode"). JPEG is
// read by libjpeg-turbo: stb's JPEG reader writes past its Huffman tables on
// some damaged files.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#include <stb/stb_image.h>

namespace {
// PNG's deflate at zlib's best compression; stb frees the result with free().
unsigned char* ZlibCompress(unsigned char* data, int data_len, int* out_len, int /*quality*/) {
  uLongf size = compressBound(static_cast<uLong>(data_len));
  auto* out = static_cast<unsigned char*>(std::malloc(size));
  if (out == nullptr) return nullptr;
  if (compress2(out, &size, data, static_cast<uLong>(data_len), Z_BEST_COMPRESSION) != Z_OK) {
    std::free(out);
    return nullptr;
  }
  *out_len = static_cast<int>(size);
  return out;
}
}  // namespace

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#define STBIW_ZLIB_COMPRESS ZlibCompress
#include <stb/stb_image_write.h>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

#include <turbojpeg.h>
#include <webp/decode.h>

// stb's PNG header reader leaves a field unset that g++ then warns about
// where the reader is inlined; the field is not read on that path.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace lumora::platform::localimage::internal {

namespace {

bool IsWebp(std::span<const std::uint8_t> d) {
  return d.size() >= 12 && std::memcmp(d.data(), "RIFF", 4) == 0 &&
         std::memcmp(d.data() + 8, "WEBP", 4) == 0;
}

// stb takes int lengths.
bool FitsInt(std::span<const std::uint8_t> d) {
  return d.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

// JPEG's start-of-image marker.
bool IsJpeg(std::span<const std::uint8_t> d) {
  return d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF;
}

// A TurboJPEG decompressor for one call.
struct Turbo {
  tjhandle h = tjInitDecompress();
  Turbo() = default;
  Turbo(const Turbo&) = delete;
  Turbo& operator=(const Turbo&) = delete;
  ~Turbo() {
    if (h != nullptr) tjDestroy(h);
  }
};

bool JpegSize(tjhandle h, std::span<const std::uint8_t> d, ImageSize& size) {
  int subsamp = 0;
  int colorspace = 0;
  return tjDecompressHeader3(h, d.data(), static_cast<unsigned long>(d.size()), &size.width,
                             &size.height, &subsamp, &colorspace) == 0;
}

void FreeWebp(void* p) { WebPFree(p); }
void FreeStb(void* p) { stbi_image_free(p); }
void FreeMalloc(void* p) { std::free(p); }

void AppendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

}  // namespace

std::optional<ImageSize> ProbeSize(std::span<const std::uint8_t> data) {
  ImageSize size;
  if (IsWebp(data)) {
    if (!WebPGetInfo(data.data(), data.size(), &size.width, &size.height)) return std::nullopt;
    return size;
  }
  if (!FitsInt(data)) return std::nullopt;
  if (IsJpeg(data)) {
    Turbo t;
    if (t.h == nullptr || !JpegSize(t.h, data, size)) return std::nullopt;
    return size;
  }
  int comp = 0;
  if (!stbi_info_from_memory(data.data(), static_cast<int>(data.size()), &size.width, &size.height,
                             &comp)) {
    return std::nullopt;
  }
  return size;
}

Decoded Decode(std::span<const std::uint8_t> data, std::uint64_t max_pixels) {
  Decoded out;
  std::optional<ImageSize> size = ProbeSize(data);
  if (!size || size->width <= 0 || size->height <= 0) return out;
  if (static_cast<std::uint64_t>(size->width) * static_cast<std::uint64_t>(size->height) >
      max_pixels) {
    out.error = DecodeError::kTooManyPixels;
    return out;
  }
  Image img;
  if (IsWebp(data)) {
    std::uint8_t* px = WebPDecodeRGBA(data.data(), data.size(), &img.width, &img.height);
    if (px == nullptr) return out;
    img.pixels = {px, &FreeWebp};
  } else if (IsJpeg(data)) {
    Turbo t;
    if (t.h == nullptr) return out;
    const std::size_t bytes =
        static_cast<std::size_t>(size->width) * static_cast<std::size_t>(size->height) * 4;
    auto* px = static_cast<std::uint8_t*>(std::malloc(bytes));
    if (px == nullptr) return out;
    img.pixels = {px, &FreeMalloc};
    img.width = size->width;
    img.height = size->height;
    // A file with only warnings (stray bytes between markers, a short last
    // scan) still gives its picture, as browsers show it; errors fail.
    if (tjDecompress2(t.h, data.data(), static_cast<unsigned long>(data.size()), px, img.width, 0,
                      img.height, TJPF_RGBA, 0) != 0 &&
        tjGetErrorCode(t.h) != TJERR_WARNING) {
      return out;
    }
  } else {
    int comp = 0;
    std::uint8_t* px = stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &img.width,
                                             &img.height, &comp, 4);
    if (px == nullptr) return out;
    img.pixels = {px, &FreeStb};
  }
  // The decoders read the same header; a mismatch would be a broken file.
  if (img.width != size->width || img.height != size->height) return out;
  out.image = std::move(img);
  return out;
}

std::optional<Image> Resize(const Image& image, int width, int height) {
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  auto* px = static_cast<std::uint8_t*>(std::malloc(bytes));
  if (px == nullptr) return std::nullopt;
  Image out;
  out.width = width;
  out.height = height;
  out.pixels = {px, &FreeMalloc};
  if (!stbir_resize_uint8_generic(image.pixels.get(), image.width, image.height, image.width * 4,
                                  px, width, height, width * 4, 4, 3, 0, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> EncodePng(const Image& image) {
  std::string out;
  if (!stbi_write_png_to_func(&AppendTo, &out, image.width, image.height, 4, image.pixels.get(),
                              image.width * 4)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> EncodeJpeg(const Image& image, int quality) {
  const std::size_t n =
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  std::vector<std::uint8_t> rgb(n * 3);
  const std::uint8_t* px = image.pixels.get();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned a = px[i * 4 + 3];
    for (int c = 0; c < 3; ++c) {
      rgb[i * 3 + c] = static_cast<std::uint8_t>((px[i * 4 + c] * a + 127) / 255);
    }
  }
  std::string out;
  if (!stbi_write_jpg_to_func(&AppendTo, &out, image.width, image.height, 3, rgb.data(), quality)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace lumora::platform::localimage::internal
