/*
 * Looks in a game's own meta file for a version newer than the recorded one and moves the stored
 * record to the package the server has for it. SyncMetaWithOptions spreads the ids over workers; a
 * scan notes the found version as the meta version, and a resolve then looks up the package,
 * updates the record and clears the meta version again. The resolve runs inside the scan when the
 * caller wants to wait, otherwise as a background task. Flags per app in states_, guarded by mu_,
 * keep scans of one app from overlapping, and changed_ wakes those who wait for them.
 */
#include "gamemgr/meta_sync/meta_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "apis/clientapi/pcpackage/pcpackage.pb.h"
#include "apis/error/error.pb.h"
#include "composer/app_manager/app_manager.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "gamemgr/launch_options/launch_options.h"
#include "gamemgr/relocation/relocation.h"
#include "records/game_repo/store.h"
#include "server_api/client_api/client_api.h"
#include "server_api/server_api/server_error.h"

namespace lumora::gamemgr::meta_sync {
namespace {

namespace fs = std::filesystem;
namespace game_repo = records::game_repo;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kStepTimeLimit = 15s;
constexpr auto kIdleWaitLimit = 30s;
constexpr std::size_t kParallel = 10;
constexpr std::uintmax_t kMaxMetaFileBytes = 1 << 20;

const logging::Logger& ScanLog() {
  static const logging::Logger* log = new logging::Logger(logging::Named("gamemgr.SyncMeta"));
  return *log;
}
const logging::Logger& ResolveLog() {
  static const logging::Logger* log =
      new logging::Logger(logging::Named("gamemgr.resolvePCGameMetaVersion"));
  return *log;
}

// Releases a write registration when it goes.
class WriteRegistration {
 public:
  WriteRegistration(std::uint64_t app_id, bool background)
      : release_(relocation::BeginPCWrite(app_id, background)) {}
  ~WriteRegistration() {
    if (release_) release_();
  }
  WriteRegistration(const WriteRegistration&) = delete;
  WriteRegistration& operator=(const WriteRegistration&) = delete;

 private:
  std::function<void()> release_;
};

// Lets the meta file spell a key in several ways: app_id, appId and AppID become appid.
std::string FoldKey(std::string_view k) {
  std::string out;
  for (char c : k) {
    if (c == '_') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::optional<std::uint64_t> ParseU64(std::string_view s) {
  s = core::textx::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Expects digits that NormalizePCGameVersion has checked. A number too large for 64 bits becomes
// the largest value, so it still ranks above ordinary ones, and two such numbers rank as equal.
std::int64_t Component(std::string_view digits) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  return v;
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    std::size_t at = s.find('.', from);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

std::vector<LaunchRecord> RecordOptions(const game_repo::PCRecord& r) {
  return {r.launch_options().begin(), r.launch_options().end()};
}

}  // namespace

// ---- The meta file.

Result<PCGameMetaPayload> ParsePCGameMeta(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(errors::New("parse meta file: invalid JSON"));
  if (!j.is_object()) return Fail(errors::New("parse meta file: not a JSON object"));
  PCGameMetaPayload out;
  // Keys come in sorted order, so where two fold to the same name the later one decides: with
  // AppID and app_id present, app_id wins, as capitals sort first.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string key = FoldKey(it.key());
    const json& v = it.value();
    if (key == "appid") {
      std::uint64_t id = 0;
      // The id may be a number or a numeric string. Negative, fractional or other values leave it
      // 0, which stands for no usable id.
      if (v.is_number_unsigned()) id = v.get<std::uint64_t>();
      if (id == 0 && v.is_string()) id = ParseU64(v.get<std::string>()).value_or(0);
      out.app_id = id;
    } else if (key == "version") {
      out.version.clear();
      if (v.is_string()) out.version = NormalizePCGameVersion(v.get<std::string>()).value_or("");
    }
  }
  return out;
}

// The folder lies beside the executable, not at the root of the installation: for /g/5/bin/game
// the result is /g/5/bin/.lumora/meta.json.
std::string MetaFilePath(const std::string& entry_path) {
  return (fs::path(entry_path).parent_path() / ".lumora" / "meta.json").string();
}

// A missing file is an ordinary result: found stays false and err empty. When the file is there
// but can't be read or parsed, found is true and err says why; a stat that fails for another
// reason gives err with found false.
MetaRead ReadPCGameMeta(const std::string& entry_path) {
  MetaRead out;
  if (core::textx::TrimSpace(entry_path).empty()) return out;
  const std::string path = MetaFilePath(entry_path);
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return out;
    }
    out.err =
        errors::Error(std::make_shared<errors::PathError>("stat", path, errors::FromErrorCode(ec)));
    return out;
  }
  if (!fs::exists(st)) return out;
  // Set before the read, because a broken file still counts as present and so gets the shorter
  // interval in IsPCGameMetaSyncDue.
  out.found = true;
  // The file is the game's own: only a small one is read.
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > kMaxMetaFileBytes) {
    out.err = errors::Error(std::make_shared<errors::PathError>(
        "read", path,
        errors::Newf("meta file of {} bytes exceeds {} bytes", size, kMaxMetaFileBytes)));
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    out.err = errors::PathErrorFromErrno("open", path, errno != 0 ? errno : EIO);
    return out;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    out.err = errors::PathErrorFromErrno("read", path, EIO);
    return out;
  }
  Result<PCGameMetaPayload> payload = ParsePCGameMeta(DecodeToUTF8(buf.str()));
  if (!payload) {
    out.err = payload.error();
    return out;
  }
  out.payload = std::move(*payload);
  return out;
}

