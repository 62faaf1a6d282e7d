/*
 * Drives the game instance manager through admission, attach, binding, stop and end, and checks
 * the snapshots, errors and hook calls that come back. Two sorts of process group stand behind the
 * instances: fakes that run nothing, where the test itself reports the end, and real shell
 * children, where a watcher thread reports it once the group's Wait returns. The usual order is
 * Admit, Attach, then End. A stop that was accepted stays pending until End arrives, so these
 * tests end the instance from a thread other than the stopping one, or pass a context that has
 * already ended.
 */
#include "records/game_instances/game_instances.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock/clock.h"
#include "platform/execx/command.h"
#include "platform/procx/procx.h"

namespace lumora::records::game_instances {
namespace {

using namespace std::chrono_literals;

// The changes the Changed hook saw, in order.
class ChangeLog {
 public:
  // Takes the snapshot by reference but stores a copy, so each entry keeps the state the instance
  // had at that change.
  void Add(const Snapshot& snap) {
    std::lock_guard lock(mu_);
    changes_.push_back(snap);
  }
  // Filters by instance ID and keeps the order of arrival, so one log can serve several instances.
  // The result is a copy made under the lock, and the caller can compare it while further changes
  // come in.
  std::vector<std::string> States(const std::string& id) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Snapshot& s : changes_) {
      if (s.ID == id) out.push_back(s.State);
    }
    return out;
  }

 private:
  // Lets a change reported on a watcher thread be stored while the test thread reads. It is
  // mutable because States is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<Snapshot> changes_;
};

// A process group that only records what it is asked; its stop requests
// succeed (or fail with `fail`), and nothing runs.
class FakeGroup final : public ProcessGroup, public platform::process_group::StoppableGroup {
 public:
  explicit FakeGroup(Error fail = nullptr) : fail_(std::move(fail)) {}
  std::uintptr_t Handle() override { return 0; }
  // With no member set this compares against -1, which no real process has as its pid, so the
  // group claims no process.
  Result<bool> HasProcess(int pid) override { return pid == member_; }
  void SetEventCallback(platform::process_group::EventCallback) override {}
  Error Start() override { return nullptr; }
  Error Stop() override { return nullptr; }
  Error Wait() override { return nullptr; }
  // Counts before it calls the callback, so a test woken by that callback already sees the request
  // in requests(). The callback runs on whichever thread asked for the stop.
  Error RequestStop() override {
    requests_.fetch_add(1);
    if (on_request_) on_request_();
    return fail_;
  }
  int requests() const { return requests_.load(); }
  void set_member(int pid) { member_ = pid; }
  // The function is stored without a lock, so set it before the group is attached and a stop can
  // reach it.
  void set_on_request(std::function<void()> fn) { on_request_ = std::move(fn); }

 private:
  // Returned for each stop request. Null means the request was accepted; it does not end the
  // instance.
  Error fail_;
  int member_ = -1;
  // Atomic because a stop may be requested on another thread, as StopAll is below, while the test
  // thread reads the count.
  std::atomic<int> requests_{0};
  std::function<void()> on_request_;
};

// A group without a non-waiting stop.
class PlainGroup final : public ProcessGroup {
 public:
  std::uintptr_t Handle() override { return 0; }
  Result<bool> HasProcess(int) override { return false; }
  void SetEventCallback(platform::process_group::EventCallback) override {}
  Error Start() override { return nullptr; }
  Error Stop() override { return nullptr; }
  Error Wait() override { return nullptr; }
};

// Sets both user fields to the same id, with 0 for a start that is bound to no account. Multiple
// is on, so several starts of one game are admitted unless a test sets a limit or turns it off.
Request MakeRequest(std::uint64_t app, std::string op = {}, std::uint64_t user = 0) {
  Request req;
  req.AppID = app;
  req.OperationID = std::move(op);
  req.BoundUserID = user;
  req.LaunchCheckUserID = user;
  req.Policy.Multiple = true;
  return req;
}

