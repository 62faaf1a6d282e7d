/*
 * Drives the settings store through its public calls and checks each outcome in memory, in the
 * bolt bucket behind it, in the log, or in the process environment. The base fixture owns a
 * temporary directory, a database, a machine description and the current store; starting a new
 * store over the same database plays the part of a program restart. Tests change the fixture's
 * state first and then start a store, because the store reads much of it through callbacks. One
 * derived fixture pins a build of region global, where the credential and user are kept, and
 * another works with log-service credentials from variables or sealed records. A failed call is a
 * true Error but a false Result, so ASSERT_FALSE on an update means that it succeeded.
 */
#include "settings/settings/settings.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "apis/lumpc/m/system_info.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/procself/resources.h"
#include "core/scopex/scope_exit.h"
#include "platform/credential_crypto/credential_crypto.h"
#include "platform/keystore/keystore.h"
#include "platform/regedit/regedit.h"
#include "platform/systeminfo/systeminfo.h"
#include "settings/settings/early_reads.h"
#include "settings/settings/internal/defaults.h"
#include "settings/settings/internal/installed_sls_record.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::settings {
namespace {

namespace fs = std::filesystem;
namespace cc = platform::credential_crypto;
using apis::lumpc::m::SystemInfo;

// Writes each byte as two separate hex digits, high half first, so a leading zero is kept: byte
// 0x0a gives "0a". The result has 56 characters for the 28 bytes of the digest.
std::string Sha224Hex(const std::string& text) {
  unsigned char d[SHA224_DIGEST_LENGTH];
  SHA224(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::ostringstream out;
  for (unsigned char c : d) out << std::hex << (c >> 4) << (c & 15);
  return out.str();
}

// Builds the bucket key of a numbered setting: four bytes, most significant first. For 400, which
// is 0x190, the bytes are 00 00 01 90; for 602, which is 0x25a, they are 00 00 02 5a.
std::string PKey(int n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 255),
                     static_cast<char>((n >> 8) & 255), static_cast<char>(n & 255)};
}

// Starts from the compiled build info and overwrites the fields the tests compare, so expected
// hosts, versions and descriptors do not depend on how the test binary was built. It only returns
// a value; a ScopedBuildInfo has to be made from it before it takes effect.
buildinfo::BuildInfo Build(std::string region) {
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.product = "lumpc";
  b.region = std::move(region);
  b.server = "prod";
  b.version = "2026.11.24-rel.2";
  b.code = "2026112402";
  return b;
}

// The store holds a pointer to db_ and callbacks that capture the fixture, so the store must go
// before anything it refers to. A reference returned by Start dies at the next Start, which
// destroys the old store; tests that restart go through store_ or take the new reference.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories. Removing the directory first clears what an aborted run with the same id may
    // have left.
    dir_ = fs::temp_directory_path() /
           ("settings_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    SetUuid("4C4C4544-0042-3510-8052-B4C04F4E3332");
    OpenDb();
  }
  void TearDown() override {
    // The store goes first, while the database it points to is still open. The result of the close
    // is dropped because some tests have closed the database themselves.
    store_.reset();
    (void)db_.Close();
    fs::remove_all(dir_);
  }

  // The hardware id is derived from the uuid, so both are set together. A running store is not
  // told of it: tests call this before the Start that should see the new machine.
  void SetUuid(const std::string& uuid) {
    info_.set_system_uuid(uuid);
    info_.set_hardware_id(platform::systeminfo::HardwareId(uuid));
  }
  // ASSERT_FALSE returns from this helper only, so a failed open marks the test as failed but does
  // not stop the caller. Tests that close the database call this again before they look into the
  // bucket.
  void OpenDb() { ASSERT_FALSE(core::boltdb::InitDatabase(db_, DbPath())); }
  std::string DbPath() const { return (dir_ / "lumora.db").string(); }

  // Starts a store over the database with the sealer of `key_file`.
  Store& Start(std::string key_file = "credential.key") {
    // The old store is destroyed before login_ is replaced below, since its callbacks reach the
    // login item through the fixture. This is also what makes a second call a restart: whatever
    // the new store knows comes from the database, the files and info_.
    store_.reset();
    Deps deps;
    deps.db = &db_;
    deps.system_info = [this]() -> const SystemInfo& { return info_; };
    deps.executable = [this]() -> Result<std::string> {
      return (dir_ / "bin" / "lumora").string();
    };
    login_ = std::make_unique<platform::regedit::LoginItem>(
        (dir_ / "autostart" / "Lumora.desktop").string(), "/bin/lumora");
    deps.launch_at_startup = [this] { return login_->LaunchAtStartup(); };
    deps.set_launch_at_startup = [this](bool on) { return login_->SetLaunchAtStartup(on); };
    std::string path = (dir_ / key_file).string();
    // Reads info_ when called, so the network type can be changed up to the moment the descriptor
    // is built.
    deps.xua_network_type = [this] {
      return platform::systeminfo::XuaNetworkType(info_.network_type());
    };
    // With process_sealer_ set, the callback is left out and the store falls back on its own
    // sealer. Otherwise the sealer comes from a key file in the test's directory.
    if (!process_sealer_) {
      deps.aead = [this, path]() -> Result<std::shared_ptr<const cc::Sealer>> {
        // The flag is read at each call and not captured by value, so a test can take the key
        // store away from a store that is already running. The path, in contrast, is copied and
        // stays that of this Start.
        if (key_store_down_) return Fail(cc::ErrKeyStoreUnavailable);
        // Creates the key on first use and loads the same one afterwards. Starting with another
        // file name therefore gives a different key, which is how a test plays another
        // installation.
        ASSIGN_OR_RETURN(cc::Key key, cc::LoadOrCreateKeyFile(path));
        return std::make_shared<const cc::Sealer>(key, std::nullopt);
      };
    }
    store_ = std::make_unique<Store>(std::move(deps));
    store_->Init();
    // Waits for the restore to end, so that callers can compare memory and bucket at once without
    // racing its write-back.
    store_->WaitRestored();
    return *store_;
  }

  // Copies the settings bucket into a map of its own, so the result outlives the read transaction.
  // Indexing the returned map with a missing key gives an empty string; tests that mean "not
  // stored" use count instead.
  std::map<std::string, std::string> Bucket() {
    std::map<std::string, std::string> out;
    EXPECT_FALSE(db_.View([&](core::boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(core::boltdb::Bucket b, tx.GetBucket("settings"));
      return b.ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Error {
        // Entries without a value are left out of the map.
        if (v) out[std::string(k)] = std::string(*v);
        return nullptr;
      });
    }));
    return out;
  }

  fs::path dir_;
  SystemInfo info_;
  core::boltdb::Db db_;
  std::unique_ptr<platform::regedit::LoginItem> login_;
  std::unique_ptr<Store> store_;
  bool key_store_down_ = false;
  bool process_sealer_ = false;  // the store's own sealer (cc::AEAD)
};

