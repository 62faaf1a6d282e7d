// Release polling and the installer's download.
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "composer/downloader/downloader.h"
#include "core/digest/digest.h"
#include "core/logging/logging.h"
#include "core/randx/randx.h"
#include "core/textx/textx.h"
#include "core/timefmt/timefmt.h"
#include "self_update/self_update/internal/log.h"
#include "self_update/self_update/service.h"

namespace lumora::self_update {
namespace {

namespace fs = std::filesystem;
namespace dl = composer::downloader;
namespace urls = boost::urls;

// How long a version whose download failed is left alone before StartDownload tries it again.
constexpr auto kBackOff = std::chrono::seconds(300);
constexpr auto kCheckTimeout = std::chrono::seconds(10);
// How long one wait for the transfer lasts, and so how often progress is published; the log gets a
// line at about every tenth tick.
constexpr auto kProgressTick = std::chrono::milliseconds(500);
constexpr auto kProgressLogEvery = std::chrono::seconds(5);

// The last element of a slash-separated path, as Go's path.Base gives it.
std::string PathBase(std::string_view p) {
  // Examples: "" gives ".", "///" gives "/", "a/b//" gives "b", and "x.dmg" stays whole.
  // FilenameFromUpdateURL has to refuse "." and "/" because they come out of here.
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const std::size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string_view StatusName(Status s) {
  switch (s) {
    case Status::kUpToDate: return "UP_TO_DATE";
    case Status::kDownloading: return "DOWNLOADING";
    case Status::kReadyToInstall: return "READY_TO_INSTALL";
    case Status::kUpdateFailed: return "UPDATE_FAILED";
  }
  return "UNKNOWN";
}

// Where the path of `url` (without query and fragment) begins: after
// "scheme://authority", after "scheme:" without an authority, else 0.
std::size_t AuthorityEnd(std::string_view url) {
  const std::size_t colon = url.find(':');
  // Without a colon, or with nothing before it, there is no scheme, and the whole text is treated
  // as a path.
  if (colon == std::string_view::npos || colon == 0) return 0;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool ok =
        alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    // A scheme starts with a letter and goes on with letters, digits, "+", "-" or ".". In "1a:b"
    // the first character already fails, so the colon belongs to the path.
    if (!ok) return 0;
  }
  if (url.substr(colon + 1, 2) != "//") return colon + 1;
  const std::size_t slash = url.find('/', colon + 3);
  return slash == std::string_view::npos ? url.size() : slash;
}

// A path or fragment with the bytes that a URL may hold only escaped (the
// blank, quotes, angle and square brackets, backslash, caret, backtick,
// braces, the bar and bytes above 0x7f) percent-escaped; escapes that are
// there stay as they are.
std::string EscapeLoose(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // The percent sign is not in the list, which is why "%20" is kept and not turned into "%2520".
    // A blank becomes "%20": its byte 0x20 splits into the digits 2 and 0.
    if (b >= 0x80 || std::string_view(" \"<>[]\\^`{|}").find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

// The first value of `key` in a raw query, decoded once ('+' as a blank):
// pairs are split at '&'; a pair that holds a ';' or a malformed escape in
// its key or value is left out. Empty when there is none.
std::string FirstQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The query is cut before the pair is judged, so each continue below moves on to the next pair
    // and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> k =
        core::textx::PercentDecode(pair.substr(0, eq), core::textx::Plus::kSpace);
    if (!k) continue;
    // A key without "=" has an empty value: the query "filename" gives an empty string, the same
    // as no such key.
    const std::optional<std::string> v = core::textx::PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
        core::textx::Plus::kSpace);
    if (!v) continue;
    // Keys are compared after decoding, so "file%6Eame=x" matches "filename" as well.
    if (*k == key) return *v;
  }
  return std::string();
}

// Only scheme is lowered, so want has to be given in lower case.
bool IsScheme(std::string_view scheme, std::string_view want) {
  return core::textx::AsciiLower(scheme) == want;
}

}  // namespace

