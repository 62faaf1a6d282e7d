// The install engine's HTTP side: one process-wide libcurl client and three
// ways to use it.
//
//   Download(ctx, url, writer, WithTimeout(10s), WithRange(0, 99))
//     fetches one URL with a time limit per attempt (40 s by default, pausable:
//     its clock stops while the process-wide bandwidth limiter holds the
//     transfer back), 7 attempts with waits of 0, 1, 2, ... s between them, no
//     retry after 404 (ErrNotFound), 403 (ErrForbidden) or cancellation. On
//     success the whole body is handed to `writer` in one call. Later attempts
//     wrap their error as "download attempt N failed: ...".
//   New(host, query) -> Downloader
//     the content-server client: "/manifest/<id>", "/patch_manifest/<a>_<b>"
//     and "/chunk/<base64url id>", each followed by "?<query>" when the query
//     is not empty. Chunks are checked against their id (SHA-256 of the
//     envelope); a mismatch is fetched once more, then ErrChunkChecksum.
//   DownloadFileWithOptions(ctx, url, path, probe_timeout) -> DownloadResult
//     a resumable download of one file in 2 MiB ranges fetched in parallel
//     (bounded by the download pool) and written in order, so that the file is
//     always a prefix of the content in 2 MiB steps; the next call for the
//     same path resumes from its last whole 2 MiB block. Ranged requests carry
//     If-Range with the first answer's validator (a strong ETag, else
//     Last-Modified),
//     which is also kept beside the file in "<path>.validator" between runs; a
//     remote file that changed in between makes the download start again from
//     byte 0 instead of mixing two versions (once per call; a second change
//     fails with ErrRemoteChanged). Servers that take no ranges, or files of
//     unknown size, are streamed to the file in one request.
//
// The client: connections are shared by every request (HTTP/1.1 only unless
// LUMORA_COMPOSER_DISABLE_FORCE_HTTP11 is "1"; idle connections kept 600 s,
// at most 200), each request's host is pinned to a random one of its IPv4
// addresses unless LUMORA_COMPOSER_DISABLE_RANDOM_IP is "1", and
// LUMORA_COMPOSER_PROXY (when not empty) is the proxy of every request (a
// value that is not a URL makes every request fail). The variables are read
// once, on the first request. A connection has 10 s to be made. The bytes
// received (headers and bodies) and the bytes of the requests sent are counted
// into the engine's download metrics; received bodies are drawn from the
// process-wide token bucket. Easy handles
// are kept and reset between requests, so the process makes only as many as
// it runs requests at once (the download pool bounds the chunk transfers);
// each reads up to 256 KiB per receive. A chunk body goes straight into one
// buffer reserved for its size and is hashed as it arrives.
//
// Errors: the core's download sentinels (api_errors::download), plus the
// kinds below; every one is testable with errors::Is through the wrapping.
// Thread-safe: everything may be called from any thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "composer/ctxx/ctxx.h"
#include "composer/pb/forward.h"
#include "core/api_errors/download_errors.h"
#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::composer::downloader {

using core::api_errors::download::ErrCacheFileNotFound;
using core::api_errors::download::ErrConnectionReset;
using core::api_errors::download::ErrDNSResolveFailed;
using core::api_errors::download::ErrDownloadTimeout;
using core::api_errors::download::ErrHTTPStatus;
using core::api_errors::download::ErrReadResponseFailed;
using core::api_errors::download::ErrRequestFailed;
using core::api_errors::download::ErrResponseTooLarge;

inline const Error& ErrNotFound = errors::Sentinel("resource not found");
inline const Error& ErrForbidden = errors::Sentinel("access forbidden");
inline const Error& ErrRangeNotSupported = errors::Sentinel("range not supported");
// A chunk body that does not match its id (engine-internal kind).
inline const Error& ErrChunkChecksum = errors::Sentinel("invalid checksum for downloaded chunk");
// A ranged download whose pieces ended before the reported size. (A single
// transfer that the server cut short is ErrResponseTooLarge: libcurl's
// partial-file error.)
inline const Error& ErrUnexpectedEOF = errors::Sentinel("unexpected EOF");
// A TLS handshake that failed on its own terms: a certificate that is not
// trusted or does not name the host, or no protocol or cipher both sides
// accept. It always comes together with ErrRequestFailed (whose download code
// it keeps); a socket that failed during the handshake is a plain
// ErrRequestFailed.
inline const Error& ErrTLSFailed = errors::Sentinel("TLS handshake failed");
// The remote file changed twice during one ranged download.
inline const Error& ErrRemoteChanged = errors::Sentinel("remote file changed during download");

