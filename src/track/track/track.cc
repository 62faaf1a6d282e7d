#include "track/track/track.h"

#include <deque>
#include <mutex>

namespace lumora::track {
namespace {

std::mutex g_mu;
std::deque<APMEvent> g_events;  // guarded by g_mu; the last 100

}  // namespace

void Init() {}
void Shutdown() {}

void UploadAPMEvent(std::string_view name, const Fields& fields) {
  if (name.empty()) return;
  std::lock_guard lock(g_mu);
  g_events.push_back(APMEvent{std::string(name), fields});
  if (g_events.size() > 100) g_events.pop_front();
}

std::vector<APMEvent> RecentAPMEvents() {
  std::lock_guard lock(g_mu);
  return {g_events.begin(), g_events.end()};
}

}  // namespace lumora::track
