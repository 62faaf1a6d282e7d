/*
 * Checks the Settings service from the outside: requests go over HTTP to a user-interface server
 * in the test process, and the replies are compared with what the store behind the service holds.
 * SettingsRoutesTest registers the service over the fixture's store, opens the sockets and offers
 * Call, Get and Update. The implementation can be replaced while the server runs, which the
 * full-disk test uses to put a second store behind the same routes. The fixture's region decides
 * how login state is treated: under "cn" the routes refuse to change it, under "global" they set
 * it.
 */
#include "accounts/settings_http/settings_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/buildinfo/buildinfo.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "settings/settings/account_session.h"
#include "settings/settings/settings.h"
#include "testing/account_fixture/account_fixture.h"
#include "testing/account_fixture/settings_store.h"
#include "testing/uds_http/uds_http.h"
#include "testing/ui_routes/ui_routes.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::accounts::settings_http {
namespace {

namespace account_repo = settings::account_repo;
using account_repo::testing::Token;
using settings::AccountSessionRef;
using settings::AllKeys;
using settings::CaptureAccountSession;
using settings::EncodeAccessToken;
using settings::Key;
using json = nlohmann::json;

// The name the routes look the implementation up by. Registering a second implementation under it
// replaces the first, and registering null takes it away.
constexpr std::string_view kService = "apis.lumpc.settings.Settings";

// A small tmpfs mounted on `dir` in a mount namespace of the calling thread's
// own, so the mount is seen by nothing else and goes with the process. Needs
// root (CAP_SYS_ADMIN); `error` says why it could not be set up.
class SmallDisk {
 public:
  // A constructor cannot return an error, so each failed step leaves its text in `error` and
  // returns early. `mounted_` is set after the last step, so the destructor unmounts nothing that
  // was not mounted here.
  SmallDisk(const std::filesystem::path& dir, const std::string& size) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    // The new namespace belongs to the calling thread. Threads that already run, the server's
    // among them, still see the plain directory, so paths on the small disk must be opened from
    // this thread or from one it starts later.
    if (::unshare(CLONE_NEWNS) != 0) {
      error = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // A new namespace inherits the propagation type of its mounts. Where "/" is shared, the tmpfs
    // would spread back to the host's namespace; making the whole tree private stops that before
    // anything is mounted.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error = std::string("make / private: ") + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + size;
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    // A detaching unmount succeeds even while a file on the disk is still open, for example when a
    // failed ASSERT left the test early.
    if (mounted_) (void)::umount2(dir_.c_str(), MNT_DETACH);
  }
  // Writes `name` until the disk is full; true when a write failed with ENOSPC.
  bool Fill(const std::string& name) {
    FILE* f = std::fopen((dir_ / name).c_str(), "wb");
    if (!f) return false;
    const std::string block(4096, 'x');
    bool full = false;
    // The bound keeps the loop finite if the mount is larger than expected: 65536 blocks of 4096
    // bytes are 256 MiB. A 512k disk is full after at most 128 blocks.
    for (int i = 0; i < 1 << 16 && !full; ++i) {
      // Flushing after each block makes the kernel refuse the write here, where errno is still
      // that of the failure, and not later inside fclose. Another error than ENOSPC also ends the
      // loop, but the result is then false.
      if (std::fwrite(block.data(), 1, block.size(), f) != block.size() || std::fflush(f) != 0) {
        full = errno == ENOSPC;
        break;
      }
    }
    std::fclose(f);
    return full;
  }

  std::string error;

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// The user-interface server in this process with the Settings service over a
// store of the test's own.
class SettingsRoutesTest : public account_repo::testing::SettingsOverAccounts {
 protected:
  explicit SettingsRoutesTest(const std::string& region = "cn") : SettingsOverAccounts(region) {}

  void SetUp() override {
    SettingsOverAccounts::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // lines below would dereference a store that may not exist.
    if (HasFatalFailure()) return;
    // SetServiceImpl returns an Error, which is true when something failed, hence ASSERT_FALSE.
    // The service is in place before the sockets open, so the first request already finds it.
    ASSERT_FALSE(ui_api::lumpc_http::SetServiceImpl(kService, NewService(*settings_)));

    ASSERT_FALSE(ui_.Open(data_.Dir().string()));
    sock_ = ui_.HTTPPath();
  }
  void TearDown() override {
    // The server closes first; the implementation, which refers to the fixture's store, is
    // withdrawn after that.
    ui_.Close();
    (void)ui_api::lumpc_http::SetServiceImpl(kService, nullptr);
  }

