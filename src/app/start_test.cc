// Pieces of start-up and of the orderly stop, each with real parts: the
// hand-off over a real socket, the lock against another process, real
// signals, the timed stop with stops that fail or hang, and the launch-health
// marker in a real database (in child processes, since the stop machinery is
// process-wide).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "android/android_gamemgr/android_gamemgr.h"
#include "apis/lumpc/m/system_info.pb.h"
#include "apis/lumpc/m/ws/ws.pb.h"
#include "app/console.h"
#include "app/file_lock.h"
#include "app/shutdown.h"
#include "app/signal_watch.h"
#include "app/start.h"
#include "app/test_util.h"
#include "core/apphooks/apphooks.h"
#include "core/boltdb/boltdb.h"
#include "core/clock/clock.h"
#include "core/ipc/ipc.h"
#include "core/launchhealth/launchhealth.h"
#include "core/tasks/tasks.h"
#include "local_games/local_gamemgr/local_gamemgr.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "lumsdk/service/service.h"
#include "lumsdk/systemstate/systemstate.h"
#include "platform/credential_crypto/credential_crypto.h"
#include "settings/settings/settings.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The records of `message` logged since `since` (the ring also holds those
// of the tests that ran before in this process).
std::vector<logging::Log> Records(std::chrono::system_clock::time_point since,
                                  std::string_view message) {
  std::vector<logging::Log> out;
  for (logging::Log& r : testutil::Records(message)) {
    if (r.time >= since) out.push_back(std::move(r));
  }
  return out;
}

// ---------------------------------------------------------------- hand-off

// A stand-in running instance on the user-interface socket: answers one
// request with `status`, or never when `status` is 0, and hands the request
// over. It keeps the connection open until it is destroyed, so a client that
// gives up on it does so by itself.
class StandIn {
 public:
  explicit StandIn(int status) {
    auto l = core::ipc::Listen("lumpc_cn_http");
    EXPECT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    thread_ = std::thread([this, status, released = release_.get_future()] {
      auto conn = listener_.Accept();
      if (!conn) return;
      std::string req;
      char buf[4096];
      for (;;) {
        const std::size_t head = req.find("\r\n\r\n");
        if (head != std::string::npos) {
          const std::size_t cl = req.find("Content-Length: ");
          const std::size_t len = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          if (req.size() >= head + 4 + len) break;
        }
        auto n = conn->Read(buf);
        if (!n || *n == 0) break;
        req.append(buf, *n);
      }
      request_.set_value(req);
      if (status != 0) {
        (void)conn->Write(fmt::format("HTTP/1.1 {} X\r\nContent-Length: 2\r\n\r\n{{}}", status));
      }
      released.wait();
    });
  }
  ~StandIn() {
    (void)listener_.Close();
    release_.set_value();
    thread_.join();
  }
  std::future<std::string> Request() { return request_.get_future(); }

 private:
  core::ipc::Listener listener_;
  std::promise<std::string> request_;
  std::promise<void> release_;
  std::thread thread_;
};

class HandOff : public testutil::TempHome {};

