// The service record: state setters, status, session file, poll schedule.
#include "self_update/self_update/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "android/android_gamemgr/android_gamemgr.h"
#include "apis/lumpc/selfupdate/selfupdate.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "core/version/version.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "self_update/self_update/internal/log.h"
#include "settings/settings/settings.h"

namespace lumora::self_update {
namespace {

namespace fs = std::filesystem;
namespace pb = ::apis::lumpc::selfupdate;

// Gap between scheduled polls. Run uses it both as the spacing of its deadlines and as the step
// when it skips missed ones.
constexpr auto kPollInterval = std::chrono::seconds(300);
constexpr char kSessionFileName[] = "self_update_session.json";

// Writes all of `data` to `fd`.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may accept only part of the buffer, so each pass drops what was taken and sends the
  // rest: if 60 of 100 bytes go out, the next call gets the last 40. A call interrupted by a
  // signal is retried with the data unchanged.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::PathErrorFromErrno("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

}  // namespace

// Creates `dir` and any missing parents, working down from the nearest ancestor that exists. For
// "/a/b/c" with only "/a" present, the call for "c" recurses to "b", whose own parent returns at
// once, and then "b" and "c" are made in that order. `mode` is applied only to directories created
// here; one that already exists keeps its permissions. Returns null on success.
Error MakeDirs(const std::string& dir, unsigned mode) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return errors::PathErrorFromErrno("mkdir", dir, ENOENT);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // stat follows symlinks, so a link to a directory counts as one, while a plain file in the way
    // is reported as ENOTDIR.
    return S_ISDIR(st.st_mode) ? nullptr : errors::PathErrorFromErrno("mkdir", path, ENOTDIR);
  }
  const std::string parent = fs::path(path).parent_path().string();
  // The parent of "/" is "/" itself, and a bare relative name has an empty parent. Both tests are
  // needed to end the recursion.
  if (!parent.empty() && parent != path) {
    if (Error err = MakeDirs(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved at once because the stat on the next line can overwrite errno.
    const int e = errno;
    // Another thread or process may have created the directory since the first stat. That counts
    // as success as long as what is there now is a directory.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return errors::PathErrorFromErrno("mkdir", path, e);
  }
  // The mode as given, whatever the process's umask.
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
  return nullptr;
}

// Fills each unset hook with its production implementation and leaves the ones the caller set
// alone, so a test can replace a single dependency. Most defaults are lambdas that look their
// value up when called, so a setting is read at the time of use and not frozen here.
Hooks WithDefaults(Hooks h) {
  if (!h.check_version) {
    h.check_version = [](const Context& ctx, std::string_view product) {
      return release_platform::CheckVersion(ctx, product);
    };
  }
  if (!h.release_platform_id) {
    h.release_platform_id = [] { return settings::Get(settings::Key::RELEASE_PLATFORM_APP_ID); };
  }
  if (!h.app_data_dir) h.app_data_dir = [] { return core::version::AppDataDir(); };
  if (!h.temp_dir) {
    h.temp_dir = [] {
      // The error_code overload reports failure without throwing, which lets the hook fall back to
      // a fixed directory.
      std::error_code ec;
      const fs::path p = fs::temp_directory_path(ec);
      return ec ? std::string("/tmp") : p.string();
    };
  }
  if (!h.upload_apm_event) {
    h.upload_apm_event = [](std::string_view name, const track::Fields& fields) {
      track::UploadAPMEvent(name, fields);
    };
  }
  if (!h.mount_dmg) {
    // Captures a copy of temp_dir, so this must stay below the block that defaults temp_dir. Moved
    // above it, the copy could be an empty function, and calling that throws.
    h.mount_dmg = [temp = h.temp_dir](const std::string& image) {
      return DefaultMountDarwinDMG(image, temp());
    };
  }
  if (!h.version_code) h.version_code = [] { return buildinfo::Get().code; };
  if (!h.version_name) h.version_name = [] { return buildinfo::Get().version; };
  // The constructor dereferences this pointer, so it must be set before a Service is built.
  if (h.clock == nullptr) h.clock = &core::clock::Real();
  if (!h.install_path) h.install_path = [] { return settings::Default().LumoraInstallPath(); };
  if (!h.updater_template_path) {
    h.updater_template_path = [] { return settings::Default().LumoraUpdaterTemplatePath(); };
  }
  if (!h.verify_updater_template) {
    h.verify_updater_template = [](const Context& ctx, const std::string& bundle) {
      return VerifyBundleSignature(ctx, LUMORA_SELF_UPDATE_CODESIGN, LUMORA_SELF_UPDATE_ANCHOR,
                                   LUMORA_SELF_UPDATE_TEAM_ID, bundle);
    };
  }
  if (!h.verify_installed_app) {
    h.verify_installed_app = [](const Context& ctx, const std::string& bundle) {
      return VerifyBundleSignature(ctx, LUMORA_SELF_UPDATE_CODESIGN, LUMORA_SELF_UPDATE_ANCHOR,
                                   LUMORA_SELF_UPDATE_TEAM_ID, bundle);
    };
  }
  if (h.opener == nullptr) h.opener = &platform::execx::DefaultOpener();
  if (!h.stop_game_tasks) {
    h.stop_game_tasks = [](const Context& ctx) {
      return gamemgr::pcgamemgr::Default().StopAnything(ctx);
    };
  }
  if (!h.stop_android_tasks) {
    h.stop_android_tasks = [](const Context& ctx) {
      return android::android_gamemgr::StopAnything(ctx);
    };
  }
  return h;
}

// Go calls shared_from_this, which works only on an object already owned by a shared_ptr, so
// instances have to come from here and not live on the stack.
std::shared_ptr<Service> Service::New(Hooks hooks) {
  return std::shared_ptr<Service>(
      new Service(WithDefaults(std::move(hooks)), context::WithCancel(Context::Background())));
}

// clock_ is initialised from hooks_ after the move, so hooks_ has to be declared before clock_ in
// the class; members are initialised in declaration order.
Service::Service(Hooks hooks, std::pair<Context, context::CancelFunc> lifetime)
    : hooks_(std::move(hooks)),
      clock_(*hooks_.clock),
      lifetime_(std::move(lifetime.first)),
      end_lifetime_(std::move(lifetime.second)) {}

Service::~Service() = default;

// Runs `fn` as a background task that Stop can wait for. tasks_ goes up before the launch, so Stop
// cannot see zero while a task is about to start. It comes down exactly once, in the task or, if
// the launch fails, in this call; a missed decrement would leave Stop waiting forever.
void Service::Go(const char* name, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    ++tasks_;
  }
  auto self = shared_from_this();
  struct Done {
    Service* s;
    ~Done() {
      std::lock_guard<std::mutex> lock(s->tasks_mu_);
      if (--s->tasks_ == 0) s->tasks_cv_.notify_all();
    }
  };
  // The captured `self` keeps the Service alive until the task is done, even if every other owner
  // lets go. Done is built before fn runs, so the count drops however fn is left.
  const bool started = tasks::Go(name, [self, fn = std::move(fn)] {
    Done done{self.get()};
    fn();
  });
  if (!started) Done done{this};  // the task never ran: count it out here
}

