/*
 * Runs blocking HTTP calls over libcurl while a single task does the transfers. `RoundTrip` fills
 * a `Transfer`, queues it to the `Engine` and waits on the transfer's condition variable. `Loop`
 * adds the handle and drives it; `OnHeader` and `OnBody`, called from inside curl, publish the
 * header and the body bytes that wake `RoundTrip` and `CurlBody::Read`. Once queued, a curl handle
 * belongs to the task, so callers act on it only through flags under the transfer's `mu` and the
 * queued commands. The engine's `mu_` and a transfer's `mu` are not held together.
 */
#include "server_api/server_api/internal/curl_transport.h"
#include "core/netx/loopback.h"

#include <curl/curl.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/curlx/curlx.h"
#include "core/tasks/tasks.h"
#include "server_api/server_api/client.h"

namespace lumora::server_api::internal {
namespace {

// Bytes held for a reader before the transfer pauses.
constexpr std::size_t kMaxBuffered = 1u << 20;

// Allocated once and never destroyed, so it stays usable during static destruction.
core::curlx::TrustedRoots& Roots() {
  static auto* roots = new core::curlx::TrustedRoots;
  return *roots;
}

// A failed exchange: "<Method> \"<url without query>\": <reason>".
class TransportError final : public errors::ErrorInfo {
 public:
  TransportError(std::string text, CURLcode code, std::vector<Error> causes = {})
      : ErrorInfo(std::move(text), std::move(causes)), code_(code) {}
  CURLcode code() const { return code_; }

 private:
  CURLcode code_;
};

// Lowers ASCII capitals after the first character and leaves the rest alone: "DELETE" becomes
// "Delete", while "get" stays "get".
std::string MethodWord(std::string_view method) {
  // Go-style: "Get", "Post".
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

class Engine;

// One exchange, shared by the caller (response body) and the engine's task.
struct Transfer {
  // Keeps the engine alive while a body is still being read, even after the transport is gone. The
  // engine's `active_` points back at the transfer; `Release` breaks that cycle.
  std::shared_ptr<Engine> engine;
  core::curlx::SList headers;  // outlives the handle that uses it
  // Filled in by `RoundTrip` before the transfer is queued, then touched by the engine's task
  // alone, since a curl handle must not be used from two threads at once.
  core::curlx::Easy easy{nullptr};
  // curl reads the bytes from here without copying them, so the string must stay unchanged until
  // the handle is gone.
  std::string request_body;
  std::string method, url_text;  // for error texts
  bool decoded = false;          // curl decodes the content coding
  char errbuf[CURL_ERROR_SIZE] = {};

  std::mutex mu;
  std::condition_variable cv;
  // Written by the engine's task.
  bool headers_done = false;
  bool done = false;
  CURLcode code = CURLE_OK;
  int status = 0;
  http::Headers response_headers;
  // -1 when the length is unknown.
  std::int64_t content_length = -1;
  std::string final_url, final_method;
  // The unread bytes run from `offset` to the end of `buffer`.
  std::string buffer;
  std::size_t offset = 0;
  bool paused = false;
  // The header blocks being received; libcurl follows redirects.
  core::curlx::HeaderParser parser{true};
  // Written by the caller.
  bool canceled = false;
  bool closed = false;

  std::size_t Buffered() const { return buffer.size() - offset; }

  Error ErrorLocked() const {
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    std::string where = url_text.substr(0, url_text.find('?'));
    std::vector<Error> causes;
    // The extra cause lets a caller recognise an invalid gzip header in the error's chain without
    // comparing texts.
    if (code == CURLE_BAD_CONTENT_ENCODING && IsGzipHeaderFailure(reason)) {
      causes.push_back(http::ErrInvalidGzipHeader);
    }
    return Error(std::make_shared<TransportError>(
        MethodWord(method) + " " + http::Quote(where) + ": " + reason, code, std::move(causes)));
  }

  // zlib's texts for a stream whose gzip (or zlib) header is not valid, as
  // libcurl passes them on when it decodes a content coding.
  static bool IsGzipHeaderFailure(std::string_view reason) {
    for (std::string_view text : {"incorrect header check", "unknown compression method",
                                  "unknown header flags set", "invalid window size"}) {
      if (reason.find(text) != std::string_view::npos) return true;
    }
    return false;
  }
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Global initialisation must come before the constructor, which creates the multi handle. The
  // task's closure holds a reference, so the engine outlives its loop.
  static std::shared_ptr<Engine> Start() {
    core::curlx::GlobalInit();
    auto engine = std::shared_ptr<Engine>(new Engine());
    tasks::Go("server-api-http", [engine] { engine->Loop(); });
    return engine;
  }
  // Each active transfer holds a reference to the engine, so none can still be attached to the
  // multi handle here.
  ~Engine() {
    if (multi_) curl_multi_cleanup(multi_);
  }

  enum class Op { kAdd, kRemove, kUnpause };
  void Post(Op op, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      commands_.push_back({op, std::move(t)});
    }
    // A wakeup sent before the task starts to poll makes that next poll return at once, so a
    // command does not sit out the full wait.
    curl_multi_wakeup(multi_);
  }
  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    curl_multi_wakeup(multi_);
  }

