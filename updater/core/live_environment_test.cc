/*
 * Runs the updater's process runner, live environment, elevation shell and script builder against
 * real files, child processes and signed bundles under a temporary folder. The environment tests
 * build a bundle, call one operation, and read the outcome back from the bundle's version file,
 * the entries of its folder and the recorded log. One fixture gives a test its own folder and log,
 * and a second one derived from it adds a fake elevation program whose answer is set through a
 * mode file. Failures are injected through the move and removal functions in the options, or by
 * pointing a tool path elsewhere. Checks that need a second user or a mounted volume require root.
 */
#include "updater/core/live_environment.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "platform/bundle/bundle.h"
#include "platform/execx/app_bundle.h"
#include "testing/codesign_signer/codesign_signer.h"
#include "testing/subprocess/subprocess.h"
#include "updater/core/errors.h"
#include "updater/core/paths.h"
#include "updater/core/testing/fixture.h"

namespace lumora::updater {
namespace {

namespace fs = std::filesystem;
namespace signer = codesign_signer;
using testing::MakeClientBundle;
using testing::ReadText;
using testing::RecordingLogger;
using testing::TempDir;
using testing::WriteText;
using namespace std::chrono_literals;

// Returns names in sorted order, because directory iteration has no defined order and the tests
// compare whole lists. Names with a leading dot are included, which is how leftover backups and
// copies show up. The folder has to exist: the iterator throws otherwise.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Follows symbolic links, so a linked folder yields its target's bits. The mask keeps the
// permission, set-id and sticky bits and drops the file type. A path that cannot be read gives 0,
// which then fails a comparison with an expected mode such as 0750.
unsigned Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The verifier and the opener are the built programs; everything else lies in the test's own
// folder. Only the script folder is created here, so a test that verifies signatures writes
// anchor.pem itself, and one that elevates has to provide a program at the elevate path.
UpdaterTools TestTools(const std::string& dir) {
  UpdaterTools tools;
  tools.codesign = LUMORA_CODESIGN;
  tools.signing_anchor = dir + "/anchor.pem";
  tools.open = LUMORA_OPEN;
  tools.elevate = dir + "/elevate";
  tools.script_dir = dir + "/scripts";
  fs::create_directories(tools.script_dir);
  return tools;
}

// ---- The process runner ---------------------------------------------------

TEST(ProcessRunnerTest, OutputsStatusAndStartFailure) {
  ProcessRunner runner;
  // With `sh -c` the argument after the script becomes `$0`, so "x y" is not run as anything. A
  // nonzero exit is still a successful run with a result. The combined text is trimmed after
  // joining: " out \n" and "err\n\n" with a newline between give "out \n\nerr", whose inner space
  // and blank line survive.
  Result<ProcessResult> r =
      runner.Run("/bin/sh", {"-c", "printf ' out \\n'; printf 'err\\n\\n' >&2; exit 3", "x y"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->termination_status, 3);
  EXPECT_EQ(r->standard_output, " out \n");
  EXPECT_EQ(r->standard_error, "err\n\n");
  EXPECT_EQ(r->CombinedOutputText(), "out \n\nerr");
  EXPECT_EQ(r->RequireSuccess("launch app").message(), "launch app failed with exit status 3: err");

  // Both pipes are drained while the child runs, and everything written is
  // kept: far more than a pipe holds.
  r = runner.Run("/bin/sh", {"-c", "head -c 6000000 /dev/zero; head -c 5000000 /dev/zero >&2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->termination_status, 0);
  EXPECT_EQ(r->standard_output.size(), 6000000u);
  EXPECT_EQ(r->standard_error.size(), 5000000u);
  // An `Error` tests true when it holds a failure, so `EXPECT_FALSE` on one means success, here
  // and in the tests below.
  EXPECT_FALSE(r->RequireSuccess("x"));

  // Arguments reach the program one by one, unchanged.
  r = runner.Run("/bin/printf", {"%s|", "a b", "$HOME", "'"});
  // printf repeats its format for each argument, so the three bars show three separate arguments:
  // the space did not split the first, and no shell expanded the second.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->standard_output, "a b|$HOME|'|");

  // A program that cannot be started is the error side of the result, unlike a program that ran
  // and exited with a nonzero status.
  Result<ProcessResult> missing = runner.Run("/nonexistent/tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/tool: No such file or directory");
}

// A child that leaves a sleeping descendant holding its standard output (and
// error): the run returns the child's own status and what the child wrote,
// while that descendant still sleeps.
TEST(ProcessRunnerTest, ADescendantHoldingTheOutputDoesNotHoldTheRun) {
  TempDir dir;
  const std::string pid_file = dir.path() + "/descendant.pid";
  ProcessRunner runner;
  // The run goes to another thread so that the wait for it can be bounded. A future from
  // `std::async` blocks in its destructor until the task ends, which is why the descendant has to
  // be killed before this test returns.
  auto run = std::async(std::launch::async, [&] {
    // The shell gets the path of the pid file as `$0`, so it needs no quoting inside the script
    // text. The pid is written before "done" is printed and before the shell exits with 3.
    return runner.Run("/bin/sh",
                      {"-c", "sleep 3600 & echo $! > \"$0\"; echo done; exit 3", pid_file});
  });
  // Without the bound the run ends only with the descendant: end it here so
  // that a failing run cannot stay for an hour.
  const bool returned = run.wait_for(120s) == std::future_status::ready;
  const pid_t descendant = static_cast<pid_t>(std::atoi(ReadText(pid_file).c_str()));
  // An empty pid file converts to 0, and `kill(0, SIGKILL)` would hit the test's whole process
  // group, so nothing is signalled before this check.
  ASSERT_GT(descendant, 0);
  // Signal 0 sends nothing and just reports whether the process can be signalled. It has to come
  // before the SIGKILL, or it would say nothing about the time at which the run returned.
  const bool still_sleeping = kill(descendant, 0) == 0;
  kill(descendant, SIGKILL);
  EXPECT_TRUE(returned);
  Result<ProcessResult> r = run.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(still_sleeping);
  EXPECT_EQ(r->termination_status, 3);
  EXPECT_EQ(r->standard_output, "done\n");
}

// Pins which stream each message takes its text from. The failure message uses the trimmed
// standard error alone and leaves out the colon when that is empty; the combined text joins both
// streams and drops an empty one.
TEST(ProcessRunnerTest, MessagesOfFailedCommands) {
  struct Row {
    ProcessResult result;
    std::string require;   // RequireSuccess("launch app")
    std::string combined;  // CombinedOutputText()
  };
  // A stream that is not valid UTF-8 counts as empty as a whole, not just in its bad bytes:
  // "\xff\xfe bad" loses "bad" too, and in the row with "\xc3(" just "err" is left of the two
  // streams.
  const Row rows[] = {
      {{1, "", ""}, "launch app failed with exit status 1", ""},
      {{1, "", "\xff\xfe bad"}, "launch app failed with exit status 1", ""},
      {{2, "only out\n", ""}, "launch app failed with exit status 2", "only out"},
      {{1, "", "  only err \n"}, "launch app failed with exit status 1: only err", "only err"},
      {{1, "\xc3(", "err"}, "launch app failed with exit status 1: err", "err"},
      {{-1, "a", "b"}, "launch app failed with exit status -1: b", "a\nb"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.result.RequireSuccess("launch app").message(), row.require);
    EXPECT_EQ(row.result.CombinedOutputText(), row.combined);
  }
  // The lossy decoder keeps what it can, unlike the messages above. The byte ff becomes one
  // replacement character, c3 before "(" becomes one while the bracket stays, the cut-off pair e2
  // 82 becomes a single one, and the complete four-byte character passes unchanged.
  EXPECT_EQ(text::DecodeUtf8Lossy("ok\xff\xc3(\xe2\x82 \xf0\x9f\x98\x80"),
            "ok\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD \xf0\x9f\x98\x80");
}

// ---- Files: existence, writability, removal, replacement ---------------------

class LiveFilesTest : public ::testing::Test {
 protected:
  // Overwrites whatever `tools` the caller set, so tests that change a tool path construct the
  // environment themselves. Move, removal and other options pass through.
  LiveUpdaterEnvironment Env(LiveEnvironmentOptions options = {}) {
    options.tools = TestTools(dir_.path());
    return LiveUpdaterEnvironment(log_, std::move(options));
  }
  std::string Path(const std::string& rel) const { return dir_.path() + "/" + rel; }

  // The test framework builds a new fixture object for each test, so neither the files nor the log
  // lines of one test reach another. Within a test the log keeps growing across all environments
  // made by `Env`.
  TempDir dir_;
  RecordingLogger log_;
};

// With no old bundle and no parent folder there is nothing to back up: the call creates "a/b" and
// moves the staged bundle in. The single entry afterwards shows that no temporary sibling stays.
TEST_F(LiveFilesTest, ReplaceIntoMissingFolders) {
  ASSERT_FALSE(MakeClientBundle(Path("stage/Lumora.app"), "com.lumora.launcher", "2.0"));
  auto env = Env();
  const std::string dest = Path("a/b/Lumora.app");
  ASSERT_FALSE(env.ReplaceApp(Path("stage/Lumora.app"), dest));
  EXPECT_EQ(ReadText(dest + "/Contents/Resources/version"), "2.0");
  EXPECT_FALSE(env.FileExists(Path("stage/Lumora.app")));
  EXPECT_EQ(Entries(Path("a/b")), std::vector<std::string>{"Lumora.app"});
  EXPECT_TRUE(log_.Has("INFO Replacing destination app " + dest + " with staging app " +
                       Path("stage/Lumora.app")));
}

TEST_F(LiveFilesTest, ReplaceLeavesNoBackup) {
  ASSERT_FALSE(MakeClientBundle(Path("stage/Lumora.app"), "com.lumora.launcher", "2.0"));
  ASSERT_FALSE(MakeClientBundle(Path("Applications/Lumora.app"), "com.lumora.launcher", "1.0"));
  // A neighbour that the swap must leave alone; it has to reappear in the folder's entries below.
  WriteText(Path("Applications/Other.app/x"), "x");
  auto env = Env();
  ASSERT_FALSE(env.ReplaceApp(Path("stage/Lumora.app"), Path("Applications/Lumora.app")));
  EXPECT_EQ(ReadText(Path("Applications/Lumora.app/Contents/Resources/version")), "2.0");
  EXPECT_EQ(Entries(Path("Applications")), (std::vector<std::string>{"Lumora.app", "Other.app"}));
  EXPECT_FALSE(env.FileExists(Path("stage/Lumora.app")));
}

// Fails chosen moves of the swap by their position in the sequence and checks where both bundles
// end up. The order of the moves is therefore part of what this test fixes: adding a move to
// `ReplaceApp` shifts the numbers in the table.
TEST_F(LiveFilesTest, FailedMovesRollBack) {
  const std::string staged = Path("stage/Lumora.app"), dest = Path("Applications/Lumora.app");
  struct Row {
    const char* name;
    std::vector<int> failing_calls;  // 1: dest -> backup, 2: staged -> dest, 3: backup -> dest
    std::string error;
    std::string dest_version;  // after the call
    bool staged_left;
  };
  const std::string move_fail = "move failed (injected)";
  const Row rows[] = {
      {"backup move fails", {1}, move_fail, "1.0", true},
      {"staged move fails", {2}, move_fail, "1.0", true},
      {"rollback fails too",
       {2, 3},
       "Replacing Lumora.app failed (" + move_fail + "); rollback also failed (" + move_fail + ")",
       "",
       true},
  };
  for (const Row& row : rows) {
    // Both folders are rebuilt for each row, since a row can leave the destination missing or the
    // old bundle under its backup name.
    fs::remove_all(Path("stage"));
    fs::remove_all(Path("Applications"));
    ASSERT_FALSE(MakeClientBundle(staged, "com.lumora.launcher", "2.0"));
    ASSERT_FALSE(MakeClientBundle(dest, "com.lumora.launcher", "1.0"));
    int call = 0;
    LiveEnvironmentOptions options;
    // Counts moves from 1 and does the real move unless the number is listed. With {2}, call 1
    // sets the old bundle aside, call 2 fails and call 3 brings version 1.0 back. With {2, 3} that
    // last step fails as well, so the destination stays missing and its version reads as "". The
    // lambda refers to `row` and `call`, which outlive the environment in this loop body.
    options.move_item = [&](const std::string& from, const std::string& to) -> Error {
      ++call;
      for (int f : row.failing_calls) {
        if (f == call) return errors::New(move_fail);
      }
      return LiveUpdaterEnvironment::MoveItemOnDisk(from, to);
    };
    auto env = Env(std::move(options));
    Error err = env.ReplaceApp(staged, dest);
    ASSERT_TRUE(err) << row.name;
    EXPECT_EQ(err.message(), row.error) << row.name;
    // Two listed failures mean that the rollback failed too. That case has a type of its own, so a
    // caller can tell that the destination is gone; a single failed move is returned with its own
    // message unchanged.
    if (row.failing_calls.size() == 2) {
      const auto* e = errors::As<LiveUpdaterEnvironmentError>(err);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->error_case(), LiveUpdaterEnvironmentError::Case::kReplaceRollbackFailed);
    }
    EXPECT_EQ(ReadText(dest + "/Contents/Resources/version"), row.dest_version) << row.name;
    EXPECT_EQ(env.FileExists(staged), row.staged_left) << row.name;
  }
}

TEST_F(LiveFilesTest, BackupThatCannotBeRemovedKeepsTheNewApp) {
  const std::string staged = Path("stage/Lumora.app"), dest = Path("Applications/Lumora.app");
  ASSERT_FALSE(MakeClientBundle(staged, "com.lumora.launcher", "2.0"));
  ASSERT_FALSE(MakeClientBundle(dest, "com.lumora.launcher", "1.0"));
  LiveEnvironmentOptions options;
  // Removes part of the tree, then fails, as a removal stopped by an
  // unremovable file does.
  options.remove_tree = [](const std::string& path) -> Error {
    // Leaves the rest of the tree standing, so the backup folder remains while its version file is
    // already gone. Putting such a backup back would install a broken bundle, hence the new one
    // has to stay.
    fs::remove(path + "/Contents/Resources/version");
    return errors::New("remove " + path + ": Operation not permitted");
  };
  auto env = Env(std::move(options));
  ASSERT_FALSE(env.ReplaceApp(staged, dest));
  EXPECT_EQ(ReadText(dest + "/Contents/Resources/version"), "2.0");
  std::vector<std::string> left = Entries(Path("Applications"));
  // Stops the test before `left[0]` is read when the folder holds something else. The backup comes
  // first because "." sorts before "L".
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].starts_with(".Lumora.backup.") && left[0].ends_with(".app")) << left[0];
  EXPECT_TRUE(log_.Contains("failed (remove " + Path("Applications/" + left[0]) +
                            ": Operation not permitted); keeping the new app at " + dest));
}

// A staged bundle on another volume (a tmpfs) is copied into a sibling of
// the destination first and swapped in by renames; nothing is left beside.
TEST_F(LiveFilesTest, ReplaceFromAnotherVolume) {
  const char* ci = std::getenv("CI");
  // Without root the test is skipped on a developer's machine but fails where `CI` is "true", so
  // that a build setup that lost its root rights does not quietly drop this coverage.
  if (geteuid() != 0) {
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "needs root to mount a tmpfs";
    GTEST_SKIP() << "needs root to mount a tmpfs";
  }
  fs::create_directories(Path("volume"));
  ASSERT_EQ(
      std::system(("mount -t tmpfs -o size=64m lumora-test '" + Path("volume") + "'").c_str()), 0);
  // Unmounts on every way out of the test, a failed assertion included. As a local it is destroyed
  // before the fixture removes the temporary folder, so the mount is detached by then; `-l`
  // detaches it even while something still uses it.
  struct Unmount {
    std::string p;
    ~Unmount() { (void)std::system(("umount -l '" + p + "'").c_str()); }
  } unmount{Path("volume")};
  const std::string staged = Path("volume/stage/Lumora.app"),
                    dest = Path("Applications/Lumora.app");
  ASSERT_FALSE(MakeClientBundle(staged, "com.lumora.launcher", "2.0"));
  // Three entries that are not plain files with plain modes. The relative link has to arrive as a
  // link with the same target text, the pipe is left out of the copy, and the folder without write
  // permission has to arrive as 0555 with its content inside. The moves on one volume never face
  // this, as a rename carries the tree as it is.
  fs::create_symlink("Resources/version", staged + "/Contents/link");
  ASSERT_EQ(mkfifo((staged + "/Contents/pipe").c_str(), 0600), 0);
  fs::permissions(staged + "/Contents/Resources", fs::perms(0555));
  ASSERT_FALSE(MakeClientBundle(dest, "com.lumora.launcher", "1.0"));
  auto env = Env();
  ASSERT_FALSE(env.ReplaceApp(staged, dest));
  EXPECT_EQ(ReadText(dest + "/Contents/Resources/version"), "2.0");
  EXPECT_EQ(fs::read_symlink(dest + "/Contents/link"), "Resources/version");
  EXPECT_EQ(Mode(dest + "/Contents/Resources"), 0555u);
  // `symlink_status` looks at the entry itself, so a dangling link in the pipe's place would also
  // count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/Contents/pipe")));
  EXPECT_EQ(Entries(Path("Applications")), std::vector<std::string>{"Lumora.app"});
  EXPECT_FALSE(env.FileExists(staged));
  EXPECT_TRUE(log_.Contains("INFO Copying staging app to " + Path("Applications/.Lumora.tmp.")));
}

// What a replacement stopped at some moment leaves, and what the next
// start's recovery makes of it: the destination whole (old or new) and
// nothing beside it, or, when nothing whole is there to restore, everything
// kept as it is.
TEST_F(LiveFilesTest, RecoveryOfAnInterruptedReplacement) {
  const signer::KeyPair ca = signer::MakeCA("Lumora Test Root");
  WriteText(Path("anchor.pem"), ca.cert_pem);
  const auto identity = signer::MakeIdentity(ca, "dev", {.team = "LMR7Q2K9TD"});
  const std::string parent = Path("Applications"), dest = parent + "/Lumora.app";
  // The identifiers are fixed so that the leftovers can be named in the expected lists. The names
  // follow the same patterns that `ReplaceApp` uses, which is what lets the recovery find them.
  const std::string backup = parent + "/.Lumora.backup.0F0F0F0F-AAAA-BBBB-CCCC-000000000001.app";
  const std::string older = parent + "/.Lumora.backup.0F0F0F0F-AAAA-BBBB-CCCC-000000000000.app";
  const std::string tmp = parent + "/.Lumora.tmp.0F0F0F0F-AAAA-BBBB-CCCC-000000000002.app";
  // A fatal assertion inside a lambda returns from the lambda alone, so after a failed signing the
  // row still runs and its later checks may fail as well.
  auto signed_bundle = [&](const std::string& path, const std::string& version) {
    ASSERT_FALSE(MakeClientBundle(path, "com.lumora.launcher", version));
    ASSERT_FALSE(signer::SignBundle(path, identity));
  };
  // `make` is a function rather than ready files because each row builds its leftovers in a folder
  // that was just emptied.
  struct Row {
    const char* name;
    std::function<void()> make;
    std::string dest_version;       // "" when it stays missing
    std::vector<std::string> left;  // entries of the folder after
  };
  const Row rows[] = {
      {"killed between the two renames",
       [&] { signed_bundle(backup, "1.0"); },
       "1.0",
       {"Lumora.app"}},
      {"killed before the backup's removal",
       [&] {
         // The destination verifies, so it wins and the backup is just a leftover to remove. The
         // state of that backup does not matter here, which is why it can be part-way deleted.
         signed_bundle(dest, "2.0");
         signed_bundle(backup, "1.0");
         fs::remove(backup + "/Contents/Resources/version");  // part-way removed
       },
       "2.0",
       {"Lumora.app"}},
      {"a mixed destination (the old copy in place)",
       [&] {
         signed_bundle(dest, "2.0");
         // Changing a sealed file after signing breaks the signature, which stands for a bundle
         // mixed from two versions. The recovery then has to look for a backup that does verify.
         WriteText(dest + "/Contents/Resources/version", "1.0-and-2.0");
         signed_bundle(older, "0.9");
         // Both backups are whole, so the signature alone cannot choose between them. The expected
         // result is 1.0, the later one, and not 0.9; without the pause the two change times could
         // fall together.
         std::this_thread::sleep_for(20ms);  // the newer backup has the later change time
         signed_bundle(backup, "1.0");
       },
       "1.0",
       {"Lumora.app"}},
      {"killed during the copy into the sibling",
       [&] {
         signed_bundle(dest, "1.0");
         // An unfinished copy holds nothing worth restoring: the destination still verifies and
         // stays at 1.0, and the copy is removed.
         WriteText(tmp + "/Contents/Resources/half", "x");
       },
       "1.0",
       {"Lumora.app"}},
      {"only a damaged backup and no destination",
       [&] {
         signed_bundle(backup, "1.0");
         // Breaks the backup's signature as well. It is still put back, since the destination is
         // missing and a damaged bundle is all that is left; compare the last row, where a
         // destination exists.
         WriteText(backup + "/Contents/Resources/version", "damaged");
       },
       "damaged",
       {"Lumora.app"}},
      {"a mixed destination and no whole backup",
       [&] {
         signed_bundle(dest, "2.0");
         // Neither bundle verifies and the destination is present, so there is no ground to prefer
         // one of them. Both stay, and the backup remains available to a later attempt.
         WriteText(dest + "/Contents/Resources/version", "mixed");
         signed_bundle(backup, "1.0");
         WriteText(backup + "/Contents/Resources/version", "damaged");
       },
       "mixed",
       {".Lumora.backup.0F0F0F0F-AAAA-BBBB-CCCC-000000000001.app", "Lumora.app"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(parent);
    fs::create_directories(parent);
    WriteText(parent + "/Other.app/x", "kept");
    row.make();
    auto env = Env();
    env.RecoverInterruptedReplacement(dest, "LMR7Q2K9TD");
    EXPECT_EQ(ReadText(dest + "/Contents/Resources/version"), row.dest_version);
    std::vector<std::string> left = row.left;
    // The neighbour is expected in each row, so it is added here and not in the table; sorting
    // again matches the order of `Entries`.
    left.push_back("Other.app");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(Entries(parent), left);
    EXPECT_EQ(ReadText(parent + "/Other.app/x"), "kept");
  }
  // Nothing left behind: nothing is looked at, not even the signature.
  fs::remove_all(parent);
  ASSERT_FALSE(MakeClientBundle(dest, "com.lumora.launcher", "unsigned"));
  // Uses a fresh logger because the shared one already holds the lines of the rows above. The
  // bundle is unsigned, so a signature check would fail and be logged; an empty log shows that the
  // recovery returned before any work.
  RecordingLogger quiet;
  LiveEnvironmentOptions options;
  options.tools = TestTools(dir_.path());
  LiveUpdaterEnvironment env(quiet, std::move(options));
  env.RecoverInterruptedReplacement(dest, "LMR7Q2K9TD");
  EXPECT_TRUE(quiet.Lines().empty());
}

TEST_F(LiveFilesTest, RemoveExistsAndIdentifiers) {
  auto env = Env();
  // Removing what is not there is a success, so callers need no existence check first. The request
  // is logged all the same.
  EXPECT_FALSE(env.RemoveItem(Path("missing")));
  EXPECT_TRUE(log_.Has("INFO Removing path " + Path("missing")));
  WriteText(Path("tree/a/b/c"), "c");
  // The removal must delete this link and not walk through it into the real folder behind it,
  // which the last check of this group looks for.
  fs::create_symlink("/etc", Path("tree/link"));
  EXPECT_TRUE(env.FileExists(Path("tree/a/b/c")));
  ASSERT_FALSE(env.RemoveItem(Path("tree")));
  EXPECT_FALSE(env.FileExists(Path("tree")));
  EXPECT_TRUE(fs::exists("/etc/hostname") || fs::exists("/etc/passwd"));

  ASSERT_FALSE(MakeClientBundle(Path("Lumora.app"), "com.lumora.launcher", "1"));
  EXPECT_EQ(env.BundleIdentifier(Path("Lumora.app")), "com.lumora.launcher");
  fs::create_directories(Path("plain"));
  // Two different answers: an existing folder without a bundle's property list gives an empty
  // identifier, while a path with nothing there gives no value at all.
  EXPECT_EQ(env.BundleIdentifier(Path("plain")), "");
  EXPECT_EQ(env.BundleIdentifier(Path("nothing")), std::nullopt);
}

TEST_F(LiveFilesTest, IsWritableTestsTheNearestExistingFolder) {
  auto env = Env();
  EXPECT_EQ(env.IsWritable("/"), access("/", W_OK) == 0);
  // Neither "missing" nor "deeper" exists, so the test climbs to the temporary folder, which the
  // user running the test can write.
  EXPECT_TRUE(env.IsWritable(Path("missing/deeper/Lumora.app")));
  // As root everything is writable: the real test runs as nobody.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as nobody";
  // The other user has to be able to pass through the temporary folder to reach the paths below.
  // It stays owned by root and closed for writing, which the last row relies on.
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::create_directories(Path("root-owned"));
  fs::permissions(Path("root-owned"), fs::perms(0755));
  fs::create_directories(Path("open"));
  fs::permissions(Path("open"), fs::perms(0777));
  struct Row {
    std::string path;
    std::string answer;
  };
  // The search starts at the folder above the path, not at the path. For "open/missing/Lumora.app"
  // it skips "missing", finds "open" with mode 0777 and answers writable; for "open" itself it
  // tests the temporary folder and answers not writable, although "open" could be written into.
  const Row rows[] = {
      {Path("root-owned/Lumora.app"), "not writable"},
      {Path("root-owned/missing/deeper/Lumora.app"), "not writable"},
      {Path("open/Lumora.app"), "writable"},
      {Path("open/missing/Lumora.app"), "writable"},
      {Path("open"), "not writable"},  // the folder above "open" is root's
  };
  for (const Row& row : rows) {
    // The probe is a separate program, since `access` judges by the real user and the test process
    // has to stay root. Clearing the supplementary groups keeps root's group memberships from
    // granting access.
    subprocess::Child probe =
        subprocess::Child::Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups", LUMORA_WRITABLE_PROBE, row.path},
                                 {}, dir_.path(), "probe");
    ASSERT_TRUE(probe.Started());
    ASSERT_EQ(probe.Wait(60s), 0) << probe.Err();
    EXPECT_EQ(probe.Out(), row.answer + "\n") << row.path << " " << probe.Err();
  }
}

// ---- Signature verification through the verifier program ----------------------

TEST_F(LiveFilesTest, SignatureCases) {
  // One authority signs for all rows and is the configured anchor, so the verifier accepts each
  // certificate. What differs is the team in it, whether the bundle was signed or changed, and
  // whether the verifier exists.
  const signer::KeyPair ca = signer::MakeCA("Lumora Test Root");
  WriteText(Path("anchor.pem"), ca.cert_pem);
  const std::string bundle = Path("stage/Lumora.app");
  struct Row {
    const char* name;
    std::optional<std::string> team;  // of the signing certificate
    bool sign = true;
    bool change_after = false;
    bool unavailable = false;
    std::string message;  // "" for success; else a part of the description
  };
  // A passing verifier is not enough: the team in the signature must then equal the expected one
  // byte for byte, so "lmr7q2k9td" is refused, and so is a signature without a team. A verifier
  // that cannot be started is reported as unavailable, apart from a failed verification.
  const Row rows[] = {
      {"expected team", "LMR7Q2K9TD", true, false, false, ""},
      {"changed after signing", "LMR7Q2K9TD", true, true, false,
       "Lumora.app signature verification failed: " + bundle +
           ": a sealed resource is missing or invalid\nfile modified: Contents/Resources/version"},
      {"unsigned", std::nullopt, false, false, false,
       "Lumora.app signature verification failed: " + bundle +
           ": code object is not signed at all"},
      {"another team", "OTHER12345", true, false, false,
       "Lumora.app signature verification failed: team identifier OTHER12345 is not the expected "
       "LMR7Q2K9TD"},
      {"team differing in case", "lmr7q2k9td", true, false, false,
       "Lumora.app signature verification failed: team identifier lmr7q2k9td is not the expected "
       "LMR7Q2K9TD"},
      {"no team", std::nullopt, true, false, false,
       "Lumora.app signature verification failed: the signature records no team identifier"},
      {"no tool", "LMR7Q2K9TD", true, false, true,
       "Lumora.app signature verification is unavailable: fork/exec " + Path("no/codesign") +
           ": No such file or directory"},
  };
  for (const Row& row : rows) {
    fs::remove_all(Path("stage"));
    ASSERT_FALSE(MakeClientBundle(bundle, "com.lumora.launcher", "2.0"));
    if (row.sign) {
      ASSERT_FALSE(signer::SignBundle(bundle, signer::MakeIdentity(ca, "dev", {.team = row.team})));
    }
    // Comes after the signing on purpose: the seal then covers "2.0" while the file reads "2.1".
    if (row.change_after) WriteText(bundle + "/Contents/Resources/version", "2.1");
    LiveEnvironmentOptions options;
    options.tools = TestTools(dir_.path());
    if (row.unavailable) options.tools.codesign = Path("no/codesign");
    LiveUpdaterEnvironment env(log_, std::move(options));
    Error err = env.VerifyAppSignature(bundle, "LMR7Q2K9TD");
    if (row.message.empty()) {
      EXPECT_FALSE(err) << row.name << ": " << err.message();
      continue;
    }
    ASSERT_TRUE(err) << row.name;
    EXPECT_EQ(err.message(), row.message) << row.name;
    const auto* e = errors::As<LiveUpdaterEnvironmentError>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->error_case(),
              row.unavailable ? LiveUpdaterEnvironmentError::Case::kSignatureVerificationUnavailable
                              : LiveUpdaterEnvironmentError::Case::kSignatureVerificationFailed)
        << row.name;
  }
  EXPECT_TRUE(log_.Has("INFO Verifying app signature at " + bundle));
}

// ---- Launch through the opener ----------------------------------------------

TEST_F(LiveFilesTest, LaunchThroughTheOpener) {
  // The process number makes the identifier unique to this run, so that neither the cleanup nor
  // the termination can match a client started by another run on the same machine.
  const std::string id = "com.lumora.test.opened." + std::to_string(getpid());
  const std::string bundle = Path("Applications/Lumora.app");
  ASSERT_FALSE(MakeClientBundle(bundle, id, "2.0", LUMORA_CLIENT_STUB));
  // Ends the started client on every way out, also when an assertion returns early. It is created
  // before the launch so that no moment is left uncovered.
  struct Cleanup {
    std::string dir, id;
    ~Cleanup() { testing::KillClientsUnder(dir, id); }
  } cleanup{dir_.path(), id};
  auto env = Env();
  ASSERT_FALSE(env.LaunchApp(bundle));
  EXPECT_TRUE(log_.Has("INFO Opening app " + bundle));
  ASSERT_TRUE(subprocess::WaitUntil([&] { return fs::exists(bundle + ".started"); }, 60s));
  const int pid = std::stoi(ReadText(bundle + ".started"));
  EXPECT_FALSE(platform::execx::TerminateAppBundle(pid, bundle, id, true));
  // The process disappears some time after it was told to end, so its state is polled. A query
  // that gives no value counts as ended.
  EXPECT_TRUE(subprocess::WaitUntil(
      [&] { return platform::execx::AppBundleIsTerminated(pid, bundle, id).value_or(true); }, 60s));

  // A bundle the opener cannot start.
  fs::create_directories(Path("Broken.app/Contents"));
  // The folder exists but has no property list, so the opener itself runs and exits with 1. Its
  // printed reason becomes the part after the colon.
  Error err = env.LaunchApp(Path("Broken.app"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "launch app failed with exit status 1: open " + Path("Broken.app") +
                               "/Contents/Info.plist: No such file or directory");
  // No opener at all: the runner's start failure, unchanged.
  LiveEnvironmentOptions options;
  options.tools = TestTools(dir_.path());
  options.tools.open = Path("no/open");
  LiveUpdaterEnvironment no_open(log_, std::move(options));
  EXPECT_EQ(no_open.LaunchApp(bundle).message(),
            "fork/exec " + Path("no/open") + ": No such file or directory");
}

// ---- Privileged replacement through the elevation program --------------------

class PrivilegedTest : public LiveFilesTest {
 protected:
  // `TestTools` points the elevation path at this name, so the link decides what runs with it.
  // Tests remove the link or choose another program to get a different behaviour.
  void SetUp() override {
    fs::create_symlink(LUMORA_FAKE_ELEVATION, Path("elevate"));
    SetMode("run");
  }
  void SetMode(const std::string& mode) { WriteText(Path("elevate.mode"), mode); }
};

TEST_F(PrivilegedTest, ReplacesUnderAQuotedPath) {
  // Each name would break a script that pasted the path unquoted or in double quotes: a single
  // quote, command substitutions with other special characters, and a line break. The same text is
  // in both the staged and the destination path.
  for (const std::string folder :
       {"O'Brien", "a $(touch pwned) `touch pwned` \"q\" \\ ;", "new\nline"}) {
    const std::string parent = Path("Users/" + folder + "/Applications");
    const std::string dest = parent + "/Lumora.app";
    const std::string staged = Path("Users/" + folder + "/Stage/Lumora.app");
    ASSERT_FALSE(MakeClientBundle(staged, "com.lumora.launcher", "2.0"));
    ASSERT_FALSE(MakeClientBundle(dest, "com.lumora.launcher", "1.0"));
    // A mode unlike the usual 0755, so that a replacement that changes the folder's mode and does
    // not put it back shows up below.
    fs::permissions(parent, fs::perms(0750));
    auto env = Env();
    ASSERT_FALSE(env.ReplaceAppPrivileged(staged, dest)) << folder;
    EXPECT_EQ(ReadText(dest + "/Contents/Resources/version"), "2.0") << folder;
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(Entries(parent), std::vector<std::string>{"Lumora.app"}) << folder;
    EXPECT_EQ(Mode(parent), 0750u) << folder;
    EXPECT_TRUE(Entries(Path("scripts")).empty());
    // A substitution that got expanded would have run `touch pwned`, so these two checks look for
    // the file it would leave.
    EXPECT_FALSE(fs::exists(Path("pwned")));
    EXPECT_FALSE(fs::exists(dir_.path() + "/Users/pwned"));
  }
  EXPECT_TRUE(log_.Contains("INFO Requesting administrator privileges to replace "));
  // The elevation program got one script under the script folder.
  EXPECT_NE(ReadText(Path("elevate.calls")).find(Path("scripts/lumora_updater_replace_")),
            std::string::npos);
}

// A destination folder reached through a symbolic link gets its own
// permission bits back, not the link's (rwx for all on this platform).
TEST_F(PrivilegedTest, AFolderReachedThroughALinkKeepsItsMode) {
  const std::string real = Path("Volumes/Apps");
  const std::string parent = Path("Applications");
  const std::string staged = Path("Stage/Lumora.app");
  ASSERT_FALSE(MakeClientBundle(real + "/Lumora.app", "com.lumora.launcher", "1.0"));
  ASSERT_FALSE(MakeClientBundle(staged, "com.lumora.launcher", "2.0"));
  fs::create_directory_symlink(real, parent);
  fs::permissions(real, fs::perms(0750));
  auto env = Env();
  ASSERT_FALSE(env.ReplaceAppPrivileged(staged, parent + "/Lumora.app"));
  // Reads through the real folder and not through the link, so it also fails if the link itself
  // had been replaced by a new folder.
  EXPECT_EQ(ReadText(real + "/Lumora.app/Contents/Resources/version"), "2.0");
  EXPECT_EQ(Mode(real), 0750u);
}

// Three ways in which a privileged replacement ends without a new bundle: refused, not authorized,
// and a script that runs but finds no staged bundle. In each the old version, the folder's mode
// and an empty script folder have to be left behind.
TEST_F(PrivilegedTest, CancelFailAndMissingStagedApp) {
  const std::string parent = Path("Applications");
  const std::string dest = parent + "/Lumora.app";
  const std::string staged = Path("Stage/Lumora.app");
  struct Row {
    const char* mode;
    bool staged_present;
    std::string message;
  };
  const Row rows[] = {
      {"cancel", true, "已取消管理员授权"},
      {"fail", true,
       "Privileged shell failed: Error executing command as another user: Not authorized"},
      {"run", false, "mv staging to dest failed"},
  };
  for (const Row& row : rows) {
    fs::remove_all(parent);
    fs::remove_all(Path("Stage"));
    ASSERT_FALSE(MakeClientBundle(dest, "com.lumora.launcher", "1.0"));
    if (row.staged_present) {
      ASSERT_FALSE(MakeClientBundle(staged, "com.lumora.launcher", "2.0"));
    }
    fs::permissions(parent, fs::perms(0705));
    SetMode(row.mode);
    auto env = Env();
    Error err = env.ReplaceAppPrivileged(staged, dest);
    ASSERT_TRUE(err) << row.mode;
    // Here the script really runs, and its output starts with the message of `mv`, whose wording
    // can vary. So just the prefix and the script's own last line are compared, and not the
    // table's message as a whole.
    if (std::string(row.mode) == "run") {
      EXPECT_TRUE(err.message().starts_with("Privileged shell failed: ")) << err.message();
      EXPECT_TRUE(err.message().ends_with("\nmv staging to dest failed")) << err.message();
      const auto* e = errors::As<PrivilegedShellError>(err);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->error_case(), PrivilegedShellError::Case::kScriptFailed);
    } else {
      EXPECT_EQ(err.message(), row.message) << row.mode;
    }
    // A cancelled authorization is turned into an error of the environment, whereas a failed
    // script keeps the shell's own error type. Callers that treat a cancel differently depend on
    // this.
    if (std::string(row.mode) == "cancel") {
      const auto* e = errors::As<LiveUpdaterEnvironmentError>(err);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->error_case(), LiveUpdaterEnvironmentError::Case::kAuthorizationCanceled);
    }
    EXPECT_EQ(ReadText(dest + "/Contents/Resources/version"), "1.0") << row.mode;
    EXPECT_EQ(Entries(parent), std::vector<std::string>{"Lumora.app"}) << row.mode;
    EXPECT_EQ(Mode(parent), 0705u) << row.mode;
    EXPECT_TRUE(Entries(Path("scripts")).empty()) << row.mode;
  }

