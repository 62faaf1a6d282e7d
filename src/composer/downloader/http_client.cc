// The downloader's HTTP client: the process-wide libcurl client, one request
// and one download with its retries; Download and the options.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "composer/connx/connx.h"
#include "composer/download_strategy/download_strategy.h"
#include "composer/downloader/internal/http_client.h"
#include "composer/metrics/metrics.h"
#include "core/buildinfo/buildinfo.h"
#include "core/context/pausable_timeout.h"

namespace lumora::composer::downloader {
namespace internal {
namespace {

namespace curlx = core::curlx;

// Waits between attempts are i * the unit: 1 s, or what testing::SetRetryUnit
// set (0 there means the default).
constexpr std::chrono::nanoseconds kDefaultRetryUnit = std::chrono::seconds(1);
std::atomic<std::int64_t> g_retry_unit_ns{0};

bool ValidSemver(std::string_view v) {
  if (v.size() < 6 || v[0] != 'v') return false;
  v.remove_prefix(1);
  std::size_t end = v.find_first_of("-+");
  std::string_view core = v.substr(0, end);
  int parts = 0;
  std::size_t i = 0;
  while (i <= core.size()) {
    std::size_t dot = core.find('.', i);
    std::string_view p = core.substr(i, dot == std::string_view::npos ? dot : dot - i);
    if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        }))
      return false;
    if (p.size() > 1 && p[0] == '0') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  if (parts != 3) return false;
  if (end != std::string_view::npos && end + 1 >= v.size()) return false;
  return true;
}

// libcurl's receive buffer per transfer (its default is 16 KiB): each socket
// read and each body callback moves up to this much.
constexpr long kReceiveBufferSize = 256 * 1024;
// Easy handles kept idle for reuse; more are only made while more transfers
// run at once, and those beyond this many are closed when they end.
constexpr std::size_t kMaxIdleHandles = 64;
// A body is reserved whole from its Content-Length up to this size; a larger
// announced length is not trusted for one allocation.
constexpr std::uint64_t kMaxReserveFromLength = 64 * 1024 * 1024;

// ---- the process-wide client ------------------------------------------------

struct Client {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  bool force_http11 = true;
  bool random_ip = true;
  std::string proxy;
  Error proxy_err;
  std::mutex idle_mu;
  std::vector<CURL*> idle;  // guarded by idle_mu

  Client() {
    curlx::GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Client::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Client::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    const char* h = std::getenv("LUMORA_COMPOSER_DISABLE_FORCE_HTTP11");
    force_http11 = !(h && std::string_view(h) == "1");
    const char* r = std::getenv("LUMORA_COMPOSER_DISABLE_RANDOM_IP");
    random_ip = !(r && std::string_view(r) == "1");
    const char* p = std::getenv("LUMORA_COMPOSER_PROXY");
    if (p && *p) {
      proxy = p;
      CURLU* u = curl_url();
      CURLUcode rc = curl_url_set(u, CURLUPART_URL, p, 0);
      if (rc != CURLUE_OK) {
        proxy_err = errors::Newf("parse \"{}\": {}", proxy, curl_url_strerror(rc));
      }
      curl_url_cleanup(u);
    }
  }
  // An easy handle for one transfer: an idle one when there is one (its
  // options reset by the last Give), else a new one.
  curlx::Easy TakeHandle() {
    {
      std::lock_guard lock(idle_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return curlx::Easy(h);
      }
    }
    return curlx::Easy();
  }
  // Takes a handle back after its transfer. The reset clears its options and
  // callbacks (which point at the ended transfer); connections stay in the
  // share, so they are reused whichever handle runs the next request.
  void GiveHandle(curlx::Easy easy) {
    if (!easy) return;
    curl_easy_reset(easy.get());
    std::lock_guard lock(idle_mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(easy.release());
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Client*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Client*>(user)->locks[data].unlock();
  }
};

Client& TheClient() {
  static Client* c = new Client();  // lives for the whole process
  return *c;
}

struct Transfer {
  const Context* ctx = nullptr;
  Response* resp = nullptr;
  const Sink* sink = nullptr;
  Error stop_err;
  bool stopped = false;
  bool enough = false;
  bool counted = false;
  std::string method, range;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  metrics::AddNetworkReceived(size * n);
  (void)t->resp->headers.Feed(std::string_view(data, size * n));
  t->resp->status = t->resp->headers.block().status;
  t->resp->status_text = t->resp->headers.block().status_text;
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (!t->counted) {
    t->counted = true;
    metrics::CountDownloadResponse(t->method, t->range, t->resp->status,
                                   t->resp->Header("content-length"));
  }
  metrics::AddNetworkReceived(len);
  if (Error err = download_strategy::ThrottleReceived(*t->ctx, len)) {
    t->stopped = true;
    t->stop_err = err;
    return 0;
  }
  if (t->resp->status < 200 || t->resp->status >= 300 || !t->sink) return len;
  Error err;
  if (!(*t->sink)(std::string_view(data, len), err)) {
    t->stopped = true;
    t->stop_err = err;
    t->enough = !err;
    return 0;
  }
  return len;
}

bool NoRetry(const Error& err) {
  return errors::Is(err, ErrNotFound) || errors::Is(err, ErrForbidden) ||
         errors::Is(err, context::ErrCanceled) || errors::Is(err, ErrRemoteChanged);
}

// SHA-256 over bytes as they arrive.
class Sha256Stream {
 public:
  Sha256Stream() : md_(EVP_MD_CTX_new()) {
    ok_ = md_ != nullptr && EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) == 1;
  }
  ~Sha256Stream() { EVP_MD_CTX_free(md_); }
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Add(const char* data, std::size_t n) {
    if (ok_ && n) ok_ = EVP_DigestUpdate(md_, data, n) == 1;
  }
  // The 32 bytes, or "" when the digest could not be computed (which then
  // matches no chunk id).
  std::string Finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(md_, out, &len) != 1) return "";
    return std::string(reinterpret_cast<const char*>(out), len);
  }

 private:
  EVP_MD_CTX* md_;
  bool ok_ = false;
};

