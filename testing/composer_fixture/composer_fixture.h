// Fixture builder for install-engine tests: turns a directory tree into what
// the content server serves, laid out so that testing/content_server can serve
// it as it is:
//
//   <serve root>/manifest/<id>              the manifest, sealed under the manifest key
//   <serve root>/patch_manifest/<a>_<b>     a patch manifest, sealed the same way
//   <serve root>/chunk/<base64url id>       every chunk envelope, sealed under the content key
//
// Files are cut into chunks of `chunk_size` bytes (the last one shorter); each
// chunk is sealed with composer/zseal under the content key and named by the
// SHA-256 of its envelope, so equal plain chunks share one chunk file.
// Directories and empty files become entries without chunks; symbolic links
// are not followed and not listed.
//
//   auto built = composer_fixture::BuildManifest(tree, root, "m1", {.key = key});
//   built->chunk_bytes   // bytes of every distinct chunk envelope
//
// Also: WriteRandomTree (a reproducible tree of files with mixed, partly
// compressible content) and TreeDigest (a digest of a tree's names, kinds and
// bytes, for byte-identical comparisons).
//
// Errors: file-system errors as PathError; sealing errors unchanged. Not
// thread-safe for one serve root; separate roots may be built at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "composer/manifest/manifest.h"
#include "core/errors/error.h"

namespace lumora::composer_fixture {

namespace manifest = composer::manifest;
namespace pb = composer::pb;

// A 32-byte content key for tests.
inline constexpr const char* kTestKey = "0123456789abcdef0123456789abcdef";

struct Options {
  std::string key = kTestKey;
  std::uint64_t chunk_size = 64 * 1024;
  std::uint64_t app_id = 1;
};

struct Built {
  manifest::ManifestPtr manifest;
  std::string id;
  // Sum of the envelope sizes of the distinct chunks and their number.
  std::uint64_t chunk_bytes = 0;
  std::uint64_t chunk_count = 0;
};

// Builds the manifest `id` of the tree at `tree` into `serve_root`.
Result<Built> BuildManifest(const std::string& tree, const std::string& serve_root,
                            const std::string& id, const Options& options = {});

// Writes the patch manifest from `source_id` to `target_id`: one entry per
// target file name, whose chunks are the given patch file bytes.
Result<Built> BuildPatchManifest(const std::string& serve_root, const std::string& source_id,
                                 const std::string& target_id,
                                 const std::map<std::string, std::string>& patches,
                                 const Options& options = {});

// Seals and writes a (possibly altered) manifest as <serve root>/manifest/<its id>.
Error WriteManifestFile(const std::string& serve_root, const pb::Manifest& m);

// The path of a chunk's envelope below the serve root.
std::string ChunkPath(const std::string& serve_root, const std::string& chunk_id);

struct TreeSpec {
  std::uint64_t seed = 1;
  int files = 20;
  std::uint64_t min_size = 0;
  std::uint64_t max_size = 256 * 1024;
  int dirs = 4;
  // Share of files whose content is repetitive text (compressible).
  double text_share = 0.5;
};
// Writes a reproducible tree below `dir` (made when missing). Returns the
// total bytes written.
Result<std::uint64_t> WriteRandomTree(const std::string& dir, const TreeSpec& spec);

// SHA-256 (hex) over the sorted list of entries below `dir`: for each, its
// relative name, its kind and, for a regular file, its bytes. Names listed in
// `ignore` (relative, top level) are left out.
Result<std::string> TreeDigest(const std::string& dir, const std::vector<std::string>& ignore = {});

// SHA-256 (hex) of one file's bytes.
Result<std::string> FileSha256Hex(const std::string& path);

}  // namespace lumora::composer_fixture
