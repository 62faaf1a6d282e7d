// Save file transfers: local files into verified snapshots of the store and
// on into the object storage, and cloud files through their presigned links
// into verified snapshots.
//
// `UploadSnapshots` collapses the records by content (one snapshot, one PUT
// and one upload time per hash), copies each local file into its snapshot
// (at most Size + 1 bytes, then verified), fetches the run's temporary
// credentials and puts the snapshots under "<upload dir>/<sha-256>" (one
// trailing "/" of the directory dropped). `DownloadSnapshots` fetches each
// distinct content straight into its snapshot and verifies it. Both run at
// most four transfers at a time, make at most three attempts per object
// (pauses of 100 ms and 200 ms) for failures that may pass (status 408, 429,
// 500, 502-504, network failures, expired credentials or links), refresh
// expired credentials or links once per generation for all workers, and
// return a `TransferFailure` naming the step that failed ("prepare",
// "upload_config", "upload", "download"). A cancelled context always wins:
// its error is returned and running copies stop at their next read.
//
// Object requests go out through libcurl: one attempt, a total limit of 60 s,
// no redirects followed (a redirect is the answer). PUT requests carry the
// storage service's signature for temporary credentials (HMAC-SHA1 over the
// method, path, signed parameters and headers, with a key time) and the
// session token; presigned GETs carry nothing. The credentials live only in
// the call's memory: never logged, never written.
//
// Every function may be called from any thread; one call owns its state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "pcsave/pcsave/model.h"
#include "pcsave/pcsave/store.h"

namespace lumora::core::clock {
class Clock;
}

namespace lumora::pcsave {

using TransferFailureKind = TypedString<struct TransferFailureKindTag>;
inline const TransferFailureKind kTransferPrepare{"prepare"};
inline const TransferFailureKind kTransferUploadConfig{"upload_config"};
inline const TransferFailureKind kTransferUpload{"upload"};
inline const TransferFailureKind kTransferDownload{"download"};

// The failure of a transfer operation: "<kind>: <cause>", unwrapping to the
// cause.
class TransferFailure final : public errors::ErrorInfo {
 public:
  TransferFailure(TransferFailureKind kind, Error cause);
  const TransferFailureKind& kind() const { return kind_; }

 private:
  TransferFailureKind kind_;
};

// A failed object request: "cloud save object transfer failed (HTTP <n>)";
// status 0 when no answer came.
class TransferError final : public errors::ErrorInfo {
 public:
  TransferError(int status, bool retry, bool expired);
  int status() const { return status_; }
  bool retry() const { return retry_; }      // another attempt may succeed
  bool expired() const { return expired_; }  // refresh credentials or link first

 private:
  int status_;
  bool retry_;
  bool expired_;
};

// One file to fetch.
struct Download {
  FileRecord Record;
  DownloadURL Location;
};

// Upload times (Unix seconds, taken when each PUT succeeded) by hash.
Result<std::map<std::string, std::int64_t>> UploadSnapshots(const Context& ctx, Remote& remote,
                                                            const Store& store,
                                                            std::uint64_t app_id,
                                                            const std::string& save_dir,
                                                            const Manifest& records);
Error DownloadSnapshots(const Context& ctx, Remote& remote, const Store& store,
                        std::uint64_t app_id, const std::vector<Download>& downloads);

// A regular file of exactly `record.Size` bytes whose SHA-256 is
// `record.Hash`; else an invalid record ("snapshot size or type mismatch",
// "snapshot hash or size mismatch"). Open and read failures and cancellation
// are returned as they are.
Error VerifySnapshot(const Context& ctx, const std::string& path, const FileRecord& record);

// Copies at most `limit` bytes from `in` to `out`, testing the context before
// every read: the number of bytes copied.
Result<std::uint64_t> CopyAtMost(const Context& ctx, int in, int out, std::uint64_t limit);

// Runs `worker` for the indexes 0..count-1 in order on at most four tasks;
// the first failure cancels the others' context and is the result.
Error ParallelTransfers(const Context& ctx, std::size_t count,
                        const std::function<Error(const Context&, std::size_t)>& worker);

// Waits (attempt + 1) x 100 ms on the transfer clock (the real one unless a
// test set another), or returns the context's error.
Error TransferBackoff(const Context& ctx, int attempt);

namespace internal {
// The clock of the retry pauses; null restores the real clock. Tests only.
void SetTransferClockForTesting(core::clock::Clock* clock);
}  // namespace internal

// The kind of an object request failure (see the classification above).
Error ObjectHTTPError(int status, std::string_view code, std::string_view message);
// Whether an error without an answer may pass on another attempt.
bool RetryableObjectNetwork(const Error& err);
// Null for null; an error already holding a TransferFailure unchanged; else
// wrapped in one of `kind`.
Error AnnotateTransfer(const TransferFailureKind& kind, const Error& err);

// One PUT Object of the local file `path` under `key`.
Error PutCOS(const Context& ctx, const UploadCfg& cfg, const std::string& key,
             const std::string& path);
// One presigned GET into `fd`, at most `expected_size` + 1 bytes of body.
Error GetObject(const Context& ctx, const std::string& url, int fd, std::uint32_t expected_size);

// The "Code" and "Message" children of an error document's root element
// (empty when the text does not decode).
std::pair<std::string, std::string> ParseErrorDocument(std::string_view xml);

namespace testing {
// Makes object requests trust only these PEM roots until reset with "".
void SetObjectStorageRootsForTesting(std::string pem);
}  // namespace testing

}  // namespace lumora::pcsave
