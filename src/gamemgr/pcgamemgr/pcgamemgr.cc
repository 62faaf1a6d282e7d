/*
 * Keeps the tables of PC games being composed and being played, counts background tasks so that
 * their end can be awaited, and turns a game record into a status message for the hub.
 * Construction binds the default operations, then puts hooks tied to this manager over some of
 * them. The tables are independent of the task counter: adding a game starts nothing, and removing
 * one stops nothing. Destruction first ends the stop context and then waits for the counter to
 * reach zero.
 */
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "core/textx/textx.h"
#include "gamemgr/pcgamemgr/internal/log.h"

#include <charconv>
#include <string_view>
#include <system_error>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/clock/clock.h"
#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/tasks.h"
#include "gamemgr/meta_sync/meta_sync.h"
#include "gamemgr/pcgamemgr/cloudsave.h"
#include "gamemgr/pcgamemgr/leases.h"
#include "gamemgr/pcgamemgr/play_local.h"
#include "gamemgr/pcgamemgr/playgate.h"
#include "records/game_repo/store.h"
#include "ui_api/ws/hub.h"

namespace lumora::gamemgr::pcgamemgr {

namespace {

namespace ws_pb = ::apis::lumpc::m::ws;

using internal::Log;

// A plain decimal number of digits only, within 64 bits.
std::optional<std::uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow ends here: "18446744073709551616", one past the 64-bit maximum, makes from_chars
  // report an error, so the text gives nullopt and not a wrapped number. Leading zeros are
  // accepted, so "007" gives 7.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool IsLegacySteamLocalInstall(const records::game_repo::LocalInstallRecord& local,
                               const std::set<std::uint64_t>& steam_app_ids) {
  if (local.provider() != apis::lumpc::m::PCGame_LocalInstall_Provider_STEAM) return false;
  // The comparison is by number, not by text: " 0480 " is trimmed, parsed to 480 and matches a set
  // holding 480, while "480a" gives no number and never matches.
  std::optional<std::uint64_t> id = ParseDecimal(core::textx::TrimSpace(local.provider_game_id()));
  if (!id || *id == 0) return false;
  return steam_app_ids.count(*id) != 0;
}

// The playing table with a compare-and-remove.
class PlayingTable : public core::safemap::SafeMap<std::uint64_t, PlayingGameEntryPtr> {
 public:
  // Compares the pointer, not the contents, and does so under the same exclusive lock as the
  // erase. A late cleanup of an earlier run therefore cannot remove the entry a new launch has
  // added in between.
  bool DelIf(std::uint64_t app_id, const PlayingGameEntryPtr& entry) {
    PlayingGameEntryPtr removed;  // released after the lock
    return WithExclusive([&](Table& t) {
      auto it = t.find(app_id);
      if (it == t.end() || it->second != entry) return false;
      removed = std::move(it->second);
      t.erase(it);
      return true;
    });
  }
};

Manager::Manager(records::game_repo::Store& store, ui_api::ws::Hub& hub)
    : store_(store),
      hub_(hub),
      ops_(DefaultComposeOps()),
      saves_(std::make_shared<StandInCloudSaves>(DefaultCloudSaveDir())),
      gates_(std::make_shared<PlayGates>()),
      leases_(std::make_unique<InstanceSaves>()),
      playing_(std::make_unique<PlayingTable>()) {
  // The defaults must come first, because the assignments below overwrite single hooks in them.
  // SetPlayOps later replaces the whole set, these hooks included.
  play_ops_ = DefaultPlayOps();
  // Games installed outside the client: their launch by provider, and the
  // stop of the store-started ones through the local runtime monitor.
  play_ops_.play_local = PlayLocalOp(*this);
  play_ops_.stop_local = StopLocalRuntimeGameOp;
  // Before a managed game returns to READY_TO_PLAY its meta file is read
  // again, from this manager's records, waiting for a version it names.
  meta_sync::Syncer::Deps sync_deps{&store_, &core::clock::Real(), {}};
  auto syncer = std::make_shared<meta_sync::Syncer>(std::move(sync_deps));
  meta_sync_ = syncer;
  // Captures the syncer by shared pointer and not the manager, so a copy of this hook keeps the
  // syncer alive by itself. The syncer still points at the store, which has to outlive it.
  play_ops_.sync_meta = [syncer](const Context&, std::uint64_t app_id) {
    meta_sync::SyncOptions options;
    options.force = true;
    options.wait_resolve = true;
    return syncer->SyncPCGameMeta(app_id, options);
  };
  // Derived from the background context, so no request's cancellation can end it; only `stop_`
  // does.
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

Manager::~Manager() {
  // Cancelling has to precede the wait, or the wait would last until the tasks ended by
  // themselves. A tracked task must not destroy its own manager: its count would never fall and
  // the wait would not return.
  stop_();
  WaitBackgroundIdle();
}

void Manager::SetCloudSaves(std::shared_ptr<CloudSaves> saves) {
  // A null argument keeps the current object, since Saves() dereferences the pointer without a
  // check.
  if (saves) saves_ = std::move(saves);
}

bool Manager::GoTracked(std::string_view name, std::function<void()> fn) {
  {
    std::lock_guard lock(bg_mu_);
    // Counted before the start, so that a task finishing at once cannot take the counter below
    // zero and a waiter cannot miss a task about to run.
    bg_tasks_++;
  }
  auto done = [this] {
    std::lock_guard lock(bg_mu_);
    // Notifies while still holding the lock: a waiting destructor cannot go on to destroy the
    // condition variable until this call is finished with it.
    if (--bg_tasks_ == 0) bg_cv_.notify_all();
  };
  bool started = tasks::Go(name, [fn = std::move(fn), done] {
    core::scopex::ScopeExit d{[f = done] { f(); }};
    fn();
  });
  // The closure never ran, so its scope exit cannot lower the count; without this the destructor
  // would wait forever.
  if (!started) done();
  return started;
}

void Manager::WaitBackgroundIdle() {
  std::unique_lock lock(bg_mu_);
  bg_cv_.wait(lock, [&] { return bg_tasks_ == 0; });
}

void Manager::AddComposing(std::uint64_t app_id, PCGamePtr pc) {
  composing_.Set(app_id, std::move(pc));
}

PCGamePtr Manager::GetComposing(std::uint64_t app_id) const { return composing_.Get(app_id).first; }

bool Manager::IsComposing(std::uint64_t app_id) const { return composing_.Has(app_id); }

bool Manager::RemoveComposing(std::uint64_t app_id) { return composing_.Del(app_id); }

std::vector<std::uint64_t> Manager::ComposingAppIDs() const { return composing_.Keys(); }

bool Manager::AddPlaying(std::uint64_t app_id, PlayingGameEntryPtr entry) {
  // A null entry is refused because the walks dereference entries unchecked, and a null from
  // GetPlaying has to mean that the app is not playing.
  if (!entry) return false;
  return playing_->SetIfNotExist(app_id, std::move(entry));
}

PlayingGameEntryPtr Manager::GetPlaying(std::uint64_t app_id) const {
  return playing_->Get(app_id).first;
}

bool Manager::RemovePlayingIf(std::uint64_t app_id, const PlayingGameEntryPtr& entry) {
  return playing_->DelIf(app_id, entry);
}

bool Manager::RemovePlaying(std::uint64_t app_id) { return playing_->Del(app_id); }

std::optional<PlayingGame> Manager::GetPlayingGame(std::uint64_t app_id) const {
  PlayingGameEntryPtr e = GetPlaying(app_id);
  if (!e) return std::nullopt;
  return PlayingGame{app_id, e->pg, e->wrapper_pid};
}

std::vector<PlayingGame> Manager::PlayingGames() const {
  std::vector<PlayingGame> out;
  playing_->ForEach([&](const std::uint64_t& id, const PlayingGameEntryPtr& e) {
    // An entry with neither a group nor a pid, such as an opened application bundle, is skipped
    // here, although GetPlayingGame still returns it.
    if (e->pg || e->wrapper_pid != 0) out.push_back(PlayingGame{id, e->pg, e->wrapper_pid});
  });
  return out;
}

void Manager::ForEachPlaying(
    const std::function<void(std::uint64_t, const PlayingGameEntryPtr&)>& fn) const {
  playing_->ForEach([&](const std::uint64_t& id, const PlayingGameEntryPtr& e) { fn(id, e); });
}

void Manager::SendGameStatusUpdate(const Context& ctx, const PCGamePtr& pc, GameStatus prev_status,
                                   int wrapper_pid) {
  if (!pc) return;
  // Only Steam installs pay for listing the records; other games go straight to the push.
  if (std::optional<records::game_repo::LocalInstallRecord> local = pc->LocalInstall();
      local && local->provider() == apis::lumpc::m::PCGame_LocalInstall_Provider_STEAM) {
    Result<std::vector<records::game_repo::GamePtr>> games = store_.List();
    if (!games) {
      Log()
          .WithError(games.error())
          .Warnw("load Steam mappings before status update failed", "app_id", pc->AppID());
      return;
    }
    std::set<std::uint64_t> steam_ids;
    for (const records::game_repo::GamePtr& g : *games) {
      // Zero stands for a record without a Steam game and is kept out of the set.
      if (std::uint64_t id = g ? g->SteamAppID() : 0; id != 0) steam_ids.insert(id);
    }
    if (IsLegacySteamLocalInstall(*local, steam_ids)) return;
  }

  ws_pb::Message_Game_Status_Update push;
  push.set_app_id(pc->AppID());
  push.set_prev_status(prev_status);
  // Reads the status at this moment, so the caller has to change the record before calling and
  // pass the old status as `prev_status`.
  push.set_status(pc->Status());
  if (records::model::ComposerPtr c = pc->Composer()) {
    push.set_composer_status(c->Status());
    push.set_composer_action(c->Action());
    if (records::model::ErrorPtr err = c->Error()) *push.mutable_composer_error() = *err;
  }
  push.set_game_type(ws_pb::PC);
  push.set_wrapper_pid(wrapper_pid);
  // Published, never awaited; a failure to encode is the hub's to record.
  (void)hub_.SendWithMetadata(ctx, ws_pb::GAME_STATUS_UPDATE, &push, nullptr);
}

Manager& Default() {
  // Made once even when several threads call first, and never deleted, so its destructor does not
  // run at process exit.
  static Manager* m = [] {
    auto* made = new Manager(records::game_repo::DefaultStore(), ui_api::ws::DefaultHub());
    made->SetCloudSaves(std::make_shared<ServiceCloudSaves>(SaveService()));
    return made;
  }();
  return *m;
}

}  // namespace lumora::gamemgr::pcgamemgr
