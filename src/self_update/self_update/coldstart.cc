// The next start's side of an update: confirmation, the one resume, and the
// clean-up of what earlier runs left.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/filex/filex.h"
#include "core/jsonread/jsonread.h"
#include "core/logging/logging.h"
#include "core/textx/textx.h"
#include "self_update/self_update/internal/log.h"
#include "self_update/self_update/service.h"

namespace lumora::self_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Lower(std::string s) { return core::textx::AsciiLower(s); }

// Changes only the 26 ASCII letters, whatever the locale; bytes of multi-byte characters pass
// through as they are.
std::string UpperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The size test has to come first: for a name shorter than the suffix the subtraction of the
// unsigned sizes would wrap round, and compare would throw on a start position past the end.
bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Has to give the same directory as Service::UpdatesDir, or the clean-up would look in another
// place than the downloads use. It does not create the directory.
std::string UpdatesDirOf(const Hooks& h) {
  return (fs::path(h.app_data_dir()) / "updates").string();
}

}  // namespace

// Finds leftovers by the prefix "lumora-updater-", which LaunchDarwinUpdater gives to its temp
// directories; a change of the prefix there needs the same change here. A directory that cannot be
// removed is logged and the scan goes on.
void CleanupUpdaterTempDirsInRoot(const std::string& root) {
  // The logger is allocated once and not deleted, so it stays usable while static objects are torn
  // down at exit.
  static const logging::Logger& log = *new logging::Logger(internal::Log("cleanupUpdaterTempDirs"));
  if (root.empty()) return;
  std::error_code ec;
  // The error_code forms do not throw. A root that is missing or cannot be opened sets ec, so the
  // body does not run, and an error midway ends the scan.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ec2;
    // rfind with position 0 matches only at the start of the name. is_directory follows links, so
    // a link to a directory would pass it; the is_symlink test leaves such links alone.
    if (name.rfind("lumora-updater-", 0) != 0 || !it->is_directory(ec2) || it->is_symlink(ec2)) {
      continue;
    }
    if (Error err = RemoveTree(it->path().string())) {
      log.WithError(err).Warnf("failed to remove stale updater temp dir: {}", it->path().string());
    }
  }
}

// Removes the backups that lie beside the installed bundle, but only once that bundle has been
// verified, since until then a backup may be the only whole copy. The folder is listed first, so
// the verification is run only when there is something to remove.
void CleanupReplacementBackups(const Hooks& hooks_in, const Context& ctx) {
  static const logging::Logger& log =
      *new logging::Logger(internal::Log("cleanupReplacementBackups"));
  const Hooks h = WithDefaults(hooks_in);
  const std::string bundle =
      core::textx::TrimmedSpace(h.install_path ? h.install_path() : std::string());
  const fs::path bundle_path(bundle);
  // An empty path, or one that ends in a slash, has an empty file name here and so fails the
  // ".app" test below.
  const std::string own = bundle_path.filename().string();
  // Outside a bundle, or running from a backup or copy itself: not ours to judge.
  if (!EndsWith(own, ".app") || own.rfind(".Lumora.", 0) == 0) return;
  const fs::path parent = bundle_path.parent_path();
  std::vector<std::string> backups;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The size test asks for at least one character between prefix and suffix.
    // ".Lumora.backup.app" has 18 characters and passes the first two tests because they share a
    // dot; the bound is 19, so ".Lumora.backup.1.app" with 20 is the shortest kind of name taken.
    if (name.rfind(".Lumora.backup.", 0) == 0 && EndsWith(name, ".app") &&
        name.size() > std::string_view(".Lumora.backup..app").size()) {
      backups.push_back(it->path().string());
    }
  }
  if (backups.empty()) return;
  if (Error err = h.verify_installed_app(ctx, bundle)) {
    log.WithError(err).Warnf("keeping {} backup(s) beside {}: the bundle is not whole",
                             backups.size(), bundle);
    return;
  }
  // Removing a directory's own entry needs write permission on its parent. Without this test
  // RemoveTree could empty a backup and then fail to remove what is left of it.
  if (::access(parent.c_str(), W_OK) != 0) {
    log.Warnf("keeping {} backup(s) beside {}: the folder cannot be written", backups.size(),
              bundle);
    return;
  }
  for (const std::string& b : backups) {
    if (Error err = RemoveTree(b)) {
      log.WithError(err).Warnf("failed to remove replacement backup: {}", b);
    } else {
      log.Infof("removed replacement backup beside the whole bundle: {}", b);
    }
  }
}

