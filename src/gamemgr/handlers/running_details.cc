// GET "/gamemgr/running-details": which games run now, of every kind.
//
// PC entries come from process mapping (its detector, region cn only) and
// the local runtime monitor of local-source games; store entries from the
// Steam and Epic integrations (a store that cannot answer is named in
// `unavailable_platforms` and costs only its own entries); Android and mini
// games from their PLAYING records, Android ones with the emulator's device
// identifiers; the running managed instances are attached to their game's PC
// entry. A game that a store reports as running is listed once, as that
// store's entry, which takes the process that process mapping or the monitor
// found when it has none of its own. The emulator host pids are not reported
// on this platform.

#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "core/logging/logging.h"
#include "core/textx/textx.h"
#include "gamemgr/handlers/handlers.h"
#include "gamemgr/handlers/internal/compose_routes.h"
#include "gamemgr/handlers/internal/library_routes.h"
#include "gamemgr/pcgamemgr/instances.h"
#include "gamemgr/pcgamemgr/local_runtime.h"
#include "gamemgr/pcgamemgr/process_mapping.h"
#include "platform/processwatch/monitor.h"
#include "records/game_repo/store.h"
#include "remote_config/remote_config/remote_config.h"

namespace lumora::gamemgr::handlers {

namespace pb = apis::lumpc::gamemgr;
namespace m = apis::lumpc::m;
namespace pw = platform::processwatch;

namespace {

// Allocated once on first use and never deleted, so the logger stays usable even from code that
// runs during static destruction.
const logging::Logger& Log() {
  static const logging::Logger& l = *new logging::Logger(logging::Named("api.http.gamemgr"));
  return l;
}

// Settings passed on to the should_report hook. RunningDetails fills them by position, and the
// first two are both 64-bit integers, so swapping their order would still compile and quietly
// exchange their meaning.
struct Heartbeat {
  std::int64_t play_window = 0, run_gap = 0;
  bool report_all = true;
};

// Without the should_report hook, report_all alone decides, and the platform, the key and both
// time values have no effect.
bool ShouldReport(const Neighbours& n, const std::string& platform, const std::string& key,
                  const Heartbeat& hb) {
  if (n.should_report)
    return n.should_report(platform, key, hb.play_window, hb.run_gap, hb.report_all);
  return hb.report_all;
}

// Mapped entries come first, then local ones whose id was not mapped. Repeats inside either source
// are not removed here; Merge keeps the first PC entry of each id, so this order also decides
// which one survives.
std::vector<pb::GameRunningDetail> BuildPCRunningDetails(const Neighbours& n) {
  std::vector<pb::GameRunningDetail> out;
  std::set<std::string> mapped;
  std::optional<std::vector<Neighbours::MappedRunning>> detected;
  // The hook, when set, replaces the global detector entirely. With neither, `detected` stays
  // unset and the local monitor is the sole source of entries.
  if (n.mapped_running) {
    detected = n.mapped_running();
  } else if (pcgamemgr::MappingDetector* d = pcgamemgr::GlobalMappingDetector()) {
    detected.emplace();
    for (const pcgamemgr::MappedRunningDetail& r : d->GetRunningDetails()) {
      detected->push_back({r.GameID, r.Source, r.Process.PID, r.Process.ProcessName,
                           r.Process.SignerName, r.Process.WindowTitle});
    }
  }
  if (detected) {
    for (const Neighbours::MappedRunning& r : *detected) {
      pb::GameRunningDetail& e = out.emplace_back();
      e.set_game_id(r.game_id);
      e.set_game_type(pb::GAME_TYPE_PC);
      e.set_source(r.source);
      pb::RunningProcessInfo* p = e.mutable_process_info();
      p->set_pid(static_cast<std::int32_t>(r.pid));
      p->set_process_name(r.process_name);
      p->set_signer_name(r.signer_name);
      p->set_window_title(r.window_title);
      mapped.insert(r.game_id);
    }
  }
  const std::vector<pcgamemgr::LocalRunningDetail> local =
      n.local_running ? n.local_running() : pcgamemgr::LocalRuntimeRunningDetails();
  for (const pcgamemgr::LocalRunningDetail& l : local) {
    const std::string id = std::to_string(l.AppID);
    // The mapped entry wins because it carries signer name and window title, which the local one
    // lacks.
    if (mapped.count(id)) continue;
    pb::GameRunningDetail& e = out.emplace_back();
    e.set_game_id(id);
    e.set_game_type(pb::GAME_TYPE_PC);
    e.set_source(l.Source);
    e.mutable_process_info()->set_pid(static_cast<std::int32_t>(l.PID));
    e.mutable_process_info()->set_process_name(l.ProcessName);
  }
  return out;
}

// Purely textual test for a path strictly below dir; links and ".." are not resolved. An empty dir
// matches nothing, so a game with no install directory never claims a process.
bool Inside(const std::string& path, const std::string& dir) {
  if (dir.empty() || path.size() <= dir.size()) return false;
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  // The slash check stops a sibling with the same prefix: for dir "/games/foo", "/games/foo/run"
  // matches, but "/games/foobar/run" has 'b' at index 10 and does not. The size check above keeps
  // that index in range.
  return path.compare(0, d.size(), d) == 0 && path[d.size()] == '/';
}

// A name of nothing but whitespace counts as empty, yet a usable one is returned untrimmed.
// Otherwise the last path component is used: "/games/foo/run" gives "run".
std::string FirstNonEmptyProcessName(const std::string& name, const std::string& exe) {
  if (!core::textx::TrimmedSpace(name).empty()) return name;
  const std::string p = core::textx::TrimmedSpace(exe);
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// `ids` holds each nonzero id the stores returned, including games that ShouldReport held back
// from `entries`. Merge drops PC entries by `ids`, so a held-back game does not slip back in as a
// PC entry.
struct StoreEntries {
  std::vector<pb::GameRunningDetail> entries;
  std::set<std::string> ids;
  std::vector<pb::GameType> unavailable;
};

// A store whose hook is unset is skipped without being marked unavailable; that mark is for a call
// that failed.
StoreEntries BuildPlatformRunningDetails(const Context& ctx, const Neighbours& n,
                                         const Heartbeat& hb) {
  StoreEntries out;
  if (n.list_running_steam) {
    Result<std::vector<Neighbours::StoreRunning>> steam = n.list_running_steam(ctx);
    if (!steam) {
      out.unavailable.push_back(pb::GAME_TYPE_STEAM);
      Log().WithError(steam.error()).Warn("list running Steam games failed");
    } else {
      std::vector<pw::Process> procs;
      // Processes are listed only when Steam returned something to match. If the listing fails,
      // the games are still reported, without a process, and Merge may supply one.
      if (!steam->empty()) {
        Result<std::vector<pw::Process>> listed =
            n.list_processes ? n.list_processes(ctx) : pw::List(ctx);
        if (!listed) {
          Log().WithError(listed.error()).Warn("list processes for running Steam games failed");
        } else {
          procs = std::move(*listed);
        }
      }
      // This program's own process is excluded, as it would otherwise be taken for the game if it
      // ran from inside the install directory.
      const int self = static_cast<int>(::getpid());
      for (const Neighbours::StoreRunning& g : *steam) {
        if (g.app_id == 0) continue;
        const std::string id = std::to_string(g.app_id);
        // Recorded before the ShouldReport check on purpose; see how Merge uses the ids.
        out.ids.insert(id);
        if (!ShouldReport(n, "steam", id, hb)) continue;
        pb::GameRunningDetail& e = out.entries.emplace_back();
        e.set_game_id(id);
        e.set_game_type(pb::GAME_TYPE_STEAM);
        // The first process in listing order that lies inside the install directory is taken.
        // Without a match, both source and process info stay unset.
        for (const pw::Process& p : procs) {
          if (p.PID == self || !Inside(p.ExecutablePath, g.install_dir)) continue;
          e.set_source("scan");
          e.mutable_process_info()->set_pid(p.PID);
          e.mutable_process_info()->set_process_name(
              FirstNonEmptyProcessName(p.ProcessName, p.ExecutablePath));
          break;
        }
      }
    }
  }
  if (n.list_running_epic) {
    Result<std::vector<Neighbours::StoreRunning>> epic = n.list_running_epic(ctx);
    if (!epic) {
      out.unavailable.push_back(pb::GAME_TYPE_EPIC);
      Log().WithError(epic.error()).Warn("list running Epic games failed");
      // Returning here keeps the Steam results already gathered. It is correct only while Epic is
      // the last store handled; one added below would be skipped.
      return out;
    }
    for (const Neighbours::StoreRunning& g : *epic) {
      if (g.app_id == 0) continue;
      const std::string id = std::to_string(g.app_id);
      out.ids.insert(id);
      // The decision is keyed by g.ns, while the entry itself and the id set use the app id.
      if (!ShouldReport(n, "epic", g.ns, hb)) continue;
      pb::GameRunningDetail& e = out.entries.emplace_back();
      e.set_game_id(id);
      e.set_game_type(pb::GAME_TYPE_EPIC);
    }
  }
  return out;
}

bool HasText(const pb::RunningProcessInfo& p) {
  return !p.process_name().empty() || !p.signer_name().empty() || !p.window_title().empty();
}

// PC entries come first, then store entries. For example, a PC entry "7" with pid 40 named "run"
// and a Steam entry "7" without a process become one Steam entry holding pid 40 and "run".
std::vector<pb::GameRunningDetail> Merge(const std::vector<pb::GameRunningDetail>& pc,
                                         const std::vector<pb::GameRunningDetail>& stores,
                                         const std::set<std::string>& store_ids) {
  // Gathered from all PC entries before any are dropped, since the ones a store replaces are
  // exactly those whose process is needed later. The first entry per id with a positive pid and
  // some text wins.
  std::map<std::string, pb::RunningProcessInfo> noted;
  for (const pb::GameRunningDetail& e : pc) {
    if (noted.count(e.game_id()) || !e.has_process_info()) continue;
    if (e.process_info().pid() > 0 && HasText(e.process_info()))
      noted[e.game_id()] = e.process_info();
  }
  std::vector<pb::GameRunningDetail> out;
  std::set<std::string> seen;
  for (const pb::GameRunningDetail& e : pc) {
    if (e.game_id().empty() || store_ids.count(e.game_id()) || !seen.insert(e.game_id()).second) {
      continue;
    }
    out.push_back(e);
  }
  // Store entries are unique per id and type, not per id: the same id from Steam and Epic stays as
  // two entries, while a repeat within one store is dropped.
  std::set<std::pair<std::string, int>> pairs;
  std::map<std::string, std::set<int>> types;
  const std::size_t first_store = out.size();
  for (const pb::GameRunningDetail& e : stores) {
    if (e.game_id().empty() || !pairs.insert({e.game_id(), e.game_type()}).second) continue;
    types[e.game_id()].insert(e.game_type());
    out.push_back(e);
  }
  for (std::size_t i = first_store; i < out.size(); ++i) {
    pb::GameRunningDetail& e = out[i];
    auto it = noted.find(e.game_id());
    if (it == noted.end()) continue;
    // A pid below 1 counts as having no process. The noted one is handed over only if a single
    // store lists the id; with two, nothing tells which of them it belongs to, so neither gets it.
    if (!e.has_process_info() || e.process_info().pid() < 1) {
      if (types[e.game_id()].size() == 1) *e.mutable_process_info() = it->second;
    } else if (e.process_info().pid() == it->second.pid()) {
      pb::RunningProcessInfo* p = e.mutable_process_info();
      if (p->process_name().empty()) p->set_process_name(it->second.process_name());
      if (p->signer_name().empty()) p->set_signer_name(it->second.signer_name());
      if (p->window_title().empty()) p->set_window_title(it->second.window_title());
    }
  }
  return out;
}

// Applies the report decision to PC entries of games installed through Steam or WeGame. Store
// entries pass untouched, having been checked when they were built.
std::vector<pb::GameRunningDetail> FilterLocalThirdParty(const Neighbours& n,
                                                         std::vector<pb::GameRunningDetail> list,
                                                         const Heartbeat& hb) {
  const std::vector<pcgamemgr::LocalRunningDetail> local =
      n.local_running ? n.local_running() : pcgamemgr::LocalRuntimeRunningDetails();
  std::map<std::string, bool> decision;
  for (const pcgamemgr::LocalRunningDetail& l : local) {
    if (l.AppID == 0) continue;
    const char* platform = nullptr;
    if (l.Provider == m::PCGame_LocalInstall_Provider_STEAM) platform = "steam";
    if (l.Provider == m::PCGame_LocalInstall_Provider_WEGAME) platform = "wegame";
    // Other providers get no decision, and a PC entry without one is kept.
    if (!platform) continue;
    const std::string id = std::to_string(l.AppID);
    // If several local records share an id, the last one decides.
    decision[id] = ShouldReport(n, platform, id, hb);
  }
  std::vector<pb::GameRunningDetail> out;
  for (pb::GameRunningDetail& e : list) {
    if (e.game_id().empty()) continue;
    if (e.game_type() == pb::GAME_TYPE_PC) {
      auto it = decision.find(e.game_id());
      if (it != decision.end() && !it->second) continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// A game that is playing on both Android and mini app yields two entries with the same id. A
// failed List is returned to the caller as an error.
Result<std::vector<pb::GameRunningDetail>> BuildNonPC(const Neighbours& n) {
  ASSIGN_OR_RETURN(std::vector<records::game_repo::GamePtr> games, StoreOf(n).List());
  std::vector<pb::GameRunningDetail> out;
  for (const records::game_repo::GamePtr& g : games) {
    const std::string id = std::to_string(g->AppID());
    if (g->HasAndroidGame() && g->Android()->Status() == m::Game_Status_PLAYING) {
      pb::GameRunningDetail& e = out.emplace_back();
      e.set_game_id(id);
      e.set_game_type(pb::GAME_TYPE_ANDROID);
      // The identifiers are attached to a local copy, so the stored record is not changed by a
      // read request.
      m::Game copy = g->Proto();
      AttachEmulatorDeviceIdentifiers(n, copy);
      e.set_emulator_oaid(copy.android_game().emulator_oaid());
      e.set_emulator_vdid(copy.android_game().emulator_vdid());
    }
    if (g->HasMiniappGame() && g->Miniapp()->Status() == m::Game_Status_PLAYING) {
      pb::GameRunningDetail& e = out.emplace_back();
      e.set_game_id(id);
      e.set_game_type(pb::GAME_TYPE_MINIAPP);
    }
  }
  return out;
}

// Runs on the finished list. If the snapshots cannot be read, the list is left as it is and the
// request still succeeds.
void AppendManagedInstances(std::vector<pb::GameRunningDetail>& list) {
  Result<std::vector<records::game_instances::Snapshot>> running =
      pcgamemgr::ManagedInstances().RunningSnapshots();
  if (!running) {
    Log().WithError(running.error()).Warn("managed instance source snapshot unavailable");
    return;
  }
  // Maps to positions rather than pointers, because the emplace_back below may reallocate the list
  // and leave pointers dangling.
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].game_type() == pb::GAME_TYPE_PC) index[list[i].game_id()] = i;
  }
  for (const records::game_instances::Snapshot& s : *running) {
    const std::string id = std::to_string(s.AppID);
    auto it = index.find(id);
    std::size_t at;
    if (it != index.end()) {
      at = it->second;
    } else {
      // Made for the first instance of a game with no PC entry, using that instance's root pid.
      // Later instances of the game find it through `index` and join it without changing the pid.
      pb::GameRunningDetail& e = list.emplace_back();
      e.set_game_id(id);
      e.set_game_type(pb::GAME_TYPE_PC);
      e.set_source("job");
      e.mutable_process_info()->set_pid(static_cast<std::int32_t>(s.RootPID));
      at = list.size() - 1;
      index[id] = at;
    }
    pb::GameRunningInstance* inst = list[at].add_instances();
    inst->set_instance_id(s.ID);
    inst->set_anonymous(s.Anonymous);
    // The user id is left unset for an anonymous instance, even a bound one, and when BoundUserID
    // is 0.
    if (!s.Anonymous && s.BoundUserID != 0) inst->set_source_user_id(std::to_string(s.BoundUserID));
  }
}

// The order matters: Merge needs both PC and store results, the filter works on the merged list,
// and instances are attached last so that neither step can drop them along with an entry.
Result<std::unique_ptr<pb::RunningDetailsResponse>> RunningDetails(
    const Context& ctx, const pb::RunningDetailsRequest&) {
  const Neighbours n = CurrentNeighbours();
  std::vector<pb::GameRunningDetail> pc = BuildPCRunningDetails(n);
  const remote_config::ThirdPlatformHeartbeatConfig cfg =
      n.config ? n.config->ThirdPlatform_HeartbeatConfig()
               : remote_config::ThirdPlatform_HeartbeatConfig();
  const Heartbeat hb{cfg.play_window_sec, cfg.run_gap_sec, cfg.report_all};
  StoreEntries stores = BuildPlatformRunningDetails(ctx, n, hb);
  std::vector<pb::GameRunningDetail> list =
      FilterLocalThirdParty(n, Merge(pc, stores.entries, stores.ids), hb);
  // Unlike a store, process listing or instance failure, which is logged and tolerated, an error
  // here fails the whole request.
  ASSIGN_OR_RETURN(std::vector<pb::GameRunningDetail> others, BuildNonPC(n));
  for (auto& e : others) list.push_back(std::move(e));
  AppendManagedInstances(list);
  auto out = std::make_unique<pb::RunningDetailsResponse>();
  for (auto& e : list) *out->add_game_running_details() = std::move(e);
  for (pb::GameType t : stores.unavailable) out->add_unavailable_platforms(t);
  return out;
}

}  // namespace

void AddRunningDetailsRoute(ui_api::http_service::MethodTable& t) {
  t.On<pb::RunningDetailsRequest, pb::RunningDetailsResponse>("RunningDetails", RunningDetails);
}

}  // namespace lumora::gamemgr::handlers
