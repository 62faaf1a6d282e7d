/*
 * Fetches over HTTP with libcurl: whole bodies into memory, manifests and checksummed chunks from
 * a content server, and single files to disk with resume. DownloadImpl retries, Attempt turns the
 * status into an error kind, and Perform runs libcurl and hands body bytes back through a sink;
 * the file probe calls Perform directly, without retries. Connection sharing and environment
 * settings live in one process-wide Client. DownloadFileWithOptions probes and prepares the
 * target, then a background task fills it by parallel ranges or one stream and reports through
 * DownloadResult. A validator file beside the target ties partial data to one remote version.
 */
#include "composer/downloader/downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "composer/bufpool/bufpool.h"
#include "composer/connx/connx.h"
#include "composer/download_strategy/download_strategy.h"
#include "composer/logging/logging.h"
#include "composer/manifest/manifest.h"
#include "composer/metrics/metrics.h"
#include "core/buildinfo/buildinfo.h"
#include "core/context/pausable_timeout.h"
#include "core/curlx/curlx.h"
#include "core/digest/digest.h"
#include "core/randx/randx.h"
#include "core/tasks/tasks.h"

namespace lumora::composer::downloader {
namespace {

namespace fs = std::filesystem;
namespace curlx = core::curlx;

const logging::Logger& Log() {
  static const logging::Logger l = logging::Named("downloader");
  return l;
}
const logging::Logger& FileLog() {
  static const logging::Logger l = logging::Named("downloader.singlefile");
  return l;
}

// Waits between attempts are i * the unit: 1 s, or what testing::SetRetryUnit
// set (0 there means the default).
constexpr std::chrono::nanoseconds kDefaultRetryUnit = std::chrono::seconds(1);
// Atomic because a test may set it while downloads run. DownloadImpl reads it once at its start,
// so a download already going keeps its unit.
std::atomic<std::int64_t> g_retry_unit_ns{0};

// An error whose text is "<a>: <b>" and that is both a and b.
Error Both(const Error& a, const Error& b) {
  return Error(std::make_shared<const errors::ErrorInfo>(a.message() + ": " + b.message(),
                                                         std::vector<Error>{a, b}));
}
// Like Both, but for a detail that is only text: the result still matches kind under errors::Is,
// which NoRetry and the restart in DownloadFileWithOptions depend on.
Error KindWithText(const Error& kind, std::string_view text) {
  return errors::WithCause(kind.message() + ": " + std::string(text), kind);
}

// Accepts "v", three dot-separated numbers and an optional suffix after "-" or "+". "v1.2.3" and
// "v1.2.3-rc1" pass; "v1.2" is too short, "v01.2.3" has a leading zero, and "v1.2.3-" has an empty
// suffix. The characters of the suffix are not checked.
bool ValidSemver(std::string_view v) {
  if (v.size() < 6 || v[0] != 'v') return false;
  v.remove_prefix(1);
  std::size_t end = v.find_first_of("-+");
  std::string_view core = v.substr(0, end);
  int parts = 0;
  std::size_t i = 0;
  // The bound is inclusive so that a trailing dot gives one more, empty part: in "1.2.3." the last
  // round starts at i == 6, the length, and the empty part is rejected.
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

// ---- the process-wide client ------------------------------------------------

struct Client {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  bool force_http11 = true;
  bool random_ip = true;
  std::string proxy;
  Error proxy_err;

  // Runs once, at the first use of TheClient, so changes to the environment after that have no
  // effect.
  Client() {
    curlx::GlobalInit();
    share = curl_share_init();
    // libcurl calls these around its use of the shared data and passes the kind of data, which
    // picks the mutex. They are set before the kinds to share are chosen.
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
      // A constructor cannot return an error, so a proxy that does not parse is remembered here
      // and Perform returns it for each request, rather than going out without the proxy.
      if (rc != CURLUE_OK) {
        proxy_err = errors::Newf("parse \"{}\": {}", proxy, curl_url_strerror(rc));
      }
      curl_url_cleanup(u);
    }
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

// ---- one request ------------------------------------------------------------

struct Request {
  std::string method = "GET";
  std::string url;
  std::string range;  // "bytes=a-b" or ""
  std::string if_range;
};

struct Response {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  // The latest header block; a field that comes more than once reads as its
  // last value.
  curlx::HeaderParser headers;
  std::string Header(std::string_view name) const {
    const std::string* v = headers.block().Last(name);
    return v ? *v : "";
  }
};

// Called with body bytes of a 2xx answer; returns false to stop reading
// (then `stop_err` says why; null means "enough was read").
using Sink = std::function<bool(std::string_view, Error& stop_err)>;

// State shared by Perform and the two libcurl callbacks during one request. The pointers are
// borrowed and must outlive curl_easy_perform. stopped means OnBody itself ended the transfer;
// enough narrows that to a sink that wanted no more and had no error, which Perform reports as
// success.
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

// Called by libcurl for each header line. The status is copied out every time, so it is already
// known when the first body bytes reach OnBody. Returning any count but the full one would make
// libcurl abort.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  (void)t->resp->headers.Feed(std::string_view(data, size * n));
  t->resp->status = t->resp->headers.block().status;
  t->resp->status_text = t->resp->headers.block().status_text;
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  // The response is counted on the first body piece, when its headers are complete. Perform counts
  // the answers that never get here, such as those to HEAD.
  if (!t->counted) {
    t->counted = true;
    metrics::CountDownloadResponse(t->method, t->range, t->resp->status,
                                   t->resp->Header("content-length"));
  }
  metrics::AddNetworkReceived(len);
  // Metering and throttling come before the status test, so the bytes of an error page count as
  // traffic too.
  if (Error err = download_strategy::ThrottleReceived(*t->ctx, len)) {
    t->stopped = true;
    t->stop_err = err;
    // Taking fewer bytes than offered makes libcurl end the transfer with a write error; Perform
    // looks at stopped and enough to tell what that error meant.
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

// Separates a deadline, which becomes ErrDownloadTimeout and may be retried, from a cancellation,
// which is passed on as its own cause.
bool IsDeadline(const Context& ctx) {
  return ctx.Done() && errors::Is(ctx.Cause(), context::ErrDeadlineExceeded);
}

// Runs one request under `ctx` (the attempt's context). Body bytes of a 2xx
// answer go to `sink`. Returns the sending/reading error classified; the
// status is left to the caller.
Error Perform(const Context& ctx, const Request& req, Response& resp, const Sink& sink) {
  Client& client = TheClient();
  if (client.proxy_err) return client.proxy_err;
  // The URL is parsed here to get the host and port that the resolve entry needs.
  // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, for example 443 for
  // https.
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
  // Only names are resolved here. An address needs no lookup, and an IPv6 host comes back from the
  // URL parser in square brackets, hence the test of the first character. host is not empty at
  // this point, so front() is valid.
  if (client.random_ip && !connx::IP::Parse(host) && host.front() != '[') {
    Result<std::vector<connx::IP>> ips = connx::SystemResolve(ctx, host);
    if (!ips) {
      if (ctx.Done()) return IsDeadline(ctx) ? ErrDownloadTimeout : ctx.Cause();
      return KindWithText(ErrDNSResolveFailed, ips.error().message());
    }
    std::optional<connx::IP> ip = connx::PickRandomIPv4(*ips);
    // Pins this request to the picked address with a "host:port:address" entry, while the URL
    // keeps the name for the Host header and TLS checks. Without an IPv4 address no entry is made
    // and libcurl resolves the name itself.
    if (ip) resolve = curl_slist_append(resolve, (host + ":" + port + ":" + ip->String()).c_str());
  }

  curlx::Easy easy;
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
  // HEAD is sent through NOBODY, which also tells libcurl not to wait for the body that
  // Content-Length announces.
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // When HTTP/1.1 is not forced, HTTP/2 is negotiated over TLS only; plain http stays on 1.1.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   client.force_http11 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 200L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 600L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Keeps libcurl from using signals for its timeouts, which does not work in a process with many
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, client.proxy.c_str());  // "" disables proxies
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Ties the transfer to ctx, so that an ended context stops it; the checks of ctx after the
  // transfer turn that into a timeout or a cancellation.
  curlx::AbortWhenDone(h, &ctx);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  // The handle goes first, because it still refers to the header list, the resolve list and
  // errbuf. Freeing the lists before it would leave it with dangling pointers.
  easy = curlx::Easy(nullptr);
  headers = curlx::SList();
  curl_slist_free_all(resolve);

  if (rc == CURLE_OK) {
    if (!t.counted && resp.status != 0) {
      metrics::CountDownloadResponse(req.method, req.range, resp.status,
                                     resp.Header("content-length"));
    }
    return nullptr;
  }
  // Being cut short by the sink shows up as a failed rc, so this must come before the mapping of
  // libcurl errors.
  if (t.stopped && t.enough) return nullptr;
  // Holds errors from the sink and from the throttle. When ctx has ended, the checks below report
  // that instead.
  if (t.stopped && t.stop_err && !ctx.Done()) {
    return Both(ErrReadResponseFailed, t.stop_err);
  }
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  // A status means the headers had begun to arrive, so the failure came while reading and not
  // while connecting or sending.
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
    case CURLE_COULDNT_RESOLVE_PROXY:
      return KindWithText(ErrDNSResolveFailed, text);
    case CURLE_OPERATION_TIMEDOUT:
      return KindWithText(ErrDownloadTimeout,
                          reading ? "timeout while reading response: " + text : text);
    case CURLE_PARTIAL_FILE:
      return Both(ErrResponseTooLarge, errors::New(text));
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return KindWithText(ErrConnectionReset,
                          reading ? "network error while reading: " + text : text);
    default:
      if (reading) return KindWithText(ErrReadResponseFailed, text);
      return Both(ErrRequestFailed, errors::New(text));
  }
}

// ---- one download -----------------------------------------------------------

// Progress reported once per byte over all attempts, capped at `limit`.
struct ProgressCounter {
  Progress* progress = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t count = 0;
  std::uint64_t mark = 0;
  void Add(std::uint64_t n) {
    count += n;
    std::uint64_t c = limit ? std::min(count, limit) : count;
    if (progress && c > mark) {
      progress->AddProcessed(c - mark);
      mark = c;
    }
  }
};

// Streaming target: `reset` is called before each attempt, `write` per piece.
struct Stream {
  std::function<Error()> reset;
  std::function<Error(std::string_view)> write;
};

// Errors that another attempt would not cure. Timeouts are not among them, so an attempt that ran
// out of time is followed by the next one.
bool NoRetry(const Error& err) {
  return errors::Is(err, ErrNotFound) || errors::Is(err, ErrForbidden) ||
         errors::Is(err, context::ErrCanceled) || errors::Is(err, ErrRemoteChanged);
}

// One attempt's request with its status classified. The body goes to `body`
// (memory) or `stream`.
Error Attempt(const Context& actx, const std::string& url, const Options& o, ProgressCounter& pc,
              std::string* body, const Stream* stream) {
  Request req;
  req.url = url;
  if (o.range_set) {
    req.range = "bytes=" + std::to_string(o.range_start) + "-" + std::to_string(o.range_end);
    req.if_range = o.if_range;
  }
  Response resp;
  // One byte above the expected size, so that an oversized body can be told from an exact one
  // without reading it all. For chunk_size 1000 and a 5000-byte answer, 1001 bytes are kept,
  // reading stops, and the size test in DownloadImpl fails. 0 means no cap.
  std::uint64_t cap = o.chunk_size ? o.chunk_size + 1 : 0;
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
    std::size_t take = data.size();
    if (cap && body->size() + take > cap) take = static_cast<std::size_t>(cap - body->size());
    body->append(data.data(), take);
    pc.Add(take);
    return !(cap && body->size() >= cap);
  };
  if (stream) {
    // Each attempt starts the body from its first byte, so whatever an earlier attempt wrote to
    // the stream has to go before the request is sent.
    if (Error err = stream->reset()) return Both(ErrReadResponseFailed, err);
  }
  if (Error err = Perform(actx, req, resp, sink)) return err;
  int s = resp.status;
  if (s == 404) return KindWithText(ErrNotFound, resp.status_text);
  if (s == 403) return KindWithText(ErrForbidden, resp.status_text);
  // With If-Range, a 200 says the validator no longer matches, so the remote file is another
  // version. Without it, the server just ignored the Range header.
  if (o.range_set && s == 200) {
    if (!o.if_range.empty()) return ErrRemoteChanged;
    return ErrRangeNotSupported;
  }
  if (o.range_set ? (s != 206) : (s != 200)) return KindWithText(ErrHTTPStatus, resp.status_text);
  return nullptr;
}

// Makes up to o.retry + 1 attempts. With retry 3 there are four: no wait after the first, 1 unit
// after the second, 2 units after the third, none after the last. Just one of body and stream is
// given; a body is checked against chunk_hash if that is set, a stream is not.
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
    // A separate flag is needed because i can be 0 twice: a checksum mismatch on the first attempt
    // repeats the round with the same i, and the byte count must start again there too.
    if (!first) pc.count = 0;
    first = false;
    if (ctx.Done()) return errors::Wrap(ctx.Cause(), "download canceled");
    if (body) {
      // Drops what a failed attempt left behind, and any content the caller's buffer came with.
      body->clear();
      // A chunk's size is known: room for all of it at once, not piece by piece.
      if (o.chunk_size) body->reserve(static_cast<std::size_t>(o.chunk_size));
    }
    // The timeout covers a single attempt, so the whole call can take several times o.timeout plus
    // the waits. Only actx ends with it; ctx stays usable for the next round.
    auto [actx, cancel] = context::WithPausableTimeout(ctx, o.timeout);
    Error err = Attempt(actx, url, o, pc, body, stream);
    cancel();
    if (!err && !o.chunk_hash.empty() && body) {
      // The size test comes first and spares hashing a body that is too long. The digest is taken
      // over the bytes as received.
      bool good = body->size() <= o.chunk_size && o.chunk_hash.size() == 32 &&
                  core::digest::Sha256(*body) == o.chunk_hash;
      if (good) return nullptr;
      // Only one extra fetch is made per call, even if other errors come between two mismatches,
      // and none when the mismatch falls on the last attempt.
      if (refetched || i == o.retry) return ErrChunkChecksum;
      refetched = true;
      Log().Warnw("chunk checksum mismatch, fetching again", "url", url);
      --i;  // the one extra fetch does not use up an attempt
      continue;
    }
    if (!err) return nullptr;
    // If the caller's own ctx has ended there is no point in going on. A timeout is let through,
    // since it may belong to this attempt alone; if ctx did end too, the wait or the check at the
    // top of the next round stops the loop.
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

// ---- the content-server client ---------------------------------------------

class DownloaderImpl final : public Downloader {
 public:
  DownloaderImpl(std::string host, std::string query)
      : host_(std::make_shared<const std::string>(std::move(host))),
        query_(std::make_shared<const std::string>(std::move(query))) {}

