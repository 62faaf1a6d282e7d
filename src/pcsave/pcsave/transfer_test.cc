/*
 * Runs whole uploads and downloads against a test platform server and a test object storage, then
 * checks the smaller transfer functions directly. An upload test writes files under "save" in a
 * temporary tree, describes them with `Record`, sets any faults on the storage, calls `Upload`,
 * and judges the result by the returned times or error and by the servers' request counts. A null
 * `Error` means success, so EXPECT_FALSE on one expects the call to work. The trusted roots, the
 * transfer clock and the global logger are shared by the whole process, so a test that changes one
 * must put it back.
 */
#include "pcsave/pcsave/transfer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock/clock.h"
#include "core/digest/digest.h"
#include "core/logging/logging.h"
#include "core/logging_sinks/dir_writer.h"
#include "core/scopex/scope_exit.h"
#include "pcsave/pcsave/log.h"
#include "pcsave/pcsave/remote.h"
#include "pcsave/pcsave/test_tree.h"
#include "server_api/server_api/test_support.h"
#include "testing/cos_stand_in/cos_stand_in.h"

namespace lumora::pcsave {
namespace {

using namespace std::chrono_literals;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::RecordedRequest;

// Both ids also appear as literals in the store path "userdata/42/7" and the upload directory
// "saves/42/7/"; change them together.
constexpr std::uint64_t kUser = 42;
constexpr std::uint64_t kApp = 7;

// The logging test searches record messages for the word "secret", which the id and key contain.
// The token does not, so it is found only by the searches for its full value.
const cos_stand_in::Credentials kCredsA{"AKID-first-secret-id", "first-secret-key",
                                        "first-session-token"};
const cos_stand_in::Credentials kCredsB{"AKID-second-secret-id", "second-secret-key",
                                        "second-session-token"};

// Hash and size come from `content`, not from the disk, so a test can describe a file that differs
// from what the tree holds.
FileRecord Record(const std::string& path, const std::string& content) {
  return FileRecord{path, core::digest::Sha256Hex(content),
                    static_cast<std::uint32_t>(content.size()), 100, 0};
}

class TransferTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests may use `cos_` and `store_`
  // without checking them.
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    ASSERT_TRUE(cos_);
    testing::SetObjectStorageRootsForTesting(cos_->CACertPEM());
    // Both credentials are valid from the start; the refresh test only has to expire the first.
    cos_->Accept(kCredsA);
    cos_->Accept(kCredsB);
    auto store = Store::New(tree_.path("userdata/42/7"));
    ASSERT_TRUE(store);
    store_ = std::make_unique<Store>(*store);
    ServeUploadCfg({kCredsA});
  }
  // The roots outlive the fixture, so they are reset before the next test starts its own storage.
  void TearDown() override { testing::SetObjectStorageRootsForTesting(""); }

  // The trailing "/" of upload_dir matters: tests expect the key "saves/42/7/<hash>" with a single
  // slash before the hash.
  std::string CfgAnswer(const cos_stand_in::Credentials& c) {
    nlohmann::json d = {{"app_id", kApp},
                        {"user_id", kUser},
                        {"endpoint", cos_->Endpoint()},
                        {"region", "ap-shanghai"},
                        {"bucket", "lum-1250000"},
                        {"ak", c.ak},
                        {"sk", c.sk},
                        {"token", c.token},
                        {"upload_dir", "saves/42/7/"}};
    return Envelope(d.dump());
  }
  // Answers are served in the order given. The refresh test calls this again after `SetUp` with A,
  // then B, so its first request gets A and its refresh gets B.
  void ServeUploadCfg(const std::vector<cos_stand_in::Credentials>& seq) {
    std::vector<Answer> answers;
    for (const auto& c : seq) answers.push_back({200, CfgAnswer(c)});
    platform_.server().ReplySequence("GET", "/pc-save/v1/get-upload-cfg", answers);
  }
  std::size_t CfgRequests() {
    return platform_.server().RequestsTo("/pc-save/v1/get-upload-cfg").size();
  }
  Result<std::map<std::string, std::int64_t>> Upload(const Manifest& records,
                                                     const Context& ctx = Context()) {
    return UploadSnapshots(ctx, *remote_, *store_, kApp, tree_.path("save"), records);
  }

