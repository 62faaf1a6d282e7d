/*
 * Checks the id rule, the exact JSON form, the file reads and writes, the receipt checks and the
 * predicates on PC game records. The JSON and predicate tests work in memory, while the file and
 * receipt tests share a fixture that owns a test home and write real files below it. Many negative
 * cases start from input that would pass and change one thing, so a failure points at one rule.
 * Expected errors are told apart by errno, by sentinel and by the start of the message.
 */
#include "gamemgr/minihandoff/handoff.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "gamemgr/minihandoff/test_home.h"
#include "records/game_repo/game.h"

namespace lumora::gamemgr::minihandoff {
namespace {

namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;

// Tries both sides of the length limit and of the alphabet: 31 and 33 characters, capitals, and
// "g", the first letter past the allowed range.
TEST(HandoffIDTest, ThirtyTwoLowerCaseHexDigits) {
  EXPECT_TRUE(ValidHandoffID("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(ValidHandoffID("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(ValidHandoffID(std::string(31, 'a')));
  EXPECT_FALSE(ValidHandoffID(std::string(33, 'a')));
  EXPECT_FALSE(ValidHandoffID(std::string(30, 'a') + "\xc3\xa9"));  // 32 bytes, non-ASCII
  EXPECT_FALSE(ValidHandoffID(std::string(31, 'a') + "g"));
  EXPECT_FALSE(ValidHandoffID(""));
}

// Sets each field that can be left out, so the expected line shows where all the optional keys
// stand among the fixed ones. Moving a key in the encoder breaks this test.
TEST(HandoffJSONTest, OneCompactLineInKeyOrder) {
  Handoff h = SampleHandoff(ID('a'), 42);
  h.flavor = "mini";
  h.pre_downloaded = true;
  // The trailing bytes are the UTF-8 forms of U+2028 and U+2029. The expected text holds them as
  // six-character escapes, which is why its backslashes are doubled.
  h.game_name = "A<B>&C\xe2\x80\xa8\xe2\x80\xa9";
  h.last_attempt = HandoffAttempt{3, "validate_handoff", "receive_failed"};
  h.reason = "revoked";
  h.restart_requested = true;
  EXPECT_EQ(EncodeHandoff(h),
            "{\"schema_version\":1,\"handoff_id\":\"" + ID('a') +
                "\",\"phase\":\"downloaded\",\"app_id\":42,\"flavor\":\"mini\","
                "\"package_id\":7001,\"package_version\":\"1.2.3\",\"pre_downloaded\":true,"
                "\"game_name\":\"A\\u003cB\\u003e\\u0026C\\u2028\\u2029\",\"install_disk\":\"D\","
                "\"install_folder_name\":\"Game A\",\"install_dir\":\"/Applications/Game A\","
                "\"manifest_id\":\"manifest-1\",\"staging_root\":\"/tmp/stage\","
                "\"game_dir\":\"/tmp/stage/game\",\"cache_dir\":\"/tmp/stage/cache\","
                "\"launch\":{\"entry\":\"Game.app/Contents/MacOS/Game\",\"args\":[\"-windowed\"]},"
                "\"last_attempt\":{\"sequence\":3,\"stage\":\"validate_handoff\","
                "\"error_code\":\"receive_failed\"},\"reason\":\"revoked\","
                "\"restart_requested\":true}\n");
}

TEST(HandoffJSONTest, EmptyFieldsAreLeftOutWhereTheFormSaysSo) {
  // A default record still writes its plain numbers and texts, as 0 and "". Only the fields marked
  // as left out in the struct disappear.
  EXPECT_EQ(EncodeHandoff(Handoff{}),
            "{\"schema_version\":0,\"handoff_id\":\"\",\"phase\":\"\",\"app_id\":0,"
            "\"package_id\":0,\"package_version\":\"\",\"game_name\":\"\",\"install_disk\":\"\","
            "\"install_folder_name\":\"\",\"manifest_id\":\"\",\"staging_root\":\"\","
            "\"game_dir\":\"\",\"cache_dir\":\"\",\"launch\":{\"entry\":\"\",\"args\":null}}\n");
  Handoff h;
  // The attempt is present although its texts are empty, so its object must appear with the
  // sequence alone.
  h.last_attempt = HandoffAttempt{1, "", ""};
  h.launch.args = std::vector<std::string>{};
  const std::string line = EncodeHandoff(h);
  EXPECT_NE(line.find("\"launch\":{\"entry\":\"\",\"args\":[]}"), std::string::npos) << line;
  EXPECT_NE(line.find("\"last_attempt\":{\"sequence\":1}"), std::string::npos) << line;
}

TEST(HandoffJSONTest, DecodeReadsAbsentAndNullAsEmptyAndIgnoresUnknownKeys) {
  // The app id is 2^64 - 1, the largest value the field can hold; a detour through a signed or
  // floating-point number would change it. The unknown key holds a nested object and list to show
  // that whole values are skipped, not just plain ones.
  Result<Handoff> h = DecodeHandoff(
      "{\"schema_version\":1,\"handoff_id\":null,\"phase\":\"accepted\",\"app_id\":"
      "18446744073709551615,"
      "\"future_key\":{\"x\":[1,2]},\"launch\":{\"entry\":\"e\"},\"last_attempt\":null}");
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->schema_version, 1);
  EXPECT_EQ(h->handoff_id, "");
  EXPECT_EQ(h->phase, "accepted");
  EXPECT_EQ(h->app_id, UINT64_MAX);
  EXPECT_EQ(h->launch.entry, "e");
  EXPECT_FALSE(h->launch.args.has_value());
  EXPECT_FALSE(h->last_attempt.has_value());
  EXPECT_FALSE(h->pre_downloaded);

  // Args absent or null are written back as null; an empty list stays one.
  EXPECT_NE(EncodeHandoff(*h).find("\"args\":null"), std::string::npos);
  Result<Handoff> empty_args = DecodeHandoff("{\"launch\":{\"args\":[]}}");
  ASSERT_TRUE(empty_args.has_value());
  EXPECT_NE(EncodeHandoff(*empty_args).find("\"args\":[]"), std::string::npos);

  // A bare null is a valid document and equals a default record, while the empty text in the next
  // test is a failure.
  Result<Handoff> null_doc = DecodeHandoff("null");
  ASSERT_TRUE(null_doc.has_value());
  EXPECT_EQ(*null_doc, Handoff{});

  // A full record survives the round trip.
  Handoff full = SampleHandoff(ID('b'), 9);
  // The empty error code is not written at all, and it compares equal afterwards only because an
  // absent key reads as empty.
  full.last_attempt = HandoffAttempt{2, "read_handoff", ""};
  full.restart_requested = true;
  Result<Handoff> back = DecodeHandoff(EncodeHandoff(full));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, full);
}

TEST(HandoffJSONTest, WrongTypesAndBrokenTextAreDecodeFailures) {
  // Covers numbers given as text, negative and fractional values for unsigned fields, wrong types
  // at the top level and inside nested objects, text after a complete object, and input that is
  // cut off or empty.
  for (const char* bad : {"{\"app_id\":\"42\"}", "{\"app_id\":-1}", "{\"app_id\":1.5}",
                          "{\"schema_version\":\"1\"}", "{\"pre_downloaded\":1}", "{\"launch\":[]}",
                          "{\"launch\":{\"args\":[1]}}", "{\"last_attempt\":{\"sequence\":-2}}",
                          "[1]", "{\"phase\":\"downloaded\"} x", "{", "", "{\"handoff_id\":7}"}) {
    Result<Handoff> h = DecodeHandoff(bad);
    ASSERT_FALSE(h.has_value()) << bad;
    // The sentinel matters to callers, who use it to tell a broken record from a file that could
    // not be read.
    EXPECT_TRUE(errors::Is(h.error(), ErrMalformedRecord)) << bad << ": " << h.error().message();
  }
}

// GoogleTest builds a new fixture object for each test, so each one works with its own TestHome.
class HandoffFileTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.MakeDirs(); }
  TestHome home_;
};