// The start path for tests: admits a request, starts a real child in its own
// process group, attaches it, and reports the instance's end once the group
// is empty (on a thread of its own, as a start path would watch it).
class RealLaunch {
 public:
  // A refused admission leaves the id empty and no group, so the destructor then has nothing to
  // stop. The checks use EXPECT because the ASSERT macros return from the function and cannot be
  // used in a constructor.
  RealLaunch(Manager& mgr, Request req, const std::string& script = "exec sleep 300") : mgr_(mgr) {
    auto admitted = mgr.Admit(Context::Background(), std::move(req));
    EXPECT_TRUE(admitted.has_value()) << (admitted ? "" : admitted.error().message());
    if (!admitted) return;
    id_ = admitted->snapshot.ID;
    start_ = admitted->start;
    Start(script);
  }
  // Admitted already (for a cancel that comes before the group exists).
  RealLaunch(Manager& mgr, std::string id, Context start)
      : mgr_(mgr), id_(std::move(id)), start_(std::move(start)) {}

  // Returns void so that ASSERT can leave it early. A failed step before the last leaves the
  // watcher unstarted but may leave group_ set, and the destructor then still stops that group.
  void Start(const std::string& script) {
    auto group = mgr_.NewGroup(platform::execx::Command("/bin/sh", {"-c", script}));
    ASSERT_TRUE(group.has_value());
    group_ = std::move(*group);
    ASSERT_FALSE(group_->Start());
    // Attach wants the pid of the root process, so the leader has to be found after the group has
    // started and before it is attached.
    root_ = FindLeader();
    ASSERT_GT(root_, 0);
    ASSERT_FALSE(mgr_.Attach(id_, group_, root_));
    // Started last, so End cannot be reported for an instance that has not been attached yet. The
    // thread uses this object, which must therefore stay in place until the thread is joined.
    watcher_ = std::thread([this] {
      Error err = group_->Wait();
      (void)mgr_.End(id_, err, false);
    });
  }

  // Stops the group before joining. The watcher sits in Wait until the group is empty, so joining
  // first would block for as long as the child sleeps, 300 seconds with the default script.
  ~RealLaunch() {
    if (group_) (void)group_->Stop();
    if (watcher_.joinable()) watcher_.join();
  }

