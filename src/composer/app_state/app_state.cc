/*
 * Keeps one record of an installation in memory and mirrors it to a JSON file. New loads and
 * repairs the record, then hands it to a StateImpl; getters copy fields out under a shared lock,
 * and updates go through Change, which either saves before returning or sets a flag that a
 * background task polls. The record, its locks and its flags sit in a Shared block owned jointly
 * by the object and that task, so neither depends on the other's lifetime. Further down are the
 * counter types with their text forms, and the mapping from error chains to numeric codes that
 * UpdateStatusToFailed stores.
 */
#include "composer/app_state/app_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "composer/downloader/downloader.h"
#include "composer/hdiff/hdiff.h"
#include "composer/metrics/metrics.h"
#include "composer/safefs/safefs.h"
#include "core/api_errors/codes.h"
#include "core/context/context.h"
#include "core/filex/filex.h"
#include "core/logging/logging.h"
#include "core/randx/randx.h"
#include "core/tasks/tasks.h"
#include "fmt/format.h"
#include "platform/filediag/filediag.h"

namespace lumora::composer::app_state {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The logger is allocated once and never freed, so a task that still logs while the process exits
// does not touch a destroyed static.
const logging::Logger& Log() {
  static const logging::Logger& l = *new logging::Logger(logging::Named("composer.app_state"));
  return l;
}

// Looks for a SysError in the chain of err whose number is one of those given; links of other
// kinds do not match.
bool HasErrno(const Error& err, std::initializer_list<int> numbers) {
  return errors::Walk(err, [&](const Error& e) {
    const auto* sys = dynamic_cast<const errors::SysError*>(e.info());
    if (!sys) return false;
    for (int n : numbers) {
      if (sys->number() == n) return true;
    }
    return false;
  });
}

ProgressPtr NewProgress() { return std::make_shared<Progress>(); }

// A null counter is encoded as 0/0, so the object has both keys in either case.
json ProgressJSON(const ProgressPtr& p) {
  json j = json::object();
  j["processed"] = p ? p->Processed() : 0;
  j["total"] = p ? p->Total() : 0;
  return j;
}

// The record behind the state. In both finished maps the presence of a key is what counts; chunks
// are grouped by file, under the Base64URL form of their id. The preparing counter lives in memory
// only: Encode does not write it.
struct Data {
  std::string action, status;
  std::uint64_t error_code = 0;
  std::string error_message;
  std::optional<ErrorDetails> error_details;
  std::string manifest_id, target_manifest_id, download_manifest_id;
  ProgressPtr preparing = NewProgress();
  ComposingProgress composing;
  std::map<std::string, bool> finished_files;
  std::map<std::string, std::map<std::string, bool>> finished_chunks;
};

bool DetailsEmpty(const ErrorDetails& d) {
  return d.system_error_source.empty() && d.system_error_code == 0 &&
         d.system_error_message.empty() && d.owner_process_names.empty();
}

// Optional fields are left out when zero or empty, and Decode then leaves the default in place, so
// the two must agree on what a missing key means. Keys appear in the order they are assigned here,
// because json is the ordered variant. The finished maps can grow large and matter only for
// resuming, hence the switch that lets Output omit them.
json Encode(const Data& d, bool with_finished) {
  json j = json::object();
  j["action"] = d.action;
  j["status"] = d.status;
  if (d.error_code) j["error_code"] = d.error_code;
  if (!d.error_message.empty()) j["error_message"] = d.error_message;
  if (d.error_details && !DetailsEmpty(*d.error_details)) {
    json e = json::object();
    const auto& x = *d.error_details;
    if (!x.system_error_source.empty()) e["system_error_source"] = x.system_error_source;
    if (x.system_error_code) e["system_error_code"] = x.system_error_code;
    if (!x.system_error_message.empty()) e["system_error_message"] = x.system_error_message;
    if (!x.owner_process_names.empty()) e["owner_process_names"] = x.owner_process_names;
    j["error_details"] = e;
  }
  if (!d.manifest_id.empty()) j["manifest_id"] = d.manifest_id;
  if (!d.target_manifest_id.empty()) j["target_manifest_id"] = d.target_manifest_id;
  if (!d.download_manifest_id.empty()) j["download_manifest_id"] = d.download_manifest_id;
  j["composing_progress"] = json{{"verify", ProgressJSON(d.composing.verify)},
                                 {"download", ProgressJSON(d.composing.download)},
                                 {"install", ProgressJSON(d.composing.install)}};
  if (with_finished) {
    if (!d.finished_files.empty()) j["finished_files"] = d.finished_files;
    if (!d.finished_chunks.empty()) j["finished_chunks"] = d.finished_chunks;
  }
  return j;
}

void DecodeProgress(const json& j, const char* key, ProgressPtr& p) {
  if (!p) p = NewProgress();
  // The check must come first: operator[] on a const json has no defined result for a missing key.
  // A missing or non-object entry leaves the counter as it was.
  if (!j.contains(key) || !j[key].is_object()) return;
  const json& o = j[key];
  // A missing count reads as 0, while one of the wrong type throws and ends the whole Decode.
  p->Set(o.value("processed", std::uint64_t{0}), o.value("total", std::uint64_t{0}));
}

// Decodes what it can; throws on a type mismatch after keeping earlier keys.
void Decode(const json& j, Data& d) {
  if (j.contains("action")) d.action = j["action"].get<std::string>();
  if (j.contains("status")) d.status = j["status"].get<std::string>();
  if (j.contains("error_code")) d.error_code = j["error_code"].get<std::uint64_t>();
  if (j.contains("error_message")) d.error_message = j["error_message"].get<std::string>();
  if (j.contains("error_details") && j["error_details"].is_object()) {
    const json& e = j["error_details"];
    ErrorDetails x;
    x.system_error_source = e.value("system_error_source", "");
    x.system_error_code = e.value("system_error_code", std::uint32_t{0});
    x.system_error_message = e.value("system_error_message", "");
    d.error_details = x;
  }
  if (j.contains("manifest_id")) d.manifest_id = j["manifest_id"].get<std::string>();
  if (j.contains("target_manifest_id"))
    d.target_manifest_id = j["target_manifest_id"].get<std::string>();
  if (j.contains("download_manifest_id"))
    d.download_manifest_id = j["download_manifest_id"].get<std::string>();
  if (j.contains("composing_progress")) {
    const json& c = j["composing_progress"];
    DecodeProgress(c, "verify", d.composing.verify);
    DecodeProgress(c, "download", d.composing.download);
    DecodeProgress(c, "install", d.composing.install);
  }
  if (j.contains("finished_files"))
    d.finished_files = j["finished_files"].get<std::map<std::string, bool>>();
  if (j.contains("finished_chunks"))
    d.finished_chunks =
        j["finished_chunks"].get<std::map<std::string, std::map<std::string, bool>>>();
}

// The prefix of the temporary files of saves (see safefs::WriteAtomic).
constexpr std::string_view kTempPrefix = ".state-";

// Held through a shared_ptr by both StateImpl and the writer task. The path is set before either
// exists and does not change afterwards, so it is read without a lock.
struct Shared {
  std::string path;
  mutable std::shared_mutex mu;
  std::mutex write_mu;
  std::atomic<bool> closed{false};
  std::atomic<bool> needs_write{false};
  Data d;  // guarded by mu

