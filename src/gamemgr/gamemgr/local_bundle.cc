/*
 * Finds what a macOS application bundle runs and which icon it shows, starting from its path on
 * disk. For a launch, LocalGameLaunchExecutablePath reads the bundle's Info.plist through an expat
 * scan, falls back to the plist_value hook, and checks the file that the name leads to. For an
 * icon, MacOSAppBundleIconPath gathers candidate files in order of preference and hands them to
 * PrepareMacOSAppIconPath, which converts .icns files into a PNG cache. The launch side reports
 * errors, while the icon side answers failures with an empty path. The replaceable hooks are the
 * only shared state; they sit behind a mutex and are copied before use.
 */
#include "gamemgr/gamemgr/local_bundle.h"

#include <dirent.h>
#include <expat.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "core/digest/digest.h"
#include "core/pathx/pathx.h"
#include "core/platformpath/platformpath.h"
#include "core/textx/textx.h"
#include "platform/bundle/bundle.h"
#include "platform/localimage/icns.h"

namespace lumora::gamemgr {
namespace {

using core::textx::AsciiLower;
using core::textx::TrimSpace;

// Applies to each plist fallback lookup and each icon conversion on its own, unless the hooks set
// a positive limit.
constexpr auto kToolTimeLimit = std::chrono::seconds(2);

// "<wrapped>: <what>", still `wrapped` by errors::Is.
Error Wrapped(const Error& wrapped, std::string_view what) {
  return errors::WithCause(fmt::format("{}: {}", wrapped.message(), what), wrapped);
}
Error Invalid(std::string_view what) { return Wrapped(api_errors::ErrInvalidArguments, what); }
Error Corrupted(std::string_view what) { return Wrapped(ErrGameFilesCorrupted, what); }

std::string LastElement(std::string_view path) {
  const std::string cleaned = core::pathx::Clean(path);
  const std::size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

// The extension of the last element: from its last dot, "" without one.
std::string Extension(std::string_view path) {
  // Taking the last element first keeps a dot in a directory name from counting. "Foo.tar.gz"
  // gives ".gz", and a name that is only ".icns" gives ".icns".
  const std::string last = LastElement(path);
  const std::size_t dot = last.rfind('.');
  return dot == std::string::npos ? std::string() : last.substr(dot);
}

std::string Join(std::string_view a, std::string_view b) {
  return core::pathx::Clean(std::string(a) + "/" + std::string(b));
}

std::mutex& HooksMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
internal::BundleHooks& HooksSlot() {
  static internal::BundleHooks* hooks = new internal::BundleHooks();
  return *hooks;
}

std::chrono::nanoseconds ToolTimeLimit(const internal::BundleHooks& h) {
  return h.tool_time_limit.count() > 0 ? h.tool_time_limit
                                       : std::chrono::nanoseconds(kToolTimeLimit);
}

std::string DefaultIconCacheRoot() {
  const std::string caches = core::platformpath::Current().CacheDir;
  // A blank cache directory gives an empty root, which PrepareMacOSAppIconPNG treats as having
  // nowhere to put a PNG.
  if (TrimSpace(caches).empty()) return "";
  return Join(caches, kLocalGameIconCacheFolder);
}

// The value after running the fallback lookup under the tool time limit.
struct Lookup {
  // Meaningful only while `err` is null.
  std::string value;
  // Set only together with `err`, so callers that tell the two apart must test it first.
  bool timed_out = false;
  Error err;
};

Lookup FallbackLookup(const std::string& plist_path, const std::string& key) {
  const internal::BundleHooks h = internal::GetBundleHooks();
  // The limit works through the context, so the hook has to heed it; nothing here breaks off a
  // hook that does not.
  auto [ctx, cancel] = context::WithTimeout(Context(), ToolTimeLimit(h));
  Result<std::string> got = h.plist_value(ctx, plist_path, key);
  cancel();
  Lookup out;
  if (got) {
    out.value = std::move(*got);
  } else {
    out.err = got.error();
    out.timed_out = errors::Is(out.err, context::ErrDeadlineExceeded);
  }
  return out;
}

// The name is joined onto Contents/MacOS, so separators of either kind are refused; "../../x"
// would otherwise lead out of that directory. Surrounding white space is dropped first.
Result<std::string> NormalizeMacOSExecutableName(std::string_view raw) {
  const std::string name(TrimSpace(raw));
  const bool bad =
      name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos;
  if (bad) return Fail(Invalid("invalid macOS app bundle executable name: " + name));
  return name;
}

// --- The XML reader -----------------------------------------------------------

struct PlistScan {
  // Kept so that OnEnd can stop the parse from inside its callback.
  XML_Parser parser = nullptr;
  std::string wanted;
  int depth = 0;                       // open <dict> elements
  std::optional<std::string> pending;  // the key last seen at depth 1
  int skip = 0;                        // nesting inside a skipped element
  enum class Capture { kNone, kKey, kValue } capture = Capture::kNone;
  // Counts the captured element itself, so it is 1 directly inside a key or string and 0 when that
  // element closes.
  int capture_depth = 0;
  // Collected piece by piece, because expat may deliver the text of one element in several calls.
  std::string text;
  // Stays unset when the key is absent or its value is not a string.
  std::optional<std::string> found;
};

void OnStart(void* data, const XML_Char* raw_name, const XML_Char** /*attrs*/) {
  auto* s = static_cast<PlistScan*>(data);
  // Inside a skipped element only the nesting is counted, so that OnEnd finds the matching end.
  // Skipping <array><string/></array> takes the counter through 1, 2, 1, 0.
  if (s->skip > 0) {
    ++s->skip;
    return;
  }
  if (s->capture != PlistScan::Capture::kNone) {
    ++s->capture_depth;  // markup inside a key or string: its text still counts
    return;
  }
  const std::string_view name(raw_name);
  if (name == "dict") {
    // A dict that is the value of a key is skipped whole, so the keys within it can't be mistaken
    // for those of the top level.
    if (s->depth == 1 && s->pending) {
      s->skip = 1;
      s->pending.reset();
      return;
    }
    ++s->depth;
    return;
  }
  if (s->depth == 1) {
    if (name == "key") {
      s->capture = PlistScan::Capture::kKey;
    } else if (name == "string" && s->pending && *s->pending == s->wanted) {
      s->capture = PlistScan::Capture::kValue;
    } else {
      // Any other value uses up the pending key. If the wanted key holds <true/>, a string further
      // on is not taken as its value.
      s->skip = 1;
      s->pending.reset();
      return;
    }
    s->capture_depth = 1;
    s->text.clear();
    return;
  }
  if (name == "key" || name == "string") s->skip = 1;
}

void OnEnd(void* data, const XML_Char* raw_name) {
  auto* s = static_cast<PlistScan*>(data);
  if (s->skip > 0) {
    --s->skip;
    return;
  }
  if (s->capture != PlistScan::Capture::kNone) {
    if (--s->capture_depth > 0) return;
    // Trimmed for keys and values alike, so line breaks around the text within the element don't
    // matter.
    const std::string value(TrimSpace(s->text));
    if (s->capture == PlistScan::Capture::kKey) {
      s->pending = value;
      s->capture = PlistScan::Capture::kNone;
      return;
    }
    s->found = value;
    s->capture = PlistScan::Capture::kNone;
    // Aborts the parse as soon as the value is known; what follows in the document is not read,
    // even if it is malformed. XML_Parse then reports an error, which ReadXMLPlistStringValue has
    // to tell from a real one.
    XML_StopParser(s->parser, XML_FALSE);
    return;
  }
  if (std::string_view(raw_name) == "dict" && s->depth > 0) --s->depth;
}

void OnText(void* data, const XML_Char* text, int len) {
  auto* s = static_cast<PlistScan*>(data);
  // Text outside a captured element, such as the indentation between elements, is dropped. `text`
  // has no terminating zero, so the length must be used.
  if (s->skip == 0 && s->capture != PlistScan::Capture::kNone) {
    s->text.append(text, static_cast<std::size_t>(len));
  }
}

// --- Icons --------------------------------------------------------------------

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string PrepareMacOSAppIconPNG(const std::string& icon, const struct stat& info) {
  const internal::BundleHooks h = internal::GetBundleHooks();
  const std::string root = h.icon_cache_root();
  if (TrimSpace(root).empty()) return "";  // "empty macOS icon cache root"
  const std::string cache = MacOSIconCachePath(root, icon, info);
  struct stat st {};
  // An existing file is taken as it is. The name depends on the icon's path, modification time and
  // size, so a changed icon leads to another name and no age check is needed.
  if (::stat(cache.c_str(), &st) == 0) return cache;
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  // The second test also catches a root path that is occupied by something other than a directory.
  if (ec || !IsDirectory(root)) return "";
  ::chmod(root.c_str(), 0755);
  // After a failure whatever lies at the cache path is removed, since the next call would return a
  // partial file as a finished PNG.
  if (Error err = h.convert_icon(icon, cache); err) {
    ::unlink(cache.c_str());
    return "";
  }
  return cache;
}

}  // namespace

namespace internal {

// Fills unset functions in the copy only. tool_time_limit is left alone, because ToolTimeLimit
// supplies its default. convert_icon covers the whole conversion with temporary file and rename,
// icns_to_png just the step inside the default convert_icon.
BundleHooks GetBundleHooks() {
  BundleHooks h;
  {
    std::lock_guard lock(HooksMu());
    h = HooksSlot();
  }
  if (!h.icon_cache_root) h.icon_cache_root = DefaultIconCacheRoot;
  if (!h.convert_icon) h.convert_icon = ConvertMacOSAppIconToPNGFile;
  if (!h.icns_to_png) {
    h.icns_to_png = [](const Context& ctx, const std::string& icon, const std::string& out) {
      return platform::localimage::ConvertIcnsToPng(ctx, icon, out);
    };
  }
  if (!h.plist_value) {
    h.plist_value = [](const Context& ctx, const std::string& plist, const std::string& key) {
      return platform::bundle::PrintValue(ctx, plist, key);
    };
  }
  return h;
}

void SetBundleHooks(BundleHooks hooks) {
  std::lock_guard lock(HooksMu());
  HooksSlot() = std::move(hooks);
}

}  // namespace internal

bool IsMacOSAppBundle(std::string_view path, const struct stat& info) {
  // Both conditions are needed: a regular file named "Foo.app" is no bundle, while a directory
  // "Foo.APP" is one.
  return S_ISDIR(info.st_mode) && AsciiLower(Extension(path)) == ".app";
}

Result<std::string> MacOSAppBundleOpenPath(std::string_view bundle) {
  const std::string path(bundle);
  char resolved[PATH_MAX];
  // realpath needs the whole path to exist, so a missing bundle ends here with the system's error.
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return Fail(errors::PathErrorFromErrno("lstat", path, errno));
  }
  return std::string(resolved);
}

Result<std::string> LocalGameLaunchExecutablePath(std::string_view path, const struct stat& info) {
  const std::string target(path);
  // Anything but a directory is returned unchanged and unchecked; the tests below concern bundles
  // only.
  if (!S_ISDIR(info.st_mode)) return target;
  if (!IsMacOSAppBundle(target, info)) {
    return Fail(Invalid("local game executable is a directory: " + target));
  }
  ASSIGN_OR_RETURN(const std::string name, MacOSAppBundleExecutableName(target));
  const std::string exe = Join(target, "Contents/MacOS/" + name);
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) {
    // Saved at once, because later calls, even those that build the message, may change errno.
    const int e = errno;
    // A missing file counts as damaged game files; other causes, such as denied access, keep the
    // system's error.
    if (e == ENOENT || e == ENOTDIR) {
      return Fail(Corrupted("local game app bundle executable not found: " + exe));
    }
    return Fail(errors::PathErrorFromErrno("stat", exe, e));
  }
  // The names "." and ".." pass the name check but lead to a directory, so they are refused here.
  if (S_ISDIR(st.st_mode)) {
    return Fail(Invalid("local game app bundle executable is a directory: " + exe));
  }
  // One execute bit for owner, group or others is enough; whether this user may run the file is
  // not tested.
  if ((st.st_mode & 0111) == 0) {
    return Fail(Invalid("local game app bundle executable is not executable: " + exe));
  }
  return exe;
}

