#include "testing/test_images/test_images.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace lumora::test_images {
namespace {

void Append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data),
                                         static_cast<std::size_t>(size));
}

}  // namespace

std::string Png(int w, int h, const std::vector<std::uint8_t>& rgba) {
  std::string out;
  if (!stbi_write_png_to_func(&Append, &out, w, h, 4, rgba.data(), w * 4)) out.clear();
  return out;
}

std::string Jpeg(int w, int h, const std::vector<std::uint8_t>& rgba, int quality) {
  std::string out;
  if (!stbi_write_jpg_to_func(&Append, &out, w, h, 4, rgba.data(), quality)) out.clear();
  return out;
}

std::string Bmp(int w, int h, const std::vector<std::uint8_t>& rgba) {
  std::string out;
  if (!stbi_write_bmp_to_func(&Append, &out, w, h, 4, rgba.data())) out.clear();
  return out;
}

// stb's PNG header reader leaves a field unset that g++ then warns about
// where the reader is inlined; the field is not read on that path.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
bool Info(const std::string& bytes, int* w, int* h, int* comp) {
  return stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                               static_cast<int>(bytes.size()), w, h, comp) != 0;
}

}  // namespace lumora::test_images
