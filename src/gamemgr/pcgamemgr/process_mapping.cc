/*
 * Turns process descriptors, held per decimal app id, into a list of running games. Two background
 * tasks share the work: one refreshes the descriptor cache from the installed game ids, the other
 * scans processes against that cache, merges the result with the playing games and stores the
 * list. Both build their new data without a lock and take the exclusive lock just to swap it in,
 * so readers copy either the old state or the new one. Start-up creates the client before the
 * detector, because the detector keeps a reference to it and must be destroyed first.
 */
#include "gamemgr/pcgamemgr/process_mapping.h"
#include "core/textx/textx.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "apis/clientapi/pcgame/pcgame.pb.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "records/game_repo/store.h"
#include "server_api/client_api/client_api.h"

namespace lumora::gamemgr::pcgamemgr {

namespace {

namespace pb_pcgame = apis::clientapi::pcgame;
namespace m = apis::lumpc::m;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Counts the first try too, so a server that keeps failing sees three requests in the start phase,
// not four.
constexpr int kInitialAttempts = 3;
constexpr auto kRetryDelay = 2s;
constexpr auto kRefreshPeriod = 300s;
constexpr auto kDetectPeriod = 30s;
constexpr auto kFetchLimit = 10s;

constexpr char kMockInstalled[] = "LUMORA_MAIN_MOCK_INSTALLED_PC_GAMES_FILE";
constexpr char kMockMappings[] = "LUMORA_MAIN_MOCK_PROCESS_MAPPING_FILE";
constexpr char kMockPlaying[] = "LUMORA_MAIN_MOCK_PLAYING_GAMES_FILE";
constexpr char kMockSnapshot[] = "LUMORA_MAIN_MOCK_PROCESS_SNAPSHOT_FILE";

const logging::Logger& MappingLog() {
  // Allocated once and not deleted, so a task that logs while static objects are being destroyed
  // still has a live logger.
  static const logging::Logger& l = *new logging::Logger(logging::Named("process_mapping"));
  return l;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and a plain char above 127 may
  // be negative, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

core::clock::Clock& ClockOf(const ProcessMappingDeps& d) {
  // The injected clock is a borrowed pointer, so it has to outlive the client and the detector
  // that sleep on it.
  return d.clock ? *d.clock : core::clock::Real();
}

std::optional<std::string> Env(const ProcessMappingDeps& d, const char* name) {
  // An injected getenv replaces the real environment completely: when it returns nullopt, the
  // process environment is not asked as well.
  if (d.getenv) return d.getenv(name);
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The path of a configured developer file: developer mode on and the
// variable holding something other than white space.
std::optional<std::string> MockPath(const ProcessMappingDeps& d, const char* name) {
  // The switch is read again on each call, so nothing about developer mode is cached between two
  // passes.
  if (!ProcessMappingMockEnabled(d)) return std::nullopt;
  std::optional<std::string> v = Env(d, name);
  if (!v) return std::nullopt;
  std::string path = core::textx::TrimmedSpace(*v);
  if (path.empty()) return std::nullopt;
  return path;
}

Result<json> LoadMockFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::Newf("open {}: no such file or not readable", path));
  std::stringstream buf;
  // An empty file inserts nothing and leaves an empty string, which fails to parse below and so is
  // reported as a decode error.
  buf << in.rdbuf();
  // The last argument turns parse exceptions off; malformed text then comes back as a discarded
  // value, which the next check turns into an ordinary error.
  json j = json::parse(buf.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(errors::Newf("decode {}: not a JSON object", path));
  }
  return j;
}

// A missing key and a value of another type both give an empty string. For a signer or a title
// that means no condition in ProcessMatchesEntry; for a process name it makes ScanProcesses skip
// the entry.
std::string Str(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON array under `key` (absent or null: empty); anything else is an error.
Result<json> ArrayOf(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return json::array();
  if (!it->is_array()) return Fail(errors::Newf("decode: {} is not an array", key));
  return *it;
}

Result<std::uint64_t> U64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The parser stores non-negative literals as unsigned, but the json(0) that callers pass as
  // default is a signed integer. A missing app_id therefore comes through here and yields 0, while
  // -1, 1.0 and "1" are errors.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return Fail(errors::New("decode: app id is not an unsigned number"));
}

// One malformed element fails the whole load, so the caller gets a complete table or an error and
// can keep its old cache.
Result<MappingTable> LoadMockMappings(const std::string& path) {
  ASSIGN_OR_RETURN(json doc, LoadMockFile(path));
  ASSIGN_OR_RETURN(json apps, ArrayOf(doc, "mappings"));
  MappingTable out;
  for (const json& a : apps) {
    if (!a.is_object()) return Fail(errors::New("decode: mapping is not an object"));
    ASSIGN_OR_RETURN(std::uint64_t id, U64(a.value("app_id", json(0))));
    std::vector<MappingEntry> entries;
    ASSIGN_OR_RETURN(json list, ArrayOf(a, "entries"));
    for (const json& e : list) {
      if (!e.is_object()) return Fail(errors::New("decode: entry is not an object"));
      entries.push_back({Str(e, "process_name"), Str(e, "signer_name"), Str(e, "window_title")});
    }
    // Keys are written back as plain decimals so that they equal the ids of InstalledPCGameIDs. A
    // repeated app_id replaces the earlier one, and an app with an empty entry list is kept.
    out[std::to_string(id)] = std::move(entries);
  }
  return out;
}

Result<std::vector<MappedProcessInfo>> LoadMockSnapshot(const std::string& path) {
  ASSIGN_OR_RETURN(json doc, LoadMockFile(path));
  ASSIGN_OR_RETURN(json list, ArrayOf(doc, "processes"));
  std::vector<MappedProcessInfo> out;
  for (const json& p : list) {
    if (!p.is_object()) return Fail(errors::New("decode: process is not an object"));
    // A process without a pid is accepted with pid 0; a pid of another type, such as "5", fails
    // the whole snapshot.
    const json pid = p.value("pid", json(0));
    if (!pid.is_number_integer()) return Fail(errors::New("decode: pid is not a number"));
    out.push_back(
        {pid.get<int>(), Str(p, "process_name"), Str(p, "signer_name"), Str(p, "window_title")});
  }
  return out;
}

}  // namespace

bool ProcessMappingMockEnabled(const ProcessMappingDeps& deps) {
  std::optional<std::string> v = Env(deps, "LUMORA_MAIN_DEBUG");
  // Just the presence of text counts, not its meaning: "0" and "false" switch developer mode on as
  // well.
  return v && !core::textx::TrimmedSpace(*v).empty();
}

// Failures here are logged and come back as a successful empty list, from the developer file as
// well as from the store. Refresh then sees a library without games and clears the cache instead
// of reporting an error.
Result<std::vector<std::string>> InstalledPCGameIDs(const ProcessMappingDeps& deps) {
  std::vector<std::string> ids;
  if (std::optional<std::string> path = MockPath(deps, kMockInstalled)) {
    Result<json> doc = LoadMockFile(*path);
    // Carries a load error over into the list result, so that one check and one warning cover both
    // steps.
    Result<json> list = doc ? ArrayOf(*doc, "app_ids") : Result<json>(Fail(doc.error()));
    if (!list) {
      MappingLog().WithError(list.error()).Warn("load mock installed pc games failed");
      return ids;
    }
    for (const json& v : *list) {
      Result<std::uint64_t> id = U64(v);
      if (!id) {
        MappingLog().WithError(id.error()).Warn("load mock installed pc games failed");
        // Drops the ids gathered so far: [1, "x"] gives no ids at all, not just "1". The game
        // store is not used as a fallback either.
        return std::vector<std::string>{};
      }
      ids.push_back(std::to_string(*id));
    }
    return ids;
  }
  records::game_repo::Store& store = deps.store ? *deps.store : records::game_repo::DefaultStore();
  Result<std::vector<records::game_repo::GamePtr>> games = store.List();
  if (!games) {
    MappingLog().WithError(games.error()).Warn("list installed pc games failed");
    return ids;
  }
  for (const records::game_repo::GamePtr& g : *games) {
    // A record that has no PC game is skipped before its status is looked at.
    if (g->HasPCGame() && g->PC()->Status() != m::Game_Status_NOT_INSTALLED) {
      ids.push_back(std::to_string(g->AppID()));
    }
  }
  return ids;
}

bool ProcessMatchesEntry(const MappedProcessInfo& p, const MappingEntry& e) {
  if (!e.SignerName.empty() && Lower(core::textx::TrimmedSpace(p.SignerName)) !=
                                   Lower(core::textx::TrimmedSpace(e.SignerName))) {
    return false;
  }
  // Unlike the signer, the title is not trimmed. The entry title "brave" is found in "The Brave
  // Game", but " brave" would need the space in front as well.
  if (!e.WindowTitle.empty() &&
      Lower(p.WindowTitle).find(Lower(e.WindowTitle)) == std::string::npos) {
    return false;
  }
  return true;
}

std::vector<MappingScanResult> ScanProcesses(const MappingTable& mappings,
                                             const std::vector<MappedProcessInfo>& processes) {
  struct Ref {
    std::string app_id;
    MappingEntry entry;
  };
  // Entries are grouped by lower-case executable name, so a process costs one lookup plus a check
  // of the entries sharing that name. If apps 1 and 3 both name "Game.exe", the key "game.exe"
  // holds two refs, and one process can be reported for both.
  std::map<std::string, std::vector<Ref>> index;
  for (const auto& [app, entries] : mappings) {
    for (const MappingEntry& e : entries) {
      // Without this skip, a process whose name could not be read would be compared with the
      // nameless entries and could match by signer and title.
      if (e.ProcessName.empty()) continue;
      index[Lower(e.ProcessName)].push_back({app, e});
    }
  }
  std::vector<MappingScanResult> out;
  if (index.empty()) return out;
  std::set<std::string> found;
  for (const MappedProcessInfo& p : processes) {
    auto it = index.find(Lower(p.ProcessName));
    if (it == index.end()) continue;
    for (const Ref& r : it->second) {
      // The first match settles an app, so later processes and further entries of the same app are
      // passed over. Results follow the process list; for one process they follow the text order
      // of the app ids, "10" before "2".
      if (found.count(r.app_id)) continue;
      if (!ProcessMatchesEntry(p, r.entry)) continue;
      found.insert(r.app_id);
      out.push_back({r.app_id, "scan", p});
    }
  }
  return out;
}

// ---------------------------------------------------------------- the client

MappingClient::MappingClient(ProcessMappingDeps deps) : deps_(std::move(deps)) {}

// Runs body on a new task and records how to cancel it. The body has to return normally: the steps
// after it clear the running state and close the signal that Close waits for.
void RestartableLoop::Start(const char* name, std::function<void(const Context&)> body) {
  std::lock_guard lock(mu_);
  // Stop leaves running_ set until the body has returned, so a Start issued while the old task is
  // still winding down does nothing.
  if (running_) return;
  auto [ctx, cancel] = context::WithCancel(Context());
  const std::uint64_t gen = ++generation_;
  auto done = std::make_shared<core::tasks::State>();
  // Drops the signals of finished tasks, so the list does not grow with every restart.
  std::erase_if(tasks_, [](const auto& t) { return t->Done().Fired(); });
  tasks_.push_back(done);
  // mu_ is still held here. A body that returns at once has to wait for it before clearing the
  // state, so the assignments at the end of Start cannot overwrite the task's own clean-up.
  const bool started = tasks::Go(name, [this, ctx = ctx, body = std::move(body), gen, done] {
    body(ctx);
    {
      std::lock_guard l(mu_);
      // A task clears the state only while its number is the latest one handed out.
      if (generation_ == gen) {
        stop_ = nullptr;
        running_ = false;
      }
    }
    // Has to stay the last step, after mu_ is released: once it fires, Close may return and this
    // object may be destroyed. The signal itself lives on through the captured shared pointer.
    done->Close();
  });
  if (!started) {
    // No task exists to close the signal, so it is closed here; otherwise Close would wait for it
    // forever.
    cancel();
    done->Close();
    return;
  }
  stop_ = cancel;
  running_ = true;
}

void RestartableLoop::Stop() {
  context::CancelFunc stop;
  {
    std::lock_guard lock(mu_);
    // The cancel function is taken out under the lock but called after it is released, so a task
    // that ends at once can take mu_. A second Stop finds it empty and does nothing.
    stop = std::exchange(stop_, nullptr);
  }
  if (stop) stop();
}

void RestartableLoop::Close() {
  Stop();
  std::vector<std::shared_ptr<core::tasks::State>> tasks;
  {
    std::lock_guard lock(mu_);
    // Waits on a copy without the lock, because a task needs mu_ before it closes its signal. For
    // the same reason Close must not be called from the body itself, which would wait for its own
    // end.
    tasks = tasks_;
  }
  for (const auto& t : tasks) t->Done().Wait();
}

bool RestartableLoop::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

// Can block while a fetch is under way, since Refresh uses a context of its own that stopping the
// loop does not cancel.
MappingClient::~MappingClient() { loop_.Close(); }

bool MappingClient::Running() const { return loop_.Running(); }

void MappingClient::Start(IDsFunc ids) {
  if (!ids) return;
  loop_.Start("process-mapping-refresh", [this, ids](const Context& ctx) { Loop(ctx, ids); });
}

void MappingClient::Stop() { loop_.Stop(); }

void MappingClient::Loop(const Context& stop, const IDsFunc& ids) {
  core::clock::Clock& clock = ClockOf(deps_);
  for (int attempt = 1; attempt <= kInitialAttempts; ++attempt) {
    Result<std::vector<std::string>> got = ids();
    // A failure to get the ids is handled like a failed fetch, and the cache stays as it was.
    Error err = got ? RefreshSafely(*got) : got.error();
    if (!err) break;
    MappingLog().WithError(err).Warnw("initial fetch failed, retrying", "attempt", attempt,
                                      "maxRetries", kInitialAttempts);
    // The pause follows the third failure too, so the periodic phase begins three pauses, 6 s,
    // after the first attempt when fetches take no time. A false result means the loop was
    // stopped.
    if (!clock.SleepFor(stop, kRetryDelay)) return;
  }
  core::clock::TimePoint next = clock.Now() + kRefreshPeriod;
  auto note = [this](core::clock::TimePoint t) {
    std::unique_lock lock(mu_);
    next_periodic_ = t;
  };
  note(next);
  while (clock.SleepUntil(stop, next)) {
    // Steps from the planned time rather than from now, so the length of a fetch does not shift
    // the schedule: 306 s, 606 s, 906 s after a start phase of 6 s. The new time is published
    // before the fetch begins.
    next += kRefreshPeriod;
    note(next);
    Result<std::vector<std::string>> got = ids();
    if (Error err = got ? RefreshSafely(*got) : got.error()) {
      MappingLog().WithError(err).Warn("periodic refresh failed");
    }
  }
}

std::vector<MappingEntry> MappingClient::GetMappings(const std::string& app_id) const {
  std::shared_lock lock(mu_);
  auto it = mappings_.find(app_id);
  // An unknown app and an app stored without entries look the same to the caller, and
  // MergeRunningDetails treats both as having no descriptors.
  if (it == mappings_.end()) return {};
  return it->second;
}

std::optional<core::clock::TimePoint> MappingClient::NextPeriodicFetch() const {
  std::shared_lock lock(mu_);
  return next_periodic_;
}

MappingTable MappingClient::AllMappings() const {
  std::shared_lock lock(mu_);
  return mappings_;
}

Error MappingClient::Refresh(const std::vector<std::string>& ids) {
  if (ids.empty()) {
    std::unique_lock lock(mu_);
    // Comes before the developer file is looked up, so an empty id list clears the cache in
    // developer mode too.
    mappings_.clear();
    return Error();
  }
  if (std::optional<std::string> path = MockPath(deps_, kMockMappings)) {
    Result<MappingTable> all = LoadMockMappings(*path);
    if (!all) return errors::Wrap(all.error(), "load mock process mappings");
    const std::set<std::string> wanted(ids.begin(), ids.end());
    MappingTable next;
    for (auto& [app, entries] : *all) {
      // The file may describe more games than are installed; apps that were not asked for are left
      // out.
      if (wanted.count(app)) next[app] = std::move(entries);
    }
    const std::size_t n = next.size();
    {
      std::unique_lock lock(mu_);
      mappings_ = std::move(next);
    }
    MappingLog().Debugw("mock process mappings refreshed", "app_count", n, "requested_ids",
                        ids.size());
    return Error();
  }
  pb_pcgame::ProcessMappingRequest req;
  for (const std::string& id : ids) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    // The whole text must be one number: "12x" stops at the x, and a value beyond 64 bits sets ec.
    // A single bad id fails the refresh before a request is sent, and the cache stays.
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) {
      return errors::Newf("parse app id \"{}\": invalid syntax", id);
    }
    req.add_app_ids(v);
  }
  auto [ctx, cancel] = context::WithTimeout(Context(), kFetchLimit);
  Result<pb_pcgame::ProcessMappingResponse> got =
      deps_.fetch ? deps_.fetch(ctx, req)
                  : server_api::client_api::PCGame().ProcessMapping(ctx, req);
  // Called before the result is checked, so the timeout is released on the failing path as well.
  cancel();
  if (!got) return errors::Wrap(got.error(), "fetch process mapping");
  MappingTable next;
  for (const pb_pcgame::ProcessMappingApp& app : got->mappings()) {
    // Apps without entries are not stored; GetMappings answers for them with an empty list anyway.
    if (app.entries_size() == 0) continue;
    std::vector<MappingEntry> entries;
    for (const pb_pcgame::ProcessMappingAppEntry& e : app.entries()) {
      entries.push_back({e.process_name(), e.signer_name(), e.window_title()});
    }
    next[std::to_string(app.app_id())] = std::move(entries);
  }
  const std::size_t n = next.size();
  {
    std::unique_lock lock(mu_);
    mappings_ = std::move(next);
  }
  MappingLog().Debugw("process mappings refreshed", "app_count", n, "requested_ids", ids.size());
  return Error();
}

