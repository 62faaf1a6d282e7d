// The start driver and the exit waiter with chosen services. Each run is a
// fresh child process of this binary (start-up runs once per process), in a
// temporary home; the parent looks at its exit status, console and main.log.
#include "app/driver.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

#include "app/file_lock.h"
#include "app/process_test_util.h"
#include "app/servers.h"
#include "app/start.h"
#include "app/wiring.h"
#include "core/apphooks/apphooks.h"
#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "core/stacktrace/testing/held_resolution.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"

namespace lumora::app {
namespace {

using namespace testutil;

constexpr char kChildVar[] = "LUMORA_DRIVER_TEST_CHILD";

// A child starts the servers: its web-page API listens on a port the system
// handed out, not on the product's fixed one (ports_test binds that one).
bool IsChild(const char* name) {
  if (!subprocess::IsChildCase(kChildVar, name)) return false;
  auto picked = netx::ListenTCP("127.0.0.1:0");
  if (picked) {
    internal::SetWebapiPortForTesting(std::stoi(netx::SplitHostPort((*picked)->Addr())->second));
  }
  return true;
}

Child RunChild(const Home& h, const std::string& name) {
  return Child::SelfTest("DriverChild." + name, h.Env({std::string(kChildVar) + "=" + name}),
                         h.home, name);
}

// ---------------------------------------------------------------- children

TEST(DriverChild, StopStepThatNeverReturns) {
  if (!IsChild("StopStepThatNeverReturns")) GTEST_SKIP() << "runs as a child of Driver";
  WireProcess();
  struct HangingAndroidStop : Seams {
    Error StopAndroidGames(const Context&) override {
      for (;;) std::this_thread::sleep_for(1h);
    }
  };
  RunStartDriver(std::make_shared<HangingAndroidStop>());
  ::kill(::getpid(), SIGTERM);
  WaitAndExit();
}

TEST(DriverChild, PanicBeforeTheShutdownWaiter) {
  if (!IsChild("PanicBeforeTheShutdownWaiter")) GTEST_SKIP() << "runs as a child of Driver";
  WireProcess();
  struct Exploding : Seams {
    // The status resets run after the stop context exists.
    void ResetMiniappStatus(std::chrono::nanoseconds) override {
      throw std::runtime_error("reset exploded");
    }
    // tasks::GoAndWait catches a failure inside its functions; this one
    // throws on the start-up thread itself.
    void InitProcessMapping() override { throw std::runtime_error("mapping exploded"); }
  };
  RunStartDriver(std::make_shared<Exploding>());
  WaitAndExit();
}

TEST(DriverChild, OnlineGameHandlerTaken) {
  if (!IsChild("OnlineGameHandlerTaken")) GTEST_SKIP() << "runs as a child of Driver";
  WireProcess();
  // An event id of the online-game handlers already has one when the game
  // SDK services start.
  lumsdk::lumsdk_stream::RegisterRequestHandler(
      1000000007, [](const lumsdk::lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&) {
        return Error();
      });
  RunStartDriver();
  WaitAndExit();
}

TEST(DriverChild, PanicAfterTheShutdownWaiter) {
  if (!IsChild("PanicAfterTheShutdownWaiter")) GTEST_SKIP() << "runs as a child of Driver";
  WireProcess();
  struct Exploding : Seams {
    void RequestClientInstallStatusRefresh() override {
      throw std::runtime_error("refresh exploded");
    }
  };
  RunStartDriver(std::make_shared<Exploding>());
  std::printf("driver returned\n");
  std::fflush(stdout);
  WaitAndExit();
}

TEST(DriverChild, ColdStartHandOver) {
  if (!IsChild("ColdStartHandOver")) GTEST_SKIP() << "runs as a child of Driver";
  WireProcess();
  struct ColdStart : Seams {
    bool HandleColdStartSession() override { return true; }
    void ShutdownTrack() override { track_stopped = true; }
    bool track_stopped = false;
  };
  auto seams = std::make_shared<ColdStart>();
  const Error err = Start(seams);
  EXPECT_TRUE(errors::Is(err, apphooks::ErrSelfUpdate)) << err.message();
  EXPECT_TRUE(seams->track_stopped);
  EXPECT_FALSE(core::boltdb::Handle().IsOpen());
  // The lock is free again: another lock object of this process can take it.
  FileLock again(std::string(std::getenv("HOME")) + "/Library/Caches/Lumora/run/locks/lumora.lock");
  EXPECT_EQ(again.TryLock(), Result<bool>(true));
  EndProcess(::testing::Test::HasFailure() ? 3 : 0);
}

// What start-up has done by its status resets and by its last step: the
// signal watcher's handler, and whether the servers' first probes have been
// reported.
TEST(DriverChild, WatcherAndProbesInTheirPlace) {
  if (!IsChild("WatcherAndProbesInTheirPlace")) GTEST_SKIP() << "runs as a child of Driver";
  WireProcess();
  struct Observe : Seams {
    static bool Default(int sig) {
      struct sigaction now {};
      ::sigaction(sig, nullptr, &now);
      return now.sa_handler == SIG_DFL;
    }
    static bool Probed() {
      for (const logging::Log& r : logging::RecentRecords()) {
        if (r.message.rfind("probe servers completed success=", 0) == 0) return true;
      }
      return false;
    }
    void ResetMiniappStatus(std::chrono::nanoseconds) override {
      default_at_resets = Default(SIGTERM) && Default(SIGINT);
      probed_at_resets = Probed();
    }
    void RequestClientInstallStatusRefresh() override {
      default_at_end = Default(SIGTERM) || Default(SIGINT);
      probed_at_end = Probed();
    }
    bool default_at_resets = false, probed_at_resets = true;
    bool default_at_end = true, probed_at_end = false;
  };
  auto seams = std::make_shared<Observe>();
  ASSERT_EQ(Start(seams), nullptr);
  EXPECT_TRUE(seams->default_at_resets);
  EXPECT_FALSE(seams->probed_at_resets);
  EXPECT_FALSE(seams->default_at_end);
  EXPECT_TRUE(seams->probed_at_end);
  EndProcess(::testing::Test::HasFailure() ? 3 : 0);
}

TEST(DriverChild, ReadyAndStopWhileAStackIsHeld) {
  if (!IsChild("ReadyAndStopWhileAStackIsHeld")) GTEST_SKIP() << "runs as a child of Driver";
  WireProcess();
  using core::stacktrace::testing::HeldResolution;
  HeldResolution::Install();
  // Never released: the process ends with the thread still held. Left to
  // run on its own, as the process exits without joining it.
  std::thread([] {
    HeldResolution::HoldThisThread();
    logging::Named("held").Warn("warn whose stack is held");
  }).detach();
  ASSERT_TRUE(HeldResolution::WaitHeld(std::chrono::minutes(1)));
  logging::Info("info while a stack is held");
  RunStartDriver();
  ::kill(::getpid(), SIGTERM);
  WaitAndExit();
}

// ---------------------------------------------------------------- parents

// One thread's stack resolution is held for good: the other records are
// written, start-up reaches ready and SIGTERM's stop ends the process, none
// of them waiting for it; the stop writes the held record with its frames as
// addresses, once, before main.log closes.
TEST(Driver, StartUpAndTheStopDoNotWaitForAHeldStackResolution) {
  Home h;
  Child c = RunChild(h, "ReadyAndStopWhileAStackIsHeld");
  ASSERT_TRUE(c.Started());
  ASSERT_TRUE(c.WaitForOutput("main started", 60s)) << Console(c);
  EXPECT_EQ(c.Wait(60s), 0) << Console(c);
  const std::string console = Console(c);
  EXPECT_NE(console.find("info while a stack is held"), std::string::npos) << console;
  EXPECT_NE(ConsoleLine(console, "main exited").find("[INFO]"), std::string::npos) << console;
  EXPECT_NE(ConsoleLine(console, "warn whose stack is held").find("[WARN]"), std::string::npos)
      << console;
  EXPECT_TRUE(h.Logged("info while a stack is held"));
  EXPECT_TRUE(h.Logged("main started"));
  const std::vector<nlohmann::json> held = h.Records("warn whose stack is held");
  ASSERT_EQ(held.size(), 1u) << console;
  ASSERT_TRUE(held[0].contains("stack_trace")) << held[0].dump();
  ASSERT_FALSE(held[0]["stack_trace"].empty()) << held[0].dump();
  const std::string call_site = held[0]["stack_trace"][0];
  EXPECT_TRUE(std::regex_match(call_site, std::regex(R"(^[^\n/]+\+0x[0-9a-f]+\n\tunknown:0$)")))
      << call_site;
}

TEST(Driver, StopStepThatNeverReturnsTimesOutAndStillEnds) {
  Home h;
  Child c = RunChild(h, "StopStepThatNeverReturns");
  ASSERT_TRUE(c.Started());
  ASSERT_TRUE(c.WaitForOutput("main shutting down", 30s)) << Console(c);
  EXPECT_EQ(c.Wait(30s), 0) << Console(c);

  // The Android stop never returns: the process ended because the stop gave
  // up on it at its time limit, which the record shows.
  const std::string console = Console(c);
  const auto fields = ConsoleFields(console, "shutdown timeout");
  ASSERT_TRUE(fields) << console;
  EXPECT_EQ(fields->at("android_gamemgr_cost"), "timeout");
  EXPECT_EQ(fields->at("kits_cost"), "timeout");
  for (const char* done : {"servers_cost", "gamemgr_cost", "renderer_cost", "track_cost"}) {
    EXPECT_NE(fields->at(done), "timeout") << done;
  }
  EXPECT_NE(ConsoleLine(console, "shutdown timeout").find("[ERROR]"), std::string::npos);
  EXPECT_NE(ConsoleLine(console, "main exited").find("[INFO]"), std::string::npos);
}

TEST(Driver, PanicBeforeTheShutdownWaiterEndsWithStatus1) {
  Home h;
  Child c = RunChild(h, "PanicBeforeTheShutdownWaiter");
  EXPECT_EQ(c.Wait(30s), 1) << Console(c);
  const auto panic = h.Records("main panic");
  ASSERT_EQ(panic.size(), 1u) << Console(c);
  EXPECT_NE(panic[0].value("error", "").find("mapping exploded"), std::string::npos);
  EXPECT_FALSE(panic[0]["stack_trace"].empty());
  EXPECT_FALSE(h.Logged("main started"));
  EXPECT_FALSE(h.Logged("main shutting down"));
}

TEST(Driver, ASecondStreamHandlerOfAnIdFailsTheStartUp) {
  Home h;
  Child c = RunChild(h, "OnlineGameHandlerTaken");
  EXPECT_EQ(c.Wait(30s), 1) << Console(c);
  const auto panic = h.Records("main panic");
  ASSERT_EQ(panic.size(), 1u) << Console(c);
  EXPECT_NE(panic[0].value("error", "").find("handler already exists"), std::string::npos);
  EXPECT_FALSE(h.Logged("main started"));
}

TEST(Driver, PanicAfterTheShutdownWaiterRunsTheOrderlyStop) {
  Home h;
  Child c = RunChild(h, "PanicAfterTheShutdownWaiter");
  EXPECT_EQ(c.Wait(30s), 1) << Console(c);
  const std::string console = Console(c);
  EXPECT_TRUE(h.Logged("main panic")) << console;
  EXPECT_TRUE(ConsoleFields(console, "shutdown completed")) << console;
  const std::string exited = ConsoleLine(console, "main exited");
  EXPECT_NE(exited.find("[ERROR]"), std::string::npos) << exited;
  EXPECT_NE(exited.find("error=panic"), std::string::npos) << exited;
  EXPECT_FALSE(h.Logged("main started"));
  EXPECT_NE(console.find("driver returned"), std::string::npos);
}

TEST(Driver, ColdStartHandOverClosesEverythingAndReturnsErrSelfUpdate) {
  Home h;
  Child c = RunChild(h, "ColdStartHandOver");
  EXPECT_EQ(c.Wait(30s), 0) << Console(c);
  EXPECT_TRUE(h.Logged("self_update cold start triggered install, exit early"));
  EXPECT_FALSE(h.Logged("self_update initialized"));
}

// SIGINT and SIGTERM keep the process's own handling until start-up has
// served and probed its servers; the first probes have ended before start-up
// goes on past them.
TEST(Driver, TheSignalWatcherAndTheProbesComeInTheirPlace) {
  Home h;
  Child c = RunChild(h, "WatcherAndProbesInTheirPlace");
  EXPECT_EQ(c.Wait(60s), 0) << Console(c);
}

TEST(Driver, ExitStatusOfEachCause) {
  struct Case {
    Error cause;
    int status;
  };
  const Case cases[] = {
      {apphooks::ErrAnotherInstanceIsRunning, 0},
      {apphooks::ErrInstalledAppRelaunchRequested, 0},
      {apphooks::ErrSelfUpdate, 0},
      {apphooks::ErrSystemSignal, 0},
      {apphooks::ErrAPIShutdown, 0},
      {apphooks::ErrPanic, 1},
      {errors::New("self update"), 1},
      {errors::Wrap(apphooks::ErrSystemSignal, "x"), 0},
      {nullptr, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ExitStatus(c.cause), c.status) << c.cause.message();
}

TEST(Driver, LaunchHealthResults) {
  EXPECT_EQ(LaunchHealthResult("", nullptr), "{}");
  EXPECT_EQ(LaunchHealthResult(R"({"mode":"default"})", nullptr), R"({"mode":"default"})");
  EXPECT_EQ(LaunchHealthResult("ignored", errors::New("it \"broke\"")),
            R"({"error":"it \"broke\""})");
  char* empty = NewCString("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
  std::free(empty);
}

}  // namespace
}  // namespace lumora::app
