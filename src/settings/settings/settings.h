// The process-wide store of the back end's numbered settings.
//
// Every setting is a text under one `Key`. Three kinds of value live side by
// side: build constants (version, endpoints, ids, folder names), values the
// back end derives or remembers (device identity, language, channel, download
// mode and limit, and in single-account builds the user id and the sealed
// credential), and values computed on every read (client descriptor, server
// clock offset, install path, launch at startup).
//
// Lifecycle. The defaults exist from construction. `Init` (once, right after
// the database opens) restores the persisted values from the bucket
// "settings", starts every key's restore function in the background and, when
// all have returned, writes the persisted keys back once. Reading, listing or
// updating any key before `Init` is a programming error that stops the
// process ("restore not started"). Test, benchmark and fuzz programs, which
// build stores they never start, may read keys without a restore function
// earlier (early_reads.h).
//
// Stored form. Key number as 4 bytes big-endian; the credential (302) is sealed
// at rest (12-byte nonce, AES-256-GCM ciphertext and tag, no additional data);
// the marker "legacy_electron_credential_imported_v1" (0x01) records that a
// credential was written. A stored value that does not open reads as absent,
// but is never overwritten or deleted by the write-back: only an explicit
// update of that key replaces it. "key store unavailable" and "value does not
// verify" are logged apart.
//
// Threads. Any thread may read after `Init`; a read waits only for its own
// key's one restore. `Update` runs under the store's gate (gate before the
// database); update hooks and credential listeners run after the gate is
// released, on the updater's thread. Hooks and listeners are registered during
// start-up and never removed. Errors are values; nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "settings/account_repo/credential.h"
#include "settings/account_repo/errors.h"
#include "settings/slscredentials/slscredentials.h"

namespace apis::lumpc::m {
class SystemInfo;
}
namespace lumora::core::boltdb {
class Db;
}
namespace lumora::platform::credential_crypto {
class Sealer;
}
namespace lumora::settings::account_repo {
class Store;
}

