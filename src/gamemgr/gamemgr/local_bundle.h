// Application bundles, their icons, and the network-path guard of local
// start targets.
//
// An application bundle is a folder whose last path element has the
// extension ".app" (any case). What a launch of it starts is
// "Contents/MacOS/<CFBundleExecutable>"; Info.plist ("Contents/Info.plist") is
// a regular file of at most 4 MiB. Its string values are read by a streaming
// XML reader (expat); where that finds nothing (a binary property list, for
// one), the fallback lookup reads the list with libplist, the platform's
// stand-in for "/usr/libexec/PlistBuddy -c 'Print :<key>'", under the same
// 2 s limit that the tool had ("... lookup timed out" when it passes).
//
// Icons: a bundle's icon is found in its Resources folder from its icon keys,
// its own name and the usual names; PNG, JPEG and WebP files are used as they
// are; an Apple icon file (.icns) is converted once into the icon cache
// "<caches>/local_game_icons/<sha256>.png", named by the SHA-256 of the
// cleaned, lower-cased icon path, a NUL, its modification time in nanoseconds,
// a NUL and its size, so a changed icon gets a new file and a cache hit costs
// one stat and one small hash. The conversion (libicns and stb, in place of
// "/usr/bin/sips -s format png", under a 2 s limit) writes a temporary file
// in the cache folder and renames it into place; a failed conversion leaves
// neither. The icon functions never fail: every problem gives "".
//
// The network-path guard refuses paths that name a network location (on
// this platform chiefly those that begin with two slashes).
//
// Errors wrap api_errors::ErrInvalidArguments (code 5) for a target that
// cannot be used as it is, and `ErrGameFilesCorrupted` (code 102) for a part
// of a bundle that is missing, with the path concerned.
//
// Stateless apart from the replaceable hooks (`internal::BundleHooks`); every
// function runs on the caller's thread and is safe from any thread.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/api_errors/api_errors.h"
#include "core/api_errors/codes.h"
#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::gamemgr {

// Code 102: a local target, or a part of an application bundle, is missing.
inline const Error& ErrGameFilesCorrupted = errors::Sentinel(api_errors::NewWithCode(
    api_errors::kCodeGameFilesCorrupted, "game files corrupted, please check your game files"));

inline constexpr std::int64_t kMaxInfoPlistBytes = 4194304;
inline constexpr char kLocalGameIconCacheFolder[] = "local_game_icons";

// A directory whose last path element has the extension ".app" (any case).
bool IsMacOSAppBundle(std::string_view path, const struct stat& info);

// The bundle path with every symbolic link resolved.
Result<std::string> MacOSAppBundleOpenPath(std::string_view bundle);

// The file that a launch of the local target `path` (examined as `info`)
// starts: a file is its own; a bundle's is its executable, which must be an
// existing non-directory file with an execute bit; any other directory has
// none.
Result<std::string> LocalGameLaunchExecutablePath(std::string_view path, const struct stat& info);

// The bundle's CFBundleExecutable, checked to be a bare file name.
Result<std::string> MacOSAppBundleExecutableName(std::string_view bundle);

// The bytes of an Info.plist (a regular file of at most kMaxInfoPlistBytes).
Result<std::string> ReadMacOSAppBundleInfoPlist(const std::string& plist_path);

// The trimmed text of the <string> that directly follows <key>key</key> in
// the outermost dictionary of an XML property list; none when there is none.
// An XML error (a binary list, for one) is an error.
Result<std::optional<std::string>> ReadXMLPlistStringValue(std::string_view bytes,
                                                           std::string_view key);

// The XML value, else the trimmed fallback lookup, else "".
std::string MacOSAppBundlePlistString(const std::string& plist_path, std::string_view bytes,
                                      std::string_view key);

// A usable icon file of the bundle (converted into the cache when needed), or "".
std::string MacOSAppBundleIconPath(std::string_view bundle);

// The icon file at `path` made usable: PNG, JPEG and WebP as they are, .icns
// converted; "" otherwise.
std::string PrepareMacOSAppIconPath(std::string_view path);

// The cache file for the icon at `icon_path` with `info`, below `cache_root`.
std::string MacOSIconCachePath(std::string_view cache_root, std::string_view icon_path,
                               const struct stat& info);

// Whether the text names a network location (see the table in the .cc).
bool IsWindowsNetworkPathLiteral(std::string_view path);
// "invalid arguments: local game executable must not be a network path: <path>"
// for a network path; null otherwise.
Error RejectRemoteLocalExecutablePath(std::string_view path);
// The same, for the path with its symbolic links resolved (a failed
// resolution is returned unchanged).
Error RejectRemoteLocalExecutablePathTarget(std::string_view path);

// The default icon conversion: a temporary file in the target's folder, the
// conversion under the tool time limit, then a rename to `target`.
// "convert macOS app icon timed out: <icon>" or "convert macOS app icon
// failed: <the library's message>: <error>".
Error ConvertMacOSAppIconToPNGFile(const std::string& icon, const std::string& target);

namespace internal {

// What tests replace. Unset members use the defaults.
struct BundleHooks {
  // The icon cache folder; default "<platformpath caches>/local_game_icons".
  std::function<std::string()> icon_cache_root;
  // Converts `icon` into the PNG file `target`; default ConvertMacOSAppIconToPNGFile.
  std::function<Error(const std::string& icon, const std::string& target)> convert_icon;
  // The platform conversion itself; default localimage::ConvertIcnsToPng.
  std::function<Error(const Context&, const std::string& icon, const std::string& out)> icns_to_png;
  // The fallback Info.plist lookup; default platform::bundle::PrintValue.
  std::function<Result<std::string>(const Context&, const std::string& plist,
                                    const std::string& key)>
      plist_value;
  // The limit of one conversion or fallback lookup; 0: 2 s.
  std::chrono::nanoseconds tool_time_limit{0};
};

BundleHooks GetBundleHooks();  // with the defaults filled in
void SetBundleHooks(BundleHooks hooks);

}  // namespace internal
}  // namespace lumora::gamemgr