  const std::string& id() const { return id_; }
  int root() const { return root_; }
  const Context& start() const { return start_; }
  ProcessGroup& group() { return *group_; }
  // Blocks until the group has emptied and End has returned, so call it after a stop. A second
  // call, or the destructor's own join, finds nothing joinable and does nothing.
  void JoinWatcher() {
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  // The leader of the new group: a child of this process that leads its own
  // group and that the group holds.
  int FindLeader() {
    // A failed listing gives 0, the same as no match, and Start's check that the pid is above 0
    // catches both.
    auto all = platform::procx::List();
    if (!all) return 0;
    for (const auto& p : *all) {
      // Parent and group leadership alone do not settle it: with two launches alive, both leaders
      // are children of this process. Asking the group itself tells them apart.
      if (p.PPID != getpid() || getpgid(p.PID) != p.PID) continue;
      auto has = group_->HasProcess(p.PID);
      if (has && *has) return p.PID;
    }
    return 0;
  }

  // A plain reference that the watcher thread uses as well, so the manager has to be declared
  // before the launch and outlive it.
  Manager& mgr_;
  std::string id_;
  Context start_;
  std::shared_ptr<ProcessGroup> group_;
  int root_ = 0;
  std::thread watcher_;
};

// The hook keeps a reference to the log, so the log must outlive the manager that holds the hooks.
// The tests declare it first for that reason.
Hooks LoggingHooks(ChangeLog& log) {
  Hooks hooks;
  hooks.Changed = [&log](const Snapshot& s) { log.Add(s); };
  return hooks;
}

// Bounds a wait, so a stop that never completes fails its test with an error after 20 seconds
// instead of hanging the run. Only the context is kept; the cancel function is dropped.
Context Limit(std::chrono::seconds s = 20s) { return context::WithTimeout(Context(), s).first; }

TEST(GameInstancesTest, EmptyTableAnswersEmpty) {
  Manager mgr(Hooks{});
  auto read = mgr.Read(0, true);
  EXPECT_EQ(read.epoch.size(), 36u);
  EXPECT_EQ(read.epoch, mgr.epoch());
  EXPECT_EQ(read.revision, 0u);
  EXPECT_TRUE(read.instances.empty());
  EXPECT_FALSE(mgr.HasApp(1));
  EXPECT_FALSE(mgr.HasUser(1));
  EXPECT_TRUE(mgr.Groups().empty());
  auto running = mgr.RunningSnapshots();
  ASSERT_TRUE(running.has_value());
  EXPECT_TRUE(running->empty());

  Error err = mgr.Stop(Context(), "nope");
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrNotFound));
  EXPECT_EQ(err.message(), "game instance not found");
  // App id 0 selects every game, here as in Read. With no instance to stop, StopAll and Shutdown
  // succeed at once, even though the context has no deadline.
  EXPECT_FALSE(mgr.StopAll(Context(), 0));
  EXPECT_FALSE(mgr.Shutdown(Context()));

  // An operation no instance carries is still accepted, even after the shutdown above. The
  // snapshot comes back empty, and the pair of game and operation is retained.
  auto [snap, cancel_err] = mgr.CancelOperation(Context(), 5, "op");
  EXPECT_FALSE(cancel_err);
  EXPECT_TRUE(snap.ID.empty());
  EXPECT_EQ(mgr.RetainedOperations(), 1u);
  // The same operation again succeeds and is not counted twice.
  auto [snap2, again] = mgr.CancelOperation(Context(), 5, "op");
  EXPECT_FALSE(again);
  EXPECT_EQ(mgr.RetainedOperations(), 1u);
  // A second manager has an epoch of its own.
  EXPECT_NE(Manager(Hooks{}).epoch(), mgr.epoch());
}

// Pins the accepted range of an operation id: 128 characters pass and 129 do not, while an empty
// id or game 0 is refused. Refused cancels are not retained, so the count stays at the 1 left by
// the first call.
TEST(GameInstancesTest, OperationIdsAreChecked) {
  Manager mgr(Hooks{});
  EXPECT_FALSE(mgr.CancelOperation(Context(), 1, std::string(128, 'a')).second);
  for (auto [app, op] : std::vector<std::pair<std::uint64_t, std::string>>{
           {1, std::string(129, 'a')}, {0, "op"}, {1, ""}}) {
    auto [snap, err] = mgr.CancelOperation(Context(), app, op);
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrInvalidOperation));
    EXPECT_EQ(err.message(), "invalid instance operation");
    EXPECT_TRUE(snap.ID.empty());
  }
  EXPECT_EQ(mgr.RetainedOperations(), 1u);
  // A start with an over-long operation id is refused too.
  auto admitted = mgr.Admit(Context(), MakeRequest(1, std::string(129, 'b')));
  ASSERT_FALSE(admitted.has_value());
  EXPECT_TRUE(errors::Is(admitted.error(), ErrInvalidOperation));
}

TEST(GameInstancesTest, RetainedOperationsAreBounded) {
  Manager mgr(Hooks{});
  // Fills the table with the ids "0", "1", "2" and so on, which is why "7" is known further down.
  // The count must come out unchanged after both the refused new pair and the repeated old one.
  for (std::size_t i = 0; i < kMaxRetainedOperations; ++i) {
    ASSERT_FALSE(mgr.CancelOperation(Context(), 1, std::to_string(i)).second);
  }
  auto [snap, err] = mgr.CancelOperation(Context(), 1, "one more");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "too many retained cancelled instance operations");
  // A pair kept already is still accepted.
  EXPECT_FALSE(mgr.CancelOperation(Context(), 1, "7").second);
  EXPECT_EQ(mgr.RetainedOperations(), kMaxRetainedOperations);
}