namespace lumora::settings {

enum class Key : std::int32_t {
  UNKNOWN = 0,
  VERSION_NAME = 1,
  VERSION_CODE = 2,
  VERSION_PRERELEASE = 3,
  VERSION_BUILD_TIME = 4,
  VERSION_GIT_COMMIT = 5,
  RELEASE_PLATFORM_APP_ID = 80,
  RELEASE_PLATFORM_ANDROID_EMULATOR_APP_ID = 81,
  RELEASE_PLATFORM_INSTANT_GAMES_RUNTIME_APP_ID = 82,
  XUA = 100,
  PROJECT_NAME = 101,
  CLIENT_ID = 103,
  TIME_OFFSET_MS = 104,
  LUMORA_INSTALL_PATH = 110,
  LUMORA_DATA_DIR_NAME = 111,
  LUMORA_DATA_GAME_DIR_NAME = 112,
  LUMORA_DATA_SUPPORT_DIR_NAME = 113,
  LUMORA_DATA_MINIAPP_DIR_NAME = 114,
  SERVER_HOST = 200,
  RELEASE_PLATFORM_HOST = 201,
  OAUTH_API_HOST = 202,
  CORVANE_ONE_ID_HOST = 203,
  IPV4_API_HOST = 204,
  MINIAPP_HOST = 205,
  PCSDK_HOST = 206,
  USER_ID = 300,
  ACCESS_TOKEN = 302,
  LANG = 303,
  CHANNEL = 304,
  DEVICE_UUID = 400,
  HARDWARE_ID = 401,
  CORVANE_ONE_ID = 402,
  SESSION_ID = 403,
  SLS_ENDPOINT = 500,
  SLS_PROJECT = 501,
  SLS_LOGSTORE = 502,
  SLS_APM_ENDPOINT = 503,
  SLS_APM_PROJECT = 504,
  SLS_APM_LOGSTORE = 505,
  LAUNCH_AT_STARTUP = 600,
  DOWNLOAD_MODE = 601,
  DOWNLOAD_LIMIT_BPS = 602,
};

// Every key of the enum in number order.
const std::vector<Key>& AllKeys();
// The JSON form: the name in lower case ("download_mode"); unknown names read
// as UNKNOWN.
std::string KeyName(Key key);
Key KeyFromName(std::string_view name);

// Kept for existing callers: the numbers of two settings.
inline constexpr Key kServerHost = Key::SERVER_HOST;
inline constexpr Key kDownloadMode = Key::DOWNLOAD_MODE;

// The active account is held by a session; identity changes must wait
// (code 13).
using account_repo::ErrAccountBusy;

// The bucket's marker key of a stored (or once offered) credential.
inline constexpr std::string_view kLegacyCredentialMarker =
    "legacy_electron_credential_imported_v1";

struct Setting {
  Key key = Key::UNKNOWN;
  std::string value;
};

// The MAC credential of one signed-in user; JSON keys are the field names.
using account_repo::AccessToken;
using account_repo::DecodeAccessToken;
using account_repo::EncodeAccessToken;

// The distribution channel of the installation.
struct Channel {
  std::string text, main, sub, cap, sess;
  bool operator==(const Channel&) const = default;
};
const Channel& DefaultChannel();
// The channel of the text of a "channel.conf" (surrounding blanks removed;
// empty or NUL-containing text gives the default channel).
Channel ParseChannel(std::string_view text);
std::string EncodeChannel(const Channel& channel);
std::optional<Channel> DecodeChannel(std::string_view json);

// The normalisations of the download settings.
std::string NormalizeDownloadMode(std::string_view text);
std::string NormalizeDownloadLimitBPS(std::string_view text);
// A random version-4 UUID as 32 lower-case hex digits.
std::string NewDeviceUUID();

using ChangeMap = std::map<Key, std::string>;

// Moves the log service's credential variables of this build
// (LUMORA_SLS_PROD_*, LUMORA_SLS_RND_* for staging servers: ACCESS_KEY_ID,
// ACCESS_KEY_SECRET, SECURITY_TOKEN) from the process environment into this
// process's memory, where the first
// Store::SLSCredentials finds them, so that no child inherits them. The back
// end calls it at the very start, before it starts any thread: removing a
// variable races with every other thread's getenv (libcurl and gRPC read
// theirs at any time). A later call takes only variables set since; it never
// removes one that is not set.
void TakeSLSEnvironment();

// An installation's sealed log-service credential record (slscredentials.h).
struct SealedSLSRecord {
  std::string environment;  // the environment the record was made for
  int version = 0;
  std::string key_base64;
  std::string sealed_base64;
};
using UpdateHook = std::function<void(const ChangeMap&)>;
using AccessTokenListener = std::function<void(const AccessToken&)>;

// What the store reads from outside; every member has a default that reads the
// real thing (the process-wide database, system facts, executable, login
// item, sealer).
struct Deps {
  core::boltdb::Db* db = nullptr;
  std::function<const apis::lumpc::m::SystemInfo&()> system_info;
  std::function<Result<std::string>()> executable;
  std::function<bool()> launch_at_startup;
  std::function<Error(bool)> set_launch_at_startup;
  std::function<Result<std::shared_ptr<const platform::credential_crypto::Sealer>>()> aead;
  // The network-type code of the client descriptor.
  std::function<std::string()> xua_network_type;
  // Multi-account builds: the account store (default: the process-wide one)
  // that gives the user id, the credential and its change notifications.
  account_repo::Store* accounts = nullptr;
  // The active account's user id in multi-account builds (0: none); default:
  // the account store's.
  std::function<std::uint64_t()> active_user_id;
  // The sealed log-service credential record that the installation supplies,
  // with its key from the system's key store; none when there is no record or
  // no key. Default: the resource file "sls_credentials.json" with the key
  // store's item "sls-credentials-key" (internal/installed_sls_record.h).
  std::function<std::optional<SealedSLSRecord>()> sls_sealed_record;
};

class Store {
 public:
  explicit Store(Deps deps = {});
  ~Store();  // waits for the background restores and write-back
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void Init();
  // Testing and shutdown: waits until the write-back of `Init` has finished.
  void WaitRestored();
  // The same, for at most `limit`; true when the write-back has finished or
  // none was begun.
  bool WaitRestored(std::chrono::nanoseconds limit);

  std::string Get(Key key);
  std::vector<Setting> List();
  bool Readonly(Key key) const;
  Error Update(const ChangeMap& changes);
  void AddUpdateHook(UpdateHook hook);

