// Stacks of log records resolved off the logging thread.
//
// Turning a stack into names reads debug information the first time its
// frames are seen, which can take milliseconds. While background resolution
// is on (the process wiring turns it on; it is off by default, so that a test
// sees a record in its writer when the call returns), a written record whose
// stack is not all in the resolver's cache is handed to a logging thread,
// which resolves it and then writes it; the caller goes on at once.
//
// - A thread's records stay in order: while one of its records waits, its
//   later ones (with a stack or not) are handed off behind it. Other threads'
//   records are not held up: each thread's records form a queue of their own,
//   and up to kStackThreads logging threads serve the queues, each one queue
//   at a time. A record whose stack is cached, of a thread with nothing
//   waiting, is written at the call as before.
// - At most kMaxWaiting records wait in all; past that a caller waits for
//   room (only a flood of new stacks gets there).
// - The logging threads start when first needed and end after a while idle.
//
//   logging::SetBackgroundStacks(true);
//   ...
//   logging::WaitWritten(kWaitAtEnd);  // before the process ends
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace lumora::core::logging {

struct Log;
class Writer;

inline constexpr std::size_t kStackThreads = 4;
inline constexpr std::size_t kMaxWaiting = 1024;
// How long the ends of the output wait for the records that wait: the tee's
// flush, the process's end and a FATAL record. A new stack takes tens of
// milliseconds as a rule, but a second and more in a sanitized build on a
// busy machine.
inline constexpr std::chrono::seconds kWaitAtEnd{3};

void SetBackgroundStacks(bool on);

// Waits until every record handed off so far is written, at most `limit`.
// Whether they all were.
bool WaitWritten(std::chrono::nanoseconds limit);

// The records handed off and not yet written.
std::size_t WaitingRecords();

namespace internal {
// For a record's emission on the calling thread: whether the record must be
// handed off (background resolution is on, and the thread has records
// waiting or the record's stack is not all cached).
bool HandOffNeeded(const Log& record);
// Queues the record behind the calling thread's waiting ones; a logging
// thread resolves its stack and writes it to `out` (not null).
void HandOff(std::shared_ptr<const Log> record, std::shared_ptr<Writer> out);
}  // namespace internal

}  // namespace lumora::core::logging
