// Helpers for the install status record (apis.lumpc.m.Composer).
//
// Stored and sent composers always carry their stats with all four progress
// entries present; these helpers keep that shape. Callers include
// "apis/lumpc/m/lumpc.pb.h" themselves.
#pragma once

namespace apis::lumpc::m {
class Composer;
}

namespace lumora::schema {

// Replaces the stats with zeros: four progress entries of 0 of 0 and both
// speeds 0. Action, status and error are left as they are.
void ZeroComposerStats(apis::lumpc::m::Composer* composer);

}  // namespace lumora::schema
