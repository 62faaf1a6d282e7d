#include "core/safemap/rw_lock.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

namespace lumora::core::safemap {
namespace {

// The process-wide reader slots. A slot holds the lock that a reader holds
// through it, or null. 4096 slots of 8 bytes: a writer's scan reads 32 KiB.
constexpr std::size_t kSlots = 4096;
std::atomic<const RwLock*> reader_slots[kSlots];

// The shared holds this thread took through a slot, so that unlock_shared knows
// which path to undo. Zero-initialised and trivially destructible: no guard on
// access. A thread holding more than kMaxSlotHolds such locks at once takes the
// core path for the next.
constexpr int kMaxSlotHolds = 4;
struct SlotHolds {
  const RwLock* lock[kMaxSlotHolds];
  std::atomic<const RwLock*>* slot[kMaxSlotHolds];
};
thread_local SlotHolds slot_holds;

std::atomic<const RwLock*>& SlotFor(const SlotHolds* thread, const RwLock* lock) {
  // The address of the thread's own holds tells threads apart.
  std::uint64_t x = reinterpret_cast<std::uintptr_t>(thread) ^
                    (reinterpret_cast<std::uintptr_t>(lock) * 0x9e3779b97f4a7c15ULL);
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 29;
  return reader_slots[x & (kSlots - 1)];
}

}  // namespace

// Why readers in slots and writers never both get in: a slot reader publishes
// its slot and then reads bias_; a writer changes bias_ away from kBiased and then
// reads every slot (all four steps sequentially consistent). Either the reader
// sees the change and leaves its slot, or the writer's scan sees the slot and
// waits for it to clear.
//
// Why no wake-up is lost on the core path:
//   - Readers waiting for writers: a reader registers in sleeping_readers_ and
//     then reads state_ (both sequentially consistent, under wait_mu_); a leaving
//     writer lowers state_ and then reads sleeping_readers_ (both sequentially
//     consistent). Either the writer sees the sleeper and notifies after taking
//     wait_mu_ (so the sleeper is either waiting or has not yet checked), or the
//     sleeper's check comes after the writer's decrement and sees it.
//   - The writer waiting for readers: it checks the reader count under wait_mu_;
//     the reader whose decrement brings the count to zero takes wait_mu_ before
//     notifying, so the writer is either already waiting or will see zero.

void RwLock::lock_shared() {
  if (bias_.load(std::memory_order_relaxed) == kBiased && TryLockSharedInSlot()) return;
  LockSharedCore();
  if (bias_.load(std::memory_order_relaxed) == kUnbiased) {
    // A count, not an exact one: racing readers may lose a step, which only
    // delays the bias a little.
    const std::int32_t left = reads_before_bias_.load(std::memory_order_relaxed);
    if (left > 0) {
      reads_before_bias_.store(left - 1, std::memory_order_relaxed);
    } else {
      TryBias();
    }
  }
}

void RwLock::unlock_shared() {
  SlotHolds& holds = slot_holds;
  for (int i = 0; i < kMaxSlotHolds; ++i) {
    if (holds.lock[i] == this) {
      holds.lock[i] = nullptr;
      holds.slot[i]->store(nullptr, std::memory_order_release);
      return;
    }
  }
  UnlockSharedCore();
}

bool RwLock::TryLockSharedInSlot() {
  SlotHolds& holds = slot_holds;
  int free = 0;
  while (free < kMaxSlotHolds && holds.lock[free] != nullptr) ++free;
  if (free == kMaxSlotHolds) return false;
  std::atomic<const RwLock*>& slot = SlotFor(&holds, this);
  const RwLock* empty = nullptr;
  if (!slot.compare_exchange_strong(empty, this)) return false;  // taken by another hold
  // A writer came in between: leave the slot and take the core path.
  if (bias_.load() != kBiased) {
    slot.store(nullptr, std::memory_order_release);
    return false;
  }
  holds.lock[free] = this;
  holds.slot[free] = &slot;
  return true;
}

void RwLock::LockSharedCore() {
  const std::uint64_t before = state_.fetch_add(kOneReader, std::memory_order_acquire);
  if ((before & kWriterMask) != 0) [[unlikely]] {
    LockSharedSlow();
  }
}

void RwLock::UnlockSharedCore() {
  const std::uint64_t after = state_.fetch_sub(kOneReader, std::memory_order_release) - kOneReader;
  if ((after & kWriterMask) != 0 && (after & kReaderMask) == 0) [[unlikely]] {
    WakeWriter();
  }
}

void RwLock::LockSharedSlow() {
  for (;;) {
    // Back out the increment that met a writer.
    const std::uint64_t after = state_.fetch_sub(kOneReader) - kOneReader;
    if ((after & kWriterMask) != 0 && (after & kReaderMask) == 0) {
      WakeWriter();
    }
    {
      std::unique_lock<std::mutex> lock(wait_mu_);
      sleeping_readers_.fetch_add(1);
      while ((state_.load() & kWriterMask) != 0) {
        readers_cv_.wait(lock);
      }
      sleeping_readers_.fetch_sub(1);
    }
    const std::uint64_t before = state_.fetch_add(kOneReader, std::memory_order_acquire);
    if ((before & kWriterMask) == 0) {
      return;
    }
  }
}

void RwLock::WakeWriter() {
  { std::lock_guard<std::mutex> lock(wait_mu_); }
  // Only the writer holding writer_mu_ ever waits on writer_cv_.
  writer_cv_.notify_one();
}

void RwLock::TryBias() {
  // This thread holds shared mode on the core path, so no writer holds the lock;
  // a writer that is already counted would only revoke the bias again.
  if ((state_.load(std::memory_order_relaxed) & kWriterMask) != 0) return;
  std::uint32_t expected = kUnbiased;
  bias_.compare_exchange_strong(expected, kBiased);
}

void RwLock::lock() {
  // Counted first, so that core readers arriving from now on wait behind this
  // writer; then readers are kept out of the slots.
  state_.fetch_add(kOneWriter);
  if (bias_.load(std::memory_order_relaxed) == kBiased) {
    std::uint32_t expected = kBiased;
    bias_.compare_exchange_strong(expected, kRevoking);
  }
  writer_mu_.lock();
  if ((state_.load(std::memory_order_acquire) & kReaderMask) != 0) {
    std::unique_lock<std::mutex> lock(wait_mu_);
    while ((state_.load(std::memory_order_acquire) & kReaderMask) != 0) {
      writer_cv_.wait(lock);
    }
  }
  // A core reader may have turned the bias on while this writer was queued.
  if (bias_.load() != kUnbiased) RevokeBias();
  // The bias returns only after a run of reads with no write in between.
  reads_before_bias_.store(kReadsBeforeBias, std::memory_order_relaxed);
}

void RwLock::RevokeBias() {
  bias_.store(kRevoking);
  for (std::atomic<const RwLock*>& slot : reader_slots) {
    if (slot.load() != this) continue;
    // A reader holds the lock through this slot; its hold may be long (a ForEach
    // callback), so the wait backs off from yielding to short sleeps.
    auto pause = std::chrono::microseconds(10);
    for (int spins = 0; slot.load() == this; ++spins) {
      if (spins < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(1000));
      }
    }
  }
  bias_.store(kUnbiased);
}

void RwLock::unlock() {
  const std::uint64_t after = state_.fetch_sub(kOneWriter) - kOneWriter;
  writer_mu_.unlock();
  // With another writer queued the readers keep waiting; it takes over directly.
  if ((after & kWriterMask) == 0 && sleeping_readers_.load() != 0) {
    { std::lock_guard<std::mutex> lock(wait_mu_); }
    readers_cv_.notify_all();
  }
}

}  // namespace lumora::core::safemap