TEST(GameInstancesTest, ListBindAndStopARealChild) {
  ChangeLog log;
  std::atomic<int> exiting{0};
  Hooks hooks = LoggingHooks(log);
  hooks.Exiting = [&](const Snapshot&) { exiting.fetch_add(1); };
  std::atomic<int> started{0};
  // Attach calls this before it returns, so the count can be checked as soon as the launch has
  // been constructed.
  hooks.Started = [&](const Snapshot& s, ProcessGroup&) {
    EXPECT_EQ(s.State, kRunning);
    started.fetch_add(1);
  };
  Manager mgr(std::move(hooks));
  RealLaunch game(mgr, MakeRequest(100, "launch-1", 7));
  ASSERT_FALSE(game.id().empty());
  EXPECT_EQ(started.load(), 1);

  // The flag chooses whether ended instances are listed as well. With false the result holds live
  // ones only, which is why the same instance later disappears from one read and shows up in the
  // other.
  auto read = mgr.Read(100, false);
  ASSERT_EQ(read.instances.size(), 1u);
  const Snapshot& snap = read.instances[0];
  EXPECT_EQ(snap.ID, game.id());
  EXPECT_EQ(snap.State, kRunning);
  EXPECT_EQ(snap.RootPID, game.root());
  EXPECT_EQ(snap.OperationID, "launch-1");
  EXPECT_EQ(snap.BoundUserID, 7u);
  EXPECT_TRUE(mgr.Read(200, false).instances.empty());
  EXPECT_TRUE(mgr.HasApp(100));
  EXPECT_FALSE(mgr.HasApp(200));
  EXPECT_TRUE(mgr.HasUser(7));
  EXPECT_FALSE(mgr.HasUser(8));
  EXPECT_EQ(mgr.Groups().count(game.id()), 1u);
  auto running = mgr.RunningSnapshots();
  ASSERT_TRUE(running.has_value());
  ASSERT_EQ(running->size(), 1u);

  // Binding: the game's root process belongs to the instance, this one not.
  auto [bound, found] = mgr.BindingForProcess(game.root());
  EXPECT_TRUE(found);
  EXPECT_EQ(bound.ID, game.id());
  EXPECT_FALSE(mgr.BindingForProcess(getpid()).second);
  // Zero and negative pids name no single process and must give no binding.
  EXPECT_FALSE(mgr.BindingForProcess(0).second);
  EXPECT_FALSE(mgr.BindingForProcess(-3).second);
  // WithBinding hands the instance's snapshot to the callback and returns the callback's error; a
  // null error therefore means both found and accepted.
  std::string seen;
  EXPECT_FALSE(mgr.WithBinding(game.id(), [&](const Snapshot& s) {
    seen = s.ID;
    return Error();
  }));
  EXPECT_EQ(seen, game.id());
  EXPECT_TRUE(
      errors::Is(mgr.WithBinding("other", [](const Snapshot&) { return Error(); }), ErrNotFound));
  {
    // The first member of the result is the release function. The inner scope and the join see to
    // it that the binding is released before the stop further down.
    auto held = mgr.HoldBinding(game.id());
    ASSERT_TRUE(held.has_value());
    // Released on another thread than the one that took it.
    std::thread([h = std::move(held->first)]() mutable { h(); }).join();
  }

  // A second instance of the same account and game is refused.
  auto twice = mgr.Admit(Context(), MakeRequest(100, "launch-2", 7));
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(errors::Is(twice.error(), ErrOccupied));

  // Read before the stop, because the revision has to grow with the changes that the stop brings
  // about.
  const std::uint64_t before = mgr.Read(0, false).revision;
  EXPECT_FALSE(mgr.Stop(Limit(), game.id()));
  game.JoinWatcher();
  // Signal 0 delivers nothing and only tests whether the pid exists.
  EXPECT_EQ(kill(game.root(), 0), -1);  // the child is gone
  EXPECT_EQ(errno, ESRCH);
  EXPECT_GT(mgr.Read(0, false).revision, before);
  EXPECT_TRUE(mgr.Read(0, false).instances.empty());
  auto all = mgr.Read(0, true);
  ASSERT_EQ(all.instances.size(), 1u);
  EXPECT_EQ(all.instances[0].State, kExited);
  EXPECT_NE(all.instances[0].EndedAt, WallTime{});
  EXPECT_EQ(log.States(game.id()),
            (std::vector<std::string>{kStarting, kRunning, kStopping, kExited}));
  EXPECT_EQ(exiting.load(), 1);
  EXPECT_FALSE(mgr.HasApp(100));
  EXPECT_FALSE(mgr.HasUser(7));
  EXPECT_FALSE(mgr.BindingForProcess(game.root()).second);
  // An ended instance cannot be held, although a read that includes ended ones still lists it.
  EXPECT_TRUE(errors::Is(mgr.HoldBinding(game.id()).error(), ErrNotFound));
  // Stopping an ended instance succeeds at once.
  EXPECT_FALSE(mgr.Stop(Context(), game.id()));
  // The account is free again.
  EXPECT_TRUE(mgr.Admit(Context(), MakeRequest(100, "launch-3", 7)).has_value());
}

