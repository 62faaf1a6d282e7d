// A game's profile bundle, a JSON text that the platform hands out
// (GET /orvex/v1/game-profiles, see orvex_keymapping/server_lookup.h) and that
// goes to the emulator unchanged. No cache.
//
// `Fetch` makes up to `max_attempts` look-ups, one after the other without a
// pause: a failed one is remembered and the next begins; a bundle text that is
// not blank after trimming is returned trimmed; a blank one returns
// ErrBundleNotFound at once. After the last failure: "fetch game profiles
// bundle failed after <n> attempts: <last failure>". The Android-game player
// makes the fetcher itself with the platform resolver and 3 attempts; fewer
// than one attempt counts as one. Nothing is logged; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::emulator::orvex_game_profiles {

inline const Error& ErrBundleNotFound = errors::Sentinel("orvex game profiles bundle not found");

class BundleResolver {
 public:
  virtual ~BundleResolver() = default;
  virtual Result<std::string> ResolveBundleJSON(const Context& ctx, std::uint64_t app_id,
                                                const std::string& package_name) = 0;
};

// The platform look-up: "data" decodes into apis.clientapi.orvex.
// GameProfilesResponse; its `bundle_json` trimmed (empty is not an error here).
class APIBundleResolver final : public BundleResolver {
 public:
  Result<std::string> ResolveBundleJSON(const Context& ctx, std::uint64_t app_id,
                                        const std::string& package_name) override;
};

struct Fetcher {
  std::shared_ptr<BundleResolver> resolver;
  int max_attempts = 3;

  Result<std::string> Fetch(const Context& ctx, std::uint64_t app_id,
                            const std::string& package_name) const;
};

}  // namespace lumora::emulator::orvex_game_profiles