  // Writes the data. The shared lock on mu is held only while the content is
  // encoded, so changes never wait for the disk; write_mu, taken first and
  // held through the write, keeps the writes in the order of their encoding,
  // so a newer state is never overwritten by an older one. Lock order:
  // write_mu before mu; nothing waits for write_mu while holding mu.
  Error Persist(bool close_after) {
    // Cleared before encoding, not after: a change that arrives while the write is under way sets
    // the flag again and gets its own write. Clearing it afterwards could drop the mark of a
    // change that the encoded content does not contain.
    needs_write.store(false);
    std::lock_guard wl(write_mu);
    // Once closed, nothing more reaches the file, and the call still reports success. The test
    // sits under write_mu so that a save which was waiting behind a closing one sees the flag.
    if (closed.load()) return nullptr;
    std::string content;
    {
      std::shared_lock rl(mu);
      // dump throws when a string is not valid UTF-8, for example in an error message. The
      // exception becomes an Error here, before the file is touched.
      try {
        content = Encode(d, true).dump(2);
      } catch (const std::exception& e) {
        return errors::Newf("failed to marshal app state: {}", e.what());
      }
    }
    RETURN_IF_ERROR(safefs::WriteAtomic(path, content, kTempPrefix));
    // Set only after the write succeeded and still under write_mu, so a failed closing write
    // leaves the state open for another try.
    if (close_after) closed.store(true);
    return nullptr;
  }
  void PersistLogged() {
    if (Error err = Persist(false)) {
      Log().Errorw("error writing app state", "filename", path, "error", err.message());
    }
  }
  // This and the two helpers below change d without locking. Call them only from inside a Change
  // callback, which already holds mu exclusively; taking mu again there would deadlock.
  void ClearError() {
    d.error_code = 0;
    d.error_message.clear();
    d.error_details.reset();
  }
  void ClearFinished() {
    d.finished_files.clear();
    d.finished_chunks.clear();
  }
  // What a run leaves behind when it ends: action, error, both progress
  // records and the resume points.
  void ClearRun() {
    d.action = "NONE";
    ClearError();
    d.composing.Reset();
    d.preparing->Reset();
    ClearFinished();
  }
};

class StateImpl final : public State {
 private:
  template <class F>
  auto Read(F f) const {
    // The return type is deduced as a value, so the result is copied before the lock is released.
    // For progress records the copy is of the pointers, and the counters behind them stay shared.
    std::shared_lock lock(s_->mu);
    return f(s_->d);
  }
  // Applies `f` under the exclusive lock; with `write_now` the state is
  // written before returning (after the lock is released, see Persist), else
  // by the writer task within a second.
  template <class F>
  void Change(bool write_now, F f) {
    {
      // The inner block ends the exclusive lock before PersistLogged, which takes mu itself to
      // encode; saving inside the block would deadlock.
      std::unique_lock lock(s_->mu);
      f(s_->d);
    }
    if (write_now) {
      s_->PersistLogged();
    } else {
      // Set after the change is in place, so a writer that sees the flag also encodes the change.
      s_->needs_write.store(true);
    }
  }