// Turns a download error into the reason shown for it. The first test that matches wins, and the
// order matters because one error can match several kinds: timeouts come first, local file and TLS
// errors are taken out before the network kinds, and an unknown error ends as kDownloadFailed.
FailureReason DownloadFailureReason(const Error& err) {
  if (errors::Is(err, dl::ErrDownloadTimeout) || errors::Is(err, context::ErrDeadlineExceeded)) {
    return FailureReason::kDownloadTimeout;
  }
  // A file of ours that could not be written is no network error, even where
  // the transfer reports it as a failed read of the response.
  if (errors::As<errors::PathError>(err) != nullptr) return FailureReason::kDownloadFailed;
  // A handshake refused over a certificate, a protocol or a cipher is no
  // failed network operation either.
  if (errors::Is(err, dl::ErrTLSFailed)) return FailureReason::kDownloadFailed;
  // Network operations (connecting, reading), resets, name resolution, and
  // data that ended early: curl's partial-file error of one transfer and the
  // ranged download's unexpected EOF.
  for (const Error* kind :
       {&dl::ErrConnectionReset, &dl::ErrDNSResolveFailed, &dl::ErrReadResponseFailed,
        &dl::ErrRequestFailed, &dl::ErrResponseTooLarge, &dl::ErrUnexpectedEOF}) {
    if (errors::Is(err, *kind)) return FailureReason::kDownloadInterrupted;
  }
  return FailureReason::kDownloadFailed;
}

// Version 1.2.0 gives "Lumora_1.2.0.dmg". The ".dmg" ending is also what CleanupUpdatesOnStartup
// goes by.
std::string FallbackInstallerName(std::string_view version_name) {
  return "Lumora_" + core::textx::TrimmedSpace(version_name) + ".dmg";
}

Result<std::string> FilenameFromUpdateURL(std::string_view update_url,
                                          std::string_view version_name) {
  const std::string trimmed = core::textx::TrimmedSpace(update_url);
  if (trimmed.empty()) return Fail(errors::New("update_url is empty"));
  for (const char c : trimmed) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(errors::Newf("parse {}: invalid control character in URL", trimmed));
    }
  }
  // The query is read pair by pair below; the rest goes through the URL
  // parser once the bytes that a URL may hold only escaped are escaped.
  const std::string_view text = trimmed;
  // The fragment is cut off before the query is looked for, since a "?" behind the "#" belongs to
  // the fragment.
  const std::size_t hash = text.find('#');
  const std::string_view base = text.substr(0, hash);
  const std::size_t question = base.find('?');
  const std::string_view rest = base.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : base.substr(question + 1);
  // Only the part behind the authority is escaped; a bad character in the host stays and makes the
  // parser refuse the URL. The query is left out of the text that is parsed.
  std::string loose = std::string(rest.substr(0, AuthorityEnd(rest))) +
                      EscapeLoose(rest.substr(AuthorityEnd(rest)));
  if (hash != std::string_view::npos) loose += "#" + EscapeLoose(text.substr(hash + 1));
  auto parsed = urls::parse_uri(loose);
  // parse_uri wants an absolute URL, so one without a scheme is refused here.
  if (!parsed) return Fail(errors::Newf("parse {}: {}", trimmed, parsed.error().message()));
  // The downloader takes any scheme libcurl knows ("file:" reads local
  // files); an installer comes over http or https only.
  if (!IsScheme(parsed->scheme(), "http") && !IsScheme(parsed->scheme(), "https")) {
    return Fail(errors::Newf("unsupported update_url scheme: {}", std::string(parsed->scheme())));
  }
  const std::string once = core::textx::TrimmedSpace(FirstQueryValue(query, "filename"));
  if (!once.empty()) {
    // Covers senders that escape the name twice: "My%2520App.dmg" is "My%20App.dmg" after the
    // first decoding and "My App.dmg" after the second. If the second finds a malformed escape, as
    // in "100%.dmg", the value of the first is kept.
    const std::string twice = core::textx::TrimmedSpace(
        core::textx::PercentDecode(once, core::textx::Plus::kSpace).value_or(once));
    // The last element is taken after the decoding, so escaped slashes count as well:
    // "..%2F..%2Fx.dmg" gives "x.dmg". Names that stand for a directory fall through to the
    // version's name.
    const std::string name = PathBase(twice);
    if (!twice.empty() && name != "." && name != ".." && name != "/") return name;
  }
  if (!core::textx::TrimmedSpace(version_name).empty()) return FallbackInstallerName(version_name);
  return Fail(errors::New("version_name is empty"));
}

