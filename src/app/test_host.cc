// A tiny host for the end-to-end tests: it loads lumora.dylib with dlopen, as
// the desktop host does, resolves the exports by name and drives them. Lines
// for the test go to descriptor 1 with one write each.
//
//   lumora_test_host <lumora.dylib> <mode> [more arguments, e.g. "--" <launch link>]
//
// lumora_linked_test_host is the same host with the back end's modules linked
// in: its first argument is "self" (its own exports), and
// LUMORA_TEST_HOST_SERVER / LUMORA_TEST_HOST_CA point its platform requests
// at a loopback stand-in (test_host_platform.cc).
//
// Modes:
//   start      Start; prints "ready"; waits for the back end to end the process
//   async      a thread waits (WaitReady) before AsyncStart; prints "waited", "ready"
//   twice      Start, Start, AsyncStart; prints "ready"
//   ws         ConfigureLaunchHealth("{}"), Start, prints "settings=<answer>" of the
//              settings route for download_mode, connects a WebSocket client to the
//              push channel, prints "ws connected" and every frame it gets ("frame <text>"),
//              acknowledging each (push 110 reads "command":"shutdown"); with
//              LUMORA_TEST_HOST_CONNECT_GATE=<file> it connects only once that file exists
//   failserve  as ws, then makes the accept of the user-interface socket fail; on the
//              first SHUTDOWN push it raises SIGTERM, waits 300 ms and acknowledges
//              (with LUMORA_TEST_HOST_NO_SIGNAL=1 it only acknowledges)
//   exports    the text exports before and after Start, one line each ("<name>=<text>"),
//              then SIGTERM to itself
//   health     ConfigureLaunchHealth("{}"), Start, prints "health=<GetLaunchHealth>", then
//              SIGTERM to itself
//   settings   Start, POSTs a change of download_limit_bps to "/settings/update" (a
//              performance event), prints "update=<answer>"; waits for a signal
//   settings-twice  as settings, then once the file "go" exists in the home (at most
//              two minutes) a second change (4096), printed as "update2=<answer>"
//   tracking   Start, then the user interface's tracking calls, each answer printed as
//              "<name>=<answer>": begin (owner "owner-1"), long (a 129-byte owner),
//              upload (one context event sent twice), again (the same batch), reused
//              (its sequence with other fields), seal, seal_same, seal_other (another
//              last sequence), exceeds (an event above the boundary), ab (101 A/B
//              events); waits for a signal
//   calls      Start, then one user-interface request per further argument, each answer
//              printed as "reply=<answer>": "GET <target>", "POST <target> <json body>",
//              or "UNTIL <text> <target>" (a GET repeated every 100 ms, at most 1200
//              times, until the answer holds the text; "UNTILPOST" the same with POSTs
//              of "{}"); then "calls done"; waits for a signal
//   env        only loads the library; prints "sls_env=<the LUMORA_SLS_ variables still
//              in the environment, comma-separated>" and ends with status 0
//   return     Start, then threads of the host send user-interface requests without a
//              pause (each further argument in turn, "GET <target>" or "POST <target>
//              <json body>"), each request logged by the
//              back end's tasks; once every thread had an answer it prints "returning"
//              and returns from main while they go on, so that the process's exit runs
//              the static destructors with the back end's tasks at work
//   shutdown   Start, prints "md5=<answer>" of "/launcher/md5" for "abc", then POSTs
//              "/launcher/shutdown", prints "shutdown=<answer>"; waits for the back end to
//              end the process
#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef LUMORA_LINKED_TEST_HOST
namespace lumora::app::testhost {
bool UsePlatformStandIn();
}  // namespace lumora::app::testhost
#endif

