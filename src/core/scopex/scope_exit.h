// ScopeExit runs a callable once when it leaves scope, unless Release() was called first.
// It takes the place of a hand-made guard struct: declare it where the struct was, and
// the order of destruction stays the one the language gives (reverse of declaration).
// Move-only: a moved-from guard runs nothing. The callable must not throw (it runs from
// a destructor). No allocation, no locks, no threads.
#pragma once

#include <type_traits>
#include <utility>

namespace lumora::core::scopex {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
  ScopeExit(ScopeExit&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : f_(std::move(other.f_)), armed_(std::exchange(other.armed_, false)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }

  // The callable will not run.
  void Release() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace lumora::core::scopex