  // A chunk run still going (its context ended, its workers finishing) uses
  // this downloader: wait for it.
  ~DownloaderImpl() override {
    // Waits for all chunk runs, not only the latest. A run ends once its tasks channel gives no
    // more and its workers have returned, so callers must bring that about before dropping the
    // downloader.
    std::unique_lock lock(runs_mu_);
    runs_done_.wait(lock, [this] { return runs_ == 0; });
  }

  void SetHost(std::string host) override {
    std::atomic_store(&host_, std::make_shared<const std::string>(std::move(host)));
  }
  void SetQuery(std::string query) override {
    std::atomic_store(&query_, std::make_shared<const std::string>(std::move(query)));
  }
  std::string URL(std::string_view path) const override {
    // Host and query are loaded separately: a URL built during a change of both may pair the new
    // one with the old other. The local pointers keep the strings alive while they are copied.
    auto host = std::atomic_load(&host_);
    auto query = std::atomic_load(&query_);
    std::string url = (host ? *host : "") + std::string(path);
    if (query && !query->empty()) url += "?" + *query;
    return url;
  }

  // The common path of manifests and chunks. An empty host fails here before a buffer is taken or
  // a request made. The error names the path only, so the host and the query string are not added
  // to its text.
  Result<std::string> Fetch(const Context& ctx, const std::string& path, const Options& o) {
    auto host = std::atomic_load(&host_);
    if (!host || host->empty()) return Fail(errors::New("host is nil"));
    std::string body =
        o.chunk_size ? bufpool::Take(static_cast<std::size_t>(o.chunk_size)) : std::string();
    Error err = DownloadImpl(ctx, URL(path), o, &body, nullptr);
    if (err) return Fail(errors::Wrapf(err, "failed to download {}", path));
    return body;
  }