// Keeps an exception from ending the refresh loop. Refresh swaps the table in as its last change,
// so a throw while the new one is being built leaves the old cache in place.
Error MappingClient::RefreshSafely(const std::vector<std::string>& ids) {
  try {
    return Refresh(ids);
  } catch (const std::exception& e) {
    std::string joined;
    for (const std::string& id : ids) joined += (joined.empty() ? "" : ",") + id;
    MappingLog().Warnw("process mapping refresh panicked", "panic", std::string(e.what()),
                       "app_ids", joined);
    return errors::Newf("refresh panicked: {}", e.what());
  }
}

// ---------------------------------------------------------------- detection

std::vector<PlayingGame> PlayingGamesForDetection(const ProcessMappingDeps& deps) {
  if (std::optional<std::string> path = MockPath(deps, kMockPlaying)) {
    std::vector<PlayingGame> out;
    Result<json> doc = LoadMockFile(*path);
    Result<json> list = doc ? ArrayOf(*doc, "games") : Result<json>(Fail(doc.error()));
    if (!list) {
      MappingLog().WithError(list.error()).Warn("load mock playing games failed");
      return out;
    }
    for (const json& g : *list) {
      // Turns an element that is not an object into an error result, so that all bad elements
      // share the one warning below.
      Result<std::uint64_t> id =
          g.is_object() ? U64(g.value("app_id", json(0)))
                        : Result<std::uint64_t>(Fail(errors::New("decode: game is not an object")));
      const json pid = g.is_object() ? g.value("wrapper_pid", json(0)) : json(0);
      if (!id || !pid.is_number_integer()) {
        MappingLog()
            .WithError(id ? errors::New("decode: wrapper_pid is not a number") : id.error())
            .Warn("load mock playing games failed");
        // One bad game discards those already read, and the real playing games are not used
        // instead. Detection then goes on with scan results alone.
        return {};
      }
      PlayingGame p;
      p.AppId = *id;
      p.WrapperPid = pid.get<int>();
      out.push_back(std::move(p));
    }
    return out;
  }
  if (deps.playing) return deps.playing();
  return Default().PlayingGames();
}

