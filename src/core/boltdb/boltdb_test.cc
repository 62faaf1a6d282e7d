/*
 * Exercises the database through its public calls, on real files in a temporary directory of each
 * fixture test. Small helpers wrap one transaction each, writing or reading a record by bucket
 * path or listing names, and the tests compare what comes back after closing, reopening or
 * failing. The damage tests build a realistic file, keep its bytes in memory, overwrite or cut a
 * copy and open that copy in a forked child. The child reports through its exit status and a pipe,
 * so a crash there becomes a checked result in the parent. Those tests depend on the order: write
 * the copy, run the child, then look at the file.
 */
#include "core/boltdb/boltdb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/boltdb/internal/file_check.h"
#include "core/buildinfo/buildinfo.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::core::boltdb {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// Each test has a directory of its own, so tests can all use a fixed name such as "lumora.db"
// without meeting each other's files or locks.
class BoltDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/lumora_boltdb_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Runs after the locals of the test body are destroyed, so a Db that a test left open has been
  // closed by its destructor before its file disappears.
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// Gives the permission bits without the file type. A path that cannot be examined gives 0, which
// fails a comparison with 0600 or 0755 instead of ending the test.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The names of the top-level buckets, in key order.
std::vector<std::string> TopLevel(const Db& db) {
  std::vector<std::string> names;
  Error err = db.View([&](Tx& tx) {
    return tx.ForEach([&](std::string_view name, Bucket&) -> Error {
      // The view ends with this call, so the name is copied into the result.
      names.emplace_back(name);
      return nullptr;
    });
  });
  EXPECT_FALSE(err) << err.message();
  return names;
}

// Takes its argument by value, so the shared list behind Buckets() keeps its creation order. Tests
// need the sorted copy because TopLevel returns names in key order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Writes one record in one transaction and makes the missing buckets on the way. `path` must hold
// at least one name, since path[0] is read without a check. A second run after map growth does no
// harm: it starts again from path[0] and changes nothing outside the transaction.
Error PutPath(Db& db, std::vector<std::string> path, std::string key, std::string value) {
  return db.Update([&](Tx& tx) -> Error {
    ASSIGN_OR_RETURN(Bucket b, tx.CreateBucketIfNotExists(path[0]));
    for (std::size_t i = 1; i < path.size(); ++i) {
      // `b` walks down the path: for {"web", "default"} it is "web" before the loop and
      // "web/default" after i = 1, which is where the record then goes.
      ASSIGN_OR_RETURN(b, b.CreateBucketIfNotExists(path[i]));
    }
    return b.Put(key, value);
  });
}

// Reads one record without creating anything. A missing bucket on the path and a missing key come
// back as different errors, so callers can test for ErrNotFound precisely; those that expect a
// value use value_or("?"), which turns a failure into a visible mismatch. `path` must not be
// empty.
Result<std::string> GetPath(const Db& db, std::vector<std::string> path, std::string key) {
  std::string out;
  Error err = db.View([&](Tx& tx) -> Error {
    ASSIGN_OR_RETURN(Bucket b, tx.GetBucket(path[0]));
    for (std::size_t i = 1; i < path.size(); ++i) {
      ASSIGN_OR_RETURN(b, b.GetBucket(path[i]));
    }
    ASSIGN_OR_RETURN(out, b.Get(key));
    return nullptr;
  });
  if (err) return Fail(err);
  return out;
}

TEST(BoltDbNamesTest, TheTenBucketsInCreationOrder) {
  // Compared without sorting, because the creation order is itself part of what is promised.
  EXPECT_EQ(Buckets(), (std::vector<std::string>{"game", "web", "dep", "main", "emulator",
                                                 "minigame_runtime", "settings", "accounts",
                                                 "local_game", "custom_game_profile"}));
  EXPECT_EQ(ErrNotFound.message(), "not found");
}

TEST(BoltDbNamesTest, FileNameByServer) {
  // An empty `want` stands for a server name that must give an error, as "qa" does.
  struct Case {
    std::string server;
    std::optional<std::string> want;
  };
  for (const Case& c : {Case{"prod", "lumora.db"}, Case{"staging", "lumora-staging.db"},
                        Case{"qa", std::nullopt}}) {
    buildinfo::BuildInfo b = buildinfo::Compiled();
    b.server = c.server;
    // The override has to stay alive across the DatabaseFileName call, because the name is worked
    // out from the build constants at that moment.
    buildinfo::testing::ScopedBuildInfo scoped(b);
    Result<std::string> name = DatabaseFileName();
    EXPECT_EQ(name.has_value(), c.want.has_value()) << c.server;
    // A mismatch was reported just above; this guard keeps the comparison from dereferencing a
    // missing value.
    if (name && c.want) {
      EXPECT_EQ(*name, *c.want);
    }
  }
}

TEST_F(BoltDbTest, InitOnFreshRootCreatesPrivateFileWithAllBuckets) {
  // None of the three directories exists yet, so the open succeeds only if InitDatabase makes the
  // parents first.
  const std::string path = Path("a/b/Lumora/lumora.db");
  Db db;
  ASSERT_FALSE(InitDatabase(db, path));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path + "-lock"), 0600u);
  EXPECT_EQ(ModeOf(Path("a/b/Lumora")), 0755u);
  EXPECT_EQ(TopLevel(db), Sorted(Buckets()));
  EXPECT_FALSE(db.Close());
  // The store is one file beside LMDB's lock file.
  std::vector<std::string> files;
  // Listed after Close, which shows that the lock file stays behind; a lone "lumora.db" would fail
  // the comparison below.
  for (const auto& e : fs::directory_iterator(Path("a/b/Lumora"))) {
    files.push_back(e.path().filename());
  }
  EXPECT_EQ(Sorted(files), (std::vector<std::string>{"lumora.db", "lumora.db-lock"}));
}

TEST_F(BoltDbTest, OlderFileGainsMissingBucketsAndKeepsRecords) {
  const std::string path = Path("lumora.db");
  {
    Db old;
    // A plain Open without options makes no buckets, so this file holds just the three top-level
    // buckets that the next lines create, one of them unknown to Buckets().
    ASSERT_FALSE(old.Open(path));
    ASSERT_FALSE(PutPath(old, {"game"}, "1001", "record-1001"));
    ASSERT_FALSE(PutPath(old, {"web", "default"}, "launch_health", "{}"));
    ASSERT_FALSE(PutPath(old, {"legacy_config_migration"}, "snapshot", "s"));
    ASSERT_FALSE(old.Close());
  }
  for (int start = 0; start < 2; ++start) {  // a second start changes nothing either
    Db db;
    ASSERT_FALSE(InitDatabase(db, path));
    // Expects eleven names: the ten standard ones plus the foreign bucket, which must be neither
    // removed nor renamed.
    std::vector<std::string> want = Buckets();
    want.push_back("legacy_config_migration");
    EXPECT_EQ(TopLevel(db), Sorted(want));
    EXPECT_EQ(GetPath(db, {"game"}, "1001").value_or("?"), "record-1001");
    EXPECT_EQ(GetPath(db, {"web", "default"}, "launch_health").value_or("?"), "{}");
    EXPECT_EQ(GetPath(db, {"legacy_config_migration"}, "snapshot").value_or("?"), "s");
    ASSERT_FALSE(db.Close());
  }
}

