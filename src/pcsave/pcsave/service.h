// The cloud-save service object: the one instance of the subsystem, made by
// the game manager at start-up and shared with the local cloud-save API.
//
// It holds the root of the per-account, per-game stores (`DataDir`: the
// directory "userdata" under the per-user data root, so that saves survive
// an update of the application bundle), the factory of the metadata client
// of one account, optional recovery hooks, and the run-time tables of the
// sync coordination and the statuses: running operations by id, the latest
// status, the running flight and the undelivered events per (user, app),
// the quiesce holds, and a wake-up signal of capacity one.
//
// Thread safety: the tables are changed together (a flight and the status
// of its pair in one step), so one lock, `mu_`, guards all of them and every
// flight's `waiters`; it is never held across a wait, a file operation or a
// server call. The configuration members never change after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/errors/error.h"
#include "core/logging/logging.h"
#include "core/tasks/state.h"
#include "pcsave/pcsave/mailbox.h"
#include "pcsave/pcsave/model.h"
#include "pcsave/pcsave/store.h"

namespace lumora::pcsave {

// Replaceable steps of recovery; unset members take recovery's defaults.
struct RecoveryHooks {
  std::function<Error(const std::string& rel_path)> after_operation;
  std::function<Error()> cleanup;
};

// Makes the metadata client of one account.
using RemoteFactory = std::function<std::shared_ptr<Remote>(std::uint64_t user_id)>;

// One shared run of a (user, app) pair.
struct Flight {
  SyncRequest req;
  core::tasks::State done;  // closed when the run has ended
  std::function<void()> cancel;
  int waiters = 0;  // guarded by the service's mu_
  SyncResult result;
  Error err;
};

// One run as the status and the prompts see it.
struct Operation {
  logging::Logger log;
  std::chrono::steady_clock::time_point started;
  SyncRequest req;
  Status status;
  Mailbox<Choice> choices;
  bool waiting = false;  // a prompt is open
};

struct ServiceOptions {
  std::string data_dir;
  RemoteFactory remote_factory;
  RecoveryHooks recovery_hooks;
  // The clock of the runs' start times and costs; null is the real clock.
  core::clock::Clock* clock = nullptr;
};

// What a sync gives: its result and its error (both may be present).
struct SyncOutcome {
  SyncResult result;
  Error err;
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& DataDir() const { return data_dir_; }
  const RemoteFactory& remote_factory() const { return remote_factory_; }
  const RecoveryHooks& recovery_hooks() const { return recovery_hooks_; }

  // The store of one account and game: "<DataDir>/<user id>/<app id>"; both
  // ids must be non-zero.
  Result<Store> StoreFor(std::uint64_t user_id, std::uint64_t app_id) const;

  // The game manager's operations on a game's stores (every account's).
  // Each takes no lock but for RemoveGameData's last step; callers order
  // them against the game's syncs (uninstall quiesces the game first).
  //
  // The store directories of every account of the game, in name order
  // (numeric entries of DataDir other than 0); app id 0 is "invalid game
  // identity"; a missing data directory gives none.
  Result<std::vector<std::string>> GameDataPaths(std::uint64_t app_id) const;
  // ErrPendingMove while any account's store holds an unfinished file task
  // (a corrupt pending baseline counts as unfinished).
  Error CheckMoveAllowed(std::uint64_t app_id) const;
  // Whether this account's store of the game holds an unfinished file task;
  // user or app id 0 is "invalid game identity".
  Result<bool> HasPendingFileTask(std::uint64_t user_id, std::uint64_t app_id) const;
  // Forgets every account's current baseline (the installation is missing).
  Error ForgetBaselines(std::uint64_t app_id) const;
  // Deletes every account's store of the game, then its statuses and events.
  Error RemoveGameData(std::uint64_t app_id);

