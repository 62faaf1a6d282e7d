/*
 * Keeps the table of game instances and moves each record from admission to its end. Admit adds a
 * record under a fresh UUID, Attach gives it a process group, and End marks it terminal and wakes
 * its waiters; a stop runs through BeginStop, RequestStop and WaitStop in that order. A change of
 * a record takes transition_ and then mu_, raises revision_, copies the snapshot, drops mu_ and
 * calls Changed with transition_ still held. Records are shared pointers, so a waiter or the
 * operation index can still read one that pruning has removed.
 */
#include "records/game_instances/game_instances.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/randx/randx.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/state.h"

namespace lumora::records::game_instances {

namespace tasks = core::tasks;

InstanceLimitError::InstanceLimitError(std::uint32_t limit)
    : errors::ErrorInfo(fmt::format("game instance limit reached ({})", limit)), limit_(limit) {}

Error NewInstanceLimitError(std::uint32_t limit) {
  return Error(std::make_shared<const InstanceLimitError>(limit));
}

// A moved-from std::function may still hold its target, so the source is emptied by hand;
// otherwise both holds could release the same reader.
BindingHold::BindingHold(BindingHold&& other) noexcept : release_(std::move(other.release_)) {
  other.release_ = nullptr;
}

BindingHold& BindingHold::operator=(BindingHold&& other) noexcept {
  if (this != &other) {
    Release();
    release_ = std::move(other.release_);
    other.release_ = nullptr;
  }
  return *this;
}

void BindingHold::Release() {
  if (!release_) return;
  // The callback is taken out and the member cleared before the call, so a second Release, even
  // from inside the callback, finds nothing to run.
  auto release = std::move(release_);
  release_ = nullptr;
  release();
}

struct Manager::Record {
  Request request;
  Snapshot snapshot;
  std::shared_ptr<ProcessGroup> group;  // none until the process group exists
  context::CancelFunc cancel;           // cancels the instance's start
  std::shared_ptr<tasks::State> done = std::make_shared<tasks::State>();
  std::shared_ptr<tasks::State> started = std::make_shared<tasks::State>();
  Error startErr;
  std::shared_ptr<tasks::State> stopAttempt;  // the stop request in progress, if any
  Error stopErr;                              // of the last stop request
  // Set by BeginStop and not cleared again, so a later Attach keeps the stopping state and passes
  // the stop on to the new group.
  bool stopRequested = false;
  bool terminal = false;
  bool processExited = false;
  bool exitUnknown = false;
  ReleaseFunc afterExit;
};

void Manager::SharedGate::LockShared() {
  std::unique_lock lock(mu_);
  // New readers wait as soon as a writer has announced itself. A thread that already has a hold
  // must therefore not take a second one: with a writer waiting, each would wait for the other.
  cv_.wait(lock, [&] { return !writer_; });
  ++readers_;
}

void Manager::SharedGate::UnlockShared() {
  std::lock_guard lock(mu_);
  // A surplus unlock at zero leaves the count alone; the unsigned value would otherwise wrap and
  // keep a writer waiting.
  if (readers_ > 0) --readers_;
  cv_.notify_all();
}

void Manager::SharedGate::Lock() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !writer_; });
  // Claiming the flag before waiting for the count keeps new readers from starving the writer.
  // With two readers inside, a third now waits, the count goes 2, 1, 0, and the writer proceeds.
  writer_ = true;
  cv_.wait(lock, [&] { return readers_ == 0; });
}

void Manager::SharedGate::Unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  cv_.notify_all();
}

// A given clock is kept by reference and must outlive the manager. The random epoch tells managers
// apart, since each one counts its revisions from 0.
Manager::Manager(Hooks hooks, core::clock::Clock* clock)
    : clock_(clock ? *clock : core::clock::Real()),
      epoch_(core::randx::UUID()),
      hooks_(std::move(hooks)) {}

Manager::~Manager() = default;

// Callers hold transition_ but have dropped mu_, so the hook can query the table without deadlock.
void Manager::Notify(const Snapshot& snap) {
  if (hooks_.Changed) hooks_.Changed(snap);
}

