// Placeholder: the cloud-save result and the account session of a launch's cloud-save steps (the cloud-save and accounts subsystems replace these, keeping the names).
//
// What a playing game keeps for its cloud-save steps until the services that
// produce these values exist: an opaque result and the few session fields a
// launch captures.
#pragma once

#include <cstdint>
#include <string>

namespace lumora::gamemgr::pcgamemgr {

// The outcome record of an after-exit cloud save.
struct CloudSaveResult {
  std::string state;
};

// The account session captured for a launch's cloud-save steps.
struct AccountSession {
  std::uint64_t user_id = 0;
};

}  // namespace lumora::gamemgr::pcgamemgr
