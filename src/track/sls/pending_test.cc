/*
 * Checks how pending events survive a restart: events encoded as length-prefixed records go into
 * files in a directory of the test's own, and the recovery functions must hand them back in order
 * or leave the right files behind. The fixture's Recover() follows a whole start: load, drain the
 * queue, refill, until a refill brings nothing. Tests then compare event names, the directory
 * listing and raw file bytes. A restart is played by replacing c_ with a fresh Client::Impl on the
 * same cache path.
 */
#include "track/sls/internal/pending.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sls/sls.pb.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::track::sls::internal {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void Spit(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

EventPtr Ev(const std::string& n, bool frozen = true) {
  auto e = std::make_shared<Event>();
  e->id = n;
  // A fixed time makes two calls with the same name encode to the same bytes, which the
  // comparisons of Slurp() with EncodeRecord() depend on.
  e->created_at = 1700000000;
  // The name is kept as a field too, because TakeRecoveredEvent() replaces the id; Recover() reads
  // this copy.
  e->fields["n"] = n;
  if (frozen) e->fields["frozen"] = "1";
  return e;
}

// Records are named by their number, so Records(5, 2) holds "5" and "6" and pairs with Seq(5, 2).
std::string Records(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) out += EncodeRecord(*Ev(std::to_string(i)));
  return out;
}

class PendingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("sls_pending_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an aborted run with the same process id would show up in Names(), so they go
    // first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cache_ = dir_ / "pending_events.dat";
    c_ = std::make_unique<Client::Impl>(1000);
    c_->config.cache_file = cache_.string();
  }
  void TearDown() override {
    // A test that ends before its ready file is read through leaves restore_file open; it has to
    // be closed while c_ still holds the pointer.
    if (c_ && c_->restore_file) std::fclose(c_->restore_file);
    c_.reset();
    fs::remove_all(dir_);
  }
  // Every event that recovery gives, in order.
  std::vector<std::string> Recover() {
    std::vector<std::string> out;
    LoadPendingEvents(*c_);
    // The queue may hold just a part of a long file. The inner loop empties it and FillRecovered()
    // tops it up; a queue still empty after that ends the run.
    while (!c_->recovered.empty()) {
      while (!c_->recovered.empty()) out.push_back(TakeRecoveredEvent(*c_)->fields.at("n"));
      FillRecovered(*c_);
    }
    return out;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration order is unspecified, while the tests index into this list and compare
    // it whole.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> Seq(int from, int count) {
    std::vector<std::string> out;
    for (int i = from; i < from + count; ++i) out.push_back(std::to_string(i));
    return out;
  }

  fs::path dir_, cache_;
  std::unique_ptr<Client::Impl> c_;
};

TEST_F(PendingTest, RecordsRoundTripAndEndExactlyAfterTheLastRecord) {
  // 250 records are more than one load queues (the 150-record test below finds 100 after a load),
  // so the rest must come through FillRecovered().
  Spit(cache_, Records(0, 250));
  EXPECT_EQ(Recover(), Seq(0, 250));
  EXPECT_TRUE(Names().empty());  // the cache file and its ready file are gone
  EXPECT_FALSE(c_->preserve_cache);
}

TEST_F(PendingTest, ReadBackEventsAreMarkedAndGetNewIds) {
  Spit(cache_, Records(7, 1));
  // Loaded without Recover() so that the event can be seen while still queued: there it keeps the
  // stored id, and it gets a new one when taken.
  LoadPendingEvents(*c_);
  ASSERT_EQ(c_->recovered.size(), 1u);
  EXPECT_TRUE(c_->recovered.front()->from_file);
  EXPECT_EQ(c_->recovered.front()->id, "7");
  EventPtr e = TakeRecoveredEvent(*c_);
  EXPECT_NE(e->id, "7");
  // std::stoull throws on text that does not start with a number, so this also requires a numeric
  // id.
  EXPECT_GT(std::stoull(e->id), 0u);
}

