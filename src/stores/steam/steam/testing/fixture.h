// The fixture of the Steam client tests: a HOME with
// "Library/Application Support/Steam", an Applications root of its own,
// sleepers under the client's process names and a recording opener.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/appinstalled/appinstalled.h"
#include "platform/procx/procx.h"
#include "stores/steam/steam/internal/steam_internal.h"
#include "stores/steam/steam/steam.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::stores::steam::testing {

namespace fs = std::filesystem;

// Each test gets its own temporary directory. SetUp points HOME and the Applications root into it
// before it resets the caches and installs a manager. TearDown puts both settings back, since they
// are process-wide and would otherwise reach the next test in the same binary.
class SteamFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    saved_home_ = home ? home : "";
    home_ = dir_ / "home";
    root_ = home_ + "/Library/Application Support/Steam";
    fs::create_directories(root_ + "/steamapps/common");
    apps_ = dir_ / "Applications";
    fs::create_directories(apps_);
    ::setenv("HOME", home_.c_str(), 1);
    platform::appinstalled::SetApplicationsRoots(std::vector<std::string>{apps_});
    // Reset after the paths have changed, so that nothing remembered from an earlier test's
    // directories can answer for this one.
    internal::ResetCachesForTesting();
    internal::SetWaitLimitsForTesting(std::chrono::seconds(60), std::chrono::seconds(5));
    UseManager({});
  }

  void TearDown() override {
    children_.clear();
    internal::SetProgressObserverForTesting(nullptr);
    // The opener set by UseManager captures this fixture, so the manager is replaced before the
    // fixture is destroyed.
    internal::ResetDefaultManagerForTesting();
    internal::ResetCachesForTesting();
    platform::appinstalled::SetApplicationsRoots(std::nullopt);
    ::setenv("HOME", saved_home_.c_str(), 1);
  }

  // A default manager with the recording opener (and no client start unless
  // `start_cdp` is given).
  void UseManager(internal::ManagerOptions opts) {
    // An opener passed by the test is kept as it is; Opened() then stays empty, because only the
    // lambda below fills opened_.
    if (!opts.open_url) {
      opts.open_url = [this](std::string_view url) {
        std::lock_guard lock(mu_);
        opened_.emplace_back(url);
        return Error();
      };
    }
    internal::ResetDefaultManagerForTesting(std::move(opts));
  }

  // Returns a copy made under the lock, so the caller's list stays valid while further URLs are
  // recorded.
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  void InstallClient() { fs::create_directories(apps_ + "/Steam.app/Contents/MacOS"); }

  // Creates missing parent directories and replaces an existing file. The temporary stream is
  // destroyed at the end of the statement, so the text has been written out when the function
  // returns.
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // A manifest in `library` (the root when empty).
  void WriteManifest(const std::string& id, const std::string& flags, const std::string& size,
                     const std::string& installdir, const std::string& extra = "",
                     std::string library = "") {
    if (library.empty()) library = root_;
    // For id "440" this writes steamapps/appmanifest_440.acf with the name "Game 440". `extra`
    // goes in verbatim before the closing brace, so it must be complete VDF entries with their own
    // line breaks.
    Write(library + "/steamapps/appmanifest_" + id + ".acf",
          "\"AppState\"\n{\n\t\"appid\"\t\t\"" + id + "\"\n\t\"name\"\t\t\"Game " + id +
              "\"\n\t\"installdir\"\t\t\"" + installdir + "\"\n\t\"StateFlags\"\t\t\"" + flags +
              "\"\n\t\"SizeOnDisk\"\t\t\"" + size + "\"\n" + extra + "}\n");
  }

  std::string CommonDir(const std::string& name) const {
    return root_ + "/steamapps/common/" + name;
  }

  // Starts a copy of the sleeper at `path` with `args`.
  subprocess::Child& StartSleeper(const std::string& path, const std::vector<std::string>& args) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(LUMORA_STEAM_SLEEPER, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all);
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    // The log name takes the count before the push: "sleeper0", then "sleeper1". Children are held
    // by pointer, so the references handed out survive a growing vector.
    children_.push_back(std::make_unique<subprocess::Child>(subprocess::Child::Start(
        argv, {}, dir_.path(), "sleeper" + std::to_string(children_.size()))));
    subprocess::Child& c = *children_.back();
    EXPECT_TRUE(c.Started());
    // Wait until the listing shows it under its own name.
    const std::string name = fs::path(path).filename().string();
    EXPECT_TRUE(subprocess::WaitUntil(
        [&] {
          auto found = platform::procx::FindByExeName(name);
          if (!found) return false;
          for (const auto& p : *found) {
            // The name alone is not enough, since another process may bear it; the pid ties the
            // entry to this child.
            if (p.PID == c.pid()) return true;
          }
          return false;
        },
        std::chrono::seconds(20)));
    return c;
  }

  subprocess::Child& StartClient() { return StartSleeper(dir_ / "bin/steam_osx", {}); }
  // A numbered directory for each helper lets several run at once under the same file name.
  subprocess::Child& StartHelper(const std::vector<std::string>& args) {
    return StartSleeper(dir_ / ("helper" + std::to_string(children_.size())) + "/Steam Helper",
                        args);
  }

  subprocess::TempDir dir_;
  std::string saved_home_, home_, root_, apps_;
  std::vector<std::unique_ptr<subprocess::Child>> children_;
  std::mutex mu_;
  std::vector<std::string> opened_;
};

}  // namespace lumora::stores::steam::testing
