// Child processes for tests: start a program with extra environment entries,
// its standard output and standard error going to files, then wait for it
// with a time limit, send it signals and read what it wrote.
//
//   subprocess::Child c = subprocess::Child::Start({"/path/prog", "arg"}, {"HOME=/tmp/x"}, dir);
//   ASSERT_TRUE(c.Started());
//   c.WaitForOutput("ready", 10s);
//   c.Signal(SIGTERM);
//   std::optional<int> status = c.Wait(10s);  // exit status; none on time-out or a signal
//
// A child still running when its `Child` is destroyed is killed (SIGKILL) and
// reaped; a sanitizer's report in its standard error then fails the running
// test, which shows that output. `SelfTest` starts this test binary again with a gtest filter, for
// tests whose body must run in a fresh process. Not thread-safe: one thread
// drives one child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::subprocess {

class Child {
 public:
  // `env_extra` entries ("NAME=value") replace or add to this process's
  // environment; an entry "NAME" without '=' removes the variable. Output goes
  // to "<dir>/<tag>.out" and "<dir>/<tag>.err".
  static Child Start(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env_extra, const std::string& dir,
                     const std::string& tag = "child");
  // This binary with "--gtest_filter=<filter>".
  static Child SelfTest(const std::string& filter, const std::vector<std::string>& env_extra,
                        const std::string& dir, const std::string& tag = "child");

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit status once the child has exited; none when it is still running
  // after `limit` or ended by a signal (see TermSignal).
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // The signal that ended the child, 0 when it exited or still runs.
  int TermSignal() const { return term_signal_; }
  bool Running();
  void Signal(int sig) const;

  std::string Out() const;
  std::string Err() const;
  // Waits until Out() or Err() contains `text`; false after `limit`, or when
  // the child ended without writing it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);

 private:
  Child() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int term_signal_ = 0;
  std::string program_;
  std::string out_path_, err_path_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes `data` as the whole file, making its parent directories.
void WriteFile(const std::string& path, std::string_view data);
// Waits until `pred` holds, checking every 10 ms; false after `limit`.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// True in a child started (with SelfTest) to run the case `name`: the
// environment variable `var` holds that name.
bool IsChildCase(const char* var, std::string_view name);
// The number of descriptors this process has open.
int OpenDescriptors();

// For tests that need a fixed loopback port ("127.0.0.1:17107"): waits up to
// `limit` until an IPv4 listener can bind `address`; "" then, else who holds
// it ("pid 123 (lumora): /path/lumora --flag", from /proc), so that a test
// fails naming the holder instead of meeting another run's server.
std::string WaitForFreeAddress(const std::string& address, std::chrono::milliseconds limit);
// Who listens on the IPv4 `address` ("host:port"): as above, "" when no one.
std::string HolderOf(const std::string& address);

// A fresh directory below /tmp, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace lumora::subprocess
