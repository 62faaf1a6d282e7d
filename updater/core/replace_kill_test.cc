// SIGKILL at a random moment of the replacement, then the next start's
// recovery: the destination is exactly the old bundle or exactly the new one
// (every file's digest, mode and link, and the signature files) and nothing
// is left beside it. Both ways in: a staged bundle on the same volume (the
// swap by renames) and on another one (a tmpfs: the copy into a sibling
// first). The replacement and the recovery run in the probe program
// (testing/replace_probe.cc), so the kill hits a real process.
//
// LUMORA_REPLACE_KILLS sets the kills per way in (default 4, the short form
// that CI runs; bench/updater_replace_kill.sh runs 30).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/codesign_signer/codesign_signer.h"
#include "updater/core/code_signature.h"
#include "updater/core/installer.h"
#include "updater/core/testing/fixture.h"

namespace lumora::updater {
namespace {

namespace fs = std::filesystem;
namespace signer = codesign_signer;
using testing::MakeClientBundle;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;
using Clock = std::chrono::steady_clock;

int Kills() {
  const char* v = std::getenv("LUMORA_REPLACE_KILLS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 4;
}

// The whole tree as text: the seal's manifest (every entry but the
// signature folder) and the signature files themselves.
std::string TreeDigest(const std::string& bundle) {
  if (!fs::exists(fs::symlink_status(bundle))) return "<missing>";
  Result<std::string> manifest = codesign::BuildManifest(bundle);
  if (!manifest) return "<unreadable: " + manifest.error().message() + ">";
  const std::string sig = bundle + "/" + codesign::kSignatureDir + "/";
  return *manifest + "\n" + ReadText(sig + codesign::kResourcesName) + "\n" +
         ReadText(sig + codesign::kSignatureName);
}

// A bundle of `files` files of a few sizes in nested folders, with links.
void MakeBigBundle(const std::string& path, const std::string& version, int files,
                   const signer::KeyPair& identity) {
  ASSERT_FALSE(MakeClientBundle(path, kLumoraBundleIdentifier, version));
  std::mt19937 rng(files);
  for (int i = 0; i < files; ++i) {
    const std::string dir =
        path + "/Contents/Resources/d" + std::to_string(i % 17) + "/e" + std::to_string(i % 5);
    const std::size_t size = (i % 10 == 0) ? 256 * 1024 : 2000 + rng() % 8000;
    std::string body(size, static_cast<char>('a' + i % 26));
    body += version;
    WriteText(dir + "/f" + std::to_string(i), body);
  }
  fs::create_symlink("Resources/version", path + "/Contents/version-link");
  ASSERT_FALSE(signer::SignBundle(path, identity));
}

struct ProbeRun {
  pid_t pid = -1;
  int out = -1;
};

// Starts the probe and returns once it says it begins the replacement.
ProbeRun StartReplace(const std::string& staged, const std::string& dest,
                      const std::string& anchor) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    execl(LUMORA_REPLACE_PROBE, LUMORA_REPLACE_PROBE, "replace", staged.c_str(), dest.c_str(),
          anchor.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  std::string got;
  char c;
  while (got.find("READY\n") == std::string::npos && read(p[0], &c, 1) == 1) got += c;
  return {pid, p[0]};
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string RunRecover(const std::string& dest, const std::string& anchor) {
  const std::string cmd =
      std::string("'") + LUMORA_REPLACE_PROBE + "' recover '" + dest + "' '" + anchor + "' 2>&1";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  return out;
}

class ReplaceKillTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReplaceKillTest, AKillLeavesTheOldOrTheNewBundleAfterTheNextStart) {
  const bool across = GetParam();
  TempDir dir;
  const std::string base = dir.path();
  std::string stage_root = base + "/stage";
  fs::create_directories(stage_root);
  struct Unmount {
    std::string p;
    ~Unmount() {
      if (!p.empty()) (void)std::system(("umount -l '" + p + "'").c_str());
    }
  } unmount;
  if (across) {
    if (geteuid() != 0) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "needs root to mount a tmpfs";
      GTEST_SKIP() << "needs root to mount a tmpfs";
    }
    ASSERT_EQ(std::system(("mount -t tmpfs -o size=256m lumora-test '" + stage_root + "'").c_str()),
              0);
    unmount.p = stage_root;
  }
  const signer::KeyPair ca = signer::MakeCA("Lumora Test Root");
  const std::string anchor = base + "/anchor.pem";
  WriteText(anchor, ca.cert_pem);
  const signer::KeyPair identity = signer::MakeIdentity(
      ca, "dev", {.team = std::string(DMGInstaller::ExpectedTeamIdentifier())});
  const std::string old_tpl = base + "/old/Lumora.app", new_tpl = base + "/new/Lumora.app";
  MakeBigBundle(old_tpl, "1.0", 600, identity);
  MakeBigBundle(new_tpl, "2.0", 700, identity);
  const std::string old_digest = TreeDigest(old_tpl), new_digest = TreeDigest(new_tpl);
  ASSERT_NE(old_digest, new_digest);

  const std::string parent = base + "/Applications", dest = parent + "/Lumora.app";
  const std::string staged = stage_root + "/2.0/Lumora.app";
  auto lay_out = [&] {
    std::error_code ec;
    fs::remove_all(parent, ec);
    fs::remove_all(stage_root + "/2.0", ec);
    fs::create_directories(parent);
    fs::create_directories(stage_root + "/2.0");
    fs::copy(old_tpl, dest, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy(new_tpl, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  };

  // One whole replacement, timed: the kills fall inside that span.
  lay_out();
  ProbeRun whole = StartReplace(staged, dest, anchor);
  const auto began = Clock::now();
  ASSERT_GT(whole.pid, 0);
  const int whole_status = Wait(whole.pid);
  close(whole.out);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
  ASSERT_TRUE(WIFEXITED(whole_status) && WEXITSTATUS(whole_status) == 0);
  ASSERT_EQ(TreeDigest(dest), new_digest);

  std::mt19937 rng(static_cast<unsigned>(std::random_device()()));
  // Half the kills fall anywhere in the span, half mostly near its start,
  // where the renames of a replacement on one volume lie.
  std::uniform_real_distribution<double> unit(0, 1);
  auto delay = [&](std::mt19937& g) {
    const double u = unit(g);
    return static_cast<long>(span.count() * (unit(g) < 0.5 ? u : u * u * u));
  };
  int old_after = 0, new_after = 0, finished_first = 0;
  for (int k = 0; k < Kills(); ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    lay_out();
    ProbeRun run = StartReplace(staged, dest, anchor);
    ASSERT_GT(run.pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    kill(run.pid, SIGKILL);
    const int status = Wait(run.pid);
    close(run.out);
    if (WIFEXITED(status)) ++finished_first;
    const std::string log = RunRecover(dest, anchor);
    const std::string after = TreeDigest(dest);
    EXPECT_TRUE(after == old_digest || after == new_digest) << log;
    (after == old_digest ? old_after : new_after) += 1;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(parent)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"Lumora.app"}) << log;
  }
  std::printf("%s: %d kills (span %lld us): old %d, new %d, %d had finished\n",
              across ? "across volumes" : "same volume", Kills(),
              static_cast<long long>(span.count()), old_after, new_after, finished_first);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ReplaceKillTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Across" : "Same"; });

}  // namespace
}  // namespace lumora::updater
