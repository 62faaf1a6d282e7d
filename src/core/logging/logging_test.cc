/*
 * Exercises loggers, the shared record ring and the fatal exit path. Many tests give a logger an
 * in-memory writer, log through it, and check what the writer received, what RecentRecords
 * returns, or both. The ring, the global logger and the compute hook belong to the whole process,
 * so tests that lean on them may first fill the ring with completed records, put the global
 * settings back, or remove the hook. A fatal call ends its process, so those tests start this same
 * binary again with an environment variable set and inspect the child's exit status and output.
 */
#include "core/logging/logging.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging/std_writer.h"

// POSIX leaves the declaration of this variable to the program; RunChild copies the environment
// from it.
extern char** environ;

namespace lumora::core::logging {
namespace {

using namespace std::chrono_literals;
// Caller texts are compared with this path character for character, so it must equal what the
// build records as this source's path. Moving the file means changing this line and the literal
// paths in the stack memory test.
constexpr char kThisFile[] = "src/core/logging/logging_test.cc";

// Keeps every record handed to it.
class RecordingWriter : public Writer {
 public:
  errors::Error Flush() override {
    ++flushes;
    return nullptr;
  }
  Level level() const override { return level_.Load(); }
  void SetLevel(Level level) override { level_.Store(level); }
  std::string String() const override { return "recording"; }
  // The level starts at kDebug, so nothing from DEBUG up is dropped here unless a test raises it.
  // The level is atomic and is read before the lock; the mutex guards the vector alone.
  void Write(const Log& record) override {
    if (record.level < level()) return;
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  // Returns a copy made under the lock, so a test can walk the result while other threads go on
  // writing.
  std::vector<Log> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::atomic<int> flushes{0};

 private:
  AtomicLevel level_{Level::kDebug};
  mutable std::mutex mu_;
  std::vector<Log> records_;
};

// A named logger at `level` with its own recording output.
struct Recorded {
  // A named logger starts with the global logger's current level, so the level is set explicitly
  // to keep a test independent of whatever the global one is at that moment.
  explicit Recorded(std::string_view name, Level level = Level::kInfo)
      : out(std::make_shared<RecordingWriter>()), log(Named(name)) {
    log.SetLevel(level);
    log.SetOutput(out);
  }
  std::shared_ptr<RecordingWriter> out;
  Logger log;
};

// An error record that carries a stack of its own.
class StackError : public errors::ErrorInfo {
 public:
  StackError(std::string text, stacktrace::StackTrace st)
      : ErrorInfo(std::move(text)), stack_(std::move(st)) {}
  // Points into this object, so the stack is valid only while the error is alive.
  const stacktrace::StackTrace* stack() const noexcept override { return &stack_; }

 private:
  stacktrace::StackTrace stack_;
};

std::string Here(int line) { return std::string(kThisFile) + ":" + std::to_string(line); }

// The last frame is the innermost one, the function that made the log call. An empty stack gives
// "" because back() on an empty list is undefined.
std::string LastFrameFunction(const stacktrace::StackTrace& st) {
  if (st.empty()) return "";
  return stacktrace::Resolve(st.frames().back()).function;
}

// Restores the global logger's level and output when a test changed them.
class GlobalRestorer {
 public:
  // The values are captured here, so the object must be declared before the test's first change to
  // the global logger. The destructor also runs when an ASSERT leaves the test early.
  GlobalRestorer() : level_(Global().level()), out_(Global().Output()) {}
  ~GlobalRestorer() {
    Global().SetLevel(level_);
    Global().SetOutput(out_);
  }

 private:
  Level level_;
  std::shared_ptr<Writer> out_;
};

// Name parts are joined with dots, and an empty parent adds none: "" then "x" then "y" gives
// "x.y", not ".x.y".
TEST(Logging, Names) {
  EXPECT_EQ(Named("app").Named("shutdown").name(), "app.shutdown");
  EXPECT_EQ(Logger().Named("x").name(), "x");
  EXPECT_EQ(Named("").Named("x").Named("y").name(), "x.y");
  EXPECT_EQ(Global().name(), "");
}

TEST(Logging, KeyValueLists) {
  // The first call has a key without a value, which is filled with "MISSING_VALUE". In the second,
  // the repeated key "k" keeps its last value and the integer key 7 becomes the text "7". Plain
  // ints are stored as std::int64_t, which is why the expected value is spelled that way.
  Recorded r("kv");
  r.log.Infow("m", "a", 1, "b");
  r.log.Infow("m", "k", 1, "k", "later", 7, true);
  r.log.Infow("m");
  auto recs = r.out->Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].fields,
            (Fields{{"a", Value(std::int64_t{1})}, {"b", Value(std::string("MISSING_VALUE"))}}));
  EXPECT_EQ(recs[1].fields, (Fields{{"k", Value(std::string("later"))}, {"7", Value(true)}}));
  EXPECT_TRUE(recs[2].fields.empty());
}

TEST(Logging, LoggerFieldsBeatCallFieldsAndCopiesAreIndependent) {
  // Precedence runs from the child logger's fields over its parent's to the call's: "k" ends as
  // "logger" for the parent and "child" for the child, never "call". A call field with an unused
  // key, such as "other", is still added.
  Recorded r("fields");
  Logger parent = r.log.WithFields({{"k", Value(std::string("logger"))}});
  Logger child = parent.WithFields({{"k", Value(std::string("child"))}, {"c", Value(true)}});
  parent.Infow("m", "k", "call", "other", 1);
  child.Infow("m", "k", "call");
  auto recs = r.out->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].fields,
            (Fields{{"k", Value(std::string("logger"))}, {"other", Value(std::int64_t{1})}}));
  EXPECT_EQ(recs[1].fields, (Fields{{"c", Value(true)}, {"k", Value(std::string("child"))}}));
}

