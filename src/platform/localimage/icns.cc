/*
 * Converts an icon file to PNG in one pass: the whole file is read into memory, its frame is
 * checked, libicns decodes it, and the encoded picture is written to a new file. The output is
 * created only once the full PNG is in memory, so an earlier failure leaves nothing on disk. The
 * context is checked between these stages, not inside them. Memory from libicns is released on
 * each path with free or icns_free_image.
 */
#include "platform/localimage/icns.h"

#include <fcntl.h>
extern "C" {
#include <icns.h>
}
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/localimage/internal/image_codec.h"

namespace lumora::platform::localimage {
namespace {

// The sentinel is both the start of the text and the cause, so errors::Is can match it.
Error Failed(std::string_view icns_path, std::string_view what) {
  return errors::WithCause(fmt::format("{}: {}: {}", ErrIcnsConversion.message(), icns_path, what),
                           ErrIcnsConversion);
}

// Closes the descriptor on each return of ReadIcon. WriteNew closes by hand because it needs the
// result of close.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

::lumora::Result<std::vector<icns_byte_t>> ReadIcon(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathErrorFromErrno("open", path, errno));
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(errors::PathErrorFromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Failed(path, "not a regular file"));
  // Checked before the buffer is allocated. A file of exactly 64 << 20 = 67108864 bytes still
  // passes.
  if (st.st_size > kMaxIcnsBytes) return Fail(Failed(path, "icon file too large"));
  std::vector<icns_byte_t> data(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errors::PathErrorFromErrno("read", path, errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A file that shrank after fstat gives fewer bytes; SoundFrame then compares the length actually
  // read with the header.
  data.resize(done);
  return data;
}

std::uint32_t BigEndian32(const icns_byte_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The family's frame: "icns", its size (the whole file), then elements of a
// type and a size each (at least their own 8 bytes) that tile the rest.
// libicns is handed only files whose frame is sound (it leaks on some
// failures of its own check).
bool SoundFrame(const std::vector<icns_byte_t>& data) {
  if (data.size() < 8 || std::memcmp(data.data(), "icns", 4) != 0) return false;
  if (BigEndian32(data.data() + 4) != data.size()) return false;
  // In a 24-byte file, an element at 8 with size 16 moves at to 24 and the walk ends. A bare
  // 8-byte header passes too.
  std::size_t at = 8;
  while (at < data.size()) {
    if (data.size() - at < 8) return false;
    const std::uint32_t size = BigEndian32(data.data() + at + 4);
    // A size of 0 would keep the loop in place forever. Comparing with the bytes left avoids
    // adding first and running past the end.
    if (size < 8 || size > data.size() - at) return false;
    at += size;
  }
  return true;
}

struct FamilyFree {
  void operator()(icns_family_t* f) const { std::free(f); }
};

// The largest image of the family as RGBA.
std::optional<internal::Image> LargestImage(icns_family_t* family) {
  // Ordered from largest to smallest, as the first usable image is returned.
  static constexpr icns_type_t kTypes[] = {
      ICNS_1024x1024_32BIT_ARGB_DATA, ICNS_512x512_32BIT_ARGB_DATA, ICNS_256x256_32BIT_ARGB_DATA,
      ICNS_128X128_32BIT_DATA,        ICNS_48x48_32BIT_DATA,        ICNS_32x32_32BIT_DATA,
      ICNS_16x16_32BIT_DATA,
  };
  for (const icns_type_t type : kTypes) {
    icns_element_t* element = nullptr;
    // The element is fetched only to learn whether the family has this type.
    if (icns_get_element_from_family(family, type, &element) != ICNS_STATUS_OK || !element)
      continue;
    std::free(element);
    // Zeroed so that icns_free_image finds null pointers, not garbage, if decoding fails early.
    icns_image_t image{};
    if (icns_get_image32_with_mask_from_family(family, type, &image) != ICNS_STATUS_OK) {
      icns_free_image(&image);
      continue;
    }
    const std::uint64_t w = image.imageWidth, h = image.imageHeight;
    // The 4096 limits keep w * h * 4 at or below 67108864. A 16 by 16 image needs at least 1024
    // bytes, so the copy below stays within the source.
    const bool usable = image.imageData != nullptr && image.imageChannels == 4 &&
                        image.imagePixelDepth == 8 && w > 0 && h > 0 && w <= 4096 && h <= 4096 &&
                        image.imageDataSize >= w * h * 4;
    if (!usable) {
      icns_free_image(&image);
      continue;
    }
    internal::Image out;
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    // The pixels are copied so that they outlive the libicns image and are released with free.
    out.pixels = {static_cast<std::uint8_t*>(std::malloc(w * h * 4)), &std::free};
    if (!out.pixels) {
      icns_free_image(&image);
      return std::nullopt;
    }
    std::memcpy(out.pixels.get(), image.imageData, w * h * 4);
    icns_free_image(&image);
    return out;
  }
  return std::nullopt;
}

Error WriteNew(const std::string& path, const std::string& bytes) {
  // O_EXCL fails on an existing file before anything is written, so the unlink below only concerns
  // a file created here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errors::PathErrorFromErrno("open", path, errno);
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Close can report a delayed write error; an earlier error takes precedence.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return errors::PathErrorFromErrno("write", path, err);
  }
  return nullptr;
}

}  // namespace

Error ConvertIcnsToPng(const Context& ctx, std::string_view icns_path, std::string_view png_path) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { icns_set_print_errors(0); });
  const std::string icon(icns_path);
  if (ctx.Done()) return ctx.Err();
  ::lumora::Result<std::vector<icns_byte_t>> data = ReadIcon(icon);
  if (!data) return data.error();
  if (!SoundFrame(*data)) return Failed(icon, "not an icns file");
  icns_family_t* raw = nullptr;
  if (icns_import_family_data(static_cast<icns_size_t>(data->size()), data->data(), &raw) !=
          ICNS_STATUS_OK ||
      raw == nullptr) {
    // The pointer may be null here, which free accepts.
    std::free(raw);
    return Failed(icon, "unreadable icon family");
  }
  const std::unique_ptr<icns_family_t, FamilyFree> family(raw);
  if (ctx.Done()) return ctx.Err();
  std::optional<internal::Image> image = LargestImage(family.get());
  if (!image) return Failed(icon, "no icon image of a known type");
  std::optional<std::string> png = internal::EncodePng(*image);
  if (!png) return Failed(icon, "png encoding failed");
  if (ctx.Done()) return ctx.Err();
  if (Error err = WriteNew(std::string(png_path), *png); err) {
    // The cause is the file system's error, not the sentinel, so callers can still get its errno.
    return errors::WithCause(
        fmt::format("{}: {}: {}", ErrIcnsConversion.message(), icon, err.message()), err);
  }
  return nullptr;
}

}  // namespace lumora::platform::localimage
