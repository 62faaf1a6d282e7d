#include "core/stacktrace/stacktrace.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>

#include <algorithm>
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

// Return addresses no stack of this program asked about before: each call
// gives new ones, inside this file's code.
std::vector<Frame> FreshFrames(std::size_t n) {
  static std::uintptr_t next = reinterpret_cast<std::uintptr_t>(&CaptureHere);
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < n; ++i) frames.push_back(Frame{next++});
  return frames;
}

TEST(StackTrace, AStackCountsAsCachedOnlyOnceAllItsFramesAreResolved) {
  // Frames not resolved before, also when the test runs again in the same
  // process.
  const StackTrace st(FreshFrames(4));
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
[[gnu::noinline]] StackTrace Helper() {
  return StackTrace::CaptureFrom(__builtin_return_address(0));
}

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

// noipa: an optimised GCC build would otherwise fold it into CaptureHere,
// whose code is the same, and name that (clang has neither the pass nor the
// attribute).
#if defined(__clang__)
[[gnu::noinline]]
#else
[[gnu::noinline, gnu::noipa]]
#endif
StackTrace
CaptureWhileAnotherIsHeld() {
  return StackTrace::Capture();
}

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
  EXPECT_EQ(
      FrameText(got.back())
          .rfind("lumora::core::stacktrace::(anonymous namespace)::CaptureWhileAnotherIsHeld()\n\t"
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

struct CodeSpan {
  std::uintptr_t begin = 0, end = 0;
};

// The program's own code (the first object the loader lists).
int FindProgramCode(dl_phdr_info* info, std::size_t, void* data) {
  auto* span = static_cast<CodeSpan*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
      span->begin = info->dlpi_addr + ph.p_vaddr;
      span->end = span->begin + ph.p_memsz;
      return 1;
    }
  }
  return 1;
}

[[gnu::noinline]] void NoteHere(std::vector<Frame>* out) {
  out->push_back(Frame{reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) - 1});
}

// The function of an address is found through the index of its unit's
// function ranges; the names, files and lines are the ones the walk of the
// unit's scopes gives, for addresses all over this program's code, function
// entries, the inside of functions and code inlined into them included.
TEST(StackTrace, TheUnitIndexGivesWhatTheScopeWalkGives) {
  CodeSpan code;
  ::dl_iterate_phdr(&FindProgramCode, &code);
  ASSERT_LT(code.begin, code.end);
  // Every frame of stacks, one through code inlined into its caller (its
  // last frame), and the entries and insides of this file's functions.
  std::vector<Frame> frames = CallsAnInlinedCapture().frames();
  ASSERT_FALSE(frames.empty());
  const std::size_t inlined_at = frames.size() - 1;
  for (const StackTrace& st : {CaptureHere(), CallerOfHelper()}) {
    for (Frame f : st.frames()) frames.push_back(f);
  }
  NoteHere(&frames);
  for (auto fn : {reinterpret_cast<std::uintptr_t>(&CallerOfHelper),
                  reinterpret_cast<std::uintptr_t>(&CallsAnInlinedCapture),
                  reinterpret_cast<std::uintptr_t>(&FindProgramCode),
                  reinterpret_cast<std::uintptr_t>(&NoteHere)}) {
    for (std::uintptr_t d : {0, 1, 4, 17, 40}) frames.push_back(Frame{fn + d});
  }
  // Spread over the whole program, 1500 addresses.
  const std::uintptr_t step = std::max<std::uintptr_t>(1, (code.end - code.begin) / 1500);
  for (std::uintptr_t pc = code.begin + 7; pc < code.end; pc += step) frames.push_back(Frame{pc});

  using internal::ResolveApartHow;
  // Named as a stack is, and from the debug information alone (where a
  // function the index missed would show, no symbol standing in for it).
  const std::vector<ResolvedFrame> walked =
      internal::ResolveApartForTesting(frames, ResolveApartHow{.walk_scopes = true});
  const std::vector<ResolvedFrame> indexed =
      internal::ResolveApartForTesting(frames, ResolveApartHow{});
  const std::vector<ResolvedFrame> walked_alone = internal::ResolveApartForTesting(
      frames, ResolveApartHow{.walk_scopes = true, .debug_info_only = true});
  const std::vector<ResolvedFrame> indexed_alone =
      internal::ResolveApartForTesting(frames, ResolveApartHow{.debug_info_only = true});
  ASSERT_EQ(walked.size(), frames.size());
  ASSERT_EQ(indexed.size(), frames.size());
  ASSERT_EQ(walked_alone.size(), frames.size());
  ASSERT_EQ(indexed_alone.size(), frames.size());
  std::size_t named = 0, ours = 0, mismatches = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The process's own path (the resolver's cache in front of the index).
    const ResolvedFrame resolved = Resolve(frames[i]);
    const std::string want = FrameText(walked[i]);
    const std::string want_alone = FrameText(walked_alone[i]);
    if (FrameText(indexed[i]) != want || FrameText(resolved) != want ||
        FrameText(indexed_alone[i]) != want_alone) {
      if (++mismatches <= 10) {
        ADD_FAILURE() << std::hex << frames[i].pc << ": the walk gives\n"
                      << want << "\n(" << want_alone << ")\nthe index\n"
                      << FrameText(indexed[i]) << "\n(" << FrameText(indexed_alone[i])
                      << ")\nthe resolver\n"
                      << FrameText(resolved);
      }
    }
    if (walked_alone[i].function != "unknown" && walked_alone[i].line > 0) ++named;
    if (walked[i].file == "src/core/stacktrace/stacktrace_test.cc") ++ours;
  }
  EXPECT_EQ(mismatches, 0u);
  // Real answers were compared, not only unknown ones.
  EXPECT_GT(named, 100u) << "of " << frames.size();
  EXPECT_GT(ours, 10u) << "of " << frames.size();
  // The inlined capture names its call in the function that holds it.
  const ResolvedFrame& inlined = indexed[inlined_at];
  EXPECT_NE(inlined.function.find("CallsAnInlinedCapture"), std::string::npos) << inlined.function;
}

}  // namespace
}  // namespace lumora::core::stacktrace