// Sweeps the updates directory. Partial downloads and updater temp directories go in either case;
// installers and subdirectories go only when no session file exists, because
// HandleColdStartSession needs them to resume. With a session, "a.dmg.tmp" goes while "a.dmg" and
// "1.2.0/" stay. Files of other kinds are left where they are.
void CleanupUpdatesOnStartup(const Hooks& hooks_in) {
  static const logging::Logger& log =
      *new logging::Logger(internal::Log("cleanupUpdatesOnStartup"));
  const Hooks h = WithDefaults(hooks_in);
  const std::string updates = core::textx::TrimmedSpace(UpdatesDirOf(h));
  CleanupUpdaterTempDirsInRoot(updates);
  const std::string temp = core::textx::TrimmedSpace(h.temp_dir());
  // Skips the second scan when both settings name the same directory.
  if (!temp.empty() && temp != updates) CleanupUpdaterTempDirsInRoot(temp);

  struct stat st {};
  const std::string session = (fs::path(h.app_data_dir()) / "self_update_session.json").string();
  // Only the existence of the file counts here; an unreadable or outdated session still keeps the
  // installers until HandleColdStartSession drops it.
  const bool has_session = ::stat(session.c_str(), &st) == 0;
  if (has_session) log.Info("session file exists, keep darwin dmg files but still clean tmp");

  std::error_code ec;
  // The entries are collected before anything is deleted, since it is unspecified whether a
  // directory iterator sees changes made during its walk.
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(updates, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // A missing directory ends here, and so does a listing that broke off: nothing is deleted on the
  // strength of a partial list.
  if (ec) return;
  for (const fs::directory_entry& e : entries) {
    // The lower-case name serves the suffix tests only, so "A.DMG" counts as an installer; the
    // removal uses the path as it is on disk.
    const std::string name = Lower(e.path().filename().string());
    const std::string path = e.path().string();
    std::error_code ec2;
    // The downloader keeps "<installer>.tmp.validator" beside a partial
    // file; it goes with the ".tmp".
    if (EndsWith(name, ".tmp") || EndsWith(name, ".tmp.validator")) {
      (void)RemoveTree(path);
    } else if (!has_session &&
               (EndsWith(name, ".dmg") || (e.is_directory(ec2) && !e.is_symlink(ec2)))) {
      (void)RemoveTree(path);
    }
  }
}

// Empties the updates directory but keeps the directory itself. Each entry gets up to ten tries
// with a pause of 500 ms after a failed one, so an entry that stays stuck holds the caller for
// about 5 seconds.
Error ClearUpdatesDir(const Hooks& hooks_in) {
  static const logging::Logger& log = *new logging::Logger(internal::Log("clearUpdatesDir"));
  const Hooks h = WithDefaults(hooks_in);
  const std::string updates = UpdatesDirOf(h);
  std::error_code ec;
  std::vector<std::string> paths;
  fs::directory_iterator it(updates, ec);
  if (ec) {
    // With no directory there is nothing to clear, which counts as success; other failures to open
    // it are returned.
    if (ec == std::errc::no_such_file_or_directory) return nullptr;
    return errors::Wrapf(errors::FromErrorCode(ec), "open {}", updates);
  }
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    paths.push_back(it->path().string());
  }
  Error last;
  for (const std::string& path : paths) {
    last = nullptr;
    for (int attempt = 0; attempt < 10; ++attempt) {
      last = RemoveTree(path);
      if (!last) break;
      (void)h.clock->SleepFor(Context::Background(), 500ms);
    }
    if (last) log.WithError(last).Warnf("failed to remove: {} err={}", path, last.message());
  }
  return last;
}

