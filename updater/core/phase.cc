/*
 * Builds the two phases that carry data and maps a phase to its progress, title and log name. Each
 * mapping is its own switch over the kind, so a new kind needs a case in all three. Only copying
 * computes its progress from a payload; the other kinds have fixed values.
 */
#include "updater/core/phase.h"

#include <algorithm>

namespace lumora::updater {

UpdaterPhase UpdaterPhase::Copying(std::int64_t processed_bytes, std::int64_t total_bytes) {
  UpdaterPhase phase(Kind::kCopying);
  phase.processed_bytes_ = processed_bytes;
  phase.total_bytes_ = total_bytes;
  return phase;
}

UpdaterPhase UpdaterPhase::Failed(std::string message) {
  UpdaterPhase phase(Kind::kFailed);
  phase.message_ = std::move(message);
  return phase;
}

double UpdaterPhase::ProgressValue() const {
  switch (kind_) {
    case Kind::kPreparing: return 0.1;
    case Kind::kMounting: return 0.3;
    case Kind::kCopying: {
      // An unknown or empty total gives the start of the copying range and keeps the division
      // below away from zero.
      if (total_bytes_ <= 0) return 0.4;
      const double ratio =
          static_cast<double>(processed_bytes_) / static_cast<double>(total_bytes_);
      // A negative byte count must not pull the bar below 0.4.
      if (ratio <= 0) return 0.4;
      // 50 of 100 bytes gives 0.4 + 0.2 * 0.5 = 0.5; 250 of 100 is capped at 0.6, still below the
      // 0.8 of replacing.
      return 0.4 + 0.2 * std::min(ratio, 1.0);
    }
    case Kind::kReplacing: return 0.8;
    case Kind::kLaunching: return 0.9;
    case Kind::kCompleted:
    case Kind::kFailed: return 1.0;
  }
  // Reached only when the kind holds none of the listed values.
  return 0;
}

const char* UpdaterPhase::Title() const {
  switch (kind_) {
    case Kind::kPreparing: return "正在准备更新";
    case Kind::kMounting: return "正在挂载磁盘映像";
    case Kind::kCopying: return "正在复制新版本";
    case Kind::kReplacing: return "正在替换旧版本";
    case Kind::kLaunching: return "正在启动新版本";
    case Kind::kCompleted: return "更新完成";
    case Kind::kFailed: return "更新失败";
  }
  return "";
}

std::string UpdaterPhase::DebugString() const {
  switch (kind_) {
    case Kind::kPreparing: return "preparing";
    case Kind::kMounting: return "mounting";
    case Kind::kCopying:
      return "copying(" + std::to_string(processed_bytes_) + "/" + std::to_string(total_bytes_) +
             ")";
    case Kind::kReplacing: return "replacing";
    case Kind::kLaunching: return "launching";
    case Kind::kCompleted: return "completed";
    case Kind::kFailed: return "failed(" + message_ + ")";
  }
  return "";
}

}  // namespace lumora::updater
