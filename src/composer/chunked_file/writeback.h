// A head start for the disk on bytes an install has just written.
//
// The kernel leaves written pages in memory until a flush asks for them or
// its dirty limits are reached, which on a machine with gigabytes of memory
// can be the whole install: the disk would then sit idle while the first
// files download and take every byte only when each file is flushed at its
// end. `Start` asks the disk to begin writing a range right away
// (sync_file_range with SYNC_FILE_RANGE_WRITE), without waiting for it, so
// that the flush of a finished file mostly finds its blocks written already.
//
// The request can block while the disk's queue is full, so it is made by a
// task of the writeback's own, not by the caller: `Start` duplicates the
// descriptor (the file may be closed meanwhile) and queues the range. At most
// `max_queued` ranges wait; one more is dropped, since a range not started
// here is still written by the file's flush, and the callers never wait for
// the disk. The task starts with the first range and ends with the
// writeback; the destructor waits for it and closes what is still queued.
//
// Where the system has no such call (macOS), `Start` does nothing.
//
// Threads: `Start` may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lumora::composer::chunked_file {

class Writeback {
 public:
  explicit Writeback(std::size_t max_queued = 64);
  ~Writeback();
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;

  // Queues [offset, offset + length) of the file open as `fd`; false when it
  // was dropped (queue full, no descriptor or task to spare, or no such
  // call on this system).
  bool Start(int fd, std::uint64_t offset, std::uint64_t length);

  // Ranges handed to the disk so far.
  std::uint64_t Started() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lumora::composer::chunked_file
