/*
 * Keeps unsent events on disk between runs and feeds them back to the consumer. LoadPendingEvents
 * lists a client's leftover files and calls FillRecovered, which passes each through
 * NormalizePendingFile and reads the resulting ready file into `recovered`, from where
 * TakeRecoveredEvent hands events out. At shutdown PreserveUnreadRecovery saves the unread rest of
 * the open ready file, and WriteShutdownFile stores the given events. The steps share
 * `preserve_cache`: once set, the cache file may still hold unread events and must not be
 * replaced. Files are completed under a ".staging" name and then renamed, so a half-written one is
 * not taken for a source.
 */
#include "track/sls/internal/pending.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include "core/digest/digest.h"
#include "core/randx/randx.h"

#include "sls/sls.pb.h"

namespace lumora::track::sls::internal {
namespace {

namespace fs = std::filesystem;

inline const Error& ErrUnexpectedEOF = errors::Sentinel("unexpected EOF");
inline const Error& ErrShortSize = errors::Sentinel("truncated pending event size");

// Stdio buffer for the record copies, 65536 bytes. A buffer given to setvbuf must outlive the
// fclose of its stream, so its owner is declared outside the block that closes the stream.
constexpr std::size_t kBuffer = 64 * 1024;

std::int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads errno, so it has to run before any cleanup call, such as fclose or unlink, that may
// overwrite it.
Error SysErr(std::string_view op, const std::string& path) {
  return errors::New(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool StartsWith(std::string_view s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// A new file of `path` opened exclusively with mode 0600.
std::FILE* CreateExclusive(const std::string& path) {
  // O_EXCL makes the open fail when the name already exists, so an existing file is never
  // truncated or shared.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) ::close(fd);
  return f;
}

// Flushes, forces to disk and closes; the first failure is returned.
Error FinishFile(std::FILE* f, const std::string& path) {
  Error err;
  // fflush pushes out what stdio still buffers, and ferror catches an earlier failed write. fsync
  // comes after the flush, since it covers just the data that has reached the kernel.
  if (std::fflush(f) != 0 || std::ferror(f)) err = SysErr("write", path);
  if (!err && ::fsync(::fileno(f)) != 0) err = SysErr("sync", path);
  // The stream is closed even after a failure, so callers must not close it again.
  if (std::fclose(f) != 0 && !err) err = SysErr("close", path);
  return err;
}

Error WriteAll(std::FILE* f, std::string_view data, const std::string& path) {
  if (data.empty()) return nullptr;
  if (std::fwrite(data.data(), 1, data.size(), f) != data.size()) return SysErr("write", path);
  return nullptr;
}

std::uint64_t RandomNumber() {
  std::uint8_t b[8];
  core::randx::SecureRandom(b);
  std::uint64_t n = 0;
  // Joins the bytes big-endian into 64 bits; the remainder below leaves 0 to 999999999, enough to
  // tell apart names made in the same nanosecond.
  for (std::uint8_t x : b) n = (n << 8) | x;
  return n % 1000000000;
}

// Swaps the suffix and keeps the rest of the name, so the stamp and random part survive. `staging`
// must end in ".staging", because the length is cut without a check.
std::string ReadyName(const std::string& staging) {
  return staging.substr(0, staging.size() - std::string_view(".staging").size()) + ".pending";
}

}  // namespace

// Serialises the event as protobuf and puts the body length in front, the layout ReadPendingEvent
// expects.
std::string EncodeRecord(const Event& event) {
  ::sls::Event pb;
  pb.set_id(event.id);
  pb.set_created_at(event.created_at);
  for (const auto& [k, v] : event.fields) (*pb.mutable_fields())[k] = v;
  pb.set_status(static_cast<::sls::Event::Status>(event.status()));
  pb.set_from_file(event.from_file);
  std::string body;
  {
    // The inner block matters: the coded stream's destructor trims the string to the bytes really
    // written, so body.size() is right only after both streams are gone.
    google::protobuf::io::StringOutputStream stream(&body);
    google::protobuf::io::CodedOutputStream out(&stream);
    out.SetSerializationDeterministic(true);  // the fields in key order
    pb.SerializeToCodedStream(&out);
  }
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  // Lowest byte first, whatever the host's byte order: a body of 300 bytes gives 2c 01 00 00,
  // which reads back as 44 + 1 * 256.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  out += body;
  return out;
}

// Reads exactly one record and leaves the stream at the start of the next. An empty optional means
// a clean end on a record boundary; an end inside a record is an error, so a cut-off file is not
// mistaken for a finished one.
Result<std::optional<Record>> ReadPendingEvent(std::FILE* f) {
  unsigned char len[4];
  const std::size_t got = std::fread(len, 1, 4, f);
  if (got == 0 && !std::ferror(f)) return std::optional<Record>();
  if (std::ferror(f))
    return Fail(errors::New(fmt::format("read pending event: {}", std::strerror(errno))));
  if (got < 4) return Fail(ErrShortSize);
  const std::uint32_t n = std::uint32_t(len[0]) | (std::uint32_t(len[1]) << 8) |
                          (std::uint32_t(len[2]) << 16) | (std::uint32_t(len[3]) << 24);
  // Checked before the buffer is resized, so a damaged length cannot ask for up to 4 GiB.
  if (n == 0 || n > kMaxRecord)
    return Fail(errors::New(fmt::format("invalid pending event size: {}", n)));
  Record rec;
  // Length and body are kept together in `raw`, so a record can be copied to another file
  // unchanged, without encoding it again.
  rec.raw.resize(4 + std::size_t(n));
  std::copy(len, len + 4, rec.raw.begin());
  if (std::fread(rec.raw.data() + 4, 1, n, f) != n) {
    return Fail(errors::Wrap(ErrUnexpectedEOF, "truncated pending event body"));
  }
  ::sls::Event pb;
  if (!pb.ParseFromArray(rec.raw.data() + 4, static_cast<int>(n))) {
    return Fail(errors::New("decode pending event failed"));
  }
  auto e = std::make_shared<Event>();
  e->id = pb.id();
  e->created_at = pb.created_at();
  for (const auto& [k, v] : pb.fields()) e->fields.emplace(k, v);
  e->set_status(static_cast<Event::Status>(pb.status()));
  // Set whatever the stored flag says: an event that comes through here was read from a file.
  e->from_file = true;
  rec.event = std::move(e);
  return std::optional<Record>(std::move(rec));
}

// Only the base name is hashed; the directory is carried by the path itself. Cache files with
// different names can thus share a directory without picking up each other's segments.
std::string SegmentPrefix(const std::string& cache_file, std::string_view kind) {
  const fs::path p(cache_file);
  return (p.parent_path() / (".sls-" + std::string(kind) + "-" +
                             core::digest::Sha256Hex(p.filename().string()) + "-"))
      .string();
}

// Reserves a unique name by creating the file and closing it again; the caller reopens it by path
// for writing.
Result<std::string> CreateCacheSegment(const std::string& cache_file, std::string_view kind,
                                       std::string_view suffix) {
  std::error_code ec;
  const fs::path dir = fs::path(cache_file).parent_path();
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    // The mode is set explicitly because the one given at creation is narrowed by the process
    // umask.
    if (!ec) ::chmod(dir.c_str(), 0755);
  }
  const std::string prefix = SegmentPrefix(cache_file, kind);
  for (int i = 0; i < 100; ++i) {
    const std::string path = prefix + std::to_string(UnixNanos()) + "-" +
                             std::to_string(RandomNumber()) + std::string(suffix);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // A taken name leads to another try with a new stamp and random number. Any other error, such
    // as a missing permission, would just repeat, so it ends the loop at once.
    if (errno != EEXIST) return Fail(SysErr("create", path));
  }
  return Fail(errors::New("create cache segment: no new name"));
}

// The target changes only in the final rename, so a failure before it leaves the old content in
// place. Null events are skipped.
Error WriteEventsToFile(const std::string& path, const std::vector<EventPtr>& events,
                        const std::string& owner) {
  std::string data;
  for (const EventPtr& e : events) {
    if (e) data += EncodeRecord(*e);
  }
  // With nothing to write the target is left untouched, neither emptied nor created.
  if (data.empty()) return nullptr;
  // The temporary name is built from `owner` because LoadPendingEvents clears leftovers by the
  // cache file's hash. A name derived from a pending segment's path would carry another hash and
  // not be found.
  ASSIGN_OR_RETURN(std::string temp,
                   CreateCacheSegment(owner.empty() ? path : owner, "write", ".staging"));
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) {
    Error err = SysErr("open", temp);
    ::unlink(temp.c_str());
    return err;
  }
  Error err = WriteAll(f, data, temp);
  // Runs after a failed write as well, since it also closes the file; the earlier error wins.
  if (Error fin = FinishFile(f, temp); !err) err = fin;
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = SysErr("rename", temp);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  ::chmod(path.c_str(), 0600);
  return nullptr;
}

// Splits the source by validate_pending into a ready file and a quarantine file, and deletes the
// source last. On any error the copies are removed and the source stays, so the call either moves
// the whole file or changes nothing that a later load would read.
Result<std::optional<std::string>> NormalizePendingFile(Client::Impl& c, const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    // A file that has vanished counts as empty, not as a failure, so the caller does not set
    // preserve_cache for it.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(SysErr("open", path));
  }
  Result<std::string> staging = CreateCacheSegment(c.config.cache_file, "ready", ".staging");
  if (!staging) {
    std::fclose(in);
    return Fail(staging.error());
  }
  std::FILE* out = std::fopen(staging->c_str(), "wb");
  if (out == nullptr) {
    // The message is built first, because the fclose below may change errno.
    Error err = SysErr("open", *staging);
    std::fclose(in);
    ::unlink(staging->c_str());
    return Fail(err);
  }
  auto out_buf = std::make_unique<char[]>(kBuffer);
  std::setvbuf(out, out_buf.get(), _IOFBF, kBuffer);
  std::FILE* quarantine = nullptr;
  std::string quarantine_path;
  std::unique_ptr<char[]> quarantine_buf;