TEST_F(SettingsTest, FreshStartPersistsIdentityAndDefaultsAndKeepsDeviceId) {
  buildinfo::testing::ScopedBuildInfo build(Build("cn"));
  Start();
  auto bucket = Bucket();
  const std::string device = bucket[PKey(400)];
  EXPECT_EQ(device.size(), 32u);
  EXPECT_EQ(device.find_first_not_of("0123456789abcdef"), std::string::npos) << device;
  // The fixture sets the uuid in capitals but the digest is taken over the lower-case text behind
  // a fixed prefix, so the spelling a system reports does not change the hardware id.
  EXPECT_EQ(bucket[PKey(401)], Sha224Hex("macos-system-uuid:4c4c4544-0042-3510-8052-b4c04f4e3332"));
  EXPECT_EQ(bucket[PKey(303)], "zh_CN");
  EXPECT_EQ(bucket[PKey(601)], "smart");
  EXPECT_EQ(bucket[PKey(602)], "10485760");
  EXPECT_EQ(store_->DeviceUUID(), device);

  Start();  // restart on the same machine
  EXPECT_EQ(store_->DeviceUUID(), device);
  EXPECT_EQ(Bucket()[PKey(400)], device);

  SetUuid("11111111-2222-3333-4444-555555555555");  // the data moved to another machine
  Start();
  EXPECT_EQ(store_->HardwareID(),
            Sha224Hex("macos-system-uuid:11111111-2222-3333-4444-555555555555"));
  // The stored hardware id no longer matches the machine, so the restore makes a new device id
  // instead of keeping the copied one. The lines around this check that the new id is also written
  // back, and that the session id is a value of its own.
  EXPECT_NE(store_->DeviceUUID(), device);
  EXPECT_EQ(Bucket()[PKey(400)], store_->DeviceUUID());
  EXPECT_NE(store_->SessionID(), store_->DeviceUUID());
}

