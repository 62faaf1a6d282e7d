// A stand-in for lumora.dylib with the back end's C exports, for the add-on's
// tests. Every call appends one line to the file named by
// LUMORA_FAKE_BACKEND_LOG (when set):
//   "Start main" / "AsyncStart main" / "WaitReady main" (or "... worker")
//   "LegacyConfigMigration <thread> <request>"
//   "FreeLaunchHealthString ok" (a text it returned), "... null", "... unknown"
// LegacyConfigMigration answers by its request:
//   "null"            a null answer
//   "hex:<hex bytes>" those bytes (to send text that is not valid UTF-8)
//   "barrier:<n>"     "passed" once n barrier calls are inside at the same
//                     time; "alone" if that has not happened within a
//                     minute (so a bridge that runs calls one by one fails
//                     instead of hanging)
//   anything else     "echo:" followed by the request
// Built with LUMORA_FAKE_MIGRATION_ONLY it exports LegacyConfigMigration alone.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mu;
std::set<void*> g_live;  // texts handed out and not yet given back

std::condition_variable g_inside_cv;
int g_inside = 0;       // barrier calls waiting now; guarded by g_mu
int g_most_inside = 0;  // the most there have been at once; guarded by g_mu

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

// Answers "passed" once `n` barrier calls are waiting here at the same time.
std::string Barrier(int n) {
  std::unique_lock<std::mutex> lock(g_mu);
  g_most_inside = std::max(g_most_inside, ++g_inside);
  g_inside_cv.notify_all();
  const bool met = g_inside_cv.wait_for(lock, std::chrono::minutes(1),
                                        [n] { return g_most_inside >= n; });
  --g_inside;
  return met ? "passed" : "alone";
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
  if (req.rfind("barrier:", 0) == 0) return Hand(Barrier(std::stoi(req.substr(8))));
  return Hand("echo:" + req);
}
