/*
 * Turns caller-supplied paths, keys and kinds into checked names, then stores, finds, removes and
 * reads picture files with plain POSIX calls. Input is normalized first, so the directory scan and
 * the file writers only meet clean kinds and decoded paths. Storing runs one way: read the source
 * into memory, shrink it through the codec if it is big, write a hidden temporary file, delete the
 * kind's old files, rename. Lookups list the same directory again on each call, because no state
 * is kept between calls; the file system is the only thing shared.
 */
#include "platform/localimage/localimage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/api_errors/api_errors.h"
#include "core/pathx/pathx.h"
#include "core/randx/randx.h"
#include "core/textx/textx.h"
#include "platform/localimage/internal/image_codec.h"
#include "schema/safe_path.h"

namespace lumora::platform::localimage {

namespace {

using core::textx::AsciiLower;
using ::lumora::Fail;
template <typename T>
using Res = ::lumora::Result<T>;

// "invalid arguments: <what>", still ErrInvalidArguments by errors::Is.
Error Invalid(std::string_view what) {
  return errors::WithCause(ErrInvalidArguments.message() + ": " + std::string(what),
                           ErrInvalidArguments);
}

// --- Texts -------------------------------------------------------------------

// The length of the UTF-8 sequence at the start of `s`; 1 for a byte that
// does not start a valid sequence (it then counts as one character).
std::size_t RuneLength(std::string_view s) {
  // Reads s[0] at once, so the caller must pass a non-empty view. The lead byte fixes the length
  // and gives the top bits, and each following byte adds six: E2 82 AC starts with 2, becomes
  // 0x82, then 0x20AC, and the result is 3.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n;
  std::uint32_t cp;
  if (b0 < 0x80) return 1;
  // C0 and C1 could only start overlong two-byte forms, so the range begins at C2 and the check
  // after the loop needs no case for n == 2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 1;
  }
  if (s.size() < n) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 1;
  }
  return n;
}

// Compares plain ranges instead of calling isalnum, so the locale plays no part and bytes above
// 0x7F never match, whether char is signed or not.
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// --- Paths -------------------------------------------------------------------

// A caller's path: trimmed; a "file://" URL becomes its decoded path.
Res<std::string> NormalizePath(std::string_view raw) {
  const std::string_view s = core::textx::TrimUnicodeSpace(raw);
  if (s.empty()) return Fail(ErrInvalidArguments);
  constexpr std::string_view kScheme = "file://";
  if (s.size() < kScheme.size() || AsciiLower(s.substr(0, kScheme.size())) != kScheme) {
    // A plain path is not percent-decoded: "a%20b.png" here means a file with that very name.
    return std::string(s);
  }
  // A URL: no control characters; the fragment and the query end the path;
  // the authority (host) is ignored.
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Fail(ErrInvalidArguments);
  }
  std::string_view rest = s.substr(kScheme.size());
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  const std::size_t slash = rest.find('/');
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Decoded exactly once: a second decoding would turn a file name's own
  // "%41" into "A", and this module's own file URLs (and Node's) escape
  // every "%" of a name once.
  std::optional<std::string> decoded = core::textx::PercentDecode(path, core::textx::Plus::kKept);
  if (!decoded) return Fail(ErrInvalidArguments);
  return std::move(*decoded);
}

// The accepted characters leave out "." and "/". A kind therefore cannot lead out of its
// directory, and the first dot of a stored name always ends the kind, which the prefix match in
// KindFiles relies on.
Res<std::string> NormalizeKind(std::string_view raw) {
  std::string kind(core::textx::TrimUnicodeSpace(AsciiLower(raw)));
  if (kind.empty()) return Fail(ErrInvalidArguments);
  for (char c : kind) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return Fail(Invalid("unsupported asset kind"));
    }
  }
  return kind;
}

// The extension of the last path element, dot included, lower-cased; "" when
// it has no dot.
std::string Extension(std::string_view path) {
  // Walks back from the end and stops at the first slash or dot, so "/a.b/c" has no extension,
  // "x.tar.PNG" gives ".png" and a name ending in a dot gives ".".
  for (std::size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return AsciiLower(path.substr(i - 1));
  }
  return {};
}

