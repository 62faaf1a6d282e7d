// The fixture of the Epic launcher tests: a HOME of its own, an Applications
// root of its own, and sleepers under the launcher's process name.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/appinstalled/appinstalled.h"
#include "platform/procx/procx.h"
#include "stores/epic/epic.h"
#include "stores/epic/internal/epic_internal.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::stores::epic::testing {

namespace fs = std::filesystem;

// The user agent of the launcher's store pages.
inline constexpr const char* kEpicUA = "Mozilla/5.0 EpicGamesLauncher/17.0.0";

class EpicFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    saved_home_ = home ? home : "";
    home_ = dir_ / "home";
    fs::create_directories(home_);
    apps_ = dir_ / "Applications";
    fs::create_directories(apps_);
    ::setenv("HOME", home_.c_str(), 1);
    platform::appinstalled::SetApplicationsRoots(std::vector<std::string>{apps_});
    internal::ResetCachesForTesting();
    internal::SetLimitsForTesting({});
  }

  void TearDown() override {
    children_.clear();
    internal::SetActivateForTesting(nullptr);
    internal::SetProgressObserverForTesting(nullptr);
    internal::SetProgressScriptForTesting(nullptr);
    internal::SetNowForTesting(nullptr);
    internal::SetLimitsForTesting({});
    internal::ResetCachesForTesting();
    platform::appinstalled::SetApplicationsRoots(std::nullopt);
    ::setenv("HOME", saved_home_.c_str(), 1);
  }

  void InstallLauncher() {
    fs::create_directories(apps_ + "/Epic Games Launcher.app/Contents/MacOS");
  }

  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // The per-user install path of the launcher, holding a copy of the sleeper.
  std::string UserLauncherPath() const {
    return home_ + "/Applications/Epic Games Launcher.app/Contents/MacOS/" +
           std::string(internal::kLauncherExecutable);
  }
  void PlaceSleeper(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(LUMORA_EPIC_SLEEPER, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all);
  }

  static bool Listed(int pid) {
    auto found = internal::FindEpicLauncherProcesses();
    if (!found) return false;
    for (const auto& p : *found) {
      if (p.PID == pid) return true;
    }
    return false;
  }

  // Whether the process's ignored signals (SigIgn in /proc/<pid>/status, a
  // hexadecimal mask of bit n-1 for signal n) include SIGTERM.
  static bool IgnoresTerm(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SigIgn:", 0) != 0) continue;
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (SIGTERM - 1)) & 1u;
    }
    return false;
  }

  // Starts a launcher sleeper with `args`.
  subprocess::Child& StartLauncher(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env = {}) {
    const std::string path = dir_ / ("bin" + std::to_string(children_.size()) + "/" +
                                     std::string(internal::kLauncherExecutable));
    PlaceSleeper(path);
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    children_.push_back(std::make_unique<subprocess::Child>(subprocess::Child::Start(
        argv, env, dir_.path(), "launcher" + std::to_string(children_.size()))));
    subprocess::Child& c = *children_.back();
    EXPECT_TRUE(c.Started());
    EXPECT_TRUE(subprocess::WaitUntil([&] { return Listed(c.pid()); }, std::chrono::seconds(20)));
    // A sleeper told to ignore SIGTERM is listed from its exec on, but only
    // ignores the signal once its main has run: wait for that too.
    if (std::find(env.begin(), env.end(), "LUMORA_SLEEPER_IGNORE_TERM=1") != env.end()) {
      EXPECT_TRUE(
          subprocess::WaitUntil([&] { return IgnoresTerm(c.pid()); }, std::chrono::seconds(20)));
    }
    return c;
  }

  // Ends every launcher process this test started, also the detached ones
  // the code under test started: those whose executable lies in this
  // fixture's directory. Launchers of other runs on the machine (another test
  // program, another checkout's tests, a real launcher) are left alone.
  void KillAllLaunchers() {
    const std::string own = fs::weakly_canonical(dir_.path()).string() + "/";
    const auto ours = [&own] {
      std::vector<int> pids;
      if (auto found = internal::FindEpicLauncherProcesses(); found) {
        for (const auto& p : *found) {
          if (p.Exe.rfind(own, 0) == 0) pids.push_back(p.PID);
        }
      }
      return pids;
    };
    for (int pid : ours()) (void)platform::procx::Kill(pid);
    subprocess::WaitUntil([&] { return ours().empty(); }, std::chrono::seconds(20));
  }

  subprocess::TempDir dir_;
  std::string saved_home_, home_, apps_;
  std::vector<std::unique_ptr<subprocess::Child>> children_;
};

}  // namespace lumora::stores::epic::testing
