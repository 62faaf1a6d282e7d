// The live install status of one installable thing (a game's PC or Android
// part, the emulator runtime, the mini-game runtime).
//
// Three small shared objects: `Composer` (action, status, last error, the
// progress), `ComposerStats` (the four phase progresses and two speeds) and
// `Progress` (one processed/total pair). Installers write them many times a
// second while push builders, request handlers and the stores read them; at
// any moment `Proto` turns one into a new apis.lumpc.m.Composer message.
//
// Threads. Every method may be called from any thread. Action, status, the
// counts and the speeds are atomic words read and written without locks; a
// Composer's read-write lock guards only its stats and error references, a
// ComposerStats' lock only its four Progress references. Lock order: a
// Composer's lock before its ComposerStats' lock (Proto). Nothing here takes
// any other lock, and nothing touches the database.
//
// Sharing. `Stats` hands out the live ComposerStats and its getters the live
// Progress objects, so a writer updates counts in place. The error record is
// immutable once handed in (`SetError` takes it whole, `Error` returns the
// same shared record as const); `Proto` copies it into the message it builds,
// so a message never shares anything with the live object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "apis/lumpc/m/lumpc.pb.h"

namespace lumora::records::model {

using ComposerMessage = apis::lumpc::m::Composer;
using StatsMessage = apis::lumpc::m::Composer_Stats;
using ProgressMessage = apis::lumpc::m::Composer_Stats_Progress;
using ErrorMessage = apis::lumpc::m::Composer_Error;
using Action = apis::lumpc::m::Composer_Action;
using Status = apis::lumpc::m::Composer_Status;

class Progress;
class ComposerStats;
class Composer;
using ProgressPtr = std::shared_ptr<Progress>;
using ComposerStatsPtr = std::shared_ptr<ComposerStats>;
using ComposerPtr = std::shared_ptr<Composer>;
using ErrorPtr = std::shared_ptr<const ErrorMessage>;

// One processed/total pair; the unit is the writer's.
class Progress {
 public:
  Progress() = default;
  Progress(std::uint64_t processed, std::uint64_t total) : processed_(processed), total_(total) {}

  std::uint64_t Processed() const { return processed_.load(std::memory_order_relaxed); }
  void SetProcessed(std::uint64_t v) { processed_.store(v, std::memory_order_relaxed); }
  std::uint64_t Total() const { return total_.load(std::memory_order_relaxed); }
  void SetTotal(std::uint64_t v) { total_.store(v, std::memory_order_relaxed); }

  ProgressMessage Proto() const;

 private:
  std::atomic<std::uint64_t> processed_{0};
  std::atomic<std::uint64_t> total_{0};
};

// A new message of `p`'s counts; none for none.
std::unique_ptr<ProgressMessage> ProgressProto(const ProgressPtr& p);

class ComposerStats {
 public:
  // Four zero Progress objects, zero speeds.
  ComposerStats();

  ProgressPtr Verify() const;
  ProgressPtr Download() const;
  ProgressPtr Install() const;
  ProgressPtr Dependency() const;
  void SetVerify(ProgressPtr p);
  void SetDownload(ProgressPtr p);
  void SetInstall(ProgressPtr p);
  void SetDependency(ProgressPtr p);

  std::uint64_t NetworkRecvSpeedBps() const { return network_.load(std::memory_order_relaxed); }
  void SetNetworkRecvSpeedBps(std::uint64_t v) { network_.store(v, std::memory_order_relaxed); }
  std::uint64_t DiskWriteSpeedBps() const { return disk_.load(std::memory_order_relaxed); }
  void SetDiskWriteSpeedBps(std::uint64_t v) { disk_.store(v, std::memory_order_relaxed); }

  // Speeds read atomically, then one entry per present Progress.
  StatsMessage Proto() const;

 private:
  mutable std::shared_mutex mu_;
  ProgressPtr verify_, download_, install_, dependency_;  // guarded by mu_
  std::atomic<std::uint64_t> network_{0};
  std::atomic<std::uint64_t> disk_{0};
};

// Four Progress objects, each zero or the message's counts where it has that
// entry; the message's speeds (zero from none).
ComposerStatsPtr NewComposerStatsFromProto(const StatsMessage* msg);

class Composer {
 public:
  Composer() = default;

  model::Action Action() const { return static_cast<model::Action>(action_.load()); }
  void SetAction(model::Action a) { action_.store(static_cast<int>(a)); }
  model::Status Status() const { return static_cast<model::Status>(status_.load()); }
  void SetStatus(model::Status s) { status_.store(static_cast<int>(s)); }

  // Status PREPARING and no error, in one critical section; action and stats
  // stay.
  void SetPreparing();

  // The live stats (may be null).
  ComposerStatsPtr Stats() const;
  // Stores `stats`; null stores fresh zero stats.
  void SetStats(ComposerStatsPtr stats);

  // The held error record (may be null).
  ErrorPtr Error() const;
  // Stores the record whole; null clears the error.
  void SetError(ErrorPtr err);
  void SetError(const ErrorMessage& err) { SetError(std::make_shared<const ErrorMessage>(err)); }

  // A new message: action and status, then, under the read lock, the stats
  // and a copy of the error where present.
  ComposerMessage Proto() const;

 private:
  std::atomic<int> action_{0};
  std::atomic<int> status_{0};
  mutable std::shared_mutex mu_;
  ComposerStatsPtr stats_;  // guarded by mu_
  ErrorPtr err_;            // guarded by mu_
};

// From null: action NONE, status UNKNOWN, no stats, no error. From a message:
// its action and status, stats from NewComposerStatsFromProto (always
// present), a copy of its error when it has one.
ComposerPtr NewComposerFromProto(const ComposerMessage* msg);

// Proto of a composer that may be null (none for none).
std::unique_ptr<ComposerMessage> ComposerProto(const ComposerPtr& c);
std::unique_ptr<StatsMessage> ComposerStatsProto(const ComposerStatsPtr& s);

// Makes `msg` carry stats with all four progress entries (each added empty
// where missing); the form every stored part and runtime record has.
void CompleteComposer(ComposerMessage* msg);

}  // namespace lumora::records::model
