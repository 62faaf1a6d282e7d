// The self-update service as start-up reaches it (placeholder until the
// self-update subsystem lands; it keeps the interface that the real one will
// offer).
//
// `HandleColdStartSession` returns true when it has just handed an
// interrupted update to the updater, after which the process must end;
// otherwise false (a finished update is confirmed and reported, a stale or
// unusable session is removed). `Init` cleans the updates directory, creates
// the update service and starts its poll loop, once per process. When the
// service hands an update over during a run it calls the Shutdown hook
// (core/apphooks) with ErrSelfUpdate on a task of its own. The placeholder
// finds no session, polls nothing and never hands over. Any thread.
#pragma once

namespace lumora::self_update {

bool HandleColdStartSession();
void Init();
// True once Init has run.
bool Initialized();

}  // namespace lumora::self_update

// Transitional: callers that still write self_update::self_update:: reach the same names.
// Remove once no caller uses that spelling.
namespace lumora::self_update {
namespace self_update = ::lumora::self_update;
}  // namespace lumora::self_update
