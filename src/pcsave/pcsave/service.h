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

 private:
  const std::string data_dir_;
  const RemoteFactory remote_factory_;
  const RecoveryHooks recovery_hooks_;

  std::mutex mu_;
  std::uint64_t sequence_ = 0;                                       // guarded by mu_
  std::map<std::string, std::shared_ptr<Operation>> operations_;     // guarded by mu_
  std::map<PairKey, Status> statuses_;                               // guarded by mu_
  std::map<PairKey, std::shared_ptr<Flight>> flights_;               // guarded by mu_
  std::map<std::uint64_t, int> blocked_;                             // guarded by mu_
  int blocked_all_ = 0;                                              // guarded by mu_
  std::set<PairKey> pending_events_;                                 // guarded by mu_
  Mailbox<bool> event_ready_;  // signalled without waiting on every status change
};

// "userdata" under the per-user data root.
std::string DefaultDataDir();

// The service as the game manager makes it: the default data directory, the
// given remote factory, no recovery hooks.
std::shared_ptr<Service> NewDefaultService(RemoteFactory remote_factory);

}  // namespace lumora::pcsave