// Goes by the byte order mark alone. The mark itself is removed, UTF-16 is converted, and input
// without a mark is returned as it is.
std::string DecodeToUTF8(std::string_view b) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
    return std::string(b.substr(3));
  }
  if (b.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) return DecodeUTF16(b.substr(2), false);
  if (b.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) return DecodeUTF16(b.substr(2), true);
  return std::string(b);
}

std::string DecodeUTF16(std::string_view b, bool big_endian) {
  std::vector<std::uint16_t> units;
  units.reserve(b.size() / 2);
  // Takes two bytes at a time and drops an odd last one. The bytes 41 00 give 0x0041 in
  // little-endian order, as do 00 41 in big-endian order.
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(b[big_endian ? i + 1 : i]);
    const auto hi = static_cast<unsigned char>(b[big_endian ? i : i + 1]);
    units.push_back(static_cast<std::uint16_t>(hi << 8 | lo));
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // A surrogate pair holds 20 bits on top of 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      core::textx::AppendUTF8(out, 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) +
                                       (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      core::textx::AppendUTF8(out, 0xFFFD);
    } else {
      core::textx::AppendUTF8(out, u);
    }
  }
  return out;
}

// ---- Versions.

std::optional<std::string> NormalizePCGameVersion(std::string_view v) {
  // Accepts exactly three groups of digits after an optional v: " v1.2.3 " gives "1.2.3", while
  // "1.2" and "1.2.3-beta" give nothing. Leading zeros stay in the text.
  v = core::textx::TrimSpace(v);
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  std::vector<std::string_view> parts = SplitDots(v);
  if (parts.size() != 3) return std::nullopt;
  for (std::string_view p : parts) {
    if (p.empty()) return std::nullopt;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return std::string(v);
}

// Compares the parts as numbers, so 1.10.0 is above 1.9.9 and 01.2.3 equals 1.2.3. The second
// value is false when either side is not a version; the first then means nothing.
std::pair<int, bool> ComparePCGameVersion(std::string_view a, std::string_view b) {
  std::optional<std::string> na = NormalizePCGameVersion(a);
  std::optional<std::string> nb = NormalizePCGameVersion(b);
  if (!na || !nb) return {0, false};
  std::vector<std::string_view> pa = SplitDots(*na);
  std::vector<std::string_view> pb = SplitDots(*nb);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::int64_t x = Component(pa[i]);
    const std::int64_t y = Component(pb[i]);
    if (x != y) return {x > y ? 1 : -1, true};
  }
  return {0, true};
}

// A game that has a meta file is looked at again after 60 seconds, one without after 300; the
// exact limit already counts as due.
bool IsPCGameMetaSyncDue(core::clock::TimePoint now, std::optional<core::clock::TimePoint> last,
                         bool last_has_meta) {
  if (!last) return true;
  return now - *last >= (last_has_meta ? std::chrono::seconds(60) : std::chrono::seconds(300));
}

// ---- The package of a version.