TEST(Logging, CopySharesCloneAndChildrenDoNot) {
  Recorded r("levels");
  // A plain copy refers to the same level as the original, so raising it through the copy changes
  // r.log too. Clone and Named each take a level of their own, which stays at kInfo.
  Logger copy = r.log;
  Logger clone = r.log.Clone();
  Logger child = r.log.Named("child");
  copy.SetLevel(Level::kError);
  EXPECT_EQ(r.log.level(), Level::kError);
  EXPECT_EQ(clone.level(), Level::kInfo);
  EXPECT_EQ(child.level(), Level::kInfo);
  // Children keep the parent's own output.
  EXPECT_EQ(child.Output(), r.out);
  child.Info("to parent's writer");
  ASSERT_EQ(r.out->Records().size(), 1u);
  EXPECT_EQ(r.out->Records()[0].name, "levels.child");
}

TEST(Logging, RingKeepsLast1000FilteredRecordsOldestFirst) {
  Recorded r("ring", Level::kInfo);
  // Must stay directly above the loop, as the expected caller is the line of the Debugf call.
  const int line = __LINE__ + 1;
  // Makes 1001 records, "0" to "1000". The ring holds 1000, so "0" is pushed out and position i
  // holds the message i + 1: "1" at the front and "1000" at the back.
  for (int i = 0; i <= 1000; ++i) r.log.Debugf("{}", i);
  EXPECT_TRUE(r.out->Records().empty());

  std::vector<Log> recent = RecentRecords();
  ASSERT_EQ(recent.size(), kRingSize);
  for (std::size_t i = 0; i < recent.size(); ++i) {
    ASSERT_EQ(recent[i].message, std::to_string(i + 1));
    EXPECT_EQ(recent[i].level, Level::kDebug);
  }
  EXPECT_EQ(recent.front().caller, Here(line));
  // A UUID in text form has 32 hex digits and 4 dashes.
  EXPECT_EQ(recent.front().id.size(), 36u);
  EXPECT_EQ(recent.front().name, "ring");
}

// The hook is given a plain function, which cannot capture a test's locals, so the counts live at
// namespace scope. They are atomic because log calls may come from several threads.
std::atomic<int> g_ids{0}, g_callers{0}, g_stacks{0};
void CountComputed(internal::Computed what) {
  switch (what) {
    case internal::Computed::kId: ++g_ids; break;
    case internal::Computed::kCaller: ++g_callers; break;
    case internal::Computed::kStack: ++g_stacks; break;
  }
}
struct HookGuard {
  // The counts are zeroed before the hook is installed, so each test that uses the guard starts
  // from nothing.
  HookGuard() {
    g_ids = g_callers = g_stacks = 0;
    internal::SetComputedHookForTesting(&CountComputed);
  }
  ~HookGuard() { internal::SetComputedHookForTesting(nullptr); }
};

