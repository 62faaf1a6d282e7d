// The tool end to end: a real child process against the content-server
// stand-in, paused by a signal, and killed with SIGKILL in each phase of a run
// (install, update by chunks, patching, clean-up, pre-download).
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include <nlohmann/json.hpp>

#include "composer/app_state/app_state.h"
#include "composer/pb/manifest.pb.h"
#include "testing/composer_fixture/composer_fixture.h"
#include "testing/content_server/content_server.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::composer::composer_tool {
namespace {

namespace fs = std::filesystem;
namespace fx = composer_fixture;
using namespace std::chrono_literals;

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serve_ = tmp_ / "serve";
    tree_ = tmp_ / "tree";
  }

  fx::Built Build(std::uint64_t files, std::uint64_t max_size) {
    fx::TreeSpec spec;
    spec.files = static_cast<int>(files);
    spec.max_size = max_size;
    spec.min_size = max_size / 2;
    spec.text_share = 0.3;
    EXPECT_TRUE(fx::WriteRandomTree(tree_, spec).has_value());
    auto b = fx::BuildManifest(tree_, serve_, "m1");
    EXPECT_TRUE(b.has_value());
    cs_ = content_server::ContentServer::Start(serve_);
    return *b;
  }

  std::vector<std::string> Args(const std::string& cmd, const std::string& game,
                                const std::string& cache, std::vector<std::string> extra = {},
                                bool quiet = true) {
    // clang-format off
    std::vector<std::string> a = {LUMORA_COMPOSER_TOOL, cmd,        "--app-id",      "5",
                                  "--cache-dir",        cache,      "--install-dir", game,
                                  "--target",           "m1",       "--key",         fx::kTestKey,
                                  "--host",             cs_->BaseURL()};
    // clang-format on
    if (quiet) a.push_back("--quiet");
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  std::uint64_t ChunkBytes() {
    std::uint64_t bytes = 0;
    for (const auto& r : cs_->Requests()) {
      if (r.method != "GET" || r.path.rfind("/chunk/", 0) != 0) continue;
      std::error_code ec;
      bytes += fs::file_size(serve_ + r.path, ec);
    }
    return bytes;
  }

  subprocess::TempDir tmp_;
  std::string serve_, tree_;
  std::unique_ptr<content_server::ContentServer> cs_;
};

std::string Digest(const std::string& dir) {
  auto d = fx::TreeDigest(dir);
  return d ? *d : "error";
}

std::uint64_t Pick(std::mt19937& rng, std::uint64_t lo, std::uint64_t hi) {
  return std::uniform_int_distribution<std::uint64_t>(lo, std::max(lo, hi))(rng);
}

// Kills a child with SIGKILL when its n-th chunk request reaches the content
// server, before that request is served. Removes its hook when destroyed.
class ChunkKiller {
 public:
  ChunkKiller(content_server::ContentServer& cs, pid_t pid, std::uint64_t n)
      : cs_(cs), s_(std::make_shared<Shared>()) {
    s_->pid = pid;
    s_->left = static_cast<std::int64_t>(n);
    cs_.BeforeServe([s = s_](const content_server::RecordedRequest& r) {
      if (r.method != "GET" || r.path.rfind("/chunk/", 0) != 0) return;
      if (s->left.fetch_sub(1) == 1) {
        ::kill(s->pid, SIGKILL);
        s->fired.store(true);
      }
    });
  }
  ~ChunkKiller() { cs_.BeforeServe(nullptr); }
  bool Fired() const { return s_->fired.load(); }

 private:
  struct Shared {
    pid_t pid = 0;
    std::atomic<std::int64_t> left{0};
    std::atomic<bool> fired{false};
  };
  content_server::ContentServer& cs_;
  std::shared_ptr<Shared> s_;
};

