/*
 * Exercises the save records on disk through a Store rooted in a temporary tree: the current
 * baseline, the pending baseline, the file task and the snapshot files below task/. Tests either
 * go through the Store's own save and load calls or plant raw JSON to reach the decoder's error
 * paths. Results are checked as returned errors with their kind and text, as reloaded values, and
 * as bytes, modes and leftovers on disk. An Error converts to true when something failed, so
 * ASSERT_FALSE around a save means it worked, whereas ASSERT_TRUE on a load result means it holds
 * a value.
 */
#include "pcsave/pcsave/store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "pcsave/pcsave/paths.h"
#include "pcsave/pcsave/test_tree.h"

namespace lumora::pcsave {
namespace {

namespace fs = std::filesystem;

// A valid hash is exactly 64 lower-case hex characters; FilePathAndCleanup shows that 63, 65 or
// upper-case ones are refused.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kTaskID = "6f1c2c7e-3d1b-4c1e-9a55-0b6f1d2e3f40";

// Leaves HasFileOperations and TaskID at their defaults, so the value equals what LoadBaseline
// returns after a save. Tests that need a pending task set both fields themselves.
Baseline SampleBaseline() {
  Baseline b;
  b.Metadata = {{"slot1.sav", kHashA, 10, 1700000000, 1700000100},
                {"sub/slot2.sav", kHashB, 20, 1700000001, 0}};
  b.Revision = 7;
  b.Cfg.SubDir = "saves";
  b.Cfg.Pattern = "*.sav";
  b.Cfg.Recursive = true;
  b.Cfg.FileCntLimit = 100;
  b.Cfg.FileSizeLimit = 1 << 20;
  // 2^33 does not fit in 32 bits, so this also proves that the total limit is kept as a 64-bit
  // number. It must come back as 8589934592.
  b.Cfg.TotalSizeLimit = 1ull << 33;
  return b;
}

// No temporary file anywhere below `dir`.
bool NoTempFiles(const std::string& dir) {
  // The iterator throws when `dir` does not exist, so call this only for a directory that is
  // there.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (IsTempName(e.path().filename().string())) return false;
  }
  return true;
}

// gtest builds a new fixture object for each test, so no test sees records left by another one.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::New(tree_.path("userdata/42/1001"));
    ASSERT_TRUE(s) << s.error().message();
    // The optional is filled only after the check above passed. A fatal failure in SetUp makes
    // gtest skip the test body, so bodies may dereference store_ without testing it.
    store_.emplace(*s);
  }
  std::string At(const std::string& rel) const { return store_->dir() + "/" + rel; }
  // Goes around the Store's validation and atomic write, which lets a test plant content that the
  // Store would refuse to save. Parent directories are made first because task/ may not exist yet.
  void WriteRaw(const std::string& rel, const std::string& json) const {
    fs::create_directories(fs::path(At(rel)).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // next read sees the whole text.
    std::ofstream(At(rel), std::ios::binary | std::ios::trunc) << json;
  }

  test::TempTree tree_;
  std::optional<Store> store_;
};

