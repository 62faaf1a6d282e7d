// One sync run: the rules it decides by, and the result of a recovery error.
//
// `Service::Run` (service.h) is the driver: it finishes or recovers an
// interrupted earlier download, reads the cloud state, the last-synced
// baseline and the local save files, decides which side wins (asking the
// user when both changed), uploads and commits or downloads and applies, and
// gives one result whose AllowLaunch tells whether a waiting launch may go
// on. Every way out goes through one finishing step, which records the result
// in the pair's status: a run whose context has ended by then fails with the
// context's error and blocks the launch, unless its result is already final
// (succeeded, skipped or disabled).
//
// The functions here keep no state; any thread.
#pragma once

#include "core/errors/error.h"
#include "pcsave/pcsave/model.h"
#include "pcsave/pcsave/store.h"

namespace lumora::pcsave {

// The baseline's records when it was made for the same save location (root,
// sub directory, pattern and recursion equal; the limits do not count), else
// none: a baseline of another location counts as no baseline at all.
Manifest ManifestFor(const Baseline& baseline, const Cfg& cfg);

// Same content: as many records, and every record of `b` has one in `a`
// with the same path (letter case aside) and exactly the same hash.
bool SameContent(const Manifest& a, const Manifest& b);

// NO_CHANGE when cloud and local agree; USE_LOCAL when only local changed
// since the baseline; USE_CLOUD when only the cloud did; else CONFLICT.
Decision Decide(const Manifest& cloud, const Manifest& baseline, const Manifest& local);

// The result of a run that a recovery error ended: failed at "recovery" and
// blocking the launch, or for a RecoveryError as its stage and BlockLaunch
// say.
SyncResult RecoveryFailure(const Error& err);

}  // namespace lumora::pcsave