Error VerifyMD5(const std::string& path, std::string_view expected) {
  const std::string want = core::textx::AsciiLower(core::textx::TrimmedSpace(expected));
  if (want.empty()) return nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::PathErrorFromErrno("open", path, errno);
  core::digest::Md5Hasher h;
  std::string buf(1 << 20, '\0');
  // The last read usually comes up short and sets the end and fail flags. Its bytes still have to
  // be hashed, which is why the count comes from gcount and the flags are tested only at the top
  // of the loop.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.bad()) return errors::PathErrorFromErrno("read", path, errno);
    h.Update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return errors::PathErrorFromErrno("read", path, errno);
  const std::string got = h.FinalHex();
  if (got != want) return errors::Newf("checksum mismatch: got={} expect={}", got, want);
  return nullptr;
}

// Zero stands for a missing file as well as an empty one; the callers take both as no progress.
std::uint64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string NewSessionID() { return NewSessionIDFrom(core::randx::TrySecureRandom); }

// The random source is a parameter, so the fallback can be reached with one that returns false.
// Sixteen random bytes give 32 hex digits; without them the ID is "sid_" and the wall clock in
// nanoseconds, which is unique only as far as the clock is.
std::string NewSessionIDFrom(const std::function<bool(std::span<std::uint8_t>)>& random) {
  std::array<std::uint8_t, 16> b{};
  if (!random(std::span<std::uint8_t>(b))) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return fmt::format("sid_{}", ns);
  }
  return core::textx::HexLower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

