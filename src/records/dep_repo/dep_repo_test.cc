/*
 * Runs the dependency records against real database files in a temporary directory made for each
 * fixture test. Most cases save through Repo and read back through List; the others use a database
 * that was never opened or one without the bucket to see which errors come out. Dependency builds
 * the server messages that the conversion and filter tests start from.
 */
#include "records/dep_repo/dep_repo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/boltdb/boltdb.h"

namespace lumora::records::dep_repo {
namespace {

namespace boltdb = core::boltdb;

// An empty `md5` leaves the download message out altogether, so has_download() is false, which is
// not the same as a download whose MD5 is empty.
PackageDependency Dependency(const std::string& type, const std::string& md5,
                             const std::string& name = "runtime") {
  PackageDependency d;
  d.set_dependency_type(type);
  d.set_name(name);
  d.set_file_path("deps/" + name);
  d.add_args("/quiet");
  d.add_args("/norestart");
  if (!md5.empty()) {
    auto* dl = d.mutable_download();
    dl->set_name(name + ".pkg");
    dl->set_size(42);
    dl->set_md5(md5);
    dl->set_download_url("https://cdn.example/" + name);
  }
  return d;
}

// Each test gets its own directory, database and repo, so records from one test cannot show up in
// another.
class DepRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "/dep_repo-XXXXXX";
    // mkdtemp replaces the X characters in place, so `templ` holds the real directory name only
    // after this call.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    db_ = std::make_unique<boltdb::Db>();
    // InitDatabase also creates the "dep" bucket that Save and List need; the missing-bucket test
    // uses plain Open to go without it.
    ASSERT_FALSE(boltdb::InitDatabase(*db_, dir_ + "/lumora.db"));
    repo_ = std::make_unique<Repo>(*db_);
  }
  void TearDown() override {
    // The repo holds a reference to the database, so it goes first, and both are gone before the
    // directory is deleted.
    repo_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<boltdb::Db> db_;
  std::unique_ptr<Repo> repo_;
};

TEST(FromPackageDependency, CopiesTheServerFields) {
  EXPECT_FALSE(FromPackageDependency(nullptr, 1));
  PackageDependency d = Dependency("common", "AbC");
  std::optional<Dep> r = FromPackageDependency(&d, 7);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type(), "common");
  EXPECT_EQ(r->file_path(), "deps/runtime");
  EXPECT_EQ(r->package_id(), 7u);
  EXPECT_EQ(r->name(), "runtime");
  ASSERT_EQ(r->args_size(), 2);
  EXPECT_EQ(r->args(1), "/norestart");
  EXPECT_EQ(r->file_name(), "runtime.pkg");
  EXPECT_EQ(r->file_size(), 42u);
  EXPECT_EQ(r->file_md5(), "AbC");
  EXPECT_EQ(r->download_url(), "https://cdn.example/runtime");
  EXPECT_FALSE(r->installed());

  // With no download the conversion still yields a record, with an empty MD5 and size 0.
  PackageDependency bare = Dependency("common", "");
  r = FromPackageDependency(&bare, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->file_md5(), "");
  EXPECT_EQ(r->file_size(), 0u);
}

TEST_F(DepRepoTest, SaveAndListRoundTripAndSkipWithoutMd5) {
  Dep a;
  a.set_file_md5("m1");
  a.set_name("a");
  a.set_installed(true);
  Dep none;
  none.set_name("no md5");
  Dep b;
  b.set_file_md5("m2");
  b.set_error_code(-1);
  b.set_error_message("failed");
  ASSERT_FALSE(repo_->Save(Context::Background(), {a, none, b}));
  Result<std::vector<Dep>> got = repo_->List(Context::Background());
  ASSERT_TRUE(got);
  // Three records went in and two come back. The checks by position rely on the store walking its
  // keys in byte order, "m1" before "m2".
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].file_md5(), "m1");
  EXPECT_TRUE((*got)[0].installed());
  EXPECT_EQ((*got)[1].error_code(), -1);
  EXPECT_EQ((*got)[1].error_message(), "failed");
}

