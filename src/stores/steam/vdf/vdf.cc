/*
 * Reads Steam's text VDF files with regular expressions instead of a full parser. Single values
 * are found by key name, whatever their nesting, so callers first cut the text down to the right
 * block where that matters. A small scanner that knows quoted strings supplies what the patterns
 * cannot: the end of a block and the depth of a position. The public functions build on these to
 * list library folders, read an app manifest and choose the login user; faulty or missing entries
 * are left out or come back empty instead of raising errors.
 */
#include "stores/steam/vdf/vdf.h"

#include <re2/re2.h>

#include <memory>
#include <set>
#include <unordered_map>

#include "core/textx/textx.h"

namespace lumora::stores::steam::vdf {
namespace {

using core::textx::AsciiLower;
using core::textx::TrimSpace;

// Matches the quoted key in any letter case, then whitespace and a quoted value. The key is
// escaped, so its characters stand for themselves. The value takes a backslash together with the
// character after it, so an escaped quote does not end it.
std::string KeyPatternText(std::string_view key) {
  return R"re((?i)")re" + RE2::QuoteMeta(re2::StringPiece(key.data(), key.size())) +
         R"re("\s+"((?:\\.|[^"\\])*)")re";
}

// The keys the readers use, compiled once (read-only afterwards).
const std::unordered_map<std::string, std::unique_ptr<RE2>>& KnownKeyPatterns() {
  // Built on the first call, which C++ makes safe across threads, and never freed, so it stays
  // usable during static destruction.
  static const auto* patterns = [] {
    auto* m = new std::unordered_map<std::string, std::unique_ptr<RE2>>();
    for (const char* key : {"appid", "name", "installdir", "StateFlags", "SizeOnDisk",
                            "BytesDownloaded", "BytesToDownload", "BytesStaged", "BytesToStage",
                            "AccountName", "PersonaName", "MostRecent", "AutoLogin"}) {
      m->emplace(key, std::make_unique<RE2>(KeyPatternText(key)));
    }
    return m;
  }();
  return *patterns;
}

// Stops at the opening brace. The block may hold nested blocks, so its end is left to
// MatchingBrace.
const RE2& FolderBlockRE() {
  static const RE2* re = new RE2(R"re((?is)"([0-9]+)"\s*\{)re");
  return *re;
}
const RE2& FolderPathRE() {
  static const RE2* re = new RE2(R"re((?is)"path"\s+"((?:\\.|[^"\\])*)")re");
  return *re;
}
const RE2& OldFolderEntryRE() {
  static const RE2* re = new RE2(R"re((?is)"([0-9]+)"\s+"((?:\\.|[^"\\])*)")re");
  return *re;
}
// Takes the body up to the first closing brace, so it fits user blocks without nested ones.
const RE2& UserBlockRE() {
  static const RE2* re = new RE2(R"re((?is)"([0-9]{17})"\s*\{(.*?)\})re");
  return *re;
}

std::string_view View(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// Each match of `re` in `text`, left to right, not overlapping; `groups`
// includes the whole match as group 0.
template <typename Fn>
void ForEachMatch(const RE2& re, std::string_view text, int groups, Fn&& fn) {
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups));
  const re2::StringPiece input(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, sub.data(), groups)) {
    fn(sub);
    // The match points into `text`, so the difference of the pointers gives its offset.
    const std::size_t end = static_cast<std::size_t>(sub[0].data() - text.data()) + sub[0].size();
    // An empty match would be found again at the same place for ever, so the search moves on by
    // one character.
    pos = sub[0].empty() ? end + 1 : end;
  }
}

std::optional<std::uint32_t> ParseU32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit sum cannot overflow however long the input is:
    // "4294967295" passes and "4294967296" is refused.
    if (v > 0xffffffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Goes on behind the inserted text, so a replacement is not replaced again: four backslashes
    // become two, not one. `from` must not be empty.
    pos += to.size();
  }
}

// The brace scanner shared by MatchingBrace and BraceDepthAt.
struct BraceScanner {
  bool in_string = false;
  bool escaped = false;
  int depth = 0;
  // Steps over one character; returns +1 or -1 for a brace outside a string.
  int Step(char c) {
    // Braces inside a string do not count, and an escaped quote does not close it. Step leaves
    // `depth` alone; the callers change it, since they treat a surplus closing brace differently.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      return 0;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      return 1;
    } else if (c == '}') {
      return -1;
    }
    return 0;
  }
};

}  // namespace

namespace internal {

// Turns doubled backslashes into single ones and escaped quotes into plain ones, then trims. Other
// escapes, such as \n, stay as two characters.
std::string Unescape(std::string_view raw) {
  std::string s(raw);
  ReplaceAll(s, "\\\\", "\\");
  ReplaceAll(s, "\\\"", "\"");
  return std::string(TrimSpace(s));
}

// Returns the first match in `text`, at any depth. A missing key and an empty value both give an
// empty string.
std::string ReadKey(std::string_view text, std::string_view key) {
  const auto& known = KnownKeyPatterns();
  std::unique_ptr<RE2> own;
  const RE2* re = nullptr;
  if (auto it = known.find(std::string(key)); it != known.end()) {
    re = it->second.get();
  } else {
    // Other keys, including a known one in different letter case, get a pattern of their own that
    // lives until the function returns.
    own = std::make_unique<RE2>(KeyPatternText(key));
    re = own.get();
  }
  re2::StringPiece value;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re, &value)) return {};
  return Unescape(View(value));
}