bool ValidVersionName(std::string_view v) {
  if (v.empty() || v == "." || v == "..") return false;
  for (char c : v) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string Service::UpdatesDir() const {
  return (fs::path(hooks_.app_data_dir()) / "updates").string();
}

// Creates the updates directory as a side effect, so that a caller can write to the path at once.
// The name is cut to its last element, which keeps the file directly in that directory, and a
// blank name falls back to the version's. A temporary path reads "Lumora_1.2.0.dmg.tmp".
std::string Service::UpdateFilePathWithName(const std::string& version_name, bool temporary,
                                            const std::string& name) const {
  const std::string dir = UpdatesDir();
  (void)MakeDirs(dir, 0755);
  std::string file = core::textx::TrimmedSpace(name);
  if (file.empty()) file = FallbackInstallerName(version_name);
  file = PathBase(file);
  if (temporary) file += ".tmp";
  return (fs::path(dir) / file).string();
}

// Takes mu_ itself, so it must not be called with mu_ held. The lock covers only the copy of the
// name, not the file system work.
std::string Service::UpdateFilePath(const std::string& version_name, bool temporary) const {
  std::string name;
  {
    std::shared_lock lock(mu_);
    name = installer_name_;
  }
  return UpdateFilePathWithName(version_name, temporary, name);
}

// A poll can refresh installer_name_ while a download of the same version runs. As long as the
// task's version and session are current, the refreshed name is used; a task that was replaced
// falls back to the name it started with and does not touch its successor's.
std::string Service::TaskFilePath(const std::string& version_name, const std::string& session_id,
                                  const std::string& own_name, bool temporary) const {
  std::string name = own_name;
  {
    std::shared_lock lock(mu_);
    if (target_version_name_ == version_name && session_id_ == session_id) name = installer_name_;
  }
  return UpdateFilePathWithName(version_name, temporary, name);
}

// One round of the update check. It asks for the latest version, stops if that is not newer,
// starts a session if the target changed, and then uses an installer already on disk, refreshes
// the progress of a running download or starts one. A failed check or an unusable version name
// leaves the state as it was.
void Service::PollOnce(const Context& ctx) {
  static const logging::Logger& log = *new logging::Logger(internal::Log("pollOnce"));
  const std::string product = hooks_.release_platform_id();
  log.Infof("checking for updates, current_version={}, app_id={}", hooks_.version_name(), product);
  auto [check_ctx, cancel] = context::WithTimeout(ctx, kCheckTimeout);
  Result<std::optional<Version>> got = hooks_.check_version(check_ctx, product);
  cancel();
  if (!got) {
    // An offline client meets this at every start; the next tick tries again.
    log.WithError(got.error()).Info("check version failed");
    return;
  }
  if (!got->has_value() || core::textx::TrimmedSpace((*got)->version_name).empty()) {
    log.Info("no version info returned, setting UP_TO_DATE");
    SetUpToDate();
    return;
  }
  const Version& v = **got;
  // The name becomes a directory that staging replaces whole: one that could
  // leave the updates directory changes nothing, as a failed check does.
  if (!ValidVersionName(core::textx::TrimmedSpace(v.version_name))) {
    log.Warnf("check version failed: unusable version name {:?}", v.version_name);
    return;
  }
  log.Infof("release platform returned version={}, file_size={}, md5={}, notify_type={}",
            v.version_name, v.file_size, v.file_md5, v.notify_type);
  // Whether an update is due is decided by the numeric build codes; the version names only appear
  // in the log and identify the target.
  if (BuildCode() >= v.version_code) {
    log.Infof("version matches current ({}), no update needed", hooks_.version_name());
    SetUpToDate();
    return;
  }
  log.Infof("new version available: {} (current: {})", v.version_name, hooks_.version_name());
  Status prev_status;
  std::string prev_target;
  {
    std::unique_lock lock(mu_);
    // The old values are copied before the block overwrites them; the session file test further
    // down needs them.
    prev_status = status_;
    prev_target = target_version_name_;
    // A new session starts only when the target changes. Repeated polls for the same version keep
    // the session ID, and with it the running download.
    if (v.version_name != target_version_name_) {
      log.Infof("target version changed: {} -> {}, creating new session", target_version_name_,
                v.version_name);
      if (download_cancel_) {
        log.Info("cancelling previous download due to version switch");
        // The cause tells DownloadLoop that it was replaced, so it leaves without recording a
        // failure. The old task may still be winding down when the flag below is cleared; its
        // session ID no longer matches, so its late updates are ignored.
        download_cancel_(ErrVersionSwitch);
        download_cancel_ = nullptr;
      }
      download_running_ = false;
      failure_reason_ = FailureReason::kUnspecified;
      target_version_name_ = v.version_name;
      session_id_ = NewSessionID();
      notify_type_ = core::textx::AsciiUpper(core::textx::TrimmedSpace(v.notify_type));
      log.Infof("new session created: session_id={}, target_version={}, notify_type={}",
                session_id_, target_version_name_, notify_type_);
      // TrackLocked is the form for code that holds mu_; Track is called without it.
      TrackLocked("selfUpdateCheck", {});
    }
    has_version_info_ = true;
    vi_name_ = v.version_name;
    vi_log_ = v.log;
    vi_file_size_ = v.file_size;
    Result<std::string> name = FilenameFromUpdateURL(v.update_url, v.version_name);
    if (!name) {
      log.Warnf("invalid update_url filename: {}", v.update_url);
      // The lock is released by hand because SetFailed is called here without mu_ held.
      lock.unlock();
      SetFailed(errors::Wrap(name.error(), "invalid update_url filename"));
      return;
    }
    // Name and checksum are taken from each answer, even for an unchanged version, so a corrected
    // release entry takes effect at the next poll.
    installer_name_ = *name;
    file_md5_ = core::textx::TrimmedSpace(v.file_md5);
    notify_type_ = core::textx::AsciiUpper(core::textx::TrimmedSpace(v.notify_type));
    // After a failure FinishDownload has set both counters to zero, and they stay so while the
    // status says failed.
    if (v.file_size != 0 && status_ != Status::kUpdateFailed) total_bytes_ = v.file_size;
  }
  // The session file on disk speaks of the old target; left there, the next start would try to
  // resume it.
  if (prev_status == Status::kReadyToInstall && !prev_target.empty() &&
      prev_target != v.version_name) {
    RemoveSessionFile("version switched from READY_TO_INSTALL");
  }

  const std::string final_path = UpdateFilePath(v.version_name, false);
  log.Infof("checking if installer already exists at: {}", final_path);
  struct stat st {};
  // A file under the final name comes from an earlier run or from a download whose staging failed.
  // It is verified and staged here, so neither case needs a new transfer.
  if (::stat(final_path.c_str(), &st) == 0) {
    log.Info("installer file found, verifying MD5");
    const Error check = VerifyMD5(final_path, v.file_md5);
    Track("selfUpdateVerify",
          {{"success", !check}, {"error_msg", check ? check.message() : std::string()}});
    if (!check) {
      Result<std::string> staged = EnsureDarwinStagedAppReady(v.version_name, final_path);
      if (!staged) {
        log.WithError(staged.error()).Error("failed to stage darwin app from existing dmg");
        SetFailedWithReason(FailureReason::kPreparationFailed,
                            errors::Wrap(staged.error(), "stage darwin app failed"));
        return;
      }
      log.Info("installer verified successfully, setting READY_TO_INSTALL");
      SetReady(final_path);
      return;
    }
    log.WithError(check).Warnf("installer MD5 verification failed: {}, removing file",
                               check.message());
    ::unlink(final_path.c_str());
  } else {
    log.Infof("installer file not found: {}",
              errors::PathErrorFromErrno("stat", final_path, errno).message());
  }

  bool running;
  {
    std::shared_lock lock(mu_);
    running = download_running_;
  }
  if (running) {
    log.Info("download already in progress, refreshing progress from tmp file");
    // The size on disk stands in for the transfer's own count, which this function does not have.
    const std::uint64_t size = FileSize(UpdateFilePath(v.version_name, true));
    if (size != 0) {
      std::unique_lock lock(mu_);
      // The task may have finished since the flag was read; the test keeps a ready or failed
      // status and its counters as they are.
      if (status_ == Status::kDownloading) downloaded_bytes_ = size;
      log.Infof("download progress: {} bytes", size);
    }
    return;
  }
  StartDownload(v);
}

// Claims the download under one lock: the target test, the running test, the back-off and the
// setting of the flag belong together, so two callers cannot both start one.
void Service::StartDownload(const Version& v) {
  static const logging::Logger& log = *new logging::Logger(internal::Log("startDownload"));
  context::CancelCauseFunc cancel;
  Context dctx;
  std::string installer, session;
  std::uint64_t total;
  {
    std::unique_lock lock(mu_);
    // The caller has let go of mu_ since it chose v, so another poll may have changed the target.
    if (v.version_name != target_version_name_) {
      log.Warnf("version mismatch (target={}, requested={}), skip", target_version_name_,
                v.version_name);
      return;
    }
    if (download_running_) {
      log.Info("download already running, skip");
      return;
    }
    const core::clock::TimePoint now = clock_.Now();
    // Expired failures are dropped before the lookup, so an entry that is found is still waiting.
    // A failure at second 1000 has retry_at 1300: a call at 1299 waits, one at 1300 downloads.
    std::erase_if(download_failures_, [now](const auto& kv) { return kv.second.retry_at <= now; });
    if (auto it = download_failures_.find(v.version_name); it != download_failures_.end()) {
      // The recorded failure is shown again, since a switch to another version and back has
      // cleared the reason in the meantime.
      status_ = Status::kUpdateFailed;
      failure_reason_ = it->second.reason;
      downloaded_bytes_ = total_bytes_ = 0;
      // retry_at belongs to the clock read by Now, so the time left is added to the wall clock for
      // the log: with 120 seconds left at 10:00:00 it shows 10:02:00.
      const auto wall =
          clock_.WallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 it->second.retry_at - now);
      log.Infof("waiting before retrying failed update download, next_retry_at={}",
                core::timefmt::RFC3339Nano(wall));
      return;
    }
    status_ = Status::kDownloading;
    failure_reason_ = FailureReason::kUnspecified;
    if (v.file_size != 0) total_bytes_ = v.file_size;
    // The context is derived from lifetime_ and not from the poll's, so the download outlasts the
    // poll that began it.
    std::tie(dctx, cancel) = context::WithCancelCause(lifetime_);
    download_cancel_ = cancel;
    download_running_ = true;
    // Copies for the task, so that it keeps the values of its own session after a later poll
    // changes the fields.
    installer = installer_name_;
    session = session_id_;
    total = total_bytes_;
  }
  log.Infof("preparing download for version={}, url={}", v.version_name, v.update_url);
  // A partial file from an earlier attempt counts as progress from the outset, so the display does
  // not fall back to zero.
  const std::uint64_t initial = FileSize(UpdateFilePathWithName(v.version_name, true, installer));
  UpdateProgress(v.version_name, session, initial, total);
  log.Infof("download started: version={}, session_id={}, initial_bytes={}, total_bytes={}",
            v.version_name, session, initial, total);
  Track("selfUpdateDownloadStart",
        {{"url", v.update_url}, {"downloaded_bytes", initial}, {"total_bytes", total}});
  // The lambda copies v along with the rest, since the caller's reference ends with the call. It
  // also uses this, so the service has to outlive the task.
  Go("self_update.download", [this, dctx, v, session, installer] {
    DownloadLoop(dctx, v, v.version_name, session, installer);
  });
}