TEST_F(HandoffFileTest, DirectoriesLieUnderTheRoamingData) {
  const std::string roaming = core::version::RoamingAppDataDir();
  // Stops the test at once if the data root lies outside the test home, since the comparisons
  // below build on it.
  ASSERT_TRUE(roaming.starts_with(home_.Root() + "/")) << roaming;
  EXPECT_EQ(home_.HandoffDir(), roaming + "/mini-handoff");
  EXPECT_EQ(home_.ReceiptDir(), roaming + "/mini-handoff-receipts");
  EXPECT_EQ(*MiniHandoffFilename(ID('c')), roaming + "/mini-handoff/" + ID('c') + ".json");
}

TEST_F(HandoffFileTest, ReadFailuresKeepTheirCause) {
  // Nothing was written under this id, so the open itself fails. The message shows both layers,
  // the wrapper and then the system call, and the errno is still found through the wrapper.
  Result<Handoff> missing = ReadMiniHandoff(home_.HandoffPath(ID('1')));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("read mini handoff: open "))
      << missing.error().message();
  EXPECT_EQ(errors::ErrnoOf(missing.error()), ENOENT);
  EXPECT_FALSE(errors::Is(missing.error(), ErrMalformedRecord));

  WriteText(home_.HandoffPath(ID('2')), "{not json");
  Result<Handoff> broken = ReadMiniHandoff(home_.HandoffPath(ID('2')));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("decode mini handoff: "))
      << broken.error().message();
  EXPECT_TRUE(errors::Is(broken.error(), ErrMalformedRecord));

  // A directory in the place of the file is a read failure, not a decode one.
  std::filesystem::create_directories(home_.HandoffPath(ID('3')));
  // On POSIX systems a directory can be opened read-only and only the read then fails. For that
  // reason the check covers the outer prefix and not the call named after it.
  Result<Handoff> dir = ReadMiniHandoff(home_.HandoffPath(ID('3')));
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().message().starts_with("read mini handoff: ")) << dir.error().message();
  EXPECT_FALSE(errors::Is(dir.error(), ErrMalformedRecord));
}

