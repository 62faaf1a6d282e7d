/*
 * Reads single values out of property lists and starts new instances of application bundles. Both
 * readers take the same path: ReadSmallFile loads the bytes under a size cap, ParsePlist builds a
 * tree, and DictItem fetches the entry, which is then turned into text by its type. Opening goes
 * either through an opener program or through execx's bundle opener, chosen at build time. The
 * opener's path is the only state shared here, and a mutex guards it.
 */
#include "platform/bundle/bundle.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/textx/textx.h"
#include "platform/execx/app_bundle.h"
#include "platform/execx/command.h"
#include "platform/execx/plist_memory.h"

namespace lumora::platform::bundle {
namespace {

// 16 x 1048576 = 16777216 bytes. Both checks use "greater than", so a file of exactly this size is
// still read.
constexpr long kMaxPlistBytes = 16L << 20;

using execx::ParsePlist;
using execx::PlistPtr;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Loads the whole file or fails. The size is checked twice: fstat refuses a big regular file
// before any read, and the loop stops one whose reported size is too small, such as a pipe or a
// file that grows. A failing fstat is no error, as the loop still holds the cap.
Result<std::vector<char>> ReadSmallFile(const std::string& path) {
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
  if (!f) return Fail(errors::PathErrorFromErrno("open", path, errno));
  const auto too_large = [&] {
    return Fail(errors::Newf("read {}: property list larger than {} bytes", path, kMaxPlistBytes));
  };
  struct stat st;
  if (fstat(fileno(f.get()), &st) == 0 && st.st_size > kMaxPlistBytes) return too_large();
  std::vector<char> data;
  char buf[16384];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    data.insert(data.end(), buf, buf + n);
    if (static_cast<long>(data.size()) > kMaxPlistBytes) return too_large();
    // A short count means end of file or a read error; ferror below tells the two apart.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return Fail(errors::PathErrorFromErrno("read", path, EIO));
  return data;
}

// The item of `key` in the dictionary `root` parsed from `plist_path`.
Result<plist_t> DictItem(plist_t root, const std::string& plist_path, std::string_view key) {
  if (!root) return Fail(errors::Newf("parse {}: not a property list", plist_path));
  if (plist_get_node_type(root) != PLIST_DICT) {
    return Fail(errors::Newf("parse {}: top level is not a dictionary", plist_path));
  }
  // libplist wants a null-terminated key, which a string_view does not promise. The item it
  // returns still belongs to the dictionary, so callers must keep the root alive while they use it
  // and must not free it.
  const std::string key_text(key);
  plist_t item = plist_dict_get_item(root, key_text.c_str());
  if (item == nullptr) return Fail(errors::Newf("{}: {} does not exist", plist_path, key));
  return item;
}

// An integer in decimal, signed as stored. libplist keeps every integer as
// 64 unsigned bits and tells a negative one (-7) from a large unsigned one
// (2^64 - 7) only by its width, which its API shows nowhere but in the text
// its XML writer makes: that text is taken.
std::string IntegerText(plist_t item) {
  uint64_t v = 0;
  plist_get_uint_val(item, &v);
  // Up to 2^63 - 1 the signed and unsigned readings agree, so 7 is printed directly and the
  // costlier XML route is kept for larger bit patterns.
  if (v <= static_cast<uint64_t>(INT64_MAX)) return std::to_string(v);
  const PlistPtr copy(plist_copy(item));
  char* xml = nullptr;
  uint32_t length = 0;
  if (copy) plist_to_xml(copy.get(), &xml, &length);
  if (xml == nullptr) return std::to_string(v);
  const std::string text(xml, length);
  plist_to_xml_free(xml);
  constexpr std::string_view kOpen = "<integer>";
  const std::size_t from = text.find(kOpen);
  const std::size_t to = text.find("</integer>");
  if (from == std::string::npos || to == std::string::npos || to < from) return std::to_string(v);
  // For "<integer>-7</integer>" found at 100, the closing tag is at 111, so the text starts at 109
  // and is 111 - 100 - 9 = 2 characters long: "-7".
  return text.substr(from + kOpen.size(), to - from - kOpen.size());
}

}  // namespace

std::string InfoPlistPath(std::string_view bundle) {
  return std::string(bundle) + "/Contents/Info.plist";
}

Result<std::string> ReadInfoString(const std::string& plist_path, std::string_view key) {
  ASSIGN_OR_RETURN(const std::vector<char> data, ReadSmallFile(plist_path));
  const PlistPtr root = ParsePlist(std::string_view(data.data(), data.size()));
  ASSIGN_OR_RETURN(plist_t item, DictItem(root.get(), plist_path, key));
  if (plist_get_node_type(item) != PLIST_STRING) {
    return Fail(errors::Newf("{}: {} is not text", plist_path, key));
  }
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(item, &length);
  return std::string(value ? value : "", value ? length : 0);
}

Result<std::string> PrintValue(const Context& ctx, const std::string& plist_path,
                               std::string_view key) {
  if (ctx.Done()) return Fail(ctx.Err());
  ASSIGN_OR_RETURN(const std::vector<char> data, ReadSmallFile(plist_path));
  const PlistPtr root = ParsePlist(std::string_view(data.data(), data.size()));
  // Checked ahead of DictItem, so a context that ended during the parse wins over a parse error or
  // a missing key. A failed read has already returned its own error by then.
  if (ctx.Done()) return Fail(ctx.Err());
  ASSIGN_OR_RETURN(plist_t item, DictItem(root.get(), plist_path, key));
  switch (plist_get_node_type(item)) {
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* value = plist_get_string_ptr(item, &length);
      return std::string(value ? value : "", value ? length : 0);
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(item, &b);
      return std::string(b ? "true" : "false");
    }
    case PLIST_UINT: return IntegerText(item);
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(item, &v);
      return fmt::format("{}", v);
    }
    default: return Fail(errors::Newf("{}: {} is not a plain value", plist_path, key));
  }
}

