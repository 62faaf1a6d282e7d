/*
 * Turns the launch entries stored for a PC game into the one entry a launch runs, and fills in the
 * list where the record lacks it. The repair asks the server for the package, hands its list to
 * the record together with the snapshot the request was based on, and saves the result. The play
 * path filters the stored options, picks one, checks its path and appends the custom arguments.
 * Both decide on copies taken with Proto(), so a check and the use of its values see the same
 * state even if another thread changes the record meanwhile.
 */
#include "gamemgr/launch_options/launch_options.h"

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "apis/clientapi/pcpackage/pcpackage.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "core/textx/textx.h"
#include "gamemgr/relocation/relocation.h"
#include "records/game_repo/store.h"
#include "server_api/client_api/client_api.h"

namespace lumora::gamemgr::launch_options {
namespace {

namespace boltdb = core::boltdb;
namespace game_repo = records::game_repo;
using api_errors::ErrInvalidArguments;

logging::Logger& Log() {
  // Never freed, so the logger stays usable while other statics are destroyed at exit.
  static logging::Logger* log = new logging::Logger(logging::Named("gamemgr"));
  return *log;
}

// "invalid arguments: <text>", coded as invalid arguments.
Error Invalid(std::string_view text) {
  return errors::WithCause(fmt::format("{}: {}", ErrInvalidArguments.message(), text),
                           ErrInvalidArguments);
}

bool Usable(const LaunchRecord& o) { return !core::textx::TrimSpace(o.entry()).empty(); }

bool SameArgs(const LaunchRecord& a, const LaunchRecord& b) {
  // Equal sizes keep the index below valid for both records. Order counts: "-a -b" differs from
  // "-b -a".
  if (a.args_size() != b.args_size()) return false;
  for (int i = 0; i < a.args_size(); ++i) {
    if (a.args(i) != b.args(i)) return false;
  }
  return true;
}

// Keeps blank entries too; they are dropped when the options are read through
// InstalledLaunchOptions.
std::vector<LaunchRecord> FromPackage(const apis::model::PcPackageV2& pkg) {
  std::vector<LaunchRecord> out;
  out.reserve(pkg.launch_config_size());
  for (const auto& c : pkg.launch_config()) {
    LaunchRecord o;
    o.set_entry(c.file_path());
    *o.mutable_args() = c.launch_args();
    o.set_name(c.name());
    out.push_back(std::move(o));
  }
  return out;
}

bool HasUsableInstalled(const PCGamePtr& pc) {
  return !InstalledLaunchOptions(pc->Proto()).empty();
}

}  // namespace

std::string LaunchArgsKey(std::uint64_t app_id) {
  return fmt::format("pc-game-launch-args:v1:{}", app_id);
}

// Only the test trims: an entry " bin/game" is kept with its leading space, while "  " is dropped.
std::vector<LaunchRecord> UsableLaunchOptions(const std::vector<LaunchRecord>& options) {
  std::vector<LaunchRecord> out;
  for (const LaunchRecord& o : options) {
    if (Usable(o)) out.push_back(o);
  }
  return out;
}

std::vector<LaunchRecord> InstalledLaunchOptions(const PCRecord& record) {
  // Once the list is loaded it alone counts. If it is empty or holds only blank entries, the
  // result is empty even when the record still has a selected entry.
  if (record.launch_options_loaded()) {
    return UsableLaunchOptions({record.launch_options().begin(), record.launch_options().end()});
  }
  if (!record.has_launch()) return {};
  return UsableLaunchOptions({record.launch()});
}

bool EqualLaunchOptions(const std::vector<LaunchRecord>& a, const std::vector<LaunchRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].entry() != b[i].entry() || a[i].name() != b[i].name() || !SameArgs(a[i], b[i])) {
      return false;
    }
  }
  return true;
}

