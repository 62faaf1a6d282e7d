/*
 * Turns configured and recorded save paths into checked absolute paths, and holds the text rules
 * they share. The text checks come first and touch no disk: a path is decoded as UTF-8, counted,
 * then tested component by component. ResolvePath runs them before it walks the disk with lstat,
 * and ResolveDir puts the configuration check and realpath in front of ResolvePath. Pattern,
 * overlap and duplicate tests all compare through LowerPath, so they agree on which letters are
 * equal.
 */
#include "pcsave/pcsave/paths.h"

#include <limits.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/jsonquote/jsonquote.h"
#include "core/pathx/pathx.h"
#include "core/textx/textx.h"

namespace lumora::pcsave {
namespace {

constexpr std::size_t kMaxPathChars = 1024;

Error Invalid(std::string_view rule) { return WithDetail(ErrInvalidPath, rule); }

// The code points of `text`, or nullopt when it is not valid UTF-8 (overlong
// forms, surrogates and values above U+10FFFF are invalid).
std::optional<std::vector<char32_t>> DecodeUtf8(std::string_view text) {
  std::vector<char32_t> out;
  // The byte count is an upper bound for the number of code points, so the vector never grows
  // again.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t n;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
      // min is the smallest value that needs this many bytes. It exposes overlong forms: C0 80
      // decodes to 0, which is below 0x80, and is refused after the loop.
      n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + n > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: E4 B8 AD starts as 0x4, becomes 0x138, then 0x4E2D.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Lead bytes F5 to F7 pass the mask test above, so the upper bound here is what refuses them.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Looks only at the text before the first dot, without its trailing blanks: "nul .txt" gives the
// stem "nul " and then "NUL". "COM10" is not reserved, because its tail has two digits.
bool IsReservedDevice(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  stem = core::textx::TrimRightAny(stem, " ");
  std::string upper;
  // Only a-z are raised; the bytes of a superscript digit pass through unchanged and can be
  // compared below.
  for (char c : stem) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  // COM or LPT and one digit 1-9 or superscript 1-3: four characters.
  if (upper.size() < 4) return false;
  const std::string_view head = std::string_view(upper).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  // Lengths are in bytes here: a digit makes a tail of one byte, a superscript digit a tail of
  // two.
  const std::string_view tail = std::string_view(upper).substr(3);
  if (tail.size() == 1) return tail[0] >= '1' && tail[0] <= '9';
  return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
}

Error ValidateComponent(std::string_view c) {
  // The empty test must stay first, since back() on an empty view is undefined.
  if (c.empty() || c == "." || c == ".." || c.back() == '.' || c.back() == ' ' || IsTempName(c)) {
    return Invalid("invalid save path component");
  }
  for (char ch : c) {
    // Where char is signed, the bytes of multi-byte characters are negative and would count as
    // control characters without this cast.
    const auto u = static_cast<unsigned char>(ch);
    if (u < 32 || ch == '<' || ch == '>' || ch == ':' || ch == '"' || ch == '\\' || ch == '|' ||
        ch == '?' || ch == '*') {
      return Invalid("invalid save path character");
    }
  }
  if (IsReservedDevice(c)) return Invalid("reserved Windows save path");
  return nullptr;
}

std::string Lower(std::string_view s) { return LowerPath(s); }

// The reverse of DecodeUtf8. It does not check the value, so callers must pass a valid code point.
void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Works on the text alone: "/a/b" gives "/a" and "/a" gives "/". The root is its own parent, so a
// loop that climbs needs its own stop.
std::string Parent(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Keeps the sentinel as the cause, so errors::Is still matches it after the detail has been added
// to the text.
Error WithDetail(const Error& sentinel, std::string_view detail) {
  return errors::WithCause(sentinel.message() + ": " + std::string(detail), sentinel);
}

std::string LowerPath(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) return core::textx::AsciiLower(text);
  const auto chars = DecodeUtf8(text);
  if (!chars) return core::textx::AsciiLower(text);
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : *chars) {
    // u_tolower maps one code point to one code point without looking at its neighbours. The byte
    // length can still change (the three-byte Kelvin sign becomes "k"), so offsets in the result
    // don't fit the input.
    AppendUtf8(static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))), out);
  }
  return out;
}

bool IsTempName(std::string_view name) {
  // Compiled once, on the first call, and never freed, so it stays usable while other statics are
  // destroyed at exit.
  static const RE2* const kTempName = new RE2("(?i)^\\.pcsave-[0-9]+\\.tmp$");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *kTempName);
}

std::string QuotePath(std::string_view path) {
  return core::jsonquote::Quote(path, core::jsonquote::Style::kLogSafe);
}

Error ValidateCfg(const Cfg& cfg) {
  if (cfg.Root != 0) {
    return errors::WithCause(fmt::format("{} {}", ErrUnsupportedRoot.message(), cfg.Root),
                             ErrUnsupportedRoot);
  }
  // An empty SubDir stands for the installation directory itself, which is why it skips a check
  // that would refuse it.
  if (!cfg.SubDir.empty()) RETURN_IF_ERROR(ValidateRelativePath(cfg.SubDir));
  if (cfg.Pattern.empty() || cfg.Pattern.find_first_of("/\\") != std::string::npos) {
    return errors::New("invalid save filename pattern");
  }
  return nullptr;
}

Error ValidateRelativePath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return Invalid("invalid relative save path");
  const auto chars = DecodeUtf8(rel);
  if (!chars || chars->size() > kMaxPathChars) {
    return Invalid("invalid save path encoding or length");
  }
  std::size_t start = 0;
  // The piece after the last slash is checked too, so "saves/" fails on its empty last component.
  while (true) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view c =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    RETURN_IF_ERROR(ValidateComponent(c));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return nullptr;
}

