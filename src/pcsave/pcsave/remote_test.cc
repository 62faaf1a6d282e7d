/*
 * Drives a real remote over HTTP against a local server with prepared answers, then tests the
 * address and key helpers directly. A fixture test typically sets a reply for a method and path,
 * makes the call, and checks the result or the requests the server recorded. The JSON builders
 * produce answers that pass every check by default, so a test can spoil one property and know
 * which rule refused it. A reply stays in force until it is replaced, which lets one reply serve
 * several calls.
 */
#include "pcsave/pcsave/remote.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logging/logging.h"
#include "pcsave/pcsave/test_tree.h"
#include "server_api/server_api/test_support.h"

namespace lumora::pcsave {
namespace {

using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::ErrorEnvelope;
using server_stand_in::RecordedRequest;

constexpr std::uint64_t kRemoteUser = 42;  // alice, the active account
constexpr std::uint64_t kRemoteApp = 7;
// Hashes of valid form: 64 lowercase hex digits, the length of a SHA-256 digest.
const std::string kRemoteHashA(64, 'a');
const std::string kRemoteHashB(64, 'b');

// Wraps a metadata record in a success envelope. The configuration is valid with root 0, and the
// revision and time are fixed values that the reading tests compare against. Callers vary the ids,
// the files or the root.
std::string MetadataAnswer(std::uint64_t user, std::uint64_t app, nlohmann::json files,
                           std::uint32_t root = 0) {
  nlohmann::json data = {{"app_id", app},
                         {"user_id", user},
                         {"cfg",
                          {{"root", root},
                           {"sub_dir", "Saves"},
                           {"pattern", "*.sav"},
                           {"recursive", true},
                           {"file_cnt_limit", 10},
                           {"file_size_limit", 1000},
                           {"total_size_limit", 10000}}},
                         {"revision", 5},
                         {"updated_at", 1700000000},
                         {"metadata", std::move(files)}};
  return Envelope(data.dump());
}

// The times 100, 200 and 300 differ so that a mix-up of modified, uploaded and expiry time shows
// in a comparison.
nlohmann::json File(std::string path, const std::string& hash, std::uint32_t size,
                    std::string url = "https://objects.example/x?sig=1") {
  return {{"path", std::move(path)}, {"hash", hash},       {"size", size},
          {"modified_at", 100},      {"uploaded_at", 200}, {"url", std::move(url)},
          {"url_expiry_time", 300}};
}

// A configuration that passes all address rules: the endpoint is the service host of the same
// region that the region field names. The logging test searches for parts of the ak, sk and token
// texts, so a change to them must be made there as well, or that search would find nothing
// whatever was logged.
nlohmann::json UploadCfgData(std::uint64_t user, std::string upload_dir = "saves/42/7/",
                             std::string endpoint = "https://cos.ap-shanghai.myqcloud.com") {
  return {{"app_id", kRemoteApp},           {"user_id", user},
          {"endpoint", endpoint},           {"region", "ap-shanghai"},
          {"bucket", "lum-1250000"},        {"ak", "AKID-stand-in-secret-id"},
          {"sk", "SK-stand-in-secret-key"}, {"token", "TOKEN-stand-in-session"},
          {"upload_dir", upload_dir}};
}

// GoogleTest builds a new fixture for each test. Members are built in the order written, so the
// platform and the accounts are in place before the remote is made.
class RemoteTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a server.
  void SetUp() override { ASSERT_TRUE(platform_.ok()); }
  server_stand_in::ServerStandIn& server() { return platform_.server(); }

