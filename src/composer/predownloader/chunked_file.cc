/*
 * Keeps the compressed chunks of one manifest file at precomputed places in a data file and tracks
 * which ids are present. The constructor lays out the spans once; WriteChunks and ReadChunk look
 * an id up there and take the shared descriptor from EnsureOpen, which opens lazily. A write that
 * completes the file also closes it, and a later read simply opens it again.
 */
#include "composer/predownloader/chunked_file.h"

#include <fcntl.h>

#include <algorithm>
#include <span>

#include "composer/metrics/metrics.h"
#include "composer/pb/manifest.pb.h"
#include "composer/predownloader/state_store.h"
#include "core/randx/randx.h"

namespace lumora::composer::predownloader {

ChunkedFile::ChunkedFile(std::string dir, const pb::File& meta)
    : dir_(std::move(dir)), meta_(std::make_unique<pb::File>(meta)) {
  std::uint64_t off = 0;
  for (const pb::Chunk& c : meta_->chunks()) {
    // With entries A (4 bytes), B (6), A (4) the spans start at 0, 4 and 10: A ends up as {10, 4}
    // with count 2 and 8 bytes, B as {4, 6}.
    offsets_[c.id()] = ChunkSpan{off, c.compressed_size()};
    IdEntries& e = entries_[c.id()];
    ++e.count;
    e.bytes += c.compressed_size();
    off += c.compressed_size();
  }
  // Distinct ids, not entries, because existing_ holds an id once: 2 in the example above.
  total_ = offsets_.size();
}

ChunkedFile::~ChunkedFile() = default;

std::string ChunkedFile::FileName() const { return meta_->file_name() + kDataSuffix; }
std::string ChunkedFile::FullFileName() const { return safefs::Join(dir_, FileName()); }

std::vector<const pb::Chunk*> ChunkedFile::Chunks() const {
  std::vector<const pb::Chunk*> out;
  for (const pb::Chunk& c : meta_->chunks()) out.push_back(&c);
  return out;
}

bool ChunkedFile::IsChunkInstalled(std::string_view id) const {
  return existing_.Has(std::string(id));
}
bool ChunkedFile::IsInstalled() const {
  return static_cast<std::size_t>(existing_.Len()) >= total_;
}
std::uint64_t ChunkedFile::ChunkInstallSize(std::string_view id) const {
  const std::string key(id);
  auto it = entries_.find(key);
  if (it == entries_.end() || existing_.Has(key)) return 0;
  return it->second.bytes;
}
std::size_t ChunkedFile::EntryCount(std::string_view id) const {
  auto it = entries_.find(std::string(id));
  return it == entries_.end() ? 0 : it->second.count;
}

Result<std::shared_ptr<const safefs::UniqueFd>> ChunkedFile::EnsureOpen() {
  std::lock_guard lock(open_mu_);
  if (!file_) {
    // O_CREAT applies to reads too, so a vanished data file comes back empty and the read fails as
    // short instead of the open failing.
    ASSIGN_OR_RETURN(safefs::UniqueFd fd,
                     safefs::OpenFile(dir_, FileName(), O_RDWR | O_CREAT, 0644, true));
    file_ = std::make_shared<const safefs::UniqueFd>(std::move(fd));
  }
  return file_;
}

Error ChunkedFile::WriteChunks(const std::vector<chunk_writer::ChunkContent>& contents) {
  struct SpanData {
    std::uint64_t off;
    std::string_view data;
  };
  std::vector<SpanData> spans;
  spans.reserve(contents.size());
  for (const auto& c : contents) {
    auto it = offsets_.find(c.id);
    if (it == offsets_.end())
      return errors::Newf("chunk {} not found", core::randx::Base64URL(c.id));
    if (c.content.size() != it->second.size) {
      return errors::Newf("chunk {} size mismatch: expect={} got={}", core::randx::Base64URL(c.id),
                          it->second.size, c.content.size());
    }
    spans.push_back(SpanData{it->second.off, c.content});
  }
  std::sort(spans.begin(), spans.end(),
            [](const SpanData& a, const SpanData& b) { return a.off < b.off; });
  ASSIGN_OR_RETURN(auto open, EnsureOpen());
  const int fd = open->get();
  // Adjacent spans go out as one positioned write, straight from the contents.
  std::size_t i = 0;
  while (i < spans.size()) {
    const std::uint64_t start = spans[i].off;
    std::uint64_t end = start;
    std::vector<std::string_view> run;
    // Spans at 4 (6 bytes) and 10 (4 bytes) become one write of 10 bytes at 4. A second content of
    // the same non-empty chunk has the same offset, not `end`, so it starts its own run.
    while (i < spans.size() && (run.empty() || spans[i].off == end)) {
      run.push_back(spans[i].data);
      end += spans[i].data.size();
      ++i;
    }
    if (Error err = safefs::PwriteAll(fd, std::move(run), start)) {
      return Error(std::make_shared<errors::PathError>("write", FullFileName(), err));
    }
  }
  // Reached only once every run is written: after a failed write no id of this batch is marked,
  // even if earlier runs did reach the file.
  for (const auto& c : contents) existing_.Add(c.id);
  if (IsInstalled()) Close();
  return nullptr;
}

Result<std::string> ChunkedFile::ReadChunk(std::string_view id) {
  auto it = offsets_.find(std::string(id));
  if (it == offsets_.end()) return Fail(errors::New("chunk not found"));
  ASSIGN_OR_RETURN(auto open, EnsureOpen());
  std::string buf(it->second.size, '\0');
  if (Error err = safefs::PreadAll(open->get(), buf.data(), buf.size(), it->second.off)) {
    return Fail(errors::Wrapf(err, "read chunk at {} failed", it->second.off));
  }
  metrics::AddDiskRead(buf.size());
  return buf;
}

void ChunkedFile::Close() {
  std::lock_guard lock(open_mu_);
  file_.reset();  // closed by its last user
}

}  // namespace lumora::composer::predownloader