// The body's announced length, when it is a decimal number.
std::optional<std::uint64_t> ContentLength(const Response& resp) {
  const std::string v = resp.Header("content-length");
  if (v.empty() || v.size() > 19 ||
      !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoull(v);
}

// One attempt's request with its status classified. The body goes to `body`
// (memory) or `stream`. With `digest`, the SHA-256 of the bytes put into
// `body` is computed while they arrive and left in *digest when the request
// succeeded.
Error Attempt(const Context& actx, const std::string& url, const Options& o, ProgressCounter& pc,
              std::string* body, const Stream* stream, std::string* digest) {
  Request req;
  req.url = url;
  if (o.range_set) {
    req.range = "bytes=" + std::to_string(o.range_start) + "-" + std::to_string(o.range_end);
    req.if_range = o.if_range;
  }
  Response resp;
  std::uint64_t cap = o.chunk_size ? o.chunk_size + 1 : 0;
  std::optional<Sha256Stream> sha;
  if (digest && body) sha.emplace();
  bool sized = false;
  Sink sink = [&](std::string_view data, Error& err) {
    if (resp.status != 200 && resp.status != 206) return true;  // discarded
    // A range answered with the whole file: the answer fails below, so stop
    // reading instead of fetching the whole file to throw it away.
    if (o.range_set && resp.status == 200) return false;
    if (stream) {
      err = stream->write(data);
      if (err) return false;
      pc.Add(data.size());
      return true;
    }
    if (!sized) {
      // Room for the whole body at once, from its announced length (never
      // more than the cap, nor a length too large to trust).
      sized = true;
      if (std::optional<std::uint64_t> len = ContentLength(resp)) {
        std::uint64_t want = cap ? std::min(*len, cap) : *len;
        if (want <= kMaxReserveFromLength) body->reserve(static_cast<std::size_t>(want));
      }
    }
    std::size_t take = data.size();
    if (cap && body->size() + take > cap) take = static_cast<std::size_t>(cap - body->size());
    body->append(data.data(), take);
    if (sha) sha->Add(data.data(), take);
    pc.Add(take);
    return !(cap && body->size() >= cap);
  };
  if (stream) {
    if (Error err = stream->reset()) return Both(ErrReadResponseFailed, err);
  }
  if (Error err = Perform(actx, req, resp, sink)) return err;
  int s = resp.status;
  if (s == 404) return KindWithText(ErrNotFound, resp.status_text);
  if (s == 403) return KindWithText(ErrForbidden, resp.status_text);
  if (o.range_set && s == 200) {
    if (!o.if_range.empty()) return ErrRemoteChanged;
    return ErrRangeNotSupported;
  }
  if (o.range_set ? (s != 206) : (s != 200)) return KindWithText(ErrHTTPStatus, resp.status_text);
  if (sha) *digest = sha->Finish();
  return nullptr;
}

}  // namespace

