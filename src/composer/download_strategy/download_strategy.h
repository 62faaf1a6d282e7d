// The process-wide download policy of the install engine: how fast and how
// wide every engine download of the process goes.
//
// Three process-wide instances, made on first use of anything here (start-up
// calls Init early): the download concurrency pool (maximum 10 to begin
// with), the bandwidth limiter with the one token bucket that every engine
// connection draws from, and the adaptive strategy in mode "smart" (set
// without the "set mode" record, which the settings' first apply gives), whose
// control task re-evaluates it after every metrics point (metrics.h:
// DataCollected) for the life of the process. The strategy's status goes into
// every metrics point.
//
//   download_strategy::ApplySettings(store.DownloadMode(), store.DownloadLimitBPS());
//   auto [group, gctx] = download_strategy::Group(ctx);      // chunk downloads
//   group.Go([...] { ...; return download_strategy::ThrottleReceived(gctx, n); });
//
// ApplySettings(mode, limit): "limited" becomes "limited:rate_limit_bps=<limit>",
// any other text is passed to SetMode as it is ("smart", "fullspeed", presets,
// mode strings). FollowSettings(store) applies the store's download mode and
// limit once and again whenever an update touches either.
//
// Receiving through the limit: after reading n bytes of a response body, a
// downloader calls ThrottleReceived(ctx, n) (or reads through a
// RateLimitedReader). When the bucket lets n tokens through at once
// (TryTake), that is all. Otherwise it pauses the context's pausable time-out
// (core/context/pausable_timeout.h) so that waiting for tokens does not count
// against the download's time-out, waits for n tokens in pieces of at most
// the bucket's current burst, and resumes the time-out. An ended context or a
// cancelled wait gives the context's error; the bytes already read stay read.
//
// Everything here is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "composer/download_strategy/mode.h"
#include "composer/download_strategy/strategies.h"
#include "composer/download_strategy/token_bucket.h"
#include "composer/dyconc/dyconc.h"
#include "composer/strategy_status/strategy_status.h"
#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::settings {
class Store;
}

namespace lumora::composer::download_strategy {

// Makes the process-wide instances and starts the control task (once).
void Init();

void ApplySettings(std::string_view mode, std::uint64_t rate_limit_bps);
void SetMode(std::string_view text);
strategy_status::StrategyStatus Status();

// A task group of the download pool bound to `ctx` (dyconc.h).
std::pair<dyconc::ConcurrentGroup, Context> Group(const Context& ctx);
dyconc::ConcurrencyPool& Pool();

// The shared token bucket and its limits (bytes per second; 0 = none).
TokenBucket& Bucket();
double BandwidthLimit();
double StrategyBandwidthLimit();
void SetStrategyBandwidthLimit(double limit);

Error ThrottleReceived(const Context& ctx, std::size_t n);
Error ThrottleReceived(const Context& ctx, TokenBucket& bucket, std::size_t n);

// A response body read through a token bucket.
struct ReadResult {
  std::size_t n = 0;
  Error err;
};
using BodyRead = std::function<ReadResult(void* buf, std::size_t len)>;

class RateLimitedReader {
 public:
  // `bucket` null: no limit. `ctx` is the request's context.
  RateLimitedReader(BodyRead body, TokenBucket* bucket, Context ctx)
      : body_(std::move(body)), bucket_(bucket), ctx_(std::move(ctx)) {}
  // Reads, then waits for tokens for what was read; a failed wait is returned
  // with the bytes read, else the body's own result.
  ReadResult Read(void* buf, std::size_t len);

 private:
  BodyRead body_;
  TokenBucket* bucket_;
  Context ctx_;
};

// Applies the store's download mode and limit now and after every update that
// touches either (the hook is registered on the store, which must outlive it).
void FollowSettings(settings::Store& store);

}  // namespace lumora::composer::download_strategy
