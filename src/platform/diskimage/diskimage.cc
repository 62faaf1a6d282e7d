/*
 * Runs the disk-image tool as a child process and hands back its exit error with its combined
 * output. The program's path is a process-wide override under a mutex, with the build setting used
 * while it is empty. `RunTool` copies the path once per call, so a later swap does not affect a
 * run already begun.
 */
#include "platform/diskimage/diskimage.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "platform/execfd/execfd.h"

#ifndef LUMORA_HDIUTIL
#define LUMORA_HDIUTIL "/usr/bin/hdiutil"
#endif

namespace lumora::platform::diskimage {
namespace {

constexpr auto kRunLimit = std::chrono::minutes(10);
constexpr std::size_t kOutputLimit = 64 * 1024;

std::mutex g_mu;
std::string& Override() {  // guarded by g_mu
  // Never freed, so the string stays usable while other statics are being destroyed.
  static auto* s = new std::string;
  return *s;
}

}  // namespace

std::string ToolPath() {
  std::lock_guard<std::mutex> lock(g_mu);
  return Override().empty() ? std::string(LUMORA_HDIUTIL) : Override();
}

ToolResult RunTool(const Context& ctx, const std::vector<std::string>& args) {
  ToolResult out;
  const std::string path = ToolPath();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing tool is reported here, before any process starts.
  if (fd < 0) {
    out.err = errors::PathErrorFromErrno("fork/exec", path, errno);
    return out;
  }
  auto [run_ctx, cancel] = context::WithTimeout(ctx, kRunLimit);
  execfd::RunOptions o;
  o.args = args;
  o.name = path;
  o.error_limit = kOutputLimit;
  o.output_too = true;
  execfd::RunResult r = execfd::Run(run_ctx, fd, o);
  cancel();
  ::close(fd);
  out.err = r.err;
  out.output = std::move(r.error_output);
  return out;
}

namespace testing {
void SetToolPath(std::string path) {
  std::lock_guard<std::mutex> lock(g_mu);
  Override() = std::move(path);
}
}  // namespace testing

}  // namespace lumora::platform::diskimage
