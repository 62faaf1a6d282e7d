// Tests on the fixed loopback ports (17107, 17108, 17109, 17120, 17121) and
// the variables that move them; CTest runs them under one resource lock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "app/console.h"
#include "app/servers.h"
#include "app/test_util.h"
#include "console/debugconsole/debugconsole.h"
#include "core/buildinfo/buildinfo.h"
#include "core/netx/loopback.h"
#include "testing/subprocess/subprocess.h"
#include "ui_api/webapi_http/webapi_http.h"

namespace lumora::app {
namespace {

using testutil::Records;

// True means the address was free at that moment, not that it is reserved: the listener is a local
// of this function and is gone once it returns. False does not tell a busy port from any other
// failure to listen.
bool CanListen(const std::string& addr) {
  auto l = netx::ListenTCP(addr);
  return l.has_value();
}

// The map is copied into the reader, so the reader may outlive the argument. A name that is not in
// the map reads as an empty string, so a test cannot tell unset from empty through it.
EnvReader Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

class PortsTest : public testutil::TempHome {};

// With 17120 held, a start must drop the web-page API and go on with the other servers, leaving no
// warning behind.
TEST_F(PortsTest, WebPageAPIIsLeftOutSilentlyWhenItsPortIsTaken) {
  buildinfo::BuildInfo info = buildinfo::Get();
  info.region = "cn";
  buildinfo::testing::ScopedBuildInfo cn(info);
  ASSERT_EQ(WebapiPort(), 17120);
  // Kept in a variable so that the port stays held while NewServers runs. When another program
  // already has it this listen fails, which serves as well: the next line only demands that the
  // port is busy.
  auto taken = netx::ListenTCP("127.0.0.1:17120");  // may already be someone else's
  ASSERT_FALSE(CanListen("127.0.0.1:17120"));
  // The recent records can hold warnings from earlier code in this process, so the test compares
  // the counts before and after instead of expecting zero.
  const std::size_t warns_before = [] {
    std::size_t n = 0;
    for (auto& r : logging::RecentRecords()) n += r.level >= logging::Level::kWarn;
    return n;
  }();
  auto list = NewServers();
  ASSERT_TRUE(list) << (list ? "" : list.error().message());
  // One fewer than the six servers that the next test finds when the port is free.
  EXPECT_EQ(list->size(), 5u);
  for (auto& s : *list) EXPECT_NE(s->Addr(), "127.0.0.1:17120");
  std::size_t warns_after = 0;
  for (auto& r : logging::RecentRecords()) warns_after += r.level >= logging::Level::kWarn;
  EXPECT_EQ(warns_after, warns_before);
  testutil::Serving serving(testutil::Share(std::move(*list)));
  // The remaining servers must also run and stop without an error, not merely be listed.
  for (Error err : serving.Stop()) EXPECT_EQ(err, nullptr);
}

// Runs a start per region and checks, from the outside with curl, the order of the API's refusals:
// Origin first, then the route, and the Host name even for an allowed page.
TEST_F(PortsTest, WebPageAPIListensOnTheRegionsPort) {
  for (const char* region : {"cn", "global"}) {
    buildinfo::BuildInfo info = buildinfo::Get();
    info.region = region;
    // Lives for one pass of the loop, so WebapiPort and NewServers below see this region. The
    // check after the loop makes sure that the compiled-in region is back.
    buildinfo::testing::ScopedBuildInfo scoped(info);
    const std::string addr = "127.0.0.1:" + std::to_string(WebapiPort());
    // The skip returns from the whole test, so a held port for the first region leaves the second
    // one untried too.
    if (!CanListen(addr)) GTEST_SKIP() << addr << " is held by another program";
    auto list = NewServers();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 6u);
    // The web-page API is the last server in the list; the other tests here rely on that place to
    // find its address.
    EXPECT_EQ(list->back()->Addr(), addr);
    testutil::Serving serving(testutil::Share(std::move(*list)));
    // Without an allowed Origin every request is refused before routing.
    EXPECT_EQ(
        testutil::Run("curl -s -o /dev/null -w '%{http_code}' --max-time 20 http://" + addr + "/")
            .first,
        "403");
    // A route that exists gives the same 403 as the root path did, so a page without an allowed
    // Origin cannot learn which routes there are.
    EXPECT_EQ(testutil::Run("curl -s -o /dev/null -w '%{http_code}' --max-time 20 -X POST "
                            "-d '{}' http://" +
                            addr + "/webapi/open-url")
                  .first,
              "403");
    // From an allowed page the route answers; a link of another scheme is refused.
    const std::vector<std::string> origins =
        ui_api::webapi_http::AllowedOrigins(info.region, info.server);
    ASSERT_FALSE(origins.empty());
    // A "*" entry allows all origins but is not itself an Origin that a page would send, so a
    // made-up page stands in for it. Otherwise the first listed origin is sent as it is.
    const std::string origin = origins[0] == "*" ? "https://page.example" : origins[0];
    // This answer comes from the route's own handler, which shows that the Origin check let the
    // request through. A 403 here would mean that it never got that far.
    EXPECT_EQ(testutil::Run("curl -s --max-time 20 -X POST -H 'Origin: " + origin +
                            "' -d '{\"url\":\"https://example.com/\"}' http://" + addr +
                            "/webapi/open-url")
                  .first,
              R"({"code":5,"error_message":"invalid arguments: failed to open url"})");
    // The same page under a name that was made to resolve to this machine.
    EXPECT_EQ(testutil::Run("curl -s -o /dev/null -w '%{http_code}' --max-time 20 -X POST "
                            "-H 'Host: rebound.example' -H 'Origin: " +
                            origin + "' -d '{\"url\":\"https://example.com/\"}' http://" + addr +
                            "/webapi/open-url")
                  .first,
              "421");
  }
  EXPECT_EQ(std::string(buildinfo::Get().region), buildinfo::Compiled().region);
}

// One start of the console listeners: the environment it reads, whether the console's usual port
// is busy, and which of the two listeners must come up at which address.
struct StartCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool block_console_default;  // hold 127.0.0.1:17108 during the start
  // False means that the start must leave the console pointer null; want_http says the same of the
  // debug HTTP server.
  bool want_console;
  std::string want_console_addr;  // "" means: a port chosen by the system
  bool want_http;
};

