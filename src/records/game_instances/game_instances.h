// The table of managed game instances: every launch of a store game that the
// client starts as an instance of its own (possibly several per game, possibly
// bound to different accounts) is one record, read by everyone as copies of
// its `Snapshot`.
//
// The `Manager` answers which instances of a game or an account are alive,
// which instance a process belongs to, stops one instance or all of them (all
// stop requests first, then the waits), cancels a launch operation by its
// operation id even before its instance exists, lets the game SDK service hold
// an instance's account binding steady while it works, and numbers every
// change with a revision under a per-process epoch so that readers can tell
// fresh state from stale.
//
// Records are added only by a start path, through `Admit`, `Attach` and `End`
// below. The PC game manager refuses managed starts, so in the running client
// the table stays empty: queries answer empty or false and stops answer
// ErrNotFound. The start path's side is complete all the same (tests use it).
//
// Threads: every member may be called from any thread. Lock order: the
// transition lock before the table lock; the binding lock before the table
// lock. No lock of the table is held while a hook runs, while a process group
// is asked to stop or about a process, or while a caller waits; the transition
// lock is held across `Changed` calls, so the change hook sees one manager's
// changes in the order they were made, so hooks may read the table but must
// not change it (no Stop, Admit, Attach or End from a hook). The manager
// starts no task of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "platform/execx/command.h"
#include "platform/process_group/process_group.h"

namespace lumora::core::tasks {
class State;
}

namespace lumora::records::game_instances {

using ProcessGroup = platform::process_group::ProcessGroup;
using WallTime = core::clock::WallTime;

// An instance's state. This module sets kStopping and kStopFailed; the start
// path sets the others.
using State = std::string;
inline const State kStarting = "starting";
inline const State kRunning = "running";
inline const State kStopping = "stopping";
inline const State kStopFailed = "stop_failed";
inline const State kExited = "exited";
inline const State kFailed = "failed";

// The longest operation id, in bytes.
inline constexpr std::size_t kMaxOperationIDBytes = 128;
// Launch operations and cancelled operations kept together, at most; a new
// one is refused once this many are kept.
inline constexpr std::size_t kMaxRetainedOperations = 65536;
// How long an ended record stays readable before pruning may remove it.
inline constexpr std::chrono::nanoseconds kEndedRetention = std::chrono::seconds(600);

inline const Error& ErrNotFound = errors::Sentinel("game instance not found");
inline const Error& ErrShuttingDown = errors::Sentinel("game instance manager is shutting down");
inline const Error& ErrSingleInstance = errors::Sentinel("game does not allow another instance");
inline const Error& ErrOccupied = errors::Sentinel("account is already used by this game");
inline const Error& ErrInvalidOperation = errors::Sentinel("invalid instance operation");
inline const Error& ErrTooManyOperations =
    errors::Sentinel("too many retained cancelled instance operations");
inline const Error& ErrCannotConfirm = errors::Sentinel("cannot confirm game instance processes");
// A start whose operation was cancelled before its instance existed.
inline const Error& ErrOperationCancelled = errors::Sentinel("game instance operation cancelled");
// A start that reuses the operation id of an earlier start of the same game.
inline const Error& ErrOperationInUse = errors::Sentinel("game instance operation already used");

// "game instance limit reached (<limit>)".
class InstanceLimitError final : public errors::ErrorInfo {
 public:
  explicit InstanceLimitError(std::uint32_t limit);
  std::uint32_t Limit() const { return limit_; }

