// The pre-download cache's state: which chunk ids of which manifest files are
// present in the cache directory, and for which target manifest the cache was
// built. Kept in memory and saved to "pre_download.lumora_state" (one
// DownloadCache record, protobuf binary) in the cache directory.
//
// LoadFromDisk reads the file (a missing, empty, unreadable or undecodable
// file leaves the store empty, with a warning for the last two); SetManifest
// reconciles the present chunks with a new target manifest (same id: nothing;
// otherwise per file: same SHA-256 keeps all, a shrunk file's data file is cut,
// and the common prefix of chunk ids is kept, the rest discarded); flush saves
// (a store with neither manifest nor files removes the file). The flush task
// (StartFlushWorker) saves at most once a second while marks change and ends
// with Close, which saves once more. A save replaces the file atomically
// (safefs::WriteAtomic: a unique temporary file, flushed to the disk, renamed
// over the state file); LoadFromDisk first removes the temporary files that
// interrupted saves left behind.
//
// Data files are "<file_name>.lumora_data" in the cache directory; names go
// through safefs before they are joined, so a name that would leave the cache
// directory is never removed or cut (its entry is dropped).
//
// Threads: marks from any task (read-write lock around the table; no lock is
// held over disk I/O except the save, which is serialised by its own mutex).
// SetManifest and LoadFromDisk before the flush task starts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "composer/manifest/manifest.h"
#include "core/context/context.h"

namespace lumora::composer::predownloader {

inline constexpr const char* kStateFileName = "pre_download.lumora_state";
inline constexpr const char* kDataSuffix = ".lumora_data";

class StateStore {
 public:
  explicit StateStore(std::string dir);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  void LoadFromDisk();
  void StartFlushWorker();
  bool HasFile(const std::string& file_name) const;
  bool HasChunk(const std::string& file_name, std::string_view id) const;
  // True when the id was not listed for the file before.
  bool MarkChunk(const std::string& file_name, std::string_view id);
  std::vector<std::string> ListChunkIDs(const std::string& file_name) const;
  void UnmarkChunk(const std::string& file_name, std::string_view id);
  void UnmarkFile(const std::string& file_name);
  void SetManifest(manifest::ManifestPtr m);
  void Flush();
  void Close();

  manifest::ManifestPtr Manifest() const;
  const std::string& StatePath() const { return state_path_; }

 private:
  void StopWorker();

  const std::string dir_;
  const std::string state_path_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unordered_set<std::string>> chunks_by_file_;  // mu_
  manifest::ManifestPtr manifest_;                                                   // mu_
  std::atomic<bool> need_flush_{false};
  std::atomic<bool> closed_{false};
  std::mutex save_mu_;  // saves never overlap

  std::mutex worker_mu_;
  std::condition_variable worker_cv_;
  bool worker_running_ = false;      // guarded by worker_mu_
  context::CancelFunc stop_worker_;  // guarded by worker_mu_
};

}  // namespace lumora::composer::predownloader
