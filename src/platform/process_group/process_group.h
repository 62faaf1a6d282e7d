// Process groups: a launched game or tool and everything it starts, as one
// unit that can be recognised, signalled and waited for.
//
// `New` takes a prepared command (ownership passes to the group) and marks it
// to start as the leader of a new POSIX process group; nothing runs until
// `Start`. `Start` starts it, records the group id (the leader's pid) and
// starts one background task that reaps the leader. `Wait` returns once the
// leader has been reaped and no member is left in the group (probing every
// 150 ms, without a time limit; the exit status is not reported). `RequestStop`
// sends SIGKILL to the whole group once and does not wait; `Stop` does that
// and then waits. Before a successful `Start`, `Wait`, `RequestStop` and
// `Stop` fail with EINVAL.
//
// Once the group has been seen empty, it is gone for good: its id may be
// reused by an unrelated group, so later stops succeed without signalling it.
//
// No process events exist on this platform: `SetEventCallback` stores
// nothing, `Handle` is 0 and `SnapshotPIDs` is empty.
//
// `Wait`, `RequestStop`, `Stop` and `HasProcess` may be called from any thread
// at the same time; `Start` is called once, before the others.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "platform/execx/command.h"

namespace lumora::platform::process_group {

enum class ProcessEventType : int { kNewProcess = 6, kExitProcess = 7, kAbnormalExit = 8 };

// "new_process", "exit_process", "abnormal_exit", or "unknown".
std::string String(ProcessEventType type);

struct ProcessEvent {
  ProcessEventType Type = ProcessEventType::kNewProcess;
  int TriggerPID = 0;
  std::vector<int> PIDs;
};

using EventCallback = std::function<void(const ProcessEvent&)>;

class ProcessGroup {
 public:
  virtual ~ProcessGroup() = default;
  virtual std::uintptr_t Handle() = 0;
  // The started process's id once `Start` succeeded, else 0.
  virtual int Pid() { return 0; }
  virtual Result<bool> HasProcess(int pid) = 0;
  virtual void SetEventCallback(EventCallback cb) = 0;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  virtual Error Wait() = 0;
};

// A group that can be ended without waiting.
class StoppableGroup {
 public:
  virtual ~StoppableGroup() = default;
  virtual Error RequestStop() = 0;
};

// The error of `RequestStop` for a group that cannot end without waiting.
inline const Error& ErrNoRequestStop =
    errors::Sentinel("process group does not support non-waiting termination");

Result<std::unique_ptr<ProcessGroup>> New(execx::Cmd cmd);
// The same as `New`; `is_local` makes no difference here.
Result<std::unique_ptr<ProcessGroup>> NewWithOptions(execx::Cmd cmd, bool is_local);

// Calls the group's `RequestStop` when it has one; otherwise ErrNoRequestStop.
Error RequestStop(ProcessGroup& group);

// Always empty here.
std::vector<int> SnapshotPIDs(ProcessGroup& group);

}  // namespace lumora::platform::process_group
