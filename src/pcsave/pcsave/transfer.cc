/*
 * Moves save files between a save directory, a local store keyed by content hash and remote object
 * storage. An upload first copies and verifies each distinct file into the store, then gets
 * credentials and sends the copies with PutCOS; a download fetches each distinct object with
 * GetObject and verifies it as part of the store write. Both hand their objects to
 * ParallelTransfers, whose workers retry failures that a TransferError marks as retryable.
 * Credentials and download links are shared between workers under a mutex, with a generation
 * number that keeps several workers from renewing the same expired set.
 */
#include "pcsave/pcsave/transfer.h"

#include <curl/curl.h>
#include <expat.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "core/clock/clock.h"
#include "core/curlx/curlx.h"
#include "core/digest/digest.h"
#include "core/filex/filex.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "pcsave/pcsave/log.h"
#include "pcsave/pcsave/paths.h"
#include "pcsave/pcsave/remote.h"

namespace lumora::pcsave {
namespace {

// Counts the first try too, so an object gets at most two retries.
constexpr int kMaxAttempts = 3;
constexpr std::size_t kMaxWorkers = 4;
// Covers a whole request including its body, not just the connection; running into it gives
// CURLE_OPERATION_TIMEDOUT, which counts as retryable.
constexpr long kRequestTimeoutMs = 60'000;
constexpr std::size_t kErrorBodyLimit = 8192;
constexpr std::size_t kBlock = 64 * 1024;

core::curlx::TrustedRoots& Roots() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit; the
  // initialisation of a function's static is thread-safe, which matters because workers reach it
  // at the same time.
  static auto* roots = new core::curlx::TrustedRoots;
  return *roots;
}

// A transport failure of our own object requests (no answer, or one cut off).
class NetworkError final : public errors::ErrorInfo {
 public:
  NetworkError(std::string text, CURLcode code) : ErrorInfo(std::move(text)), code_(code) {}
  CURLcode code() const { return code_; }

 private:
  CURLcode code_;
};

// A file of the store or the save directory, closed on every way out.
using Fd = core::filex::UniqueFd;

Result<int> OpenRead(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links in
  // parent directories are still followed. The caller owns the returned descriptor and wraps it in
  // Fd.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return tl::unexpected(errors::PathErrorFromErrno("open", path, errno));
  return fd;
}

std::string Hex(const unsigned char* data, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xa7 gives 10 and then 7, written as "a7".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string HmacSha1Hex(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return Hex(out, len);
}

std::string Sha1Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr);
  return Hex(out, len);
}

// The storage service's authorisation for one request with temporary
// credentials; `headers` are the signed ones (names lower case, sorted).
std::string CosAuthorization(const UploadCfg& cfg, std::string_view method, std::string_view path,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The window starts a minute early to tolerate a local clock that runs slightly ahead, and ends
  // an hour from now: at 1000000 the text is "999940;1003600". The same string goes into the key,
  // the signed text and the result, so it is computed once.
  const std::string key_time = std::to_string(now - 60) + ";" + std::to_string(now + 3600);
  // The signing key is the hexadecimal text of this digest, not its raw bytes, and that text keys
  // the second HMAC below.
  const std::string sign_key = HmacSha1Hex(cfg.SK, key_time);
  std::string header_list, header_text;
  for (const auto& [name, value] : headers) {
    // Separators go in before every entry but the first. Headers content-length 5 and host h give
    // the list "content-length;host" and the text "content-length=5&host=h".
    if (!header_list.empty()) {
      header_list += ';';
      header_text += '&';
    }
    header_list += name;
    header_text += core::textx::PercentEscape(name) + "=" + core::textx::PercentEscape(value);
  }
  // The empty line after the path is the place of the query parameters. None are signed, which
  // matches the empty q-url-param-list in the result.
  const std::string http_string = core::textx::AsciiLower(std::string(method)) + "\n" +
                                  std::string(path) + "\n\n" + header_text + "\n";
  const std::string string_to_sign = "sha1\n" + key_time + "\n" + Sha1Hex(http_string) + "\n";
  const std::string signature = HmacSha1Hex(sign_key, string_to_sign);
  return "q-sign-algorithm=sha1&q-ak=" + cfg.AK + "&q-sign-time=" + key_time +
         "&q-key-time=" + key_time + "&q-header-list=" + header_list +
         "&q-url-param-list=&q-signature=" + signature;
}

