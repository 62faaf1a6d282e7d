// End-to-end runs of the deliverables: the `lumora` program and a small host
// that loads lumora.dylib with dlopen, each in a temporary home, driven with
// real signals, sockets, locks and files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "app/process_test_util.h"
#include "core/boltdb/boltdb.h"
#include "core/urlscheme/urlscheme.h"
#include "testing/other_user/other_user.h"

namespace lumora::app {
namespace {

using namespace testutil;

// Generous: sanitizer builds on a loaded two-core machine.
constexpr auto kStartLimit = 30s;
constexpr auto kExitLimit = 20s;

// The path of the console record a debug run registers under the home, once it is
// there; "" when none comes.
std::string WaitForConsoleRecord(const Home& h) {
  const std::string dir = h.home + "/Library/Application Support/Lumora/debug-consoles/v1/" +
                          std::to_string(::geteuid());
  std::string record_path;
  (void)subprocess::WaitUntil(
      [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
          if (e.path().extension() == ".json") record_path = e.path().string();
        }
        return !record_path.empty();
      },
      kStartLimit);
  return record_path;
}

Child RunProgram(const Home& h, std::vector<std::string> args = {},
                 std::vector<std::string> env = {}, const std::string& tag = "lumora") {
  args.insert(args.begin(), LUMORA_PROGRAM);
  return Child::Start(args, h.Env(std::move(env)), h.home, tag);
}

Child RunHost(const Home& h, const std::string& mode, const std::string& tag = "host",
              const std::vector<std::string>& args = {}, std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {LUMORA_TEST_HOST, LUMORA_DYLIB, mode};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child::Start(argv, h.Env(std::move(env)), h.home, tag);
}

std::string LaunchLink(const std::string& path_and_query) {
  const core::urlscheme::SchemeConfig& scheme = core::urlscheme::DefaultScheme();
  return scheme.scheme + "://" + scheme.host + path_and_query;
}

// The frame line of push 100 (CUSTOM_URL_SCHEME_OPEN) that the host printed
// for `link`; empty when there is none.
std::string LaunchLinkFrame(const std::string& out, const std::string& link) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("frame ", 0) != 0) continue;
    const json frame = json::parse(line.substr(6), nullptr, false);
    if (!frame.is_object() || frame.value("command", "") != "custom_url_scheme_open") continue;
    const json data = json::parse(frame.value("data", ""), nullptr, false);
    if (data.is_object() && data.value("url", "") == link) return line;
  }
  return "";
}

bool WaitStarted(const Home& h, Child& c) {
  return subprocess::WaitUntil([&] { return h.Logged("main started") || !c.Running(); },
                               kStartLimit) &&
         h.Logged("main started");
}

// The nine step fields of the final stop record.
void ExpectStopFields(const std::map<std::string, std::string>& f,
                      const std::set<std::string>& timed_out = {}) {
  for (const char* step : {"servers", "gamemgr", "android_gamemgr", "miniapp_gamemgr", "renderer",
                           "local_runtime_monitor", "process_mapping", "track", "kits"}) {
    const std::string key = std::string(step) + "_cost";
    ASSERT_TRUE(f.contains(key)) << key;
    if (timed_out.contains(step)) {
      EXPECT_EQ(f.at(key), "timeout") << key;
    } else {
      EXPECT_NE(f.at(key), "timeout") << key;
      EXPECT_NE(f.at(key), "0s") << key;
    }
  }
}

// ---------------------------------------------------------------- the program

TEST(Program, StartsServesAndStopsInOrderOnSigterm) {
  Home h;
  Child c = RunProgram(h);
  ASSERT_TRUE(WaitStarted(h, c)) << Console(c);

  EXPECT_TRUE(std::filesystem::exists(h.lock));
  for (const char* s :
       {"lumpc_cn_http", "lumpc_cn_ws", "lumpc_cn_lumsdk_grpc", "lumpc_cn_minigame_grpc"}) {
    struct stat st;
    ASSERT_EQ(::stat((h.ipc + "/" + s + ".sock").c_str(), &st), 0) << s;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << s;
  }
  const std::vector<json> starting = h.Records("main starting");
  ASSERT_EQ(starting.size(), 1u);
  for (const char* k : {"prerelease", "region", "server", "version", "commit", "buildTime"}) {
    EXPECT_FALSE(starting[0]["fields"].value(k, "").empty()) << k;
  }
  EXPECT_EQ(starting[0]["fields"].value("workdir", ""),
            std::filesystem::path(LUMORA_PROGRAM).parent_path().string());
  EXPECT_FALSE(h.Records("main started")[0].value("cost", "").empty());
  // A release build runs the self-update steps.
  EXPECT_TRUE(h.Logged("self_update initialized"));

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
  const std::string console = Console(c);
  const auto completed = ConsoleFields(console, "shutdown completed");
  ASSERT_TRUE(completed) << console;
  ExpectStopFields(*completed);
  EXPECT_TRUE(completed->contains("cost"));
  const std::string exited = ConsoleLine(console, "main exited");
  EXPECT_NE(exited.find("[INFO]"), std::string::npos) << exited;
  EXPECT_NE(exited.find("error=system signal"), std::string::npos) << exited;
}