TEST_F(PendingTest, RecordSizeLimits) {
  const auto read = [](const std::string& data) {
    // The stream is opened for reading, so nothing is written through the const_cast pointer.
    std::FILE* f = ::fmemopen(const_cast<char*>(data.data()), data.size(), "rb");
    Result<std::optional<Record>> r = ReadPendingEvent(f);
    std::fclose(f);
    return r;
  };
  // The explicit length keeps the NUL bytes, at which a plain literal would end.
  Result<std::optional<Record>> zero = read(std::string("\0\0\0\0", 4));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "invalid pending event size: 0");
  // The length is little-endian: 0x01 + (0xa0 << 16) = 1 + 10485760, one byte over the limit.
  Result<std::optional<Record>> big = read(std::string("\x01\x00\xa0\x00", 4));  // 10485761
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "invalid pending event size: 10485761");
  // Exactly 10 MiB: an id of 10485755 bytes (tag, 4-byte length, text).
  const std::uint32_t n = 10485760, l = n - 5;
  std::string rec = {static_cast<char>(n & 255), static_cast<char>((n >> 8) & 255),
                     static_cast<char>((n >> 16) & 255), static_cast<char>(n >> 24), '\x0a'};
  // Writes the text length as a protobuf varint, seven bits at a time with the low bits first. For
  // 10485755 the loop emits fb ff ff and stops with 4 left, which the next line adds as l >> 21.
  // Tag (1), length (4) and text (l) then add up to n.
  for (std::uint32_t v = l; v >= 0x80; v >>= 7) rec += static_cast<char>((v & 0x7f) | 0x80);
  rec += static_cast<char>(l >> 21);
  rec += std::string(l, 'a');
  ASSERT_EQ(rec.size(), 4u + n);
  Result<std::optional<Record>> max = read(rec);
  ASSERT_TRUE(max) << max.error().message();
  ASSERT_TRUE(*max);
  EXPECT_EQ((*max)->event->id.size(), l);
  // The prefix still promises 10485760 bytes, but 96 follow it.
  Result<std::optional<Record>> short_body = read(rec.substr(0, 100));
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().message(), "truncated pending event body: unexpected EOF");
  // No bytes at all is the normal end of a file: success with an empty optional, not an error.
  Result<std::optional<Record>> end = read("");
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(PendingTest, ADamagedFileFailsAsAWholeAndStaysInPlace) {
  log_capture::ScopedCapture log("sls");
  // 2 stray bytes after the last record (a partial length), and a record of
  // length 0 between valid ones.
  for (const std::string& data : {Records(0, 5) + std::string("\x05\x00", 2),
                                  Records(10, 2) + std::string("\0\0\0\0", 4) + Records(12, 1)}) {
    Spit(cache_, data);
    const fs::path segment =
        dir_ /
        (fs::path(SegmentPrefix(cache_.string(), "pending")).filename().string() + "1-1.pending");
    Spit(segment, Records(20, 2));  // the other files are still recovered
    // The first round sets preserve_cache, so each round needs a new client for its own check to
    // mean anything.
    c_ = std::make_unique<Client::Impl>(1000);
    c_->config.cache_file = cache_.string();
    // The capture spans both rounds, so the count is taken before recovery and must grow by one.
    const std::size_t failures = log->Count("ERROR recover pending file failed");
    // Intact records of the damaged file are not handed out either: 0 to 4 in the first round and
    // 10 to 12 in the second are missing from the result.
    EXPECT_EQ(Recover(), Seq(20, 2));
    EXPECT_EQ(log->Count("ERROR recover pending file failed"), failures + 1);
    EXPECT_TRUE(c_->preserve_cache);
    EXPECT_EQ(Names(), std::vector<std::string>{"pending_events.dat"});
    EXPECT_EQ(Slurp(cache_), data);
  }
}

