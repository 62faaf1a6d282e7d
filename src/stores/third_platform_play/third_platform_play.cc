/*
 * Remembers in memory which games were started here and turns repeated sightings into a yes or no.
 * A start stores a fresh entry, the first accepted check makes it observed, and a late check makes
 * it dead. The free functions forward to one shared registry.
 */
#include "stores/third_platform_play/third_platform_play.h"

#include <chrono>

namespace lumora::stores::third_platform_play {
namespace {

std::string Key(std::string_view platform, std::string_view game_id) {
  return std::string(platform) + ":" + std::string(game_id);
}

bool MoreThan(core::clock::Duration elapsed, std::int64_t seconds) {
  // With a limit of 60, exactly 60 s is not over it; 61 s is.
  return elapsed > std::chrono::seconds(seconds);
}

}  // namespace

Registry::Registry(core::clock::Clock& clock) : clock_(clock) {}

void Registry::MarkPlayed(std::string_view platform, std::string_view game_id) {
  if (platform.empty() || game_id.empty()) return;
  std::lock_guard lock(mu_);
  // Replaces the whole entry, so a new start also clears `observed_at` and revives a dead one.
  states_.insert_or_assign(Key(platform, game_id), State{clock_.Now(), std::nullopt, false});
}

bool Registry::ShouldReport(std::string_view platform, std::string_view game_id,
                            std::int64_t play_window_sec, std::int64_t run_gap_sec,
                            bool report_all) {
  if (report_all) return true;
  if (platform.empty() || game_id.empty()) return false;
  const core::clock::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = states_.find(Key(platform, game_id));
  if (it == states_.end() || it->second.dead) return false;
  State& s = it->second;
  if (!s.observed_at) {
    if (play_window_sec > 0 && MoreThan(now - s.played_at, play_window_sec)) {
      s.dead = true;
      return false;
    }
  } else if (run_gap_sec > 0 && MoreThan(now - *s.observed_at, run_gap_sec)) {
    s.dead = true;
    return false;
  }
  // Each yes restarts the gap: with a 30 s gap, checks at 10 s and 30 s pass, and one at 70 s
  // lapses.
  s.observed_at = now;
  return true;
}

Registry& Default() {
  // Never deleted, so it outlives static destructors.
  static Registry* r = new Registry(core::clock::Real());
  return *r;
}

void MarkPlayed(std::string_view platform, std::string_view game_id) {
  Default().MarkPlayed(platform, game_id);
}

bool ShouldReport(std::string_view platform, std::string_view game_id, std::int64_t play_window_sec,
                  std::int64_t run_gap_sec, bool report_all) {
  return Default().ShouldReport(platform, game_id, play_window_sec, run_gap_sec, report_all);
}

}  // namespace lumora::stores::third_platform_play