// First step of a stop: marks the record and ends its start context. A null return with *err
// untouched means the instance had already ended, which Stop takes as success.
std::shared_ptr<Manager::Record> Manager::BeginStop(const std::string& id, Error* err) {
  std::shared_ptr<Record> rec;
  context::CancelFunc cancel;
  {
    std::lock_guard transition(transition_);
    std::unique_lock lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) {
      *err = ErrNotFound;
      return nullptr;
    }
    rec = it->second;
    if (rec->terminal) return nullptr;
    rec->stopRequested = true;
    rec->snapshot.State = kStopping;
    rec->snapshot.Error.clear();
    ++revision_;
    Snapshot copy = rec->snapshot;
    cancel = rec->cancel;
    lock.unlock();
    Notify(copy);
  }
  // Ending the start's context runs the start path's callbacks on this
  // thread: never under a lock of the table.
  if (cancel) cancel();
  return rec;
}

// Second step: asks the group to stop with no lock held. Overlapping calls share one attempt, as
// the later caller gets the first one's signal. Null comes back when no attempt is in progress and
// the instance has ended or has no group yet; WaitStop then skips the signal.
std::shared_ptr<tasks::State> Manager::RequestStop(const std::shared_ptr<Record>& rec) {
  std::shared_ptr<tasks::State> signal;
  std::shared_ptr<ProcessGroup> group;
  {
    std::unique_lock lock(mu_);
    if (rec->terminal || !rec->group || rec->stopAttempt) return rec->stopAttempt;
    signal = std::make_shared<tasks::State>();
    rec->stopAttempt = signal;
    rec->stopErr = nullptr;
    group = rec->group;
  }
  Error result = platform::process_group::RequestStop(*group);
  std::lock_guard transition(transition_);
  std::unique_lock lock(mu_);
  // The result is stored before the signal closes, both under mu_, so a woken waiter does not read
  // stopErr too early.
  rec->stopErr = result;
  if (result && !rec->terminal) {
    rec->snapshot.State = kStopFailed;
    rec->snapshot.Error = result.message();
  }
  signal->Close();
  rec->stopAttempt = nullptr;
  if (result) {
    ++revision_;
    Snapshot copy = rec->snapshot;
    lock.unlock();
    Notify(copy);
  }
  return signal;
}

Error Manager::WaitStop(const Context& ctx, const std::shared_ptr<Record>& rec,
                        const std::shared_ptr<tasks::State>& signal) {
  // The request must be answered before stopErr is read. A context that ends gives up only the
  // wait; the stop itself goes on.
  if (signal && !signal->Done().Wait(ctx)) return ctx.Err();
  Error stop_err;
  bool terminal = false;
  std::shared_ptr<tasks::State> done;
  {
    std::shared_lock lock(mu_);
    stop_err = rec->stopErr;
    terminal = rec->terminal;
    done = rec->done;
  }
  // The end outranks a failed request: if the instance ended although the request returned an
  // error, the stop succeeds.
  if (!terminal) {
    if (stop_err) return stop_err;
    if (!done->Done().Wait(ctx)) return ctx.Err();
  }
  return nullptr;
}

Error Manager::Stop(const Context& ctx, const std::string& id) {
  Error err;
  std::shared_ptr<Record> rec = BeginStop(id, &err);
  if (err) return err;
  if (!rec) return nullptr;
  std::shared_ptr<tasks::State> signal = RequestStop(rec);
  return WaitStop(ctx, rec, signal);
}

Error Manager::StopAll(const Context& ctx, std::uint64_t app_id) {
  std::vector<Error> errs;
  std::vector<std::pair<std::shared_ptr<Record>, std::shared_ptr<tasks::State>>> pending;
  for (const Snapshot& snap : Read(app_id, false).instances) {
    Error err;
    std::shared_ptr<Record> rec = BeginStop(snap.ID, &err);
    if (err) errs.push_back(err);
    if (rec) pending.emplace_back(rec, RequestStop(rec));
  }
  for (const auto& [rec, signal] : pending) {
    if (Error err = WaitStop(ctx, rec, signal)) errs.push_back(err);
  }
  return errors::Join(std::move(errs));
}

Error Manager::Shutdown(const Context& ctx) {
  {
    std::unique_lock lock(mu_);
    // Set before StopAll lists the instances, so none can be admitted after the list is taken;
    // Admit tests the flag under the same lock. After a success it stays set.
    closing_ = true;
  }
  Error err = StopAll(ctx, 0);
  if (err) {
    std::unique_lock lock(mu_);
    closing_ = false;
  }
  return err;
}

