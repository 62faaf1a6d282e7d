// Placeholder: the self-update subsystem replaces it (keeping this interface).
//
// The self-update service as start-up reaches it.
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