  // Closes whatever is still open and deletes the copies. A stream closed elsewhere must be set to
  // null beforehand, or it would be closed twice.
  const auto fail = [&](Error err) -> Result<std::optional<std::string>> {
    if (in) std::fclose(in);
    if (out) std::fclose(out);
    if (quarantine) std::fclose(quarantine);
    ::unlink(staging->c_str());
    if (!quarantine_path.empty()) ::unlink(quarantine_path.c_str());
    return Fail(std::move(err));
  };

  std::size_t kept = 0, quarantined = 0;
  for (;;) {
    // Asked before each record, so that a stop does not wait for a long file. The source is still
    // whole at this point, and preserve_cache keeps the shutdown from renaming over it.
    if (c.Stopped()) {
      c.preserve_cache = true;
      return fail(ErrRecoveryStopped);
    }
    // A damaged record fails the file as a whole: it stays as it is.
    Result<std::optional<Record>> rec = ReadPendingEvent(in);
    if (!rec) return fail(rec.error());
    if (!*rec) break;
    const Record& r = **rec;
    // Without a validator every record is kept. The quarantine file is created at the first
    // refusal, so a file with no refused record leaves none behind.
    if (c.config.validate_pending && !c.config.validate_pending(r.event->fields)) {
      if (quarantine == nullptr) {
        quarantine_path = path + ".identity-quarantine." + std::to_string(UnixNanos());
        quarantine = CreateExclusive(quarantine_path);
        if (quarantine == nullptr) {
          Error err = SysErr("create", quarantine_path);
          // Cleared so that `fail` does not delete a file of that name which this call did not
          // create.
          quarantine_path.clear();
          return fail(err);
        }
        quarantine_buf = std::make_unique<char[]>(kBuffer);
        std::setvbuf(quarantine, quarantine_buf.get(), _IOFBF, kBuffer);
      }
      if (Error err = WriteAll(quarantine, r.raw, quarantine_path); err) return fail(err);
      ++quarantined;
    } else {
      if (Error err = WriteAll(out, r.raw, *staging); err) return fail(err);
      ++kept;
    }
  }

