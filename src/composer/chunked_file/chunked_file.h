// The install pipeline's handle on one file of a manifest: where it lives,
// which of its chunks are still missing, and the open file while it is read
// or written.
//
// A ChunkedFile copies the manifest entry it is given and puts the copy's
// chunk list in offset order; the missing set refers to that copy, so it lives
// as long as the ChunkedFile. `FileName` is the entry's name (".patch"
// appended for a patch file), `FullFileName` the directory joined with it.
//
// The name is checked (composer/safefs) before the file system is touched:
// an unsafe name fails every open with safefs::ErrUnsafeName. The file and its
// parent directories are reached without following links below the
// directory.
//
// Opening: a missing file is created (parents 0755, file 0666 before the
// umask) with size 0; an existing one longer than the entry's total size is
// cut to it ("truncate" path error on failure, retried on EINTR).
//
// UpdateMissingChunksFromFiles reads each chunk once (one reused buffer),
// checks its Adler-32 and feeds a SHA-256 over the same bytes; a file whose
// chunks all match but whose digest does not is wholly missing (WARN "file %s
// adler32 hash match but sha256 mismatch"). WriteChunks writes a whole file in
// one call when every chunk arrives at once (mode 0644, 0755 for an
// EXECUTABLE entry), else joins adjacent chunks into single positioned writes
// ("写入偏移量%d处的连续数据(大小:%d)失败: %w" on failure). Before its first
// write a file's whole size is reserved on the disk once (fallocate keeping
// the length, F_PREALLOCATE on macOS); where the file system cannot, the
// writes allocate as they go.
//
// SyncData is called before a file is recorded as finished, so that a power
// loss never leaves a file recorded as finished whose blocks are not on disk.
// While a run lasts, each write is also handed to its Writeback, so that the
// disk starts on the bytes before the flush asks for them.
//
// Threads: one stage uses a file at a time (the pipeline hands it on through
// its queues); the chunk writer's calls of the reading accessors may overlap a
// write, so the missing set is swapped under a small lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "composer/chunk_writer/chunk_writer.h"
#include "composer/chunked_file/writeback.h"
#include "composer/manifest/missing_chunks.h"
#include "composer/pb/forward.h"
#include "composer/safefs/safefs.h"
#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::composer::chunked_file {

// Adds to the verify progress's processed amount.
using AddProcessed = std::function<void(std::uint64_t)>;

class ChunkedFile : public chunk_writer::WriterFile {
 public:
  ChunkedFile(std::string dir, const pb::File& meta, bool is_patch = false,
              std::shared_ptr<ChunkedFile> original = nullptr);
  ~ChunkedFile() override;

  const pb::File& Meta() const { return *meta_; }
  std::vector<const pb::Chunk*> Chunks() const override;
  bool IsInstalled() const override;
  bool IsChunkInstalled(std::string_view id) const override;
  std::uint64_t ChunkInstallSize(std::string_view id) const override;
  std::shared_ptr<manifest::MissingChunks> MissingChunks() const;
  std::uint64_t TotalSize() const;
  std::string FileName() const override;
  std::string FullFileName() const;
  const std::shared_ptr<ChunkedFile>& OriginalFile() const { return original_; }
  bool IsPatch() const { return is_patch_; }
  // Size on disk when last opened (after any truncation).
  std::int64_t Size() const { return size_; }
  bool IsOpen() const { return static_cast<bool>(file_); }
  // The positioned writes of partial WriteChunks calls so far.
  std::uint64_t PositionedWrites() const { return positioned_writes_.load(); }

  void UpdateAllChunksIsMissing();
  void UpdateMissingChunksFromOldFileMeta(const pb::File* old);
  Error UpdateMissingChunksFromFiles(const Context& ctx, const AddProcessed& progress);
  Error WriteChunks(const std::vector<chunk_writer::ChunkContent>& contents) override;
  Error Close();
  // Flushes the file's data to the disk (fdatasync), through the open
  // descriptor or one opened for it; "fdatasync" path error on failure. Its
  // clean pages are then handed back to the system (Linux), so that an
  // install reuses a bounded set of page-cache pages.
  Error SyncData();

  // Opens the file with `flags` (O_RDONLY or O_RDWR) when none is open.
  Error OpenWithFlag(int flags);

  // Makes the file, empty (0666 before the umask), and its missing parents
  // when it does not exist yet; an existing file (or link) is left as it is.
  // An install makes its new files before their chunks arrive: the
  // directories then change only at the start, before the first file is
  // flushed (on some file systems a flush also writes the parent directory,
  // and a look-up of a name not yet made waits for that write), and every
  // later open finds the name. What it made is remembered for
  // RemoveUnwritten.
  Error Create();

  // After a run that ended early (failed, cancelled or paused), when no stage
  // uses the files any more: removes each file that Create made and no write
  // has reached since (still empty), then the directories those calls made
  // that are empty now, deepest first. So a run that wrote nothing leaves
  // the tree as it found it. Failures are ignored (the next run makes the
  // names again or finds them).
  static void RemoveUnwritten(const std::vector<std::shared_ptr<ChunkedFile>>& files);

  // The writeback each later write is handed to; null for none. The caller
  // keeps it alive until it sets another or no write can run any more.
  void SetWriteback(Writeback* writeback) { writeback_.store(writeback); }

 private:
  void SetMissing(std::shared_ptr<manifest::MissingChunks> m);
  // Reserves the file's whole size on the disk once (keeping its length).
  void Reserve(int fd);

  const std::string dir_;
  std::unique_ptr<pb::File> meta_;
  safefs::UniqueFd file_;
  std::int64_t size_ = 0;
  std::atomic<std::uint64_t> positioned_writes_{0};
  std::atomic<Writeback*> writeback_{nullptr};
  bool reserved_ = false;  // only WriteChunks, which never runs twice at once
  // What Create made: the file (made_) and its directories, deepest first.
  // Set before the stages hand the file on, read once they have ended.
  bool made_ = false;
  std::vector<std::string> made_dirs_;
  std::atomic<bool> written_{false};  // a write has reached the file
  const bool is_patch_;
  const std::shared_ptr<ChunkedFile> original_;
  std::unordered_map<std::string, std::vector<std::size_t>> chunk_to_indexes_;
  mutable std::mutex missing_mu_;
  std::shared_ptr<manifest::MissingChunks> missing_;  // guarded by missing_mu_
};

}  // namespace lumora::composer::chunked_file
