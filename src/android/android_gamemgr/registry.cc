/*
 * Keeps a locked map from app id to the running operation, and reports game status and emulator
 * actions to the UI and to telemetry. Begin adds an entry, CancelAndWait cancels its context and
 * sleeps, and End removes the entry, wakes the sleepers and then closes its signal. An operation
 * that was begun must reach End, or its canceller waits forever and later Begin calls for that id
 * report it as running.
 */
#include "android/android_gamemgr/registry.h"

#include "android/emulator/engine.h"
#include "apis/lumpc/m/ws/ws.pb.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "records/game_repo/game.h"
#include "track/track/track.h"
#include "ui_api/ws/hub.h"

namespace lumora::android::android_gamemgr {

namespace ws_pb = ::apis::lumpc::m::ws;

// Lookup and insert happen under one lock, so of two simultaneous calls for an id exactly one gets
// running = false.
GamesState::Begun GamesState::Begin(std::uint64_t app_id) {
  std::lock_guard lock(mu_);
  if (auto it = games_.find(app_id); it != games_.end()) {
    return {it->second->ctx, it->second, true};
  }
  auto [ctx, cancel] = context::WithCancelCause(Context::Background());
  auto state =
      std::make_shared<GameState>(GameState{ctx, cancel, std::make_shared<core::tasks::State>()});
  games_[app_id] = state;
  return {ctx, state, false};
}

bool GamesState::End(std::uint64_t app_id) {
  std::shared_ptr<GameState> state;
  {
    std::lock_guard lock(mu_);
    auto it = games_.find(app_id);
    if (it == games_.end()) return false;
    // Takes over the map's reference so the state survives the erase and can be closed after the
    // lock is released.
    state = std::move(it->second);
    games_.erase(it);
    // One condition serves all games, so every waiter wakes; those waiting for another id find
    // their entry still there and sleep again.
    ended_.notify_all();
  }
  state->done->Close();
  return true;
}

bool GamesState::CancelAndWait(std::uint64_t app_id, Error cause) {
  std::shared_ptr<GameState> state;
  {
    std::lock_guard lock(mu_);
    auto it = games_.find(app_id);
    if (it == games_.end()) return false;
    // Holds a reference of its own, since End may erase the entry at any moment after the lock is
    // released.
    state = it->second;
  }
  // Called without the lock because the cancelled operation needs mu_ to reach End.
  state->cancel(std::move(cause));
  {
    std::unique_lock lock(mu_);
    ++waiters_;
    // The predicate is tested before sleeping, so an End that ran since the cancel is not missed.
    // Comparing pointers matters when the id is reused: if operation A ends and B begins for id 7
    // before this thread wakes, the entry differs from A's and the wait is over, instead of
    // lasting until B ends.
    ended_.wait(lock, [&] {
      auto it = games_.find(app_id);
      return it == games_.end() || it->second != state;
    });
    --waiters_;
  }
  // End fires the signal just after removing the entry.
  state->done->Done().Wait();
  return true;
}

std::size_t GamesState::WaitersForTesting() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

bool GamesState::IsRunning(std::uint64_t app_id) const {
  std::lock_guard lock(mu_);
  return games_.count(app_id) != 0;
}

// A snapshot: operations may begin or end as soon as the lock is released.
std::vector<std::uint64_t> GamesState::RunningGamesExcept(std::uint64_t app_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> out;
  for (const auto& [id, state] : games_) {
    if (id != app_id) out.push_back(id);
  }
  return out;
}

bool GamesState::Empty() const {
  std::lock_guard lock(mu_);
  return games_.empty();
}

GamesState& Games() {
  static GamesState* const games = new GamesState();  // used by tasks until the end
  return *games;
}

void SendGameStatusUpdate(const Context& ctx, const records::game_repo::AndroidGame& game,
                          int prev_status) {
  SendGameStatusUpdate(ctx, game, prev_status, android::emulator::Engine());
}

void SendGameStatusUpdate(const Context& ctx, const records::game_repo::AndroidGame& game,
                          int prev_status, android::emulator::EmulatorEngine& facade) {
  ws_pb::Message_Game_Status_Update push;
  push.set_app_id(game.AppID());
  push.set_prev_status(static_cast<decltype(push.prev_status())>(prev_status));
  push.set_status(game.Status());
  // Without a composer its fields stay unset in the message, and the error is copied in only when
  // there is one.
  if (records::model::ComposerPtr c = game.Composer()) {
    push.set_composer_status(c->Status());
    push.set_composer_action(c->Action());
    if (records::model::ErrorPtr err = c->Error()) *push.mutable_composer_error() = *err;
  }
  push.set_game_type(ws_pb::ANDROID);
  // The found flag is not checked; without a player the identifiers are sent as returned, which
  // the test expects to be empty.
  auto [oaid, vdid, found] = facade.DeviceIdentifiers(game.EmulatorIndex());
  push.set_emulator_oaid(oaid);
  push.set_emulator_vdid(vdid);
  (void)ui_api::ws::Send(ctx, ws_pb::GAME_STATUS_UPDATE, &push);
}

void TrackEmulatorAction(const std::string& action, const std::string& action_id,
                         const std::string& game_id, std::chrono::steady_clock::time_point start,
                         const Error& err) {
  // The cast drops fractions, so 1.9 ms is recorded as 1 and anything under a millisecond as 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  // The values go into a variant, so the explicit std::string and std::int64_t fix which type a
  // reader must ask for with std::get.
  track::UploadAPMEvent("emulatorAction", {{"engine_name", std::string("ruri")},
                                           {"emulator_action_name", action},
                                           {"emulator_action_id", action_id},
                                           {"lumora_game_id", game_id},
                                           {"engine_version", EngineVersionName()},
                                           {"success", !err},
                                           {"error", err ? err.message() : std::string()},
                                           {"duration_ms", static_cast<std::int64_t>(ms)}});
}

std::string EngineVersionName() {
  auto v = records::emulator_engine_repo::Get().Version();
  return v ? v->name() : std::string();
}

}  // namespace lumora::android::android_gamemgr