// The task fields are set on purpose: the current baseline must be written without them, whatever
// the caller left in the struct.
TEST_F(StoreTest, SaveBaselineWritesOneCompactLine) {
  Baseline b = SampleBaseline();
  b.HasFileOperations = true;
  b.TaskID = kTaskID;
  ASSERT_FALSE(store_->SaveBaseline(b));

  const std::string text = test::ReadFile(At("local_baseline.json"));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // A colon followed by a space would come from indented output; none of the sample values
  // contains that pair.
  EXPECT_EQ(text.find(": "), std::string::npos);
  // ordered_json keeps the keys in file order. The plain json type sorts them, which would hide a
  // change in the order written.
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"metadata", "revision", "cfg", "has_file_operations"}));
  EXPECT_EQ(j["has_file_operations"], false);
  EXPECT_FALSE(j.contains("task_id"));
  EXPECT_EQ(j["metadata"][0].dump(),
            "{\"path\":\"slot1.sav\",\"hash\":\"" + kHashA +
                "\",\"size\":10,\"modified_at\":1700000000,\"uploaded_at\":1700000100}");
  // The limits appear as plain numbers: 1 << 20 is 1048576 and 1ull << 33 is 8589934592.
  EXPECT_EQ(j["cfg"].dump(),
            "{\"root\":0,\"sub_dir\":\"saves\",\"pattern\":\"*.sav\",\"recursive\":true,"
            "\"file_cnt_limit\":100,\"file_size_limit\":1048576,\"total_size_limit\":8589934592}");

  // The record is readable by its owner alone, and so is each directory from userdata down to the
  // store.
  EXPECT_EQ(test::Mode(At("local_baseline.json")), 0600u);
  EXPECT_EQ(test::Mode(store_->dir()), 0700u);
  EXPECT_EQ(test::Mode(tree_.path("userdata/42")), 0700u);
  EXPECT_EQ(test::Mode(tree_.path("userdata")), 0700u);
  EXPECT_TRUE(NoTempFiles(tree_.path()));

  auto back = store_->LoadBaseline();
  ASSERT_TRUE(back) << back.error().message();
  // Compared with a fresh sample and not with `b`, because the task fields of `b` do not survive
  // the save.
  Baseline want = SampleBaseline();
  EXPECT_EQ(*back, want);
}

TEST_F(StoreTest, EmptyManifestIsAnEmptyArrayAndNullIsMissing) {
  Baseline b = SampleBaseline();
  b.Metadata.clear();
  ASSERT_FALSE(store_->SaveBaseline(b));
  // The empty list has to be written as [] because the decoder treats null as a missing field, as
  // the second half of this test shows.
  EXPECT_NE(test::ReadFile(At("local_baseline.json")).find("\"metadata\":[]"), std::string::npos);
  auto back = store_->LoadBaseline();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->Metadata.empty());

  WriteRaw(
      "local_baseline.json",
      R"({"metadata":null,"revision":1,"cfg":{"root":0,"sub_dir":"","pattern":"*","recursive":false}})");
  auto bad = store_->LoadBaseline();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidRecord));
  EXPECT_EQ(bad.error().message(), "invalid save record: missing field metadata");
}

// An absent file is its own kind of failure, apart from a damaged one, so a caller can treat a
// first run as normal and still stop on a corrupt record.
TEST_F(StoreTest, MissingFilesAreNotFound) {
  auto b = store_->LoadBaseline();
  ASSERT_FALSE(b);
  EXPECT_TRUE(IsNotFound(b.error()));
  EXPECT_FALSE(errors::Is(b.error(), ErrInvalidRecord));
  EXPECT_TRUE(IsNotFound(store_->LoadPending().error()));
  EXPECT_TRUE(IsNotFound(store_->LoadFileTask().error()));
  auto exists = store_->PendingExists();
  // Two levels: the Result says whether the look-up worked, the bool inside says whether the file
  // is there. An absent file is a successful answer of false.
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  // Wrapping hides the not-found mark, so callers have to test the error before they add context
  // to it.
  EXPECT_FALSE(IsNotFound(errors::Wrap(b.error(), "context")));
}

