// A stand-in of the mini-game runtime application for the mini-game tests.
//
// It runs where the back end starts the runtime (its working directory is the
// executable's folder) and keeps its files there:
//   - "launch-<pid>.txt": one line per argument ("arg=<text>"), per environment
//     entry ("env=<entry>"), and "pid=", "pgid=", "ppid=";
//   - "events-<pid>.txt": what happened, one line each, appended:
//     "accepted" (the command stream was accepted), "command <type> <app id>",
//     "lifecycle <status> <grpc code>", "ended <grpc code> <message>" (the
//     stream's end), "exit".
//
// Script: the file "stand_in.script" in the same folder, "key=value" lines:
//   socket=<path>      the back end's mini-game socket (required to connect)
//   connect=0          never connect; exit once wait_file exists
//   wait_file=<name>   with connect=0: the file whose appearance ends the run
//   token=env|none|<t> the token presented (default env: LUMORA_MINIGAME_IPC_TOKEN)
//   on_start=<status>  report this lifecycle status once the stream is accepted
//   on_stop=stopped|ignore
//                      a "stop_game" reports "stopped" and exits (default), or
//                      is only recorded
//   on_end=<status>    report this lifecycle status when the stream ends
//                      (replaced or refused) before exiting
//   detach=1           the stream is held by a child in a process group of its
//                      own; the started process exits once that child's stream
//                      was accepted (and its on_start report sent)
// Without a stream (refused, or ended by the back end) it exits.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "minigame/minigame.grpc.pb.h"

extern char** environ;

namespace {

namespace pb = ::minigame;

std::map<std::string, std::string> ReadScript() {
  std::map<std::string, std::string> out;
  std::ifstream in("stand_in.script");
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string Get(const std::map<std::string, std::string>& m, const std::string& k,
                const std::string& d = "") {
  auto it = m.find(k);
  return it == m.end() ? d : it->second;
}

void Event(const std::string& line) {
  std::ofstream out("events-" + std::to_string(::getpid()) + ".txt", std::ios::app);
  out << line << "\n";
}

void Record(int argc, char** argv) {
  const std::string name = "launch-" + std::to_string(::getpid()) + ".txt";
  {
    std::ofstream out(name + ".tmp");
    for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    for (char** e = environ; e && *e; ++e) out << "env=" << *e << "\n";
    out << "pid=" << ::getpid() << "\npgid=" << ::getpgrp() << "\nppid=" << ::getppid() << "\n";
  }
  std::rename((name + ".tmp").c_str(), name.c_str());
}

std::string Arg(int argc, char** argv, const std::string& prefix) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return "";
}

// Opens the stream and serves it until it ends; `started` runs once the back
// end answered the call (and the on_start report went out). The exit status:
// 0 after a stop, 1 when the stream ended.
int RunStream(const std::map<std::string, std::string>& script, std::uint64_t app_id,
              const std::string& miniapp_id, const std::function<void()>& started) {
  auto channel =
      grpc::CreateChannel("unix:" + Get(script, "socket"), grpc::InsecureChannelCredentials());
  auto stub = pb::MiniGame::NewStub(channel);
  auto report = [&](const std::string& status) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pb::GameLifecycleRequest r;
    r.set_app_id(app_id);
    r.set_miniapp_id(miniapp_id);
    r.set_status(status);
    pb::GameLifecycleResponse a;
    grpc::Status st = stub->GameLifecycle(&c, r, &a);
    Event("lifecycle " + status + " " + std::to_string(st.error_code()));
  };
  std::string token = Get(script, "token", "env");
  if (token == "env") {
    const char* t = std::getenv("LUMORA_MINIGAME_IPC_TOKEN");
    token = t ? t : "";
  } else if (token == "none") {
    token.clear();
  }
  grpc::ClientContext ctx;
  pb::WatchCommandsRequest req;
  req.set_auth_token(token);
  std::unique_ptr<grpc::ClientReader<pb::GameCommand>> reader = stub->WatchCommands(&ctx, req);
  // The back end answers with its metadata once it has accepted (or refused)
  // the stream.
  reader->WaitForInitialMetadata();
  if (const std::string s = Get(script, "on_start"); !s.empty()) report(s);
  if (started) started();
  pb::GameCommand cmd;
  while (reader->Read(&cmd)) {
    Event("command " + cmd.type() + " " + std::to_string(cmd.app_id()));
    if (cmd.type() == "stop_game" && Get(script, "on_stop", "stopped") == "stopped") {
      report("stopped");
      ctx.TryCancel();
      (void)reader->Finish();
      return 0;
    }
  }
  const grpc::Status end = reader->Finish();
  Event("ended " + std::to_string(end.error_code()) + " " + end.error_message());
  if (const std::string s = Get(script, "on_end"); !s.empty()) report(s);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Record(argc, argv);
  const std::map<std::string, std::string> script = ReadScript();
  int rc = 0;
  if (Get(script, "connect", "1") == "0") {
    const std::string wait = Get(script, "wait_file");
    while (!wait.empty() && ::access(wait.c_str(), F_OK) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    const std::uint64_t app_id = std::strtoull(Arg(argc, argv, "--app-id=").c_str(), nullptr, 10);
    const std::string miniapp_id = Arg(argc, argv, "--miniapp-id=");
    if (Get(script, "detach") == "1") {
      int fds[2];
      if (::pipe(fds) != 0) return 2;
      const pid_t child = ::fork();
      if (child < 0) return 2;
      if (child == 0) {
        ::close(fds[0]);
        ::setpgid(0, 0);
        const int code = RunStream(script, app_id, miniapp_id, [&] {
          (void)!::write(fds[1], "x", 1);
          ::close(fds[1]);
        });
        Event("exit");
        ::_exit(code);
      }
      ::close(fds[1]);
      char b;
      (void)!::read(fds[0], &b, 1);
    } else {
      rc = RunStream(script, app_id, miniapp_id, nullptr);
    }
  }
  Event("exit");
  return rc;
}
