#include "track/platformtracking/platformtracking.h"

#include <atomic>

namespace lumora::track::platformtracking {
namespace {
std::atomic<std::uint64_t> g_requests{0};
}

void RequestClientInstallStatusRefresh() { g_requests.fetch_add(1); }
std::uint64_t RefreshRequests() { return g_requests.load(); }

}  // namespace lumora::track::platformtracking