// A game that the separate mini downloader left half-way handed over is
// checked again at start: the take-over is refused, the attempt recorded in
// its hand-off and the refusal logged; start-up goes on.
TEST(Program, StartChecksTheMiniDownloadersUnfinishedHandoffs) {
  Home h;
  const std::string dir = h.home + "/Library/Application Support/Lumora/mini-handoff";
  std::filesystem::create_directories(dir);
  const std::string id(32, 'a');
  const std::string path = dir + "/" + id + ".json";
  {
    std::ofstream out(path);
    out << R"({"schema_version":1,"handoff_id":")" << id
        << R"(","phase":"accepted","app_id":42,"package_id":7,"package_version":"1.0",)"
        << R"("game_name":"Game A","install_disk":"D","install_folder_name":"Game A",)"
        << R"("install_dir":"/Applications/Game A","manifest_id":"m1","staging_root":"/s",)"
        << R"("game_dir":"/s/g","cache_dir":"/s/c","launch":{"entry":"Game","args":null}})"
        << "\n";
  }
  Child c = RunProgram(h);
  ASSERT_TRUE(WaitStarted(h, c)) << Console(c);

  // Start-up waits for the status reset that checks them only for a while: on
  // a loaded machine the record may follow "main started".
  ASSERT_TRUE(subprocess::WaitUntil([&] { return h.Logged("resume handoff failed"); }, kStartLimit))
      << Console(c);
  const std::vector<json> refused = h.Records("resume handoff failed");
  ASSERT_EQ(refused.size(), 1u) << Console(c);
  EXPECT_EQ(refused[0].value("level", ""), "WARN");
  EXPECT_EQ(refused[0].value("name", ""), "gamemgr.ResumeMiniHandoffs");
  EXPECT_EQ(refused[0]["fields"].value("handoff_id", ""), id);
  const json handoff = json::parse(subprocess::ReadFile(path), nullptr, false);
  ASSERT_TRUE(handoff.is_object()) << subprocess::ReadFile(path);
  EXPECT_EQ(handoff.value("phase", ""), "accepted");
  EXPECT_EQ(
      handoff["last_attempt"],
      json::parse(R"({"sequence":1,"stage":"validate_handoff","error_code":"receive_failed"})"));

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
}

// What a new installation on a machine without a network logs from its first
// start to a SIGTERM stop: nothing at ERROR and no stack, but for the
// warnings that the remote configuration's first fetch and the missing
// log-service credentials (this home supplies none: the start's warning and
// one of each of the three signing clients) document; the download
// strategy's mode once.
TEST(Program, AFreshOfflineStartAndStopLogsNoErrorAndNoStack) {
  Home h;
  Child c = RunProgram(h);
  ASSERT_TRUE(WaitStarted(h, c)) << Console(c);
  const std::string fetch_failed = "initial fetch failed after all retries";
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] { return h.Logged(fetch_failed) || h.Logged("remote config refreshed"); }, kStartLimit))
      << Console(c);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);

  std::size_t warnings = 0, credential_warnings = 0;
  for (const json& r : h.Records()) {
    const std::string level = r.value("level", "");
    const std::string message = r.value("message", "");
    EXPECT_NE(level, "ERROR") << r.dump();
    EXPECT_NE(level, "FATAL") << r.dump();
    if (r.value("name", "") == "remote_config" && message == fetch_failed) {
      EXPECT_EQ(level, "WARN");
      ++warnings;
      continue;
    }
    if ((r.value("name", "") == "track" && message == "load SLS credentials failed") ||
        (r.value("name", "") == "sls" && message == "authenticated upload credentials missing")) {
      EXPECT_EQ(level, "WARN");
      ++credential_warnings;
      continue;
    }
    EXPECT_FALSE(r.contains("stack_trace")) << r.dump();
    EXPECT_NE(level, "WARN") << r.dump();
  }
  EXPECT_LE(warnings, 1u);
  EXPECT_EQ(credential_warnings, 4u);
  const std::string console = Console(c);
  EXPECT_EQ(ConsoleLine(console, "[ERROR]"), "") << console;
  EXPECT_EQ(ConsoleLine(console, "[FATAL]"), "") << console;
  std::size_t stacks = 0, modes = 0;
  std::istringstream in(console);
  for (std::string line; std::getline(in, line);) {
    stacks += line == " stacktrace:";
    modes += line.find("download strategy set mode") != std::string::npos;
  }
  EXPECT_EQ(stacks, warnings + credential_warnings) << console;
  EXPECT_EQ(modes, 2u) << console;  // the first "smart", then the settings' mode
  EXPECT_TRUE(ConsoleFields(console, "shutdown completed")) << console;
}