// Covers how the two debug listeners depend on each other. A busy default console port is replaced
// by one the system picks, but a busy address that was asked for by name fails the start as a
// whole, and the debug HTTP server goes down with it.
TEST_F(PortsTest, ConsoleListenAddressesFollowTheEnvironment) {
  // In the second case the console is asked to use 17107, the recovery entry's default port, with
  // spaces around the address. The console must give way and take a port from the system, hence
  // the empty expected address.
  const std::vector<StartCase> cases = {
      {"defaults", {}, false, true, "127.0.0.1:17108", true},
      {"recovery port replaced",
       {{"LUMORA_MAIN_DEBUG_CONSOLE_LISTEN_ADDR", " 127.0.0.1:17107 "}},
       false,
       true,
       "",
       true},
      {"busy default falls back", {}, true, true, "", true},
      {"busy explicit address serves nothing",
       {{"LUMORA_MAIN_DEBUG_CONSOLE_LISTEN_ADDR", "127.0.0.1:17108"}},
       true,
       false,
       "",
       false},
      {"http address moved",
       {{"LUMORA_MAIN_DEBUG_HTTP_LISTEN_ADDR", "127.0.0.1:0"}},
       false,
       true,
       "127.0.0.1:17108",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the if so that the port stays held until the end of this pass, through the
    // start and its checks.
    std::unique_ptr<netx::Listener> blocker;
    if (c.block_console_default) {
      auto l = netx::ListenTCP("127.0.0.1:17108");
      if (l) blocker = std::move(*l);
      // Checks the state, not who caused it: the listen above may have failed because another
      // program holds the port, and the case is still valid.
      ASSERT_FALSE(CanListen("127.0.0.1:17108"));
    }
    internal::ConsoleStart s = internal::StartConsoleListeners(Env(c.env));
    ASSERT_EQ(s.console != nullptr, c.want_console);
    ASSERT_EQ(s.debug_http != nullptr, c.want_http);
    if (s.console) {
      if (c.want_console_addr.empty()) {
        EXPECT_NE(s.console->Addr(), "127.0.0.1:17108");
        EXPECT_NE(s.console->Addr(), "127.0.0.1:17107");
        EXPECT_EQ(s.console->Addr().rfind("127.0.0.1:", 0), 0u);
      } else {
        EXPECT_EQ(s.console->Addr(), c.want_console_addr);
      }
      // The console's page takes this run's access token.
      EXPECT_EQ(testutil::Run("curl -s -o /dev/null -w '%{http_code}' --max-time 20 http://" +
                              s.console->Addr() + "/?token=" + console::debugconsole::RunToken())
                    .first,
                "200");
      // A page under another name that resolves to this machine: the console's
      // own refusal.
      EXPECT_EQ(testutil::Run("curl -s -o /dev/null -w '%{http_code}' --max-time 20 "
                              "-H 'Host: rebound.example' http://" +
                              s.console->Addr() + "/?token=" + console::debugconsole::RunToken())
                    .first,
                "403");
    }
    if (s.debug_http) {
      // When the variable moves the server to port 0 its final port cannot be predicted, so the
      // fixed address is checked only in the cases that leave the variable out.
      if (!c.env.count("LUMORA_MAIN_DEBUG_HTTP_LISTEN_ADDR")) {
        EXPECT_EQ(s.debug_http->Addr(), "127.0.0.1:17109");
      }
      EXPECT_EQ(testutil::Run("curl -s -o /dev/null -w '%{http_code}' --max-time 20 http://" +
                              s.debug_http->Addr() + "/healthz")
                    .first,
                "200");
      // A Host that is not this machine's, or none, is refused before routing.
      for (const auto& [host, want] : std::vector<std::pair<std::string, std::string>>{
               {"-H 'Host: rebound.example'", "421"},
               {"-H 'Host: rebound.example:17109'", "421"},
               {"-H 'Host:'", "400"},
               {"-H 'Host: localhost:17109'", "200"}}) {
        // Curl sends no Host header at all for "Host:" with nothing after it, which gives the 400.
        // The localhost:17109 entry must pass even in the case that moved the server to another
        // port, so the port in the Host header need not be the one listened on.
        SCOPED_TRACE(host);
        EXPECT_EQ(testutil::Run("curl -s -o /dev/null -w '%{http_code}' --max-time 20 " + host +
                                " http://" + s.debug_http->Addr() + "/healthz")
                      .first,
                  want);
      }
    }
    if (!c.want_http) {
      // The debug user-interface listener was closed again.
      EXPECT_TRUE(CanListen("127.0.0.1:17109"));
      // The start must also say in the log why nothing is served, since the caller gets only null
      // pointers.
      EXPECT_FALSE(Records("listen debug console port: ", true).empty());
    }
    if (s.console) {
      EXPECT_EQ(s.console->Shutdown(Context()), nullptr);
    }
    if (s.debug_http) {
      EXPECT_EQ(s.debug_http->Shutdown(Context()), nullptr);
    }
    // The serving tasks end and release the ports before the next case.
    for (int i = 0; i < 2000 && !(CanListen("127.0.0.1:17109")); ++i) {
      // Waits at most 2000 times 5 ms, about 10 seconds, for 17109 to come free. Running out of
      // tries is not reported here; it would show as a wrong address or a failed start in the next
      // case.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Every serving task, the engine's console's too, has ended when it returns.
  EXPECT_EQ(internal::StopConsoleForTesting(Context()), nullptr);
  // Goes with the stop above: in these tests a stop is followed by this call wherever the same
  // process starts the listeners again.
  internal::ReopenConsoleForTesting();
}

// Counts the refusals logged so far at warning level, including those of earlier cases. Callers
// therefore take the count before a step and compare it afterwards.
std::size_t RefusedAddressWarnings() {
  std::size_t n = 0;
  for (const logging::Log& r : Records("listen address refused: not a loopback address")) {
    n += r.level == logging::Level::kWarn;
  }
  return n;
}

// Puts each address through both variables in turn. A refused address must be logged once when
// resolved and replaced by that listener's default, and the other listener must stay at its own
// default throughout.
TEST_F(PortsTest, DebugListenersListenOnLoopbackOnly) {
  struct Case {
    std::string addr;
    bool accepted;
    std::string want_prefix;  // of the address listened on when accepted
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:0", true, "127.0.0.1:"},
      {"127.5.6.7:0", true, "127.5.6.7:"},
      {" [::1]:0 ", true, "[::1]:"},
      {"0.0.0.0:0", false, ""},
      {":0", false, ""},  // no host: every address
      {"[::]:0", false, ""},
      {"[::ffff:127.0.0.1]:0", false, ""},
      {"10.1.2.3:0", false, ""},
      {"192.168.1.1:0", false, ""},
      {"localhost:0", false, ""},  // names are refused whatever they resolve to
      {"127.0.0.1.example:0", false, ""},
  };
  // IPv6 may be switched off on a machine. The ::1 case then reports a failure of its own with a
  // clear reason, and the remaining cases still run.
  const bool has_v6_loopback = CanListen("[::1]:0");
  for (const char* variable :
       {"LUMORA_MAIN_DEBUG_CONSOLE_LISTEN_ADDR", "LUMORA_MAIN_DEBUG_HTTP_LISTEN_ADDR"}) {
    const bool console = std::string(variable).find("CONSOLE") != std::string::npos;
    const std::string fallback = console ? "127.0.0.1:17108" : "127.0.0.1:17109";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(variable) + "=" + c.addr);
      if (c.want_prefix == "[::1]:" && !has_v6_loopback) {
        ADD_FAILURE() << "::1 cannot be bound on this machine";
        continue;
      }
      const EnvReader env = Env({{variable, c.addr}});
      // Read anew for each case, because refusals of earlier cases remain in the records.
      const std::size_t warnings = RefusedAddressWarnings();
      // Nothing outside loopback is ever bound, even should the check fail.
      const DebugListenAddrs resolved = ResolveDebugListenAddrs(env);
      const std::string& chosen = console ? resolved.console : resolved.http;
      if (c.accepted) {
        EXPECT_EQ(RefusedAddressWarnings(), warnings);
      } else {
        // An ASSERT, not an EXPECT: a wrong choice ends the test here, before the start below
        // could bind an address that other machines can reach.
        ASSERT_EQ(chosen, fallback);
        EXPECT_EQ(RefusedAddressWarnings(), warnings + 1);
      }
      // A refused console address counts as not given. The flag also stays false when only the
      // HTTP variable is set.
      EXPECT_EQ(resolved.console_given, console && c.accepted);

      // Each case needs at least one of the fixed ports: an accepted address moves one listener
      // and leaves the other at its default, and a refused one leaves both there. If either port
      // were busy, the address checks below would mean nothing.
      ASSERT_TRUE(CanListen("127.0.0.1:17108"));
      ASSERT_TRUE(CanListen("127.0.0.1:17109"));
      internal::ConsoleStart s = internal::StartConsoleListeners(env);
      ASSERT_NE(s.console, nullptr);
      ASSERT_NE(s.debug_http, nullptr);
      const std::string listened = console ? s.console->Addr() : s.debug_http->Addr();
      if (c.accepted) {
        EXPECT_EQ(listened.rfind(c.want_prefix, 0), 0u) << listened;
        EXPECT_NE(listened, c.want_prefix + "0");
      } else {
        EXPECT_EQ(listened, fallback);
      }
      // Setting one variable must not move the other listener.
      EXPECT_EQ(console ? s.debug_http->Addr() : s.console->Addr(),
                console ? "127.0.0.1:17109" : "127.0.0.1:17108");
      // The stop awaits every serving task: the ports are free for the next case.
      EXPECT_EQ(internal::StopConsoleForTesting(Context()), nullptr);
      internal::ReopenConsoleForTesting();
    }
  }
  EXPECT_TRUE(core::netx::IsLoopbackIP("127.255.255.255"));
  EXPECT_FALSE(core::netx::IsLoopbackIP("128.0.0.1"));
  EXPECT_FALSE(core::netx::IsLoopbackIP("0x7f.0.0.1"));
  EXPECT_FALSE(core::netx::IsLoopbackIP(""));
}

// First checks the choice of the address as plain text, then that a real start listens there. The
// region is pinned to cn, so the fallback is 17120 whatever region the test was built for.
TEST_F(PortsTest, WebPageAPIAddressFollowsTheEnvironment) {
  buildinfo::BuildInfo info = buildinfo::Get();
  info.region = "cn";
  buildinfo::testing::ScopedBuildInfo cn(info);
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
    bool refused;
  };
  const std::vector<Case> cases = {
      {nullptr, "127.0.0.1:17120", false},           {"127.0.0.1:0", "127.0.0.1:0", false},
      {" 127.0.0.2:4567 ", "127.0.0.2:4567", false}, {"[::1]:0", "[::1]:0", false},
      {"0.0.0.0:17120", "127.0.0.1:17120", true},    {"localhost:0", "127.0.0.1:17120", true},
      {"192.168.1.1:80", "127.0.0.1:17120", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    std::map<std::string, std::string> vars;
    // For nullptr the map stays empty, which the reader reports as an empty string.
    if (c.value) vars["LUMORA_MAIN_WEBAPI_LISTEN_ADDR"] = c.value;
    const std::size_t warnings = RefusedAddressWarnings();
    EXPECT_EQ(WebapiListenAddr(Env(vars)), c.want);
    EXPECT_EQ(RefusedAddressWarnings(), warnings + (c.refused ? 1 : 0));
  }

  // The servers of a start listen where the variable says, not on 17120.
  ::setenv("LUMORA_MAIN_WEBAPI_LISTEN_ADDR", "127.0.0.1:0", 1);
  // NewServers takes no reader, so the variable has to be in the real environment during this
  // call. It is removed before the first assertion, so a failure below cannot leave it set for
  // later tests.
  auto list = NewServers();
  ::unsetenv("LUMORA_MAIN_WEBAPI_LISTEN_ADDR");
  ASSERT_TRUE(list) << (list ? "" : list.error().message());
  ASSERT_EQ(list->size(), 6u);
  const std::string addr = list->back()->Addr();
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  EXPECT_NE(addr, "127.0.0.1:0");
  EXPECT_NE(addr, "127.0.0.1:17120");
  testutil::Serving serving(testutil::Share(std::move(*list)));
  EXPECT_EQ(
      testutil::Run("curl -s -o /dev/null -w '%{http_code}' --max-time 20 http://" + addr + "/")
          .first,
      "403");
  for (Error err : serving.Stop()) EXPECT_EQ(err, nullptr);
}

// The recovery entry must be at an address that others can know in advance, so its rules are
// stricter: a loopback address with a fixed port, or else the default 17107.
TEST_F(PortsTest, RecoveryEntryAddressFollowsTheEnvironment) {
  namespace dc = console::debugconsole;
  // The listener is dropped when the lambda returns, which leaves an address that was free a
  // moment ago. Another process could still take it before the start below.
  const std::string picked = [] {
    auto l = netx::ListenTCP("127.0.0.1:0");
    return l ? (*l)->Addr() : std::string();
  }();
  ASSERT_FALSE(picked.empty());
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
    bool refused;
  };
  // The refused values are, in turn, a port picked by the system, a missing port, a port above
  // 65535, text after the port, an address for all interfaces and a host name. The second entry
  // points into picked, which outlives the table.
  const std::vector<Case> cases = {
      {nullptr, "127.0.0.1:17107", false},           {picked.c_str(), picked, false},
      {"127.0.0.1:0", "127.0.0.1:17107", true},  // others could not find it
      {"127.0.0.1", "127.0.0.1:17107", true},        {"127.0.0.1:99999", "127.0.0.1:17107", true},
      {"127.0.0.1:17107x", "127.0.0.1:17107", true}, {"0.0.0.0:17107", "127.0.0.1:17107", true},
      {"localhost:17107", "127.0.0.1:17107", true},
  };
  // A bad host and a bad port are logged with different messages. The sum lets the loop expect
  // exactly one more record without saying which rule was broken.
  auto warnings = [] {
    return Records("listen address refused: not a loopback address").size() +
           Records("listen address refused: the recovery entry needs a fixed port").size();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    std::map<std::string, std::string> vars;
    if (c.value) vars["LUMORA_MAIN_DEBUG_RECOVERY_LISTEN_ADDR"] = c.value;
    const std::size_t before = warnings();
    EXPECT_EQ(ResolveDebugListenAddrs(Env(vars)).recovery, c.want);
    EXPECT_EQ(warnings(), before + (c.refused ? 1 : 0));
  }

  // A start moves the entry, the addresses that lead to it and the console
  // off its port.
  ASSERT_TRUE(CanListen("127.0.0.1:17109"));
  const std::string port = picked.substr(picked.rfind(':') + 1);
  // Both variables name the same address, so the start has to settle the clash: the recovery entry
  // keeps it and the console gets another port.
  internal::ConsoleStart s = internal::StartConsoleListeners(
      Env({{"LUMORA_MAIN_DEBUG_RECOVERY_LISTEN_ADDR", picked},
           {"LUMORA_MAIN_DEBUG_CONSOLE_LISTEN_ADDR", "127.0.0.1:" + port}}));
  EXPECT_EQ(dc::RecoveryAddress(), picked);
  EXPECT_EQ(dc::RecoveryURL("", "r1"), "http://" + picked + "/?exclude_runtime=r1");
  ASSERT_NE(s.console, nullptr);
  EXPECT_NE(s.console->Addr(), picked);
  // Prints the response headers and throws the body away. The request carries no access token, and
  // the console must answer it with a redirect to the moved recovery entry.
  const std::string page =
      testutil::Run("curl -s -D - -o /dev/null --max-time 20 http://" + s.console->Addr() + "/")
          .first;
  EXPECT_NE(page.find("Location: http://" + picked + "/"), std::string::npos) << page;
  EXPECT_EQ(internal::StopConsoleForTesting(Context()), nullptr);
  internal::ReopenConsoleForTesting();

  // The default start puts it back.
  EXPECT_EQ(internal::StartConsoleListeners(Env({})).console != nullptr, true);
  // A start without the variable must set the default again instead of keeping the address of the
  // start before.
  EXPECT_EQ(dc::RecoveryAddress(), "127.0.0.1:17107");
  EXPECT_EQ(internal::StopConsoleForTesting(Context()), nullptr);
  internal::ReopenConsoleForTesting();
  // The recovery address can be read apart from the listeners, so the test clears its own setting
  // before other tests run.
  dc::SetRecoveryAddress("");
}

