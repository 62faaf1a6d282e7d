// A context that keeps its parent's values but never ends.
//
// Request handlers use it to let work that they started go on after the
// request itself has ended:
//
//   context::Context work = context::WithoutCancel(request_ctx);
//   tasks::Go("refresh", [work] { Refresh(work); });
//
// The result answers value look-ups from `parent` (and its parents), has no
// deadline, is never done and its error is always null. Children made from it
// (time-outs, cancels) end normally by their own means.
#pragma once

#include "core/context/context.h"

namespace lumora::core::context {

Context WithoutCancel(const Context& parent);

}  // namespace lumora::core::context