std::vector<MappingScanResult> ScanSystemProcesses(const MappingClient& client) {
  // The snapshot is read anew on every call, so an edited file takes effect with the next
  // detection.
  std::optional<std::string> path = MockPath(client.Deps(), kMockSnapshot);
  if (!path) return {};
  Result<std::vector<MappedProcessInfo>> procs = LoadMockSnapshot(*path);
  if (!procs) {
    MappingLog().WithError(procs.error()).Warn("load mock process snapshot failed");
    return {};
  }
  // Works on a copy, so the scan does not hold the client's lock.
  MappingTable all = client.AllMappings();
  if (all.empty()) return {};
  return ScanProcesses(all, *procs);
}

std::vector<MappedRunningDetail> MergeRunningDetails(const MappingClient* client,
                                                     const std::vector<PlayingGame>& playing,
                                                     const std::vector<MappingScanResult>& scan) {
  std::map<std::string, MappingScanResult> kept;
  std::vector<std::string> order;
  for (const MappingScanResult& r : scan) {
    // The first result for an app wins, and order remembers the scan's sequence, which the sorted
    // map would lose.
    if (kept.emplace(r.AppID, r).second) order.push_back(r.AppID);
  }
  std::vector<MappedRunningDetail> out;
  std::set<std::string> playing_ids;
  for (const PlayingGame& g : playing) {
    const std::string id = std::to_string(g.AppId);
    playing_ids.insert(id);
    std::optional<MappingScanResult> taken;
    // Taken out of kept even when it ends up unused, so a playing game is not listed a second time
    // as "scan".
    if (auto it = kept.find(id); it != kept.end()) {
      taken = std::move(it->second);
      kept.erase(it);
    }
    // Asks the cache again, so a refresh since the scan counts here. Without a client or
    // descriptors the wrapper pid is reported and a scan result for that game is ignored.
    if (!client || client->GetMappings(id).empty()) {
      MappedProcessInfo p;
      p.PID = g.WrapperPid;
      out.push_back({id, "job", std::move(p)});
    } else if (taken) {
      out.push_back({id, "job_mapped", taken->Process});
    }
  }
  for (const std::string& id : order) {
    if (playing_ids.count(id)) continue;
    auto it = kept.find(id);
    if (it == kept.end()) continue;
    out.push_back({id, "scan", it->second.Process});
    kept.erase(it);
  }
  return out;
}

