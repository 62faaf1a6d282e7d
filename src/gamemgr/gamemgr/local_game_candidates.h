// Games on this machine that the client does not know yet, offered for
// import, and the platform's store games that match such games.
//
// `ListLocalGameCandidates` joins, in this order, the Steam libraries' games,
// the Epic Games Launcher's installed games, WeGame's games and the
// Applications bundles whose category is games (at most 200 of each; a store
// that cannot be listed gives none). It drops what the client has already
// (local-source game records, their store bindings, the local games
// library's records), ties Steam and Epic games to the platform app that a
// game record maps them to (an Epic game without one is not offered, nor one
// whose app an offered Steam game already has), drops bundles that the
// remote exclude rules ("gamemgr.local_game_auto_scan_exclude_rules") match,
// and sorts by provider (Steam, Epic, WeGame, local), then by name without
// regard to case. Nothing is kept between listings.
//
// `LocalGameAssociationRecommendationsBatch` asks the platform (POST
// "/pc-game/v2/local-game-association-recommendations") which store games
// match up to 10 local candidates, in one call for those whose answer is not
// cached; each answer is kept in memory for 30 minutes (on the hooks' clock),
// at most 4096 of them.
// A failed call gives empty lists and caches nothing.
//
// The store listings come from the store modules, which the application
// wires with `SetLocalGameCandidateStores`; until then a store gives nothing.
//
// Developer files (whenever LUMORA_MAIN_DEBUG holds more than white space):
// LUMORA_MAIN_MOCK_LOCAL_GAME_CANDIDATES_FILE replaces the scan, and
// LUMORA_MAIN_MOCK_LOCAL_GAME_ASSOCIATION_RECOMMENDATIONS_FILE answers the
// recommendations.
//
// Any thread; the listing runs on the caller's thread and takes no lock; the
// recommendation cache's lock is never held during the server call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "gamemgr/gamemgr/local_candidates.h"
#include "records/local_game_repo/local_game_repo.h"

namespace apis::model {
class ConsoleGameCard;
}  // namespace apis::model

namespace lumora::gamemgr {

// Numbered as the local install's provider: LOCAL 1, STEAM 2, WEGAME 3, EPIC 4.
using LocalGameProvider = records::local_game_repo::Provider;

struct LocalGameCandidate {
  LocalGameProvider Provider = LocalGameProvider::kUnspecified;
  std::string ProviderGameID;  // Steam app id, Epic namespace, WeGame id; empty for LOCAL
  std::uint64_t MappedAppID = 0;
  std::string Name;
  std::string InstallDir;
  std::string ExecutablePath;           // LOCAL only
  std::vector<std::string> LaunchArgs;  // LOCAL only
  std::vector<std::string> Sources;
  std::vector<std::string> MatchNames;
  std::string IconPath;
  bool Suspicious = false;  // LOCAL only
  std::string Reason;       // LOCAL only
};

struct LocalGameAssociationRecommendationOptions {
  LocalGameProvider Provider = LocalGameProvider::kUnspecified;
  std::string ProviderGameID;
  std::string GameName;
  std::string ExecutablePath;
  std::string ExecutableName;
  std::string ShortcutName;
};

using ConsoleGameCards = std::vector<apis::model::ConsoleGameCard>;

// The candidates, or the scan's error (the end of the context among them) or
// that of reading the game records.
Result<std::vector<LocalGameCandidate>> ListLocalGameCandidates(const Context& ctx);

// One list per option, in order. Errors: more than 10 options or an option
// of another provider than local, Steam and WeGame (ErrInvalidArguments), or
// an unusable developer file.
Result<std::vector<ConsoleGameCards>> LocalGameAssociationRecommendationsBatch(
    const Context& ctx, const std::vector<LocalGameAssociationRecommendationOptions>& options);

// ---- Store listings, wired by the application.

// One installed game of Steam or WeGame.
struct StoreInstalledGame {
  std::string ID;
  std::string Name;
  std::string InstallDir;
  std::string IconPath;
  std::vector<std::string> MatchNames;
};

// One Epic game: its namespace and the status of each of its apps
// ("installed", "playing", "installing", ...).
struct EpicLocalGame {
  std::string Namespace;
  std::vector<std::string> AppStatuses;
};

struct LocalGameCandidateStores {
  std::function<Result<std::vector<StoreInstalledGame>>(const Context&)> steam;
  std::function<Result<std::vector<EpicLocalGame>>(const Context&)> epic;
  std::function<Result<std::vector<StoreInstalledGame>>(const Context&)> wegame;
};

// Replaces the store listings (a null member lists nothing).
void SetLocalGameCandidateStores(LocalGameCandidateStores stores);

namespace internal {

struct LocalGameCandidateHooks {
  // The whole scan; default the scan of the stores and the Applications folders.
  std::function<Result<std::vector<LocalGameCandidate>>(const Context&)> scan;
  // The game-category scan; default ScanLocalGameListExecutableCandidates.
  std::function<LocalPCGameCandidateScanResult(const Context&)> scan_local;
  // The exclude rules' configuration text; default the remote configuration's.
  std::function<std::string()> exclude_rules;
  // The clock of the recommendation cache; default the real clock.
  core::clock::Clock* clock = nullptr;
  // How many answers the recommendation cache holds at most (the one that
  // expires first makes room); 0: 4096.
  std::size_t recommendation_cache_limit = 0;
};

LocalGameCandidateHooks GetLocalGameCandidateHooks();  // with the defaults filled in
void SetLocalGameCandidateHooks(LocalGameCandidateHooks hooks);
// The default scan (what `scan` is unless replaced).
Result<std::vector<LocalGameCandidate>> ScanLocalGameCandidates(const Context& ctx);

struct LocalGameCandidateExcludeRule {
  std::string Keyword;  // trimmed, lower-cased, never empty
  std::string Type;     // "exact", "prefix", "suffix" or "contains"
};
std::vector<LocalGameCandidateExcludeRule> ParseLocalGameCandidateExcludeRules(
    std::string_view text);
bool LocalGameCandidateExcluded(const std::vector<LocalGameCandidateExcludeRule>& rules,
                                const LocalGameCandidate& candidate);
// "local:<executable key>", "steam:<id>", "wegame:<id>", "epic:<id>"; empty for none.
std::string LocalGameCandidateKey(const LocalGameCandidate& candidate);
// Provider rank, then name without regard to case; stable.
void SortLocalGameCandidates(std::vector<LocalGameCandidate>* candidates);
// The compact JSON text of the server's candidate record for one option, or
// ErrInvalidArguments.
Result<std::string> LocalGameAssociationCandidateJSON(
    const LocalGameAssociationRecommendationOptions& option);
// Whether the developer files may be read (LUMORA_MAIN_DEBUG set, in every build).
bool LocalGameDeveloperMocksEnabled();
void ResetLocalGameAssociationRecommendationCache();

}  // namespace internal
}  // namespace lumora::gamemgr