  // The reply envelope of one call.
  json Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return ui_routes::CallUI(sock_, method, target, body);
  }
  json Get(const std::string& key) { return Call("GET", "/settings/get?key=" + key); }
  // `settings` is a list of {"key", "value"} objects, not a map, so that a test can send the same
  // key twice and control the order.
  json Update(const json& settings) {
    return Call("POST", "/settings/update", json{{"settings", settings}}.dump());
  }

  std::string sock_;
  ui_routes::UISockets ui_;
};

TEST_F(SettingsRoutesTest, GetAnswersTheValueOrTheUnknownKey) {
  EXPECT_EQ(
      Get("download_mode"),
      json::parse(R"({"code":0,"data":{"setting":{"key":"download_mode","value":"smart"}}})"));
  const json unknown = json::parse(R"({"setting":{"key":"unknown","value":""}})");
  EXPECT_EQ(Get("601")["data"], unknown);  // a number is no key name
  EXPECT_EQ(Get("no_such_key")["data"], unknown);
  // The credential's key is a known one, but the fixture has no account at this point and the
  // route answers an empty value.
  EXPECT_EQ(Get("access_token")["data"]["setting"]["value"], "");
}

TEST_F(SettingsRoutesTest, ListHasTheModifiableKeysFirstAndNeverTheCredential) {
  // The fake platform is told to accept token "a" as user 7 before the import asks it. That gives
  // the list a login state, so the absence of access_token below means it was left out and not
  // that there was none.
  platform_.Accept(Token("a"), 7);
  ASSERT_TRUE(accounts_->ImportCredential(Context(), Token("a"), platform_.Func()));
  json list = Call("GET", "/settings/list");
  ASSERT_EQ(list["code"], 0);
  std::vector<std::string> keys;
  for (const json& s : list["data"]["settings"]) {
    keys.push_back(s["key"]);
    if (s["key"] == "user_id") {
      EXPECT_EQ(s["value"], "7");
    }
  }
  // A fatal check, because the iterator begin() + 4 in the next statement would be invalid for a
  // shorter list.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_THAT(
      std::vector<std::string>(keys.begin(), keys.begin() + 4),
      ::testing::ElementsAre("lang", "launch_at_startup", "download_mode", "download_limit_bps"));
  EXPECT_THAT(keys, ::testing::Not(::testing::Contains("access_token")));
  EXPECT_THAT(keys, ::testing::Not(::testing::Contains("unknown")));
  // The two keys missing from the list are the ones excluded just above, access_token and unknown.
  // The count thus catches any other key that drops out.
  EXPECT_EQ(keys.size(), AllKeys().size() - 2);
  EXPECT_EQ(keys[4], "version_name");  // then the others by number
}

TEST_F(SettingsRoutesTest, KeyNamesMatchTheSchema) {
  // Every key of the store reads back under its own name.
  for (Key key : AllKeys()) {
    if (key == Key::UNKNOWN) continue;
    EXPECT_EQ(Get(KeyName(key))["data"]["setting"]["key"], KeyName(key));
  }
}

TEST_F(SettingsRoutesTest, UpdateAppliesTheLastEntryAndRefusesWhatItMayNotChange) {
  // Two entries for one key: "limited" comes first and "fullspeed" last, and the store must end
  // with "fullspeed".
  json r = Update({{{"key", "download_mode"}, {"value", "limited"}},
                   {{"key", "download_mode"}, {"value", "fullspeed"}}});
  EXPECT_EQ(r["code"], 0) << r;
  EXPECT_EQ(settings_->DownloadMode(), "fullspeed");

  struct Case {
    json settings;
    std::string message;
  };
  // Each refused list starts with a change that would be valid alone. If entries were applied one
  // by one up to the bad one, download_mode would turn from "fullspeed" to "limited", and the
  // check after the call would see it.
  const std::vector<Case> refused = {
      {{{{"key", "download_mode"}, {"value", "limited"}},
        {{"key", "access_token"}, {"value", EncodeAccessToken(Token("x"))}}},
       "use account APIs to change login state"},
      {{{{"key", "download_mode"}, {"value", "limited"}}, {{"key", "user_id"}, {"value", "9"}}},
       "use account APIs to change login state"},
  };
  const std::string host = settings_->ServerHost();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.message);
    r = Update(c.settings);
    EXPECT_EQ(r["code"], api_errors::kCodeInvalidArguments);
    EXPECT_EQ(r["error_message"], c.message);
    EXPECT_EQ(settings_->DownloadMode(), "fullspeed");  // nothing applied
    EXPECT_EQ(settings_->ServerHost(), host);
  }
  // The unknown key is skipped as the store skips it.
  r = Update({{{"key", "nonsense"}, {"value", "1"}}, {{"key", "download_mode"}, {"value", "x"}}});
  // "x" is no download mode, yet the call succeeds and the mode reads back as "smart", the value a
  // fresh store answers in the first test. The unknown key before it does not stop the entry that
  // follows.
  EXPECT_EQ(r["code"], 0) << r;
  EXPECT_EQ(settings_->DownloadMode(), "smart");
}

