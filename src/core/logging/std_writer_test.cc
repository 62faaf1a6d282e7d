/*
 * Checks the console writer end to end by giving it the write ends of two pipes and reading back
 * what arrives at the other ends. The fixture makes new pipes and a new writer for each test, and
 * Out and Err empty them, so a test sees only the text written since its last read. Records carry
 * one fixed local time, which lets the expected lines be spelled out in full.
 */
#include "core/logging/std_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging/testing/local_time.h"
#include "core/logging/text.h"

namespace lumora::core::logging {
namespace {

using namespace std::chrono_literals;

// A local time of 2026-01-05 09:07:03.042.
SystemTime FixedTime() {
  // Not const, because mktime writes the normalized fields back through the pointer.
  std::tm tm = testing::FixedLocalTm();
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + 42ms;
}
constexpr char kTime[] = "2026-01-05 09:07:03.042";

// Two pipes standing in for standard output and standard error.
class StdWriterTest : public ::testing::Test {
 protected:
  // Only the read ends are made non-blocking: Drain must stop at an empty pipe, while a writer
  // facing a full pipe must wait and not lose its text.
  void SetUp() override {
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err_, O_CLOEXEC), 0);
    ::fcntl(out_[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err_[0], F_SETFL, O_NONBLOCK);
    writer_ = std::make_unique<StdWriter>(out_[1], err_[1]);
  }
  void TearDown() override {
    for (int fd : {out_[0], out_[1], err_[0], err_[1]}) ::close(fd);
  }
  // Reads until read returns 0 or less, which for an empty non-blocking pipe is -1 with EAGAIN.
  // The text is consumed, so a second call returns only what came later.
  static std::string Drain(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
  std::string Out() { return Drain(out_[0]); }
  std::string Err() { return Drain(err_[0]); }

  // The -1 matters when SetUp stops halfway: TearDown still runs, and close(-1) merely fails.
  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
  std::unique_ptr<StdWriter> writer_;
};

Log Record(Level level, std::string message) {
  Log r;
  r.level = level;
  r.time = FixedTime();
  r.message = std::move(message);
  return r;
}

TEST_F(StdWriterTest, LineForms) {
  struct Case {
    const char* what;
    Log record;
    bool to_stderr;
    std::string want;
  };
  std::vector<Case> cases;
  {
    Log r = Record(Level::kInfo, "hello");
    cases.push_back({"no caller, no name", r, false, std::string(kTime) + " [INFO] hello\n"});
  }
  {
    Log r = Record(Level::kWarn, "some message");
    r.caller = "src/core/app/app.cc:412";
    r.name = "app.shutdown";
    r.error = errors::New("some failure");
    r.fields = {{"k", Value(std::string("v"))}};
    cases.push_back({"caller, name, error, field", r, false,
                     std::string(kTime) +
                         " [WARN] src/core/app/app.cc:412 - app.shutdown: some message"
                         " | error=some failure k=v\n"});
  }
  {
    Log r = Record(Level::kError, "m");
    r.error = errors::New("boom");
    r.cost = 1500ms;
    // Given as b, a and expected as a, b: the order must come from the keys and not from
    // insertion.
    r.fields = {{"b", Value(std::int64_t{2})}, {"a", Value(std::string("x"))}};
    cases.push_back({"pairs in order error, cost, fields by key", r, true,
                     std::string(kTime) + " [ERROR] m | error=boom cost=1.5s a=x b=2\n"});
  }
  {
    Log r = Record(Level::kDebug, "m");
    r.name = "n";
    r.cost = 250ms;
    cases.push_back({"cost only", r, false, std::string(kTime) + " [DEBUG] n: m | cost=250ms\n"});
  }
  {
    Log r = Record(Level::kInfo, "m");
    r.caller = "unknown:0";
    // The keys start with the bytes 0x42, 0x61 and 0xc3. The last one sorts at the end only when
    // bytes compare as unsigned.
    r.fields = {{"B", Value(true)}, {"a", Value(5min)}, {"\xc3\xa9", Value(std::string(""))}};
    cases.push_back({"fields only, byte order of keys, empty value", r, false,
                     std::string(kTime) + " [INFO] unknown:0 - m | B=true a=5m0s \xc3\xa9=\n"});
  }
  {
    Log r = Record(Level::kFatal, "bye");
    cases.push_back({"fatal to stderr", r, true, std::string(kTime) + " [FATAL] bye\n"});
  }
  {
    // A level without a name still has to give a readable line, with its number in place of the
    // name.
    Log r = Record(static_cast<Level>(9), "odd");
    cases.push_back({"unknown level", r, true, std::string(kTime) + " [LEVEL(9)] odd\n"});
  }
  for (const Case& c : cases) {
    writer_->Write(c.record);
    // Both pipes are emptied for each case, so that text sent to the wrong one fails here and does
    // not leak into the next case.
    const std::string out = Out();
    const std::string err = Err();
    EXPECT_EQ(c.to_stderr ? err : out, c.want) << c.what;
    EXPECT_EQ(c.to_stderr ? out : err, "") << c.what;
  }
}

// Empty functions whose addresses serve as frames, which gives the stack test known names without
// capturing a real stack.
void CallSite() {}
void Caller() {}

TEST_F(StdWriterTest, StackBlockStartsAtTheCallSite) {
  Log r = Record(Level::kWarn, "w");
  r.stack_trace =
      stacktrace::StackTrace({stacktrace::Frame{reinterpret_cast<std::uintptr_t>(&Caller)},
                              stacktrace::Frame{reinterpret_cast<std::uintptr_t>(&CallSite)}});
  writer_->Write(r);
  const std::string out = Out();

  // Frame 1, the innermost call, is expected before frame 0, as the text runs opposite to the
  // stored order.
  const std::string want =
      std::string(kTime) + " [WARN] w\n stacktrace:\n   " +
      stacktrace::FrameText(stacktrace::Resolve(r.stack_trace.frames()[1])) + "\n   " +
      stacktrace::FrameText(stacktrace::Resolve(r.stack_trace.frames()[0])) + "\n";
  EXPECT_EQ(out, want);
  // 13 is the length of " stacktrace:\n", so the block starts at the blanks of the first frame.
  const std::string block = out.substr(out.find(" stacktrace:\n") + 13);
  EXPECT_EQ(block.rfind("   lumora::core::logging::(anonymous namespace)::CallSite()\n\t", 0), 0u)
      << block;
  EXPECT_NE(block.find("src/core/logging/std_writer_test.cc:"), std::string::npos) << block;
}

TEST_F(StdWriterTest, OwnLevelFilters) {
  EXPECT_EQ(writer_->String(), "std");
  EXPECT_FALSE(writer_->Flush());
  EXPECT_EQ(writer_->level(), Level::kDebug);
  // Raising the level on the live writer must drop the WARN record and still let the ERROR one
  // through, as the limit itself is included.
  writer_->SetLevel(Level::kError);
  writer_->Write(Record(Level::kWarn, "dropped"));
  writer_->Write(Record(Level::kError, "kept"));
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Err(), std::string(kTime) + " [ERROR] kept\n");
}

// Each record is one write: lines from several threads never mix.
TEST_F(StdWriterTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::string got;
  std::atomic<bool> done{false};
  // The pipe has to be drained while the writers run. A line is 23 + 8 + 80 + 6 + 1 = 118 bytes,
  // so 1200 of them make 141600, more than a Linux pipe holds by default, and the writers would
  // block forever before the join.
  std::thread reader([&] {
    while (true) {
      // The flag is read before draining. Once it is seen set, all writers have finished, so the
      // drain that follows gets the last of the text; reading it afterwards could miss lines
      // written in between.
      const bool last = done.load();
      got += Out();
      if (last) break;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<Log> records;
  for (int t = 0; t < kThreads; ++t) {
    records.push_back(Record(Level::kInfo, std::string(80, static_cast<char>('a' + t))));
    records.back().fields = {{"t", Value(std::int64_t{t})}};
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the records are
    // only read from here on.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) writer_->Write(records[t]);
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  reader.join();

  int lines = 0;
  std::size_t pos = 0;
  while (pos < got.size()) {
    const std::size_t end = got.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = got.substr(pos, end - pos);
    // " [INFO] " is 8 characters long, so this is the first letter of the message. It tells which
    // thread wrote the line: 'c' calls for 80 times 'c' and t=2.
    const char c = line[std::string(kTime).size() + 8];
    const std::string want =
        std::string(kTime) + " [INFO] " + std::string(80, c) + " | t=" + std::to_string(c - 'a');
    ASSERT_EQ(line, want);
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kPerThread);
}

}  // namespace
}  // namespace lumora::core::logging