// Each input is checked in memory and on disk, since both must hold the normalised text. A limit
// is trimmed and rewritten as a plain number, so "0010" becomes "10", while zero, negative or
// non-numeric text falls back to 10485760. A mode is trimmed but compared with case, so "Limited"
// is unknown and becomes "smart".
TEST_F(SettingsTest, DownloadSettingsAreNormalised) {
  buildinfo::testing::ScopedBuildInfo build(Build("cn"));
  Store& s = Start();
  struct Case {
    Key key;
    std::string in, want;
  } cases[] = {
      {Key::DOWNLOAD_LIMIT_BPS, "0010", "10"},        {Key::DOWNLOAD_LIMIT_BPS, "0", "10485760"},
      {Key::DOWNLOAD_LIMIT_BPS, "-5", "10485760"},    {Key::DOWNLOAD_LIMIT_BPS, "x", "10485760"},
      {Key::DOWNLOAD_LIMIT_BPS, " 2048 ", "2048"},    {Key::DOWNLOAD_MODE, " limited ", "limited"},
      {Key::DOWNLOAD_MODE, "Limited", "smart"},       {Key::DOWNLOAD_MODE, "", "smart"},
      {Key::DOWNLOAD_MODE, "fullspeed", "fullspeed"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(s.Update({{c.key, c.in}}));
    EXPECT_EQ(s.Get(c.key), c.want) << c.in;
    EXPECT_EQ(Bucket()[PKey(static_cast<int>(c.key))], c.want) << c.in;
  }
  // A key given twice: the second wins, in memory and on disk.
  ASSERT_FALSE(s.Update({{Key::DOWNLOAD_LIMIT_BPS, "100"}}));
  ASSERT_FALSE(s.Update({{Key::DOWNLOAD_LIMIT_BPS, "200"}}));
  EXPECT_EQ(s.DownloadLimitBPS(), 200u);
  // A stored text is normalised by the restore.
  ASSERT_FALSE(db_.Update([&](core::boltdb::Tx& tx) -> Error {
    // Writes into the bucket directly, past the store, because Update would normalise the text
    // before it was saved.
    ASSIGN_OR_RETURN(core::boltdb::Bucket b, tx.GetBucket("settings"));
    RETURN_IF_ERROR(b.Put(PKey(602), "0007"));
    return b.Put(PKey(601), " limited ");
  }));
  Store& again = Start();
  EXPECT_EQ(again.Get(Key::DOWNLOAD_LIMIT_BPS), "7");
  EXPECT_EQ(again.DownloadMode(), "limited");
  // The restore also writes the cleaned value back, so "0007" is gone from the bucket and not only
  // hidden by the read.
  EXPECT_EQ(Bucket()[PKey(602)], "7");
}

TEST_F(SettingsTest, UpdateAppliesHooksAndKeySets) {
  buildinfo::testing::ScopedBuildInfo build(Build("cn"));
  Store& s = Start();
  std::vector<ChangeMap> seen;
  s.AddUpdateHook([&](const ChangeMap& m) { seen.push_back(m); });
  // An empty update still succeeds and still calls the hook, with an empty map.
  ASSERT_FALSE(s.Update({}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].empty());

  // Not persisted, but applied in memory; language is fixed in region cn.
  ASSERT_FALSE(s.Update({{Key::SERVER_HOST, "https://127.0.0.1:1"}, {Key::LANG, "en_US"}}));
  // The host is changed for this run only: memory has the new value, while the count below shows
  // that nothing was stored under key 200.
  EXPECT_EQ(s.ServerHost(), "https://127.0.0.1:1");
  EXPECT_EQ(s.Lang(), "zh_CN");
  EXPECT_EQ(Bucket().count(PKey(200)), 0u);

  // Multi-account build: the credential reads empty and updates of it are skipped.
  ASSERT_FALSE(s.Update({{Key::ACCESS_TOKEN, "{\"kid\":\"k\"}"}}));
  EXPECT_EQ(s.Get(Key::ACCESS_TOKEN), "");
  EXPECT_EQ(Bucket().count(PKey(302)), 0u);
  std::vector<Setting> list = s.List();
  // The credential is left out of the list as well, not listed with an empty value.
  for (const Setting& e : list) EXPECT_NE(e.key, Key::ACCESS_TOKEN);
  EXPECT_EQ(list[0].key, Key::LANG);
  EXPECT_TRUE(s.Readonly(Key::USER_ID));
  EXPECT_FALSE(s.Readonly(Key::DOWNLOAD_MODE));
}

// For ordinary settings a failed save is not a failed update: the call succeeds, memory changes
// and the hook runs, and only the log tells of the loss. A batch that holds a credential behaves
// differently; see AnUnsavedCredentialChangesNothing.
TEST_F(SettingsTest, AnUnsavedChangeIsLoggedAndStillApplied) {
  buildinfo::testing::ScopedBuildInfo build(Build("cn"));
  Store& s = Start();
  std::vector<ChangeMap> seen;
  s.AddUpdateHook([&](const ChangeMap& m) { seen.push_back(m); });
  // Closes the database under the running store, so the next save has nowhere to go.
  ASSERT_FALSE(db_.Close());
  log_capture::ScopedCapture log("settings");
  EXPECT_FALSE(s.Update({{Key::DOWNLOAD_MODE, "limited"}, {Key::DOWNLOAD_LIMIT_BPS, "2048"}}));
  EXPECT_EQ(s.DownloadMode(), "limited");
  EXPECT_EQ(s.DownloadLimitBPS(), 2048u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at(Key::DOWNLOAD_MODE), "limited");
  // One line for the whole batch, although two settings were to be saved.
  EXPECT_EQ(log->Count("ERROR failed to persist settings"), 1u);
  OpenDb();
  // The bucket still has the default written at Start, so the two sides now disagree until the
  // store is started again.
  EXPECT_EQ(Bucket()[PKey(601)], "smart");  // lost at the next start
}

// This setting is computed from the login item at each read and has no copy in the bucket. An
// update creates or removes the entry file, and "Yes" is accepted as a spelling of on, though the
// value reads back as "on".
TEST_F(SettingsTest, LaunchAtStartupFollowsTheLoginItem) {
  buildinfo::testing::ScopedBuildInfo build(Build("cn"));
  Store& s = Start();
  std::vector<ChangeMap> seen;
  s.AddUpdateHook([&](const ChangeMap& m) { seen.push_back(m); });
  EXPECT_EQ(s.Get(Key::LAUNCH_AT_STARTUP), "off");
  ASSERT_FALSE(s.Update({{Key::LAUNCH_AT_STARTUP, "Yes"}}));
  EXPECT_TRUE(fs::exists(login_->EntryPath()));
  EXPECT_EQ(s.Get(Key::LAUNCH_AT_STARTUP), "on");
  ASSERT_FALSE(s.Update({{Key::LAUNCH_AT_STARTUP, "off"}}));
  EXPECT_FALSE(fs::exists(login_->EntryPath()));
  EXPECT_EQ(s.Get(Key::LAUNCH_AT_STARTUP), "off");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].empty());  // computed keys are not handed to hooks
  EXPECT_EQ(Bucket().count(PKey(600)), 0u);
}

// The channel file is read when a store starts, so each change to it needs a new Start. The text
// is trimmed and split at the hyphens into main, sub, cap and sess.
TEST_F(SettingsTest, ChannelFileBesideTheExecutable) {
  buildinfo::testing::ScopedBuildInfo build(Build("cn"));
  EXPECT_EQ(Start().Channel(), DefaultChannel());
  EXPECT_EQ(DefaultChannel().text, "default");
  std::ofstream(dir_ / "bin" / "channel.conf") << " a-b \n";
  Channel c = Start().Channel();
  EXPECT_EQ(store_->Get(Key::CHANNEL), R"({"text":"a-b","main":"a","sub":"b","cap":"","sess":""})");
  EXPECT_EQ(c.text, "a-b");
  EXPECT_EQ(c.main, "a");
  EXPECT_EQ(c.sub, "b");
  EXPECT_EQ(c.cap, "");
  EXPECT_EQ(c.sess, "");

  struct Case {
    std::string in, text, main, sub, cap, sess;
  } cases[] = {
      {"-x", "-x", "", "x", "", ""},
      {"m-s-c-e-extra", "m-s-c-e-extra", "m", "s", "c", "e"},
      {"  ", "default", "default", "", "", ""},
      {std::string("a\0b", 3), "default", "default", "", "", ""},
  };
  for (const Case& k : cases) {
    Channel p = ParseChannel(k.in);
    EXPECT_EQ(p, (Channel{k.text, k.main, k.sub, k.cap, k.sess})) << k.in;
  }

  // A byte that is not UTF-8 cannot be encoded: the empty text is stored, and
  // every read (the client descriptor's included) gives the default channel.
  std::ofstream(dir_ / "bin" / "channel.conf") << "caf\x82-sub";
  EXPECT_EQ(EncodeChannel(ParseChannel("caf\x82-sub")), "");
  Store& bad = Start();
  EXPECT_EQ(bad.Get(Key::CHANNEL), "");
  EXPECT_EQ(bad.Channel(), DefaultChannel());
  EXPECT_NE(bad.XUAForUser("").find("CH=default"), std::string::npos) << bad.XUAForUser("");
}

