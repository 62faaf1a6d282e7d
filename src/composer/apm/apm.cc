/*
 * Turns the course of a composer session into sampled telemetry events for patch applies, the end
 * of the run and file access failures. Building a Session clamps its config and draws once per
 * event kind, so a session either reports a kind throughout or not at all. Patch applies feed
 * atomic counters that the run end event reads, so ReportRunEnd belongs after the last
 * RecordPatchApplyEnd. File access failures are diagnosed on background tasks that share ownership
 * of the session. Exceptions raised while an event is built or uploaded are swallowed, so
 * telemetry does not disturb the work it describes.
 */
#include "composer/apm/apm.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <variant>

#include <nlohmann/json.hpp>

#include "composer/app_state/app_state.h"
#include "composer/downloader/downloader.h"
#include "composer/hdiff/hdiff.h"
#include "core/api_errors/codes.h"
#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/digest/digest.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "platform/filediag/filediag.h"
#include "track/track/track.h"

namespace lumora::composer::apm {
namespace {

using track::Fields;
using json = nlohmann::json;

double Clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// Matches through errors::Is, so a wrapped cancellation counts as well.
bool IsCancel(const Error& err) { return errors::Is(err, context::ErrCanceled); }

// The digest of a non-empty text; nothing for an empty one.
std::string Sha256Hex(std::string_view s) { return s.empty() ? "" : core::digest::Sha256Hex(s); }

// The fields common to the three events. They are read from the metadata when the event is built,
// so earlier UpdateMetadata changes show up in it.
Fields BaseArgs(const Metadata& m) {
  return Fields{{"session_id", m.session_id},
                {"app_id", m.app_id},
                {"package_id", m.package_id},
                {"remote_task_id", m.remote_task_id},
                {"composer_action", m.composer_action},
                {"manifest_id", m.manifest_id},
                {"target_manifest_id", m.target_manifest_id},
                {"patch_manifest_id", m.patch_manifest_id},
                {"has_patch_manifest", m.has_patch_manifest},
                {"disable_patch", m.disable_patch},
                {"hpatchz_available", m.hpatchz_available},
                {"install_disk", m.install_disk}};
}

// Adds the error in full, as a hash and as a short text with paths masked, so equal messages can
// be grouped by hash. Callers pass a non-null error, because message() is called on it.
void AddErrorArgs(Fields& f, const Error& err) {
  f["error_code"] = app_state::GetErrorCode(err);
  f["error_kind"] = ErrorKind(err);
  f["error"] = err.message();
  f["error_message_hash"] = Sha256Hex(err.message());
  f["error_message_short"] = ShortMessage(err.message());
}

void Upload(const char* name, const Fields& f) {
  try {
    track::UploadAPMEvent(name, f);
  } catch (...) {
  }
}

std::string DumpJSON(const json& j) {
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw, and paths or system texts may hold such bytes.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The arguments as one JSON object, each value as its type.
json ArgsJSON(const Fields& f) {
  // Starts as an object so that empty fields give {} and not null.
  json j = json::object();
  for (const auto& [k, v] : f) {
    // The init capture is there because a C++17 lambda cannot capture a structured binding by
    // name.
    std::visit([&j, &k = k](const auto& x) { j[k] = x; }, v);
  }
  return j;
}

void UploadJSON(const char* name, const Fields& f, std::string args_json) {
  try {
    track::UploadAPMEventJSON(name, f, std::move(args_json));
  } catch (...) {
  }
}

std::uint64_t FirstNonZero(std::uint64_t a, std::uint64_t b) { return a ? a : b; }

std::mutex g_diagnose_mu;
testing::DiagnoseFunc g_diagnose;  // guarded by g_diagnose_mu; empty: the platform's

platform::filediag::Diagnosis DiagnoseFileError(const Error& err, int max) {
  testing::DiagnoseFunc fn;
  {
    // The function is copied under the lock and called outside it, so a slow diagnosis does not
    // block SetDiagnose.
    std::lock_guard lock(g_diagnose_mu);
    fn = g_diagnose;
  }
  return fn ? fn(err, max) : platform::filediag::Diagnose(err, max);
}

}  // namespace

Session::Session(Config cfg, Metadata meta) : meta_(std::move(meta)), cfg_(cfg) {
  // Clamping has to come before the draws below, which use these rates. A rate of 1.7 becomes 1
  // and a negative one 0.
  cfg_.run_end_sample_rate = Clamp01(cfg_.run_end_sample_rate);
  cfg_.patch_apply_end_sample_rate = Clamp01(cfg_.patch_apply_end_sample_rate);
  cfg_.file_access_failure_sample_rate = Clamp01(cfg_.file_access_failure_sample_rate);
  // A negative cap becomes 0, which RecordPatchApplyEnd takes as no limit.
  cfg_.patch_apply_end_max_per_run = std::max<std::int64_t>(0, cfg_.patch_apply_end_max_per_run);
  // Here 0 means the opposite of unlimited: the owner process lookup is skipped.
  cfg_.file_access_failure_max_owner_processes =
      std::max<std::int64_t>(0, cfg_.file_access_failure_max_owner_processes);
  if (cfg_.enabled) {
    // The suffix gives each event kind its own draw from the same session id. The outcome is kept,
    // so a later change of session_id does not alter it.
    run_end_sampled_ = Sampled(meta_.session_id + ":run_end", cfg_.run_end_sample_rate);
    patch_apply_end_sampled_ =
        Sampled(meta_.session_id + ":patch_apply_end", cfg_.patch_apply_end_sample_rate);
    file_access_sampled_ =
        Sampled(meta_.session_id + ":file_access_failure", cfg_.file_access_failure_sample_rate);
  }
}

SessionPtr NewSession(Config cfg, Metadata meta) {
  return std::make_shared<Session>(cfg, std::move(meta));
}

// Deterministic sampling: the same key and rate give the same answer in every process. The key's
// 32-bit FNV-1a hash is reduced to a fraction from 0 to 0.999999 and compared with the rate. At
// rate 0.25, remainders 0 to 249999 are sampled and 250000 is not.
bool Sampled(std::string_view key, double rate) {
  if (rate >= 1) return true;
  if (rate <= 0) return false;
  std::uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<double>(h % 1000000) / 1000000.0 < rate;
}

// Cancellation is tested before the pause text. With allow_paused false, as for patch applies, an
// error reading "Pause" gives "failed"; with true, as for the run end, it gives "paused".
std::string ResultFromError(const Error& err, bool allow_paused) {
  if (!err) return "success";
  if (IsCancel(err)) return "canceled";
  if (allow_paused && core::textx::AsciiLower(err.message()) == "pause") return "paused";
  return "failed";
}

// The first match wins, so the order matters: the hdiff and downloader errors are recognised by
// identity before the broader code ranges are tried. A pause counts as "canceled" here, although
// ResultFromError can name it "paused".
std::string ErrorKind(const Error& err) {
  namespace d = downloader;
  if (!err) return "";
  if (IsCancel(err) || core::textx::AsciiLower(err.message()) == "pause") return "canceled";
  if (errors::Is(err, hdiff::ErrApplyPatch)) return "patch_failed";
  if (errors::Is(err, hdiff::ErrBinaryNotFound)) return "binary_not_found";
  std::uint64_t code = app_state::GetErrorCode(err);
  if (errors::Is(err, hdiff::ErrFileNotExist) || code == api_errors::kCodeFileNotFound)
    return "file_not_exist";
  for (const Error* k : {&d::ErrDownloadTimeout, &d::ErrDNSResolveFailed, &d::ErrRequestFailed,
                         &d::ErrHTTPStatus, &d::ErrReadResponseFailed, &d::ErrConnectionReset,
                         &d::ErrResponseTooLarge, &d::ErrNotFound, &d::ErrForbidden}) {
    if (errors::Is(err, *k)) return "download_failed";
  }
  // An inclusive range over the code values, so it relies on the numeric order of the constants in
  // codes.h. File not found was already handled above, wherever its code lies.
  if (code >= api_errors::kCodeFileOpenFailed && code <= api_errors::kCodeMkdirFailed)
    return "file_access_failed";
  if (code == api_errors::kCodePermissionDenied) return "permission_denied";
  if (code == api_errors::kCodeDiskFull) return "disk_full";
  return "unknown";
}

// Masks file paths and trims the text so that messages differing only in a path come out alike.
// Windows paths go first, then Unix paths are sought in that result. For example, "open
// C:\a\b.txt: denied" becomes "open <path>: denied".
std::string ShortMessage(std::string_view text) {
  std::string s = std::string(core::textx::TrimSpace(text));
  // Windows-style paths: a letter, ":" and "\", up to ": " + space or the end.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (i + 2 < s.size() && std::isalpha(static_cast<unsigned char>(s[i])) && s[i + 1] == ':' &&
        s[i + 2] == '\\') {
      std::size_t j = i + 3;
      bool colon = false;
      for (; j < s.size(); ++j) {
        // A colon ends the path only when white space follows, so path text may contain spaces and
        // other colons.
        if (s[j] == ':' && j + 1 < s.size() && std::isspace(static_cast<unsigned char>(s[j + 1]))) {
          colon = true;
          break;
        }
      }
      if (colon) {
        out += "<path>: ";
        // Skips the colon and one white space character, which the replacement text already
        // supplies.
        i = j + 2;
      } else {
        out += "<path>";
        // Without a closing colon the end of the path is unknown, so the rest of the message is
        // masked too.
        i = s.size();
      }
      continue;
    }
    out += s[i++];
  }
  // Unix-style paths: "/" at the start or after white space or "(".
  std::string res;
  for (std::size_t i = 0; i < out.size();) {
    bool start = out[i] == '/' && (i == 0 || std::isspace(static_cast<unsigned char>(out[i - 1])) ||
                                   out[i - 1] == '(');
    auto stop = [](char c) {
      return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' ||
             c == '>';
    };
    // A lone "/" followed by white space or a quote is kept as text.
    if (start && i + 1 < out.size() && !stop(out[i + 1])) {
      std::size_t j = i + 1;
      while (j < out.size() && !stop(out[j])) ++j;
      // The path runs up to white space, a quote or an angle bracket, so a trailing colon goes
      // with it: "open /a/b: denied" becomes "open <path> denied".
      res += "<path>";
      i = j;
      continue;
    }
    res += out[i++];
  }
  // The limit counts bytes, so it can split a multi-byte character.
  if (res.size() > 500) res.resize(500);
  return res;
}

