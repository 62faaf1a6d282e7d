// For tests: a temporary emulator runtime tree and real processes started
// from it.
//
// `RuntimeTree` makes <tmp>/support/android_emulator with versions/4 and
// versions/5, each holding a copy of /bin/sh, and current -> versions/5.
// `Sleepers` starts such a copy running two sleeping children, tracks every
// process it started, makes this process their subreaper (so that orphans are
// reaped here, not left as zombies) and kills all of them at the end.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "android/emulator/testing/fake_backend.h"
#include "platform/procx/procx.h"

extern char** environ;

namespace lumora::android::emulator::testing {

inline bool Alive(int pid) {
  Result<std::optional<::lumora::platform::procx::internal::ProcStat>> st =
      ::lumora::platform::procx::internal::ReadProcStat(pid);
  return st && *st && (*st)->state != 'Z';
}

inline std::vector<int> ChildrenOf(int pid) {
  std::vector<int> out;
  if (auto all = ::lumora::platform::procx::List()) {
    for (const ::lumora::platform::procx::Info& i : *all) {
      if (i.PPID == pid) out.push_back(i.PID);
    }
  }
  return out;
}

// <support>/android_emulator with versions/4 and versions/5 each holding a
// copy of /bin/sh, and current -> versions/5.
class RuntimeTree {
 public:
  RuntimeTree() {
    char tmpl[] = "/tmp/lumora-force-close-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    dir_ = root_ + "/support/android_emulator";
    for (const char* v : {"4", "5"}) {
      std::filesystem::create_directories(dir_ + "/versions/" + v);
      std::filesystem::copy_file("/bin/sh", dir_ + "/versions/" + v + "/sh");
      std::filesystem::permissions(dir_ + "/versions/" + v + "/sh",
                                   std::filesystem::perms::owner_all);
    }
    std::filesystem::create_directory_symlink("versions/5", dir_ + "/current");
  }
  ~RuntimeTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string Current() const { return dir_ + "/current"; }
  std::string Version(const char* v) const { return dir_ + "/versions/" + v; }

 private:
  std::string root_;
  std::string dir_;
};

// Children of this process, killed and reaped at the end; orphans of theirs
// come to this process too (a subreaper), so none is left a zombie.
class Sleepers {
 public:
  Sleepers() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Sleepers() {
    KillAll();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  // Kills every child of this process (orphans of the sleepers included)
  // until none is left.
  void KillAll() {
    for (int pid : All()) ::kill(pid, SIGKILL);
    (void)Eventually([&] {
      Reap();
      std::vector<int> kids = ChildrenOf(::getpid());
      for (int k : kids) ::kill(k, SIGKILL);
      return std::none_of(kids.begin(), kids.end(), Alive);
    });
    Reap();
  }
  // `sh` running two sleeping children; returns once both are there.
  int Start(const std::string& sh) {
    const std::string script = "sleep 600 & sleep 600 & wait";
    const char* argv[] = {sh.c_str(), "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, sh.c_str(), nullptr, nullptr, const_cast<char* const*>(argv),
                      environ) != 0) {
      return -1;
    }
    std::lock_guard lock(mu_);
    pids_.push_back(pid);
    return pid;
  }
  bool WaitChildren(int pid) {
    return Eventually([&] {
      std::vector<int> kids = ChildrenOf(pid);
      if (kids.size() < 2) return false;
      std::lock_guard lock(mu_);
      for (int k : kids) {
        if (std::find(pids_.begin(), pids_.end(), k) == pids_.end()) pids_.push_back(k);
      }
      return true;
    });
  }
  std::vector<int> All() const {
    std::lock_guard lock(mu_);
    return pids_;
  }
  // Reaps every ended child (orphans included) without waiting.
  void Reap() {
    for (;;) {
      int status = 0;
      if (::waitpid(-1, &status, WNOHANG) <= 0) return;
    }
  }
  bool AllGone() {
    return Eventually([&] {
      Reap();
      for (int pid : All()) {
        if (Alive(pid)) return false;
      }
      return true;
    });
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> pids_;
};

}  // namespace lumora::android::emulator::testing