TEST_F(PendingTest, RefusedRecordsAreQuarantinedInOrder) {
  log_capture::ScopedCapture log("sls");
  std::string data;
  // i % 3 == 1 leaves the field out for 1, 4 and 7, so refused records sit between accepted ones.
  for (int i = 0; i < 10; ++i) data += EncodeRecord(*Ev(std::to_string(i), i % 3 != 1));
  Spit(cache_, data);
  c_->config.validate_pending = [](const Fields& f) { return f.count("frozen") > 0; };
  EXPECT_EQ(Recover(), (std::vector<std::string>{"0", "2", "3", "5", "6", "8", "9"}));
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("pending_events.dat.identity-quarantine.", 0), 0u);
  EXPECT_EQ(Slurp(dir_ / names[0]), EncodeRecord(*Ev("1", false)) + EncodeRecord(*Ev("4", false)) +
                                        EncodeRecord(*Ev("7", false)));
  ASSERT_EQ(log->Count("WARN quarantined pending events without frozen identity"), 1u);
  for (const logging::Log& r : log->Records()) {
    if (r.message != "quarantined pending events without frozen identity") continue;
    EXPECT_EQ(std::get<std::uint64_t>(r.fields.at("count")), 3u);
    EXPECT_EQ(std::get<std::string>(r.fields.at("reason")),
              "missing_frozen_identity_or_occurrence");
    EXPECT_EQ(std::get<std::string>(r.fields.at("file")), names[0]);
  }
}

TEST_F(PendingTest, AFileOfRefusedRecordsOnlyLeavesItsQuarantine) {
  Spit(cache_, EncodeRecord(*Ev("1", false)));
  c_->config.validate_pending = [](const Fields& f) { return f.count("frozen") > 0; };
  EXPECT_TRUE(Recover().empty());
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0].find(".identity-quarantine."), std::string::npos);
}

TEST_F(PendingTest, OnlyTheNewestSetAsideFilesOfEachKindAreKept) {
  const std::string ready = SegmentPrefix(cache_.string(), "ready");
  const std::string other = SegmentPrefix((dir_ / "pending_apm_events.dat").string(), "ready");
  std::vector<std::string> kept;
  // The stamps run from 999 to 7992. As text "999" sorts after "7992", so a choice by name would
  // keep the oldest file.
  for (int i = 1; i <= 8; ++i) {
    // Stamps of different widths: the newest is the largest number, not the last name.
    const std::string stamp = std::to_string(i * 999);
    // Odd rounds set aside the cache file and even rounds a ready file, yet both count towards one
    // limit for damaged files.
    const std::string damaged =
        (i % 2 ? cache_.string() : ready + "5-1.pending") + ".damaged." + stamp;
    const std::string quarantine = ready + "7-2.pending.identity-quarantine." + stamp;
    Spit(damaged, "d");
    Spit(quarantine, "q");
    if (i > 8 - static_cast<int>(kKeptSetAsideFiles)) {
      kept.push_back(fs::path(damaged).filename().string());
      kept.push_back(fs::path(quarantine).filename().string());
    }
  }
  // Another client's, and names that only look alike, stay.
  for (const std::string& name : {other + "1-1.pending.damaged.1", other + "1-1.pending.damaged.2",
                                  other + "1-1.pending.damaged.3", other + "1-1.pending.damaged.4",
                                  other + "1-1.pending.damaged.5", other + "1-1.pending.damaged.6",
                                  cache_.string() + ".damaged.x1"}) {
    Spit(name, "o");
    kept.push_back(fs::path(name).filename().string());
  }
  // No event is waiting, but the load still has to prune the set-aside files.
  EXPECT_TRUE(Recover().empty());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Names(), kept);
}

TEST_F(PendingTest, CacheFileFirstThenSegmentsThenReadyFilesInCreationOrder) {
  const std::string pending = SegmentPrefix(cache_.string(), "pending");
  const std::string ready = SegmentPrefix(cache_.string(), "ready");
  // The files are written out of reading order. Ready file 100-1 has a smaller number than segment
  // 200-1 and still comes after it, because the kind of file counts before the number.
  Spit(ready + "100-1.pending", Records(5, 1));
  Spit(pending + "200-1.pending", Records(4, 1));
  Spit(pending + "100-7.pending", Records(3, 1));
  Spit(cache_, Records(0, 3));
  Spit(ready + "300-1.staging", Records(99, 1));  // abandoned: deleted, never read
  Spit(SegmentPrefix(cache_.string(), "write") + "1-1.staging", Records(98, 1));
  // Another client's files in the same directory are not touched.
  const std::string other = SegmentPrefix((dir_ / "pending_apm_events.dat").string(), "pending");
  Spit(other + "1-1.pending", Records(50, 1));
  EXPECT_EQ(Recover(), Seq(0, 6));
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(dir_ / names[0], fs::path(other + "1-1.pending"));
}