 public:
  // Starts the writer task. It captures the Shared pointer and not this, so it may finish its last
  // round after the object is gone.
  explicit StateImpl(std::shared_ptr<Shared> s) : s_(std::move(s)) {
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    stop_ = cancel;
    auto s2 = s_;
    tasks::Go("app_state.writer", [s2, ctx = ctx] {
      while (!s2->closed.load() && !ctx.WaitFor(std::chrono::seconds(1))) {
        // exchange reads and clears the flag in one step, and all changes since the last round
        // share one write: 500 chunks finished within a second cost one save, not 500.
        if (s2->needs_write.exchange(false)) s2->PersistLogged();
      }
    });
  }
  // Skips the closing write if the state was closed before, and otherwise saves changes the writer
  // task has not reached yet.
  ~StateImpl() override {
    if (!s_->closed.load()) Close();
    stop_();
  }

  std::string GetAction() const override {
    return Read([](const Data& d) { return d.action; });
  }
  std::string GetStatus() const override {
    return Read([](const Data& d) { return d.status; });
  }
  std::string GetManifestID() const override {
    return Read([](const Data& d) { return d.manifest_id; });
  }
  std::string GetTargetManifestID() const override {
    return Read([](const Data& d) { return d.target_manifest_id; });
  }
  std::string GetDownloadManifestID() const override {
    return Read([](const Data& d) { return d.download_manifest_id; });
  }
  std::uint64_t GetErrorCode() const override {
    return Read([](const Data& d) { return d.error_code; });
  }
  std::string GetErrorMessage() const override {
    return Read([](const Data& d) { return d.error_message; });
  }
  ErrorState GetError() const override {
    return Read([](const Data& d) {
      return ErrorState{d.error_code, d.error_message, d.error_details};
    });
  }
  // Returns the live counters, not a snapshot; use Clone for one. Adding to them takes no lock and
  // does not set needs_write, so new counts reach the file only along with the next change or
  // explicit save.
  ComposingProgress GetComposingProgress() const override {
    return Read([](const Data& d) { return d.composing; });
  }
  ProgressPtr GetPreparingProgress() const override {
    return Read([](const Data& d) { return d.preparing; });
  }
  bool IsRunning() const override {
    return Read([](const Data& d) { return d.status == "PREPARING" || d.status == "COMPOSING"; });
  }

