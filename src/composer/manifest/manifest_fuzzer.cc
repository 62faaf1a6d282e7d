// libFuzzer target for the manifest decoder: any plain bytes must decode or
// fail cleanly, and the missing-chunk sets of every decoded file must keep
// their invariants.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "composer/manifest/manifest.h"
#include "composer/manifest/missing_chunks.h"
#include "composer/pb/manifest.pb.h"

namespace m = lumora::composer::manifest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  lumora::Result<m::ManifestPtr> decoded = m::DecodeManifest(input);
  if (!decoded) return 0;
  for (const auto& file : (*decoded)->files()) {
    auto all = m::FileMissingChunks(file, nullptr);
    if (all->Len() > static_cast<std::size_t>(file.chunks_size())) __builtin_trap();
    if (all->Slice().size() != all->Len() || all->IDs().size() != all->Len()) __builtin_trap();
    std::uint64_t install = 0;
    for (const auto& id : all->IDs()) {
      if (!all->Exists(id) || all->Get(id) == nullptr) __builtin_trap();
      install += all->ChunkInstallSize(id);
    }
    if (install != all->InstallSize()) __builtin_trap();
    if (!m::FileMissingChunks(file, &file)->IsEmpty()) __builtin_trap();
    for (const auto& chunk : file.chunks()) {
      (void)m::VerifyChunkHash(chunk.chunk_adler32(), chunk.id());
      all->Del(chunk.id());
    }
    if (!all->IsEmpty()) __builtin_trap();
  }
  return 0;
}
