/*
 * Turns a drive letter and a relative folder into the expected install directory, compares a given
 * directory with it, and takes file paths out of error messages. ValidateInstallDirForDrive covers
 * the longest route: InstallDirForDrive normalizes the drive, checks the folder component by
 * component, joins, cleans and tests containment, and SameWindowsPath then compares the result.
 * The path rules work on text alone and do not ask the file system. The only shared state is the
 * case locale, created on first use and then only read. RedactLogPaths stands apart and works on
 * finished error messages.
 */
#include "gamemgr/minihandoff/install_path.h"

#include <locale.h>
#include <wctype.h>

#include <optional>

#include "core/jsonquote/jsonquote.h"
#include "core/pathx/pathx.h"
#include "core/textx/textx.h"
#include "platform/filediag/filediag.h"

namespace lumora::gamemgr::minihandoff {
namespace {

using core::textx::TrimSpace;

constexpr char32_t kReplacement = 0xFFFD;

// The code point at `s[i]` and its length; a byte that does not start valid
// UTF-8 reads as U+FFFD of length 1.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  // `i` must be below s.size(), since the first byte is read without a check. The returned length
  // is at least 1 on every branch, so callers that add it to their index always advance.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // Gives the low six bits of the byte `k` places on, or -1 when the text ends before it or it is
  // no continuation byte. A negative value cannot be confused with a payload of 0 to 63.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 are left out because they could only begin overlong forms of ASCII. For C3 A9 the
  // lead byte gives 3, shifted to 0xC0, and the second gives 0x29, together U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 >= 0) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      const char32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
      // Values below 0x800 have a shorter encoding and D800 to DFFF are surrogates, so both fall
      // through to the replacement.
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      const char32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {kReplacement, 1};
}

// The system's Unicode case tables (a UTF-8 character-type locale); null
// where none exists, and then only ASCII letters fold.
locale_t CaseLocale() {
  // The static is initialized once even when threads race for it, and the locale is kept for the
  // life of the process. The first name the system accepts wins.
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    }
    return static_cast<locale_t>(0);
  }();
  return loc;
}

bool SameFolded(char32_t a, char32_t b) {
  if (a == b) return true;
  // Two ASCII characters are settled here without the locale; a mixed pair goes on to the case
  // tables.
  if (a < 0x80 && b < 0x80) {
    auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return lower(a) == lower(b);
  }
  locale_t loc = CaseLocale();
  if (loc == static_cast<locale_t>(0)) return false;
  const auto wa = static_cast<wint_t>(a), wb = static_cast<wint_t>(b);
  // A match in either direction is enough: ς and σ differ in lower case but share the upper-case
  // Σ.
  return ::towlower_l(wa, loc) == ::towlower_l(wb, loc) ||
         ::towupper_l(wa, loc) == ::towupper_l(wb, loc);
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Each side has its own index because characters that fold together can differ in length: the
  // Kelvin sign U+212A takes three bytes, "k" takes one.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ra, na] = DecodeRune(a, i);
    auto [rb, nb] = DecodeRune(b, j);
    if (!SameFolded(ra, rb)) return false;
    i += na;
    j += nb;
  }
  // Both texts must be used up, otherwise a prefix would equal the longer text.
  return i == a.size() && j == b.size();
}

std::string Slashes(std::string_view p) {
  std::string out(p);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ASCIIUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

Error ValidateComponent(std::string_view part) {
  // Empty components come from doubled or trailing slashes and are allowed. This test must also
  // come first because back() needs a non-empty text.
  if (part.empty()) return nullptr;
  if (part.back() == '.' || part.back() == ' ') return ErrInstallPathTrailingDot;
  if (part.find_first_of("<>:\"|?*") != std::string_view::npos) return ErrInstallPathWindowsChar;
  // Whole code points are tested, not bytes: 0x89 is an ordinary part of É (C3 89), while C2 85
  // decodes to the control character U+0085.
  for (std::size_t i = 0; i < part.size();) {
    auto [r, n] = DecodeRune(part, i);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return ErrInstallPathControlChar;
    i += n;
  }
  // Only the text before the first dot counts, so "Prn.x.y" is compared as "PRN". Without a dot,
  // find gives npos and the whole component is taken.
  std::string base(part.substr(0, part.find('.')));
  for (char& c : base) c = ASCIIUpper(c);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") {
    return ErrInstallPathReservedName;
  }
  // The exact length of 4 lets "COM10" and "LPT" through, and the digit range lets "COM0" through.
  if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
      base[3] >= '1' && base[3] <= '9') {
    return ErrInstallPathReservedName;
  }
  return nullptr;
}