bool RetryableCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    // Failures that a repeat is unlikely to cure end here, such as a malformed URL or a rejected
    // certificate, and so do aborts and write errors raised by the Exchange callbacks.
    default: return false;
  }
}

// One object exchange through libcurl.
struct Exchange {
  const Context* ctx = nullptr;
  int in_fd = -1;   // PUT body
  int out_fd = -1;  // GET body on 200
  std::uint64_t out_limit = 0;
  std::uint64_t out_written = 0;
  bool out_cut = false;  // the limit was reached
  Error out_err;
  std::string error_body;  // first bytes of any other answer
  Error in_err;

  static std::size_t Read(char* buf, std::size_t size, std::size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    // Aborting makes curl_easy_perform return an error, after which PutCOS looks at the context
    // first and reports the cancellation instead of the curl code.
    if (x->ctx->Done()) return CURL_READFUNC_ABORT;
    ssize_t got = ::read(x->in_fd, buf, size * n);
    if (got < 0) {
      x->in_err = errors::FromErrno(errno);
      return CURL_READFUNC_ABORT;
    }
    // A count of 0 at the end of the file tells libcurl that the body is complete.
    return static_cast<std::size_t>(got);
  }

  static std::size_t Write(char* data, std::size_t size, std::size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    const std::size_t len = size * n;
    if (x->ctx->Done()) return 0;
    // The status line has arrived before any body byte, so the code can be asked for here. A PUT
    // leaves out_fd at -1, so its answers go to error_body whatever their status.
    if (x->out_fd >= 0 && x->ResponseStatus() == 200) {
      // Never underflows, because out_written grows by at most the room left. With a limit of 11
      // and 8 bytes written, a chunk of 5 has room for 3: those are stored, out_cut is set and the
      // transfer stops.
      std::uint64_t room = x->out_limit - x->out_written;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, len));
      for (std::size_t off = 0; off < take;) {
        ssize_t put = ::write(x->out_fd, data + off, take - off);
        if (put < 0) {
          if (errno == EINTR) continue;
          x->out_err = errors::FromErrno(errno);
          // Returning fewer bytes than were offered makes libcurl end the transfer with a write
          // error; out_err keeps the real reason for GetObject.
          return 0;
        }
        off += static_cast<std::size_t>(put);
      }
      x->out_written += take;
      if (take < len) {
        x->out_cut = true;
        return 0;
      }
      return len;
    }
    // Bytes past the limit are dropped but still reported as consumed, so a long error answer
    // doesn't turn into a write error.
    if (x->error_body.size() < kErrorBodyLimit) {
      x->error_body.append(data, std::min(len, kErrorBodyLimit - x->error_body.size()));
    }
    return len;
  }

  long ResponseStatus() const {
    long s = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &s);
    return s;
  }

  CURL* easy = nullptr;
};

// Sets what every object request shares: the time limit, no redirects, the
// roots, cancellation.
void CommonOptions(CURL* h, Exchange* x, const Context* ctx, const std::string& url, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  // A redirect therefore comes back as a plain 3xx status, which ObjectHTTPError turns into a
  // failure without retry.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would not work with requests running
  // on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // libcurl keeps only the pointer, so the buffer, like the Exchange, has to outlive
  // curl_easy_perform.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::Write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, x);
  Roots().Apply(h);
  core::curlx::AbortWhenDone(h, ctx);
}