TEST_F(StoreTest, StrictDecoding) {
  // Valid but without the three limits, which are optional; the last block of this test reads them
  // back as 0.
  const std::string cfg = R"("cfg":{"root":0,"sub_dir":"","pattern":"*","recursive":false})";
  // The revision must be an unsigned 32-bit number: -1, the string "1" and 4294967296, one above
  // the maximum, are all refused. A repeated key and an unknown key are accepted, as the last row
  // shows. The has_file_operations key is required only when `pending` is true, and task_id only
  // when that flag is true as well.
  const struct {
    std::string json;
    bool pending;
    std::string cause;  // empty: accepted
  } cases[] = {
      {R"({"metadata":[],"revision":1,)" + cfg + "}", true, "missing field has_file_operations"},
      {R"({"metadata":[],"revision":1,)" + cfg + R"(,"has_file_operations":true})", true,
       "missing field task_id"},
      {R"({"metadata":[],"revision":1,)" + cfg + R"(,"has_file_operations":true,"task_id":null})",
       true, "invalid task UUID"},
      {R"({"metadata":[],"revision":1,)" + cfg + R"(,"has_file_operations":false,"task_id":"x"})",
       true, ""},
      {R"({"metadata":[],"revision":1,)" + cfg + "}", false, ""},
      {R"({"metadata":[],"revision":1,"cfg":{"root":0,"sub_dir":"","recursive":false}})", false,
       "missing field pattern"},
      {R"({"metadata":[],"revision":-1,)" + cfg + "}", false, "?"},
      {R"({"metadata":[],"revision":4294967296,)" + cfg + "}", false, "?"},
      {R"({"metadata":[],"revision":"1",)" + cfg + "}", false, "?"},
      {R"({"metadata":[{"path":"a","hash":")" + kHashA +
           R"(","size":1,"modified_at":0}],"revision":1,)" + cfg + "}",
       false, "missing field uploaded_at"},
      {R"({"metadata":[{"path":"a","hash":")" + kHashA +
           R"(","size":1,"modified_at":0,"uploaded_at":0},{"path":"A","hash":")" + kHashA +
           R"(","size":1,"modified_at":0,"uploaded_at":0}],"revision":1,)" + cfg + "}",
       false, "invalid save path: duplicate save path \"A\""},
      {R"({"metadata":[],"revision":1,"cfg":{"root":2,"sub_dir":"","pattern":"*","recursive":false}})",
       false, "unsupported save root 2"},
      {"[1,2]", false, "?"},
      {"{", false, "?"},
      {R"({"metadata":[],"revision":1,"revision":1,)" + cfg + R"(, "extra":1})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto b = DecodeBaseline(c.json, c.pending);
    if (c.cause.empty()) {
      EXPECT_TRUE(b) << b.error().message();
      if (b) {
        // One accepted row carries the task_id "x" with has_file_operations false. The id is
        // neither checked nor kept.
        EXPECT_TRUE(b->TaskID.empty());
      }
      continue;
    }
    ASSERT_FALSE(b);
    EXPECT_TRUE(errors::Is(b.error(), ErrInvalidRecord));
    // A "?" in the table means that the input must be refused but the wording is left open, as for
    // JSON syntax and number range errors.
    if (c.cause != "?") {
      EXPECT_EQ(b.error().message(), "invalid save record: " + c.cause);
    }
    // Only the cause's text survives, not its identity.
    EXPECT_FALSE(errors::Is(b.error(), ErrInvalidPath));
    EXPECT_FALSE(errors::Is(b.error(), ErrUnsupportedRoot));
  }

  // Missing limits read as 0.
  auto zero = DecodeBaseline(R"({"metadata":[],"revision":1,)" + cfg + "}", false);
  ASSERT_TRUE(zero);
  // Zero stands for no limit: the upload check in RunSteps::Execute skips a limit of 0.
  EXPECT_EQ(zero->Cfg.FileCntLimit, 0u);
  EXPECT_EQ(zero->Cfg.TotalSizeLimit, 0u);
}

TEST_F(StoreTest, PendingWithoutHasFileOperationsIsInvalid) {
  // The same text would be accepted as a current baseline. Only a pending record has to say
  // whether game files must still be changed.
  WriteRaw(
      "task/pending_baseline.json",
      R"({"metadata":[],"revision":1,"cfg":{"root":0,"sub_dir":"","pattern":"*","recursive":false}})");
  auto p = store_->LoadPending();
  ASSERT_FALSE(p);
  EXPECT_TRUE(errors::Is(p.error(), ErrInvalidRecord));
  EXPECT_EQ(p.error().message(), "invalid save record: missing field has_file_operations");
}