 private:
  std::uint32_t limit_;
};
Error NewInstanceLimitError(std::uint32_t limit);

struct Policy {
  bool Multiple = false;              // more than one instance may run
  bool Anonymous = false;             // may run without an account
  bool CloseOnAccountSwitch = false;  // ends when the active account changes
};

// What a start asks for.
struct Request {
  std::function<Error()> Validate;  // the caller's own check (run by the guard), may be empty
  std::uint64_t AppID = 0;
  std::uint64_t BoundUserID = 0;        // 0: none
  std::uint64_t LaunchCheckUserID = 0;  // account that passed the launch check
  bool Anonymous = false;
  bool Unbound = false;
  std::string OperationID;  // at most kMaxOperationIDBytes
  std::string LaunchParameters;
  std::string LaunchOptionKey;
  bool SaveSync = false;
  WallTime Deadline{};
  game_instances::Policy Policy;
  std::uint32_t MaxInstances = 0;  // 0: no limit
};

// A copy of one instance's state.
struct Snapshot {
  std::string ID;  // unique in the table; reads sort by it
  std::uint64_t AppID = 0;
  std::string ClientID;
  std::uint64_t SDKAppID = 0;
  std::uint64_t BoundUserID = 0;
  std::uint64_t LaunchCheckUserID = 0;
  bool Anonymous = false;
  game_instances::State State;
  int RootPID = 0;
  WallTime StartedAt{};
  WallTime EndedAt{};
  std::string Error;  // the last failure's text
  std::string OperationID;
  WallTime Deadline{};
  bool CloseOnAccountSwitch = false;
};

// Releases what a guard took; may be empty.
using ReleaseFunc = std::function<void()>;

struct Hooks {
  // Runs before a start (takes a game-start lease, refuses while stopping,
  // runs the request's own validation).
  std::function<std::pair<ReleaseFunc, Error>(const Context&, const Request&)> Guard;
  // After each change of an instance.
  std::function<void(const Snapshot&)> Changed;
  // When an instance ends.
  std::function<void(const Snapshot&)> Exiting;
  // Once the instance's process group runs.
  std::function<void(const Snapshot&, ProcessGroup&)> Started;
  // Makes the process group of a start; empty means process_group::New.
  std::function<Result<std::unique_ptr<ProcessGroup>>(platform::execx::Cmd)> NewGroup;
};

// Holds an instance's account binding for reading until released. Releasing
// twice does nothing; a hold that is destroyed unreleased releases itself.
class BindingHold {
 public:
  BindingHold() = default;
  BindingHold(BindingHold&& other) noexcept;
  BindingHold& operator=(BindingHold&& other) noexcept;
  BindingHold(const BindingHold&) = delete;
  BindingHold& operator=(const BindingHold&) = delete;
  ~BindingHold() { Release(); }

  void Release();
  void operator()() { Release(); }
  explicit operator bool() const { return release_ != nullptr; }

 private:
  friend class Manager;
  explicit BindingHold(std::function<void()> release) : release_(std::move(release)) {}
  std::function<void()> release_;
};

// What `Admit` gives the start path: the new instance's snapshot and the
// context of its start, which ends when the instance is stopped or its
// operation cancelled.
struct Admission {
  Snapshot snapshot;
  Context start;
};

class Manager {
 public:
  // A new epoch, revision 0 and an empty table. `clock` (the real clock when
  // null) gives the wall time of starts, ends and pruning.
  explicit Manager(Hooks hooks, core::clock::Clock* clock = nullptr);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stops one instance: marks it "stopping", asks its process group to stop
  // without waiting, then waits until it has ended, the stop request failed
  // (that error) or `ctx` ended (the context's error). ErrNotFound for an
  // unknown id; an ended instance succeeds at once.
  Error Stop(const Context& ctx, const std::string& id);
  // Cancels a launch operation. ErrInvalidOperation for app 0 or an operation
  // id that is empty or longer than kMaxOperationIDBytes. Without an instance
  // yet the operation is remembered as cancelled (ErrTooManyOperations when
  // kMaxRetainedOperations are kept already) and an empty snapshot returned;
  // a live instance is stopped (its snapshot and the result of Stop); an ended
  // one gives its snapshot.
  // The error is null on success; the snapshot is empty for an error before
  // any instance was found.
  std::pair<Snapshot, Error> CancelOperation(const Context& ctx, std::uint64_t app_id,
                                             const std::string& operation_id);
  // Stops every live instance of the app (0: all): all stop requests first,
  // then the waits. The errors of all of them joined, one per line.
  Error StopAll(const Context& ctx, std::uint64_t app_id);
  // Refuses new starts and stops everything; on failure starts are allowed
  // again.
  Error Shutdown(const Context& ctx);