TEST_F(HandoffFileTest, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
  const std::string path = home_.HandoffPath(ID('a'));
  WriteText(path, "old content");
  Handoff h = SampleHandoff(ID('a'), 42);
  // An Error is true when it holds a failure, so false means that the write succeeded.
  ASSERT_FALSE(WriteMiniHandoffAtomically(path, h));
  EXPECT_EQ(ReadText(path), EncodeHandoff(h));
  EXPECT_FALSE(Exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A rewrite keeps every field it does not change.
  Result<Handoff> back = ReadMiniHandoff(path);
  ASSERT_TRUE(back.has_value());
  // Follows the read, change and write-back cycle that clients use. The comparison with `h`,
  // changed in the same way, shows that no other field was lost or altered.
  back->phase = "rejected_conflict";
  ASSERT_FALSE(WriteMiniHandoffAtomically(path, *back));
  Result<Handoff> again = ReadMiniHandoff(path);
  ASSERT_TRUE(again.has_value());
  h.phase = "rejected_conflict";
  EXPECT_EQ(*again, h);
}

TEST_F(HandoffFileTest, FailedWritesLeaveTheOldFileAndNoTemporary) {
  // The parent directory does not exist, so the temporary file beside the target cannot be created
  // and the failure comes from the first step.
  const std::string missing_dir = home_.Root() + "/nowhere/x.json";
  Error err = WriteMiniHandoffAtomically(missing_dir, SampleHandoff(ID('a'), 1));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("create temporary mini handoff: open ")) << err.message();
  EXPECT_EQ(errors::ErrnoOf(err), ENOENT);

  // The target is a non-empty directory: the rename fails, the temporary goes.
  const std::string path = home_.HandoffPath(ID('d'));
  std::filesystem::create_directories(path + "/inside");
  // Here every step up to the rename succeeds, so this covers the cleanup of a temporary file that
  // was really written. The inner directory must survive to show that the target was left alone.
  err = WriteMiniHandoffAtomically(path, SampleHandoff(ID('d'), 1));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("publish mini handoff: rename ")) << err.message();
  EXPECT_FALSE(Exists(path + ".tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
}

class HandoffReceiptTest : public HandoffFileTest {
 protected:
  // A receipt of `id` that names a transferred hand-off.
  static std::string ReceiptJSON(const std::string& id, const Handoff& h,
                                 const std::string& install_dir, std::uint64_t app_id = 42) {
    // Removes the newline that EncodeHandoff adds, so that the receipt stays on one line.
    std::string line = EncodeHandoff(h);
    line.pop_back();
    // The id and directory are pasted in without escaping, so callers must pass texts free of
    // quotes and backslashes. Package id 7001 is the one SampleHandoff uses; the app id can be
    // varied to provoke a mismatch.
    return "{\"handoff_id\":\"" + id + "\",\"app_id\":" + std::to_string(app_id) +
           ",\"package_id\":7001,\"phase\":\"transferred\",\"install_dir\":\"" + install_dir +
           "\",\"handoff\":" + line + "}";
  }
  std::string ReceiptPath(const std::string& id) { return home_.ReceiptDir() + "/" + id + ".json"; }
};

TEST_F(HandoffReceiptTest, BadIdsAreRefusedBeforeAnythingIsRead) {
  const std::string upper(32, 'A');
  // Apart from its capital letters this receipt is complete and consistent. A refusal with
  // ErrInvalidHandoffID therefore shows that the id was judged before the file.
  WriteText(ReceiptPath(upper),
            ReceiptJSON(upper, SampleHandoff(upper, 42, "transferred"), "/Applications/Game A"));
  for (const std::string& id :
       {upper, std::string(31, 'a'), std::string(33, 'a'), std::string(30, 'a') + "\xc3\xa9"}) {
    Result<Handoff> got = ReadHandoffReceipt(id);
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidHandoffID)) << id;
    EXPECT_EQ(got.error().message(), "invalid handoff id");
  }
}