// Outside a bundle the install path is the directory of the executable. Inside one it is the
// bundle itself: from Lumora.app/Contents/MacOS/Lumora the path is cut back to Lumora.app, and the
// updater template is looked for under its Contents/Resources.
TEST_F(SettingsTest, InstallPathIsTheEnclosingBundle) {
  buildinfo::testing::ScopedBuildInfo build(Build("cn"));
  Store& s = Start();
  EXPECT_EQ(s.LumoraInstallPath(), (dir_ / "bin").string());  // outside any bundle
  Deps deps;
  deps.db = &db_;
  deps.system_info = [this]() -> const SystemInfo& { return info_; };
  deps.executable = []() -> Result<std::string> {
    return std::string("/Applications/Lumora.app/Contents/MacOS/Lumora");
  };
  // This store is not started with Init. The two paths read from it follow from the executable's
  // path, not from anything restored.
  Store bundle(std::move(deps));
  EXPECT_EQ(bundle.LumoraInstallPath(), "/Applications/Lumora.app");
  EXPECT_EQ(bundle.LumoraUpdaterTemplatePath(),
            "/Applications/Lumora.app/Contents/Resources/Lumora Updater.app");
}

TEST_F(SettingsTest, XuaHasTheFieldsInOrder) {
  buildinfo::testing::ScopedBuildInfo build(Build("cn"));
  info_.set_os_type("darwin");
  info_.set_os_version("14.5");
  // Chosen to exercise trimming and form encoding at once: the outer blanks go, inner blanks
  // become "+", and "&" becomes "%26", so the vendor cannot break the field list apart.
  info_.set_device_vendor("  Apple & Co  ");
  // Longer than the descriptor allows: of the 50 letters, 40 appear in the expected text below.
  info_.set_device_model(std::string(50, 'M'));
  info_.mutable_main_screen()->set_width(1920);
  info_.mutable_main_screen()->set_height(1080);
  info_.set_network_type("wifi");
  // Must be written before Start, which reads it; SetUp has already made the bin directory.
  std::ofstream(dir_ / "bin" / "channel.conf") << "store-x";
  Store& s = Start();
  // The device id is random per database, so the expected text is built around the one this store
  // made.
  const std::string uid = s.DeviceUUID();
  EXPECT_EQ(s.XUAForUser("42"),
            "V=1&PN=LumMac&VN=2026.11.24-rel.2&VN_CODE=2026112402&CH=store-x&OS=darwin&OSV=14.5"
            "&LANG=zh_CN&UID=" +
                uid + "&SR=1920x1080&DEB=Apple+%26+Co&DEM=" + std::string(40, 'M') +
                "&NT=1&VID=42");
  EXPECT_EQ(s.XUA().find("VID="), std::string::npos);  // nobody signed in
}

// Pins region global, where the store keeps the credential and the user id that a build of region
// cn skips. The build info is a member so that it is already in force in SetUp and still in force
// in TearDown.
class SingleAccountTest : public SettingsTest {
 protected:
  buildinfo::testing::ScopedBuildInfo build_{Build("global")};
};

// Region global: the language lives in the settings (the system has none and
// refuses to set one), and the descriptor names the build's project.
TEST_F(SingleAccountTest, GlobalLanguageAndProjectNameAndTheFirstStartsIdentityLog) {
  {
    log_capture::ScopedCapture log("RefreshDeviceUUID");
    Store& s = Start();
    // On an empty database there is no stored identity to match, so the first start counts as a
    // change of both ids. The second start below finds them and logs nothing. Each capture has its
    // own scope, so its counts begin at zero.
    EXPECT_EQ(log->Count("INFO hardware id changed"), 1u);
    EXPECT_EQ(log->Count("INFO device uuid changed"), 1u);
    EXPECT_EQ(s.Lang(), "en_US");
  }
  {
    log_capture::ScopedCapture log("RefreshDeviceUUID");
    Start();  // the same machine
    EXPECT_EQ(log->Count("hardware id changed"), 0u);
    EXPECT_EQ(log->Count("device uuid changed"), 0u);
  }
  // Taken from store_ because the second Start has destroyed the store that the first block's
  // reference named.
  Store& s = *store_;
  {
    log_capture::ScopedCapture log("settings");
    ASSERT_FALSE(s.Update({{Key::LANG, "ja_JP"}}));
    // The system refuses the language, which is logged, but the update still succeeds and the
    // setting is kept and saved.
    EXPECT_EQ(log->Count("ERROR failed to set language"), 1u);
  }
  EXPECT_EQ(s.Lang(), "ja_JP");
  EXPECT_EQ(Bucket()[PKey(303)], "ja_JP");
  EXPECT_NE(s.XUAForUser("").find("&LANG=ja_JP&"), std::string::npos) << s.XUAForUser("");
  // rfind with a start position of 0 can match at the front only, so this is a test for a prefix.
  EXPECT_EQ(s.XUAForUser("").rfind("V=1&PN=LumPCIntl&", 0), 0u) << s.XUAForUser("");
  EXPECT_EQ(Start().Lang(), "ja_JP");  // the stored value at the next start
  // An empty language is a reset to the region's default, not a stored empty value.
  ASSERT_FALSE(store_->Update({{Key::LANG, ""}}));
  EXPECT_EQ(store_->Lang(), "en_US");
}