  struct ReadResult {
    std::string epoch;
    std::uint64_t revision = 0;
    std::vector<Snapshot> instances;  // sorted by ID
  };
  // The live instances of the app (0: all), or all of them with `include_ended`.
  ReadResult Read(std::uint64_t app_id, bool include_ended) const;
  // Instances that have a group, are live and whose processes run; fails with
  // ErrCannotConfirm when the end of some instance's processes is unknown.
  Result<std::vector<Snapshot>> RunningSnapshots() const;
  bool HasUser(std::uint64_t user_id) const;
  bool HasApp(std::uint64_t app_id) const;
  std::map<std::string, std::shared_ptr<ProcessGroup>> Groups() const;
  // The live instance whose process group holds `pid`; none for pid <= 0.
  std::pair<Snapshot, bool> BindingForProcess(int pid) const;
  // Holds the binding of a live instance that has a group (else ErrNotFound).
  Result<std::pair<BindingHold, Snapshot>> HoldBinding(const std::string& id) const;
  // Runs `fn` with the instance's snapshot while its binding is held.
  Error WithBinding(const std::string& id, const std::function<Error(const Snapshot&)>& fn) const;

  // --- The start path's side. ---

  // Admits a start: runs the guard (or the request's own check when there is
  // no guard), refuses while shutting down, a cancelled or reused operation,
  // an unsound operation id, a second instance of a single-instance game, the
  // instance limit and an account in use by the game; then adds a record in
  // state "starting". What the guard took is released when the instance ends.
  Result<Admission> Admit(const Context& ctx, Request request, std::string client_id = {},
                          std::uint64_t sdk_app_id = 0);
  // Makes a process group with the NewGroup hook.
  Result<std::unique_ptr<ProcessGroup>> NewGroup(platform::execx::Cmd cmd) const;
  // The instance's process group runs, with `root_pid` its root process. The
  // state becomes "running" and the Started hook is told; when a stop was
  // requested before the group existed, the group is asked to stop now.
  Error Attach(const std::string& id, std::shared_ptr<ProcessGroup> group, int root_pid);
  // The instance has ended ("failed" with `err`'s text, else "exited");
  // `exit_unknown` when the end of its processes cannot be confirmed.
  Error End(const std::string& id, Error err, bool exit_unknown);

  // Test seams.
  const std::string& epoch() const { return epoch_; }
  std::size_t RetainedOperations() const;

 private:
  struct Record;
  struct OperationKey {
    std::uint64_t app;
    std::string id;
    auto operator<=>(const OperationKey&) const = default;
  };
  struct AccountKey {
    std::uint64_t app;
    std::uint64_t user;
    auto operator<=>(const AccountKey&) const = default;
  };

  // A reader-writer lock that any thread may release (a hold may be released
  // on another thread than the one that took it).
  class SharedGate {
   public:
    void LockShared();
    void UnlockShared();
    // The writer's side, for a change of an instance's account binding.
    void Lock();
    void Unlock();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t readers_ = 0;
    bool writer_ = false;
  };

  std::shared_ptr<Record> BeginStop(const std::string& id, Error* err);
  std::shared_ptr<core::tasks::State> RequestStop(const std::shared_ptr<Record>& rec);
  Error WaitStop(const Context& ctx, const std::shared_ptr<Record>& rec,
                 const std::shared_ptr<core::tasks::State>& signal);
  void Prune();  // under mu_
  void Notify(const Snapshot& snap);

  core::clock::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::mutex transition_;
  mutable SharedGate binding_;
  std::map<std::string, std::shared_ptr<Record>> records_;      // guarded by mu_
  std::map<OperationKey, std::shared_ptr<Record>> operations_;  // guarded by mu_
  std::set<OperationKey> cancelled_;                            // guarded by mu_
  std::map<AccountKey, std::string> occupied_;                  // guarded by mu_
  bool closing_ = false;                                        // guarded by mu_
  const std::string epoch_;
  std::uint64_t revision_ = 0;  // guarded by mu_
  Hooks hooks_;
};

}  // namespace lumora::records::game_instances
