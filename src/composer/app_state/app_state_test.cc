/*
 * Checks the saved state through its public calls and through the bytes of the file it leaves. The
 * fixture's tests make a state with New on a path in a fresh folder, change or close it, then read
 * the file back as text or JSON, or load it into a second state. Others compare error codes and
 * size texts with fixed tables. The last two work as child and parent: the parent starts this same
 * binary again in a mode set by an environment variable, kills it at random moments and reads what
 * is left.
 */
#include "composer/app_state/app_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

#include "composer/downloader/downloader.h"
#include "composer/hdiff/hdiff.h"
#include "core/api_errors/codes.h"
#include "core/randx/randx.h"

extern char** environ;

namespace lumora::composer::app_state {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AppStateTest : public ::testing::Test {
 protected:
  // The process id and a random suffix keep test processes that run at once apart. The cache
  // folder is named but not created, so a test that saves without making it also checks that the
  // save does.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lumora-state-" + std::to_string(::getpid()) + "-" + core::randx::String(6));
    path_ = (dir_ / "cache" / "state.bin").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(AppStateTest, NewStateAndItsFirstWrite) {
  auto s = New(path_);
  EXPECT_EQ(s->GetStatus(), "UNKNOWN");
  EXPECT_EQ(s->GetAction(), "NONE");
  // An Error tests true when it is set, so ASSERT_FALSE expects a good save and EXPECT_TRUE,
  // further down, a failed one.
  ASSERT_FALSE(s->Flush());
  auto j = nlohmann::json::parse(ReadFile(path_));
  // nlohmann::json keeps object keys sorted, so this compares members and values whatever their
  // order in the file; the order is checked on the raw text below.
  EXPECT_EQ(j.dump(), R"({"action":"NONE","composing_progress":{)"
                      R"("download":{"processed":0,"total":0},"install":{"processed":0,"total":0},)"
                      R"("verify":{"processed":0,"total":0}},"status":"UNKNOWN"})");
  // The key order of the file itself.
  std::string text = ReadFile(path_);
  EXPECT_EQ(text.rfind("{\n  \"action\": \"NONE\",\n  \"status\": \"UNKNOWN\",\n", 0), 0u) << text;
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// A state file holding members of the wrong type, null, nothing, a cut-off
// text or a 10 MiB value loads without a throw: the fields that do not decode
// keep their defaults, and the state is saved and loads again.
TEST_F(AppStateTest, AnyStateFileLoadsToAUsableState) {
  struct Case {
    const char* name;
    std::string text;
    std::string manifest_id;  // after the load
  };
  // A text that parses keeps its good fields: m1 survives the bad finished_files beside it. A text
  // that does not parse gives nothing, so the cut-off case loses m4 although that member is
  // complete.
  const std::vector<Case> cases = {
      {"wrong types", R"({"action":7,"status":[],"error_code":"3","manifest_id":{}})", ""},
      {"a wrong type after a good key", R"({"manifest_id":"m1","finished_files":{"a":"yes"}})",
       "m1"},
      {"null", R"({"action":null,"status":null,"manifest_id":null,"composing_progress":null})", ""},
      {"progress of wrong types",
       R"({"manifest_id":"m2","composing_progress":{"verify":)"
       R"({"processed":"1","total":-1}}})",
       "m2"},
      {"missing keys", "{}", ""},
      {"not an object", "[1,2]", ""},
      {"truncated", R"({"manifest_id":"m4","sta)", ""},
      {"a 10 MiB value", R"({"manifest_id":")" + std::string(10 << 20, 'm') + R"("})",
       std::string(10 << 20, 'm')},
  };
  // A folder in the file's place cannot be read: the defaults, and the save
  // fails (the folder stays).
  fs::create_directories(fs::path(path_) / "inside");
  {
    std::unique_ptr<State> s = New(path_);
    EXPECT_EQ(s->GetStatus(), "UNKNOWN");
    EXPECT_EQ(s->GetAction(), "NONE");
    EXPECT_TRUE(s->CloseWithError());
  }
  fs::remove_all(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(fs::path(path_).parent_path());
    // The temporary stream closes at the end of this statement, so the whole text is in the file
    // before New reads it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.text;
    std::unique_ptr<State> s = New(path_);
    EXPECT_FALSE(s->GetStatus().empty());
    EXPECT_FALSE(s->GetAction().empty());
    EXPECT_FALSE(s->IsRunning());
    EXPECT_EQ(s->GetManifestID(), c.manifest_id);
    ASSERT_FALSE(s->CloseWithError());
    const std::string saved = ReadFile(path_);
    std::unique_ptr<State> again = New(path_);
    EXPECT_EQ(again->GetManifestID(), c.manifest_id);
    ASSERT_FALSE(again->CloseWithError());
    EXPECT_EQ(ReadFile(path_), saved);
  }
}

TEST_F(AppStateTest, RunningStateLoadsAsPausedAndFailureKeepsItsCode) {
  fs::create_directories(fs::path(path_).parent_path());
  // AAEC is base64 for the bytes 00 01 02, the id asked for below; the member named unknown must
  // not disturb the load.
  std::ofstream(path_) << R"({"action":"INSTALL","status":"COMPOSING","error_code":7,
    "manifest_id":"m1","target_manifest_id":"m2","unknown":1,
    "finished_files":{"a":true},"finished_chunks":{"b":{"AAEC":true}}})";
  {
    auto s = New(path_);
    EXPECT_EQ(s->GetStatus(), "PAUSED");
    EXPECT_EQ(s->GetErrorCode(), 0u);  // paused clears the failure
    EXPECT_EQ(s->GetAction(), "INSTALL");
    EXPECT_TRUE(s->IsFileFinished("a"));
    // The length is given because the id starts with a zero byte, where a plain C string would
    // end.
    EXPECT_TRUE(s->IsChunkFinished("b", std::string("\x00\x01\x02", 3)));
    // Nothing has been flushed or closed here, so New itself must have written the paused status.
    EXPECT_EQ(nlohmann::json::parse(ReadFile(path_))["status"], "PAUSED");
  }
  std::ofstream(path_, std::ios::trunc) << R"({"action":"VERIFY","status":"FAILED",
    "error_code":2006,"error_message":"disk full",
    "error_details":{"system_error_code":28,"owner_process_names":["x"]}})";
  auto s = New(path_);
  EXPECT_EQ(s->GetStatus(), "FAILED");
  ErrorState e = s->GetError();
  EXPECT_EQ(e.code, 2006u);
  EXPECT_EQ(e.message, "disk full");
  ASSERT_TRUE(e.details);
  // The file names one owner process, yet the loaded details have none: that list is not restored.
  EXPECT_TRUE(e.details->owner_process_names.empty());
}