TEST_F(BoltDbTest, FailedBucketCreationLeavesNothingAndStaysClosed) {
  const std::string path = Path("x.db");
  Db db;
  Options options;
  // The empty name comes last, so the failure happens after "first" and "second" were already
  // created in the same transaction. The empty listing at the end of the test proves that both
  // were rolled back.
  options.buckets = {"first", "second", ""};
  Error err = db.Open(path, options);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "create bucket: bucket name required");
  EXPECT_TRUE(errors::Is(err, ErrBucketNameRequired));
  EXPECT_FALSE(db.IsOpen());
  EXPECT_TRUE(errors::Is(db.View([](Tx&) { return Error(); }), ErrDatabaseNotOpen));
  ASSERT_FALSE(db.Open(path));  // the lock was released with the failed open
  EXPECT_TRUE(TopLevel(db).empty());
}

TEST_F(BoltDbTest, NotADatabaseFileFails) {
  const std::string path = Path("lumora.db");
  // 64 KiB is long enough to cover both 4096-byte meta pages, so the file is wrong by its contents
  // and not merely short.
  std::ofstream(path) << std::string(64 * 1024, 'x');
  Db db;
  Error err = InitDatabase(db, path);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
  EXPECT_FALSE(db.IsOpen());
}

// A child process that holds an exclusive flock on `path` until killed.
pid_t HoldLockInChild(const std::string& path) {
  // The pipe serves as a handshake: the child sends one byte once it holds the lock, and the
  // parent's read blocks until then. Without it the parent could open the database before the lock
  // is taken. The caller owns the returned process and must kill it and wait for it.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // Creates the file when it is missing. That leaves zero bytes, which the store accepts as a
    // new database once the lock is free.
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    // _exit ends the child without running the exit handlers and buffered output it inherited from
    // the test process.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(3);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(4);
    // pause returns when a signal handler has run, so the loop keeps the process, and with it the
    // lock, alive until it is killed.
    for (;;) pause();
  }
  // The parent gives up its own write end; otherwise the read below would never see end of file if
  // the child ended before sending its byte.
  close(ready[1]);
  char c = 0;
  ssize_t n = read(ready[0], &c, 1);
  close(ready[0]);
  if (n != 1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST_F(BoltDbTest, FileLockedByAnotherProcessFailsAfterAboutOneSecond) {
  const std::string path = Path("lumora.db");
  pid_t child = HoldLockInChild(path);
  ASSERT_GT(child, 0);

  Db db;
  auto start = steady_clock::now();
  Error err = InitDatabase(db, path);
  auto elapsed = steady_clock::now() - start;
  EXPECT_TRUE(errors::Is(err, ErrTimeout)) << err.message();
  // The lower bound shows that the open waited for the lock instead of failing at once, with a
  // little slack below the one-second time-out. The upper bound is wide, so a busy machine does
  // not fail the test.
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_FALSE(db.IsOpen());

  kill(child, SIGKILL);
  // The kernel drops the flock when the dead child's descriptor is closed. Waiting for the child
  // makes sure this has happened before the next open tries the lock.
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(InitDatabase(db, path));  // the lock is free again
  EXPECT_EQ(TopLevel(db), Sorted(Buckets()));
}

// An flock belongs to the open file description and not to the process, so a second descriptor in
// this process conflicts just as one in another process would.
TEST_F(BoltDbTest, SecondWritableOpenInTheSameProcessIsRefused) {
  const std::string path = Path("lumora.db");
  Db first, second;
  ASSERT_FALSE(first.Open(path));
  Options quick;
  quick.lock_timeout = std::chrono::milliseconds(100);
  EXPECT_TRUE(errors::Is(second.Open(path, quick), ErrTimeout));
  // Opening the same object again is a different failure: it is refused with its own message and
  // does not end in a lock time-out.
  EXPECT_EQ(first.Open(path).message(), "database already open");
}

// IsOpen is asked from other threads (the error reporter's) while the stop
// closes the database: the answer is ordered with the open and the close.
TEST_F(BoltDbTest, IsOpenFromAnotherThreadWhileOpeningAndClosing) {
  const std::string path = Path("lumora.db");
  Db db;
  std::atomic<bool> stop{false};
  // The answers are thrown away, since either one is right at a given moment. The loop is there to
  // make IsOpen overlap the opens and closes below, where unordered access could show itself,
  // above all under a race detector.
  std::thread asker([&] {
    while (!stop.load()) (void)db.IsOpen();
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(db.Open(path));
    EXPECT_TRUE(db.IsOpen());
    ASSERT_FALSE(db.Close());
    EXPECT_FALSE(db.IsOpen());
  }
  stop = true;
  // The thread uses `db` and `stop` by reference, so it must end before they go out of scope.
  asker.join();
  EXPECT_FALSE(db.IsOpen());
}

TEST_F(BoltDbTest, StagingAndProductionFilesSideBySide) {
  // Db can be neither copied nor moved, so the vector holds pointers. Both databases stay open
  // together until the end of the test.
  std::vector<std::unique_ptr<Db>> dbs;
  for (const char* server : {"prod", "staging"}) {
    buildinfo::BuildInfo b = buildinfo::Compiled();
    b.server = server;
    buildinfo::testing::ScopedBuildInfo scoped(b);
    auto db = std::make_unique<Db>();
    // The file name is taken while the override for this server is in force; the later reads go
    // through the open objects and no longer depend on it.
    ASSERT_FALSE(InitDatabase(*db, Path(DatabaseFileName().value())));
    ASSERT_FALSE(PutPath(*db, {"settings"}, "server", server));
    dbs.push_back(std::move(db));
  }
  EXPECT_EQ(GetPath(*dbs[0], {"settings"}, "server").value_or("?"), "prod");
  EXPECT_EQ(GetPath(*dbs[1], {"settings"}, "server").value_or("?"), "staging");
  EXPECT_TRUE(fs::exists(Path("lumora.db")));
  EXPECT_TRUE(fs::exists(Path("lumora-staging.db")));
}

TEST_F(BoltDbTest, BucketsNestKeysAndValuesStayApart) {
  Db db;
  ASSERT_FALSE(db.Open(Path("t.db")));
  Error err = db.Update([](Tx& tx) -> Error {
    ASSIGN_OR_RETURN(Bucket web, tx.CreateBucket("web"));
    EXPECT_TRUE(errors::Is(tx.CreateBucket("web").error(), ErrBucketExists));
    ASSIGN_OR_RETURN(Bucket group, web.CreateBucketIfNotExists("default"));
    RETURN_IF_ERROR(group.Put("b", "2"));
    // The length is given because the value starts with a zero byte, at which a plain C string
    // would end. Its two bytes equal the store's own tag bytes, so this also checks that a value
    // is not mistaken for a tag.
    RETURN_IF_ERROR(group.Put("a", std::string("\0\x01", 2)));
    RETURN_IF_ERROR(web.Put("plain", "v"));
    ASSIGN_OR_RETURN(Bucket deep, group.CreateBucket("deep"));
    RETURN_IF_ERROR(deep.Put("k", "deep value"));
    // A name is either a value or a bucket.
    EXPECT_TRUE(errors::Is(web.Put("default", "x"), ErrIncompatibleValue));
    EXPECT_TRUE(errors::Is(web.Delete("default"), ErrIncompatibleValue));
    EXPECT_TRUE(errors::Is(web.GetBucket("plain").error(), ErrIncompatibleValue));
    EXPECT_TRUE(errors::Is(web.CreateBucket("plain").error(), ErrIncompatibleValue));
    // Reading a bucket's name as a value counts as absent, whereas Put and Delete on the same name
    // report the incompatible kind.
    EXPECT_TRUE(errors::Is(web.Get("default").error(), ErrNotFound));
    EXPECT_TRUE(errors::Is(web.Get("missing").error(), ErrNotFound));
    EXPECT_TRUE(errors::Is(web.Put("", "x"), ErrKeyRequired));
    // 600 bytes exceed LMDB's 511-byte key limit on their own, before the bucket path is added.
    EXPECT_TRUE(errors::Is(web.Put(std::string(600, 'k'), "x"), ErrKeyTooLarge));
    EXPECT_TRUE(errors::Is(tx.GetBucket("").error(), ErrBucketNameRequired));
    EXPECT_FALSE(web.Delete("missing"));
    // Returning no error commits the transaction although many calls in it were refused; the reads
    // further down rely on that.
    return nullptr;
  });
  ASSERT_FALSE(err) << err.message();

  // ForEach: key order, nested buckets without a value, binary values intact.
  std::vector<std::string> seen;
  err = db.View([&](Tx& tx) -> Error {
    ASSIGN_OR_RETURN(Bucket web, tx.GetBucket("web"));
    ASSIGN_OR_RETURN(Bucket group, web.GetBucket("default"));
    EXPECT_FALSE(group.Writable());
    EXPECT_TRUE(errors::Is(group.Put("c", "3"), ErrTxNotWritable));
    return group.ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Error {
      // A missing value marks a nested bucket, which is written as "<bucket>" so that it cannot
      // pass for an empty value.
      seen.push_back(std::string(k) + "=" + (v ? std::string(*v) : "<bucket>"));
      return nullptr;
    });
  });
  ASSERT_FALSE(err) << err.message();
  // "b" was stored before "a", so this order comes from the keys and not from the writes. The
  // first entry is four bytes long, "a", "=", 0x00 and 0x01, and needs its length for the zero
  // byte. The record "k" is absent because it belongs to "deep", which is not descended into.
  EXPECT_EQ(seen, (std::vector<std::string>{std::string("a=\0\x01", 4), "b=2", "deep=<bucket>"}));
  EXPECT_EQ(GetPath(db, {"web", "default", "deep"}, "k").value_or("?"), "deep value");
  // Similar names in other buckets do not leak in.
  ASSERT_FALSE(PutPath(db, {"web", "defaults"}, "x", "1"));
  ASSERT_FALSE(PutPath(db, {"webx"}, "x", "1"));
  // The names share a beginning, but the encoded path carries each name's length, 7 for "default"
  // and 8 for "defaults", so neither bucket's key range reaches into the other's.
  EXPECT_TRUE(errors::Is(GetPath(db, {"web", "default"}, "x").error(), ErrNotFound));

  // Deleting a bucket takes everything nested in it; a recreated one is empty,
  // and a handle to the deleted one cannot write into the void.
  err = db.Update([](Tx& tx) -> Error {
    ASSIGN_OR_RETURN(Bucket web, tx.GetBucket("web"));
    ASSIGN_OR_RETURN(Bucket group, web.GetBucket("default"));
    // All three handles are taken before the delete, so `group` and `deep` go stale while the
    // transaction is still running.
    ASSIGN_OR_RETURN(Bucket deep, group.GetBucket("deep"));
    RETURN_IF_ERROR(web.DeleteBucket("default"));
    EXPECT_TRUE(errors::Is(web.DeleteBucket("default"), ErrBucketNotFound));
    // Only the ancestor was named in the delete, yet this handle must notice it. A write let
    // through here would leave a record under a path that no parent lists.
    EXPECT_TRUE(errors::Is(deep.Put("late", "x"), ErrBucketNotFound));
    EXPECT_TRUE(errors::Is(group.CreateBucket("again").error(), ErrBucketNotFound));
    // CreateBucket, unlike CreateBucketIfNotExists, fails on an existing name, so its success
    // shows that the old entry in the parent is gone.
    ASSIGN_OR_RETURN(Bucket fresh, web.CreateBucket("default"));
    int n = 0;
    RETURN_IF_ERROR(fresh.ForEach([&](auto, auto) -> Error {
      ++n;
      return nullptr;
    }));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(errors::Is(fresh.GetBucket("deep").error(), ErrBucketNotFound));
    return nullptr;
  });
  ASSERT_FALSE(err) << err.message();
  // The neighbour whose name merely starts with "default" must survive the range delete.
  EXPECT_EQ(GetPath(db, {"web", "defaults"}, "x").value_or("?"), "1");
}

TEST_F(BoltDbTest, UpdateCommitsOnlyOnSuccess) {
  Db db;
  ASSERT_FALSE(db.Open(Path("t.db"), Options{.buckets = {"b"}}));
  const Error stop = errors::New("stop");
  Error err = db.Update([&](Tx& tx) -> Error {
    ASSIGN_OR_RETURN(Bucket b, tx.GetBucket("b"));
    RETURN_IF_ERROR(b.Put("k", "v"));
    return stop;
  });
  // The caller gets back its own error, not a general one about the rollback, and the next line
  // shows that the Put before it left no trace.
  EXPECT_TRUE(errors::Is(err, stop));
  EXPECT_TRUE(errors::Is(GetPath(db, {"b"}, "k").error(), ErrNotFound));

  // A refused argument does not spoil the rest of the transaction.
  err = db.Update([&](Tx& tx) -> Error {
    ASSIGN_OR_RETURN(Bucket b, tx.GetBucket("b"));
    (void)b.Put("kept?", "no");
    EXPECT_TRUE(errors::Is(b.Put(std::string(600, 'k'), "x"), ErrKeyTooLarge));
    return nullptr;
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(GetPath(db, {"b"}, "kept?").value_or("?"), "no");

  // Deleting while iterating visits every entry once.
  ASSERT_FALSE(db.Update([](Tx& tx) -> Error {
    ASSIGN_OR_RETURN(Bucket b, tx.GetBucket("b"));
    // Adds the ten keys "a" to "j" beside "kept?", which is still there from the previous
    // transaction.
    for (char c = 'a'; c <= 'j'; ++c) RETURN_IF_ERROR(b.Put(std::string(1, c), "x"));
    return nullptr;
  }));
  std::string visited;
  ASSERT_FALSE(db.Update([&](Tx& tx) -> Error {
    ASSIGN_OR_RETURN(Bucket b, tx.GetBucket("b"));
    return b.ForEach([&](std::string_view k, auto) -> Error {
      // This effect lies outside the transaction, so a second run of the function would append the
      // letters twice. A few tiny records on the default 1 GiB map do not make the map grow.
      visited += k.substr(0, 1);
      // Removes the very entry the iteration stands on. A loop that lost its place after that
      // would skip or repeat keys, and `visited` would show it.
      return b.Delete(k);
    });
  }));
  // Ten letters from "a" to "j", then the "k" of "kept?": eleven entries, each met once and in
  // order.
  EXPECT_EQ(visited, "abcdefghijk");
  ASSERT_FALSE(db.View([](Tx& tx) -> Error {
    ASSIGN_OR_RETURN(Bucket b, tx.GetBucket("b"));
    int n = 0;
    RETURN_IF_ERROR(b.ForEach([&](auto, auto) -> Error {
      ++n;
      return nullptr;
    }));
    EXPECT_EQ(n, 0);
    return nullptr;
  }));
}

TEST_F(BoltDbTest, NestedTransactionsOnOneThread) {
  Db db;
  ASSERT_FALSE(db.Open(Path("t.db"), Options{.buckets = {"b"}}));
  Error err = db.Update([&](Tx&) -> Error {
    // Run on the thread that already holds the write transaction, where waiting for the writer's
    // turn would mean waiting for itself.
    Error nested = db.Update([](Tx&) { return Error(); });
    EXPECT_EQ(nested.message(), "nested write transaction");
    // Close waits for running transactions, so from inside one it has to refuse instead of waiting
    // for its own caller.
    EXPECT_EQ(db.Close().message(), "close inside a transaction");
    // A read beside the write sees the last commit.
    return db.View([](Tx& tx) -> Error {
      Result<Bucket> b = tx.GetBucket("b");
      // "b" was committed when the database opened, so the read transaction finds it although the
      // outer write is still pending.
      return b ? nullptr : b.error();
    });
  });
  EXPECT_FALSE(err) << err.message();
}

TEST_F(BoltDbTest, CloseWaitsForRunningTransactionsAndLateOnesFail) {
  const std::string path = Path("t.db");
  Db db;
  EXPECT_FALSE(db.Close());  // never opened: no error
  ASSERT_FALSE(db.Open(path, Options{.buckets = {"b"}}));

  std::atomic<bool> inside{false};
  // Bucket has no public default constructor, so an optional holds the place until the writer
  // thread fills it.
  std::optional<Bucket> kept;
  std::thread writer([&] {
    Error err = db.Update([&](Tx& tx) -> Error {
      ASSIGN_OR_RETURN(Bucket b, tx.GetBucket("b"));
      kept = b;
      // Set only once the transaction is running; the main thread waits for it before calling
      // Close. The sleep that follows keeps the transaction open long enough for Close to have
      // something to wait for.
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return b.Put("slow", "done");
    });
    EXPECT_FALSE(err) << err.message();
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(db.Close());
  // Besides ending the thread, the join orders its write to `kept` before the reads below.
  writer.join();

  EXPECT_FALSE(db.IsOpen());
  EXPECT_TRUE(errors::Is(db.View([](Tx&) { return Error(); }), ErrDatabaseNotOpen));
  EXPECT_TRUE(errors::Is(db.Update([](Tx&) { return Error(); }), ErrDatabaseNotOpen));
  // A bucket kept past its transaction fails cleanly as well.
  EXPECT_TRUE(errors::Is(kept->Put("x", "y"), ErrTxClosed));
  EXPECT_TRUE(errors::Is(kept->Get("slow").error(), ErrTxClosed));
  EXPECT_FALSE(db.Close());

  Db again;
  ASSERT_FALSE(again.Open(path));
  // The Put was made after the 300 ms pause, so finding it in a fresh open shows that Close let
  // the running transaction finish and commit.
  EXPECT_EQ(GetPath(again, {"b"}, "slow").value_or("?"), "done");
}

TEST_F(BoltDbTest, ConcurrentReadersSeeConsistentSnapshots) {
  Db db;
  ASSERT_FALSE(db.Open(Path("t.db"), Options{.buckets = {"b"}}));
  constexpr int kWriters = 4, kReaders = 4, kIncrements = 100;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // Reads both counters through one transaction. A missing key counts as 0, which is how the first
  // increment starts from an empty bucket.
  auto read_pair = [](Tx& tx, int& x, int& y) -> Error {
    ASSIGN_OR_RETURN(Bucket b, tx.GetBucket("b"));
    Result<std::string> a = b.Get("x"), c = b.Get("y");
    x = a ? std::stoi(*a) : 0;
    y = c ? std::stoi(*c) : 0;
    return nullptr;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        Error err = db.Update([&](Tx& tx) -> Error {
          int x = 0, y = 0;
          // Reading and writing inside the same write transaction is what prevents lost updates:
          // two threads cannot both read 7 and both store 8.
          RETURN_IF_ERROR(read_pair(tx, x, y));
          ASSIGN_OR_RETURN(Bucket b, tx.GetBucket("b"));
          RETURN_IF_ERROR(b.Put("x", std::to_string(x + 1)));
          return b.Put("y", std::to_string(y + 1));
        });
        ASSERT_FALSE(err) << err.message();
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        // The starting values differ on purpose, so the comparison below fails if the read did not
        // set them.
        int x = -1, y = -2;
        Error err = db.View([&](Tx& tx) { return read_pair(tx, x, y); });
        ASSERT_FALSE(err) << err.message();
        ASSERT_EQ(x, y);  // both keys of a commit or neither
        ++reads;
      }
    });
  }
  // The first four threads are the writers. They finish their fixed number of rounds before `stop`
  // is set, and the readers, which loop until then, are joined afterwards.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  // Four writers with 100 increments each make 400; a smaller number would mean that an increment
  // was lost.
  EXPECT_EQ(GetPath(db, {"b"}, "x").value_or("?"), std::to_string(kWriters * kIncrements));
  EXPECT_GT(reads.load(), 0);
}

TEST_F(BoltDbTest, FullMapGrowsAndTheWriteIsRunAgain) {
  Db db;
  Options options;
  options.map_size = std::size_t{1} << 20;
  options.buckets = {"blobs"};
  ASSERT_FALSE(db.Open(Path("t.db"), options));
  // One value is as large as the whole initial map of 1 MiB, so even the first Put cannot fit.
  const std::string blob(1 << 20, 'z');
  // Readers keep running while the map grows under them.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      Error err = db.View([](Tx& tx) -> Error {
        Result<Bucket> b = tx.GetBucket("blobs");
        return b ? nullptr : b.error();
      });
      ASSERT_FALSE(err) << err.message();
    }
  });
  int runs = 0;
  Error err = db.Update([&](Tx& tx) -> Error {
    // Counts outside the transaction and therefore survives the rollbacks, which makes the
    // repeated runs visible.
    ++runs;
    ASSIGN_OR_RETURN(Bucket b, tx.GetBucket("blobs"));
    for (int i = 0; i < 6; ++i) RETURN_IF_ERROR(b.Put(std::to_string(i), blob));
    return nullptr;
  });
  stop = true;
  reader.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_GT(runs, 1);
  // Six values of 1 MiB need more than 6 MiB, and the map doubles from 1 to 2, 4 and then 8 MiB,
  // the first size that holds them.
  EXPECT_GE(db.MapSizeForTesting(), std::size_t{8} << 20);
  EXPECT_EQ(GetPath(db, {"blobs"}, "5").value_or("?"), blob);
}

