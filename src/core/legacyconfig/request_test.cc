/*
 * Checks the migration requests from the outside: each request text goes through HandleRequest
 * against a real database in a temporary directory, and both the answer and the logged failure are
 * compared. Mark is taken before a request and FailuresSince after it, so that only the records in
 * between count. Along the way, FailuresSince checks that no such record carries a path or other
 * secret the test names. The last test calls SafeReason directly, without a database.
 */
#include "core/legacyconfig/request.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/legacyconfig/internal/passphrase.h"
#include "core/legacyconfig/legacyconfig.h"
#include "core/logging/logging.h"

namespace lumora::core::legacyconfig {
namespace {

namespace fs = std::filesystem;

struct Failure {
  std::string operation;
  std::string reason;
};

// The id of the newest record in the ring ("" when it is empty).
std::string Mark() {
  std::vector<logging::Log> records = logging::RecentRecords();
  return records.empty() ? "" : records.back().id;
}

// The "migration failed" records logged after the record `mark`, checking
// that no record carries one of `secrets` anywhere.
std::vector<Failure> FailuresSince(const std::string& mark,
                                   const std::vector<std::string>& secrets) {
  std::vector<Failure> out;
  std::vector<logging::Log> records = logging::RecentRecords();
  // Stays 0 when the mark is not among the records, as with the "" of an empty ring, so the whole
  // ring is then searched.
  std::size_t first = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].id == mark) first = i + 1;
  }
  for (std::size_t i = first; i < records.size(); ++i) {
    const logging::Log& r = records[i];
    std::string all = r.message + " " + r.error.message();
    for (const auto& [key, value] : r.fields) {
      // Only string fields are searched for secrets; fields of other types are passed over.
      if (const auto* text = std::get_if<std::string>(&value)) all += " " + key + "=" + *text;
    }
    for (const std::string& secret : secrets) {
      EXPECT_EQ(all.find(secret), std::string::npos) << "record leaks: " << all;
    }
    // Filtered only after the secret check, so a leak in a record of another logger or with
    // another message fails the test too.
    if (r.name != "legacyconfig" || r.message != "migration failed") continue;
    EXPECT_EQ(r.level, logging::Level::kError);
    // Both fields must be present and hold strings: at and std::get throw otherwise, which fails
    // the test.
    out.push_back({std::get<std::string>(r.fields.at("operation")),
                   std::get<std::string>(r.fields.at("reason"))});
  }
  return out;
}

// Gives each test a fresh directory and an open database inside it, so that a completed migration
// in one test is not seen by another.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the XXXXXX in place with the name it made.
    char tmpl[] = "/tmp/lumora_legacyreq_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_FALSE(boltdb::InitDatabase(db_, dir_ + "/lumora.db"));
  }
  void TearDown() override {
    // Closed before the directory holding its file is removed.
    EXPECT_FALSE(db_.Close());
    fs::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    return dir_ + "/" + name;
  }

  std::string Request(const std::string& operation, const std::string& filename) {
    return nlohmann::json{{"operation", operation}, {"filename", filename}}.dump();
  }

  std::string dir_;
  boltdb::Db db_;
};