// Doubles as the test for a supported type: an empty result means unknown. The comparison is
// exact, so `ext` must be lower-case with its dot, as Extension returns it. The returned view
// points at a literal and stays valid.
std::string_view MimeType(std::string_view ext) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".png", "image/png"},    {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},    {".bmp", "image/bmp"},  {".webp", "image/webp"},
      {".ico", "image/x-icon"},
  };
  for (const Type& t : kTypes) {
    if (t.ext == ext) return t.mime;
  }
  return {};
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  p += '/';
  p += name;
  return core::pathx::Clean(p);
}

// --- Files -------------------------------------------------------------------

// Closes a descriptor when the scope ends.
struct CloseOnExit {
  int fd;
  // Closes without checking the descriptor, so build it only after open has succeeded.
  ~CloseOnExit() { ::close(fd); }
};

// Reads the whole file, at most `limit` bytes; a longer file (also one that
// grew after a size check) fails with `too_large`. The file must be a
// regular file when `regular_only`.
Res<std::string> ReadFileLimited(const std::string& path, std::uint64_t limit,
                                 const Error& too_large, bool regular_only) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) return Fail(errors::PathErrorFromErrno("open", path, errno));
  const CloseOnExit closer{fd};
  struct stat st {};
  // Looks at the open descriptor, not at the path again, so the type check holds for the very file
  // that is read, even if the path was replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Fail(errors::PathErrorFromErrno("stat", path, errno));
  if (regular_only && !S_ISREG(st.st_mode)) return Fail(Invalid("invalid image file"));
  std::string data;
  // The size is only a hint for the reservation; the loop below reads until end of file whatever
  // fstat said. The clamp to `limit` keeps a huge reported size from reserving more than could be
  // accepted.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, limit)) + 1);
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::PathErrorFromErrno("read", path, errno));
    }
    if (n == 0) break;
    // Checked before appending, so `data` never grows past the limit. A file of exactly `limit`
    // bytes passes; one more byte fails.
    if (data.size() + static_cast<std::size_t>(n) > limit) return Fail(too_large);
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Creates `dir` and its missing parents with mode 0755 (before the umask).
Error MkdirAll(const std::string& dir) {
  struct stat st {};
  // Ends the recursion at the deepest directory that exists: with only /a present, "/a/b/c" makes
  // /a/b, then /a/b/c. stat follows links, so a link to a directory counts as one.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return errors::PathErrorFromErrno("mkdir", dir, ENOTDIR);
  }
  const std::size_t slash = dir.find_last_of('/');
  // A slash at position 0 means the parent is the root, which needs no creating; without the test
  // the recursion would go on with an empty path.
  if (slash != std::string::npos && slash > 0) RETURN_IF_ERROR(MkdirAll(dir.substr(0, slash)));
  // EEXIST is accepted because another process or thread may create the directory between the stat
  // and this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return errors::PathErrorFromErrno("mkdir", dir, errno);
  }
  return nullptr;
}

// The names in `dir` of the kind's files ("<kind>." and anything), sorted;
// none when the directory does not exist. Subdirectories are not files.
Res<std::vector<std::string>> KindFiles(const std::string& dir, const std::string& kind) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return names;
    return Fail(errors::PathErrorFromErrno("open", dir, errno));
  }
  // The dot belongs to the prefix: "cover." does not match "cover_vertical.jpg". WriteTemp's files
  // start with a dot and so never match either.
  const std::string prefix = kind + ".";
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string path = Join(dir, name);
    struct stat st {};
    // Only names known to be directories are skipped. If stat fails, as for a dangling link, the
    // name stays in the list and RemoveAsset can still unlink it.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes FindAsset's choice repeatable, for example
  // icon.bmp before icon.png.
  std::sort(names.begin(), names.end());
  return names;
}

Error NotFound(const std::string& dir, const std::string& kind) {
  return errors::PathErrorFromErrno("find", Join(dir.empty() ? "." : dir, kind + ".*"), ENOENT);
}

