#include "composer/app_manager/app_manager.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <variant>

#include "composer/download_strategy/download_strategy.h"
#include "composer/dyconc/dyconc.h"
#include "composer/hdiff/hdiff.h"
#include "composer/pb/manifest.pb.h"
#include "core/curlx/curlx.h"
#include "testing/composer_fixture/composer_fixture.h"
#include "testing/content_server/content_server.h"
#include "testing/log_capture/log_capture.h"
#include "testing/subprocess/subprocess.h"
#include "track/track/track.h"

namespace lumora::composer::app_manager {
namespace {

namespace fs = std::filesystem;
namespace fx = composer_fixture;
using content_server::ContentServer;
using namespace std::chrono_literals;

// A served fixture: trees built into one serve root, one content server.
class Env {
 public:
  // The slots (one per app id) and the report ring are process-wide: a test
  // starts without the reports of those before it and ends by forgetting its
  // slots, so that it passes again in the same process.
  Env() : serve_(tmp_ / "serve") {
    fs::create_directories(serve_);
    track::internal::ClearRecentEventsForTesting();
  }
  ~Env() {
    for (const auto& [app, cfg] : slots_) (void)Uninstall(cfg);
  }

  // Writes a tree and builds manifest `id` from it.
  fx::Built Build(const std::string& id, const fx::TreeSpec& spec) {
    std::string tree = Tree(id);
    EXPECT_TRUE(fx::WriteRandomTree(tree, spec).has_value());
    return Seal(id);
  }
  fx::Built Seal(const std::string& id) {
    auto b = fx::BuildManifest(Tree(id), serve_, id, opts_);
    EXPECT_TRUE(b.has_value()) << b.error().message();
    return *b;
  }
  std::string Tree(const std::string& id) const { return tmp_ / ("tree-" + id); }
  const std::string& serve() const { return serve_; }
  ContentServer& cs() {
    if (!cs_) cs_ = ContentServer::Start(serve_);
    return *cs_;
  }

  Config Cfg(std::uint64_t app, const std::string& target) {
    Config c;
    c.app_id = app;
    c.cache_dir = tmp_ / ("cache-" + std::to_string(app));
    c.install_dir = tmp_ / ("game-" + std::to_string(app));
    c.target_manifest_id = target;
    c.encryption_key = fx::kTestKey;
    c.download_host = cs().BaseURL();
    slots_[app] = c;
    return c;
  }

  // Chunk requests and their envelope bytes since the last ClearRequests.
  std::pair<std::size_t, std::uint64_t> ChunkTraffic() {
    std::size_t n = 0;
    std::uint64_t bytes = 0;
    for (const auto& r : cs().Requests()) {
      if (r.method != "GET" || r.path.rfind("/chunk/", 0) != 0) continue;
      n++;
      std::error_code ec;
      bytes += fs::file_size(serve_ + r.path, ec);
    }
    return {n, bytes};
  }

  fx::Options opts_;