TEST(Logging, FilteredRecordsAreCompletedOnlyWhenTheRingIsRead) {
  // Fill the ring with complete records so that only this test's are pending.
  Recorded filler("filler");
  // Fills each slot. The read that follows completes whatever may still be pending, so a later
  // count of ids or callers cannot include records left by earlier tests.
  for (std::size_t i = 0; i < kRingSize; ++i) filler.log.Info("x");
  (void)RecentRecords();

  Recorded r("lazy", Level::kError);
  Logger with_err = r.log.WithError(errors::New("boom"));
  // Installed after the filler has been written and read, so that work stays out of the counts.
  HookGuard hook;
  // Two lines below is the Debug call and three lines below the Warnw call; the caller checks use
  // debug_line and debug_line + 1.
  const int debug_line = __LINE__ + 2;
  for (int i = 0; i < 5; ++i) {
    r.log.Debug("d");
    with_err.Warnw("w", "i", i);
  }
  // Both calls are below kError, so nothing is written. The five Warnw calls still take a stack at
  // once, because the call site's stack is gone by the time the ring is read.
  EXPECT_EQ(g_ids + g_callers, 0) << "filtered calls computed id or caller";
  EXPECT_EQ(g_stacks, 5) << "a filtered WARN record takes its stack at the call";
  EXPECT_TRUE(r.out->Records().empty());

  std::vector<Log> first = RecentRecords();
  // Five Debug and five Warnw records were pending, so the first read makes ten ids and ten
  // callers. No stacks are added, as those were taken at the calls.
  EXPECT_EQ(g_ids, 10);
  EXPECT_EQ(g_callers, 10);
  EXPECT_EQ(g_stacks, 5);
  std::vector<Log> second = RecentRecords();
  EXPECT_EQ(g_ids, 10) << "the ring must store completed records back";
  ASSERT_EQ(first.size(), kRingSize);
  ASSERT_EQ(second.size(), kRingSize);
  std::set<std::string> ids;
  // This test's ten records are the newest, so they fill the last ten positions. Equal ids in both
  // reads show that the second one returned the stored result rather than making new ids.
  for (std::size_t i = kRingSize - 10; i < kRingSize; ++i) {
    EXPECT_EQ(first[i].id, second[i].id);
    EXPECT_EQ(first[i].caller, Here(first[i].message == "d" ? debug_line : debug_line + 1));
    // The WARN records have the call site's stack, named now; DEBUG ones none.
    EXPECT_EQ(first[i].stack_trace.empty(), first[i].message == "d");
    if (first[i].message == "w") {
      const std::vector<stacktrace::ResolvedFrame> frames = first[i].stack_trace.Resolve();
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back().line, debug_line + 1);
    }
    ids.insert(first[i].id);
  }
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_EQ(first.back().message, "w");
  EXPECT_EQ(first.back().error.message(), "boom");

  // A written WARN record computes all three at the call.
  with_err.SetLevel(Level::kWarn);
  // The level now lets WARN through, so each count goes up by one without a read of the ring: ids
  // and callers from 10 to 11, stacks from 5 to 6.
  with_err.Warn("written");
  EXPECT_EQ(g_ids, 11);
  EXPECT_EQ(g_callers, 11);
  EXPECT_EQ(g_stacks, 6);
}

// A deferred text that counts its fills and gives a fixed message and fields.
class CountedText final : public DeferredText {
 public:
  explicit CountedText(std::atomic<int>* fills) : fills_(fills) {}
  // Assigns over an existing "shared" field on purpose, so the test can tell whether the logger's
  // own value is applied afterwards and wins. The counter lives outside the object and must
  // outlive any pending record that holds it.
  void Fill(std::string& message, Fields& fields) const override {
    fills_->fetch_add(1);
    message = "deferred text";
    fields.insert_or_assign("call", Value(std::string("from the call")));
    fields.insert_or_assign("shared", Value(std::string("call's")));
  }

 private:
  std::atomic<int>* fills_;
};