  server_api::test::StandInPlatform platform_;
  server_api::test::TwoAccounts accounts_;
  std::shared_ptr<Remote> remote_ = NewRemote(kRemoteUser);
};

// Three files with two distinct hashes must give three records but only two links, because links
// are keyed by content and not by path.
TEST_F(RemoteTest, MetadataIsReadIntoRecordsLinksAndConfiguration) {
  server().Reply(
      "GET", "/pc-save/v1/get-metadata",
      {200, MetadataAnswer(kRemoteUser, kRemoteApp,
                           {File("a.sav", kRemoteHashA, 3),
                            File("b/a.sav", kRemoteHashA, 3, "https://objects.example/y"),
                            File("c.sav", kRemoteHashB, 4)})});
  auto md = remote_->GetMetadata(Context(), kRemoteApp);
  ASSERT_TRUE(md) << md.error().message();
  ASSERT_EQ(md->Metadata.size(), 3u);
  // The second entry is compared whole, which also shows that the server's order is kept and that
  // 100 and 200 land in the right fields.
  EXPECT_EQ(md->Metadata[1], (FileRecord{"b/a.sav", kRemoteHashA, 3, 100, 200}));
  ASSERT_EQ(md->DownloadURLs.size(), 2u);
  // The later entry of a repeated hash wins.
  EXPECT_EQ(md->DownloadURLs[kRemoteHashA], (DownloadURL{"https://objects.example/y", 300}));
  EXPECT_EQ(md->Cfg, (Cfg{0, "Saves", "*.sav", true, 10, 1000, 10000}));
  EXPECT_EQ(md->Revision, 5u);
  EXPECT_EQ(md->UpdatedAt, 1700000000);
  std::vector<RecordedRequest> got = server().Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Query()["app_id"], std::vector<std::string>{"7"});
}

// An empty list is a valid state and not an error. The revision must still arrive, since a later
// commit has to name the revision it expects.
TEST_F(RemoteTest, EmptyMetadataGivesEmptyListsAndTheRevision) {
  server().Reply("GET", "/pc-save/v1/get-metadata",
                 {200, MetadataAnswer(kRemoteUser, kRemoteApp, nlohmann::json::array())});
  auto md = remote_->GetMetadata(Context(), kRemoteApp);
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_TRUE(md->Metadata.empty());
  EXPECT_TRUE(md->DownloadURLs.empty());
  EXPECT_EQ(md->Revision, 5u);
}

// Each body departs from a usable answer in one respect, and all must end in the same sentinel,
// whichever check refuses them.
TEST_F(RemoteTest, UnusableMetadataAnswersAreInvalid) {
  struct Case {
    const char* name;
    std::string body;
  };
  // Some cases are built to reach one particular check. The entries with one hash and two sizes
  // have different paths, so the duplicate path rule cannot refuse them first. "a.sav" and "A.SAV"
  // have different hashes and differ only in letter case, which shows that paths are compared
  // without regard to case. The body without cfg carries the right ids, so only the missing
  // configuration can be the reason.
  const std::vector<Case> cases = {
      {"other user", MetadataAnswer(43, kRemoteApp, {File("a.sav", kRemoteHashA, 3)})},
      {"other app", MetadataAnswer(kRemoteUser, 8, {File("a.sav", kRemoteHashA, 3)})},
      {"plain http", MetadataAnswer(kRemoteUser, kRemoteApp,
                                    {File("a.sav", kRemoteHashA, 3, "http://o.example/x")})},
      {"empty url", MetadataAnswer(kRemoteUser, kRemoteApp, {File("a.sav", kRemoteHashA, 3, "")})},
      {"no host",
       MetadataAnswer(kRemoteUser, kRemoteApp, {File("a.sav", kRemoteHashA, 3, "https:///x")})},
      {"user info", MetadataAnswer(kRemoteUser, kRemoteApp,
                                   {File("a.sav", kRemoteHashA, 3, "https://u:p@o.example/x")})},
      {"fragment", MetadataAnswer(kRemoteUser, kRemoteApp,
                                  {File("a.sav", kRemoteHashA, 3, "https://o.example/x#f")})},
      {"line break", MetadataAnswer(kRemoteUser, kRemoteApp,
                                    {File("a.sav", kRemoteHashA, 3, "https://o.example/x\n")})},
      {"one hash two sizes",
       MetadataAnswer(kRemoteUser, kRemoteApp,
                      {File("a.sav", kRemoteHashA, 3), File("b.sav", kRemoteHashA, 4)})},
      {"bad path", MetadataAnswer(kRemoteUser, kRemoteApp, {File("../a.sav", kRemoteHashA, 3)})},
      {"bad hash", MetadataAnswer(kRemoteUser, kRemoteApp, {File("a.sav", "ABC", 3)})},
      {"duplicate path",
       MetadataAnswer(kRemoteUser, kRemoteApp,
                      {File("a.sav", kRemoteHashA, 3), File("A.SAV", kRemoteHashB, 3)})},
      {"no cfg", Envelope(R"({"app_id":7,"user_id":42,"metadata":[]})")},
      {"no record", Envelope("null")},
  };
  for (const Case& c : cases) {
    server().Reply("GET", "/pc-save/v1/get-metadata", {200, c.body});
    auto md = remote_->GetMetadata(Context(), kRemoteApp);
    // Fatal on purpose: the error may be read only when the result holds one.
    ASSERT_FALSE(md) << c.name;
    EXPECT_TRUE(errors::Is(md.error(), ErrInvalidMetadata))
        << c.name << ": " << md.error().message();
  }
}