TEST_F(BoltDbTest, ProcessHandleInitAndClose) {
  // HOME points at the temporary directory for the data root.
  struct ScopedHome {
    std::optional<std::string> old;
    explicit ScopedHome(const std::string& home) {
      if (const char* h = std::getenv("HOME")) old = h;
      setenv("HOME", home.c_str(), 1);
    }
    // A variable that was not set before is removed again, since an empty HOME is not the same as
    // none.
    ~ScopedHome() { old ? setenv("HOME", old->c_str(), 1) : unsetenv("HOME"); }
  } home(dir_);
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.region = "cn";
  b.server = "prod";
  buildinfo::testing::ScopedBuildInfo scoped(b);
  const std::string root = dir_ + "/Library/Application Support/Lumora";

  EXPECT_FALSE(Close());  // before Init
  EXPECT_FALSE(Handle().IsOpen());

  // A broken file fails Init with the wrapped text and leaves the handle empty.
  fs::create_directories(root);
  std::ofstream(root + "/lumora.db") << std::string(64 * 1024, 'x');
  Error err = Init();
  ASSERT_TRUE(err);
  // rfind with position 0 matches at the start of the text only, so this compares the prefix and
  // leaves the store's cause after it open.
  EXPECT_EQ(err.message().rfind("failed to initialize boltdb: open " + root + "/lumora.db", 0), 0u)
      << err.message();
  EXPECT_TRUE(errors::Is(Handle().View([](Tx&) { return Error(); }), ErrDatabaseNotOpen));
  // The failed open left the broken file in place, so it has to be removed before Init can
  // succeed.
  fs::remove(root + "/lumora.db");

  ASSERT_FALSE(Init());
  EXPECT_EQ(Handle().Path(), root + "/lumora.db");
  EXPECT_EQ(ModeOf(root + "/lumora.db"), 0600u);
  EXPECT_EQ(TopLevel(Handle()), Sorted(Buckets()));
  // A second Init is an error, but the database opened by the first one stays in use.
  EXPECT_EQ(Init().message(), "failed to initialize boltdb: database already open");
  ASSERT_FALSE(Close());
  // The handle stays, closed: a late task gets an error, not a crash.
  EXPECT_TRUE(errors::Is(Handle().Update([](Tx&) { return Error(); }), ErrDatabaseNotOpen));
  EXPECT_FALSE(Close());
}

