/*
 * Turns plain bytes into served content in one pipeline: cut into chunks, seal each chunk, write
 * new envelopes to disk, and record ids, offsets and sizes in a manifest message. The message is
 * totalled and sealed only after its last file has been added, since the totals are sums over the
 * finished entries. A set of chunk ids and a `Built` record live for one build call and carry
 * deduplication and the distinct-chunk counts from file to file. The random tree writer and the
 * digest helpers involve no sealing and share just the plain file reading and writing.
 */
#include "testing/composer_fixture/composer_fixture.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "composer/pb/manifest.pb.h"
#include "composer/zseal/zseal.h"
#include "core/digest/digest.h"
#include "core/randx/randx.h"

namespace lumora::composer_fixture {
namespace {

namespace fs = std::filesystem;
namespace zseal = composer::zseal;

using core::digest::Sha256;
using core::digest::Sha256Hex;

Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(errors::New("cannot read " + path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Error WriteAll(const std::string& path, std::string_view data) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  // Tested after close(), so a failed open, write or final flush all show up here. A parent
  // directory that could not be made shows up too, because the open then fails.
  if (!out) return errors::New("cannot write " + path);
  return nullptr;
}

// Seals `data` cut into chunks into `file`, writing the envelopes.
Error AddChunks(const zseal::ZSeal& seal, const std::string& serve_root, std::string_view data,
                std::uint64_t chunk_size, pb::File* file, std::set<std::string>* seen,
                Built* built) {
  // Offsets count plain bytes. 150000 bytes cut at 65536 give offsets 0, 65536 and 131072, the
  // last chunk holding 18928 bytes. Empty data adds no chunk. `chunk_size` must be above zero, or
  // the offset would not advance.
  for (std::uint64_t off = 0; off < data.size(); off += chunk_size) {
    std::string_view plain = data.substr(off, chunk_size);
    auto env = seal.Compress(plain);
    if (!env) return env.error();
    // The id covers the sealed envelope, while the Adler-32 below covers the plain bytes; swapping
    // them would break the naming of chunk files.
    std::string id = Sha256(env->view());
    pb::Chunk* c = file->add_chunks();
    c->set_id(id);
    c->set_chunk_adler32(manifest::Adler32Bytes(plain));
    c->set_offset(off);
    c->set_compressed_size(env->size());
    c->set_uncompressed_size(plain.size());
    // insert() reports true just for the first sight of an id in this build. A repeated chunk
    // still gets its own manifest entry above, but is neither written nor counted again.
    if (seen->insert(id).second) {
      built->chunk_bytes += env->size();
      built->chunk_count++;
      RETURN_IF_ERROR(WriteAll(ChunkPath(serve_root, id), env->view()));
    }
  }
  return nullptr;
}

// The codec comes from the manifest module and takes no key from Options, so changing the content
// key leaves the sealing of manifests as it is.
Error WriteManifest(const std::string& path, const pb::Manifest& m) {
  const auto& codec = manifest::ManifestCodec();
  if (!codec) return codec.error();
  auto env = (*codec)->Compress(m.SerializeAsString());
  if (!env) return env.error();
  return WriteAll(path, env->view());
}

// Sums over entries, so a shared chunk counts once per use, unlike in Built. Two equal one-chunk
// files give total_chunks 2 but chunk_count 1. Directory entries count towards total_files.
void FillTotals(pb::Manifest* m) {
  std::uint64_t plain = 0, sealed = 0, chunks = 0;
  for (const auto& f : m->files()) {
    plain += f.total_size();
    for (const auto& c : f.chunks()) sealed += c.compressed_size();
    chunks += static_cast<std::uint64_t>(f.chunks_size());
  }
  m->set_total_uncompressed_size(plain);
  m->set_total_compressed_size(sealed);
  m->set_total_files(static_cast<std::uint64_t>(m->files_size()));
  m->set_total_chunks(chunks);
}

}  // namespace

// Base64url keeps the id within one path segment, so the same text works as file name and as URL
// path.
std::string ChunkPath(const std::string& serve_root, const std::string& chunk_id) {
  return serve_root + "/chunk/" + core::randx::Base64URL(chunk_id);
}

// Writes the message as given: totals are not recomputed and no chunk is touched. A file already
// stored under that id is replaced.
Error WriteManifestFile(const std::string& serve_root, const pb::Manifest& m) {
  return WriteManifest(serve_root + "/manifest/" + m.id(), m);
}

Result<Built> BuildManifest(const std::string& tree, const std::string& serve_root,
                            const std::string& id, const Options& options) {
  auto seal = zseal::ZSeal::New(options.key);
  if (!seal) return tl::unexpected(seal.error());
  auto m = std::make_shared<pb::Manifest>();
  m->set_id(id);
  m->set_app_id(options.app_id);
  // A constant rather than the clock, so that building the same tree twice gives the same manifest
  // message.
  m->set_creation_time(1);
  Built built;
  built.id = id;
  std::set<std::string> seen;
  std::vector<fs::path> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return tl::unexpected(errors::New("cannot walk " + tree + ": " + ec.message()));
  // Directory iteration has no defined order; sorting makes the entry order repeatable. A
  // directory also comes before its contents, as a path sorts ahead of its own extensions.
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    // symlink_status looks at the link itself. With status() a link would pass for its target and
    // be listed.
    auto st = fs::symlink_status(p);
    if (fs::is_symlink(st)) continue;
    pb::File* f = m->add_files();
    f->set_file_name(fs::relative(p, tree).generic_string());
    if (fs::is_directory(st)) {
      f->set_flags(pb::DIRECTORY);
      continue;
    }
    auto data = ReadAll(p.string());
    if (!data) return tl::unexpected(data.error());
    f->set_total_size(data->size());
    f->set_file_sha256(Sha256(*data));
    if ((fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none) {
      f->set_flags(pb::EXECUTABLE);
    }
    // `seen` and `built` are passed on from file to file, so equal chunks in different files share
    // one envelope.
    RETURN_IF_ERROR(AddChunks(**seal, serve_root, *data, options.chunk_size, f, &seen, &built));
  }
  FillTotals(m.get());
  RETURN_IF_ERROR(WriteManifest(serve_root + "/manifest/" + id, *m));
  built.manifest = m;
  return built;
}

// The map iterates in name order, so no sort is needed. Size and SHA-256 of an entry describe the
// patch bytes, not the target file they lead to. The set of seen chunks starts empty, so an
// envelope already in the serve root from another build is written and counted again.
Result<Built> BuildPatchManifest(const std::string& serve_root, const std::string& source_id,
                                 const std::string& target_id,
                                 const std::map<std::string, std::string>& patches,
                                 const Options& options) {
  auto seal = zseal::ZSeal::New(options.key);
  if (!seal) return tl::unexpected(seal.error());
  auto m = std::make_shared<pb::Manifest>();
  m->set_id(source_id + "_" + target_id);
  m->set_app_id(options.app_id);
  Built built;
  built.id = m->id();
  std::set<std::string> seen;
  for (const auto& [name, bytes] : patches) {
    pb::File* f = m->add_files();
    f->set_file_name(name);
    f->set_total_size(bytes.size());
    f->set_file_sha256(Sha256(bytes));
    RETURN_IF_ERROR(AddChunks(**seal, serve_root, bytes, options.chunk_size, f, &seen, &built));
  }
  FillTotals(m.get());
  RETURN_IF_ERROR(WriteManifest(serve_root + "/patch_manifest/" + source_id + "_" + target_id, *m));
  built.manifest = m;
  return built;
}

// One seeded generator feeds every choice, so the order of the draws is part of the result: an
// added or removed draw changes everything after it. The text/random choice goes through a
// standard distribution, whose algorithm may differ between standard libraries.
Result<std::uint64_t> WriteRandomTree(const std::string& dir, const TreeSpec& spec) {
  std::mt19937_64 rng(spec.seed);
  std::uint64_t total = 0;
  std::vector<std::string> dirs = {""};
  for (int i = 0; i < spec.dirs; ++i) {
    // The parent is drawn from the directories made so far, "" being the root. d0 therefore lands
    // in the root, and d1 becomes "d1/" or "d0/d1/".
    dirs.push_back(dirs[rng() % dirs.size()] + "d" + std::to_string(i) + "/");
  }
  std::error_code ec;
  for (const auto& d : dirs) fs::create_directories(dir + "/" + d, ec);
  for (int i = 0; i < spec.files; ++i) {
    std::uint64_t span = spec.max_size > spec.min_size ? spec.max_size - spec.min_size : 0;
    // The +1 makes max_size itself reachable: limits 10 and 12 give span 2 and sizes 10 to 12.
    // With max_size at or below min_size the size is min_size and no number is drawn.
    std::uint64_t size = spec.min_size + (span ? rng() % (span + 1) : 0);
    std::string data(size, '\0');
    bool text = std::uniform_real_distribution<double>(0, 1)(rng) < spec.text_share;
    if (text) {
      std::string line = "line of file " + std::to_string(i) + " with some words\n";
      for (std::uint64_t k = 0; k < size; ++k) data[k] = line[k % line.size()];
      // Breaks the strict repetition with a random letter at 0, 997, 1994 and so on, leaving the
      // text highly compressible.
      for (std::uint64_t k = 0; k < size; k += 997) data[k] = static_cast<char>('a' + rng() % 26);
    } else {
      for (std::uint64_t k = 0; k < size; k += 8) {
        std::uint64_t v = rng();
        // The last word is clipped to what is left: 20 bytes are filled as 8, 8 and 4.
        std::memcpy(&data[k], &v, std::min<std::uint64_t>(8, size - k));
      }
    }
    std::string path = dir + "/" + dirs[rng() % dirs.size()] + "f" + std::to_string(i) + ".bin";
    RETURN_IF_ERROR(WriteAll(path, data));
    total += size;
  }
  return total;
}

Result<std::string> FileSha256Hex(const std::string& path) {
  auto data = ReadAll(path);
  if (!data) return tl::unexpected(data.error());
  return Sha256Hex(*data);
}

Result<std::string> TreeDigest(const std::string& dir, const std::vector<std::string>& ignore) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).generic_string();
    std::string top = rel.substr(0, rel.find('/'));
    // The iterator still descends into an ignored directory, but its contents are dropped as well,
    // since the comparison uses the first path component: "a/b/c" is tested as "a".
    if (std::find(ignore.begin(), ignore.end(), top) != ignore.end()) continue;
    entries.push_back(it->path());
  }
  if (ec) return tl::unexpected(errors::New("cannot walk " + dir + ": " + ec.message()));
  std::sort(entries.begin(), entries.end());
  std::string acc;
  for (const auto& p : entries) {
    auto st = fs::symlink_status(p);
    // Names relative to `dir` let copies at different places compare equal. Permissions and times
    // are not included, so a changed executable bit leaves the digest as it is.
    acc += fs::relative(p, dir).generic_string();
    if (fs::is_symlink(st)) {
      // A link counts by its target text; what it points to is not read.
      acc += "|L|" + fs::read_symlink(p).string();
    } else if (fs::is_directory(st)) {
      acc += "|D";
    } else {
      auto data = ReadAll(p.string());
      if (!data) return tl::unexpected(data.error());
      acc += "|F|" + Sha256(*data);
    }
    acc += "\n";
  }
  return Sha256Hex(acc);
}

}  // namespace lumora::composer_fixture
