/*
 * Verifies one manifest file on disk against its chunk list and writes the chunks that are
 * missing. Verification and partial writes both open the file through OpenWithFlag, which keeps a
 * descriptor that is already open, while a batch that fills the whole file opens and truncates it
 * separately. The missing set links the two sides: verification builds a new one and swaps it in,
 * and WriteChunks takes ids out of it and closes the file once it is empty. Create and
 * RemoveUnwritten form a pair around a run, with written_ telling which created files must stay.
 */
#include "composer/chunked_file/chunked_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "composer/manifest/manifest.h"
#include "composer/metrics/metrics.h"
#include "composer/pb/manifest.pb.h"
#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"

namespace lumora::composer::chunked_file {
namespace {

// Made at each call, so that it logs at the global level of that moment.
logging::Logger Log() { return logging::Named("composer.chunked_file"); }

bool IsExecutable(const pb::File& f) { return (f.flags() & pb::EXECUTABLE) != 0; }

}  // namespace

ChunkedFile::ChunkedFile(std::string dir, const pb::File& meta, bool is_patch,
                         std::shared_ptr<ChunkedFile> original)
    : dir_(std::move(dir)),
      meta_(std::make_unique<pb::File>(meta)),
      is_patch_(is_patch),
      original_(std::move(original)) {
  auto* chunks = meta_->mutable_chunks();
  // Sorting comes before the index map and the missing set are built, because the map stores
  // positions in the sorted list. Verification also needs this order for its read windows and its
  // running digest.
  std::stable_sort(chunks->begin(), chunks->end(),
                   [](const pb::Chunk& a, const pb::Chunk& b) { return a.offset() < b.offset(); });
  for (int i = 0; i < chunks->size(); ++i) {
    // One id may stand at several places. With 16-byte chunks A, B, A, the id of A maps to indexes
    // 0 and 2, so content received once is written at offsets 0 and 32.
    chunk_to_indexes_[chunks->Get(i).id()].push_back(static_cast<std::size_t>(i));
  }
  UpdateAllChunksIsMissing();
}

ChunkedFile::~ChunkedFile() = default;

// The pointers lead into meta_, so they must not be used after this object is gone.
std::vector<const pb::Chunk*> ChunkedFile::Chunks() const {
  std::vector<const pb::Chunk*> out;
  out.reserve(static_cast<std::size_t>(meta_->chunks_size()));
  for (const pb::Chunk& c : meta_->chunks()) out.push_back(&c);
  return out;
}

// Returns a shared reference, so a caller keeps its set alive even if SetMissing swaps in another.
// The lock covers the pointer, not the contents of the set.
std::shared_ptr<manifest::MissingChunks> ChunkedFile::MissingChunks() const {
  std::lock_guard lock(missing_mu_);
  return missing_;
}

void ChunkedFile::SetMissing(std::shared_ptr<manifest::MissingChunks> m) {
  std::lock_guard lock(missing_mu_);
  missing_ = std::move(m);
}

bool ChunkedFile::IsInstalled() const { return MissingChunks()->IsEmpty(); }
bool ChunkedFile::IsChunkInstalled(std::string_view id) const {
  return !MissingChunks()->Exists(id);
}
std::uint64_t ChunkedFile::ChunkInstallSize(std::string_view id) const {
  return MissingChunks()->ChunkInstallSize(id);
}
std::uint64_t ChunkedFile::TotalSize() const { return meta_->total_size(); }

std::string ChunkedFile::FileName() const {
  return is_patch_ ? meta_->file_name() + ".patch" : meta_->file_name();
}
std::string ChunkedFile::FullFileName() const { return safefs::Join(dir_, FileName()); }

void ChunkedFile::UpdateAllChunksIsMissing() {
  auto m = std::make_shared<manifest::MissingChunks>();
  m->AddFileChunks(*meta_);
  SetMissing(std::move(m));
}

// A null old entry leaves nothing to compare with, so every chunk counts as missing.
void ChunkedFile::UpdateMissingChunksFromOldFileMeta(const pb::File* old) {
  if (old == nullptr) {
    UpdateAllChunksIsMissing();
    return;
  }
  SetMissing(std::shared_ptr<manifest::MissingChunks>(manifest::FileMissingChunks(*meta_, old)));
}

Error ChunkedFile::OpenWithFlag(int flags) {
  // The flags of the first open stay in force until the file is closed; a later call with other
  // flags does not reopen it, and size_ is not refreshed either.
  if (file_) return nullptr;
  const std::string name = FileName();
  auto st = safefs::Lstat(dir_, name);
  if (!st) {
    if (errors::ErrnoOf(st.error()) != ENOENT) return st.error();
    // Only a name that does not exist leads here, so O_TRUNC is not applied after some other
    // lookup error. The new file is opened for reading and writing whatever `flags` says.
    ASSIGN_OR_RETURN(file_, safefs::OpenFile(dir_, name, O_RDWR | O_CREAT | O_TRUNC, 0666, true));
    size_ = 0;
    return nullptr;
  }
  size_ = static_cast<std::int64_t>(st->st_size);
  ASSIGN_OR_RETURN(safefs::UniqueFd fd, safefs::OpenFile(dir_, name, flags, 0666, false));
  const auto total = static_cast<std::int64_t>(meta_->total_size());
  if (size_ > total) {
    // Cut through the descriptor opened without following links.
    safefs::UniqueFd wfd;
    int target = fd.get();
    // ftruncate needs a writable descriptor, so a read-only open gets a second one just for the
    // cut. A 160-byte file whose entry says 150 ends up with 150 bytes.
    if ((flags & O_ACCMODE) == O_RDONLY) {
      ASSIGN_OR_RETURN(wfd, safefs::OpenFile(dir_, name, O_WRONLY, 0666, false));
      target = wfd.get();
    }
    int rc;
    do {
      rc = ::ftruncate(target, static_cast<off_t>(total));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errors::PathErrorFromErrno("truncate", FullFileName(), errno);
    size_ = total;
  }
  // Stored only after the cut has succeeded, so a failed truncation leaves the object without an
  // open file.
  file_ = std::move(fd);
  return nullptr;
}

Error ChunkedFile::Create() {
  const std::string name = FileName();
  // Checked before the walk below looks up any part of the name.
  RETURN_IF_ERROR(safefs::CheckName(name));
  // The parents that are missing now are the ones this call makes.
  std::vector<std::string> dirs;
  // For "a/b/new.bin" this tries "a/b", then "a", which gives the deepest-first order of
  // made_dirs_. It stops at the first parent that exists, since the ones above it must exist too.
  for (std::size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0;
       slash = name.rfind('/', slash - 1)) {
    const std::string parent = name.substr(0, slash);
    auto st = safefs::Lstat(dir_, parent);
    if (st || errors::ErrnoOf(st.error()) != ENOENT) break;
    dirs.push_back(parent);
  }
  // O_EXCL separates a file made here from one that was already there. EEXIST counts as success
  // but leaves made_ alone, so RemoveUnwritten does not claim the existing file.
  auto fd = safefs::OpenFile(dir_, name, O_WRONLY | O_CREAT | O_EXCL, 0666, true);
  if (!fd) return errors::ErrnoOf(fd.error()) == EEXIST ? nullptr : fd.error();
  made_ = true;
  made_dirs_ = std::move(dirs);
  return fd->Close();
}

void ChunkedFile::RemoveUnwritten(const std::vector<std::shared_ptr<ChunkedFile>>& files) {
  std::vector<std::pair<const std::string*, std::string>> dirs;  // root, name
  for (const auto& f : files) {
    if (!f || !f->made_ || f->written_.load()) continue;
    // Cleared at once, so a second call passes over this file.
    f->made_ = false;
    (void)f->file_.Close();
    auto st = safefs::Lstat(f->dir_, f->FileName());
    // Looked up again just before removal: a name that now holds data, or is not a regular file,
    // stays.
    if (st && S_ISREG(st->st_mode) && st->st_size == 0) {
      (void)safefs::Remove(f->dir_, f->FileName());
    }
    for (std::string& d : f->made_dirs_) dirs.emplace_back(&f->dir_, std::move(d));
    f->made_dirs_.clear();
  }
  // Longest name first, so a directory's own subdirectories go before it.
  std::sort(dirs.begin(), dirs.end(),
            [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  // "new/deep" goes before "new". A directory that still holds a written file is not empty and
  // stays, and so do its parents.
  for (const auto& [root, name] : dirs) (void)safefs::RemoveEmptyDir(*root, name);
}

// The new missing set is installed only when the pass completes; cancellation or a read error
// leaves the previous set in place. The scope guard closes the file on each return path after the
// open.
Error ChunkedFile::UpdateMissingChunksFromFiles(const Context& ctx, const AddProcessed& progress) {
  RETURN_IF_ERROR(OpenWithFlag(O_RDONLY));
  core::scopex::ScopeExit closer{[this] { (void)file_.Close(); }};
  if (size_ == 0) {
    UpdateAllChunksIsMissing();
    if (progress) progress(meta_->total_size());
    return nullptr;
  }
  auto missing = std::make_shared<manifest::MissingChunks>();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  // The file is read in windows of up to kVerifyReadSize bytes (or one chunk
  // when it is larger) that hold whole chunks (chunks are in offset order),
  // not one read per chunk; small enough that the bytes are still in the
  // cache when they are checked. The window's memory is not cleared first:
  // every byte used is read.
  constexpr std::uint64_t kVerifyReadSize = 1 * 1024 * 1024;
  const auto file_size = static_cast<std::uint64_t>(size_);
  std::unique_ptr<char[]> buf;
  std::uint64_t buf_cap = 0;
  std::uint64_t win_off = 0;
  std::uint64_t win_len = 0;  // bytes of the file at win_off held in buf
  bool any_missing = false;
  for (const pb::Chunk& c : meta_->chunks()) {
    if (ctx.Done()) return ctx.Cause();
    // Reported before the chunk is checked, so missing and damaged chunks count towards progress
    // as well.
    if (progress) progress(c.uncompressed_size());
    // A chunk reaching past the end of the file is missing without being read. Its bytes are also
    // left out of the digest, which any_missing accounts for below.
    if (c.offset() + c.uncompressed_size() > file_size) {
      missing->Add(c);
      any_missing = true;
      continue;
    }
    // Reads again only when the chunk is not wholly in the window. With chunks of 300,001 bytes,
    // the first 1,048,576-byte window holds three; the fourth would end at 1,200,004, so the next
    // read starts at 900,003.
    if (c.offset() < win_off || c.offset() + c.uncompressed_size() > win_off + win_len) {
      // The chunk is known to fit in the file, so neither operand of the max goes past the size
      // seen at open. Near the end the window shrinks to the bytes that remain.
      const std::uint64_t len = std::max<std::uint64_t>(
          c.uncompressed_size(), std::min(kVerifyReadSize, file_size - c.offset()));
      if (!buf || len > buf_cap) {
        buf_cap = std::max<std::uint64_t>(len, 1);
        buf = std::make_unique_for_overwrite<char[]>(buf_cap);
      }
      win_off = c.offset();
      win_len = 0;
      if (Error err = safefs::PreadAll(file_.get(), buf.get(), len, win_off)) {
        return Error(std::make_shared<errors::PathError>("read", FullFileName(), err));
      }
      win_len = len;
    }
    metrics::AddDiskRead(c.uncompressed_size());
    std::string_view bytes(buf.get() + (c.offset() - win_off), c.uncompressed_size());
    if (!manifest::ChunkHashMatches(c.chunk_adler32(), bytes)) {
      missing->Add(c);
      any_missing = true;
    }
    EVP_DigestUpdate(md.get(), bytes.data(), bytes.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  if (std::string_view(reinterpret_cast<const char*>(digest), len) != meta_->file_sha256()) {
    // With a chunk already missing, a digest mismatch is expected and only the chunks found are
    // rewritten. If every checksum matched, nothing tells which chunk is wrong, so all are marked
    // missing.
    if (!any_missing) {
      Log().Warnf("file {} adler32 hash match but sha256 mismatch", FullFileName());
      missing->AddFileChunks(*meta_);
    }
  }
  SetMissing(std::move(missing));
  return nullptr;
}

void ChunkedFile::Reserve(int fd) {
  if (reserved_) return;
  // Set before the attempt, so a failed reservation is not tried again on every write.
  reserved_ = true;
  const auto total = static_cast<off_t>(meta_->total_size());
  if (total <= 0) return;
  // Room for the whole file, without changing its size: a file system that
  // cannot reserve (or has no room) simply leaves the writes to allocate.
  int rc;
#if defined(__linux__)
  do {
    rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, total);
  } while (rc != 0 && errno == EINTR);
#elif defined(__APPLE__)
  fstore_t store{};
  store.fst_flags = F_ALLOCATEALL;
  store.fst_posmode = F_PEOFPOSMODE;
  store.fst_offset = 0;
  store.fst_length = total;
  rc = ::fcntl(fd, F_PREALLOCATE, &store);
#else
  rc = 0;
#endif
  if (rc != 0) {
    const int e = errno;
    Log().Debugf("space for {} not reserved: {}", FullFileName(), std::strerror(e));
  }
}

Error ChunkedFile::WriteChunks(const std::vector<chunk_writer::ChunkContent>& contents) {
  if (contents.empty()) return nullptr;
  RETURN_IF_ERROR(safefs::CheckName(FileName()));
  // Pieces point into the caller's contents instead of copying them, so `contents` must stay
  // unchanged until the writes are done.
  struct Piece {
    const std::string* content;
    std::uint64_t offset;
    std::uint64_t size;
  };
  std::vector<Piece> pieces;
  auto missing = MissingChunks();
  for (const chunk_writer::ChunkContent& c : contents) {
    auto it = chunk_to_indexes_.find(c.id);
    if (it != chunk_to_indexes_.end()) {
      for (std::size_t i : it->second) {
        const pb::Chunk& ch = meta_->chunks(static_cast<int>(i));
        pieces.push_back(Piece{&c.content, ch.offset(), ch.uncompressed_size()});
      }
    }
    missing->Del(c.id);
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
  // Content longer than its chunk is cut to the chunk's size, so it cannot run over the next
  // chunk.
  auto piece_bytes = [](const Piece& p) {
    return std::string_view(*p.content)
        .substr(0, std::min<std::uint64_t>(p.size, p.content->size()));
  };
  // Pieces are counted, not contents: for chunks A, B, A, two contents give three pieces and take
  // this path. The pieces go out back to back from offset 0, which matches their offsets when the
  // chunks lie end to end.
  if (pieces.size() == static_cast<std::size_t>(meta_->chunks_size())) {
    std::vector<std::string_view> whole;
    whole.reserve(pieces.size());
    for (const Piece& p : pieces) whole.push_back(piece_bytes(p));
    (void)file_.Close();
    const mode_t mode = IsExecutable(*meta_) ? 0755 : 0644;
    ASSIGN_OR_RETURN(safefs::UniqueFd fd,
                     safefs::OpenFile(dir_, FileName(), O_WRONLY | O_CREAT | O_TRUNC, mode, true));
    reserved_ = false;  // the truncation gave back what was reserved
    Reserve(fd.get());
    written_.store(true);  // truncated and rewritten: no longer what Create made
    if (Error err = safefs::PwriteAll(fd.get(), std::move(whole), 0)) {
      return Error(std::make_shared<errors::PathError>("write", FullFileName(), err));
    }
    if (Writeback* w = writeback_.load()) (void)w->Start(fd.get(), 0, TotalSize());
    // The mode passed to open applies only when the file is created, and the umask narrows it, so
    // the execute bits are set here for an existing file too.
    if (IsExecutable(*meta_)) (void)::fchmod(fd.get(), 0755);
    return fd.Close();
  }
  RETURN_IF_ERROR(OpenWithFlag(O_RDWR));
  // Set before the bytes go out, so even a write that fails midway keeps RemoveUnwritten from
  // deleting the file.
  written_.store(true);
  Reserve(file_.get());
  // Adjacent pieces go out as one positioned write.
  std::vector<std::string_view> run;
  std::uint64_t run_off = 0, run_size = 0;
  auto flush = [&]() -> Error {
    if (run_size == 0) return nullptr;
    positioned_writes_.fetch_add(1);
    if (Error err = safefs::PwriteAll(file_.get(), std::move(run), run_off)) {
      (void)file_.Close();
      return errors::Wrapf(err, "写入偏移量{}处的连续数据(大小:{})失败", run_off, run_size);
    }
    if (Writeback* w = writeback_.load()) (void)w->Start(file_.get(), run_off, run_size);
    // The vector was moved from above; clear puts it back into a known empty state for the next
    // run.
    run.clear();
    run_size = 0;
    return nullptr;
  };
  for (const Piece& p : pieces) {
    // With 100-byte pieces at offsets 0, 100 and 300, the first two form a run of 200 bytes; 300
    // does not follow it, so the run is flushed and a second write starts there.
    if (run_size != 0 && p.offset != run_off + run_size) RETURN_IF_ERROR(flush());
    if (run_size == 0) run_off = p.offset;
    run.push_back(piece_bytes(p));
    // Counts the bytes really held, so after a short piece the next offset no longer matches and
    // that piece starts its own run at the right place.
    run_size += run.back().size();
  }
  RETURN_IF_ERROR(flush());
  // While chunks are missing the file stays open for the next batch; a run that stops early has to
  // call Close.
  if (missing->IsEmpty()) return file_.Close();
  return nullptr;
}

Error ChunkedFile::SyncData() {
  safefs::UniqueFd own;
  int fd = file_.get();
  // WriteChunks closes a finished file, so a descriptor is often opened just for this. fdatasync
  // acts on the file, so it also covers data written through the earlier descriptor.
  if (!file_) {
    ASSIGN_OR_RETURN(own, safefs::OpenFile(dir_, FileName(), O_RDONLY, 0, false));
    fd = own.get();
  }
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errors::PathErrorFromErrno("fdatasync", FullFileName(), errno);
#if defined(__linux__)
  // Its pages are clean now and the file has been verified: they go back to
  // the system, so that an install of many gigabytes reuses a bounded set of
  // page-cache pages instead of pushing everything else out of memory. Only
  // advice: a failure changes nothing.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
  return nullptr;
}

// The original file is closed even when closing this one fails, and the earlier error is the one
// returned.
Error ChunkedFile::Close() {
  Error first = file_.Close();
  if (original_) {
    Error e = original_->Close();
    if (!first) first = std::move(e);
  }
  return first;
}

}  // namespace lumora::composer::chunked_file
