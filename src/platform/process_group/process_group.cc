/*
 * Runs a command in its own Unix process group, so that it can be stopped and waited for together
 * with its descendants in that group. New sets up the command, Start launches it and hands reaping
 * to a background task, and Wait polls until the group is empty and the child is reaped. The group
 * id, the gone flag and the reaping state are shared by these methods; Wait and RequestStop fail
 * with EINVAL before Start has stored the id.
 */
#include "platform/process_group/process_group.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/tasks/state.h"
#include "core/tasks/tasks.h"

namespace lumora::platform::process_group {
namespace {

constexpr auto kProbePeriod = std::chrono::milliseconds(150);

class UnixGroup final : public ProcessGroup, public StoppableGroup {
 public:
  explicit UnixGroup(execx::Cmd cmd) : cmd_(std::move(cmd)) {}

  std::uintptr_t Handle() override { return 0; }
  int Pid() override { return pgid_.load() > 0 ? cmd_.pid() : 0; }
  void SetEventCallback(EventCallback) override {}

  Error Start() override {
    ASSIGN_OR_RETURN(const int pid, cmd_.Start());
    const pid_t pgid = getpgid(pid);
    if (pgid <= 0) {
      // errno is saved first because kill and waitpid may overwrite it. The child is then killed
      // and reaped, so a failed Start leaves no zombie.
      const int number = pgid < 0 ? errno : EINVAL;
      kill(pid, SIGKILL);
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return errors::FromErrno(number);
    }
    pgid_ = pgid;
    // The task captures this copy and the pid, not the object itself.
    std::shared_ptr<tasks::State> keep = waited_holder_;
    tasks::Go("pgroup-waiter", [pid, keep] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      keep->Close();
    });
    return nullptr;
  }

  Error Wait() override {
    const pid_t pgid = pgid_.load();
    if (pgid == 0) return errors::FromErrno(EINVAL);
    while (!gone_.load()) {
      // Signal 0 only tests for existence, and the negative id addresses the group. Other errors,
      // such as EPERM, mean that members remain.
      if (kill(-pgid, 0) != 0 && errno == ESRCH) break;
      std::this_thread::sleep_for(kProbePeriod);
    }
    waited_holder_->Done().Wait();
    gone_.store(true);
    return nullptr;
  }

  Error RequestStop() override {
    const pid_t pgid = pgid_.load();
    if (pgid == 0) return errors::FromErrno(EINVAL);
    // An empty group's id may already name someone else's group.
    if (gone_.load()) return nullptr;
    if (kill(-pgid, SIGKILL) != 0) {
      if (errno == ESRCH) {
        // Until the child is reaped its id is still held, so the group is marked gone only
        // afterwards.
        if (waited_holder_->Done().Fired()) gone_.store(true);
        return nullptr;
      }
      return errors::FromErrno(errno);
    }
    return nullptr;
  }

  Error Stop() override {
    RETURN_IF_ERROR(RequestStop());
    return Wait();
  }

  Result<bool> HasProcess(int pid) override {
    if (pid <= 0) return false;
    pid_t pgid = pgid_.load();
    // Covers a query made after the command has started but before Start has stored the group id.
    if (pgid == 0 && cmd_.pid() > 0) {
      pgid = getpgid(cmd_.pid());
      if (pgid < 0) pgid = 0;
    }
    if (pgid == 0) return false;
    const pid_t other = getpgid(pid);
    if (other < 0) {
      if (errno == ESRCH) return false;
      return Fail(errors::FromErrno(errno));
    }
    return other == pgid;
  }

 private:
  execx::Cmd cmd_;
  // Shared with the waiter task, which may outlive the group.
  std::shared_ptr<tasks::State> waited_holder_ = MakeWaited();
  std::atomic<pid_t> pgid_{0};
  std::atomic<bool> gone_{false};

  static std::shared_ptr<tasks::State> MakeWaited() { return std::make_shared<tasks::State>(); }
};

}  // namespace

std::string String(ProcessEventType type) {
  switch (type) {
    case ProcessEventType::kNewProcess: return "new_process";
    case ProcessEventType::kExitProcess: return "exit_process";
    case ProcessEventType::kAbnormalExit: return "abnormal_exit";
  }
  return "unknown";
}

Result<std::unique_ptr<ProcessGroup>> New(execx::Cmd cmd) {
  // Without its own group the child would share the caller's, and the SIGKILL to the group would
  // hit the caller too.
  cmd.SetNewProcessGroup(true);
  return std::unique_ptr<ProcessGroup>(new UnixGroup(std::move(cmd)));
}

Result<std::unique_ptr<ProcessGroup>> NewWithOptions(execx::Cmd cmd, bool /*is_local*/) {
  return New(std::move(cmd));
}

Error RequestStop(ProcessGroup& group) {
  if (auto* stoppable = dynamic_cast<StoppableGroup*>(&group)) return stoppable->RequestStop();
  return ErrNoRequestStop;
}

std::vector<int> SnapshotPIDs(ProcessGroup&) { return {}; }

}  // namespace lumora::platform::process_group