// Splits the pattern at its stars, pins the first and last piece to the ends of the name, then
// places the middle pieces from left to right between them.
bool MatchName(std::string_view pattern_in, std::string_view name_in) {
  const std::string pattern = Lower(pattern_in);
  const std::string name = Lower(name_in);
  if (pattern.find('*') == std::string::npos) return pattern == name;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t star = pattern.find('*', start);
    if (star == std::string::npos) {
      pieces.push_back(std::string_view(pattern).substr(start));
      break;
    }
    // Neighbouring stars give an empty piece: "a**b" becomes "a", "" and "b". The empty one is
    // found at once and uses up nothing.
    pieces.push_back(std::string_view(pattern).substr(start, star - start));
    start = star + 1;
  }
  const std::string_view first = pieces.front();
  const std::string_view last = pieces.back();
  // The first and the last piece must both fit without sharing characters.
  if (name.size() < first.size() + last.size()) return false;
  const std::string_view n(name);
  if (n.substr(0, first.size()) != first) return false;
  if (n.substr(n.size() - last.size()) != last) return false;
  // Middle pieces may not reach into the suffix. For "a*bc*bc" and "abcbc" end is 3 and "bc" is
  // found at 1; for "abc" end is 1 and nothing is left to search.
  const std::size_t end = n.size() - last.size();
  std::size_t at = first.size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    // Taking the leftmost hit is enough, because it leaves the most room for the pieces that
    // follow.
    const std::size_t found = n.substr(0, end).find(piece, at);
    if (found == std::string_view::npos) return false;
    at = found + piece.size();
  }
  return true;
}

Result<std::string> AbsoluteClean(std::string_view path) {
  if (!path.empty() && path.front() == '/') return core::pathx::Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return Fail(errors::PathErrorFromErrno("getwd", ".", errno));
  }
  return core::pathx::Clean(std::string(buf) + "/" + std::string(path));
}

Result<std::string> ResolvePath(std::string_view base_in, std::string_view rel) {
  RETURN_IF_ERROR(ValidateRelativePath(rel));
  ASSIGN_OR_RETURN(const std::string base, AbsoluteClean(base_in));
  // The base and every ancestor that exists: real directories, no links.
  for (std::string p = base;; p = Parent(p)) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        return Fail(Invalid("save directory contains a link or non-directory parent"));
      }
    } else if (errno == ENOTDIR) {
      return Fail(Invalid("save directory contains a link or non-directory parent"));
    } else if (errno != ENOENT) {
      return Fail(errors::PathErrorFromErrno("lstat", p, errno));
    }
    if (p == "/") break;
  }
  std::string path = base;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view c = rel.substr(start, last ? std::string_view::npos : slash - start);
    // With "/" as the base, a second slash would give "//name".
    if (path != "/") path += "/";
    path += c;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      // Links are refused even as the last component; apart from that the last one may be of any
      // kind, or missing.
      if (S_ISLNK(st.st_mode)) return Fail(Invalid("save path contains a link"));
      if (!last && !S_ISDIR(st.st_mode)) {
        return Fail(Invalid("save path parent is not a directory"));
      }
    } else if (errno != ENOENT) {
      return Fail(errors::PathErrorFromErrno("lstat", path, errno));
    }
    if (last) break;
    start = slash + 1;
  }
  return path;
}

Result<std::string> ResolveDir(std::string_view install_dir, const Cfg& cfg) {
  RETURN_IF_ERROR(ValidateCfg(cfg));
  ASSIGN_OR_RETURN(const std::string install, AbsoluteClean(install_dir));
  struct stat st;
  if (::stat(install.c_str(), &st) != 0) {
    return Fail(
        errors::Wrap(errors::PathErrorFromErrno("stat", install, errno), "installation directory"));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(errors::New("installation path is not a directory"));
  // ResolvePath refuses links in its base, so an installation reached through a link has to be
  // made real first.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(install.c_str(), nullptr),
                                                   &std::free);
  if (real == nullptr) {
    return Fail(errors::Wrap(errors::PathErrorFromErrno("realpath", install, errno),
                             "installation directory"));
  }
  const std::string real_install(real.get());
  if (cfg.SubDir.empty()) return real_install;
  ASSIGN_OR_RETURN(std::string dir, ResolvePath(real_install, cfg.SubDir));
  // ResolvePath accepts a regular file as the last component, so the directory test has to be made
  // here.
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return dir;
    return Fail(errors::PathErrorFromErrno("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(errors::New("save path is not a directory"));
  return dir;
}

bool DirectoriesOverlap(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view p) {
    std::string s = core::pathx::Clean(p);
    while (!s.empty() && s.back() == '/') s.pop_back();
    // The closing slash makes the prefix test respect component borders: "/games/a/" is no prefix
    // of "/games/ab/". The root ends up as a single "/", a prefix of every absolute path.
    s += '/';
    return Lower(s);
  };
  const std::string x = norm(a);
  const std::string y = norm(b);
  return x.starts_with(y) || y.starts_with(x);
}

bool IsSha256Hex(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error ValidateManifest(const Manifest& records) {
  std::set<std::string, std::less<>> seen;
  for (const FileRecord& r : records) {
    RETURN_IF_ERROR(ValidateRelativePath(r.Path));
    // The set holds folded paths, so "a/Save.dat" and "A/save.DAT" collide, and the error names
    // the later record's spelling.
    if (!seen.insert(Lower(r.Path)).second) {
      return Invalid("duplicate save path " + QuotePath(r.Path));
    }
    if (!IsSha256Hex(r.Hash)) return Invalid("invalid SHA-256 for " + QuotePath(r.Path));
  }
  return nullptr;
}

}  // namespace lumora::pcsave