TEST_F(StoreTest, CurrentBaselineIgnoresTaskFields) {
  Baseline b = SampleBaseline();
  b.HasFileOperations = true;
  b.TaskID = kTaskID;
  ASSERT_FALSE(store_->SavePending(b));
  auto pending = store_->LoadPending();
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->TaskID, kTaskID);
  EXPECT_TRUE(pending->HasFileOperations);
  // Promotion turns the pending file into the current one, so the pending file is gone afterwards.
  ASSERT_FALSE(store_->PromotePending());
  auto exists = store_->PendingExists();
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  // The old task id is still in the promoted text, which shows that promotion does not encode the
  // record again. LoadBaseline is what drops the task fields.
  EXPECT_NE(test::ReadFile(At("local_baseline.json")).find(kTaskID), std::string::npos);
  auto current = store_->LoadBaseline();
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_FALSE(current->HasFileOperations);
  EXPECT_TRUE(current->TaskID.empty());
}

TEST_F(StoreTest, SavePendingRules) {
  Baseline b = SampleBaseline();
  b.HasFileOperations = true;
  b.TaskID = "not-a-uuid";
  Error err = store_->SavePending(b);
  ASSERT_TRUE(errors::Is(err, ErrInvalidRecord));
  // Validation comes before any write, so a refused record leaves no file behind.
  EXPECT_FALSE(fs::exists(At("task/pending_baseline.json")));

  // The same malformed id is harmless once there are no file operations: it is not validated and
  // the key is left out of the file.
  b.HasFileOperations = false;
  ASSERT_FALSE(store_->SavePending(b));
  EXPECT_EQ(test::ReadFile(At("task/pending_baseline.json")).find("task_id"), std::string::npos);

  Baseline bad = SampleBaseline();
  // Cutting one character leaves 63, one short of a valid hash.
  bad.Metadata[0].Hash = kHashA.substr(1);
  EXPECT_TRUE(errors::Is(store_->SaveBaseline(bad), ErrInvalidRecord));
  EXPECT_FALSE(fs::exists(At("local_baseline.json")));
}

TEST_F(StoreTest, TaskIDs) {
  EXPECT_FALSE(ValidateTaskID(kTaskID));
  // Upper-case digits are accepted too; the bad list below shows that the hyphens must be in their
  // places.
  EXPECT_FALSE(ValidateTaskID("6F1C2C7E-3D1B-4C1E-9A55-0B6F1D2E3F40"));
  // The refused forms are braces, a URN prefix, no hyphens, the nil UUID, a digit outside hex, a
  // shifted hyphen and empty text. General UUID parsers often take the first three, so the check
  // has to be stricter than such a parser.
  for (const std::string bad :
       {"{6f1c2c7e-3d1b-4c1e-9a55-0b6f1d2e3f40}", "urn:uuid:6f1c2c7e-3d1b-4c1e-9a55-0b6f1d2e3f40",
        "6f1c2c7e3d1b4c1e9a550b6f1d2e3f40", "00000000-0000-0000-0000-000000000000",
        "6f1c2c7e-3d1b-4c1e-9a55-0b6f1d2e3f4g", "6f1c2c7e-3d1b-4c1e-9a550-b6f1d2e3f40", ""}) {
    SCOPED_TRACE(bad);
    Error err = ValidateTaskID(bad);
    ASSERT_TRUE(errors::Is(err, ErrInvalidRecord));
    EXPECT_EQ(err.message(), "invalid save record: invalid task UUID");
  }
  // The ids differ from call to call, so several are tried.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(ValidateTaskID(NewTaskID()));
}