TEST_F(PendingTest, AStopDuringNormalisingLeavesTheFileAndTheShutdownWritesASegment) {
  log_capture::ScopedCapture log("sls");
  Spit(cache_, Records(0, 20));
  c_->stop();
  Result<std::optional<std::string>> r = NormalizePendingFile(*c_, cache_.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrRecoveryStopped));
  EXPECT_TRUE(c_->preserve_cache);
  EXPECT_EQ(Names(), std::vector<std::string>{"pending_events.dat"});
  EXPECT_EQ(Slurp(cache_), Records(0, 20));

  WriteShutdownFile(*c_, {Ev("100"), Ev("101")});
  EXPECT_EQ(log->Count("INFO shutdown flushed 2 pending events"), 1u);
  EXPECT_EQ(Slurp(cache_), Records(0, 20));  // not rewritten
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 2u);
  const std::string seg = fs::path(SegmentPrefix(cache_.string(), "pending")).filename().string();
  // The segment's name sorts ahead of the cache file's, so it is the first in the list.
  EXPECT_EQ(names[0].rfind(seg, 0), 0u);
  EXPECT_EQ(Slurp(dir_ / names[0]), EncodeRecord(*Ev("100")) + EncodeRecord(*Ev("101")));

  // The next start reads the cache file first, then the segment.
  c_ = std::make_unique<Client::Impl>(1000);
  c_->config.cache_file = cache_.string();
  std::vector<std::string> want = Seq(0, 20);
  want.push_back("100");
  want.push_back("101");
  EXPECT_EQ(Recover(), want);
}

TEST_F(PendingTest, TheUnreadRestOfAReadyFileIsPreservedAtShutdown) {
  Spit(cache_, Records(0, 150));
  LoadPendingEvents(*c_);
  ASSERT_EQ(c_->recovered.size(), 100u);
  // 50 records are still unread, so the file stays open at the place where the next refill would
  // go on.
  ASSERT_NE(c_->restore_file, nullptr);
  PreserveUnreadRecovery(*c_);
  EXPECT_EQ(c_->restore_file, nullptr);
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(Slurp(dir_ / names[0]), Records(100, 50));
  // The 100 events still in memory are saved after the unread 50, but must come back before them.
  WriteShutdownFile(*c_, std::vector<EventPtr>(c_->recovered.begin(), c_->recovered.end()));
  c_ = std::make_unique<Client::Impl>(1000);
  c_->config.cache_file = cache_.string();
  std::vector<std::string> got = Recover();
  std::vector<std::string> want = Seq(0, 100);
  for (const std::string& s : Seq(100, 50)) want.push_back(s);
  EXPECT_EQ(got, want);
}

TEST_F(PendingTest, WritingReplacesTheFileThroughARename) {
  Spit(cache_, "old content");
  // A false Error means success. The null event is skipped and does not make the write fail.
  ASSERT_FALSE(WriteEventsToFile(cache_.string(), {Ev("1"), nullptr, Ev("2")}));
  EXPECT_EQ(Slurp(cache_), EncodeRecord(*Ev("1")) + EncodeRecord(*Ev("2")));
  EXPECT_EQ(fs::status(cache_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Names(), std::vector<std::string>{"pending_events.dat"});
  ASSERT_FALSE(WriteEventsToFile(cache_.string(), {}));  // nothing to write: left as it is
  EXPECT_EQ(Slurp(cache_), EncodeRecord(*Ev("1")) + EncodeRecord(*Ev("2")));
  // A directory that does not exist yet is made.
  const fs::path deep = dir_ / "a" / "b" / "f.dat";
  ASSERT_FALSE(WriteEventsToFile(deep.string(), {Ev("3")}));
  EXPECT_EQ(Slurp(deep), EncodeRecord(*Ev("3")));
}

}  // namespace
}  // namespace lumora::track::sls::internal
