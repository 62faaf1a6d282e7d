/*
 * Tests the line filter on hand-made blocks, the ring at its wrap-around, and the real replacement
 * of the standard streams. That replacement cannot be undone within a process, so `ProcessLog`
 * runs the `ProcessLogChild` test in a child process, with an environment variable that lets its
 * body run. The child checks what was kept; the parent checks what still came out of the child's
 * old outputs.
 */
#include "platform/process_log/process_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/logging/logging.h"
#include "core/logging/std_writer.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::platform::process_log {
namespace {

using internal::CaptureWriter;
using internal::Ring;

std::vector<std::string> Lines(const Ring& ring) {
  std::vector<std::string> out;
  for (const ProcessLog& p : ring.Snapshot()) out.push_back(p.line);
  return out;
}

// A console line exactly as the logger's console writer prints it, stack
// block included.
std::string OwnConsoleLines() {
  logging::Log r;
  r.level = logging::Level::kWarn;
  r.time = std::chrono::system_clock::now();
  r.message = "stop servers failed";
  r.name = "app.shutdown";
  r.caller = "src/core/app/shutdown.cc:120";
  r.stack_trace = core::stacktrace::StackTrace::Capture();
  // Takes the text from the logger's own formatter, so a change of its format shows up here as a
  // record the filter no longer knows.
  return logging::StdWriter::Format(r);
}

TEST(CaptureWriter, KeepsForeignLinesAndDropsTheBackEndsOwn) {
  const std::string own = OwnConsoleLines();
  // Without a stack block in the text, the case that skips one would pass without testing it.
  ASSERT_NE(own.find("\n stacktrace:\n"), std::string::npos) << own;
  // The strings in `blocks` go to one writer with one `Write` each, so a line split between two of
  // them tests the buffer. `kept` is the whole ring afterwards; text without a final newline, like
  // the "c" below, is not in it.
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::vector<std::string> kept;
  };
  // 2 MiB, twice the line limit. Alone it has no newline, so the writer empties its buffer and
  // then drops "tail" as the end of the same line. With "\n" in the same block it is found
  // complete and dropped for its size.
  const std::string big(2u << 20, 'x');
  const std::vector<Case> cases = {
      {"line in two pieces", {"hel", "lo\n"}, {"hello"}},
      {"several lines in one block, CRLF", {"a\r\nb\n\nc"}, {"a", "b"}},
      {"own console line, stack and the next line",
       {own, "after the record\n"},
       {"after the record"}},
      {"own line with 'T' and a backslash path",
       {"2026-01-05T09:07:03.5 [INFO] src\\core\\x.cc:7 - hi\n", "next\n"},
       {"next"}},
      {"indented line without a preceding record is foreign", {"   indented\n"}, {"   indented"}},
      {"stacktrace line only counts after an own line", {" stacktrace:\n"}, {" stacktrace:"}},
      {"not below src",
       {"2026-01-05 09:07:03.042 [INFO] lib/x.cc:7 - hi\n"},
       {"2026-01-05 09:07:03.042 [INFO] lib/x.cc:7 - hi"}},
      {"JSON with a level is dropped",
       {R"({"time":"t","level":"INFO","message":"m"})"
        "\n"},
       {}},
      {"JSON without a level, empty level, wrong types are kept",
       {R"({"message":"m"})"
        "\n",
        R"({"level":""})"
        "\n",
        R"({"level":"INFO","fields":3})"
        "\n"},
       {R"({"message":"m"})", R"({"level":""})", R"({"level":"INFO","fields":3})"}},
      {"empty and carriage-return-only lines", {"\n\r\n"}, {}},
      {"2 MiB without newline, then its end, then a line", {big, "tail\n", "kept\n"}, {"kept"}},
      {"a complete line over 1 MiB", {big + "\nkept\n"}, {"kept"}},
  };
  for (const Case& c : cases) {
    // A new ring and writer for each case, so no flag or half line carries over.
    Ring ring;
    std::string orig;
    CaptureWriter w([&](std::string_view b) { orig.append(b); }, "stdout", &ring);
    std::string all;
    for (const std::string& b : c.blocks) {
      w.Write(b);
      all += b;
    }
    EXPECT_EQ(Lines(ring), c.kept) << c.name;
    EXPECT_EQ(orig, all) << c.name << ": every byte reaches the replaced stream";
  }
}

