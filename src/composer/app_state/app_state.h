// What the install engine knows about one game's installation between runs:
// installed, target and pre-download manifest ids, action and status, the last
// failure with its code and details, the live progress counters, and the
// finished files and chunks that let an interrupted run resume.
//
//   auto state = app_state::New(cache_dir + "/state.bin");
//   state->UpdateStatusToComposing("INSTALL", "m2");
//   state->AddFinishedChunk("a.pak", chunk_id);     // reaches the file within ~1 s
//   state->UpdateStatusToNormal();                  // written at once
//   state->Close();
//
// The file is the state as JSON (two-space indentation, keys in a fixed order,
// map keys ascending). Every write goes to a temporary file in the same
// directory, is flushed to the disk and renamed over "state.bin", so a crash
// at any moment leaves either the old or the new state, never a torn one.
// Loading removes the ".state-*.tmp" files that crashed saves left behind.
// A state that was PREPARING or COMPOSING when loaded becomes PAUSED. An
// unreadable or undecodable file gives the defaults (logged), never an error.
//
// GetErrorCode maps an error to the engine's numeric code (download errors
// 1001-1008, disk 2000-2006, patcher 2/3, else 1), by symbolic errno values.
//
// Thread-safe: one object is shared by the pipeline's tasks, the task API and
// the status reader. Fields are guarded by a read-write lock, the progress
// counts are atomics, writes are serialised; a write holds the lock only while
// it encodes the state, never through the disk I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace lumora::composer::app_state {

struct ErrorDetails {
  std::string system_error_source;
  std::uint32_t system_error_code = 0;
  std::string system_error_message;
  std::vector<std::string> owner_process_names;
  friend bool operator==(const ErrorDetails&, const ErrorDetails&) = default;
};

class Progress {
 public:
  void AddProcessed(std::uint64_t n) { processed_.fetch_add(n); }
  void AddTotal(std::uint64_t n) { total_.fetch_add(n); }
  std::uint64_t Processed() const { return processed_.load(); }
  std::uint64_t Total() const { return total_.load(); }
  void Set(std::uint64_t processed, std::uint64_t total) {
    processed_.store(processed);
    total_.store(total);
  }
  void Reset() { Set(0, 0); }
  bool IsDone() const { return Processed() == Total(); }
  double Percentage() const {
    return static_cast<double>(Processed()) / static_cast<double>(Total());
  }
  std::shared_ptr<Progress> Clone() const;
  std::string String() const;

 private:
  std::atomic<std::uint64_t> processed_{0};
  std::atomic<std::uint64_t> total_{0};
};
using ProgressPtr = std::shared_ptr<Progress>;

struct ComposingProgress {
  ProgressPtr verify, download, install;
  ComposingProgress Clone() const;
  void Fix();
  void Reset();
  bool IsDone() const;
  bool IsInstallStarted() const;
  std::string String() const;
};

// "%d B", or two decimals with KB, MB, GB, TB.
std::string FormatSize(std::uint64_t n);

// The engine's own codes for the patch applier's failures, beside the codes of
// core/api_errors/codes.h that GetErrorCode gives the other errors.
inline constexpr std::uint64_t kCodeApplyPatchFailed = 2;  // ErrApplyPatch, ErrCreatePatch
inline constexpr std::uint64_t kCodePatcherNotFound = 3;   // ErrBinaryNotFound

std::uint64_t GetErrorCode(const Error& err);
std::optional<ErrorDetails> NewErrorDetails(const Error& err);

struct ErrorState {
  std::uint64_t code = 0;
  std::string message;
  std::optional<ErrorDetails> details;
};

class ProgressSaver {
 public:
  virtual ~ProgressSaver() = default;
  virtual void AddFinishedChunk(const std::string& file, std::string_view chunk_id) = 0;
  virtual void AddFinishedFile(const std::string& file) = 0;
  virtual bool IsChunkFinished(const std::string& file, std::string_view chunk_id) const = 0;
  virtual bool IsFileFinished(const std::string& file) const = 0;
};

class State : public ProgressSaver {
 public:
  virtual ~State() = default;
  virtual std::string GetAction() const = 0;
  virtual std::string GetStatus() const = 0;
  virtual std::string GetManifestID() const = 0;
  virtual std::string GetTargetManifestID() const = 0;
  virtual std::string GetDownloadManifestID() const = 0;
  virtual std::uint64_t GetErrorCode() const = 0;
  virtual std::string GetErrorMessage() const = 0;
  virtual ErrorState GetError() const = 0;
  virtual ComposingProgress GetComposingProgress() const = 0;
  virtual ProgressPtr GetPreparingProgress() const = 0;
  virtual bool IsRunning() const = 0;

  virtual void InitStatusToNormal(const std::string& manifest_id) = 0;
  virtual void UpdateStatusToPreparing(bool keep_finished) = 0;
  virtual void UpdateStatusToComposing(const std::string& action,
                                       const std::string& manifest_id) = 0;
  virtual void UpdateStatusToPaused() = 0;
  virtual void UpdateStatusToFailed(const Error& err) = 0;
  virtual void UpdateStatusToNormal() = 0;
  virtual void UpdateStatusToDownloaded() = 0;
  virtual void ResetAction() = 0;

  virtual std::string String() const = 0;
  virtual Result<std::string> Output() const = 0;
  virtual void Close() = 0;
  virtual Error CloseWithError() = 0;
  // Writes now (what the writer task does once a second when needed).
  virtual Error Flush() = 0;
};

std::unique_ptr<State> New(const std::string& path);

}  // namespace lumora::composer::app_state
