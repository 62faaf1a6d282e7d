/*
 * Decides whether a path given by the user can be launched as a local game, and finds a picture
 * for it. The path is trimmed, made absolute and cleaned, checked first as text and then on disk,
 * and finally resolved to the file to launch; the first check that fails ends the run with a
 * reason for the user. One variant runs this work as a background task under a process-wide limit
 * of slots, so a caller can stop waiting when its context ends. The other entry points run it on
 * the calling thread, without a slot.
 */
#include "gamemgr/gamemgr/local_executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/api_errors/api_errors.h"
#include "core/pathx/pathx.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "gamemgr/gamemgr/internal/lower_text.h"
#include "gamemgr/gamemgr/local_bundle.h"

namespace lumora::gamemgr {
namespace {

using core::textx::TrimSpace;

// The user messages.
constexpr char kMsgEmpty[] = "本地游戏启动目标路径为空";
constexpr char kMsgTooLong[] = "本地游戏启动目标路径过长或格式不正确";
constexpr char kMsgNetwork[] = "请选择本地磁盘中的游戏启动目标，暂不支持网络路径";
constexpr char kMsgBadFormat[] = "本地游戏启动目标路径格式不正确";
constexpr char kMsgSelf[] = "不能选择 Lumora 自身程序";
constexpr char kMsgMissingApp[] = "未找到本地游戏应用程序，请重新选择";
constexpr char kMsgMissingExe[] = "未找到本地游戏主程序，请重新选择文件";
constexpr char kMsgMissingTarget[] = "未找到本地游戏启动目标，请重新选择";
constexpr char kMsgUnreachable[] = "本地游戏启动目标不可访问";
constexpr char kMsgIncompleteApp[] = "当前应用程序不完整，请重新选择 .app";
constexpr char kMsgFolder[] = "当前路径是文件夹，请重新选择游戏主程序";
constexpr char kMsgNotTarget[] = "当前路径不是可用的游戏启动目标";
constexpr char kMsgSuspicious[] = "该文件可能不是游戏主程序，请确认后继续。";
constexpr char kMsgCancelled[] = "本地游戏启动目标校验已取消";

std::string ExecutableLastElement(std::string_view path) { return core::pathx::Base(path); }

// Expects a cleaned path: "/Applications/Foo.app" gives "/Applications". The root case is separate
// because cutting "/Foo.app" at position 0 would give an empty string instead of "/".
std::string Dir(const std::string& cleaned) {
  const std::size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

// Compares only the last element in lower case, so "/Applications/Lumora.app" and a copy in
// another folder both match.
bool IsClientItself(const std::string& path) {
  static constexpr std::array<std::string_view, 4> kOwn = {"lumora.app", "lumoracn.app",
                                                           "lumora-cn.app", "lumora launcher.app"};
  const std::string last = internal::LowerText(ExecutableLastElement(path));
  return std::find(kOwn.begin(), kOwn.end(), last) != kOwn.end();
}

// Looks for a helper word anywhere in the lower-cased last element: "UnityCrashHandler64.exe"
// holds "unitycrashhandler". It leaves `valid` alone, so a record can be valid and still carry a
// reason; test `valid`, not an empty reason.
void Suspicion(const std::string& path, LocalPCGameExecutableValidation* v) {
  static constexpr std::array<std::string_view, 5> kHelpers = {
      "unitycrashhandler", "crashreportclient", "crashpad_handler", "crashhandler", "helper"};
  const std::string last = internal::LowerText(ExecutableLastElement(path));
  for (std::string_view h : kHelpers) {
    if (last.find(h) != std::string::npos) {
      v->suspicious = true;
      v->reason = kMsgSuspicious;
      return;
    }
  }
}

// --- The slots ----------------------------------------------------------------

class Slots {
 public:
  // True once a slot is taken; false when the context ended first.
  bool Acquire(const Context& ctx) {
    std::unique_lock lock(mu_);
    // The wait returns the condition's last value, so a free slot is taken even if the context has
    // already ended. The count goes up under the same lock that saw the free slot, so two callers
    // cannot take the last one together.
    return cv_.wait(lock, ctx.StopToken(), [&] {
      return used_ < kLocalGameExecutableValidationSlots;
    }) && (++used_, true);
  }
  // Call once for each successful Acquire.
  void Release() {
    {
      std::lock_guard lock(mu_);
      --used_;
    }
    // Every waiter: one whose context has ended leaves without the slot, and
    // a single wake-up taken by it would leave the slot unclaimed.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Slots now held, from 0 to kLocalGameExecutableValidationSlots; guarded by `mu_`.
  int used_ = 0;
};

// Allocated once and never deleted, so a check still running while the process exits can release
// its slot.
Slots& ValidationSlots() {
  static Slots* slots = new Slots();
  return *slots;
}

// The one-place hand-over of a validation's record.
struct Handover {
  std::mutex mu;
  std::condition_variable_any cv;
  // Empty until the check ends, then set once; guarded by `mu`.
  std::optional<LocalPCGameExecutableValidation> record;
};

LocalPCGameExecutableValidation Cancelled() {
  LocalPCGameExecutableValidation v;
  v.reason = kMsgCancelled;
  return v;
}

}  // namespace

// Cuts at the last dot only: "My.Game.exe" gives "My.Game", a name without a dot stays whole, and
// ".app" gives an empty name.
std::string LocalGameExecutableDisplayName(std::string_view path) {
  const std::string last(TrimSpace(ExecutableLastElement(path)));
  if (last == "." || last == "/") return "";
  const std::size_t dot = last.rfind('.');
  return dot == std::string::npos ? last : last.substr(0, dot);
}

// Goes by the extension alone, without a look at the disk: "Game.EXE" is "windows-exe", a name
// without a dot is "file".
std::string LocalGameExecutableType(std::string_view path) {
  const std::string last = ExecutableLastElement(path);
  const std::size_t dot = last.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : internal::LowerText(last.substr(dot));
  if (ext == ".app") return "macos-app";
  if (ext == ".exe") return "windows-exe";
  return "file";
}

// The verdict for the user goes to `out`, which must not be null; the returned `err` is set only
// for some refusals, so a null `err` does not mean the target is valid. `raw` must not view a
// string inside `*out`, because the record is reset before `raw` is read.
ValidatedTarget ValidateLocalPCGameExecutable(std::string_view raw,
                                              LocalPCGameExecutableValidation* out) {
  LocalPCGameExecutableValidation& v = *out;
  v = LocalPCGameExecutableValidation();
  ValidatedTarget r;
  const std::string trimmed(TrimSpace(raw));
  if (trimmed.empty()) {
    v.reason = kMsgEmpty;
    return r;
  }
  // Counts bytes, not characters: a Chinese character usually takes three in UTF-8.
  if (trimmed.size() > kMaxLocalExecutablePathBytes) {
    v.reason = kMsgTooLong;
    return r;
  }
  if (Error err = RejectRemoteLocalExecutablePath(trimmed); err) {
    v.reason = kMsgNetwork;
    r.err = err;
    return r;
  }
  std::string abs = trimmed;
  if (trimmed.front() != '/') {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      v.reason = kMsgBadFormat;
      r.err = errors::FromErrorCode(ec);
      return r;
    }
    abs = cwd.string() + "/" + trimmed;
  }
  abs = core::pathx::Clean(abs);
  // Checked again because joining with the working folder and cleaning can yield a different path
  // from the one tested above.
  if (Error err = RejectRemoteLocalExecutablePath(abs); err) {
    v.reason = kMsgNetwork;
    r.err = err;
    return r;
  }
  if (IsClientItself(abs)) {
    v.reason = kMsgSelf;
    return r;
  }
  const std::string name = LocalGameExecutableDisplayName(abs);
  const std::string icon = MacOSAppBundleIconPath(abs);
  std::vector<std::string> match_names;
  if (!name.empty()) match_names.push_back(name);

  const std::string type = LocalGameExecutableType(abs);
  // Set before the disk is touched, so a missing target still reports its absolute path;
  // `launch_path` is filled only on success.
  r.target_path = abs;
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int e = errno;
    // ENOTDIR means that a parent in the path is a plain file, so the target cannot exist either.
    // Both cases give a reason without an `err`; other failures, such as a denied permission, give
    // both.
    if (e == ENOENT || e == ENOTDIR) {
      v.reason = type == "macos-app"     ? kMsgMissingApp
                 : type == "windows-exe" ? kMsgMissingExe
                                         : kMsgMissingTarget;
      return r;
    }
    v.reason = kMsgUnreachable;
    r.err = errors::PathErrorFromErrno("stat", abs, e);
    return r;
  }
  Result<std::string> launch = LocalGameLaunchExecutablePath(abs, st);
  if (!launch) {
    v.exists = true;
    // The type is tested before the folder: a broken "Foo.app" is a folder too and would otherwise
    // get the plain folder message.
    v.reason = type == "macos-app"   ? kMsgIncompleteApp
               : S_ISDIR(st.st_mode) ? kMsgFolder
                                     : kMsgNotTarget;
    r.err = launch.error();
    return r;
  }
  // The earlier checks saw only the target's own path; the launch path is known only now and may
  // be another file.
  if (Error err = RejectRemoteLocalExecutablePathTarget(*launch); err) {
    v.exists = true;
    v.reason = kMsgNetwork;
    r.err = err;
    return r;
  }
  v.valid = true;
  v.exists = true;
  v.type = type;
  Suspicion(abs, &v);
  v.name = name;
  v.icon_path = icon;
  v.match_names = std::move(match_names);
  v.executable_path = abs;
  v.install_dir = Dir(abs);
  r.launch_path = *launch;
  return r;
}

// The check runs in a task that owns its slot and a copy of the path, so a caller may leave early;
// the slot stays taken until the abandoned check ends. A refused target comes back with a null
// error: read `valid` and `reason`.
std::pair<LocalPCGameExecutableValidation, Error> ValidateLocalPCGameExecutableWithContext(
    const Context& ctx, std::string_view path) {
  // Needed although Acquire watches the context, because Acquire would still take a free slot
  // after the context ended.
  if (ctx.Done()) return {Cancelled(), ctx.Err()};
  if (!ValidationSlots().Acquire(ctx)) return {Cancelled(), ctx.Err()};
  auto handover = std::make_shared<Handover>();
  std::string target(path);
  auto work = [handover, target] {
    LocalPCGameExecutableValidation v;
    ValidateLocalPCGameExecutable(target, &v);
    {
      std::lock_guard lock(handover->mu);
      handover->record = std::move(v);
    }
    handover->cv.notify_all();
    ValidationSlots().Release();
  };
  // If no task can be started, the check runs here; the record is then present before the wait
  // below, which returns at once.
  if (!core::tasks::Go("local-exe-check", work)) work();
  std::unique_lock lock(handover->mu);
  // A record that is already there wins over an ended context.
  if (!handover->cv.wait(lock, ctx.StopToken(), [&] { return handover->record.has_value(); })) {
    return {Cancelled(), ctx.Err()};
  }
  return {std::move(*handover->record), nullptr};
}

// Returns the target path, then the launch path. A suspicious target passes, as it is valid.
Result<std::pair<std::string, std::string>> ValidateLocalPCGameExecutableForUse(
    std::string_view path) {
  LocalPCGameExecutableValidation v;
  ValidatedTarget r = ValidateLocalPCGameExecutable(path, &v);
  if (r.err) return Fail(r.err);
  if (!v.valid) {
    const Error& kind = v.exists ? api_errors::ErrInvalidArguments : ErrGameFilesCorrupted;
    return Fail(errors::WithCause(fmt::format("{}: {}", kind.message(), v.reason), kind));
  }
  return std::make_pair(std::move(r.target_path), std::move(r.launch_path));
}

// A picture file is its own icon; another path must pass the full validation and yields that
// target's icon. Each refusal gives an empty string, without a reason.
std::string PrepareLocalFileIcon(std::string_view source_path) {
  const std::string trimmed(TrimSpace(source_path));
  if (trimmed.empty() || trimmed.size() > kMaxLocalExecutablePathBytes) return "";
  if (RejectRemoteLocalExecutablePath(trimmed)) return "";
  std::string abs = trimmed;
  if (trimmed.front() != '/') {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return "";
    abs = cwd.string() + "/" + trimmed;
  }
  abs = core::pathx::Clean(abs);
  if (RejectRemoteLocalExecutablePath(abs)) return "";
  const std::string last = ExecutableLastElement(abs);
  const std::size_t dot = last.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : internal::LowerText(last.substr(dot));
  static constexpr std::array<std::string_view, 7> kPictures = {".png", ".jpg",  ".ico", ".bmp",
                                                                ".gif", ".jpeg", ".webp"};
  if (std::find(kPictures.begin(), kPictures.end(), ext) != kPictures.end()) {
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
    return abs;
  }
  LocalPCGameExecutableValidation v;
  ValidateLocalPCGameExecutable(abs, &v);
  if (!v.valid) return "";
  return std::string(TrimSpace(v.icon_path));
}

}  // namespace lumora::gamemgr
