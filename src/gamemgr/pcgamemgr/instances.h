// The PC game manager's side of managed game instances: the process-wide
// instance manager and the queries other modules ask of it.
//
// Starting a managed instance is refused on this platform ("native game
// instances require Windows CN"), so the manager never holds an instance:
// reads answer its epoch, revision 0 and no instance; stops answer
// game_instances::ErrNotFound; a cancel of an operation is remembered and
// answers an empty snapshot.
//
// Threads: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "records/game_instances/game_instances.h"

namespace lumora::gamemgr::pcgamemgr {

inline const Error& ErrNativeInstancesUnsupported =
    errors::Sentinel("native game instances require Windows CN");

// The process-wide instance manager, made on first use.
records::game_instances::Manager& ManagedInstances();
bool ManagedInstancesSupported();
std::pair<records::game_instances::Snapshot, Error> StartManagedInstance(
    const Context& ctx, const records::game_instances::Request& req);
Error StopManagedInstance(const Context& ctx, const std::string& instance_id);
// The live instance holding `pid`; bound only when its client id is `client_id`.
std::pair<records::game_instances::Snapshot, bool> InstanceBinding(const std::string& client_id,
                                                                   int pid);
std::uint64_t InstanceSDKUserID(const records::game_instances::Snapshot& s);

}  // namespace lumora::gamemgr::pcgamemgr
