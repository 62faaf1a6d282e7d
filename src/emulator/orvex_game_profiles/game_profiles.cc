/*
 * Gets a game's profile bundle by retrying failed look-ups: the platform resolver turns one server
 * look-up into trimmed text, and the fetcher decides whether that text counts as a bundle.
 */
#include "emulator/orvex_game_profiles/game_profiles.h"
#include "core/textx/textx.h"

#include <algorithm>
#include <string_view>

#include "apis/clientapi/orvex/orvex.pb.h"
#include "emulator/orvex_keymapping/server_lookup.h"

namespace lumora::emulator::orvex_game_profiles {
namespace {}  // namespace

Result<std::string> APIBundleResolver::ResolveBundleJSON(const Context& ctx, std::uint64_t app_id,
                                                         const std::string& package_name) {
  apis::clientapi::orvex::GameProfilesResponse response;
  RETURN_IF_ERROR(orvex_keymapping::ServerLookup(ctx, "/orvex/v1/game-profiles", app_id,
                                                 package_name, "game profiles", &response));
  return core::textx::TrimmedSpace(response.bundle_json());
}

Result<std::string> Fetcher::Fetch(const Context& ctx, std::uint64_t app_id,
                                   const std::string& package_name) const {
  // A setting of 0 or -2 becomes 1, so the loop body runs at least once and `last` holds a real
  // failure when the final return is reached.
  int attempts = std::max(1, max_attempts);
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto bundle = resolver->ResolveBundleJSON(ctx, app_id, package_name);
    if (!bundle) {
      last = bundle.error();
      continue;
    }
    // Trimmed here too, since another BundleResolver may return padded text; "  \n" becomes empty
    // and is not retried, because the look-up itself succeeded.
    std::string text = core::textx::TrimmedSpace(*bundle);
    if (text.empty()) return Fail(ErrBundleNotFound);
    return text;
  }
  return Fail(errors::Wrapf(last, "fetch game profiles bundle failed after {} attempts", attempts));
}

}  // namespace lumora::emulator::orvex_game_profiles