// Writes `data` to a new hidden file in `dir` (not matching any kind's
// pattern) and returns its path.
Res<std::string> WriteTemp(const std::string& dir, const std::string& kind,
                           const std::string& data) {
  std::string path;
  int fd = -1;
  // O_EXCL makes open fail with EEXIST if the name is taken, and a new random name is then tried,
  // up to eleven in all. Any other error ends the loop at once. The file lies in the target
  // directory so that the caller's rename stays within one file system; the caller must rename or
  // unlink it.
  for (int attempt = 0; fd < 0; ++attempt) {
    path = Join(dir, "." + kind + "-" + core::randx::String(10) + ".tmp");
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || attempt == 10)) {
      return Fail(errors::PathErrorFromErrno("open", path, errno));
    }
  }
  const CloseOnExit closer{fd};
  std::string_view rest = data;
  // write may take only part of the data, so the loop drops what was written and goes on with the
  // rest.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first, because unlink may overwrite it before the error is built.
      const int e = errno;
      ::unlink(path.c_str());
      return Fail(errors::PathErrorFromErrno("write", path, e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return path;
}

// --- Pictures ----------------------------------------------------------------

struct Box {
  std::string_view kind;
  int width, height;
  bool png;  // else JPEG
};
// Only these kinds can be re-encoded. Another valid kind, such as "logo", can still be stored
// while its file is small enough to be copied unchanged, but a larger one fails in CompressAsset.
// The PNG kinds keep their transparency.
constexpr Box kBoxes[] = {
    {"icon", 512, 512, true},         {"original_icon", 512, 512, true},
    {"cover", 688, 332, false},       {"cover_vertical", 600, 900, false},
    {"background", 2076, 940, false},
};
constexpr int kJpegQuality = 85;

// The size that fits w x h into the box, aspect kept, never enlarged.
internal::ImageSize FitSize(int w, int h, int box_w, int box_h) {
  // Besides pictures that already fit, this returns early for sizes of zero or less, which would
  // otherwise reach the divisions below.
  if (w <= 0 || h <= 0 || (w <= box_w && h <= box_h)) return {w, h};
  // 64 bits are needed: a picture 50,000,000 pixels wide times a box height of 940 is far above
  // what an int holds.
  const std::int64_t W = box_w, H = box_h;
  std::int64_t nw, nh;
  // Compares w/h with W/H by cross-multiplying, so no rounding enters the choice. A 1000 x 1000
  // picture in the 688 x 332 box is relatively taller, since 332000 < 688000, and becomes 332 x
  // 332. A 4000 x 1000 one in 512 x 512 is limited by width and becomes 512 x 128.
  if (std::int64_t{w} * H < std::int64_t{h} * W) {
    nw = std::int64_t{w} * H / h;
    nh = H;
  } else {
    nw = W;
    nh = std::int64_t{h} * W / w;
  }
  // The division can round down to zero: 10000 x 1 in a 512 x 512 box gives height 512 / 10000 =
  // 0, raised to 1 because Resize needs both sides above 0.
  return {static_cast<int>(std::max<std::int64_t>(nw, 1)),
          static_cast<int>(std::max<std::int64_t>(nh, 1))};
}

// The re-encoded picture and its extension.
Res<std::pair<std::string, std::string>> CompressAsset(const std::string& kind,
                                                       const std::string& data) {
  const Box* box = nullptr;
  for (const Box& b : kBoxes) {
    if (b.kind == kind) box = &b;
  }
  if (box == nullptr) return Fail(Invalid("unsupported asset kind"));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  internal::Decoded decoded = internal::Decode(bytes, kMaxDecodePixels);
  if (!decoded.image) {
    return Fail(Invalid(decoded.error == internal::DecodeError::kTooManyPixels
                            ? "image too large"
                            : "invalid image file"));
  }
  internal::Image img = std::move(*decoded.image);
  const internal::ImageSize fit = FitSize(img.width, img.height, box->width, box->height);
  // A picture inside its box skips the scaling and is only re-encoded.
  if (fit.width != img.width || fit.height != img.height) {
    std::optional<internal::Image> scaled = internal::Resize(img, fit.width, fit.height);
    if (!scaled) return Fail(errors::New("cannot scale image"));
    img = std::move(*scaled);
  }
  std::optional<std::string> encoded =
      box->png ? internal::EncodePng(img) : internal::EncodeJpeg(img, kJpegQuality);
  if (!encoded) return Fail(errors::Newf("cannot encode image as {}", box->png ? "PNG" : "JPEG"));
  // The extension follows the encoder, not the source: a large .webp stored as "cover" ends up as
  // .jpg.
  return std::pair{std::move(*encoded), std::string(box->png ? ".png" : ".jpg")};
}

// The premultiplied colour of every pixel, weighted by its alpha: each
// channel is first premultiplied the 16-bit way (c * 0x101 * a / 0xFF) and
// its top 8 bits taken, so red at alpha 128 counts as 0x80.
std::string AverageColorOf(std::string_view data) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  internal::Decoded decoded = internal::Decode(bytes, kMaxAverageColorPixels);
  if (!decoded.image) return {};
  const std::span<const std::uint8_t> px = decoded.image->Bytes();
  // 64-bit sums cannot overflow here: 20,000,000 pixels times 255 * 255 is about 1.3e12.
  std::uint64_t weight = 0, r = 0, g = 0, b = 0;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    const std::uint64_t a = px[i + 3];
    if (a == 0) continue;
    const auto premultiplied = [a](std::uint64_t c) { return (c * 0x101 * a / 0xFF) >> 8; };
    weight += a;
    r += a * premultiplied(px[i]);
    g += a * premultiplied(px[i + 1]);
    b += a * premultiplied(px[i + 2]);
  }
  // Without a visible pixel there is nothing to average, and the divisions below would be by zero.
  if (weight == 0) return {};
  char out[8];
  // Adding half the weight rounds to nearest. Two opaque pixels with red 10 and 11 sum to 5355
  // over a weight of 510, and (5355 + 255) / 510 = 11, where plain division gives 10. The weight
  // does not undo the premultiplying, so a lone red pixel at alpha 128 yields #800000. Each
  // average is at most 255, so the text is seven characters and fits `out` with its NUL.
  std::snprintf(out, sizeof out, "#%02X%02X%02X", static_cast<unsigned>((r + weight / 2) / weight),
                static_cast<unsigned>((g + weight / 2) / weight),
                static_cast<unsigned>((b + weight / 2) / weight));
  return out;
}

