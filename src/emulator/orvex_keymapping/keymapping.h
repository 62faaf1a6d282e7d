// A game's key-mapping file: the platform names its download URL
// (GET /orvex/v1/keymapping-config, server_lookup.h), the file is downloaded
// once and kept in a file cache keyed by that URL, and its bytes are
// handed to the emulator unopened (they are enciphered).
//
// `Fetch` makes up to `max_attempts` attempts, one after the other without a
// pause; each one:
//   1. asks the server for the URL (a new look-up every attempt); a failure
//      costs the attempt;
//   2. a URL blank after trimming returns ErrConfigNotFound at once, without
//      further attempts and without touching the cache;
//   3. a cache file of that URL that can be read is returned, whatever its
//      age or length (an empty one too);
//   4. otherwise the file is downloaded with the fetcher's HTTP client (http
//      and https only), without the platform's authorisation: status 200
//      gives the bytes, any other "unexpected status <n>: <body trimmed>"; a
//      body above kMaxKeymappingBytes costs the attempt;
//   5. the bytes are stored (a 0600 temporary "*.orvex_keymapping.tmp" in the
//      cache directory, made 0755 with its parents, renamed onto the cache
//      file; on failure the temporary file is removed and the attempt lost)
//      and returned.
// After the last failed attempt: "download keymapping failed after <n>
// attempts: <last failure>".
//
// The cache: "<cache root>/<lower-case hex SHA-256 of the URL>.orvex_keymapping",
// the bytes exactly as they came, with no expiry and no clean-up: a new URL
// gives a new file and the older one stays.
//
// Nothing is logged; the bytes are never written to a log. No locks: fetches
// may run from several tasks at once (each writes its own temporary file; a
// reader finds no cache file or a complete one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::server_api {
class HTTPClient;
}

namespace lumora::emulator::orvex_keymapping {

inline const Error& ErrConfigNotFound = errors::Sentinel("orvex keymapping config not found");

// The largest key-mapping file accepted: what one control-protocol answer may
// carry.
inline constexpr std::size_t kMaxKeymappingBytes = 32 * 1024 * 1024;
inline constexpr int kDefaultAttempts = 3;

class URLResolver {
 public:
  virtual ~URLResolver() = default;
  virtual Result<std::string> ResolveKeymappingURL(const Context& ctx, std::uint64_t app_id,
                                                   const std::string& package_name) = 0;
};

// The platform look-up: "data" decodes into apis.clientapi.orvex.
// KeymappingConfigResponse; its `url` trimmed (empty is not an error here).
class APIURLResolver final : public URLResolver {
 public:
  Result<std::string> ResolveKeymappingURL(const Context& ctx, std::uint64_t app_id,
                                           const std::string& package_name) override;
};

class Fetcher {
 public:
  // No client: the server API's shared client current now. Fewer than one
  // attempt: one. A cache root blank after trimming: DefaultCacheRoot().
  Fetcher(std::shared_ptr<URLResolver> resolver,
          std::shared_ptr<const server_api::HTTPClient> http_client, int max_attempts,
          std::string cache_root);

  Result<std::string> Fetch(const Context& ctx, std::uint64_t app_id,
                            const std::string& package_name) const;

  // The cache file of a URL.
  std::string CacheFile(const std::string& url) const;
  const std::string& cache_root() const { return cache_root_; }
  int max_attempts() const { return max_attempts_; }

 private:
  Result<std::string> ReadCached(const std::string& url) const;
  Result<std::string> Download(const Context& ctx, const std::string& url) const;
  Error WriteCached(const std::string& url, const std::string& bytes) const;

  std::shared_ptr<URLResolver> resolver_;
  std::shared_ptr<const server_api::HTTPClient> http_client_;
  int max_attempts_;
  std::string cache_root_;
};

// The platform resolver, the shared HTTP client of this moment, 3 attempts,
// the default cache directory.
std::unique_ptr<Fetcher> New();

// Lower-case hexadecimal SHA-256 of the URL text (64 characters).
std::string URLHash(const std::string& url);
// "<caches directory>/orvex/keymapping_config".
std::string DefaultCacheRoot();

}  // namespace lumora::emulator::orvex_keymapping