// Runs the dump tool and returns its standard output, or nullopt when it did
// not exit with status 0.
std::optional<std::string> RunDump(const std::string& args) {
  // `args` reaches the shell as it is, so callers quote the path themselves and may add a
  // redirection such as 2>/dev/null.
  std::string cmd = std::string("'") + LUMORA_DBDUMP_PATH + "' " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns a wait status, not an exit code, hence the macros on the next line. A tool
  // ended by a signal counts as failed as well.
  int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST_F(BoltDbTest, DumpToolListsNestedBuckets) {
  const std::string path = Path("lumora.db");
  Db db;
  ASSERT_FALSE(db.Open(path, Options{.buckets = {"game", "web"}}));
  ASSERT_FALSE(PutPath(db, {"game"}, "1001", "{\"id\":1001}"));
  ASSERT_FALSE(PutPath(db, {"web", "default"}, "launch_health", "ok"));
  // These two key bytes are not printable text, so the tool is expected to show the key as
  // hex:01ff instead of in quotes.
  ASSERT_FALSE(PutPath(db, {"web", "default", "deeper"}, std::string("\x01\xff", 2), "v"));
  ASSERT_FALSE(PutPath(db, {"web", "ui"}, "theme", "dark\n"));

  // The writer keeps the database open: the tool reads beside it.
  EXPECT_EQ(RunDump("'" + path + "'").value_or("<failed>"),
            "bucket \"game\"\n"
            "  key \"1001\"\n"
            "bucket \"web\"\n"
            "  bucket \"default\"\n"
            "    bucket \"deeper\"\n"
            "      key hex:01ff\n"
            "    key \"launch_health\"\n"
            "  bucket \"ui\"\n"
            "    key \"theme\"\n");
  // With --values the text is escaped: the line break at the end of "dark\n" has to appear as a
  // backslash and an n, so each record stays on one line of output.
  EXPECT_EQ(RunDump("--values '" + path + "'").value_or("<failed>"),
            "bucket \"game\"\n"
            "  key \"1001\" = \"{\\\"id\\\":1001}\"\n"
            "bucket \"web\"\n"
            "  bucket \"default\"\n"
            "    bucket \"deeper\"\n"
            "      key hex:01ff = \"v\"\n"
            "    key \"launch_health\" = \"ok\"\n"
            "  bucket \"ui\"\n"
            "    key \"theme\" = \"dark\\n\"\n");
  // A read-only open does not create a file, so a missing one makes the tool exit with an error,
  // which RunDump returns as nullopt.
  EXPECT_FALSE(RunDump("'" + Path("missing.db") + "' 2>/dev/null"));
}

}  // namespace
}  // namespace lumora::core::boltdb

