// The association recommendations of local game candidates: the platform's
// answer per candidate, cached in memory for 30 minutes.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "apis/clientapi/pcgame/pcgame.pb.h"
#include "apis/model/app_card.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/digest/digest.h"
#include "core/logging/logging.h"
#include "core/pathx/pathx.h"
#include "core/textx/textx.h"
#include "gamemgr/gamemgr/internal/file_text.h"
#include "gamemgr/gamemgr/internal/lower_text.h"
#include "gamemgr/gamemgr/local_game_candidates.h"
#include "schema/codec_json.h"
#include "server_api/client_api/client_api.h"

namespace lumora::gamemgr {
namespace {

using core::textx::TrimSpace;
using Card = apis::model::ConsoleGameCard;

// Counts the options of a batch before the cache is consulted, so cached ones count too.
constexpr std::size_t kMaxOptions = 10;
constexpr auto kRecommendationsCacheTTL = std::chrono::minutes(30);
// Used when the hooks leave the cache limit at 0.
constexpr std::size_t kDefaultCacheLimit = 4096;
constexpr char kMockRecommendationsEnv[] =
    "LUMORA_MAIN_MOCK_LOCAL_GAME_ASSOCIATION_RECOMMENDATIONS_FILE";

const logging::Logger& RecommendationsLog() {
  // Allocated once and never deleted, so it stays usable while other statics are destroyed at
  // exit.
  static const logging::Logger* l = new logging::Logger(logging::Named("gamemgr"));
  return *l;
}

std::string RecommendationsLastElement(std::string_view path) { return core::pathx::Base(path); }

// "local", "steam", "wegame"; empty for another provider.
std::string ProviderName(LocalGameProvider p) {
  // An empty name makes the candidate text fail, and keeps the option from matching a developer
  // entry that names a provider.
  switch (p) {
    case LocalGameProvider::kLocal: return "local";
    case LocalGameProvider::kSteam: return "steam";
    case LocalGameProvider::kWegame: return "wegame";
    default: return "";
  }
}

// ---- The cache.

struct CacheEntry {
  // The first moment the entry no longer counts: at exactly this time it is already expired.
  core::clock::TimePoint expires_at;
  ConsoleGameCards list;
};

// Guards the map below; hold it for as long as a reference or iterator into the map is in use.
std::mutex g_cache_mu;
std::map<std::string, CacheEntry>& RecommendationsCache() {
  static auto* c = new std::map<std::string, CacheEntry>();
  return *c;
}

// The caller must hold g_cache_mu; the mutex is not recursive, so locking it here again would
// hang. An entry stored at 0:00 is erased at 30:00 sharp, because the comparison includes
// equality.
void PruneLocked(core::clock::TimePoint now) {
  auto& c = RecommendationsCache();
  for (auto it = c.begin(); it != c.end();) {
    it = it->second.expires_at <= now ? c.erase(it) : std::next(it);
  }
}

std::optional<ConsoleGameCards> CacheGet(const std::string& key, core::clock::TimePoint now) {
  std::lock_guard lock(g_cache_mu);
  PruneLocked(now);
  auto it = RecommendationsCache().find(key);
  if (it == RecommendationsCache().end() || !(now < it->second.expires_at)) return std::nullopt;
  // Copied while the lock is held, so the caller may move from it. An empty list is a hit as well,
  // distinct from nullopt.
  return it->second.list;
}

// Stores or replaces one answer and keeps the map within `limit`, which must be at least 1: with 0
// the loop would reach an empty map and erase its end.
void CacheSet(const std::string& key, const ConsoleGameCards& list, core::clock::TimePoint now,
              std::size_t limit) {
  std::lock_guard lock(g_cache_mu);
  PruneLocked(now);
  auto& c = RecommendationsCache();
  // Replacing a key does not grow the map, so only a new key evicts. With a limit of 2 and A and B
  // held, storing C drops whichever expires first; as the lifetime is the same for all, that is
  // the one stored with the earliest time.
  while (c.size() >= limit && c.find(key) == c.end()) {
    auto first = std::min_element(c.begin(), c.end(), [](const auto& a, const auto& b) {
      return a.second.expires_at < b.second.expires_at;
    });
    c.erase(first);
  }
  c[key] = CacheEntry{now + kRecommendationsCacheTTL, list};
}

// ---- The developer file.

using internal::ReadFileText;

// The message names the environment variable so that a developer can find the file; the bare
// reason is kept as the cause.
Error InvalidMock(const std::string& why) {
  return errors::WithCause(fmt::format("invalid {} content: {}", kMockRecommendationsEnv, why),
                           errors::New(why));
}

// Null, which the callers also pass for a missing key, gives an empty list. One card that does not
// decode fails the whole file, not just its entry.
Result<ConsoleGameCards> DecodeCards(const nlohmann::json& v) {
  ConsoleGameCards out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(InvalidMock("a list is not an array"));
  for (const auto& item : v) {
    Card card;
    if (Error err = schema::DecodeJsonValue(item, &card)) return Fail(InvalidMock(err.message()));
    out.push_back(std::move(card));
  }
  return out;
}

// The common form for comparing: " NICK " becomes "nick". Both the file's texts and the options go
// through it, so case and outer spaces do not matter.
std::string Fold(std::string_view s) { return internal::LowerText(TrimSpace(s)); }
std::string FoldPath(std::string_view s) {
  const std::string t = core::textx::TrimmedSpace(s);
  // Blank text stays empty and never reaches Clean, because Matches reads an empty field as no
  // condition.
  return t.empty() ? t : internal::LowerText(core::pathx::Clean(t));
}

// One candidate rule of the developer file. Its texts are stored already folded, so Matches folds
// only the option it is given; an empty field sets no condition.
struct MockEntry {
  std::string provider, provider_game_id, game_name, executable_path, executable_name,
      shortcut_name;
  std::vector<std::string> match_names;
  ConsoleGameCards list;