// Removes ended records from records_ only. operations_ keeps its pointer, so the operation id
// stays used and still counts towards the cap. A record that ended exactly 600 seconds ago stays;
// a longer age removes it.
void Manager::Prune() {
  const WallTime now = clock_.WallNow();
  for (auto it = records_.begin(); it != records_.end();) {
    const Record& rec = *it->second;
    if (rec.terminal && now - rec.snapshot.EndedAt > kEndedRetention) {
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
}

std::pair<Snapshot, Error> Manager::CancelOperation(const Context& ctx, std::uint64_t app_id,
                                                    const std::string& operation_id) {
  if (app_id == 0 || operation_id.empty() || operation_id.size() > kMaxOperationIDBytes) {
    return {Snapshot{}, ErrInvalidOperation};
  }
  std::shared_ptr<Record> rec;
  bool ended = false;
  std::string id;
  {
    std::lock_guard transition(transition_);
    std::unique_lock lock(mu_);
    Prune();
    OperationKey key{app_id, operation_id};
    if (auto it = operations_.find(key); it != operations_.end()) rec = it->second;
    // Cancelling the same unseen operation twice succeeds, because the cap is tested only for a
    // new entry. With 65000 started and 536 cancelled operations the sum is 65536, so a new one is
    // refused.
    if (!rec && !cancelled_.count(key)) {
      if (operations_.size() + cancelled_.size() >= kMaxRetainedOperations) {
        return {Snapshot{}, ErrTooManyOperations};
      }
      cancelled_.insert(std::move(key));
    }
    if (rec) {
      ended = rec->terminal;
      id = rec->snapshot.ID;
    }
  }
  if (!rec) return {Snapshot{}, nullptr};
  if (ended) {
    std::shared_lock lock(mu_);
    return {rec->snapshot, nullptr};
  }
  // No lock is held here, since Stop takes transition_ and mu_ itself and may wait long. The
  // record pointer keeps the snapshot readable even if the record is pruned meanwhile.
  Error err = Stop(ctx, id);
  std::shared_lock lock(mu_);
  return {rec->snapshot, err};
}

Manager::ReadResult Manager::Read(std::uint64_t app_id, bool include_ended) const {
  ReadResult out;
  out.epoch = epoch_;
  std::shared_lock lock(mu_);
  // Revision and list are read under one lock, so they describe the same moment.
  out.revision = revision_;
  for (const auto& [id, rec] : records_) {  // the map keeps IDs in byte order
    if (app_id != 0 && rec->snapshot.AppID != app_id) continue;
    if (!include_ended && rec->terminal) continue;
    out.instances.push_back(rec->snapshot);
  }
  return out;
}

Result<std::vector<Snapshot>> Manager::RunningSnapshots() const {
  std::shared_lock lock(mu_);
  std::vector<Snapshot> out;
  for (const auto& [id, rec] : records_) {
    // One unconfirmed end fails the whole answer for as long as that record stays in the table.
    if (rec->exitUnknown) return Fail(ErrCannotConfirm);
    if (rec->group && !rec->terminal && !rec->processExited) out.push_back(rec->snapshot);
  }
  return out;
}

bool Manager::HasUser(std::uint64_t user_id) const {
  std::shared_lock lock(mu_);
  return std::any_of(records_.begin(), records_.end(), [&](const auto& entry) {
    const Record& rec = *entry.second;
    return !rec.terminal &&
           (rec.request.BoundUserID == user_id || rec.request.LaunchCheckUserID == user_id);
  });
}

bool Manager::HasApp(std::uint64_t app_id) const {
  std::shared_lock lock(mu_);
  return std::any_of(records_.begin(), records_.end(), [&](const auto& entry) {
    return !entry.second->terminal && entry.second->request.AppID == app_id;
  });
}

std::map<std::string, std::shared_ptr<ProcessGroup>> Manager::Groups() const {
  std::map<std::string, std::shared_ptr<ProcessGroup>> out;
  std::shared_lock lock(mu_);
  for (const auto& [id, rec] : records_) {
    if (!rec->terminal && rec->group) out.emplace(id, rec->group);
  }
  return out;
}

std::pair<Snapshot, bool> Manager::BindingForProcess(int pid) const {
  if (pid <= 0) return {Snapshot{}, false};
  binding_.LockShared();
  core::scopex::ScopeExit unlock{[this] { binding_.UnlockShared(); }};
  std::vector<std::pair<std::shared_ptr<Record>, std::shared_ptr<ProcessGroup>>> candidates;
  {
    // Groups are collected first so that HasProcess runs without mu_ and a slow check does not
    // hold up changes.
    std::shared_lock lock(mu_);
    for (const auto& [id, rec] : records_) {
      if (!rec->terminal && rec->group) candidates.emplace_back(rec, rec->group);
    }
  }
  for (const auto& [rec, group] : candidates) {
    Result<bool> has = group->HasProcess(pid);
    if (has.has_value() && *has) {
      std::shared_lock lock(mu_);
      return {rec->snapshot, true};
    }
  }
  return {Snapshot{}, false};
}

Result<std::pair<BindingHold, Snapshot>> Manager::HoldBinding(const std::string& id) const {
  binding_.LockShared();
  Snapshot copy;
  {
    std::shared_lock lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end() || it->second->terminal || !it->second->group) {
      // The gate is given back by hand because no BindingHold exists yet to do it.
      lock.unlock();
      binding_.UnlockShared();
      return Fail(ErrNotFound);
    }
    copy = it->second->snapshot;
  }
  // The callback keeps a bare pointer to the gate, so the manager must outlive the holds it gives
  // out.
  SharedGate* gate = &binding_;
  return std::pair<BindingHold, Snapshot>(BindingHold([gate] { gate->UnlockShared(); }),
                                          std::move(copy));
}

Error Manager::WithBinding(const std::string& id,
                           const std::function<Error(const Snapshot&)>& fn) const {
  auto held = HoldBinding(id);
  if (!held) return held.error();
  Error err = fn(held->second);
  held->first.Release();
  return err;
}

std::size_t Manager::RetainedOperations() const {
  std::shared_lock lock(mu_);
  return operations_.size() + cancelled_.size();
}

// Runs the guard before locking, decides under the locks, then stores the guard's release in the
// record or calls it on refusal. After a success the start path must finish with End, which frees
// the account and runs that release.
Result<Admission> Manager::Admit(const Context& ctx, Request request, std::string client_id,
                                 std::uint64_t sdk_app_id) {
  if (request.OperationID.size() > kMaxOperationIDBytes) return Fail(ErrInvalidOperation);
  {
    std::shared_lock lock(mu_);
    // This early test spares the guard; the flag is tested again below because a shutdown may
    // begin while the guard runs.
    if (closing_) return Fail(ErrShuttingDown);
  }
  ReleaseFunc release;
  if (hooks_.Guard) {
    auto [taken, err] = hooks_.Guard(ctx, request);
    if (err) {
      if (taken) taken();
      return Fail(err);
    }
    release = std::move(taken);
  } else if (request.Validate) {
    if (Error err = request.Validate()) return Fail(err);
  }

  Error refused;
  Snapshot copy;
  Context start;
  {
    std::lock_guard transition(transition_);
    std::unique_lock lock(mu_);
    const OperationKey key{request.AppID, request.OperationID};
    const bool has_operation = !request.OperationID.empty();
    std::uint32_t live = 0;
    for (const auto& [id, rec] : records_) {
      if (!rec->terminal && rec->request.AppID == request.AppID) ++live;
    }
    if (closing_) {
      refused = ErrShuttingDown;
    } else if (has_operation && cancelled_.count(key)) {
      refused = ErrOperationCancelled;
    } else if (has_operation && operations_.count(key)) {
      refused = ErrOperationInUse;
    } else if (has_operation && operations_.size() + cancelled_.size() >= kMaxRetainedOperations) {
      refused = ErrTooManyOperations;
    } else if (live > 0 && !request.Policy.Multiple) {
      refused = ErrSingleInstance;
    } else if (request.MaxInstances > 0 && live >= request.MaxInstances) {
      // The count leaves out the new instance: with a limit of 3, two live ones let it in and
      // three refuse it.
      refused = NewInstanceLimitError(request.MaxInstances);
    } else if (request.BoundUserID != 0 &&
               occupied_.count(AccountKey{request.AppID, request.BoundUserID})) {
      refused = ErrOccupied;
    }
    if (!refused) {
      auto rec = std::make_shared<Record>();
      std::string id;
      do {
        id = core::randx::UUID();
      } while (records_.count(id));
      Snapshot& snap = rec->snapshot;
      snap.ID = id;
      snap.AppID = request.AppID;
      snap.ClientID = std::move(client_id);
      snap.SDKAppID = sdk_app_id;
      snap.BoundUserID = request.BoundUserID;
      snap.LaunchCheckUserID = request.LaunchCheckUserID;
      snap.Anonymous = request.Anonymous;
      snap.State = kStarting;
      snap.StartedAt = clock_.WallNow();
      snap.OperationID = request.OperationID;
      snap.Deadline = request.Deadline;
      snap.CloseOnAccountSwitch = request.Policy.CloseOnAccountSwitch;
      // Built on the background context, not on ctx, so the start can outlive the call that
      // admitted it.
      auto [start_ctx, cancel] = context::WithCancel(Context::Background());
      start = start_ctx;
      rec->cancel = std::move(cancel);
      rec->afterExit = std::move(release);
      release = nullptr;
      if (has_operation) operations_.emplace(key, rec);
      if (request.BoundUserID != 0) {
        occupied_.emplace(AccountKey{request.AppID, request.BoundUserID}, id);
      }
      rec->request = std::move(request);
      records_.emplace(id, rec);
      ++revision_;
      copy = snap;
      lock.unlock();
      Notify(copy);
    }
  }
  if (refused) {
    // Runs after both locks are dropped, so the guard's callback cannot hold up the table.
    if (release) release();
    return Fail(refused);
  }
  return Admission{std::move(copy), std::move(start)};
}

Result<std::unique_ptr<ProcessGroup>> Manager::NewGroup(platform::execx::Cmd cmd) const {
  if (hooks_.NewGroup) return hooks_.NewGroup(std::move(cmd));
  return platform::process_group::New(std::move(cmd));
}

Error Manager::Attach(const std::string& id, std::shared_ptr<ProcessGroup> group, int root_pid) {
  if (!group) return errors::New("game instance process group is missing");
  std::shared_ptr<Record> rec;
  Snapshot copy;
  bool stop_pending = false;
  {
    std::lock_guard transition(transition_);
    std::unique_lock lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end() || it->second->terminal) return ErrNotFound;
    rec = it->second;
    if (rec->group) return errors::New("game instance already has a process group");
    rec->group = group;
    rec->snapshot.RootPID = root_pid;
    stop_pending = rec->stopRequested;
    if (!stop_pending) rec->snapshot.State = kRunning;
    rec->started->Close();
    ++revision_;
    copy = rec->snapshot;
    lock.unlock();
    Notify(copy);
  }
  // Told before the pending stop below is passed on, with both locks already dropped.
  if (hooks_.Started) hooks_.Started(copy, *group);
  // A stop that came before the group existed takes effect now; its waiters
  // wait for the end.
  if (stop_pending) RequestStop(rec);
  return nullptr;
}