TEST(Program, StandardOutputClosedByItsReaderDoesNotEndTheProgram) {
  // `lumora | head -c 200`: the reader takes the first bytes of the console
  // and goes; everything the program writes there afterwards meets a closed
  // pipe. The program starts with SIGPIPE at its default disposition.
  Home h;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const std::string& x : h.Env()) {
    const std::string name = x.substr(0, x.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
    if (x.find('=') != std::string::npos) env.push_back(x);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = LUMORA_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  const std::string err_path = h.home + "/lumora.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);

  // The reader: 200 bytes, then it closes its end.
  std::string head;
  char buf[256];
  while (head.size() < 200) {
    const ssize_t n = ::read(out[0], buf, std::min(sizeof buf, 200 - head.size()));
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  EXPECT_EQ(head.size(), 200u) << head;

  int status = 0;
  bool exited = false;
  auto ended = [&] {
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    return exited;
  };
  // Start-up goes on writing records to the closed pipe and completes.
  EXPECT_TRUE(
      subprocess::WaitUntil([&] { return h.Logged("main started") || ended(); }, kStartLimit));
  EXPECT_FALSE(ended()) << "status " << status << ": " << subprocess::ReadFile(err_path);
  EXPECT_TRUE(h.Logged("main started"));
  if (!ended()) ::kill(pid, SIGTERM);
  if (!subprocess::WaitUntil(ended, kExitLimit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "no exit after SIGTERM";
  }
  ASSERT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << subprocess::ReadFile(err_path);
}

// Runs a shell command and gives its standard output.
std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The status and body (without its final line feed) of a curl request.
std::pair<int, std::string> Curl(const std::string& args) {
  const std::string out = Shell("curl -s --max-time 20 -w '\\n%{http_code}' " + args);
  const std::size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, out};
  std::string body = out.substr(0, nl);
  if (!body.empty() && body.back() == '\n') body.pop_back();  // the answer's own line feed
  return {std::atoi(out.c_str() + nl + 1), body};
}

TEST(Program, DebugRunServesTheConsoleRegistersItAndGuardsIt) {
  Home h;
  // Addresses known in advance, as the product's fixed ones are (ports_test
  // binds those).
  const std::string console_addr = testutil::PickedLoopbackAddr();
  const std::string http_addr = testutil::PickedLoopbackAddr();
  Child c = RunProgram(h, {},
                       {"LUMORA_MAIN_DEBUG=1", "LUMORA_MAIN_DEBUG_HTTP_LISTEN_ADDR=" + http_addr,
                        "LUMORA_MAIN_DEBUG_CONSOLE_LISTEN_ADDR=" + console_addr});
  ASSERT_TRUE(WaitStarted(h, c)) << c.Err();
  // The install engine's console listens on loopback too.
  EXPECT_TRUE(c.WaitForOutput("Console server running at http://127.0.0.1:", kStartLimit));
  const std::string record_path = WaitForConsoleRecord(h);
  ASSERT_FALSE(record_path.empty());
  struct stat st {};
  ASSERT_EQ(::stat(record_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const json record = json::parse(subprocess::ReadFile(record_path));
  EXPECT_EQ(record["pid"], c.pid());
  EXPECT_EQ(record["console_url"], "http://" + console_addr);
  const std::string runtime = record["runtime_id"];
  const std::string token = record["token"];
  ASSERT_EQ(token.size(), 32u);

  auto [id_status, id_body] = Curl("http://" + console_addr + "/api/console/identity");
  EXPECT_EQ(id_status, 200);
  json identity = json::parse(id_body);
  json expected = record;
  expected.erase("token");
  EXPECT_EQ(identity, expected);

  const std::string auth = " -H 'X-Lumora-Console-Token: " + token + "'";
  const std::string rt = " -H 'X-Lumora-Console-Runtime: " + runtime + "'";
  EXPECT_EQ(Curl("http://" + console_addr + "/api/composer").first, 403);
  auto no_runtime = Curl(auth + " http://" + console_addr + "/api/console/instances");
  EXPECT_EQ(no_runtime.first, 428);
  EXPECT_EQ(no_runtime.second,
            R"({"code":1,"error_message":"Select this Console runtime before making a request"})");
  auto wrong = Shell("curl -s -i --max-time 20" + auth +
                     " -H 'X-Lumora-Console-Runtime: 0123456789abcdef0123456789abcdef'"
                     " http://" +
                     console_addr + "/api/console/instances");
  EXPECT_NE(wrong.find(" 409"), std::string::npos);
  EXPECT_NE(wrong.find("X-Lumora-Console-Error: INSTANCE_EXITED"), std::string::npos);
  EXPECT_NE(wrong.find(R"({"error":"INSTANCE_EXITED","ok":false})"), std::string::npos);

  // The strategy switch: out of range is refused, a fixed mode applied.
  const std::string post = " -X POST -H 'Content-Type: application/json'";
  auto bad = Curl(auth + rt + post + R"( -d '{"mode":"fixed:concurrent=0"}')" + " http://" +
                  console_addr + "/api/composer/strategy");
  EXPECT_EQ(bad.first, 400);
  EXPECT_EQ(json::parse(bad.second)["error_message"], "策略参数无效或超出范围：concurrent");
  auto ok = Curl(auth + rt + post + R"( -d '{"mode":"fixed:concurrent=6"}')" + " http://" +
                 console_addr + "/api/composer/strategy");
  EXPECT_EQ(ok.first, 200);
  EXPECT_EQ(json::parse(ok.second)["strategy"]["mode"], "fixed");

  // The heartbeat report comes from telemetry (heartbeats are off here).
  auto beats = Curl(auth + rt + " http://" + console_addr + "/api/heartbeat-observations");
  EXPECT_EQ(beats.first, 200) << beats.second;
  EXPECT_EQ(json::parse(beats.second)["enabled"], false) << beats.second;

  // The recovery entry leads to this console; a foreign page is refused.
  std::pair<int, std::string> recovery;
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] {
        recovery = Curl("http://" + h.recovery + "/api/console/recovery");
        return recovery.first == 200;
      },
      kStartLimit))
      << recovery.second;
  EXPECT_EQ(json::parse(recovery.second)["runtime_id"], runtime);
  auto foreign =
      Curl("-H 'Origin: http://evil.example' http://" + h.recovery + "/api/console/recovery");
  EXPECT_EQ(foreign.first, 403);
  EXPECT_EQ(foreign.second, "Console recovery requires a loopback origin");

  // The debug copy of the user-interface API keeps its caller check.
  auto ui = Curl(post + " -d '{}' http://" + http_addr + "/launcher/md5");
  EXPECT_EQ(ui.second, R"({"code":1,"error_message":"unauthorized client process"})");

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(kExitLimit), 0);
  EXPECT_FALSE(std::filesystem::exists(record_path));
}

