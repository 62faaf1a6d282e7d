/*
 * Hands a start of the macOS app over to the installed copy when the running bundle lies outside
 * the applications directory. The options carry the facts of the build, the paths and the
 * functions that touch the system, so the decision can be run with replacements for them. The
 * target is worked out first, with an empty string meaning that this process goes on; only then is
 * a bundle opened. Trouble on the way is logged and lets the start continue, so the one non-null
 * result is the request to give way to the installed app.
 */
#include "app/redirect.h"

#include <sys/stat.h>

#include "core/apphooks/apphooks.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"
#include "platform/bundle/bundle.h"
#include "platform/execx/execx.h"

namespace lumora::app {
namespace {

constexpr std::string_view kAppSuffix = ".app";

// Changes ASCII letters only, whatever the locale; the bytes of other UTF-8 characters stay as
// they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsAppElement(std::string_view name) {
  return name.size() >= kAppSuffix.size() && Lower(name).ends_with(kAppSuffix);
}

// An unset function in the options falls back to the real one, here and in the two helpers below,
// so a caller may replace just some of them.
bool Exists(const MacOSInstalledAppRedirectOptions& o, const std::string& path) {
  return o.file_exists ? o.file_exists(path) : FileExists(path);
}

Result<std::string> ReadIdentifier(const MacOSInstalledAppRedirectOptions& o,
                                   const std::string& bundle) {
  return o.read_bundle_identifier ? o.read_bundle_identifier(bundle)
                                  : ReadMacOSAppBundleIdentifier(bundle);
}

Error Open(const MacOSInstalledAppRedirectOptions& o, const std::string& bundle) {
  return o.open_app_bundle ? o.open_app_bundle(bundle) : OpenMacOSAppBundle(bundle);
}

}  // namespace

MacOSInstalledAppRedirectOptions NewMacOSInstalledAppRedirectOptions(
    std::string executable_path, std::string_view applications_dir) {
  const buildinfo::BuildInfo& build = buildinfo::Get();
  const bool global = build.region == "global";
  MacOSInstalledAppRedirectOptions o;
  o.goos = "darwin";
  o.is_dev_build = build.prerelease == "devel";
  o.is_staging_build = build.server == "staging";
  o.executable_path = std::move(executable_path);
  o.applications_dir = std::string(applications_dir);
  o.executable_name = global ? "LumoraGlobal" : "Lumora";
  o.bundle_identifier = global ? "com.lumglobal.pc" : "com.lumora.launcher";
  // With /Applications and the name Lumora this gives Lumora.app, "Lumora 2.app" and "Lumora
  // 3.app" in that directory, in this order.
  o.candidates = GetMacOSInstalledAppBundleCandidates(std::string(applications_dir) + "/" +
                                                      o.executable_name + std::string(kAppSuffix));
  o.file_exists = FileExists;
  o.read_bundle_identifier = ReadMacOSAppBundleIdentifier;
  o.open_app_bundle = OpenMacOSAppBundle;
  return o;
}

Error RedirectToMacOSInstalledAppIfNeeded() {
  Result<std::string> executable = platform::execx::Executable();
  if (!executable) {
    logging::WithError(executable.error())
        .Warn("macOS installed app redirect: resolve executable path failed");
    return nullptr;
  }
  return RedirectToMacOSInstalledAppIfNeededWithOptions(
      NewMacOSInstalledAppRedirectOptions(std::move(*executable)));
}

// The returned error is a signal and not a failure: it is given only after the installed app was
// opened. If opening fails the result is null, so the user is not left without a running app.
Error RedirectToMacOSInstalledAppIfNeededWithOptions(
    const MacOSInstalledAppRedirectOptions& options) {
  const std::string target = GetMacOSInstalledAppRedirectTarget(options);
  if (target.empty()) return nullptr;
  if (Error err = Open(options, target); err) {
    logging::WithError(err).Warn("macOS installed app redirect: open installed app failed");
    return nullptr;
  }
  return apphooks::ErrInstalledAppRelaunchRequested;
}

