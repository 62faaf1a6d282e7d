#include "updater/core/live_environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/randx/randx.h"
#include "platform/bundle/bundle.h"
#include "platform/execx/app_bundle.h"
#include "updater/core/code_signature.h"
#include "updater/core/errors.h"
#include "updater/core/updater_build_settings.h"

namespace lumora::updater {
namespace {

namespace fs = std::filesystem;
namespace execx = platform::execx;

std::string UpperUUID() {
  std::string id = core::randx::UUID();
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string ParentOf(const std::string& path) {
  fs::path p(path);
  while (p.has_filename() == false && p.has_parent_path() && p != p.root_path()) {
    p = p.parent_path();
  }
  const fs::path parent = p.parent_path();
  return parent.empty() ? std::string("/") : parent.string();
}

// Writes `text` to `path` through a new temporary file beside it (created
// exclusively, mode 0700 before it takes the name).
Error WriteScript(const std::string& path, const std::string& text) {
  std::string tmp = path + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return errors::PathErrorFromErrno("create", path, errno);
  std::size_t done = 0;
  int failure = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (failure == 0 && fchmod(fd, 0700) != 0) failure = errno;
  if (failure == 0 && fsync(fd) != 0) failure = errno;
  if (close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && rename(tmp.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    unlink(tmp.c_str());
    return errors::PathErrorFromErrno("write", path, failure);
  }
  return nullptr;
}

}  // namespace

UpdaterTools UpdaterTools::FromBuild() {
  UpdaterTools tools;
  tools.codesign = build_settings::kCodesignProgram;
  tools.signing_anchor = build_settings::kSigningAnchor;
  tools.open = build_settings::kOpenProgram;
  tools.elevate = build_settings::kElevateProgram;
  return tools;
}

std::vector<RunningApplication> RunningApplicationsWithBundleIdentifier(
    const std::string& bundle_identifier) {
  std::vector<RunningApplication> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  std::vector<int> pids;
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && end != nullptr && *end == '\0') pids.push_back(static_cast<int>(pid));
  }
  closedir(proc);
  for (const int pid : pids) {
    const std::optional<execx::internal::RunningApp> app =
        execx::internal::FindRunningApplication(pid);
    if (!app || app->terminated || !app->bundle_path) continue;
    if (app->bundle_identifier != bundle_identifier) continue;
    out.push_back({pid, *app->bundle_path});
  }
  return out;
}

LiveUpdaterEnvironment::LiveUpdaterEnvironment(UpdaterLogging& logger, Options options)
    : logger_(logger),
      tools_(std::move(options.tools)),
      own_runner_(options.process_runner ? nullptr : std::make_unique<ProcessRunner>()),
      runner_(options.process_runner ? options.process_runner : own_runner_.get()),
      own_shell_(options.privileged_shell ? nullptr
                                          : std::make_unique<ElevationPrivilegedShell>(
                                                tools_.elevate, *runner_, logger)),
      shell_(options.privileged_shell ? options.privileged_shell : own_shell_.get()),
      move_item_(options.move_item ? std::move(options.move_item) : MoveItemFn(MoveItemOnDisk)),
      remove_tree_(options.remove_tree ? std::move(options.remove_tree)
                                       : RemoveTreeFn(RemoveTreeOnDisk)),
      clock_(options.clock ? *options.clock : core::clock::Real()) {}

LiveUpdaterEnvironment::~LiveUpdaterEnvironment() = default;

Error LiveUpdaterEnvironment::MoveItemOnDisk(const std::string& from, const std::string& to) {
  if (Exists(to)) return errors::PathErrorFromErrno("move " + from + " to", to, EEXIST);
  if (rename(from.c_str(), to.c_str()) == 0) return nullptr;
  if (errno != EXDEV) return errors::PathErrorFromErrno("move " + from + " to", to, errno);
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(to, ignored);
    return errors::WithCause("move " + from + " to " + to + ": " + ec.message(),
                             errors::FromErrorCode(ec));
  }
  return RemoveTreeOnDisk(from);
}

Error LiveUpdaterEnvironment::RemoveTreeOnDisk(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec)
    return errors::WithCause("remove " + path + ": " + ec.message(), errors::FromErrorCode(ec));
  return nullptr;
}

bool LiveUpdaterEnvironment::FileExists(const std::string& path) { return Exists(path); }

bool LiveUpdaterEnvironment::IsWritable(const std::string& path) {
  std::string location = path;
  while (location.size() > 1 && location.back() == '/') location.pop_back();
  if (location != "/") location = ParentOf(location);
  while (location != "/") {
    if (Exists(location)) return access(location.c_str(), W_OK) == 0;
    location = ParentOf(location);
  }
  return access("/", W_OK) == 0;
}

Error LiveUpdaterEnvironment::VerifyAppSignature(const std::string& path,
                                                 const std::string& expected_team_identifier) {
  logger_.Info("Verifying app signature at " + path);
  Result<ProcessResult> run =
      runner_->Run(tools_.codesign, {"--verify", "--anchor", tools_.signing_anchor, path});
  if (!run)
    return LiveUpdaterEnvironmentError::SignatureVerificationUnavailable(run.error().message());
  if (run->termination_status != 0) {
    return LiveUpdaterEnvironmentError::SignatureVerificationFailed(run->CombinedOutputText());
  }
  Result<std::optional<std::string>> team = codesign::ReadTeamIdentifier(path);
  if (!team) {
    return LiveUpdaterEnvironmentError::SignatureVerificationUnavailable(team.error().message());
  }
  if (!*team) {
    return LiveUpdaterEnvironmentError::SignatureVerificationFailed(
        "the signature records no team identifier");
  }
  if (**team != expected_team_identifier) {
    return LiveUpdaterEnvironmentError::SignatureVerificationFailed(
        "team identifier " + **team + " is not the expected " + expected_team_identifier);
  }
  return nullptr;
}

