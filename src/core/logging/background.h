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
// - At the stop nothing waits for a resolution: WriteWaitingUnresolved
//   writes what still waits at once, with the frames that are not cached as
//   addresses (stacktrace::AddressFrame).
//
//   logging::SetBackgroundStacks(true);
//   ...
//   logging::WriteWaitingUnresolved();  // the stop: write what waits, now
//   logging::WaitWritten(kWaitAtEnd);   // elsewhere: wait for the names
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace lumora::core::logging {

struct Log;
class Writer;

inline constexpr std::size_t kStackThreads = 4;
inline constexpr std::size_t kMaxWaiting = 1024;
// How long the process's end (outside the stop) and a FATAL record wait for
// the records that wait. A new stack takes tens of milliseconds as a rule,
// but a second and more in a sanitized build on a busy machine.
inline constexpr std::chrono::seconds kWaitAtEnd{3};

void SetBackgroundStacks(bool on);

// Waits until every record handed off so far is written, at most `limit`.
// Whether they all were.
bool WaitWritten(std::chrono::nanoseconds limit);

// Writes every record handed off so far and not yet written, on the calling
// thread, in the order they were handed off (so each thread's in its order),
// each once, with its stack's frames by name where the resolver has them
// cached and as addresses otherwise (stacktrace::ScopedAddressesOnly). It
// never waits for a resolution: a record whose stack a logging thread is
// resolving is written here, and that thread drops it when it is done. It
// waits at most for a Write already under way. The tee's Flush (so the stop)
// and the exit after the stop call it. Returns how many it wrote.
std::size_t WriteWaitingUnresolved();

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