// Takes effect once per instance: a second call returns null and keeps the first outcome.
Error Manager::End(const std::string& id, Error err, bool exit_unknown) {
  Snapshot copy;
  ReleaseFunc after;
  context::CancelFunc cancel;
  {
    std::lock_guard transition(transition_);
    std::unique_lock lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return ErrNotFound;
    Record& rec = *it->second;
    if (rec.terminal) return nullptr;
    rec.terminal = true;
    rec.processExited = !exit_unknown;
    rec.exitUnknown = exit_unknown;
    rec.snapshot.EndedAt = clock_.WallNow();
    rec.snapshot.State = err ? kFailed : kExited;
    if (err) rec.snapshot.Error = err.message();
    if (!rec.started->Done().Fired()) {
      rec.startErr = err;
      rec.started->Close();
    }
    auto occ = occupied_.find(AccountKey{rec.request.AppID, rec.request.BoundUserID});
    // The entry goes only if it names this instance. Admit enters no account 0, so the lookup
    // finds nothing for an unbound instance.
    if (occ != occupied_.end() && occ->second == id) occupied_.erase(occ);
    ++revision_;
    copy = rec.snapshot;
    after = std::move(rec.afterExit);
    rec.afterExit = nullptr;
    cancel = rec.cancel;
    // Closed with the final snapshot in place, so woken waiters can read the outcome. They may
    // return before the hooks and the release below have run.
    rec.done->Close();
    lock.unlock();
    Notify(copy);
  }
  if (cancel) cancel();
  if (hooks_.Exiting) hooks_.Exiting(copy);
  // Comes last, so what the guard took is still held while the Exiting hook runs.
  if (after) after();
  return nullptr;
}

}  // namespace lumora::records::game_instances