TEST(GameInstancesTest, CancelOperationStopsALiveInstance) {
  Manager mgr(Hooks{});
  RealLaunch game(mgr, MakeRequest(100, "op-live"));
  // Finds the instance by game and operation id, stops it and waits. The launch's watcher reports
  // the end meanwhile, so the snapshot returned is already the exited one.
  auto [snap, err] = mgr.CancelOperation(Limit(), 100, "op-live");
  EXPECT_FALSE(err);
  EXPECT_EQ(snap.ID, game.id());
  EXPECT_EQ(snap.State, kExited);
  game.JoinWatcher();
  // Cancelling it again gives the ended instance.
  auto [again, again_err] = mgr.CancelOperation(Context(), 100, "op-live");
  EXPECT_FALSE(again_err);
  EXPECT_EQ(again.ID, game.id());
  EXPECT_TRUE(game.start().Done());
}

TEST(GameInstancesTest, CancelledOperationIsNotStarted) {
  Manager mgr(Hooks{});
  // No instance has this operation yet, so the cancel is only remembered. The start that comes
  // later is refused because of it.
  EXPECT_FALSE(mgr.CancelOperation(Context(), 100, "op-early").second);
  auto admitted = mgr.Admit(Context(), MakeRequest(100, "op-early"));
  ASSERT_FALSE(admitted.has_value());
  EXPECT_TRUE(errors::Is(admitted.error(), ErrOperationCancelled));
  // The same id for another game is a different operation.
  EXPECT_TRUE(mgr.Admit(Context(), MakeRequest(101, "op-early")).has_value());
}

TEST(GameInstancesTest, CancelBeforeTheGroupExistsStopsItOnceAttached) {
  ChangeLog log;
  Manager mgr(LoggingHooks(log));
  auto admitted = mgr.Admit(Context(), MakeRequest(100, "op-mid"));
  ASSERT_TRUE(admitted.has_value());
  const std::string id = admitted->snapshot.ID;
  // Runs on a thread of its own because the cancel waits for the instance to end, and this thread
  // still has to attach the group that will be stopped.
  auto cancelled =
      std::async(std::launch::async, [&] { return mgr.CancelOperation(Limit(), 100, "op-mid"); });
  // The cancel ends the start's context first; the start path then attaches
  // its group, which is stopped at once.
  ASSERT_TRUE(admitted->start.WaitFor(20s));
  // Uses the constructor that admits nothing, since the instance exists already and only its group
  // is missing.
  RealLaunch game(mgr, id, admitted->start);
  game.Start("exec sleep 300");
  auto [snap, err] = cancelled.get();
  EXPECT_FALSE(err);
  EXPECT_EQ(snap.ID, id);
  EXPECT_EQ(snap.State, kExited);
  game.JoinWatcher();
  EXPECT_EQ(kill(game.root(), 0), -1);
  auto states = log.States(id);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), kExited);
  // An instance cancelled before it is attached must never be reported as running, not even
  // briefly.
  EXPECT_EQ(std::count(states.begin(), states.end(), kRunning), 0);
}