Result<std::string> ReadIdentifier(std::string_view bundle) {
  ASSIGN_OR_RETURN(const std::string id,
                   ReadInfoString(InfoPlistPath(bundle), "CFBundleIdentifier"));
  // An identifier made only of white space comes back as an empty string, not as an error.
  return std::string(core::textx::TrimSpace(id));
}

namespace internal {
namespace {

struct OpenProgramSlot {
  std::mutex mu;
  std::string path;  // empty: kOpenProgram
};

OpenProgramSlot& Slot() {
  static OpenProgramSlot* const slot = new OpenProgramSlot();  // outlives the exit
  return *slot;
}

}  // namespace

void SetOpenProgram(std::string path) {
  // Made absolute now, so that a later change of working directory cannot alter which program
  // runs. From "/work", "bin/../open" becomes "/work/open". An empty path is kept, as it stands
  // for kOpenProgram.
  if (!path.empty() && path.front() != '/') {
    std::error_code ec;
    path = std::filesystem::absolute(path, ec).lexically_normal().string();
  }
  OpenProgramSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  slot.path = std::move(path);
}

std::string OpenProgram() {
  OpenProgramSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  // The copy is made while the lock is held, so a concurrent SetOpenProgram cannot change the
  // string under the caller.
  return slot.path.empty() ? std::string(kOpenProgram) : slot.path;
}

// The path travels as one argument, so spaces in it need no quoting. The opener is looked up on
// each call, and a successful run stays an empty error through Wrapf.
Error OpenNewInstanceWithProgram(std::string_view bundle) {
  const std::string path(bundle);
  // An absolute path: Command uses it as it is, with no PATH look-up.
  return errors::Wrapf(execx::Command(OpenProgram(), {"-n", path}).Run(), "open -n {}", path);
}

Error OpenNewInstanceWithBundleOpener(std::string_view bundle) {
  const std::string path(bundle);
  Result<execx::LaunchedApp> app = execx::OpenAppBundle(execx::DefaultOpener(), path, {}, {});
  return errors::Wrapf(app ? Error() : app.error(), "open -n {}", path);
}

}  // namespace internal

// Only the choice depends on the platform; both routes are compiled everywhere, which lets the
// tests run the program route on other systems too.
Error OpenNewInstance(std::string_view bundle) {
#if defined(__APPLE__)
  return internal::OpenNewInstanceWithProgram(bundle);
#else
  return internal::OpenNewInstanceWithBundleOpener(bundle);
#endif
}

}  // namespace lumora::platform::bundle