TEST_F(HandoffReceiptTest, ValidReceiptGivesItsHandoff) {
  const std::string id = ID('e');
  Handoff h = SampleHandoff(id, 42, "transferred");
  // Another letter case and a trailing separator are the same directory.
  WriteText(ReceiptPath(id), ReceiptJSON(id, h, "/applications/game a/"));
  // The result is the embedded hand-off with its own spelling of the directory, not the one from
  // the receipt.
  Result<Handoff> got = ReadHandoffReceipt(id);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, h);
}

TEST_F(HandoffReceiptTest, MismatchesAreRefused) {
  const std::string id = ID('f');
  // Has to run before the lambda below is used, because that writes a receipt under this same id.
  Result<Handoff> missing = ReadHandoffReceipt(id);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(errors::ErrnoOf(missing.error()), ENOENT);

  // A failed ASSERT inside the lambda leaves only the lambda, so the later cases still run. Each
  // case writes its receipt to the same path.
  auto expect_mismatch = [&](const std::string& text) {
    WriteText(ReceiptPath(id), text);
    Result<Handoff> got = ReadHandoffReceipt(id);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(errors::Is(got.error(), ErrReceiptMismatch)) << got.error().message();
    EXPECT_EQ(got.error().message(), "handoff receipt has no matching transfer identity");
  };
  // In turn these cases have the wrong phase in the hand-off, another install directory, app id 43
  // against 42, and another id in the hand-off.
  expect_mismatch(ReceiptJSON(id, SampleHandoff(id, 42, "accepted"), "/Applications/Game A"));
  expect_mismatch(ReceiptJSON(id, SampleHandoff(id, 42, "transferred"), "/Applications/Other"));
  expect_mismatch(ReceiptJSON(id, SampleHandoff(id, 43, "transferred"), "/Applications/Game A"));
  expect_mismatch(
      ReceiptJSON(id, SampleHandoff(ID('0'), 42, "transferred"), "/Applications/Game A"));
  // Both app ids are 0 and so equal; only the rule that they must be non-zero refuses this
  // receipt.
  expect_mismatch(ReceiptJSON(id, SampleHandoff(id, 0, "transferred"), "/Applications/Game A", 0));
  // The outer fields are all in order, but there is no embedded hand-off to compare or return.
  expect_mismatch("{\"handoff_id\":\"" + id +
                  "\",\"app_id\":42,\"package_id\":7001,\"phase\":\"transferred\"}");

  // A hand-off of the wrong type is a decode failure and must reach the caller as such, not as a
  // mismatch.
  WriteText(ReceiptPath(id), "{\"handoff\":5}");
  Result<Handoff> broken = ReadHandoffReceipt(id);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(errors::Is(broken.error(), ErrMalformedRecord));
}