TEST(GameInstancesTest, StopAllRequestsEveryStopBeforeWaiting) {
  Manager mgr(Hooks{});
  std::vector<std::shared_ptr<FakeGroup>> groups;
  std::vector<std::string> ids;
  std::mutex mu;
  std::condition_variable cv;
  int requested = 0;
  for (int i = 0; i < 3; ++i) {
    auto admitted = mgr.Admit(Context(), MakeRequest(100));
    ASSERT_TRUE(admitted.has_value());
    auto group = std::make_shared<FakeGroup>();
    // Called from inside StopAll's request, so it only counts and wakes the test; it does not end
    // the instance.
    group->set_on_request([&] {
      std::lock_guard lock(mu);
      ++requested;
      cv.notify_all();
    });
    ASSERT_FALSE(mgr.Attach(admitted->snapshot.ID, group, 1000 + i));
    groups.push_back(group);
    ids.push_back(admitted->snapshot.ID);
  }
  auto all = std::async(std::launch::async, [&] { return mgr.StopAll(Limit(), 100); });
  {
    // The predicate also covers requests made before this wait began. Were StopAll to wait for one
    // instance before asking the next, the count would stay at 1 and this would time out, as
    // nothing is ended until after it.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return requested == 3; }));
  }
  // Every request is out while none of the instances has ended.
  for (const Snapshot& s : mgr.Read(100, false).instances) EXPECT_EQ(s.State, kStopping);
  EXPECT_EQ(mgr.Read(100, false).instances.size(), 3u);
  // Ending the instances here is what lets the pending StopAll return.
  for (const auto& id : ids) EXPECT_FALSE(mgr.End(id, nullptr, false));
  EXPECT_FALSE(all.get());
  for (const auto& g : groups) EXPECT_EQ(g->requests(), 1);
}

TEST(GameInstancesTest, RefusedStopIsReportedAndRetried) {
  ChangeLog log;
  Manager mgr(LoggingHooks(log));
  auto admitted = mgr.Admit(Context(), MakeRequest(100));
  ASSERT_TRUE(admitted.has_value());
  const std::string id = admitted->snapshot.ID;
  // PlainGroup does not implement StoppableGroup, so the manager has no way to ask it to stop
  // without waiting.
  ASSERT_FALSE(mgr.Attach(id, std::make_shared<PlainGroup>(), 4242));
  // No deadline is needed: a refused stop returns its error straight away instead of waiting for
  // an end.
  Error err = mgr.Stop(Context(), id);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, platform::process_group::ErrNoRequestStop));
  auto read = mgr.Read(100, false);
  // The instance still counts as live after the refusal, with the cause kept in its Error field.
  ASSERT_EQ(read.instances.size(), 1u);
  EXPECT_EQ(read.instances[0].State, kStopFailed);
  EXPECT_EQ(read.instances[0].Error, "process group does not support non-waiting termination");
  EXPECT_EQ(log.States(id).back(), kStopFailed);
  // A later stop asks again.
  EXPECT_TRUE(errors::Is(mgr.Stop(Context(), id), platform::process_group::ErrNoRequestStop));
  // StopAll and Shutdown report it; a failed shutdown leaves the manager usable.
  Error all = mgr.Shutdown(Context());
  ASSERT_TRUE(all);
  EXPECT_TRUE(errors::Is(all, platform::process_group::ErrNoRequestStop));
  EXPECT_TRUE(mgr.Admit(Context(), MakeRequest(100)).has_value());
}