// Follows one credential through sealing, restart, a missing key store and a wrong key. The rule
// it protects: a credential that cannot be opened reads as absent, but its stored bytes stay, so
// the right key can still open it later.
TEST_F(SingleAccountTest, CredentialIsSealedAtRestAndNeverLostToAFailedOpen) {
  const std::string token =
      EncodeAccessToken({"kid-1", "tok-FIXTURE-7f3a", "mac", "mackey-FIXTURE", "hmac-sha-256"});
  Store& s = Start();
  std::vector<AccessToken> heard;
  s.AddAccessTokenUpdate([&](const AccessToken& t) { heard.push_back(t); });
  ASSERT_FALSE(s.Update({{Key::ACCESS_TOKEN, token}, {Key::USER_ID, "42"}}));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].access_token, "tok-FIXTURE-7f3a");
  auto bucket = Bucket();
  const std::string sealed = bucket[PKey(302)];
  // The stored value is the 12-byte nonce, then the ciphertext as long as the token, then the 16
  // bytes that sealing adds: 28 more than the token.
  EXPECT_EQ(sealed.size(), 12 + token.size() + 16);
  // An ordinary credential update sets the import marker too, not only ImportLegacyCredential.
  EXPECT_EQ(bucket[std::string(kLegacyCredentialMarker)], "\x01");
  // Closed so that the raw file can be searched as it lies on disk, beyond what the bucket shows.
  ASSERT_FALSE(db_.Close());
  std::ifstream in(DbPath(), std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(file.find("tok-FIXTURE-7f3a"), std::string::npos);
  EXPECT_EQ(file.find("mackey-FIXTURE"), std::string::npos);
  OpenDb();

  ASSERT_TRUE(Start().AccessToken());
  EXPECT_EQ(store_->AccessToken()->kid, "kid-1");
  EXPECT_EQ(store_->UserID(), "42");
  const std::string resealed = Bucket()[PKey(302)];  // the write-back seals afresh
  EXPECT_NE(resealed, sealed);

  // A key store that is unavailable, then another installation's key: the
  // value reads as absent, and the write-back leaves the stored credential.
  key_store_down_ = true;
  EXPECT_FALSE(Start().AccessToken());
  key_store_down_ = false;
  // No such file exists yet, so a new key is created and the stored credential does not open under
  // it.
  EXPECT_FALSE(Start("other.key").AccessToken());
  EXPECT_EQ(store_->Get(Key::ACCESS_TOKEN), "");
  // With the store gone nothing can write any more, so the bucket below shows the final state
  // after both failed opens.
  store_.reset();
  EXPECT_EQ(Bucket()[PKey(302)], resealed);
  ASSERT_TRUE(Start().AccessToken());  // the right key still opens it
  EXPECT_EQ(store_->AccessToken()->access_token, "tok-FIXTURE-7f3a");
}

// A batch with a credential is all or nothing. The download mode in the same update is not applied
// either, and the hook does not run, so memory cannot claim a login that the disk does not have.
TEST_F(SingleAccountTest, AnUnsavedCredentialChangesNothing) {
  const std::string token = EncodeAccessToken({"kid-1", "tok", "mac", "mackey", "hmac-sha-256"});
  Store& s = Start();
  int hooks = 0;
  s.AddUpdateHook([&](const ChangeMap&) { ++hooks; });
  // A sealer that cannot be made fails the write, logged as a failed seal.
  key_store_down_ = true;
  {
    log_capture::ScopedCapture log("settings");
    const Error err = s.Update({{Key::ACCESS_TOKEN, token}, {Key::DOWNLOAD_MODE, "limited"}});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "encrypt access token failed");
    EXPECT_EQ(log->Count("ERROR settings encrypt nonce read failed"), 1u);
  }
  // The sealer works again, so the next failure can come from the closed database alone.
  key_store_down_ = false;
  // So does a closed database.
  ASSERT_FALSE(db_.Close());
  EXPECT_TRUE(errors::Is(s.Update({{Key::ACCESS_TOKEN, token}}), core::boltdb::ErrDatabaseNotOpen));
  EXPECT_FALSE(s.AccessToken());
  EXPECT_EQ(s.DownloadMode(), "smart");
  EXPECT_EQ(hooks, 0);
  // Reopened only to leave the fixture as TearDown expects it.
  OpenDb();
}

TEST_F(SingleAccountTest, CredentialSealedByAnEarlierClientOpensAndIsSealedAfreshOnWrite) {
  const std::string token =
      EncodeAccessToken({"kid-old", "tok-old", "mac", "mackey-old", "hmac-sha-256"});
  // A fixed key that stands for an earlier client's. The credential sealed with it is put into the
  // database before any store has run.
  cc::Key legacy{};
  legacy.fill(0x4c);
  Result<cc::Sealed> old = cc::Sealer(legacy, std::nullopt).Seal(token, "");
  ASSERT_TRUE(old);
  // The layout the store reads: the nonce directly followed by the sealed bytes, with no length
  // between them.
  const std::string planted = old->nonce + old->sealed;
  ASSERT_FALSE(db_.Update([&](core::boltdb::Tx& tx) -> Error {
    // No store has started over this database yet, so the bucket has to be created here.
    ASSIGN_OR_RETURN(core::boltdb::Bucket b, tx.CreateBucketIfNotExists("settings"));
    return b.Put(PKey(302), planted);
  }));
  const std::string key_file = (dir_ / "credential.key").string();
  // Leaves the sealer callback unset, so that Start uses the store's own sealer with the key file
  // and legacy key of the scope below.
  process_sealer_ = true;
  {
    cc::testing::ScopedKeyFile scope(key_file, legacy);
    ASSERT_TRUE(Start().AccessToken());
    EXPECT_EQ(store_->AccessToken()->access_token, "tok-old");
    // Ends the store while the scoped keys are still in force; the restore has by then written the
    // credential back.
    store_.reset();
  }
  // The write after reading sealed it under the installation key.
  const std::string stored = Bucket()[PKey(302)];
  ASSERT_NE(stored, planted);
  // The file exists by now, so this loads the key the store used. Opening the stored bytes with it
  // by hand proves which key sealed them, which a read through the store could not tell.
  Result<cc::Key> install = cc::LoadOrCreateKeyFile(key_file);
  ASSERT_TRUE(install);
  EXPECT_EQ(cc::Sealer(*install, std::nullopt)
                .Open(stored.substr(0, cc::kNonceSize), stored.substr(cc::kNonceSize), "")
                .value(),
            token);
  cc::testing::ScopedKeyFile scope(key_file, std::nullopt);  // the legacy key gone
  ASSERT_TRUE(Start().AccessToken());
  EXPECT_EQ(store_->AccessToken()->access_token, "tok-old");
  // The scope object is a local and is gone before TearDown runs, so the store has to be ended
  // here.
  store_.reset();
}

