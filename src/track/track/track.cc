#include "track/track/track.h"

#include <deque>
#include <mutex>

namespace lumora::track {
namespace {

// The last 100 events. Never destroyed: detached tasks (an engine's run-end
// report) may still record events while the process exits.
struct Events {
  std::mutex mu;
  std::deque<APMEvent> events;  // guarded by mu
};

Events& G() {
  static Events* g = new Events();
  return *g;
}

}  // namespace

void Init() {}
void Shutdown() {}

void UploadAPMEvent(std::string_view name, const Fields& fields) {
  if (name.empty()) return;
  Events& g = G();
  std::lock_guard lock(g.mu);
  g.events.push_back(APMEvent{std::string(name), fields});
  if (g.events.size() > 100) g.events.pop_front();
}

std::vector<APMEvent> RecentAPMEvents() {
  Events& g = G();
  std::lock_guard lock(g.mu);
  return {g.events.begin(), g.events.end()};
}

}  // namespace lumora::track