  std::fclose(in);
  in = nullptr;
  if (quarantine) {
    std::FILE* q = quarantine;
    // FinishFile closes the stream even when it fails, so the shared pointer is cleared first to
    // keep `fail` away from it. The same holds for `out` below.
    quarantine = nullptr;
    if (Error err = FinishFile(q, quarantine_path); err) return fail(err);
  }
  {
    std::FILE* o = out;
    out = nullptr;
    if (Error err = FinishFile(o, *staging); err) return fail(err);
  }
  std::optional<std::string> ready;
  // With no record kept, for example when all were refused, no ready file appears and the result
  // is empty, yet the source is still deleted.
  if (kept > 0) {
    const std::string name = ReadyName(*staging);
    if (::rename(staging->c_str(), name.c_str()) != 0) return fail(SysErr("rename", *staging));
    ready = name;
  } else {
    ::unlink(staging->c_str());
  }
  // Comes after both copies are synced and the ready file has its final name. A crash before this
  // step leaves source and copy side by side, so events may be read twice but are not lost.
  if (::unlink(path.c_str()) != 0) {
    Error err = SysErr("remove", path);
    if (ready) ::unlink(ready->c_str());
    ready.reset();
    // The quarantine copy goes too: the source stays whole.
    return fail(err);
  }
  if (quarantined > 0) {
    Log().Warnw("quarantined pending events without frozen identity", "count", quarantined,
                "reason", "missing_frozen_identity_or_occurrence", "file",
                fs::path(quarantine_path).filename().string());
  }
  return ready;
}

namespace {

// The set-aside kind of a file of this client: ".identity-quarantine." or
// ".damaged." (what earlier versions set aside of a damaged file) and its
// stamp (the ns suffix), or nothing.
std::optional<std::pair<std::string_view, std::uint64_t>> SetAsideKind(
    std::string_view name, const std::vector<std::string>& owners) {
  // The name must begin with the cache file's base name or one of its segment prefixes, so
  // set-aside files of unrelated sources are not counted.
  if (std::none_of(owners.begin(), owners.end(),
                   [&](const std::string& o) { return StartsWith(name, o); })) {
    return std::nullopt;
  }
  for (std::string_view kind :
       {std::string_view(".identity-quarantine."), std::string_view(".damaged.")}) {
    // Searches from the right, as the kind and stamp are appended at the end of the source's name.
    const std::size_t at = name.rfind(kind);
    if (at == std::string_view::npos) continue;
    const std::string_view stamp = name.substr(at + kind.size());
    std::uint64_t ns = 0;
    auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), ns);
    // The whole rest must be a decimal number that fits 64 bits: "x.damaged.12" yields 12, while
    // "x.damaged.12a" and "x.damaged." are passed over.
    if (stamp.empty() || ec != std::errc() || end != stamp.data() + stamp.size()) continue;
    // The returned kind views a string literal, not `name`, so it stays valid as a map key.
    return std::make_pair(kind, ns);
  }
  return std::nullopt;
}

}  // namespace