TEST_F(RequestTest, AnswersAndLoggedReasons) {
  // The keys are chosen to show in the answer: zeta and token are dropped, firstLaunch moves ahead
  // of render, and z stays before a inside settings. The token value doubles as a secret that must
  // not be logged.
  const std::string old = Write("old.json", R"({"zeta":1,"render":{"settings":{"z":1,"a":2}},)"
                                            R"("firstLaunch":true,"token":"hunter2"})");
  fs::create_directories(dir_ + "/adir");
  const std::string missing = dir_ + "/missing.json";
  const std::string failed = R"({"error":"legacy migration operation failed"})";
  const std::string invalid = R"({"error":"invalid legacy migration request"})";

  struct Case {
    std::string name;
    std::string request;
    std::string answer;
    std::string operation;  // of the logged failure; "" when none
    std::string reason;
  };
  // An empty operation means that no failure may be logged; an empty reason means that the reason
  // is not compared. The files are written while this list is built, before the first request
  // runs. The name with a NUL byte begins with the path of a readable file, so cutting it off at
  // the NUL would make the read succeed instead of failing.
  const std::vector<Case> cases = {
      {"not JSON", "read it", invalid, "decode-request", ""},
      {"member of the wrong type", R"({"operation":1,"filename":"/x"})", invalid, "decode-request",
       ""},
      {"not an object", "[]", invalid, "decode-request", ""},
      {"read", Request("read", old),
       R"({"data":{"firstLaunch":true,"render":{"settings":{"z":1,"a":2}}}})", "", ""},
      {"read an empty object", Request("read", Write("empty.json", "{ }")), R"({"data":{}})", "",
       ""},
      {"read a missing file", Request("read", missing), R"({"data":null})", "", ""},
      {"complete without managed groups", Request("complete", old), R"({"data":false})", "", ""},
      {"reset", Request("reset", old), R"({"data":null})", "", ""},
      {"operation in capitals", Request("READ", old), failed, "unsupported", ""},
      {"unknown operation", Request("copy", old), failed, "unsupported", ""},
      {"null request", "null", failed, "unsupported", ""},
      {"relative file name", Request("read", "old.json"), failed, "read",
       "legacy configuration path must be absolute"},
      {"unreadable file", Request("read", dir_ + "/adir"), failed, "read",
       "file access failed: Is a directory"},
      {"file name with a NUL byte", Request("read", old + std::string(1, '\0') + ".x"), failed,
       "read", "file access failed: Invalid argument"},
      {"corrupt file", Request("read", Write("bad.json", "\t\n")), failed, "read",
       "legacy configuration is corrupt"},
      {"unknown members ignored",
       R"({"operation":"complete","filename":")" + old + R"(","extra":[1]})", R"({"data":false})",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a failure logged by an earlier case is not counted again.
    const std::string before = Mark();
    EXPECT_EQ(HandleRequest(&db_, c.request), c.answer);
    std::vector<Failure> logged =
        FailuresSince(before, {dir_, "hunter2", std::string(internal::Passphrase())});
    if (c.operation.empty()) {
      EXPECT_TRUE(logged.empty());
      continue;
    }
    // Fatal on a mismatch, since the lines below index the first entry.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].operation, c.operation);
    if (!c.reason.empty()) {
      EXPECT_EQ(logged[0].reason, c.reason);
    }
  }
}

// Walks one database through the states in order: readable, completed, reset, readable again. Each
// step relies on what the one before it left behind.
TEST_F(RequestTest, CompletedMigrationRefusesReadsUntilReset) {
  const std::string old = Write("old.json", R"({"firstLaunch":false})");
  ASSERT_EQ(HandleRequest(&db_, Request("read", old)), R"({"data":{"firstLaunch":false}})");
  const std::string managed = R"({"repositoryFormat":1,"writeToken":"w","accessMode":"managed"})";
  // Stores the same managed record under both keys of the "default" group, after which "complete"
  // answers true. An error from any step is returned out of the lambda and makes Update fail.
  ASSERT_FALSE(db_.Update([&](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket web, tx.GetBucket("web"));
    ASSIGN_OR_RETURN(boltdb::Bucket group, web.CreateBucketIfNotExists("default"));
    RETURN_IF_ERROR(group.Put("client_runtime_meta", managed));
    return group.Put("settings_meta", managed);
  }));
  EXPECT_EQ(HandleRequest(&db_, Request("complete", old)), R"({"data":true})");

  const std::string before = Mark();
  EXPECT_EQ(HandleRequest(&db_, Request("read", old)),
            R"({"error":"legacy migration operation failed"})");
  std::vector<Failure> logged = FailuresSince(before, {dir_});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].reason, "legacy migration already completed");

  // The value changes from false to true, so the last read can pass only if it takes the file's
  // new content and not the result of the first read.
  std::ofstream(old, std::ios::trunc) << R"({"firstLaunch":true})";
  EXPECT_EQ(HandleRequest(&db_, Request("reset", old)), R"({"data":null})");
  EXPECT_EQ(HandleRequest(&db_, Request("read", old)), R"({"data":{"firstLaunch":true}})");
}

// Covers a null pointer and a Db that was never opened, with the same outcome for both. The file
// old.json is not created here, yet the reason names the database and not a missing file.
TEST_F(RequestTest, NoDatabaseFailsEveryOperation) {
  boltdb::Db never_opened;
  // The cast gives both list elements the type boltdb::Db*; with a bare nullptr the list's type
  // could not be deduced.
  for (boltdb::Db* db : {static_cast<boltdb::Db*>(nullptr), &never_opened}) {
    for (const char* op : {"read", "reset", "complete"}) {
      const std::string before = Mark();
      EXPECT_EQ(HandleRequest(db, Request(op, dir_ + "/old.json")),
                R"({"error":"legacy migration operation failed"})");
      std::vector<Failure> logged = FailuresSince(before, {dir_});
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].operation, op);
      EXPECT_EQ(logged[0].reason, "legacy migration database is unavailable");
    }
  }
}

// Wrapping texts and paths must not come through: the ENOENT case wrapped with "outer /Users"
// gives just "file access failed: file does not exist". An error of no known kind is reported by
// its type name, so its message, here with "hunter2" in it, stays out.
TEST(SafeReasonTest, NamesKnownFailuresOnly) {
  struct Case {
    Error err;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {nullptr, ""},
      {errors::PathErrorFromErrno("open", "/Users/me/secret.json", EACCES),
       "file access failed: permission denied"},
      {errors::Wrap(errors::PathErrorFromErrno("open", "/Users/me/x", ENOENT), "outer /Users"),
       "file access failed: file does not exist"},
      {errors::Wrap(ErrCorrupt, "while reading /Users/me/x"), "legacy configuration is corrupt"},
      {errors::Wrap(ErrSnapshotCorrupt, "x"), "legacy migration snapshot is corrupt"},
      {errors::FromErrno(EPERM), "permission denied"},
      {errors::FromErrno(ENOENT), "file does not exist"},
      {errors::Wrap(boltdb::ErrTxClosed, "commit"), "tx closed"},
      {errors::Wrap(boltdb::ErrKeyTooLarge, "put"), "key too large"},
      {errors::Wrap(errors::FromErrno(ENOSPC), "write"), "No space left on device"},
      {errors::New("value \"hunter2\" at /Users/me"),
       "unclassified failure (lumora::core::errors::ErrorInfo)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeReason(c.err), c.reason) << c.err.message();
  }
}

}  // namespace
}  // namespace lumora::core::legacyconfig
