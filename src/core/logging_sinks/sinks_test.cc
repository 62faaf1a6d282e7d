// The serialised form, masking, the rotating file writer and the tee.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/logging/logging.h"
#include "core/logging/std_writer.h"
#include "core/logging/text.h"
#include "core/logging_sinks/dir_writer.h"
#include "core/logging_sinks/internal/build_settings.h"
#include "core/logging_sinks/json_log.h"
#include "core/logging_sinks/rotating_file.h"
#include "core/logging_sinks/secrets.h"
#include "core/logging_sinks/tee_writer.h"
#include "core/logging_sinks/test_util.h"
#include "core/stacktrace/stacktrace.h"

namespace lumora::core::logging_sinks {
namespace {

using logging::Level;
using testing::FolderMode;
using testing::Lines;
using testing::ModeOf;
using testing::ReadFile;
using testing::Record;
using testing::Recorder;
using testing::TempDir;
using ojson = nlohmann::ordered_json;

// Iterating an ordered_json gives the keys as they stand in the parsed text. A plain
// nlohmann::json would sort them, and the key-order checks below would then prove nothing.
std::vector<std::string> Keys(const ojson& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

// ---------------------------------------------------------------- JSON form

TEST(JSONLog, PlainRecordHasOnlyTheAlwaysWrittenKeys) {
  logging::Log r = Record(Level::kInfo, "hello");
  r.name = "";
  const ojson j = ojson::parse(MarshalJSON(r));
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"time", "level", "name", "message", "caller"}));
  EXPECT_EQ(j["name"], "");
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["time"], logging::TimeText(r.time));
  EXPECT_EQ(j["caller"], "src/core/logging_sinks/test.cc:1");
}

// noinline keeps the compiler from folding this call into the test body, so the capture is made
// from a function of its own.
[[gnu::noinline]] stacktrace::StackTrace CaptureHere() { return stacktrace::StackTrace::Capture(); }

TEST(JSONLog, FullRecordKeepsTheKeyOrderAndTextForms) {
  // The fields are given b first and then a, while the check further down expects a before b: the
  // output follows the sorted keys and not the order of the call.
  logging::Log r = Record(Level::kWarn, "stop step failed",
                          {{"b", logging::Value(std::int64_t{2})}, {"a", logging::Value("x")}});
  r.name = "app.shutdown";
  r.error = errors::New("some failure");
  // 1500 ms is expected as the text "1.5s", so the cost goes out as a string with its unit and not
  // as a bare number.
  r.cost = std::chrono::milliseconds(1500);
  r.stack_trace = CaptureHere();
  // An empty trace would leave frames.back() below without an element to refer to, so the test
  // stops here in that case.
  ASSERT_FALSE(r.stack_trace.empty());

  const std::string line = MarshalJSON(r);
  // A log file holds one record per line, and the rotation test parses it that way. A raw newline
  // inside a record would split it in two.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const ojson j = ojson::parse(line);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"time", "level", "name", "message", "fields",
                                               "error", "cost", "caller", "stack_trace"}));
  EXPECT_EQ(Keys(j["fields"]), (std::vector<std::string>{"a", "b"}));
  // The field went in as the integer 2 and comes out as the string "2": field values are written
  // as text.
  EXPECT_EQ(j["fields"]["b"], "2");
  EXPECT_EQ(j["error"], "some failure");
  EXPECT_EQ(j["cost"], "1.5s");
  // Call site first: the reverse of the record's outermost-first frames.
  const std::vector<stacktrace::ResolvedFrame> frames = r.stack_trace.Resolve();
  // This has to be an assertion that ends the test, because the next check indexes element 0.
  ASSERT_EQ(j["stack_trace"].size(), frames.size());
  // Element 0 is compared with the last resolved frame, after the same prefix and host of this
  // build are cut from it, since the serialised frames are trimmed too.
  EXPECT_EQ(j["stack_trace"][0],
            TrimRepoPrefixes(stacktrace::FrameText(frames.back()), internal::BuildRepoPrefix(),
                             internal::BuildRepoHost()));
}

