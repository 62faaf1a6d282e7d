// Helpers shared by this module's tests: a temporary HOME and socket
// directory, log look-ups, and serving a list of servers on tasks.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/server.h"
#include "core/ipc/ipc.h"
#include "core/logging/logging.h"

namespace lumora::app::testutil {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-app-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("HOME", root_.c_str(), 1);
    core::ipc::SetSocketDir(root_ + "/run/ipc");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

// Records whose message equals `message` (or starts with it, when `prefix`).
inline std::vector<logging::Log> Records(std::string_view message, bool prefix = false) {
  std::vector<logging::Log> out;
  for (auto& r : logging::RecentRecords()) {
    if (prefix ? r.message.rfind(message, 0) == 0 : r.message == message) out.push_back(r);
  }
  return out;
}

// Serves every server on its own thread; Stop shuts them all down and returns
// their Serve results.
class Serving {
 public:
  explicit Serving(std::vector<std::shared_ptr<Server>> servers) : servers_(std::move(servers)) {
    for (auto& s : servers_) {
      results_.push_back(std::async(std::launch::async, [s] { return s->Serve(); }));
    }
  }
  ~Serving() { Stop(); }
  std::vector<Error> Stop() {
    std::vector<Error> out;
    if (stopped_) return out;
    stopped_ = true;
    for (auto& s : servers_) EXPECT_EQ(s->Shutdown(Context()), nullptr) << s->Addr();
    for (auto& r : results_) out.push_back(r.get());
    return out;
  }

 private:
  std::vector<std::shared_ptr<Server>> servers_;
  std::vector<std::future<Error>> results_;
  bool stopped_ = false;
};

inline std::vector<std::shared_ptr<Server>> Share(std::vector<std::unique_ptr<Server>> v) {
  std::vector<std::shared_ptr<Server>> out;
  for (auto& s : v) out.push_back(std::move(s));
  return out;
}

// Runs a command line, returns its standard output and exit status.
inline std::pair<std::string, int> Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"", -1};
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace lumora::app::testutil