  server_api::test::StandInPlatform platform_;
  server_api::test::TwoAccounts accounts_;
  std::unique_ptr<cos_stand_in::CosStandIn> cos_ = cos_stand_in::CosStandIn::Start();
  test::TempTree tree_;
  std::unique_ptr<Store> store_;
  // Declared last, so it is made once the platform and accounts exist and is destroyed before
  // them.
  std::shared_ptr<Remote> remote_ = NewRemote(kUser);
};

// Null when the error holds no `TransferFailure`.
const TransferFailure* FailureOf(const Error& err) { return errors::As<TransferFailure>(err); }

// Three records hold two distinct contents, so two times, two PUTs and two hashes are expected,
// while a single credentials request serves both PUTs.
TEST_F(TransferTest, EqualContentsMakeOneSnapshotOnePutAndOneTime) {
  tree_.Write("save/a.sav", "same bytes");
  tree_.Write("save/sub/b.sav", "same bytes");
  tree_.Write("save/c.sav", "other");
  const auto before = std::chrono::system_clock::now();
  auto times = Upload(
      {Record("a.sav", "same bytes"), Record("sub/b.sav", "same bytes"), Record("c.sav", "other")});
  ASSERT_TRUE(times) << times.error().message();
  EXPECT_EQ(times->size(), 2u);
  EXPECT_EQ(cos_->Puts(), 2);
  EXPECT_EQ(cos_->BadSignatures(), 0);
  const std::string hash = core::digest::Sha256Hex("same bytes");
  EXPECT_EQ(cos_->Object("saves/42/7/" + hash), "same bytes");
  // Upload times are whole seconds, so the start is cut down as well: a start at 10.2 s and a PUT
  // at 10.7 s compare as 10 >= 10, where 10 >= 10.2 would fail.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch());
  EXPECT_GE((*times)[hash], secs.count());
  EXPECT_EQ(test::ReadFile(store_->FilePath(hash).value()), "same bytes");
  EXPECT_EQ(CfgRequests(), 1u);
}

TEST_F(TransferTest, EmptyListAsksForNoCredentials) {
  auto times = Upload({});
  ASSERT_TRUE(times);
  EXPECT_TRUE(times->empty());
  EXPECT_EQ(CfgRequests(), 0u);
}

// Both records carry the hash of "x", but `b` claims 2 bytes instead of 1. Neither file is written
// to the tree, so getting ErrInvalidMetadata instead of an open failure shows that the conflict is
// found before a file is read.
TEST_F(TransferTest, OneHashTwoSizesFailsBeforeAnyFile) {
  auto a = Record("a.sav", "x");
  auto b = a;
  b.Path = "b.sav";
  b.Size = 2;
  auto times = Upload({a, b});
  ASSERT_FALSE(times);
  EXPECT_TRUE(errors::Is(times.error(), ErrInvalidMetadata));
  ASSERT_TRUE(FailureOf(times.error()));
  EXPECT_EQ(FailureOf(times.error())->kind(), kTransferPrepare);
  EXPECT_FALSE(std::filesystem::exists(store_->dir()));

  // The same conflict in a download list carries the download kind and must surface before the
  // first GET.
  auto dl =
      DownloadSnapshots(Context(), *remote_, *store_, kApp,
                        {{a, {cos_->PresignedURL("k"), 0}}, {b, {cos_->PresignedURL("k"), 0}}});
  ASSERT_TRUE(FailureOf(dl));
  EXPECT_EQ(FailureOf(dl)->kind(), kTransferDownload);
  EXPECT_EQ(cos_->Gets(), 0);
}

// The grown file has 20 bytes against 7 recorded. The copy stops at 8, one past the recorded size,
// which is enough to expose the growth without reading the rest.
TEST_F(TransferTest, FileEditedAfterTheScanFailsInPrepare) {
  tree_.Write("save/b.sav", "grown since the scan");
  auto grown = Upload({Record("b.sav", "scanned")});
  ASSERT_FALSE(grown);
  EXPECT_TRUE(errors::Is(grown.error(), ErrInvalidRecord));
  EXPECT_EQ(FailureOf(grown.error())->kind(), kTransferPrepare);

  // With equal sizes only the hash can tell the contents apart.
  tree_.Write("save/a.sav", "SCANNED");  // same size, other bytes
  auto times = Upload({Record("a.sav", "scanned")});
  ASSERT_FALSE(times);
  ASSERT_TRUE(FailureOf(times.error()));
  EXPECT_EQ(FailureOf(times.error())->kind(), kTransferPrepare);
  EXPECT_TRUE(errors::Is(times.error(), ErrInvalidRecord));
  EXPECT_NE(times.error().message().find("snapshot hash or size mismatch"), std::string::npos);
  // The count covers both uploads: neither edited file may reach the storage.
  EXPECT_EQ(cos_->Puts(), 0);
}

