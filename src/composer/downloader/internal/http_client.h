// The downloader's HTTP side, shared by its parts: the process-wide libcurl
// client and one request (Perform), and one download with its retries
// (DownloadImpl) that the content-server client, the single-file download and
// Download use. Module-private.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "composer/downloader/downloader.h"
#include "core/context/context.h"
#include "core/curlx/curlx.h"
#include "core/errors/error.h"
#include "core/logging/logging.h"

namespace lumora::composer::downloader::internal {

// The loggers "composer.downloader" and "composer.downloader.singlefile".
const logging::Logger& Log();
const logging::Logger& FileLog();

// An error whose text is "<a>: <b>" and that is both a and b.
Error Both(const Error& a, const Error& b);
// `kind` with the text "<kind>: <text>".
Error KindWithText(const Error& kind, std::string_view text);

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
  core::curlx::HeaderParser headers;
  std::string Header(std::string_view name) const {
    const std::string* v = headers.block().Last(name);
    return v ? *v : "";
  }
};

// Called with body bytes of a 2xx answer; returns false to stop reading
// (then `stop_err` says why; null means "enough was read").
using Sink = std::function<bool(std::string_view, Error& stop_err)>;

// True when `ctx` ended by its deadline.
bool IsDeadline(const Context& ctx);

// Runs one request under `ctx` (the attempt's context). Body bytes of a 2xx
// answer go to `sink`. Returns the sending/reading error classified; the
// status is left to the caller.
Error Perform(const Context& ctx, const Request& req, Response& resp, const Sink& sink);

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

// Fetches `url` with the retries and time limits of `o`; the body goes to
// `body` (memory) or `stream`.
Error DownloadImpl(const Context& ctx, const std::string& url, const Options& o, std::string* body,
                   const Stream* stream);

// The options with every option function applied.
Options Apply(const std::vector<Option>& options);

}  // namespace lumora::composer::downloader::internal