Error NetworkFailure(CURLcode code, const char* errbuf) {
  // Both callers zero the buffer before the request, so an empty first byte means libcurl left no
  // detail and the general text for the code is used.
  std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  return Error(std::make_shared<NetworkError>("object request: " + reason, code));
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sets *te in either case, to null when the error holds no TransferError. A true result implies
// that *te is not null, which the callers rely on when they read expired().
bool IsRetryable(const Error& err, const TransferError** te) {
  *te = errors::As<TransferError>(err);
  return *te != nullptr && (*te)->retry();
}

logging::Fields AttemptFields(std::size_t index, int attempt) {
  return {{"file_index", logging::MakeValue(static_cast<std::uint64_t>(index))},
          {"attempt", logging::MakeValue(attempt)},
          {"max_attempts", logging::MakeValue(kMaxAttempts)}};
}

}  // namespace

TransferFailure::TransferFailure(TransferFailureKind kind, Error cause)
    : ErrorInfo(kind.str() + ": " + cause.message(), {cause}), kind_(std::move(kind)) {}

TransferError::TransferError(int status, bool retry, bool expired)
    : ErrorInfo("cloud save object transfer failed (HTTP " + std::to_string(status) + ")"),
      status_(status),
      retry_(retry),
      expired_(expired) {}

Error ObjectHTTPError(int status, std::string_view code, std::string_view message) {
  // Some answers tell of expiry only in the message, so a 403 whose text contains "expired" in any
  // letter case counts as well. A 403 saying "Request has expired" is retried with renewed access,
  // while one saying "Access Denied" is final.
  bool expired = code == "ExpiredToken" || code == "SecurityTokenExpired" ||
                 code == "SignatureExpired" || code == "RequestExpired" ||
                 (status == 403 && core::textx::AsciiLower(std::string(message)).find("expired") !=
                                       std::string::npos);
  bool retry = expired || status == 408 || status == 429 || status == 500 || status == 502 ||
               status == 503 || status == 504;
  return Error(std::make_shared<TransferError>(status, retry, expired));
}

bool RetryableObjectNetwork(const Error& err) {
  if (const NetworkError* ne = errors::As<NetworkError>(err)) return RetryableCurlCode(ne->code());
  return false;
}

Error AnnotateTransfer(const TransferFailureKind& kind, const Error& err) {
  // Success passes through unchanged, so a caller can hand over its result without testing it
  // first.
  if (!err) return nullptr;
  // The first kind attached wins: a credential renewal that fails inside an upload worker stays an
  // upload-config failure when the outer call annotates it again.
  if (errors::As<TransferFailure>(err) != nullptr) return err;
  return Error(std::make_shared<TransferFailure>(kind, err));
}

// Copies from the current offsets until the end of input or `limit` bytes. Reaching the limit is
// not an error; callers pass the expected size plus one, so an oversized file shows itself. With
// 10 bytes expected and 12 present, 11 are copied and the size check then rejects them.
Result<std::uint64_t> CopyAtMost(const Context& ctx, int in, int out, std::uint64_t limit) {
  std::vector<char> buf(kBlock);
  std::uint64_t total = 0;
  while (total < limit) {
    if (ctx.Done()) return tl::unexpected(ctx.Err());
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, limit - total));
    ssize_t got = ::read(in, buf.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errors::FromErrno(errno));
    }
    if (got == 0) break;
    // write may accept only part of the block, so the rest is offered again from where it stopped.
    for (ssize_t off = 0; off < got;) {
      ssize_t put = ::write(out, buf.data() + off, static_cast<std::size_t>(got - off));
      if (put < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(errors::FromErrno(errno));
      }
      off += put;
    }
    total += static_cast<std::uint64_t>(got);
  }
  return total;
}

namespace {

// Verifies the open file `fd` from its first byte; `path` names it in errors.
Error VerifyOpen(const Context& ctx, int fd, const std::string& path, const FileRecord& record) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errors::PathErrorFromErrno("stat", path, errno);
  // Comparing the size first rejects a wrong file without hashing it.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != record.Size) {
    return InvalidRecord(errors::New("snapshot size or type mismatch"));
  }
  core::digest::Sha256Hasher hasher;
  std::vector<char> buf(kBlock);
  std::uint64_t total = 0;
  // One byte beyond the recorded size is asked for, so a file that grows after fstat is noticed:
  // for a size of 100, total reaches 101 and the comparison at the end fails.
  const std::uint64_t limit = std::uint64_t(record.Size) + 1;
  while (total < limit) {
    if (ctx.Done()) return ctx.Err();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, limit - total));
    // pread ignores and keeps the file offset. A descriptor that has just been written, with its
    // offset at the end, can thus be checked from byte 0, provided it is open for reading too.
    ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(total));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errors::PathErrorFromErrno("read", path, errno);
    }
    if (got == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    total += static_cast<std::uint64_t>(got);
  }
  if (total != record.Size || hasher.FinalHex() != record.Hash) {
    return InvalidRecord(errors::New("snapshot hash or size mismatch"));
  }
  return nullptr;
}

}  // namespace

