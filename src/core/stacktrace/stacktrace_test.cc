#include "core/stacktrace/stacktrace.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/stacktrace/resolver.h"
#include "core/stacktrace/testing/held_resolution.h"

namespace lumora::core::stacktrace {
namespace {

[[gnu::noinline]] StackTrace CaptureHere() { return StackTrace::Capture(); }

TEST(StackTrace, CallSiteIsLastAndResolves) {
  StackTrace st = CaptureHere();
  ASSERT_FALSE(st.empty());
  EXPECT_LE(st.size(), kMaxFrames);
  ResolvedFrame last = Resolve(st.frames().back());
  EXPECT_NE(last.function.find("CaptureHere"), std::string::npos) << last.function;
  EXPECT_EQ(last.file, "src/core/stacktrace/stacktrace_test.cc");
  EXPECT_GT(last.line, 0);
}

// An address of this program that no earlier resolution has seen (a byte of
// a zeroed area of it, a new one each call), so that a test sees it uncached
// however often it runs.
Frame FreshFrame() {
  static char area[1 << 16];
  static std::atomic<std::size_t> next{0};
  return Frame{reinterpret_cast<std::uintptr_t>(&area[next.fetch_add(1) % sizeof area])};
}

TEST(StackTrace, AStackCountsAsCachedOnlyOnceAllItsFramesAreResolved) {
  const StackTrace st({FreshFrame(), FreshFrame(), FreshFrame()});
  EXPECT_FALSE(AllCached(st));
  (void)Resolve(st.frames().back());
  EXPECT_FALSE(AllCached(st)) << "one frame of " << st.size() << " is not all";
  (void)st.Resolve();
  EXPECT_TRUE(AllCached(st));
  EXPECT_TRUE(AllCached(StackTrace()));
}

TEST(StackTrace, UnresolvableFrameReadsUnknown) {
  ResolvedFrame r = Resolve(Frame{0});
  EXPECT_EQ(FrameText(r), "unknown\n\tunknown:0");
}

TEST(StackTrace, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/./b//c", "a/b/c"}, {"/x/../y", "/y"}, {"a/b/../../..", ".."}, {"", "."}, {"/", "/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace lumora::core::stacktrace

namespace lumora::core::stacktrace {
namespace {

// Passes its own return address: the stack starts at its caller.
[[gnu::noinline]] StackTrace Helper() { return StackTrace::CaptureFrom(__builtin_return_address(0)); }

[[gnu::noinline]] StackTrace CallerOfHelper() {
  StackTrace st = Helper();
  return st;
}

TEST(StackTrace, CaptureFromStartsAtTheCaller) {
  StackTrace st = CallerOfHelper();
  ASSERT_FALSE(st.empty());
  ResolvedFrame last = Resolve(st.frames().back());
  EXPECT_NE(last.function.find("CallerOfHelper"), std::string::npos) << last.function;
}

}  // namespace
}  // namespace lumora::core::stacktrace

namespace lumora::core::stacktrace {
namespace {

std::vector<std::string> Texts(const StackTrace& st) {
  std::vector<std::string> out;
  for (const ResolvedFrame& f : st.Resolve()) out.push_back(FrameText(f));
  return out;
}

// Threads resolve through one shared resolver at the same time and all get
// the names a single thread gets.
TEST(StackTrace, ConcurrentResolutionGivesTheSameNames) {
  const StackTrace st = CaptureHere();
  constexpr int kThreads = 8;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) got[t] = Texts(t % 2 == 0 ? st : CaptureHere());
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::string> want = Texts(st);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(want.back().rfind("lumora::core::stacktrace::(anonymous namespace)::CaptureHere()\n\t"
                              "src/core/stacktrace/stacktrace_test.cc:",
                              0),
            0u)
      << want.back();
  for (int t = 0; t < kThreads; t += 2) EXPECT_EQ(got[t], want) << t;
  for (int t = 1; t < kThreads; t += 2) EXPECT_EQ(got[t].back(), want.back()) << t;
}

}  // namespace
}  // namespace lumora::core::stacktrace

namespace lumora::core::stacktrace {
namespace {

[[gnu::always_inline]] inline StackTrace InlinedCapture() { return StackTrace::Capture(); }

// The line of code inlined into a function is the line of the inlined call in
// that function, as a reader of the function's own source looks for it.
[[gnu::noinline]] StackTrace CallsAnInlinedCapture() {
  StackTrace st = InlinedCapture();  // the line the frame names
  return st;
}

TEST(StackTrace, InlinedCodeNamesTheCallInTheFunctionThatHoldsIt) {
  const StackTrace st = CallsAnInlinedCapture();
  ASSERT_FALSE(st.empty());
  const ResolvedFrame last = Resolve(st.frames().back());
  EXPECT_NE(last.function.find("CallsAnInlinedCapture"), std::string::npos) << last.function;
  EXPECT_EQ(last.file, "src/core/stacktrace/stacktrace_test.cc");
  EXPECT_EQ(last.line, __LINE__ - 10);
}

}  // namespace
}  // namespace lumora::core::stacktrace

namespace lumora::core::stacktrace {
namespace {

// Return addresses no stack of this program asked about before: each call
// gives new ones, inside this file's code.
std::vector<Frame> FreshFrames(std::size_t n) {
  static std::uintptr_t next = reinterpret_cast<std::uintptr_t>(&CaptureHere);
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < n; ++i) frames.push_back(Frame{next++});
  return frames;
}

[[gnu::noinline]] StackTrace CaptureWhileAnotherIsHeld() { return StackTrace::Capture(); }

// One thread holds the resolver's session as a slow read of a large unit
// does; another thread's new frames are read through a spare session
// meanwhile, and come out as they would alone.
TEST(StackTrace, ANewStackIsNotHeldUpByAnotherThreadsResolution) {
  using stacktrace::testing::HeldResolution;
  HeldResolution::Install();
  std::thread held([] {
    HeldResolution::HoldThisThread();
    (void)StackTrace(FreshFrames(1)).Resolve();
  });
  ASSERT_TRUE(HeldResolution::WaitHeld(std::chrono::minutes(1)));
  const std::uint64_t sessions_before = GetResolverStats().sessions;
  const StackTrace fresh(FreshFrames(3));
  EXPECT_EQ(fresh.Resolve().size(), 3u);
  EXPECT_GT(GetResolverStats().sessions, sessions_before);
  const std::vector<ResolvedFrame> got = CaptureWhileAnotherIsHeld().Resolve();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(FrameText(got.back()).rfind(
                "lumora::core::stacktrace::(anonymous namespace)::CaptureWhileAnotherIsHeld()\n\t"
                "src/core/stacktrace/stacktrace_test.cc:",
                0),
            0u)
      << FrameText(got.back());
  EXPECT_FALSE(HeldResolution::Released());
  HeldResolution::Release();
  held.join();
  HeldResolution::Uninstall();
  // The spare sessions are ended: the idle ones hold no more units than the
  // kept one may.
  EXPECT_LE(GetResolverStats().units_read, kMaxUnits);
}

}  // namespace
}  // namespace lumora::core::stacktrace

namespace lumora::core::stacktrace {
namespace {

[[gnu::noinline]] StackTrace CaptureNamedFirst() { return StackTrace::Capture(); }

// With addresses only, nothing is read and the seam is not called: cached
// frames keep their names, the others read "<module>+0x<offset>".
TEST(StackTrace, AddressesOnlyNamesCachedFramesAndWritesTheOthersAsAddresses) {
  const StackTrace named = CaptureNamedFirst();
  (void)named.Resolve();
  const Frame fresh = FreshFrame();
  const StackTrace unresolved({named.frames().front(), fresh});
  ASSERT_FALSE(AllCached(unresolved));
  static std::atomic<int> seam_calls{0};
  seam_calls = 0;
  internal::SetResolveHookForTesting([] { seam_calls.fetch_add(1); });
  std::vector<ResolvedFrame> got, named_again;
  {
    const ScopedAddressesOnly addresses;
    EXPECT_TRUE(AddressesOnly());
    got = unresolved.Resolve();
    named_again = named.Resolve();
  }
  internal::SetResolveHookForTesting(nullptr);
  EXPECT_FALSE(AddressesOnly());
  EXPECT_EQ(seam_calls.load(), 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(AllCached(unresolved)) << "addresses are not cached";

  // This program's file name and the offset from its load address (the
  // address in the file, which addr2line takes).
  void* self = ::dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(self, nullptr);
  ::link_map* map = nullptr;
  ASSERT_EQ(::dlinfo(self, RTLD_DI_LINKMAP, &map), 0);
  ::dlclose(self);
  char offset[32];
  std::snprintf(offset, sizeof offset, "+0x%jx",
                static_cast<std::uintmax_t>(fresh.pc - static_cast<std::uintptr_t>(map->l_addr)));
  const std::string program = program_invocation_short_name;
  EXPECT_EQ(FrameText(got.back()), program + offset + "\n\tunknown:0");
  EXPECT_EQ(FrameText(AddressFrame(fresh)), FrameText(got.back()));
  EXPECT_EQ(FrameText(AddressFrame(Frame{1})), "0x1\n\tunknown:0");
  // Cached frames keep their names.
  EXPECT_EQ(FrameText(got.front()), FrameText(named_again.front()));
  EXPECT_NE(named_again.back().function.find("CaptureNamedFirst"), std::string::npos)
      << named_again.back().function;
}

}  // namespace
}  // namespace lumora::core::stacktrace