  // Sets the installed id directly and drops both pending ids, whereas UpdateStatusToNormal()
  // promotes the target id.
  void InitStatusToNormal(const std::string& id) override {
    Change(true, [&](Data& d) {
      d.manifest_id = id;
      d.target_manifest_id.clear();
      d.download_manifest_id.clear();
      d.status = "NORMAL";
      s_->ClearRun();
    });
  }
  // With keep the finished files and chunks survive, so the coming run can skip them; without it
  // the run starts over. The manifest ids are not touched in either case.
  void UpdateStatusToPreparing(bool keep) override {
    Change(false, [&](Data& d) {
      d.status = "PREPARING";
      d.action = "NONE";
      s_->ClearError();
      d.composing.Reset();
      if (!keep) s_->ClearFinished();
    });
  }
  void UpdateStatusToComposing(const std::string& action, const std::string& id) override {
    Change(false, [&](Data& d) {
      d.status = "COMPOSING";
      d.action = action;
      // A pre-download records its id apart from the target, so that UpdateStatusToNormal does not
      // take it for the installed version. With "INSTALL" and "m2" the target becomes m2; with
      // "DOWNLOAD" and "m3" only the download id changes. An empty id keeps both as they were.
      if (!id.empty()) (action == "DOWNLOAD" ? d.download_manifest_id : d.target_manifest_id) = id;
    });
  }
  // Only the error and the status change: action, ids, counters and resume points stay for the run
  // that continues.
  void UpdateStatusToPaused() override {
    Change(true, [&](Data& d) {
      s_->ClearError();
      d.status = "PAUSED";
    });
  }
  // Details and code are worked out before the lock is taken, so readers do not wait while the
  // error chain is examined. Action, ids and resume points are kept for a retry.
  void UpdateStatusToFailed(const Error& err) override {
    std::optional<ErrorDetails> details = NewErrorDetails(err);
    // The namespace is needed because the member GetErrorCode() hides the free function of the
    // same name.
    std::uint64_t code = app_state::GetErrorCode(err);
    Change(true, [&](Data& d) {
      d.error_details = details;
      d.error_message = err.message();
      d.error_code = code;
      d.status = "FAILED";
    });
  }
  void UpdateStatusToNormal() override {
    Change(true, [&](Data& d) {
      // Must run before the target is cleared: installed m1 with target m2 ends as installed m2.
      // With no target the installed id stays.
      if (!d.target_manifest_id.empty()) d.manifest_id = d.target_manifest_id;
      d.target_manifest_id.clear();
      d.download_manifest_id.clear();
      d.status = "NORMAL";
      s_->ClearRun();
    });
  }
  // The installed and target ids stay, and so does download_manifest_id, which tells what was
  // downloaded; the resume points go because the run is complete.
  void UpdateStatusToDownloaded() override {
    Change(true, [&](Data& d) {
      d.status = "DOWNLOADED";
      s_->ClearRun();
    });
  }
  // Unlike ClearRun this also forgets the installed and target ids, but leaves the status, the
  // download id and the finished maps alone.
  void ResetAction() override {
    Change(true, [&](Data& d) {
      d.action = "NONE";
      s_->ClearError();
      d.manifest_id.clear();
      d.target_manifest_id.clear();
      d.composing.Reset();
    });
  }