  // Every condition the entry sets must hold. `any` records that at least one was set, so an entry
  // with nothing but a list matches no option instead of all of them.
  bool Matches(const LocalGameAssociationRecommendationOptions& o) const {
    bool any = false;
    auto check = [&any](const std::string& given, const std::string& have) {
      if (given.empty()) return true;
      any = true;
      return given == have;
    };
    // Without a name, the last element of the path stands in, as in the candidate text:
    // "/x/Run.app" compares as "run.app".
    std::string exe_name = Fold(o.ExecutableName);
    if (exe_name.empty() && !core::textx::TrimmedSpace(o.ExecutablePath).empty()) {
      exe_name = internal::LowerText(
          RecommendationsLastElement(core::textx::TrimmedSpace(o.ExecutablePath)));
    }
    if (!provider.empty()) {
      any = true;
      // The option's provider is taken as given: an unspecified one is not read as local here,
      // even with a path.
      const std::string name = ProviderName(o.Provider);
      if (name.empty() || name != provider) return false;
    }
    if (!check(provider_game_id, Fold(o.ProviderGameID))) return false;
    if (!check(game_name, Fold(o.GameName))) return false;
    if (!check(executable_path, FoldPath(o.ExecutablePath))) return false;
    if (!check(executable_name, exe_name)) return false;
    if (!check(shortcut_name, Fold(o.ShortcutName))) return false;
    if (!match_names.empty()) {
      any = true;
      const std::string shortcut = Fold(o.ShortcutName), game = Fold(o.GameName);
      bool hit = false;
      // One name equal to the shortcut, executable or game name is enough.
      for (const std::string& n : match_names) {
        if (n == shortcut || n == exe_name || n == game) hit = true;
      }
      if (!hit) return false;
    }
    return any;
  }
};

// Answers every option from the file, in option order, without the cache or the platform. The file
// is read again on each call, so edits show at once; a malformed one fails the batch.
Result<std::vector<ConsoleGameCards>> MockRecommendations(
    const std::string& path,
    const std::vector<LocalGameAssociationRecommendationOptions>& options) {
  ASSIGN_OR_RETURN(const std::string text, ReadFileText(path));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(InvalidMock(e.what()));
  }
  if (!j.is_object()) return Fail(InvalidMock("not a JSON object"));
  // A key that is missing or not a string gives empty text, hence no condition, rather than an
  // error.
  auto text_of = [](const nlohmann::json& e, const char* key, bool path) {
    auto it = e.find(key);
    if (it == e.end() || !it->is_string()) return std::string();
    return path ? FoldPath(it->get<std::string>()) : Fold(it->get<std::string>());
  };
  std::vector<MockEntry> entries;
  if (auto c = j.find("candidates"); c != j.end() && !c->is_null()) {
    if (!c->is_array()) return Fail(InvalidMock("candidates is not an array"));
    for (const auto& e : *c) {
      if (!e.is_object()) return Fail(InvalidMock("a candidate is not an object"));
      MockEntry m;
      m.provider = text_of(e, "provider", false);
      m.provider_game_id = text_of(e, "provider_game_id", false);
      m.game_name = text_of(e, "game_name", false);
      m.executable_path = text_of(e, "executable_path", true);
      m.executable_name = text_of(e, "executable_name", false);
      m.shortcut_name = text_of(e, "shortcut_name", false);
      if (auto names = e.find("match_names"); names != e.end() && names->is_array()) {
        for (const auto& n : *names) {
          // A blank name must not be kept: it would equal the empty field of an option that has,
          // say, no shortcut.
          if (n.is_string() && !Fold(n.get<std::string>()).empty()) {
            m.match_names.push_back(Fold(n.get<std::string>()));
          }
        }
      }
      // An entry without a list still counts as a hit and answers with no cards; the default is
      // not used for it.
      ASSIGN_OR_RETURN(m.list, DecodeCards(e.contains("list") ? e["list"] : nlohmann::json()));
      entries.push_back(std::move(m));
    }
  }
  ASSIGN_OR_RETURN(const ConsoleGameCards fallback,
                   DecodeCards(j.contains("default") ? j["default"] : nlohmann::json()));
  std::vector<ConsoleGameCards> out;
  for (const auto& o : options) {
    const MockEntry* hit = nullptr;
    // The first match in file order wins, so narrow entries belong before broad ones.
    for (const MockEntry& e : entries) {
      if (e.Matches(o)) {
        hit = &e;
        break;
      }
    }
    out.push_back(hit ? hit->list : fallback);
  }
  return out;
}

}  // namespace

