/*
 * Builds the list of installed games that the user can add to the client. A scan collects
 * candidates from Steam, Epic, WeGame and the local executables, or from a developer's JSON file
 * when mocks are enabled. The listing then compares each candidate's key with the keys of games
 * and records the client already holds: known ones are dropped, and others get the AppID of a
 * matching game. Both sides build keys with the same function, so a change to the key format must
 * stay in that one place. Stores and hooks are process-wide, guarded by one mutex and copied out
 * before use.
 */
#include "gamemgr/gamemgr/local_game_candidates.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/logging/logging.h"
#include "core/pathx/pathx.h"
#include "core/textx/textx.h"
#include "gamemgr/gamemgr/internal/file_text.h"
#include "gamemgr/gamemgr/internal/lower_text.h"
#include "records/game_repo/store.h"
#include "remote_config/remote_config/remote_config.h"

namespace lumora::gamemgr {
namespace {

using core::textx::TrimSpace;
namespace game_repo = records::game_repo;
namespace local_game_repo = records::local_game_repo;

// The cap counts candidates that were kept; entries skipped by a filter do not use it up.
constexpr std::size_t kMaxPerSource = 200;
constexpr char kMockCandidatesEnv[] = "LUMORA_MAIN_MOCK_LOCAL_GAME_CANDIDATES_FILE";

// The logger is allocated once and not freed, so it stays usable while other static objects are
// destroyed at exit.
const logging::Logger& GameCandidatesLog() {
  static const logging::Logger* l = new logging::Logger(logging::Named("gamemgr"));
  return *l;
}

// Guards the two objects returned by reference below; callers of `Stores` and `Hooks` must hold
// it.
std::mutex g_mu;
LocalGameCandidateStores& Stores() {
  static LocalGameCandidateStores* s = new LocalGameCandidateStores();
  return *s;
}
internal::LocalGameCandidateHooks& Hooks() {
  static internal::LocalGameCandidateHooks* h = new internal::LocalGameCandidateHooks();
  return *h;
}

// Returns a copy, so the store callbacks run without the lock. A callback that set the stores
// while the lock was held would deadlock.
LocalGameCandidateStores CurrentStores() {
  std::lock_guard lock(g_mu);
  return Stores();
}

// Gives the display order of providers; one not listed here goes last with 99.
int Rank(LocalGameProvider p) {
  switch (p) {
    case LocalGameProvider::kSteam: return 1;
    case LocalGameProvider::kEpic: return 2;
    case LocalGameProvider::kWegame: return 3;
    case LocalGameProvider::kLocal: return 4;
    default: return 99;
  }
}

std::string GameCandidatesLastElement(std::string_view path) {
  const std::string cleaned = core::pathx::Clean(TrimSpace(path));
  // The root and the current directory have no name of their own, so they give an empty string,
  // which the exclude check skips.
  if (cleaned == "/" || cleaned == ".") return "";
  const std::size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

// Cuts at the last dot only: "/g/My.Game.exe" gives "My.Game", and ".hidden" gives "". The second
// trim handles names such as "Foo .exe", where a space stood before the dot.
std::string Stem(std::string_view path) {
  std::string name = core::textx::TrimmedSpace(GameCandidatesLastElement(path));
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return core::textx::TrimmedSpace(name);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string ParentDir(std::string_view path) {
  const std::string cleaned = core::pathx::Clean(path);
  const std::size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

// A blank id gives an empty key, not a bare prefix; otherwise all candidates without an id would
// share one key and match each other. The prefix keeps equal ids of different providers apart.
std::string ExternalKey(std::string_view prefix, std::string_view id) {
  const std::string t = internal::LowerText(TrimSpace(id));
  return t.empty() ? std::string() : std::string(prefix) + t;
}

bool ContextDone(const Context& ctx) { return LocalPCGameContextDone(ctx); }

// ---- The developer file of candidates.

Result<std::vector<std::string>> StringList(const nlohmann::json& v) {
  std::vector<std::string> out;
  // An absent or null list counts as empty, while a value of another type is an error.
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(errors::New("expected an array of strings"));
  for (const auto& item : v) {
    if (!item.is_string()) return Fail(errors::New("expected an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Lenient, unlike the lists: a missing key or a value that is not a string reads as empty text.
std::string JsonText(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? core::textx::TrimmedSpace(it->get<std::string>())
                                            : std::string();
}

using internal::ReadFileText;

// Ignores case and surrounding spaces. A candidate without a provider arrives here as "" and is
// refused.
Result<LocalGameProvider> ProviderFromName(std::string_view raw) {
  const std::string name = internal::LowerText(TrimSpace(raw));
  if (name == "local") return LocalGameProvider::kLocal;
  if (name == "steam") return LocalGameProvider::kSteam;
  if (name == "wegame") return LocalGameProvider::kWegame;
  if (name == "epic") return LocalGameProvider::kEpic;
  return Fail(errors::Newf("invalid mock local game candidate provider: {}", std::string(raw)));
}

// Reads the developer's file all or nothing: one malformed candidate fails the whole call, so no
// partial list is returned.
Result<std::vector<LocalGameCandidate>> MockCandidates(const std::string& path) {
  ASSIGN_OR_RETURN(const std::string text, ReadFileText(path));
  auto invalid = [](const std::string& why) {
    return errors::WithCause(fmt::format("invalid {} content: {}", kMockCandidatesEnv, why),
                             errors::New(why));
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(invalid(e.what()));
  }
  if (!j.is_object()) return Fail(invalid("not a JSON object"));
  std::vector<LocalGameCandidate> out;
  auto list = j.find("candidates");
  // An object without candidates is valid and gives an empty list, which replaces the real scan.
  if (list == j.end() || list->is_null()) return out;
  if (!list->is_array()) return Fail(invalid("candidates is not an array"));
  for (const auto& e : *list) {
    if (!e.is_object()) return Fail(invalid("a candidate is not an object"));
    ASSIGN_OR_RETURN(const LocalGameProvider provider,
                     ProviderFromName(e.contains("provider") && e["provider"].is_string()
                                          ? e["provider"].get<std::string>()
                                          : std::string()));
    LocalGameCandidate c;
    c.Provider = provider;
    c.ProviderGameID = JsonText(e, "provider_game_id");
    c.Name = JsonText(e, "name");
    c.InstallDir = JsonText(e, "install_dir");
    c.ExecutablePath = JsonText(e, "executable_path");
    c.IconPath = JsonText(e, "icon_path");
    c.Reason = JsonText(e, "reason");
    // Only the JSON value true sets the flag; "true" as a string or 1 does not.
    c.Suspicious =
        e.contains("suspicious") && e["suspicious"].is_boolean() && e["suspicious"].get<bool>();
    for (const char* key : {"launch_args", "sources", "match_names"}) {
      // The `contains` test is required: `e` is const, and `operator[]` on a const JSON object
      // must not be used with a missing key.
      auto v = StringList(e.contains(key) ? e[key] : nlohmann::json());
      if (!v) return Fail(invalid(std::string(key) + ": " + v.error().message()));
      std::vector<std::string> trimmed;
      for (const std::string& s : *v) trimmed.push_back(core::textx::TrimmedSpace(s));
      if (std::string_view(key) == "launch_args") {
        // Unlike the other two lists, launch arguments are part of a local candidate's key, so
        // they also go through the shared normalisation.
        c.LaunchArgs = NormalizeLocalPCGameLaunchArgs(trimmed);
      } else if (std::string_view(key) == "sources") {
        c.Sources = std::move(trimmed);
      } else {
        c.MatchNames = std::move(trimmed);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// ---- The provider scans.

std::vector<LocalGameCandidate> StoreCandidates(
    const Context& ctx,
    const std::function<Result<std::vector<StoreInstalledGame>>(const Context&)>& list,
    LocalGameProvider provider, const char* source) {
  std::vector<LocalGameCandidate> out;
  // An unset store callback or an ended context gives no candidates rather than an error.
  if (!list || ContextDone(ctx)) return out;
  auto games = list(ctx);
  // A failing store loses only its own candidates; the other sources still contribute.
  if (!games) return out;
  for (const StoreInstalledGame& g : *games) {
    // Stopping early returns what was collected so far. The scan checks the context again at its
    // end and then discards the partial result.
    if (ContextDone(ctx) || out.size() >= kMaxPerSource) break;
    LocalGameCandidate c;
    c.Provider = provider;
    c.ProviderGameID = g.ID;
    c.Name = g.Name;
    c.InstallDir = g.InstallDir;
    c.IconPath = g.IconPath;
    c.Sources = {source};
    c.MatchNames = g.MatchNames;
    out.push_back(std::move(c));
  }
  return out;
}

// Turns Epic entries into candidates identified by namespace. Entries with a blank namespace or no
// present app are left out.
std::vector<LocalGameCandidate> EpicCandidates(
    const Context& ctx,
    const std::function<Result<std::vector<EpicLocalGame>>(const Context&)>& list) {
  std::vector<LocalGameCandidate> out;
  if (!list || ContextDone(ctx)) return out;
  auto games = list(ctx);
  if (!games) return out;
  for (const EpicLocalGame& g : *games) {
    if (ContextDone(ctx) || out.size() >= kMaxPerSource) break;
    const std::string ns = core::textx::TrimmedSpace(g.Namespace);
    if (ns.empty()) continue;
    // One app with either status is enough, whatever the state of the others under the same
    // namespace.
    const bool present =
        std::any_of(g.AppStatuses.begin(), g.AppStatuses.end(),
                    [](const std::string& s) { return s == "installed" || s == "playing"; });
    if (!present) continue;
    LocalGameCandidate c;
    c.Provider = LocalGameProvider::kEpic;
    c.ProviderGameID = ns;
    // The namespace also serves as the name here; the listing later keeps an Epic candidate only
    // if it matches a game of the client.
    c.Name = ns;
    c.Sources = {"epic-manifest"};
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<LocalGameCandidate> LocalCandidates(const Context& ctx,
                                                const internal::LocalGameCandidateHooks& h) {
  std::vector<LocalGameCandidate> out;
  if (ContextDone(ctx)) return out;
  const LocalPCGameCandidateScanResult scan = h.scan_local(ctx);
  // The rules are fetched and parsed on each scan, so a changed configuration takes effect with
  // the next one.
  const auto rules = internal::ParseLocalGameCandidateExcludeRules(h.exclude_rules());
  for (const LocalPCGameExecutableCandidate& s : scan.candidates) {
    if (ContextDone(ctx) || out.size() >= kMaxPerSource) break;
    const std::string path = core::textx::TrimmedSpace(s.executable_path);
    if (path.empty()) continue;
    LocalGameCandidate c;
    c.Provider = LocalGameProvider::kLocal;
    c.Name = s.name;
    c.InstallDir = ParentDir(path);
    c.ExecutablePath = path;
    c.LaunchArgs = s.launch_args;
    c.Sources = s.sources;
    c.MatchNames = s.match_names;
    c.IconPath = s.icon_path;
    c.Suspicious = s.suspicious;
    c.Reason = s.reason;
    // Checked once the candidate is filled in, because the rules look at its name, match names,
    // executable and icon path.
    if (internal::LocalGameCandidateExcluded(rules, c)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// ---- The client's state.

struct CandidateState {
  // Keys of games already present as local installs or local records; a candidate with such a key
  // is not offered again.
  std::set<std::string> known;
  // Store keys of games in the client without a local install, each with the game's AppID.
  std::map<std::string, std::uint64_t> mapped;
};

// Goes through a temporary candidate so that stored and scanned games get their keys by identical
// rules.
std::string KeyOf(LocalGameProvider provider, std::string_view provider_game_id,
                  std::string_view executable_path, const std::vector<std::string>& args) {
  LocalGameCandidate c;
  c.Provider = provider;
  c.ProviderGameID = std::string(provider_game_id);
  c.ExecutablePath = std::string(executable_path);
  c.LaunchArgs = args;
  return internal::LocalGameCandidateKey(c);
}

Result<CandidateState> LoadCandidateState(const Context& ctx) {
  CandidateState st;
  ASSIGN_OR_RETURN(std::vector<game_repo::GamePtr> games, game_repo::DefaultStore().List());
  // `emplace` below keeps the first entry for a key, so this order makes the lowest AppID win. If
  // games 7 and 12 both carry Steam id 400, "steam:400" maps to 7 whatever order the store
  // returned.
  std::stable_sort(games.begin(), games.end(),
                   [](const game_repo::GamePtr& a, const game_repo::GamePtr& b) {
                     return a->AppID() < b->AppID();
                   });
  for (const game_repo::GamePtr& g : games) {
    std::vector<std::string> keys;
    if (const std::uint64_t steam = g->SteamAppID(); steam != 0) {
      keys.push_back("steam:" + std::to_string(steam));
    }
    if (const std::string ns = internal::LowerText(TrimSpace(g->EpicNamespace())); !ns.empty()) {
      keys.push_back("epic:" + ns);
    }
    const game_repo::PCGamePtr pc = g->PC();
    if (pc->IsLocal()) {
      // A local install is known under its store ids as well as its own key, so the Steam or Epic
      // copy of the same game is hidden too.
      for (const std::string& k : keys) st.known.insert(k);
      const auto install = pc->LocalInstall();
      const std::string key = KeyOf(static_cast<LocalGameProvider>(pc->LocalInstallProvider()),
                                    install ? install->provider_game_id() : std::string(),
                                    pc->LocalExecutablePath(), pc->EntryArgs());
      if (!key.empty()) st.known.insert(key);
    } else if (g->AppID() != 0) {
      for (const std::string& k : keys) st.mapped.emplace(k, g->AppID());
    }
  }
  // Local records are a second source of known keys. If they can't be read, the whole load fails
  // instead of offering games that were already added.
  ASSIGN_OR_RETURN(const std::vector<local_game_repo::Record> records, local_game_repo::List(ctx));
  for (const local_game_repo::Record& r : records) {
    const std::string key = KeyOf(r.provider, r.provider_game_id, r.executable_path,
                                  r.launch_args.value_or(std::vector<std::string>{}));
    if (!key.empty()) st.known.insert(key);
  }
  return st;
}

}  // namespace

// Affects later scans; one that has already copied the stores goes on with the old set.
void SetLocalGameCandidateStores(LocalGameCandidateStores stores) {
  std::lock_guard lock(g_mu);
  Stores() = std::move(stores);
}

namespace internal {

// Returns a copy with each unset hook replaced by its real implementation, so callers can use them
// without checks. The stored hooks stay as they were set.
LocalGameCandidateHooks GetLocalGameCandidateHooks() {
  LocalGameCandidateHooks h;
  {
    std::lock_guard lock(g_mu);
    h = Hooks();
  }
  if (!h.scan) h.scan = ScanLocalGameCandidates;
  if (!h.scan_local) h.scan_local = ScanLocalGameListExecutableCandidates;
  if (!h.exclude_rules)
    h.exclude_rules = [] { return remote_config::Gamemgr_LocalGameAutoScanExcludeRules(); };
  if (h.clock == nullptr) h.clock = &core::clock::Real();
  return h;
}

void SetLocalGameCandidateHooks(LocalGameCandidateHooks hooks) {
  std::lock_guard lock(g_mu);
  Hooks() = std::move(hooks);
}

// Any non-blank value turns the mocks on, including "0" or "false".
bool LocalGameDeveloperMocksEnabled() {
  const char* debug = std::getenv("LUMORA_MAIN_DEBUG");
  return debug != nullptr && !TrimSpace(debug).empty();
}

// Store games are identified by provider and id, so Steam id " 400 " gives "steam:400"; local ones
// by executable path and launch arguments. An empty result means the candidate can't be
// identified, and callers must not look it up.
std::string LocalGameCandidateKey(const LocalGameCandidate& c) {
  switch (c.Provider) {
    case LocalGameProvider::kLocal: {
      const std::string key = LocalPCGameCandidateExecutableKey(c.ExecutablePath, c.LaunchArgs);
      return key.empty() ? std::string() : "local:" + key;
    }
    case LocalGameProvider::kSteam: return ExternalKey("steam:", c.ProviderGameID);
    case LocalGameProvider::kWegame: return ExternalKey("wegame:", c.ProviderGameID);
    case LocalGameProvider::kEpic: return ExternalKey("epic:", c.ProviderGameID);
    default: return "";
  }
}

// Orders by provider rank, then by name without regard to case. Candidates that compare equal keep
// their incoming order.
void SortLocalGameCandidates(std::vector<LocalGameCandidate>* candidates) {
  std::stable_sort(candidates->begin(), candidates->end(),
                   [](const LocalGameCandidate& a, const LocalGameCandidate& b) {
                     const int ra = Rank(a.Provider), rb = Rank(b.Provider);
                     if (ra != rb) return ra < rb;
                     // Matters for providers that share rank 99: it groups them before names are
                     // compared.
                     if (a.Provider != b.Provider) return a.Provider < b.Provider;
                     return internal::LowerText(a.Name) < internal::LowerText(b.Name);
                   });
}

// Accepts a JSON array of rules or one rule on its own, each a string or an object with "keyword"
// and an optional "type". For example {"keyword":" Demo ","type":"Prefix"} becomes keyword "demo"
// with type "prefix", and the plain string "Demo" becomes a "contains" rule. A bad item is skipped
// and the remaining ones still apply.
std::vector<LocalGameCandidateExcludeRule> ParseLocalGameCandidateExcludeRules(
    std::string_view raw) {
  std::vector<LocalGameCandidateExcludeRule> rules;
  const std::string text = core::textx::TrimmedSpace(raw);
  if (text.empty()) return rules;
  std::vector<nlohmann::json> items;
  if (text.front() == '[') {
    // The final false turns exceptions off; a syntax error is reported through `is_discarded`
    // instead.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) {
      GameCandidatesLog().Warnw("invalid local game auto scan exclude rules config", "config",
                                text);
      return rules;
    }
    for (auto& item : j) items.push_back(item);
  } else {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    items.push_back(j);  // discarded: not JSON at all, warned below
  }
  for (const nlohmann::json& item : items) {
    std::string keyword, type;
    if (item.is_string()) {
      keyword = item.get<std::string>();
    } else if (item.is_object()) {
      auto k = item.find("keyword");
      if (k == item.end() || !k->is_string()) continue;
      keyword = k->get<std::string>();
      auto t = item.find("type");
      if (t != item.end()) {
        // A type that is not a string drops the rule, while an unknown string falls back to
        // "contains" below.
        if (!t->is_string()) continue;
        type = t->get<std::string>();
      }
    } else {
      GameCandidatesLog().Warnw("invalid local game auto scan exclude rule item config", "item",
                                item.is_discarded() ? text : item.dump());
      continue;
    }
    keyword = internal::LowerText(TrimSpace(keyword));
    // An empty keyword would match every value as a prefix, suffix or substring and so exclude all
    // local candidates.
    if (keyword.empty()) continue;
    type = internal::LowerText(TrimSpace(type));
    if (type != "exact" && type != "prefix" && type != "suffix") type = "contains";
    rules.push_back({std::move(keyword), std::move(type)});
  }
  return rules;
}

// Expects lower-case keywords, as the parser produces them, and lowers only the candidate's side.
// A "prefix" rule "setup" excludes "/g/Setup Tool.exe" through its stem "setup tool", whatever the
// display name is. One match on any value is enough.
bool LocalGameCandidateExcluded(const std::vector<LocalGameCandidateExcludeRule>& rules,
                                const LocalGameCandidate& c) {
  if (rules.empty()) return false;
  std::vector<std::string> values{c.Name};
  values.insert(values.end(), c.MatchNames.begin(), c.MatchNames.end());
  values.push_back(Stem(c.ExecutablePath));
  values.push_back(Stem(c.IconPath));
  for (const std::string& raw : values) {
    const std::string v = internal::LowerText(TrimSpace(raw));
    if (v.empty()) continue;
    for (const LocalGameCandidateExcludeRule& r : rules) {
      if (r.Type == "exact"    ? v == r.Keyword
          : r.Type == "prefix" ? v.starts_with(r.Keyword)
          : r.Type == "suffix" ? v.ends_with(r.Keyword)
                               : v.find(r.Keyword) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// Runs the sources one after another on the caller's thread and merges them into one sorted list.
Result<std::vector<LocalGameCandidate>> ScanLocalGameCandidates(const Context& ctx) {
  std::vector<LocalGameCandidate> out;
  if (LocalGameDeveloperMocksEnabled()) {
    const char* file = std::getenv(kMockCandidatesEnv);
    if (file != nullptr && !TrimSpace(file).empty()) {
      // When a mock file is named it replaces all real sources, and an error in it is returned
      // rather than falling back to the scan.
      ASSIGN_OR_RETURN(out, MockCandidates(core::textx::TrimmedSpace(file)));
      SortLocalGameCandidates(&out);
      if (ContextDone(ctx)) return Fail(ctx.Err());
      return out;
    }
  }
  const LocalGameCandidateStores stores = CurrentStores();
  const LocalGameCandidateHooks h = GetLocalGameCandidateHooks();
  // The elements of a braced list are const, so `part` is a copy; the moves below empty that copy
  // and leave the list alone.
  for (auto part :
       {StoreCandidates(ctx, stores.steam, LocalGameProvider::kSteam, "steam-libraryfolders"),
        EpicCandidates(ctx, stores.epic),
        StoreCandidates(ctx, stores.wegame, LocalGameProvider::kWegame, "wegame-rail-apps"),
        LocalCandidates(ctx, h)}) {
    for (auto& c : part) out.push_back(std::move(c));
  }
  SortLocalGameCandidates(&out);
  // The sources return partial lists when the context ends, so this last check keeps a cut-off
  // scan from passing as complete.
  if (ContextDone(ctx)) return Fail(ctx.Err());
  return out;
}

}  // namespace internal

// Scans first, then filters against the client's current state. A failure in either step fails the
// call.
Result<std::vector<LocalGameCandidate>> ListLocalGameCandidates(const Context& ctx) {
  const internal::LocalGameCandidateHooks h = internal::GetLocalGameCandidateHooks();
  ASSIGN_OR_RETURN(const std::vector<LocalGameCandidate> scanned, h.scan(ctx));
  ASSIGN_OR_RETURN(const CandidateState st, LoadCandidateState(ctx));
  std::vector<LocalGameCandidate> kept;
  for (const LocalGameCandidate& c : scanned) {
    const std::string key = internal::LocalGameCandidateKey(c);
    // Candidates without a key can't be compared with anything and stay in the list.
    if (!key.empty() && st.known.count(key) != 0) continue;
    LocalGameCandidate copy = c;
    auto m = key.empty() ? st.mapped.end() : st.mapped.find(key);
    copy.MappedAppID = m == st.mapped.end() ? 0 : m->second;
    // Epic candidates are offered only when they belong to a game of the client.
    if (copy.Provider == LocalGameProvider::kEpic && copy.MappedAppID == 0) continue;
    kept.push_back(std::move(copy));
  }
  // Needs a pass of its own: the Steam candidate may come after the Epic one in the scan, so all
  // AppIDs have to be resolved first.
  std::set<std::uint64_t> steam_apps;
  for (const LocalGameCandidate& c : kept) {
    if (c.Provider == LocalGameProvider::kSteam && c.MappedAppID != 0)
      steam_apps.insert(c.MappedAppID);
  }
  // When Steam and Epic both map to the same game, say AppID 7, only the Steam candidate stays.
  std::erase_if(kept, [&](const LocalGameCandidate& c) {
    return c.Provider == LocalGameProvider::kEpic && steam_apps.count(c.MappedAppID) != 0;
  });
  // The scan hook can be replaced and need not return a sorted list, so the order is set here
  // again.
  internal::SortLocalGameCandidates(&kept);
  return kept;
}

}  // namespace lumora::gamemgr
