// Test-only: the fixture of the routes that start real games. A game is a
// shell script (kGameScript) that records its pid, process group, working
// folder, arguments and environment in its out folder; the manager gives it
// a client environment with things that must not reach it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gamemgr/handlers/testing/routes_fixture.h"
#include "lumsdk/relation/relation.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/test_support.h"

namespace lumora::gamemgr::handlers::testing {

inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void WriteExec(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}
inline bool GroupGone(int pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }
inline bool ProcessGone(int pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie that nobody reaped yet counts as gone.
  std::string st = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = st.rfind(')');
  return close != std::string::npos && close + 2 < st.size() && st[close + 2] == 'Z';
}

// The test game: records its pid, process group, working directory,
// arguments and environment (last, as the sign that it has started), starts a
// child that ignores SIGTERM and sleeps.
inline constexpr const char* kGameScript = R"(#!/bin/sh
out="$1"
echo $$ > "$out/pid"
cut -d' ' -f5 /proc/$$/stat > "$out/pgid"
pwd -P > "$out/cwd"
printf '%s\n' "$@" > "$out/args"
(trap '' TERM; exec sleep 1000) &
echo $! > "$out/child"
env > "$out/env.tmp"
mv "$out/env.tmp" "$out/env"
exec sleep 1000
)";

class GameRoutesTest : public RoutesTest {
 protected:
  // `prefix` names the test's temporary folder.
  explicit GameRoutesTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenManager(prefix_));
    // The manager's own operations (its meta sync over this store included).
    SetPlayEnviron({"PATH=/usr/bin:/bin", "HOME=/tmp", "LANG=C.UTF-8",
                    "LUMORA_SLS_ACCESS_KEY_SECRET=topsecret", "LUMORA_LOG_LEVEL=debug",
                    "HTTPS_PROXY=http://proxy.example:8080", "http_proxy=http://proxy.example:8080",
                    "AWS_SECRET_ACCESS_KEY=nope", "LUMORA_GAME_DIR=/inherited"});
    ConnectNeighbours();
    ASSERT_NO_FATAL_FAILURE(ServeRoutes());
  }
  void TearDown() override {
    if (manager_) {
      for (std::uint64_t app : {1u, 2u, 3u, 4u, 5u})
        (void)manager_->Stop(Context::Background(), app);
    }
    CloseRoutes();
    lumsdk::relation::SetInviteSender(nullptr);
    RoutesTest::TearDown();
  }

  // The neighbours again: the manager, the store and what `fn` adds.
  void Reconnect(const std::function<void(Neighbours&)>& fn) {
    Neighbours n = ManagerNeighbours(*manager_, *store_);
    fn(n);
    SetNeighbours(n);
  }

  // An installed game whose entry is `entry` with the test's out directory
  // as its argument; the script is written unless `write` is false.
  records::game_repo::PCGamePtr Installed(std::uint64_t app, const std::string& entry = "bin/game",
                                          bool write = true) {
    const std::string install = dir_ + "/games/g" + std::to_string(app);
    std::filesystem::create_directories(install);
    out_ = dir_ + "/out" + std::to_string(app);
    std::filesystem::create_directories(out_);
    if (write) WriteExec(install + "/" + entry, kGameScript);
    auto got = store_->GetOrNew(app);
    EXPECT_TRUE(got.has_value());
    records::game_repo::PCGamePtr pc = got->first->PC();
    pc->SetStatus(apis::lumpc::m::Game_Status_READY_TO_PLAY);
    pc->SetManagedInstallDir(install);
    records::game_repo::LaunchRecord l;
    l.set_entry(entry);
    l.set_name("main");
    l.add_args(out_);
    pc->SetLaunchOptions({l});
    EXPECT_FALSE(store_->SavePC({pc}));
    return pc;
  }
  apis::lumpc::m::Game_Status StatusOf(std::uint64_t app) {
    auto pc = store_->GetPC(app);
    EXPECT_TRUE(pc.has_value());
    return pc ? (*pc)->Status() : static_cast<apis::lumpc::m::Game_Status>(0);
  }
  std::map<std::string, std::string> GameEnv() {
    std::map<std::string, std::string> env;
    std::istringstream in(ReadFile(out_ + "/env"));
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }
  bool Started() { return std::filesystem::exists(out_ + "/env"); }
  int IntFile(const std::string& name) { return std::stoi(ReadFile(out_ + "/" + name)); }

  server_api::test::TwoAccounts accounts_;
  std::string out_;

 private:
  std::string prefix_;
};

}  // namespace lumora::gamemgr::handlers::testing
