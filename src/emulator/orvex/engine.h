// The Orvex emulator engine (emulator::Engine): the runtime's installed
// versions under the engine root with one of them current, the compatibility
// hook a new version may carry, the virtual devices (one AVD directory per
// instance) sized for the host, and the registry of live instance objects.
//
// Under the engine root (the parent of the instance folder):
//   versions/<version>/Lumora Emulator.app   one installed runtime (a plain
//                                            directory on this platform)
//   current -> versions/<version>            the active runtime (relative link)
//   avd/avd_<n>                              instance n's AVD directory
//   state/avd                                an older instance folder, moved in by Init
//
// The compatibility hook is <runtime root>/hooks/lumora-pc-compat of the new
// version; it runs only when it is a regular file (not a link) inside the new
// version directory, with this process's environment (less the log
// service's credential variables) plus the seven
// LUMORA_EMULATOR_ variables, for at most 10 minutes (its process group is
// killed at the limit). The caller verifies the staged runtime before Update.
// Update moves the staged runtime in as "<version>.tmp" and keeps the
// directory it replaces as "<version>.bak" until the new one is in place; a
// failure on the way puts the old one back. The `current` link is replaced
// through "current.tmp" the same way.
//
// Threads: `mu_` serialises Init, CreateInstance, DeleteInstance's check and
// the hook setters; Update and Uninstall take no engine lock (the caller
// serialises engine-wide work and stops every instance first). The registry is
// a SafeMap; GetInstance settles races by compare-and-swap.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/safemap/safemap.h"
#include "emulator/emulator/emulator.h"

namespace lumora::emulator::orvex {

namespace internal {
class OrvexInstance;
}

// The registry: a SafeMap with the two check-and-change steps GetInstance and
// DeleteInstance need.
class InstanceRegistry
    : public core::safemap::SafeMap<int, std::shared_ptr<internal::OrvexInstance>> {
 public:
  using Ptr = std::shared_ptr<internal::OrvexInstance>;
  // Puts `fresh` in place of `expected` when the entry still holds it.
  bool CompareAndSwap(int key, const Ptr& expected, Ptr fresh);
  // Stores `fresh` unless an object is there; the object then held.
  Ptr GetOrSet(int key, Ptr fresh);
  // Removes the entry; what it held (null when none).
  Ptr Take(int key);
};

// Where instances put their sockets and logs (the layout's IPC and logs
// directories by default).
struct EngineDirs {
  std::string ipc_dir;
  std::string log_dir;
};

// The hardware lines of a device template for this host: hw.cpu.ncore is
// half the processors (4 to 8), hw.ramSize a quarter of "hw.memsize" in MB
// (4096 to 8192; 8192 when unreadable).
std::string PatchConfigForHost(std::string_view config_template);

class OrvexEngine final : public emulator::Engine,
                          public emulator::CompatHookController,
                          public emulator::ForceCloseExitObserver {
 public:
  OrvexEngine(std::string orvex_binary, std::string runtime_root, std::string base_dir,
              EngineDirs dirs);
  ~OrvexEngine() override;

  Result<int> CreateInstance(const std::string& name) override;
  Error DeleteInstance(int index) override;
  Error ForceKillAll() override;
  Result<std::shared_ptr<Instance>> GetInstance(int index) override;
  Error Init(const std::string& runtime_dir) override;
  Error Install() override;
  Error Uninit() override;
  Error Uninstall() override;
  Error Update(const std::string& staged_runtime_dir) override;

  void SetCompatHookEnabled(bool enabled) override;
  void SetCompatHookVersionCodes(const std::string& old_code, const std::string& new_code) override;
  std::function<Result<bool>()> ObserveForceCloseExit() override;

  const std::string& EngineRoot() const { return engine_root_; }
  int NextIndexForTesting() const;
  // The hook's time limit (10 minutes).
  void SetHookLimitForTesting(std::chrono::nanoseconds limit) { hook_limit_ = limit; }

 private:
  std::shared_ptr<internal::OrvexInstance> MakeInstance(int index);
  Error MigrateLegacyLayout();
  Error RunCompatHook(const std::string& old_bundle, const std::string& old_version,
                      const std::string& new_bundle, const std::string& new_version);

  const std::string orvex_binary_;
  const std::string runtime_root_;
  const std::string base_dir_;
  const std::string engine_root_;
  const EngineDirs dirs_;
  std::chrono::nanoseconds hook_limit_ = std::chrono::minutes(10);

  mutable std::mutex mu_;
  int next_index_ = 1;
  bool disable_compat_hook_ = false;
  std::string hook_old_code_;
  std::string hook_new_code_;
  InstanceRegistry instances_;
};

// The engine over the layout's IPC and logs directories.
std::shared_ptr<OrvexEngine> NewEngine(std::string orvex_binary, std::string runtime_root,
                                       std::string base_dir);
std::shared_ptr<OrvexEngine> NewEngine(std::string orvex_binary, std::string runtime_root,
                                       std::string base_dir, EngineDirs dirs);

}  // namespace lumora::emulator::orvex