// Three attempts have two pauses between them, 100 ms + 200 ms. A further pause after the last
// attempt would bring the clock to 600 ms and fail the test.
TEST_F(TransferTest, UnavailableEveryTimeGivesThreePutsWithGrowingPauses) {
  // The pauses on a clock that moves by exactly what is slept.
  core::clock::ManualClock clock(/*advance_on_sleep=*/true);
  internal::SetTransferClockForTesting(&clock);
  // Runs on early exit from a failed ASSERT too; otherwise the process would keep a pointer to the
  // destroyed local clock.
  core::scopex::ScopeExit restore{[] { internal::SetTransferClockForTesting(nullptr); }};
  const auto begin = clock.Now();
  tree_.Write("save/a.sav", "abc");
  cos_->FailPuts({-1, 503, "ServiceUnavailable", "busy"});
  auto times = Upload({Record("a.sav", "abc")});
  EXPECT_EQ(clock.Now() - begin, 100ms + 200ms);
  ASSERT_FALSE(times);
  EXPECT_EQ(FailureOf(times.error())->kind(), kTransferUpload);
  const TransferError* te = errors::As<TransferError>(times.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->status(), 503);
  EXPECT_EQ(cos_->Puts(), 3);
}

// `Puts` keeps counting across both uploads, so 1 and then 2 mean one attempt each. Status 307 in
// the error shows that the redirect was taken as the answer and not followed.
TEST_F(TransferTest, NotFoundAndRedirectFailAtOnce) {
  tree_.Write("save/a.sav", "abc");
  cos_->FailPuts({-1, 404, "NoSuchBucket", "no bucket"});
  auto times = Upload({Record("a.sav", "abc")});
  ASSERT_FALSE(times);
  EXPECT_EQ(cos_->Puts(), 1);
  cos_->FailPuts({-1, 307, "Redirect", "elsewhere"});
  times = Upload({Record("a.sav", "abc")});
  ASSERT_FALSE(times);
  EXPECT_EQ(cos_->Puts(), 2);
  EXPECT_EQ(errors::As<TransferError>(times.error())->status(), 307);
}

// The hold keeps the two PUTs overlapping, so both workers can fail with the first credentials.
// The second to ask must take over the refresh already made; one refresh per worker would give
// three requests instead of two.
TEST_F(TransferTest, ExpiredCredentialsAreRefreshedOnceForAllWorkers) {
  cos_->Expire(kCredsA.ak);
  ServeUploadCfg({kCredsA, kCredsB});
  cos_->SetHold(50ms);
  tree_.Write("save/a.sav", "one");
  tree_.Write("save/b.sav", "two");
  auto times = Upload({Record("a.sav", "one"), Record("b.sav", "two")});
  ASSERT_TRUE(times) << times.error().message();
  EXPECT_EQ(times->size(), 2u);
  EXPECT_EQ(CfgRequests(), 2u);  // the first and one refresh
  EXPECT_EQ(cos_->Keys().size(), 2u);
}