  Result<ManifestPtr> DownloadManifest(const Context& ctx, const std::string& id) override {
    Result<std::string> body = Fetch(ctx, "/manifest/" + id, Options{});
    if (!body) return Fail(errors::Wrapf(body.error(), "failed to download manifest {}", id));
    return manifest::FromBytes(*body);
  }

  Result<ManifestPtr> DownloadPatchManifest(const Context& ctx, const std::string& source_id,
                                            const std::string& target_id) override {
    Result<std::string> body =
        Fetch(ctx, "/patch_manifest/" + source_id + "_" + target_id, Options{});
    if (!body) {
      return Fail(errors::Wrapf(body.error(), "failed to download patch manifest from {} to {}",
                                source_id, target_id));
    }
    return manifest::FromBytes(*body);
  }

  Result<std::string> DownloadChunk(const Context& ctx, const ChunkTask& task,
                                    Progress* progress) override {
    std::string id = task.ChunkID();
    if (id.size() != 32)
      return Fail(errors::Newf("invalid download chunk ID length: {}", id.size()));
    std::uint64_t size = task.CompressedSize();
    if (size == 0 || size >= static_cast<std::uint64_t>(INT64_MAX)) {
      return Fail(errors::Newf("invalid download chunk size: {}", size));
    }
    Options o;
    o.progress = progress;
    // Setting chunk_hash turns on the digest check and the extra fetch in DownloadImpl; chunk_size
    // sets the read cap, the reserved buffer and the progress limit.
    o.chunk_hash = id;
    o.chunk_size = size;
    return Fetch(ctx, "/chunk/" + core::randx::Base64URL(id), o);
  }

