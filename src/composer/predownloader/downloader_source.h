// The pre-downloader's chunk source over the engine's content downloader: each
// chunk is one DownloadChunk call (the downloader's retries and id check
// included), without a progress receiver, so a pre-download's progress moves
// as chunks are written, not as bytes arrive. The downloader must outlive the
// source. Any thread; calls may overlap.
#pragma once

#include "composer/downloader/downloader.h"
#include "composer/predownloader/predownloader.h"

namespace lumora::composer::predownloader {

class DownloaderSource : public ChunkSource {
 public:
  explicit DownloaderSource(downloader::Downloader& dl) : dl_(dl) {}
  Result<std::string> FetchChunk(const Context& ctx, const pb::File& file,
                                 const pb::Chunk& chunk) override;

 private:
  downloader::Downloader& dl_;
};

}  // namespace lumora::composer::predownloader