 private:
  subprocess::TempDir tmp_;
  std::string serve_;
  std::unique_ptr<ContentServer> cs_;
  std::map<std::uint64_t, Config> slots_;
};

std::string Digest(const std::string& dir) {
  auto d = fx::TreeDigest(dir);
  return d ? *d : "error: " + d.error().message();
}

// Runs one start call and waits for the run to end; returns the status.
std::string RunToEnd(Error (*op)(Config), const Config& cfg) {
  Error err = op(cfg);
  EXPECT_FALSE(err) << err.message();
  WaitIdle(cfg);
  return (*State(cfg))->GetStatus();
}

// The last run report ("composerRunEnd") of an app, from the telemetry queue.
// The report follows the run's end state, so it may arrive just after WaitIdle.
std::optional<track::Fields> RunEndOf(std::uint64_t app_id) {
  std::optional<track::Fields> found;
  (void)subprocess::WaitUntil(
      [&] {
        for (const auto& e : track::RecentAPMEvents()) {
          auto it = e.fields.find("app_id");
          if (e.name == "composerRunEnd" && it != e.fields.end() &&
              it->second == track::FieldValue(app_id)) {
            found = e.fields;
          }
        }
        return found.has_value();
      },
      std::chrono::seconds(10));
  return found;
}

template <class T>
T Field(const track::Fields& f, const std::string& name) {
  auto it = f.find(name);
  if (it == f.end() || !std::holds_alternative<T>(it->second)) return T{};
  return std::get<T>(it->second);
}

fx::TreeSpec SmallTree(std::uint64_t seed) {
  fx::TreeSpec s;
  s.seed = seed;
  s.files = 12;
  s.max_size = 300 * 1024;
  return s;
}

TEST(AppManagerTest, InstallMatchesTreeAndRemovesWorkDirs) {
  Env env;
  auto built = env.Build("m1", SmallTree(1));
  fs::create_directories(env.Tree("m1") + "/empty_dir");
  std::ofstream(env.Tree("m1") + "/empty_file").close();
  built = env.Seal("m1");
  Config cfg = env.Cfg(101, "m1");
  // What an earlier run left in the work directories goes with them.
  fs::create_directories(cfg.cache_dir + "/staging/sub");
  std::ofstream(cfg.cache_dir + "/staging/sub/left.bin") << "left";
  ASSERT_EQ(RunToEnd(Install, cfg), "NORMAL") << (*State(cfg))->GetErrorMessage();
  EXPECT_EQ(Digest(cfg.install_dir), Digest(env.Tree("m1")));
  for (const auto& f : built.manifest->files()) {
    if (f.total_size() == 0) continue;
    auto got = fx::FileSha256Hex(cfg.install_dir + "/" + f.file_name());
    auto want = fx::FileSha256Hex(env.Tree("m1") + "/" + f.file_name());
    EXPECT_EQ(*got, *want) << f.file_name();
  }
  // The state file says NORMAL at the target.
  auto reread = app_state::New(cfg.cache_dir + "/state.bin");
  EXPECT_EQ(reread->GetStatus(), "NORMAL");
  EXPECT_EQ(reread->GetManifestID(), "m1");
  EXPECT_EQ(reread->GetTargetManifestID(), "");
  reread->Close();
  for (const char* d : {"patch", "staging", "predownload"}) {
    EXPECT_FALSE(fs::exists(cfg.cache_dir + "/" + d)) << d;
  }
  EXPECT_EQ(env.ChunkTraffic().first, built.chunk_count);
  // The run ends with its report: what ran, how it ended, every byte counted.
  auto report = RunEndOf(101);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(Field<std::string>(*report, "composer_action"), "INSTALL");
  // The session id is a UUID text.
  const std::string session = Field<std::string>(*report, "session_id");
  ASSERT_EQ(session.size(), 36u) << session;
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(session[i], '-') << session;
  EXPECT_EQ(Field<std::string>(*report, "final_state"), "NORMAL");
  EXPECT_EQ(Field<std::string>(*report, "end_stage"), "run");
  EXPECT_EQ(Field<std::string>(*report, "result"), "success");
  EXPECT_EQ(Field<std::string>(*report, "target_manifest_id"), "m1");
  const auto installed = Field<std::uint64_t>(*report, "install_processed_bytes");
  EXPECT_GT(installed, 0u);
  EXPECT_EQ(installed, Field<std::uint64_t>(*report, "install_total_bytes"));
  EXPECT_EQ(Field<std::uint64_t>(*report, "download_processed_bytes"),
            Field<std::uint64_t>(*report, "download_total_bytes"));
}

TEST(AppManagerTest, AnInstallOfManyChunksMakesNoMoreCurlHandlesThanTheDownloadPool) {
  Env env;
  env.opts_.chunk_size = 4 * 1024;
  fx::TreeSpec spec;
  spec.seed = 7;
  spec.files = 16;
  spec.min_size = 40 * 1024;
  spec.max_size = 100 * 1024;
  auto built = env.Build("m1", spec);
  ASSERT_GT(built.chunk_count, 150u);
  Config cfg = env.Cfg(111, "m1");
  const std::int32_t pool_before = download_strategy::Pool().Max();
  const std::uint64_t before = core::curlx::EasyHandlesCreated();
  ASSERT_EQ(RunToEnd(Install, cfg), "NORMAL") << (*State(cfg))->GetErrorMessage();
  const std::uint64_t made = core::curlx::EasyHandlesCreated() - before;
  EXPECT_EQ(Digest(cfg.install_dir), Digest(env.Tree("m1")));
  EXPECT_EQ(env.ChunkTraffic().first, built.chunk_count);
  // Handles are kept between transfers: an install makes at most as many as
  // it runs transfers at once, which the download pool bounds (none at all
  // when earlier installs of this process left enough idle handles).
  const std::int32_t pool = std::max(pool_before, download_strategy::Pool().Max());
  EXPECT_LE(made, static_cast<std::uint64_t>(pool)) << built.chunk_count << " chunks";
}

TEST(AppManagerTest, DiskKeyAndDiskType) {
  const std::pair<const char*, const char*> keys[] = {
      {"", ""}, {"  ", ""}, {" c:\\Games ", "C"}, {"d", "D"}, {"/Volumes/x", "/"}, {"abc", "ABC"}};
  for (const auto& [in, want] : keys) EXPECT_EQ(NormalizeInstallDiskKey(in), want) << in;
  Config c;
  c.install_dir = "/tmp/game";
  EXPECT_EQ(DiskTypeFromInstallTarget(c), "ssd");
  c.install_disk = "D:";
  EXPECT_EQ(DiskTypeFromInstallTarget(c), "hdd");
}

TEST(AppManagerTest, StartCallErrors) {
  Env env;
  struct Case {
    const char* name;
    void (*change)(Config&);
    Error (*op)(Config);
    const char* want;
  };
  const Case cases[] = {
      {"no app id", [](Config& c) { c.app_id = 0; }, Install, "app_id is empty"},
      {"no cache dir", [](Config& c) { c.cache_dir.clear(); }, Install, "cache_dir is empty"},
      {"no install dir", [](Config& c) { c.install_dir.clear(); }, Verify, "install_dir is empty"},
      {"no target", [](Config& c) { c.target_manifest_id.clear(); }, Install,
       "target_manifest_id is empty"},
      {"nothing to verify", [](Config& c) { c.target_manifest_id.clear(); }, Verify,
       "nothing to verify"},
  };
  for (const auto& tc : cases) {
    Config cfg = env.Cfg(102, "m1");
    tc.change(cfg);
    Error err = tc.op(cfg);
    ASSERT_TRUE(err) << tc.name;
    EXPECT_NE(err.message().find(tc.want), std::string::npos) << tc.name << ": " << err.message();
  }
}

TEST(AppManagerTest, RunFailuresEndInFailedWithTheirMessage) {
  Env env;
  auto built = env.Build("m1", SmallTree(2));
  // A manifest whose first chunk carries a wrong Adler-32.
  pb::Manifest bad = *built.manifest;
  bad.set_id("bad");
  for (auto& f : *bad.mutable_files()) {
    if (f.chunks_size() == 0) continue;
    std::string a = f.chunks(0).chunk_adler32();
    a[0] = static_cast<char>(a[0] ^ 0x5a);
    f.mutable_chunks(0)->set_chunk_adler32(a);
    break;
  }
  ASSERT_FALSE(fx::WriteManifestFile(env.serve(), bad));
  struct Case {
    const char* name;
    std::string target, key;
    std::vector<std::string> want;
    bool no_chunks;
    const char* end_stage;
  };
  // The failing run with chunk traffic comes last: chunk requests still in
  // flight when it fails could reach the stand-in during a later case.
  const Case cases[] = {
      {"31-byte key",
       "m1",
       std::string(31, 'k'),
       {"encryption key length must be 32 bytes"},
       true,
       "prepare"},
      {"missing manifest", "nope", fx::kTestKey, {"resource not found"}, true, "prepare"},
      {"bad adler32",
       "bad",
       fx::kTestKey,
       {"failed to verify chunk (", "adler32 哈希验证失败"},
       false,
       "run"},
  };
  std::uint64_t app = 110;
  for (const auto& tc : cases) {
    env.cs().ClearRequests();
    Config cfg = env.Cfg(app++, tc.target);
    cfg.encryption_key = tc.key;
    ASSERT_EQ(RunToEnd(Install, cfg), "FAILED") << tc.name;
    const std::string msg = (*State(cfg))->GetErrorMessage();
    for (const auto& w : tc.want)
      EXPECT_NE(msg.find(w), std::string::npos) << tc.name << ": " << msg;
    EXPECT_NE((*State(cfg))->GetErrorCode(), 0u) << tc.name;
    if (tc.no_chunks) {
      EXPECT_EQ(env.ChunkTraffic().first, 0u) << tc.name;
    }
    auto report = RunEndOf(cfg.app_id);
    ASSERT_TRUE(report.has_value()) << tc.name;
    EXPECT_EQ(Field<std::string>(*report, "final_state"), "FAILED") << tc.name;
    EXPECT_EQ(Field<std::string>(*report, "end_stage"), tc.end_stage) << tc.name;
    EXPECT_EQ(Field<std::string>(*report, "error"), msg) << tc.name;
  }
}

TEST(AppManagerTest, VerifyWhileRunningIsRefusedAndPauseEndsPaused) {
  Env env;
  env.Build("m1", SmallTree(3));
  env.cs().SetStatus("/chunk/", 503);  // the run keeps retrying
  Config cfg = env.Cfg(120, "m1");
  ASSERT_FALSE(Install(cfg));
  ASSERT_TRUE(subprocess::WaitUntil([&] { return env.ChunkTraffic().first > 0; }, 20s));
  Error err = Verify(cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "app is already running");
  // A new install replaces the running one: the old run ends first.
  ASSERT_FALSE(Install(cfg));
  const std::string status = (*State(cfg))->GetStatus();
  EXPECT_TRUE(status == "PREPARING" || status == "COMPOSING") << status;
  ASSERT_FALSE(Pause(cfg));
  EXPECT_EQ((*State(cfg))->GetStatus(), "PAUSED");
  // Pause on the idle slot changes nothing.
  ASSERT_FALSE(Pause(cfg));
  EXPECT_EQ((*State(cfg))->GetStatus(), "PAUSED");
}

TEST(AppManagerTest, VerifyAfterOneCorruptByteFetchesOneChunk) {
  Env env;
  auto built = env.Build("m1", SmallTree(4));
  Config cfg = env.Cfg(130, "m1");
  ASSERT_EQ(RunToEnd(Install, cfg), "NORMAL");
  std::string victim;
  for (const auto& f : built.manifest->files()) {
    if (f.chunks_size() >= 2) {
      victim = cfg.install_dir + "/" + f.file_name();
      break;
    }
  }
  ASSERT_FALSE(victim.empty());
  {
    std::fstream io(victim, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(10);
    char c = 0;
    io.seekg(10);
    io.read(&c, 1);
    io.seekp(10);
    c = static_cast<char>(c ^ 1);
    io.write(&c, 1);
  }
  ASSERT_NE(Digest(cfg.install_dir), Digest(env.Tree("m1")));
  env.cs().ClearRequests();
  Config v = cfg;
  v.target_manifest_id.clear();
  ASSERT_EQ(RunToEnd(Verify, v), "NORMAL") << (*State(v))->GetErrorMessage();
  EXPECT_EQ(env.ChunkTraffic().first, 1u);
  EXPECT_EQ(Digest(cfg.install_dir), Digest(env.Tree("m1")));
}

// The tree "v2": a copy of "v1" whose largest file (returned) has `tail`
// appended.
const pb::File* GrowLargestFile(Env& env, const fx::Built& v1, const std::string& tail) {
  fs::copy(env.Tree("v1"), env.Tree("v2"), fs::copy_options::recursive);
  const pb::File* big = nullptr;
  for (const auto& f : v1.manifest->files()) {
    if (!big || f.total_size() > big->total_size()) big = &f;
  }
  std::ofstream(env.Tree("v2") + "/" + big->file_name(), std::ios::app | std::ios::binary) << tail;
  return big;
}

TEST(AppManagerTest, UpdateByPatchAndByChunksWhenThePatcherFails) {
  ASSERT_TRUE(fs::exists(LUMORA_HPATCHZ_STAND_IN));
  hdiff::SetPaths({LUMORA_HPATCHZ_STAND_IN, ""});
  struct Case {
    const char* name;
    bool patcher_fails;
  };
  for (const Case& tc : {Case{"patch applies", false}, Case{"patcher fails", true}}) {
    Env env;
    fx::TreeSpec spec = SmallTree(5);
    spec.text_share = 0;
    auto v1 = env.Build("v1", spec);
    // v2: the largest file grows by an appended tail; everything else stays.
    const std::string tail(100 * 1024, 'T');
    const pb::File* big = GrowLargestFile(env, v1, tail);
    auto v2 = env.Seal("v2");
    std::string patch = tc.patcher_fails ? "fail 1 broken patch\n" : "data\n" + tail;
    auto pm =
        fx::BuildPatchManifest(env.serve(), "v1", "v2", {{big->file_name(), patch}}, env.opts_);
    ASSERT_TRUE(pm.has_value());
    Config cfg = env.Cfg(140, "v1");
    ASSERT_EQ(RunToEnd(Install, cfg), "NORMAL") << tc.name;
    env.cs().ClearRequests();
    cfg.target_manifest_id = "v2";
    ASSERT_EQ(RunToEnd(Install, cfg), "NORMAL") << tc.name << (*State(cfg))->GetErrorMessage();
    EXPECT_EQ(Digest(cfg.install_dir), Digest(env.Tree("v2"))) << tc.name;
    EXPECT_EQ(env.cs().Count("GET", "/patch_manifest/v1_v2"), 1u) << tc.name;
    auto [n, bytes] = env.ChunkTraffic();
    if (tc.patcher_fails) {
      EXPECT_GT(n, pm->chunk_count) << tc.name;  // the patch, then the differing chunks
    } else {
      EXPECT_EQ(n, pm->chunk_count) << tc.name;  // the patch file's chunks only
    }
    EXPECT_FALSE(fs::exists(cfg.cache_dir + "/patch")) << tc.name;
    EXPECT_FALSE(fs::exists(cfg.cache_dir + "/staging")) << tc.name;
    EXPECT_EQ((*State(cfg))->GetManifestID(), "v2");
    ASSERT_FALSE(Uninstall(cfg));
  }
  hdiff::SetPaths({});
}

TEST(AppManagerTest, EveryManifestEntryIsInstalledUnderAnyName) {
  Env env;
  std::uint64_t app = 190;
  for (const std::string& dir : {std::string(".lumora-staging"), std::string("staging")}) {
    const std::string id = "r" + std::to_string(app);
    fs::create_directories(env.Tree(id) + "/" + dir);
    std::ofstream(env.Tree(id) + "/" + dir + "/inner.bin") << std::string(70000, 'e');
    std::ofstream(env.Tree(id) + "/fine.bin") << std::string(70000, 'f');
    env.Seal(id);
    Config cfg = env.Cfg(app++, id);
    ASSERT_EQ(RunToEnd(Install, cfg), "NORMAL") << dir << (*State(cfg))->GetErrorMessage();
    EXPECT_EQ(Digest(cfg.install_dir), Digest(env.Tree(id))) << dir;
  }
}

TEST(AppManagerTest, APatchIsBuiltInTheCacheStagingDirectoryAndAPauseRemovesItsOutput) {
  ASSERT_TRUE(fs::exists(LUMORA_HPATCHZ_STAND_IN));
  hdiff::SetPaths({LUMORA_HPATCHZ_STAND_IN, ""});
  Env env;
  fx::TreeSpec spec = SmallTree(9);
  spec.text_share = 0;
  auto v1 = env.Build("v1", spec);
  const std::string tail(100 * 1024, 'T');
  const pb::File* big = GrowLargestFile(env, v1, tail);
  env.Seal("v2");
  subprocess::TempDir scratch;
  const std::string pidfile = scratch / "patcher.pid";
  // The patcher announces itself, then stays at work until it is stopped.
  ASSERT_TRUE(fx::BuildPatchManifest(
                  env.serve(), "v1", "v2",
                  {{big->file_name(), "pidfile " + pidfile + "\nsleep 120\ndata\n" + tail}},
                  env.opts_)
                  .has_value());
  Config cfg = env.Cfg(195, "v1");
  ASSERT_EQ(RunToEnd(Install, cfg), "NORMAL");
  cfg.target_manifest_id = "v2";
  ASSERT_FALSE(Install(cfg));
  ASSERT_TRUE(subprocess::WaitUntil([&] { return fs::exists(pidfile); }, 60s));
  const std::string output = cfg.cache_dir + "/staging/" + big->file_name();
  EXPECT_TRUE(fs::is_directory(fs::path(output).parent_path()));
  EXPECT_EQ(std::distance(fs::directory_iterator(cfg.install_dir), fs::directory_iterator()),
            std::distance(fs::directory_iterator(env.Tree("v1")), fs::directory_iterator()));
  ASSERT_FALSE(Pause(cfg));
  EXPECT_EQ((*State(cfg))->GetStatus(), "PAUSED");
  EXPECT_FALSE(fs::exists(output));
  ASSERT_FALSE(Uninstall(cfg));
  hdiff::SetPaths({});
}

TEST(AppManagerTest, ChangedTargetRemovesBothVersionsAndInstallsAfresh) {
  Env env;
  auto x = env.Build("x", SmallTree(6));
  // y: one more file; z: one file of x rewritten.
  fs::copy(env.Tree("x"), env.Tree("y"), fs::copy_options::recursive);
  std::ofstream(env.Tree("y") + "/only_in_y.bin") << std::string(200000, 'y');
  env.Seal("y");
  fs::copy(env.Tree("x"), env.Tree("z"), fs::copy_options::recursive);
  const pb::File* changed = nullptr;
  for (const auto& f : x.manifest->files()) {
    if (f.total_size() > 0) changed = &f;
  }
  std::ofstream(env.Tree("z") + "/" + changed->file_name(), std::ios::binary | std::ios::trunc)
      << std::string(150000, 'z');
  auto z = env.Seal("z");
  // x alone has an empty directory and one the game keeps its saves in.
  fs::create_directories(env.Tree("x") + "/x_empty");
  fs::create_directories(env.Tree("x") + "/x_saves");
  x = env.Seal("x");

  Config cfg = env.Cfg(150, "x");
  ASSERT_EQ(RunToEnd(Install, cfg), "NORMAL");
  const std::string save = cfg.install_dir + "/x_saves/user.sav";
  std::ofstream(save) << "saved";
  // A run towards y is paused part way.
  env.cs().SetStatus("/chunk/", 503);
  env.cs().ClearRequests();
  cfg.target_manifest_id = "y";
  ASSERT_FALSE(Install(cfg));
  ASSERT_TRUE(subprocess::WaitUntil([&] { return env.ChunkTraffic().first > 0; }, 20s));
  ASSERT_FALSE(Pause(cfg));
  ASSERT_EQ((*State(cfg))->GetTargetManifestID(), "y");
  // Now z, while the content server refuses every chunk: before the run the
  // files of y and of the installed x are removed, and the run fails.
  env.cs().ClearFaults();
  env.cs().SetStatus("/chunk/", 404);
  cfg.target_manifest_id = "z";
  ASSERT_EQ(RunToEnd(Install, cfg), "FAILED");
  for (const auto& f : x.manifest->files()) {
    if ((f.flags() & pb::DIRECTORY) != 0 || f.total_size() == 0) continue;
    EXPECT_FALSE(fs::exists(cfg.install_dir + "/" + f.file_name())) << f.file_name();
  }
  EXPECT_FALSE(fs::exists(cfg.install_dir + "/only_in_y.bin"));
  EXPECT_FALSE(fs::exists(cfg.install_dir + "/x_empty"));
  EXPECT_TRUE(fs::exists(save));  // a directory that still holds something stays
  EXPECT_EQ((*State(cfg))->GetManifestID(), "");
  // With the server back, z lands as a fresh install: every chunk is fetched.
  env.cs().ClearFaults();
  env.cs().ClearRequests();
  ASSERT_EQ(RunToEnd(Install, cfg), "NORMAL") << (*State(cfg))->GetErrorMessage();
  EXPECT_EQ(env.ChunkTraffic().first, z.chunk_count);
  EXPECT_EQ((*State(cfg))->GetManifestID(), "z");
  EXPECT_TRUE(fs::exists(save));
  fs::remove_all(cfg.install_dir + "/x_saves");
  EXPECT_EQ(Digest(cfg.install_dir), Digest(env.Tree("z")));
}

TEST(AppManagerTest, UpdateWhereAFileBecomesADirectory) {
  Env env;
  fs::create_directories(env.Tree("a"));
  std::ofstream(env.Tree("a") + "/data") << std::string(70000, 'a');
  std::ofstream(env.Tree("a") + "/keep.bin") << std::string(90000, 'k');
  env.Seal("a");
  fs::create_directories(env.Tree("b") + "/data");
  std::ofstream(env.Tree("b") + "/data/inner.bin") << std::string(80000, 'b');
  std::ofstream(env.Tree("b") + "/keep.bin") << std::string(90000, 'k');
  env.Seal("b");
  Config cfg = env.Cfg(170, "a");
  ASSERT_EQ(RunToEnd(Install, cfg), "NORMAL");
  env.cs().ClearRequests();
  cfg.target_manifest_id = "b";
  ASSERT_EQ(RunToEnd(Install, cfg), "NORMAL") << (*State(cfg))->GetErrorMessage();
  EXPECT_EQ(Digest(cfg.install_dir), Digest(env.Tree("b")));
  EXPECT_EQ(env.cs().Count("GET", "/chunk/"), 2u);  // inner.bin only; keep.bin is checked
}

TEST(AppManagerTest, PreDownloadThenInstallReadsTheCache) {
  Env env;
  auto built = env.Build("m1", SmallTree(8));
  Config cfg = env.Cfg(180, "m1");
  cfg.encryption_key.clear();  // a pre-download needs no content key
  ASSERT_EQ(RunToEnd(Download, cfg), "DOWNLOADED") << (*State(cfg))->GetErrorMessage();
  EXPECT_EQ((*State(cfg))->GetDownloadManifestID(), "m1");
  EXPECT_EQ(env.ChunkTraffic().first, built.chunk_count);
  env.cs().ClearRequests();
  cfg.encryption_key = fx::kTestKey;
  ASSERT_EQ(RunToEnd(Install, cfg), "NORMAL") << (*State(cfg))->GetErrorMessage();
  EXPECT_EQ(env.ChunkTraffic().first, 0u);
  EXPECT_EQ(Digest(cfg.install_dir), Digest(env.Tree("m1")));
  EXPECT_FALSE(fs::exists(cfg.cache_dir + "/predownload"));
}

TEST(AppManagerTest, ACorruptAndAMissingCachedChunkAreFetchedFromTheServer) {
  Env env;
  auto built = env.Build("m1", SmallTree(10));
  Config cfg = env.Cfg(185, "m1");
  cfg.encryption_key.clear();
  ASSERT_EQ(RunToEnd(Download, cfg), "DOWNLOADED") << (*State(cfg))->GetErrorMessage();
  // One cached chunk gets a flipped byte; another one's data is gone.
  const pb::File* corrupt = nullptr;
  const pb::File* missing = nullptr;
  for (const auto& f : built.manifest->files()) {
    if (f.chunks_size() == 1 && !missing) {
      missing = &f;
    } else if (f.chunks_size() >= 1 && !corrupt) {
      corrupt = &f;
    }
  }
  ASSERT_TRUE(corrupt && missing);
  const std::string cache = cfg.cache_dir + "/predownload/";
  {
    std::uint64_t at = 0;  // the span of the entry with the lowest offset
    for (const auto& c : corrupt->chunks()) {
      if (c.offset() == 0) break;
      at += c.compressed_size();
    }
    std::fstream io(cache + corrupt->file_name() + ".lumora_data",
                    std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(io.good());
    io.seekg(static_cast<std::streamoff>(at + 20));
    char c = 0;
    io.read(&c, 1);
    io.seekp(static_cast<std::streamoff>(at + 20));
    c = static_cast<char>(c ^ 0x40);
    io.write(&c, 1);
  }
  ASSERT_TRUE(fs::remove(cache + missing->file_name() + ".lumora_data"));
  env.cs().ClearRequests();
  cfg.encryption_key = fx::kTestKey;
  log_capture::ScopedCapture log{"composer", logging::Level::kInfo};
  ASSERT_EQ(RunToEnd(Install, cfg), "NORMAL") << (*State(cfg))->GetErrorMessage();
  EXPECT_EQ(env.ChunkTraffic().first, 2u);
  EXPECT_EQ(Digest(cfg.install_dir), Digest(env.Tree("m1")));
  EXPECT_EQ(log->Count("WARN "), 2u);
  EXPECT_EQ(log->Count("WARN chunk not found in cache, download again: " + missing->file_name()),
            1u);
  EXPECT_EQ(log->Count("WARN chunk uncompress and verify failed, fallback to downloader: " +
                       corrupt->file_name()),
            1u);
}

TEST(AppManagerTest, UninstallRemovesDirsAndReportsOneItCannotRemove) {
  Env env;
  env.Build("m1", SmallTree(7));
  Config cfg = env.Cfg(160, "m1");
  ASSERT_EQ(RunToEnd(Install, cfg), "NORMAL");
  ASSERT_FALSE(Uninstall(cfg));
  EXPECT_FALSE(fs::exists(cfg.install_dir));
  EXPECT_FALSE(fs::exists(cfg.cache_dir));

  ASSERT_EQ(RunToEnd(Install, cfg), "NORMAL");
  // A directory of the game that cannot be removed, even by root: a file
  // system mounted on it (removing a mount point fails with EBUSY). The mount
  // lives in a mount namespace of one thread of its own, which also makes the
  // uninstall call, so it never shows outside and ends with that thread. Where
  // mounting is not permitted, the thread gives up its right to override file
  // permissions (as root it still has it otherwise) and the directory is made
  // read-only, so the files in it cannot be removed.
  const std::string held = cfg.install_dir + "/held";
  fs::create_directories(held);
  std::ofstream(held + "/inside") << "x";
  std::string how;
  Error err;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("lumora-test", held.c_str(), "tmpfs", 0, "size=64k") == 0) {
      how = "mount point";
    } else {
      how = "read-only directory";
      fs::permissions(held, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
      __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (::syscall(SYS_capget, &hdr, data) == 0) {
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
          data[cap / 32].effective &= ~(1u << (cap % 32));
        }
        // Only this thread's rights change.
        (void)::syscall(SYS_capset, &hdr, data);
      }
    }
    err = Uninstall(cfg);
  }).join();
  std::printf("held by: %s\n", how.c_str());
  std::error_code ec;
  fs::permissions(held, fs::perms::owner_all, ec);
  ASSERT_TRUE(err) << how;
  EXPECT_NE(err.message().find("failed to remove directory " + cfg.install_dir), std::string::npos)
      << err.message();
  // What could be removed is gone; the held directory stays.
  EXPECT_TRUE(fs::exists(held)) << how;
  EXPECT_FALSE(fs::exists(cfg.cache_dir)) << how;
  fs::remove_all(cfg.install_dir, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace lumora::composer::app_manager
