/*
 * Fetches an icon in one or two HTTP attempts. `DownloadIcon` checks the address and runs `Get`,
 * which folds one request into an `Attempt`: an error or the whole body, plus what the answer said
 * of itself. Only the first attempt's error decides whether a second follows. Both run on the same
 * context, so time spent on the first shortens what is left for the second.
 */
#include "records/game_shortcut/game_shortcut.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "core/textx/textx.h"
#include "records/jsontime/jsontime.h"
#include "server_api/http/http.h"
#include "server_api/server_api/client.h"

namespace lumora::records::game_shortcut {
namespace {

namespace http = server_api::http;

// Allocated once and never deleted, so a download still running at process exit can log.
const logging::Logger& Log() {
  static const logging::Logger& logger = *new logging::Logger(logging::Named("shortcut_icon"));
  return logger;
}

// What one request gave.
struct Attempt {
  Error err;
  std::string bytes;
  // The answer's status line and header, when there was an answer.
  bool answered = false;
  int status = 0;
  http::Headers header;
  // Stays null when no answer came, hence the test before its URL is logged.
  std::shared_ptr<const http::Request> request;
};

Result<std::string> ReadCapped(http::Body* body) {
  std::string out;
  char buf[16384];
  for (;;) {
    ASSIGN_OR_RETURN(std::size_t n, body->Read(buf, sizeof buf));
    if (n == 0) return out;
    // Tested before appending, so `out` never outgrows the cap: with 10485760 bytes held one more
    // byte fails, while a body of exactly that size goes on to the zero read that ends it.
    if (out.size() + n > kMaxIconBytes) {
      return Fail(errors::Wrapf(ErrIconTooLarge, "more than {} bytes", kMaxIconBytes));
    }
    out.append(buf, n);
  }
}

Attempt Get(const Context& ctx, const http::URL& url, bool identity) {
  Attempt a;
  http::Request req;
  req.ctx = ctx;
  req.method = "GET";
  req.url = url;
  if (identity) req.header.Set("Accept-Encoding", "identity");
  Result<http::Response> resp = server_api::Client()->Do(std::move(req));
  if (!resp) {
    a.err = resp.error();
    return a;
  }
  // Placed ahead of the early returns so that each closes the body. `resp` is declared earlier and
  // destroyed later, which keeps the raw pointer valid.
  core::scopex::ScopeExit closer{[body = resp->body.get()] { (void)body->Close(); }};
  // Set before any check can fail, because the retry record reports them for a failed attempt.
  a.answered = true;
  a.status = resp->status;
  a.header = resp->header;
  a.request = resp->request;
  if (resp->status != 200) {
    a.err = errors::Newf("download icon failed: {}", resp->status);
    return a;
  }
  if (identity) {
    // Repeated header lines are joined, so "identity" sent twice becomes "identity,identity" and
    // is refused; no header at all passes.
    std::string joined;
    for (const std::string& v : resp->header.Values("Content-Encoding")) {
      if (!joined.empty()) joined += ',';
      joined += v;
    }
    const std::string_view encoding = core::textx::TrimSpace(joined);
    if (!encoding.empty() && !http::EqualFold(encoding, "identity")) {
      a.err = ErrStillEncoded;
      return a;
    }
  }
  // The cast keeps the comparison signed: as an unsigned number a negative length would look
  // oversized. `ReadCapped` still counts what arrives.
  if (resp->content_length > static_cast<std::int64_t>(kMaxIconBytes)) {
    a.err = errors::Wrapf(ErrIconTooLarge, "declared {} bytes, at most {}", resp->content_length,
                          kMaxIconBytes);
    return a;
  }
  Result<std::string> bytes = ReadCapped(resp->body.get());
  if (!bytes) {
    a.err = bytes.error();
    return a;
  }
  a.bytes = std::move(*bytes);
  return a;
}

}  // namespace

Result<std::string> DownloadIcon(const Context& parent, std::string_view icon_url) {
  Result<http::URL> url = http::URL::Parse(core::textx::TrimSpace(icon_url));
  // The host test catches addresses that parse but name no server.
  if (!url || url->host.empty()) {
    return Fail(errors::Wrapf(ErrInvalidIconURL, "{}", http::Quote(icon_url)));
  }
  auto [ctx, cancel] = context::WithTimeout(parent, kDownloadTimeout);
  Attempt first = Get(ctx, *url, /*identity=*/false);
  if (!first.err) {
    cancel();
    return std::move(first.bytes);
  }
  if (!first.answered || !errors::Is(first.err, http::ErrInvalidGzipHeader)) {
    cancel();
    return Fail(first.err);
  }
  // Taken before the second request, so the time logged excludes the retry.
  const auto first_failed_at = std::chrono::system_clock::now();
  Attempt second = Get(ctx, *url, /*identity=*/true);
  cancel();

  logging::Fields fields;
  fields.emplace("first_failed_at", jsontime::Format(first_failed_at));
  fields.emplace("retry_succeeded", !second.err);
  fields.emplace("eo_log_uuid", first.header.Get("EO-LOG-UUID"));
  fields.emplace("eo_cache_status", first.header.Get("EO-Cache-Status"));
  fields.emplace("status_code", static_cast<std::int64_t>(first.status));
  if (first.request) {
    fields.emplace("host", first.request->url.Hostname());
    fields.emplace("path", first.request->url.escaped_path);
  }
  // Logged before the second error is returned, so a failed retry leaves a record too.
  Log().WithFields(std::move(fields)).Info("retried icon download after invalid gzip header");

  if (second.err) return Fail(second.err);
  return std::move(second.bytes);
}

}  // namespace lumora::records::game_shortcut
