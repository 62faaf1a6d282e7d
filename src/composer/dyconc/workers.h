// Reusable threads for the install engine: a set of worker threads that run
// submitted functions in order of arrival, and the two process-wide sets that
// the engine's task groups and CPU work run on.
//
//   dyconc::TaskThreads().Submit(fn);          // a group task; may block
//   std::string plain = dyconc::OnCpu([&] { return Decode(raw); });
//
// A `Workers` set starts a thread (through core/tasks) only when a function
// arrives and no thread of the set is idle, and never more than its maximum;
// a thread that has had nothing to run for the idle time ends, so a set that
// is not used holds no thread. Threads therefore grow with the number of
// functions in flight, never with the number of functions run. When the
// system refuses a thread and the set has none, the queued functions run on
// the submitting thread instead. An exception escaping a function is logged
// ("background task panicked", field "task") and only that function ends.
//
// The two process-wide sets (made on first use, never destroyed):
//   - `TaskThreads()`: no maximum. Every `ConcurrentGroup::Go` runs here, so
//     a group task may wait on anything (a queue, a slot, a download, another
//     task): each admitted task has a thread of its own while it runs, and the
//     pools' slots bound how many run. Reusing the threads is what keeps an
//     install from making a thread per chunk.
//   - `CpuWorkers()`: `UsableCores()` threads, for per-byte work (opening an
//     envelope, decompressing, checking, writing a batch to a file). The rule
//     that keeps this fixed set from deadlocking: a function run on it never
//     waits for another task of the engine: no queue send or receive, no pool
//     slot, no signal, no result of another function on the set. It may take
//     short locks and do file I/O. Callers wait for it from their own thread
//     (a group task or a stage), never from a CPU worker; `OnCpu` and
//     `RunAllOnCpu` called on a CPU worker run the work inline. A group task
//     whose pool already bounds it may do a short piece of such work on its
//     own thread instead (the install opens each downloaded chunk on its
//     result task): the hop there and back costs two thread switches.
//
// UsableCores: the processors this process may run on (sched_getaffinity
// where the system has it, else std::thread::hardware_concurrency), at least
// 2.
//
// Thread-safe: any thread may submit to any set.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumora::composer::dyconc {

class Workers {
 public:
  // `max_threads` <= 0: no maximum.
  Workers(std::string name, int max_threads,
          std::chrono::nanoseconds idle = std::chrono::seconds(2));
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Waits until every thread of the set has ended (queued functions run first).
  ~Workers();

  void Submit(std::function<void()> fn);

  int MaxThreads() const;
  // Threads of the set alive now.
  int Threads() const;

  struct Impl;
  const Impl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<Impl> impl_;
};

int UsableCores();

Workers& TaskThreads();
Workers& CpuWorkers();

// True on a thread of CpuWorkers().
bool OnCpuWorker();

// Runs every function on the CPU workers, side by side as far as the set
// allows, and returns when all have returned. Each must keep the rule above.
void RunAllOnCpu(std::vector<std::function<void()>> fns);

// Runs `fn` on a CPU worker and gives its result (or rethrows its exception).
template <class Fn>
auto OnCpu(Fn&& fn) -> std::invoke_result_t<Fn&> {
  using R = std::invoke_result_t<Fn&>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    std::vector<std::function<void()>> one;
    one.push_back([&] {
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    RunAllOnCpu(std::move(one));
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> out;
    std::vector<std::function<void()>> one;
    one.push_back([&] {
      try {
        out.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    RunAllOnCpu(std::move(one));
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

}  // namespace lumora::composer::dyconc