Result<std::string> MacOSAppBundleExecutableName(std::string_view bundle) {
  const std::string plist = Join(bundle, "Contents/Info.plist");
  ASSIGN_OR_RETURN(const std::string bytes, ReadMacOSAppBundleInfoPlist(plist));
  Result<std::optional<std::string>> xml = ReadXMLPlistStringValue(bytes, "CFBundleExecutable");
  // A syntax error and a missing key both go on to the fallback, which is how a plist that is not
  // XML gets its chance. A value that was found is final: if it is empty or holds a separator, the
  // error is returned without asking the fallback.
  if (xml && xml->has_value()) return NormalizeMacOSExecutableName(**xml);
  const Lookup got = FallbackLookup(plist, "CFBundleExecutable");
  // Tested before the general error, because a timeout sets both.
  if (got.timed_out) {
    return Fail(Invalid("local game app bundle CFBundleExecutable lookup timed out: " + plist));
  }
  if (got.err) {
    return Fail(Invalid("local game app bundle CFBundleExecutable not found: " + plist));
  }
  return NormalizeMacOSExecutableName(got.value);
}

Result<std::string> ReadMacOSAppBundleInfoPlist(const std::string& plist_path) {
  struct stat st {};
  if (::stat(plist_path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
      return Fail(Corrupted("local game app bundle Info.plist not found: " + plist_path));
    }
    return Fail(errors::PathErrorFromErrno("stat", plist_path, e));
  }
  // Follows symbolic links, so a link to a regular file passes, while a directory, pipe or device
  // does not.
  if (!S_ISREG(st.st_mode)) {
    return Fail(Invalid("local game app bundle Info.plist is not a regular file: " + plist_path));
  }
  if (st.st_size > kMaxInfoPlistBytes) {
    return Fail(Invalid("local game app bundle Info.plist is too large: " + plist_path));
  }
  // O_NONBLOCK keeps the open from waiting for a writer if the path has become a pipe since the
  // stat.
  const int fd = ::open(plist_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(errors::PathErrorFromErrno("open", plist_path, errno));
  // The file read is bounded by the limit whatever it has grown to since.
  std::string data;
  char buf[65536];
  Error err;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is repeated; treating it as an error would fail a readable
    // file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errors::PathErrorFromErrno("read", plist_path, errno);
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // A file of exactly the limit is accepted. The buffer can exceed the limit by at most one read
    // of 65536 bytes before the loop ends.
    if (static_cast<std::int64_t>(data.size()) > kMaxInfoPlistBytes) {
      err = Invalid("local game app bundle Info.plist is too large: " + plist_path);
      break;
    }
  }
  ::close(fd);
  if (err) return Fail(err);
  return data;
}