  // An elevation program that cannot be started.
  fs::remove(Path("elevate"));
  // The last row had no staged bundle, so one is made here: the missing elevation program is then
  // the one reason for the failure. The destination at version 1.0 is still the one from that row.
  ASSERT_FALSE(MakeClientBundle(staged, "com.lumora.launcher", "2.0"));
  auto env = Env();
  Error err = env.ReplaceAppPrivileged(staged, dest);
  EXPECT_EQ(err.message(), "AuthorizationExecuteWithPrivileges failed (-60008)");
  const auto* e = errors::As<PrivilegedShellError>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status(), -60008);
  EXPECT_TRUE(Entries(Path("scripts")).empty());
  EXPECT_EQ(ReadText(dest + "/Contents/Resources/version"), "1.0");
}

TEST_F(PrivilegedTest, BackupThatCannotBeRemovedFailsWithoutTheMarker) {
  // The script runs as nobody (bash reading it from standard input), so a
  // root-owned file inside the old bundle stops the backup's removal part-way.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the script as nobody";
  // The redirection is done by the outer shell while it is still root, so the script, which is
  // 0700 and root's, reaches the other user as an open standard input. That user could not open it
  // by name.
  WriteText(Path("as-nobody"),
            "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
            "/bin/bash -s < \"$1\"\n");
  fs::permissions(Path("as-nobody"), fs::perms(0755));
  fs::permissions(dir_.path(), fs::perms(0755));
  const std::string parent = Path("Applications");
  const std::string dest = parent + "/Lumora.app", staged = Path("Stage/Lumora.app");
  ASSERT_FALSE(MakeClientBundle(dest, "com.lumora.launcher", "1.0"));
  ASSERT_FALSE(MakeClientBundle(staged, "com.lumora.launcher", "2.0"));
  // "Locked" is missing from the list of paths handed over below, so it stays root's. Deleting
  // "keep" needs write access to that folder, and this is where the removal of the backup stops.
  WriteText(dest + "/Contents/Locked/keep", "root's");
  // Hands over the folders the script has to change. Deleting a file needs rights on its folder
  // and not on the file, so the version file can stay root's and still be removed.
  for (const std::string& p :
       {parent, dest, dest + "/Contents", dest + "/Contents/MacOS", dest + "/Contents/Resources",
        dest + "/Contents/Info.plist", Path("Stage"), staged}) {
    ASSERT_EQ(lchown(p.c_str(), 65534, 65534), 0) << p;
  }
  for (const auto& e : fs::recursive_directory_iterator(staged)) {
    ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
  }
  LiveEnvironmentOptions options;
  options.tools = TestTools(dir_.path());
  options.tools.elevate = Path("as-nobody");
  LiveUpdaterEnvironment env(log_, std::move(options));
  // The removal's failure ends the script: no marker, a failure reported,
  // nothing restored (the new bundle stays, the rest of the backup beside it).
  Error err = env.ReplaceAppPrivileged(staged, dest);
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match at the start alone, so this is a test for the
  // prefix.
  EXPECT_EQ(err.message().rfind("Privileged shell failed: ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("Permission denied"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("__LUMORA_UPDATER_OK__"), std::string::npos) << err.message();
  EXPECT_EQ(ReadText(dest + "/Contents/Resources/version"), "2.0");
  std::vector<std::string> left = Entries(parent);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].starts_with(".Lumora.backup."));
}

