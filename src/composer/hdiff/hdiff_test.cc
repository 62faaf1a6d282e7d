/*
 * Exercises how the patch tools are found and how hpatchz is run. The first tests write small
 * Mach-O headers and resource trees into a temporary directory and check what MachOCPUTypes and
 * Locate make of them. The RunTest cases install a scripted patcher there, so the text of the
 * patch file decides what the child process does. What Locate finds takes effect only through
 * SetPaths, which changes state shared by the whole process, so TearDown resets it.
 */
#include "composer/hdiff/hdiff.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/randx/randx.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::composer::hdiff {
namespace {

namespace fs = std::filesystem;

using lumora::subprocess::ReadFile;
using lumora::subprocess::WriteFile;
// Most significant byte first: i = 0 shifts by 24, so 0xCAFEBABE becomes the bytes CA FE BA BE.
std::string BE(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
// Least significant byte first, so 0xFEEDFACF becomes CF FA ED FE.
std::string LE(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// A thin 64-bit Mach-O header (little-endian on disk) for one CPU type.
std::string Thin(std::uint32_t cpu) { return LE(0xFEEDFACF) + LE(cpu) + std::string(24, '\0'); }
// A universal header with the given CPU types.
std::string Fat(std::vector<std::uint32_t> cpus) {
  std::string s = BE(0xCAFEBABE) + BE(static_cast<std::uint32_t>(cpus.size()));
  // Each entry is five 4-byte words with the CPU type first, so two types give 8 + 2 * 20 = 48
  // bytes. No code follows the table.
  for (auto c : cpus) s += BE(c) + BE(0) + BE(4096) + BE(100) + BE(12);
  return s;
}

// Plays the foreign processor. The Locate test needs HostCPUType() to differ from it, or directory
// "a" would already match.
constexpr std::uint32_t kPPC = 0x01000012;

class HdiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the random suffix keep parallel runs and successive tests out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("lumora-hdiff-" + std::to_string(::getpid()) + "-" + core::randx::String(6));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The paths outlive the fixture, so they are cleared before the files they name are deleted.
    SetPaths({});
    // With an error_code, a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(HdiffTest, ReadsMachOHeaders) {
  EXPECT_EQ(MachOCPUTypes(Thin(0x0100000C)), (std::vector<std::uint32_t>{0x0100000C}));
  // The same magic in big-endian order, with only 16 bytes in all: the type is read without a full
  // 32-byte header.
  EXPECT_EQ(MachOCPUTypes(BE(0xFEEDFACF) + BE(7) + std::string(8, '\0')),
            (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(MachOCPUTypes(Fat({kPPC, 0x0100000C})), (std::vector<std::uint32_t>{kPPC, 0x0100000C}));
  EXPECT_FALSE(MachOCPUTypes("#!/bin/sh\necho hi\n"));
  // The count promises three entries, 60 bytes, but the data ends after the count. The answer is
  // no list at all, not a partial one.
  EXPECT_FALSE(MachOCPUTypes(BE(0xCAFEBABE) + BE(3)));  // truncated table
  EXPECT_FALSE(MachOCPUTypes("abc"));
  EXPECT_EQ(PlatformDir().size() > 6, true);
}

TEST_F(HdiffTest, TakesTheToolsFromTheFirstDirectoryWithCodeForThisProcessor) {
  fs::path res = dir_ / "app" / "resources";
  // Keeps the name up to and including the first underscore; "linux_amd64", for example, would
  // give "linux_".
  std::string os = PlatformDir().substr(0, PlatformDir().find('_') + 1);
  // Directory "a" comes first by name and has both tools, but only for the foreign processor, so
  // it must be passed over.
  WriteFile(res / (os + "a") / "hpatchz", Thin(kPPC));
  WriteFile(res / (os + "a") / "hdiffz", Fat({kPPC}));
  // The host's type is the second entry here, so a universal file has to match on any of its
  // entries, not just the first.
  WriteFile(res / (os + "b") / "hpatchz", Fat({kPPC, HostCPUType()}));
  WriteFile(res / (os + "b") / "hdiffz", Thin(HostCPUType()));
  WriteFile(res / "hpatchz", "plain");
  Tools t = Locate((dir_ / "app" / "lumora").string());
  EXPECT_EQ(t.hpatchz, (res / (os + "b") / "hpatchz").string());
  EXPECT_EQ(t.hdiffz, (res / (os + "b") / "hdiffz").string());

  // The platform directory wins, whatever its files hold.
  WriteFile(res / PlatformDir() / "hpatchz", "x");
  t = Locate((dir_ / "app" / "lumora").string());
  EXPECT_EQ(t.hpatchz, (res / PlatformDir() / "hpatchz").string());
}

TEST_F(HdiffTest, NeverLooksOutsideTheResourceDirectories) {
  // Tools beside the executable, in its "bin", and in the working directory
  // are not the application's resources.
  WriteFile(dir_ / "app" / "hpatchz", "x");
  WriteFile(dir_ / "app" / "bin" / "hpatchz", "x");
  WriteFile(fs::current_path() / "resources-not-here", "");
  Tools t = Locate((dir_ / "app" / "lumora").string());
  EXPECT_EQ(t.hpatchz, "");
  fs::remove(fs::current_path() / "resources-not-here");
  SetPaths(t);
  EXPECT_FALSE(HasHPatchz());
  // This test creates none of "a", "b" and "c", so the missing tool has to be reported ahead of
  // missing input files.
  Error err = ApplyPatchWithOptions(Context::Background(), "a", "b", "c", "4m");
  EXPECT_TRUE(errors::Is(err, ErrBinaryNotFound));
  EXPECT_EQ(err.message(), "executable not found: hpatchz");
  // A bundle keeps them in Contents/Resources.
  WriteFile(dir_ / "Contents" / "Resources" / PlatformDir() / "hpatchz", "x");
  t = Locate((dir_ / "Contents" / "MacOS" / "lumora").string());
  EXPECT_EQ(t.hpatchz, (dir_ / "Contents" / "Resources" / PlatformDir() / "hpatchz").string());
}

// Fixture with a runnable hpatchz that follows the directives in the patch file: "print" and
// "fail" produce output, "fail" also sets the exit status, and the bytes after "data" end up
// behind the old content in the new file.
class RunTest : public HdiffTest {
 protected:
  void SetUp() override {
    // Must come first, because it sets the dir_ that all paths below are built from.
    HdiffTest::SetUp();
    fs::path tool = dir_ / "app" / "resources" / PlatformDir() / "hpatchz";
    fs::create_directories(tool.parent_path());
    // copy_file carries over the permissions too, so the copy stays executable.
    fs::copy_file(LUMORA_HPATCHZ_STAND_IN, tool);
    SetPaths(Locate((dir_ / "app" / "lumora").string()));
    ASSERT_EQ(Paths().hpatchz, tool.string());
    ASSERT_TRUE(HasHPatchz());
    WriteFile(dir_ / "old", "old-bytes;");
  }
  std::string Path(const char* name) { return (dir_ / name).string(); }
};

TEST_F(RunTest, AppliesWithTheCacheSizeArgument) {
  // args is the text expected before the old path, with its own trailing space. Blank text adds no
  // argument, and " 8k " is trimmed to "-s-8k".
  struct Case {
    const char* cache;
    const char* args;
  } cases[] = {{"4m", "-s-4m "}, {"   ", ""}, {" 8k ", "-s-8k "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("cache size \"") + c.cache + "\"");
    WriteFile(dir_ / "patch", "print hello\ndata\nnew-bytes");
    std::error_code ec;
    // Removes the previous round's result, so the content checked below comes from this run.
    fs::remove(dir_ / "new", ec);
    ASSERT_FALSE(ApplyPatchWithOptions(Context::Background(), Path("old"), Path("patch"),
                                       Path("new"), c.cache));
    EXPECT_EQ(ReadFile(dir_ / "new"), "old-bytes;new-bytes");
    // The command line the patcher saw, from its output.
    WriteFile(dir_ / "patch", "fail 1 x");
    Error err = ApplyPatchWithOptions(Context::Background(), Path("old"), Path("patch"),
                                      Path("new"), c.cache);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("args: " + std::string(c.args) + Path("old") + " " +
                                 Path("patch") + " " + Path("new") + "\n"),
              std::string::npos)
        << err.message();
  }
  // The arguments reach the patcher as given (checked through its output).
  WriteFile(dir_ / "patch", "fail 1 boom");
  Error err =
      ApplyPatchWithOptions(Context::Background(), Path("old"), Path("patch"), Path("new"), "16");
  EXPECT_NE(
      err.message().find("args: -s-16 " + Path("old") + " " + Path("patch") + " " + Path("new")),
      std::string::npos)
      << err.message();
}

TEST_F(RunTest, FailureCarriesTheExitStatusAndTheOutput) {
  WriteFile(dir_ / "patch", "print working\nfail 1 corrupt patch data");
  Error err =
      ApplyPatchWithOptions(Context::Background(), Path("old"), Path("patch"), Path("new"), "4m");
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrApplyPatch));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(err.message().rfind("failed to apply patch: exit status 1\nOutput: ", 0), 0u)
      << err.message();
  EXPECT_NE(err.message().find("working\n"), std::string::npos);
  EXPECT_NE(err.message().find("corrupt patch data"), std::string::npos);

  // The patch file from above still exists, so only the old file can be the one reported.
  err =
      ApplyPatchWithOptions(Context::Background(), Path("missing"), Path("patch"), Path("new"), "");
  EXPECT_TRUE(errors::Is(err, ErrFileNotExist));
  EXPECT_EQ(err.message(), "file does not exist: " + Path("missing"));
  err = ApplyPatchWithOptions(Context::Background(), Path("old"), Path("nopatch"), Path("new"), "");
  EXPECT_TRUE(errors::Is(err, ErrFileNotExist));
}

TEST_F(RunTest, CancellingKillsThePatcher) {
  // The patcher would sleep far longer than the test may run (its time limit
  // ends a patcher that was not killed).
  WriteFile(dir_ / "patch", "pidfile " + Path("pid") + "\nsleep 3600\ndata\nx");
  auto [ctx, cancel] = context::WithCancelCause(Context::Background());
  const Error cause = errors::New("stopped by user");
  std::thread canceller([&, c = cancel] {
    // Waits up to 6000 * 10 ms = 60 s for the pid file, so that the cancel hits a running child.
    // After that it cancels anyway, and the join below still returns.
    for (int i = 0; i < 6000 && ReadFile(dir_ / "pid").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    c(cause);
  });
  Error err = ApplyPatchWithOptions(ctx, Path("old"), Path("patch"), Path("new"), "4m");
  // Join before any ASSERT can leave the test: destroying a joinable thread terminates the
  // program.
  canceller.join();
  EXPECT_TRUE(errors::Is(err, cause)) << err.message();
  EXPECT_EQ(err.message(), "stopped by user");
  int pid = std::atoi(ReadFile(dir_ / "pid").c_str());
  // atoi gives 0 for an empty file, and kill with pid 0 would address the whole process group.
  ASSERT_GT(pid, 0);
  // Signal 0 only probes. A killed child that nobody waited for would still be found, so ESRCH
  // also proves the wait.
  EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(fs::exists(dir_ / "new"));
}

}  // namespace
}  // namespace lumora::composer::hdiff
