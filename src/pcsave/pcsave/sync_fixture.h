// Test support: a cloud-save service over a store in a temporary tree, with
// the platform's HTTPS stand-in answering the metadata calls, the object
// storage's stand-in holding the cloud files, and a real account store with
// alice (42, active) and bob (43). The game's installation is "game" in the
// tree with its saves under "Saves" ("*.sav", recursive).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest/digest.h"
#include "core/logging/logging.h"
#include "pcsave/pcsave/log.h"
#include "pcsave/pcsave/remote.h"
#include "pcsave/pcsave/service.h"
#include "pcsave/pcsave/test_tree.h"
#include "pcsave/pcsave/transfer.h"
#include "server_api/server_api/test_support.h"
#include "settings/settings/account_session.h"
#include "testing/cos_stand_in/cos_stand_in.h"

namespace lumora::pcsave::test {

// The numbers 42 and 7 are also written out in the object keys ("saves/42/7/") and in the store
// paths the tests read ("userdata/42/7"), so changing a constant means changing those literals
// too.
inline constexpr std::uint64_t kUser = 42;
inline constexpr std::uint64_t kApp = 7;

inline const cos_stand_in::Credentials kCreds{"AKID-run-secret-id", "run-secret-key",
                                              "run-session-token"};

// The default service in `service_` has no recovery hooks; a test that needs hooks makes its own
// with `MakeService` and must then call that one, since prompts, events and statuses are asked of
// the service that ran.
class SyncFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test meets a platform or an
    // object storage that did not start. The check of `cos_` also has to come before the lines
    // below that dereference it.
    ASSERT_TRUE(platform_.ok());
    ASSERT_TRUE(cos_);
    pcsave::testing::SetObjectStorageRootsForTesting(cos_->CACertPEM());
    cos_->Accept(kCreds);
    tree_.Mkdir("game");
    service_ = MakeService({});
  }
  // The roots are set through a free function and not on a fixture member, so they would outlive
  // this test; one test even replaces them with the platform's own.
  void TearDown() override { pcsave::testing::SetObjectStorageRootsForTesting(""); }

  // Each service made here works on the same "userdata" directory, so files left by one are found
  // by the next within a test.
  std::shared_ptr<Service> MakeService(RecoveryHooks hooks) {
    return std::make_shared<Service>(
        ServiceOptions{tree_.path("userdata"), NewRemote, std::move(hooks), nullptr});
  }

  server_stand_in::ServerStandIn& server() { return platform_.server(); }

  // Matches the location that `MetadataBody` sends. A baseline saved with another root, sub
  // directory, pattern or recursion would be dropped by `ManifestFor` and the run would decide as
  // if it had none.
  static Cfg TheCfg() { return Cfg{0, "Saves", "*.sav", true, 0, 0, 0}; }

  // A cloud file whose content the object storage holds (when `stored`).
  nlohmann::json CloudFile(const std::string& path, const std::string& content, bool stored = true,
                           std::string url = "") {
    // The hash is both the record's hash and the last part of the object key, so equal contents
    // share one object and a test can work out where an upload must land.
    const std::string hash = core::digest::Sha256Hex(content);
    const std::string key = "saves/42/7/" + hash;
    if (stored) cos_->PutObject(key, content);
    // A given `url` wins over the presigned one, which lets a test lead the download to another
    // server.
    if (url.empty()) url = cos_->PresignedURL(key);
    return {{"path", path},       {"hash", hash}, {"size", content.size()}, {"modified_at", 100},
            {"uploaded_at", 200}, {"url", url},   {"url_expiry_time", 0}};
  }

  // The ids default to alice's pair; an answer for another game or user must be given that pair's
  // own ids.
  static std::string MetadataBody(nlohmann::json files, std::uint32_t revision,
                                  std::uint64_t app = kApp, std::uint64_t user = kUser) {
    nlohmann::json data = {{"app_id", app},
                           {"user_id", user},
                           {"cfg",
                            {{"root", 0},
                             {"sub_dir", "Saves"},
                             {"pattern", "*.sav"},
                             {"recursive", true},
                             {"file_cnt_limit", 0},
                             {"file_size_limit", 0},
                             {"total_size_limit", 0}}},
                           {"revision", revision},
                           {"updated_at", 1700000000},
                           {"metadata", std::move(files)}};
    return server_stand_in::Envelope(data.dump());
  }

  void ServeMetadata(std::vector<nlohmann::json> files, std::uint32_t revision = 5) {
    // Starts as an array because a default json value is null, so a cloud without files would
    // otherwise be sent as null and not as an empty list.
    nlohmann::json list = nlohmann::json::array();
    for (auto& f : files) list.push_back(std::move(f));
    server().Reply("GET", "/pc-save/v1/get-metadata", {200, MetadataBody(list, revision)});
  }

  void ServeUploadCfg() {
    // Hands out the credentials that SetUp made the object storage accept, and the upload
    // directory that `CloudFile` puts in its keys, so uploaded and prepared objects share one
    // naming.
    nlohmann::json d = {
        {"app_id", kApp},          {"user_id", kUser},        {"endpoint", cos_->Endpoint()},
        {"region", "ap-shanghai"}, {"bucket", "lum-1250000"}, {"ak", kCreds.ak},
        {"sk", kCreds.sk},         {"token", kCreds.token},   {"upload_dir", "saves/42/7/"}};
    server().Reply("GET", "/pc-save/v1/get-upload-cfg", {200, server_stand_in::Envelope(d.dump())});
  }

  // The revision given here is the one the run stores in its baseline after the commit, not the
  // one it read before.
  void ServeCommit(std::uint32_t revision) {
    nlohmann::json d = {
        {"app_id", kApp}, {"user_id", kUser}, {"revision", revision}, {"updated_at", 1700000100}};
    server().Reply("POST", "/pc-save/v1/update-metadata",
                   {200, server_stand_in::Envelope(d.dump())});
  }

  // A request of alice for the game, with her session captured now.
  SyncRequest Request(const Phase& phase = kPhaseBeforeLaunch, std::uint64_t user = kUser,
                      std::uint64_t app = kApp) {
    SyncRequest r;
    r.UserID = user;
    r.AppID = app;
    r.InstallDir = tree_.path("game");
    r.Phase = phase;
    r.Enabled = true;
    // Only the active account's session can be captured directly; another user's goes through the
    // account repository's reference. The check below is an EXPECT because ASSERT needs a function
    // that returns void.
    auto session = user == kUser ? settings::CaptureAccountSession()
                                 : settings::CaptureAccountSessionForReference(
                                       settings::account_repo::Default().ReferenceForUser(user));
    EXPECT_TRUE(session);
    if (session) r.Session = *session;
    return r;
  }

  // Waits, through the service's events, until the pair's status holds a
  // prompt; the status with it.
  Status WaitForPrompt(std::uint64_t user = kUser, std::uint64_t app = kApp) {
    // Reads the status before it waits, so a prompt that is already open is found even if its
    // event was taken earlier. An event may belong to another stage or another pair, hence the
    // loop. If waiting fails, the status returned has no prompt.
    while (true) {
      Status s = service_->StatusOf(user, app);
      if (s.Prompt) return s;
      if (!service_->NextEvent(Context())) return s;
    }
  }

  server_api::test::StandInPlatform platform_;
  server_api::test::TwoAccounts accounts_;
  std::unique_ptr<cos_stand_in::CosStandIn> cos_ = cos_stand_in::CosStandIn::Start();
  TempTree tree_;
  // Declared last and so destroyed first, while the tree and both servers that it works with still
  // exist.
  std::shared_ptr<Service> service_;
};

}  // namespace lumora::pcsave::test