const logging::Logger& Log() {
  static const logging::Logger& l = *new logging::Logger(logging::Named("composer.downloader"));
  return l;
}
const logging::Logger& FileLog() {
  static const logging::Logger& l =
      *new logging::Logger(logging::Named("composer.downloader.singlefile"));
  return l;
}

Error Both(const Error& a, const Error& b) {
  return Error(std::make_shared<const errors::ErrorInfo>(a.message() + ": " + b.message(),
                                                         std::vector<Error>{a, b}));
}
Error KindWithText(const Error& kind, std::string_view text) {
  return errors::WithCause(kind.message() + ": " + std::string(text), kind);
}

bool IsDeadline(const Context& ctx) {
  return ctx.Done() && errors::Is(ctx.Cause(), context::ErrDeadlineExceeded);
}

Error Perform(const Context& ctx, const Request& req, Response& resp, const Sink& sink) {
  Client& client = TheClient();
  if (client.proxy_err) return client.proxy_err;
  CURLU* u = curl_url();
  CURLUcode urc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
  std::string host, port;
  if (urc == CURLUE_OK) {
    char* h = nullptr;
    char* p = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) host = h;
    if (curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) port = p;
    curl_free(h);
    curl_free(p);
  }
  curl_url_cleanup(u);
  if (urc != CURLUE_OK || host.empty()) {
    return errors::Wrap(errors::Newf("parse \"{}\": {}", req.url,
                                     urc != CURLUE_OK ? curl_url_strerror(urc) : "missing host"),
                        "failed to create request");
  }
  curl_slist* resolve = nullptr;
  if (client.random_ip && !connx::IP::Parse(host) && host.front() != '[') {
    Result<std::vector<connx::IP>> ips = connx::SystemResolve(ctx, host);
    if (!ips) {
      if (ctx.Done()) return IsDeadline(ctx) ? ErrDownloadTimeout : ctx.Cause();
      return KindWithText(ErrDNSResolveFailed, ips.error().message());
    }
    std::optional<connx::IP> ip = connx::PickRandomIPv4(*ips);
    if (ip) resolve = curl_slist_append(resolve, (host + ":" + port + ":" + ip->String()).c_str());
  }

  curlx::Easy easy = client.TakeHandle();
  CURL* h = easy.get();
  curlx::SList headers;
  headers.Append("User-Agent: " + UserAgent());
  if (!req.range.empty()) headers.Append("Range: " + req.range);
  if (!req.if_range.empty()) headers.Append("If-Range: " + req.if_range);
  Transfer t;
  t.ctx = &ctx;
  t.resp = &resp;
  t.sink = &sink;
  t.method = req.method;
  t.range = req.range;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, client.share);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   client.force_http11 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 200L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 600L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, client.proxy.c_str());  // "" disables proxies
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curlx::AbortWhenDone(h, &ctx);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  // The bytes of the request(s) it sent: headers and any body.
  long request_size = 0;
  if (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size) == CURLE_OK && request_size > 0) {
    metrics::AddNetworkSent(static_cast<std::uint64_t>(request_size));
  }
  client.GiveHandle(std::move(easy));
  headers = curlx::SList();
  curl_slist_free_all(resolve);

  if (rc == CURLE_OK) {
    if (!t.counted && resp.status != 0) {
      metrics::CountDownloadResponse(req.method, req.range, resp.status,
                                     resp.Header("content-length"));
    }
    return nullptr;
  }
  if (t.stopped && t.enough) return nullptr;
  if (t.stopped && t.stop_err && !ctx.Done()) {
    return Both(ErrReadResponseFailed, t.stop_err);
  }
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  bool reading = resp.status != 0;
  if (ctx.Done() || rc == CURLE_ABORTED_BY_CALLBACK) {
    if (IsDeadline(ctx)) return ErrDownloadTimeout;
    return ctx.Cause() ? ctx.Cause() : context::ErrCanceled;
  }
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return errors::Wrap(errors::New(text), "failed to create request");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return KindWithText(ErrDNSResolveFailed, text);
    case CURLE_OPERATION_TIMEDOUT:
      return KindWithText(ErrDownloadTimeout,
                          reading ? "timeout while reading response: " + text : text);
    case CURLE_PARTIAL_FILE: return Both(ErrResponseTooLarge, errors::New(text));
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return KindWithText(ErrConnectionReset,
                          reading ? "network error while reading: " + text : text);
    case CURLE_SSL_CONNECT_ERROR:
      // libcurl's text names a socket that failed during the handshake.
      if (text.find("SSL_ERROR_SYSCALL") != std::string::npos) {
        return Both(ErrRequestFailed, errors::New(text));
      }
      [[fallthrough]];
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      if (reading) return KindWithText(ErrReadResponseFailed, text);
      // The message and the download code stay those of a failed request.
      return Error(std::make_shared<const errors::ErrorInfo>(
          ErrRequestFailed.message() + ": " + text,
          std::vector<Error>{ErrRequestFailed, ErrTLSFailed, errors::New(text)}));
    default:
      if (reading) return KindWithText(ErrReadResponseFailed, text);
      return Both(ErrRequestFailed, errors::New(text));
  }
}