// An explicit extension wins over the name and loses at most one leading dot: ".PAK" gives "pak".
// Otherwise the text after the last dot is used, so "a.tar.GZ" gives "gz".
std::string FileExt(std::string_view name, std::string_view ext) {
  if (!ext.empty()) {
    if (ext.front() == '.') ext.remove_prefix(1);
    return core::textx::AsciiLower(ext);
  }
  std::size_t dot = name.rfind('.');
  std::size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory, so "dir.d/file" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return core::textx::AsciiLower(name.substr(dot + 1));
}

std::int64_t DurationMilliseconds(std::chrono::nanoseconds d) {
  // Whole milliseconds, rounded down: 1999999 ns gives 1. Negative spans, as from a clock set
  // back, give 0.
  return d.count() <= 0 ? 0 : d.count() / 1000000;
}

void RecordPatchApplyEnd(Session* s, const PatchApplyEnd& rec) {
  if (!s || !s->cfg().enabled) return;
  try {
    // The counters are raised before the sampling check, so the run end event carries full totals
    // even when this session uploads no patch events.
    s->patch_apply_end_total.fetch_add(1);
    std::string result = rec.result.empty() ? ResultFromError(rec.err, false) : rec.result;
    if (result == "success") s->patch_apply_success.fetch_add(1);
    // Cancelled applies count as failed; any other explicit result raises the total alone.
    if (result == "failed" || result == "canceled") s->patch_apply_failed.fetch_add(1);
    if (!s->patch_apply_end_sampled()) return;
    const auto max = static_cast<std::uint64_t>(s->cfg().patch_apply_end_max_per_run);
    std::uint64_t cur = s->patch_apply_end_reported.load();
    do {
      // Reserves one of the capped uploads. A failed exchange reloads cur, so the cap is checked
      // again against the new value and parallel applies cannot exceed it. With a cap of 2, two
      // calls pass and the third returns. The slot is taken before the upload and is not given
      // back if that fails.
      if (max > 0 && cur >= max) return;
    } while (!s->patch_apply_end_reported.compare_exchange_weak(cur, cur + 1));
    Fields f = BaseArgs(s->meta());
    f["file_name"] = rec.file_name;
    f["file_ext"] = FileExt(rec.file_name, rec.file_ext);
    f["old_file_bytes"] = rec.old_file_bytes;
    f["patch_file_bytes"] = rec.patch_file_bytes;
    f["output_file_bytes"] = rec.output_file_bytes;
    f["result"] = result;
    f["duration_ms"] = rec.duration_ms;
    f["apply_concurrency_limit"] = static_cast<std::int64_t>(rec.apply_concurrency_limit);
    if (rec.err) AddErrorArgs(f, rec.err);
    Upload("composerPatchApplyEnd", f);
  } catch (...) {
  }
}

