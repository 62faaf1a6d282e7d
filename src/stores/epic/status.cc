// The Epic records, the launcher's cached installed and run status, and the
// current account from the launcher's settings file.

#include <cstdlib>
#include <fstream>
#include <set>

#include <re2/re2.h>

#include "core/textx/textx.h"
#include "platform/appinstalled/appinstalled.h"
#include "stores/epic/internal/epic_internal.h"

namespace lumora::stores::epic {

using core::textx::AsciiLower;
using core::textx::TrimSpace;

namespace {
std::string RemoteProgressText(const Error& cause) {
  std::string text = ErrRemoteProgressUnavailable.message();
  if (cause) text += ": " + cause.message();
  return text;
}
}  // namespace

RemoteProgressError::RemoteProgressError(Error cause, bool retryable)
    : ErrorInfo(RemoteProgressText(cause),
                cause ? std::vector<Error>{ErrRemoteProgressUnavailable, cause}
                      : std::vector<Error>{ErrRemoteProgressUnavailable}),
      retryable_(retryable) {}

Error NewRemoteProgressError(Error cause, bool retryable) {
  return Error(std::make_shared<RemoteProgressError>(std::move(cause), retryable));
}

bool RemoteProgressRetryable(const Error& err) {
  const auto* e = errors::As<RemoteProgressError>(err);
  return e != nullptr && e->retryable();
}

Error ValidateAppRef(const AppRef& ref) {
  if (TrimSpace(ref.Namespace).empty()) return errors::New("empty Epic namespace");
  if (TrimSpace(ref.CatalogItemID).empty()) return errors::New("empty Epic catalog item ID");
  if (TrimSpace(ref.ArtifactID).empty()) return errors::New("empty Epic artifact ID");
  return nullptr;
}

AppRef NormalizeRef(const AppRef& ref) {
  return AppRef{std::string(TrimSpace(ref.Namespace)), std::string(TrimSpace(ref.CatalogItemID)),
                std::string(TrimSpace(ref.ArtifactID))};
}

std::string NormalizeAppRef(const AppRef& ref) {
  const AppRef n = NormalizeRef(ref);
  return AsciiLower(n.Namespace + ":" + n.CatalogItemID + ":" + n.ArtifactID);
}

App CloneApp(const App& app) { return app; }  // plain values: a copy is deep

Result<ClientStatus> GetClientStatus() { return internal::GetClientStatusCached(); }

Result<std::string> GetCurrentUser() {
  const std::string path = internal::SettingsFilePath();
  if (path.empty()) return Fail(ErrCurrentUserUnavailable);
  return internal::ReadConfiguredAccount(path);
}

namespace internal {
namespace {

using namespace std::chrono_literals;

constexpr auto kInstalledTTL = 10s;
constexpr auto kStatusTTL = 1s;

struct InstalledCache {
  std::mutex mu;
  TimePoint expires{};
  bool installed = false;
  Error err;
};
InstalledCache& Installed() {
  static auto* cache = new InstalledCache;
  return *cache;
}

struct StatusCache {
  std::mutex mu;
  TimePoint expires{};
  std::string status;
  int port = 0;
  Error err;
};
StatusCache& Status() {
  static auto* cache = new StatusCache;
  return *cache;
}

TimePoint Now() { return std::chrono::steady_clock::now(); }

const RE2& AccountSection() {
  static const auto* re = new RE2("(?i)^([0-9a-f]{32})_");
  return *re;
}

}  // namespace

Result<bool> GetClientInstalled() {
  InstalledCache& c = Installed();
  std::lock_guard lock(c.mu);
  const TimePoint now = Now();
  if (now < c.expires) {
    if (c.err) return Fail(c.err);
    return c.installed;
  }
  c.installed = platform::appinstalled::ApplicationInstalled(kLauncherApplication);
  c.err = nullptr;
  c.expires = now + kInstalledTTL;
  return c.installed;
}

Result<ClientStatus> GetClientStatusCached() {
  StatusCache& c = Status();
  std::lock_guard lock(c.mu);
  if (Now() < c.expires) {
    if (c.err) return Fail(c.err);
    return ClientStatus{c.status, c.port};
  }
  std::string status;
  int port = 0;
  Error err;
  auto installed = GetClientInstalled();
  if (!installed) {
    status = kClientUnknown;
    err = installed.error();
  } else if (!*installed) {
    status = kClientNotInstalled;
  } else {
    RuntimeStatus rs = DetectClientRuntimeStatus();
    status = rs.status;
    port = rs.port;
    err = rs.err;
  }
  c.status = status;
  c.port = port;
  c.err = err;
  c.expires = Now() + kStatusTTL;
  if (err) return Fail(err);
  return ClientStatus{status, port};
}

void CacheClientStatus(std::string_view status, int port, Error err) {
  StatusCache& c = Status();
  std::lock_guard lock(c.mu);
  c.status = std::string(status);
  c.port = port;
  c.err = std::move(err);
  c.expires = Now() + kStatusTTL;
}

void InvalidateClientStatusCache() {
  StatusCache& c = Status();
  std::lock_guard lock(c.mu);
  c.expires = TimePoint{};
}

void ResetCachesForTesting() {
  {
    InstalledCache& c = Installed();
    std::lock_guard lock(c.mu);
    c.expires = TimePoint{};
  }
  InvalidateClientStatusCache();
  ResetProgressCacheForTesting();
}

std::string SettingsFilePath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return std::string(home) +
         "/Library/Application Support/Epic/EpicGamesLauncher/Saved/Config/MacEditor/"
         "GameUserSettings.ini";
}

Result<std::string> ReadConfiguredAccount(const std::string& path) {
  constexpr std::size_t kMaxLine = 1 << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(ErrCurrentUserUnavailable);
  std::set<std::string> accounts;
  std::string line;
  while (true) {
    line.clear();
    // Reads one line, refusing one longer than the limit.
    char ch = 0;
    bool any = false;
    while (in.get(ch)) {
      any = true;
      if (ch == '\n') break;
      if (line.size() >= kMaxLine) return Fail(ErrCurrentUserUnavailable);
      line.push_back(ch);
    }
    if (!any) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string_view t = TrimSpace(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      const std::string name(t.substr(1, t.size() - 2));
      std::string id;
      if (RE2::PartialMatch(name, AccountSection(), &id)) accounts.insert(AsciiLower(id));
    }
  }
  if (in.bad()) return Fail(ErrCurrentUserUnavailable);
  if (accounts.size() != 1) return Fail(ErrCurrentUserUnavailable);
  return *accounts.begin();
}

}  // namespace internal
}  // namespace lumora::stores::epic