Error VerifySnapshot(const Context& ctx, const std::string& path, const FileRecord& record) {
  auto opened = OpenRead(path);
  if (!opened) return opened.error();
  Fd fd(*opened);
  return VerifyOpen(ctx, fd.get(), path, record);
}

// Runs worker for the indexes below count on at most four threads and returns the first failure,
// or null when all succeed. Indexes are handed out in ascending order but may finish in any order.
// A failure cancels the group context, so the others take no new index and can stop early if they
// watch the context passed to them.
Error ParallelTransfers(const Context& ctx, std::size_t count,
                        const std::function<Error(const Context&, std::size_t)>& worker) {
  if (count == 0) return nullptr;
  auto made = context::WithCancel(ctx);
  const Context group = made.first;
  const context::CancelFunc cancel = made.second;
  std::mutex mu;
  std::size_t next = 0;  // guarded by mu
  Error first;           // guarded by mu
  auto fail = [&](Error err) {
    {
      std::lock_guard lock(mu);
      // Only the first error is kept, and it is stored before cancel runs. Cancellation errors
      // that other workers report as a result can then no longer hide the real cause.
      if (!first) first = std::move(err);
    }
    cancel();
  };
  std::vector<std::function<void()>> workers;
  const std::size_t n = std::min(count, kMaxWorkers);
  for (std::size_t w = 0; w < n; ++w) {
    // The lambdas refer to locals of this call, so all of them must have finished before it
    // returns; GoAndWait has to wait for that.
    workers.push_back([&, g = group] {
      for (;;) {
        std::size_t index;
        {
          std::lock_guard lock(mu);
          // Leaving the loop also releases the lock, which fail takes again below. If another
          // worker caused the cancellation, first is already set and this error is dropped; if the
          // caller's context ended, it becomes the result.
          if (g.Done()) break;
          if (next >= count) return;
          index = next++;
        }
        if (Error err = worker(g, index); err) {
          fail(std::move(err));
          return;
        }
      }
      fail(g.Err());
    });
  }
  core::tasks::GoAndWait(std::move(workers), "pcsave-transfer");
  cancel();
  // Taken to keep the rule that first is read under mu.
  std::lock_guard lock(mu);
  return first;
}

namespace {
std::atomic<core::clock::Clock*> g_transfer_clock{nullptr};  // null: the real clock
}  // namespace

Error TransferBackoff(const Context& ctx, int attempt) {
  // The pause grows with the zero-based attempt: 100 ms after the first failure and 200 ms after
  // the second. After the third the callers return without pausing.
  const auto pause = std::chrono::milliseconds(100) * (attempt + 1);
  core::clock::Clock* clock = g_transfer_clock.load();
  if (!(clock ? *clock : core::clock::Real()).SleepFor(ctx, pause)) return ctx.Err();
  return nullptr;
}

namespace internal {
// Null brings back the real clock. Only the pointer is stored, so the clock must live as long as
// transfers may use it.
void SetTransferClockForTesting(core::clock::Clock* clock) { g_transfer_clock.store(clock); }
}  // namespace internal