TEST_F(StoreTest, FileTaskValidation) {
  // Builds a task whose id and directory are valid, so any error comes from the two path lists.
  auto check = [&](std::vector<std::string> writes, std::vector<std::string> deletes) {
    return ValidateFileTask(
        FileTask{kTaskID, "/games/x/saves", std::move(writes), std::move(deletes)});
  };
  Error dup = check({"a"}, {"A"});
  ASSERT_TRUE(errors::Is(dup, ErrInvalidRecord));
  EXPECT_EQ(dup.message(), "invalid save record: duplicate task operation");
  // The write and the delete would name one file on a volume that ignores
  // letter case.
  EXPECT_EQ(check({"Spielstände/Ä.sav"}, {"spielstände/ä.sav"}).message(),
            "invalid save record: duplicate task operation");
  // A path that is both a file and the parent of another cannot stand twice in one list: "a"
  // cannot be a file while "a/b" needs it as a directory.
  EXPECT_EQ(check({"a", "a/b"}, {}).message(),
            "invalid save record: task file conflicts with an operation parent directory");
  EXPECT_EQ(check({}, {"a", "a/b"}).message(),
            "invalid save record: task file conflicts with an operation parent directory");
  // Across the two lists the same shape is allowed, because a delete can make room for the write:
  // removing "a/b" lets "a" become a file, and removing "a" lets it become a directory.
  EXPECT_FALSE(check({"a"}, {"a/b"}));
  EXPECT_FALSE(check({"a/b"}, {"a"}));
  EXPECT_FALSE(check({"x/a/b/c"}, {"x/a"}));
  // A path that climbs out of the directory is reported as an invalid record.
  EXPECT_TRUE(errors::Is(check({"../a"}, {}), ErrInvalidRecord));

  // Refused in turn: empty, relative, trailing slash, a "." step and a doubled slash.
  for (const std::string dir : {"", "games", "/games/", "/games/./x", "/games//x"}) {
    Error err = ValidateFileTask(FileTask{kTaskID, dir, {"a"}, {}});
    ASSERT_TRUE(err) << dir;
    EXPECT_EQ(err.message(), "invalid save record: task directory must be a clean absolute path");
  }
}

TEST_F(StoreTest, FileTaskRoundTripAndRequiredKeys) {
  Error err = store_->SaveFileTask(kTaskID, "/games/x/saves", {"a.sav"}, {});
  ASSERT_FALSE(err) << err.message();
  // Compares the exact bytes, which fixes the key order and shows that an empty list is written as
  // [] and not left out.
  EXPECT_EQ(test::ReadFile(At("task/task.json")),
            "{\"task_id\":\"" + kTaskID +
                "\",\"actual_dir\":\"/games/x/saves\",\"write_paths\":[\"a.sav\"],"
                "\"delete_paths\":[]}");
  auto task = store_->LoadFileTask();
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->WritePaths, std::vector<std::string>{"a.sav"});
  EXPECT_TRUE(task->DeletePaths.empty());

  // An absent delete_paths is an error although an empty one is valid, so a truncated task cannot
  // pass for one without deletes.
  WriteRaw("task/task.json",
           "{\"task_id\":\"" + kTaskID + "\",\"actual_dir\":\"/g\",\"write_paths\":[]}");
  auto missing = store_->LoadFileTask();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid save record: missing field delete_paths");

  EXPECT_TRUE(errors::Is(store_->SaveFileTask(kTaskID, "/g", {"a"}, {"A"}), ErrInvalidRecord));
}

// Voiding gives the pending record a new task id but keeps its file operations flag, so the record
// still asks for recovery without naming the old task.
TEST_F(StoreTest, VoidPendingTaskTwice) {
  ASSERT_FALSE(store_->SaveFileTask(kTaskID, "/games/x/saves", {"a.sav"}, {}));
  Baseline b = SampleBaseline();
  b.HasFileOperations = true;
  b.TaskID = kTaskID;
  ASSERT_FALSE(store_->SavePending(b));

  auto first = store_->VoidPendingTask();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->empty());
  EXPECT_NE(*first, kTaskID);
  EXPECT_FALSE(ValidateTaskID(*first));
  auto pending = store_->LoadPending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->TaskID, *first);
  EXPECT_TRUE(pending->HasFileOperations);

  auto second = store_->VoidPendingTask();
  ASSERT_TRUE(second) << second.error().message();
  // An empty string reports that the task had been voided before. RunSteps::RecoveryPrompt relies
  // on this to log only a real change.
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(store_->LoadPending()->TaskID, *first);
}