TEST(GameInstancesTest, JoinedStopErrorsKeepEveryCause) {
  Manager mgr(Hooks{});
  for (int i = 0; i < 2; ++i) {
    auto admitted = mgr.Admit(Context(), MakeRequest(100));
    ASSERT_TRUE(admitted.has_value());
    // Each group refuses with a text of its own, so the joined message shows whether one error
    // replaced the other. The causes are separated by line breaks.
    Error refusal = i == 0 ? errors::New("first refusal") : errors::New("second refusal");
    ASSERT_FALSE(mgr.Attach(admitted->snapshot.ID, std::make_shared<FakeGroup>(refusal), 1));
  }
  Error err = mgr.StopAll(Context(), 0);
  ASSERT_TRUE(err);
  const std::string text = err.message();
  EXPECT_NE(text.find("first refusal"), std::string::npos);
  EXPECT_NE(text.find("second refusal"), std::string::npos);
  EXPECT_NE(text.find('\n'), std::string::npos);
}

TEST(GameInstancesTest, EndedContextLeavesTheStopInForce) {
  Manager mgr(Hooks{});
  auto admitted = mgr.Admit(Context(), MakeRequest(100));
  ASSERT_TRUE(admitted.has_value());
  auto group = std::make_shared<FakeGroup>();
  ASSERT_FALSE(mgr.Attach(admitted->snapshot.ID, group, 1));
  // The context is cancelled before the stop is called. The request still goes out once, because
  // the context limits only the waiting, and the instance stays in the stopping state.
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  Error err = mgr.Stop(ctx, admitted->snapshot.ID);
  EXPECT_TRUE(errors::Is(err, context::ErrCanceled));
  EXPECT_EQ(group->requests(), 1);
  EXPECT_EQ(mgr.Read(100, false).instances.at(0).State, kStopping);
  EXPECT_TRUE(errors::Is(mgr.Shutdown(ctx), context::ErrCanceled));
}

TEST(GameInstancesTest, ShutdownStopsRealChildrenAndRefusesStarts) {
  Manager mgr(Hooks{});
  RealLaunch a(mgr, MakeRequest(100));
  // The second script leaves a background child beside the leader, so its group holds two
  // processes and stopping the leader alone would not empty it.
  RealLaunch b(mgr, MakeRequest(200, "", 9), "sleep 300 & exec sleep 300");
  EXPECT_FALSE(mgr.Shutdown(Limit()));
  a.JoinWatcher();
  b.JoinWatcher();
  // A negative pid addresses the whole process group, so the call fails only when no member is
  // left to signal.
  EXPECT_EQ(kill(-a.root(), 0), -1);
  EXPECT_EQ(kill(-b.root(), 0), -1);
  EXPECT_TRUE(mgr.Read(0, false).instances.empty());
  EXPECT_EQ(mgr.Read(0, true).instances.size(), 2u);
  auto refused = mgr.Admit(Context(), MakeRequest(100));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), ErrShuttingDown));
  EXPECT_EQ(refused.error().message(), "game instance manager is shutting down");
}