TEST_F(TransferTest, NeverMoreThanFourAtOnceAndSecretsStayOutOfLogsAndFiles) {
  logging::Global().SetLevel(logging::Level::kDebug);
  // The ring of recent records is shared by the process, so records of earlier tests are filtered
  // out by time.
  const auto since = std::chrono::system_clock::now();
  // Holding each request makes transfers overlap, without which the lower bound of 2 in flight
  // could fail.
  cos_->SetHold(30ms);
  Manifest records;
  for (int i = 0; i < 20; ++i) {
    std::string content = "file number " + std::to_string(i);
    tree_.Write("save/f" + std::to_string(i) + ".sav", content);
    records.push_back(Record("f" + std::to_string(i) + ".sav", content));
  }
  // Two failed PUTs bring the failure lines into the log that is searched below. Even if both hit
  // the same object, its third attempt succeeds, so all 20 uploads still finish.
  cos_->FailPuts({2, 500, "InternalError", "once"});
  const std::string main_log = tree_.path("logs/main.log");
  auto writer = core::logging_sinks::NewDirWriter(main_log);
  const auto saved = logging::Global().Output();
  logging::Global().SetOutput(writer);
  // The run's own logger at DEBUG, as a sync run hands one down: the package
  // logger keeps the level it was made with, which an earlier test of this
  // process may have set to ERROR.
  const logging::Logger run = PackageLogger().Clone();
  run.SetLevel(logging::Level::kDebug);
  auto times = Upload(records, WithLogger(Context(), run));
  // Output and level are put back before the next ASSERT, since a failed one leaves the test at
  // once and would pass the changed logger on to later tests.
  logging::Global().SetOutput(saved);
  logging::Global().SetLevel(logging::Level::kError);
  ASSERT_FALSE(writer->Flush());
  const std::string log_text = test::ReadFile(main_log);
  // Proves that the log was really written; the searches for secrets would also pass on an empty
  // file.
  EXPECT_NE(log_text.find("upload attempt failed"), std::string::npos);
  // The upload configuration's exchange is logged with its bodies redacted
  // (the ring holds every record, whatever the level of its logger).
  int cfg_exchanges = 0;
  for (const logging::Log& r : logging::RecentRecords()) {
    if (r.time < since || server_api::test::TextField(r, "path") != "/pc-save/v1/get-upload-cfg") {
      continue;
    }
    ++cfg_exchanges;
    EXPECT_EQ(server_api::test::TextField(r, "response_body"), "<redacted>");
    EXPECT_EQ(server_api::test::TextField(r, "request_body"), "<redacted>");
  }
  EXPECT_GE(cfg_exchanges, 1);
  for (const std::string& s : {kCredsA.ak, kCredsA.sk, kCredsA.token}) {
    EXPECT_EQ(log_text.find(s), std::string::npos) << s;
  }
  ASSERT_TRUE(times) << times.error().message();
  EXPECT_EQ(times->size(), 20u);
  EXPECT_LE(cos_->MaxInFlight(), 4);
  EXPECT_GE(cos_->MaxInFlight(), 2);

  for (const logging::Log& r : logging::RecentRecords()) {
    if (r.time < since) continue;
    EXPECT_EQ(r.message.find("secret"), std::string::npos);
    for (const auto& [key, value] : r.fields) {
      const std::string text = server_api::test::TextField(r, key);
      for (const std::string& s : {kCredsA.ak, kCredsA.sk, kCredsA.token}) {
        EXPECT_EQ(text.find(s), std::string::npos) << key;
      }
    }
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree_.path("userdata"))) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = test::ReadFile(entry.path().string());
    for (const std::string& s : {kCredsA.ak, kCredsA.sk, kCredsA.token}) {
      EXPECT_EQ(bytes.find(s), std::string::npos) << entry.path();
    }
  }
}

// Sizes 1000 to 1005 and letters 'a' to 'f' give six distinct contents, more than may run at once,
// so the limit of four is put to use.
TEST_F(TransferTest, DownloadsAreVerifiedSnapshots) {
  std::vector<Download> downloads;
  for (int i = 0; i < 6; ++i) {
    std::string content(1000 + i, static_cast<char>('a' + i));
    FileRecord r = Record("d" + std::to_string(i) + ".sav", content);
    cos_->PutObject("obj" + std::to_string(i), content);
    downloads.push_back({r, {cos_->PresignedURL("obj" + std::to_string(i)), 0}});
  }
  cos_->SetHold(20ms);
  ASSERT_FALSE(DownloadSnapshots(Context(), *remote_, *store_, kApp, downloads));
  EXPECT_LE(cos_->MaxInFlight(), 4);
  for (const Download& d : downloads) {
    const std::string path = store_->FilePath(d.Record.Hash).value();
    EXPECT_FALSE(VerifySnapshot(Context(), path, d.Record));
  }
}

