/*
 * Unpacks an archive image into a directory by streaming entries from a libarchive reader to a
 * libarchive disk writer. Each entry's name, hard-link target and type are checked before its
 * header is written, and the writer's own options guard against paths that lead through symbolic
 * links. The first failure ends the extraction and leaves entries already written in place, so
 * cleaning up falls to the caller.
 */
#include "platform/diskimage/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

namespace lumora::platform::diskimage {
namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Absolute, or with a ".." element.
bool UnsafeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return !name.empty();
  std::size_t at = 0;
  // Compares whole elements: "a/../b" gives "a", then "..", and is refused, while "a..b" is a
  // single element and passes. With `<=`, a trailing slash yields one last empty element, and `at`
  // never exceeds the size inside the loop, as `substr` requires.
  while (at <= name.size()) {
    std::size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

// `a` must be the handle whose call failed, because reader and writer each keep their own error
// text.
Error ArchiveError(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return errors::Newf("{}: {}", what, text != nullptr ? text : "unknown error");
}

}  // namespace

Error ExtractImage(const std::string& image, const std::string& dest) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return errors::New("out of memory");
  archive_read_support_format_all(in.get());
  archive_read_support_filter_all(in.get());
  // The permission flag restores modes exactly, without applying the umask.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  // A relative `image` has to be opened before the `chdir` below, which moves the whole process
  // and is not undone.
  if (archive_read_open_filename(in.get(), image.c_str(), 1 << 20) != ARCHIVE_OK) {
    return ArchiveError(in.get(), "open image");
  }
  // Names are written relative to the mount point, so that libarchive's own
  // checks of absolute names and ".." apply to them.
  if (::chdir(dest.c_str()) != 0) return errors::PathErrorFromErrno("chdir", dest, errno);
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry, so reading goes on.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return ArchiveError(in.get(), "read image");
    const char* name = archive_entry_pathname(entry);
    const std::string path = name != nullptr ? name : "";
    if (UnsafeName(path)) return errors::Newf("unsafe name in image: {}", path);
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr && UnsafeName(hard)) {
      return errors::Newf("unsafe link in image: {} -> {}", path, hard);
    }
    const mode_t type = archive_entry_filetype(entry);
    // Hard links are accepted whatever type they carry; devices, fifos and sockets are refused
    // before anything is created for them.
    if (archive_entry_hardlink(entry) == nullptr && type != AE_IFREG && type != AE_IFDIR &&
        type != AE_IFLNK) {
      return errors::Newf("unsupported entry in image: {}", path);
    }
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return ArchiveError(out.get(), "extract " + path);
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return ArchiveError(in.get(), "read " + path);
        // The offset places each block, so gaps in a sparse file are kept.
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return ArchiveError(out.get(), "write " + path);
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return ArchiveError(out.get(), "finish " + path);
    }
  }
  // Closing applies directory attributes that libarchive holds back until the contents are
  // written, so it can still fail.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return ArchiveError(out.get(), "close");
  return nullptr;
}

}  // namespace lumora::platform::diskimage