// The loopback TCP ports that process `pid` listens on: the listening lines
// of the system's TCP tables whose socket inode is one of its descriptors.
std::vector<int> ListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::error_code lec;
    const std::string link = std::filesystem::read_symlink(e.path(), lec).string();
    if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  std::vector<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream in(subprocess::ReadFile("/proc/" + std::to_string(pid) + table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;
      ports.push_back(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// Every TCP listener of a debug run, asked by another local user: none of
// them gives out the console token (the recovery entry and the install
// engine's console send such a user to the page without it), and the game
// SDK's port serves that user nothing.
TEST(Program, NoListenerGivesTheConsoleTokenToAnotherUser) {
  LUMORA_NEED_OTHER_USER("/usr/bin/curl");
  Home h;
  Child c = RunProgram(h, {}, {"LUMORA_MAIN_DEBUG=1"});
  ASSERT_TRUE(WaitStarted(h, c)) << c.Err();
  ASSERT_TRUE(c.WaitForOutput("Console server running at http://127.0.0.1:", kStartLimit));
  const std::string record_path = WaitForConsoleRecord(h);
  ASSERT_FALSE(record_path.empty());
  const json record = json::parse(subprocess::ReadFile(record_path));
  const std::string token = record["token"];
  ASSERT_EQ(token.size(), 32u);
  // The SDK's port is in the log and in the console's status.
  const std::vector<json> sdk = h.Records("lumsdk gRPC tcp listener started");
  ASSERT_EQ(sdk.size(), 1u);
  const std::string sdk_addr = sdk[0]["fields"].value("addr", "");
  ASSERT_FALSE(sdk_addr.empty()) << sdk[0].dump();
  auto status = Curl(" -H 'X-Lumora-Console-Token: " + token + "' " +
                     record["console_url"].get<std::string>() + "/api/status");
  EXPECT_EQ(status.first, 200) << status.second;
  EXPECT_EQ(json::parse(status.second, nullptr, false).value("sdk_grpc_tcp_addr", ""), sdk_addr);
  const int sdk_port = std::stoi(sdk_addr.substr(sdk_addr.rfind(':') + 1));
  const std::vector<int> ports = ListeningPorts(c.pid());
  // The debug HTTP server, the console, the recovery entry, the install
  // engine's console, the web-page API and the game SDK's port at least.
  ASSERT_GE(ports.size(), 6u);
  ASSERT_NE(std::find(ports.begin(), ports.end(), sdk_port), ports.end());

  auto ask = [&](bool other, int port, const std::string& target) {
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-s",
                                     "-i",
                                     "-m",
                                     "20",
                                     "http://127.0.0.1:" + std::to_string(port) + target};
    if (other) argv = other_user::As(argv);
    Child curl = Child::Start(argv, {}, h.home, "curl");
    (void)curl.Wait(60s);
    return curl.Out();
  };
  int redirects = 0;
  for (int port : ports) {
    for (const char* target :
         {"/", "/api/console/recovery", "/api/console/identity", "/api/status", "/healthz"}) {
      SCOPED_TRACE("port " + std::to_string(port) + target);
      const std::string answer = ask(true, port, target);
      EXPECT_EQ(answer.find(token), std::string::npos) << answer;
      if (answer.find("Location: ") != std::string::npos &&
          answer.find("runtime=") != std::string::npos) {
        ++redirects;
      }
    }
  }
  // The recovery entry and the engine's console led that user on (without
  // the token); this user gets it from both.
  EXPECT_GE(redirects, 2);
  int own = 0;
  for (int port : ports) own += ask(false, port, "/").find("token=" + token) != std::string::npos;
  EXPECT_GE(own, 2);

  // The SDK's port: this user's call reaches gRPC, another user's is closed
  // unanswered, and its refusal is logged once for all its connections.
  auto grpc_call = [&](bool other) {
    std::vector<std::string> argv =
        other_user::CurlGrpcCall("http://" + sdk_addr + "/probe.Nobody/Call");
    if (other) argv = other_user::As(argv);
    Child curl = Child::Start(argv, {}, h.home, "curl");
    (void)curl.Wait(60s);
    return curl.Out();
  };
  EXPECT_EQ(grpc_call(false), "200");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(grpc_call(true), "000");
  const std::vector<json> refused = h.Records("grpc: refused a tcp peer of another user");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["fields"].value("peer_uid", ""), std::to_string(other_user::kUID));

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(kExitLimit), 0);
}

TEST(Program, DisablingSelfUpdateSkipsItsStepsWhateverTheValue) {
  Home h;
  Child c = RunProgram(h, {}, {"LUMORA_MAIN_DEBUG_DISABLE_SELF_UPDATE=0"});
  ASSERT_TRUE(WaitStarted(h, c)) << Console(c);
  EXPECT_FALSE(h.Logged("self_update initialized"));
  EXPECT_TRUE(h.Logged("metrics initialized"));
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
}

// Every JSON or protobuf file that a start reads, in turn holding members of
// the wrong type (null included), a truncated text or a size beyond its
// bound: each start reaches ready and stops in order. (The database file is
// not among them: a start that cannot open it ends, see below.)
TEST(Program, WrongTypedStartUpFilesNeverStopTheStart) {
  const std::string support = "/Library/Application Support/Lumora";
  const std::string consoles = support + "/debug-consoles/v1/" + std::to_string(::geteuid());
  const std::string caches = "/Library/Caches/Lumora";
  // A pending telemetry record (4-byte little-endian size, then the event)
  // whose fields have the wrong wire types: the id a number, the time a text,
  // a field entry a number, the status beyond the enumeration.
  auto frame = [](const std::string& body) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((body.size() >> (8 * i)) & 0xff);
    return out + body;
  };
  const std::string wrong_wire =
      frame(std::string("\x08\x07\x12\x02"
                        "ab\x18\x01\x1a\x02\x08\x01",
                        12) +
            std::string("\x50\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));
  const std::vector<std::string> debug = {"LUMORA_MAIN_DEBUG=1"};
  struct Case {
    const char* name;
    std::string path;  // below the home
    std::string content;
    std::vector<std::string> env = {};
    // The beginning of a message that shows the file was read; empty where
    // the reader logs nothing (the console records are read by the
    // recovery entry, asked once the start is ready).
    const char* logged = "";
  };
  const std::vector<Case> cases = {
      {"self-update session, resume mark null",
       support + "/self_update_session.json",
       R"({"session_id":"s","target_version_name":"2026.1.1","cold_start_resume_attempted":null})",
       {},
       "failed to parse session file: key \"cold_start_resume_attempted\": want boolean, got null"},
      {"self-update session, resume mark a string",
       support + "/self_update_session.json",
       R"({"session_id":"s","target_version_name":"2026.1.1","cold_start_resume_attempted":"no"})",
       {},
       "failed to parse session file: key \"cold_start_resume_attempted\": want boolean, got "
       "string"},
      {"self-update session, every member a number",
       support + "/self_update_session.json",
       R"({"session_id":1,"target_version_name":2,"created_at_ms":"3","install_trigger":4})",
       {},
       "failed to parse session file: key \"session_id\": want string, got number"},
      {"self-update session, a folder",
       support + "/self_update_session.json/inside",
       "",
       {},
       "no session file found: read "},
      {"self-update session, truncated",
       support + "/self_update_session.json",
       R"({"session_id":"s","target_versi)",
       {},
       "failed to parse session file: [json.exception.parse_error"},
      {"mini-downloader hand-off of wrong types",
       support + "/mini-handoff/" + std::string(32, 'a') + ".json",
       R"({"schema_version":"1","handoff_id":["a"],"phase":7,"app_id":"42","package_id":null,)"
       R"("install_dir":{},"launch":"Game","last_attempt":[]})",
       {},
       "read handoff marker failed"},
      {"mini-downloader hand-off, null throughout",
       support + "/mini-handoff/" + std::string(32, 'b') + ".json",
       R"({"schema_version":null,"handoff_id":null,"phase":null,"app_id":null,"launch":null})"},
      {"console record of wrong types", consoles + "/" + std::string(32, 'c') + ".json",
       R"({"schema":"1","pid":"x","runtime_id":7,"session":null,"rnd":"yes",)"
       R"("console_url":["http://127.0.0.1:1"]})",
       debug},
      {"console record beyond the integer range", consoles + "/" + std::string(32, 'd') + ".json",
       R"({"package_kind":"regular","schema":4294967297,"runtime_id":")" + std::string(32, 'd') +
           R"(","pid":18446744073709551615,"session":")" + std::to_string(::geteuid()) +
           R"(","console_url":"http://127.0.0.1:1"})",
       debug},
      {"pending events of wrong wire types",
       caches + "/pending_events.dat",
       wrong_wire,
       {},
       "quarantined pending events"},
      {"pending APM events of a size beyond the bound",
       caches + "/pending_apm_events.dat",
       std::string("\xff\xff\xff\x7f"
                   "abc",
                   7),
       {},
       "recover pending file failed"},
      {"pending A/B events truncated",
       caches + "/pending_ab_events.dat",
       wrong_wire.substr(0, wrong_wire.size() - 3),
       {},
       "recover pending file failed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Home h;
    const std::string path = h.home + tc.path;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
      std::ofstream out(path, std::ios::binary);
      out << tc.content;
    }
    Child c = RunProgram(h, {}, tc.env);
    ASSERT_TRUE(WaitStarted(h, c)) << Console(c);
    if (*tc.logged != '\0') {
      const std::string_view want = tc.logged;
      EXPECT_TRUE(subprocess::WaitUntil(
          [&] {
            for (const json& r : h.Records()) {
              if (r.value("message", "").starts_with(want)) return true;
            }
            return false;
          },
          kStartLimit))
          << Console(c);
    }
    if (tc.env == debug) {
      // The recovery entry reads every record of the registry and leads to
      // the one live console.
      std::pair<int, std::string> recovery;
      EXPECT_TRUE(subprocess::WaitUntil(
          [&] {
            recovery = Curl("http://" + h.recovery + "/api/console/recovery");
            return recovery.first == 200;
          },
          kStartLimit))
          << recovery.second;
    }
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
    EXPECT_TRUE(h.Records("run main error").empty()) << Console(c);
    EXPECT_TRUE(h.Records("main panic").empty()) << Console(c);
  }
}