TEST_F(StoreTest, ForgetBaseline) {
  ASSERT_FALSE(store_->SaveBaseline(SampleBaseline()));
  ASSERT_FALSE(store_->SaveFileTask(kTaskID, "/games/x/saves", {"a.sav"}, {}));
  Baseline b = SampleBaseline();
  b.HasFileOperations = true;
  b.TaskID = kTaskID;
  ASSERT_FALSE(store_->SavePending(b));
  // A pending record with file operations still describes unfinished work on game files, so it and
  // its task survive.
  ASSERT_FALSE(store_->ForgetBaseline());
  EXPECT_FALSE(fs::exists(At("local_baseline.json")));
  EXPECT_TRUE(fs::exists(At("task/pending_baseline.json")));
  EXPECT_TRUE(fs::exists(At("task/task.json")));

  b.HasFileOperations = false;
  ASSERT_FALSE(store_->SavePending(b));
  ASSERT_FALSE(store_->SaveBaseline(SampleBaseline()));
  // Without file operations the pending record is only a baseline waiting for promotion. It has to
  // go too, or a later promotion would bring the forgotten state back.
  ASSERT_FALSE(store_->ForgetBaseline());
  EXPECT_FALSE(fs::exists(At("local_baseline.json")));
  EXPECT_FALSE(fs::exists(At("task/pending_baseline.json")));

  WriteRaw("task/pending_baseline.json", "garbage");
  ASSERT_FALSE(store_->SaveBaseline(SampleBaseline()));
  // A pending record that cannot be read must not stop the current baseline from being forgotten.
  ASSERT_FALSE(store_->ForgetBaseline());
  EXPECT_FALSE(fs::exists(At("local_baseline.json")));
  EXPECT_FALSE(store_->ForgetBaseline());  // nothing left: no error
}

TEST_F(StoreTest, FilePathAndCleanup) {
  auto p = store_->FilePath(kHashA);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, At("task/files/" + kHashA));
  for (const std::string& bad :
       {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a')}) {
    auto f = store_->FilePath(bad);
    ASSERT_FALSE(f);
    EXPECT_TRUE(errors::Is(f.error(), ErrInvalidRecord));
  }
  // The test makes no directory itself, so this passes only if the library calls create
  // task/files.
  ASSERT_FALSE(AtomicWriteBytes(*p, "snapshot"));
  EXPECT_EQ(test::ReadFile(*p), "snapshot");
  ASSERT_FALSE(store_->CleanupTask());
  EXPECT_FALSE(fs::exists(At("task")));
  // Cleaning up when task/ is already gone counts as success, so the call can be repeated.
  EXPECT_FALSE(store_->CleanupTask());
}

TEST_F(StoreTest, FailedFlushKeepsTheOldFile) {
  ASSERT_FALSE(store_->SaveBaseline(SampleBaseline()));
  const std::string before = test::ReadFile(At("local_baseline.json"));
  std::string flushed_tmp;
  // The first hook stands in for the flush, the second for the replacement; an unset hook leaves
  // that step to the Store. Failing here stops the write after the temporary file exists but
  // before the target is touched.
  Store failing = store_->WithWriteHooks(AtomicHooks{[&](int, const std::string& tmp) {
                                                       flushed_tmp = tmp;
                                                       return errors::New("injected flush failure");
                                                     },
                                                     nullptr});
  Baseline changed = SampleBaseline();
  // The changed revision makes the new bytes differ from `before`, so the comparison below would
  // notice a replaced file.
  changed.Revision = 8;
  Error err = failing.SaveBaseline(changed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "injected flush failure");
  EXPECT_TRUE(IsTempName(fs::path(flushed_tmp).filename().string())) << flushed_tmp;
  // The temporary file sits beside its target because a rename is atomic only within one file
  // system.
  EXPECT_EQ(fs::path(flushed_tmp).parent_path().string(), store_->dir());
  EXPECT_EQ(test::ReadFile(At("local_baseline.json")), before);
  EXPECT_TRUE(NoTempFiles(tree_.path()));

  // Now the flush works and the replacement fails. The old bytes must stay and the temporary file
  // must be removed here as well.
  Store failing_rename = store_->WithWriteHooks(AtomicHooks{
      nullptr, [](const std::string&, const std::string&) { return errors::New("no rename"); }});
  EXPECT_TRUE(failing_rename.SaveBaseline(changed));
  EXPECT_EQ(test::ReadFile(At("local_baseline.json")), before);
  EXPECT_TRUE(NoTempFiles(tree_.path()));
}