// Leftovers of an interrupted replacement in a folder the user cannot
// write: the unprivileged recovery (run as nobody) only logs them; the
// privileged replacement removes them, puts a backup back where the
// destination is missing, and copies a staged bundle from another volume
// through a sibling.
TEST_F(PrivilegedTest, LeftoversInAFolderTheUserCannotWrite) {
  const char* ci = std::getenv("CI");
  if (geteuid() != 0) {
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "needs root";
    GTEST_SKIP() << "needs root to run the recovery as nobody";
  }
  fs::permissions(dir_.path(), fs::perms(0755));
  const std::string parent = Path("Applications"), dest = parent + "/Lumora.app";
  const std::string backup = parent + "/.Lumora.backup.0F0F0F0F-AAAA-BBBB-CCCC-000000000001.app";
  const std::string tmp = parent + "/.Lumora.tmp.0F0F0F0F-AAAA-BBBB-CCCC-000000000002.app";
  fs::create_directories(Path("volume"));
  ASSERT_EQ(
      std::system(("mount -t tmpfs -o size=64m lumora-test '" + Path("volume") + "'").c_str()), 0);
  struct Unmount {
    std::string p;
    ~Unmount() { (void)std::system(("umount -l '" + p + "'").c_str()); }
  } unmount{Path("volume")};
  struct Row {
    const char* name;
    bool dest_present;
    std::string staged;  // "" for none
    std::string dest_version;
    bool succeeds;
  };
  // The destination starts at 1.5 and the backup holds 1.0, so the version shows which bundle
  // ended up in place. In the last row the replacement fails for want of a staged bundle, yet the
  // backup's 1.0 has to be back at the destination.
  const Row rows[] = {
      {"beside an installed app", true, Path("Stage/Lumora.app"), "2.0", true},
      {"from another volume", true, Path("volume/Stage/Lumora.app"), "2.0", true},
      {"no destination and no staged app", false, "", "1.0", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(parent);
    fs::remove_all(Path("Stage"));
    // Removes the folder inside the mount and not "volume" itself, which is the mount point and is
    // needed by the next rows.
    fs::remove_all(Path("volume/Stage"));
    if (row.dest_present) {
      ASSERT_FALSE(MakeClientBundle(dest, "com.lumora.launcher", "1.5"));
    }
    ASSERT_FALSE(MakeClientBundle(backup, "com.lumora.launcher", "1.0"));
    WriteText(tmp + "/Contents/half", "x");
    if (!row.staged.empty()) {
      ASSERT_FALSE(MakeClientBundle(row.staged, "com.lumora.launcher", "2.0"));
    }
    fs::permissions(parent, fs::perms(0755));
    // As nobody: nothing can be changed there, what is left is logged.
    subprocess::Child recover = subprocess::Child::Start(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         LUMORA_REPLACE_PROBE, "recover", dest, Path("anchor.pem")},
        {}, dir_.path(), "recover");
    ASSERT_TRUE(recover.Started());
    ASSERT_EQ(recover.Wait(60s), 0) << recover.Err();
    // The recovery still exits with 0 here: being unable to write is logged and not treated as a
    // failure. The two checks after it make sure that the leftovers really are there for the
    // privileged step to handle.
    EXPECT_NE(recover.Out().find("Cannot write " + parent), std::string::npos) << recover.Out();
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_TRUE(fs::exists(tmp));
    auto env = Env();
    Error err =
        env.ReplaceAppPrivileged(row.staged.empty() ? Path("Stage/Lumora.app") : row.staged, dest);
    EXPECT_EQ(!err, row.succeeds) << (err ? err.message() : "");
    EXPECT_EQ(ReadText(dest + "/Contents/Resources/version"), row.dest_version);
    // Holds for the failing row too, so the leftovers are cleared even when the replacement itself
    // does not succeed.
    EXPECT_EQ(Entries(parent), std::vector<std::string>{"Lumora.app"});
    EXPECT_EQ(Mode(parent), 0755u);
    if (!row.staged.empty()) {
      EXPECT_FALSE(fs::exists(row.staged));
    }
  }
}