  // ---- coordination (coordinate.cc)
  //
  // Runs the sync of the request's (user, app) or joins the one running for
  // it, and waits for its result. A run is joined when it has the same
  // installation directory, the same account session and the same scope and
  // still has a waiter; otherwise the caller waits for it to end and starts
  // its own. The run's context is its own (a caller's deadline never stops
  // it); it is cancelled when its last waiter leaves, by CancelUser and by a
  // quiesce. Results made here (the caller's context ended, the game is
  // quiesced) carry only the outcome "failed".
  SyncOutcome Sync(const Context& ctx, const SyncRequest& req);
  // Cancels every running sync of the user; does not wait.
  void CancelUser(std::uint64_t user_id);
  // Blocks new syncs of the game (of every game), cancels the running ones
  // and waits for them. Until the release runs (once, however often it is
  // called) every Sync of the game fails at once with ErrQuiesced; holds
  // nest. When `ctx` ends while waiting, the hold is lifted and its error
  // returned.
  Result<std::function<void()>> Quiesce(const Context& ctx, std::uint64_t app_id);
  Result<std::function<void()>> QuiesceAll(const Context& ctx);
  // The oldest undelivered status change (several changes of one pair come
  // as one event with the newest status); waits for one or for `ctx`'s end.
  Result<Event> NextEvent(const Context& ctx);

  // ---- statuses and prompts (status.cc)
  //
  // A copy of the pair's latest status; the empty status (sequence 0) when
  // the pair has none.
  pcsave::Status StatusOf(std::uint64_t user_id, std::uint64_t app_id);
  // The events of every pair of the game (of every game for 0), oldest first.
  std::vector<Event> Statuses(std::uint64_t app_id);
  // Answers the open prompt of the operation: ErrStaleChoice for an unknown
  // id, an operation that waits for nothing or has its answer already, a
  // choice other than local, cloud and skip, and "local" for a recovery
  // prompt.
  Error Choose(const std::string& operation_id, const Choice& choice);

  // ---- one run (sync.cc); the coordination calls it on the flight's task.
  SyncOutcome Run(const Context& ctx, const SyncRequest& req);

 private:
  friend class RunSteps;

  // status.cc
  std::shared_ptr<Operation> Begin(const SyncRequest& req);
  void Publish(Operation& op, const Stage& stage);
  Result<Choice> AwaitChoice(const Context& ctx, const std::shared_ptr<Operation>& op,
                             const PromptKind& kind, const Manifest& cloud, const Manifest& local,
                             bool recovery_failed);
  void Finish(Operation& op, const SyncResult& result);
  void NotifyLocked(Operation& op);
  void PruneStatusesLocked();
  Result<std::function<void()>> QuiesceImpl(const Context& ctx, std::uint64_t app_id, bool all);
  void RunFlight(const std::shared_ptr<Flight>& flight, const Context& ctx);

  core::clock::Clock& clock_;
  const std::string data_dir_;
  const RemoteFactory remote_factory_;
  const RecoveryHooks recovery_hooks_;

  std::mutex mu_;
  std::uint64_t sequence_ = 0;                                    // guarded by mu_
  std::map<std::string, std::shared_ptr<Operation>> operations_;  // guarded by mu_
  std::map<PairKey, Status> statuses_;                            // guarded by mu_
  std::map<PairKey, std::shared_ptr<Flight>> flights_;            // guarded by mu_
  std::map<std::uint64_t, int> blocked_;                          // guarded by mu_
  int blocked_all_ = 0;                                           // guarded by mu_
  std::set<PairKey> pending_events_;                              // guarded by mu_
  Mailbox<bool> event_ready_;  // signalled without waiting on every status change
};

// "userdata" under the per-user data root.
std::string DefaultDataDir();

// The service as the game manager makes it: the default data directory, the
// given remote factory, no recovery hooks.
std::shared_ptr<Service> NewDefaultService(RemoteFactory remote_factory);

}  // namespace lumora::pcsave