// A deferred record is the record Emit would make with what Fill gives: made
// at the call when it is written, else only once the ring is read (and then
// once, however often the ring is read); the logger's own fields win. A
// filtered one of a logger without fields of its own is kept in the ring
// without a record until read; it reads the same.
TEST(Logging, ADeferredRecordIsFilledWhenWrittenElseWhenTheRingIsRead) {
  Recorded filler("filler");
  for (std::size_t i = 0; i < kRingSize; ++i) filler.log.Info("x");
  (void)RecentRecords();

  struct Case {
    Level logger_level;
    bool written;
    bool own_fields;
  };
  // Crosses written or filtered with own fields or none. kError filters the INFO record that kInfo
  // lets through.
  for (const Case c : {Case{Level::kInfo, true, true}, Case{Level::kError, false, true},
                       Case{Level::kInfo, true, false}, Case{Level::kError, false, false}}) {
    SCOPED_TRACE(LevelName(c.logger_level) + (c.own_fields ? " own fields" : " no own fields"));
    Recorded r("deferred", c.logger_level);
    const Logger log =
        c.own_fields
            ? r.log.WithFields({{"shared", Value(std::string("logger's"))}, {"own", Value(true)}})
            : r.log;
    std::atomic<int> fills{0};
    const auto before = std::chrono::system_clock::now();
    const int line = __LINE__ + 1;
    // The location is captured on its own line and handed over, so the expected caller is this
    // line and not that of the EmitDeferred call.
    const SourceLocation at = SourceLocation::Current();
    log.EmitDeferred(Level::kInfo, std::make_shared<CountedText>(&fills), at);
    EXPECT_EQ(fills.load(), c.written ? 1 : 0);
    ASSERT_EQ(r.out->Records().size(), c.written ? 1u : 0u);

    // Reading twice shows that the text is filled once: a written record was filled at the call, a
    // filtered one by the first read, and neither again by the second. It also completes a pending
    // record while the loop's local counter still exists.
    std::vector<Log> first = RecentRecords();
    std::vector<Log> second = RecentRecords();
    EXPECT_EQ(fills.load(), 1);
    for (const std::vector<Log>* ring : {&first, &second}) {
      const Log& got = ring->back();
      EXPECT_EQ(got.message, "deferred text");
      EXPECT_EQ(got.name, "deferred");
      EXPECT_EQ(got.level, Level::kInfo);
      EXPECT_EQ(got.caller, Here(line));
      EXPECT_GE(got.time, before);
      // The call supplies "call" and "shared". A logger with own fields adds "own" and replaces
      // the value of "shared", which makes three fields and not four.
      ASSERT_EQ(got.fields.size(), c.own_fields ? 3u : 2u);
      EXPECT_EQ(std::get<std::string>(got.fields.at("call")), "from the call");
      EXPECT_EQ(std::get<std::string>(got.fields.at("shared")),
                c.own_fields ? "logger's" : "call's");
      if (c.own_fields) {
        EXPECT_TRUE(std::get<bool>(got.fields.at("own")));
      }
      EXPECT_EQ(got.id, first.back().id);
      EXPECT_FALSE(got.id.empty());
    }
    if (c.written) {
      // The copy given to the writer and the one in the ring are the same record, so they share
      // one id.
      const Log written = r.out->Records().front();
      EXPECT_EQ(written.message, "deferred text");
      EXPECT_EQ(written.fields.size(), c.own_fields ? 3u : 2u);
      EXPECT_EQ(std::get<std::string>(written.fields.at("shared")),
                c.own_fields ? "logger's" : "call's");
      EXPECT_EQ(written.id, first.back().id);
    }
  }
}

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool IsUuid4(std::string_view id) {
  // The length is checked first so that the fixed positions read below exist.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
  // the RFC 4122 variant has the top bits 10, which leaves the digits 8, 9, a and b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(Logging, IdsAreVersion4Uuids) {
  Recorded r("ids");
  for (int i = 0; i < 200; ++i) r.log.Info("x");
  std::set<std::string> seen;
  for (const Log& rec : r.out->Records()) {
    EXPECT_TRUE(IsUuid4(rec.id)) << rec.id;
    seen.insert(rec.id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Ids come from a per-thread block of random bytes; a forked child must not
// repeat the ids its parent goes on to make.
TEST(Logging, ForkedChildMakesOtherIds) {
  Recorded r("fork");
  // Logging before the fork makes sure there is a block in memory for the child to inherit.
  r.log.Info("fills the parent's block");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child works on its own copy of the logger and writer, sends its id through the pipe and
  // leaves with _exit, so it neither returns into the test runner nor runs the parent's exit
  // handlers.
  if (pid == 0) {
    r.log.Info("child");
    const std::string id = r.out->Records().back().id;
    (void)!::write(fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  r.log.Info("parent");
  char buf[64];
  // The parent has closed its write end, so if the child dies without writing, this read returns 0
  // instead of waiting for ever. The buffer is longer than an id, so an overlong one would show in
  // n.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(n, 36);
  EXPECT_NE(std::string(buf, 36), r.out->Records().back().id);
}

TEST(Logging, ParseLevel) {
  // Case is ignored and "warning" is accepted for WARN. Unknown text, an empty string and a name
  // with a leading space fall back to INFO; input is not trimmed.
  const std::pair<const char*, Level> cases[] = {
      {"debug", Level::kDebug},  {"DEBUG", Level::kDebug},  {"Info", Level::kInfo},
      {"warn", Level::kWarn},    {"Warning", Level::kWarn}, {"WARNING", Level::kWarn},
      {"error", Level::kError},  {"fatal", Level::kFatal},  {"FaTaL", Level::kFatal},
      {"verbose", Level::kInfo}, {"", Level::kInfo},        {" warn", Level::kInfo},
  };
  for (auto [text, want] : cases) EXPECT_EQ(ParseLevel(text), want) << '"' << text << '"';
}

TEST(Logging, LevelNames) {
  EXPECT_EQ(LevelName(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
  EXPECT_EQ(LevelName(Level::kFatal), "FATAL");
  // Values outside the named levels print their number, negative ones included.
  EXPECT_EQ(LevelName(static_cast<Level>(7)), "LEVEL(7)");
  EXPECT_EQ(LevelName(static_cast<Level>(-1)), "LEVEL(-1)");
}

TEST(Logging, LoggersKeepTheLevelTheyWereMadeWith) {
  GlobalRestorer restore;
  // Sets a known starting level, since the loggers below take theirs from the global logger when
  // they are made.
  Global().SetLevel(Level::kInfo);
  Logger before = Named("before");
  Logger child_before = before.Named("child");
  Logger global_child = Global().Named("global_child");
  Logger with_error = WithError(errors::New("e"));
  Logger with_cost = WithCost(std::chrono::steady_clock::now());
  Logger with_fields = WithFields({});
  Logger pinned = Named("pinned");
  pinned.SetLevel(Level::kError);
  Logger pinned_child = pinned.Named("child");
  Global().SetLevel(Level::kWarn);
  struct Case {
    const char* name;
    Logger log;
    Level want;
  };
  // The table is built after the global level went to WARN, so loggers created inside it start at
  // WARN, while those made earlier keep INFO. A default Logger() is not tied to the global logger
  // and has INFO.
  const std::vector<Case> cases = {
      {"made before the change", before, Level::kInfo},
      {"child made before the change", child_before, Level::kInfo},
      {"child of the global logger", global_child, Level::kInfo},
      {"with an error", with_error, Level::kInfo},
      {"with a cost", with_cost, Level::kInfo},
      {"with fields", with_fields, Level::kInfo},
      {"made after the change", Named("after"), Level::kWarn},
      {"child of the global logger after", Global().Named("after"), Level::kWarn},
      {"free WithError after", WithError(errors::New("e")), Level::kWarn},
      {"own level", pinned, Level::kError},
      {"child of one with its own level", pinned_child, Level::kError},
      {"made alone", Logger(), Level::kInfo},
  };
  for (const Case& c : cases) EXPECT_EQ(c.log.level(), c.want) << c.name;

  // A module logger made at INFO writes INFO, not DEBUG, whatever the global
  // level becomes.
  auto out = std::make_shared<RecordingWriter>();
  // The logger made earlier has no output of its own, so it follows this change although its level
  // does not follow the global one.
  Global().SetOutput(out);
  Global().SetLevel(Level::kDebug);
  before.Debug("filtered");
  Global().SetLevel(Level::kError);
  before.Info("written");
  const std::vector<Log> recs = out->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "written");
}

TEST(Logging, LoggersWithoutOutputUseTheGlobalOutputAtEachCall) {
  GlobalRestorer restore;
  // Made before the output is replaced, so its record reaches the new writer only if the output is
  // looked up at the call. The child made from it does the same.
  Logger made_before = Named("late");
  auto out = std::make_shared<RecordingWriter>();
  Global().SetOutput(out);
  made_before.Info("one");
  made_before.Named("child").Info("two");
  Info("three");
  auto recs = out->Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].name, "late");
  EXPECT_EQ(recs[1].name, "late.child");
  EXPECT_EQ(recs[2].name, "");
}

TEST(Logging, CostAndError) {
  Recorded r("cost");
  auto err = errors::New("disk gone");
  // The start lies two seconds back, so the cost must be at least 2s; the wide upper bound leaves
  // room for a slow machine. Both With calls return new loggers, so the later record from r.log
  // has zero cost and no error.
  r.log.WithCost(std::chrono::steady_clock::now() - 2s).WithError(err).Info("m");
  r.log.Info("plain");
  auto recs = r.out->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_GE(recs[0].cost, 2s);
  EXPECT_LT(recs[0].cost, 60s);
  EXPECT_EQ(recs[0].error, err);
  EXPECT_EQ(recs[1].cost, Duration(0));
  EXPECT_FALSE(recs[1].error);
}

TEST(Logging, CallerTextPointsAtTheCall) {
  Recorded r("caller", Level::kDebug);
  int lines[8];
  // Each of these assignments must sit directly above its call, as it stores the line number of
  // the next line.
  lines[0] = __LINE__ + 1;
  r.log.Info("plain");
  lines[1] = __LINE__ + 1;
  r.log.Debugf("printf {}", 1);
  lines[2] = __LINE__ + 1;
  r.log.Errorw("kv", "k", 1);
  lines[3] = __LINE__ + 1;
  r.log.Emit(Level::kInfo, "emit", {}, SourceLocation::Current());
  // A caller given as an option is used as it stands in place of the call site.
  r.log.Info("option", {WithCaller("somewhere.cc:9")});
  // An empty file name gives the text "unknown:0".
  r.log.Emit(Level::kInfo, "no site", {}, SourceLocation{"", 0});
  // The path is cleaned: "." and the doubled slash go, and ".." cancels "b", which leaves
  // "src/a/c.cc".
  r.log.Emit(Level::kInfo, "unclean", {}, SourceLocation{"src/./a//b/../c.cc", 12});
  auto recs = r.out->Records();
  ASSERT_EQ(recs.size(), 7u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(recs[i].caller, Here(lines[i])) << recs[i].message;
  EXPECT_EQ(recs[4].caller, "somewhere.cc:9");
  EXPECT_EQ(recs[5].caller, "unknown:0");
  EXPECT_EQ(recs[6].caller, "src/a/c.cc:12");

  // The free functions log through the global logger; the ring has them.
  const int free_line = __LINE__ + 1;
  Infof("free {}", 2);
  EXPECT_EQ(RecentRecords().back().caller, Here(free_line));
}

// Every form's stack ends at the frame of the function that made the call.
TEST(LoggingStack, CallSiteIsTheLastFrame) {
  GlobalRestorer restore;
  // The free functions log through the global logger, so their records are caught with a writer of
  // its own.
  auto global_out = std::make_shared<RecordingWriter>();
  Global().SetOutput(global_out);
  Recorded r("stack", Level::kDebug);
  r.log.Warn("plain");
  r.log.Warnf("printf {}", 1);
  r.log.Errorw("kv", "k", 1);
  r.log.Emit(Level::kWarn, "emit", {}, SourceLocation::Current());
  r.log.WithError(errors::New("no stack of its own")).Error("err");
  Warn("free plain");
  Errorf("free printf {}", 2);
  Warnw("free kv", "k", 2);
  std::vector<Log> recs = r.out->Records();
  // Five records come from the logger and three from the free functions, eight in total.
  for (const Log& rec : global_out->Records()) recs.push_back(rec);
  ASSERT_EQ(recs.size(), 8u);
  for (const Log& rec : recs) {
    ASSERT_FALSE(rec.stack_trace.empty()) << rec.message;
    EXPECT_LE(rec.stack_trace.size(), stacktrace::kMaxFrames);
    // gtest names the class behind a test from its suite and test name, so this text appears in
    // the frame of the test body. Finding it in the last frame shows that no frame of the logger
    // itself comes after the caller.
    EXPECT_NE(LastFrameFunction(rec.stack_trace).find("LoggingStack_CallSiteIsTheLastFrame_Test"),
              std::string::npos)
        << rec.message << ": " << LastFrameFunction(rec.stack_trace);
  }
}

// Formats every record as the console does (stack block included) and keeps
// the last text.
class FormattingWriter : public Writer {
 public:
  errors::Error Flush() override { return nullptr; }
  Level level() const override { return Level::kDebug; }
  void SetLevel(Level) override {}
  std::string String() const override { return "formatting"; }
  void Write(const Log& record) override {
    // Formatting happens before the lock is taken, so writers on different threads wait only for
    // the short store.
    std::string text = StdWriter::Format(record);
    std::lock_guard lock(mu_);
    last_ = std::move(text);
    ++written_;
  }
  std::string Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }
  int Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  mutable std::mutex mu_;
  std::string last_;
  int written_ = 0;
};

// The resident set size of this process in bytes.
long ResidentBytes() {
  long size = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * ::sysconf(_SC_PAGESIZE) : -1;
}

// Kept out of line so that it has a frame of its own, whose name the test below looks for in the
// stack text.
[[gnu::noinline]] void WarnFromAShortLivedThread(const Logger& log) {
  log.Warn("short-lived thread");
}

// Writing a stack costs memory once per process, not once per thread: one
// thread per connection that logs a WARN must not grow the process for ever.
TEST(LoggingStack, StacksWrittenFromManyThreadsCostBoundedMemory) {
  constexpr int kThreads = 200;
  // 16 MiB. Spread over the 199 threads measured, it allows about 84 KB each, so keeping more than
  // that per finished thread fails the test.
  constexpr long kMaxGrowth = 16L << 20;
  auto out = std::make_shared<FormattingWriter>();
  Logger log = Named("stackmem");
  log.SetLevel(Level::kDebug);
  log.SetOutput(out);
  // Each thread is joined before the next starts, so one is alive at a time and growth shows what
  // stays behind after a thread has ended.
  auto one_thread = [&] { std::thread([&] { WarnFromAShortLivedThread(log); }).join(); };

  // The first stack written reads the debug information; that cost is paid once.
  one_thread();
  const long before = ResidentBytes();
  // Also stops the test when the size could not be read, which gives -1.
  ASSERT_GT(before, 0);
  for (int i = 1; i < kThreads; ++i) one_thread();
  const long after = ResidentBytes();
  ASSERT_EQ(out->Written(), kThreads);
  EXPECT_LT(after - before, kMaxGrowth) << "before=" << before << " after=" << after;

  // The stack still names the function and its file and line.
  const std::string text = out->Last();
  const std::size_t block = text.find(" stacktrace:\n   ");
  ASSERT_NE(block, std::string::npos) << text;
  // The marker is 16 characters long: a space, "stacktrace:", a line break and three spaces. What
  // follows is the name of the first frame printed.
  const std::string first = text.substr(block + 16);
  // rfind with position 0 can match only at the start, so 0 means that the text begins with this
  // name.
  EXPECT_EQ(
      first.rfind("lumora::core::logging::(anonymous namespace)::WarnFromAShortLivedThread(", 0),
      0u)
      << text;
  EXPECT_NE(first.find("\n\tsrc/core/logging/logging_test.cc:"), std::string::npos) << text;
  // A line number of 0 would mean that the frame's line was not found.
  EXPECT_EQ(first.find("\n\tsrc/core/logging/logging_test.cc:0\n"), std::string::npos) << text;
}

TEST(LoggingStack, OnlyFromWarnUpAndTheErrorsOwnStackFirst) {
  Recorded r("stack", Level::kDebug);
  // Made-up addresses are enough here, as these frames are compared by value and not resolved.
  const stacktrace::StackTrace own({stacktrace::Frame{0x1111}, stacktrace::Frame{0x2222}});
  // The stack-carrying record sits below a wrap, as errors reach loggers.
  auto err = errors::Wrap(errors::Error(std::make_shared<StackError>("inner", own)), "outer");
  Logger with_own = r.log.WithError(err);
  Logger plain_err = r.log.WithError(errors::New("plain"));

  with_own.Debug("d");
  with_own.Info("i");
  plain_err.Info("i");
  r.log.Info("i");
  with_own.Warn("w");
  with_own.Error("e");
  plain_err.Warn("w");
  r.log.Error("e");

  auto recs = r.out->Records();
  ASSERT_EQ(recs.size(), 8u);
  // Records 0 to 3 are DEBUG or INFO and have no stack, even with an error that carries one.
  // Records 4 and 5 use the error's own stack, and 6 and 7 fall back to that of the call site.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(recs[i].stack_trace.empty()) << i;
  EXPECT_EQ(recs[4].stack_trace.frames(), own.frames());
  EXPECT_EQ(recs[5].stack_trace.frames(), own.frames());
  for (int i = 6; i < 8; ++i) {
    EXPECT_NE(LastFrameFunction(recs[i].stack_trace).find("OnlyFromWarnUp"), std::string::npos)
        << i;
  }
}

TEST(Logging, ConcurrentCallsAndSnapshots) {
  static int run = 0;  // the ring keeps records of earlier runs under --gtest_repeat
  // A fresh name for each run lets the reader skip records that are not from this one.
  const std::string name = "threads" + std::to_string(++run);
  Recorded r(name, Level::kInfo);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  std::atomic<bool> done{false};
  std::atomic<int> bad_snapshots{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::vector<Log> snap = RecentRecords();
      // Counted instead of asserted, as the check runs on another thread; the main thread tests
      // the total after the join.
      if (snap.size() > kRingSize) ++bad_snapshots;
      // Records of one thread appear in the order that thread made them.
      std::int64_t last[kThreads];
      // Starts below the first index, so a record with i = 0 counts as in order.
      std::fill(std::begin(last), std::end(last), -1);
      for (const Log& rec : snap) {
        auto t = rec.fields.find("t");
        if (rec.name != name || t == rec.fields.end()) continue;
        auto ti = std::get<std::int64_t>(t->second);
        auto i = std::get<std::int64_t>(rec.fields.at("i"));
        // Indexes of one thread must rise strictly: 5 then 6 is fine, 5 then 5 or 4 is counted as
        // bad. Gaps are allowed. An empty id would mean that a snapshot returned a record not yet
        // completed.
        if (i <= last[ti] || rec.id.empty()) ++bad_snapshots;
        last[ti] = i;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // One call in ten is INFO and gets written; the rest are DEBUG and go only to the ring.
        // This mixes complete and pending records while the reader takes snapshots.
        if (i % 10 == 0) {
          r.log.Infow("written", "t", t, "i", i);
        } else {
          r.log.Debugw("filtered", "t", t, "i", i);
        }
      }
    });
  }
  // The writers finish before done is set, so the reader keeps taking snapshots until the last
  // record is made. The reader must be joined before the locals it refers to go away.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad_snapshots, 0);
  // Each thread writes at i = 0, 10, up to 2990, which is 300 records; eight threads make 2400.
  EXPECT_EQ(r.out->Records().size(), static_cast<std::size_t>(kThreads * kPerThread / 10));
  EXPECT_EQ(RecentRecords().size(), kRingSize);
}

TEST(Logging, UserInfo) {
  // The accessor returns a reference to one shared object, so values set through it show up in
  // later calls. Setting an empty ID clears it.
  UserInfo& info = GetUserInfo();
  info.SetID("12345");
  info.SetDeviceUUID("dev-1");
  EXPECT_EQ(GetUserInfo().ID(), "12345");
  EXPECT_EQ(GetUserInfo().DeviceUUID(), "dev-1");
  info.SetID("");
  EXPECT_EQ(GetUserInfo().ID(), "");
}

// ---------------------------------------------------------------- FATAL

constexpr char kChildEnv[] = "LUMORA_LOGGING_FATAL_CHILD";

// Prints "record:<message>" when writing and "flushed" when flushed.
class MarkingWriter : public RecordingWriter {
 public:
  errors::Error Flush() override {
    Put("flushed\n");
    return nullptr;
  }
  // Replaces the level check of the base class, so whatever reaches the writer is printed.
  void Write(const Log& record) override { Put("record:" + record.message + "\n"); }

 private:
  // Uses write directly, as text left in a stdio buffer would be lost when the process ends
  // without clean-up.
  static void Put(const std::string& s) { (void)!::write(STDOUT_FILENO, s.data(), s.size()); }
};

// Leaves a mark in the output if exit handlers run; the parent expects not to find it.
void AtExitMark() { (void)!::write(STDOUT_FILENO, "atexit ran\n", 11); }

// The child's part of the tests below. It runs before main when the test
// program is started with kChildEnv set, and ends the process.
[[gnu::noinline]] void FatalChildMain(std::string_view mode) {
  std::atexit(&AtExitMark);
  (void)!::write(STDOUT_FILENO, "child started\n", 14);
  // The fatal call does not return, so the code below runs only for other modes, such as
  // "own-output".
  if (mode == "global") Fatalw("going down", "k", 1);
  // A level above FATAL still drops nothing at FATAL.
  auto out = std::make_shared<MarkingWriter>();
  Logger log = Named("x");
  log.SetOutput(out);
  log.SetLevel(static_cast<Level>(9));
  log.Fatalf("boom {}", 7);
}

// The lambda runs while the program's globals are initialised. In a normal run the variable is
// unset, getenv returns null and start-up goes on to the tests.
[[maybe_unused]] const bool kRanAsFatalChild = [] {
  if (const char* mode = std::getenv(kChildEnv)) FatalChildMain(mode);
  return false;
}();

struct ChildResult {
  // Holds the raw status from waitpid. It stays -1 if the child could not be started, which
  // WIFEXITED rejects.
  int status = -1;
  std::string out, err;
};

// Goes back to the start first, because the child's output descriptor shares its file offset with
// this one and has moved it to the end. Reading stops at end of file or on an error.
std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Starts this program again in the given mode and waits for it. Output goes to files rather than
// pipes, so a child that prints a lot cannot block while the parent waits.
ChildResult RunChild(const std::string& mode) {
  char out_path[] = "/tmp/lumora_fatal_out_XXXXXX";
  char err_path[] = "/tmp/lumora_fatal_err_XXXXXX";
  // mkstemp writes the final name over the X characters, so the paths are mutable arrays. Both
  // files are unlinked at once and live on through their descriptors, leaving nothing behind.
  const int out_fd = ::mkstemp(out_path);
  const int err_fd = ::mkstemp(err_path);
  ::unlink(out_path);
  ::unlink(err_path);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);

  std::vector<std::string> env_store{std::string(kChildEnv) + "=" + mode};
  for (char** e = environ; *e; ++e) {
    // An inherited setting is skipped so that the child sees one value, the mode put in first.
    if (std::string_view(*e).starts_with(std::string(kChildEnv) + "=")) continue;
    env_store.emplace_back(*e);
  }
  std::vector<char*> envp;
  // The pointers are taken only once env_store is complete, since a growing vector moves its
  // strings and would leave earlier pointers dangling. The list must end with a null pointer.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Names the running program itself, whatever path it was started from.
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};

  ChildResult result;
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = status;
  }
  // Read after the child has ended, so its output is complete.
  result.out = ReadAll(out_fd);
  result.err = ReadAll(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  return result;
}