// `open` must be a brace outside a string, because the scan starts there as if unquoted. For
// "{a{b}c}" and 0 the depth goes 1, 2, 1 and the result is 6; an unclosed block gives npos.
std::size_t MatchingBrace(std::string_view text, std::size_t open) {
  if (open >= text.size() || text[open] != '{') return std::string_view::npos;
  BraceScanner scan;
  for (std::size_t i = open; i < text.size(); ++i) {
    const int step = scan.Step(text[i]);
    if (step > 0) {
      ++scan.depth;
    } else if (step < 0) {
      if (scan.depth == 1) return i;
      --scan.depth;
    }
  }
  return std::string_view::npos;
}

// Counts the braces before `pos`, not the one at it. A surplus closing brace leaves the depth at
// 0, and a position past the end means the whole text.
int BraceDepthAt(std::string_view text, std::size_t pos) {
  BraceScanner scan;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    const int step = scan.Step(text[i]);
    if (step > 0) ++scan.depth;
    if (step < 0 && scan.depth > 0) --scan.depth;
  }
  return scan.depth;
}

}  // namespace internal

// Tries both layouts on the same text and collects into one list. Current-layout entries are added
// first, so they win when both name the same path.
std::vector<LibraryFolder> ParseLibraryFoldersWithIndices(std::string_view text) {
  std::vector<LibraryFolder> out;
  std::set<std::string> seen;
  auto add = [&](std::uint32_t index, std::string_view raw) {
    std::string path = internal::Unescape(raw);
    if (path.empty()) return;
    // Paths differing just in ASCII letter case count as one folder; the first spelling and its
    // index are kept.
    if (!seen.insert(AsciiLower(path)).second) return;
    out.push_back(LibraryFolder{index, std::move(path)});
  };

  // The current layout: "N" { ... "path" "..." ... }.
  ForEachMatch(FolderBlockRE(), text, 2, [&](const std::vector<re2::StringPiece>& m) {
    const std::optional<std::uint32_t> index = ParseU32(View(m[1]));
    if (!index) return;
    // The pattern ends with the opening brace, so the last character of the match is where the
    // block opens.
    const std::size_t open = static_cast<std::size_t>(m[0].data() - text.data()) + m[0].size() - 1;
    const std::size_t close = internal::MatchingBrace(text, open);
    if (close == std::string_view::npos) return;
    const std::string_view inner = text.substr(open + 1, close - open - 1);
    re2::StringPiece raw;
    if (!RE2::PartialMatch(re2::StringPiece(inner.data(), inner.size()), FolderPathRE(), &raw)) {
      return;
    }
    add(*index, View(raw));
  });

  // The old layout: "N" "path" directly inside the outermost block. The
  // depth is carried forward from one match to the next (matches come in
  // text order), which gives the same depth as a scan from the start.
  BraceScanner scan;
  std::size_t scanned = 0;
  ForEachMatch(OldFolderEntryRE(), text, 3, [&](const std::vector<re2::StringPiece>& m) {
    const std::size_t at = static_cast<std::size_t>(m[0].data() - text.data());
    for (; scanned < at; ++scanned) {
      const int step = scan.Step(text[scanned]);
      if (step > 0) ++scan.depth;
      if (step < 0 && scan.depth > 0) --scan.depth;
    }
    // Numeric pairs also occur deeper: "440" "123" in a block inside a folder's block is at depth
    // 3 and must not be taken for a path.
    if (scan.depth != 1) return;
    const std::optional<std::uint32_t> index = ParseU32(View(m[1]));
    if (!index) return;
    add(*index, View(m[2]));
  });
  return out;
}