std::string GetMacOSInstalledAppRedirectTarget(const MacOSInstalledAppRedirectOptions& options) {
  if (options.goos != "darwin" || options.is_dev_build || options.is_staging_build) return "";
  const std::string running = GetMacOSAppBundlePath(options.executable_path);
  if (running.empty()) return "";
  // A copy that already runs from the applications directory stays. Without this check the
  // installed app would find itself as the target and open itself again and again.
  if (IsPathWithinDirectory(running, options.applications_dir)) return "";
  for (const std::string& candidate : options.candidates) {
    // The first valid candidate wins, so the unnumbered name goes before the numbered ones.
    if (IsValidInstalledBundle(options, candidate)) return candidate;
  }
  return "";
}

// Splits /Applications/Lumora.app into directory, stem and extension and puts the number before
// the extension. The first entry is the path exactly as passed in, even with trailing slashes.
std::vector<std::string> GetMacOSInstalledAppBundleCandidates(std::string_view install_path) {
  std::string_view trimmed = install_path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  const std::string_view dir =
      slash == std::string_view::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
  const std::string_view base =
      slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  // A name without a dot has no extension, and the number then goes at its very end.
  const std::string_view ext = dot == std::string_view::npos ? "" : base.substr(dot);
  const std::string_view stem = base.substr(0, base.size() - ext.size());

  std::vector<std::string> out;
  out.emplace_back(install_path);
  for (const char* number : {" 2", " 3"}) {
    out.push_back(core::platformpath::Clean(std::string(dir) + "/" + std::string(stem) + number +
                                            std::string(ext)));
  }
  return out;
}

// Returns the path up to the first element that ends in .app, so the outermost bundle wins:
// /A/Lumora.app/Contents/Helper.app/x gives /A/Lumora.app. The result is empty when no element
// matches.
std::string GetMacOSAppBundlePath(std::string_view executable_path) {
  const std::string cleaned = core::platformpath::Clean(executable_path);
  std::size_t start = 0;
  while (start <= cleaned.size()) {
    std::size_t end = cleaned.find('/', start);
    if (end == std::string::npos) end = cleaned.size();
    if (IsAppElement(std::string_view(cleaned).substr(start, end - start))) {
      return cleaned.substr(0, end);
    }
    start = end + 1;
  }
  return "";
}

bool IsPathWithinDirectory(std::string_view path, std::string_view dir) {
  const std::string p = Lower(core::platformpath::Clean(path));
  const std::string d = Lower(core::platformpath::Clean(dir));
  // The slash after the prefix keeps /ApplicationsOld/Lumora.app from counting as inside
  // /Applications. Both sides are in lower case, so a different spelling of the directory still
  // matches.
  return p == d || (p.size() > d.size() && p.starts_with(d) && p[d.size()] == '/');
}

// Needs the Info.plist, the expected executable and the expected identifier. An empty expected
// identifier drops the last condition, while an identifier that cannot be read makes the bundle
// invalid.
bool IsValidInstalledBundle(const MacOSInstalledAppRedirectOptions& options,
                            const std::string& bundle) {
  if (!Exists(options, bundle + "/Contents/Info.plist")) return false;
  if (!Exists(options, bundle + "/Contents/MacOS/" + options.executable_name)) return false;
  if (options.bundle_identifier.empty()) return true;
  Result<std::string> id = ReadIdentifier(options, bundle);
  return id && *id == options.bundle_identifier;
}

// True for directories as well, and symbolic links are followed. Any failure of stat, such as a
// lack of permission, counts as absent.
bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

Result<std::string> ReadMacOSAppBundleIdentifier(const std::string& bundle) {
  return platform::bundle::ReadIdentifier(bundle);
}

Error OpenMacOSAppBundle(const std::string& bundle) {
  return platform::bundle::OpenNewInstance(bundle);
}

}  // namespace lumora::app