namespace lumora::core::boltdb {
namespace {

// Takes the bytes unformatted, zeros and line breaks included, so two results can be compared byte
// for byte. A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes have left its buffer
  // before a caller forks or opens the file. Truncating removes the tail of a longer file from an
  // earlier case.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A database as the back end leaves it: the ten buckets, records in several
// of them (nested ones, a value on overflow pages), rewritten and deleted
// records, so that the file has branch and leaf pages, an overflow run and a
// free-page list, and spans well over six pages.
void MakeRealDatabase(const std::string& path) {
  Db db;
  ASSERT_FALSE(InitDatabase(db, path));
  ASSERT_FALSE(db.Update([&](Tx& tx) -> Error {
    ASSIGN_OR_RETURN(Bucket game, tx.GetBucket("game"));
    // Each value is 58 to 60 bytes long, so 120 of them come to about 7 KB, more than one
    // 4096-byte page holds. The tree therefore has to split into several leaves below a branch.
    for (int i = 0; i < 120; ++i) {
      RETURN_IF_ERROR(
          game.Put(fmt::format("{:06}", 1000 + i),
                   fmt::format("{{\"id\":{},\"name\":\"{}\"}}", i, std::string(40, 'a' + i % 26))));
    }
    ASSIGN_OR_RETURN(Bucket web, tx.GetBucket("web"));
    ASSIGN_OR_RETURN(Bucket group, web.CreateBucketIfNotExists("default"));
    RETURN_IF_ERROR(group.Put("launch_health", "{\"crash\":false}"));
    // 9000 bytes do not fit in a leaf page, so LMDB stores the value on a run of three consecutive
    // overflow pages.
    RETURN_IF_ERROR(group.Put("big", std::string(9000, 'b')));
    ASSIGN_OR_RETURN(Bucket accounts, tx.GetBucket("accounts"));
    for (int i = 0; i < 40; ++i) {
      RETURN_IF_ERROR(accounts.Put(fmt::format("account-{:03}", i), std::string(30, 'k')));
    }
    return nullptr;
  }));
  // Three separate commits. LMDB copies the pages it changes, so each commit leaves old pages
  // behind for the free list. The rounds delete "account-039", "account-038" and "account-037".
  for (int round = 0; round < 3; ++round) {
    ASSERT_FALSE(db.Update([&](Tx& tx) -> Error {
      ASSIGN_OR_RETURN(Bucket settings, tx.GetBucket("settings"));
      RETURN_IF_ERROR(settings.Put("1", round == 0 ? "smart" : "fast"));
      ASSIGN_OR_RETURN(Bucket accounts, tx.GetBucket("accounts"));
      return accounts.Delete(fmt::format("account-{:03}", 39 - round));
    }));
  }
  // Callers read the raw file next, so the database must be synced and closed by then.
  ASSERT_FALSE(db.Close());
}

// Opens `path` as start-up does and reads every record of every bucket, in a
// child process (a SIGBUS there must not end the test). Returns the child's
// wait status and the open's error text ("" when it opened).
std::pair<int, std::string> OpenAndReadAllInChild(const std::string& path, bool read_only) {
  int out[2];
  if (pipe(out) != 0) return {-1, "pipe"};
  // Emptying the stdio buffers before the fork leaves the child no copy of pending output that
  // could be printed a second time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    Db db;
    Options ro;
    ro.read_only = true;
    // The writable way goes through InitDatabase and may change the file: it can restore a meta
    // page or add missing buckets. The read-only way leaves the file alone.
    Error err = read_only ? db.Open(path, ro) : InitDatabase(db, path);
    if (err) {
      const std::string text = err.message();
      (void)!write(out[1], text.data(), text.size());
      _exit(errors::Is(err, internal::ErrDamaged) ? 0 : 3);
    }
    // Held in a std::function so that the lambda can call itself by name for nested buckets of any
    // depth.
    std::function<Error(Bucket&)> read_all = [&](Bucket& b) -> Error {
      return b.ForEach([&](std::string_view key, std::optional<std::string_view> value) -> Error {
        if (value) return nullptr;
        ASSIGN_OR_RETURN(Bucket child, b.GetBucket(key));
        return read_all(child);
      });
    };
    Error read = db.View([&](Tx& tx) {
      return tx.ForEach([&](std::string_view, Bucket& b) { return read_all(b); });
    });
    // Success is 2 because 0 already stands for a file refused as damaged, so callers must not
    // read 0 as "opened". _exit also skips the destructor of `db`; the lock goes when the process
    // ends.
    _exit(read ? 4 : 2);
  }
  // With the parent's write end closed, the read loop below ends as soon as the child is gone,
  // even if a signal ended it.
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  // The pipe is drained first and the child awaited after; the other way round, a child blocked on
  // a full pipe would never end.
  waitpid(pid, &status, 0);
  return {status, text};
}

TEST_F(BoltDbTest, RealDatabaseFilePassesTheCheckAndSpansManyPages) {
  const std::string path = Path("lumora.db");
  MakeRealDatabase(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Result<internal::FileMeta> meta = internal::CheckFile(fd, path);
  ::close(fd);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->page_size, 4096u);
  EXPECT_GT(meta->last_page, 6u);
  // Page numbers start at 0, so a file whose last page is n needs n + 1 pages.
  EXPECT_GE(fs::file_size(path), (meta->last_page + 1) * meta->page_size);
  // Page 5 (offset 20480) is a page of the tree: a branch or a leaf.
  const std::string bytes = ReadAll(path);
  // Checks the assumption behind the next test, whose damage at offset 20500 is meant to hit this
  // page and not one that is out of use.
  const auto flags = static_cast<unsigned char>(bytes[5 * 4096 + 10]);
  EXPECT_TRUE(flags == 0x01 || flags == 0x02) << int(flags);
  for (bool read_only : {false, true}) {
    auto [status, text] = OpenAndReadAllInChild(path, read_only);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << " " << text;
  }
}

TEST_F(BoltDbTest, DamagedFileFailsToOpenWithAClearErrorAndStaysAsItWas) {
  const std::string pristine_path = Path("pristine.db");
  MakeRealDatabase(pristine_path);
  const std::string pristine = ReadAll(pristine_path);
  ASSERT_GT(pristine.size(), 6u * 4096);

  struct Case {
    std::string name;
    std::string bytes;
    bool writer_opens = false;
  };
  std::vector<Case> cases;
  // The sizes run from a cut inside the first meta page (100), through one whole meta page (4096)
  // and both (8192), to six pages (24576). The assertion in the loop makes sure that each one
  // really shortens the file.
  for (std::size_t size : {100, 4096, 8192, 12288, 16384, 24576}) {
    ASSERT_LT(size, pristine.size());
    cases.push_back({fmt::format("truncated to {} bytes", size), pristine.substr(0, size)});
  }
  // One damaged meta page: a writer opens from the other one (below), a
  // read-only open refuses. Both damaged, or a tree page: every open refuses.
  for (std::size_t at : {0, 16, 4096, 4130, 20500}) {
    for (char fill : {'\x00', '\xff', 'X'}) {
      std::string b = pristine;
      // Replaces 16 bytes with 16 others, so the length stays the same and only the contents are
      // wrong.
      b.replace(at, 16, 16, fill);
      cases.push_back({fmt::format("16 bytes of {:#04x} at {}", fill & 0xff, at), b,
                       /*writer_opens=*/at < 2 * 4096});
    }
  }
  // Each pair has one offset in page 0 and one in page 1, for example 16 and 4112, so no sound
  // meta page is left to open from.
  for (auto [first, second] : {std::pair{16, 4096 + 16}, std::pair{4130, 40}, std::pair{0, 4096}}) {
    std::string b = pristine;
    b.replace(first, 16, 16, '\xff');
    b.replace(second, 16, 16, 'X');
    cases.push_back({fmt::format("both meta pages, at {} and {}", first, second), b});
  }
  for (const Case& c : cases) {
    for (bool read_only : {false, true}) {
      // A writable open of such a file succeeds and rewrites the meta page, so neither the
      // expected error nor the check for unchanged bytes would apply.
      if (c.writer_opens && !read_only) continue;
      SCOPED_TRACE(c.name + (read_only ? " (read-only)" : ""));
      const std::string path = Path("lumora.db");
      WriteAll(path, c.bytes);
      // Removes the lock file of the previous case, so each open starts without leftovers.
      fs::remove(path + "-lock");
      auto [status, text] = OpenAndReadAllInChild(path, read_only);
      ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0) << text;
      EXPECT_EQ(text.rfind("open " + path + ": database file damaged: ", 0), 0u) << text;
      // Compared as a plain truth value, so a failure does not print two whole database files.
      EXPECT_TRUE(ReadAll(path) == c.bytes) << "the damaged file was changed";
    }
  }
}