void ReportRunEnd(Session* s, const RunEnd& r) {
  if (!s || !s->cfg().enabled || !s->run_end_sampled()) return;
  try {
    Fields f = BaseArgs(s->meta());
    // An explicit result from the caller takes precedence; the derived one may be "paused", which
    // is not possible for patch applies.
    f["result"] = r.result.empty() ? ResultFromError(r.err, true) : r.result;
    f["final_state"] = r.final_state;
    f["end_stage"] = r.end_stage;
    f["total_ms"] = r.total_ms;
    f["prepare_ms"] = r.prepare_ms;
    f["handler_prepare_ms"] = r.handler_prepare_ms;
    f["run_ms"] = r.run_ms;
    f["verify_processed_bytes"] = r.verify_processed_bytes;
    f["verify_total_bytes"] = r.verify_total_bytes;
    f["download_processed_bytes"] = r.download_processed_bytes;
    f["download_total_bytes"] = r.download_total_bytes;
    f["install_processed_bytes"] = r.install_processed_bytes;
    f["install_total_bytes"] = r.install_total_bytes;
    f["apply_concurrency_limit"] = static_cast<std::int64_t>(r.apply_concurrency_limit);
    f["verify_concurrency_limit"] = static_cast<std::int64_t>(r.verify_concurrency_limit);
    f["download_concurrency_limit"] = static_cast<std::int64_t>(r.download_concurrency_limit);
    f["cache_load_concurrency_limit"] = static_cast<std::int64_t>(r.cache_load_concurrency_limit);
    // The caller's count is used unless it is zero, in which case the session's own counter fills
    // in.
    f["patch_apply_success_count"] =
        FirstNonZero(r.patch_apply_success_count, s->patch_apply_success.load());
    f["patch_apply_failed_count"] =
        FirstNonZero(r.patch_apply_failed_count, s->patch_apply_failed.load());
    f["verify_file_count"] = r.verify_file_count;
    f["verify_missing_chunk_count"] = r.verify_missing_chunk_count;
    f["chunk_download_count"] = r.chunk_download_count;
    f["chunk_cache_hit_count"] = r.chunk_cache_hit_count;
    f["run_end_sample_rate"] = s->cfg().run_end_sample_rate;
    f["patch_apply_end_sample_rate"] = s->cfg().patch_apply_end_sample_rate;
    f["patch_apply_end_sampled"] = s->patch_apply_end_sampled();
    f["patch_apply_end_reported_count"] = s->patch_apply_end_reported.load();
    f["patch_apply_end_total_count"] = s->patch_apply_end_total.load();
    if (r.err) AddErrorArgs(f, r.err);
    Upload("composerRunEnd", f);
  } catch (...) {
  }
}