// Runs one download from transfer to staged application. It reports through UpdateProgress and
// FinishDownload, which both compare version and session, so a task that was replaced changes
// nothing.
void Service::DownloadLoop(const Context& ctx, const Version& v, const std::string& version_name,
                           const std::string& session_id, const std::string& installer_name) {
  static const logging::Logger& log = *new logging::Logger(internal::Log("downloadLoop"));
  const core::clock::TimePoint started = clock_.Now();
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - started).count();
  };
  const std::string tmp = TaskFilePath(version_name, session_id, installer_name, true);
  log.Infof("downloading to tmp path: {}", tmp);
  // The body is a lambda called at once, so that each return inside it still reaches the clearing
  // of the flag at the end.
  [&] {
    auto res = dl::DownloadFileWithOptions(ctx, v.update_url, tmp, std::chrono::nanoseconds(0));
    if (!res) {
      log.WithError(res.error()).Error("failed to start download");
      FinishDownload(version_name, session_id, 0, DownloadFailureReason(res.error()),
                     errors::Wrap(res.error(), "download start failed"), v.file_size);
      return;
    }
    const std::shared_ptr<dl::DownloadResult> d = *res;
    log.Info("download task created, waiting for completion");
    core::clock::TimePoint last_log = clock_.Now();
    // The size in the release entry is preferred; the transfer's own total is used when that is
    // zero.
    const auto total_now = [&] { return v.file_size != 0 ? v.file_size : d->Total(); };
    for (;;) {
      // The wait ends with the transfer, after one tick or when ctx ends; the tests below tell
      // these apart.
      auto [tick, cancel_tick] = context::WithTimeout(ctx, kProgressTick);
      const bool done = d->Wait(tick);
      cancel_tick();
      if (done) {
        log.Info("download completed signal received");
        break;
      }
      if (ctx.Done()) {
        // The transfer ends promptly once its context has; waiting for it
        // keeps two writers off one file.
        (void)d->Wait();
        if (errors::Is(ctx.Cause(), ErrVersionSwitch)) {
          log.Info("download cancelled due to version switch");
          return;
        }
        // A cancellation for another reason leaves the loop and goes on to the transfer's error,
        // which is reported like an ordinary failure.
        log.Info("download context done");
        break;
      }
      const std::uint64_t processed = d->Processed(), total = total_now();
      UpdateProgress(version_name, session_id, processed, total);
      if (clock_.Now() - last_log >= kProgressLogEvery) {
        last_log = clock_.Now();
        log.Infof(
            "progress: {}/{} bytes ({:.1f}%)", processed, total,
            total == 0 ? 0.0 : 100.0 * static_cast<double>(processed) / static_cast<double>(total));
      }
    }
    // Publishes the final count, as the last tick may be up to 500 ms old. It has to come before
    // FinishDownload, because UpdateProgress sets the status back to downloading.
    UpdateProgress(version_name, session_id, d->Processed(), total_now());
    // Checked again because the transfer can end just as the version is switched; the loop then
    // leaves through done without having looked at the cause.
    if (errors::Is(ctx.Cause(), ErrVersionSwitch)) {
      log.Info("post-loop: cancelled due to version switch");
      return;
    }
    // The partial file is kept after a failed transfer, and StartDownload counts its size at the
    // next attempt. A file with a wrong checksum is deleted below, so that attempt begins anew.
    if (Error err = d->Err()) {
      log.WithError(err).Error("download failed");
      FinishDownload(version_name, session_id, elapsed_ms(), DownloadFailureReason(err), err,
                     v.file_size);
      return;
    }
    log.Infof("download completed, verifying MD5: {}", v.file_md5);
    // The check is made under the temporary name, so a file gets its final name only after passing
    // it.
    const Error check = VerifyMD5(tmp, v.file_md5);
    Track("selfUpdateVerify",
          {{"success", !check}, {"error_msg", check ? check.message() : std::string()}});
    if (check) {
      log.WithError(check).Warnf("MD5 verification failed: {}", check.message());
      ::unlink(tmp.c_str());
      FinishDownload(version_name, session_id, elapsed_ms(), FailureReason::kVerificationFailed,
                     check, v.file_size);
      return;
    }
    log.Info("MD5 verification passed");
    // Worked out afresh, since a poll may have refreshed the name during the transfer. Both paths
    // lie in the updates directory, so the rename stays within one directory and replaces an older
    // file in one step.
    const std::string final_path = TaskFilePath(version_name, session_id, installer_name, false);
    log.Infof("renaming {} -> {}", tmp, final_path);
    if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
      const Error err = errors::PathErrorFromErrno("rename", tmp, errno);
      log.WithError(err).Error("rename failed");
      FinishDownload(version_name, session_id, elapsed_ms(), FailureReason::kPreparationFailed,
                     errors::Wrap(err, "rename failed"), v.file_size);
      return;
    }
    // Staging comes before the ready status, so Install finds the application prepared. If it
    // fails, the installer keeps its final name and the next poll stages it without a new
    // transfer.
    Result<std::string> staged = EnsureDarwinStagedAppReady(version_name, final_path);
    if (!staged) {
      log.WithError(staged.error()).Error("failed to stage darwin app from downloaded dmg");
      FinishDownload(version_name, session_id, elapsed_ms(), FailureReason::kPreparationFailed,
                     errors::Wrap(staged.error(), "stage darwin app failed"), v.file_size);
      return;
    }
    log.Infof("download successful, duration={}ms", elapsed_ms());
    FinishDownload(version_name, session_id, elapsed_ms(), FailureReason::kUnspecified, nullptr,
                   v.file_size);
  }();
  std::unique_lock lock(mu_);
  // After a version switch the flag and the cancel function belong to the next download; clearing
  // them here would let a second one start beside it.
  if (target_version_name_ == version_name && session_id_ == session_id) {
    download_running_ = false;
    download_cancel_ = nullptr;
    log.Info("download running flag cleared");
  }
}