// The answer names user 0 as well, so the ids are equal and only the zero test in `IDsMatch` can
// refuse it.
TEST_F(RemoteTest, RemoteOfUserZeroAcceptsNothing) {
  server().Reply("GET", "/pc-save/v1/get-metadata",
                 {200, MetadataAnswer(0, kRemoteApp, nlohmann::json::array())});
  auto md = NewRemote(0)->GetMetadata(Context(), kRemoteApp);
  ASSERT_FALSE(md);
  EXPECT_TRUE(errors::Is(md.error(), ErrInvalidMetadata));
}

// Root 9 is outside the supported set. The second expectation guards the exception in
// `GetMetadata` that keeps this error from being folded into ErrInvalidMetadata.
TEST_F(RemoteTest, UnknownRootGivesTheUnsupportedRootError) {
  server().Reply("GET", "/pc-save/v1/get-metadata",
                 {200, MetadataAnswer(kRemoteUser, kRemoteApp, nlohmann::json::array(), 9)});
  auto md = remote_->GetMetadata(Context(), kRemoteApp);
  ASSERT_FALSE(md);
  EXPECT_TRUE(errors::Is(md.error(), ErrUnsupportedRoot)) << md.error().message();
  EXPECT_FALSE(errors::Is(md.error(), ErrInvalidMetadata));
}

// The context is cancelled before any call, so each method must return at its first check. The
// empty request record proves that nothing went out, which the errors alone would not show.
TEST_F(RemoteTest, CancelledContextMakesNoRequest) {
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  EXPECT_FALSE(remote_->GetMetadata(ctx, kRemoteApp));
  EXPECT_FALSE(remote_->GetUploadCfg(ctx, kRemoteApp));
  auto commit = remote_->UpdateMetadata(ctx, kRemoteApp, 0, {});
  ASSERT_FALSE(commit);
  EXPECT_TRUE(errors::Is(commit.error(), context::ErrCanceled)) << commit.error().message();
  EXPECT_TRUE(server().Requests().empty());
}

// The last two cases mark the limits of the mapping: 450006 has the right kind but no entry, and
// 450004 has an entry but comes under another kind. Both must fall through to the general message.
TEST_F(RemoteTest, BusinessCodesBecomeSentinelsOnlyForTheirKind) {
  struct Case {
    std::string kind;
    std::int32_t code;
    const Error* want;  // null: "cloud save API request failed"
  };
  const std::vector<Case> cases = {
      {"business_code_error", 450000, &ErrNotEnabled},
      {"business_code_error", 450001, &ErrInvalidMetadata},
      {"business_code_error", 450002, &ErrSaveCountLimit},
      {"business_code_error", 450003, &ErrStorageSizeLimit},
      {"business_code_error", 450004, &ErrRevisionMismatch},
      {"business_code_error", 450005, &ErrSaveSizeLimit},
      {"business_code_error", 450006, nullptr},
      {"server_error", 450004, nullptr},
  };
  for (const Case& c : cases) {
    server().Reply("POST", "/pc-save/v1/update-metadata",
                   {400, ErrorEnvelope(c.kind, "refused", c.code)});
    // An empty manifest is valid, so the call gets past the local check and the server's refusal
    // is what is tested.
    auto commit = remote_->UpdateMetadata(Context(), kRemoteApp, 3, {});
    ASSERT_FALSE(commit) << c.code;
    if (c.want) {
      EXPECT_TRUE(errors::Is(commit.error(), *c.want))
          << c.kind << " " << c.code << ": " << commit.error().message();
    } else {
      EXPECT_EQ(commit.error().message(), "cloud save API request failed") << c.kind;
    }
  }
  // Comparing the exact text shows that neither the server's "refused" nor any other detail is
  // added to the sentinel.
  server().Reply("POST", "/pc-save/v1/update-metadata",
                 {400, ErrorEnvelope("business_code_error", "refused", 450004)});
  auto commit = remote_->UpdateMetadata(Context(), kRemoteApp, 3, {});
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().message(), "cloud save revision mismatch");
}