// Every record of every bucket as "<bucket>/<sub>/...:<key>" -> value.
std::map<std::string, std::string> Dump(const Db& db) {
  std::map<std::string, std::string> out;
  std::function<Error(Bucket&, const std::string&)> walk = [&](Bucket& b,
                                                               const std::string& at) -> Error {
    return b.ForEach([&](std::string_view key, std::optional<std::string_view> value) -> Error {
      if (value) {
        // A value under web/default is stored as "web/default:launch_health". A bucket without
        // records adds no entry, so two dumps can be equal although their empty buckets differ.
        out[at + ":" + std::string(key)] = std::string(*value);
        return nullptr;
      }
      ASSIGN_OR_RETURN(Bucket child, b.GetBucket(key));
      return walk(child, at + "/" + std::string(key));
    });
  };
  Error err = db.View([&](Tx& tx) {
    return tx.ForEach([&](std::string_view name, Bucket& b) { return walk(b, std::string(name)); });
  });
  EXPECT_FALSE(err) << err.message();
  return out;
}

// Opens read-only, so no buckets are added and the file keeps the state that is being recorded. A
// failed open is reported and gives an empty map.
std::map<std::string, std::string> DumpFile(const std::string& path) {
  Db db;
  Options ro;
  ro.read_only = true;
  Error err = db.Open(path, ro);
  EXPECT_FALSE(err) << err.message();
  return err ? std::map<std::string, std::string>{} : Dump(db);
}