MappingDetector::MappingDetector(MappingClient& client) : client_(client) {}

MappingDetector::~MappingDetector() { loop_.Close(); }

bool MappingDetector::Running() const { return loop_.Running(); }

void MappingDetector::Start() {
  loop_.Start("process-mapping-detect", [this](const Context& ctx) {
    core::clock::Clock& clock = ClockOf(client_.Deps());
    // Planned times advance by a fixed period from the start, so the duration of a detection does
    // not add up; the do loop makes the first pass immediate.
    core::clock::TimePoint next = clock.Now();
    do {
      Detect();
      next += kDetectPeriod;
    } while (clock.SleepUntil(ctx, next));
  });
}

void MappingDetector::Stop() { loop_.Stop(); }

std::vector<MappedRunningDetail> MappingDetector::GetRunningDetails() const {
  std::shared_lock lock(mu_);
  return latest_ ? *latest_ : std::vector<MappedRunningDetail>{};
}

// Gathers and merges without the lock and takes it just to store the result. If a step throws, the
// previous list stays visible.
void MappingDetector::Detect() {
  try {
    std::vector<PlayingGame> playing = PlayingGamesForDetection(client_.Deps());
    std::vector<MappingScanResult> scan = ScanSystemProcesses(client_);
    std::vector<MappedRunningDetail> merged = MergeRunningDetails(&client_, playing, scan);
    std::unique_lock lock(mu_);
    latest_ = std::move(merged);
  } catch (const std::exception& e) {
    MappingLog().Warnw("detect running details panicked", "panic", std::string(e.what()));
  }
  // Failed passes count too. The increment follows the store, so whoever sees the higher count
  // after a good pass can already read its result.
  detections_++;
}