// A status of 200 is no proof of a finished commit. The body breaks off before the new revision
// can be read, so the caller must learn that the outcome is unknown, not that the commit failed.
TEST_F(RemoteTest, CutAnswerOfACommitIsUnconfirmed) {
  test::TempTree tree;
  // The inner block closes the stream at once, so the text is on disk before the server reads the
  // file.
  const std::string part = tree.path("part");
  { std::ofstream(part) << R"({"success":true,"now":0,"data":{"app_id":7,)"; }
  Answer cut{200, ""};
  cut.body_file = part;
  cut.body_length = 4096;  // more than the file holds: the connection closes early
  server().Reply("POST", "/pc-save/v1/update-metadata", cut);
  auto commit = remote_->UpdateMetadata(Context(), kRemoteApp, 3, {});
  ASSERT_FALSE(commit);
  EXPECT_TRUE(errors::Is(commit.error(), ErrCommitUnconfirmed)) << commit.error().message();

  // No server at all: the same.
  const std::string base = server().BaseURL();
  // The request cannot arrive this time, yet the result is the same because `RemoteError` does not
  // tell the two transport failures apart.
  server().Stop();
  auto again = remote_->UpdateMetadata(Context(), kRemoteApp, 3, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrCommitUnconfirmed)) << again.error().message();
}

// Two commits run on one reply, whose ids suit both. The first checks that revision 0 and an empty
// list are sent explicitly, the second that the records go out in full.
TEST_F(RemoteTest, CommitSendsExactlyTheFormAndReturnsTheNewRevision) {
  server().Reply("POST", "/pc-save/v1/update-metadata",
                 {200, Envelope(R"({"app_id":7,"user_id":42,"revision":1,"updated_at":99})")});
  auto empty = remote_->UpdateMetadata(Context(), kRemoteApp, 0, {});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->Revision, 1u);
  EXPECT_EQ(empty->UpdatedAt, 99);
  // "b.sav" is listed before "a.sav" to show that the caller's order is sent and not a sorted one.
  auto files = remote_->UpdateMetadata(
      Context(), kRemoteApp, 4,
      {FileRecord{"b.sav", kRemoteHashB, 4, 11, 12}, {"a.sav", kRemoteHashA, 3, 13, 14}});
  ASSERT_TRUE(files) << files.error().message();

  std::vector<RecordedRequest> got = server().Requests();
  ASSERT_EQ(got.size(), 2u);
  auto form = got[0].Form();
  EXPECT_EQ(form["app_id"], std::vector<std::string>{"7"});
  EXPECT_EQ(form["revision"], std::vector<std::string>{"0"});
  EXPECT_EQ(form["metadata"], std::vector<std::string>{"[]"});
  form = got[1].Form();
  EXPECT_EQ(form["revision"], std::vector<std::string>{"4"});
  ASSERT_EQ(form["metadata"].size(), 1u);
  // The comparison is textual, so it also pins the order of the keys and the absence of spaces.
  EXPECT_EQ(form["metadata"][0],
            R"([{"path":"b.sav","hash":")" + kRemoteHashB +
                R"(","size":4,"modified_at":11,"uploaded_at":12},{"path":"a.sav","hash":")" +
                kRemoteHashA + R"(","size":3,"modified_at":13,"uploaded_at":14}])");
}