std::uint64_t TxnIdOfMeta(const std::string& bytes, int slot) {
  std::uint64_t v = 0;
  // For slot 1 the eight bytes start at 4096 + 144 = 4240. They are copied out because a string's
  // bytes need not be aligned for a 64-bit read.
  std::memcpy(&v, bytes.data() + slot * 4096 + 144, sizeof v);
  return v;
}

TEST_F(BoltDbTest, OneDamagedMetaPageOpensFromTheOtherWithItsDataIntact) {
  // "before.db" is the snapshot of the older meta page of "pristine.db",
  // whose last commit added one record.
  const std::string before_path = Path("before.db");
  MakeRealDatabase(before_path);
  const std::string pristine_path = Path("pristine.db");
  fs::copy_file(before_path, pristine_path);
  {
    Db db;
    ASSERT_FALSE(InitDatabase(db, pristine_path));
    ASSERT_FALSE(PutPath(db, {"settings"}, "2", "the last commit"));
    ASSERT_FALSE(db.Close());
  }
  const std::map<std::string, std::string> older = DumpFile(before_path);
  const std::map<std::string, std::string> newer = DumpFile(pristine_path);
  ASSERT_EQ(newer.size(), older.size() + 1);
  const std::string pristine = ReadAll(pristine_path);
  // LMDB writes its two meta pages in turn, and the higher transaction number marks the later
  // commit. The slot is looked up because it depends on how many commits the file has seen.
  const int newer_slot = TxnIdOfMeta(pristine, 1) > TxnIdOfMeta(pristine, 0) ? 1 : 0;

  struct Case {
    std::size_t at;  // within the meta page
    const char* what;
  };
  const Case cases[] = {
      {0, "page header"},          {16, "magic and version"}, {34, "page size"},
      {88 + 40, "main tree root"}, {136, "last page"},
  };
  for (int slot : {0, 1}) {
    for (const Case& c : cases) {
      for (char fill : {'\xff', 'X'}) {
        SCOPED_TRACE(fmt::format("{} of meta page {} ({}), {:#04x}", c.what, slot,
                                 slot == newer_slot ? "newer" : "older", fill & 0xff));
        std::string b = pristine;
        b.replace(slot * 4096 + c.at, 16, 16, fill);
        const std::string path = Path("lumora.db");
        WriteAll(path, b);
        // A SIGBUS would end only the child.
        auto [status, text] = OpenAndReadAllInChild(path, false);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << " " << text;
        // The child's writable open has already restored the meta page. Without damaging the file
        // again, the open below would find it sound and log no warning.
        WriteAll(path, b);

        log_capture::ScopedCapture log("boltdb");
        Db db;
        ASSERT_FALSE(InitDatabase(db, path));
        EXPECT_EQ(log->Count("WARN database opened from its other meta page"), 1u);
        // Losing the newer page falls back to the snapshot without the last commit; losing the
        // older one costs no record.
        EXPECT_EQ(Dump(db), slot == newer_slot ? older : newer);
        // The file is sound again: it takes commits and opens without a word.
        ASSERT_FALSE(PutPath(db, {"settings"}, "3", "after"));
        ASSERT_FALSE(db.Close());
        ASSERT_FALSE(InitDatabase(db, path));
        // The capture spans both opens, so a count that is still 1 means the second open had
        // nothing to restore.
        EXPECT_EQ(log->Count("WARN database opened from its other meta page"), 1u);
        EXPECT_EQ(GetPath(db, {"settings"}, "3").value_or(""), "after");
        ASSERT_FALSE(db.Close());
      }
    }
  }
}