void Service::Start() {
  Go("self_update.run", [this] { Run(); });
}

// Cancels the lifetime context and blocks until tasks_ is zero. It must not be called from a task
// started by Go, since that task's own count would keep the wait from ending.
void Service::Stop() {
  // Has to come before the wait: Run's loop ends only when SleepUntil returns false for this
  // context.
  end_lifetime_();
  std::unique_lock<std::mutex> lock(tasks_mu_);
  tasks_cv_.wait(lock, [this] { return tasks_ == 0; });
}

void Service::Run() {
  // Allocated once and never freed, so a background thread that is still logging during process
  // exit does not touch a destroyed logger. The other functions here do the same.
  static const logging::Logger& log = *new logging::Logger(internal::Log("run"));
  CleanupReplacementBackups(hooks_, lifetime_);
  log.Infof("starting background poll loop, interval={}s", kPollInterval.count());
  log.Info("performing initial poll");
  (void)PollOnceGuarded(lifetime_, "initial");
  // The first deadline is counted from the end of the initial poll; later ones stay on that
  // 300-second grid. With a deadline at 300 and a poll that ends at 950, `next` moves through 600
  // and 900 to 1200.
  core::clock::TimePoint next = clock_.Now() + kPollInterval;
  while (clock_.SleepUntil(lifetime_, next)) {
    log.Info("ticker triggered, performing poll");
    (void)PollOnceGuarded(lifetime_, "ticker");
    // Ticks that fell while the poll ran are skipped, not queued.
    const core::clock::TimePoint now = clock_.Now();
    while (next <= now) next += kPollInterval;
  }
}

