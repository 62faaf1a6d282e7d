/*
 * Forwards stops and pid lookups to one process-wide instance manager that is never destroyed,
 * while starts are refused before reaching it.
 */
#include "gamemgr/pcgamemgr/instances.h"

namespace lumora::gamemgr::pcgamemgr {

namespace gi = records::game_instances;

gi::Manager& ManagedInstances() {
  static gi::Manager* m = new gi::Manager(gi::Hooks{});
  return *m;
}

bool ManagedInstancesSupported() { return false; }

std::pair<gi::Snapshot, Error> StartManagedInstance(const Context&, const gi::Request&) {
  return {gi::Snapshot{}, ErrNativeInstancesUnsupported};
}

Error StopManagedInstance(const Context& ctx, const std::string& instance_id) {
  return ManagedInstances().Stop(ctx, instance_id);
}

// The snapshot is returned even when the client id differs, so callers must check the flag first.
std::pair<gi::Snapshot, bool> InstanceBinding(const std::string& client_id, int pid) {
  auto [snap, found] = ManagedInstances().BindingForProcess(pid);
  return {snap, found && snap.ClientID == client_id};
}

std::uint64_t InstanceSDKUserID(const gi::Snapshot& s) {
  // A user id of 0 counts as unset.
  return s.BoundUserID != 0 ? s.BoundUserID : s.LaunchCheckUserID;
}

}  // namespace lumora::gamemgr::pcgamemgr
