/*
 * Wraps a manifest file and one of its chunks in a task and hands it to the content downloader,
 * whose result goes back to the caller unchanged.
 */
#include "composer/predownloader/downloader_source.h"

#include "composer/pb/manifest.pb.h"

namespace lumora::composer::predownloader {
namespace {

// The downloader's view of one chunk; lives for one synchronous call.
class Task : public downloader::ChunkTask {
 public:
  Task(const pb::File& file, const pb::Chunk& chunk) : file_(file), chunk_(chunk) {}
  std::string ChunkID() const override { return chunk_.id(); }
  std::uint64_t CompressedSize() const override { return chunk_.compressed_size(); }
  const pb::File* File() const override { return &file_; }

 private:
  // Borrowed, not copied: both messages must stay alive until DownloadChunk returns.
  const pb::File& file_;
  const pb::Chunk& chunk_;
};

}  // namespace

Result<std::string> DownloaderSource::FetchChunk(const Context& ctx, const pb::File& file,
                                                 const pb::Chunk& chunk) {
  return dl_.DownloadChunk(ctx, Task(file, chunk), nullptr);
}

}  // namespace lumora::composer::predownloader
