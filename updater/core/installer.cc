/*
 * Checks a staged bundle and its destination, then has the environment swap it in, by the direct
 * or the privileged path. A refusal by one of the checks comes back as a successful Result that
 * holds a failed phase, while an error of the replacement or the launch comes back as a failed
 * Result. Cleaning up the second copy waits until the replacement has succeeded, so a failed swap
 * never costs the user that copy.
 */
#include "updater/core/installer.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "updater/core/errors.h"
#include "updater/core/updater_build_settings.h"

namespace lumora::updater {

const char* DMGInstaller::ExpectedTeamIdentifier() { return build_settings::kTeamIdentifier; }

// Environment and logger are held by reference, so both must outlive the installer.
DMGInstaller::DMGInstaller(UpdaterEnvironment& environment, UpdaterLogging& logger, Config config)
    : environment_(environment), logger_(logger), config_(std::move(config)) {}

Result<InstallResult> DMGInstaller::Install(const std::string& staged_app_path,
                                            const PhaseCallback& on_phase) {
  const std::string& dest = config_.destination_path;
  auto report = [&](const UpdaterPhase& phase) {
    // Calling an empty std::function throws, so a caller without a callback is let through here.
    if (on_phase) on_phase(phase);
  };
  auto failed_result = [&](std::string message) {
    // The phase is reported before it is moved into the result, because the move may take its
    // message away.
    UpdaterPhase phase = UpdaterPhase::Failed(std::move(message));
    report(phase);
    return InstallResult{std::move(phase)};
  };
  // Keeps the error object, so the caller can still ask for its case.
  auto failure_path = [&](const Error& err) -> Result<InstallResult> {
    logger_.Error("Install failed: " + err.message());
    report(UpdaterPhase::Failed(err.message()));
    return Fail(err);
  };

  logger_.Info("Starting install with stagedAppPath=" + staged_app_path);
  report(UpdaterPhase::Preparing());
  // What an earlier run stopped part-way left: the destination is made whole
  // again before anything else looks at it.
  environment_.RecoverInterruptedReplacement(dest, config_.expected_team_identifier);

  if (!environment_.FileExists(staged_app_path)) {
    logger_.Error("Staged app missing at " + staged_app_path);
    return failed_result("Staged app not found at " + staged_app_path);
  }
  if (Error err =
          environment_.VerifyAppSignature(staged_app_path, config_.expected_team_identifier);
      err) {
    logger_.Error("Staged app signature verification failed: " + err.message());
    return failed_result(kSignatureFailedMessage);
  }
  // Replacing deletes whatever is at the destination: only the client's own
  // bundle may be there.
  if (const std::optional<std::string> id = environment_.BundleIdentifier(dest);
      id && *id != kLumoraBundleIdentifier) {
    // An empty identifier ends here too, since it differs from the client's; no value at all means
    // a missing destination and goes on.
    logger_.Error("Destination " + dest + " is not Lumora.app (CFBundleIdentifier \"" + *id +
                  "\"); nothing was changed");
    return failed_result(LiveUpdaterEnvironmentError::DestinationNotLumora(dest).message());
  }

  // Only chooses between the two replacements; a folder that cannot be written is not a failure.
  const bool writable = environment_.IsWritable(dest);
  if (config_.running_app_bundle_identifier) {
    const std::string& id = *config_.running_app_bundle_identifier;
    logger_.Info("Terminating running instances of " + id + " before replace");
    environment_.TerminateRunningApp(id);
  }
  report(UpdaterPhase::Replacing());
  Error replaced;
  if (writable) {
    logger_.Info("Replacing " + dest + " using staged app path " + staged_app_path);
    replaced = environment_.ReplaceApp(staged_app_path, dest);
  } else {
    logger_.Info("Destination " + dest + " is not writable; replacing via privileged path");
    replaced = environment_.ReplaceAppPrivileged(staged_app_path, dest);
  }
  if (replaced) return failure_path(replaced);

  RemoveDuplicates();

  if (config_.launch_updated_app) {
    report(UpdaterPhase::Launching());
    logger_.Info("Launching updated app at " + dest);
    // The new bundle is already in place, so a failed launch fails the install without undoing the
    // swap.
    if (Error err = environment_.LaunchApp(dest); err) return failure_path(err);
  } else {
    logger_.Info("Skipping launch of updated app at " + dest);
  }
  logger_.Info("Install completed successfully");
  report(UpdaterPhase::Completed());
  return InstallResult{UpdaterPhase::Completed()};
}

void DMGInstaller::RemoveDuplicates() {
  const std::string& dest = config_.destination_path;
  std::vector<std::string> duplicates;
  if (dest == "/Applications/Lumora.app") {
    std::string home = config_.home_directory;
    if (home.empty()) {
      const char* env = std::getenv("HOME");
      home = env != nullptr ? env : "";
    }
    // Without a home folder the candidate would be the relative "Applications/Lumora.app", which
    // depends on the working directory.
    if (!home.empty()) {
      const std::string candidate =
          (std::filesystem::path(home) / "Applications/Lumora.app").string();
      // With a home of "/" the candidate is "/Applications/Lumora.app", the bundle just installed,
      // and must not be removed.
      if (candidate != dest) duplicates.push_back(candidate);
    }
  }
  for (const std::string& path : duplicates) {
    if (!environment_.FileExists(path)) continue;
    logger_.Info("Removing duplicate install at " + path);
    if (Error err = environment_.RemoveItem(path); err) {
      logger_.Error("Failed to remove duplicate install at " + path + ": " + err.message());
    }
  }
}

}  // namespace lumora::updater
