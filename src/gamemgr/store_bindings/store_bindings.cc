#include "gamemgr/store_bindings/store_bindings.h"

#include <memory>
#include <mutex>

namespace lumora::gamemgr::store_bindings {
namespace {

std::mutex mu;
std::shared_ptr<const Slots> current = std::make_shared<Slots>();  // guarded by mu

std::shared_ptr<const Slots> Load() {
  std::lock_guard l(mu);
  return current;
}

}  // namespace

void SetSlots(Slots slots) {
  auto next = std::make_shared<const Slots>(std::move(slots));
  std::lock_guard l(mu);
  current = std::move(next);
}

Error WaitInitial(const Context& ctx) {
  auto s = Load();
  if (s->wait_epic) RETURN_IF_ERROR(s->wait_epic(ctx));
  if (s->wait_steam) RETURN_IF_ERROR(s->wait_steam(ctx));
  return nullptr;
}

Result<std::vector<RunningGame>> RunningGames(const Context& ctx) {
  auto s = Load();
  std::vector<RunningGame> out;
  if (s->running_epic) {
    ASSIGN_OR_RETURN(auto epic, s->running_epic(ctx));
    for (auto& [app, ns] : epic) out.push_back({kGameTypeEpic, app, std::move(ns)});
  }
  if (s->running_steam) {
    ASSIGN_OR_RETURN(auto steam, s->running_steam(ctx));
    for (auto& [app, dir] : steam) out.push_back({kGameTypeSteam, app, std::move(dir)});
  }
  return out;
}

}  // namespace lumora::gamemgr::store_bindings
