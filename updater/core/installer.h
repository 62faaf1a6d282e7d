// The install sequence (`DMGInstaller`, the one `UpdaterInstalling`): checks
// the staged copy of the client and its code signature, checks that the
// destination is the client's own bundle, ends the running client, replaces
// the installed bundle (with administrator rights when the user cannot write
// its folder), removes a second copy in the user's own Applications folder,
// opens the new client unless told not to, and reports each phase.
//
// Order of the environment calls: RecoverInterruptedReplacement(destination),
// FileExists(staged), VerifyAppSignature,
// BundleIdentifier(destination), IsWritable(destination),
// TerminateRunningApp, ReplaceApp or ReplaceAppPrivileged, FileExists and
// RemoveItem of a duplicate, LaunchApp. A destination that exists and is not
// a bundle of "com.lumora.launcher" (for example a folder the install path
// fell back to) is refused before anything is ended or changed; a missing
// destination is created by the replacement.
//
// `Install` blocks: the caller runs it on a background task. `on_phase` is
// called on that thread, in order, once per phase; it must return quickly.
// Every outcome, a failure included, has been reported through `on_phase`
// before `Install` returns. The installer holds no changing state; the
// environment must be used by this sequence alone.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "updater/core/environment.h"
#include "updater/core/log.h"
#include "updater/core/phase.h"

namespace lumora::updater {

inline constexpr char kLumoraBundleIdentifier[] = "com.lumora.launcher";
inline constexpr char kSignatureFailedMessage[] = "更新包校验失败，请前往官网下载最新版本。";

struct InstallResult {
  UpdaterPhase final_phase;
  friend bool operator==(const InstallResult&, const InstallResult&) = default;
};

using PhaseCallback = std::function<void(const UpdaterPhase&)>;

class UpdaterInstalling {
 public:
  virtual ~UpdaterInstalling() = default;
  // A failed result for a missing or badly signed staged bundle or a foreign
  // destination; the environment's error for a failed replacement or launch.
  virtual Result<InstallResult> Install(const std::string& staged_app_path,
                                        const PhaseCallback& on_phase) = 0;
};

class DMGInstaller final : public UpdaterInstalling {
 public:
  // The team identifier the client's own signature carries (a build setting).
  static const char* ExpectedTeamIdentifier();

  struct Config {
    std::string destination_path;
    bool launch_updated_app = true;
    std::optional<std::string> running_app_bundle_identifier = std::string(kLumoraBundleIdentifier);
    std::string expected_team_identifier = ExpectedTeamIdentifier();
    // The user's home folder, for the duplicate in "~/Applications"; HOME
    // when empty.
    std::string home_directory;
  };

  DMGInstaller(UpdaterEnvironment& environment, UpdaterLogging& logger, Config config);

  Result<InstallResult> Install(const std::string& staged_app_path,
                                const PhaseCallback& on_phase) override;

 private:
  void RemoveDuplicates();

  UpdaterEnvironment& environment_;
  UpdaterLogging& logger_;
  const Config config_;
};

}  // namespace lumora::updater