// Returns the code and message of an XML error answer, both empty if it can't be parsed.
std::pair<std::string, std::string> ParseErrorDocument(std::string_view xml) {
  struct State {
    int depth = 0;
    std::string* target = nullptr;
    std::string code, message;
  } st;
  XML_Parser p = XML_ParserCreate(nullptr);
  if (p == nullptr) return {};
  XML_SetUserData(p, &st);
  XML_SetElementHandler(
      p,
      [](void* data, const XML_Char* name, const XML_Char**) {
        auto* s = static_cast<State*>(data);
        ++s->depth;
        s->target = nullptr;
        // The root element has depth 1, so only its direct children count.
        // <Error><Code>ExpiredToken</Code></Error> yields "ExpiredToken", while a Code nested
        // deeper is ignored.
        if (s->depth == 2 && std::string_view(name) == "Code") s->target = &s->code;
        if (s->depth == 2 && std::string_view(name) == "Message") s->target = &s->message;
      },
      [](void* data, const XML_Char*) {
        auto* s = static_cast<State*>(data);
        --s->depth;
        s->target = nullptr;
      });
  XML_SetCharacterDataHandler(p, [](void* data, const XML_Char* text, int len) {
    auto* s = static_cast<State*>(data);
    // expat may deliver the text of one element in several pieces, hence the append.
    if (s->target) s->target->append(text, static_cast<std::size_t>(len));
  });
  // The final 1 marks the input as complete, so a document cut off by the error body limit fails
  // to parse. ObjectHTTPError then has to judge by the status alone.
  bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  if (!ok) return {};
  return {std::move(st.code), std::move(st.message)};
}