// The relative path from `base` to `target` by this platform's rules, or
// none when there is none (one rooted and the other not, or a ".." left in
// the base).
std::optional<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  std::string base = core::pathx::Clean(base_path);
  const std::string targ = core::pathx::Clean(target_path);
  // Needed for more than speed: with equal texts the loop below would reach both ends together and
  // go on matching empty elements forever.
  if (targ == base) return std::string(".");
  // An empty base has no elements to climb out of, so "." to "a" gives "a".
  if (base == ".") base.clear();
  const bool base_rooted = !base.empty() && base[0] == '/';
  const bool targ_rooted = !targ.empty() && targ[0] == '/';
  if (base_rooted != targ_rooted) return std::nullopt;
  const std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Whole elements are compared, so "/base" and "/basement" part at "base" even though one text
    // begins with the other.
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (base.compare(b0, bi - b0, "..") == 0) return std::nullopt;
  // Part of the base is left over, and each of its elements costs one "..". From "/base/a/b" to
  // "/base/c" the rest is "a/b" with one separator, which gives "../.." and then "../../c".
  if (b0 != bl) {
    std::size_t seps = 0;
    for (std::size_t k = b0; k < bl; ++k) seps += base[k] == '/' ? 1 : 0;
    std::string out = "..";
    for (std::size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text would be found at the same position again and again, and the loop would
  // not end.
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// Whether a quoted Windows-looking path starts right after the quote at
// `open`: a letter, a colon and a slash or backslash, or two backslashes.
bool QuotedPathStart(std::string_view s, std::size_t open) {
  const std::string_view rest = s.substr(open + 1);
  if (rest.size() >= 3 && IsASCIILetter(rest[0]) && rest[1] == ':' &&
      (rest[2] == '/' || rest[2] == '\\')) {
    return true;
  }
  return rest.size() >= 2 && rest[0] == '\\' && rest[1] == '\\';
}

// Every double-quoted run that starts like a Windows path, up to its closing
// unescaped quote, becomes "[path]" in quotes.
std::string RedactQuotedPaths(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '"' && QuotedPathStart(s, i)) {
      // Scan escapes (a backslash and any character) and characters other
      // than a quote and a backslash; the run must end at a quote.
      std::size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == '\\') {
          // A backslash at the very end escapes nothing, so the run counts as unclosed and its
          // opening quote is copied like any other character.
          if (j + 1 >= s.size()) break;
          j += 2;
        } else if (s[j] == '"') {
          closed = true;
          break;
        } else {
          ++j;
        }
      }
      if (closed) {
        out += "\"[path]\"";
        // Continues after the closing quote, so that quote is not tested as the start of another
        // run.
        i = j + 1;
        continue;
      }
    }
    out += s[i];
    ++i;
  }
  return out;
}

}  // namespace

Result<std::string> NormalizeInstallDrive(std::string_view drive) {
  const std::string_view d = TrimSpace(drive);
  if (d.empty() || !IsASCIILetter(d[0])) return Fail(ErrInstallDrive);
  if (d.size() > 1) {
    if (d[1] != ':') return Fail(ErrInstallDrive);
    for (char c : d.substr(2)) {
      if (c != '/' && c != '\\') return Fail(ErrInstallDrive);
    }
  }
  return std::string(1, ASCIIUpper(d[0]));
}

Error ValidateInstallPath(std::string_view path) {
  const std::string p = Slashes(path);
  // The empty test must stay first, since it guards the read of p[0].
  if (TrimSpace(p).empty() || p == "." || p[0] == '/' ||
      (p.size() >= 2 && IsASCIILetter(p[0]) && p[1] == ':')) {
    return ErrInstallPathRelative;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = p.find('/', start);
    const std::string_view part = std::string_view(p).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    // Must run before ValidateComponent, which would report "." and ".." as trailing dots.
    if (part == ".." || part == ".") return ErrInstallPathTraversal;
    RETURN_IF_ERROR(ValidateComponent(part));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return nullptr;
}

Result<std::string> InstallDirForDrive(std::string_view drive, std::string_view folder) {
  ASSIGN_OR_RETURN(std::string letter, NormalizeInstallDrive(drive));
  RETURN_IF_ERROR(ValidateInstallPath(folder));
  const std::string base = letter + ":\\Lumora\\PC Games";
  // The backslashes in the base are ordinary characters to Clean, so "D:\Lumora\PC Games" is a
  // single component. The folder is trimmed only after validation, which saw it untrimmed.
  const std::string dir = core::pathx::Clean(base + "/" + Slashes(TrimSpace(folder)));
  if (!PathWithin(base, dir)) return Fail(ErrInstallPathEscapes);
  return dir;
}

Error ValidateInstallDirForDrive(std::string_view install_dir, std::string_view drive,
                                 std::string_view folder) {
  ASSIGN_OR_RETURN(std::string expected, InstallDirForDrive(drive, folder));
  if (SameWindowsPath(install_dir, expected)) return nullptr;
  using core::jsonquote::Quote;
  using core::jsonquote::Style;
  return errors::Newf("install dir {} does not match expected path {}",
                      Quote(install_dir, Style::kLogSafe), Quote(expected, Style::kLogSafe));
}

bool SameWindowsPath(std::string_view a, std::string_view b) {
  // The comparison does not convert backslashes, so "D:\x" and "D:/x" are different paths here.
  return EqualFold(core::pathx::Clean(a), core::pathx::Clean(b));
}

bool PathWithin(std::string_view base, std::string_view path) {
  const std::optional<std::string> rel = Rel(base, path);
  if (!rel) return false;
  // The slash in "../" matters: a child named "..a" is still inside. Unlike SameWindowsPath,
  // containment is decided with exact letter case.
  if (*rel == ".." || rel->starts_with("../") || rel->starts_with("/")) return false;
  return true;
}

Error RedactLogPaths(const Error& err) {
  if (!err) return nullptr;
  std::string msg = err.message();
  // Exact paths known from the error's type are replaced first, quoted or not; the quoted-run scan
  // then handles paths that exist only in the text. A "[path]" already inside quotes does not
  // start like a Windows path and stays unchanged.
  if (const auto* le = errors::As<platform::filediag::LinkError>(err)) {
    if (!le->old_path().empty()) ReplaceAll(msg, le->old_path(), "[path]");
    if (!le->new_path().empty()) ReplaceAll(msg, le->new_path(), "[path]");
  }
  if (const auto* pe = errors::As<errors::PathError>(err)) {
    if (!pe->path().empty()) ReplaceAll(msg, pe->path(), "[path]");
  }
  return errors::New(RedactQuotedPaths(msg));
}

}  // namespace lumora::gamemgr::minihandoff
