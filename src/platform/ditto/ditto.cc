/*
 * Unpacks a zip archive by reading entries from one libarchive handle and writing them through a
 * second one that creates files on disk. Each name and link target is checked as text before its
 * entry is written. When all entries are written, a second pass resolves every symbolic link on
 * the real tree, because links that pass alone can lead out together. The first error ends the
 * call, and entries already unpacked stay in the directory.
 */
#include "platform/ditto/ditto.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace lumora::platform::ditto {
namespace {

namespace fs = std::filesystem;

// Compares whole path elements, so "a/../b" is refused while "a..b" passes. An empty name is
// refused as well, since it would stand for the root itself.
bool UnsafeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return true;
  for (const fs::path& part : fs::path(std::string(name))) {
    if (part == "..") return true;
  }
  return false;
}

// Whether `p` (already made absolute and canonical where it exists) lies in
// `root`.
bool Inside(const fs::path& p, const fs::path& root) {
  // `root` contains `p` when every element of `root` is matched. With root /out, both /out and
  // /out/a are inside, while /outer is not, because "out" and "outer" differ as elements.
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

Error ArchiveError(struct archive* a, const std::string& what) {
  const char* text = archive_error_string(a);
  return errors::New(fmt::format("{}: {}", what, text ? text : "unknown error"));
}

}  // namespace

Error ExtractZip(const Context& ctx, const std::string& archive, const std::string& dir) {
  std::error_code ec;
  // The second pass compares fully resolved paths with this one, so a symbolic link within `dir`
  // has to be resolved here too, or inner links would look as if they left.
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return errors::New(fmt::format("extract into {}: {}", dir, ec.message()));

  std::unique_ptr<struct archive, int (*)(struct archive*)> in(archive_read_new(),
                                                               archive_read_free);
  std::unique_ptr<struct archive, int (*)(struct archive*)> out(archive_write_disk_new(),
                                                                archive_write_free);
  archive_read_support_format_zip(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // Names are checked here and written beneath the root as absolute paths,
  // so libarchive's own refusal of absolute names stays off.
  if (archive_read_open_filename(in.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) {
    return ArchiveError(in.get(), "open " + archive);
  }
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still delivers a usable header, so only worse results stop the extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return ArchiveError(in.get(), "read " + archive);
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    if (UnsafeName(name)) return errors::New("unsafe path in archive: " + name);
    if (archive_entry_hardlink(entry) != nullptr) {
      return errors::New(
          fmt::format("unsafe link in archive: {} -> {}", name, archive_entry_hardlink(entry)));
    }
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      const char* t = archive_entry_symlink(entry);
      const std::string target = t ? t : "";
      // A relative target counts from the link's own directory. With root /out and link a/l,
      // target "../b" gives /out/b and passes, while "../../b" gives /b and is refused. This is
      // text only and does not see other links; the pass at the end does.
      const fs::path lexical = (root / fs::path(name).parent_path() / target).lexically_normal();
      if (target.empty() || target.front() == '/' || !Inside(lexical, root)) {
        return errors::New(fmt::format("unsafe link in archive: {} -> {}", name, target));
      }
    }
    const std::string full = (root / name).string();
    // The entry now carries the absolute path, so the result does not depend on the working
    // directory; messages keep using `name`.
    archive_entry_set_pathname(entry, full.c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return ArchiveError(out.get(), "write " + name);
    }
    if (archive_entry_size(entry) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int rb = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb != ARCHIVE_OK) return ArchiveError(in.get(), "read " + name);
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) {
          return ArchiveError(out.get(), "write " + name);
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return ArchiveError(out.get(), "write " + name);
    }
  }
  // The disk writer puts off some work, such as directory modes and times, until the close. An
  // error there would be lost if the close were left to the deleter.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return ArchiveError(out.get(), "close");

  // Links may lead out through each other; judge them as the tree now is.
  std::vector<fs::path> leaving;
  // Links are collected first and removed afterwards, because removing one now could change how
  // the others resolve.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    // Resolves the part of the target that exists on disk and appends the rest as text, so a
    // dangling link that points inside is accepted. A target that cannot be resolved, such as a
    // loop, sets `ec` and counts as leaving.
    const fs::path resolved =
        ec ? fs::path() : fs::weakly_canonical(it->path().parent_path() / target, ec);
    if (ec || !Inside(resolved, root)) leaving.push_back(it->path());
    // Without this, one unresolvable link would end the loop and leave later links unchecked.
    ec.clear();
  }
  if (ec) return errors::New(fmt::format("check {}: {}", dir, ec.message()));
  if (!leaving.empty()) {
    std::error_code rm;
    // Read before the removal, since the message needs the target of a link that is about to go.
    const std::string target = fs::read_symlink(leaving.front(), rm).string();
    for (const fs::path& p : leaving) fs::remove(p, rm);
    return errors::New(fmt::format("unsafe link in archive: {} -> {}",
                                   fs::relative(leaving.front(), root, rm).string(), target));
  }
  return nullptr;
}

Error ClearExtendedAttributes(const std::string& /*dir*/) { return nullptr; }

}  // namespace lumora::platform::ditto
