// A pre-download data file: one per manifest file, holding that file's chunks
// as downloaded (still sealed) at fixed places. Entry k's span starts at the
// sum of the compressed sizes of entries 0..k-1 and is compressed_size long;
// an id at several entries keeps the span of its last entry. The file is
// "<file_name>.lumora_data" in the cache directory, reached through safefs
// (the name is checked; no link below the cache directory is followed).
//
// It is the chunk writer's file kind during a pre-download (WriteChunks joins
// adjacent spans into one positioned write) and the reader of single chunks
// during an install (ReadChunk, one positioned read of exactly the span).
//
// The size reported to the writer (ChunkInstallSize) is what the chunk adds to
// the pre-download's progress, whose total counts every entry: for an id not
// yet present, the compressed sizes of all entries that carry it; for an id
// already present, 0. So an id that occurs at several entries moves the
// progress by all of them once, however often its content arrives.
//
// Errors: "chunk %s not found", "chunk %s size mismatch: expect=%d got=%d"
// (id in unpadded URL-safe Base64) leave the file untouched; "chunk not
// found"; "read chunk at %d failed: %w" (a short read included).
//
// Threads: reads may run at the same time (positioned reads); opening happens
// once under a mutex; the writer never writes one file from two tasks. Close
// may run while a read is in flight: the descriptor is released when its last
// user is done, so a read never lands on a reused descriptor number.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "composer/chunk_writer/chunk_writer.h"
#include "composer/pb/forward.h"
#include "composer/safefs/safefs.h"
#include "composer/set/set.h"
#include "core/errors/error.h"

namespace lumora::composer::predownloader {

struct ChunkSpan {
  std::uint64_t off = 0;
  std::uint64_t size = 0;
};

class ChunkedFile : public chunk_writer::WriterFile {
 public:
  ChunkedFile(std::string dir, const pb::File& meta);
  ~ChunkedFile() override;

  const pb::File& Meta() const { return *meta_; }
  std::string FileName() const override;
  std::string FullFileName() const;
  std::vector<const pb::Chunk*> Chunks() const override;
  bool IsChunkInstalled(std::string_view id) const override;
  bool IsInstalled() const override;
  std::uint64_t ChunkInstallSize(std::string_view id) const override;
  // How many entries of the file carry the id (0 for an unknown id).
  std::size_t EntryCount(std::string_view id) const;
  Error WriteChunks(const std::vector<chunk_writer::ChunkContent>& contents) override;

  Result<std::string> ReadChunk(std::string_view id);
  void AddExisting(const std::string& id) { existing_.Add(id); }
  void Close();

 private:
  struct IdEntries {
    std::size_t count = 0;
    std::uint64_t bytes = 0;  // compressed sizes of the entries, summed
  };
  Result<std::shared_ptr<const safefs::UniqueFd>> EnsureOpen();

  const std::string dir_;
  std::unique_ptr<pb::File> meta_;
  std::unordered_map<std::string, ChunkSpan> offsets_;
  std::unordered_map<std::string, IdEntries> entries_;  // fixed
  set::Set<std::string> existing_;
  std::size_t total_ = 0;
  std::mutex open_mu_;
  std::shared_ptr<const safefs::UniqueFd> file_;  // guarded by open_mu_
};

}  // namespace lumora::composer::predownloader
