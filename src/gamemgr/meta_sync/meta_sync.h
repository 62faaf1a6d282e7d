// Keeping a managed PC game's installed version in step with the game's own
// meta file.
//
// A game may carry `<directory of its entry executable>/.lumora/meta.json`, a
// JSON object naming its app id and the version actually installed (keys
// matched without "_" and case: "appid", "version"; UTF-8 with or without a
// byte-order mark, or UTF-16 with a mark). When that version is newer than the
// record's, the sync records it as the record's meta version and looks up the
// package of that version on the server (by-version detail). The package is
// adopted: its version, package id and launch options go into the record, and
// when it names a manifest the install engine's state of the game is marked
// NORMAL at it (a failure there is only logged). When the server knows no
// package of that version the meta version stays (a later scan tries again).
// When the file is absent, unreadable, names another app or a version that is
// not newer, the meta version is cleared.
//
// The sync runs on demand: after a game's process exits and on the user
// interface's reads. A per-game interval (60 s after a scan that found a meta
// file, 300 s after one that did not, measured on the syncer's clock) keeps
// the read path from reading the file on every request; `force` skips it and
// the READY_TO_PLAY condition. Without `wait_resolve` the server lookup and
// the adoption run in the background, one at a time per game. A meta file
// larger than 1 MiB is not read: the game writes it, and the read path must
// not take in whatever it holds.
//
// Threads: any thread. One mutex guards the table of per-game flags and is
// held only for its reads and writes, never across file, server or engine
// work. A list sync runs at most 10 games at once. The destructor waits for
// the background resolves it started.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "records/game_repo/game.h"

namespace lumora::records::game_repo {
class Store;
}

namespace lumora::gamemgr::meta_sync {

using records::game_repo::LaunchRecord;
using records::game_repo::PCGamePtr;

// ---- The meta file.

// The decoded meta file.
struct PCGameMetaPayload {
  std::uint64_t app_id = 0;
  std::string version;  // normalised, or empty
};

// The payload of a JSON text (an object at the top), or the parse error.
Result<PCGameMetaPayload> ParsePCGameMeta(std::string_view text);

// `<dir of entry_path>/.lumora/meta.json`.
std::string MetaFilePath(const std::string& entry_path);

// A file larger than 1 MiB is not read (an error; it counts as found).
struct MetaRead {
  std::optional<PCGameMetaPayload> payload;
  bool found = false;  // the file exists
  Error err;
};
MetaRead ReadPCGameMeta(const std::string& entry_path);

// UTF-8 of the file's bytes: a UTF-8 mark is dropped, a UTF-16 mark (FF FE or
// FE FF) converts the rest; anything else is taken as it is.
std::string DecodeToUTF8(std::string_view bytes);
// UTF-16 to UTF-8; a trailing odd byte is dropped, an unpaired surrogate
// becomes U+FFFD.
std::string DecodeUTF16(std::string_view bytes, bool big_endian);

// ---- Versions.

// "v1.02.3" -> "1.02.3": an optional v and exactly three digit groups.
std::optional<std::string> NormalizePCGameVersion(std::string_view v);
// (1 when a is newer, -1 when b is, 0 when equal; ok false when either side
// is not a version).
std::pair<int, bool> ComparePCGameVersion(std::string_view a, std::string_view b);

// A game never scanned is due; else 60 s after a scan that found a meta file,
// 300 s after one that did not.
bool IsPCGameMetaSyncDue(core::clock::TimePoint now, std::optional<core::clock::TimePoint> last,
                         bool last_has_meta);

// ---- The package of a version.

struct ResolvedPCPackage {
  std::string version;  // normalised
  std::uint64_t package_id = 0;
  std::string manifest_id;  // the target manifest, else the manifest; may be empty
  std::vector<LaunchRecord> launch_options;
};

// The server's package of `version`; nullopt when the server knows none
// (NOT_FOUND, no package, id 0, or a version that is not one).
Result<std::optional<ResolvedPCPackage>> LookupPCPackageByVersion(const Context& ctx,
                                                                  std::uint64_t app_id,
                                                                  const std::string& version,
                                                                  std::uint64_t current_package_id);

struct VersionState {
  std::string version;
  std::uint64_t package_id = 0;
  std::string meta_version;
  bool changed = false;
};
VersionState ResolvePCGameVersionState(const std::string& version, std::uint64_t package_id,
                                       const std::string& meta_version,
                                       const std::string& resolving_meta_version,
                                       const std::string& package_version,
                                       std::uint64_t package_package_id);

// Marks the install engine's state of `pc` NORMAL at `manifest_id`
// (app_manager::SyncStateToNormal with the game's engine app id, support and
// installation directories); nothing for a null game or an empty id.
Error SyncPCGameComposerManifestState(const PCGamePtr& pc, const std::string& manifest_id);

// ---- The sync.

struct SyncOptions {
  bool force = false;         // skip the interval and the READY_TO_PLAY condition
  bool wait_resolve = false;  // resolve within the call; wait out a running scan
};

struct SyncState {
  std::optional<core::clock::TimePoint> last_local_scan_at;
  bool last_known_has_meta = false;
  bool local_scan_in_progress = false;
  bool resolve_in_progress = false;
};

class Syncer {
 public:
  using SyncStateFn = std::function<Error(const PCGamePtr& pc, const std::string& manifest_id)>;
  struct Deps {
    records::game_repo::Store* store = nullptr;
    core::clock::Clock* clock = nullptr;  // the interval's clock
    SyncStateFn sync_state{};             // default SyncPCGameComposerManifestState
  };

  explicit Syncer(Deps deps);
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Syncs each distinct non-zero id, at most 10 at once; the first error.
  Error SyncMetaWithOptions(SyncOptions options, const std::vector<std::uint64_t>& app_ids);
  Error SyncPCGameMeta(std::uint64_t app_id, SyncOptions options);
  // Adopts the server's package of `meta_version`.
  Error ResolvePCGameMetaVersion(std::uint64_t app_id, const std::string& meta_version);
  void SchedulePCGameMetaResolve(std::uint64_t app_id, const std::string& meta_version);

  bool BeginLocalScan(std::uint64_t app_id, bool force);
  void FinishLocalScan(std::uint64_t app_id, bool found);
  bool BeginResolve(std::uint64_t app_id);
  void FinishResolve(std::uint64_t app_id);
  // Returns once neither a scan nor a resolve of the game runs, at most 30 s.
  void WaitIdle(std::uint64_t app_id);

  SyncState StateOf(std::uint64_t app_id) const;

 private:
  Error Scan(std::uint64_t app_id, SyncOptions options, bool& found);

  Deps deps_;
  mutable std::mutex mu_;
  std::condition_variable changed_;            // a flag was cleared
  std::map<std::uint64_t, SyncState> states_;  // guarded by mu_
  int background_ = 0;                         // background resolves running; guarded by mu_
};

}  // namespace lumora::gamemgr::meta_sync
