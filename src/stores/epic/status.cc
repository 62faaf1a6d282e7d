// The Epic records, the launcher's cached installed and run status, and the
// current account from the launcher's settings file.

#include <cstdlib>
#include <set>

#include <re2/re2.h>

#include "core/filex/filex.h"
#include "core/textx/textx.h"
#include "stores/client_status/client_status.h"
#include "stores/epic/internal/epic_internal.h"

namespace lumora::stores::epic {

using core::textx::AsciiLower;
using core::textx::TrimSpace;

namespace {
// With no cause the text is the sentinel's message alone; with one, the cause's message follows
// after a colon.
std::string RemoteProgressText(const Error& cause) {
  std::string text = ErrRemoteProgressUnavailable.message();
  if (cause) text += ": " + cause.message();
  return text;
}
}  // namespace

// The wrapped list holds the sentinel and, if there is one, the cause. A null cause is left out so
// that the list has no empty entry.
RemoteProgressError::RemoteProgressError(Error cause, bool retryable)
    : ErrorInfo(RemoteProgressText(cause),
                cause ? std::vector<Error>{ErrRemoteProgressUnavailable, cause}
                      : std::vector<Error>{ErrRemoteProgressUnavailable}),
      retryable_(retryable) {}

Error NewRemoteProgressError(Error cause, bool retryable) {
  return Error(std::make_shared<RemoteProgressError>(std::move(cause), retryable));
}

// An error that holds no RemoteProgressError counts as not retryable.
bool RemoteProgressRetryable(const Error& err) {
  const auto* e = errors::As<RemoteProgressError>(err);
  return e != nullptr && e->retryable();
}

// Reports the first part that is empty or only spaces. The ref itself is left untrimmed, so a
// caller that needs trimmed parts must also use NormalizeRef.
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

// Builds one key for comparing refs without regard to case or outer spaces: " Fn ", "Ab" and "X1"
// give "fn:ab:x1". Only ASCII letters are lowered, and empty parts are not refused here.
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

// Built on first use and never destroyed, so the reference stays valid until the process ends. The
// lambda is the probe that supplies a fresh run status.
client_status::ClientStatusCache& Cache() {
  static auto* cache = client_status::NewApplicationCache(kLauncherApplication, [] {
    RuntimeStatus rs = DetectClientRuntimeStatus();
    return client_status::Detected{rs.status, rs.port, rs.err};
  });
  return *cache;
}

// Matches a section name that starts with exactly 32 hexadecimal digits and an underscore, in
// either case, and captures the digits. With 31 or 33 digits before the underscore there is no
// match.
const RE2& AccountSection() {
  static const auto* re = new RE2("(?i)^([0-9a-f]{32})_");
  return *re;
}

}  // namespace

Result<bool> GetClientInstalled() { return Cache().Installed(); }

Result<ClientStatus> GetClientStatusCached() { return Cache().Get(); }

void CacheClientStatus(std::string_view status, int port, Error err) {
  Cache().Put(status, port, std::move(err));
}

void InvalidateClientStatusCache() { Cache().Invalidate(); }

// The test fixture calls this in set-up and tear-down, so that results cached under one test's
// HOME do not reach the next.
void ResetCachesForTesting() {
  Cache().InvalidateInstalled();
  InvalidateClientStatusCache();
  ResetProgressCacheForTesting();
}

// HOME is read at each call, so a changed value takes effect at once. An unset or empty HOME gives
// an empty path, which GetCurrentUser turns into its error.
std::string SettingsFilePath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return std::string(home) +
         "/Library/Application Support/Epic/EpicGamesLauncher/Saved/Config/MacEditor/"
         "GameUserSettings.ini";
}

// Collects the account IDs found in section headers and succeeds only if they name a single
// account.
Result<std::string> ReadConfiguredAccount(const std::string& path) {
  constexpr std::size_t kMaxLine = 1 << 20;
  // The launcher writes this file: a FIFO or a huge file is skipped
  // (core/filex); a link is read where it leads.
  Result<std::string> text = core::filex::ReadForeignFile(path, core::filex::kMaxTextManifestSize,
                                                          core::filex::Links::kFollow);
  if (!text) return Fail(ErrCurrentUserUnavailable);
  std::set<std::string> accounts;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline. Without the npos case, npos + 1 would wrap to 0 and the
    // loop would read the same text forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A line longer than the limit is refused.
    if (line.size() > kMaxLine) return Fail(ErrCurrentUserUnavailable);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view t = TrimSpace(line);
    // The size test comes first because front() and back() must not be called on an empty line.
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      const std::string name(t.substr(1, t.size() - 2));
      std::string id;
      // Lowered before insertion, so one account written in two casings counts once.
      if (RE2::PartialMatch(name, AccountSection(), &id)) accounts.insert(AsciiLower(id));
    }
  }
  // No account, or two different ones, leaves no clear answer, so neither is guessed at.
  if (accounts.size() != 1) return Fail(ErrCurrentUserUnavailable);
  return *accounts.begin();
}

}  // namespace internal
}  // namespace lumora::stores::epic