// Returns without waiting for the diagnosis. An outer task waits at most one second for an inner
// task that may be slow, then reports or gives up. Both hold shared pointers to the session and
// the hand-off, so either may outlive the caller and the other task.
void ReportFileAccessFailure(const SessionPtr& s, std::string_view stage, const Error& err) {
  if (!s || !err || !s->cfg().enabled || !s->file_access_sampled()) return;
  // Errors without file information are dropped before a slot or a task is used.
  if (!platform::filediag::ExtractErrorInfo(err).second) return;
  std::int32_t cur = s->file_access_diagnosing.load();
  do {
    // At most five diagnoses run at once per session; further failures are dropped, not queued.
    if (cur >= 5) return;
  } while (!s->file_access_diagnosing.compare_exchange_weak(cur, cur + 1));
  // Shared by the two tasks; its fields are read and written under mu.
  struct Handoff {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    platform::filediag::Diagnosis result;
    bool is_file = false;
    std::int64_t ms = 0;
  };
  auto h = std::make_shared<Handoff>();
  // Copied because the view may not outlive this call, while the task does.
  std::string stage_text(stage);
  tasks::Go("apm.file_access_failure", [s, h, err, stage_text] {
    tasks::Go("apm.diagnose", [s, h, err] {
      auto start = core::clock::Real().Now();
      platform::filediag::Diagnosis d;
      bool is_file = false;
      try {
        const int max = static_cast<int>(s->cfg().file_access_failure_max_owner_processes);
        if (max > 0) {
          d = DiagnoseFileError(err, max);
          is_file = d.has_file_error;
        } else {
          auto [info, ok] = platform::filediag::ExtractErrorInfo(err);
          // Assigns only the ErrorInfo base part of the diagnosis, leaving the process list empty.
          static_cast<platform::filediag::ErrorInfo&>(d) = info;
          d.lookup_status = "skipped";
          is_file = ok;
        }
      } catch (...) {
        // A failed diagnosis still sets ready below, so the waiting task ends at once instead of
        // using up its second.
        d = {};
        is_file = false;
      }
      {
        std::lock_guard lock(h->mu);
        h->result = std::move(d);
        h->is_file = is_file;
        h->ms = DurationMilliseconds(core::clock::Real().Now() - start);
        h->ready = true;
      }
      h->cv.notify_all();
      // The slot is freed when the diagnosis finishes, not when the waiter gives up, so stuck
      // lookups keep counting against the five.
      s->file_access_diagnosing.fetch_sub(1);
    });
    std::unique_lock lock(h->mu);
    // The predicate covers a result that was ready before the wait began. On timeout the event is
    // dropped and the late result is discarded with the hand-off.
    if (!h->cv.wait_for(lock, std::chrono::seconds(1), [&] { return h->ready; })) return;
    if (!h->is_file) return;
    try {
      const auto& d = h->result;
      Fields f = BaseArgs(s->meta());
      f["stage"] = stage_text;
      f["operation"] = d.operation;
      f["file_path"] = d.path;
      f["win32_error_code"] = static_cast<std::uint64_t>(d.win32_error_code);
      f["win32_error_text"] = d.win32_error_text;
      f["lookup_status"] = d.lookup_status;
      f["lookup_error"] = d.lookup_error;
      f["diagnose_ms"] = h->ms;
      f["owner_process_count"] = static_cast<std::uint64_t>(d.processes.size());
      // One object per process, sent as a list; the event's flat view keeps
      // the list's JSON text.
      json procs = json::array();
      for (const auto& p : d.processes) {
        procs.push_back(
            json{{"pid", p.pid},
                 {"process_name", p.process_name},
                 {"image_path_basename", p.image_path.substr(p.image_path.find_last_of("/\\") + 1)},
                 {"image_path", p.image_path},
                 {"application_type", p.application_type}});
      }
      f["owner_processes"] = DumpJSON(procs);
      f["sample_rate"] = s->cfg().file_access_failure_sample_rate;
      f["max_owner_processes"] = s->cfg().file_access_failure_max_owner_processes;
      AddErrorArgs(f, err);
      // Everything needed from the result has been copied by now, so the lock is not held during
      // the upload.
      lock.unlock();
      json args = ArgsJSON(f);
      // Replaces the JSON text under this key with the real list. It must follow the dump into f
      // above, because procs is moved from here.
      args["owner_processes"] = std::move(procs);
      UploadJSON("composerFileAccessFailure", f, DumpJSON(args));
    } catch (...) {
    }
  });
}

namespace testing {
// Replaces the diagnosis for the whole process; an empty function brings back the platform's.
void SetDiagnose(DiagnoseFunc fn) {
  std::lock_guard lock(g_diagnose_mu);
  g_diagnose = std::move(fn);
}
}  // namespace testing

// Returns a copy, or default metadata for a null session.
Metadata GetMetadata(const Session* s) { return s ? s->meta() : Metadata{}; }
void UpdateMetadata(Session* s, const std::function<void(Metadata&)>& fn) {
  // Edits the session's metadata in place; a null session means fn is not called.
  if (s) fn(s->mutable_meta());
}
std::uint64_t PatchApplyEndTotalCount(const Session* s) {
  return s ? s->patch_apply_end_total.load() : 0;
}
std::uint64_t PatchApplyEndReportedCount(const Session* s) {
  return s ? s->patch_apply_end_reported.load() : 0;
}
// Tells whether this session was drawn for patch events, not whether the cap still has room.
bool PatchApplyEndSampled(const Session* s) { return s && s->patch_apply_end_sampled(); }

}  // namespace lumora::composer::apm