TEST_F(AppStateTest, StatusChangesAndResumePoints) {
  auto s = New(path_);
  s->InitStatusToNormal("m1");
  s->UpdateStatusToNormal();
  EXPECT_EQ(s->GetManifestID(), "m1");
  s->UpdateStatusToComposing("DOWNLOAD", "m3");
  EXPECT_EQ(s->GetDownloadManifestID(), "m3");
  EXPECT_EQ(s->GetTargetManifestID(), "");
  s->UpdateStatusToComposing("UPGRADE", "m2");
  std::string id("\xfb\xff\x00", 3);
  s->AddFinishedChunk("f", id);
  EXPECT_TRUE(s->IsChunkFinished("f", id));
  ASSERT_FALSE(s->Flush());
  // Ids are raw bytes and become base64url keys in the JSON: fb ff 00 splits into the six-bit
  // values 62, 63, 60 and 0, which are written -, _, 8 and A.
  EXPECT_EQ(nlohmann::json::parse(ReadFile(path_))["finished_chunks"]["f"].begin().key(), "-_8A");
  s->AddFinishedFile("f");
  EXPECT_FALSE(s->IsChunkFinished("f", id));
  EXPECT_TRUE(s->IsFileFinished("f"));
  s->GetComposingProgress().download->AddTotal(3072);
  s->GetComposingProgress().download->AddProcessed(1536);
  EXPECT_EQ(s->String(),
            "[UPGRADE] COMPOSING source_manifest=m1, target_manifest=m2, "
            "progress=D: 50.00% (1.50 KB/3.00 KB) ");
  Result<std::string> out = s->Output();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("finished_"), std::string::npos);
  EXPECT_NE(out->find("\"disk_write_speed_bps\":"), std::string::npos);
  EXPECT_NE(out->find("\"network_recv_speed_bps\":"), std::string::npos);
  s->UpdateStatusToFailed(errors::PathErrorFromErrno("write", "/x/y", ENOSPC));
  EXPECT_EQ(s->GetErrorCode(), api_errors::kCodeDiskFull);
  ASSERT_TRUE(s->GetError().details);
  EXPECT_EQ(s->GetError().details->system_error_code, static_cast<std::uint32_t>(ENOSPC));
  EXPECT_NE(s->String().find("FAILED (write /x/y: "), std::string::npos);
  // Reaching NORMAL completes the upgrade: the target m2 becomes the current manifest and the
  // finished marks go.
  s->UpdateStatusToNormal();
  EXPECT_EQ(s->GetManifestID(), "m2");
  EXPECT_FALSE(s->IsFileFinished("f"));
  s->Close();
  s->UpdateStatusToPaused();  // no write after close
  EXPECT_EQ(nlohmann::json::parse(ReadFile(path_))["status"], "NORMAL");
}