// Decides what a session file left by an earlier run means: the update arrived, it can be resumed
// once, or it is stale. True is returned only after the updater was launched; a confirmed update
// returns false like the rest, so the caller cannot tell it from "no session".
bool HandleColdStartSession(const Hooks& hooks_in) {
  static const logging::Logger& log = *new logging::Logger(internal::Log("HandleColdStartSession"));
  std::shared_ptr<Service> svc = Service::New(hooks_in);
  const Hooks& h = svc->hooks();
  const std::string path = svc->SessionFilePath();
  // Dropping the file also matters to CleanupUpdatesOnStartup, which keeps installers for as long
  // as it exists.
  auto drop = [&] { (void)::unlink(path.c_str()); };

  // 1-3.
  log.Infof("checking session file: {}", path);
  // A path that opens but does not read (a folder) cannot be read either.
  Result<std::string> read = core::filex::ReadFile(path);
  if (!read) {
    log.Infof("no session file found: {}", read.error().message());
    return false;
  }
  const std::string& text = *read;
  // A member of the wrong type (null included) makes the file as unusable
  // as text that does not parse; missing members read as empty or false.
  std::string target, session, trigger, notify;
  std::int64_t created_at_ms = 0;
  bool attempted = false;
  Error bad;
  if (Result<nlohmann::json> j = core::jsonread::Parse(text); !j) {
    bad = j.error();
  } else if (!j->is_object()) {
    bad = errors::Newf("want a JSON object, got {}", j->type_name());
  } else {
    namespace jr = core::jsonread;
    // The first member that fails stops the chain, so the log names that one and not a later
    // error.
    bad = jr::String(*j, "session_id", session);
    if (!bad) bad = jr::String(*j, "target_version_name", target);
    if (!bad) bad = jr::Int64(*j, "created_at_ms", created_at_ms);
    if (!bad) bad = jr::String(*j, "install_trigger", trigger);
    if (!bad) bad = jr::String(*j, "notify_type", notify);
    if (!bad) bad = jr::Bool(*j, "cold_start_resume_attempted", attempted);
  }
  if (bad) {
    log.Warnf("failed to parse session file: {}", bad.message());
    drop();
    return false;
  }
  log.Infof("session file found: target_version={}, session_id={}, trigger={}", target, session,
            trigger);
  // A version name that could not be a directory of the updates directory is
  // taken as missing: nothing is built from it.
  if (core::textx::TrimmedSpace(target).empty() || core::textx::TrimmedSpace(session).empty() ||
      !ValidVersionName(core::textx::TrimmedSpace(target))) {
    log.Info("session file missing required fields, skip");
    drop();
    return false;
  }

  // 4. The update arrived.
  const std::string running = h.version_name();
  if (target == running) {
    // The file goes before the event is sent, so one install is confirmed once. If it cannot be
    // deleted, nothing is reported, as the next start would find it and report again. A file that
    // is already gone counts as deleted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const Error err = errors::PathErrorFromErrno("remove", path, errno);
      log.WithError(err).Warnf("failed to delete session file: {}", err.message());
      return false;
    }
    log.Info("session file deleted");
    log.Infof("install success confirmed! version={}", running);
    const std::string t = core::textx::TrimmedSpace(trigger);
    // The event carries one of two triggers: "cold_start" stays, while an empty or unknown value
    // becomes "manual".
    const std::string shown = (t == "manual" || t == "cold_start") ? t : "manual";
    h.upload_apm_event("selfUpdateInstallSuccess", {{"install_trigger", shown},
                                                    {"session_id", session},
                                                    {"target_version_name", target},
                                                    {"notify_type", notify}});
    if (Error err = ClearUpdatesDir(h)) {
      log.WithError(err).Infof("failed to clear updates dir: {}", err.message());
    } else {
      log.Info("updates dir cleared");
    }
    return false;
  }

  // 5.
  log.Infof("session exists but version not updated yet, try resume: expected={}, current={}",
            target, running);
  // The flag was written by the resume further down. Finding it with the old version still running
  // means that the resume did not take effect.
  if (attempted) {
    log.Info("cold start: resume already attempted once, removing session file to prevent loop");
    drop();
    return false;
  }

  // 6-8.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 10s);
  Result<std::optional<Version>> answer = h.check_version(ctx, h.release_platform_id());
  cancel();
  // A failed check, as when the client is offline, keeps the session file with its flag unset, so
  // a later start can still resume. The outcomes below drop the file.
  if (!answer) {
    log.WithError(answer.error()).Info("cold start: check version failed, skip resume");
    return false;
  }
  if (!answer->has_value() || core::textx::TrimmedSpace((*answer)->version_name).empty()) {
    log.Info("cold start: no version info returned, removing stale session file");
    drop();
    return false;
  }
  const Version& v = **answer;
  // The staged installer belongs to a version that is no longer the one on offer; an ordinary poll
  // has to fetch the new one.
  if (v.version_name != target) {
    log.Infof("cold start: latest version changed ({} -> {}), removing stale session file", target,
              v.version_name);
    drop();
    return false;
  }

  // 9-12.
  Result<std::string> name = FilenameFromUpdateURL(v.update_url, v.version_name);
  if (!name) {
    log.WithError(name.error()).Warnf("cold start: invalid update_url filename: {}", v.update_url);
    drop();
    return false;
  }
  const std::string installer = svc->UpdateFilePathWithName(target, false, *name);
  log.Infof("cold start: verifying installer at {}", installer);
  struct stat st {};
  if (::stat(installer.c_str(), &st) != 0) {
    log.Info("cold start: installer file not found, removing session file");
    drop();
    return false;
  }
  // The installer is removed along with the session, so that a later poll downloads it again.
  if (Error err = VerifyMD5(installer, v.file_md5)) {
    log.WithError(err).Info(
        "cold start: installer MD5 verification failed, removing installer + session file");
    (void)::unlink(installer.c_str());
    drop();
    return false;
  }
  log.Info("cold start: installer verified successfully, resuming install");
  if (Result<std::string> staged = svc->EnsureDarwinStagedAppReady(target, installer); !staged) {
    log.WithError(staged.error()).Info("cold start: failed to prepare staged darwin app");
    drop();
    return false;
  }

  // 13-15.
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(h.clock->WallNow().time_since_epoch())
          .count();
  // The flag has to be on disk before the updater starts: if the launch or this process dies
  // afterwards, the next start stops at the flag and does not loop. The trigger "cold_start" is
  // what the confirmation will report.
  if (Error err = svc->WriteSessionFile(session, target, now_ms, "cold_start", notify, true)) {
    log.WithError(err).Info("cold start: failed to rewrite session file");
    drop();
    return false;
  }
  h.upload_apm_event("selfUpdateInstallStart",
                     {{"install_trigger", std::string("cold_start")},
                      {"session_id", session},
                      {"target_version_name", target},
                      {"notify_type", UpperASCII(core::textx::TrimmedSpace(v.notify_type))}});
  // Calls the launch directly and not InstallDarwin, so no shutdown is requested here; the
  // returned true is the only signal.
  if (Error err = svc->LaunchDarwinUpdater(Context::Background(), target)) {
    log.WithError(err).Info("cold start: failed to spawn staged updater");
    drop();
    return false;
  }
  log.Info("staged updater launched successfully (cold start resume)");
  return true;
}

}  // namespace lumora::self_update