// The state file a killed run left behind is whole JSON that the engine
// loads. It holds what the engine wrote last: a run it recorded as going on
// reads PAUSED; a kill before the first write of the run (the state is written
// once a second) leaves the state from before it: NORMAL at `installed`, or no
// file when nothing was installed.
// Returns the status read.
std::string ExpectStateFileLoads(const std::string& cache, const std::string& installed,
                                 const std::string& what) {
  const std::string path = cache + "/state.bin";
  if (!fs::exists(path)) {
    EXPECT_TRUE(installed.empty()) << what << ": no state file";
    return "(no file)";
  }
  const std::string raw = subprocess::ReadFile(path);
  EXPECT_TRUE(nlohmann::json::accept(raw)) << what << ": state file is not JSON:\n" << raw;
  auto state = app_state::New(path);
  const std::string status = state->GetStatus();
  if (status == "NORMAL") {
    EXPECT_EQ(state->GetManifestID(), installed) << what;
  } else if (status != "UNKNOWN" || !installed.empty()) {
    EXPECT_EQ(status, "PAUSED") << what;
  }
  state->Close();
  return status;
}

TEST_F(ToolTest, PauseBySignalKeepsFinishedChunksAndTheRerunFetchesTheRest) {
  auto built = Build(16, 512 * 1024);
  const std::string game = tmp_ / "game", cache = tmp_ / "cache";
  auto c = subprocess::Child::Start(
      Args("install", game, cache, {"--limit-bps", "1500000"}, /*quiet=*/false), {}, tmp_.path(),
      "paused");
  ASSERT_TRUE(c.Started());
  // Pause once the progress line shows written chunks ("install=<bytes>/...").
  const std::regex written(R"(install=[1-9][0-9]*/)");
  ASSERT_TRUE(subprocess::WaitUntil([&] { return std::regex_search(c.Out(), written); }, 60s))
      << c.Out() << c.Err();
  c.Signal(SIGTERM);
  auto st = c.Wait(60s);
  ASSERT_TRUE(st.has_value()) << c.Err();
  EXPECT_EQ(*st, 3) << c.Out() << c.Err();
  EXPECT_NE(c.Out().find("result status=PAUSED"), std::string::npos) << c.Out();

  // What the state file records as finished is exactly what the rerun skips.
  std::size_t finished = 0, total = 0;
  {
    auto state = app_state::New(cache + "/state.bin");
    EXPECT_EQ(state->GetStatus(), "PAUSED");
    // A completed file is recorded as a whole (its chunk records are dropped).
    for (const auto& f : built.manifest->files()) {
      const bool file_done = state->IsFileFinished(f.file_name());
      for (const auto& ch : f.chunks()) {
        total++;
        if (file_done || state->IsChunkFinished(f.file_name(), ch.id())) finished++;
      }
    }
    state->Close();
  }
  EXPECT_GT(finished, 0u);
  EXPECT_LT(finished, total);
  cs_->ClearRequests();
  auto again = subprocess::Child::Start(Args("install", game, cache), {}, tmp_.path(), "rerun");
  auto st2 = again.Wait(120s);
  ASSERT_TRUE(st2.has_value());
  ASSERT_EQ(*st2, 0) << again.Out() << again.Err();
  EXPECT_EQ(cs_->Count("GET", "/chunk/"), total - finished);
  EXPECT_EQ(Digest(game), Digest(tree_));
}