// "2026-01-05 09:07:03.042": digits where the pattern has '0'.
bool IsTimeText(std::string_view t) {
  constexpr std::string_view kPattern = "0000-00-00 00:00:00.000";
  if (t.size() != kPattern.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Checks the shape only: a month of "99" would pass, while a missing dash or a letter among
    // the digits does not.
    if (kPattern[i] == '0' ? (t[i] < '0' || t[i] > '9') : t[i] != kPattern[i]) return false;
  }
  return true;
}

TEST(LoggingFatal, GlobalFatalPrintsTheRecordAndExitsWithStatus1) {
  ChildResult r = RunChild("global");
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_NE(r.out.find("child started"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("atexit ran"), std::string::npos) << "no clean-up may run";
  // "<time> [FATAL] <this file>:<line> - going down | k=1", then the stack block.
  const std::string head = std::string(" [FATAL] ") + kThisFile + ":";
  const std::size_t at = r.err.find(head);
  ASSERT_NE(at, std::string::npos) << r.err;
  // Makes sure that 23 characters, the length of the time text, stand before the head; otherwise
  // at - 23 would wrap around.
  ASSERT_GE(at, 23u);
  EXPECT_TRUE(IsTimeText(r.err.substr(at - 23, 23))) << r.err;
  const std::size_t line_at = at + head.size();
  const std::size_t line_end = r.err.find(' ', line_at);
  ASSERT_NE(line_end, std::string::npos) << r.err;
  // The digits between the head and the next space are the line number, which must be a real one
  // and not 0.
  EXPECT_GT(std::stoi(r.err.substr(line_at, line_end - line_at)), 0) << r.err;
  // The stack block starts at the call site.
  const std::string tail =
      " - going down | k=1\n stacktrace:\n   "
      "lumora::core::logging::(anonymous namespace)::FatalChildMain(";
  // Compares at a fixed position instead of searching, so the message, the field and the stack
  // block must follow the line number with nothing in between.
  EXPECT_EQ(r.err.compare(line_end, tail.size(), tail), 0) << r.err;
}

TEST(LoggingFatal, WritesThenFlushesEvenAboveFatalLevel) {
  ChildResult r = RunChild("own-output");
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  // One joined text proves the order as well: the flush mark must come directly after the record.
  const auto record = r.out.find("record:boom 7\nflushed\n");
  EXPECT_NE(record, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("atexit ran"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace lumora::core::logging