// Has three outcomes: the trimmed value, no value when the key has no string at the top level, or
// an error when the text can't be parsed.
Result<std::optional<std::string>> ReadXMLPlistStringValue(std::string_view bytes,
                                                           std::string_view key) {
  // Blank input counts as a missing key; expat would report it as a syntax error.
  if (TrimSpace(bytes).empty()) return std::optional<std::string>();
  PlistScan scan;
  scan.wanted = std::string(key);
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return Fail(errors::New("xml: out of memory"));
  scan.parser = parser;
  XML_SetUserData(parser, &scan);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser, OnText);
  // The document is handed over whole, with the last argument marking it as final. Its length is
  // passed as an int, so the input must stay below 2 GiB.
  const XML_Status status = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), 1);
  // Code and line must be read before the parser is freed.
  const XML_Error code = XML_GetErrorCode(parser);
  const unsigned long line = XML_GetCurrentLineNumber(parser);
  XML_ParserFree(parser);
  // Comes before the status test, because stopping at the wanted value makes XML_Parse return an
  // error status too.
  if (scan.found) return scan.found;
  if (status == XML_STATUS_ERROR && code != XML_ERROR_ABORTED) {
    return Fail(errors::Newf("XML syntax error on line {}: {}", line, XML_ErrorString(code)));
  }
  return std::optional<std::string>();
}