// "junk" sorts before "m1", so the good record is found only if List carries on after a value it
// cannot decode.
TEST_F(DepRepoTest, UndecodableValuesAreSkipped) {
  ASSERT_FALSE(db_->Update([&](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket b, tx.GetBucket(kBucket));
    return b.Put("junk", "\xff\xff\xff");
  }));
  Dep a;
  a.set_file_md5("m1");
  ASSERT_FALSE(repo_->Save(Context::Background(), {a}));
  Result<std::vector<Dep>> got = repo_->List(Context::Background());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].file_md5(), "m1");
}

// Covers each reason for dropping a dependency next to the two cases that must be kept: one tried
// before without success and one never seen.
TEST_F(DepRepoTest, SaveNotInstalledKeepsCommonNotInstalledOnes) {
  Dep done;
  done.set_file_md5("installed");
  done.set_installed(true);
  Dep failed;
  failed.set_file_md5("failed");
  failed.set_installed(false);
  failed.set_error_code(3);
  failed.set_error_message("boom");
  ASSERT_FALSE(repo_->Save(Context::Background(), {done, failed}));

  // Of the six, "a" is dropped as already installed, "c" and "e" for their type (the match is
  // case-sensitive, so "Common" fails) and "d" for having no MD5. That leaves "b" and "f", in
  // their original order.
  Dependencies deps;
  *deps.Add() = Dependency("common", "installed", "a");
  *deps.Add() = Dependency("common", "failed", "b");
  *deps.Add() = Dependency("other", "x", "c");
  *deps.Add() = Dependency("common", "", "d");
  *deps.Add() = Dependency("Common", "y", "e");
  *deps.Add() = Dependency("common", "new", "f");
  Result<std::vector<Dep>> got = repo_->SaveNotInstalled(Context::Background(), deps);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].file_md5(), "failed");
  EXPECT_EQ((*got)[1].file_md5(), "new");
  EXPECT_EQ((*got)[1].package_id(), 0u);

  Result<std::vector<Dep>> stored = repo_->List(Context::Background());
  ASSERT_TRUE(stored);
  // Two records were there before and only "new" adds a key; "failed" was replaced under its
  // existing one.
  ASSERT_EQ(stored->size(), 3u);
  for (const Dep& d : *stored) {
    if (d.file_md5() == "failed") {
      // The replacement record never sets the error fields, so the earlier code 3 and "boom" are
      // gone.
      EXPECT_EQ(d.error_code(), 0);
      EXPECT_EQ(d.error_message(), "");
      EXPECT_FALSE(d.installed());
    }
  }
}

TEST_F(DepRepoTest, EmptyListTouchesNothing) {
  db_.reset();  // a closed store would fail any read
  boltdb::Db closed;
  Repo repo(closed);
  // Success on a database that was never opened shows that an empty list returns before List is
  // called; the last check confirms that a read would have failed.
  Result<std::vector<Dep>> got = repo.SaveNotInstalled(Context::Background(), Dependencies());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(repo.List(Context::Background()).error());
}

TEST_F(DepRepoTest, MissingBucketIsNamed) {
  boltdb::Db bare;
  ASSERT_FALSE(bare.Open(dir_ + "/bare.db"));
  Repo repo(bare);
  Result<std::vector<Dep>> got = repo.List(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "bucket dep not found");
  EXPECT_TRUE(errors::Is(got.error(), boltdb::ErrBucketNotFound));
  // The record needs an MD5 here: without one Save would have nothing to write and would return
  // success before looking for the bucket.
  Dep a;
  a.set_file_md5("m");
  Error err = repo.Save(Context::Background(), {a});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "bucket dep not found");
}

}  // namespace
}  // namespace lumora::records::dep_repo