// About 36 MB at 4 MB/s: a run of about 9 s, so that what a kill can lose
// (the requests in flight, contents the chunk writer still holds, up to a
// second, and the finished records since the last state write, 100 ms) stays
// well under a fifth of the fixture even on a loaded machine.
TEST_F(ToolTest, KillNineAtRandomMomentsThenRerunGivesTheSameTree) {
  auto built = Build(24, 2 * 1024 * 1024);
  const std::string want = Digest(tree_);
  std::mt19937 rng(20261215);
  const int kTrials = 20;
  double worst = 0;
  for (int i = 0; i < kTrials; ++i) {
    const std::string game = tmp_ / ("game" + std::to_string(i));
    const std::string cache = tmp_ / ("cache" + std::to_string(i));
    cs_->ClearRequests();
    {
      auto c = subprocess::Child::Start(
          Args("install", game, cache, {"--limit-bps", "4000000", "--flush-ms", "100"}), {},
          tmp_.path(), "killed");
      ASSERT_TRUE(c.Started());
      // Killed when a random chunk request of the first half of the install
      // arrives, before it is served.
      ChunkKiller killer(*cs_, c.pid(), Pick(rng, 1, built.chunk_count / 2));
      c.Wait(120s);
      ASSERT_TRUE(killer.Fired()) << "trial " << i << ": the install ended before the kill";
      EXPECT_EQ(c.TermSignal(), SIGKILL) << "trial " << i;
    }
    ExpectStateFileLoads(cache, "", "trial " + std::to_string(i));
    auto again = subprocess::Child::Start(Args("install", game, cache), {}, tmp_.path(), "rerun");
    auto st = again.Wait(120s);
    ASSERT_TRUE(st.has_value()) << "trial " << i;
    ASSERT_EQ(*st, 0) << "trial " << i << again.Out() << again.Err();
    EXPECT_EQ(Digest(game), want) << "trial " << i;
    const double ratio = static_cast<double>(ChunkBytes()) / static_cast<double>(built.chunk_bytes);
    std::printf("trial %d: downloaded/fixture %.3f\n", i, ratio);
    EXPECT_LT(ratio, 1.2) << "trial " << i;
    worst = std::max(worst, ratio);
    std::error_code ec;
    fs::remove_all(game, ec);
    fs::remove_all(cache, ec);
  }
  std::printf("worst downloaded/fixture chunk bytes over %d kills: %.3f\n", kTrials, worst);
}

// Waits for `n` removals of entries of `dir`, read from inotify (the watch is
// set up before the child starts), then kills the child. False when the
// child ended first.
class RemovalKiller {
 public:
  explicit RemovalKiller(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0) wd_ = ::inotify_add_watch(fd_, dir.c_str(), IN_DELETE);
  }
  ~RemovalKiller() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ready() const { return fd_ >= 0 && wd_ >= 0; }
  bool KillAfter(subprocess::Child& c, std::uint64_t n) {
    std::uint64_t seen = 0;
    alignas(inotify_event) char buf[64 * 1024];
    while (seen < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (!c.Running()) return false;
        continue;
      }
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return false;
      for (ssize_t off = 0; off < got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->mask & IN_DELETE) seen++;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    c.Signal(SIGKILL);
    return true;
  }

 private:
  int fd_ = -1;
  int wd_ = -1;
};

