// The host's migration requests as JSON texts.
//
// A request is {"operation": text, "filename": text}; unknown members are
// ignored, missing or null ones stay empty, and a member of another type (or a
// request that is not a JSON object) is a decoding failure. The operations,
// matched exactly:
//   "read"      Snapshot  -> {"data": {kept values}} or {"data": null}
//   "reset"     Reset     -> {"data": null}
//   "complete"  Complete  -> {"data": true} or {"data": false}
// The answer is compact JSON with object keys in sorted order (values keep the
// order of the old file inside them). A failure never shows its cause: it is
// logged with `LogFailure` and answered {"error":"legacy migration operation
// failed"}, or {"error":"invalid legacy migration request"} for a request that
// does not decode ("decode-request"); an unknown operation fails with
// "unsupported legacy migration operation". Any thread; no state.
#pragma once

#include <string>
#include <string_view>

#include "core/boltdb/boltdb.h"
#include "core/errors/error.h"

namespace lumora::core::legacyconfig {

inline const Error& ErrUnsupportedOperation =
    errors::Sentinel("unsupported legacy migration operation");

// Runs one request against `db` (null, or a database that is not open, when
// the process has none yet) and returns the answer's JSON text.
std::string HandleRequest(boltdb::Db* db, std::string_view request);

}  // namespace lumora::core::legacyconfig