// Set only for the child process; its value names the case that the child is to run.
constexpr char kChildVar[] = "LUMORA_PORTS_TEST_CHILD";

// The console starts once per process and the internal-debug switch is never
// switched off again: each run of the case is a child process of its own.
TEST_F(PortsTest, InternalDebugStartsTheConsoleOnceInEveryBuild) {
  subprocess::TempDir dir;
  // The child is this test program again, limited to the one test named here. The names without
  // "=" are taken out of its environment, so the caller's settings cannot change the ports or
  // switch on debugging.
  subprocess::Child c = subprocess::Child::SelfTest(
      "PortsChild.InternalDebugStartsTheConsoleOnceInEveryBuild",
      {std::string(kChildVar) + "=internal-debug", "LUMORA_MAIN_DEBUG",
       "LUMORA_MAIN_DEBUG_HTTP_LISTEN_ADDR", "LUMORA_MAIN_DEBUG_CONSOLE_LISTEN_ADDR",
       "LUMORA_MAIN_DEBUG_RECOVERY_LISTEN_ADDR"},
      dir.path(), "internal-debug");
  ASSERT_TRUE(c.Started());
  EXPECT_EQ(c.Wait(std::chrono::seconds(100)), 0) << c.Out() << c.Err();
  // An exit status of 0 is not enough: a skipped test also exits with 0, but GoogleTest then
  // counts 0 passed tests.
  EXPECT_NE(c.Out().find("[  PASSED  ] 1 test"), std::string::npos) << c.Out();
}

