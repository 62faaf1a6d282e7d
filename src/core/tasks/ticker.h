// The one ticker of the back end: runs a function periodically until a
// context ends.
//
//   tasks::Go("flush-loop", [ctx] { tasks::Every(ctx, 5s, [] { Flush(); }); });
//
// `Every` blocks the calling thread (start it inside `Go`). It waits one period
// before the first call and keeps a steady rhythm: each call is due one period
// after the previous due time, and when a call overruns, the due times it
// missed are skipped rather than caught up in a burst. Between calls it waits
// on the context, so it returns promptly once the context has ended (a call in
// progress is finished first). A period of zero or less is a programming
// error: it is logged at ERROR and `Every` returns without calling `fn`.
#pragma once

#include <chrono>
#include <functional>

#include "core/context/context.h"

namespace lumora::core::tasks {

void Every(const Context& ctx, std::chrono::nanoseconds period, const std::function<void()>& fn);

}  // namespace lumora::core::tasks