Result<std::optional<ResolvedPCPackage>> LookupPCPackageByVersion(
    const Context& ctx, std::uint64_t app_id, const std::string& version,
    std::uint64_t current_package_id) {
  apis::clientapi::pcpackage::DetailByVersionV2Request req;
  req.set_app_id(app_id);
  req.set_version(version);
  req.set_current_package_id(current_package_id);
  auto got = server_api::client_api::PCPackage().DetailByVersionV2(ctx, req);
  if (!got) {
    const server_api::ServerError* se = server_api::AsServerError(got.error());
    // That the server has no such version is a normal answer, returned as an empty value. Other
    // failures stay errors, so the caller can tell the two apart.
    if (se != nullptr && se->type() == apis::error::NOT_FOUND)
      return std::optional<ResolvedPCPackage>();
    return Fail(got.error());
  }
  if (!got->has_pc_package()) return std::optional<ResolvedPCPackage>();
  const apis::model::PcPackageV2& pkg = got->pc_package();
  std::optional<std::string> v = NormalizePCGameVersion(pkg.version());
  if (pkg.id() == 0 || !v) return std::optional<ResolvedPCPackage>();
  ResolvedPCPackage out;
  out.version = *v;
  out.package_id = pkg.id();
  if (pkg.has_install_param()) {
    const auto& p = pkg.install_param();
    out.manifest_id = p.target_manifest_id().empty() ? p.manifest_id() : p.target_manifest_id();
  }
  for (const auto& c : pkg.launch_config()) {
    LaunchRecord o;
    o.set_entry(c.file_path());
    *o.mutable_args() = c.launch_args();
    o.set_name(c.name());
    out.launch_options.push_back(std::move(o));
  }
  return std::optional<ResolvedPCPackage>(std::move(out));
}

// Chooses the version to record, clearing the meta version in both branches. With 1.2.0 recorded,
// a meta version of 1.2.0 or lower keeps the record, while 1.3.0 takes the version and package id
// that the server returned. When the two can't be compared, the server's package is taken as well.
VersionState ResolvePCGameVersionState(const std::string& version, std::uint64_t package_id,
                                       const std::string& meta_version,
                                       const std::string& resolving_meta_version,
                                       const std::string& package_version,
                                       std::uint64_t package_package_id) {
  auto [order, ok] = ComparePCGameVersion(resolving_meta_version, version);
  if (ok && order <= 0) return VersionState{version, package_id, "", !meta_version.empty()};
  return VersionState{
      package_version, package_package_id, "",
      package_version != version || package_package_id != package_id || !meta_version.empty()};
}

Error SyncPCGameComposerManifestState(const PCGamePtr& pc, const std::string& manifest_id) {
  if (!pc || manifest_id.empty()) return nullptr;
  composer::app_manager::Config cfg;
  cfg.app_id = pc->MigrateFromAppID();
  cfg.cache_dir = pc->SupportDir();
  cfg.install_dir = pc->InstallDir();
  return composer::app_manager::SyncStateToNormal(cfg, manifest_id);
}

// ---- The sync.

Syncer::Syncer(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = &core::clock::Real();
  if (!deps_.sync_state) deps_.sync_state = SyncPCGameComposerManifestState;
}

// Background tasks hold a pointer to this object, so it waits for them without a time limit.
Syncer::~Syncer() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return background_ == 0; });
}

SyncState Syncer::StateOf(std::uint64_t app_id) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(app_id);
  return it == states_.end() ? SyncState{} : it->second;
}

// The check and the flag share one lock, so two callers can't both start. force skips the interval
// but not a scan in progress. After true the caller must call FinishLocalScan.
bool Syncer::BeginLocalScan(std::uint64_t app_id, bool force) {
  const core::clock::TimePoint now = deps_.clock->Now();
  std::lock_guard lock(mu_);
  SyncState& s = states_[app_id];
  if (s.local_scan_in_progress) return false;
  if (!force && !IsPCGameMetaSyncDue(now, s.last_local_scan_at, s.last_known_has_meta)) {
    return false;
  }
  s.local_scan_in_progress = true;
  return true;
}