// Polls on the calling thread unless another poll holds poll_running_, which ForcePoll shares.
// True means that a poll ran, not that it succeeded.
bool Service::PollOnceGuarded(const Context& ctx, std::string_view reason) {
  static const logging::Logger& log = *new logging::Logger(internal::Log("pollOnceGuarded"));
  bool expected = false;
  if (!poll_running_.compare_exchange_strong(expected, true)) {
    log.Infof("skip poll ({}): already running", reason);
    return false;
  }
  core::scopex::ScopeExit clear{[this] { poll_running_.store(false); }};
  PollOnce(ctx);
  return true;
}

// Starts a poll in the background and returns without waiting for it. The flag is claimed here on
// the caller's thread, so of two simultaneous calls only one gets past this test.
bool Service::ForcePoll() {
  static const logging::Logger& log = *new logging::Logger(internal::Log("ForcePoll"));
  bool expected = false;
  if (!poll_running_.compare_exchange_strong(expected, true)) {
    log.Info("poll already running, skip");
    return false;
  }
  Go("self_update.force", [this] {
    // The flag is released inside the task, because the poll is still in progress when ForcePoll
    // returns.
    core::scopex::ScopeExit clear{[this] { poll_running_.store(false); }};
    PollOnce(lifetime_);
  });
  log.Info("poll started");
  return true;
}

std::unique_ptr<pb::StatusResponse> Service::GetStatus() const {
  auto out = std::make_unique<pb::StatusResponse>();
  // One shared lock covers all the reads, so the response never mixes fields from before and after
  // a state change.
  std::shared_lock lock(mu_);
  // The casts carry the number across unchanged, so the values of the internal enums must stay in
  // step with the protobuf ones.
  out->set_status(static_cast<pb::StatusResponse_Status>(status_));
  out->set_downloaded_bytes(downloaded_bytes_);
  out->set_total_bytes(total_bytes_);
  out->set_notify_type(notify_type_);
  out->set_failure_reason(static_cast<pb::StatusResponse_FailureReason>(failure_reason_));
  if (has_version_info_) {
    pb::StatusResponse_VersionInfo* vi = out->mutable_version_info();
    vi->set_version_name(vi_name_);
    vi->set_log(vi_log_);
    vi->set_file_size(vi_file_size_);
  }
  return out;
}

void Service::SetReady(const std::string& installer_path) {
  static const logging::Logger& log = *new logging::Logger(internal::Log("setReady"));
  std::unique_lock lock(mu_);
  log.Infof("status -> READY_TO_INSTALL, installer_path={}", installer_path);
  status_ = Status::kReadyToInstall;
  failure_reason_ = FailureReason::kUnspecified;
  // A known total is kept; the installer's size is used only when none was recorded. Downloaded is
  // then set equal to it, so a 5000-byte installer with no recorded total reports 5000 of 5000.
  if (total_bytes_ == 0) total_bytes_ = FileSize(installer_path);
  downloaded_bytes_ = total_bytes_;
  WriteSessionFileForReadyLocked();
}

void Service::SetUpToDate() {
  static const logging::Logger& log = *new logging::Logger(internal::Log("setUpToDate"));
  Status before;
  {
    std::unique_lock lock(mu_);
    before = status_;
    log.Info("status -> UP_TO_DATE, clearing all update state");
    if (download_cancel_) {
      log.Info("cancelling ongoing download");
      // Runs with mu_ held, so the cancel function must not try to take mu_ itself.
      download_cancel_(ErrVersionSwitch);
      download_cancel_ = nullptr;
    }
    download_running_ = false;
    status_ = Status::kUpToDate;
    failure_reason_ = FailureReason::kUnspecified;
    downloaded_bytes_ = total_bytes_ = 0;
    has_version_info_ = false;
    vi_name_.clear();
    vi_log_.clear();
    vi_file_size_ = 0;
    installer_name_.clear();
    file_md5_.clear();
    notify_type_.clear();
    target_version_name_.clear();
    session_id_.clear();
  }
  // The status before the reset decides this, as status_ has been overwritten by now. The file is
  // removed after mu_ is released, which keeps disk work out of the lock.
  if (before == Status::kReadyToInstall) RemoveSessionFile("status reset to UP_TO_DATE");
}

void Service::SetFailed(Error err) { SetFailedWithReason(FailureReason::kUnspecified, err); }

// Moves to the failed state only when version info is present; without it the error is just logged
// and status_ stays as it was.
void Service::SetFailedWithReason(FailureReason reason, Error err) {
  static const logging::Logger& log = *new logging::Logger(internal::Log("setFailedWithReason"));
  Status before;
  {
    std::unique_lock lock(mu_);
    before = status_;
    if (has_version_info_) {
      status_ = Status::kUpdateFailed;
      failure_reason_ = reason;
      downloaded_bytes_ = total_bytes_ = 0;
    }
    log.WithError(err).Error("self_update failed");
  }
  if (before == Status::kReadyToInstall) RemoveSessionFile("status reset to FAILED");
}

