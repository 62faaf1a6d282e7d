// RwLock: a read-write lock that favours a waiting writer and whose shared mode
// scales across threads.
//
// Many holders in shared mode or one in exclusive mode. Once a thread asks for
// exclusive mode, threads that ask for shared mode after it wait until that writer
// (and every writer queued with it) is done, so a steady flow of readers cannot
// starve a writer. std::shared_mutex gives no such promise (glibc's prefers
// readers), which is why SafeMap and Set carry this lock instead.
//
// The names follow the standard Lockable / SharedLockable shape, so
// std::unique_lock and std::shared_lock work with it.
//
// Rules for callers:
//   - Not re-entrant in either mode. A thread that holds the lock in shared mode
//     must not ask for it again: with a writer waiting in between, it would wait
//     for itself.
//   - Either mode is released by the thread that took it.
//   - Releasing a mode that is not held is undefined.
//
// How it works. The core is one atomic word counting readers and writers: a
// reader gets in while no writer is counted, a writer once it heads the writers'
// queue and the readers have left. Mutexes and condition variables are touched
// only when a reader meets a writer or a writer meets readers.
//
// On that core alone every reader would write the same cache line, and reads on
// many cores would go no faster than on one. So a lock that has been read many
// times without a write in between turns "read-biased": a reader then announces
// itself in a process-wide table of reader slots (a slot picked by hashing the
// thread and the lock, so threads rarely share one) instead of in the lock's
// word. A writer first ends the bias (new readers take the core path and wait
// behind it), then waits until no slot names its lock. The bias returns after a
// run of reads without writes, so a lock that is written often stays on the core
// path and pays no slot scans.
//
// Cost: a shared hold is one atomic operation to take and one to release on
// either path. A write that ends the bias scans the slot table (32 KiB, a few
// microseconds), at most once per run of 1024 reads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace lumora::core::safemap {

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Shared mode.
  void lock_shared();
  void unlock_shared();

  // Exclusive mode.
  void lock();
  void unlock();

 private:
  // state_ holds two counts: the low half counts readers on the core path (those
  // that hold shared mode, plus those that are about to back out because they met
  // a writer); the high half counts writers (the one that holds or drains, and
  // those queued on writer_mu_).
  static constexpr std::uint64_t kOneReader = 1;
  static constexpr std::uint64_t kReaderMask = 0xffff'ffffULL;
  static constexpr std::uint64_t kOneWriter = 1ULL << 32;
  static constexpr std::uint64_t kWriterMask = ~kReaderMask;

  // bias_: readers may use the slot table only while it reads kBiased.
  static constexpr std::uint32_t kUnbiased = 0;
  static constexpr std::uint32_t kBiased = 1;
  static constexpr std::uint32_t kRevoking = 2;  // a writer is about to scan the slots
  // Core reads (with no write in between) after which the bias is turned on.
  static constexpr std::int32_t kReadsBeforeBias = 1024;

  bool TryLockSharedInSlot();
  void LockSharedCore();
  void UnlockSharedCore();
  // A reader that met a writer: backs out, sleeps until no writer is counted,
  // then tries again.
  void LockSharedSlow();
  // The last core reader out while a writer drains: wakes that writer.
  void WakeWriter();
  // A core reader that holds shared mode after a run of reads: turns the bias on.
  void TryBias();
  // The writer that holds exclusive mode among core readers and writers: ends the
  // bias and waits until no reader slot names this lock.
  void RevokeBias();

  std::atomic<std::uint64_t> state_{0};
  std::atomic<std::uint32_t> bias_{kUnbiased};
  // Core reads left before the bias may be turned on again.
  std::atomic<std::int32_t> reads_before_bias_{kReadsBeforeBias};
  // Readers sleeping on readers_cv_, so that a writer leaving skips the wake-up
  // when nobody waits.
  std::atomic<std::uint32_t> sleeping_readers_{0};
  // Held by a writer from the end of lock() until unlock(); queues writers.
  std::mutex writer_mu_;
  // Guards the sleeping on the two condition variables (no data of its own).
  std::mutex wait_mu_;
  std::condition_variable readers_cv_;  // readers wait for the writer count to be zero
  std::condition_variable writer_cv_;   // the draining writer waits for readers to leave
};

}  // namespace lumora::core::safemap
