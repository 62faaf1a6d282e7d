// A stand-in for lumora.dylib with the back end's C exports, for the add-on's
// tests. Every call appends one line to the file named by
// LUMORA_FAKE_BACKEND_LOG (when set):
//   "Start main" / "AsyncStart main" / "WaitReady main" (or "... worker")
//   "LegacyConfigMigration <thread> <request>"
//   "FreeLaunchHealthString ok" (a text it returned), "... null", "... unknown"
// LegacyConfigMigration answers by its request:
//   "null"            a null answer
//   "hex:<hex bytes>" those bytes (to send text that is not valid UTF-8)
//   "sleep:<ms>"      "slept" after sleeping that long
//   anything else     "echo:" followed by the request
// Built with LUMORA_FAKE_MIGRATION_ONLY it exports LegacyConfigMigration alone.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mu;
std::set<void*> g_live;  // texts handed out and not yet given back

void Log(const std::string& line) {
  const char* path = std::getenv("LUMORA_FAKE_BACKEND_LOG");
  if (path == nullptr || *path == '\0') return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = write(fd, text.data(), text.size());
  close(fd);
}

const char* ThreadName() {
  return syscall(SYS_gettid) == getpid() ? "main" : "worker";
}

char* Hand(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  std::lock_guard<std::mutex> lock(g_mu);
  g_live.insert(out);
  return out;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

#ifndef LUMORA_FAKE_MIGRATION_ONLY
FAKE_EXPORT void Start() { Log(std::string("Start ") + ThreadName()); }
FAKE_EXPORT void AsyncStart() { Log(std::string("AsyncStart ") + ThreadName()); }
FAKE_EXPORT void WaitReady() { Log(std::string("WaitReady ") + ThreadName()); }

FAKE_EXPORT void FreeLaunchHealthString(char* text) {
  if (text == nullptr) return Log("FreeLaunchHealthString null");
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    known = g_live.erase(text) == 1;
  }
  if (known) std::free(text);
  Log(known ? "FreeLaunchHealthString ok" : "FreeLaunchHealthString unknown");
}
#endif

FAKE_EXPORT char* LegacyConfigMigration(const char* request) {
  const std::string req(request);
  Log(std::string("LegacyConfigMigration ") + ThreadName() + " " + req);
  if (req == "null") return nullptr;
  if (req.rfind("hex:", 0) == 0) return Hand(FromHex(req.substr(4)));
  if (req.rfind("sleep:", 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.substr(6))));
    return Hand("slept");
  }
  return Hand("echo:" + req);
}
