#include "self_update/self_update/self_update.h"

#include <atomic>

namespace lumora::self_update {
namespace {
std::atomic<bool> g_initialized{false};
}

bool HandleColdStartSession() { return false; }
void Init() { g_initialized.store(true); }
bool Initialized() { return g_initialized.load(); }

}  // namespace lumora::self_update
