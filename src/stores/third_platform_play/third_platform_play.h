// Which games of other stores the client itself has just started, and so
// whether a running game of another store is reported as started from the
// client.
//
// Keys are "<platform>:<id>": "steam:<platform app id>", "epic:<Epic
// namespace>", "wegame:<platform app id>". `MarkPlayed` (called after a
// launch request succeeded) makes the entry fresh. `ShouldReport` answers
// yes for every game while `report_all` is set, without touching anything;
// otherwise only for a game started from the client that is first seen
// within `play_window_sec` of its start and then seen again at least every
// `run_gap_sec` (0 never expires); a lapse marks the entry dead until the
// next start. Entries live for the process and are never persisted.
//
// One mutex guards the entries; any thread. Time is read from the registry's
// clock (the real one for the process-wide registry).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock/clock.h"

namespace lumora::stores::third_platform_play {

class Registry {
 public:
  explicit Registry(core::clock::Clock& clock);

  void MarkPlayed(std::string_view platform, std::string_view game_id);
  bool ShouldReport(std::string_view platform, std::string_view game_id,
                    std::int64_t play_window_sec, std::int64_t run_gap_sec, bool report_all);

 private:
  struct State {
    core::clock::TimePoint played_at;
    std::optional<core::clock::TimePoint> observed_at;
    bool dead = false;
  };

  core::clock::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, State> states_;  // guarded by mu_
};

// The process-wide registry.
Registry& Default();
void MarkPlayed(std::string_view platform, std::string_view game_id);
bool ShouldReport(std::string_view platform, std::string_view game_id, std::int64_t play_window_sec,
                  std::int64_t run_gap_sec, bool report_all);

}  // namespace lumora::stores::third_platform_play