TEST(GameInstancesTest, StartPolicyAndGuard) {
  std::atomic<int> taken{0}, released{0};
  Hooks hooks;
  // Hands back a release function even together with an error, so the manager has to call it for
  // refused starts as well. The two counters show whether each take is matched.
  hooks.Guard = [&](const Context&, const Request& req) -> std::pair<ReleaseFunc, Error> {
    taken.fetch_add(1);
    ReleaseFunc release = [&] { released.fetch_add(1); };
    if (req.Validate) {
      if (Error err = req.Validate()) return {release, err};
    }
    return {release, nullptr};
  };
  Manager mgr(std::move(hooks));
  Request single = MakeRequest(100);
  // With Multiple off, the second start of the same game is refused while the first is still live.
  single.Policy.Multiple = false;
  auto first = mgr.Admit(Context(), single);
  ASSERT_TRUE(first.has_value());
  auto second = mgr.Admit(Context(), single);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "game does not allow another instance");

  Request limited = MakeRequest(200);
  limited.MaxInstances = 2;
  ASSERT_TRUE(mgr.Admit(Context(), limited).has_value());
  ASSERT_TRUE(mgr.Admit(Context(), limited).has_value());
  auto third = mgr.Admit(Context(), limited);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), "game instance limit reached (2)");
  // The error carries the limit as a value as well as in its text, so a caller can read the 2
  // without parsing the message.
  auto* limit = errors::As<InstanceLimitError>(third.error());
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->Limit(), 2u);

  Request invalid = MakeRequest(300);
  invalid.Validate = [] { return errors::New("bad launch option"); };
  auto refused = mgr.Admit(Context(), invalid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "bad launch option");

  // Multiple is on and no limit is set, so what refuses the second start is the operation id that
  // a live instance already uses.
  Request reused = MakeRequest(400, "same");
  ASSERT_TRUE(mgr.Admit(Context(), reused).has_value());
  auto dup = mgr.Admit(Context(), reused);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(errors::Is(dup.error(), ErrOperationInUse));

  // Every refusal gave back what the guard took; admitted ones keep it until
  // they end.
  EXPECT_EQ(taken.load(), 8);
  // Eight starts reached the guard. The four refused are the second single one, the third limited
  // one, the invalid one and the duplicate operation; the other four are still live.
  EXPECT_EQ(released.load(), 4);
  // A non-null error makes the end a failure and is kept as its text; in the other tests a null
  // error gives a plain exit.
  EXPECT_FALSE(mgr.End(first->snapshot.ID, errors::New("crashed"), false));
  EXPECT_EQ(released.load(), 5);
  auto ended = mgr.Read(100, true).instances.at(0);
  EXPECT_EQ(ended.State, kFailed);
  EXPECT_EQ(ended.Error, "crashed");
  // Ending twice changes nothing.
  EXPECT_FALSE(mgr.End(first->snapshot.ID, nullptr, false));
  EXPECT_EQ(released.load(), 5);
}

TEST(GameInstancesTest, EndedRecordsArePrunedAfterTenMinutes) {
  core::clock::ManualClock clock;
  // The manager keeps a pointer to the clock, so the clock is declared first and outlives it.
  Manager mgr(Hooks{}, &clock);
  auto admitted = mgr.Admit(Context(), MakeRequest(100, "op"));
  ASSERT_TRUE(admitted.has_value());
  ASSERT_FALSE(mgr.End(admitted->snapshot.ID, nullptr, false));
  // Just short of the limit: at 599 seconds the record outlasts a call that changes the table. The
  // further 2 seconds make 601, and the same call then leaves it gone.
  clock.Advance(599s);
  EXPECT_FALSE(mgr.CancelOperation(Context(), 100, "other").second);
  EXPECT_EQ(mgr.Read(0, true).instances.size(), 1u);
  clock.Advance(2s);
  EXPECT_FALSE(mgr.CancelOperation(Context(), 100, "other").second);
  EXPECT_TRUE(mgr.Read(0, true).instances.empty());
  // Its operation stays known: cancelling it still gives the ended instance.
  auto [snap, err] = mgr.CancelOperation(Context(), 100, "op");
  EXPECT_FALSE(err);
  EXPECT_EQ(snap.ID, admitted->snapshot.ID);
}

TEST(GameInstancesTest, UnknownExitBlocksRunningSnapshots) {
  Manager mgr(Hooks{});
  auto admitted = mgr.Admit(Context(), MakeRequest(100));
  ASSERT_TRUE(admitted.has_value());
  // Without a group the instance is not running yet.
  EXPECT_TRUE(mgr.RunningSnapshots()->empty());
  EXPECT_TRUE(errors::Is(mgr.HoldBinding(admitted->snapshot.ID).error(), ErrNotFound));
  ASSERT_FALSE(mgr.Attach(admitted->snapshot.ID, std::make_shared<FakeGroup>(), 1));
  EXPECT_EQ(mgr.RunningSnapshots()->size(), 1u);
  // The last argument says that the exit could not be confirmed. From then on RunningSnapshots
  // returns an error, since a list without this instance could wrongly suggest that its processes
  // are gone.
  ASSERT_FALSE(mgr.End(admitted->snapshot.ID, nullptr, true));
  auto running = mgr.RunningSnapshots();
  ASSERT_FALSE(running.has_value());
  EXPECT_EQ(running.error().message(), "cannot confirm game instance processes");
}

}  // namespace
}  // namespace lumora::records::game_instances