  std::shared_ptr<ctxx::Chan<ChunkResult>> DownloadChunks(
      const Context& ctx, std::shared_ptr<ctxx::Chan<ChunkTaskPtr>> tasks,
      Progress* progress) override {
    // Up to 100 finished chunks can wait here for the reader. The sends wait on gctx, so a reader
    // that stops early should end ctx to release the workers.
    auto results = std::make_shared<ctxx::Chan<ChunkResult>>(100);
    auto self = this;
    {
      std::lock_guard lock(runs_mu_);
      // Pairs with the decrement at the end of the task below, which comes after the results
      // channel is closed.
      ++runs_;
    }
    tasks::Go("downloader.chunks", [self, ctx, tasks, results, progress] {
      auto [group, gctx] = download_strategy::Group(ctx);
      while (std::optional<ChunkTaskPtr> t = tasks->Receive(gctx)) {
        ChunkTaskPtr task = *t;
        group.Go([self, gctx = gctx, task, results, progress]() -> Error {
          Result<std::string> got = self->DownloadChunk(gctx, *task, progress);
          ChunkResult r{task, got ? nullptr : got.error(), got ? std::move(*got) : ""};
          // The error goes two ways: with the result to the reader, and as the return value to the
          // group.
          Error err = r.err;
          (void)results->Send(gctx, std::move(r));
          return err;
        });
      }
      (void)group.Wait();
      results->Close();
      std::lock_guard lock(self->runs_mu_);
      if (--self->runs_ == 0) self->runs_done_.notify_all();
    });
    return results;
  }

