/*
 * Drives the disk-image tool end to end: each test writes an image or a script into a temporary
 * directory, runs it through `RunTool`, and then inspects the exit error, the output text and the
 * resulting file tree. One test covers a well-formed image from attach to detach, one covers
 * images that must be refused, and one replaces the tool itself. The tool path is shared by the
 * whole process, so the test that changes it puts it back.
 */
#include "platform/diskimage/diskimage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/diskimage/testing/image_writer.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::platform::diskimage {
namespace {

namespace fs = std::filesystem;
using testing::ImageEntry;

int ModeOf(const std::string& path) {
  struct stat st {};
  // `lstat` reports on a link itself rather than its target; -1 cannot be mistaken for a mode,
  // since the mask below gives 0 to 07777.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ToolResult Attach(const std::string& image, const std::string& mount) {
  return RunTool(Context(), {"attach", image, "-nobrowse", "-readonly", "-mountpoint", mount});
}

TEST(DiskImageTest, AttachExtractsModesAndLinksAndDetachRemovesTheTree) {
  subprocess::TempDir dir;
  const std::string image = dir / "app.dmg";
  ASSERT_FALSE(testing::WriteImage(
      image, {
                 {ImageEntry::kDir, "Lumora.app", 0755, ""},
                 {ImageEntry::kFile, "Lumora.app/Contents/MacOS/Lumora", 0755, "#!/bin/sh\n"},
                 {ImageEntry::kFile, "Lumora.app/Contents/Info.plist", 0600, "<plist/>"},
                 {ImageEntry::kFile, "Lumora.app/F/Versions/A/F", 0644, "lib"},
                 {ImageEntry::kSymlink, "Lumora.app/F/Versions/Current", 0777, "A"},
                 {ImageEntry::kSymlink, "Lumora.app/F/F", 0777, "Versions/Current/F"},
                 {ImageEntry::kHardlink, "Lumora.app/F/copy", 0644, "Lumora.app/F/Versions/A/F"},
             }));
  // Neither "mnt" nor "mounted" exists yet, so the attach has to create both levels.
  const std::string mount = dir / "mnt/mounted";
  ToolResult r = Attach(image, mount);
  ASSERT_FALSE(r.err) << r.err.message() << r.output;
  EXPECT_NE(r.output.find(mount), std::string::npos) << r.output;
  EXPECT_EQ(ModeOf(mount + "/Lumora.app/Contents/MacOS/Lumora"), 0755);
  EXPECT_EQ(ModeOf(mount + "/Lumora.app/Contents/Info.plist"), 0600);
  EXPECT_EQ(fs::read_symlink(mount + "/Lumora.app/F/Versions/Current"), "A");
  EXPECT_EQ(fs::read_symlink(mount + "/Lumora.app/F/F"), "Versions/Current/F");
  // Reading goes through both links: F/F leads to Versions/Current/F, Current leads to A, and the
  // bytes come from Versions/A/F.
  EXPECT_EQ(Read(mount + "/Lumora.app/F/F"), "lib");
  // Same file on disk, not just equal content: the entry must become a hard link rather than a
  // copy.
  EXPECT_TRUE(fs::equivalent(mount + "/Lumora.app/F/copy", mount + "/Lumora.app/F/Versions/A/F"));

  r = RunTool(Context(), {"detach", mount});
  EXPECT_FALSE(r.err) << r.output;
  EXPECT_FALSE(fs::exists(mount));
  // The tree is already gone, and "-force" does not turn that into a success.
  r = RunTool(Context(), {"detach", mount, "-force"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "exit status 1");
  EXPECT_EQ(r.output, "hdiutil: detach failed - No such file or directory\n");
}

TEST(DiskImageTest, UnsafeOrOddEntriesFailTheAttachAndWriteNothingOutside) {
  subprocess::TempDir dir;
  const std::string outside = dir / "outside";
  struct Case {
    const char* what;
    std::vector<ImageEntry> entries;
  };
  // The names in "through a link" are harmless by themselves; what must be refused is writing
  // "l/through" after "l" has been made a link to the outside directory. In "hard link out" the
  // entry's own name is fine and its target is the problem.
  const std::vector<Case> cases = {
      {"absolute", {{ImageEntry::kFile, outside + "/abs", 0644, "x"}}},
      {"dot-dot", {{ImageEntry::kFile, "../outside/up", 0644, "x"}}},
      {"inner dot-dot",
       {{ImageEntry::kDir, "a", 0755, ""}, {ImageEntry::kFile, "a/../../outside/up2", 0644, "x"}}},
      {"through a link",
       {{ImageEntry::kSymlink, "l", 0777, outside}, {ImageEntry::kFile, "l/through", 0644, "x"}}},
      {"hard link out", {{ImageEntry::kHardlink, "h", 0644, "../outside/target"}}},
      {"fifo", {{ImageEntry::kFifo, "pipe", 0644, ""}}},
  };
  fs::create_directories(outside);
  // This file serves as a sentinel: it must remain the sole entry in the directory, with its
  // content unchanged, after each case.
  std::ofstream(outside + "/target") << "secret";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir / "bad.dmg";
    ASSERT_FALSE(testing::WriteImage(image, c.entries));
    const std::string mount = dir / "m/mounted";
    ToolResult r = Attach(image, mount);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.output.rfind("hdiutil: attach failed - ", 0), 0u) << r.output;
    // A refused attach must leave no mount point, even when earlier entries were already
    // extracted; the next case uses the same path again.
    EXPECT_FALSE(fs::exists(mount));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"target"});
    EXPECT_EQ(Read(outside + "/target"), "secret");
  }
}

TEST(DiskImageTest, AnotherToolCanBeSwappedIn) {
  subprocess::TempDir dir;
  const std::string tool = dir / "tool.sh";
  // The stream is a temporary, closed at the end of this statement, so the script is complete and
  // no longer open for writing when it is run. It writes one line to each stream, to show that
  // both are captured in order.
  std::ofstream(tool) << "#!/bin/sh\necho \"args: $*\"\necho 'Resource busy' >&2\nexit 16\n";
  fs::permissions(tool, fs::perms::owner_all);
  testing::SetToolPath(tool);
  EXPECT_EQ(ToolPath(), tool);
  ToolResult r = RunTool(Context(), {"detach", "/x y"});
  EXPECT_EQ(r.err.message(), "exit status 16");
  EXPECT_EQ(r.output, "args: detach /x y\nResource busy\n");
  // Nothing exists at this path, so the run fails on opening the tool and the error carries the
  // path.
  testing::SetToolPath(dir / "missing");
  r = RunTool(Context(), {"detach", "/x"});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("missing"), std::string::npos) << r.err.message();
  testing::SetToolPath("");
  EXPECT_NE(ToolPath(), tool);
}

}  // namespace
}  // namespace lumora::platform::diskimage