std::string Base64(std::string_view data) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator, and
  // leaves it out of the length it returns.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes int lengths; Read's limit keeps data far below.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string FileURLFromPath(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return {};
    // The buffer is zero-filled to its full length; this cuts it at the end of the path getcwd
    // wrote.
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    abs = cwd + "/" + abs;
  }
  abs = core::pathx::Clean(abs);
  static constexpr std::string_view kKeep = "-_.~/$&+,:;=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (char c : abs) {
    // "%" is not in the kept set, so a file named "a%41.png" becomes "a%2541.png" and
    // NormalizePath's single decoding gives the name back. Other bytes are escaped one by one, so
    // a multi-byte character yields several escapes.
    if (IsAsciiAlnum(c) || kKeep.find(c) != std::string_view::npos) {
      url += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      url += '%';
      url += kHex[b >> 4];
      url += kHex[b & 0x0F];
    }
  }
  return url;
}

}  // namespace

std::string PathSafeAssetKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string_view s = core::textx::TrimUnicodeSpace(key);
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    // "_" is escaped too, since it introduces the escapes. Otherwise the keys "a:b" and "a_3Ab"
    // would both give "a_3Ab"; here the second becomes "a_5F3Ab".
    if (IsAsciiAlnum(c) || c == '-') {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '_';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::string LegacyPathSafeAssetKey(std::string_view key) {
  std::string_view s = core::textx::TrimUnicodeSpace(key);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = RuneLength(s);
    const char c = s[0];
    // Folders on disk were named by this rule, so changing it would lose them. The test n == 1
    // holds for ASCII and for invalid bytes, and the latter then fail the character test and
    // become "_".
    out += (n == 1 && (IsAsciiAlnum(c) || c == '-' || c == '_')) ? c : '_';
    s.remove_prefix(n);
  }
  return out;
}