// Receives counts of new bytes.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void AddProcessed(std::uint64_t n) = 0;
};

struct Options {
  std::chrono::nanoseconds timeout = std::chrono::seconds(40);
  int retry = 6;  // further attempts after the first
  Progress* progress = nullptr;
  std::string chunk_hash;  // 32 bytes when checked
  std::uint64_t chunk_size = 0;
  bool range_set = false;
  std::int64_t range_start = 0;
  std::int64_t range_end = 0;  // inclusive
  std::string if_range;        // sent with a range when not empty
};
using Option = std::function<void(Options&)>;

Option WithTimeout(std::chrono::nanoseconds timeout);
Option WithProgress(Progress* progress);
Option WithRange(std::int64_t first, std::int64_t last);

// Takes the whole body; an error fails the download.
using Writer = std::function<Error(std::string_view body)>;

Error Download(const Context& ctx, const std::string& url, const Writer& writer,
               const std::vector<Option>& options = {});

// "lumora-composer/<version>", the User-Agent of every request.
std::string UserAgent();

class ChunkTask {
 public:
  virtual ~ChunkTask() = default;
  virtual std::string ChunkID() const = 0;  // 32 bytes
  virtual std::uint64_t CompressedSize() const = 0;
  virtual const pb::File* File() const = 0;
};
using ChunkTaskPtr = std::shared_ptr<const ChunkTask>;

struct ChunkResult {
  ChunkTaskPtr task;
  Error err;
  std::string content;  // the envelope, checked against the id; empty on error
};

using ManifestPtr = std::shared_ptr<const pb::Manifest>;

class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual Result<ManifestPtr> DownloadManifest(const Context& ctx, const std::string& id) = 0;
  virtual Result<ManifestPtr> DownloadPatchManifest(const Context& ctx,
                                                    const std::string& source_id,
                                                    const std::string& target_id) = 0;
  // Returns at once; the queue (capacity 100) is closed when every task read
  // has been answered or dropped. A failed chunk ends the others.
  virtual std::shared_ptr<ctxx::Chan<ChunkResult>> DownloadChunks(
      const Context& ctx, std::shared_ptr<ctxx::Chan<ChunkTaskPtr>> tasks, Progress* progress) = 0;
  // The envelope of one chunk (the same checks as DownloadChunks).
  virtual Result<std::string> DownloadChunk(const Context& ctx, const ChunkTask& task,
                                            Progress* progress) = 0;
  virtual void SetHost(std::string host) = 0;
  virtual void SetQuery(std::string query) = 0;
  // The URL of a path (host + path + "?" query).
  virtual std::string URL(std::string_view path) const = 0;
};

std::unique_ptr<Downloader> New(std::string host, std::string query);

class DownloadResult {
 public:
  std::uint64_t Total() const { return total_.load(); }
  std::uint64_t Processed() const { return processed_.load(); }
  bool IsDone() const;
  // Waits until the download has ended, or `ctx` ended (then false).
  bool Wait(const Context& ctx = Context::Background()) const;
  // The first error; meaningful once done.
  Error Err() const;

  // Used by the transfer.
  void SetTotal(std::uint64_t n) { total_.store(n); }
  void SetProcessed(std::uint64_t n) { processed_.store(n); }
  void AddProcessed(std::uint64_t n) { processed_.fetch_add(n); }
  void SetErr(Error err);
  void Finish();

 private:
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> processed_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  Error err_;          // guarded by mu_
};

inline constexpr std::int64_t kPieceSize = 2 * 1024 * 1024;

// Probe and preparation errors are returned; transfer errors come through
// the result's Err once it is done.
Result<std::shared_ptr<DownloadResult>> DownloadFileWithOptions(
    const Context& ctx, const std::string& url, const std::string& path,
    std::chrono::nanoseconds probe_timeout);

namespace testing {
// Shortens the waits between attempts of every download (0 restores 1 s).
void SetRetryUnit(std::chrono::nanoseconds unit);
}  // namespace testing

}  // namespace lumora::composer::downloader
