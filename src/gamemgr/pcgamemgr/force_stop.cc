// The preparation of a PC game's force stop.
//
// The stop works on what the game has while it runs: its running managed
// instances and its entry in the playing table. An entry opened as an
// application bundle is ended by its own stop; any other entry's process
// group gets the kill signal at once, without waiting for the exit, which the
// game's exit waiter then handles as usual. A group that has already ended
// (the entry has left the table, its exit waiter has seen the group end, or
// the group itself knows it is gone) is never signalled again: its id may
// name an unrelated group by now.

#include <mutex>
#include <vector>

#include "core/api_errors/api_errors.h"
#include "core/tasks/tasks.h"
#include "gamemgr/pcgamemgr/instances.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "platform/process_group/process_group.h"
#include "records/game_repo/store.h"

namespace lumora::gamemgr::pcgamemgr {

Result<std::function<Error(const Context&)>> Manager::PrepareForceStop(const Context&,
                                                                       std::uint64_t app_id) {
  ASSIGN_OR_RETURN(PCGamePtr pc, store_.GetPC(app_id));
  if (pc->IsLocal()) return Fail(api_errors::ErrInvalidArguments);

  std::vector<std::string> instances;
  for (const records::game_instances::Snapshot& s :
       ManagedInstances().Read(app_id, false).instances) {
    instances.push_back(s.ID);
  }
  PlayingGameEntryPtr entry = GetPlaying(app_id);
  if (entry && !entry->pg && !entry->stop) entry = nullptr;
  if (instances.empty() && !entry) {
    return Fail(errors::New("尚未找到可结束的游戏进程，请稍后重试"));
  }

  return std::function<Error(const Context&)>(
      [this, app_id, instances, entry](const Context& ctx) -> Error {
        if (ctx.Done()) return ctx.Err();
        std::mutex mu;
        std::vector<Error> failures;
        std::vector<std::function<void()>> group;
        for (const std::string& id : instances) {
          group.push_back([&, id] {
            if (Error err = StopManagedInstance(ctx, id)) {
              std::lock_guard lock(mu);
              failures.push_back(std::move(err));
            }
          });
        }
        if (entry) {
          group.push_back([&] {
            Error err;
            if (entry->stop) {
              err = entry->stop(ctx);
            } else if (GetPlaying(app_id) == entry && !entry->save_exited.load()) {
              err = platform::process_group::RequestStop(*entry->pg);
            }
            if (err) {
              std::lock_guard lock(mu);
              failures.push_back(std::move(err));
            }
          });
        }
        tasks::GoAndWait(std::move(group), "pcgame-force-stop");
        if (failures.empty()) return Error();
        return errors::Join(failures);
      });
}

}  // namespace lumora::gamemgr::pcgamemgr