TEST(JSONLog, EscapesForEmbeddingAndRepairsInvalidUtf8) {
  struct Case {
    std::string in;
    std::string escaped;  // the message as it appears in the line
    std::string decoded;  // what a JSON reader gets back
  };
  const Case cases[] = {
      {"<&>", R"("\u003c\u0026\u003e")", "<&>"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")", "a\u2028b\u2029c"},
      {"l1\nl2\t\x01", R"("l1\nl2\t\u0001")", "l1\nl2\t\x01"},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\"", "bad \xef\xbf\xbd byte"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"", "caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The same text serves as message and as field value, and the field's key needs escaping
    // itself, so one record covers all three places.
    logging::Log r = Record(Level::kInfo, c.in, {{"<k>", logging::Value(c.in)}});
    const std::string line = MarshalJSON(r);
    EXPECT_NE(line.find("\"message\":" + c.escaped), std::string::npos) << line;
    EXPECT_NE(line.find("\"\\u003ck\\u003e\":" + c.escaped), std::string::npos) << line;
    const ojson j = ojson::parse(line);
    // For the 0xff row the decoded text differs from the input, as the repair can't be undone by a
    // reader. The other rows come back as they went in.
    EXPECT_EQ(j["message"], c.decoded);
    EXPECT_EQ(j["fields"]["<k>"], c.decoded);
  }
}