 private:
  std::shared_ptr<const std::string> host_;
  std::shared_ptr<const std::string> query_;
  std::mutex runs_mu_;
  std::condition_variable runs_done_;
  int runs_ = 0;
};

// ---- single-file downloads --------------------------------------------------

struct Probe {
  std::int64_t size = 0;
  bool ranges = false;
  std::string validator;
};

// Digits only, so a sign, a space or the "*" of an unknown length gives 0. A number too large for
// std::stoll throws and also becomes 0.
std::int64_t ParseSize(std::string_view v) {
  if (v.empty() || !std::all_of(v.begin(), v.end(),
                                [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return 0;
  try {
    return std::stoll(std::string(v));
  } catch (...) {
    return 0;
  }
}

// Asks with HEAD first. The three statuses let through below can mean that only the method was
// refused, so a GET for one byte follows; another status, such as 404, ends the probe.
Result<Probe> DoProbe(const Context& ctx, const std::string& url) {
  Probe p;
  Response resp;
  Sink none = [](std::string_view, Error&) { return false; };
  Request head{"HEAD", url, "", ""};
  if (Error err = Perform(ctx, head, resp, none)) return Fail(err);
  // A weak ETag never matches If-Range (ranges would always come back whole),
  // so only a strong one is used, else Last-Modified.
  auto validator = [](const Response& r) {
    std::string v = r.Header("etag");
    if (v.rfind("W/", 0) == 0) v.clear();
    return v.empty() ? r.Header("last-modified") : v;
  };
  if (resp.status == 200) {
    p.size = ParseSize(resp.Header("content-length"));
    p.ranges = resp.Header("accept-ranges") == "bytes";
    p.validator = validator(resp);
    return p;
  }
  if (resp.status != 403 && resp.status != 405 && resp.status != 501) {
    return Fail(errors::Newf("head status: {}", resp.status_text));
  }
  Response g;
  // Asks for the first byte only. A server that honours it answers 206 and states the full size in
  // Content-Range; one that ignores it answers 200, and then Content-Length is the full size.
  Request get{"GET", url, "bytes=0-0", ""};
  Sink stop = [](std::string_view, Error&) { return false; };  // never read the body
  if (Error err = Perform(ctx, get, g, stop)) return Fail(err);
  if (g.status == 200) {
    p.size = ParseSize(g.Header("content-length"));
    p.ranges = g.Header("accept-ranges") == "bytes";
  } else if (g.status == 206) {
    std::string cr = g.Header("content-range");
    auto slash = cr.rfind('/');
    p.size = slash == std::string::npos ? 0 : ParseSize(std::string_view(cr).substr(slash + 1));
    p.ranges = true;
  } else {
    return Fail(errors::Newf("get status: {}", g.status_text));
  }
  p.validator = validator(g);
  return p;
}

std::string ValidatorPath(const std::string& path) { return path + ".validator"; }

// A file that is missing or cannot be opened reads as an empty string, with no error.
std::string ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s;
}

// write may take only part of the data, so it loops until all is out and repeats a call
// interrupted by a signal. Bytes written before a failure stay in the file.
Error WriteAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::PathErrorFromErrno("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

// One file download, shared between the call that sets it up and the background task. curr is the
// offset to start from and total the remote size. fd is used on the ranged path only; once the
// background task has started, that task closes it.
struct FileJob {
  Context ctx;
  std::string url;
  std::string path;
  std::shared_ptr<DownloadResult> res;
  std::int64_t total = 0;
  std::int64_t curr = 0;
  std::string validator;
  int fd = -1;
};

struct Piece {
  std::int64_t index = 0;
  std::string data;
  Error err;
};

// Fetches [job.curr, total) into job.fd; returns the transfer's error.
Error RunRanged(FileJob& job) {
  auto [tctx, cancel] = context::WithCancel(job.ctx);
  // Bounds memory: a worker takes one of 250 tokens before fetching, and the token comes back only
  // when its piece is on disk. So at most 250 pieces are being fetched or held at once, even if an
  // early one is slow.
  auto tokens = std::make_shared<ctxx::Chan<int>>(250);
  for (int i = 0; i < 250; ++i) (void)tokens->TrySend(1);
  auto results = std::make_shared<ctxx::Chan<Piece>>(32);
  auto [group_value, gctx] = download_strategy::Group(tctx);
  auto group = std::make_shared<dyconc::ConcurrentGroup>(std::move(group_value));
  auto producer_done = std::make_shared<std::promise<void>>();
  std::future<void> producer_finished = producer_done->get_future();
  const std::int64_t start = job.curr, total = job.total;
  const std::string url = job.url, validator = job.validator;
  tasks::Go("downloader.singlefile.producer", [=, gctx = gctx] {
    if (total < start) {
      (void)results->Send(gctx, Piece{0, "", errors::New("invalid total size")});
    } else {
      std::int64_t index = 0;
      for (std::int64_t a = start; a < total; ++index) {
        // Cuts at multiples of kPieceSize, the last piece at total. If kPieceSize were 10, start
        // 20 and total 45 would give the ranges 20-29, 30-39 and 40-44.
        std::int64_t b = std::min((a / kPieceSize + 1) * kPieceSize, total);
        if (gctx.Done()) break;
        group->Go([=]() -> Error {
          if (!tokens->Receive(gctx)) return gctx.Cause();
          Options o;
          o.range_set = true;
          o.range_start = a;
          // HTTP ranges include their last byte, while b is exclusive.
          o.range_end = b - 1;
          // Makes the server answer 200 and not 206 if the file has changed, so pieces of two
          // versions are not mixed.
          o.if_range = validator;
          std::string data;
          Error err = DownloadImpl(gctx, url, o, &data, nullptr);
          // A copy is kept to return after Send. Sending first gives the reader the cause before
          // the group learns of the failure.
          Error sent = err;
          (void)results->Send(gctx, Piece{index, std::move(data), err});
          return sent;
        });
        a = b;
      }
    }
    (void)group->Wait();
    results->Close();
    producer_done->set_value();
  });
  std::map<std::int64_t, std::string> held;
  std::int64_t next = 0;
  Error err;
  // Receives without a deadline until the producer closes the channel. Using the job's context
  // would leave the loop early, with workers still sending.
  while (std::optional<Piece> p = results->Receive(Context::Background())) {
    if (err) continue;  // draining
    if (p->err) {
      err = p->err;
      cancel();
      continue;
    }
    held.emplace(p->index, std::move(p->data));
    // Pieces arrive in any order but are written strictly by index. If 1, 2, 0 arrive, nothing is
    // written until 0 comes, then all three go out. So the file is a gapless prefix at any time,
    // and its size alone tells where to resume.
    while (!held.empty() && held.begin()->first == next) {
      std::string& data = held.begin()->second;
      if (Error werr = WriteAllFd(job.fd, data, job.path)) {
        err = werr;
        cancel();
        break;
      }
      metrics::AddDiskWritten(data.size());
      // Progress counts bytes on disk, not bytes received; the fetches themselves carry no
      // progress target.
      job.res->AddProcessed(data.size());
      held.erase(held.begin());
      ++next;
      (void)tokens->TrySend(1);
    }
  }
  cancel();
  // Waits until the workers have ended, so that a restart does not overlap with fetches of this
  // run.
  producer_finished.wait();
  // Catches pieces that never arrived, for example because a send failed on an ended context, and
  // bodies shorter than asked. Processed began at job.curr, so it is comparable with total.
  if (!err && job.res->Processed() < static_cast<std::uint64_t>(total)) {
    err = job.ctx.Done() ? job.ctx.Cause() : errors::New("unexpected EOF");
  }
  return err;
}

// Fetches the whole file over one connection and keeps nothing from an earlier download: open
// truncates, and reset does so again before each attempt. counter and stream live on this stack,
// which is enough because DownloadImpl returns only when it is done.
Error RunFallback(FileJob& job) {
  FileLog().Info("range unsupported or unknown size, fallback single");
  int fd = ::open(job.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errors::PathErrorFromErrno("open", job.path, errno);
  struct Counter final : Progress {
    DownloadResult* res;
    void AddProcessed(std::uint64_t n) override { res->AddProcessed(n); }
  } counter;
  counter.res = job.res.get();
  Options o;
  o.progress = &counter;
  Stream stream;
  stream.reset = [&]() -> Error {
    // Truncating does not move the file offset. Without the seek, a retry would write after a hole
    // as long as the failed attempt.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
      return errors::PathErrorFromErrno("truncate", job.path, errno);
    return nullptr;
  };
  stream.write = [&](std::string_view data) -> Error {
    Error err = WriteAllFd(fd, data, job.path);
    if (!err) metrics::AddDiskWritten(data.size());
    return err;
  };
  Error err = DownloadImpl(job.ctx, job.url, o, nullptr, &stream);
  ::close(fd);
  return err;
}

}  // namespace

Option WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Options& o) { o.timeout = timeout; };
}
// The pointer is borrowed and must stay valid until the download returns. Bytes fetched again by a
// retry are not reported twice.
Option WithProgress(Progress* progress) {
  return [progress](Options& o) { o.progress = progress; };
}
// Both ends are included: WithRange(0, 9) asks for ten bytes. No If-Range is set, so a server that
// answers with the whole file gives ErrRangeNotSupported.
Option WithRange(std::int64_t first, std::int64_t last) {
  return [first, last](Options& o) {
    o.range_set = true;
    o.range_start = first;
    o.range_end = last;
  };
}

// A version that is not valid semver is replaced as a whole, so the part after the slash has the
// form "v1.2.3" whatever the build info holds.
std::string UserAgent() {
  const std::string& v = buildinfo::Get().version;
  return "lumora-composer/" + (ValidSemver(v) ? v : std::string("v0.0.0-devel"));
}

// Collects the whole body in memory and calls writer once, after success, so writer never sees
// bytes of a failed attempt. An error from writer is not retried; it comes back as both
// ErrReadResponseFailed and itself.
Error Download(const Context& ctx, const std::string& url, const Writer& writer,
               const std::vector<Option>& options) {
  Options o = Apply(options);
  std::string body;
  RETURN_IF_ERROR(DownloadImpl(ctx, url, o, &body, nullptr));
  if (Error err = writer(body)) return Both(ErrReadResponseFailed, err);
  return nullptr;
}

std::unique_ptr<Downloader> New(std::string host, std::string query) {
  return std::make_unique<DownloaderImpl>(std::move(host), std::move(query));
}

bool DownloadResult::IsDone() const {
  std::lock_guard lock(mu_);
  return done_;
}
// Returns true once the download has finished, whether or not it failed, and false if ctx ended
// first. The download is not stopped by that, and Err tells how it went.
bool DownloadResult::Wait(const Context& ctx) const {
  // Registered before mu_ is taken: on an ended context the callback runs at
  // once on this thread, and it takes mu_. The lock goes before the
  // registration does, whose destruction waits for a running callback.
  auto reg = ctx.OnDone([this] {
    // Taking mu_ closes the gap between a waiter's test of the condition and its sleep; a
    // notification sent in that gap would be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_ || ctx.Done(); });
  const bool done = done_;
  lock.unlock();
  return done;
}
Error DownloadResult::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}
// The first error stays and later ones are dropped; a null error is ignored, so callers can pass
// their result unchecked.
void DownloadResult::SetErr(Error err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  if (!err_) err_ = std::move(err);
}
void DownloadResult::Finish() {
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

// Returns after the probe and the file setup, while the transfer runs on in the background.
// Failures up to then are the return value; later ones are found through DownloadResult::Err. ctx
// governs the background part too, so ending it stops the download.
Result<std::shared_ptr<DownloadResult>> DownloadFileWithOptions(
    const Context& ctx, const std::string& url, const std::string& path,
    std::chrono::nanoseconds probe_timeout) {
  Result<Probe> probe = [&]() -> Result<Probe> {
    if (probe_timeout.count() > 0) {
      // The timeout covers the probe alone; the job below gets the caller's ctx.
      auto [pctx, cancel] = context::WithTimeout(ctx, probe_timeout);
      Result<Probe> p = DoProbe(pctx, url);
      cancel();
      return p;
    }
    return DoProbe(ctx, url);
  }();
  if (!probe) return Fail(probe.error());
  auto job = std::make_shared<FileJob>();
  job->ctx = ctx;
  job->url = url;
  job->path = path;
  job->res = std::make_shared<DownloadResult>();
  job->total = probe->size;
  job->validator = probe->validator;
  if (probe->size > 0) job->res->SetTotal(static_cast<std::uint64_t>(probe->size));
  std::error_code ec;
  std::uintmax_t have = fs::file_size(path, ec);
  // No file, or one whose size cannot be read, counts as nothing downloaded.
  job->curr = ec ? 0 : static_cast<std::int64_t>(have);
  FileLog().Infof("head: total={} acceptRanges={} curr={}", probe->size, probe->ranges, job->curr);
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (!fs::path(path).parent_path().empty()) {
    ::chmod(fs::path(path).parent_path().c_str(), 0755);
  }

  const bool ranged = probe->ranges && probe->size > 0;
  if (ranged) {
    // A partial file from a different remote version is not resumed.
    std::string kept = ReadSmall(ValidatorPath(path));
    // Resetting curr is enough to discard the old data, since the ftruncate below cuts the file to
    // that length.
    if (job->curr > 0 && job->curr != job->total && kept != job->validator) job->curr = 0;
    if (job->curr == job->total) {
      job->res->SetProcessed(static_cast<std::uint64_t>(job->total));
      (void)::unlink(ValidatorPath(path).c_str());
      // No background task starts on this path, so Finish must be called here or Wait would block
      // until its context ended.
      job->res->Finish();
      return job->res;
    }
    if (job->curr > job->total) {
      (void)::unlink(path.c_str());
      job->curr = 0;
    }
    job->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (job->fd < 0) return Fail(errors::PathErrorFromErrno("open", path, errno));
    // Rounds down to a piece boundary, and the truncation drops the tail. If kPieceSize were 10, a
    // 25-byte file would be cut to 20 and bytes 20 to 24 fetched again.
    job->curr = job->curr / kPieceSize * kPieceSize;
    if (::ftruncate(job->fd, job->curr) != 0 || ::lseek(job->fd, job->curr, SEEK_SET) < 0) {
      // Saved before close, which may change errno.
      int e = errno;
      ::close(job->fd);
      return Fail(errors::PathErrorFromErrno("seek", path, e));
    }
    if (!job->validator.empty()) {
      // Written before the transfer starts, so that an interrupted download leaves behind the
      // version its data belongs to.
      std::ofstream(ValidatorPath(path), std::ios::binary | std::ios::trunc) << job->validator;
    }
    // Bytes kept from before count as processed; the final check in RunRanged against the total
    // relies on it.
    job->res->SetProcessed(static_cast<std::uint64_t>(job->curr));
  }
  tasks::Go("downloader.singlefile", [job, ranged] {
    Error err;
    if (ranged) {
      err = RunRanged(*job);
      if (errors::Is(err, ErrRemoteChanged) && !job->ctx.Done()) {
        // The remote file changed under us: start over from byte 0 with the
        // new validator, once.
        FileLog().Warnw("remote file changed, restarting", "path", job->path);
        Result<Probe> again = DoProbe(job->ctx, job->url);
        // If the new answer no longer allows ranges or gives no size, ErrRemoteChanged stays as
        // the result.
        if (again && again->size > 0 && again->ranges) {
          // Total, validator, offset, processed count and file must all go back together; a stale
          // one would mix versions or make the final check wrong.
          job->total = again->size;
          job->validator = again->validator;
          job->res->SetTotal(static_cast<std::uint64_t>(again->size));
          job->curr = 0;
          job->res->SetProcessed(0);
          if (::ftruncate(job->fd, 0) == 0 && ::lseek(job->fd, 0, SEEK_SET) == 0) {
            std::ofstream(ValidatorPath(job->path), std::ios::binary | std::ios::trunc)
                << job->validator;
            err = RunRanged(*job);
          }
        } else if (!again) {
          err = again.error();
        }
      }
      ::close(job->fd);
      // On success the validator has done its work. After most failures it stays, so that a later
      // call can resume the partial file.
      if (!err) (void)::unlink(ValidatorPath(job->path).c_str());
      // Reached when the restart was not possible or met another change. The partial data belongs
      // to no known version, so both it and its validator are removed.
      if (errors::Is(err, ErrRemoteChanged)) {
        (void)::truncate(job->path.c_str(), 0);
        (void)::unlink(ValidatorPath(job->path).c_str());
      }
    } else {
      err = RunFallback(*job);
    }
    // The error is set before Finish, so a caller woken by Wait already sees it.
    job->res->SetErr(err);
    job->res->Finish();
  });
  return job->res;
}

namespace testing {
// Zero or a negative value brings back the default of one second. The setting is process-wide, so
// a test has to reset it.
void SetRetryUnit(std::chrono::nanoseconds unit) { g_retry_unit_ns.store(unit.count()); }
}  // namespace testing

}  // namespace lumora::composer::downloader