// Sends the file at `path` as one object with a single try; repeating it and renewing credentials
// is left to UploadSnapshots.
Error PutCOS(const Context& ctx, const UploadCfg& cfg, const std::string& key,
             const std::string& path) {
  if (ctx.Done()) return ctx.Err();
  auto bucket = CosBucketURL(cfg);
  if (!bucket) return bucket.error();
  auto opened = OpenRead(path);
  if (!opened) return opened.error();
  Fd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errors::PathErrorFromErrno("stat", path, errno);

  core::curlx::GlobalInit();
  core::curlx::Easy easy;
  if (!easy) return errors::New("curl_easy_init failed");
  // The escaped path is used both in the URL and in the signature, so the two can't drift apart.
  const std::string object_path = "/" + core::textx::PercentEscape(key, "/");
  const std::string url = *bucket + object_path;
  const std::string host = bucket->substr(bucket->find("://") + 3);
  // The signed content-length and the size given to libcurl both come from this one fstat; if they
  // differed, the signature would not match the request.
  const std::string length = std::to_string(st.st_size);
  Exchange x;
  x.ctx = &ctx;
  x.in_fd = fd.get();
  x.easy = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  CommonOptions(easy.get(), &x, &ctx, url, errbuf);
  curl_easy_setopt(easy.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_READFUNCTION, &Exchange::Read);
  curl_easy_setopt(easy.get(), CURLOPT_READDATA, &x);
  curl_easy_setopt(easy.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  // libcurl doesn't copy the list, so it has to stay alive until curl_easy_perform has returned.
  core::curlx::SList headers;
  headers.Append(
      "Authorization: " +
      CosAuthorization(cfg, "PUT", object_path, {{"content-length", length}, {"host", host}}));
  headers.Append("x-cos-security-token: " + cfg.Token);
  // A header name without a value removes the one libcurl would add itself, so the upload doesn't
  // wait for a 100 Continue answer.
  headers.Append("Expect:");
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  CURLcode code = curl_easy_perform(easy.get());
  // Cancellation is looked at before the curl code, because an aborted callback would otherwise
  // appear as a transport failure.
  if (ctx.Done()) return ctx.Err();
  if (x.in_err) return x.in_err;
  long status = x.ResponseStatus();
  // Status 0 means that no answer came. The failure is wrapped in a TransferError because
  // IsRetryable recognises only that type.
  if (code != CURLE_OK && status == 0) {
    return Error(std::make_shared<TransferError>(
        0, RetryableObjectNetwork(NetworkFailure(code, errbuf)), false));
  }
  if (code != CURLE_OK && RetryableCurlCode(code)) {
    return Error(std::make_shared<TransferError>(static_cast<int>(status), true, false));
  }
  if (status >= 200 && status < 300) return nullptr;
  auto [err_code, err_message] = ParseErrorDocument(x.error_body);
  return ObjectHTTPError(static_cast<int>(status), err_code, err_message);
}

// Writes the body to `fd`, which stays the caller's. Success here doesn't vouch for the content:
// the caller has to verify size and hash afterwards.
Error GetObject(const Context& ctx, const std::string& url, int fd, std::uint32_t expected_size) {
  if (ctx.Done()) return ctx.Err();
  if (!ValidTransferURL(url)) return ErrInvalidMetadata;
  core::curlx::GlobalInit();
  core::curlx::Easy easy;
  if (!easy) return errors::New("curl_easy_init failed");
  Exchange x;
  x.ctx = &ctx;
  x.out_fd = fd;
  // The extra byte lets an oversized body be told from an exact one. Widening first keeps the
  // largest 32-bit size, 4294967295, from wrapping to 0.
  x.out_limit = std::uint64_t(expected_size) + 1;
  x.easy = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  CommonOptions(easy.get(), &x, &ctx, url, errbuf);
  CURLcode code = curl_easy_perform(easy.get());
  if (ctx.Done()) return ctx.Err();
  long status = x.ResponseStatus();
  if (status == 200) {
    // Checked before the curl code, which would only say that the write callback failed, not why.
    if (x.out_err) return x.out_err;
    if (code == CURLE_OK || x.out_cut) return nullptr;  // a cut body fails verification
    Error net = NetworkFailure(code, errbuf);
    // The connection broke in the middle of a good answer, so a retry is allowed although the
    // status is 200.
    if (RetryableObjectNetwork(net))
      return Error(std::make_shared<TransferError>(200, true, false));
    return net;
  }
  if (code != CURLE_OK && status == 0) {
    return Error(std::make_shared<TransferError>(
        0, RetryableObjectNetwork(NetworkFailure(code, errbuf)), false));
  }
  auto [err_code, err_message] = ParseErrorDocument(x.error_body);
  return ObjectHTTPError(static_cast<int>(status), err_code, err_message);
}

// Returns the upload time of each distinct hash, in Unix seconds of the local clock. An error
// returns no times at all, even if some objects have already been sent.
Result<std::map<std::string, std::int64_t>> UploadSnapshots(const Context& ctx, Remote& remote,
                                                            const Store& store,
                                                            std::uint64_t app_id,
                                                            const std::string& save_dir,
                                                            const Manifest& records) {
  TransferFailureKind kind = kTransferPrepare;
  // Captures kind by reference, so an error carries the stage reached when it happens; kind must
  // be advanced before each stage begins.
  auto fail = [&](const Error& err) { return tl::unexpected(AnnotateTransfer(kind, err)); };
  if (ctx.Done()) return fail(ctx.Err());
  if (Error err = ValidateManifest(records); err) return fail(err);
  std::vector<FileRecord> kept;
  std::map<std::string, std::uint32_t> sizes;
  for (const FileRecord& r : records) {
    // Files with equal content share one object, so two paths with the same hash are sent once.
    // The same hash with sizes 10 and 12 can't describe one content and is refused.
    auto [it, fresh] = sizes.emplace(r.Hash, r.Size);
    if (!fresh) {
      if (it->second != r.Size) return fail(ErrInvalidMetadata);
      continue;
    }
    kept.push_back(r);
  }
  std::map<std::string, std::int64_t> times;
  if (kept.empty()) return times;

  // The whole set is copied before credentials are requested, so a file that changed or vanished
  // stops the upload before anything is sent.
  for (const FileRecord& r : kept) {
    if (ctx.Done()) return fail(ctx.Err());
    auto source = ResolvePath(save_dir, r.Path);
    if (!source) return fail(source.error());
    auto snapshot = store.FilePath(r.Hash);
    if (!snapshot) return fail(snapshot.error());
    Error err = AtomicWrite(*snapshot, [&](int out) -> Error {
      auto opened = OpenRead(*source);
      if (!opened) return opened.error();
      Fd in(*opened);
      struct stat st {};
      if (::fstat(in.get(), &st) != 0) return errors::PathErrorFromErrno("stat", *source, errno);
      if (!S_ISREG(st.st_mode)) return ErrInvalidMetadata;
      auto copied = CopyAtMost(ctx, in.get(), out, std::uint64_t(r.Size) + 1);
      if (!copied) return copied.error();
      // Checks the copy rather than the source, since the save file may be modified while it is
      // being read.
      return VerifyOpen(ctx, out, *snapshot, r);
    });
    if (err) return fail(err);
  }

  kind = kTransferUploadConfig;
  auto cfg = remote.GetUploadCfg(ctx, app_id);
  if (!cfg) return fail(cfg.error());

  kind = kTransferUpload;
  std::mutex creds_mu;
  UploadCfg creds = std::move(*cfg);  // guarded by creds_mu
  std::uint64_t generation = 0;       // guarded by creds_mu
  std::mutex times_mu;
  const logging::Logger log = LoggerFrom(ctx);

  auto refresh = [&](const Context& wctx,
                     std::uint64_t seen) -> Result<std::pair<UploadCfg, std::uint64_t>> {
    // Held during the remote call, so workers with the same expired credentials wait for one
    // renewal. Two workers at generation 0: the first fetches and raises it to 1, the second then
    // sees 0 against 1 and takes the new set without a request.
    std::lock_guard lock(creds_mu);
    if (wctx.Done()) return tl::unexpected(wctx.Err());
    if (seen == generation) {
      log.Infow("upload credentials refreshing", "generation", generation);
      auto fresh = remote.GetUploadCfg(wctx, app_id);
      if (!fresh) return tl::unexpected(AnnotateTransfer(kTransferUploadConfig, fresh.error()));
      creds = std::move(*fresh);
      ++generation;
    }
    return std::make_pair(creds, generation);
  };

  Error err = ParallelTransfers(ctx, kept.size(), [&](const Context& wctx, std::size_t i) -> Error {
    const FileRecord& r = kept[i];
    auto snapshot = store.FilePath(r.Hash);
    if (!snapshot) return snapshot.error();
    // Each worker signs with its own copy, so a renewal by another one can't change the values in
    // the middle of a request.
    UploadCfg mine;
    std::uint64_t gen;
    {
      std::lock_guard lock(creds_mu);
      mine = creds;
      gen = generation;
    }
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      if (wctx.Done()) return wctx.Err();
      // Repeated before each attempt, because the stored file could have changed during the pause.
      if (Error verr = VerifySnapshot(wctx, *snapshot, r); verr) return verr;
      // The key is built anew each time, since renewed credentials bring their own UploadDir.
      Error perr = PutCOS(wctx, mine, ObjectKey(mine.UploadDir, r.Hash), *snapshot);
      if (!perr) {
        std::lock_guard lock(times_mu);
        times[r.Hash] = UnixNow();
        return nullptr;
      }
      LogFailure(log, "upload attempt failed", perr, AttemptFields(i, attempt + 1));
      const TransferError* te = nullptr;
      if (!IsRetryable(perr, &te) || attempt + 1 == kMaxAttempts) return perr;
      if (te->expired()) {
        auto fresh = refresh(wctx, gen);
        if (!fresh) return fresh.error();
        mine = std::move(fresh->first);
        gen = fresh->second;
      }
      if (Error berr = TransferBackoff(wctx, attempt); berr) return berr;
    }
    return nullptr;
  });
  // Cancellation by the caller takes precedence over a worker's error, and it also discards the
  // times of uploads that had finished.
  if (ctx.Done()) return fail(ctx.Err());
  if (err) return fail(err);
  return times;
}

