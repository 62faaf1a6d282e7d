// For this module's tests: a fresh home folder whose roaming data holds the
// hand-off, receipt and task directories, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/version/version.h"
#include "gamemgr/minihandoff/handoff.h"
#include "records/game_repo/game.h"

namespace lumora::gamemgr::minihandoff {

// While an object lives, the home lookup answers its temporary folder, and the path methods build
// on whatever HandoffDirectory and HandoffReceiptDirectory then return. The constructor makes only
// the root: call MakeDirs, or WriteText for a single file, before a test needs the directories
// below it.
class TestHome {
 public:
  TestHome() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array. If
    // it fails, root_ stays empty.
    char tmpl[] = "/tmp/lumora-minihandoff-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) root_ = tmpl;
    // The lookup gets its own copy of root_, so root_ must be set before this line.
    lookup_ = std::make_unique<core::version::testing::ScopedHomeDirLookup>(
        [r = root_] { return Result<std::string>(r); });
  }
  ~TestHome() {
    // The override ends before the folder goes, so the home never resolves to a deleted path. The
    // error_code form reports a failed removal without throwing out of the destructor.
    lookup_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::string& Root() const { return root_; }
  std::string HandoffDir() const { return *HandoffDirectory(); }
  std::string ReceiptDir() const { return *HandoffReceiptDirectory(); }
  std::string TaskDir() const { return HandoffDir() + "/install-tasks"; }
  std::string HandoffPath(const std::string& id) const { return HandoffDir() + "/" + id + ".json"; }

  // Missing parents are made too, so TaskDir also brings the hand-off directory; calling this
  // twice is harmless.
  void MakeDirs() const {
    std::filesystem::create_directories(TaskDir());
    std::filesystem::create_directories(ReceiptDir());
  }

 private:
  std::string root_;
  std::unique_ptr<core::version::testing::ScopedHomeDirLookup> lookup_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that can't be opened reads as an empty string, the same as an empty file; Exists tells
// the two apart.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// A well-formed hand-off of `app_id` in phase `phase`.
inline Handoff SampleHandoff(const std::string& id, std::uint64_t app_id,
                             std::string phase = "downloaded") {
  Handoff h;
  h.schema_version = 1;
  h.handoff_id = id;
  h.phase = std::move(phase);
  h.app_id = app_id;
  h.package_id = 7001;
  h.package_version = "1.2.3";
  h.game_name = "Game A";
  h.install_disk = "D";
  h.install_folder_name = "Game A";
  h.install_dir = "/Applications/Game A";
  h.manifest_id = "manifest-1";
  h.staging_root = "/tmp/stage";
  h.game_dir = "/tmp/stage/game";
  h.cache_dir = "/tmp/stage/cache";
  h.launch.entry = "Game.app/Contents/MacOS/Game";
  h.launch.args = std::vector<std::string>{"-windowed"};
  return h;
}

// `pc` given the package, name, folders and launch entry and arguments that
// the hand-off `h` names.
inline void SetFromHandoff(records::game_repo::PCGame& pc, const Handoff& h) {
  // The app id is not set here, so `pc` should already be the game of `h.app_id`.
  pc.SetPackageId(h.package_id);
  pc.SetVersion(h.package_version);
  pc.SetName(h.game_name);
  pc.SetInstallDisk(h.install_disk);
  pc.SetInstallFolderName(h.install_folder_name);
  pc.SetManagedInstallDir(h.install_dir);
  records::game_repo::LaunchRecord launch;
  launch.set_entry(h.launch.entry);
  // Absent arguments count as an empty list.
  for (const std::string& a : h.launch.args.value_or(std::vector<std::string>{})) {
    launch.add_args(a);
  }
  pc.SetLaunch(&launch);
}

// Ids of 32 lower-case hex digits.
inline std::string ID(char c) { return std::string(32, c); }

}  // namespace lumora::gamemgr::minihandoff
