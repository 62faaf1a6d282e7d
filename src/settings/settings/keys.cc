// The key table: every key of the store with its name in the JSON form.
#include "settings/settings/settings.h"

#include <string>
#include <string_view>
#include <vector>

namespace lumora::settings {
namespace {

struct KeyInfo {
  Key key;
  const char* name;
};
// One row per key. `AllKeys`, and through it `Store::List`, follows this table, so a key without a
// row is missing from the list and cannot be found by name. The names are the JSON form that
// readers of the settings see, so renaming one changes that form. When a key or a name appears
// twice, the lookups below take the first row.
constexpr KeyInfo kKeys[] = {
    {Key::UNKNOWN, "unknown"},
    {Key::VERSION_NAME, "version_name"},
    {Key::VERSION_CODE, "version_code"},
    {Key::VERSION_PRERELEASE, "version_prerelease"},
    {Key::VERSION_BUILD_TIME, "version_build_time"},
    {Key::VERSION_GIT_COMMIT, "version_git_commit"},
    {Key::RELEASE_PLATFORM_APP_ID, "release_platform_app_id"},
    {Key::RELEASE_PLATFORM_ANDROID_EMULATOR_APP_ID, "release_platform_android_emulator_app_id"},
    {Key::RELEASE_PLATFORM_INSTANT_GAMES_RUNTIME_APP_ID,
     "release_platform_instant_games_runtime_app_id"},
    {Key::XUA, "xua"},
    {Key::PROJECT_NAME, "project_name"},
    {Key::CLIENT_ID, "client_id"},
    {Key::TIME_OFFSET_MS, "time_offset_ms"},
    {Key::LUMORA_INSTALL_PATH, "lumora_install_path"},
    {Key::LUMORA_DATA_DIR_NAME, "lumora_data_dir_name"},
    {Key::LUMORA_DATA_GAME_DIR_NAME, "lumora_data_game_dir_name"},
    {Key::LUMORA_DATA_SUPPORT_DIR_NAME, "lumora_data_support_dir_name"},
    {Key::LUMORA_DATA_MINIAPP_DIR_NAME, "lumora_data_miniapp_dir_name"},
    {Key::SERVER_HOST, "server_host"},
    {Key::RELEASE_PLATFORM_HOST, "release_platform_host"},
    {Key::OAUTH_API_HOST, "oauth_api_host"},
    {Key::CORVANE_ONE_ID_HOST, "corvane_one_id_host"},
    {Key::IPV4_API_HOST, "ipv4_api_host"},
    {Key::MINIAPP_HOST, "miniapp_host"},
    {Key::PCSDK_HOST, "pcsdk_host"},
    {Key::USER_ID, "user_id"},
    {Key::ACCESS_TOKEN, "access_token"},
    {Key::LANG, "lang"},
    {Key::CHANNEL, "channel"},
    {Key::DEVICE_UUID, "device_uuid"},
    {Key::HARDWARE_ID, "hardware_id"},
    {Key::CORVANE_ONE_ID, "corvane_one_id"},
    {Key::SESSION_ID, "session_id"},
    {Key::SLS_ENDPOINT, "sls_endpoint"},
    {Key::SLS_PROJECT, "sls_project"},
    {Key::SLS_LOGSTORE, "sls_logstore"},
    {Key::SLS_APM_ENDPOINT, "sls_apm_endpoint"},
    {Key::SLS_APM_PROJECT, "sls_apm_project"},
    {Key::SLS_APM_LOGSTORE, "sls_apm_logstore"},
    {Key::LAUNCH_AT_STARTUP, "launch_at_startup"},
    {Key::DOWNLOAD_MODE, "download_mode"},
    {Key::DOWNLOAD_LIMIT_BPS, "download_limit_bps"},
};

}  // namespace

// Keeps the table's order and includes UNKNOWN, which callers such as `Store::List` skip
// themselves. The vector is built on the first call, once even when threads race, and shared
// afterwards.
const std::vector<Key>& AllKeys() {
  static const std::vector<Key> keys = [] {
    std::vector<Key> v;
    for (const KeyInfo& k : kKeys) v.push_back(k.key);
    return v;
  }();
  return keys;
}

// A key without a row gives its number as text, so the result is not empty even then.
// `KeyFromName` does not read such a number back.
std::string KeyName(Key key) {
  for (const KeyInfo& k : kKeys) {
    if (k.key == key) return k.name;
  }
  return std::to_string(static_cast<int>(key));
}

// The match is exact, including case. UNKNOWN stands for any name that is not in the table, and
// also for the name "unknown" itself, so a caller cannot tell the two apart.
Key KeyFromName(std::string_view name) {
  for (const KeyInfo& k : kKeys) {
    if (name == k.name) return k.key;
  }
  return Key::UNKNOWN;
}

}  // namespace lumora::settings