 private:
  Engine() : multi_(curl_multi_init()) {}

  // The first outcome stands; a later call changes nothing.
  static void Finish(Transfer& t, CURLcode code) {
    std::lock_guard lock(t.mu);
    if (t.done) return;
    t.done = true;
    t.code = code;
    t.cv.notify_all();
  }

  // The handle leaves the multi handle before it is destroyed, and the header list goes after the
  // handle that points to it. The caller must own a reference of its own, because erasing the map
  // entry may drop another one.
  void Release(const std::shared_ptr<Transfer>& t) {
    curl_multi_remove_handle(multi_, t->easy.get());
    t->easy = core::curlx::Easy(nullptr);
    t->headers = core::curlx::SList();
    active_.erase(t.get());
  }

  void Loop() {
    for (;;) {
      std::deque<std::pair<Op, std::shared_ptr<Transfer>>> commands;
      bool shutdown;
      {
        std::lock_guard lock(mu_);
        commands.swap(commands_);
        shutdown = shutdown_;
      }
      for (auto& [op, t] : commands) {
        switch (op) {
          case Op::kAdd:
            // A handle that cannot be added is finished right away, which wakes `RoundTrip` with
            // an error instead of leaving it waiting.
            if (curl_multi_add_handle(multi_, t->easy.get()) != CURLM_OK) {
              t->easy = core::curlx::Easy(nullptr);
              Finish(*t, CURLE_FAILED_INIT);
            } else {
              active_[t.get()] = t;
            }
            break;
          case Op::kRemove:
            // The transfer may have finished between the posting of the command and now; its
            // handle is then already gone and there is nothing to do.
            if (active_.count(t.get())) {
              Finish(*t, CURLE_ABORTED_BY_CALLBACK);
              Release(t);
            }
            break;
          case Op::kUnpause:
            // curl may call `OnBody` from within this call to deliver the data it kept back, so
            // the transfer's `mu` must not be held here.
            if (active_.count(t.get())) curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
            break;
        }
      }
      if (shutdown && active_.empty()) {
        std::lock_guard lock(mu_);
        // A command may have been queued after the swap above; leaving now would drop it, so the
        // loop goes round again.
        if (commands_.empty()) return;
        continue;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        auto it = active_.find(raw);
        if (it == active_.end()) continue;
        // A copy, because `Release` erases the map entry that `it` refers to.
        std::shared_ptr<Transfer> t = it->second;
        CURLcode code = msg->data.result;
        {
          std::lock_guard lock(t->mu);
          // Covers a successful answer without a body whose header block the parser did not report
          // as final. It must precede `Finish`: `RoundTrip` treats a transfer that is done without
          // headers as failed.
          if (!t->headers_done && code == CURLE_OK) {
            PublishHeadersLocked(*t, t->parser.block().status);
          }
        }
        Finish(*t, code);
        Release(t);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

 public:
  // Makes the current header block the answer's header (task thread, t.mu
  // held).
  static void PublishHeadersLocked(Transfer& t, int status) {
    long code = status;
    if (code == 0) curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    t.status = static_cast<int>(code);
    http::Headers block;
    for (const core::curlx::HeaderField& f : t.parser.block().fields) block.Add(f.name, f.value);
    t.response_headers = block;
    char* url = nullptr;
    if (curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
      t.final_url = url;
    char* method = nullptr;
    if (curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_METHOD, &method) == CURLE_OK && method) {
      t.final_method = method;
    }
    t.content_length = -1;
    std::string length = block.Get("Content-Length");
    // Digits only and at most 18 of them, so the conversion cannot overflow or throw: "1234" gives
    // 1234, while "12a" or a 19-digit value leaves -1.
    if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
        length.size() < 19) {
      t.content_length = std::stoll(length);
    }
    // The header describes the compressed bytes but the reader gets decoded ones, so both length
    // and coding are withdrawn.
    if (t.decoded && !block.Get("Content-Encoding").empty()) {
      t.content_length = -1;
      t.response_headers.Del("Content-Encoding");
      t.response_headers.Del("Content-Length");
    }
    t.headers_done = true;
    t.cv.notify_all();
  }

 private:
  CURLM* multi_;
  std::mutex mu_;
  std::deque<std::pair<Op, std::shared_ptr<Transfer>>> commands_;
  bool shutdown_ = false;
  std::map<Transfer*, std::shared_ptr<Transfer>> active_;  // task thread only
};

// Runs on the engine's task inside curl. A block that the parser does not report as final is left
// for `OnBody` or the end of the transfer to publish.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard lock(t->mu);
  const core::curlx::HeaderParser::Line line = t->parser.Feed(std::string_view(data, size * n));
  if (line == core::curlx::HeaderParser::Line::kFinalEnd && !t->headers_done) {
    Engine::PublishHeadersLocked(*t, t->parser.block().status);
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard lock(t->mu);
  // Taking fewer bytes than offered makes curl fail the transfer, which ends it even before the
  // queued removal is handled.
  if (t->closed || t->canceled) return 0;
  // Tested before appending, so the buffer may pass the limit by one chunk. The refused chunk is
  // not lost: curl delivers it again after the unpause.
  if (t->Buffered() >= kMaxBuffered) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!t->headers_done) Engine::PublishHeadersLocked(*t, t->parser.block().status);
  // The storage is reused only when the reader has caught up, which avoids moving unread bytes.
  if (t->offset > 0 && t->offset == t->buffer.size()) {
    t->buffer.clear();
    t->offset = 0;
  }
  t->buffer.append(data, size * n);
  t->cv.notify_all();
  return size * n;
}

// The answer body over a transfer.
class CurlBody final : public http::Body {
 public:
  CurlBody(std::shared_ptr<Transfer> t, Context ctx) : t_(std::move(t)), ctx_(std::move(ctx)) {
    // A weak reference, so that a long-lived context does not keep a finished transfer and its
    // buffer alive.
    std::weak_ptr<Transfer> weak = t_;
    reg_ = ctx_.OnDone([weak] {
      if (auto t = weak.lock()) {
        std::lock_guard lock(t->mu);
        t->canceled = true;
        t->cv.notify_all();
      }
    });
  }
  ~CurlBody() override { (void)Close(); }

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    Transfer& t = *t_;
    std::unique_lock lock(t.mu);
    // The order of the checks below matters: a closed body fails even with bytes left, while
    // buffered bytes are handed out before a cancellation or transfer error is reported. Zero
    // bytes mark the end of the body.
    t.cv.wait(lock, [&] { return t.Buffered() > 0 || t.done || t.canceled || t.closed; });
    if (t.closed) return Fail(http::ErrBodyClosed);
    if (t.Buffered() > 0) {
      std::size_t k = std::min(n, t.Buffered());
      std::memcpy(buf, t.buffer.data() + t.offset, k);
      t.offset += k;
      // Resumes below half the limit rather than just under it, so a slow reader does not cause a
      // pause and resume per chunk: with 600 KiB left it stays paused, with 500 KiB it resumes.
      // Clearing `paused` under the lock keeps the command from being posted twice.
      bool unpause = t.paused && t.Buffered() < kMaxBuffered / 2;
      if (unpause) t.paused = false;
      lock.unlock();
      if (unpause) t.engine->Post(Engine::Op::kUnpause, t_);
      return k;
    }
    if (t.canceled) {
      bool running = !t.done;
      lock.unlock();
      if (running) t.engine->Post(Engine::Op::kRemove, t_);
      Error err = ctx_.Err();
      return Fail(err ? err : context::ErrCanceled);
    }
    if (t.code != CURLE_OK) return Fail(t.ErrorLocked());
    return std::size_t(0);
  }