// An empty result may mean a missing key, an empty value or a failed lookup. An empty value in the
// XML is returned as it is, without the fallback.
std::string MacOSAppBundlePlistString(const std::string& plist_path, std::string_view bytes,
                                      std::string_view key) {
  Result<std::optional<std::string>> xml = ReadXMLPlistStringValue(bytes, key);
  if (xml && xml->has_value()) return **xml;
  const Lookup got = FallbackLookup(plist_path, std::string(key));
  if (got.err) return "";
  return std::string(TrimSpace(got.value));
}

std::string MacOSAppBundleIconPath(std::string_view raw_bundle) {
  const std::string bundle(TrimSpace(raw_bundle));
  // Looks at the text before any file is touched; the length test keeps substr in range. A path
  // written with a trailing slash ends in "app/" and gives no icon.
  if (bundle.size() < 4 || AsciiLower(bundle.substr(bundle.size() - 4)) != ".app") return "";
  // Comes before the stat, so a network path is turned away without being opened.
  if (RejectRemoteLocalExecutablePath(bundle)) return "";
  struct stat st {};
  if (::stat(bundle.c_str(), &st) != 0 || !IsMacOSAppBundle(bundle, st)) return "";
  const std::string plist = Join(bundle, "Contents/Info.plist");
  Result<std::string> bytes = ReadMacOSAppBundleInfoPlist(plist);
  if (!bytes) return "";
  const std::string resources = Join(bundle, "Contents/Resources");

  std::vector<std::string> candidates;
  std::set<std::string> seen;
  const auto add = [&](const std::string& name) {
    const std::string path = Join(resources, name);
    // Repeats are found without regard to case, and the first spelling keeps its place, so the
    // order of the calls to `add` is the order of preference.
    if (seen.insert(AsciiLower(core::pathx::Clean(path))).second) candidates.push_back(path);
  };
  std::vector<std::string> names;
  for (const char* key : {"CFBundleIconFile", "CFBundleIconName"}) {
    const std::string value = MacOSAppBundlePlistString(plist, *bytes, key);
    if (value.empty()) continue;
    const bool dup = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return AsciiLower(n) == AsciiLower(value);
    });
    if (!dup) names.push_back(value);
  }
  for (const std::string& name : names) {
    // The name is joined onto Contents/Resources, so one with a separator, or one that means a
    // directory itself, is passed over.
    const bool bad = TrimSpace(name).empty() || name.find('/') != std::string::npos ||
                     name.find('\\') != std::string::npos || name == "." || name == "..";
    if (bad) continue;
    // A name with a dot is taken as complete; "Game" is tried as "Game.icns" first and then as
    // written.
    if (name.find('.') != std::string::npos) {
      add(name);
    } else {
      add(name + ".icns");
      add(name);
    }
  }
  std::string stem = LastElement(bundle);
  // "Foo.app" becomes "Foo". The checks above guarantee the dot that rfind looks for.
  stem = stem.substr(0, stem.rfind('.'));
  add(stem + ".icns");
  add("AppIcon.icns");
  add("app.icns");
  if (DIR* dir = ::opendir(resources.c_str())) {
    std::vector<std::string> icns;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (AsciiLower(Extension(name)) != ".icns") continue;
      if (IsDirectory(Join(resources, name))) continue;
      icns.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the choice among several icons the same each time.
    std::sort(icns.begin(), icns.end());
    for (const std::string& name : icns) add(name);
  }
  // The first candidate that yields an image wins. A missing file or a failed conversion just
  // moves on to the next one, so several broken .icns files may each use up the tool time limit.
  for (const std::string& candidate : candidates) {
    std::string got = PrepareMacOSAppIconPath(candidate);
    if (!got.empty()) return got;
  }
  return "";
}