// The interval runs from the end of the scan, which includes a resolve done in the same call. A
// failed scan is recorded too, so it isn't retried at once unless forced.
void Syncer::FinishLocalScan(std::uint64_t app_id, bool found) {
  const core::clock::TimePoint now = deps_.clock->Now();
  {
    std::lock_guard lock(mu_);
    SyncState& s = states_[app_id];
    s.last_local_scan_at = now;
    s.last_known_has_meta = found;
    s.local_scan_in_progress = false;
  }
  changed_.notify_all();
}

bool Syncer::BeginResolve(std::uint64_t app_id) {
  std::lock_guard lock(mu_);
  SyncState& s = states_[app_id];
  if (s.resolve_in_progress) return false;
  s.resolve_in_progress = true;
  return true;
}

void Syncer::FinishResolve(std::uint64_t app_id) {
  {
    std::lock_guard lock(mu_);
    states_[app_id].resolve_in_progress = false;
  }
  changed_.notify_all();
}

// Gives up after kIdleWaitLimit without telling the caller. The lock is released while waiting, so
// the scan and resolve can clear their flags.
void Syncer::WaitIdle(std::uint64_t app_id) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, kIdleWaitLimit, [&] {
    auto it = states_.find(app_id);
    return it == states_.end() ||
           (!it->second.local_scan_in_progress && !it->second.resolve_in_progress);
  });
}

Error Syncer::SyncMetaWithOptions(SyncOptions options, const std::vector<std::uint64_t>& app_ids) {
  std::vector<std::uint64_t> ids;
  std::set<std::uint64_t> seen;
  // Zero ids and repeats are dropped and the order is kept: {5, 0, 7, 5} becomes {5, 7}. Thus no
  // two workers get the same app.
  for (std::uint64_t id : app_ids) {
    if (id != 0 && seen.insert(id).second) ids.push_back(id);
  }
  if (ids.empty()) return nullptr;
  std::vector<Error> errs(ids.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // The atomic counter gives each index to one worker, which writes just that slot of errs, so
    // no lock is needed.
    for (std::size_t i = next++; i < ids.size(); i = next++) {
      errs[i] = SyncPCGameMeta(ids[i], options);
    }
  };
  if (ids.size() == 1) {
    worker();
  } else {
    // Three ids get three workers, twenty get ten. The workers refer to local variables, so this
    // function has to wait until they end.
    std::vector<std::function<void()>> fns(std::min(kParallel, ids.size()), worker);
    tasks::GoAndWait(std::move(fns), "pc-meta-sync");
  }
  for (const Error& e : errs) {
    if (e) return e;
  }
  return nullptr;
}

Error Syncer::SyncPCGameMeta(std::uint64_t app_id, SyncOptions options) {
  WriteRegistration write(app_id, /*background=*/true);
  Result<PCGamePtr> pc = deps_.store->GetPC(app_id);
  if (!pc || (*pc)->IsLocal()) return nullptr;
  if (!options.force && (*pc)->Status() != apis::lumpc::m::Game_Status_READY_TO_PLAY) {
    return nullptr;
  }
  if (!BeginLocalScan(app_id, options.force)) {
    // A forced scan is refused just when another is running; a caller that wants a finished result
    // waits for that one.
    if (options.force && options.wait_resolve) WaitIdle(app_id);
    return nullptr;
  }
  bool found = false;
  Error err = Scan(app_id, options, found);
  FinishLocalScan(app_id, found);
  return err;
}

Error Syncer::Scan(std::uint64_t app_id, SyncOptions options, bool& found) {
  Result<PCGamePtr> got = deps_.store->GetPC(app_id);
  if (!got) return nullptr;
  const PCGamePtr pc = *got;
  bool changed = false;
  auto entry_path = [&]() -> std::string {
    Result<std::string> p = pc->EntryPath();
    return p ? *p : std::string();
  };
  std::string entry = entry_path();
  if (entry.empty()) {
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), kStepTimeLimit);
    if (Error err = launch_options::GameFixLaunchConfig(ctx, *deps_.store, pc)) {
      ScanLog().WithError(err).Warnw("fix pc game launch config failed", "app_id", app_id);
    } else {
      changed = true;
      entry = entry_path();
    }
    cancel();
  }
  if (!entry.empty()) {
    MetaRead read = ReadPCGameMeta(entry);
    found = read.found;
    if (read.err) {
      ScanLog().WithError(read.err).Warnw("read pc game meta failed", "app_id", app_id,
                                          "entry_path", entry);
    } else if (read.payload && read.payload->app_id == app_id && !read.payload->version.empty()) {
      const std::string meta = read.payload->version;
      auto [order, ok] = ComparePCGameVersion(meta, pc->Version());
      // meta is already in normal form, so ok is false when the recorded version can't be read as
      // one; the file's version is then used.
      if (!ok || order > 0) {
        if (pc->MetaVersion() != meta) {
          pc->SetMetaVersion(meta);
          changed = true;
        }
        // Saved before the resolve, which fetches the game again and stops unless its meta version
        // is this one.
        if (changed) RETURN_IF_ERROR(deps_.store->SavePC({pc}));
        if (options.wait_resolve) return ResolvePCGameMetaVersion(app_id, meta);
        SchedulePCGameMetaResolve(app_id, meta);
        return nullptr;
      }
    }
  }
  // Reached when no newer version was found, for example because the file is gone or the record
  // has caught up; a meta version from an earlier scan is then dropped.
  if (!pc->MetaVersion().empty()) {
    pc->SetMetaVersion("");
    changed = true;
  }
  if (changed) return deps_.store->SavePC({pc});
  return nullptr;
}