TEST_F(HandOff, PostsTheArgumentsAndTrustsOnly200) {
  const auto since = std::chrono::system_clock::now();
  const std::vector<std::string> args = {"/opt/lumora", "--", "lumora://x/to?a=1", "caf\xc3\xa9"};
  struct Case {
    int status;
    bool handed_over;
  };
  for (const Case c : {Case{200, true}, Case{500, false}}) {
    // The whole exchange has 500 ms: a stalled machine may miss it, so the
    // hand-off that must succeed gets a few tries, each with a new stand-in.
    std::string req;
    for (int attempt = 0;; ++attempt) {
      StandIn running(c.status);
      auto request = running.Request();
      const bool handed_over = NotifyExistingInstance(args);
      req = request.get();
      if (c.handed_over && !handed_over && attempt < 2) continue;
      EXPECT_EQ(handed_over, c.handed_over) << c.status;
      break;
    }
    EXPECT_EQ(req.rfind("POST /launcher/handle-second-instance HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(json::parse(req.substr(req.find("\r\n\r\n") + 4)), json({{"args", args}}));
  }
  EXPECT_EQ(Records(since, "notified existing instance, current process should exit").size(), 2u);
}

TEST_F(HandOff, NoInstanceOrOneThatDoesNotAnswerLetsStartUpGoOn) {
  EXPECT_FALSE(NotifyExistingInstance({"lumora"})) << "no instance";

  // The stand-in reads the request and holds the connection without a word
  // until the call has returned: only the call's own time limit ends it.
  StandIn silent(0);
  auto request = silent.Request();
  const std::size_t notified =
      testutil::Records("notified existing instance, current process should exit").size();
  EXPECT_FALSE(NotifyExistingInstance({"lumora"}));
  ASSERT_EQ(request.wait_for(30s), std::future_status::ready) << "the request was sent";
  EXPECT_EQ(request.get().rfind("POST /launcher/handle-second-instance HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(testutil::Records("notified existing instance, current process should exit").size(),
            notified);
}

// ---------------------------------------------------------------- lock

TEST(FileLock, OneHolderAtATimeAcrossProcesses) {
  subprocess::TempDir dir;
  const std::string path = dir / "lumora.lock";
  FileLock lock(path);
  ASSERT_EQ(lock.TryLock(), Result<bool>(true));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  FileLock same_process(path);
  EXPECT_EQ(same_process.TryLock(), Result<bool>(false));
  auto other = subprocess::Child::Start({"/usr/bin/flock", "-n", path, "true"}, {}, dir.path());
  EXPECT_EQ(other.Wait(10s), 1) << "held";

  ASSERT_EQ(lock.Unlock(), nullptr);
  auto after = subprocess::Child::Start({"/usr/bin/flock", "-n", path, "true"}, {}, dir.path());
  EXPECT_EQ(after.Wait(10s), 0) << "released";

  FileLock missing_dir(dir / "no/such/dir/lumora.lock");
  Result<bool> r = missing_dir.TryLock();
  ASSERT_FALSE(r);
  EXPECT_NE(errors::As<errors::PathError>(r.error()), nullptr);
}

// ---------------------------------------------------------------- signals

std::atomic<int> g_before{0};
extern "C" void CountSignal(int) { g_before.fetch_add(1); }

TEST(WatchSignal, RunsOnceThenGivesTheSignalBackItsOldHandling) {
  struct sigaction counting = {}, saved = {};
  counting.sa_handler = CountSignal;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &counting, &saved), 0);

  std::promise<void> ran;
  std::atomic<int> runs{0};
  WatchSignal([&] {
    runs.fetch_add(1);
    ran.set_value();
  });
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  // The subscription has ended: the next signal reaches the old handler.
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] {
        ::kill(::getpid(), SIGTERM);
        return g_before.load() > 0;
      },
      10s));
  EXPECT_EQ(runs.load(), 1);
  ::sigaction(SIGTERM, &saved, nullptr);
}

// ---------------------------------------------------------------- reasons