// Only the path is bad; the hash is valid. ErrInvalidPath must come through unchanged, whereas the
// same path in a server's answer becomes ErrInvalidMetadata.
TEST_F(RemoteTest, CommitOfAnInvalidManifestFailsBeforeAnyRequest) {
  auto commit =
      remote_->UpdateMetadata(Context(), kRemoteApp, 0, {FileRecord{"../x", kRemoteHashA, 1}});
  ASSERT_FALSE(commit);
  EXPECT_TRUE(errors::Is(commit.error(), ErrInvalidPath));
  EXPECT_TRUE(server().Requests().empty());
}

// The app matches and a revision is present, so the foreign user id alone must sink the answer.
TEST_F(RemoteTest, CommitAnswerForAnotherUserIsInvalid) {
  server().Reply("POST", "/pc-save/v1/update-metadata",
                 {200, Envelope(R"({"app_id":7,"user_id":43,"revision":1})")});
  auto commit = remote_->UpdateMetadata(Context(), kRemoteApp, 0, {});
  ASSERT_FALSE(commit);
  EXPECT_TRUE(errors::Is(commit.error(), ErrInvalidMetadata));
}

// Secrets must reach the caller intact but appear in no log record, even at the most talkative
// level used here.
TEST_F(RemoteTest, UploadConfigurationIsCheckedAndItsSecretsNeverLogged) {
  logging::Global().SetLevel(logging::Level::kDebug);
  // Recent records may include those of earlier work in the process, so older ones are skipped by
  // this time mark.
  const auto since = std::chrono::system_clock::now();
  server().Reply("GET", "/pc-save/v1/get-upload-cfg",
                 {200, Envelope(UploadCfgData(kRemoteUser).dump())});
  auto cfg = remote_->GetUploadCfg(Context(), kRemoteApp);
  // The global level is put back before the assertions, because a fatal one would return and leave
  // debug logging on for later tests.
  logging::Global().SetLevel(logging::Level::kError);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Endpoint, "https://cos.ap-shanghai.myqcloud.com");
  EXPECT_EQ(cfg->Bucket, "lum-1250000");
  EXPECT_EQ(cfg->AK, "AKID-stand-in-secret-id");
  EXPECT_EQ(cfg->SK, "SK-stand-in-secret-key");
  EXPECT_EQ(cfg->Token, "TOKEN-stand-in-session");
  EXPECT_EQ(cfg->UploadDir, "saves/42/7/");

  // Finding no secret would also be true if no body had been logged at all. This flag proves that
  // the answer was logged with its body replaced.
  bool redacted = false;
  for (const logging::Log& r : logging::RecentRecords()) {
    if (r.time < since) continue;
    for (const auto& [key, value] : r.fields) {
      std::string text = server_api::test::TextField(r, key);
      EXPECT_EQ(text.find("stand-in-secret"), std::string::npos) << key;
      EXPECT_EQ(text.find("stand-in-session"), std::string::npos) << key;
      if (key == "response_body" && text == "<redacted>") redacted = true;
    }
    EXPECT_EQ(r.message.find("stand-in-secret"), std::string::npos);
  }
  EXPECT_TRUE(redacted);
}