std::vector<std::string> ParseLibraryFolders(std::string_view text) {
  std::vector<std::string> out;
  for (LibraryFolder& f : ParseLibraryFoldersWithIndices(text)) out.push_back(std::move(f.Path));
  return out;
}

// Without an app id, a name and an install directory there is no manifest. The other fields may be
// empty, and numbers are passed on as text, unchecked.
std::optional<AppManifest> ParseAppManifest(std::string_view text) {
  AppManifest m;
  m.AppID = internal::ReadKey(text, "appid");
  m.Name = internal::ReadKey(text, "name");
  m.InstallDirName = internal::ReadKey(text, "installdir");
  if (m.AppID.empty() || m.Name.empty() || m.InstallDirName.empty()) return std::nullopt;
  m.StateFlags = internal::ReadKey(text, "StateFlags");
  m.SizeOnDisk = internal::ReadKey(text, "SizeOnDisk");
  m.BytesDownloaded = internal::ReadKey(text, "BytesDownloaded");
  m.BytesToDownload = internal::ReadKey(text, "BytesToDownload");
  m.BytesStaged = internal::ReadKey(text, "BytesStaged");
  m.BytesToStage = internal::ReadKey(text, "BytesToStage");
  return m;
}

LoginUser ParseMostRecentLoginUser(std::string_view text) {
  struct Block {
    LoginUser user;
    bool most_recent = false;
    bool auto_login = false;
  };
  std::vector<Block> blocks;
  ForEachMatch(UserBlockRE(), text, 3, [&](const std::vector<re2::StringPiece>& m) {
    // Keys are read within this block's body, so a key missing here is not filled from the next
    // user.
    const std::string_view body = View(m[2]);
    Block b;
    b.user.SteamID = std::string(View(m[1]));
    b.user.AccountName = internal::ReadKey(body, "AccountName");
    b.user.PersonaName = internal::ReadKey(body, "PersonaName");
    b.user.Found = true;
    b.most_recent = internal::ReadKey(body, "MostRecent") == "1";
    b.auto_login = internal::ReadKey(body, "AutoLogin") == "1";
    blocks.push_back(std::move(b));
  });
  // Two passes, so that a later user marked MostRecent beats an earlier one marked AutoLogin.
  // Within a pass the first in the file wins; with neither mark the result is a default LoginUser.
  for (const Block& b : blocks) {
    if (b.most_recent) return b.user;
  }
  for (const Block& b : blocks) {
    if (b.auto_login) return b.user;
  }
  return {};
}

}  // namespace lumora::stores::steam::vdf
