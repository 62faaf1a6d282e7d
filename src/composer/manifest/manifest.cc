#include "composer/manifest/manifest.h"

#include <google/protobuf/arena.h>
#include <libdeflate.h>

#include <algorithm>

#include "composer/manifest/internal/manifest_key.h"
#include "composer/pb/manifest.pb.h"
#include "composer/zseal/zseal.h"
#include "schema/codec.h"

namespace lumora::composer::manifest {
namespace {

// A manifest of many files and chunks is many small records: one arena holds
// them all, in blocks that grow to this size.
constexpr std::size_t kMaxArenaBlock = 4 * 1024 * 1024;

struct ArenaManifest {
  explicit ArenaManifest(const google::protobuf::ArenaOptions& options) : arena(options) {}
  google::protobuf::Arena arena;
  pb::Manifest* record = nullptr;
};

}  // namespace

const Result<std::shared_ptr<const zseal::ZSeal>>& ManifestCodec() {
  static const Result<std::shared_ptr<const zseal::ZSeal>> codec =
      zseal::ZSeal::New(internal::ManifestKey());
  return codec;
}

Result<ManifestPtr> DecodeManifest(std::string_view plain) {
  google::protobuf::ArenaOptions options;
  // The records take about as much room as their encoding; start near that.
  // Block sizes stay multiples of 8: the arena keeps 8-byte records at a
  // block's end.
  options.start_block_size =
      (std::clamp<std::size_t>(plain.size(), 1024, kMaxArenaBlock) + 7) & ~std::size_t{7};
  options.max_block_size = kMaxArenaBlock;
  auto holder = std::make_shared<ArenaManifest>(options);
  holder->record = google::protobuf::Arena::CreateMessage<pb::Manifest>(&holder->arena);
  RETURN_IF_ERROR(schema::DecodeBinary(plain, holder->record));
  return ManifestPtr(holder, holder->record);
}

Result<ManifestPtr> FromBytes(const zseal::ZSeal& codec, std::string_view served) {
  zseal::Buffer plain;
  RETURN_IF_ERROR(codec.Uncompress(served, &plain));
  return DecodeManifest(plain.view());
}

Result<ManifestPtr> FromBytes(std::string_view served) {
  const auto& codec = ManifestCodec();
  if (!codec) return Fail(codec.error());
  return FromBytes(**codec, served);
}

std::uint32_t Adler32(std::string_view data) {
  return libdeflate_adler32(1, data.data(), data.size());
}

std::string Adler32Bytes(std::string_view data) {
  const std::uint32_t sum = Adler32(data);
  return {static_cast<char>(sum >> 24), static_cast<char>(sum >> 16), static_cast<char>(sum >> 8),
          static_cast<char>(sum)};
}

bool ChunkHashMatches(std::string_view expected, std::string_view data) {
  if (expected.size() != 4) return false;
  const auto* e = reinterpret_cast<const unsigned char*>(expected.data());
  const std::uint32_t want = std::uint32_t{e[0]} << 24 | std::uint32_t{e[1]} << 16 |
                             std::uint32_t{e[2]} << 8 | std::uint32_t{e[3]};
  return want == Adler32(data);
}

Error VerifyChunkHash(std::string_view expected, std::string_view data) {
  return ChunkHashMatches(expected, data) ? nullptr : ErrChunkHashMismatch;
}

}  // namespace lumora::composer::manifest