std::optional<std::string> LiveUpdaterEnvironment::BundleIdentifier(const std::string& path) {
  if (!Exists(path)) return std::nullopt;
  Result<std::string> id = platform::bundle::ReadIdentifier(path);
  logger_.Info("Bundle identifier at " + path + ": " +
               (id ? "\"" + *id + "\"" : "none (" + id.error().message() + ")"));
  return id ? *id : std::string();
}

Error LiveUpdaterEnvironment::ReplaceApp(const std::string& staging_path,
                                         const std::string& destination_path) {
  logger_.Info("Replacing destination app " + destination_path + " with staging app " +
               staging_path);
  const std::string parent = ParentOf(destination_path);
  const std::string backup = parent + "/.Lumora.backup." + UpperUUID() + ".app";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec)
    return errors::WithCause("create " + parent + ": " + ec.message(), errors::FromErrorCode(ec));
  const bool existed = Exists(destination_path);
  if (existed) {
    logger_.Info("Moving " + destination_path + " to backup " + backup);
    RETURN_IF_ERROR(move_item_(destination_path, backup));
  }
  Error install_error = move_item_(staging_path, destination_path);
  if (!install_error) {
    if (Exists(backup)) {
      if (Error err = remove_tree_(backup); err) {
        // The new bundle is whole; the old one may be half gone. Keep the new one.
        logger_.Info("Removing backup " + backup + " failed (" + err.message() +
                     "); keeping the new app at " + destination_path);
      }
    }
    logger_.Info("Replaced " + destination_path);
    return nullptr;
  }
  logger_.Info("Moving staging app failed (" + install_error.message() + "); rolling back");
  if (Exists(destination_path)) (void)remove_tree_(destination_path);
  if (existed && Exists(backup)) {
    if (Error err = move_item_(backup, destination_path); err) {
      logger_.Info("Rollback failed: " + err.message());
      return LiveUpdaterEnvironmentError::ReplaceRollbackFailed(install_error, err);
    }
    logger_.Info("Restored " + destination_path + " from backup");
  }
  return install_error;
}

Error LiveUpdaterEnvironment::ReplaceAppPrivileged(const std::string& staging_path,
                                                   const std::string& destination_path) {
  logger_.Info("Requesting administrator privileges to replace " + destination_path);
  const std::string script =
      MakePrivilegedReplaceScript(staging_path, destination_path, UpperUUID());
  const std::string script_path =
      tools_.script_dir + "/lumora_updater_replace_" + UpperUUID() + ".sh";
  RETURN_IF_ERROR(WriteScript(script_path, script));
  if (chmod(script_path.c_str(), 0700) != 0) {
    const int err = errno;
    unlink(script_path.c_str());
    return errors::PathErrorFromErrno("chmod", script_path, err);
  }
  Error err = shell_->RunScript(script_path, kPrivilegedPrompt);
  unlink(script_path.c_str());
  if (const auto* shell_error = errors::As<PrivilegedShellError>(err);
      shell_error != nullptr &&
      shell_error->error_case() == PrivilegedShellError::Case::kUserCanceled) {
    logger_.Info("Administrator authorization was canceled");
    return LiveUpdaterEnvironmentError::AuthorizationCanceled();
  }
  if (err) logger_.Info("Privileged replacement failed: " + err.message());
  return err;
}

Error LiveUpdaterEnvironment::LaunchApp(const std::string& path) {
  logger_.Info("Opening app " + path);
  ASSIGN_OR_RETURN(const ProcessResult result, runner_->Run(tools_.open, {path}));
  return result.RequireSuccess("launch app");
}

Error LiveUpdaterEnvironment::RemoveItem(const std::string& path) {
  logger_.Info("Removing path " + path);
  if (!Exists(path)) return nullptr;
  return remove_tree_(path);
}

void LiveUpdaterEnvironment::TerminateRunningApp(const std::string& bundle_identifier) {
  const std::vector<RunningApplication> apps =
      RunningApplicationsWithBundleIdentifier(bundle_identifier);
  if (apps.empty()) {
    logger_.Info("No running instances of " + bundle_identifier + " to terminate");
    return;
  }
  logger_.Info("Terminating " + std::to_string(apps.size()) + " running instance(s) of " +
               bundle_identifier);
  for (const RunningApplication& app : apps) {
    (void)execx::TerminateAppBundle(app.pid, app.bundle_path, bundle_identifier, false);
  }
  auto still_running = [&] {
    std::vector<RunningApplication> left;
    for (const RunningApplication& app : apps) {
      Result<bool> gone = execx::AppBundleIsTerminated(app.pid, app.bundle_path, bundle_identifier);
      // A pid that now belongs to another program: that instance has ended.
      if (gone && !*gone) left.push_back(app);
    }
    return left;
  };
  const core::clock::TimePoint deadline = clock_.Now() + kTerminateGracePeriod;
  while (clock_.Now() < deadline) {
    if (still_running().empty()) return;
    clock_.SleepFor(Context::Background(), kTerminatePollInterval);
  }
  const std::vector<RunningApplication> left = still_running();
  if (left.empty()) return;
  logger_.Info("Force-terminating " + std::to_string(left.size()) + " instance(s) of " +
               bundle_identifier + " after grace period");
  for (const RunningApplication& app : left) {
    (void)execx::TerminateAppBundle(app.pid, app.bundle_path, bundle_identifier, true);
  }
}

}  // namespace lumora::updater