TEST_F(SettingsRoutesTest, UpdateAppliesKeysOutsideTheModifiableSetLikeTheOthers) {
  // The preconditions of the test: were one of these keys not read-only, the update below would
  // say nothing about keys outside the modifiable set.
  ASSERT_TRUE(settings_->Readonly(Key::CORVANE_ONE_ID));
  ASSERT_TRUE(settings_->Readonly(Key::SERVER_HOST));
  ASSERT_TRUE(settings_->Readonly(Key::XUA));
  const std::string xua = settings_->Get(Key::XUA);

  json r = Update({{{"key", "download_mode"}, {"value", "limited"}},
                   {{"key", "corvane_one_id"}, {"value", "one-id-1"}},
                   {{"key", "server_host"}, {"value", "https://api.example"}},
                   {{"key", "xua"}, {"value", "x"}}});
  EXPECT_EQ(r, json::parse(R"({"code":0,"data":{}})"));
  EXPECT_EQ(settings_->DownloadMode(), "limited");
  EXPECT_EQ(Get("corvane_one_id")["data"],
            json::parse(R"({"setting":{"key":"corvane_one_id","value":"one-id-1"}})"));
  EXPECT_EQ(settings_->ServerHost(), "https://api.example");
  EXPECT_EQ(Get("xua")["data"]["setting"]["value"], xua);  // computed: still its own value

  // The identity of the device service is persisted: a store started again on
  // the same database reads it back, the server host (not persisted) is not.
  auto again =
      account_repo::testing::StartedSettings(&data_.Db(), accounts_.get(), data_.Dir().string());
  EXPECT_EQ(again->Get(Key::CORVANE_ONE_ID), "one-id-1");
  EXPECT_NE(again->ServerHost(), "https://api.example");
}

// In this region the import is refused even for a well-formed credential. The second call shows
// the order of the checks: a body that cannot be parsed is answered with "invalid arguments"
// before the account rule is reached.
TEST_F(SettingsRoutesTest, LegacyImportBelongsToTheAccounts) {
  json r = Call("POST", "/settings/import-legacy-credential",
                json{{"access_token", EncodeAccessToken(Token("x"))}}.dump());
  EXPECT_EQ(r["code"], api_errors::kCodeInvalidArguments);
  EXPECT_EQ(r["error_message"], "use account APIs to import credentials");
  r = Call("POST", "/settings/import-legacy-credential", "{not json");
  EXPECT_EQ(r["code"], api_errors::kCodeInvalidArguments);
  EXPECT_EQ(r["error_message"], "invalid arguments");
}