// Each case spoils one field of a valid configuration and goes through `GetUploadCfg`, so it also
// shows that the address check is really applied to answers.
TEST_F(RemoteTest, UploadConfigurationBreakingTheAddressRulesIsInvalid) {
  struct Case {
    const char* name;
    nlohmann::json data;
  };
  auto with = [](const char* key, std::string value) {
    nlohmann::json d = UploadCfgData(kRemoteUser);
    d[key] = std::move(value);
    return d;
  };
  // The two foreign hosts are well formed and lie under the service domain. One names bucket
  // "other-1", the other names region ap-beijing while the region field says ap-shanghai. A
  // directory of "/" fails because nothing is left once its trailing slash is removed.
  const std::vector<Case> cases = {
      {"other user", UploadCfgData(43)},
      {"leading slash", with("upload_dir", "/saves/42")},
      {"empty segment", with("upload_dir", "saves//42")},
      {"dot segment", with("upload_dir", "saves/./42")},
      {"dot dot segment", with("upload_dir", "saves/../42")},
      {"backslash", with("upload_dir", "saves\\42")},
      {"question mark", with("upload_dir", "saves?42")},
      {"only a slash", with("upload_dir", "/")},
      {"endpoint path", with("endpoint", "https://cos.ap-shanghai.myqcloud.com/x")},
      {"endpoint query", with("endpoint", "https://cos.ap-shanghai.myqcloud.com/?a=1")},
      {"endpoint plain http", with("endpoint", "http://cos.ap-shanghai.myqcloud.com")},
      {"other bucket host", with("endpoint", "https://other-1.cos.ap-shanghai.myqcloud.com")},
      {"other region host", with("endpoint", "https://lum-1250000.cos.ap-beijing.myqcloud.com")},
      {"empty token", with("token", "")},
      {"empty region", with("region", "")},
  };
  for (const Case& c : cases) {
    server().Reply("GET", "/pc-save/v1/get-upload-cfg", {200, Envelope(c.data.dump())});
    auto cfg = remote_->GetUploadCfg(Context(), kRemoteApp);
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_TRUE(errors::Is(cfg.error(), ErrInvalidMetadata)) << c.name;
  }
}

// One configuration is reused and only its endpoint changes, so each result follows from the host
// alone.
TEST(CosBucketURLTest, HostRules) {
  UploadCfg cfg{
      "https://cos.ap-shanghai.myqcloud.com", "ap-shanghai", "lum-1", "a", "s", "t", "d/"};
  EXPECT_EQ(CosBucketURL(cfg).value(), "https://lum-1.cos.ap-shanghai.myqcloud.com");
  // The port is kept and the bare "/" path is dropped.
  cfg.Endpoint = "https://cos.ap-shanghai.myqcloud.com:8443/";
  EXPECT_EQ(CosBucketURL(cfg).value(), "https://lum-1.cos.ap-shanghai.myqcloud.com:8443");
  // The bucket is already in the host and must not be added a second time.
  cfg.Endpoint = "https://lum-1.cos.ap-shanghai.myqcloud.com";
  EXPECT_EQ(CosBucketURL(cfg).value(), "https://lum-1.cos.ap-shanghai.myqcloud.com");
  // A host outside the service domain is used unchanged, without the bucket, which allows uploads
  // to a local server.
  cfg.Endpoint = "https://127.0.0.1:4443";
  EXPECT_EQ(CosBucketURL(cfg).value(), "https://127.0.0.1:4443");
  // Letter case counts: neither the service host nor this bucket's host.
  cfg.Endpoint = "https://COS.ap-shanghai.myqcloud.com";
  // The host still ends in the service domain but equals neither accepted form, so it is refused
  // rather than used as a foreign host.
  EXPECT_FALSE(CosBucketURL(cfg));
  cfg.Endpoint = "https://Lum-1.cos.ap-shanghai.myqcloud.com";
  EXPECT_FALSE(CosBucketURL(cfg));
}

// Both spellings of the directory must give one key, or the same content could be stored twice.
TEST(ObjectKeyTest, OneTrailingSlashIsDropped) {
  EXPECT_EQ(ObjectKey("saves/42/", "abc"), "saves/42/abc");
  EXPECT_EQ(ObjectKey("saves/42", "abc"), "saves/42/abc");
}

// The scheme is compared without regard to case, but it must be present: "o.example/x" is only a
// relative reference and does not parse as a URI. The last case has empty user information, where
// the "@" alone is enough for refusal.
TEST(ValidTransferURLTest, OnlyHttpsWithAHost) {
  EXPECT_TRUE(ValidTransferURL("https://o.example/x?sig=1"));
  EXPECT_TRUE(ValidTransferURL("HTTPS://o.example/x"));
  EXPECT_FALSE(ValidTransferURL("http://o.example/x"));
  EXPECT_FALSE(ValidTransferURL(""));
  EXPECT_FALSE(ValidTransferURL("o.example/x"));
  EXPECT_FALSE(ValidTransferURL("https://o.example/x\r"));
  EXPECT_FALSE(ValidTransferURL("https://@o.example/x"));
}

}  // namespace
}  // namespace lumora::pcsave