// While a session is held, an update that would change the user fails with ErrAccountBusy and
// leaves the old user in place. Setting the value it already has is no change and passes.
TEST_F(SingleAccountTest, IdentityChangesWaitForHeldSessions) {
  Store& s = Start();
  ASSERT_FALSE(s.Update({{Key::USER_ID, "1"}}));
  const std::uint64_t gen = s.Generation();
  s.AcquireSession();
  EXPECT_TRUE(errors::Is(s.Update({{Key::USER_ID, "2"}}), ErrAccountBusy));
  EXPECT_FALSE(s.Update({{Key::USER_ID, "1"}}));  // unchanged identity passes
  EXPECT_EQ(s.UserID(), "1");
  s.ReleaseSession();
  ASSERT_FALSE(s.Update({{Key::USER_ID, "2"}}));
  // Up by exactly one: neither the refused update nor the unchanged one counted as a new identity.
  EXPECT_EQ(s.Generation(), gen + 1);
  EXPECT_EQ(Bucket()[PKey(300)], "2");
  // Region global keeps the language that was asked for.
  ASSERT_FALSE(s.Update({{Key::LANG, "ja_JP"}}));
  EXPECT_EQ(s.Lang(), "ja_JP");
}

// An import that fails, for a malformed credential or a held session, must not use up the single
// chance. The marker is written on success only, so the good token can still be imported after
// both failures.
TEST_F(SingleAccountTest, LegacyCredentialIsImportedAtMostOnce) {
  Store& s = Start();
  Result<bool> bad = s.ImportLegacyCredential(EncodeAccessToken({"kid", "t", "mac", "", "x"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid legacy credential");
  EXPECT_EQ(Bucket().count(std::string(kLegacyCredentialMarker)), 0u);  // no marker written

  // Long enough that the sealed bytes never hold it by chance (two letters did, now and then).
  const std::string mac_key = "legacy-mac-key-in-the-clear";
  const std::string token = EncodeAccessToken({"kid", "t", "mac", mac_key, "hmac-sha-1"});
  s.AcquireSession();
  Result<bool> busy = s.ImportLegacyCredential(token);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(errors::Is(busy.error(), ErrAccountBusy));
  s.ReleaseSession();

  std::vector<ChangeMap> seen;
  s.AddUpdateHook([&](const ChangeMap& m) { seen.push_back(m); });
  // value() is needed here: the Result alone would only say that the call did not fail, while the
  // bool in it says whether anything was imported. The second import below succeeds as a call and
  // returns false.
  ASSERT_TRUE(s.ImportLegacyCredential(token).value());
  EXPECT_EQ(s.AccessToken()->mac_key, mac_key);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at(Key::ACCESS_TOKEN), token);
  EXPECT_FALSE(s.ImportLegacyCredential(token).value());  // once per database
  EXPECT_EQ(Start().AccessToken()->mac_key, mac_key);
  EXPECT_EQ(Bucket()[PKey(302)].find(mac_key), std::string::npos);
}

// ---------------------------------------------------------------- log-service credentials

class SLSCredentialsTest : public SettingsTest {
 protected:
  void TearDown() override {
    for (const char* p : {"LUMORA_SLS_PROD_", "LUMORA_SLS_RND_"}) {
      for (const char* n : {"ACCESS_KEY_ID", "ACCESS_KEY_SECRET", "SECURITY_TOKEN"}) {
        ::unsetenv((std::string(p) + n).c_str());
      }
    }
    SettingsTest::TearDown();
  }
  // A new store each time means a new look at the variables and the record; the outcome an earlier
  // store remembered goes with it.
  Store& StartWith(std::optional<SealedSLSRecord> record) {
    Deps deps;
    deps.db = &db_;
    deps.system_info = [this]() -> const SystemInfo& { return info_; };
    deps.sls_sealed_record = [record] { return record; };
    store_ = std::make_unique<Store>(std::move(deps));
    return *store_;
  }
  static std::string B64(std::string_view data) {
    // Four characters for each started group of three bytes: the 32-byte key gives 4 * (34 / 3) =
    // 44. EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own
    // terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
    return out;
  }
  // The environment name goes into the record and into the sealing, so a record belongs to one
  // environment. The key is fixed and travels in the record as base64.
  static SealedSLSRecord Record(std::string env) {
    const std::string key(32, '\x11');
    return SealedSLSRecord{env, 1, B64(key),
                           slscredentials::Seal({"SEALED_ID", "SEALED_SECRET", ""}, env, key)};
  }
  // What a child started now finds in its environment.
  static std::string ChildEnvironment() {
    std::string out;
    FILE* p = ::popen("env", "r");
    if (p == nullptr) return out;
    char buf[4096];
    // fread gives the count of bytes read, and only that many are appended; the loop ends at the
    // first read of 0.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
  }
};

TEST_F(SLSCredentialsTest, EnvironmentValuesAreTakenAndRemovedFromTheEnvironment) {
  buildinfo::testing::ScopedBuildInfo build(Build("cn"));
  ::setenv("LUMORA_SLS_PROD_ACCESS_KEY_ID", "ENVID", 1);
  ::setenv("LUMORA_SLS_PROD_ACCESS_KEY_SECRET", "ENVSECRET", 1);
  ::setenv("LUMORA_SLS_PROD_SECURITY_TOKEN", "ENVTOKEN", 1);
  // A usable record is offered as well, so the values checked below also show that the variables
  // come first.
  Store& s = StartWith(Record("prod"));
  Result<Store::SLSCredential> got = s.SLSCredentials();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->access_key_id, "ENVID");
  EXPECT_EQ(got->access_key_secret, "ENVSECRET");
  EXPECT_EQ(got->security_token, "ENVTOKEN");
  EXPECT_EQ(std::getenv("LUMORA_SLS_PROD_ACCESS_KEY_ID"), nullptr);
  EXPECT_EQ(std::getenv("LUMORA_SLS_PROD_ACCESS_KEY_SECRET"), nullptr);
  EXPECT_EQ(std::getenv("LUMORA_SLS_PROD_SECURITY_TOKEN"), nullptr);
  const std::string child = ChildEnvironment();
  // Guards the two checks after it: an empty listing would pass them without proving anything.
  EXPECT_NE(child.find("HOME="), std::string::npos);
  EXPECT_EQ(child.find("LUMORA_SLS_"), std::string::npos);
  EXPECT_EQ(child.find("ENVSECRET"), std::string::npos);
  // A later call gives the same outcome although the variables are gone.
  Result<Store::SLSCredential> again = s.SLSCredentials();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->access_key_secret, "ENVSECRET");
}