// Starts the program a second time with `link` until an attempt hands the
// link to the running instance, at most three times: the hand-off has 500 ms
// for the whole exchange; on a loaded machine under a sanitizer one attempt
// may run out of time and fall back to the lock, which also ends the start
// with status 0. Every attempt's console goes to `check`; one of three must
// hand off. The last attempt's console.
std::string HandOffLink(const Home& h, const std::string& link,
                        const std::function<void(const std::string&)>& check = {}) {
  std::string out;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Child second = RunProgram(h, {"--", link}, {}, "second");
    EXPECT_EQ(second.Wait(kExitLimit), 0) << Console(second);
    out = Console(second);
    if (check) check(out);
    if (out.find("notified existing instance, current process should exit") != std::string::npos) {
      break;
    }
  }
  EXPECT_NE(out.find("notified existing instance, current process should exit"), std::string::npos)
      << out;
  return out;
}

TEST(Program, SecondStartHandsItsLaunchLinkToTheRunningInstance) {
  Home h;
  Child first = RunProgram(h, {}, {}, "first");
  ASSERT_TRUE(WaitStarted(h, first)) << Console(first);

  const core::urlscheme::SchemeConfig& scheme = core::urlscheme::DefaultScheme();
  const std::string link = scheme.scheme + "://" + scheme.host + "/to?game=42";
  const std::string out = HandOffLink(h, link, [](const std::string& second) {
    EXPECT_NE(second.find("another instance is running, exit"), std::string::npos) << second;
  });
  EXPECT_EQ(out.find("main starting"), std::string::npos) << out;

  // The running instance got the link; the link itself stays out of the log
  // (it may carry a sign-in code; its push is kept out of the log as well).
  EXPECT_TRUE(first.WaitForOutput("handle custom url scheme open", 10s)) << Console(first);
  EXPECT_EQ(ConsoleLine(Console(first), "handle custom url scheme open").find(link),
            std::string::npos);
  EXPECT_TRUE(first.Running());

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(kExitLimit), 0) << Console(first);
}

TEST(Program, LockHeldByAnotherProcessEndsTheStartWithStatus0) {
  Home h;
  std::filesystem::create_directories(std::filesystem::path(h.lock).parent_path());
  const int fd = ::open(h.lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  Child c = RunProgram(h);
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
  EXPECT_TRUE(h.Logged("another instance is running, exit"));
  EXPECT_FALSE(h.Logged("main started"));
  EXPECT_FALSE(std::filesystem::exists(h.db)) << "stopped before the database";
  ::close(fd);
}

TEST(Program, BrokenStoredStateEndsWithRunMainErrorAndStatus1) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> prepare;
    const char* want;  // the whole error text, or its beginning when it ends in ": "
  };
  const Case cases[] = {
      {"garbage database file",
       [](const std::string& db) { std::ofstream(db) << std::string(8192, 'g'); },
       "failed to initialize boltdb: "},
      {"active account of id 0",
       [](const std::string& db) {
         core::boltdb::Db d;
         ASSERT_FALSE(d.Open(db));
         ASSERT_FALSE(d.Update([](core::boltdb::Tx& tx) -> Error {
           ASSIGN_OR_RETURN(core::boltdb::Bucket b, tx.CreateBucketIfNotExists("accounts"));
           return b.Put("active", std::string(8, '\0'));
         }));
         ASSERT_FALSE(d.Close());
       },
       "failed to initialize accounts: invalid active account"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Home h;
    std::filesystem::create_directories(std::filesystem::path(h.db).parent_path());
    tc.prepare(h.db);

    Child c = RunProgram(h);
    EXPECT_EQ(c.Wait(kExitLimit), 1) << Console(c);
    const std::vector<json> errs = h.Records("run main error");
    ASSERT_EQ(errs.size(), 1u) << Console(c);
    const std::string text = errs[0].value("error", "");
    const std::string_view want = tc.want;
    if (want.ends_with(": ")) {
      EXPECT_EQ(text.rfind(want, 0), 0u) << text;
      // Wrapped once, not twice.
      EXPECT_EQ(text.find(std::string(want) + std::string(want)), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, want);
    }
    EXPECT_EQ(errs[0].value("level", ""), "ERROR");
    EXPECT_FALSE(h.Logged("main started"));
  }
}