Error DownloadImpl(const Context& ctx, const std::string& url, const Options& o, std::string* body,
                   const Stream* stream) {
  ProgressCounter pc;
  pc.progress = o.progress;
  pc.limit = o.chunk_size;
  bool refetched = false;
  std::chrono::nanoseconds unit(g_retry_unit_ns.load());
  if (unit.count() <= 0) unit = kDefaultRetryUnit;
  Error last;
  bool first = true;
  for (int i = 0; i <= o.retry; ++i) {
    if (!first) pc.count = 0;
    first = false;
    if (ctx.Done()) return errors::Wrap(ctx.Cause(), "download canceled");
    if (body) {
      body->clear();
      // A chunk's size is known: room for all of it at once, not piece by piece.
      if (o.chunk_size) body->reserve(static_cast<std::size_t>(o.chunk_size));
    }
    auto [actx, cancel] = context::WithPausableTimeout(ctx, o.timeout);
    const bool check = !o.chunk_hash.empty() && body;
    std::string digest;
    Error err = Attempt(actx, url, o, pc, body, stream, check ? &digest : nullptr);
    cancel();
    if (!err && check) {
      // The digest was computed over the body as it arrived.
      bool good =
          body->size() <= o.chunk_size && o.chunk_hash.size() == 32 && digest == o.chunk_hash;
      if (good) return nullptr;
      if (refetched || i == o.retry) return ErrChunkChecksum;
      refetched = true;
      Log().Warnw("chunk checksum mismatch, fetching again", "url", url);
      --i;  // the one extra fetch does not use up an attempt
      continue;
    }
    if (!err) return nullptr;
    if (NoRetry(err) || (ctx.Done() && !errors::Is(err, ErrDownloadTimeout))) return err;
    if (i > 0) err = errors::Wrapf(err, "download attempt {} failed", i + 1);
    last = err;
    if (i < o.retry && i > 0) {
      if (ctx.WaitFor(unit * i)) return errors::Wrap(ctx.Cause(), "download canceled");
    }
  }
  return last;
}

Options Apply(const std::vector<Option>& options) {
  Options o;
  for (const auto& f : options) f(o);
  return o;
}

}  // namespace internal

using namespace internal;

Option WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Options& o) { o.timeout = timeout; };
}
Option WithProgress(Progress* progress) {
  return [progress](Options& o) { o.progress = progress; };
}
Option WithRange(std::int64_t first, std::int64_t last) {
  return [first, last](Options& o) {
    o.range_set = true;
    o.range_start = first;
    o.range_end = last;
  };
}

std::string UserAgent() {
  const std::string& v = buildinfo::Get().version;
  return "lumora-composer/" + (ValidSemver(v) ? v : std::string("v0.0.0-devel"));
}

Error Download(const Context& ctx, const std::string& url, const Writer& writer,
               const std::vector<Option>& options) {
  Options o = Apply(options);
  std::string body;
  RETURN_IF_ERROR(DownloadImpl(ctx, url, o, &body, nullptr));
  if (Error err = writer(body)) return Both(ErrReadResponseFailed, err);
  return nullptr;
}

namespace testing {
void SetRetryUnit(std::chrono::nanoseconds unit) { g_retry_unit_ns.store(unit.count()); }
}  // namespace testing

}  // namespace lumora::composer::downloader