TEST_F(BoltDbTest, DamageAnywhereIsAnErrorOrHarmlessNeverACrash) {
  // 16 bytes overwritten at offsets across every page of a real file: the
  // open fails with an error, or the file opens and every record reads (the
  // damage hit key or value bytes, or a page no longer in use).
  const std::string pristine_path = Path("pristine.db");
  MakeRealDatabase(pristine_path);
  const std::string pristine = ReadAll(pristine_path);
  int damaged = 0;
  // The bound keeps all 16 bytes inside the file, so a replacement never makes it longer. Steps of
  // 200 bytes put at least twenty offsets in each 4096-byte page.
  for (std::size_t at = 0; at + 16 <= pristine.size(); at += 200) {
    for (char fill : {'\xff', '\x07'}) {
      SCOPED_TRACE(fmt::format("16 bytes of {:#04x} at {}", fill & 0xff, at));
      std::string b = pristine;
      b.replace(at, 16, 16, fill);
      const std::string path = Path("lumora.db");
      WriteAll(path, b);
      auto [status, text] = OpenAndReadAllInChild(path, false);
      ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
      // 0: damage found; 2: opened and read; 3, 4: the store's own error.
      const int code = WEXITSTATUS(status);
      ASSERT_TRUE(code == 0 || code == 2 || code == 3 || code == 4) << code << " " << text;
      damaged += code == 0;
    }
  }
  // Without this the test would also pass if the file check never refused anything.
  EXPECT_GT(damaged, 0);
}

// Opens `path` as start-up does and counts the records of the groups
// web/<name>, in a child process. Returns the wait status and, when it
// opened, "<name>=<count> ..." (else the open's error text).
std::pair<int, std::string> OpenAndCountInChild(const std::string& path,
                                                const std::vector<std::string>& groups) {
  int out[2];
  if (pipe(out) != 0) return {-1, "pipe"};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    Db db;
    if (Error err = InitDatabase(db, path)) {
      const std::string text = err.message();
      (void)!write(out[1], text.data(), text.size());
      _exit(errors::Is(err, internal::ErrDamaged) ? 0 : 3);
    }
    std::string text;
    Error read = db.View([&](Tx& tx) -> Error {
      ASSIGN_OR_RETURN(Bucket web, tx.GetBucket("web"));
      for (const std::string& g : groups) {
        int n = 0;
        // A group that cannot be found is counted as 0 instead of ending the read, so a lost
        // bucket shows up in the text as "beta=0". A missing "web" does end it, with status 4.
        if (Result<Bucket> b = web.GetBucket(g)) {
          RETURN_IF_ERROR(b->ForEach([&](std::string_view, std::optional<std::string_view>) {
            ++n;
            return Error();
          }));
        }
        text += fmt::format("{}={} ", g, n);
      }
      return nullptr;
    });
    (void)!write(out[1], text.data(), text.size());
    _exit(read ? 4 : 2);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {status, text};
}

TEST_F(BoltDbTest, DamageNeverDropsRecordsSilently) {
  // Three groups of 400 records, as the user interface's key-value store
  // keeps them; then 16 random bytes at a random place of the tree pages, one
  // file per seed. A start either refuses the file as damaged (and leaves it
  // as it was), or fails with an error, or lists every record of every group.
  const std::vector<std::string> groups = {"alpha", "beta", "gamma"};
  const std::string pristine_path = Path("pristine.db");
  {
    Db db;
    ASSERT_FALSE(InitDatabase(db, pristine_path));
    ASSERT_FALSE(db.Update([&](Tx& tx) -> Error {
      ASSIGN_OR_RETURN(Bucket web, tx.GetBucket("web"));
      for (const std::string& g : groups) {
        ASSIGN_OR_RETURN(Bucket b, web.CreateBucketIfNotExists(g));
        for (int i = 0; i < 400; ++i) {
          RETURN_IF_ERROR(b.Put(fmt::format("key-{:04}", i), fmt::format("value {} of {}", i, g)));
        }
      }
      return nullptr;
    }));
    ASSERT_FALSE(db.Close());
  }
  const std::string pristine = ReadAll(pristine_path);
  // Matches the child's text exactly, including the space written after the last group.
  const std::string whole = "alpha=400 beta=400 gamma=400 ";
  {
    // A control run on the undamaged bytes: if it did not list 400 records per group, the results
    // for damaged copies would mean nothing.
    const std::string path = Path("lumora.db");
    WriteAll(path, pristine);
    auto [status, text] = OpenAndCountInChild(path, groups);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << " " << text;
    ASSERT_EQ(text, whole);
  }
  constexpr std::size_t kPage = 4096;
  ASSERT_GT(pristine.size(), 8 * kPage);
  int refused = 0;
  for (unsigned seed = 1; seed <= 200; ++seed) {
    // Seeded with the loop number, so a failing seed gives the same damage again with the same
    // standard library.
    std::mt19937 rng(seed);
    // Starts at page 2, behind the two meta pages, which have a test of their own. Both ends are
    // included, so the highest start, size - 16, puts the last random byte exactly on the last
    // byte of the file.
    std::uniform_int_distribution<std::size_t> where(2 * kPage, pristine.size() - 16);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string b = pristine;
    const std::size_t at = where(rng);
    for (std::size_t i = 0; i < 16; ++i) b[at + i] = static_cast<char>(byte(rng));
    SCOPED_TRACE(fmt::format("seed {}: 16 bytes at {} (page {})", seed, at, at / kPage));
    const std::string path = Path("lumora.db");
    WriteAll(path, b);
    fs::remove(path + "-lock");
    auto [status, text] = OpenAndCountInChild(path, groups);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    if (code == 0) {
      ++refused;
      EXPECT_EQ(text.rfind("open " + path + ": database file damaged: ", 0), 0u) << text;
      EXPECT_TRUE(ReadAll(path) == b) << "the damaged file was changed";
      continue;
    }
    // 3, 4: the store's own error, which the start reports.
    if (code == 3 || code == 4) continue;
    ASSERT_EQ(code, 2) << text;
    // The promise under test: a file that opens and reads must list all 1200 records. Only counts
    // are compared, so damage that merely altered the bytes of a value passes.
    EXPECT_EQ(text, whole) << "opened without a word but lists fewer records";
  }
  EXPECT_GT(refused, 0);
}

TEST_F(BoltDbTest, EmptyFileIsANewDatabase) {
  // What a first open leaves before LMDB writes its meta pages: a file of
  // zero bytes is a new database, not a damaged one.
  const std::string path = Path("lumora.db");
  WriteAll(path, "");
  Db db;
  ASSERT_FALSE(InitDatabase(db, path));
  EXPECT_EQ(TopLevel(db), Sorted(Buckets()));
  EXPECT_FALSE(db.Close());
}

TEST_F(BoltDbTest, InitOfADamagedFileNamesItAndTheCause) {
  const std::string path = Path("lumora.db");
  MakeRealDatabase(path);
  // 12288 bytes are three pages: both meta pages stay whole, while most of the pages they refer to
  // are cut off.
  fs::resize_file(path, 12288);
  Db db;
  Error err = InitDatabase(db, path);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, internal::ErrDamaged));
  EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("file is 12288 bytes"), std::string::npos) << err.message();
  EXPECT_FALSE(db.IsOpen());
  // The failed open must neither shorten the file further nor extend it to the size its meta page
  // asks for.
  EXPECT_EQ(fs::file_size(path), 12288u);
}

}  // namespace
}  // namespace lumora::core::boltdb