TEST(JSONLog, RepositoryPrefixAndHostAreCut) {
  const std::string prefix = "git.example.com/team/lumora/";
  const std::string host = "git.example.com";
  struct Case {
    std::string in, out;
  };
  // A path inside the repository loses the whole prefix, so
  // "git.example.com/team/lumora/src/app.cc:12" leaves "src/app.cc:12". A path elsewhere on the
  // host loses just the host and its separator, leaving "other/lib.cc:4". Both separators are
  // matched, and a prefix is cut wherever it occurs in a longer text, as in the two-line frame.
  const Case cases[] = {
      {"git.example.com/team/lumora/src/app.cc:12", "src/app.cc:12"},
      {"git.example.com\\team\\lumora\\src\\app.cc:12", "src\\app.cc:12"},
      {"fn git.example.com/team/lumora/x\n\tgit.example.com/team/lumora/src/a.cc:3",
       "fn x\n\tsrc/a.cc:3"},
      {"git.example.com/other/lib.cc:4", "other/lib.cc:4"},
      {"git.example.com\\other\\lib.cc:4", "other\\lib.cc:4"},
      {"src/plain.cc:5", "src/plain.cc:5"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimRepoPrefixes(c.in, prefix, host), c.out) << c.in;
  EXPECT_EQ(TrimRepoPrefixes("a/b/c.cc:1", "", ""), "a/b/c.cc:1");

  // The trimming inside ToJSONLog uses the prefix set at build time, so this part runs just in
  // builds that have one.
  if (!internal::BuildRepoPrefix().empty()) {
    logging::Log r = Record(Level::kInfo, "m");
    r.caller = std::string(internal::BuildRepoPrefix()) + "src/x.cc:7";
    EXPECT_EQ(ToJSONLog(r).caller, "src/x.cc:7");
  }
}

// ---------------------------------------------------------------- masking

TEST(Secrets, KeysThatCarrySecrets) {
  // Case and word style make no difference: "mac_key" and "macKey" both count, as do
  // "X-Auth-Token" and "refreshToken".
  for (const char* key : {"token", "access_token", "refresh_token", "X-Auth-Token", "refreshToken",
                          "mac_key", "macKey", "password", "Passwd", "client_secret", "key",
                          "credentials", "Authorization", "cookie", "Set-Cookie", "api_key"}) {
    EXPECT_TRUE(IsSecretKey(key)) << key;
  }
  // "monkey" and "keyboard_layout" contain "key" merely as part of a longer word, so a plain
  // substring search would wrongly mask them.
  for (const char* key : {"app_id", "client_id", "user", "keyboard_layout", "monkey", "path", "id",
                          "disk", "step", "level"}) {
    EXPECT_FALSE(IsSecretKey(key)) << key;
  }
}

TEST(Secrets, MaskingReplacesValuesOnceAndKeepsEmptyOnes) {
  logging::Log r = Record(Level::kInfo, "login",
                          {{"access_token", logging::Value("abc123")},
                           {"password", logging::Value(std::int64_t{1234})},
                           {"cookie", logging::Value("")},
                           {"user", logging::Value("alice")}});
  // MaskSecrets returns a changed copy, or nothing when no field needs masking, so a caller goes
  // on with the original record in the second case.
  std::optional<logging::Log> m = MaskSecrets(r);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(logging::ValueText(m->fields.at("access_token")), kMaskedValue);
  // The password was given as an integer; the mask replaces a value whatever its type.
  EXPECT_EQ(logging::ValueText(m->fields.at("password")), kMaskedValue);
  EXPECT_EQ(logging::ValueText(m->fields.at("cookie")), "");
  EXPECT_EQ(logging::ValueText(m->fields.at("user")), "alice");
  EXPECT_EQ(logging::ValueText(r.fields.at("access_token")), "abc123");  // the original is kept
  // A masked record has nothing left to mask. This matters because a record passing through the
  // tee to a file writer meets the masking twice.
  EXPECT_FALSE(MaskSecrets(*m).has_value());
  EXPECT_FALSE(MaskSecrets(Record(Level::kInfo, "x", {{"user", logging::Value("a")}})).has_value());
}

// ---------------------------------------------------------------- rotation

TEST(RotatingFile, RotatesBeforeTheLimitAndKeepsThreeOlderFiles) {
  TempDir tmp;
  const std::string path = tmp / "logs/main.log";
  // The limit is 2048 bytes per file with three older files kept, so at most 4 * 2048 = 8192 bytes
  // stay on disk.
  DirWriter w(path, RotationOptions{2048, 3});
  // The caller text alone takes 32 bytes in each record, so 300 records need more than 9600 bytes.
  // That is over the 8192 that can be kept, which forces the oldest files to be deleted.
  constexpr int kRecords = 300;
  for (int i = 0; i < kRecords; ++i) {
    w.Write(Record(Level::kInfo, "record " + std::to_string(i)));
  }
  // This second object has written nothing and still finds the backups, so they are looked up by
  // path and not remembered by the writer that made them.
  RotatingFile probe(path);
  const std::vector<std::string> backups = probe.Backups();
  ASSERT_EQ(backups.size(), 3u);

  std::vector<std::string> files = backups;
  // The backups come oldest first, so adding the current file at the end puts the records in the
  // order they were written. The number check below relies on this.
  files.push_back(path);
  // -1 means that no record has been read yet. The first number found is accepted as it is, since
  // the earlier records went with the deleted files.
  int expected = -1;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(ModeOf(f), 0600);
    const std::string text = ReadFile(f);
    EXPECT_LE(text.size(), 2048u);
    // rfind with position 0 is a prefix test: a backup's name starts with "main-", and the current
    // file's does not.
    EXPECT_EQ(std::filesystem::path(f).filename().string().rfind("main-", 0) == 0, f != path);
    for (const std::string& line : Lines(text)) {
      const nlohmann::json j = nlohmann::json::parse(line);
      // "record " is 7 characters long, so "record 42" gives 42.
      const int n = std::stoi(j["message"].get<std::string>().substr(7));
      if (expected >= 0) {
        EXPECT_EQ(n, expected);  // no gap across the kept files
      }
      expected = n + 1;
    }
  }
  EXPECT_EQ(expected, kRecords);  // the newest record is in main.log
  EXPECT_EQ(ModeOf(tmp / "logs"), FolderMode());
}