// A PC part in the given state, not stored anywhere.
game_repo::PCGamePtr PCIn(m::Game_Status status, m::Composer_Action action,
                          m::Composer_Status install_status) {
  game_repo::GamePtr game = game_repo::NewGameFromProto(nullptr);
  // The predicates tested below do not look at the app id, so this value has no influence on their
  // results.
  game->SetAppID(42);
  game_repo::PCGamePtr pc = game->PC();
  pc->SetStatus(status);
  pc->Composer()->SetAction(action);
  pc->Composer()->SetStatus(install_status);
  return pc;
}

// The predicates require game status, action and install status together. After the combinations
// that pass, each refused case changes just one of the three.
TEST(HandoffPredicateTest, PendingFinalizationAndPreDownload) {
  for (auto s : {m::Composer_Status_PREPARING, m::Composer_Status_DOING, m::Composer_Status_PAUSED,
                 m::Composer_Status_FAILED}) {
    EXPECT_TRUE(MiniHandoffFinalizationPending(
        *PCIn(m::Game_Status_COMPOSING, m::Composer_Action_INSTALL, s)));
  }
  EXPECT_FALSE(MiniHandoffFinalizationPending(
      *PCIn(m::Game_Status_COMPOSING, m::Composer_Action_INSTALL, m::Composer_Status_COMPLETED)));
  EXPECT_FALSE(MiniHandoffFinalizationPending(
      *PCIn(m::Game_Status_COMPOSING, m::Composer_Action_UPDATE, m::Composer_Status_DOING)));
  EXPECT_FALSE(MiniHandoffFinalizationPending(
      *PCIn(m::Game_Status_READY_TO_PLAY, m::Composer_Action_INSTALL, m::Composer_Status_DOING)));

  EXPECT_TRUE(MiniPreDownloadedPC(*PCIn(m::Game_Status_COMPOSING, m::Composer_Action_PRE_DOWNLOAD,
                                        m::Composer_Status_COMPLETED)));
  EXPECT_FALSE(MiniPreDownloadedPC(
      *PCIn(m::Game_Status_COMPOSING, m::Composer_Action_PRE_DOWNLOAD, m::Composer_Status_DOING)));
  EXPECT_FALSE(
      MiniPreDownloadedPC(*PCIn(m::Game_Status_READY_TO_PLAY, m::Composer_Action_PRE_DOWNLOAD,
                                m::Composer_Status_COMPLETED)));
}

TEST(HandoffPredicateTest, GameMatchesComparesEveryField) {
  const Handoff h = SampleHandoff(ID('a'), 42);
  // Builds a new matching record on each call, so a change made for one case cannot leak into the
  // next.
  auto matching = [&] {
    game_repo::PCGamePtr pc =
        PCIn(m::Game_Status_COMPOSING, m::Composer_Action_INSTALL, m::Composer_Status_DOING);
    SetFromHandoff(*pc, h);  // its launch arguments: "-windowed"
    return pc;
  };
  // Proves the starting point; without it the refusals below could have some other cause.
  EXPECT_TRUE(MiniHandoffGameMatches(*matching(), h));

  game_repo::PCGamePtr pc = matching();
  pc->SetVersion("1.2.4");
  EXPECT_FALSE(MiniHandoffGameMatches(*pc, h));
  pc = matching();
  pc->SetName("game a");
  EXPECT_FALSE(MiniHandoffGameMatches(*pc, h));
  pc = matching();
  pc->SetLaunch(nullptr);
  EXPECT_FALSE(MiniHandoffGameMatches(*pc, h));
  pc = matching();
  // The entry is right but the argument list is empty, while the hand-off expects one argument, so
  // the counts 0 and 1 already differ.
  game_repo::LaunchRecord other;
  other.set_entry(h.launch.entry);
  pc->SetLaunch(&other);  // no arguments
  EXPECT_FALSE(MiniHandoffGameMatches(*pc, h));
  // Uses the same record as the case above. With the hand-off's list removed, both sides have no
  // arguments and the record matches.
  Handoff no_args = h;
  no_args.launch.args.reset();
  EXPECT_TRUE(MiniHandoffGameMatches(*pc, no_args));
}

}  // namespace
}  // namespace lumora::gamemgr::minihandoff