// Groups the names by kind and trims each group by itself, so many files of one kind do not push
// out those of the other.
void PruneSetAsideFiles(const std::string& cache, const std::vector<std::string>& names) {
  const fs::path dir = fs::path(cache).parent_path();
  const std::vector<std::string> owners = {
      fs::path(cache).filename().string(),
      fs::path(SegmentPrefix(cache, "ready")).filename().string(),
      fs::path(SegmentPrefix(cache, "pending")).filename().string()};
  std::map<std::string_view, std::vector<std::pair<std::uint64_t, std::string>>> by_kind;
  for (const std::string& name : names) {
    if (auto kind = SetAsideKind(name, owners))
      by_kind[kind->first].emplace_back(kind->second, name);
  }
  for (auto& [kind, files] : by_kind) {
    if (files.size() <= kKeptSetAsideFiles) continue;
    // Pairs compare by stamp first, then by name. With 7 files of a kind, indexes 0 to 4 stay and
    // 5 and 6, the two oldest, are deleted.
    std::sort(files.begin(), files.end(), std::greater<>());  // newest first
    for (std::size_t i = kKeptSetAsideFiles; i < files.size(); ++i) {
      const fs::path p = (dir.empty() ? fs::path(".") : dir) / files[i].second;
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
        Log()
            .WithError(SysErr("remove", p.string()))
            .Warn("remove old set-aside pending file failed");
      }
    }
  }
}