  void AddFinishedChunk(const std::string& file, std::string_view id) override {
    // The id may hold arbitrary bytes, which JSON text cannot carry, so it is stored encoded.
    // IsChunkFinished has to encode it the same way to find it.
    Change(false, [&](Data& d) { d.finished_chunks[file][core::randx::Base64URL(id)] = true; });
  }
  void AddFinishedFile(const std::string& file) override {
    Change(false, [&](Data& d) {
      d.finished_files[file] = true;
      // The file entry replaces its chunk entries, which keeps the saved state small. From here on
      // IsChunkFinished answers false for this file, so ask IsFileFinished first.
      d.finished_chunks.erase(file);
    });
  }
  bool IsChunkFinished(const std::string& file, std::string_view id) const override {
    return Read([&](const Data& d) {
      // Uses find because operator[] would insert an entry, which a reader under the shared lock
      // must not do.
      auto it = d.finished_chunks.find(file);
      return it != d.finished_chunks.end() && it->second.count(core::randx::Base64URL(id)) > 0;
    });
  }
  bool IsFileFinished(const std::string& file) const override {
    return Read([&](const Data& d) { return d.finished_files.count(file) > 0; });
  }

  // One line for logs, such as "[INSTALL] COMPOSING source_manifest=m1, target_manifest=m2,
  // progress=(none)".
  std::string String() const override {
    return Read([](const Data& d) {
      std::string status = d.status;
      if (status == "FAILED") status += " (" + d.error_message + ")";
      return fmt::format("[{}] {} source_manifest={}, target_manifest={}, progress={}", d.action,
                         status, d.manifest_id.empty() ? "(none)" : d.manifest_id,
                         d.target_manifest_id.empty() ? "(none)" : d.target_manifest_id,
                         d.composing.String());
    });
  }

  // The status report for readers: compact JSON without the resume points, plus the current
  // speeds, which are 0 while there is no data point. The lock covers only the encoding; metrics
  // and dump run after it is released.
  Result<std::string> Output() const override {
    json j;
    {
      std::shared_lock lock(s_->mu);
      j = Encode(s_->d, false);
    }
    std::optional<metrics::DataPoint> p = metrics::LatestDataPoint();
    j["disk_write_speed_bps"] = p ? p->smooth_disk_write_speed_bps : 0;
    j["network_recv_speed_bps"] = p ? p->network_receive_speed_bps : 0;
    try {
      return j.dump();
    } catch (const std::exception& e) {
      return Fail(errors::Newf("failed to marshal app state: {}", e.what()));
    }
  }

  // Closes even when the last write fails, and only logs that failure. CloseWithError instead
  // returns the error and leaves the state open with its writer task running.
  void Close() override {
    if (Error err = s_->Persist(false)) {
      Log().Errorw("error closing app state", "filename", s_->path, "error", err.message());
    }
    s_->closed.store(true);
    stop_();
  }
  Error CloseWithError() override {
    Error err = s_->Persist(true);
    if (!err) stop_();
    return err;
  }
  Error Flush() override { return s_->Persist(false); }

 private:
  std::shared_ptr<Shared> s_;
  context::CancelFunc stop_;
};

}  // namespace

