// The install engine's performance (APM) events for one run.
//
// `Config` is what the remote configuration gives (remote_config's
// APM_ComposerConfig). A `Session` lives for one run: it is created with the
// run's `Metadata`, decides once per event kind whether this run reports it
// (a hash of the session id against the sample rate, so a run's events are
// all kept or all dropped), and hands "composerRunEnd",
// "composerPatchApplyEnd" and "composerFileAccessFailure" events to telemetry
// (track::UploadAPMEvent), which queues them without waiting.
//
//   auto session = apm::NewSession(remote_config::APM_ComposerConfig(), meta);
//   apm::RecordPatchApplyEnd(session.get(), {...});
//   apm::ReportRunEnd(session.get(), {...});
//
// Every report takes a possibly null session and then does nothing; reports
// never fail (an unexpected failure inside is caught and dropped). At most 5
// file-failure diagnoses run at once, each waited for at most 1 s.
// Thread-safe: counters are atomic; the metadata is written only during set-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "platform/filediag/filediag.h"
#include "remote_config/remote_config/remote_config.h"

namespace lumora::composer::apm {

// What the remote configuration gives (remote_config::APM_ComposerConfig).
using Config = remote_config::ComposerAPMConfig;

struct Metadata {
  std::string session_id;
  std::uint64_t app_id = 0;
  std::uint64_t package_id = 0;
  std::string remote_task_id;
  std::string composer_action;
  std::string manifest_id, target_manifest_id, patch_manifest_id;
  bool has_patch_manifest = false;
  bool disable_patch = false;
  bool hpatchz_available = false;
  std::string install_disk;
};

struct PatchApplyEnd {
  std::string file_name, file_ext;
  std::uint64_t old_file_bytes = 0, patch_file_bytes = 0, output_file_bytes = 0;
  std::string result;
  std::int64_t duration_ms = 0;
  int apply_concurrency_limit = 0;
  Error err;
};

struct RunEnd {
  std::string result, final_state, end_stage;
  std::int64_t total_ms = 0, prepare_ms = 0, handler_prepare_ms = 0, run_ms = 0;
  std::uint64_t verify_processed_bytes = 0, verify_total_bytes = 0;
  std::uint64_t download_processed_bytes = 0, download_total_bytes = 0;
  std::uint64_t install_processed_bytes = 0, install_total_bytes = 0;
  int apply_concurrency_limit = 0, verify_concurrency_limit = 0;
  int download_concurrency_limit = 0, cache_load_concurrency_limit = 0;
  std::uint64_t patch_apply_success_count = 0, patch_apply_failed_count = 0;
  std::uint64_t verify_file_count = 0, verify_missing_chunk_count = 0;
  std::uint64_t chunk_download_count = 0, chunk_cache_hit_count = 0;
  Error err;
};

class Session {
 public:
  Session(Config cfg, Metadata meta);
  const Metadata& meta() const { return meta_; }
  Metadata& mutable_meta() { return meta_; }
  const Config& cfg() const { return cfg_; }
  bool run_end_sampled() const { return run_end_sampled_; }
  bool patch_apply_end_sampled() const { return patch_apply_end_sampled_; }
  bool file_access_sampled() const { return file_access_sampled_; }

  std::atomic<std::uint64_t> patch_apply_end_total{0};
  std::atomic<std::uint64_t> patch_apply_end_reported{0};
  std::atomic<std::uint64_t> patch_apply_success{0};
  std::atomic<std::uint64_t> patch_apply_failed{0};
  std::atomic<std::int32_t> file_access_diagnosing{0};

 private:
  Metadata meta_;
  Config cfg_;
  bool run_end_sampled_ = false;
  bool patch_apply_end_sampled_ = false;
  bool file_access_sampled_ = false;
};
using SessionPtr = std::shared_ptr<Session>;

SessionPtr NewSession(Config cfg, Metadata meta);
void RecordPatchApplyEnd(Session* s, const PatchApplyEnd& rec);
void ReportRunEnd(Session* s, const RunEnd& rec);
// Diagnoses in the background; returns at once.
void ReportFileAccessFailure(const SessionPtr& s, std::string_view stage, const Error& err);

Metadata GetMetadata(const Session* s);
void UpdateMetadata(Session* s, const std::function<void(Metadata&)>& fn);
std::uint64_t PatchApplyEndTotalCount(const Session* s);
std::uint64_t PatchApplyEndReportedCount(const Session* s);
bool PatchApplyEndSampled(const Session* s);

std::int64_t DurationMilliseconds(std::chrono::nanoseconds d);

// Building blocks, exposed for tests.
bool Sampled(std::string_view key, double rate);
std::string ResultFromError(const Error& err, bool allow_paused);
std::string ErrorKind(const Error& err);
std::string ShortMessage(std::string_view text);
std::string FileExt(std::string_view file_name, std::string_view file_ext);

namespace testing {
// Replaces the file-failure diagnosis (error, most owner processes) of every
// session; an empty function restores platform::filediag::Diagnose.
using DiagnoseFunc = std::function<platform::filediag::Diagnosis(const Error&, int)>;
void SetDiagnose(DiagnoseFunc fn);
}  // namespace testing

}  // namespace lumora::composer::apm
