/*
 * Checks when a scope guard's callable runs, by letting guards die in inner blocks and then
 * reading a string or counter the callables captured by reference.
 */
#include "core/scopex/scope_exit.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace lumora::core::scopex {
namespace {

TEST(ScopeExitTest, RunsOnceOnScopeExitInReverseOrder) {
  std::string order;
  {
    ScopeExit first{[&] { order += "1"; }};
    ScopeExit second{[&] { order += "2"; }};
    EXPECT_EQ(order, "");
  }
  // The guard second is destroyed first and appends 2, then first appends 1.
  EXPECT_EQ(order, "21");
}

TEST(ScopeExitTest, RunsWhenLeftByReturnOrThrow) {
  int runs = 0;
  auto early = [&](bool leave) {
    ScopeExit guard{[&] { ++runs; }};
    if (leave) return 1;
    return 2;
  };
  EXPECT_EQ(early(true), 1);
  EXPECT_EQ(early(false), 2);
  EXPECT_THROW(
      {
        ScopeExit guard{[&] { ++runs; }};
        throw 7;
      },
      int);
  // One run from each of the two early calls, plus one from unwinding the throw.
  EXPECT_EQ(runs, 3);
}

TEST(ScopeExitTest, ReleaseKeepsItFromRunning) {
  int runs = 0;
  {
    ScopeExit guard{[&] { ++runs; }};
    guard.Release();
  }
  EXPECT_EQ(runs, 0);
}

TEST(ScopeExitTest, MoveHandsTheRunToTheNewOwner) {
  static_assert(!std::is_copy_constructible_v<ScopeExit<void (*)()>>);
  static_assert(!std::is_copy_assignable_v<ScopeExit<void (*)()>>);
  static_assert(std::is_nothrow_move_constructible_v<ScopeExit<void (*)()>>);
  int runs = 0;
  // ScopeExit cannot be assigned, so emplace constructs it in place; reset() then picks the moment
  // it is destroyed.
  std::optional<ScopeExit<std::function<void()>>> outer;
  {
    ScopeExit<std::function<void()>> inner{[&] { ++runs; }};
    outer.emplace(std::move(inner));
  }
  // inner is already destroyed here, but the move had disarmed it.
  EXPECT_EQ(runs, 0);
  outer.reset();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace lumora::core::scopex