// A database written by the module as the back end leaves one, spanning
// many pages: records in several buckets, a value on overflow pages, later
// commits that moved the trees' roots and filled the free-page list.
void WriteRealDatabase(const std::string& path) {
  core::boltdb::Db d;
  ASSERT_FALSE(core::boltdb::InitDatabase(d, path));
  ASSERT_FALSE(d.Update([](core::boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(core::boltdb::Bucket game, tx.GetBucket("game"));
    for (int i = 0; i < 120; ++i) {
      RETURN_IF_ERROR(
          game.Put(fmt::format("{:06}", 1000 + i),
                   fmt::format("{{\"id\":{},\"name\":\"{}\"}}", i, std::string(40, 'a' + i % 26))));
    }
    ASSIGN_OR_RETURN(core::boltdb::Bucket web, tx.GetBucket("web"));
    ASSIGN_OR_RETURN(core::boltdb::Bucket group, web.CreateBucketIfNotExists("default"));
    RETURN_IF_ERROR(group.Put("big", std::string(9000, 'b')));
    ASSIGN_OR_RETURN(core::boltdb::Bucket accounts, tx.GetBucket("accounts"));
    for (int i = 0; i < 40; ++i) {
      RETURN_IF_ERROR(accounts.Put(fmt::format("account-{:03}", i), std::string(30, 'k')));
    }
    return nullptr;
  }));
  for (int round = 0; round < 3; ++round) {
    ASSERT_FALSE(d.Update([&](core::boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(core::boltdb::Bucket accounts, tx.GetBucket("accounts"));
      return accounts.Delete(fmt::format("account-{:03}", 39 - round));
    }));
  }
  ASSERT_FALSE(d.Close());
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Program, DamagedDatabaseEndsWithAClearErrorAndStatus1AndStaysAsItWas) {
  Home pristine_home;
  std::filesystem::create_directories(std::filesystem::path(pristine_home.db).parent_path());
  WriteRealDatabase(pristine_home.db);
  const std::string pristine = FileBytes(pristine_home.db);
  ASSERT_GT(pristine.size(), 6u * 4096);

  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases;
  for (std::size_t size : {8192, 16384, 24576}) {
    cases.push_back({fmt::format("truncated to {} bytes", size), pristine.substr(0, size)});
  }
  {
    std::string b = pristine;
    b.replace(20500, 16, 16, '\xff');
    cases.push_back({"16 bytes overwritten at 20500", b});
    // Both meta pages: no sound snapshot is left.
    b = pristine;
    b.replace(16, 16, 16, '\xff');
    b.replace(4130, 16, 16, '\xff');
    cases.push_back({"16 bytes overwritten at 16 and at 4130", b});
  }
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Home h;
    std::filesystem::create_directories(std::filesystem::path(h.db).parent_path());
    std::ofstream(h.db, std::ios::binary) << tc.bytes;

    Child c = RunProgram(h);
    EXPECT_EQ(c.Wait(kExitLimit), 1) << Console(c);
    const std::vector<json> errs = h.Records("run main error");
    ASSERT_EQ(errs.size(), 1u) << Console(c);
    EXPECT_EQ(
        errs[0]
            .value("error", "")
            .rfind("failed to initialize boltdb: open " + h.db + ": database file damaged: ", 0),
        0u)
        << errs[0].dump();
    EXPECT_EQ(errs[0].value("level", ""), "ERROR");
    EXPECT_FALSE(h.Logged("main started"));
    EXPECT_TRUE(FileBytes(h.db) == tc.bytes) << "the damaged file was changed";
  }
}

// One damaged meta page: the program starts from the other one, says so,
// serves and stops in order, and the records are there.
TEST(Program, OneDamagedMetaPageStartsFromTheOther) {
  for (std::size_t at : {16, 4130}) {
    SCOPED_TRACE(fmt::format("16 bytes overwritten at {}", at));
    Home h;
    {
      // A database the program made, with a record in both snapshots.
      Child first = RunProgram(h, {}, {}, "first");
      ASSERT_TRUE(WaitStarted(h, first)) << Console(first);
      first.Signal(SIGTERM);
      ASSERT_EQ(first.Wait(kExitLimit), 0) << Console(first);
      core::boltdb::Db d;
      ASSERT_FALSE(d.Open(h.db, {}));
      for (const char* key : {"probe", "later"}) {
        ASSERT_FALSE(d.Update([&](core::boltdb::Tx& tx) -> Error {
          ASSIGN_OR_RETURN(core::boltdb::Bucket web, tx.GetBucket("web"));
          ASSIGN_OR_RETURN(core::boltdb::Bucket group, web.CreateBucketIfNotExists("e2e"));
          return group.Put(key, "kept");
        }));
      }
      ASSERT_FALSE(d.Close());
    }
    std::string b = FileBytes(h.db);
    b.replace(at, 16, 16, '\xff');
    std::ofstream(h.db, std::ios::binary | std::ios::trunc) << b;
    std::filesystem::remove(h.main_log);

    Child c = RunProgram(h);
    ASSERT_TRUE(WaitStarted(h, c)) << Console(c);
    const std::vector<json> warned = h.Records("database opened from its other meta page");
    ASSERT_EQ(warned.size(), 1u) << Console(c);
    EXPECT_EQ(warned[0].value("level", ""), "WARN");
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
    EXPECT_TRUE(ConsoleFields(Console(c), "shutdown completed")) << Console(c);

    core::boltdb::Db d;
    core::boltdb::Options ro;
    ro.read_only = true;
    ASSERT_FALSE(d.Open(h.db, ro));
    std::string probe;
    ASSERT_FALSE(d.View([&](core::boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(core::boltdb::Bucket web, tx.GetBucket("web"));
      ASSIGN_OR_RETURN(core::boltdb::Bucket group, web.GetBucket("e2e"));
      ASSIGN_OR_RETURN(probe, group.Get("probe"));
      return nullptr;
    }));
    EXPECT_EQ(probe, "kept");
  }
}