// Calls the shell directly with small scripts to fix how an exit status and an output become a
// result. Success depends on the last line that is not blank being the marker, whatever the
// status. Without it, status 126 means cancelled, and anything else is a failure that carries the
// output.
TEST_F(PrivilegedTest, TheMarkerDecides) {
  ProcessRunner runner;
  ElevationPrivilegedShell shell(Path("elevate"), runner, log_);
  struct Row {
    const char* name;
    std::string body;
    std::string error;  // "" for success
  };
  // In the first row the last non-blank line is the marker, so "warn" before it and the blanks
  // after it do no harm. In the second it is "more", so the run fails although the marker was
  // printed and the status is 0.
  const Row rows[] = {
      {"marker then blank lines", "echo warn; echo __LUMORA_UPDATER_OK__; echo; echo '  '", ""},
      {"marker then a line", "echo __LUMORA_UPDATER_OK__; echo more",
       "Privileged shell failed: __LUMORA_UPDATER_OK__\nmore"},
      {"nothing", "true", "Privileged shell failed: no output"},
      // Output that is not valid UTF-8 reads as empty text: no marker.
      {"invalid UTF-8 before the marker", "printf 'caf\\351\\n__LUMORA_UPDATER_OK__\\n'",
       "Privileged shell failed: no output"},
      {"marker with status 126", "echo __LUMORA_UPDATER_OK__; exit 126", ""},
      {"126 without the marker", "echo partial; exit 126", "已取消管理员授权"},
      {"other status", "echo 'mv: cannot move'; exit 1",
       "Privileged shell failed: mv: cannot move"},
  };
  for (const Row& row : rows) {
    const std::string script = Path("scripts/s.sh");
    WriteText(script, "#!/bin/bash\n" + row.body + "\n");
    // The fake elevation program is handed the path of a script, and the same file is rewritten
    // for each row; the mode matches the 0700 that the environment gives its scripts.
    fs::permissions(script, fs::perms(0700));
    Error err = shell.RunScript(script, kPrivilegedPrompt);
    EXPECT_EQ(err ? err.message() : "", row.error) << row.name;
  }
}