void Syncer::SchedulePCGameMetaResolve(std::uint64_t app_id, const std::string& meta_version) {
  if (meta_version.empty() || !BeginResolve(app_id)) return;
  {
    std::lock_guard lock(mu_);
    // Counted before the task starts, so a destructor that runs in between already waits for it.
    ++background_;
  }
  tasks::Go("pc-meta-resolve", [this, app_id, meta_version] {
    if (Error err = ResolvePCGameMetaVersion(app_id, meta_version)) {
      ResolveLog().WithError(err).Warnw("resolve pc game meta version failed", "app_id", app_id,
                                        "meta_version", meta_version);
    }
    FinishResolve(app_id);
    // Notified under the lock: once the count is down, the destructor may
    // end and free this syncer as soon as it gets the lock.
    std::lock_guard lock(mu_);
    --background_;
    changed_.notify_all();
  });
}

Error Syncer::ResolvePCGameMetaVersion(std::uint64_t app_id, const std::string& meta_version) {
  // A scheduled resolve may still run when the scan's registration has ended, so it needs its own.
  WriteRegistration write(app_id, /*background=*/true);
  Result<PCGamePtr> got = deps_.store->GetPC(app_id);
  if (!got) return nullptr;
  const PCGamePtr pc = *got;
  if (pc->MetaVersion() != meta_version) return nullptr;

  std::optional<ResolvedPCPackage> pkg;
  {
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), kStepTimeLimit);
    Result<std::optional<ResolvedPCPackage>> found =
        LookupPCPackageByVersion(ctx, app_id, meta_version, pc->PackageId());
    cancel();
    if (!found) return found.error();
    // The meta version stays recorded, and a later scan that still finds it newer starts another
    // resolve.
    if (!*found) return nullptr;
    pkg = std::move(**found);
  }

  const VersionState state =
      ResolvePCGameVersionState(pc->Version(), pc->PackageId(), pc->MetaVersion(), meta_version,
                                pkg->version, pkg->package_id);
  const game_repo::PCRecord record = pc->Proto();
  // A record whose options were not loaded counts as changed even when both lists are empty.
  const bool options_changed =
      !record.launch_options_loaded() ||
      !launch_options::EqualLaunchOptions(RecordOptions(record), pkg->launch_options);
  if (!state.changed && !options_changed) return nullptr;

  if (options_changed) pc->SetLaunchOptions(pkg->launch_options);
  if (pc->Version() != state.version) pc->SetVersion(state.version);
  if (pc->PackageId() != state.package_id) pc->SetPackageId(state.package_id);
  if (pc->MetaVersion() != state.meta_version) pc->SetMetaVersion(state.meta_version);
  RETURN_IF_ERROR(deps_.store->SavePC({pc}));
  if (!pkg->manifest_id.empty() && state.meta_version.empty()) {
    // The record is already saved, so a failure of this step is logged and not returned.
    if (Error err = deps_.sync_state(pc, pkg->manifest_id)) {
      ResolveLog().WithError(err).Warnw("sync pc game composer state failed", "app_id", app_id,
                                        "manifest_id", pkg->manifest_id);
    }
  }
  return nullptr;
}

}  // namespace lumora::gamemgr::meta_sync
