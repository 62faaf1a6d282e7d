// The stages an update goes through (`UpdaterPhase`): the install sequence
// reports them as it goes, the preview mode of the command line picks one,
// and the window turns the current one into its title, progress bar and
// status line.
//
// A phase is a value: a kind and, for `copying`, the processed and total
// byte counts, for `failed`, the message shown to the user. Two phases are
// equal when their kinds and payloads are equal. Plain value type; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace lumora::updater {

class UpdaterPhase {
 public:
  enum class Kind { kPreparing, kMounting, kCopying, kReplacing, kLaunching, kCompleted, kFailed };

  static UpdaterPhase Preparing() { return UpdaterPhase(Kind::kPreparing); }
  static UpdaterPhase Mounting() { return UpdaterPhase(Kind::kMounting); }
  static UpdaterPhase Copying(std::int64_t processed_bytes, std::int64_t total_bytes);
  static UpdaterPhase Replacing() { return UpdaterPhase(Kind::kReplacing); }
  static UpdaterPhase Launching() { return UpdaterPhase(Kind::kLaunching); }
  static UpdaterPhase Completed() { return UpdaterPhase(Kind::kCompleted); }
  static UpdaterPhase Failed(std::string message);

  Kind kind() const { return kind_; }
  std::int64_t processed_bytes() const { return processed_bytes_; }
  std::int64_t total_bytes() const { return total_bytes_; }
  // The message of `failed`; empty for the other kinds.
  const std::string& message() const { return message_; }

  // The progress fraction, 0.0 to 1.0: 0.1, 0.3, 0.4-0.6 for copying, 0.8,
  // 0.9, and 1.0 for completed and failed.
  double ProgressValue() const;
  // The window title of the phase ("正在准备更新", ..., "更新失败").
  const char* Title() const;
  // A short name for logs and test output ("preparing", "failed(<message>)").
  std::string DebugString() const;

  friend bool operator==(const UpdaterPhase&, const UpdaterPhase&) = default;

 private:
  explicit UpdaterPhase(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::int64_t processed_bytes_ = 0;
  std::int64_t total_bytes_ = 0;
  std::string message_;
};

}  // namespace lumora::updater