namespace internal {

// Builds the text that is both sent to the platform and hashed as the cache key. Whatever is
// trimmed or left out here therefore makes no difference to the cache: " One " and "One" share an
// answer.
Result<std::string> LocalGameAssociationCandidateJSON(
    const LocalGameAssociationRecommendationOptions& o) {
  const std::string exe_path = core::textx::TrimmedSpace(o.ExecutablePath);
  LocalGameProvider provider = o.Provider;
  // A path alone is enough to count as local; with neither provider nor path the option is refused
  // below.
  if (provider == LocalGameProvider::kUnspecified && !exe_path.empty()) {
    provider = LocalGameProvider::kLocal;
  }
  const std::string name = ProviderName(provider);
  if (name.empty()) {
    return Fail(errors::WithCause(
        fmt::format("{}: unsupported local game provider {}",
                    api_errors::ErrInvalidArguments.message(), static_cast<int>(provider)),
        api_errors::ErrInvalidArguments));
  }
  std::string exe_name = core::textx::TrimmedSpace(o.ExecutableName);
  if (exe_name.empty() && !exe_path.empty()) exe_name = RecommendationsLastElement(exe_path);
  // Keeps the keys in insertion order, so equal candidates always give the same bytes and the same
  // hash.
  nlohmann::ordered_json j;
  j["provider"] = name;
  auto put = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  // An id given with another provider is not sent, and so is not part of the cache key either.
  if (provider == LocalGameProvider::kSteam)
    put("provider_game_id", core::textx::TrimmedSpace(o.ProviderGameID));
  put("game_name", core::textx::TrimmedSpace(o.GameName));
  put("executable_path", exe_path);
  put("executable_name", exe_name);
  put("shortcut_name", core::textx::TrimmedSpace(o.ShortcutName));
  return j.dump();
}

void ResetLocalGameAssociationRecommendationCache() {
  std::lock_guard lock(g_cache_mu);
  RecommendationsCache().clear();
}

}  // namespace internal