// Gives a detached copy. The two counts are loaded one after the other, so while tasks are adding
// they can come from slightly different moments.
std::shared_ptr<Progress> Progress::Clone() const {
  auto p = std::make_shared<Progress>();
  p->Set(Processed(), Total());
  return p;
}
// For 1536 of 4096 this gives "37.50% (1.50 KB/4.00 KB)". Percentage divides by the total, so the
// caller should check that it is not zero, as ComposingProgress::String does.
std::string Progress::String() const {
  return fmt::format("{:.2f}% ({}/{})", Percentage() * 100, FormatSize(Processed()),
                     FormatSize(Total()));
}

ComposingProgress ComposingProgress::Clone() const {
  ComposingProgress c;
  c.verify = verify ? verify->Clone() : NewProgress();
  c.download = download ? download->Clone() : NewProgress();
  c.install = install ? install->Clone() : NewProgress();
  return c;
}
void ComposingProgress::Fix() {
  if (!verify) verify = NewProgress();
  if (!download) download = NewProgress();
  if (!install) install = NewProgress();
}
// Zeroes the counters in place and does not replace them, so holders of the pointers keep watching
// the same objects. Fix first makes sure there is something to reset.
void ComposingProgress::Reset() {
  Fix();
  verify->Reset();
  download->Reset();
  install->Reset();
}
// A counter at 0/0 counts as done, so a freshly reset record is done too; a null counter makes the
// answer false.
bool ComposingProgress::IsDone() const {
  return verify && download && install && verify->IsDone() && download->IsDone() &&
         install->IsDone();
}
bool ComposingProgress::IsInstallStarted() const { return install && install->Processed() != 0; }
// Lists only the stages that have a total, which also keeps 0/0 out of the percentage.
std::string ComposingProgress::String() const {
  std::string s;
  if (download && download->Total()) s += "D: " + download->String() + " ";
  if (install && install->Total()) s += "I: " + install->String() + " ";
  if (verify && verify->Total()) s += "V: " + verify->String() + " ";
  return s.empty() ? "(none)" : s;
}

std::string FormatSize(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int u = 0;
  double div = 1024;
  // Moves up a unit while the value fills the next one, stopping at TB. 1048576 passes once,
  // giving div 1048576 and "1.00 MB"; 1048575 does not pass and rounds to "1024.00 KB". From 1024
  // TB upward the number simply grows.
  while (u < 3 && static_cast<double>(n) >= div * 1024) {
    div *= 1024;
    ++u;
  }
  return fmt::format("{:.2f} {}", v / div, units[u]);
}

// The first match wins, so the order of the tests is part of the result. Download errors come
// first, so one that also carries an errno keeps its download code. A null error gives the unknown
// code, not 0.
std::uint64_t GetErrorCode(const Error& err) {
  namespace d = downloader;
  if (!err) return api_errors::kCodeUnknown;
  if (errors::Is(err, d::ErrCacheFileNotFound)) return api_errors::kCodeCacheFileNotFound;
  if (errors::Is(err, d::ErrDownloadTimeout)) return api_errors::kCodeDownloadTimeout;
  if (errors::Is(err, d::ErrDNSResolveFailed)) return api_errors::kCodeDNSResolveFailed;
  if (errors::Is(err, d::ErrRequestFailed)) return api_errors::kCodeRequestFailed;
  if (errors::Is(err, d::ErrHTTPStatus)) return api_errors::kCodeHTTPStatus;
  if (errors::Is(err, d::ErrConnectionReset)) return api_errors::kCodeConnectionReset;
  if (errors::Is(err, d::ErrReadResponseFailed)) return api_errors::kCodeReadResponseFailed;
  if (errors::Is(err, d::ErrResponseTooLarge)) return api_errors::kCodeResponseTooLarge;
  // Tested ahead of PathError, so a write that fails with ENOSPC reports a full disk and not a
  // general write failure.
  if (HasErrno(err, {ENOSPC})) return api_errors::kCodeDiskFull;
  if (HasErrno(err, {EROFS, EACCES, EIO})) return api_errors::kCodePermissionDenied;
  // The errno decides before the operation does: a missing file is "not found" even if the failing
  // step was a read. Operations other than read, write and mkdir fall back to the open failure
  // code.
  if (const auto* pe = errors::As<errors::PathError>(err)) {
    int n = errors::ErrnoOf(pe->cause());
    if (n == ENOENT) return api_errors::kCodeFileNotFound;
    if (n == EACCES || n == EPERM) return api_errors::kCodePermissionDenied;
    if (pe->op() == "read") return api_errors::kCodeFileReadFailed;
    if (pe->op() == "write") return api_errors::kCodeFileWriteFailed;
    if (pe->op() == "mkdir") return api_errors::kCodeMkdirFailed;
    return api_errors::kCodeFileOpenFailed;
  }
  // Reached only when the chain holds no PathError, so a patch failure caused by a file operation
  // reports the file's code.
  if (errors::Is(err, hdiff::ErrApplyPatch)) return kCodeApplyPatchFailed;
  if (errors::Is(err, hdiff::ErrBinaryNotFound)) return kCodePatcherNotFound;
  if (errors::Is(err, hdiff::ErrFileNotExist)) return api_errors::kCodeFileNotFound;
  if (errors::Is(err, hdiff::ErrCreatePatch)) return kCodeApplyPatchFailed;
  return api_errors::kCodeUnknown;
}

