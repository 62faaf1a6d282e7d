// The hand-over to the updater.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/apphooks/apphooks.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "platform/execfd/execfd.h"
#include "self_update/self_update/internal/log.h"
#include "self_update/self_update/service.h"

namespace lumora::self_update {
namespace {

namespace fs = std::filesystem;

// Tests that stat succeeds, not that the file can be opened. Directories pass too, which the
// updater template needs, as it is a bundle copied as a tree.
bool Readable(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// A value that is not blank switches this on, "0" and "false" included. Its effect is the
// "--skip-launch" argument that LaunchDarwinUpdater adds.
bool DarwinDebugMode() {
  const char* v = ::getenv("LUMORA_MAIN_DEBUG");
  return v != nullptr && !core::textx::TrimmedSpace(v).empty();
}

// Runs the verifier twice: first to check the bundle against the anchor, then to display the
// signature and compare its team with the expected one. The second run happens only if the first
// succeeds, and null is returned only when both agree.
Error VerifyBundleSignature(const Context& ctx, const std::string& program,
                            const std::string& anchor, const std::string& team,
                            const std::string& bundle) {
  // The same file for both runs: opened once, so the second run cannot start
  // another program put at the path in between.
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::PathErrorFromErrno("open", program, errno);
  // One limit of 60 seconds covers both runs: if the first takes 50, the second has 10 left.
  auto [run_ctx, cancel] = context::WithTimeout(ctx, std::chrono::seconds(60));
  auto run = [&, &run_ctx = run_ctx](std::vector<std::string> args) {
    platform::execfd::RunOptions options;
    options.args = std::move(args);
    options.name = program;
    return platform::execfd::Run(run_ctx, fd, options);
  };
  Error err;
  platform::execfd::RunResult verified = run({"--verify", "--anchor", anchor, bundle});
  if (verified.err) {
    // What the verifier wrote to its error output says more than its exit status, so it is wrapped
    // round the error when there is any.
    const std::string reason = core::textx::TrimmedSpace(verified.error_output);
    err = reason.empty() ? verified.err : errors::Wrap(verified.err, reason);
  } else {
    // The signing team, as the verifier displays it ("TeamIdentifier=<team>").
    platform::execfd::RunResult shown = run({"-dv", bundle});
    // The display is read from the error output too. The prefix has 15 characters, so
    // "TeamIdentifier=AB12" gives "AB12"; if several lines match, the last one counts.
    std::string found;
    std::istringstream lines(shown.error_output);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("TeamIdentifier=")) found = core::textx::TrimmedSpace(line.substr(15));
    }
    // The run's own error is judged first, so output of a run that failed is not taken for a team.
    // A missing line and the words "not set" both mean that no team was recorded.
    if (shown.err) {
      const std::string reason = core::textx::TrimmedSpace(shown.error_output);
      err = reason.empty() ? shown.err : errors::Wrap(shown.err, reason);
    } else if (found.empty() || found == "not set") {
      err = errors::New("the signature records no team identifier");
    } else if (found != team) {
      err = errors::New("team identifier " + found + " is not the expected " + team);
    }
  }
  // The branches above only set err and do not return, so each of them reaches this release of the
  // context and the descriptor.
  cancel();
  ::close(fd);
  return err;
}

// The updater's temp directories lie in the updates directory, where CleanupUpdatesOnStartup
// sweeps up those that remain.
std::string Service::UpdaterTempRoot() const { return UpdatesDir(); }

// Takes a downloaded update up to the running updater: check the state, check and stage the
// installer, write the session file, stop the tasks, launch. The early refusals leave the state as
// it is; from the installer check on, a failure is also recorded through SetFailed with its full
// cause, while the caller gets a short text.
Error Service::Install(const Context& ctx) {
  static const logging::Logger& log = *new logging::Logger(internal::Log("Install"));
  log.Info("install requested");
  std::string target, session, md5, notify;
  Status status;
  {
    // The fields are copied under one lock so that they belong to the same version. The lock is
    // released before the slow steps, which hash and unpack files.
    std::shared_lock lock(mu_);
    target = target_version_name_;
    session = session_id_;
    md5 = file_md5_;
    notify = notify_type_;
    status = status_;
  }
  log.Infof("current state: status={}, target_version={}, session_id={}", static_cast<int>(status),
            target, session);
  if (status != Status::kReadyToInstall) {
    log.Warnf("rejected: status is {}, not READY_TO_INSTALL", static_cast<int>(status));
    return errors::New("not ready to install");
  }
  if (core::textx::TrimmedSpace(target).empty()) return errors::New("missing target version");
  if (core::textx::TrimmedSpace(session).empty()) return errors::New("missing session id");

  const std::string installer = UpdateFilePath(target, false);
  log.Infof("checking installer at: {}", installer);
  // Readable does not hand back the reason for its failure, so the error below is built with a
  // fixed ENOENT.
  if (!Readable(installer)) {
    log.Info("installer file not found");
    SetFailed(
        errors::Wrap(errors::PathErrorFromErrno("stat", installer, ENOENT), "installer not found"));
    return errors::New("installer not found");
  }
  log.Info("verifying installer MD5");
  // The file was checked when it was downloaded or found, but it may have changed on disk before
  // the user asked for the install.
  if (Error err = VerifyMD5(installer, md5)) {
    log.WithError(err).Info("installer MD5 verification failed");
    SetFailed(errors::Wrap(err, "installer verify failed"));
    return errors::New("installer verify failed");
  }
  log.Info("installer verified successfully");
  if (Result<std::string> staged = EnsureDarwinStagedAppReady(target, installer); !staged) {
    log.WithError(staged.error()).Info("failed to prepare staged darwin app");
    SetFailed(errors::Wrap(staged.error(), "prepare staged darwin app failed"));
    return errors::New("prepare staged darwin app failed");
  }
  log.Infof("writing session file: target={}, session_id={}", target, session);
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch())
          .count();
  // Written before the launch, because the next start learns only from this file that an install
  // was under way. The last argument is false: no resume has been tried, so HandleColdStartSession
  // may make one.
  if (Error err = WriteSessionFile(session, target, now_ms, "manual", notify, false)) {
    log.WithError(err).Info("failed to write session file");
    SetFailed(errors::Wrap(err, "write session file failed"));
    return errors::New("write session file failed");
  }
  log.Info("session file written successfully");
  Track("selfUpdateInstallStart", {{"install_trigger", std::string("manual")}});

