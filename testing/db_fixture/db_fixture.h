// For tests: a database file in a fresh temporary directory.
//
//   db_fixture::TempDir dir("lumora-foo");          // /tmp/lumora-foo-XXXXXX
//   boltdb::InitDatabase(db, dir.DbPath());
//
//   class FooRepoTest : public db_fixture::ProcessDbTest {
//    protected:
//     FooRepoTest() : ProcessDbTest("lumora-foo", kBucket) {}
//   };
//
// `TempDir` makes the directory when it is made and removes it with
// everything in it when it goes. `ProcessDbTest` opens the process-wide
// database (core::boltdb::Handle()) on a fresh file before each test, closes
// it after, and reads and writes the raw values of one bucket.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/boltdb/boltdb.h"

namespace lumora::db_fixture {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = std::move(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& Path() const { return path_; }
  std::string DbPath() const { return path_ + "/lumora.db"; }

 private:
  std::string path_;
};

// Whether a raw write makes the bucket when it is not there.
enum class Bucket { kExisting, kCreate };

inline Error PutRaw(core::boltdb::Db& db, std::string_view bucket, std::string_view key,
                    std::string_view value, Bucket mode = Bucket::kExisting) {
  return db.Update([&](core::boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(core::boltdb::Bucket b, mode == Bucket::kCreate
                                                 ? tx.CreateBucketIfNotExists(bucket)
                                                 : tx.GetBucket(bucket));
    return b.Put(key, value);
  });
}

inline Result<std::string> GetRaw(const core::boltdb::Db& db, std::string_view bucket,
                                  std::string_view key) {
  std::string out;
  Error err = db.View([&](core::boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(core::boltdb::Bucket b, tx.GetBucket(bucket));
    ASSIGN_OR_RETURN(out, b.Get(key));
    return nullptr;
  });
  if (err) return Fail(err);
  return out;
}

class ProcessDbTest : public ::testing::Test {
 protected:
  // Raw writes through PutRaw make `bucket` when `mode` says so.
  ProcessDbTest(std::string_view prefix, std::string_view bucket, Bucket mode = Bucket::kExisting)
      : dir_(prefix), bucket_(bucket), mode_(mode) {}

  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    Open();
  }
  void TearDown() override { (void)core::boltdb::Close(); }

  void Open() { ASSERT_FALSE(core::boltdb::InitDatabase(core::boltdb::Handle(), dir_.DbPath())); }
  // The database file, for a child process that opens it while this one has
  // it closed.
  std::string DbPath() const { return dir_.DbPath(); }
  void Restart() {
    ASSERT_FALSE(core::boltdb::Close());
    Open();
  }
  void PutRaw(const std::string& key, const std::string& value) {
    ASSERT_FALSE(db_fixture::PutRaw(core::boltdb::Handle(), bucket_, key, value, mode_));
  }
  std::string Raw(const std::string& key) {
    Result<std::string> got = GetRaw(core::boltdb::Handle(), bucket_, key);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::string();
  }

 private:
  TempDir dir_;
  const std::string bucket_;
  const Bucket mode_;
};

}  // namespace lumora::db_fixture