TEST(RotatingFile, RealLimitIsTwentyMebibytes) {
  TempDir tmp;
  const std::string path = tmp / "main.log";
  RotatingFile f(path);
  const std::string mib(1 << 20, 'x');
  // Write returns an error that is false on success. Twenty writes of 1 MiB fill the file to
  // exactly 20 << 20 = 20971520 bytes without a rotation, so the limit itself is still allowed.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(f.Write(mib));
  EXPECT_TRUE(f.Backups().empty());
  // One byte more would pass the limit, so the full file is moved aside first and the new one
  // holds this byte alone.
  ASSERT_FALSE(f.Write("y"));
  ASSERT_EQ(f.Backups().size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(f.Backups()[0]), 20u << 20);
  EXPECT_EQ(ReadFile(path), "y");
}

TEST(RotatingFile, AppendsToAnExistingFileAndTightensItsMode) {
  TempDir tmp;
  const std::string path = tmp / "main.log";
  // The umask can take bits away from the mode given to open, so the chmod that follows sets 0644
  // exactly. The file then starts out wider than the 0600 expected later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  ::close(fd);
  ::chmod(path.c_str(), 0644);

  // The 10 bytes already in the file count towards the limit of 15: 10 + 4 = 14 fits, while 14 + 2
  // = 16 does not.
  RotatingFile f(path, RotationOptions{15, 3});
  ASSERT_FALSE(f.Write("abcd"));  // 14 bytes: still fits
  EXPECT_EQ(ReadFile(path), "0123456789abcd");
  EXPECT_EQ(ModeOf(path), 0600);
  ASSERT_FALSE(f.Write("ef"));  // would pass 15: rotates first
  EXPECT_EQ(ReadFile(path), "ef");
  ASSERT_EQ(f.Backups().size(), 1u);
  EXPECT_EQ(ReadFile(f.Backups()[0]), "0123456789abcd");
}

TEST(RotatingFile, UnusablePathsFailEveryWriteWithoutLandingElsewhere) {
  TempDir tmp;
  // A regular file stands where a folder would be needed, so the log's folder can't be created
  // below it.
  const std::string blocker = tmp / "file";
  std::ofstream(blocker) << "x";
  RotatingFile under_file(blocker + "/logs/main.log");
  EXPECT_TRUE(under_file.Write("a\n"));
  // The second write has to fail as well: an earlier failure must not turn later ones into silent
  // successes.
  EXPECT_TRUE(under_file.Write("b\n"));

  // The process id keeps runs that share a working directory from meeting the same name. The check
  // after the write shows that a relative path creates nothing there.
  const std::string relative = "lumora-sinks-relative-" + std::to_string(::getpid());
  RotatingFile rel(relative + "/main.log");
  EXPECT_TRUE(rel.Write("a\n"));
  EXPECT_FALSE(std::filesystem::exists(relative));
}

// ---------------------------------------------------------------- file writer and tee

