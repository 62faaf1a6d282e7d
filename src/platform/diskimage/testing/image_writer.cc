/*
 * Writes tar archives with libarchive, either from a list of entries or from a directory tree.
 * Both public functions pass a lambda to WithArchive, which opens the output, runs the lambda and
 * closes the archive. The lambda writes entries one after another through Put, or through PutFile
 * for files on disk, and each entry is a header followed by the number of bytes the header
 * declared. A null Error means success; the first failure stops the writing and is returned.
 */
#include "platform/diskimage/testing/image_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace lumora::platform::diskimage::testing {
namespace {

namespace fs = std::filesystem;

// archive_write_free also closes an archive that is still open, so an early return on an error
// releases the output file too. The result of that close is dropped here, which is why WithArchive
// closes explicitly on success.
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Names and link targets go in as given, without any check, so that a test can store an absolute
// name or one with "..".
Error Put(archive* a, const ImageEntry& e) {
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), e.name.c_str());
  archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
  // Zero holds for each kind without a body; only kFile replaces it. Content "abc" declares 3
  // bytes, and the same 3 bytes follow the header.
  archive_entry_set_size(entry.get(), 0);
  switch (e.kind) {
    case ImageEntry::kFile:
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
      break;
    case ImageEntry::kDir: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
    case ImageEntry::kSymlink:
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_symlink(entry.get(), e.content.c_str());
      break;
    // A hard link is stored as a regular-file entry with a link target. Its size stays 0, because
    // the data belongs to the entry it names.
    case ImageEntry::kHardlink:
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_hardlink(entry.get(), e.content.c_str());
      break;
    case ImageEntry::kFifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
  }
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
    return errors::Newf("write header {}: {}", e.name, archive_error_string(a));
  }
  // For links `content` is the target and is already in the header, so only a regular file writes
  // it as data.
  if (e.kind == ImageEntry::kFile && !e.content.empty() &&
      archive_write_data(a, e.content.data(), e.content.size()) < 0) {
    return errors::Newf("write data {}: {}", e.name, archive_error_string(a));
  }
  return nullptr;
}

// Streams a large file into the archive without holding it.
Error PutFile(archive* a, const fs::path& file, const std::string& name, int mode) {
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  std::error_code ec;
  // The header comes before the data and carries its length, so the size must be known before the
  // first read.
  const auto size = fs::file_size(file, ec);
  if (ec) return errors::FromErrorCode(ec);
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_perm(entry.get(), static_cast<mode_t>(mode));
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
    return errors::Newf("write header {}: {}", name, archive_error_string(a));
  }
  std::ifstream in(file, std::ios::binary);
  std::string buf(1 << 20, '\0');
  // The last read usually comes up short and ends the loop, but gcount still counts its bytes. A
  // file of 2.5 MiB is written as 1, 1 and 0.5 MiB; one of exactly 1 MiB takes a second read that
  // yields 0 bytes and writes nothing.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n > 0 && archive_write_data(a, buf.data(), static_cast<size_t>(n)) < 0) {
      return errors::Newf("write data {}: {}", name, archive_error_string(a));
    }
  }
  return nullptr;
}

template <class Fn>
Error WithArchive(const std::string& path, Fn&& fn) {
  std::unique_ptr<archive, WriteFree> a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) {
    return errors::Newf("open {}: {}", path, archive_error_string(a.get()));
  }
  if (Error err = fn(a.get())) return err;
  // Closing writes the buffered rest and the end of the archive, so a full disk may show up only
  // here.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return errors::Newf("close {}: {}", path, archive_error_string(a.get()));
  }
  return nullptr;
}

}  // namespace

Error WriteImage(const std::string& path, const std::vector<ImageEntry>& entries) {
  return WithArchive(path, [&](archive* a) -> Error {
    for (const ImageEntry& e : entries) {
      if (Error err = Put(a, e)) return err;
    }
    return nullptr;
  });
}

Error WriteImageOfTree(const std::string& path, const std::string& dir) {
  return WithArchive(path, [&](archive* a) -> Error {
    std::error_code ec;
    // A directory is visited before its contents, so its entry precedes theirs; `dir` itself gets
    // no entry. An iteration error ends the loop and is returned after it.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path p = it->path();
      const std::string name = fs::relative(p, dir).string();
      struct stat st {};
      // lstat describes a link itself; stat would describe its target, and the link would be
      // stored as a file or directory.
      if (::lstat(p.c_str(), &st) != 0) return errors::PathErrorFromErrno("lstat", p, errno);
      // Drops the file type and keeps the permission, set-id and sticky bits: 0100755 becomes
      // 0755.
      const int mode = static_cast<int>(st.st_mode & 07777);
      Error err;
      if (S_ISLNK(st.st_mode)) {
        err = Put(a, {ImageEntry::kSymlink, name, mode, fs::read_symlink(p).string()});
      } else if (S_ISDIR(st.st_mode)) {
        err = Put(a, {ImageEntry::kDir, name, mode, ""});
      } else {
        err = PutFile(a, p, name, mode);
      }
      if (err) return err;
    }
    return ec ? errors::FromErrorCode(ec) : nullptr;
  });
}

}  // namespace lumora::platform::diskimage::testing