TEST(AppStateCodes, ErrorCodeTable) {
  namespace d = downloader;
  // Where the errno alone does not decide, the failed operation does: EBADF gives the open code
  // after an open and the read code after a read. A full disk wins over the write it stopped, and
  // a wrapped error is matched through its causes.
  struct Case {
    const char* name;
    Error err;
    std::uint64_t code;
  } cases[] = {
      {"none", nullptr, api_errors::kCodeUnknown},
      {"missing file", errors::PathErrorFromErrno("open", "/nope", ENOENT),
       api_errors::kCodeFileNotFound},
      {"disk full write", errors::PathErrorFromErrno("write", "/f", ENOSPC),
       api_errors::kCodeDiskFull},
      {"request failed over a full disk",
       errors::Wrap(errors::WithCause("request failed: x", d::ErrRequestFailed),
                    "failed to download /chunk/x"),
       api_errors::kCodeRequestFailed},
      {"errno 112 is not a full disk", errors::FromErrno(112), api_errors::kCodeUnknown},
      {"read-only", errors::FromErrno(EROFS), api_errors::kCodePermissionDenied},
      {"permission", errors::PathErrorFromErrno("open", "/f", EPERM),
       api_errors::kCodePermissionDenied},
      {"read", errors::PathErrorFromErrno("read", "/f", EBADF), api_errors::kCodeFileReadFailed},
      {"mkdir", errors::PathErrorFromErrno("mkdir", "/f", EEXIST), api_errors::kCodeMkdirFailed},
      {"open other", errors::PathErrorFromErrno("open", "/f", EBADF),
       api_errors::kCodeFileOpenFailed},
      {"timeout", errors::Wrap(d::ErrDownloadTimeout, "x"), api_errors::kCodeDownloadTimeout},
      {"status", d::ErrHTTPStatus, api_errors::kCodeHTTPStatus},
      {"not found", d::ErrNotFound, api_errors::kCodeUnknown},
      {"apply", hdiff::ErrApplyPatch, kCodeApplyPatchFailed},
      {"binary", hdiff::ErrBinaryNotFound, kCodePatcherNotFound},
      {"input", hdiff::ErrFileNotExist, api_errors::kCodeFileNotFound},
      {"other", errors::New("something"), api_errors::kCodeUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(GetErrorCode(c.err), c.code) << c.name;
  EXPECT_EQ(kCodeApplyPatchFailed, 2u);  // saved states know the engine's codes by number
  EXPECT_EQ(kCodePatcherNotFound, 3u);
  // A request error whose cause is a full disk keeps the earlier row.
  Error both(std::make_shared<const errors::ErrorInfo>(
      "request failed: no space",
      std::vector<Error>{d::ErrRequestFailed, errors::FromErrno(ENOSPC)}));
  EXPECT_EQ(GetErrorCode(both), api_errors::kCodeRequestFailed);
}

TEST(AppStateFormat, SizesAndProgress) {
  EXPECT_EQ(FormatSize(1023), "1023 B");
  EXPECT_EQ(FormatSize(1024), "1.00 KB");
  EXPECT_EQ(FormatSize(1048576), "1.00 MB");
  // TB is the largest unit, so 2^50 bytes stay at 1024.00 TB.
  EXPECT_EQ(FormatSize(1ull << 50), "1024.00 TB");
  Progress p;
  p.AddTotal(3072);
  p.AddProcessed(1536);
  EXPECT_EQ(p.String(), "50.00% (1.50 KB/3.00 KB)");
}

// The child side of the kill test: saves as fast as it can until killed.
TEST(AppStateKill, Child) {
  // The loop below has no end, so an ordinary run of the binary must skip this test.
  const char* path = std::getenv("LUMORA_APP_STATE_CHILD");
  if (!path) GTEST_SKIP() << "child mode only";
  auto s = New(path);
  for (int i = 0;; ++i) {
    s->UpdateStatusToComposing("INSTALL", "m2");
    // Each round adds a new chunk id, spread over 50 files (rounds 0 and 50 both go to file-0), so
    // the saved text keeps growing and the kills hit saves of different sizes.
    s->AddFinishedChunk("file-" + std::to_string(i % 50), std::to_string(i));
    (void)s->Flush();
    if (i == 0) std::ofstream(std::string(path) + ".saving");  // tells the parent
  }
}

TEST_F(AppStateTest, KilledWhileSavingNeverLeavesAnUnreadableFile) {
  {
    // Leaves a first complete file with m1. The children set only the target, so m1 must still be
    // there after every kill.
    auto s = New(path_);
    s->InitStatusToNormal("m1");
  }
  std::mt19937 rng(42);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=AppStateKill.Child";
  std::string env_var = "LUMORA_APP_STATE_CHILD=" + path_;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(env_var.data());
  env.push_back(nullptr);
  for (int i = 0; i < 200; ++i) {
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Sends the child's stdout away, or 200 test banners would mix with the parent's output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const std::string saving = path_ + ".saving";
    // A marker left by the previous child would end the wait before this one has started saving.
    fs::remove(saving);
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Kill at a random moment once the child is saving in its loop.
    for (int w = 0; w < 3000 && !fs::exists(saving); ++w) {
      // At most 3000 waits of 5 ms, about 15 seconds; after that the kill goes ahead without the
      // marker.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Returns once the child is dead and reaped, so it cannot write the file while it is read
    // below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string text = ReadFile(path_);
    // With false as the third argument a parse failure gives a discarded value instead of an
    // exception, and the assertion can print the text.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "iteration " << i << ": " << text;
    ASSERT_EQ(j.value("manifest_id", ""), "m1") << "iteration " << i;
  }
  // Loading removes the temporary files of interrupted saves.
  auto s = New(path_);
  EXPECT_EQ(s->GetStatus(), "PAUSED");
  fs::remove(path_ + ".saving");
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
    EXPECT_EQ(e.path().filename().string().rfind(".state-", 0), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace lumora::composer::app_state
