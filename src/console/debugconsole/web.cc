/*
 * Parses and builds URL query strings and makes plain-http requests through libcurl. Fetch blocks
 * until the answer is complete or its body limit is reached, while FetchStream::Open returns once
 * the headers are in and leaves the body to be drawn by Next. Both take their common options from
 * SetRequestOptions, collect data in libcurl callbacks and stop when their context is done. A
 * stream has no thread of its own: its transfer advances only while Open or Next calls Pump, and
 * Take just empties what has already arrived.
 */
#include "console/debugconsole/web.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "core/curlx/curlx.h"
#include "core/jsonquote/jsonquote.h"
#include "core/textx/textx.h"

namespace lumora::console::debugconsole {
namespace {

// Form values: '+' is a space and a malformed escape stays as written.
std::string Unescape(std::string_view s) {
  return *core::textx::PercentDecode(s, core::textx::Plus::kSpace, core::textx::BadEscape::kKept);
}

// Works byte by byte, so UTF-8 text becomes one escape per byte: "a b/é" gives "a+b%2F%C3%A9". The
// loop variable is unsigned because isalnum is undefined for negative values.
std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// What the callbacks of one Fetch share; libcurl hands its address back as `user`.
struct Transfer {
  FetchResponse resp;
  std::size_t max_body = 0;
  core::curlx::HeaderParser headers{false};
};

// With a limit of 10, 8 bytes held and 5 arriving, 2 are appended and 0 is returned. libcurl then
// ends with CURLE_WRITE_ERROR, which Fetch accepts because the body is full.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::size_t room = t->max_body - t->resp.body.size();
  t->resp.body.append(data, std::min(len, room));
  // Past the limit the transfer stops: the rest is not wanted.
  return len <= room ? len : 0;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->headers.Feed(std::string_view(data, size * n));
  // Any other count would make libcurl abort the transfer.
  return size * n;
}

}  // namespace

// Splits before unescaping, so an encoded "%26" or "%3D" stays inside its value. "a=1&&b&c=x=y"
// gives (a, "1"), (b, "") and (c, "x=y"): empty parts are skipped and only the first '='
// separates.
QueryItems ParseQuery(std::string_view query) {
  QueryItems items;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      items.emplace_back(Unescape(part), "");
    } else {
      items.emplace_back(Unescape(part.substr(0, eq)), Unescape(part.substr(eq + 1)));
    }
  }
  return items;
}

// The first of several equal keys wins. A missing key and an empty value both give an empty
// string.
std::string QueryValue(const QueryItems& items, std::string_view key) {
  for (const auto& [k, v] : items) {
    if (k == key) return v;
  }
  return {};
}

// The map's order makes the result sorted by key, so equal items always give the same text.
std::string EncodeQuery(const std::map<std::string, std::string>& items) {
  std::string out;
  for (const auto& [k, v] : items) {
    if (!out.empty()) out += '&';
    out += Escape(k) + "=" + Escape(v);
  }
  return out;
}

std::string HTMLSafeJSON(std::string json) { return core::jsonquote::HtmlSafeJson(json); }