  // Typed getters.
  std::string ServerHost() { return get(Key::SERVER_HOST); }
  std::string ClientID() { return get(Key::CLIENT_ID); }
  std::string ProjectName() { return get(Key::PROJECT_NAME); }
  std::string ReleasePlatformAppID() { return get(Key::RELEASE_PLATFORM_APP_ID); }
  std::string ReleasePlatformAndroidEmulatorAppID() {
    return get(Key::RELEASE_PLATFORM_ANDROID_EMULATOR_APP_ID);
  }
  std::string ReleasePlatformInstantGamesRuntimeAppID() {
    return get(Key::RELEASE_PLATFORM_INSTANT_GAMES_RUNTIME_APP_ID);
  }
  std::string LumoraDataDirName() { return get(Key::LUMORA_DATA_DIR_NAME); }
  std::string LumoraDataGameDirName() { return get(Key::LUMORA_DATA_GAME_DIR_NAME); }
  std::string LumoraDataSupportDirName() { return get(Key::LUMORA_DATA_SUPPORT_DIR_NAME); }
  std::string LumoraDataMiniappDirName() { return get(Key::LUMORA_DATA_MINIAPP_DIR_NAME); }
  std::string ReleasePlatformHost() { return get(Key::RELEASE_PLATFORM_HOST); }
  std::string OAuthAPIHost() { return get(Key::OAUTH_API_HOST); }
  std::string IPv4APIHost() { return get(Key::IPV4_API_HOST); }
  std::string MiniappHost() { return get(Key::MINIAPP_HOST); }
  std::string PCSDKHost() { return get(Key::PCSDK_HOST); }
  std::string SLSEndpoint() { return get(Key::SLS_ENDPOINT); }
  std::string SLSProject() { return get(Key::SLS_PROJECT); }
  std::string SLSLogstore() { return get(Key::SLS_LOGSTORE); }
  std::string APMSLSEndpoint() { return get(Key::SLS_APM_ENDPOINT); }
  std::string APMSLSProject() { return get(Key::SLS_APM_PROJECT); }
  std::string APMSLSLogstore() { return get(Key::SLS_APM_LOGSTORE); }
  static std::string LumoraResourcesDirForInstallPath(const std::string& path);
  static std::string LumoraUpdaterTemplatePathForInstallPath(const std::string& path);
  std::string LumoraUpdaterTemplatePath() {
    return LumoraUpdaterTemplatePathForInstallPath(LumoraInstallPath());
  }
  std::string DownloadMode() { return get(Key::DOWNLOAD_MODE); }
  std::uint64_t DownloadLimitBPS();
  std::string TimeOffset();
  std::string LumoraInstallPath();
  std::string ReportHost() const;
  std::pair<std::string, std::string> ABSLSDestination() const;

  // Identity.
  std::string UserID();
  std::optional<settings::AccessToken> AccessToken();
  void AddAccessTokenUpdate(AccessTokenListener listener);
  std::string Lang() { return get(Key::LANG); }
  settings::Channel Channel();
  std::string DeviceUUID() { return get(Key::DEVICE_UUID); }
  std::string HardwareID() { return get(Key::HARDWARE_ID); }
  std::string SessionID() { return get(Key::SESSION_ID); }
  std::string CorvaneOneID() { return get(Key::CORVANE_ONE_ID); }
  std::string XUA() { return XUAForUser(UserID()); }
  std::string XUAForUser(const std::string& user_id);

  // The one-time import of the old desktop client's credential (single-account
  // builds): true when it was stored. Runs at most once per database.
  Result<bool> ImportLegacyCredential(const std::string& credential_json);

  // The log service's upload credentials. The environment variables
  // LUMORA_SLS_PROD_* (LUMORA_SLS_RND_* for staging servers) ACCESS_KEY_ID,
  // ACCESS_KEY_SECRET and SECURITY_TOKEN are the ones TakeSLSEnvironment took
  // (the first call takes any still in the environment itself); later calls
  // give the first call's outcome. When any of them is set (also
  // to an empty value) the id and the secret must be non-blank, else "incomplete
  // SLS environment credentials" (never completed from a sealed record).
  // When none is set, the installation's sealed record (Deps::sls_sealed_record)
  // is opened for the build's environment ("rnd" for staging servers, else
  // "prod"); without one, slscredentials::ErrInvalid.
  using SLSCredential = slscredentials::Credentials;
  Result<SLSCredential> SLSCredentials();

  // The gate's generation: raised whenever the signed-in identity changes.
  std::uint64_t Generation() const;
  // Account sessions (single-account builds): while one is held, identity
  // changes fail with ErrAccountBusy.
  void AcquireSession();
  void ReleaseSession();
  // Under one hold of the gate: the generation, the user id and the
  // credential (single-account builds).
  struct GateIdentity {
    std::uint64_t generation = 0;
    std::string user_id;
    std::optional<settings::AccessToken> token;
  };
  GateIdentity CaptureGateIdentity();
  // Under one hold of the gate: when the generation and the user id are still
  // these, counts one more session holder and answers true.
  bool AcquireSessionIf(std::uint64_t generation, const std::string& user_id);

  // The stored value of `key` after its restore.
  std::string get(Key key);

 private:
  settings::Channel ReadChannelFile();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace internal {
// Whether a read of a key without a restore function may come before `Init`.
// Off in the back end; the object that testing/settings_reads links into every
// test, benchmark and fuzz program turns it on when the program loads.
void AllowReadsBeforeInit(bool allowed);
bool ReadsBeforeInitAllowed();
}  // namespace internal

// The process-wide store (built on first use with the real dependencies).
Store& Default();
void Init();
std::string Get(Key key);
Error Update(const ChangeMap& changes);
// The value `key` has in this build before anything is restored or updated
// (the build constants of its product, region and server); "" for none.
std::string BuildDefault(Key key);

}  // namespace lumora::settings
