/*
 * Keeps a table of chunk ids per file name and the manifest they belong to, and mirrors both to
 * one state file. Lookups take mu_ shared and changes take it exclusively; a change raises
 * need_flush_, which a one-second task picks up to call Flush. SetManifest compares the held
 * manifest with a new one, drops the marks that no longer fit, cuts or removes data files and
 * saves at once. Load first, then set the manifest, then start the task; Close stops the task
 * before the last save.
 */
#include "composer/predownloader/state_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "composer/pb/download_cache.pb.h"
#include "composer/pb/manifest.pb.h"
#include "composer/safefs/safefs.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "core/tasks/ticker.h"
#include "schema/codec.h"

namespace lumora::composer::predownloader {
namespace {

// Made at each call, so that it logs at the global level of that moment.
logging::Logger Log() { return logging::Named("composer.predownloader"); }

// The last entry of a name wins, as in a lookup over the list.
const pb::File* FindFile(const pb::Manifest* m, const std::string& name) {
  if (m == nullptr) return nullptr;
  const pb::File* found = nullptr;
  for (const pb::File& f : m->files()) {
    if (f.file_name() == name) found = &f;
  }
  return found;
}

std::string DataName(const std::string& file_name) { return file_name + kDataSuffix; }

// The prefix of the temporary files of saves (see safefs::WriteAtomic).
constexpr std::string_view kTempPrefix = ".pre_download.lumora_state-";

}  // namespace

StateStore::StateStore(std::string dir)
    : dir_(std::move(dir)), state_path_(safefs::Join(dir_, kStateFileName)) {}

// Waits for the flush task, which holds a raw `this`. Nothing is saved here, so marks made since
// the last save reach the disk through Close.
StateStore::~StateStore() { StopWorker(); }

void StateStore::LoadFromDisk() {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  // Temporary files of saves that a crash interrupted are never renamed.
  safefs::RemoveTempFiles(dir_, kTempPrefix);
  std::ifstream in(state_path_, std::ios::binary);
  if (!in) {
    // No state file yet is the normal first start and stays silent.
    if (errno != ENOENT) {
      Log().Warnf("read cache state failed: {}",
                  errors::PathErrorFromErrno("open", state_path_, errno).message());
    }
    return;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  if (data.empty()) return;
  auto record = std::make_shared<pb::DownloadCache>();
  // Decoded into a separate record before the table is touched, so a bad file changes nothing in
  // memory.
  if (Error err = schema::DecodeBinary(data, record.get())) {
    Log().Warnf("unmarshal cache state failed: {}", err.message());
    return;
  }
  std::size_t files = 0, chunks = 0;
  std::string manifest_id;
  {
    std::unique_lock lock(mu_);
    if (record->has_manifest()) {
      // Shares ownership with the whole record while pointing at the manifest inside it, so the
      // manifest is not copied and the record lives as long as the pointer.
      manifest_ = manifest::ManifestPtr(record, record->mutable_manifest());
      manifest_id = manifest_->id();
    }
    for (const auto& f : record->files()) {
      // A file listed twice is merged into one set, and a file without chunk ids still gets an
      // entry.
      auto& ids = chunks_by_file_[f.file_name()];
      for (const std::string& id : f.chunk_ids()) ids.insert(id);
    }
    for (const auto& [name, ids] : chunks_by_file_) {
      if (!ids.empty()) ++files;
      chunks += ids.size();
    }
  }
  Log().Infof("predownload cache load: available_files={}, available_chunks={}, manifest_id={}",
              files, chunks, manifest_id);
}

void StateStore::StartFlushWorker() {
  std::lock_guard lock(worker_mu_);
  // A second call while the task runs does nothing, and after Close no task starts.
  if (worker_running_ || closed_.load()) return;
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  stop_worker_ = cancel;
  worker_running_ = true;
  core::tasks::Go("predl-flush", [this, ctx = ctx] {
    core::tasks::Every(ctx, std::chrono::seconds(1), [this] {
      if (closed_.load()) return;
      // The flag is cleared before the save. A mark that arrives during the save raises it again
      // and is written at the next tick; clearing it afterwards could lose that mark.
      if (need_flush_.exchange(false)) Flush();
    });
    std::lock_guard l(worker_mu_);
    worker_running_ = false;
    // Notified with the lock held, so StopWorker cannot return, and the store cannot be destroyed,
    // before this call is done.
    worker_cv_.notify_all();
  });
}

void StateStore::StopWorker() {
  std::unique_lock lock(worker_mu_);
  if (stop_worker_) stop_worker_();
  // The wait releases worker_mu_, which the task needs to report its end. Without a started task
  // it returns at once.
  worker_cv_.wait(lock, [&] { return !worker_running_; });
}

bool StateStore::HasFile(const std::string& file_name) const {
  std::shared_lock lock(mu_);
  // An entry whose set is empty counts too, for example after UnmarkChunk took its last id.
  return chunks_by_file_.count(file_name) != 0;
}

bool StateStore::HasChunk(const std::string& file_name, std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = chunks_by_file_.find(file_name);
  return it != chunks_by_file_.end() && it->second.count(std::string(id)) != 0;
}

bool StateStore::MarkChunk(const std::string& file_name, std::string_view id) {
  bool added = false;
  {
    std::unique_lock lock(mu_);
    added = chunks_by_file_[file_name].insert(std::string(id)).second;
  }
  // Raised after the insert, so a flush that sees the flag also finds the id.
  need_flush_.store(true);
  return added;
}

std::vector<std::string> StateStore::ListChunkIDs(const std::string& file_name) const {
  std::shared_lock lock(mu_);
  auto it = chunks_by_file_.find(file_name);
  if (it == chunks_by_file_.end()) return {};
  // The ids come from a hash set, so their order is unspecified.
  return {it->second.begin(), it->second.end()};
}

// The file's entry stays even when its last id goes. An unknown file changes nothing and asks for
// no save.
void StateStore::UnmarkChunk(const std::string& file_name, std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = chunks_by_file_.find(file_name);
  if (it == chunks_by_file_.end()) return;
  it->second.erase(std::string(id));
  need_flush_.store(true);
}

// Forgets the marks; the data file on disk is left alone.
void StateStore::UnmarkFile(const std::string& file_name) {
  {
    std::unique_lock lock(mu_);
    chunks_by_file_.erase(file_name);
  }
  need_flush_.store(true);
}

manifest::ManifestPtr StateStore::Manifest() const {
  std::shared_lock lock(mu_);
  // The caller shares ownership, so its manifest stays valid when SetManifest puts another in
  // place.
  return manifest_;
}

// Once a manifest is held, `m` must not be null, because its id is read.
void StateStore::SetManifest(manifest::ManifestPtr m) {
  std::vector<std::string> deleted, truncated, discards;
  std::size_t discarded = 0;
  {
    std::unique_lock lock(mu_);
    // With nothing to compare against, the marks are kept as they are and the save is left to the
    // flush task or Close.
    if (!manifest_) {
      manifest_ = std::move(m);
      need_flush_.store(true);
      return;
    }
    if (manifest_->id() == m->id()) return;
    // The names are copied because the loop erases entries, which would invalidate an iterator
    // over the table and the key it refers to.
    std::vector<std::string> names;
    for (const auto& [name, ids] : chunks_by_file_) names.push_back(name);
    for (const std::string& name : names) {
      auto& ids = chunks_by_file_[name];
      const pb::File* old_file = FindFile(manifest_.get(), name);
      const pb::File* new_file = FindFile(m.get(), name);
      const bool safe = safefs::IsSafeName(name);
      // Without the old chunk list no common prefix can be found, so no mark can be kept. The
      // entry itself stays, empty.
      if (old_file == nullptr) {
        discarded += ids.size();
        ids.clear();
        discards.push_back(fmt::format("discard all chunks for {} (no old meta)", name));
        continue;
      }
      if (new_file == nullptr || new_file->total_size() == 0 || !safe) {
        discarded += ids.size();
        chunks_by_file_.erase(name);
        if (safe) (void)safefs::Remove(dir_, DataName(name));
        deleted.push_back(name);
        continue;
      }
      if (old_file->file_sha256() == new_file->file_sha256()) continue;
      if (new_file->total_size() < old_file->total_size()) {
        auto fd = safefs::OpenFile(dir_, DataName(name), O_WRONLY, 0, false);
        // Marks without a data file are worthless. Other open errors fall through to the prefix
        // comparison with the file uncut.
        if (!fd && errors::ErrnoOf(fd.error()) == ENOENT) {
          discarded += ids.size();
          ids.clear();
          discards.push_back(fmt::format("discard all chunks for {} (cache file missing)", name));
          continue;
        }
        if (fd) {
          std::uint64_t sum = 0;
          // The new length is the sum of the compressed sizes: chunks of 100, 50 and 30 bytes give
          // 180.
          for (const pb::Chunk& c : new_file->chunks()) sum += c.compressed_size();
          int rc;
          do {
            rc = ::ftruncate(fd->get(), static_cast<off_t>(sum));
          } while (rc != 0 && errno == EINTR);
          (void)fd->Close();
          truncated.push_back(name);
        }
      }
      // Counts the leading chunks with equal ids. Old a,b,c,d against new a,b,x,d gives i = 2; if
      // a, c and d were present, a is kept and two are dropped. d goes although both lists have
      // it, since the comparison stops at the first difference.
      std::size_t i = 0;
      const int n = std::min(old_file->chunks_size(), new_file->chunks_size());
      while (static_cast<int>(i) < n && old_file->chunks(static_cast<int>(i)).id() ==
                                            new_file->chunks(static_cast<int>(i)).id()) {
        ++i;
      }
      if (i == 0) {
        discarded += ids.size();
        ids.clear();
        discards.push_back(fmt::format("discard all chunks for {} (kept_prefix=0)", name));
        continue;
      }
      std::unordered_set<std::string> keep;
      for (std::size_t k = 0; k < i; ++k) {
        const std::string& id = old_file->chunks(static_cast<int>(k)).id();
        if (ids.count(id) != 0) keep.insert(id);
      }
      // `keep` is a subset of `ids`, so this cannot wrap below zero.
      const std::size_t dropped = ids.size() - keep.size();
      if (dropped > 0) {
        discarded += dropped;
        discards.push_back(
            fmt::format("discard {} chunks for {} (kept_prefix={})", dropped, name, i));
      }
      ids = std::move(keep);
    }
    manifest_ = std::move(m);
    need_flush_.store(true);
  }
  // Called after the exclusive lock is released, since Flush locks mu_ itself and the mutex is not
  // recursive.
  Flush();
  std::size_t files = 0, chunks = 0;
  {
    std::shared_lock lock(mu_);
    files = chunks_by_file_.size();
    for (const auto& [name, ids] : chunks_by_file_) chunks += ids.size();
  }
  Log().Infof(
      "predownload update manifest: available_files={}, available_chunks={}, "
      "discarded_chunks={}, deleted_files={}, truncated_files={}",
      files, chunks, discarded, deleted.size(), truncated.size());
  for (const auto& n : deleted) Log().Debugf("predownload cache diff: delete file {}", n);
  for (const auto& n : truncated) Log().Debugf("predownload cache diff: truncate file {}", n);
  for (const auto& d : discards) Log().Debugf("predownload cache diff: {}", d);
}

void StateStore::Flush() {
  // Taken before the snapshot, not just before the write. Otherwise a slower save could put an
  // older snapshot over a newer one.
  std::lock_guard save(save_mu_);
  pb::DownloadCache record;
  {
    std::shared_lock lock(mu_);
    // Manifest and marks are copied under one lock, so they match each other, and encoding and
    // writing then run without blocking marks.
    if (manifest_) *record.mutable_manifest() = *manifest_;
    for (const auto& [name, ids] : chunks_by_file_) {
      auto* f = record.add_files();
      f->set_file_name(name);
      for (const std::string& id : ids) f->add_chunk_ids(id);
    }
  }
  if (!record.has_manifest() && record.files_size() == 0) {
    std::error_code ec;
    std::filesystem::remove(state_path_, ec);
    return;
  }
  const std::string data = schema::EncodeBinary(record);
  std::error_code ec;
  // An error here is not reported by itself; if the directory is missing, WriteAtomic fails to
  // open its temporary file and that is logged.
  std::filesystem::create_directories(dir_, ec);
  if (Error err = safefs::WriteAtomic(state_path_, data, kTempPrefix)) {
    Log().Errorf("write cache state err: {}", err.message());
  }
}

void StateStore::Close() {
  // Set before StopWorker takes worker_mu_: a concurrent StartFlushWorker either sees the flag and
  // starts nothing, or has its task stopped below.
  closed_.store(true);
  StopWorker();
  // Saves the marks made since the last tick; no task is running by now.
  Flush();
}

}  // namespace lumora::composer::predownloader
