/*
 * Keeps the set of chunks still to be fetched, one entry per chunk id with a count of its
 * occurrences, and works out which chunks of a file differ from an older version. The entries hold
 * pointers to the chunk records, and their keys view the ids inside those records, so the manifest
 * must outlive the set. Changes take the mutex exclusively and queries share it. The methods
 * ending in Locked expect the caller to hold it already.
 */
#include "composer/manifest/missing_chunks.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "composer/pb/manifest.pb.h"

namespace lumora::composer::manifest {

void MissingChunks::AddLocked(const pb::Chunk& chunk) {
  auto [it, inserted] = chunks_.try_emplace(std::string_view(chunk.id()), Entry{&chunk, 1});
  if (inserted) return;
  ++it->second.repeat;
  // The entry keeps the occurrence with the lowest offset, and a later one replaces it on a tie.
  // Adding one id at offsets 20, 10 and 30 leaves the chunk at 10 with a repeat of 3.
  if (it->second.chunk == &chunk || it->second.chunk->offset() < chunk.offset()) return;
  // The new occurrence is held from now on; its key must view its own bytes.
  auto node = chunks_.extract(it);
  node.key() = chunk.id();
  node.mapped().chunk = &chunk;
  chunks_.insert(std::move(node));
}

void MissingChunks::Add(const pb::Chunk& chunk) {
  std::unique_lock lock(mu_);
  AddLocked(chunk);
}

void MissingChunks::Add(std::span<const pb::Chunk* const> chunks) {
  std::unique_lock lock(mu_);
  for (const pb::Chunk* chunk : chunks) AddLocked(*chunk);
}

void MissingChunks::AddFileChunks(const pb::File& file) {
  std::unique_lock lock(mu_);
  // This is an upper bound, since repeated ids share an entry.
  chunks_.reserve(chunks_.size() + static_cast<std::size_t>(file.chunks_size()));
  for (const pb::Chunk& chunk : file.chunks()) AddLocked(chunk);
}

void MissingChunks::Del(std::string_view id) {
  std::unique_lock lock(mu_);
  // Removes the entry whatever its repeat count, as one download serves all occurrences.
  chunks_.erase(id);
}

bool MissingChunks::Exists(std::string_view id) const {
  std::shared_lock lock(mu_);
  return chunks_.contains(id);
}

const pb::Chunk* MissingChunks::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = chunks_.find(id);
  return it == chunks_.end() ? nullptr : it->second.chunk;
}

std::size_t MissingChunks::Len() const {
  std::shared_lock lock(mu_);
  return chunks_.size();
}

bool MissingChunks::IsEmpty() const { return Len() == 0; }

std::vector<const pb::Chunk*> MissingChunks::SliceLocked() const {
  std::vector<const pb::Chunk*> out;
  out.reserve(chunks_.size());
  for (const auto& [id, entry] : chunks_) out.push_back(entry.chunk);
  // The map does not iterate in offset order. Chunks with equal offsets come out in no particular
  // order.
  std::sort(out.begin(), out.end(),
            [](const pb::Chunk* a, const pb::Chunk* b) { return a->offset() < b->offset(); });
  return out;
}

std::vector<const pb::Chunk*> MissingChunks::Slice() const {
  std::shared_lock lock(mu_);
  return SliceLocked();
}

std::vector<std::string> MissingChunks::IDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  // Calls SliceLocked because Slice would lock the mutex a second time on this thread.
  const std::vector<const pb::Chunk*> chunks = SliceLocked();
  ids.reserve(chunks.size());
  for (const pb::Chunk* chunk : chunks) ids.push_back(chunk->id());
  return ids;
}

std::uint64_t MissingChunks::InstallSize() const {
  std::shared_lock lock(mu_);
  std::uint64_t total = 0;
  for (const auto& [id, entry] : chunks_) {
    // A chunk of 1 MiB that occurs 3 times takes 3 MiB installed, while DownloadSize counts its
    // compressed size once.
    total += entry.chunk->uncompressed_size() * static_cast<std::uint64_t>(entry.repeat);
  }
  return total;
}

std::uint64_t MissingChunks::DownloadSize() const {
  std::shared_lock lock(mu_);
  std::uint64_t total = 0;
  for (const auto& [id, entry] : chunks_) total += entry.chunk->compressed_size();
  return total;
}

std::uint64_t MissingChunks::ChunkInstallSize(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = chunks_.find(id);
  if (it == chunks_.end()) return 0;
  return it->second.chunk->uncompressed_size() * static_cast<std::uint64_t>(it->second.repeat);
}

std::uint64_t MissingChunks::ChunkDownloadSize(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = chunks_.find(id);
  return it == chunks_.end() ? 0 : it->second.chunk->compressed_size();
}

std::unique_ptr<MissingChunks> FileMissingChunks(const pb::File& file, const pb::File* old) {
  auto missing = std::make_unique<MissingChunks>();
  if (old == nullptr) {
    missing->AddFileChunks(file);
    return missing;
  }
  // Equal file hashes mean nothing is missing, so the chunk lists are not compared.
  if (file.file_sha256() == old->file_sha256()) return missing;
  std::vector<const pb::Chunk*> changed;
  for (int i = 0; i < file.chunks_size(); ++i) {
    const pb::Chunk& chunk = file.chunks(i);
    // Chunks are compared by index, not looked up by id. If the old file has 2 chunks and the new
    // one 3, the third is always missing, and extra old chunks are ignored.
    if (i >= old->chunks_size() || old->chunks(i).chunk_adler32() != chunk.chunk_adler32() ||
        old->chunks(i).offset() != chunk.offset()) {
      changed.push_back(&chunk);
    }
  }
  missing->Add(changed);
  return missing;
}

}  // namespace lumora::composer::manifest