// Despite its name, win32_error_code is used as an errno value here: it is what strerror receives.
// Zero means there is no system error to describe, and the result is then empty.
std::optional<ErrorDetails> NewErrorDetails(const Error& err) {
  auto [info, ok] = platform::filediag::ExtractErrorInfo(err);
  if (!ok || info.win32_error_code == 0) return std::nullopt;
  ErrorDetails d;
  d.system_error_source = "darwin";
  d.system_error_code = info.win32_error_code;
  d.system_error_message = ::strerror(static_cast<int>(info.win32_error_code));
  return d;
}

std::unique_ptr<State> New(const std::string& path) {
  auto s = std::make_shared<Shared>();
  s->path = path;
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  // create_directories returns true only when it made the directory, so the mode of an existing
  // one is left alone. chmod sets 0755 whatever the umask is. The ec overload does not throw on a
  // file system error.
  if (!dir.empty() && fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0755);
  // Temporary files of saves that a crash interrupted are never renamed;
  // remove them so they do not pile up in the cache directory.
  safefs::RemoveTempFiles(dir.string(), kTempPrefix);
  // A path that opens but does not read (a folder) is an error like one that
  // does not open; the state starts from its defaults.
  std::string content;
  if (Result<std::string> read = core::filex::ReadFile(path)) {
    // ENOENT is the normal first start and is not logged.
    content = std::move(*read);
  } else if (const auto* sys = errors::As<errors::SysError>(read.error());
             sys == nullptr || sys->number() != ENOENT) {
    Log().Errorw("error reading state file", "filename", path, "error", read.error().message());
  }
  // An empty file is treated like a missing one; parsing it would throw and log an error.
  if (!content.empty()) {
    try {
      // Decode fills the record in place, so keys read before an exception keep their loaded
      // values and the rest stay at their defaults.
      Decode(json::parse(content), s->d);
    } catch (const std::exception& e) {
      Log().Errorf("could not unmarshal composer state: {}", e.what());
    }
  }
  if (s->d.error_details) s->d.error_details->owner_process_names.clear();
  if (s->d.status.empty()) s->d.status = "UNKNOWN";
  if (s->d.action.empty()) s->d.action = "NONE";
  s->d.composing.Fix();
  if (!s->d.preparing) s->d.preparing = NewProgress();
  // Must follow all the edits above: they take no lock, and the constructor starts the writer task
  // that shares this data.
  auto state = std::make_unique<StateImpl>(s);
  // The run that set this status ended with its process. Going through UpdateStatusToPaused saves
  // the new status at once and keeps the resume points.
  if (state->IsRunning()) state->UpdateStatusToPaused();
  return state;
}

}  // namespace lumora::composer::app_state