TEST(ErrorToReason, OrderlyCausesHaveTheirReasonOthersTheirText) {
  namespace wsm = ::apis::lumpc::m::ws;
  struct Case {
    Error cause;
    ShutdownReason want;
  };
  const Error failed = errors::New("accept /x.sock: Invalid argument");
  const Case cases[] = {
      {apphooks::ErrAPIShutdown, {wsm::Message_SHUTDOWN::REASON_API, ""}},
      {apphooks::ErrSelfUpdate, {wsm::Message_SHUTDOWN::REASON_SELF_UPDATE, ""}},
      {apphooks::ErrSystemSignal, {wsm::Message_SHUTDOWN::REASON_SYSTEM, ""}},
      {errors::Wrap(apphooks::ErrAPIShutdown, "route"), {wsm::Message_SHUTDOWN::REASON_API, ""}},
      {failed, {wsm::Message_SHUTDOWN::REASON_UNKNOWN, failed.message()}},
      {apphooks::ErrPanic, {wsm::Message_SHUTDOWN::REASON_UNKNOWN, "panic"}},
      {nullptr, {wsm::Message_SHUTDOWN::REASON_UNKNOWN, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorToReason(c.cause), c.want) << c.cause.message();
}

// ---------------------------------------------------------------- download settings hooks

TEST(DownloadSettingsTrackHook, ActsOnlyOnItsSettingsAndReportsOnlyChanges) {
  internal::DownloadSettings current{"smart", 10485760};
  auto read = [&] { return current; };
  std::vector<EventFields> events;
  settings::UpdateHook track =
      internal::DownloadSettingsTrackHook(read, [&](std::string_view name, const EventFields& f) {
        EXPECT_EQ(name, "downloadSettingsChange");
        events.push_back(f);
      });

  current.limit_bps = 2048;
  track({{settings::Key::LANG, "en"}});  // not one of its settings
  EXPECT_TRUE(events.empty());
  track({{settings::Key::DOWNLOAD_LIMIT_BPS, "2048"}});
  track({{settings::Key::DOWNLOAD_LIMIT_BPS, "2048"}});  // nothing changed since
  current.mode = "limited";
  track({{settings::Key::DOWNLOAD_MODE, "limited"}, {settings::Key::LANG, "en"}});

  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            (EventFields{{"mode", std::string("smart")}, {"limit_bps", std::uint64_t{2048}}}));
  EXPECT_EQ(std::get<std::string>(events[1].at("mode")), "limited");
}

// ---------------------------------------------------------------- the timed stop

// Replaces the step `name` of `steps`.
void Replace(std::vector<internal::StopStep>& steps, std::string_view name,
             std::function<Error()> run) {
  for (internal::StopStep& s : steps) {
    if (s.name == name) {
      s.run = std::move(run);
      return;
    }
  }
  ADD_FAILURE() << "no stop step " << name;
}

TEST(StopAndWait, TheStepsAreThoseOfTheRecordInItsOrder) {
  const std::vector<internal::StopStep> steps = internal::StopSteps(
      nullptr, [] { return nullptr; }, std::make_shared<Seams>());
  ASSERT_EQ(steps.size() + 1, std::size(kStopSteps));
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].name, kStopSteps[i]);
  EXPECT_EQ(kStopSteps[steps.size()], "kits");
}

