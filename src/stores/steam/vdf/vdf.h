// Readers of the Steam client's own files.
//
// Text KeyValues files (libraryfolders.vdf, appmanifest_<id>.acf,
// loginusers.vdf) are not parsed as a grammar: the few keys the client needs
// are found with fixed regular expressions over the whole text (RE2), so a
// key matches at any nesting depth, inside a comment too, and letter case of
// keys is ignored. Captured values are unescaped (a doubled backslash becomes
// one, then backslash-quote a quote; other escapes stay) and trimmed. The text
// readers accept any text and never fail.
//
// The binary app-information cache appinfo.vdf is read only in the layout
// with the magic 0x07564429 (key names in a string table at the end of the
// file). A header, string-table or record-size fault fails the whole file; a
// fault inside one app's key-values (a truncated value, an unknown type, a
// nesting deeper than kMaxAppInfoDepth objects) reduces that app to its
// AppID and the later apps are still read.
//
// Every function is pure and may run on any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace lumora::stores::steam::vdf {

struct LibraryFolder {
  std::uint32_t Index = 0;  // the quoted digits before its block or value
  std::string Path;         // unescaped and trimmed
};

// Every field is the text as found (unescaped, trimmed), empty when absent.
struct AppManifest {
  std::string AppID;
  std::string Name;
  std::string InstallDirName;
  std::string StateFlags;
  std::string SizeOnDisk;
  std::string BytesDownloaded;
  std::string BytesToDownload;
  std::string BytesStaged;
  std::string BytesToStage;
};

// Paths relative to the app's library-cache folder, by lower-cased language.
struct AppInfoLibraryAsset {
  std::map<std::string, std::string> Image;
  std::map<std::string, std::string> Image2x;
};

struct AppInfo {
  std::string AppID;  // the record's leading app id in decimal
  std::string Name;
  std::map<std::string, std::string> LocalizedNames;
  std::string Type;
  std::string ClientIcon;
  std::string ClientICNS;
  std::string Icon;
  std::map<std::string, std::string> HeaderImages;
  std::map<std::string, AppInfoLibraryAsset> LibraryAssets;
};

using AppInfos = std::map<std::string, AppInfo>;

struct LoginUser {
  std::string SteamID;  // 17 digits
  std::string AccountName;
  std::string PersonaName;
  bool Found = false;
};

// The deepest nesting of objects inside one app's key-values that is walked.
inline constexpr int kMaxAppInfoDepth = 64;
// The largest files read whole: appinfo.vdf, and the text files (their
// callers refuse larger ones with "<path>: file too large").
inline constexpr std::uint64_t kMaxAppInfoFileSize = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxTextFileSize = std::uint64_t{16} << 20;

std::vector<LibraryFolder> ParseLibraryFoldersWithIndices(std::string_view text);
std::vector<std::string> ParseLibraryFolders(std::string_view text);

// None when "appid", "name" or "installdir" is empty.
std::optional<AppManifest> ParseAppManifest(std::string_view text);

// The user marked "MostRecent" "1", else the first marked "AutoLogin" "1".
LoginUser ParseMostRecentLoginUser(std::string_view text);

Result<AppInfos> ParseAppInfo(std::string_view data);
// Reads the whole file and parses it; a read failure is returned as it is.
Result<AppInfos> ReadAppInfo(const std::string& path);

// The whole regular file at `path`, a link followed (core/filex: never a
// FIFO or a device, and never more than `limit` bytes, each skipped with a
// WARN); open and read failures are path errors.
Result<std::string> ReadFile(const std::string& path, std::uint64_t limit);

namespace internal {
// The value of the first "KEY" "value" pair anywhere in `text`, unescaped
// and trimmed; empty when there is none.
std::string ReadKey(std::string_view text, std::string_view key);
std::string Unescape(std::string_view raw);
// Position of the brace closing the one at `open`, or npos.
std::size_t MatchingBrace(std::string_view text, std::size_t open);
// Brace depth at `pos` (strings and their escapes skipped).
int BraceDepthAt(std::string_view text, std::size_t pos);
}  // namespace internal

}  // namespace lumora::stores::steam::vdf