namespace {

struct AssetDirs {
  std::string current;
  std::string legacy;  // empty when it is the current one or no safe name
};

::lumora::Result<AssetDirs> BothAssetDirectories(std::string_view base_dir, std::string_view key) {
  // Both names come from the same key: "a_b" gives "a_5Fb" now and "a_b" before, while "abc" gives
  // the same name twice and leaves `legacy` empty, which tells the callers that there is no second
  // folder to look at.
  const std::string name = PathSafeAssetKey(key);
  if (!schema::IsSafePathComponent(name)) return Fail(ErrInvalidArguments);
  const std::string_view base = core::textx::TrimUnicodeSpace(base_dir);
  if (base.empty()) return Fail(ErrInvalidArguments);
  AssetDirs d{Join(base, name), ""};
  const std::string legacy = LegacyPathSafeAssetKey(key);
  if (legacy != name && schema::IsSafePathComponent(legacy)) d.legacy = Join(base, legacy);
  return d;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

::lumora::Result<std::string> AssetDirectory(std::string_view base_dir, std::string_view key) {
  ASSIGN_OR_RETURN(const AssetDirs d, BothAssetDirectories(base_dir, key));
  // The current folder wins as soon as it exists, even if the old one is there too. Nothing is
  // created here; when neither exists the current path is returned.
  if (!d.legacy.empty() && !IsDirectory(d.current) && IsDirectory(d.legacy)) return d.legacy;
  return d.current;
}

::lumora::Result<std::string> AssetDirectoryForUpdate(std::string_view base_dir,
                                                      std::string_view key) {
  ASSIGN_OR_RETURN(const AssetDirs d, BothAssetDirectories(base_dir, key));
  // Copying happens only while the current folder is missing. Once it exists the old folder is not
  // consulted again, so an asset removed from the new one does not come back.
  if (d.legacy.empty() || IsDirectory(d.current) || !IsDirectory(d.legacy)) return d.current;
  // The images stored under the old name come along; the old folder stays for
  // any other key that shared it.
  RETURN_IF_ERROR(MkdirAll(d.current));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(d.legacy, ec)) {
    // A separate code for each entry keeps per-file results apart from `ec`, which belongs to the
    // directory iteration and is checked after the loop.
    std::error_code fec;
    if (!e.is_regular_file(fec)) continue;
    const std::string name = e.path().filename().string();
    if (name.rfind(".tmp", 0) == 0) continue;
    std::filesystem::copy_file(e.path(), std::filesystem::path(d.current) / name,
                               std::filesystem::copy_options::skip_existing, fec);
    if (fec) return Fail(errors::PathErrorFromErrno("copy", e.path().string(), fec.value()));
  }
  if (ec) return Fail(errors::PathErrorFromErrno("readdir", d.legacy, ec.value()));
  return d.current;
}

Error CopyAsset(std::string_view dir_in, std::string_view kind_in, std::string_view source_in) {
  const std::string dir(core::textx::TrimUnicodeSpace(dir_in));
  if (dir.empty()) return ErrInvalidArguments;
  ASSIGN_OR_RETURN(const std::string kind, NormalizeKind(kind_in));
  ASSIGN_OR_RETURN(const std::string source, NormalizePath(source_in));
  std::string ext = Extension(source);
  // Judged by name before any reading, so an unsupported type costs no file access.
  if (MimeType(ext).empty()) return Invalid("unsupported image type");

  ASSIGN_OR_RETURN(std::string data,
                   ReadFileLimited(source, kMaxSourceBytes, Invalid("image too large"), false));
  // ICO is exempt because it cannot be decoded and so could not be re-encoded. Exactly 524288
  // bytes are still stored unchanged.
  if (ext != ".ico" && data.size() > kMaxUncompressedBytes) {
    ASSIGN_OR_RETURN(auto compressed, CompressAsset(kind, data));
    data = std::move(compressed.first);
    ext = std::move(compressed.second);
  }
  const std::string name = kind + ext;
  if (!schema::IsSafePathComponent(name)) return ErrInvalidArguments;

  RETURN_IF_ERROR(MkdirAll(dir));
  ASSIGN_OR_RETURN(const std::string temp, WriteTemp(dir, kind, data));
  // Must run before the rename: the new file's name matches the kind too and would be deleted with
  // the others. Removal is needed because the old file may have another extension; a leftover
  // icon.jpg would sort ahead of a new icon.png in FindAsset. The source may itself be one of the
  // removed files, since its bytes are already in the temporary file.
  if (Error err = RemoveAsset(dir, kind); err) {
    ::unlink(temp.c_str());
    return err;
  }
  const std::string target = Join(dir, name);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return errors::PathErrorFromErrno("rename", target, e);
  }
  return nullptr;
}

