// The explicit whole-engine force close of the emulator facade
// (`EmulatorEngine::ForceCloseProcesses`, engine.h): it captures every process
// running from the emulator's runtime directories with its descendants
// (pinned by process identity, platform/procx), force-kills every emulator
// instance through the backend and every captured process, looks again until
// nothing is left under those directories (at most three extra kills within
// about 3 s), verifies within 3 s that everything has exited and then retires
// every player that existed, so that the next play makes a fresh one. When the
// exit cannot be confirmed, the force close stays pending: a watcher task
// keeps probing (every 1 s, after the diagnostic window every 30 s, read
// only) until the processes are gone or nothing waits for the old players.
//
// The runtime directories (`ForceCloseProcessRootsWith`): the given directory,
// its link target, and, for a directory named "current", every version
// directory of the sibling "versions", each once.
//
// Safety of the pending state: every release advances the force-close
// generation, so that a stopped watcher's late clean-up never forgets the
// observation of a newer force close.
//
// Threads: the force close never waits for the facade lock (a held lock is
// `ErrEngineBusy`); once it holds it, it keeps it to the end except around
// the finalisation's process observations. One process observation runs at a
// time in the whole process (the capture slot).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/tasks/state.h"
#include "platform/procx/procx.h"

namespace lumora::android::emulator {

class Player;

inline const Error& ErrEngineBusy =
    errors::Sentinel("模拟器正在处理其他操作，未执行全引擎关闭，请稍后重试");
inline const Error& ErrEngineOperationChanged = errors::Sentinel("模拟器操作已变化，请重试");
inline const Error& ErrForceCloseCaptureBusy =
    errors::Sentinel("模拟器进程查询仍在进行，请稍后重试");
inline const Error& ErrForceCloseFinalizationIncomplete =
    errors::Sentinel("模拟器进程仍在变化，未确认全引擎退出，请重试");
inline const Error& ErrForceCloseNoRuntimeDir =
    errors::Sentinel("无法确定模拟器安装目录，未执行强制关闭");
inline const Error& ErrForceCloseIdentityUnknown =
    errors::Sentinel("无法确认模拟器进程身份，未执行强制关闭");

using ObserveTargetsFunc =
    std::function<Result<std::shared_ptr<platform::procx::ForceCloseTargets>>(
        const std::vector<std::string>&)>;
// The cleaned target of a link, or an error when it does not resolve.
using ResolveLinkFunc = std::function<Result<std::string>(const std::string&)>;

struct ForceCloseOptions {
  // The directory the force close starts from. Empty: the layout's
  // current-runtime directory.
  std::string runtime_dir;
  // The process observation. Unset: ObserveForceCloseTargets of procx behind
  // the capture slot.
  ObserveTargetsFunc observe;
  // Unset: the file system's resolution of every link on the path.
  ResolveLinkFunc resolve_link;
  std::chrono::milliseconds verify_limit{3000};
  std::chrono::milliseconds verify_tick{100};
  std::chrono::milliseconds finalize_limit{3000};
  // The watcher's timings, on the facade's clock.
  std::chrono::milliseconds probe_interval{1000};
  std::chrono::milliseconds slow_probe_interval{30000};
  std::chrono::milliseconds diagnostic_window{600000};
  // Called at the named points of a force close and of its watcher, with no
  // lock held ("finalize_observe": before each finalisation observation;
  // "watcher_cleanup": before a stopped watcher's clean-up). Tests force
  // interleavings with it.
  std::function<void(const std::string&)> interleave;
};

// The force close's part of the facade's record (guarded by the facade's
// lock).
struct ForceCloseState {
  bool pending = false;
  std::uint64_t generation = 0;
  std::vector<std::shared_ptr<Player>> old_players;
  context::CancelFunc pending_cancel;
  std::shared_ptr<core::tasks::State> pending_done;
  std::shared_ptr<platform::procx::ExitObserver> observer;
  std::vector<std::shared_ptr<platform::procx::ForceCloseTargets>> retained;
};

// What tests read of the state.
struct ForceCloseSnapshot {
  bool pending = false;
  bool watching = false;
  bool observing = false;
  std::size_t old_players = 0;
  std::size_t retained = 0;
  std::uint64_t generation = 0;
};

// The directories whose processes a force close from `dir` captures.
std::vector<std::string> ForceCloseProcessRootsWith(const std::string& dir,
                                                    const ResolveLinkFunc& resolve);

// The observation behind the capture slot: ErrForceCloseCaptureBusy while
// another one runs.
Result<std::shared_ptr<platform::procx::ForceCloseTargets>> ObserveForceCloseTargets(
    const std::vector<std::string>& roots);

// A joined error rebuilt without procx::ErrForceKillTreeIncomplete (also when
// wrapped); null when nothing else is left.
Error WithoutIncompleteExit(const Error& err);

}  // namespace lumora::android::emulator