TEST_F(StoreTest, TheReplaceStepDecidesTheWritesResult) {
  std::vector<std::string> events;
  AtomicHooks hooks;
  hooks.replace = [&](const std::string& tmp, const std::string& target) {
    events.push_back("rename " + fs::path(target).filename().string());
    // The hook does the real rename, so later calls such as PromotePending find the files they
    // need.
    return ::rename(tmp.c_str(), target.c_str()) == 0 ? Error() : errors::FromErrno(errno);
  };
  Store store = store_->WithWriteHooks(hooks);
  ASSERT_FALSE(store.SaveBaseline(SampleBaseline()));
  ASSERT_FALSE(store.SaveFileTask(kTaskID, "/games/x/saves", {"a.sav"}, {}));
  Baseline b = SampleBaseline();
  b.HasFileOperations = true;
  b.TaskID = kTaskID;
  ASSERT_FALSE(store.SavePending(b));
  ASSERT_FALSE(store.PromotePending());
  // Four calls, three events: PromotePending does not pass through the replace hook, as it moves
  // an existing file and writes no new one.
  EXPECT_EQ(events, (std::vector<std::string>{"rename local_baseline.json", "rename task.json",
                                              "rename pending_baseline.json"}));

  // A replacement that succeeds is the write's success, whatever becomes of
  // the directory afterwards.
  const std::string moved = store_->dir() + ".moved";
  hooks.replace = [&](const std::string& tmp, const std::string& target) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) return errors::FromErrno(errno);
    // Moves the store directory away right after the rename, so any later step that looks it up by
    // path would fail. The save must still report success.
    fs::rename(store_->dir(), moved);
    return Error();
  };
  EXPECT_FALSE(store_->WithWriteHooks(hooks).SaveBaseline(SampleBaseline()));
  EXPECT_TRUE(fs::exists(moved + "/local_baseline.json"));
  fs::rename(moved, store_->dir());
}

TEST_F(StoreTest, AtomicWriteRefusesLinks) {
  tree_.Mkdir("other");
  fs::create_directories(store_->dir());
  // With task/ as a link, a write that followed it would land in another directory.
  fs::create_directory_symlink(tree_.path("other"), At("task"));
  auto p = store_->FilePath(kHashA);
  ASSERT_FALSE(p);
  EXPECT_TRUE(errors::Is(p.error(), ErrInvalidPath));
  // The plain write function refuses the link as well, without help from a Store.
  Error err = AtomicWriteBytes(At("task/x"), "x");
  ASSERT_TRUE(errors::Is(err, ErrInvalidPath));
  EXPECT_TRUE(fs::is_empty(tree_.path("other")));

  // The link points to a file that does not exist. Following it would create that file, which the
  // last check rules out.
  fs::create_symlink(tree_.path("other/target"), At("local_baseline.json"));
  EXPECT_TRUE(errors::Is(store_->SaveBaseline(SampleBaseline()), ErrInvalidPath));
  EXPECT_FALSE(fs::exists(tree_.path("other/target")));
}

TEST_F(StoreTest, NewStoreResolvesLinksOfTheExistingPart) {
  tree_.Mkdir("real");
  fs::create_directory_symlink(tree_.path("real"), tree_.path("alias"));
  // Only "alias" exists at this point. The link in the existing part is resolved and the missing
  // rest, userdata/1/2, is appended unchanged.
  auto s = Store::New(tree_.path("alias/userdata/1/2"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->dir(), tree_.path("real/userdata/1/2"));
  ASSERT_FALSE(s->SaveBaseline(SampleBaseline()));
  EXPECT_TRUE(fs::exists(tree_.path("real/userdata/1/2/local_baseline.json")));

  tree_.Write("file", "x");
  auto bad = Store::New(tree_.path("file/1/2"));
  ASSERT_FALSE(bad);
  // A regular file on the way: the look-up below it is refused by the system.
  auto file_itself = Store::New(tree_.path("file"));
  ASSERT_FALSE(file_itself);
  EXPECT_EQ(file_itself.error().message(), "store parent is not a directory");
}

}  // namespace
}  // namespace lumora::pcsave