Result<LaunchRecord> ResolveLaunchOption(const std::vector<LaunchRecord>& options,
                                         const LaunchRecord* requested) {
  std::vector<LaunchRecord> usable = UsableLaunchOptions(options);
  if (usable.empty()) return Fail(Invalid("当前游戏缺少可用的启动配置"));
  if (requested == nullptr) return usable.front();
  // A request that matches nothing is refused and does not fall back to the first option. With
  // "game -w" and "game -f" stored, asking for "game -f" gives the second, and asking for "game"
  // without arguments is an error.
  for (const LaunchRecord& o : usable) {
    if (o.entry() == requested->entry() && SameArgs(o, *requested)) return o;
  }
  return Fail(Invalid("启动配置已变更，请重新选择启动项"));
}

Result<std::vector<std::string>> ReadGameLaunchArguments(boltdb::Db& db, std::uint64_t app_id) {
  std::optional<std::string> raw;
  // A missing bucket, namespace or key ends the view without an error and leaves `raw` unset, so a
  // game without saved arguments still launches. Other database errors refuse the launch.
  Error err = db.View([&](boltdb::Tx& tx) -> Error {
    Result<boltdb::Bucket> web = tx.GetBucket("web");
    if (!web) return errors::Is(web.error(), boltdb::ErrBucketNotFound) ? Error() : web.error();
    Result<boltdb::Bucket> ns = web->GetBucket("default");
    if (!ns) return errors::Is(ns.error(), boltdb::ErrBucketNotFound) ? Error() : ns.error();
    Result<std::string> v = ns->Get(LaunchArgsKey(app_id));
    if (!v) return errors::Is(v.error(), boltdb::ErrNotFound) ? Error() : v.error();
    raw = std::move(*v);
    return nullptr;
  });
  constexpr std::string_view kUnreadable = "无法读取自定义启动参数，请在游戏设置中重新保存";
  if (err) {
    Log().WithError(err).Warnw("read custom launch arguments failed", "app_id", app_id);
    return Fail(Invalid(kUnreadable));
  }
  std::vector<std::string> args;
  if (!raw || raw->empty()) return args;
  // Parsed without exceptions, so broken text becomes a refusal. ["-w","1"] gives two arguments,
  // [] and null give none, and {"a":1} or ["-w",1] is refused as a whole.
  nlohmann::json j = nlohmann::json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !(j.is_array() || j.is_null())) return Fail(Invalid(kUnreadable));
  if (j.is_null()) return args;
  for (const nlohmann::json& a : j) {
    if (!a.is_string()) return Fail(Invalid(kUnreadable));
    args.push_back(a.get<std::string>());
  }
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return Fail(Invalid("自定义启动参数不能包含空字符"));
  }
  return args;
}

// The request is matched before the custom arguments are added, so `requested` must carry the
// option's own arguments only. An option with "-a" and custom "-w", "1" launches with "-a", "-w",
// "1".
Result<LaunchRecord> ResolveInstalledPlayLaunch(boltdb::Db& db, game_repo::PCGame& pc,
                                                const LaunchRecord* requested) {
  const PCRecord record = pc.Proto();
  ASSIGN_OR_RETURN(LaunchRecord chosen,
                   ResolveLaunchOption(InstalledLaunchOptions(record), requested));
  // The entry comes from the server and the record: it must name a file of
  // this installation, also after links are followed.
  if (Result<std::string> inside = game_repo::EntryInside(pc.InstallDir(), chosen.entry());
      !inside) {
    Log().WithError(inside.error()).Warnw("refused launch entry", "app_id", pc.AppID());
    return Fail(Error(std::make_shared<errors::ErrorInfo>(
        fmt::format("{}: {}", ErrInvalidArguments.message(), inside.error().message()),
        std::vector<Error>{ErrInvalidArguments, inside.error()})));
  }
  ASSIGN_OR_RETURN(std::vector<std::string> custom, ReadGameLaunchArguments(db, pc.AppID()));
  LaunchRecord out;
  out.set_entry(chosen.entry());
  out.set_name(chosen.name());
  *out.mutable_args() = chosen.args();
  for (std::string& a : custom) out.add_args(std::move(a));
  return out;
}