TEST_F(SLSCredentialsTest, IncompleteEnvironmentIsNeverCompletedFromASealedRecord) {
  buildinfo::testing::ScopedBuildInfo build(Build("cn"));
  ::setenv("LUMORA_SLS_PROD_ACCESS_KEY_ID", "ENVID", 1);
  // The record would open, but one variable is enough to choose the environment. Mixing an id from
  // one source with a secret from the other would make a pair that belongs to nobody, so the call
  // fails.
  Store& s = StartWith(Record("prod"));
  Result<Store::SLSCredential> got = s.SLSCredentials();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "incomplete SLS environment credentials");
  EXPECT_EQ(std::getenv("LUMORA_SLS_PROD_ACCESS_KEY_ID"), nullptr);
  // The variable is gone by now, and a fresh look would find the record. The store keeps its first
  // outcome, so the failure stays.
  EXPECT_FALSE(s.SLSCredentials());
}

TEST_F(SLSCredentialsTest, BlankOrEmptyVariablesAreIncomplete) {
  buildinfo::testing::ScopedBuildInfo build(Build("cn"));
  ::setenv("LUMORA_SLS_PROD_ACCESS_KEY_ID", " ", 1);
  ::setenv("LUMORA_SLS_PROD_ACCESS_KEY_SECRET", " ", 1);
  Result<Store::SLSCredential> got = StartWith(Record("prod")).SLSCredentials();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "incomplete SLS environment credentials");

  ::setenv("LUMORA_SLS_PROD_SECURITY_TOKEN", "", 1);  // set, although empty
  // The call before has already taken the two blank variables, so the empty token alone decides
  // here: being set counts, not having text.
  Result<Store::SLSCredential> empty = StartWith(Record("prod")).SLSCredentials();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "incomplete SLS environment credentials");
}

TEST_F(SLSCredentialsTest, StagingBuildsReadTheRndNames) {
  buildinfo::BuildInfo b = Build("global");
  b.server = "staging";
  buildinfo::testing::ScopedBuildInfo build(b);
  ::setenv("LUMORA_SLS_PROD_ACCESS_KEY_ID", "PRODID", 1);  // not this build's names
  ::setenv("LUMORA_SLS_RND_ACCESS_KEY_ID", "RNDID", 1);
  ::setenv("LUMORA_SLS_RND_ACCESS_KEY_SECRET", "RNDSECRET", 1);
  // No record is offered, so the values can only come from the variables. The missing token is no
  // error and reads as empty, and the variable of the other environment stays where it is.
  Result<Store::SLSCredential> got = StartWith(std::nullopt).SLSCredentials();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->access_key_id, "RNDID");
  EXPECT_EQ(got->security_token, "");
  EXPECT_NE(std::getenv("LUMORA_SLS_PROD_ACCESS_KEY_ID"), nullptr);
}

TEST_F(SLSCredentialsTest, WithoutVariablesTheSealedRecordOfTheBuildsEnvironmentIsOpened) {
  {
    buildinfo::testing::ScopedBuildInfo build(Build("cn"));
    Result<Store::SLSCredential> got = StartWith(Record("prod")).SLSCredentials();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->access_key_id, "SEALED_ID");
    EXPECT_EQ(got->access_key_secret, "SEALED_SECRET");

    Result<Store::SLSCredential> none = StartWith(std::nullopt).SLSCredentials();
    ASSERT_FALSE(none);
    EXPECT_TRUE(errors::Is(none.error(), slscredentials::ErrInvalid));
    EXPECT_EQ(none.error().message(), "invalid embedded SLS credentials");
  }
  buildinfo::BuildInfo b = Build("cn");
  b.server = "staging";
  // The same prod record that opened above is refused by a staging build, and one sealed for "rnd"
  // opens.
  buildinfo::testing::ScopedBuildInfo build(b);
  Result<Store::SLSCredential> other = StartWith(Record("prod")).SLSCredentials();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "invalid embedded SLS credentials");
  EXPECT_TRUE(StartWith(Record("rnd")).SLSCredentials());
}

// The installation's own record: a resource file of the application and its
// key in the system's key store.
TEST_F(SLSCredentialsTest, TheInstallationsRecordFileAndKeyStoreKeyAreOpened) {
  buildinfo::testing::ScopedBuildInfo build(Build("cn"));
  const fs::path resources = dir_ / "share" / "lumora";
  fs::create_directories(resources);
  core::procself::internal::SetResourceDirsForTesting(std::vector<std::string>{resources.string()});
  platform::keystore::internal::SetDirForTesting((dir_ / "keystore").string());
  // Both overrides are global to the process, so they are undone on every way out, including the
  // early return of a failed ASSERT.
  core::scopex::ScopeExit restore{[] {
    core::procself::internal::SetResourceDirsForTesting(std::nullopt);
    platform::keystore::internal::SetDirForTesting("");
  }};
  // Leaves sls_sealed_record unset, so the store looks for the record itself: the file in the
  // resource directory and its key in the key store.
  auto start_default = [&]() -> Store& {
    Deps deps;
    deps.db = &db_;
    deps.system_info = [this]() -> const SystemInfo& { return info_; };
    store_ = std::make_unique<Store>(std::move(deps));
    return *store_;
  };
  const SealedSLSRecord r = Record("prod");
  const fs::path file = resources / std::string(internal::kSLSRecordResource);
  auto write_file = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };

  // No record: the failure of no credentials, logged as such.
  {
    log_capture::ScopedCapture log("settings");
    Result<Store::SLSCredential> none = start_default().SLSCredentials();
    ASSERT_FALSE(none);
    EXPECT_TRUE(errors::Is(none.error(), slscredentials::ErrInvalid));
    EXPECT_EQ(log->Count("INFO no sealed SLS credential record"), 1u);
    EXPECT_EQ(log->Count("sealed SLS credential record unusable"), 0u);
  }
  // A damaged record, or one whose key is missing: the same failure, logged apart.
  ASSERT_FALSE(platform::keystore::Write(internal::kSLSKeyItem, r.key_base64));
  for (const std::string& text :
       {std::string("{\"environment\":\"prod\",\"version\":1"),
        std::string(R"({"environment":"prod","version":"1","sealed":"x"})")}) {
    write_file(text);
    log_capture::ScopedCapture log("settings");
    Result<Store::SLSCredential> damaged = start_default().SLSCredentials();
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(errors::Is(damaged.error(), slscredentials::ErrInvalid));
    EXPECT_EQ(log->Count("WARN sealed SLS credential record unusable"), 1u) << text;
    EXPECT_EQ(log->Count("no sealed SLS credential record"), 0u);
  }
  // A well-formed file from here on. It fails while the key is removed and opens once the key is
  // back, so the key alone makes the difference.
  const nlohmann::json doc = {{"environment", "prod"}, {"version", 1}, {"sealed", r.sealed_base64}};
  write_file(doc.dump());
  ASSERT_FALSE(platform::keystore::Remove(internal::kSLSKeyItem));
  {
    log_capture::ScopedCapture log("settings");
    EXPECT_FALSE(start_default().SLSCredentials());
    EXPECT_EQ(log->Count("WARN sealed SLS credential record unusable"), 1u);
  }
  ASSERT_FALSE(platform::keystore::Write(internal::kSLSKeyItem, r.key_base64));
  Result<Store::SLSCredential> got = start_default().SLSCredentials();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->access_key_id, "SEALED_ID");
  EXPECT_EQ(got->access_key_secret, "SEALED_SECRET");
}