// ---------------------------------------------------------------- process-wide

namespace {

struct Globals {
  std::once_flag once;
  std::unique_ptr<MappingClient> client;
  std::unique_ptr<MappingDetector> detector;
  // Readers do not go through the once flag, so they use these atomic pointers, which are set when
  // both objects are complete; the unique_ptrs above just hold ownership.
  std::atomic<MappingClient*> client_ptr{nullptr};
  std::atomic<MappingDetector*> detector_ptr{nullptr};
};

Globals& G() {
  // Not deleted, so the tasks are not joined during static destruction and the pointers handed out
  // stay valid until the process ends.
  static Globals* g = new Globals();
  return *g;
}

}  // namespace

void InitProcessMapping(ProcessMappingDeps deps) {
  Globals& g = G();
  // A later call has no effect: its deps are ignored and tasks that were stopped are not started
  // again.
  std::call_once(g.once, [&] {
    g.client = std::make_unique<MappingClient>(std::move(deps));
    g.detector = std::make_unique<MappingDetector>(*g.client);
    MappingClient* client = g.client.get();
    const ProcessMappingDeps& d = client->Deps();
    auto ids = [client]() { return InstalledPCGameIDs(client->Deps()); };
    // Fills the cache before the pointers are published and the tasks start, so the first
    // detection already sees the developer mappings. A failure is logged and start-up goes on.
    if (MockPath(d, kMockMappings)) {
      Result<std::vector<std::string>> got = ids();
      if (Error err = got ? client->RefreshSafely(*got) : got.error()) {
        MappingLog().WithError(err).Warn("prime mock process mappings failed");
      }
    }
    g.client_ptr = client;
    g.detector_ptr = g.detector.get();
    client->Start(ids);
    // The first detection does not wait for the first server fetch; until the cache is filled,
    // playing games are reported as "job".
    g.detector->Start();
    MappingLog().Debug("process mapping background tasks started");
  });
}

MappingClient* GlobalMappingClient() { return G().client_ptr.load(); }
MappingDetector* GlobalMappingDetector() { return G().detector_ptr.load(); }

// Signals both tasks without waiting for them, and does nothing if start-up did not run.
void StopProcessMapping() {
  if (MappingDetector* d = GlobalMappingDetector()) d->Stop();
  if (MappingClient* c = GlobalMappingClient()) c->Stop();
}

}  // namespace lumora::gamemgr::pcgamemgr