// The file work and the privileged script name the same folder for one
// destination, however its separators are written.
TEST(UpdaterPathsTest, ParentOfIsOneRuleForTheFilesAndTheScript) {
  struct Case {
    const char* path;
    const char* parent;
  };
  // Trailing separators are dropped and repeated ones count as one, so "/a///b.app//" gives "/a".
  // A final "." is a component of its own, which makes "/a/b" the parent of "/a/b/.". The root is
  // its own parent, and a bare name falls back to the root.
  const Case cases[] = {
      {"/a/b.app", "/a"},     {"/b.app", "/"},    {"/a/b.app/", "/a"}, {"/a//b.app", "/a"},
      {"/a///b.app//", "/a"}, {"/a/b/.", "/a/b"}, {"/", "/"},          {"b.app", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParentOf(c.path), c.parent) << c.path;
    // The script is checked for absolute paths below the root; the relative name and "/" itself
    // are tested for `ParentOf` alone.
    if (c.path[0] != '/' || std::string_view(c.path) == "/") continue;
    EXPECT_NE(MakePrivilegedReplaceScript("/s", c.path, "X")
                  .find("BACKUP_PARENT=" + ShellQuote(c.parent) + "\n"),
              std::string::npos)
        << c.path;
  }
}

TEST(PrivilegedScriptTest, QuotingAndLayout) {
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // is added, and the quoting is opened again. Inside them `$` and backticks mean nothing to the
  // shell, so the second text just gets its quotes.
  EXPECT_EQ(ShellQuote("O'Brien"), "'O'\\''Brien'");
  EXPECT_EQ(ShellQuote("a $b `c`"), "'a $b `c`'");
  const std::string script =
      MakePrivilegedReplaceScript("/tmp/s/Lumora.app", "/Users/O'Brien/Lumora.app", "ABC");
  // The start of the script is compared exactly because the rest relies on it. `exec 2>&1` puts
  // the messages of failing commands into the one output that is reported, and `set -e` ends the
  // script at an unhandled failure.
  EXPECT_TRUE(script.starts_with(
      "#!/bin/bash\nexec 2>&1\nset -e\nDEST='/Users/O'\\''Brien/Lumora.app'\n"
      "STAGING='/tmp/s/Lumora.app'\nBACKUP_PARENT='/Users/O'\\''Brien'\nBACKUP_SUFFIX='ABC'\n\n"))
      << script;
  EXPECT_NE(script.find("BACKUP=\"$BACKUP_PARENT/.Lumora.backup.$BACKUP_SUFFIX.app\""),
            std::string::npos);
  // The marker has to be the very last command: with `set -e`, a step that fails before it keeps
  // it from being printed.
  EXPECT_TRUE(script.ends_with("echo \"__LUMORA_UPDATER_OK__\"\n"));
  // For a bundle directly under the root the parent must be "/" and not an empty string.
  EXPECT_NE(MakePrivilegedReplaceScript("/s", "/Lumora.app", "X").find("BACKUP_PARENT='/'\n"),
            std::string::npos);
}

}  // namespace
}  // namespace lumora::updater
