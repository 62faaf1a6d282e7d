// Test-only: copies of the sleep program standing for local games, started by
// the test, the local runtime's hooks over the real process list, and a
// recorder of what the local play asks of its hooks.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gamemgr/pcgamemgr/local_runtime.h"
#include "gamemgr/pcgamemgr/play_local.h"
#include "gamemgr/pcgamemgr/testing/manager_fixture.h"
#include "platform/processwatch/monitor.h"

extern char** environ;

namespace lumora::gamemgr::pcgamemgr::testing {

// A copy of the sleep program at `exe`, its folder made; `exe`.
inline std::string CopySleeper(const std::string& exe) {
  std::filesystem::create_directories(std::filesystem::path(exe).parent_path());
  std::filesystem::copy_file("/bin/sleep", exe, std::filesystem::copy_options::overwrite_existing);
  return exe;
}

// Starts `exe` with the argument "300"; its pid.
inline int SpawnSleeper(const std::string& exe) {
  const char* argv[] = {exe.c_str(), "300", nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  return pid;
}

// Kills and reaps the processes the test started.
inline void KillAndReap(const std::vector<int>& pids) {
  for (int pid : pids) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// Gone, or a zombie nobody reaped yet.
inline bool GoneOrZombie(int pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string st;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buf[512];
    st.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  const auto close = st.rfind(')');
  return close != std::string::npos && close + 2 < st.size() && st[close + 2] == 'Z';
}

// The play hooks' stop of a local game through the test's runtime monitor (read at
// each stop, so the test may replace or drop it).
inline auto StopLocalThrough(const std::unique_ptr<LocalRuntimeMonitor>& monitor) {
  return [&monitor](const Context& c, std::uint64_t id) -> std::pair<bool, Error> {
    Result<bool> handled = monitor->StopGame(c, id);
    if (!handled) return {true, handled.error()};
    return {*handled, Error()};
  };
}

// Whether the process list comes to show `pid` running `exe`.
inline bool ComesListed(int pid, const std::string& exe) {
  return Eventually([&] {
    auto procs = platform::processwatch::List(Context());
    if (!procs) return false;
    for (const auto& p : *procs) {
      if (p.PID == pid && p.ExecutablePath == exe) return true;
    }
    return false;
  });
}

// Local-runtime hooks whose snapshot is a fresh listing, so that a pass sees
// what runs now.
inline LocalRuntimeHooks FreshListingHooks() {
  LocalRuntimeHooks h;
  h.snapshot = [] {
    auto procs = platform::processwatch::List(Context());
    return procs ? *procs : std::vector<platform::processwatch::Process>{};
  };
  h.refresh_snapshot = [](const Context&) { return Error(); };
  return h;
}

// The links the local play opened and the games it marked played
// ("<platform>:<id>"), in order.
class PlayRecorder {
 public:
  // Points the link opener and the played marker of `h` at this recorder.
  void Attach(PlayLocalHooks& h) {
    h.open_url = [this](std::string_view url) {
      std::lock_guard lock(mu_);
      opened_.emplace_back(url);
      return Error();
    };
    h.mark_played = [this](std::string_view platform, std::string_view id) {
      std::lock_guard lock(mu_);
      marked_.push_back(std::string(platform) + ":" + std::string(id));
    };
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> Marked() {
    std::lock_guard lock(mu_);
    return marked_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<std::string> marked_;
};

}  // namespace lumora::gamemgr::pcgamemgr::testing