TEST_F(TransferTest, EmptyDownloadListMakesNoRequest) {
  EXPECT_FALSE(DownloadSnapshots(Context(), *remote_, *store_, kApp, {}));
  EXPECT_EQ(cos_->Gets(), 0);
}

// The record says 6 bytes and the object has 15. At most 7 are taken, enough to fail verification.
// A wrong body is not a passing failure, hence a single GET, and no snapshot may stay under the
// hash.
TEST_F(TransferTest, LongerBodyFailsVerificationWithoutRetry) {
  cos_->PutObject("k", "abcdef-and-more");
  Download d{Record("a.sav", "abcdef"), {cos_->PresignedURL("k"), 0}};
  Error err = DownloadSnapshots(Context(), *remote_, *store_, kApp, {d});
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrInvalidRecord)) << err.message();
  EXPECT_EQ(FailureOf(err)->kind(), kTransferDownload);
  EXPECT_EQ(cos_->Gets(), 1);
  EXPECT_FALSE(std::filesystem::exists(store_->FilePath(d.Record.Hash).value()));
}

TEST_F(TransferTest, PastExpiryRefreshesTheLinkFirst) {
  cos_->PutObject("k", "fresh");
  FileRecord r = Record("a.sav", "fresh");
  nlohmann::json md = {{"app_id", kApp},
                       {"user_id", kUser},
                       {"cfg", {{"root", 0}, {"pattern", "*.sav"}}},
                       {"revision", 1},
                       {"metadata",
                        {{{"path", "a.sav"},
                          {"hash", r.Hash},
                          {"size", r.Size},
                          {"url", cos_->PresignedURL("k")},
                          {"url_expiry_time", 0}}}}};
  platform_.server().Reply("GET", "/pc-save/v1/get-metadata", {200, Envelope(md.dump())});
  // Expiry 1 is one second into 1970, long past, so the link must be replaced before use. The
  // stale address does not lead to the storage, so the one GET counted there came through the
  // refreshed link.
  Download d{r, {"https://127.0.0.1:1/stale", 1}};
  ASSERT_FALSE(DownloadSnapshots(Context(), *remote_, *store_, kApp, {d}));
  EXPECT_EQ(platform_.server().RequestsTo("/pc-save/v1/get-metadata").size(), 1u);
  EXPECT_EQ(cos_->Gets(), 1);
}