// Sets the status to downloading as well as the counters, so it must not follow the FinishDownload
// of the same session. A total of zero means unknown and keeps the earlier value.
void Service::UpdateProgress(const std::string& version_name, const std::string& session_id,
                             std::uint64_t downloaded, std::uint64_t total) {
  std::unique_lock lock(mu_);
  if (version_name != target_version_name_ || session_id != session_id_) return;
  status_ = Status::kDownloading;
  downloaded_bytes_ = downloaded;
  if (total != 0) total_bytes_ = total;
}

// Records the outcome of a download. The reason decides, not err: kUnspecified means success. The
// comparison and the changes happen under one lock, so a version switch cannot slip in between.
void Service::FinishDownload(const std::string& version_name, const std::string& session_id,
                             std::int64_t duration_ms, FailureReason reason, Error err,
                             std::uint64_t file_size) {
  static const logging::Logger& log = *new logging::Logger(internal::Log("finishDownload"));
  std::unique_lock lock(mu_);
  if (version_name != target_version_name_ || session_id != session_id_) {
    log.Warnf("version/session mismatch, ignoring (target={}/{}, got={}/{})", target_version_name_,
              session_id_, version_name, session_id);
    return;
  }
  log.Infof("finish: version={}, success={}, duration_ms={}, error={}", version_name,
            reason == FailureReason::kUnspecified, duration_ms, err ? err.message() : "<nil>");
  TrackLocked("selfUpdateDownloadFinish",
              {{"success", reason == FailureReason::kUnspecified},
               {"error_msg", err ? err.message() : std::string()},
               {"total_bytes", total_bytes_ != 0 ? total_bytes_ : file_size}});
  if (reason != FailureReason::kUnspecified) {
    log.Infof("download failed, setting UPDATE_FAILED (prev={})", StatusName(status_));
    // Stored under the version's name, so the back-off holds for this version alone and another
    // one can be downloaded at once.
    download_failures_[version_name] = DownloadFailure{clock_.Now() + kBackOff, reason};
    status_ = Status::kUpdateFailed;
    failure_reason_ = reason;
    downloaded_bytes_ = total_bytes_ = 0;
    return;
  }
  log.Info("setting status to READY_TO_INSTALL");
  status_ = Status::kReadyToInstall;
  failure_reason_ = FailureReason::kUnspecified;
  // Brings the display to 100 percent, since the last count may lag behind. With a known total of
  // 5000 both counters end at 5000; with none the size from the release entry is used, and if that
  // is zero too they stay as they are.
  if (total_bytes_ != 0) {
    downloaded_bytes_ = total_bytes_;
  } else if (file_size != 0) {
    downloaded_bytes_ = total_bytes_ = file_size;
  }
  // Called with mu_ still held, so the session file is written for the version that has just been
  // marked ready.
  WriteSessionFileForReadyLocked();
}

}  // namespace lumora::self_update