// ---------------------------------------------------------------- the library in a host

// Starts the host once more in the same home and answers whether launch
// health found the previous launch unfinished; none when it could not tell.
std::optional<bool> NextLaunchFindsACrash(const Home& h) {
  Child next = RunHost(h, "health", "next");
  EXPECT_EQ(next.Wait(kExitLimit + kStartLimit), 0) << Console(next);
  const std::string line = ConsoleLine(next.Out(), "health=");
  const json health = json::parse(line.empty() ? "" : line.substr(7), nullptr, false);
  EXPECT_TRUE(health.is_object() && health.contains("crashDetected")) << next.Out();
  if (!health.is_object() || !health.contains("crashDetected")) return std::nullopt;
  return health["crashDetected"].get<bool>();
}

// The orderly stop's final record with every step's field in `console`; then
// the next launch finds the launch finished.
void ExpectOrderlyStop(const Home& h, const std::string& console) {
  const auto completed = ConsoleFields(console, "shutdown completed");
  ASSERT_TRUE(completed) << console;
  ExpectStopFields(*completed);
  EXPECT_EQ(NextLaunchFindsACrash(h), false);
}

TEST(Host, StartReturnsReadyAndSigtermTellsTheUserInterface) {
  Home h;
  Child c = RunHost(h, "ws");
  ASSERT_TRUE(c.WaitForOutput("ws connected", kStartLimit)) << Console(c);
  EXPECT_NE(c.Out().find("configure={}\n"), std::string::npos);
  // The settings service is mounted over the loaded settings.
  const std::string line = ConsoleLine(c.Out(), "settings={");
  const json settings =
      json::parse(line.empty() ? "" : line.substr(line.find("settings=") + 9), nullptr, false);
  EXPECT_EQ(settings, json::parse(R"({"code":0,"data":{"setting":
                                      {"key":"download_mode","value":"smart"}}})"))
      << c.Out();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);

  // Push 110 (SHUTDOWN) in the user interface's JSON form.
  const std::string frame = ConsoleLine(c.Out(), "\"command\":\"shutdown\"");
  ASSERT_FALSE(frame.empty()) << c.Out();
  EXPECT_NE(frame.find(R"(\"reason\":\"reason_system\",\"message\":\"\")"), std::string::npos)
      << frame;
  // The orderly stop counted the launch as finished.
  ExpectOrderlyStop(h, Console(c));
}

TEST(Host, ShutdownRouteEndsTheProcessWithStatus0AfterTheOrderlyStop) {
  Home h;
  Child c = RunHost(h, "shutdown");
  EXPECT_EQ(c.Wait(kExitLimit + kStartLimit), 0) << Console(c);
  // The Launcher service is mounted in the running back end.
  EXPECT_NE(c.Out().find(R"(md5={"code":0,"data":{"md5_hex":"900150983cd24fb0d6963f7d28e17f72",)"
                         R"("md5_base64":"kAFQmDzST7DWlj99KOF/cg=="}})"),
            std::string::npos)
      << Console(c);
  // The stop ran on the request's own thread; the process may end before its
  // answer is written, so the answer is not looked for.
  ExpectOrderlyStop(h, Console(c));
}

TEST(Host, LaunchLinkOnTheCommandLineReachesAUserInterfaceThatConnectsLater) {
  Home h;
  const std::string link = LaunchLink("/to?game=42#top");
  const std::string gate = h.dir / "connect";
  Child c = RunHost(h, "ws", "host", {"--", link}, {"LUMORA_TEST_HOST_CONNECT_GATE=" + gate});
  // The push was published while nobody was connected.
  auto published_unseen = [&] {
    for (const json& r : h.Records()) {
      const std::string m = r.value("message", "");
      if (m.rfind("send CUSTOM_URL_SCHEME_OPEN message(", 0) == 0 &&
          m.ends_with(") to no connections")) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(
      subprocess::WaitUntil([&] { return published_unseen() || !c.Running(); }, kStartLimit) &&
      published_unseen())
      << Console(c);
  EXPECT_FALSE(c.Out().find("ws connected") != std::string::npos);
  subprocess::WriteFile(gate, "");
  ASSERT_TRUE(c.WaitForOutput("ws connected", kStartLimit)) << Console(c);
  EXPECT_TRUE(subprocess::WaitUntil([&] { return !LaunchLinkFrame(c.Out(), link).empty(); }, 20s))
      << Console(c);
  // The link's own text stays out of the hub's log lines.
  for (const json& r : h.Records()) {
    if (r.value("message", "").rfind("send CUSTOM_URL_SCHEME_OPEN", 0) == 0) {
      EXPECT_EQ(r.dump().find("game=42"), std::string::npos) << r.dump();
    }
  }
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
}

TEST(Host, SecondStartHandsItsLaunchLinkToTheConnectedUserInterface) {
  Home h;
  Child first = RunHost(h, "ws", "first");
  ASSERT_TRUE(first.WaitForOutput("ws connected", kStartLimit)) << Console(first);

  const std::string link = LaunchLink("/to?game=7");
  // As in the program's hand-off test: one attempt of three must hand off
  // within its 500 ms on a loaded machine.
  (void)HandOffLink(h, link);
  EXPECT_TRUE(
      subprocess::WaitUntil([&] { return !LaunchLinkFrame(first.Out(), link).empty(); }, 20s))
      << Console(first);
  // A link handed over is not also a request to bring the window forward.
  EXPECT_EQ(first.Out().find("\"command\":\"restore_window\""), std::string::npos) << first.Out();

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(kExitLimit), 0) << Console(first);
}

// The launch is recorded as unfinished only when start-up's launch-health
// decision (one database write) ends inside its 1 s limit; past it the
// process runs without a record ("startup state unavailable"), which a loaded
// machine's disk can cause. Such a run says nothing about the marker and is
// made again.
// A server whose serving fails ends the process with status 1 after the
// orderly stop, with that server's error as the cause. The launch stays
// unfinished, unless a signal comes during the stop: an orderly cause clears
// the marker even after another cause came first.
TEST(Host, ServerWhoseServingFailsEndsWithStatus1AndOnlyASignalClearsTheLaunch) {
  constexpr int kTries = 3;
  for (const bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "SIGTERM during the stop" : "no signal");
    bool checked = false;
    for (int attempt = 1; attempt <= kTries && !checked; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      Home h;
      Child c = RunHost(h, "failserve", "host", {},
                        {std::string("LUMORA_TEST_HOST_NO_SIGNAL=") + (signal ? "0" : "1")});
      ASSERT_TRUE(c.WaitForOutput("listener broken", kStartLimit)) << Console(c);
      EXPECT_EQ(c.Wait(kExitLimit), 1) << Console(c);

      const std::string console = Console(c);
      const std::string frame = ConsoleLine(c.Out(), "\"command\":\"shutdown\"");
      ASSERT_FALSE(frame.empty()) << console;
      EXPECT_NE(frame.find(R"(\"reason\":\"reason_unknown\",\"message\":\"accept )"),
                std::string::npos)
          << frame;
      const std::string exited = ConsoleLine(console, "main exited");
      EXPECT_NE(exited.find("[ERROR]"), std::string::npos) << exited;
      EXPECT_NE(exited.find("lumpc_cn_http.sock"), std::string::npos) << exited;
      if (console.find("startup state unavailable") != std::string::npos) continue;
      EXPECT_EQ(NextLaunchFindsACrash(h), !signal);
      checked = true;
    }
    if (!checked) GTEST_SKIP() << "no run recorded its launch within the start-up limit";
  }
}