TEST_F(TransferTest, ExpiredLinkRefreshedOnceForTwoWorkers) {
  cos_->PutObject("k1", "one");
  cos_->PutObject("k2", "two");
  FileRecord r1 = Record("a.sav", "one"), r2 = Record("b.sav", "two");
  nlohmann::json md = {{"app_id", kApp},
                       {"user_id", kUser},
                       {"cfg", {{"root", 0}, {"pattern", "*.sav"}}},
                       {"metadata",
                        {{{"path", "a.sav"},
                          {"hash", r1.Hash},
                          {"size", r1.Size},
                          {"url", cos_->PresignedURL("k1")}},
                         {{"path", "b.sav"},
                          {"hash", r2.Hash},
                          {"size", r2.Size},
                          {"url", cos_->PresignedURL("k2")}}}}};
  platform_.server().Reply("GET", "/pc-save/v1/get-metadata", {200, Envelope(md.dump())});
  // One failure for each worker's first GET. Status 403 alone would be final; the word "expired"
  // in the message is what calls for a new link.
  cos_->FailGets({2, 403, "AccessDenied", "Request has expired"});
  cos_->SetHold(50ms);
  // Expiry 0 triggers no refresh beforehand, so the workers learn of the expiry from the answers
  // and must share one metadata request.
  Error err =
      DownloadSnapshots(Context(), *remote_, *store_, kApp,
                        {{r1, {cos_->PresignedURL("k1"), 0}}, {r2, {cos_->PresignedURL("k2"), 0}}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(platform_.server().RequestsTo("/pc-save/v1/get-metadata").size(), 1u);
}

TEST_F(TransferTest, CancelledContextWins) {
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  tree_.Write("save/a.sav", "abc");
  auto times = Upload({Record("a.sav", "abc")}, ctx);
  ASSERT_FALSE(times);
  EXPECT_TRUE(errors::Is(times.error(), context::ErrCanceled));
  // Even an empty list, which otherwise succeeds without a request, reports the cancellation.
  EXPECT_TRUE(
      errors::Is(DownloadSnapshots(ctx, *remote_, *store_, kApp, {}), context::ErrCanceled));
}

// Expiry is recognised by code, or by the word "expired" in any letter case under status 403; the
// same code and word under 401 do not count.
TEST(TransferClassification, Table) {
  auto te = [](const Error& e) { return errors::As<TransferError>(e); };
  EXPECT_TRUE(te(ObjectHTTPError(400, "ExpiredToken", ""))->expired());
  EXPECT_TRUE(te(ObjectHTTPError(400, "RequestExpired", ""))->retry());
  EXPECT_TRUE(te(ObjectHTTPError(403, "AccessDenied", "The request has EXPIRED"))->expired());
  EXPECT_FALSE(te(ObjectHTTPError(401, "AccessDenied", "expired"))->expired());
  for (int s : {408, 429, 500, 502, 503, 504}) {
    EXPECT_TRUE(te(ObjectHTTPError(s, "", ""))->retry()) << s;
    EXPECT_FALSE(te(ObjectHTTPError(s, "", ""))->expired()) << s;
  }
  // 400 and 403 are final without an expiry code or message, and 501 is left out of the 5xx
  // statuses worth another attempt.
  for (int s : {301, 307, 400, 403, 404, 501})
    EXPECT_FALSE(te(ObjectHTTPError(s, "", ""))->retry());
  EXPECT_EQ(ObjectHTTPError(503, "", "").message(), "cloud save object transfer failed (HTTP 503)");
  EXPECT_FALSE(RetryableObjectNetwork(errors::New("x")));
}

// An outer step may annotate an error that an inner step has already marked. The same error must
// come back, so the kind still names the step that failed first.
TEST(TransferClassification, AnnotateKeepsTheFirstKind) {
  EXPECT_FALSE(AnnotateTransfer(kTransferUpload, nullptr));
  Error once = AnnotateTransfer(kTransferUploadConfig, ErrInvalidMetadata);
  EXPECT_EQ(AnnotateTransfer(kTransferUpload, once), once);
  EXPECT_EQ(once.message(), "upload_config: invalid cloud save metadata");
  EXPECT_TRUE(errors::Is(once, ErrInvalidMetadata));
}

// The nested Code "no" must not replace "NoSuchKey": only direct children of the root count.
TEST(ErrorDocument, CodeAndMessageOfTheRoot) {
  auto [code, message] = ParseErrorDocument(
      "<?xml version='1.0'?><Error><Code>NoSuchKey</Code><Message>gone</Message>"
      "<Inner><Code>no</Code></Inner></Error>");
  EXPECT_EQ(code, "NoSuchKey");
  EXPECT_EQ(message, "gone");
  EXPECT_EQ(ParseErrorDocument("not xml <").first, "");
}

// Indexes 0 to 2 wait while 3 fails. They then return the cancellation error, which must not
// displace "boom". The bound of 8 leaves each of the four tasks room for one more index begun
// before it notices, far below 50.
TEST(ParallelTransfersTest, FirstFailureCancelsTheRest) {
  std::atomic<int> ran{0};
  Error boom = errors::New("boom");
  Error err = ParallelTransfers(Context(), 50, [&](const Context& ctx, std::size_t i) -> Error {
    ++ran;
    if (i == 3) return boom;
    ctx.WaitFor(5s);  // ends with the group
    return ctx.Err();
  });
  EXPECT_EQ(err, boom);
  EXPECT_LE(ran.load(), 8);
}

TEST(TransferBackoffTest, PausesGrowByATenthOfASecondAndEndWithTheContext) {
  core::clock::ManualClock clock(/*advance_on_sleep=*/true);
  internal::SetTransferClockForTesting(&clock);
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  EXPECT_TRUE(errors::Is(TransferBackoff(ctx, 1), context::ErrCanceled));
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto start = clock.Now();
    EXPECT_FALSE(TransferBackoff(Context(), attempt));
    EXPECT_EQ(clock.Now() - start, 100ms * (attempt + 1));
  }
  // Reached because the checks above are EXPECTs, which do not leave the test; an ASSERT added
  // before this line could skip the reset.
  internal::SetTransferClockForTesting(nullptr);
}

}  // namespace
}  // namespace lumora::pcsave