TEST_F(SettingsRoutesTest, AChangeThatCannotBeSavedIsAppliedForThisRunOnly) {
  // The store's database lives on a disk that is then filled up.
  const std::filesystem::path small = data_.Dir() / "small";
  // Declared before the database and the store, so it is destroyed after them and the mount
  // outlasts their files.
  SmallDisk disk(small, "512k");
  if (!disk.error.empty()) {
    // Lacking root is a property of the machine and skips the test. With root the same error means
    // that the setup is broken, so it fails.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small disk: " << disk.error;
    FAIL() << disk.error;
  }
  const std::string path = (small / "lumora.db").string();
  auto db = std::make_unique<core::boltdb::Db>();
  ASSERT_FALSE(core::boltdb::InitDatabase(*db, path));
  auto store =
      account_repo::testing::StartedSettings(db.get(), accounts_.get(), data_.Dir().string());
  // From here on the routes work on `store`, and the fixture's own `settings_` is out of play.
  // Update and Get below therefore reach the database on the small disk.
  ASSERT_FALSE(ui_api::lumpc_http::SetServiceImpl(kService, NewService(*store)));
  int hooks = 0;
  // The hook runs once per update and not once per key: the first call below changes two keys and
  // the count is 1, the second changes three and the count is 2.
  store->AddUpdateHook([&](const settings::ChangeMap&) { ++hooks; });

  json r = Update({{{"key", "download_mode"}, {"value", "limited"}},
                   {{"key", "download_limit_bps"}, {"value", "1048576"}}});
  ASSERT_EQ(r["code"], 0) << r;
  ASSERT_EQ(hooks, 1);
  // Filled only after one update was saved, so that the database has an older value to fall back
  // on: "limited" and 1048576.
  ASSERT_TRUE(disk.Fill("filler"));

  r = Update({{{"key", "download_mode"}, {"value", "fullspeed"}},
              {{"key", "download_limit_bps"}, {"value", "2097152"}},
              {{"key", "launch_at_startup"}, {"value", "on"}}});
  // The failed write is logged; the change holds for the rest of the run.
  EXPECT_EQ(r["code"], 0) << r;
  EXPECT_EQ(hooks, 2);
  EXPECT_EQ(store->DownloadMode(), "fullspeed");
  EXPECT_EQ(store->DownloadLimitBPS(), 2097152u);
  EXPECT_EQ(Get("download_mode")["data"]["setting"]["value"], "fullspeed");
  EXPECT_EQ(store->Get(Key::LAUNCH_AT_STARTUP), "on");

  // After a restart the saved value is there.
  ASSERT_FALSE(ui_api::lumpc_http::SetServiceImpl(kService, NewService(*settings_)));
  // The order matters: the service refers to the store and the store to the database, so the
  // routes are pointed elsewhere first, then the store goes, then the database is closed.
  store.reset();
  ASSERT_FALSE(db->Close());
  // Gives the disk its room back, so that opening the database again does not fail for lack of
  // space.
  std::filesystem::remove(small / "filler");
  db = std::make_unique<core::boltdb::Db>();
  ASSERT_FALSE(core::boltdb::InitDatabase(*db, path));
  store = account_repo::testing::StartedSettings(db.get(), accounts_.get(), data_.Dir().string());
  // The values of the first update, not "fullspeed" and 2097152 of the second: those lived in
  // memory alone.
  EXPECT_EQ(store->DownloadMode(), "limited");
  EXPECT_EQ(store->DownloadLimitBPS(), 1048576u);
  store.reset();
  ASSERT_FALSE(db->Close());
}

// The same routes in region "global", where the credential is a plain setting. The tests above
// show its change refused under the default region "cn".
class SingleAccountRoutesTest : public SettingsRoutesTest {
 protected:
  SingleAccountRoutesTest() : SettingsRoutesTest("global") {}
};

TEST_F(SingleAccountRoutesTest, TheCredentialIsSetHereAndHeldBySessions) {
  const std::string credential = EncodeAccessToken(Token("one"));
  json r =
      Call("POST", "/settings/import-legacy-credential", json{{"access_token", credential}}.dump());
  EXPECT_EQ(r["code"], 0) << r;
  EXPECT_EQ(r["data"]["imported"], true);
  r = Call("POST", "/settings/import-legacy-credential", json{{"access_token", credential}}.dump());
  EXPECT_EQ(r["data"]["imported"], false);  // at most once
  EXPECT_EQ(Get("access_token")["data"]["setting"]["value"], credential);

  // The very key that the "cn" test sees refused is accepted here.
  ASSERT_EQ(Update({{{"key", "user_id"}, {"value", "42"}}})["code"], 0);
  AccountSessionRef session = *CaptureAccountSession(*settings_, *accounts_);
  // Acquire answers a pair whose second part is the release function. Until it is called the
  // session holds the credential, and replacing it is refused as busy; after the release the
  // identical update goes through.
  auto held = session->Acquire(Context());
  ASSERT_TRUE(held);
  r = Update({{{"key", "access_token"}, {"value", EncodeAccessToken(Token("two"))}}});
  EXPECT_EQ(r["code"], api_errors::kCodeAccountBusy);
  held->second();
  r = Update({{{"key", "access_token"}, {"value", EncodeAccessToken(Token("two"))}}});
  EXPECT_EQ(r["code"], 0);
  // Checks the store itself and not just the reply code: the key id is that of token "two".
  EXPECT_EQ(settings_->AccessToken()->kid, "kid-two");
}

}  // namespace
}  // namespace lumora::accounts::settings_http