// A suite name of its own lets the parent pick the child's test, while the fixture stays the same.
class PortsChild : public PortsTest {};

TEST_F(PortsChild, InternalDebugStartsTheConsoleOnceInEveryBuild) {
  // In an ordinary run of the test program the variable is absent, and the case must not touch
  // this process's console, which can start only once.
  if (!subprocess::IsChildCase(kChildVar, "internal-debug")) {
    GTEST_SKIP() << "runs as a child of PortsTest";
  }
  ASSERT_TRUE(CanListen("127.0.0.1:17108"));
  ASSERT_TRUE(CanListen("127.0.0.1:17109"));
  const std::size_t starts_before = Records("start internal debug").size();
  std::vector<std::string> opened;
  // Takes the place of opening a browser and reports success. It refers to a local vector, so it
  // has to be removed before the test returns.
  internal::SetURLOpenerForTesting([&](const std::string& url) {
    opened.push_back(url);
    return Error();
  });
  buildinfo::BuildInfo info = buildinfo::Get();
  info.prerelease = "rel";
  // Held by pointer so that the override can be ended and replaced in the middle of the test.
  auto scoped = std::make_unique<buildinfo::testing::ScopedBuildInfo>(info);
  console::debugconsole::testing::ResetSwitches(false);

  // A release build honours the link without LUMORA_MAIN_DEBUG.
  ::unsetenv("LUMORA_MAIN_DEBUG");
  EXPECT_EQ(InternalDebug(), nullptr);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(console::debugconsole::InternalDebugEnabled());

  // So does a development build; the listeners are not started a second
  // time, the recovery page is opened again.
  info.prerelease = "devel";
  // The old override must end before the new one is made. With a plain assignment the new one
  // would be built first, and the end of the old one would then put back the earlier build
  // information over it.
  scoped.reset();
  scoped = std::make_unique<buildinfo::testing::ScopedBuildInfo>(info);
  EXPECT_EQ(InternalDebug(), nullptr);
  StartConsole();
  // One URL for each of the two InternalDebug calls; the direct StartConsole call opens nothing.
  EXPECT_EQ(opened, std::vector<std::string>(2, "http://127.0.0.1:17107"));
  EXPECT_EQ(Records("start internal debug").size(), starts_before + 1);
  // Both fixed ports are still held and the health page answers, so the second call left the first
  // start's listeners running.
  EXPECT_FALSE(CanListen("127.0.0.1:17108"));
  EXPECT_FALSE(CanListen("127.0.0.1:17109"));
  EXPECT_EQ(testutil::Run("curl -s -o /dev/null -w '%{http_code}' --max-time 20 "
                          "http://127.0.0.1:17109/healthz")
                .first,
            "200");

  EXPECT_EQ(internal::StopConsoleForTesting(Context()), nullptr);
  internal::SetURLOpenerForTesting(nullptr);
  scoped.reset();
}

}  // namespace
}  // namespace lumora::app