// Rebuilds the list of files to recover, cleans up leftovers and reads the first batch. The
// directory is listed in full before anything is deleted or created, so ready files made by
// FillRecovered are not queued a second time.
void LoadPendingEvents(Client::Impl& c) {
  c.restore_files.clear();
  const std::string& cache = c.config.cache_file;
  std::error_code ec;
  const fs::file_status st = fs::status(cache, ec);
  // A status error other than "not found" still queues the file: the attempt to open it then
  // decides, and a failure there sets preserve_cache.
  if (fs::exists(st) || (ec && ec != std::errc::no_such_file_or_directory)) {
    c.restore_files.push_back(cache);
  }
  const fs::path dir = fs::path(cache).parent_path();
  std::vector<fs::directory_entry> entries;
  {
    std::error_code lec;
    fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, lec);
    if (lec) {
      if (lec != std::errc::no_such_file_or_directory) {
        Log().WithError(errors::New(lec.message())).Error("list pending segments failed");
      }
    } else {
      for (; it != fs::directory_iterator(); it.increment(lec)) {
        if (lec) {
          Log().WithError(errors::New(lec.message())).Error("list pending segments failed");
          break;
        }
        entries.push_back(*it);
      }
    }
  }
  // Within one prefix, names differ first in their nanosecond stamp, so name order is age order
  // while stamps have equal length. "pending" sorts before "ready", which puts pending segments
  // ahead of ready files.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  const std::string ready = fs::path(SegmentPrefix(cache, "ready")).filename().string();
  const std::string pending = fs::path(SegmentPrefix(cache, "pending")).filename().string();
  const std::string write = fs::path(SegmentPrefix(cache, "write")).filename().string();
  {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : entries) names.push_back(e.path().filename().string());
    PruneSetAsideFiles(cache, names);
  }
  for (const fs::directory_entry& e : entries) {
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    const std::string name = e.path().filename().string();
    if ((StartsWith(name, ready) || StartsWith(name, write)) && EndsWith(name, ".staging")) {
      if (::unlink(e.path().c_str()) != 0) {
        Log()
            .WithError(SysErr("remove", e.path().string()))
            .Error("remove abandoned recovery staging file failed");
      }
    } else if (EndsWith(name, ".pending") &&
               (StartsWith(name, ready) || StartsWith(name, pending))) {
      c.restore_files.push_back(e.path().string());
    }
  }
  FillRecovered(c);
}

// Tops up `recovered` to kBatchSize and leaves the ready file open between calls, so the next call
// goes on at the following record. With 30 events left and a batch of 100, it reads up to 70 more.
// A file that fails is logged and passed over, and preserve_cache is set.
void FillRecovered(Client::Impl& c) {
  while (c.recovered.size() < kBatchSize &&
         (c.restore_file != nullptr || !c.restore_files.empty())) {
    if (c.Stopped()) {
      // Files still queued or open remain on disk, so the shutdown must not write over the cache
      // file, which may be among them.
      c.preserve_cache = true;
      return;
    }
    if (c.restore_file == nullptr) {
      const std::string path = c.restore_files.front();
      c.restore_files.pop_front();
      Result<std::optional<std::string>> ready = NormalizePendingFile(c, path);
      if (!ready) {
        c.preserve_cache = true;
        // The path is already off the queue, but its file is intact and will be listed again at
        // the next load.
        if (errors::Is(ready.error(), ErrRecoveryStopped)) return;
        Log().WithError(ready.error()).Error("recover pending file failed");
        continue;
      }
      if (!*ready) continue;
      c.restore_file = std::fopen(ready->value().c_str(), "rb");
      if (c.restore_file == nullptr) {
        c.preserve_cache = true;
        Log().WithError(SysErr("open", **ready)).Error("open recovered file failed");
        continue;
      }
      c.restore_path = **ready;
    }
    Result<std::optional<Record>> rec = ReadPendingEvent(c.restore_file);
    if (!rec) {
      std::fclose(c.restore_file);
      c.restore_file = nullptr;
      c.preserve_cache = true;
      Log().WithError(rec.error()).Error("read recovered file failed");
      continue;
    }
    // End of the file: its events are all in memory now, so it is deleted to keep the next load
    // from reading them again.
    if (!*rec) {
      std::fclose(c.restore_file);
      c.restore_file = nullptr;
      if (::unlink(c.restore_path.c_str()) != 0) {
        c.preserve_cache = true;
        Log().WithError(SysErr("remove", c.restore_path)).Error("remove recovered file failed");
      }
      continue;
    }
    c.recovered.push_back(std::move((*rec)->event));
  }
}