// The same key gives a different host for each region and server, so the build info must be in
// force before BuildDefault is called. The credential has no built-in value.
TEST(SettingsBuildDefault, NamesTheBuildsOwnHosts) {
  buildinfo::BuildInfo b = Build("cn");
  b.server = "staging";
  {
    buildinfo::testing::ScopedBuildInfo build(b);
    EXPECT_EQ(BuildDefault(Key::PCSDK_HOST), "https://pcsdk-staging.lumora.cn");
    EXPECT_EQ(BuildDefault(Key::RELEASE_PLATFORM_APP_ID), "lumpc-main-cn");
    EXPECT_EQ(BuildDefault(Key::ACCESS_TOKEN), "");
  }
  buildinfo::testing::ScopedBuildInfo build(Build("global"));
  EXPECT_EQ(BuildDefault(Key::PCSDK_HOST), "https://pcsdk.lumglobal.com");
}

TEST(SettingsReleasePlatformHost, OnlyALoopbackBaseURLOverridesTheBuildsHost) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"http://127.0.0.1:43117", "http://127.0.0.1:43117"},
      {"  https://localhost:8443/ ", "https://localhost:8443"},
      {"HTTP://127.1.2.3", "HTTP://127.1.2.3"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://release.example.com", std::nullopt},
      {"http://10.0.0.1:80", std::nullopt},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"http://user@127.0.0.1", std::nullopt},
      {"http://example.com@127.0.0.1", std::nullopt},
      {"http://127.0.0.1:80/path", std::nullopt},
      {"http://127.0.0.1?x=1", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:8x", std::nullopt},
      {"http://[::2]:1", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
      {"127.0.0.1:80", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    // A null value stands for an unset variable, so it must not be streamed into the message.
    EXPECT_EQ(internal::ReleasePlatformHostOverride(value), want) << (value ? value : "(unset)");
  }
}

TEST_F(SettingsTest, TheEnvironmentsLoopbackReleasePlatformHostReplacesTheDefault) {
  buildinfo::testing::ScopedBuildInfo build(Build("cn"));
  const std::string built = BuildDefault(Key::RELEASE_PLATFORM_HOST);
  ASSERT_EQ(built, "https://release.lumora.cn");
  // Set before Start, as the fixture reads the host from a store started afterwards. An unusable
  // value, tried further down, falls back to the build's host without failing the start.
  ASSERT_EQ(::setenv(internal::kReleasePlatformHostEnv, "http://127.0.0.1:5/", 1), 0);
  EXPECT_EQ(Start().ReleasePlatformHost(), "http://127.0.0.1:5");
  EXPECT_EQ(store_->Get(Key::RELEASE_PLATFORM_HOST), "http://127.0.0.1:5");
  EXPECT_EQ(BuildDefault(Key::RELEASE_PLATFORM_HOST), built);  // the build's own stays
  ASSERT_EQ(::setenv(internal::kReleasePlatformHostEnv, "https://release.example.com", 1), 0);
  EXPECT_EQ(Start().ReleasePlatformHost(), built);
  ASSERT_EQ(::unsetenv(internal::kReleasePlatformHostEnv), 0);
  EXPECT_EQ(Start().ReleasePlatformHost(), built);
}

// In the back end every read before Init stops the process; test programs may
// read build constants earlier (early_reads.h), never a restored key.
TEST(SettingsBeforeInit, EveryReadStopsTheProcessWithRestoreNotStarted) {
  // In this style the child runs the test binary again from the start instead of continuing from a
  // fork, which suits a program that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    bool allowed;  // a test program's switch
    std::function<void(Store&)> read;
  };
  // Each entry reads one thing from a store that has had no Init. The third turns the switch on
  // and must still stop, which shows that the switch covers build constants only.
  const std::vector<Case> cases = {
      {"a build constant", false, [](Store& s) { (void)s.ServerHost(); }},
      {"a restored key", false, [](Store& s) { (void)s.HardwareID(); }},
      {"a restored key, switch on", true, [](Store& s) { (void)s.HardwareID(); }},
      {"the list", false, [](Store& s) { (void)s.List(); }},
      {"an update", false,
       [](Store& s) {
         (void)s.Update({{Key::LANG, "en"}});
       }},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          internal::reads_before_init_allowed.store(c.allowed);
          Store store;
          c.read(store);
        },
        "restore not started")
        << c.what;
  }
  // The switch of test programs lets a constant be read before Init.
  internal::reads_before_init_allowed.store(true);
  Store store;
  EXPECT_EQ(store.ServerHost(), BuildDefault(Key::SERVER_HOST));
}

}  // namespace
}  // namespace lumora::settings