TEST(Host, TextExportsAnswerAsTheHostExpects) {
  Home h;
  Child c = RunHost(h, "exports");
  EXPECT_EQ(c.Wait(kStartLimit + kExitLimit), 0) << Console(c);
  std::map<std::string, std::string> got;
  std::istringstream in(c.Out());
  for (std::string line; std::getline(in, line);) {
    if (const std::size_t eq = line.find('='); eq != std::string::npos && line[0] != '2') {
      got[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  EXPECT_EQ(got["get"], R"({"error":"launch health is not initialized"})");
  EXPECT_EQ(got["configure"], "{}");
  EXPECT_EQ(got["configure_bad"].rfind(R"({"error":"invalid GPU recovery action)", 0), 0u)
      << got["configure_bad"];
  EXPECT_EQ(got["migrate_x"], R"({"error":"invalid legacy migration request"})");
  EXPECT_EQ(got["migrate_READ"], R"({"error":"legacy migration operation failed"})");
  EXPECT_EQ(got["free_null"], "ok");
  EXPECT_EQ(got["migrate_reset"], R"({"data":null})");
  EXPECT_EQ(got["migrate_complete"], R"({"data":false})");
  EXPECT_EQ(got["migrate_delete"], R"({"error":"legacy migration operation failed"})");
  EXPECT_EQ(got["update_bad"], R"({"error":"invalid launch health command: sideways"})");
  const json update = json::parse(got["update"], nullptr, false);
  EXPECT_TRUE(update.is_object() && update.contains("gpuMode")) << got["update"];
}

TEST(Host, RepeatedStartsAreNoOps) {
  Home h;
  Child c = RunHost(h, "twice");
  ASSERT_TRUE(c.WaitForOutput("ready", kStartLimit)) << Console(c);
  // A second start would find its own lock held and end the process; the
  // calls that are ignored return before "ready" and leave nothing running.
  EXPECT_TRUE(c.Running()) << Console(c);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
  // Read once the process has ended: a WARN's new stack is resolved on a
  // logging thread, so the record may reach the file after "ready".
  EXPECT_EQ(h.Records("main starting").size(), 1u);
  EXPECT_EQ(h.Records("start called again, ignored").size(), 2u);
}

// The log service's credentials leave the environment as the library loads,
// before the back end starts a thread: removing a variable later would race
// with every other thread's getenv.
TEST(Host, TheLogServiceCredentialsLeaveTheEnvironmentAsTheLibraryLoads) {
  Home h;
  Child c =
      RunHost(h, "env", "host", {},
              {"LUMORA_SLS_PROD_ACCESS_KEY_ID=KEYID", "LUMORA_SLS_PROD_ACCESS_KEY_SECRET=SECRET",
               "LUMORA_SLS_PROD_SECURITY_TOKEN=TOKEN"});
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
  EXPECT_NE(c.Out().find("sls_env=\n"), std::string::npos) << c.Out();
}

// The user interface's process ends by returning from main, which runs the
// static destructors while the back end's tasks still work: a task that logs
// then must find its logger (and whatever else it reaches) still there. The
// host's threads keep the user-interface server busy with requests whose
// handler logs; a sanitizer build reports a destroyed logger's use. Leaks are
// not looked for: what the tasks hold is never freed at such an end.
TEST(Host, ReturningFromMainWhileTasksLogUsesNothingDestroyed) {
  const std::string call = "POST /launcher/handle-second-instance {\"args\":[\"/app\",\"--\",\"" +
                           LaunchLink("/x") + "\"]}";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Home h;
    Child c = RunHost(h, "return", "host", {call}, {"ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(c.WaitForOutput("returning", kStartLimit)) << Console(c);
    EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
    EXPECT_TRUE(h.Logged("handle custom url scheme open"));
  }
}

TEST(Host, WaitReadyBeforeAsyncStartReturnsOnceStarted) {
  Home h;
  Child c = RunHost(h, "async");
  ASSERT_TRUE(c.WaitForOutput("ready", kStartLimit)) << Console(c);
  EXPECT_NE(c.Out().find("waited\n"), std::string::npos);
  // The file gets the line once the warnings before it have their stacks.
  EXPECT_TRUE(subprocess::WaitUntil([&] { return h.Logged("main started"); }, kStartLimit));
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
}

}  // namespace
}  // namespace lumora::app