namespace {

using VoidFn = void (*)();
using TextFn = char* (*)();
using TextArgFn = char* (*)(const char*);
using FreeFn = void (*)(char*);

void* g_lib = nullptr;

void Say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

[[noreturn]] void Die(const std::string& why) {
  Say("host error: " + why);
  std::_Exit(70);
}

void* Sym(const char* name) {
  void* p = ::dlsym(g_lib, name);
  if (!p) Die(std::string("missing export ") + name);
  return p;
}

std::string Take(char* text) {
  std::string s = text ? text : "<null>";
  reinterpret_cast<FreeFn>(Sym("FreeLaunchHealthString"))(text);
  return s;
}

std::string Call(const char* name) { return Take(reinterpret_cast<TextFn>(Sym(name))()); }
std::string Call(const char* name, const char* arg) {
  return Take(reinterpret_cast<TextArgFn>(Sym(name))(arg));
}

void Run(const char* name) { reinterpret_cast<VoidFn>(Sym(name))(); }

[[noreturn]] void WaitForever() {
  for (;;) ::pause();
}

std::string SocketPath(const std::string& name) {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/Library/Caches/Lumora/run/ipc/" + name + ".sock";
}

int ConnectTo(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = SocketPath(name);
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect " + path);
  return fd;
}

// The text of one request to the user-interface socket; the connection closes after it.
std::string RequestText(const std::string& verb, const std::string& target,
                        const std::string& body) {
  std::string req =
      verb + " " + target + " HTTP/1.1\r\nHost: lumpc_cn_http\r\nConnection: close\r\n";
  if (!body.empty()) {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return req;
}

// One request on the user-interface socket; the answer's body (the connection
// is closed after it).
std::string HttpCall(const std::string& verb, const std::string& target, const std::string& body) {
  const int fd = ConnectTo("lumpc_cn_http");
  const std::string req = RequestText(verb, target, body);
  (void)!::write(fd, req.data(), req.size());
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t at = all.find("\r\n\r\n");
  return at == std::string::npos ? all : all.substr(at + 4);
}

std::string HttpGet(const std::string& target) { return HttpCall("GET", target, ""); }

// One request on the user-interface socket, "GET <target>" or "POST <target>
// <json body>"; false when it could not be sent (the process is ending).
bool TryCall(const std::string& call) {
  const std::size_t sp = call.find(' ');
  const std::string verb = call.substr(0, sp);
  const std::string rest = sp == std::string::npos ? "" : call.substr(sp + 1);
  const std::size_t sp2 = rest.find(' ');
  const std::string target = rest.substr(0, sp2);
  const std::string body = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = SocketPath("lumpc_cn_http");
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const std::string req = RequestText(verb, target, body);
  ok = ok && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  char buf[4096];
  std::size_t got = 0;
  for (ssize_t n; ok && ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR));) {
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok && got > 0;
}

// ---------------------------------------------------------------- WebSocket

bool ReadFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void SendFrame(int fd, int opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>((payload.size() >> 8) & 0xff);
    f += static_cast<char>(payload.size() & 0xff);
  }
  f.append(4, '\0');  // a zero mask leaves the payload as it is
  f += payload;
  (void)!::write(fd, f.data(), f.size());
}

int ConnectWS() {
  const int fd = ConnectTo("lumpc_cn_ws");
  const std::string req =
      "GET /ws HTTP/1.1\r\nHost: lumpc_cn_ws\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ReadFull(fd, &c, 1)) head += c;
  if (head.find(" 101 ") == std::string::npos) Die("upgrade refused: " + head);
  return fd;
}

std::string MessageID(const std::string& frame) {
  const std::string key = "\"message_id\":\"";
  const std::size_t at = frame.find(key);
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size();
  return frame.substr(start, frame.find('"', start) - start);
}

// Prints and acknowledges frames until the connection ends. With
// `signal_on_shutdown` the first SHUTDOWN push (the hub may send it again
// while it waits for the acknowledgement) raises SIGTERM once: a second
// signal would find its default handling back and end the process at once.
void ReadFrames(int fd, bool signal_on_shutdown) {
  bool signalled = false;
  for (;;) {
    unsigned char h[2];
    if (!ReadFull(fd, h, 2)) return;
    std::uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char e[2];
      if (!ReadFull(fd, e, 2)) return;
      len = (std::uint64_t{e[0]} << 8) | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      if (!ReadFull(fd, e, 8)) return;
      len = 0;
      for (unsigned char b : e) len = (len << 8) | b;
    }
    std::string payload(len, '\0');
    if (len > 0 && !ReadFull(fd, payload.data(), len)) return;
    const int opcode = h[0] & 0x0f;
    if (opcode == 9) {
      SendFrame(fd, 10, payload);
    } else if (opcode == 1 || opcode == 2) {
      Say("frame " + payload);
      if (signal_on_shutdown && !signalled &&
          payload.find("\"command\":\"shutdown\"") != std::string::npos) {
        signalled = true;
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      SendFrame(fd, 1, "{\"message_id\":\"" + MessageID(payload) + "\"}");
    } else if (opcode == 8) {
      return;
    }
  }
}

// The listening descriptor of a socket path in this process.
int ListenerFd(const std::string& path) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.sun_family != AF_UNIX || path != addr.sun_path) continue;
    int listening = 0;
    socklen_t l = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l) == 0 && listening) return fd;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Die("usage: lumora_test_host <lumora.dylib> <mode> [arguments]");
#ifdef LUMORA_LINKED_TEST_HOST
  if (std::string(argv[1]) != "self") Die("the linked host serves its own exports (\"self\")");
  if (!lumora::app::testhost::UsePlatformStandIn()) Die("unusable LUMORA_TEST_HOST_SERVER/CA");
  g_lib = ::dlopen(nullptr, RTLD_NOW);