  Error Close() override {
    bool remove = false;
    {
      std::lock_guard lock(t_->mu);
      if (t_->closed) return nullptr;
      t_->closed = true;
      // A finished transfer needs no removal; one still running is aborted, as nobody will read
      // the rest.
      remove = !t_->done;
      t_->cv.notify_all();
    }
    if (remove) t_->engine->Post(Engine::Op::kRemove, t_);
    return nullptr;
  }

 private:
  std::shared_ptr<Transfer> t_;
  Context ctx_;
  context::Registration reg_;
};

class CurlTransport final : public RoundTripper {
 public:
  explicit CurlTransport(TransportConfig config)
      : config_(std::move(config)), engine_(Engine::Start()) {}
  // Signals the task without waiting for it, so bodies already handed out can still be read to
  // their end.
  ~CurlTransport() override { engine_->Shutdown(); }

  Result<http::Response> RoundTrip(http::Request req) override {
    if (Error err = req.ctx.Err(); err) return Fail(err);
    auto t = std::make_shared<Transfer>();
    t->engine = engine_;
    t->method = req.method;
    t->url_text = req.url.String();
    t->request_body = std::move(req.body);
    t->easy = core::curlx::Easy();
    if (!t->easy) return Fail(errors::New("curl_easy_init failed"));
    // Must follow the assignments above: `Setup` gives curl pointers into the transfer's own URL
    // and body, and `req.body` has been moved from.
    Setup(*t, req);

    std::weak_ptr<Transfer> weak = t;
    context::Registration reg = req.ctx.OnDone([weak] {
      if (auto t = weak.lock()) {
        std::lock_guard lock(t->mu);
        t->canceled = true;
        t->cv.notify_all();
      }
    });
    engine_->Post(Engine::Op::kAdd, t);
    {
      std::unique_lock lock(t->mu);
      t->cv.wait(lock, [&] { return t->headers_done || t->done || t->canceled; });
      // An arrived header wins over a simultaneous cancellation; the body's `Read` then reports
      // the cancellation.
      if (!t->headers_done) {
        if (t->done) return Fail(t->ErrorLocked());
        lock.unlock();
        engine_->Post(Engine::Op::kRemove, t);
        Error err = req.ctx.Err();
        return Fail(err ? err : context::ErrCanceled);
      }
    }
    reg.Reset();

    http::Response resp;
    auto final_req = std::make_shared<http::Request>();
    {
      std::lock_guard lock(t->mu);
      resp.status = t->status;
      resp.header = t->response_headers;
      resp.content_length = t->content_length;
      final_req->ctx = req.ctx;
      final_req->method = t->final_method.empty() ? req.method : t->final_method;
      Result<http::URL> u = http::URL::Parse(t->final_url);
      final_req->url = u ? *u : req.url;
      // A Host override is kept while the final URL has the same host; after a redirect to another
      // host it no longer applies.
      final_req->host = final_req->url.host == req.url.host ? req.host : std::string();
      final_req->header = req.header;
    }
    resp.request = std::move(final_req);
    resp.body = std::make_unique<CurlBody>(t, req.ctx);
    return resp;
  }

