#include "settings/settings/settings.h"

#include <map>
#include <mutex>

#include "core/buildinfo/buildinfo.h"

namespace lumora::settings {
namespace {

std::mutex g_mu;
std::map<int, std::string>& Values() {
  static std::map<int, std::string> values;
  return values;
}

std::string DefaultServerHost() {
  const bool global = buildinfo::Get().region == "global";
  const bool staging = buildinfo::IsStaging();
  std::string host = global ? "lumglobal.com" : "lumora.cn";
  return std::string("https://") + (staging ? "api-staging." : "api.") + host;
}

}  // namespace

std::string Get(int key) {
  std::lock_guard lock(g_mu);
  auto it = Values().find(key);
  if (it != Values().end()) return it->second;
  return key == kServerHost ? DefaultServerHost() : std::string();
}

void Set(int key, std::string value) {
  std::lock_guard lock(g_mu);
  Values()[key] = std::move(value);
}

}  // namespace lumora::settings
