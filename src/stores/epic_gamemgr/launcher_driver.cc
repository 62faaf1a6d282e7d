// The launcher driver of the Epic game manager over the launcher's game
// library (stores/epic/library.h).
#include <memory>
#include <utility>

#include "platform/execx/app_bundle.h"
#include "stores/epic/library.h"
#include "stores/epic_gamemgr/epic_gamemgr.h"

namespace lumora::stores::epic_gamemgr {
namespace {

// Passes the calls of `Driver` on to an `epic::Library`, converting only the install options and
// result; status and account are read beside the library. `NewLauncherDriver` decides which
// library that is: the process-wide one, or one built around the caller's opener and status
// source, which the driver then owns. `RealDriver` keeps one driver over the process-wide library
// for the life of the process.
class LauncherDriver final : public Driver {
 public:
  LauncherDriver(epic::Library& library, std::unique_ptr<epic::Library> owned,
                 std::function<Result<epic::ClientStatus>()> status)
      : owned_(std::move(owned)), library_(library), status_(std::move(status)) {
    // Calling an empty std::function throws, so `status_` is filled here and `GetClientStatus`
    // needs no check.
    if (!status_) status_ = [] { return epic::GetClientStatus(); };
  }

  Result<std::vector<epic::Game>> ListLocal() override { return library_.ListLocal(); }
  Result<std::vector<epic::Game>> List() override { return library_.List(); }
  Result<epic::Game> Get(std::string_view ns) override { return library_.Get(ns); }
  Error Play(const epic::AppRef& ref) override { return library_.Play(ref); }
  InstallResult Install(const Context& ctx, const epic::AppRef& ref,
                        const InstallOptions& options) override {
    epic::LibraryInstallOptions o;
    o.RestartEpic = options.restart_epic;
    epic::InstallResult r = library_.InstallWithOptionsContext(ctx, ref, std::move(o));
    return {std::move(r.Route), std::move(r.Err)};
  }
  Error Stop(const Context& ctx, const epic::AppRef& ref) override {
    return library_.StopContext(ctx, ref);
  }
  Error OpenFolderForNamespace(std::string_view ns) override {
    return library_.OpenFolderForNamespace(ns);
  }
  Result<epic::ClientStatus> GetClientStatus() override { return status_(); }
  Result<std::string> GetCurrentUser() override { return epic::GetCurrentUser(); }
  Error OpenDownloads() override { return library_.OpenDownloads(); }

 private:
  std::unique_ptr<epic::Library> owned_;  // null when the library is the process-wide one
  epic::Library& library_;
  std::function<Result<epic::ClientStatus>()> status_;
};

}  // namespace

std::string AppURL(const epic::AppRef& ref, std::string_view action, bool silent) {
  return epic::EpicAppURL(ref, action, silent);
}

std::unique_ptr<Driver> NewLauncherDriver(platform::execx::Opener* opener,
                                          std::function<Result<epic::ClientStatus>()> status) {
  // Either argument alone is enough for a library of the driver's own.
  if (opener == nullptr && !status) {
    return std::make_unique<LauncherDriver>(epic::DefaultLibrary(), nullptr, nullptr);
  }
  epic::LibraryOptions o;
  if (opener != nullptr) {
    // The lambdas hold the bare pointer, so the opener must outlive the driver.
    o.open_url = [opener](std::string_view url) { return opener->OpenPath(url); };
    o.open_path = [opener](std::string_view path) { return opener->OpenPath(path); };
  }
  if (status) {
    // Copied, not moved: the lambda below and the driver itself still need `status`.
    o.client_status = status;
    // The launcher counts as installed unless its status says otherwise.
    o.client_installed = [status]() -> Result<bool> {
      // A status that can't be read is passed on as an error, not taken for "not installed".
      ASSIGN_OR_RETURN(epic::ClientStatus st, status());
      return st.Status != epic::kClientNotInstalled;
    };
  }
  auto library = std::make_unique<epic::Library>(std::move(o));
  // Taken before the move below empties `library`; moving the pointer leaves the library itself in
  // place, so the reference stays good.
  epic::Library& ref = *library;
  return std::make_unique<LauncherDriver>(ref, std::move(library), std::move(status));
}

Driver& RealDriver() {
  // Built once, on first use, and never deleted, so it stays usable while other statics are
  // destroyed at exit.
  static Driver* d = NewLauncherDriver().release();
  return *d;
}

}  // namespace lumora::stores::epic_gamemgr
