// The tool end to end: a real child process against the content-server
// stand-in, paused by a signal and killed with SIGKILL mid-install.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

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
    std::vector<std::string> a = {LUMORA_COMPOSER_TOOL, cmd,        "--app-id",      "5",
                                  "--cache-dir",        cache,      "--install-dir", game,
                                  "--target",           "m1",       "--key",         fx::kTestKey,
                                  "--host",             cs_->BaseURL()};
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
      // Start counting once the download is under way, then kill at a random moment.
      ASSERT_TRUE(subprocess::WaitUntil([&] { return cs_->Count("GET", "/chunk/") > 0; }, 60s));
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(
          0, 4000)(rng)));
      ASSERT_TRUE(c.Running()) << "trial " << i << ": the install ended before the kill";
      c.Signal(SIGKILL);
      c.Wait(30s);
      EXPECT_EQ(c.TermSignal(), SIGKILL) << "trial " << i;
    }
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

}  // namespace
}  // namespace lumora::composer::composer_tool