// Returns a reference to one process-wide function, so a replacement stays in force until it is
// assigned again.
LaunchOptionsSaveFn& LaunchOptionsSave() {
  static LaunchOptionsSaveFn* fn = new LaunchOptionsSaveFn(
      [](game_repo::Store& store, const PCGamePtr& pc) { return store.SavePC({pc}); });
  return *fn;
}

Error SaveBackfilledLaunchOptions(const Context&, game_repo::Store& store, const PCGamePtr& pc) {
  // Read before the save, so the later mark names the revision from before the write and not
  // whatever the record has reached by then.
  auto [revision, pending] = pc->LaunchOptionsSaveRevision();
  if (!pending) return nullptr;
  if (Error err = LaunchOptionsSave()(store, pc)) {
    Log().WithError(err).Warnw("save backfilled launch options failed", "app_id", pc->AppID());
    // A failed save fails the call only if the record has no usable option. Otherwise the launch
    // can go on from memory, and the revision stays unmarked.
    if (!HasUsableInstalled(pc)) return err;
    return nullptr;
  }
  pc->MarkLaunchOptionsSaved(revision);
  return nullptr;
}

Error GameFixLaunchConfig(const Context& ctx, game_repo::Store& store, const PCGamePtr& pc) {
  const PCRecord snapshot = pc->Proto();
  // A loaded list needs no server request, but an earlier save of it may have failed, so a pending
  // one is tried again here.
  if (snapshot.launch_options_loaded()) return SaveBackfilledLaunchOptions(ctx, store, pc);
  if (snapshot.has_local_install() && snapshot.has_launch() && Usable(snapshot.launch())) {
    return nullptr;
  }
  apis::clientapi::pcpackage::DetailV2Request req;
  req.set_id(snapshot.package_id());
  req.set_current_package_id(snapshot.package_id());
  auto answer = server_api::client_api::PCPackage().DetailV2(ctx, req);
  Error failure;
  if (!answer) {
    failure = answer.error();
  } else if (!answer->has_pc_package()) {
    failure = errors::New("package not found");
  }
  if (failure) {
    // An unreachable server or a missing package does not block a game that still has a usable
    // entry; the list then stays not loaded.
    if (!InstalledLaunchOptions(snapshot).empty()) return nullptr;
    return failure;
  }
  std::vector<LaunchRecord> options = FromPackage(answer->pc_package());
  // The package's install title becomes the record's name when it is not blank.
  if (pc->BackfillLaunchOptions(snapshot, options,
                                answer->pc_package().install_param().app_title())) {
    return SaveBackfilledLaunchOptions(ctx, store, pc);
  }
  // The record did not take the list, so its present state decides. A list loaded in the meantime
  // is saved if still pending, a usable entry is enough as it is, and with neither the caller is
  // told to try again.
  const PCRecord now = pc->Proto();
  if (now.launch_options_loaded()) return SaveBackfilledLaunchOptions(ctx, store, pc);
  if (!InstalledLaunchOptions(now).empty()) return nullptr;
  return Invalid("启动配置已变更，请重试");
}

Result<LaunchOptionsResult> LaunchOptionsWithCompleteness(const Context& ctx,
                                                          game_repo::Store& store,
                                                          std::uint64_t app_id) {
  std::function<void()> release = relocation::BeginPCWrite(app_id, /*background=*/false);
  // Releases on every way out, including the early returns inside the macros. The check is needed
  // because calling an empty std::function throws.
  core::scopex::ScopeExit released{[&release] {
    if (release) release();
  }};
  ASSIGN_OR_RETURN(PCGamePtr pc, store.GetPC(app_id));
  // Tested before the repair, so a local game causes no server request.
  if (pc->IsLocal()) return Fail(ErrInvalidArguments);
  RETURN_IF_ERROR(GameFixLaunchConfig(ctx, store, pc));
  // Both result fields come from this one copy, taken after the repair, so the flag belongs to the
  // list beside it. It is false when the repair settled for the single stored entry.
  const PCRecord record = pc->Proto();
  return LaunchOptionsResult{InstalledLaunchOptions(record), record.launch_options_loaded()};
}

}  // namespace lumora::gamemgr::launch_options