// An installed version v1 and its update v2: v2 changes one chunk in the
// middle of each file, grows the largest file by a tail (delivered as a
// patch whose applier takes two seconds), adds a file and drops the directory
// "old" with its many small files. Each phase of the engine is killed with
// SIGKILL at a point its own progress shows; the state is flushed at the
// engine's own period. After every kill the state file loads and a rerun
// gives exactly the target tree.
TEST_F(ToolTest, KillNineInEveryPhaseThenRerunGivesTheTargetTree) {
  ASSERT_TRUE(fs::exists(LUMORA_HPATCHZ_STAND_IN));
  const std::string v1 = tmp_ / "tree-v1", v2 = tmp_ / "tree-v2";
  fx::TreeSpec spec;
  spec.files = 16;
  spec.max_size = 1024 * 1024;
  spec.min_size = 256 * 1024;
  spec.text_share = 0;
  ASSERT_TRUE(fx::WriteRandomTree(v1, spec).has_value());
  std::string big;
  std::uintmax_t big_size = 0;
  for (const auto& e : fs::recursive_directory_iterator(v1)) {
    if (e.is_regular_file() && e.file_size() > big_size) {
      big_size = e.file_size();
      big = fs::relative(e.path(), v1).string();
    }
  }
  fs::copy(v1, v2, fs::copy_options::recursive);
  const int kOldFiles = 3000;
  fs::create_directories(v1 + "/old");
  for (int i = 0; i < kOldFiles; ++i) {
    std::ofstream(v1 + "/old/f" + std::to_string(i)) << "old " << i % 7 << "\n";
  }
  for (const auto& e : fs::recursive_directory_iterator(v2)) {
    if (!e.is_regular_file() || fs::relative(e.path(), v2).string() == big) continue;
    std::fstream io(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(static_cast<std::streamoff>(e.file_size() / 2));
    io << std::string(64, 'X');
  }
  const std::string tail(300 * 1024, 'T');
  std::ofstream(v2 + "/" + big, std::ios::app | std::ios::binary) << tail;
  {
    std::mt19937 bytes(7);
    std::string added(700 * 1024, '\0');
    for (auto& ch : added) ch = static_cast<char>(bytes());
    fs::create_directories(v2 + "/new");
    std::ofstream(v2 + "/new/added.bin", std::ios::binary) << added;
  }
  ASSERT_TRUE(fx::BuildManifest(v1, serve_, "v1").has_value());
  auto b2 = fx::BuildManifest(v2, serve_, "v2");
  ASSERT_TRUE(b2.has_value());
  const std::string pidfile = tmp_ / "patcher.pid";
  ASSERT_TRUE(fx::BuildPatchManifest(serve_, "v1", "v2",
                                     {{big, "pidfile " + pidfile + "\nsleep 2\ndata\n" + tail}})
                  .has_value());
  cs_ = content_server::ContentServer::Start(serve_);
  const std::string want = Digest(v2);
  ASSERT_NE(want, Digest(v1));

  auto args = [&](const std::string& cmd, const std::string& game, const std::string& cache,
                  const std::string& from, bool patch, const char* limit_bps) {
    // clang-format off
    std::vector<std::string> a = {LUMORA_COMPOSER_TOOL, cmd,    "--app-id",      "6",
                                  "--cache-dir",        cache,  "--install-dir", game,
                                  "--target",           "v2",   "--key",         fx::kTestKey,
                                  "--host",             cs_->BaseURL(), "--quiet"};
    // clang-format on
    if (!from.empty()) a.insert(a.end(), {"--manifest-id", from});
    if (limit_bps) a.insert(a.end(), {"--limit-bps", limit_bps});
    if (patch) {
      a.insert(a.end(), {"--hpatchz", LUMORA_HPATCHZ_STAND_IN});
    } else {
      a.push_back("--disable-patch");
    }
    return a;
  };
  auto rerun = [&](const std::vector<std::string>& a, const std::string& what) {
    auto again = subprocess::Child::Start(a, {}, tmp_.path(), "rerun");
    auto st = again.Wait(180s);
    EXPECT_TRUE(st.has_value()) << what;
    EXPECT_EQ(st.value_or(-1), 0) << what << again.Out() << again.Err();
  };

  enum class Phase { kFreshInstall, kChunkUpdate, kPatch, kCleanUp, kPreDownload };
  // `after_write`: the kill is armed once the state file shows the run
  // composing, so that the rerun resumes from the records of the killed run;
  // otherwise it may also come before the run's first state write.
  struct Trial {
    Phase phase;
    const char* name;
    bool after_write;
  };
  const Trial trials[] = {
      {Phase::kFreshInstall, "fresh install", false},
      {Phase::kFreshInstall, "fresh install", true},
      {Phase::kChunkUpdate, "update by chunks", false},
      {Phase::kChunkUpdate, "update by chunks", true},
      {Phase::kChunkUpdate, "update by chunks", true},
      {Phase::kPatch, "patch run", false},
      {Phase::kPatch, "patch run", true},
      {Phase::kCleanUp, "clean-up", false},
      {Phase::kCleanUp, "clean-up", false},
      {Phase::kPreDownload, "pre-download", false},
      {Phase::kPreDownload, "pre-download", true},
      {Phase::kPreDownload, "pre-download", true},
  };
  std::mt19937 rng(20261216);
  int n = 0;
  for (const Trial& t : trials) {
    const std::string what = std::string(t.name) + " #" + std::to_string(n);
    const std::string game = tmp_ / ("pgame" + std::to_string(n));
    const std::string cache = tmp_ / ("pcache" + std::to_string(n));
    n++;
    const bool update =
        t.phase == Phase::kChunkUpdate || t.phase == Phase::kPatch || t.phase == Phase::kCleanUp;
    if (update) fs::copy(v1, game, fs::copy_options::recursive);
    const std::string cmd = t.phase == Phase::kPreDownload ? "download" : "install";
    // Downloads are slowed so that some kills come after the state's first
    // write of the run.
    const char* limit = t.phase == Phase::kChunkUpdate ? "400000"
                        : t.phase == Phase::kFreshInstall || t.phase == Phase::kPreDownload
                            ? "3000000"
                            : nullptr;
    const auto a = args(cmd, game, cache, update ? "v1" : "", t.phase == Phase::kPatch, limit);
    const auto again =
        args(cmd, game, cache, update ? "v1" : "", t.phase == Phase::kPatch, nullptr);
    std::error_code ec;
    fs::remove(pidfile, ec);
    cs_->ClearRequests();
    {
      std::unique_ptr<RemovalKiller> removals;
      if (t.phase == Phase::kCleanUp) {
        removals = std::make_unique<RemovalKiller>(game + "/old");
        ASSERT_TRUE(removals->Ready()) << what;
      }
      auto c = subprocess::Child::Start(a, {}, tmp_.path(), "killed");
      ASSERT_TRUE(c.Started()) << what;
      // Whether the run has written its state as composing.
      auto composing = [&] {
        return subprocess::ReadFile(cache + "/state.bin").find("\"COMPOSING\"") !=
               std::string::npos;
      };
      bool killed = false;
      switch (t.phase) {
        case Phase::kFreshInstall:
        case Phase::kPreDownload:
        case Phase::kChunkUpdate: {
          // The update fetches the changed chunks: one per file and the
          // added file's.
          std::uint64_t chunks = t.phase == Phase::kChunkUpdate ? 20 : b2->chunk_count * 3 / 4;
          if (t.after_write) {
            ASSERT_TRUE(subprocess::WaitUntil(composing, 120s)) << what;
            chunks = 4;
          }
          ChunkKiller killer(*cs_, c.pid(), Pick(rng, 1, chunks));
          c.Wait(120s);
          killed = killer.Fired();
          break;
        }
        case Phase::kPatch: {
          // While the patcher runs (it has written its process id).
          if (t.after_write) {
            ASSERT_TRUE(subprocess::WaitUntil(composing, 120s)) << what;
          }
          killed = subprocess::WaitUntil(
              [&] {
                const std::string pid = subprocess::ReadFile(pidfile);
                return !pid.empty() && pid.back() == '\n';
              },
              120s);
          if (killed) {
            c.Signal(SIGKILL);
            c.Wait(30s);
            // The patcher's own process is not the engine's: end it too.
            ::kill(static_cast<pid_t>(std::stol(subprocess::ReadFile(pidfile))), SIGKILL);
            // The patched file had not replaced the installed one yet.
            EXPECT_EQ(fs::file_size(game + "/" + big, ec), big_size) << what;
          }
          break;
        }
        case Phase::kCleanUp: {
          killed = removals->KillAfter(c, Pick(rng, 1, kOldFiles / 3));
          c.Wait(30s);
          // The kill landed while the clean-up was removing "old".
          std::size_t left = 0;
          for (const auto& e : fs::directory_iterator(game + "/old", ec)) {
            (void)e;
            left++;
          }
          EXPECT_GT(left, 0u) << what;
          break;
        }
      }
      ASSERT_TRUE(killed) << what << ": the run ended before the kill" << c.Out() << c.Err();
      EXPECT_EQ(c.TermSignal(), SIGKILL) << what;
    }
    const std::string status = ExpectStateFileLoads(cache, update ? "v1" : "", what);
    std::printf("%s: killed, state file reads %s\n", what.c_str(), status.c_str());
    rerun(again, what);
    if (t.phase == Phase::kPreDownload) {
      // The cache holds every chunk: the install fetches none.
      cs_->ClearRequests();
      rerun(args("install", game, cache, "", false, nullptr), what + " then install");
      EXPECT_EQ(cs_->Count("GET", "/chunk/"), 0u) << what;
    }
    EXPECT_EQ(Digest(game), want) << what;
    fs::remove_all(game, ec);
    fs::remove_all(cache, ec);
  }
}

}  // namespace
}  // namespace lumora::composer::composer_tool
