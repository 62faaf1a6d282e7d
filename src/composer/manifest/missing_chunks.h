// The chunks that one file still lacks, and the sizes that progress is built
// from.
//
// A MissingChunks holds one entry per distinct chunk id: the chunk record and
// how many times the id was added (a file that repeats the same content needs
// the chunk's plain data at each place). When an id is added again, the entry
// keeps the occurrence with the lowest offset (a later one at an equal or lower
// offset replaces the held one). A chunk is downloaded once however often the
// file repeats it, and written once per repeat:
//   DownloadSize = sum of compressed_size over the distinct chunks,
//   InstallSize  = sum of uncompressed_size x repeat count.
// ChunkDownloadSize and ChunkInstallSize give one chunk's share of those
// totals, so that per-chunk figures add up to them.
//
// Ownership: the set refers to the chunk records it is given and never changes
// them. They belong to a manifest (manifest.h), which must outlive the set;
// Get and Slice hand out the same pointers. Ids are the chunk records' `id`
// bytes, used as text keys.
//
// Threads: a set is shared by the tasks of one pipeline run. Every method takes
// the set's read-write lock (the core RwLock, which lets a waiting writer in
// before new readers), Add and Del exclusively, the others shared; no method
// calls out while holding it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "composer/pb/forward.h"
#include "core/safemap/rw_lock.h"

namespace lumora::composer::manifest {

class MissingChunks {
 public:
  MissingChunks() = default;
  MissingChunks(const MissingChunks&) = delete;
  MissingChunks& operator=(const MissingChunks&) = delete;

  // For each chunk in order: its id's count grows by 1, and the entry becomes
  // this chunk when the id has none or the held chunk's offset is greater than
  // or equal to this chunk's.
  void Add(const pb::Chunk& chunk);
  void Add(std::span<const pb::Chunk* const> chunks);
  // Every chunk of the file, in file order, under one hold of the lock.
  void AddFileChunks(const pb::File& file);

  // Removes the id with all its repeats; an unknown id is ignored.
  void Del(std::string_view id);

  bool Exists(std::string_view id) const;
  // The held chunk, or null when the id is not in the set.
  const pb::Chunk* Get(std::string_view id) const;
  // The number of distinct ids.
  std::size_t Len() const;
  bool IsEmpty() const;

  // The held chunks by ascending offset (equal offsets in no defined order).
  std::vector<const pb::Chunk*> Slice() const;
  // Their ids, in the order of Slice.
  std::vector<std::string> IDs() const;

  std::uint64_t InstallSize() const;
  std::uint64_t DownloadSize() const;
  // uncompressed_size x count; 0 for an id not in the set.
  std::uint64_t ChunkInstallSize(std::string_view id) const;
  // compressed_size, once; 0 for an id not in the set.
  std::uint64_t ChunkDownloadSize(std::string_view id) const;

 private:
  struct Entry {
    const pb::Chunk* chunk;
    std::int64_t repeat;  // at least 1
  };

  void AddLocked(const pb::Chunk& chunk);
  std::vector<const pb::Chunk*> SliceLocked() const;

  mutable core::safemap::RwLock mu_;  // favours a waiting writer
  // Keyed by a view of the held chunk's own id bytes. One table carries both
  // the chunk and its count, so the two always cover the same ids.
  std::unordered_map<std::string_view, Entry> chunks_;  // guarded by mu_
};

// Which chunks of a file must be fetched, given its entry in the target
// manifest and, when there is one, its entry in the installed version's:
//   - no old entry: every chunk, in file order;
//   - equal file_sha256 (same bytes; two empty digests count as equal): none;
//   - otherwise the chunk at each position i for which the old entry has no
//     chunk at i, or one with another chunk_adler32 or offset (ids are not
//     compared).
// The result refers to `file`'s chunk records.
std::unique_ptr<MissingChunks> FileMissingChunks(const pb::File& file, const pb::File* old);

}  // namespace lumora::composer::manifest
