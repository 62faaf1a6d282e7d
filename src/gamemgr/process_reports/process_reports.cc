#include "gamemgr/process_reports/process_reports.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/api_errors/recover.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "remote_config/remote_config/remote_config.h"

namespace lumora::gamemgr::process_reports {
namespace {

namespace process_group = platform::process_group;
namespace procx = platform::procx;
using json = nlohmann::json;

constexpr std::string_view kEventName = "gameProcessChange";

const logging::Logger& Log() {
  static const logging::Logger* log = new logging::Logger(logging::Named("gamemgr"));
  return *log;
}

std::string NestedArgsJSON(const track::Fields& f);

Hooks& DefaultHooks() {
  static Hooks* h = [] {
    auto* hooks = new Hooks();
    hooks->snapshot_pids = [](process_group::ProcessGroup& g) {
      return process_group::SnapshotPIDs(g);
    };
    hooks->query_detail = [](int pid) { return procx::QueryProcessDetail(pid); };
    hooks->apm_disabled = [] { return remote_config::APM_DisableGameProcessChange(); };
    hooks->upload = [](const track::Fields& f) {
      track::UploadAPMEventJSON(kEventName, f, NestedArgsJSON(f));
    };
    hooks->start_watcher = StartWindowChangeWatcher;
    return hooks;
  }();
  return *h;
}

// The event's arguments as one JSON object, the process details nested (an
// object and a list) rather than quoted.
std::string NestedArgsJSON(const track::Fields& f) {
  json j = json::object();
  for (const auto& [k, v] : f) {
    std::visit([&, &k = k](const auto& x) { j[k] = x; }, v);
    if (k != "trigger_process" && k != "processes") continue;
    if (const std::string* text = std::get_if<std::string>(&v)) {
      json nested = json::parse(*text, nullptr, /*allow_exceptions=*/false);
      if (!nested.is_discarded()) j[k] = std::move(nested);
    }
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

core::clock::Clock& ClockOf(const Hooks& h) { return h.clock ? *h.clock : core::clock::Real(); }

json Detail(int pid) {
  const procx::ProcessDetail d = CurrentHooks().query_detail(pid);
  return json{{"pid", pid},
              {"process_name", d.ProcessName},
              {"signer_name", d.SignerName},
              {"has_window", d.HasWindow},
              {"window_title", d.WindowTitle},
              {"memory_mb", d.MemoryMB}};
}

std::string TriggerType(process_group::ProcessEventType kind) {
  switch (kind) {
    case process_group::ProcessEventType::kNewProcess: return "new_process";
    case process_group::ProcessEventType::kExitProcess: return "exit_process";
    case process_group::ProcessEventType::kAbnormalExit: return "abnormal_exit";
  }
  return "unknown";
}

// Runs one report; a failure inside is logged under `what` and dropped.
template <typename F>
void Guarded(const char* what, F&& f) {
  try {
    f();
  } catch (...) {
    Error err = core::api_errors::Recover(std::current_exception());
    Log().Warnw(what, "error", err.message());
  }
}

}  // namespace

Hooks& CurrentHooks() { return DefaultHooks(); }

Titles CollectCurrentWindowTitles(const std::vector<int>& pids) {
  Titles out;
  for (int pid : pids) out[pid] = CurrentHooks().query_detail(pid).WindowTitle;
  return out;
}

std::vector<int> CollectWindowTitleChanges(const std::optional<Titles>& previous,
                                           const std::optional<Titles>& current) {
  std::vector<int> changed;
  if (!previous || !current) return changed;
  for (const auto& [pid, title] : *current) {
    auto it = previous->find(pid);
    if (it != previous->end() && it->second != title) changed.push_back(pid);
  }
  return changed;  // the map's order is ascending
}

track::Fields BuildGameProcessChangeArgs(std::uint64_t app_id, const std::string& play_session_id,
                                         const std::string& trigger_type, int trigger_pid,
                                         const std::vector<int>& pids) {
  json processes = json::array();
  for (int pid : pids) processes.push_back(Detail(pid));
  track::Fields f;
  f["game_id"] = std::to_string(app_id);
  f["play_session_id"] = play_session_id;
  f["trigger_type"] = trigger_type;
  f["trigger_process"] = Detail(trigger_pid).dump();
  f["processes"] = processes.dump();
  return f;
}

void ReportGameProcessChange(std::uint64_t app_id, const std::string& play_session_id,
                             process_group::ProcessEventType kind, int trigger_pid,
                             const std::vector<int>& pids) {
  Guarded("reportGameProcessChange panic", [&] {
    if (CurrentHooks().apm_disabled()) return;
    CurrentHooks().upload(
        BuildGameProcessChangeArgs(app_id, play_session_id, TriggerType(kind), trigger_pid, pids));
  });
}

void ReportWindowTitleChange(std::uint64_t app_id, const std::string& play_session_id,
                             int trigger_pid, const std::vector<int>& pids) {
  Guarded("reportWindowTitleChange panic", [&] {
    if (CurrentHooks().apm_disabled()) return;
    CurrentHooks().upload(
        BuildGameProcessChangeArgs(app_id, play_session_id, "window_change", trigger_pid, pids));
  });
}

// ---- The watcher.

WindowChangeWatcher::WindowChangeWatcher(std::uint64_t app_id, std::string play_session_id,
                                         std::shared_ptr<process_group::ProcessGroup> group)
    : app_id_(app_id), play_session_id_(std::move(play_session_id)), group_(std::move(group)) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

WindowChangeWatcher::~WindowChangeWatcher() = default;

void WindowChangeWatcher::Stop(const Context& ctx) {
  std::call_once(stop_once_, [&] {
    if (stop_) stop_();
  });
  const core::tasks::Signal done = done_.Done();
  if (done.Fired() || ctx.Done()) return;
  // Whichever comes first: the task's end, the caller's context, stop_wait_.
  auto [limited, cancel] = context::WithTimeout(
      ctx, stop_wait_ > std::chrono::nanoseconds(0) ? stop_wait_ : std::chrono::seconds(1));
  (void)done.Wait(limited);
  cancel();
}

void WindowChangeWatcher::NoteProcessEvent(process_group::ProcessEventType type, int trigger_pid,
                                           const std::vector<int>&) {
  switch (type) {
    case process_group::ProcessEventType::kNewProcess:
      SeedTitle(trigger_pid, CurrentHooks().query_detail(trigger_pid).WindowTitle);
      return;
    case process_group::ProcessEventType::kExitProcess:
    case process_group::ProcessEventType::kAbnormalExit: RemoveTitle(trigger_pid); return;
  }
}

void WindowChangeWatcher::ReplaceTitles(const std::optional<Titles>& titles) {
  std::lock_guard lock(mu_);
  titles_ = titles;
}

std::vector<int> WindowChangeWatcher::CollectChangedTitles(const Titles& current) {
  std::lock_guard lock(mu_);
  std::vector<int> changed = CollectWindowTitleChanges(titles_, current);
  titles_ = current;
  return changed;
}

void WindowChangeWatcher::SeedTitle(int pid, const std::string& title) {
  if (pid <= 0) return;
  std::lock_guard lock(mu_);
  if (!titles_) titles_.emplace();
  titles_->emplace(pid, title);  // a known pid keeps its title
}

void WindowChangeWatcher::RemoveTitle(int pid) {
  if (pid <= 0) return;
  std::lock_guard lock(mu_);
  if (titles_) titles_->erase(pid);
}

std::optional<Titles> WindowChangeWatcher::TitlesForTesting() const {
  std::lock_guard lock(mu_);
  return titles_;
}

void WindowChangeWatcher::Run() {
  const Hooks& hooks = CurrentHooks();
  core::clock::Clock& clock = ClockOf(hooks);
  core::clock::TimePoint next = clock.Now() + hooks.poll_interval;
  while (clock.SleepUntil(stop_ctx_, next)) {
    next += hooks.poll_interval;
    const std::vector<int> pids = group_ ? hooks.snapshot_pids(*group_) : std::vector<int>();
    const std::vector<int> changed = CollectChangedTitles(CollectCurrentWindowTitles(pids));
    for (int pid : changed) ReportWindowTitleChange(app_id_, play_session_id_, pid, pids);
  }
  done_.Close();
}

std::shared_ptr<WindowChangeWatcher> StartWindowChangeWatcher(
    std::uint64_t app_id, const std::string& play_session_id,
    std::shared_ptr<process_group::ProcessGroup> group) {
  auto w = std::make_shared<WindowChangeWatcher>(app_id, play_session_id, group);
  const std::vector<int> pids = group ? CurrentHooks().snapshot_pids(*group) : std::vector<int>();
  w->ReplaceTitles(CollectCurrentWindowTitles(pids));
  tasks::Go("window-title-watch", [w] { w->Run(); });
  return w;
}

// ---- The hooks on a playing game.

void StartPlayingGameWatcher(PlayingGameWatch& watch,
                             const std::shared_ptr<process_group::ProcessGroup>& group,
                             std::uint64_t app_id, const std::string& play_session_id) {
  if (!group) return;
  std::lock_guard lock(watch.mu);
  if (watch.watcher) return;
  watch.watcher = CurrentHooks().start_watcher(app_id, play_session_id, group);
}

void StopPlayingGameWatcher(PlayingGameWatch& watch, const Context& ctx) {
  std::shared_ptr<WindowChangeWatcher> w;
  {
    std::lock_guard lock(watch.mu);
    w = std::move(watch.watcher);
    watch.watcher.reset();
  }
  if (w) w->Stop(ctx);
}

void NotePlayingGameEvent(PlayingGameWatch& watch, process_group::ProcessEventType type,
                          int trigger_pid, const std::vector<int>& pids) {
  std::shared_ptr<WindowChangeWatcher> w;
  {
    std::lock_guard lock(watch.mu);
    w = watch.watcher;
  }
  if (w) w->NoteProcessEvent(type, trigger_pid, pids);
}

}  // namespace lumora::gamemgr::process_reports