struct Pipe {
  // Stands in for the console. The writer gets bare descriptor numbers while this struct closes
  // them, so a Pipe must be declared before the writer that uses it, to be destroyed after it.
  int fds[2] = {-1, -1};
  Pipe() {
    // The read end is made non-blocking because the write end stays open here: a blocking read
    // would wait for an end of file that never comes.
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Returns what has been written so far and takes it out of the pipe, so a second call sees new
  // text alone. The loop ends when the empty pipe makes read return -1. Nothing reads during the
  // writes, so the output must fit into the pipe's buffer.
  std::string Drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(Tee, AfterFlushRecordsReachTheConsoleButNotTheFile) {
  TempDir tmp;
  Pipe out, err;
  auto file = NewDirWriter(tmp / "Logs/Lumora/main.log");
  TeeWriter tee({std::make_shared<logging::StdWriter>(out.fds[1], err.fds[1]), file});
  EXPECT_EQ(tee.String(), "tee:std,directory:" + tmp / "Logs/Lumora");
  // The folder exists before the first record: creating the writer makes it.
  EXPECT_EQ(ModeOf(tmp / "Logs/Lumora"), FolderMode());

  tee.Write(Record(Level::kInfo, "before flush"));
  EXPECT_FALSE(tee.Flush());
  // Flush ends the file's part for good, while the console keeps taking records, so messages
  // logged late in a shutdown still show.
  tee.Write(Record(Level::kInfo, "after flush"));
  tee.Write(Record(Level::kError, "error after flush"));

  const std::string console = out.Drain();
  EXPECT_NE(console.find("before flush"), std::string::npos);
  EXPECT_NE(console.find("after flush"), std::string::npos);
  EXPECT_NE(err.Drain().find("error after flush"), std::string::npos);
  const std::string text = ReadFile(tmp / "Logs/Lumora/main.log");
  EXPECT_NE(text.find("before flush"), std::string::npos);
  EXPECT_EQ(text.find("after flush"), std::string::npos);
  EXPECT_EQ(ModeOf(tmp / "Logs/Lumora/main.log"), 0600);
}

TEST(Tee, EveryWriterSeesTheSameOrderAndFlushReportsTheLastError) {
  // The first and last writers fail on Flush and the middle one succeeds, which shows that neither
  // a failure nor a success stops the round.
  auto a = std::make_shared<Recorder>("a", errors::New("first"));
  auto silent = std::make_shared<Recorder>("");
  auto b = std::make_shared<Recorder>("b", errors::New("last"));
  TeeWriter tee({a, silent, b}, Level::kInfo);
  // The writer with an empty name is left out, without a doubled comma.
  EXPECT_EQ(tee.String(), "tee:a,b");

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&tee, t] {
      for (int i = 0; i < 200; ++i) {
        tee.Write(Record(i % 2 ? Level::kDebug : Level::kInfo, fmt::format("{}-{}", t, i)));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const auto ra = a->Records();
  const auto rb = b->Records();
  ASSERT_EQ(ra.size(), 400u);  // DEBUG is below the tee's level
  ASSERT_EQ(rb.size(), ra.size());
  // How the four threads interleave differs from run to run, so the two writers are compared with
  // each other and not with a fixed order.
  for (std::size_t i = 0; i < ra.size(); ++i) ASSERT_EQ(ra[i].message, rb[i].message);

  const Error err = tee.Flush();
  ASSERT_TRUE(err);
  // The error of b replaces that of a, as the writers are flushed in list order and the later
  // failure wins.
  EXPECT_EQ(err.message(), "last");
  EXPECT_EQ(a->flushes() + silent->flushes() + b->flushes(), 3);
}

TEST(Tee, SecretFieldsAreMaskedForEveryWriter) {
  TempDir tmp;
  Pipe out, err;
  auto recorder = std::make_shared<Recorder>();
  TeeWriter tee({std::make_shared<logging::StdWriter>(out.fds[1], err.fds[1]),
                 NewDirWriter(tmp / "main.log"), recorder});
  tee.Write(Record(Level::kWarn, "signed in",
                   {{"access_token", logging::Value("tok-SECRET-1")},
                    {"X-Auth-Token", logging::Value("tok-SECRET-2")},
                    {"mac_key", logging::Value("tok-SECRET-3")},
                    {"user", logging::Value("alice")}}));
  for (const std::string& sink :
       {out.Drain(), ReadFile(tmp / "main.log"),
        logging::ValueText(recorder->Records().at(0).fields.at("mac_key"))}) {
    EXPECT_EQ(sink.find("SECRET"), std::string::npos) << sink;
  }
  // ReadFile gives an empty text for a missing file, which would pass the search for "SECRET" too.
  // Finding "alice" proves that the record was written.
  EXPECT_NE(ReadFile(tmp / "main.log").find("alice"), std::string::npos);
  // The file writer masks on its own too.
  DirWriter alone(tmp / "alone.log");
  alone.Write(Record(Level::kInfo, "m", {{"refresh_token", logging::Value("tok-SECRET-4")}}));
  EXPECT_EQ(ReadFile(tmp / "alone.log").find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace lumora::core::logging_sinks
