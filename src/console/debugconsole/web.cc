#include "console/debugconsole/web.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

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

struct Transfer {
  FetchResponse resp;
  std::size_t max_body = 0;
  core::curlx::HeaderParser headers{false};
};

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
  return size * n;
}

}  // namespace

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

std::string QueryValue(const QueryItems& items, std::string_view key) {
  for (const auto& [k, v] : items) {
    if (k == key) return v;
  }
  return {};
}

std::string EncodeQuery(const std::map<std::string, std::string>& items) {
  std::string out;
  for (const auto& [k, v] : items) {
    if (!out.empty()) out += '&';
    out += Escape(k) + "=" + Escape(v);
  }
  return out;
}

std::string HTMLSafeJSON(std::string json) { return core::jsonquote::HtmlSafeJson(json); }

Result<FetchResponse> Fetch(const Context& ctx, const FetchRequest& req) {
  core::curlx::GlobalInit();
  core::curlx::Easy easy;
  if (!easy) return Fail(errors::New("http client unavailable"));
  CURL* h = easy.get();
  Transfer t;
  t.max_body = req.max_body;
  core::curlx::SList headers;
  for (const std::string& line : req.headers) headers.Append(line);
  // No "Expect: 100-continue" pause for small bodies.
  headers.Append("Expect:");
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (!req.unix_socket.empty())
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.method != "GET" && req.method != "HEAD") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  core::curlx::AbortWhenDone(h, &ctx);
  CURLcode rc = curl_easy_perform(h);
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

}  // namespace lumora::console::debugconsole