// The options both kinds of fetch share: the request's address, headers,
// method and time limit, no proxy, no redirect, plain http only, a fresh
// connection. `headers` must outlive the transfer; libcurl copies the texts.
namespace {

void SetRequestOptions(CURL* h, const FetchRequest& req, core::curlx::SList& headers) {
  for (const std::string& line : req.headers) headers.Append(line);
  // No "Expect: 100-continue" pause for small bodies.
  headers.Append("Expect:");
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty string, unlike leaving the option unset, also overrides proxy settings from the
  // environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Covers the whole transfer, so for a stream it also limits the time spent reading the body.
  // Zero means no limit in libcurl.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (!req.unix_socket.empty())
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  if (req.method == "HEAD") {
    // Besides sending HEAD, this tells libcurl not to wait for a body, which setting the method
    // name alone would not do.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

}  // namespace

Result<FetchResponse> Fetch(const Context& ctx, const FetchRequest& req) {
  core::curlx::GlobalInit();
  core::curlx::Easy easy;
  if (!easy) return Fail(errors::New("http client unavailable"));
  CURL* h = easy.get();
  Transfer t;
  t.max_body = req.max_body;
  core::curlx::SList headers;
  SetRequestOptions(h, req, headers);
  if (req.method != "GET" && req.method != "HEAD") {
    // libcurl keeps only this pointer, so `req.body` must stay unchanged until the perform call
    // returns. The explicit size lets the body contain null bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  core::curlx::AbortWhenDone(h, &ctx);
  CURLcode rc = curl_easy_perform(h);
  // A write error with a full body is OnBody's own stop at the limit, so the shortened answer
  // counts as success.
  if (rc == CURLE_WRITE_ERROR && t.resp.body.size() >= t.max_body) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return Fail(ctx.Err());
    return Fail(errors::New(fmt::format("{} {}: {}", req.method, req.url, curl_easy_strerror(rc))));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  for (const auto& f : t.headers.block().fields) t.resp.headers.emplace_back(f.name, f.value);
  return std::move(t.resp);
}

// State of one stream. libcurl holds pointers to this object, its context and its body, so it
// lives on the heap and must not move while the transfer exists.
struct FetchStream::Impl {
  Context ctx;
  std::string method, url, body;
  core::curlx::Easy easy;
  CURLM* multi = nullptr;
  core::curlx::SList headers;
  core::curlx::HeaderParser parser{false};
  bool headers_in = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string pending;
  std::vector<std::pair<std::string, std::string>> fields;
  int status = 0;

  // The easy handle must leave the multi handle before either is cleaned up; the easy member
  // itself is destroyed only after this body has run.
  ~Impl() {
    if (multi) {
      if (easy) curl_multi_remove_handle(multi, easy.get());
      curl_multi_cleanup(multi);
    }
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Impl*>(user);
    t->headers_in = true;
    t->pending.append(data, size * n);
    return size * n;
  }
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Impl*>(user);
    // Only the end of the final header block releases Open; the ends of earlier blocks do not.
    if (t->parser.Feed(std::string_view(data, size * n)) ==
        core::curlx::HeaderParser::Line::kFinalEnd) {
      t->headers_in = true;
    }
    return size * n;
  }

  // One round of the transfer: runs what is ready, then waits a little for
  // the socket.
  void Pump() {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    // The completion message is the only place where the transfer's result is given, so the queue
    // is drained after each perform.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    // Waits at most 100 ms, and not at all once finished, so callers can loop on Pump without
    // spinning.
    if (!finished && running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }

  Error Failure() const {
    if (result == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return ctx.Err();
    return errors::New(fmt::format("{} {}: {}", method, url, curl_easy_strerror(result)));
  }
};

FetchStream::FetchStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FetchStream::~FetchStream() = default;

Result<std::unique_ptr<FetchStream>> FetchStream::Open(const Context& ctx,
                                                       const FetchRequest& req) {
  core::curlx::GlobalInit();
  auto t = std::make_unique<Impl>();
  t->ctx = ctx;
  t->method = req.method;
  t->url = req.url;
  // The transfer outlasts this call, and libcurl does not copy POSTFIELDS data, so the stream
  // keeps its own body.
  t->body = req.body;
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) return Fail(errors::New("http client unavailable"));
  CURL* h = t->easy.get();
  SetRequestOptions(h, req, t->headers);
  if (req.method != "GET" && req.method != "HEAD") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  core::curlx::AbortWhenDone(h, &t->ctx);
  if (curl_multi_add_handle(t->multi, h) != CURLM_OK) {
    return Fail(errors::New("http client unavailable"));
  }
  while (!t->headers_in && !t->finished) t->Pump();
  // A short answer may already be complete here; that is no failure, and its body waits in
  // `pending` for Next.
  if (t->finished && t->result != CURLE_OK) return Fail(t->Failure());
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t->status = static_cast<int>(status);
  for (const auto& f : t->parser.block().fields) t->fields.emplace_back(f.name, f.value);
  return std::unique_ptr<FetchStream>(new FetchStream(std::move(t)));
}

int FetchStream::status() const { return impl_->status; }
const std::vector<std::pair<std::string, std::string>>& FetchStream::headers() const {
  return impl_->fields;
}
// False after a failed transfer too; Next is what reports the failure.
bool FetchStream::finished() const { return impl_->finished && impl_->result == CURLE_OK; }
std::string FetchStream::Take() { return std::exchange(impl_->pending, std::string()); }

// Gives true with data, false at a clean end, or the error. Pending bytes go out first, so data
// received before a broken connection still reaches the caller. Blocks until one of these is
// known.
Result<bool> FetchStream::Next(std::string* out) {
  for (;;) {
    if (!impl_->pending.empty()) {
      *out = Take();
      return true;
    }
    if (impl_->finished) {
      if (impl_->result != CURLE_OK) return Fail(impl_->Failure());
      return false;
    }
    impl_->Pump();
  }
}

}  // namespace lumora::console::debugconsole