 private:
  void Setup(Transfer& t, const http::Request& req) {
    CURL* e = t.easy.get();
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, t.url_text.c_str());
    // Keeps curl from using signals for timeouts, which does not work in a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, FollowsRedirects(req.ctx) ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps a redirect from leading to another scheme such as file.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    // Without this, a proxy's reply to CONNECT would reach `OnHeader` as if it were part of the
    // answer.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    const std::string& m = req.method;
    bool has_body = !t.request_body.empty() || (m != "GET" && m != "HEAD");
    if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.request_body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data());
      // Setting POST fields implies the method POST, so another method with a body has to be
      // named.
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    core::curlx::SList list;
    for (const auto& [name, value] : req.header.entries()) {
      if (http::EqualFold(name, "Host") || http::EqualFold(name, "Content-Length")) continue;
      // "Name;" is curl's notation for sending a header with an empty value; "Name:" would remove
      // it. The bare "Content-Type:", "Accept:" and "Expect:" below use that to suppress curl's
      // defaults.
      list.Append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!req.host.empty()) list.Append("Host: " + req.host);
    if (has_body && !req.header.Has("Content-Type")) list.Append("Content-Type:");
    if (!req.header.Has("Accept")) list.Append("Accept:");
    list.Append("Expect:");
    t.headers = std::move(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers.get());
    if (!req.header.Has("Accept-Encoding")) {
      // The empty string offers every coding this libcurl can decode. When the caller sets
      // Accept-Encoding itself, the body is passed on still encoded.
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
      t.decoded = true;
    }

    if (config_.proxy.empty()) {
      // The environment's proxy is never used for loopback hosts.
      if (core::netx::IsLoopbackHost(req.url.Hostname())) curl_easy_setopt(e, CURLOPT_PROXY, "");
    } else {
      if (config_.bypass_loopback && core::netx::IsLoopbackHost(req.url.Hostname())) {
        curl_easy_setopt(e, CURLOPT_PROXY, "");
      } else {
        curl_easy_setopt(e, CURLOPT_PROXY, config_.proxy.c_str());
        // Clears the environment's exclusion list, so the configured proxy is used for hosts named
        // there too.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
      }
    }
    if (config_.insecure_tls) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    }
    Roots().Apply(e);
  }

  TransportConfig config_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace

std::shared_ptr<RoundTripper> NewCurlTransport(TransportConfig config) {
  return std::make_shared<CurlTransport>(std::move(config));
}

std::string TrustedRootsForTesting() { return Roots().Get(); }

// Reaches requests set up afterwards, since `Setup` applies the roots to each new handle.
void SetTrustedRootsForTesting(std::string pem) { Roots().Set(std::move(pem)); }

}  // namespace lumora::server_api::internal

namespace lumora::server_api {

// Searches the whole error chain. A cancelled call returns the context's error instead, so it does
// not count as a transport error by itself.
bool IsTransportError(const Error& err) {
  return errors::As<internal::TransportError>(err) != nullptr;
}

}  // namespace lumora::server_api
