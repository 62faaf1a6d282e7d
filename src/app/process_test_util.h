// Helpers of the deliverables' tests: a temporary home for one run of the back
// end, its main.log records and the console lines the back end printed.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/subprocess/subprocess.h"

namespace lumora::app::testutil {

// What a test of the program uses, for `using namespace testutil;`.
using nlohmann::json;
using subprocess::Child;
using namespace std::chrono_literals;

// A loopback port that the system handed out a moment ago ("127.0.0.1:<port>"),
// for listeners whose address others must know in advance.
inline std::string PickedLoopbackAddr() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// A home directory with the layout's paths of the default build (region cn,
// server prod).
struct Home {
  subprocess::TempDir dir;
  std::string home = dir.path();
  std::string ipc = home + "/Library/Caches/Lumora/run/ipc";
  std::string lock = home + "/Library/Caches/Lumora/run/locks/lumora.lock";
  std::string main_log = home + "/Library/Logs/Lumora/main.log";
  std::string db = home + "/Library/Application Support/Lumora/lumora.db";
  // The recovery entry of the run's debug console.
  std::string recovery = PickedLoopbackAddr();

  // The environment of a run: this home, DEBUG records, none of the
  // variables that change start-up unless a test sets them, and every TCP
  // listener on a port the system picks instead of the product's fixed ones
  // (the debug HTTP server's 17109, the console's 17108, the recovery entry's
  // 17107 and the web-page API's 17120), so that runs of other checkouts on
  // the machine never meet them. An entry of `extra` replaces the one of the
  // same name ("NAME" alone removes it: the product's ports).
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"HOME=" + home,
                                    "LUMORA_LOG_LEVEL=debug",
                                    "LUMORA_MAIN_DEBUG",
                                    "LUMORA_MAIN_DEBUG_DISABLE_SELF_UPDATE",
                                    "TMPDIR",
                                    "LUMORA_MAIN_CONNECTOR_DEBUG",
                                    "LUMORA_MAIN_DEBUG_HTTP_LISTEN_ADDR=127.0.0.1:0",
                                    "LUMORA_MAIN_DEBUG_CONSOLE_LISTEN_ADDR=127.0.0.1:0",
                                    "LUMORA_MAIN_DEBUG_RECOVERY_LISTEN_ADDR=" + recovery,
                                    "LUMORA_MAIN_WEBAPI_LISTEN_ADDR=127.0.0.1:0"};
    auto name = [](const std::string& e) { return e.substr(0, e.find('=')); };
    for (const std::string& x : extra) {
      std::erase_if(env, [&](const std::string& e) { return name(e) == name(x); });
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::vector<json> Records() const {
    std::vector<json> out;
    std::istringstream in(subprocess::ReadFile(main_log));
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<json> Records(const std::string& message) const {
    std::vector<json> out;
    for (json& r : Records()) {
      if (r.value("message", "") == message) out.push_back(std::move(r));
    }
    return out;
  }
  bool Logged(const std::string& message) const { return !Records(message).empty(); }
};

// The fields of the last console line whose text after the logger name is
// `message` (the "k=v" pairs after " | "); none when there is no such line.
inline std::optional<std::map<std::string, std::string>> ConsoleFields(const std::string& console,
                                                                       const std::string& message) {
  std::optional<std::map<std::string, std::string>> found;
  std::istringstream in(console);
  for (std::string line; std::getline(in, line);) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::string rest = line.substr(dash + 3);
    if (const std::size_t colon = rest.find(": "); colon != std::string::npos &&
                                                   rest.compare(0, colon, message) != 0 &&
                                                   rest.find(' ') > colon) {
      rest = rest.substr(colon + 2);  // the logger's name
    }
    if (rest.compare(0, message.size(), message) != 0) continue;
    if (rest.size() != message.size() && rest.compare(message.size(), 3, " | ") != 0) continue;
    std::map<std::string, std::string> fields;
    if (rest.size() > message.size()) {
      std::istringstream pairs(rest.substr(message.size() + 3));
      for (std::string kv; pairs >> kv;) {
        const std::size_t eq = kv.find('=');
        if (eq != std::string::npos) fields[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
    }
    found = fields;
  }
  return found;
}

inline std::string Console(const subprocess::Child& c) { return c.Out() + c.Err(); }

// The last console line that holds `text`; "" when none does.
inline std::string ConsoleLine(const std::string& console, const std::string& text) {
  std::string found;
  std::istringstream in(console);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) found = line;
  }
  return found;
}

}  // namespace lumora::app::testutil