TEST(Ring, KeepsTheLast10000OldestFirst) {
  Ring ring;
  // Makes 10001 pushes, "0" to "10000". The last one overwrites slot 0, so the oldest line left is
  // "1" and entry i holds i + 1.
  for (int i = 0; i <= 10000; ++i) ring.Push("stdout", std::to_string(i));
  std::vector<ProcessLog> got = ring.Snapshot();
  ASSERT_EQ(got.size(), 10000u);
  EXPECT_EQ(got.front().line, "1");
  EXPECT_EQ(got.back().line, "10000");
  for (std::size_t i = 1; i < got.size(); ++i) {
    ASSERT_EQ(got[i].line, std::to_string(i + 1));
    ASSERT_LE(got[i - 1].time, got[i].time);
  }
  EXPECT_EQ(got[0].id.size(), 36u);
  // The version digit of a UUID follows 8 + 1 + 4 + 1 = 14 characters.
  EXPECT_EQ(got[0].id[14], '4');
  EXPECT_NE(got[0].id, got[1].id);
}

// ---------------------------------------------------------------- the real capture

constexpr char kChildVar[] = "LUMORA_PROCESS_LOG_CHILD";

TEST(ProcessLogChild, CapturesTheStandardStreams) {
  // Skipped in a normal run, where the capture would stay on for all the tests after it.
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "runs as a child of ProcessLog";
  StartProcessLogCapture();
  // A second layer of pipes would keep each line twice, which the exact comparison below would
  // show.
  StartProcessLogCapture();  // once only
  std::cout << "hello" << std::endl;
  std::printf("from printf\n");
  std::fprintf(stderr, "to stderr\n");
  // No newline yet: the two parts must come out as one kept line, even if they arrive in separate
  // blocks.
  std::cerr << "cerr part";
  std::cerr << " ends\n";
  // Has to be dropped as the back end's own output although it takes the captured way.
  std::cout << OwnConsoleLines() << std::flush;
  logging::Info("logger line");  // the console writer writes to descriptor 1 itself
  // Without this the reader tasks might not have got to the last lines yet.
  FlushProcessLogCapture();

  std::vector<logging::Log> got = RecentProcessLogs();
  std::vector<std::string> text;
  for (const auto& r : got)
    text.push_back(r.name + "|" + logging::LevelName(r.level) + "|" + r.message);
  // gtest's own lines go through stdout too; only ours are looked at.
  std::vector<std::string> ours;
  // Picks out the expected lines and also those that must not be there: "logger line" and "stop
  // servers failed" would make the comparison fail. "stderr|" matches the name part, so it takes
  // every line kept from that stream.
  for (const std::string& t : text) {
    if (t.find("hello") != std::string::npos || t.find("printf") != std::string::npos ||
        t.find("stderr|") != std::string::npos || t.find("logger line") != std::string::npos ||
        t.find("stop servers failed") != std::string::npos) {
      ours.push_back(t);
    }
  }
  // Each stream keeps its own order. The two streams are two pipes read by
  // two tasks, so which stream's lines reach the ring first is not known.
  std::vector<std::string> out_lines, err_lines;
  for (const std::string& t : ours) {
    (t.starts_with("process-stdout|") ? out_lines : err_lines).push_back(t);
  }
  EXPECT_EQ(out_lines, (std::vector<std::string>{"process-stdout|INFO|hello",
                                                 "process-stdout|INFO|from printf"}));
  EXPECT_EQ(err_lines, (std::vector<std::string>{"process-stderr|ERROR|to stderr",
                                                 "process-stderr|ERROR|cerr part ends"}));
  for (const auto& r : got) {
    EXPECT_EQ(r.id.size(), 36u);
    EXPECT_TRUE(r.fields.empty());
  }
}

TEST(ProcessLog, StartProcessLogCaptureKeepsForeignOutputAndPassesEverythingOn) {
  subprocess::TempDir dir;
  // Sets the variable the child test looks for; without it the child would skip its body.
  subprocess::Child c = subprocess::Child::SelfTest("ProcessLogChild.CapturesTheStandardStreams",
                                                    {std::string(kChildVar) + "=1"}, dir.path());
  ASSERT_TRUE(c.Started());
  const std::optional<int> status = c.Wait(std::chrono::seconds(60));
  const std::string out = c.Out(), err = c.Err();
  // A child stopped by the time limit has no status, and an empty optional does not equal 0. A
  // skipped test also ends with 0, so it is the texts below that prove the body ran.
  EXPECT_EQ(status, 0) << out << err;
  // Everything still reaches the old destinations, in order.
  EXPECT_NE(out.find("hello\nfrom printf\n"), std::string::npos) << out;
  // These two were not kept in the ring but must still have been passed on.
  EXPECT_NE(out.find("stop servers failed"), std::string::npos) << out;
  EXPECT_NE(out.find("logger line"), std::string::npos) << out;
  EXPECT_NE(err.find("to stderr\ncerr part ends\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace lumora::platform::process_log