Error DownloadSnapshots(const Context& ctx, Remote& remote, const Store& store,
                        std::uint64_t app_id, const std::vector<Download>& downloads) {
  auto fail = [](const Error& err) { return AnnotateTransfer(kTransferDownload, err); };
  if (ctx.Done()) return fail(ctx.Err());
  // Keeps the duplicates that kept leaves out, so validation sees the full list.
  Manifest all;
  std::vector<Download> kept;
  std::map<std::string, std::uint32_t> sizes;
  for (const Download& d : downloads) {
    all.push_back(d.Record);
    auto [it, fresh] = sizes.emplace(d.Record.Hash, d.Record.Size);
    if (!fresh) {
      if (it->second != d.Record.Size) return fail(ErrInvalidMetadata);
      continue;
    }
    kept.push_back(d);
  }
  if (Error err = ValidateManifest(all); err) return fail(err);

  std::mutex url_mu;
  std::optional<RemoteMetadata> shared;  // guarded by url_mu
  std::uint64_t generation = 0;          // guarded by url_mu
  const logging::Logger log = LoggerFrom(ctx);

  auto refresh = [&](const Context& wctx, const FileRecord& r,
                     std::uint64_t seen) -> Result<std::pair<DownloadURL, std::uint64_t>> {
    std::lock_guard lock(url_mu);
    if (wctx.Done()) return tl::unexpected(wctx.Err());
    // Works like the credential renewal, but shared starts empty: workers begin at generation 0
    // with the links they were given, so the first renewal always fetches. One answer then serves
    // the other files whose links have expired.
    if (seen == generation) {
      log.Infow("download URLs refreshing", "generation", generation);
      auto md = remote.GetMetadata(wctx, app_id);
      if (!md) return tl::unexpected(md.error());
      shared = std::move(*md);
      ++generation;
    }
    if (!shared) return tl::unexpected(ErrInvalidMetadata);
    auto rec =
        std::find_if(shared->Metadata.begin(), shared->Metadata.end(),
                     [&](const FileRecord& m) { return m.Hash == r.Hash && m.Size == r.Size; });
    if (rec == shared->Metadata.end()) return tl::unexpected(ErrInvalidMetadata);
    auto link = shared->DownloadURLs.find(r.Hash);
    if (link == shared->DownloadURLs.end() || !ValidTransferURL(link->second.URL)) {
      return tl::unexpected(ErrInvalidMetadata);
    }
    return std::make_pair(link->second, generation);
  };

  Error err = ParallelTransfers(ctx, kept.size(), [&](const Context& wctx, std::size_t i) -> Error {
    const FileRecord& r = kept[i].Record;
    DownloadURL where = kept[i].Location;
    auto snapshot = store.FilePath(r.Hash);
    if (!snapshot) return snapshot.error();
    std::uint64_t gen = 0;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      if (wctx.Done()) return wctx.Err();
      // An ExpiryTime of 0 or less skips this check. Renewing a link known to be expired here
      // saves a request that would fail and doesn't use up an attempt.
      if (where.ExpiryTime > 0 && UnixNow() >= where.ExpiryTime) {
        auto fresh = refresh(wctx, r, gen);
        if (!fresh) return fresh.error();
        where = fresh->first;
        gen = fresh->second;
      }
      // Verification happens inside the write callback, so a bad body is reported as a failure of
      // the write. Such a mismatch is no TransferError and isn't retried.
      Error gerr = AtomicWrite(*snapshot, [&](int out) -> Error {
        if (Error e = GetObject(wctx, where.URL, out, r.Size); e) return e;
        return VerifyOpen(wctx, out, *snapshot, r);
      });
      if (!gerr) return nullptr;
      LogFailure(log, "download attempt failed", gerr, AttemptFields(i, attempt + 1));
      const TransferError* te = nullptr;
      if (!IsRetryable(gerr, &te) || attempt + 1 == kMaxAttempts) return gerr;
      // The service can refuse a link before its stated expiry, or when none was stated, so the
      // answer is consulted as well.
      if (te->expired()) {
        auto fresh = refresh(wctx, r, gen);
        if (!fresh) return fresh.error();
        where = fresh->first;
        gen = fresh->second;
      }
      if (Error berr = TransferBackoff(wctx, attempt); berr) return berr;
    }
    return nullptr;
  });
  if (ctx.Done()) return fail(ctx.Err());
  return fail(err);
}

namespace testing {
// The roots are shared by the whole process, so this affects later uploads and downloads alike.
void SetObjectStorageRootsForTesting(std::string pem) { Roots().Set(std::move(pem)); }
}  // namespace testing

}  // namespace lumora::pcsave
