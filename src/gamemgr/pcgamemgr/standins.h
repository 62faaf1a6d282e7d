// The cloud-save result and the account session of a launch's cloud-save
// steps: what a playing game keeps for them. The cloud saves fill the result
// (`ServiceCloudSaves` in cloudsave.h, over the cloud-save service, in the
// process-wide manager; `StandInCloudSaves` in a manager a test makes on its
// own), and a launch captures the session fields.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors/error.h"
#include "settings/settings/account_session.h"

namespace lumora::gamemgr::pcgamemgr {

// The outcome record of an after-exit cloud save.
struct CloudSaveResult {
  std::string state;
  // The synchronisation's answer: why, what to tell the user, how it ended,
  // whether the launch may go on, what was decided, where it stopped, and a
  // failed clean-up.
  std::string reason;
  std::string message;
  std::string outcome;
  bool allow_launch = false;
  std::string decision;
  std::string stage;
  Error cleanup_error;
};

// The account session captured for a launch's cloud-save steps.
struct AccountSession {
  std::uint64_t user_id = 0;
  settings::AccountSessionRef ref;  // the captured session itself, when there is one
};

}  // namespace lumora::gamemgr::pcgamemgr
