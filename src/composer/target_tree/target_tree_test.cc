/*
 * Runs the clean-up and set-up steps against real files in a temporary directory. A test puts
 * files or links on disk, describes the source and target versions with Make, calls a step and
 * then inspects the disk. Where a test needs both steps, clean-up comes first, as in a real run.
 * The fixture also keeps a file outside the installation directory whose text must stay "keep",
 * which shows whether a step followed a link or an unsafe name out of the tree.
 */
#include "composer/target_tree/target_tree.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "composer/pb/manifest.pb.h"
#include "composer/safefs/safefs.h"

namespace lumora::composer::target_tree {
namespace {

namespace fs = std::filesystem;

// The defaults turn a bare name into an empty file: no flags and size 0. With a size, as in
// {"was_dir", 0, 10}, it is a file with content.
struct Entry {
  Entry(std::string n, std::uint64_t f = 0, std::uint64_t s = 0, std::string l = {})
      : name(std::move(n)), flags(f), size(s), link(std::move(l)) {}
  std::string name;
  std::uint64_t flags = 0;
  std::uint64_t size = 0;
  std::string link;
};

// The default app id, 1, differs from kMisclassifiedAppID, so the exception for misclassified
// directories applies just where a test asks for it.
pb::Manifest Make(const std::vector<Entry>& entries, std::uint64_t app_id = 1) {
  pb::Manifest m;
  m.set_id("m");
  m.set_app_id(app_id);
  for (const Entry& e : entries) {
    pb::File* f = m.add_files();
    f->set_file_name(e.name);
    f->set_flags(e.flags);
    f->set_total_size(e.size);
    f->set_link_target(e.link);
  }
  return m;
}

void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TargetTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs that go side by side apart. The remove_all that
    // follows clears what a crashed run with the same id left behind.
    base_ = fs::temp_directory_path() /
            ("tt-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    dirs_.install_dir = (base_ / "game").string();
    dirs_.staging_dir = (base_ / "cache/staging").string();
    dirs_.patch_cache_dir = (base_ / "cache/patch").string();
    dirs_.predownload_dir = (base_ / "cache/predownload").string();
    fs::create_directories(dirs_.install_dir);
    // `outside` stands next to `game`, so "../outside/victim" taken from the installation
    // directory reaches this file.
    fs::create_directories(base_ / "outside");
    Write(base_ / "outside/victim", "keep");
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path G(const std::string& rel) const { return fs::path(dirs_.install_dir) / rel; }

  fs::path base_;
  Dirs dirs_;
};

TEST_F(TargetTreeTest, ConflictsAreRemovedAndTreeIsShaped) {
  Write(G("was_file"), "old");               // now a directory
  Write(G("was_dir/deep/x"), "old");         // now a file with content
  Write(G("empty_has_content"), "content");  // an empty file
  Write(G("empty_was_dir/y"), "old");        // an empty file
  pb::Manifest target = Make({{"was_file", pb::DIRECTORY},
                              {"was_dir", 0, 10},
                              {"empty_has_content"},
                              {"empty_was_dir"},
                              {"bin/run", pb::EXECUTABLE, 4},
                              {"bin/tool", pb::EXECUTABLE},
                              {"bin/link", pb::SYMLINK, 0, "run"}});
  ASSERT_FALSE(CleanUpOldFiles(dirs_, nullptr, &target));
  // Clean-up just clears the way: the directory that belongs at was_file is made later, by
  // SetupFileStructure.
  EXPECT_FALSE(fs::exists(G("was_file")));
  EXPECT_FALSE(fs::exists(G("was_dir")));
  EXPECT_FALSE(fs::exists(G("empty_was_dir")));
  // Content is the stages' work, so the test supplies it between the two calls, with the 10 and 4
  // bytes that the manifest gives as sizes.
  Write(G("was_dir"), "0123456789");  // the stages
  Write(G("bin/run"), "#!sh");
  ASSERT_FALSE(SetupFileStructure(dirs_, nullptr, &target));
  EXPECT_TRUE(fs::is_directory(G("was_file")));
  // The old text must be gone by now; the test leaves open which of the two calls emptied the
  // file.
  EXPECT_EQ(Read(G("empty_has_content")), "");
  EXPECT_TRUE(fs::is_regular_file(G("empty_was_dir")));
  EXPECT_EQ(fs::status(G("bin/run")).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(G("bin/tool")).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(G("bin/link")), "run");
  // Shaped: a second clean-up finds nothing to change.
  ASSERT_FALSE(CleanUpOldFiles(dirs_, nullptr, &target));
  EXPECT_EQ(fs::read_symlink(G("bin/link")), "run");
}

TEST_F(TargetTreeTest, SourceOnlyDirectoriesKeepFilesTheGameCreated) {
  Write(G("old/listed.dat"), "x");
  Write(G("old/save/slot1.sav"), "user");
  Write(G("gone/listed.dat"), "x");
  pb::Manifest source = Make({{"old", pb::DIRECTORY},
                              {"old/listed.dat", 0, 1},
                              {"old/save", pb::DIRECTORY},
                              {"gone", pb::DIRECTORY},
                              {"gone/listed.dat", 0, 1}});
  pb::Manifest target = Make({{"new", pb::DIRECTORY}});
  ASSERT_FALSE(CleanUpOldFiles(dirs_, &source, &target));
  // old/save is listed but slot1.sav in it is not, so old/save and its parent old stay non-empty
  // and survive. gone holds nothing but its listed file and goes once that is deleted.
  EXPECT_FALSE(fs::exists(G("old/listed.dat")));
  EXPECT_EQ(Read(G("old/save/slot1.sav")), "user");
  EXPECT_FALSE(fs::exists(G("gone")));
}

TEST_F(TargetTreeTest, EmptyFileOverLinkFails) {
  // The link leads to a regular file, so a look-up that followed it would find nothing wrong. The
  // L in the expected mode text shows that the link itself was examined.
  fs::create_symlink(base_ / "outside/victim", G("cfg"));
  pb::Manifest target = Make({{"cfg"}});
  Error err = CleanUpOldFiles(dirs_, nullptr, &target);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "空文件 cfg 的目标路径不是普通文件: Lrwxrwxrwx");
  EXPECT_EQ(Read(base_ / "outside/victim"), "keep");
}

TEST_F(TargetTreeTest, KnownMisclassifiedDirectoryStays) {
  // Backslashes, "./", a doubled slash and capitals all differ from kMisclassifiedPath, so the
  // match has to normalise the path and ignore case.
  const std::string name = "Data\\StreamingAssets/./Audio//SoundBanks";
  Write(G("Data/StreamingAssets/Audio/SoundBanks/a.bnk"), "bank");
  pb::Manifest target = Make({{"Data/StreamingAssets/Audio/SoundBanks"}}, kMisclassifiedAppID);
  EXPECT_TRUE(
      IsKnownMisclassifiedDirectory(Make({{name}}, kMisclassifiedAppID), Make({{name}}).files(0)));
  EXPECT_FALSE(IsKnownMisclassifiedDirectory(Make({{name}}, 2), Make({{name}}).files(0)));
  ASSERT_FALSE(CleanUpOldFiles(dirs_, nullptr, &target));
  ASSERT_FALSE(SetupFileStructure(dirs_, nullptr, &target));
  EXPECT_EQ(Read(G("Data/StreamingAssets/Audio/SoundBanks/a.bnk")), "bank");
}

TEST_F(TargetTreeTest, LinksInTheTreeAreRemovedNotFollowed) {
  // If the link were followed, data would pass for a directory and data/victim for the expected
  // 4-byte file, and the link would stay.
  fs::create_directory_symlink(base_ / "outside", G("data"));
  pb::Manifest target = Make({{"data", pb::DIRECTORY}, {"data/victim", 0, 4}});
  ASSERT_FALSE(CleanUpOldFiles(dirs_, nullptr, &target));
  EXPECT_FALSE(fs::is_symlink(G("data")));
  EXPECT_EQ(Read(base_ / "outside/victim"), "keep");
}

TEST_F(TargetTreeTest, UnsafeNamesAreRefusedAndTouchNothing) {
  // The explicit length 3 keeps the zero byte and the "b" after it; built from the bare literal,
  // the string would end at "a" and be a harmless name.
  for (std::string name : {std::string("../outside/victim"), std::string("/etc/passwd"),
                           std::string("a\\..\\..\\outside"), std::string("a\0b", 3),
                           std::string("x/../../outside/victim")}) {
    pb::Manifest target = Make({{"ok", pb::DIRECTORY}, {name}});
    EXPECT_TRUE(errors::Is(CleanUpOldFiles(dirs_, nullptr, &target), safefs::ErrUnsafeName));
    EXPECT_TRUE(errors::Is(SetupFileStructure(dirs_, nullptr, &target), safefs::ErrUnsafeName));
    // A source that lists an outside path never deletes it.
    pb::Manifest source = Make({{name, 0, 4}, {"../outside", pb::DIRECTORY}});
    pb::Manifest safe_target = Make({{"ok", pb::DIRECTORY}});
    // In a source manifest the same names are skipped, so this call succeeds where the target's
    // failed.
    EXPECT_FALSE(CleanUpOldFiles(dirs_, &source, &safe_target));
  }
  EXPECT_EQ(Read(base_ / "outside/victim"), "keep");
  // The link would sit directly in the installation directory, so even one step up leaves it.
  pb::Manifest escaping = Make({{"l", pb::SYMLINK, 0, "../../outside/victim"}});
  Error err = SetupFileStructure(dirs_, nullptr, &escaping);
  ASSERT_TRUE(err);
  // is_symlink looks at the entry itself, so it would also notice a dangling link, which
  // fs::exists reports as absent.
  EXPECT_FALSE(fs::is_symlink(G("l")));
}

TEST_F(TargetTreeTest, VerifyRunWithoutTargetLogsAndGoesOn) {
  Write(G("blocker"), "file");
  // blocker is a file, so blocker/sub cannot be created. With no target the source supplies the
  // entries, and that failure must neither be returned nor keep "fine" from being made.
  pb::Manifest source = Make({{"blocker/sub", pb::DIRECTORY}, {"fine", pb::DIRECTORY}});
  EXPECT_FALSE(SetupFileStructure(dirs_, &source, nullptr));
  EXPECT_TRUE(fs::is_directory(G("fine")));
}

TEST_F(TargetTreeTest, CleanUpCacheRemovesWorkDirectories) {
  // A file in each directory makes the removal prove itself recursive; CleanUpCache returns
  // nothing, so the disk is the one evidence.
  Write(fs::path(dirs_.staging_dir) / "a", "x");
  Write(fs::path(dirs_.patch_cache_dir) / "b", "x");
  Write(fs::path(dirs_.predownload_dir) / "c", "x");
  CleanUpCache(dirs_);
  EXPECT_FALSE(fs::exists(dirs_.staging_dir));
  EXPECT_FALSE(fs::exists(dirs_.patch_cache_dir));
  EXPECT_FALSE(fs::exists(dirs_.predownload_dir));
}

}  // namespace
}  // namespace lumora::composer::target_tree