Error RemoveAsset(std::string_view dir_in, std::string_view kind_in) {
  const std::string dir(core::textx::TrimUnicodeSpace(dir_in));
  if (dir.empty()) return nullptr;
  ASSIGN_OR_RETURN(const std::string kind, NormalizeKind(kind_in));
  ASSIGN_OR_RETURN(const std::vector<std::string> names, KindFiles(dir, kind));
  for (const std::string& name : names) {
    const std::string path = Join(dir, name);
    // A file that vanished since the listing counts as removed. Any other failure stops here, with
    // the earlier names already gone and the later ones untouched.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return errors::PathErrorFromErrno("remove", path, errno);
    }
  }
  return nullptr;
}

::lumora::Result<FoundAsset> FindAsset(std::string_view dir_in, std::string_view kind_in) {
  const std::string dir(core::textx::TrimUnicodeSpace(dir_in));
  if (dir.empty()) return Fail(NotFound(dir, std::string(core::textx::TrimUnicodeSpace(kind_in))));
  ASSIGN_OR_RETURN(const std::string kind, NormalizeKind(kind_in));
  ASSIGN_OR_RETURN(const std::vector<std::string> names, KindFiles(dir, kind));
  for (const std::string& name : names) {
    // Takes the last extension, so "icon.old.png" is accepted while "icon.png.bak" is passed over.
    const std::string_view mime = MimeType(Extension(name));
    if (!mime.empty()) return FoundAsset{Join(dir, name), std::string(mime)};
  }
  return Fail(NotFound(dir, kind));
}

std::string AssetFileURL(std::string_view dir, std::string_view kind) {
  ::lumora::Result<FoundAsset> found = FindAsset(dir, kind);
  // Every failure, an invalid kind included, looks the same to the caller: an empty string.
  if (!found.has_value()) return {};
  return FileURLFromPath(found->path);
}

std::string AssetAverageColor(std::string_view dir, std::string_view kind) {
  ::lumora::Result<FoundAsset> found = FindAsset(dir, kind);
  if (!found.has_value()) return {};
  return AverageColor(found->path);
}

std::string AverageColor(std::string_view path_in) {
  ::lumora::Result<std::string> path = NormalizePath(path_in);
  if (!path.has_value()) return {};
  ::lumora::Result<std::string> data =
      ReadFileLimited(*path, kMaxSourceBytes, ErrInvalidArguments, true);
  if (!data.has_value()) return {};
  return AverageColorOf(*data);
}

::lumora::Result<Result> Read(const Context& ctx, std::string_view path_in,
                              std::int64_t max_bytes) {
  if (Error err = ctx.Err(); err) return Fail(err);
  ASSIGN_OR_RETURN(const std::string path, NormalizePath(path_in));
  const std::string_view mime = MimeType(Extension(path));
  if (mime.empty()) return Fail(Invalid("unsupported image type"));

  struct stat st {};
  // Refuses missing, empty, special and oversized files before opening them. ReadFileLimited
  // checks type and size again, because the file may change between the two calls.
  if (::stat(path.c_str(), &st) != 0) return Fail(errors::PathErrorFromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return Fail(Invalid("invalid image file"));
  // Only 0 and values above the maximum select the default. A negative `max_bytes` stays as it is,
  // and the size check below then refuses every file.
  const std::int64_t limit =
      max_bytes == 0 || max_bytes > kMaxReadBytes ? kMaxReadBytes : max_bytes;
  const Error too_large = Invalid("image too large");
  if (st.st_size > limit) return Fail(too_large);

  ASSIGN_OR_RETURN(std::string data,
                   ReadFileLimited(path, static_cast<std::uint64_t>(limit), too_large, true));
  // Asked again after the read, so that a call that has ended skips the encoding and the full
  // decode for the colour.
  if (Error err = ctx.Err(); err) return Fail(err);
  Result out;
  out.mime_type = std::string(mime);
  out.base64_data = Base64(data);
  // Bytes that do not decode only leave the colour empty; the call still succeeds with the type
  // and the data.
  out.average_color = AverageColorOf(data);
  return out;
}

}  // namespace lumora::platform::localimage