TEST(StopAndWait, TheServersStepEndsTheGameSdkHealthLoop) {
  core::clock::ManualClock clock;
  std::atomic<int> probes{0};
  lumsdk::systemstate::Monitor monitor(clock, [&](const Context&) {
    probes.fetch_add(1);
    return Error();
  });
  lumsdk::systemstate::testing::ScopedMonitor scoped(monitor);
  lumsdk::lumsdk_stream::testing::Reset();
  lumsdk::service::Init();
  ASSERT_TRUE(clock.WaitForSleepers(1, 30s));
  EXPECT_EQ(probes.load(), 1);
  bool waited = false;
  for (const internal::StopStep& s : internal::StopSteps(
           nullptr,
           [&] {
             waited = true;
             return Error();
           },
           std::make_shared<Seams>())) {
    if (s.name == "servers") {
      EXPECT_EQ(s.run(), nullptr);
    }
  }
  EXPECT_TRUE(waited);
  for (int i = 0; i < 3000 && monitor.Running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(monitor.Running());
  clock.Advance(lumsdk::systemstate::kOnlinePause * 2);
  EXPECT_EQ(probes.load(), 1);
  lumsdk::lumsdk_stream::testing::Reset();
}

TEST(StopAndWait, WithoutAnEmulatorRuntimeTheAndroidStepStopsNothing) {
  // No runtime is installed here (no database, a fresh record): the stop
  // step succeeds without making the emulator facade.
  EXPECT_EQ(Seams().StopAndroidGames(Context()), nullptr);
  EXPECT_EQ(android::android_gamemgr::StopAnything(Context()), nullptr);
}

TEST(StopAndWait, EveryStepIsTimedAndAFailingStopHoldsUpNoOther) {
  namespace lgm = local_games::local_gamemgr;
  const auto since = std::chrono::system_clock::now();
  lgm::internal::Reset();  // the library as a new process has it (no earlier stop's marks)
  struct Fakes : Seams {
    Error StopAndroidGames(const Context&) override {
      std::this_thread::sleep_for(50ms);
      android_stopped = true;
      return nullptr;
    }
    void ShutdownTrack() override { track.fetch_add(1); }
    std::atomic<int> track{0};
    std::atomic<bool> android_stopped{false};
  };
  auto seams = std::make_shared<Fakes>();
  auto [ctx, cancel] = context::WithCancelCause(Context());
  cancel(apphooks::ErrSystemSignal);
  lgm::StartRuntimeMonitor(ctx);
  ASSERT_NE(lgm::CurrentRuntimeMonitor(), nullptr);
  ASSERT_FALSE(lgm::Finishing());
  std::vector<internal::StopStep> steps = internal::StopSteps(
      ctx.Cause(), [] { return nullptr; }, seams);
  Replace(steps, "gamemgr", [] { return errors::New("games would not stop"); });
  Replace(steps, "miniapp_gamemgr", []() -> Error { throw std::runtime_error("boom"); });
  // Both parts of the kits, which get their tasks when the stop begins, run
  // only after every step (the slow Android one among them) has returned.
  std::atomic<int> kits{0};
  auto kits_part = [&] {
    if (seams->android_stopped && seams->track.load() == 1) kits.fetch_add(1);
  };
  const internal::StopReport r =
      internal::StopAndWaitWith(std::move(steps), ctx, 60s, {kits_part, kits_part});

  EXPECT_TRUE(r.completed);
  EXPECT_EQ(kits.load(), 2);
  EXPECT_TRUE(lgm::Finishing());
  EXPECT_TRUE(lgm::CurrentRuntimeMonitor()->Stopped());
  EXPECT_EQ(seams->track.load(), 1);
  ASSERT_EQ(r.fields.size(), 9u);
  for (std::string_view step : kStopSteps) {
    const auto& v = std::get<std::string>(r.fields.at(std::string(step) + "_cost"));
    EXPECT_NE(v, "timeout") << step;
    EXPECT_NE(v, "0s") << step;
  }
  EXPECT_EQ(Records(since, "stop gamemgr failed").size(), 1u);
  EXPECT_EQ(Records(since, "stop miniapp_gamemgr failed").size(), 1u);
  ASSERT_EQ(Records(since, "shutdown completed").size(), 1u);
  EXPECT_EQ(Records(since, "shutdown completed")[0].name, "app.shutdown");
  EXPECT_GT(Records(since, "shutdown completed")[0].cost.count(), 0);
  ASSERT_EQ(Records(since, "main shutting down").size(), 1u);
  EXPECT_EQ(Records(since, "main shutting down")[0].error, apphooks::ErrSystemSignal);
}

// The stop on the tasks of a crew that is ready starts no thread of its own;
// every step and both parts of the kits still run, the kits after the steps.
TEST(StopAndWait, OnAReadyCrewTheStopStartsNoThread) {
  auto [ctx, cancel] = context::WithCancelCause(Context());
  cancel(apphooks::ErrSystemSignal);
  auto stop_once = [&ctx = ctx](internal::StopCrew& crew) {
    std::atomic<int> steps_ended{0};
    std::vector<internal::StopStep> steps;
    for (std::size_t i = 0; i + 1 < std::size(kStopSteps); ++i) {
      steps.push_back({std::string(kStopSteps[i]), [&]() -> Error {
                         steps_ended.fetch_add(1);
                         return nullptr;
                       }});
    }
    std::atomic<int> kits{0};
    auto kits_part = [&] {
      if (steps_ended.load() == static_cast<int>(std::size(kStopSteps)) - 1) kits.fetch_add(1);
    };
    const std::size_t before = tasks::StartedTotal();
    const internal::StopReport r =
        internal::StopAndWaitWith(std::move(steps), ctx, 60s, {kits_part, kits_part}, &crew);
    const std::size_t started = tasks::StartedTotal() - before;
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(steps_ended.load(), static_cast<int>(std::size(kStopSteps)) - 1);
    EXPECT_EQ(kits.load(), 2);
    return started;
  };
  // A first stop starts what the process starts once (the logging's own
  // tasks); the second is the one measured.
  const std::size_t size = internal::StopCrewSize();
  {
    internal::StopCrew warm(size);
    ASSERT_TRUE(warm.WaitIdleForTesting(size, 60s));
    (void)stop_once(warm);
  }
  internal::StopCrew crew(size);
  ASSERT_TRUE(crew.WaitIdleForTesting(size, 60s));
  EXPECT_EQ(stop_once(crew), 0u);

  // Once released, a function handed to it runs on a task of its own.
  crew.Release();
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  EXPECT_TRUE(crew.Run("after-release", [ran] { ran->set_value(); }));
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
}

TEST(StopAndWait, AHangingStopGivesTheTimeoutRecord) {
  const auto since = std::chrono::system_clock::now();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto returned = std::make_shared<std::promise<void>>();
  auto [ctx, cancel] = context::WithCancelCause(Context());
  cancel(apphooks::ErrAPIShutdown);
  std::vector<internal::StopStep> steps = internal::StopSteps(
      ctx.Cause(), [] { return nullptr; }, std::make_shared<Seams>());
  Replace(steps, "gamemgr", [released, returned]() -> Error {
    released.wait();
    returned->set_value();
    return nullptr;
  });
  // The stop is held until after StopAndWaitWith returns: only its time limit
  // lets it return.
  const internal::StopReport r = internal::StopAndWaitWith(std::move(steps), ctx, 3s, {[] {}});
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(std::get<std::string>(r.fields.at("gamemgr_cost")), "timeout");
  EXPECT_EQ(std::get<std::string>(r.fields.at("kits_cost")), "timeout");
  EXPECT_NE(std::get<std::string>(r.fields.at("servers_cost")), "timeout");
  ASSERT_EQ(Records(since, "shutdown timeout").size(), 1u);
  EXPECT_EQ(Records(since, "shutdown timeout")[0].level, logging::Level::kError);
  // The stop that was left running may still end.
  auto done = returned->get_future();
  release->set_value();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

// A settings store over `db` whose restore is held in its hardware-id read
// until Open.
class HeldRestore {
 public:
  explicit HeldRestore(core::boltdb::Db& db) {
    info_.set_hardware_id("hw-held-restore");
    settings::Deps deps;
    deps.db = &db;
    deps.system_info = [this]() -> const ::apis::lumpc::m::SystemInfo& {
      std::unique_lock lock(mu_);
      arrived_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      return info_;
    };
    deps.executable = [this]() -> Result<std::string> { return dir_ / "bin/lumora"; };
    deps.launch_at_startup = [] { return false; };
    deps.set_launch_at_startup = [](bool) { return Error(); };
    deps.xua_network_type = [] { return std::string("1"); };
    deps.aead = []() -> Result<std::shared_ptr<const platform::credential_crypto::Sealer>> {
      return Fail(errors::New("no key store in this test"));
    };
    store_ = std::make_unique<settings::Store>(std::move(deps));
    store_->Init();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return arrived_; });
  }
  ~HeldRestore() {
    Open();
    store_.reset();  // waits for the restore
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  settings::Store& store() { return *store_; }

 private:
  subprocess::TempDir dir_;
  ::apis::lumpc::m::SystemInfo info_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;  // guarded by mu_
  bool open_ = false;     // guarded by mu_
  std::unique_ptr<settings::Store> store_;
};

// The values of the settings bucket of the database file at `path`.
std::vector<std::string> StoredSettings(const std::string& path) {
  core::boltdb::Db db;
  EXPECT_EQ(core::boltdb::InitDatabase(db, path), nullptr);
  std::vector<std::string> out;
  EXPECT_EQ(db.View([&](core::boltdb::Tx& tx) -> Error {
    Result<core::boltdb::Bucket> b = tx.GetBucket("settings");
    if (!b) return nullptr;
    return b->ForEach([&](std::string_view, std::optional<std::string_view> v) -> Error {
      if (v) out.emplace_back(*v);
      return nullptr;
    });
  }),
            nullptr);
  (void)db.Close();
  return out;
}

TEST(Shutdown, TheDatabaseClosesAfterTheSettingsRestoreHasWrittenBack) {
  subprocess::TempDir dir;
  const std::string path = dir / "lumora.db";
  core::boltdb::Db db;
  ASSERT_EQ(core::boltdb::InitDatabase(db, path), nullptr);
  HeldRestore held(db);
  // The restore goes on only once the stop has begun to close the database.
  std::atomic<bool> closing{false};
  std::thread opener([&] {
    while (!closing.load()) std::this_thread::yield();
    held.Open();
  });
  closing.store(true);
  EXPECT_EQ(internal::CloseDatabase(held.store(), db, 60s), nullptr);
  opener.join();
  EXPECT_FALSE(db.IsOpen());
  const std::vector<std::string> stored = StoredSettings(path);
  EXPECT_NE(std::find(stored.begin(), stored.end(), "hw-held-restore"), stored.end());
}

TEST(Shutdown, ARestoreThatOutlastsItsLimitDoesNotHoldTheClose) {
  const auto since = std::chrono::system_clock::now();
  subprocess::TempDir dir;
  core::boltdb::Db db;
  ASSERT_EQ(core::boltdb::InitDatabase(db, dir / "lumora.db"), nullptr);
  HeldRestore held(db);
  EXPECT_EQ(internal::CloseDatabase(held.store(), db, 10ms), nullptr);
  EXPECT_FALSE(db.IsOpen());
  ASSERT_EQ(Records(since, "settings restore still running at stop").size(), 1u);
  EXPECT_EQ(Records(since, "settings restore still running at stop")[0].level,
            logging::Level::kWarn);
  held.Open();
  EXPECT_TRUE(held.store().WaitRestored(60s));
}

TEST(ServerGroup, TheFirstFailureEndsTheGroupsContext) {
  auto [ctx, cancel] = context::WithCancelCause(Context());
  auto [child, child_cancel] = context::WithCancelCause(ctx);
  ServerGroup group(cancel);
  const Error first = errors::New("serve failed");
  group.Go("ok", [] { return nullptr; });
  group.Go("fails", [first] { return first; });
  group.Go("waits", [c = child] {
    c.Wait();
    return errors::New("later");
  });
  EXPECT_EQ(group.Wait(), first);
  EXPECT_EQ(child.Cause(), first);
  child_cancel(nullptr);
}

// ---------------------------------------------------------------- Shutdown (children)

constexpr char kChildVar[] = "LUMORA_APP_START_TEST_CHILD";
bool IsChild(const char* name) { return subprocess::IsChildCase(kChildVar, name); }

// Ends a child at once (its background tasks keep running until then).
void ExitChild() {
  std::fflush(nullptr);
  std::_Exit(::testing::Test::HasFailure() ? 3 : 0);
}

// Opens the database in the child's home and records a pending launch.
void PendingLaunch() {
  // A slow machine must not turn the database writes into time-outs.
  core::launchhealth::testing::SetStartupLimitForTesting(60s);
  internal::SetMarkerClearLimitForTesting(60s);
  ASSERT_EQ(core::boltdb::Init(), nullptr);
  ASSERT_EQ(core::launchhealth::Configure("{}"), nullptr);
  core::launchhealth::Initialize(core::boltdb::Handle());
  ASSERT_TRUE(json::parse(*core::launchhealth::Current())["state"].contains("pending"));
}

bool Pending() { return json::parse(*core::launchhealth::Current())["state"].contains("pending"); }

TEST(ShutdownChild, FirstCauseIsKeptAndAnOrderlyOneClearsTheMarker) {
  if (!IsChild("Orderly")) GTEST_SKIP() << "runs as a child of Shutdown";
  PendingLaunch();
  internal::GiveDone();  // no waiter here: Shutdown returns at once
  Shutdown(apphooks::ErrAPIShutdown);
  Shutdown(apphooks::ErrSystemSignal);
  EXPECT_EQ(StopContext().Cause(), apphooks::ErrAPIShutdown);
  EXPECT_EQ(ErrorToReason(StopContext().Cause()).reason,
            ::apis::lumpc::m::ws::Message_SHUTDOWN::REASON_API);
  EXPECT_FALSE(Pending());
  ExitChild();
}

// A failed server leaves the marker; a signal that comes after it clears the
// marker, and the stop keeps the server's error as its cause.
TEST(ShutdownChild, ASignalAfterAFailedServerClearsTheMarkerAndKeepsTheCause) {
  if (!IsChild("AfterFailure")) GTEST_SKIP() << "runs as a child of Shutdown";
  PendingLaunch();
  internal::GiveDone();
  const internal::StopMachinery m = internal::EnsureStopMachinery();
  const Error failed = errors::New("accept failed");
  m.group->Go("serve", [failed] { return failed; });
  EXPECT_EQ(m.group->Wait(), failed);
  EXPECT_TRUE(Pending());
  Shutdown(apphooks::ErrSystemSignal);
  EXPECT_EQ(StopContext().Cause(), failed);
  EXPECT_EQ(ErrorToReason(StopContext().Cause()).message, "accept failed");
  EXPECT_FALSE(Pending());
  ExitChild();
}

// The orderly stop leaves the debug-console servers serving: the process's end
// ends them.
TEST(ShutdownChild, TheStopLeavesTheDebugServersServing) {
  if (!IsChild("DebugServers")) GTEST_SKIP() << "runs as a child of Shutdown";
  PendingLaunch();
  internal::ConsoleStart s = internal::StartConsoleListeners([](const char* name) -> std::string {
    const std::string n = name;
    if (n == "LUMORA_MAIN_DEBUG_HTTP_LISTEN_ADDR") return "127.0.0.1:0";
    if (n == "LUMORA_MAIN_DEBUG_CONSOLE_LISTEN_ADDR") return "127.0.0.1:0";
    return "";
  });
  ASSERT_NE(s.debug_http, nullptr);
  ASSERT_NE(s.console, nullptr);
  const internal::StopMachinery m = internal::EnsureStopMachinery();
  internal::StartShutdownWaiter(core::tasks::ClosedSignal(), {}, m.group);
  Shutdown(apphooks::ErrAPIShutdown);
  ASSERT_TRUE(Done().Wait(Context()));
  const auto status = [](const std::string& url) {
    return testutil::Run("curl -s -o /dev/null -w '%{http_code}' --max-time 20 " + url).first;
  };
  EXPECT_EQ(status("http://" + s.debug_http->Addr() + "/healthz"), "200");
  EXPECT_NE(status("http://" + s.console->Addr() + "/"), "000");
  ExitChild();
}

TEST(Shutdown, EveryOrderlyCauseClearsTheMarkerAndTheFirstCauseIsKept) {
  for (const char* name : {"Orderly", "AfterFailure"}) {
    subprocess::TempDir dir;
    auto c = subprocess::Child::SelfTest(
        "ShutdownChild.*", {"HOME=" + dir.path(), std::string(kChildVar) + "=" + name}, dir.path());
    EXPECT_EQ(c.Wait(60s), 0) << name << "\n" << c.Out() << c.Err();
  }
}

TEST(Shutdown, TheDebugServersOutliveTheStop) {
  subprocess::TempDir dir;
  auto c = subprocess::Child::SelfTest(
      "ShutdownChild.*", {"HOME=" + dir.path(), std::string(kChildVar) + "=DebugServers"},
      dir.path());
  EXPECT_EQ(c.Wait(60s), 0) << c.Out() << c.Err();
}

}  // namespace
}  // namespace lumora::app