  log.Info("stopping running game tasks");
  // A hook that is not set is skipped, and a task that does not stop does not hold up the install.
  if (hooks_.stop_game_tasks) (void)hooks_.stop_game_tasks(ctx);
  if (hooks_.stop_android_tasks) (void)hooks_.stop_android_tasks(ctx);
  return InstallDarwin(ctx, target);
}

// The shutdown is requested only after the launch has succeeded; on an error the macro returns
// first and the client keeps running.
Error Service::InstallDarwin(const Context& ctx, const std::string& version_name) {
  static const logging::Logger& log = *new logging::Logger(internal::Log("installDarwin"));
  RETURN_IF_ERROR(LaunchDarwinUpdater(ctx, version_name));
  log.Info("staged updater launched successfully, initiating shutdown");
  RequestShutdown(apphooks::ErrSelfUpdate);
  return nullptr;
}

// Starts the updater from a copy in a fresh temp directory, so the running updater does not depend
// on the bundle its template came from. Both Install and the cold start use it, and it leaves the
// shutdown to them.
Error Service::LaunchDarwinUpdater(const Context& ctx, const std::string& version_name) {
  static const logging::Logger& log = *new logging::Logger(internal::Log("launchDarwinUpdater"));
  // One exit for the failures: the log gets the cause, the state gets the cause with a short text,
  // and the caller gets the short text alone.
  auto fail = [&](Error cause, const char* line, const char* short_text) {
    log.WithError(cause).Error(line);
    SetFailed(errors::Wrap(cause, short_text));
    return errors::New(short_text);
  };

  // 1. The staged application.
  const std::string staged = core::textx::TrimmedSpace(DarwinStagedAppPath(version_name));
  if (Error err = VerifyDarwinStagedApp(version_name)) {
    return fail(err, "staged app check failed", "staged app check failed");
  }

  // 2. The template: the running application's, else the staged one's once
  // its signature passed.
  std::string templ =
      core::textx::TrimmedSpace(hooks_.updater_template_path ? hooks_.updater_template_path() : "");
  if (!Readable(templ)) {
    log.Infof("current updater template unavailable, falling back to staged updater: {}", templ);
    templ = core::textx::TrimmedSpace(DarwinStagedUpdaterTemplatePath(version_name));
    log.Infof("checking staged updater template: {}", templ);
    if (!Readable(templ)) {
      return fail(errors::PathErrorFromErrno("stat", templ, ENOENT),
                  "staged updater template not found", "staged updater template not found");
    }
    // Without a verifier the staged template is refused, not let through.
    Error check = hooks_.verify_updater_template ? hooks_.verify_updater_template(ctx, templ)
                                                 : errors::New("no signature verifier");
    if (check) {
      return fail(errors::Wrapf(check, "signature check of {}", templ),
                  "staged updater template not found", "staged updater template not found");
    }
  } else {
    log.Infof("checking staged updater template: {}", templ);
  }

  // 3-5.
  std::error_code ec;
  // The updater is a process of its own with its own working directory, so a relative path could
  // lead it elsewhere.
  const std::string staged_abs = fs::absolute(staged, ec).string();
  if (ec) {
    return fail(errors::FromErrorCode(ec), "resolve staged app path failed",
                "resolve staged app path failed");
  }
  const std::string root = UpdaterTempRoot();
  // A directory that is already there is no error for create_directories.
  fs::create_directories(root, ec);
  if (ec) {
    return fail(errors::FromErrorCode(ec), "create updater temp root failed",
                "create updater temp root failed");
  }
  ::chmod(root.c_str(), 0755);
  // CleanupUpdaterTempDirsInRoot looks for this prefix; the two strings have to stay alike.
  Result<std::string> made = MakeTempDir(root, "lumora-updater-");
  if (!made) {
    return fail(made.error(), "create updater temp dir failed", "create updater temp dir failed");
  }
  const std::string dir = std::move(*made);

  // 6-8: from here a failure also deletes the copy.
  const std::string copy = (fs::path(dir) / fs::path(templ).filename()).string();
  log.Infof("copying embedded updater bundle to temp dir: {}", copy);
  // On failure the whole temp directory is removed, not just the copy in it. A new exit below this
  // point has to do the same.
  if (Error err = CopyTree(templ, copy)) {
    (void)RemoveTree(dir);
    return fail(err, "copy updater bundle failed", "copy updater bundle failed");
  }
  // The name of the executable is fixed, so a template that names it differently fails here,
  // before the launch.
  const std::string exe = (fs::path(copy) / "Contents/MacOS/Lumora Updater").string();
  if (!Readable(exe)) {
    (void)RemoveTree(dir);
    return fail(errors::PathErrorFromErrno("stat", exe, ENOENT),
                "copied updater executable not found", "copied updater executable not found");
  }
  const std::string destination = hooks_.install_path ? hooks_.install_path() : "";
  std::vector<std::string> args = {"--staged-app", staged_abs, "--destination-path", destination};
  if (DarwinDebugMode()) args.push_back("--skip-launch");
  // Only for the log. The arguments travel as a vector, so paths with blanks need no quoting.
  std::string shown = "-n " + copy + " --args";
  for (const std::string& a : args) shown += " " + a;
  log.Infof("launching staged updater bundle: open [{}]", shown);
  // Waits for the launch result: a start that fails must not shut the
  // client down with no updater running.
  Result<platform::execx::LaunchedApp> launched =
      platform::execx::OpenAppBundle(*hooks_.opener, copy, args, {});
  if (!launched) {
    (void)RemoveTree(dir);
    return fail(launched.error(), "failed to spawn staged updater",
                "failed to spawn staged updater");
  }
  // The temp directory stays, since the updater is now running from it; a later start removes it.
  log.Info("staged updater launched successfully");
  return nullptr;
}

// The hook takes precedence over the process-wide shutdown function, and with neither set the call
// does nothing. The function runs in a task that holds its own copies, so Install can return to
// its caller while the shutdown begins.
void Service::RequestShutdown(Error cause) {
  std::function<void(Error)> fn = hooks_.shutdown_app;
  if (!fn) fn = apphooks::GetShutdown();
  if (!fn) return;
  tasks::Go("self-update-shutdown", [fn, cause] { fn(cause); });
}

}  // namespace lumora::self_update