// `recovered` must not be empty. The stored id is replaced by a fresh one from this process's
// sequence, and that happens before RecordRecent so that the ring sees the new id.
EventPtr TakeRecoveredEvent(Client::Impl& c) {
  EventPtr e = std::move(c.recovered.front());
  c.recovered.pop_front();
  e->id = NextID();
  RecordRecent(e);
  return e;
}

// Copies the unread rest of the open ready file into a new one and deletes the old, so that events
// already read into memory do not come back from it. Does nothing when no file is open.
void PreserveUnreadRecovery(Client::Impl& c) {
  if (c.restore_file == nullptr) return;
  std::FILE* in = c.restore_file;
  const std::string old = c.restore_path;
  c.restore_file = nullptr;
  Result<std::string> staging = CreateCacheSegment(c.config.cache_file, "ready", ".staging");
  if (!staging) {
    std::fclose(in);
    c.preserve_cache = true;
    Log().WithError(staging.error()).Error("preserve unread recovery failed");
    return;
  }
  Error err;
  std::uint64_t copied = 0;
  std::FILE* out = std::fopen(staging->c_str(), "wb");
  if (out == nullptr) {
    err = SysErr("open", *staging);
    std::fclose(in);
  } else {
    auto buf = std::make_unique<char[]>(kBuffer);
    // Copies raw bytes from the current position. FillRecovered reads whole records and closes the
    // file on an error, so that position is a record boundary and the copy is a valid file.
    for (std::size_t n; (n = std::fread(buf.get(), 1, kBuffer, in)) > 0;) {
      if (err = WriteAll(out, std::string_view(buf.get(), n), *staging); err) break;
      copied += n;
    }
    if (!err && std::ferror(in)) err = SysErr("read", old);
    std::fclose(in);
    if (Error fin = FinishFile(out, *staging); !err) err = fin;
  }
  // If nothing was left to read, no ready file is made and the empty staging file is deleted at
  // the end. After a rename the staging name is gone, so that last unlink has no effect.
  if (!err && copied > 0 && ::rename(staging->c_str(), ReadyName(*staging).c_str()) != 0) {
    err = SysErr("rename", *staging);
  }
  // Only after the copy is synced and renamed; on an earlier error the old file stays for the next
  // load.
  if (!err && ::unlink(old.c_str()) != 0) err = SysErr("remove", old);
  if (err) {
    c.preserve_cache = true;
    Log().WithError(err).Error("preserve unread recovery failed");
  }
  ::unlink(staging->c_str());
}

// Run it after the steps that may set preserve_cache, since the flag chooses the target here.
void WriteShutdownFile(Client::Impl& c, const std::vector<EventPtr>& events) {
  std::string path = c.config.cache_file;
  if (c.preserve_cache) {
    // WriteEventsToFile renames over its target, which would destroy unread events in the cache
    // file. A segment of its own avoids that, and the next load finds it by its "pending" prefix.
    Result<std::string> seg = CreateCacheSegment(c.config.cache_file, "pending", ".pending");
    if (!seg) {
      Log().WithError(seg.error()).Error("create pending segment failed");
      return;
    }
    path = *seg;
  }
  if (Error err = WriteEventsToFile(path, events, c.config.cache_file); err) {
    Log().WithError(err).Error("write pending file failed");
    return;
  }
  Log().Infof("shutdown flushed {} pending events", events.size());
}

}  // namespace lumora::track::sls::internal