std::string Service::SessionFilePath() const {
  return (fs::path(hooks_.app_data_dir()) / kSessionFileName).string();
}

// Writes the session as one JSON object, creating the data directory if needed. Returns null on
// success, otherwise the first error met.
Error Service::WriteSessionFile(const std::string& session_id,
                                const std::string& target_version_name, std::int64_t created_at_ms,
                                const std::string& install_trigger, const std::string& notify_type,
                                bool resume_attempted) const {
  const std::string dir = core::textx::TrimmedSpace(hooks_.app_data_dir());
  if (dir.empty()) return errors::New("app data dir is empty");
  if (Error err = MakeDirs(dir, 0755)) return err;
  nlohmann::ordered_json j;
  j["session_id"] = session_id;
  j["target_version_name"] = target_version_name;
  j["created_at_ms"] = created_at_ms;
  j["install_trigger"] = install_trigger;
  j["notify_type"] = notify_type;
  // Written only when true, so a reader must take a missing key as false.
  if (resume_attempted) j["cold_start_resume_attempted"] = true;
  // Invalid UTF-8 in a string is replaced with U+FFFD; the default handler would throw. The indent
  // of -1 gives compact output on one line.
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // In place over an earlier file; a reader that meets a damaged one at the
  // next start drops it.
  const std::string path = SessionFilePath();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errors::PathErrorFromErrno("open", path, errno);
  Error err = WriteAll(fd, text, path);
  // The mode passed to open is narrowed by the umask and ignored for an existing file. Under umask
  // 077 a new file would start as 0600; this makes it 0644 either way.
  if (!err && ::fchmod(fd, 0644) != 0) err = errors::PathErrorFromErrno("chmod", path, errno);
  // close comes first in the condition so that the descriptor is released on failure paths too.
  // Its own error is kept only if nothing failed earlier.
  if (::close(fd) != 0 && !err) err = errors::PathErrorFromErrno("close", path, errno);
  return err;
}

// The caller must hold mu_, since the target, session id and notify type are read here without
// locking. A failed write is logged and does not undo the ready state.
void Service::WriteSessionFileForReadyLocked() {
  static const logging::Logger& log = *new logging::Logger(internal::Log("session"));
  const std::string target = core::textx::TrimmedSpace(target_version_name_);
  const std::string session = core::textx::TrimmedSpace(session_id_);
  if (target.empty() || session.empty()) {
    log.Info("skip writing session file for READY_TO_INSTALL: missing target/version session");
    return;
  }
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch())
          .count();
  if (Error err = WriteSessionFile(session, target, now_ms, "", notify_type_, false)) {
    log.WithError(err).Error("failed to write session file for READY_TO_INSTALL");
  }
}

// A file that is already gone counts as a normal outcome. `reason` is used only in the log text.
void Service::RemoveSessionFile(std::string_view reason) const {
  static const logging::Logger& log = *new logging::Logger(internal::Log("session"));
  const std::string path = SessionFilePath();
  if (::unlink(path.c_str()) == 0) {
    log.Infof("session file deleted ({})", reason);
  } else if (errno == ENOENT) {
    log.Infof("session file already absent ({})", reason);
  } else {
    log.WithError(errors::PathErrorFromErrno("remove", path, errno))
        .Warnf("failed to delete session file ({})", reason);
  }
}

void Service::Track(std::string_view name, track::Fields fields) const {
  std::shared_lock lock(mu_);
  TrackLocked(name, std::move(fields));
}

// For callers that already hold mu_, which must not be locked again on the same thread; Track is
// the version that takes it. The three session fields overwrite any the caller passed under the
// same names. The upload hook runs under the lock, so it must not call the state setters.
void Service::TrackLocked(std::string_view name, track::Fields fields) const {
  fields["session_id"] = session_id_;
  fields["target_version_name"] = target_version_name_;
  fields["notify_type"] = notify_type_;
  hooks_.upload_apm_event(name, fields);
}

// Parses the build code as a plain decimal number, with 0 standing for anything unusable. "1024"
// gives 1024, while "12a" stops short of the end and gives 0, as do an empty string, a leading
// sign or space, and a value too large for 64 bits.
std::uint64_t Service::BuildCode() const {
  const std::string code = hooks_.version_code();
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), n);
  if (ec != std::errc() || end != code.data() + code.size() || code.empty()) return 0;
  return n;
}

}  // namespace lumora::self_update