// Returns one list per option, in the same order. Options are first turned into text, then looked
// up in the cache, and the misses go out together in one request. Invalid options fail the batch,
// while a failed platform call does not.
Result<std::vector<ConsoleGameCards>> LocalGameAssociationRecommendationsBatch(
    const Context& ctx, const std::vector<LocalGameAssociationRecommendationOptions>& options) {
  // Decided before the count and provider checks, so neither applies to options answered from the
  // file.
  if (internal::LocalGameDeveloperMocksEnabled()) {
    const char* file = std::getenv(kMockRecommendationsEnv);
    if (file != nullptr && !TrimSpace(file).empty()) {
      return MockRecommendations(core::textx::TrimmedSpace(file), options);
    }
  }
  if (options.size() > kMaxOptions) {
    return Fail(errors::WithCause(
        fmt::format("{}: at most {} candidates, got {}", api_errors::ErrInvalidArguments.message(),
                    kMaxOptions, options.size()),
        api_errors::ErrInvalidArguments));
  }
  // All texts are built before the cache or the platform is touched, so one refused option stops
  // the batch without a call.
  std::vector<std::string> requests;
  for (const auto& o : options) {
    ASSIGN_OR_RETURN(std::string text, internal::LocalGameAssociationCandidateJSON(o));
    requests.push_back(std::move(text));
  }
  const internal::LocalGameCandidateHooks h = internal::GetLocalGameCandidateHooks();
  // One time serves the look-ups and the stores, so an answer's 30 minutes run from before the
  // request, not from its arrival.
  const core::clock::TimePoint now = h.clock->Now();
  std::vector<ConsoleGameCards> out(options.size());
  // Maps a position in the request to a position in `options`. If option 0 is cached and option 1
  // is not, `asked` is {1}, and the answer's item 0 belongs to out[1].
  std::vector<std::size_t> asked;
  std::vector<std::string> keys(options.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    keys[i] = core::digest::Sha256Hex(requests[i]);
    if (auto hit = CacheGet(keys[i], now)) {
      out[i] = std::move(*hit);
    } else {
      asked.push_back(i);
    }
  }
  if (asked.empty()) return out;
  // Joined by hand because each element is JSON text already; encoding the strings again would
  // quote them.
  std::string array = "[";
  for (std::size_t k = 0; k < asked.size(); ++k) {
    if (k > 0) array += ",";
    array += requests[asked[k]];
  }
  array += "]";
  apis::clientapi::pcgame::LocalGameAssociationRecommendationsV2Request req;
  req.set_candidates(array);
  auto resp = server_api::client_api::PCGame().LocalGameAssociationRecommendationsV2(ctx, req);
  if (!resp) {
    RecommendationsLog().Warnw("local game association recommendations v2 failed", "count",
                               static_cast<std::int64_t>(asked.size()), "error", resp.error());
    // Cached options keep their lists and the others stay empty. Nothing is stored, so the next
    // batch asks for them again.
    return out;
  }
  for (std::size_t k = 0; k < asked.size(); ++k) {
    ConsoleGameCards list;
    // Items pair with candidates by position alone. A candidate beyond the last item gets an empty
    // list, which is cached like any other answer; surplus items are ignored.
    if (k < static_cast<std::size_t>(resp->items_size())) {
      const auto& items = resp->items(static_cast<int>(k)).list();
      list.assign(items.begin(), items.end());
    }
    CacheSet(keys[asked[k]], list, now,
             h.recommendation_cache_limit == 0 ? kDefaultCacheLimit : h.recommendation_cache_limit);
    out[asked[k]] = std::move(list);
  }
  return out;
}

}  // namespace lumora::gamemgr
