#include "console/debugconsole/debugconsole.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/execx/execx.h"

namespace lumora::console::debugconsole {
namespace {

std::atomic<bool> g_internal{false};

std::atomic<int>& StartupDebug() {  // -1: not looked at yet
  static std::atomic<int> v{-1};
  return v;
}

bool StartupDebugOn() {
  int v = StartupDebug().load();
  if (v < 0) {
    const char* env = std::getenv("LUMORA_MAIN_DEBUG");
    int want = (env && *env) ? 1 : 0;
    StartupDebug().compare_exchange_strong(v, want);
    return StartupDebug().load() == 1;
  }
  return v == 1;
}

std::string RandomHex16() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

}  // namespace

void EnableInternalDebug() { g_internal.store(true); }
bool InternalDebugEnabled() { return g_internal.load(); }
bool Enabled() { return StartupDebugOn() || InternalDebugEnabled(); }

std::int64_t DeploymentTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                    st.st_mtim.tv_nsec / 1000000;
  return ms < 0 ? 0 : ms;
}

Result<std::string> Directory() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail(errors::New("$HOME is not defined"));
  return fmt::format("{}/Library/Application Support/Lumora/debug-consoles/v1/{}", home,
                     ::getuid());
}

Instance::Instance(Metadata meta, std::string console_url, std::string runtime_id,
                   std::string path)
    : meta_(std::move(meta)),
      console_url_(std::move(console_url)),
      runtime_id_(std::move(runtime_id)),
      path_(std::move(path)) {}

bool Instance::registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}
bool Instance::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Error Instance::Register() {
  if (!Enabled()) return nullptr;
  std::lock_guard lock(mu_);
  if (closed_ || registered_) return nullptr;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path_).parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) return errors::PathErrorFromErrno("mkdir", dir.string(), ec.value());
  ::chmod(dir.c_str(), 0700);
  nlohmann::ordered_json j;
  j["package_kind"] = meta_.package_kind;
  if (!meta_.isolation_id.empty()) j["isolation_id"] = meta_.isolation_id;
  if (!meta_.build_id.empty()) j["build_id"] = meta_.build_id;
  j["version"] = meta_.version;
  j["commit"] = meta_.commit;
  j["region"] = meta_.region;
  j["environment"] = meta_.environment;
  j["rnd"] = meta_.rnd;
  if (meta_.deployed_at != 0) j["deployed_at"] = meta_.deployed_at;
  j["schema"] = 1;
  j["runtime_id"] = runtime_id_;
  j["pid"] = ::getpid();
  auto exe = platform::execx::Executable();
  j["executable"] = exe ? *exe : std::string();
  j["console_url"] = console_url_;
  const std::string text = j.dump();
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errors::PathErrorFromErrno("open", path_, errno);
  ssize_t n = ::write(fd, text.data(), text.size());
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    ::unlink(path_.c_str());
    return errors::PathErrorFromErrno("write", path_, n < 0 ? e : EIO);
  }
  registered_ = true;
  return nullptr;
}

void Instance::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (registered_) ::unlink(path_.c_str());
  registered_ = false;
}

Result<std::shared_ptr<Instance>> New(std::string_view address, Metadata meta) {
  const Error invalid = errors::New("invalid Console listener address");
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return Fail(invalid);
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in6_addr buf{};
  const bool v4 = inet_pton(AF_INET, host.c_str(), &buf) == 1;
  const bool v6 = !v4 && inet_pton(AF_INET6, host.c_str(), &buf) == 1;
  if (!v4 && !v6) return Fail(invalid);
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  ASSIGN_OR_RETURN(std::string dir, Directory());
  std::string id = RandomHex16();
  std::string url = v6 ? fmt::format("http://[{}]:{}", host, port)
                       : fmt::format("http://{}:{}", host, port);
  return std::make_shared<Instance>(std::move(meta), std::move(url), id,
                                    dir + "/" + id + ".json");
}

namespace testing {
void ResetSwitches(bool startup_debug) {
  StartupDebug().store(startup_debug ? 1 : 0);
  g_internal.store(false);
}
}  // namespace testing

}  // namespace lumora::console::debugconsole