#else
  g_lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
#endif
  if (!g_lib) Die(std::string("dlopen: ") + ::dlerror());
  const std::string mode = argv[2];

  if (mode == "env") {
    std::string names;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      if (var.rfind("LUMORA_SLS_", 0) != 0) continue;
      names += (names.empty() ? "" : ",") + var.substr(0, var.find('='));
    }
    Say("sls_env=" + names);
    std::_Exit(0);
  }
  if (mode == "return") {
    Run("Start");
    std::vector<std::string> targets(argv + 3, argv + argc);
    if (targets.empty()) Die("return: no target");
    constexpr int kThreads = 4;
    std::atomic<int> answered{0};
    for (int t = 0; t < kThreads; ++t) {
      std::thread([&answered, targets] {
        bool first = true;
        for (std::size_t i = 0;; ++i) {
          if (TryCall(targets[i % targets.size()]) && first) {
            first = false;
            answered.fetch_add(1);
          }
        }
      }).detach();
    }
    while (answered.load() < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Say("returning");
    return 0;
  }
  if (mode == "start") {
    Run("Start");
    Say("ready");
    WaitForever();
  }
  if (mode == "async") {
    std::thread waiter([] {
      Run("WaitReady");
      Say("waited");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Run("AsyncStart");
    Run("WaitReady");
    waiter.join();
    Say("ready");
    WaitForever();
  }
  if (mode == "twice") {
    Run("Start");
    Run("Start");
    Run("AsyncStart");
    Run("WaitReady");
    Say("ready");
    WaitForever();
  }
  if (mode == "ws" || mode == "failserve") {
    Say("configure=" + Call("ConfigureLaunchHealth", "{}"));
    Run("Start");
    if (mode == "ws") Say("settings=" + HttpGet("/settings/get?key=download_mode"));
    if (const char* gate = std::getenv("LUMORA_TEST_HOST_CONNECT_GATE"); gate && *gate) {
      while (::access(gate, F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int fd = ConnectWS();
    Say("ws connected");
    const char* no_signal = std::getenv("LUMORA_TEST_HOST_NO_SIGNAL");
    const bool signal_on_shutdown =
        mode == "failserve" && !(no_signal != nullptr && std::string_view(no_signal) == "1");
    std::thread reader([fd, signal_on_shutdown] { ReadFrames(fd, signal_on_shutdown); });
    if (mode == "failserve") {
      // Give the hub a moment to take the connection, then break the accept.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const int lfd = ListenerFd(SocketPath("lumpc_cn_http"));
      if (lfd < 0) Die("no listener for lumpc_cn_http");
      ::shutdown(lfd, SHUT_RDWR);
      Say("listener broken");
    }
    reader.join();
    Say("ws closed");
    WaitForever();
  }
  if (mode == "exports") {
    Say("get=" + Call("GetLaunchHealth"));
    Say("configure=" + Call("ConfigureLaunchHealth", "{}"));
    Say("configure_bad=" + Call("ConfigureLaunchHealth", "{\"recovery\":\"sideways\"}"));
    Say("migrate_x=" + Call("LegacyConfigMigration", "x"));
    Say("migrate_READ=" +
        Call("LegacyConfigMigration", "{\"operation\":\"READ\",\"filename\":\"/tmp/none.json\"}"));
    reinterpret_cast<FreeFn>(Sym("FreeLaunchHealthString"))(nullptr);
    Say("free_null=ok");
    Run("Start");
    Say("migrate_reset=" +
        Call("LegacyConfigMigration", "{\"operation\":\"reset\",\"filename\":\"/tmp/none.json\"}"));
    Say("migrate_complete=" + Call("LegacyConfigMigration",
                                   "{\"operation\":\"complete\",\"filename\":\"/tmp/none.json\"}"));
    Say("migrate_delete=" + Call("LegacyConfigMigration",
                                 "{\"operation\":\"delete\",\"filename\":\"/tmp/none.json\"}"));
    Say("update_bad=" + Call("UpdateLaunchHealth", "sideways"));
    Say("update=" + Call("UpdateLaunchHealth", "success"));
    ::kill(::getpid(), SIGTERM);
    WaitForever();
  }
  if (mode == "shutdown") {
    Run("Start");
    Say("md5=" + HttpCall("POST", "/launcher/md5", "{\"data\":\"abc\"}"));
    Say("shutdown=" + HttpCall("POST", "/launcher/shutdown", "{}"));
    WaitForever();
  }
  if (mode == "settings") {
    Run("Start");
    Say("update=" + HttpCall("POST", "/settings/update",
                             R"({"settings":[{"key":"download_limit_bps","value":"2048"}]})"));
    WaitForever();
  }
  if (mode == "settings-twice") {
    Run("Start");
    Say("update=" + HttpCall("POST", "/settings/update",
                             R"({"settings":[{"key":"download_limit_bps","value":"2048"}]})"));
    const char* home = std::getenv("HOME");
    const std::string go = std::string(home ? home : "") + "/go";
    for (int n = 0; n < 12000 && ::access(go.c_str(), F_OK) != 0; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Say("update2=" + HttpCall("POST", "/settings/update",
                              R"({"settings":[{"key":"download_limit_bps","value":"4096"}]})"));
    WaitForever();
  }
  if (mode == "tracking") {
    Run("Start");
    const std::string begin =
        HttpCall("POST", "/launcher/begin-tracking-context", R"({"owner_id":"owner-1"})");
    Say("begin=" + begin);
    Say("long=" + HttpCall("POST", "/launcher/begin-tracking-context",
                           "{\"owner_id\":\"" + std::string(129, 'o') + "\"}"));
    const std::string key = "\"context_id\":\"";
    const std::size_t at = begin.find(key);
    const std::string id = at == std::string::npos ? "" : begin.substr(at + key.size(), 36);
    auto event = [&](const std::string& seq, const std::string& value) {
      return "{\"fields\":{\"action\":\"view\",\"k\":\"" + value +
             "\"},\"tracking_context_id\":\"" + id + "\",\"tracking_sequence\":" + seq +
             ",\"occurred_at_ms\":1700000000123}";
    };
    const std::string twice = "{\"events\":[" + event("1", "a") + "," + event("1", "a") + "]}";
    Say("upload=" + HttpCall("POST", "/launcher/upload-events", twice));
    Say("again=" + HttpCall("POST", "/launcher/upload-events", twice));
    Say("reused=" +
        HttpCall("POST", "/launcher/upload-events", "{\"events\":[" + event("1", "b") + "]}"));
    const std::string seal = "{\"context_id\":\"" + id + "\",\"last_sequence\":";
    Say("seal=" + HttpCall("POST", "/launcher/seal-tracking-context", seal + "2}"));
    Say("seal_same=" + HttpCall("POST", "/launcher/seal-tracking-context", seal + "2}"));
    Say("seal_other=" + HttpCall("POST", "/launcher/seal-tracking-context", seal + "3}"));
    Say("exceeds=" +
        HttpCall("POST", "/launcher/upload-events", "{\"events\":[" + event("3", "c") + "]}"));
    std::string ab = "{\"sink\":\"ab\",\"events\":[";
    for (int i = 0; i < 101; ++i) {
      if (i > 0) ab += ",";
      ab +=
          R"({"fields":{"uid":"u","experiment_label":"e","policy_code":"p","policy_base":"true","time":"5","extra":"{\"is_initial_assignment\":true,\"config_version\":1}"}})";
    }
    Say("ab=" + HttpCall("POST", "/launcher/upload-events", ab + "]}"));
    WaitForever();
  }
  if (mode == "calls") {
    Run("Start");
    for (int i = 3; i < argc; ++i) {
      const std::string call = argv[i];
      const std::size_t sp = call.find(' ');
      const std::string verb = call.substr(0, sp);
      const std::string rest = sp == std::string::npos ? "" : call.substr(sp + 1);
      if (verb == "GET") {
        Say("reply=" + HttpCall("GET", rest, ""));
      } else if (verb == "POST") {
        const std::size_t sp2 = rest.find(' ');
        Say("reply=" + HttpCall("POST", rest.substr(0, sp2),
                                sp2 == std::string::npos ? "{}" : rest.substr(sp2 + 1)));
      } else if (verb == "UNTIL" || verb == "UNTILPOST") {
        const std::size_t sp2 = rest.find(' ');
        const std::string text = rest.substr(0, sp2);
        const std::string target = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
        std::string got;
        for (int n = 0; n < 1200; ++n) {
          got = verb == "UNTIL" ? HttpCall("GET", target, "") : HttpCall("POST", target, "{}");
          if (got.find(text) != std::string::npos) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        Say("reply=" + got);
      } else {
        Die("unknown call " + call);
      }
    }
    Say("calls done");
    WaitForever();
  }
  if (mode == "health") {
    Say("configure=" + Call("ConfigureLaunchHealth", "{}"));
    Run("Start");
    Say("health=" + Call("GetLaunchHealth"));
    ::kill(::getpid(), SIGTERM);
    WaitForever();
  }
  Die("unknown mode " + mode);
}