std::string PrepareMacOSAppIconPath(std::string_view raw) {
  const std::string path(TrimSpace(raw));
  if (path.empty() || RejectRemoteLocalExecutablePath(path)) return "";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
  const std::string ext = AsciiLower(Extension(path));
  // These formats are returned where they lie, without a copy in the cache; their content is not
  // looked at.
  if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp") return path;
  if (ext == ".icns") return PrepareMacOSAppIconPNG(path, st);
  return "";
}

std::string MacOSIconCachePath(std::string_view cache_root, std::string_view icon_path,
                               const struct stat& info) {
  // Whole nanoseconds, so two changes within one second still differ: 1 s and 500000000 ns give
  // 1500000000.
  const std::int64_t mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                                static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  std::string key = AsciiLower(core::pathx::Clean(icon_path));
  // A zero byte can't occur in a path and keeps the fields apart. Without it, time 12 with size 3
  // and time 1 with size 23 would give the same key.
  key += '\0';
  key += std::to_string(mtime_ns);
  key += '\0';
  key += std::to_string(static_cast<std::int64_t>(info.st_size));
  return Join(cache_root, core::digest::Sha256Hex(key) + ".png");
}

bool IsWindowsNetworkPathLiteral(std::string_view raw) {
  std::string p(TrimSpace(raw));
  // With one separator and one case, each prefix needs a single spelling: "//Server/Share" is
  // compared as "\\server\share".
  std::replace(p.begin(), p.end(), '/', '\\');
  p = AsciiLower(p);
  static constexpr std::array<std::string_view, 9> kNetworkPrefixes = {
      "\\\\?\\globalroot\\device\\mup\\",
      "\\\\.\\globalroot\\device\\mup\\",
      "\\device\\mup\\",
      "\\??\\unc\\",
      "\\\\?\\globalroot\\device\\lanmanredirector\\",
      "\\\\.\\globalroot\\device\\lanmanredirector\\",
      "\\device\\lanmanredirector\\",
      "\\\\?\\unc\\",
      "\\\\.\\unc\\",
  };
  // Must run before the test below, because several of these prefixes begin with "\\?\" or "\\.\"
  // themselves. "\\?\UNC\srv\x" is caught here, while "\\?\C:\x" goes on and counts as local.
  for (std::string_view prefix : kNetworkPrefixes) {
    if (p.starts_with(prefix)) return true;
  }
  if (p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\") || p.size() < 2) return false;
  return p.starts_with("\\\\");
}

Error RejectRemoteLocalExecutablePath(std::string_view path) {
  if (!IsWindowsNetworkPathLiteral(path)) return nullptr;
  return Invalid("local game executable must not be a network path: " + std::string(path));
}

// Judges the path after its symbolic links are resolved, so a link counts by where it leads. A
// path that can't be resolved is an error as well.
Error RejectRemoteLocalExecutablePathTarget(std::string_view path) {
  ASSIGN_OR_RETURN(const std::string resolved, MacOSAppBundleOpenPath(path));
  return RejectRemoteLocalExecutablePath(resolved);
}

Error ConvertMacOSAppIconToPNGFile(const std::string& icon, const std::string& target) {
  const internal::BundleHooks h = internal::GetBundleHooks();
  // A fresh name beside the target: made, closed and deleted again, so that
  // the conversion creates it anew.
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // The temporary file lies in the target's directory, so the rename stays on one file system and
  // replaces the target in one step; a reader never finds a half-written PNG under the final name.
  std::string tmpl = dir + "/" + base + ".XXXXXX.tmp";
  // The 4 is the length of ".tmp". mkstemps writes the chosen name into the string itself.
  const int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return errors::PathErrorFromErrno("create temp", tmpl, errno);
  ::close(fd);
  ::unlink(tmpl.c_str());
  const std::string tmp = tmpl;

  auto [ctx, cancel] = context::WithTimeout(Context(), ToolTimeLimit(h));
  Error err = h.icns_to_png(ctx, icon, tmp);
  // Must be read before cancel(), which ends the context with an error of its own.
  const bool timed_out = ctx.Err() && errors::Is(ctx.Err(), context::ErrDeadlineExceeded);
  cancel();
  // Requires a failed conversion, so one that finished just as the limit passed is still kept.
  if (err && (timed_out || errors::Is(err, context::ErrDeadlineExceeded))) {
    err = errors::WithCause("convert macOS app icon timed out: " + icon, err);
  } else if (err) {
    err = errors::WithCause(
        fmt::format("convert macOS app icon failed: {}: {}", TrimSpace(err.message()),
                    platform::localimage::ErrIcnsConversion.message()),
        err);
  } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errors::PathErrorFromErrno("rename", tmp, errno);
  }
  // After a successful rename nothing is left under the temporary name; after a failure the
  // conversion may have left a file there.
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace lumora::gamemgr
