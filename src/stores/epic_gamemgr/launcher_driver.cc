// The launcher driver of the Epic game manager over stores/epic.
#include <cstdio>

#include "core/logging/logging.h"
#include "platform/execx/app_bundle.h"
#include "stores/epic_gamemgr/epic_gamemgr.h"

namespace lumora::stores::epic_gamemgr {
namespace {

constexpr std::string_view kScheme = "com.epicgames.launcher://";
constexpr std::string_view kLibraryURL = "com.epicgames.launcher://store/library";

// Path escaping of one segment: unreserved characters and "$&+,;=@" stay,
// everything else (the "/", "?", "#", "%" and ":" among them) becomes %XX.
std::string EscapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '$' || c == '&' ||
                      c == '+' || c == ',' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class LauncherDriver final : public Driver {
 public:
  LauncherDriver(platform::execx::Opener* opener, std::function<Result<epic::ClientStatus>()> status)
      : opener_(opener ? *opener : platform::execx::DefaultOpener()), status_(std::move(status)) {
    if (!status_) status_ = [] { return epic::GetClientStatus(); };
  }

  // Adapter point: the launcher's game library (manifests) plugs in here.
  Result<std::vector<epic::Game>> ListLocal() override { return Fail(ErrLibraryUnavailable); }
  Result<std::vector<epic::Game>> List() override { return Fail(ErrLibraryUnavailable); }
  Result<epic::Game> Get(std::string_view ns) override {
    if (ns.empty()) return Fail(ErrEmptyNamespace);
    RETURN_IF_ERROR(Present());
    return Fail(ErrLibraryUnavailable);
  }
  Error Stop(const Context&, const epic::AppRef& ref) override {
    RETURN_IF_ERROR(epic::ValidateAppRef(ref));
    RETURN_IF_ERROR(Present());
    return ErrLibraryUnavailable;
  }
  Error OpenFolderForNamespace(std::string_view ns) override {
    if (ns.empty()) return ErrEmptyNamespace;
    RETURN_IF_ERROR(Present());
    return ErrLibraryUnavailable;
  }

  Error Play(const epic::AppRef& ref) override {
    RETURN_IF_ERROR(epic::ValidateAppRef(ref));
    RETURN_IF_ERROR(Started());
    return opener_.OpenPath(AppURL(epic::NormalizeRef(ref), "launch", true));
  }
  // Without the DevTools install flow the installer link is opened.
  InstallResult Install(const Context&, const epic::AppRef& ref, const InstallOptions&) override {
    if (Error err = epic::ValidateAppRef(ref); err) return {std::string(epic::kRouteUnknown), err};
    if (Error err = Started(); err) return {std::string(epic::kRouteUnknown), err};
    if (Error err = opener_.OpenPath(AppURL(epic::NormalizeRef(ref), "install", false)); err) {
      return {std::string(epic::kRouteUnknown), err};
    }
    return {std::string(epic::kRouteSchema), nullptr};
  }
  Result<epic::ClientStatus> GetClientStatus() override { return status_(); }
  Result<std::string> GetCurrentUser() override { return epic::GetCurrentUser(); }
  Error OpenDownloads() override {
    RETURN_IF_ERROR(Started());
    return opener_.OpenPath(kLibraryURL);
  }

 private:
  Error Present() {
    ASSIGN_OR_RETURN(epic::ClientStatus st, status_());
    if (st.Status == epic::kClientNotInstalled) return epic::ErrClientNotInstalled;
    return nullptr;
  }
  // Installed; a launcher that is not running is started with its DevTools
  // port first (a failure there is only logged).
  Error Started() {
    ASSIGN_OR_RETURN(epic::ClientStatus st, status_());
    if (st.Status == epic::kClientNotInstalled) return epic::ErrClientNotInstalled;
    if (st.Status == epic::kClientNotRunning) {
      if (Result<int> port = epic::StartWithCDP(); !port) {
        logging::Named("service.epic_gamemgr")
            .WithError(port.error())
            .Debug("start Epic Games Launcher with CDP before opening link failed");
      }
    }
    return nullptr;
  }

  platform::execx::Opener& opener_;
  std::function<Result<epic::ClientStatus>()> status_;
};

}  // namespace

std::string AppURL(const epic::AppRef& ref, std::string_view action, bool silent) {
  std::string url(kScheme);
  url += "apps/" + EscapeSegment(ref.Namespace) + "%3A" + EscapeSegment(ref.CatalogItemID) + "%3A" +
         EscapeSegment(ref.ArtifactID) + "?action=" + std::string(action);
  if (silent) url += "&silent=true";
  return url;
}

std::unique_ptr<Driver> NewLauncherDriver(platform::execx::Opener* opener,
                                          std::function<Result<epic::ClientStatus>()> status) {
  return std::make_unique<LauncherDriver>(opener, std::move(status));
}

Driver& RealDriver() {
  static Driver* d = NewLauncherDriver().release();
  return *d;
}

}  // namespace lumora::stores::epic_gamemgr
