/*
 * Installs emulator runtimes, prepares one device directory per instance and hands out a shared
 * object for each. The directories on disk decide which instances exist, while the registry caches
 * their live objects, so GetInstance can build an object for a directory that has none. Init has
 * to run before CreateInstance, because it derives the next free index from the directories
 * present. Update moves a staged runtime into place, runs its hook and switches the `current` link
 * after that, so a failure up to the switch can be rolled back. The mutex guards the index and the
 * hook settings, not the long file and process work.
 */
#include "emulator/orvex/engine.h"
#include "core/textx/textx.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/context/context.h"
#include "core/filex/filex.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"
#include "emulator/orvex/internal/fs.h"
#include "emulator/orvex/internal/instance.h"
#include "platform/childexec/childexec.h"
#include "platform/hostinfo/hostinfo.h"

namespace lumora::emulator::orvex {

namespace fs = std::filesystem;
using internal::OrvexInstance;

namespace {

// The logger is allocated once and never destroyed, so code that logs during static destruction
// still finds it.
logging::Logger Log() {
  static const logging::Logger& l = *new logging::Logger(logging::Named("orvex"));
  return l;
}

// Update compares a lone staged folder with this name: on a match the staged directory itself is
// the payload, otherwise the inner folder is.
constexpr const char* kBundle = "Lumora Emulator.app";
// Written when a device has no user config and the runtime carries no template, and in place of
// the one-line config that EnsureUserConfig recognises. It is 92 bytes long, a size the tests
// check.
constexpr std::string_view kDefaultUserConfig =
    "window.x = 100\nwindow.y = 100\nwindow.scale = -1.000000\nresizable.config.id = -1\nposture = "
    "0\n";

// Drops a carriage return only when a line feed follows, so "a\r\nb" becomes "a\nb" and a lone
// '\r' stays. Comparing configs after this step makes CRLF and LF files equal.
std::string NormalizeNewlines(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// Text with n line feeds gives n + 1 pieces, and empty text gives one empty piece. "a\n" yields
// "a" and "", so joining the pieces with '\n' restores the input exactly, which PatchConfigForHost
// relies on.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = s.find('\n', pos);
    if (end == std::string::npos) {
      out.push_back(s.substr(pos));
      break;
    }
    out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The file's content; an error keeps its errno (ENOENT for absence).
Result<std::string> ReadFile(const std::string& path) { return core::filex::ReadFile(path); }

// Truncates and rewrites in place, so a failed write can leave a short file. The mode applies only
// when the file is created.
Error WriteFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errors::PathErrorFromErrno("open", path, errno);
  std::size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than asked, so the loop goes on from `done` until all the content
    // is out.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return errors::PathErrorFromErrno("write", path, e);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return errors::PathErrorFromErrno("close", path, errno);
  return nullptr;
}

using internal::MkdirAll;

// Follows links, so a link to a directory counts as one; any stat failure reads as "not a
// directory".
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An absent path is a success, and a link is removed without touching what it points to.
Error RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return errors::PathErrorFromErrno("remove", path, ec.value());
  return nullptr;
}

// Works only within one file system; across two, rename fails and nothing is copied instead.
Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return errors::WithCause(fmt::format("rename {} {}", from, to), errors::FromErrno(errno));
  }
  return nullptr;
}

// Uses lstat, so a dangling link still counts as present. False with `err` left unset means
// absent; another failure also returns false and is told apart only through `err`.
bool Lexists(const std::string& path, Error* err = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (err && errno != ENOENT) *err = errors::PathErrorFromErrno("lstat", path, errno);
  return false;
}

// The value of `key` in a property or ini text.
std::string ReadPropertyValue(const std::string& text, std::string_view key) {
  // The '=' must follow the key directly. A line with nothing after '=' is passed over, so the
  // result is the first value that is not empty, or an empty string.
  for (const auto& raw : SplitLines(NormalizeNewlines(text))) {
    std::string line = core::textx::TrimmedBlanks(raw);
    if (line.size() > key.size() + 1 && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == '=') {
      return core::textx::TrimmedBlanks(std::string_view(line).substr(key.size() + 1));
    }
  }
  return {};
}

// Reads the API level from the system image: a value of 34 gives "android-34". The second key is
// tried when the first is missing or has no value, and an empty result leaves the choice to
// EnsureRootIni.
std::string SdkTarget(const std::string& runtime_root) {
  auto text =
      ReadFile((fs::path(runtime_root) / "system-images" / "orvex-os" / "build.prop").string());
  if (!text) return {};
  for (const char* key : {"ro.build.version.sdk", "ro.system.build.version.sdk"}) {
    std::string v = ReadPropertyValue(*text, key);
    if (!v.empty()) return "android-" + v;
  }
  return {};
}

// An existing user config is kept unless its whole text matches the one line below. A missing one
// is copied from the runtime's template, or takes the built-in default when there is no template
// either. Read errors other than absence are returned, so an unreadable file is not overwritten.
Error EnsureUserConfig(const std::string& avd_dir, const std::string& runtime_root) {
  std::string path = (fs::path(avd_dir) / "emulator-user.ini").string();
  auto current = ReadFile(path);
  if (!current) {
    if (errors::ErrnoOf(current.error()) != ENOENT) return current.error();
    auto tmpl = ReadFile((fs::path(runtime_root) / "emulator-user.ini").string());
    if (tmpl) return WriteFile(path, *tmpl);
    if (errors::ErrnoOf(tmpl.error()) != ENOENT) return tmpl.error();
    return WriteFile(path, kDefaultUserConfig);
  }
  // The entire file has to match, so a config that holds this line among others keeps its content.
  if (NormalizeNewlines(*current) == "window.scale = 0.666667\n") {
    return WriteFile(path, kDefaultUserConfig);
  }
  return nullptr;
}

Error EnsureRootIni(const std::string& avd_dir, const std::string& runtime_root) {
  std::string path = (fs::path(avd_dir) / "avd.ini").string();
  auto current = ReadFile(path);
  std::string target = SdkTarget(runtime_root);
  // The target comes from the system image first, then from the value already in the file, then
  // from the fixed fallback. Keeping the file's value lets a device hold its target when
  // build.prop cannot be read.
  if (target.empty() && current) target = ReadPropertyValue(*current, "target");
  if (target.empty()) target = "android-36";
  std::vector<std::string> wanted = {"avd.ini.encoding=UTF-8", "path=" + avd_dir,
                                     "target=" + target};
  if (current) {
    std::vector<std::string> lines;
    for (const auto& raw : SplitLines(NormalizeNewlines(*current))) {
      std::string line = core::textx::TrimmedBlanks(raw);
      // Blank lines and path.rel are ignored in the comparison, so a file that differs only by
      // them is not rewritten.
      if (line.empty() || line.rfind("path.rel=", 0) == 0) continue;
      lines.push_back(line);
    }
    // Order matters here: the same three lines in another order cause a rewrite.
    if (lines == wanted) return nullptr;
  }
  return WriteFile(path, wanted[0] + "\n" + wanted[1] + "\n" + wanted[2] + "\n");
}

// Assembles the raw bytes with the lowest first, at most eight of them, and shifts right by 20 to
// get MB. 20 GiB comes out as 20480, and 0 means the size could not be read.
std::uint64_t TotalMemoryMB() {
  std::string raw = platform::hostinfo::SysctlMemSize();
  if (raw.empty()) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < raw.size() && i < 8; ++i) {
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(raw[i])) << (8 * i);
  }
  return v >> 20;
}

// Points `link` at `target` through a temporary link and a backup.
Error ReplaceSymlink(const std::string& link, const std::string& target) {
  RETURN_IF_ERROR(MkdirAll(fs::path(link).parent_path().string()));
  // The temporary link sits beside the final one, so both renames stay in one directory. Leftovers
  // under either name are cleared first, since symlink fails on an existing path.
  std::string tmp = link + ".tmp", bak = link + ".bak";
  ::unlink(tmp.c_str());
  (void)RemoveAll(bak);
  int rc;
  do {
    rc = ::symlink(target.c_str(), tmp.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return errors::WithCause(fmt::format("symlink {} {}", target, tmp), errors::FromErrno(errno));
  }
  Error lerr;
  // The old entry is moved aside rather than overwritten, because renaming a link over a real
  // directory would fail.
  bool had = Lexists(link, &lerr);
  if (lerr) {
    ::unlink(tmp.c_str());
    return lerr;
  }
  if (had) {
    if (Error e = Rename(link, bak)) {
      ::unlink(tmp.c_str());
      return e;
    }
  }
  if (Error e = Rename(tmp, link)) {
    ::unlink(tmp.c_str());
    // Puts the previous entry back, so a failed switch leaves the old target active.
    if (had) (void)Rename(bak, link);
    return e;
  }
  (void)RemoveAll(bak);
  return nullptr;
}

}  // namespace

// Compares pointers, not contents, so the swap happens only if the entry still holds the very
// object the caller looked at. A missing key counts as a mismatch.
bool InstanceRegistry::CompareAndSwap(int key, const Ptr& expected, Ptr fresh) {
  return WithExclusive([&](auto& table) {
    auto it = table.find(key);
    if (it == table.end() || it->second != expected) return false;
    // Swapping leaves the displaced object in the `fresh` parameter, so this step does not destroy
    // it while the table is being changed.
    it->second.swap(fresh);
    return true;
  });
}

InstanceRegistry::Ptr InstanceRegistry::GetOrSet(int key, Ptr fresh) {
  return WithExclusive([&](auto& table) {
    auto [it, inserted] = table.try_emplace(key, fresh);
    // An entry holding null is treated like a missing one and filled.
    if (!inserted && !it->second) it->second = fresh;
    return it->second;
  });
}

// Hands the object over with its entry already gone, so the caller can stop it without working
// inside the table.
InstanceRegistry::Ptr InstanceRegistry::Take(int key) {
  return WithExclusive([&](auto& table) {
    Ptr out;
    auto it = table.find(key);
    if (it != table.end()) {
      out = std::move(it->second);
      table.erase(it);
    }
    return out;
  });
}

std::string PatchConfigForHost(std::string_view config_template) {
  int cpus = platform::hostinfo::CPUCount();
  std::uint64_t mem_mb = TotalMemoryMB();
  // Halving is integer division before the clamp: 6 processors give 3, raised to 4, and 24 give
  // 12, lowered to 8.
  int vcpu = std::clamp(cpus / 2, 4, 8);
  // 20480 MB gives 5120, and 12288 MB gives 3072, raised to 4096. Unknown memory is tested
  // separately, since clamping 0 would choose the lower bound instead of 8192.
  std::uint64_t ram = mem_mb == 0 ? 8192 : std::clamp<std::uint64_t>(mem_mb / 4, 4096, 8192);
  Log().Infow("patching AVD config for host hardware", "host_cpus", cpus, "host_mem_mb", mem_mb,
              "avd_vcpu", vcpu, "avd_ram_mb", ram);
  std::vector<std::string> lines = SplitLines(std::string(config_template));
  for (auto& line : lines) {
    // The whole trimmed text before '=' is compared, so " hw.cpu.ncore =2" matches while
    // "hw.ramSizeX=1" does not. Without an '=' the full line is taken as the key.
    std::string key = core::textx::TrimmedBlanks(std::string_view(line).substr(0, line.find('=')));
    // Only lines already in the template are replaced; a template lacking a key does not gain it.
    if (key == "hw.ramSize") {
      line = fmt::format("hw.ramSize = {}", ram);
    } else if (key == "hw.cpu.ncore") {
      line = fmt::format("hw.cpu.ncore = {}", vcpu);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The engine root is the parent of the instance folder, so "/x/avd" gives "/x". The base directory
// must come without a trailing slash, which would make its parent the folder itself. The member
// order matters too, since this initializer reads `base_dir_`.
OrvexEngine::OrvexEngine(std::string orvex_binary, std::string runtime_root, std::string base_dir,
                         EngineDirs dirs)
    : orvex_binary_(std::move(orvex_binary)),
      runtime_root_(std::move(runtime_root)),
      base_dir_(std::move(base_dir)),
      engine_root_(fs::path(base_dir_).lexically_normal().parent_path().string()),
      dirs_(std::move(dirs)) {}

OrvexEngine::~OrvexEngine() = default;

std::shared_ptr<OrvexEngine> NewEngine(std::string orvex_binary, std::string runtime_root,
                                       std::string base_dir, EngineDirs dirs) {
  return std::make_shared<OrvexEngine>(std::move(orvex_binary), std::move(runtime_root),
                                       std::move(base_dir), std::move(dirs));
}

std::shared_ptr<OrvexEngine> NewEngine(std::string orvex_binary, std::string runtime_root,
                                       std::string base_dir) {
  auto paths = core::platformpath::Current();
  return NewEngine(std::move(orvex_binary), std::move(runtime_root), std::move(base_dir),
                   EngineDirs{paths.IPCDir, paths.LogDir});
}

// Takes the lock because Init and CreateInstance change the index under it.
int OrvexEngine::NextIndexForTesting() const {
  std::lock_guard lock(mu_);
  return next_index_;
}

// Builds the object only; it neither creates the directory nor registers the result, so a caller
// that loses a race can simply drop it.
std::shared_ptr<OrvexInstance> OrvexEngine::MakeInstance(int index) {
  std::string name = fmt::format("avd_{}", index);
  return std::make_shared<OrvexInstance>(
      internal::InstanceConfig{index, name, (fs::path(base_dir_) / name).string(), orvex_binary_,
                               runtime_root_, dirs_.ipc_dir, dirs_.log_dir});
}

// Always fails, because a runtime can be installed only from a staged directory, through Update.
Error OrvexEngine::Install() {
  return errors::New("orvex install requires a staged runtime directory");
}

// Moves each avd_ directory of the older layout by rename. Init runs this before counting indexes,
// so moved devices are included in the count.
Error OrvexEngine::MigrateLegacyLayout() {
  std::string old_dir = (fs::path(engine_root_) / "state" / "avd").string();
  // When the instance folder already is the older location there is nothing to move.
  if (fs::path(old_dir).lexically_normal() == fs::path(base_dir_).lexically_normal())
    return nullptr;
  std::error_code ec;
  fs::directory_iterator it(old_dir, ec);
  if (ec) {
    // No older folder is the normal case on a new install.
    if (ec == std::errc::no_such_file_or_directory) return nullptr;
    return errors::Wrap(errors::PathErrorFromErrno("open", old_dir, ec.value()),
                        "read legacy AVD dir failed");
  }
  if (Error e = MkdirAll(base_dir_)) return errors::Wrap(e, "create AVD dir failed");
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    std::error_code dec;
    if (!entry.is_directory(dec) || name.rfind("avd_", 0) != 0) continue;
    std::string dest = (fs::path(base_dir_) / name).string();
    Error lerr;
    // A device already present under the same name wins, and the older directory stays where it
    // is.
    if (Lexists(dest, &lerr)) continue;
    if (lerr) return errors::Wrap(lerr, "stat migrated AVD failed");
    if (Error e = Rename(entry.path().string(), dest)) {
      return errors::Wrap(e, fmt::format("migrate legacy AVD {} failed", name));
    }
  }
  return nullptr;
}

Error OrvexEngine::Init(const std::string&) {
  std::lock_guard lock(mu_);
  struct stat st {};
  // Checked before anything on disk changes, so a missing binary leaves the layout as it was.
  if (::stat(orvex_binary_.c_str(), &st) != 0) {
    return errors::Wrap(errors::PathErrorFromErrno("stat", orvex_binary_, errno),
                        "orvex binary not found: " + orvex_binary_);
  }
  RETURN_IF_ERROR(MigrateLegacyLayout());
  if (Error e = MkdirAll(base_dir_)) return errors::Wrap(e, "create base dir failed");
  // The directories are collected first, so the index scan and both repairs work on the same list.
  std::vector<std::pair<std::string, std::string>> avds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base_dir_, ec)) {
    std::error_code dec;
    std::string name = entry.path().filename().string();
    if (entry.is_directory(dec) && name.rfind("avd_", 0) == 0) {
      avds.emplace_back(name, entry.path().string());
    }
  }
  for (const auto& [name, dir] : avds) {
    std::string rest = name.substr(4);
    int n = 0;
    auto [p, perr] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The whole rest of the name must be a number that fits an int: "avd_7" counts, while "avd_x"
    // and "avd_7b" do not. The index only moves up, so running Init again cannot bring back a
    // number already handed out.
    if (perr == std::errc() && p == rest.data() + rest.size() && !rest.empty() &&
        n >= next_index_) {
      next_index_ = n + 1;
    }
  }
  for (const auto& [name, dir] : avds) {
    // A device that cannot be repaired is logged and skipped, so it does not keep the others from
    // starting.
    if (Error e = EnsureUserConfig(dir, runtime_root_)) {
      Log().WithError(e).Warnw("repair AVD user config failed", "avd_name", name, "avd_dir", dir);
    }
  }
  for (const auto& [name, dir] : avds) {
    if (Error e = EnsureRootIni(dir, runtime_root_)) {
      Log().WithError(e).Warnw("repair AVD root ini failed", "avd_name", name, "avd_dir", dir);
    }
  }
  return nullptr;
}

// The name argument is ignored; the index alone names the directory. The object is registered
// last, once the device files are in place.
Result<int> OrvexEngine::CreateInstance(const std::string&) {
  std::lock_guard lock(mu_);
  // The number is used up even if a later step fails, so a half-made directory is not taken over
  // by the next instance.
  int index = next_index_++;
  std::string name = fmt::format("avd_{}", index);
  std::string dir = (fs::path(base_dir_) / name).string();
  if (Error e = MkdirAll(dir)) return Fail(errors::Wrap(e, "create AVD dir failed"));
  std::string config = (fs::path(dir) / "config.ini").string();
  // A config.ini already in the directory is kept. A missing template does not fail the creation.
  if (!Lexists(config)) {
    auto tmpl = ReadFile((fs::path(runtime_root_) / "avd_config.ini").string());
    if (tmpl) (void)WriteFile(config, PatchConfigForHost(*tmpl));
  }
  if (Error e = EnsureUserConfig(dir, runtime_root_)) {
    return Fail(errors::Wrap(e, "create AVD user config failed"));
  }
  if (Error e = EnsureRootIni(dir, runtime_root_)) {
    return Fail(errors::Wrap(e, "create AVD root ini failed"));
  }
  instances_.Set(index, MakeInstance(index));
  Log().Infow("created instance", "index", index, "name", name, "avd_dir", dir);
  return index;
}

// Returns the live object, or builds one when only the directory exists. A force-closed object is
// retired: it is replaced once its process has exited, and until then the caller gets
// ErrInstanceStillExiting, so two processes do not share one device directory.
Result<std::shared_ptr<Instance>> OrvexEngine::GetInstance(int index) {
  while (true) {
    auto [existing, found] = instances_.Get(index);
    if (found && existing) {
      if (!existing->RetiredByForceClose()) return std::shared_ptr<Instance>(existing);
      if (!existing->RetiredProcessExited()) {
        return Fail(errors::WithCause(
            fmt::format("{}: instance {}", ErrInstanceStillExiting.message(), index),
            ErrInstanceStillExiting));
      }
    }
    std::string dir = (fs::path(base_dir_) / fmt::format("avd_{}", index)).string();
    if (!IsDir(dir)) return Fail(errors::Newf("instance {} not found", index));
    // The ini holds the absolute device path, so it is brought up to date before a new object is
    // used.
    if (Error e = EnsureRootIni(dir, runtime_root_)) {
      return Fail(errors::Wrap(e, "repair AVD root ini failed"));
    }
    auto fresh = MakeInstance(index);
    if (found && existing) {
      // Another caller replaced or removed the retired object in the meantime; the loop looks
      // again instead of returning an unregistered object.
      if (!instances_.CompareAndSwap(index, existing, fresh)) continue;
      return std::shared_ptr<Instance>(fresh);
    }
    // Of several callers arriving together, the first to store wins and the others get its object,
    // dropping their own.
    return std::shared_ptr<Instance>(instances_.GetOrSet(index, fresh));
  }
}

Error OrvexEngine::DeleteInstance(int index) {
  std::string dir = (fs::path(base_dir_) / fmt::format("avd_{}", index)).string();
  {
    // The lock covers the existence check alone, so stopping the instance does not hold up
    // creation or the hook setters.
    std::lock_guard lock(mu_);
    if (!IsDir(dir)) return errors::Newf("instance {} not found", index);
  }
  // Taken out of the registry before the stop, so later lookups do not return the object being
  // shut down, and stopped before its directory is deleted under it.
  std::shared_ptr<OrvexInstance> removed = instances_.Take(index);
  if (removed) removed->ForceStop();
  return RemoveAll(dir);
}

Error OrvexEngine::ForceKillAll() {
  std::vector<Error> errs;
  // Every instance is tried, even when an earlier kill failed, and the results are joined into one
  // error.
  for (const auto& inst : instances_.Values()) {
    if (inst) errs.push_back(inst->ForceKill());
  }
  return errors::Join(std::move(errs));
}

std::function<Result<bool>()> OrvexEngine::ObserveForceCloseExit() {
  // The snapshot shares ownership, so the returned function stays valid after the registry
  // replaces or drops these objects. Instances added later are not watched, and an empty snapshot
  // reports true at once.
  auto snapshot = instances_.Values();
  return [snapshot]() -> Result<bool> {
    for (const auto& inst : snapshot) {
      if (inst && !inst->ObservedForceCloseExit()) return false;
    }
    return true;
  };
}

// Stops the instances but leaves their entries in the registry and their directories on disk.
Error OrvexEngine::Uninit() {
  for (const auto& inst : instances_.Values()) {
    if (inst) inst->ForceStop();
  }
  return nullptr;
}

// The engine root also contains the instance folder, so this deletes all device data along with
// the runtimes.
Error OrvexEngine::Uninstall() {
  if (Error e = Uninit()) Log().WithError(e).Warnw("uninit during uninstall failed");
  return RemoveAll(engine_root_);
}

void OrvexEngine::SetCompatHookEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  disable_compat_hook_ = !enabled;
}

// The codes stay set for later updates until they are set again. An empty one makes RunCompatHook
// use the version directory's name.
void OrvexEngine::SetCompatHookVersionCodes(const std::string& old_code,
                                            const std::string& new_code) {
  std::lock_guard lock(mu_);
  hook_old_code_ = old_code;
  hook_new_code_ = new_code;
}

Error OrvexEngine::RunCompatHook(const std::string& old_bundle, const std::string& old_version,
                                 const std::string& new_bundle, const std::string& new_version) {
  // The settings are copied under the lock and used after it is released, because the hook may run
  // for minutes.
  bool disabled;
  std::string old_code, new_code;
  {
    std::lock_guard lock(mu_);
    disabled = disable_compat_hook_;
    old_code = hook_old_code_;
    new_code = hook_new_code_;
  }
  if (disabled) return nullptr;
  fs::path version_dir = fs::path(new_bundle).parent_path();
  std::string hook =
      (fs::path(new_bundle) / "Contents" / "Resources" / "runtime" / "hooks" / "lumora-pc-compat")
          .string();
  struct stat st {};
  // lstat sees a link as a link, which the next check then rejects. A version without a hook is a
  // success.
  if (::lstat(hook.c_str(), &st) != 0) {
    if (errno == ENOENT) return nullptr;
    return errors::Wrap(errors::PathErrorFromErrno("lstat", hook, errno),
                        "stat compat hook failed");
  }
  // Only a regular file of the new runtime itself runs: no link, and no
  // directory on its way out of the version directory.
  if (!S_ISREG(st.st_mode)) {
    return errors::New("compat hook failed: not a regular file: " + hook);
  }
  std::error_code ec;
  // Resolving both paths catches a linked directory along the way. The second call overwrites
  // `ec`, but a failure of the first leaves `real` empty, and that fails the prefix test.
  fs::path real = fs::canonical(hook, ec);
  fs::path real_root = fs::canonical(version_dir, ec);
  // The added slash keeps ".../versions/10" from accepting a path under ".../versions/105".
  if (ec || real.string().rfind(real_root.string() + "/", 0) != 0) {
    return errors::New("compat hook failed: outside the runtime version: " + hook);
  }
  if (old_code.empty()) old_code = old_version;
  if (new_code.empty()) new_code = new_version;

  std::vector<std::string> env = internal::InheritedEnv(internal::OwnEnv());
  // With neither a set code nor a previous version the action is "install"; a link to versions/200
  // gives old code "200" and "update".
  env.push_back(std::string("LUMORA_EMULATOR_ACTION=") + (old_code.empty() ? "install" : "update"));
  env.push_back("LUMORA_EMULATOR_STATE_ROOT=" + engine_root_);
  env.push_back("LUMORA_EMULATOR_AVD_ROOT=" + base_dir_);
  env.push_back("LUMORA_EMULATOR_OLD_BUNDLE_PATH=" + old_bundle);
  env.push_back("LUMORA_EMULATOR_NEW_BUNDLE_PATH=" + new_bundle);
  env.push_back("LUMORA_EMULATOR_OLD_VERSION_CODE=" + old_code);
  env.push_back("LUMORA_EMULATOR_NEW_VERSION_CODE=" + new_code);
  // Path, arguments and environment are built before the fork, because the child of a threaded
  // process must not allocate memory before execve. The arrays point into these strings, so they
  // must not change from here on.
  std::string path = real.string();
  std::vector<char*> argv = {path.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return errors::Wrap(errors::FromErrno(errno), "compat hook failed");
  int report[2];
  if (Error e = platform::childexec::MakeReportPipe(report)) {
    ::close(out[0]);
    ::close(out[1]);
    return errors::Wrap(e, "compat hook failed");
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    platform::childexec::OwnGroupWithOutput(out[1]);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed, as it does not return on success. The errno sent here comes
    // back as `rep.number` in the parent.
    platform::childexec::ReportAndExit(report[1], 1, errno);
  }
  ::close(out[1]);
  ::close(report[1]);
  if (pid < 0) {
    int e = errno;
    ::close(out[0]);
    ::close(report[0]);
    return errors::Wrap(errors::FromErrno(e), "compat hook failed");
  }
  ::setpgid(pid, pid);
  platform::childexec::ChildReport rep{};
  const bool failed = platform::childexec::ReadReport(report[0], &rep);
  ::close(report[0]);
  if (failed) {
    ::close(out[0]);
    // The child has to be reaped here as well, or it would remain as a zombie.
    platform::childexec::WaitBlocking(pid);
    return errors::Wrap(errors::PathErrorFromErrno("fork/exec", path, rep.number),
                        "compat hook failed");
  }
  // Read the output until it closes or the limit passes; at the limit the
  // hook's whole group is killed. The output kept is bounded.
  constexpr std::size_t kOutputLimit = 64 * 1024;
  std::string output;
  // The steady clock keeps the limit unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + hook_limit_;
  bool timed_out = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // The wait is cut to one second so that, with no output arriving, the check below still runs
    // regularly.
    int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      // A hook that has exited while something it started still holds the
      // output open: end its group so the output closes.
      siginfo_t info{};
      // WNOWAIT leaves the hook unreaped, so waitpid below still gets its status and its pid
      // cannot be reused before the kill. `info` starts zeroed, so si_pid stays 0 while the hook
      // is running.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        ::kill(-pid, SIGKILL);
      }
      continue;
    }
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every holder of the write end has closed it.
    if (n <= 0) break;
    // Beyond the limit the pipe is still drained, so the hook does not block on a full one. With
    // 65000 bytes kept, a read of 4096 adds only 536.
    if (output.size() < kOutputLimit) {
      output.append(
          buf, std::min<std::size_t>(static_cast<std::size_t>(n), kOutputLimit - output.size()));
    }
  }
  ::close(out[0]);
  // The kill must come before waitpid, which would otherwise wait for the hook to end by itself.
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Whatever the hook started is ended with it.
  ::kill(-pid, SIGKILL);
  // Tested before the exit status, which would only show the SIGKILL sent above.
  if (timed_out) {
    return errors::Wrap(context::ErrDeadlineExceeded, "compat hook timed out");
  }
  if (Error e = platform::childexec::StatusError(status)) {
    return errors::WithCause(
        fmt::format("compat hook failed: {}: {}", e.message(), core::textx::TrimmedBlanks(output)),
        e);
  }
  return nullptr;
}

// Works in stages: pick the payload, move it in, run the hook, switch the link, clean up. Renames
// do the moving, so the staged directory must be on the engine root's file system.
Error OrvexEngine::Update(const std::string& staged_runtime_dir) {
  fs::path staged = fs::path(staged_runtime_dir).lexically_normal();
  std::string staged_s = staged.string();
  while (staged_s.size() > 1 && staged_s.back() == '/') staged_s.pop_back();
  // The version is the name of the staged directory, even when the payload turns out to be a
  // folder inside it. "/" has no such name and is refused before anything is created.
  std::string version = fs::path(staged_s).filename().string();
  if (version.empty() || version == "." || version == "/" || version == "..") {
    return errors::New("invalid runtime version directory");
  }
  std::string versions_dir = (fs::path(engine_root_) / "versions").string();
  if (Error e = MkdirAll(versions_dir)) return errors::Wrap(e, "create versions dir failed");
  if (Error e = MkdirAll(base_dir_)) return errors::Wrap(e, "create AVD dir failed");

  std::vector<fs::directory_entry> entries;
  {
    std::error_code ec;
    fs::directory_iterator it(staged_s, ec);
    if (ec) {
      return errors::Wrap(errors::PathErrorFromErrno("open", staged_s, ec.value()),
                          "read staged runtime failed");
    }
    for (const auto& entry : it) {
      std::string name = entry.path().filename().string();
      // Archive and Finder leftovers are not counted when deciding the payload, but they move
      // along when the whole staged directory is installed.
      if (name == ".DS_Store" || name == "__MACOSX" || name.rfind("._", 0) == 0) continue;
      entries.push_back(entry);
    }
  }
  std::string payload = staged_s;
  bool remove_staged = false;
  if (entries.size() == 1) {
    std::error_code ec;
    if (entries[0].is_directory(ec) && entries[0].path().filename() != kBundle) {
      payload = entries[0].path().string();
      remove_staged = true;
    }
  }
  std::string version_dir = (fs::path(versions_dir) / version).string();
  std::string tmp = version_dir + ".tmp", bak = version_dir + ".bak";
  (void)RemoveAll(tmp);
  (void)RemoveAll(bak);
  if (Error e = Rename(payload, tmp)) return errors::Wrap(e, "move staged runtime failed");
  bool backed_up = false;
  // True when this version is being installed over itself; the older copy is kept until the link
  // has been switched.
  if (Lexists(version_dir)) {
    if (Error e = Rename(version_dir, bak)) {
      (void)RemoveAll(tmp);
      return errors::Wrap(e, "backup current runtime failed");
    }
    backed_up = true;
  }
  if (Error e = Rename(tmp, version_dir)) {
    if (backed_up) (void)Rename(bak, version_dir);
    return errors::Wrap(e, "activate runtime version failed");
  }
  // Undoes the activation by dropping the new directory and restoring the one it replaced. The
  // staged files are gone by then, so another attempt needs a fresh staging.
  auto rollback = [&](Error e) {
    (void)RemoveAll(version_dir);
    if (backed_up) (void)Rename(bak, version_dir);
    return e;
  };
  std::string new_bundle = (fs::path(version_dir) / kBundle).string();
  std::string runtime = (fs::path(new_bundle) / "Contents" / "Resources" / "runtime").string();
  if (IsDir(runtime)) {
    if (Error e = MkdirAll((fs::path(runtime) / "platforms").string())) {
      return rollback(errors::Wrap(e, "create runtime platforms dir failed"));
    }
  }
  std::string current = (fs::path(engine_root_) / "current").string();
  std::string old_bundle, old_version;
  {
    char buf[4096];
    // With a link to "versions/100" the old bundle lies under that directory of the engine root
    // and the old version is "100". An absolute target also works, since joining paths lets it
    // replace the root.
    ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
    if (n > 0) {
      std::string target(buf, static_cast<std::size_t>(n));
      old_bundle = ((fs::path(engine_root_) / target) / kBundle).string();
      old_version = fs::path(target).lexically_normal().filename().string();
      if (old_version.empty())
        old_version = fs::path(target).lexically_normal().parent_path().filename().string();
    } else if (Lexists(current)) {
      // `current` exists but is not a link, so the bundle path is known while the version stays
      // empty.
      old_bundle = (fs::path(current) / kBundle).string();
    }
  }
  // Runs while `current` still names the old version, so a failing hook needs no link to be
  // restored.
  if (Error e = RunCompatHook(old_bundle, old_version, new_bundle, version)) return rollback(e);
  if (Error e = ReplaceSymlink(current, (fs::path("versions") / version).string())) {
    return rollback(errors::Wrap(e, "switch current runtime failed"));
  }
  (void)RemoveAll(bak);
  // Only the emptied outer folder is left to remove. If the staged directory was itself
  // versions/<version>, that path now holds the installed runtime and must stay.
  if (remove_staged &&
      fs::path(staged_s).lexically_normal() != fs::path(version_dir).lexically_normal()) {
    (void)RemoveAll(staged_s);
  }
  std::error_code ec;
  fs::directory_iterator it(versions_dir, ec);
  // The new version is active from here on, so cleanup failures are logged and the update still
  // succeeds.
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      Log().Warnf("read runtime versions dir failed: {}", ec.message());
    }
    return nullptr;
  }
  for (const auto& entry : it) {
    // Everything else in the folder goes, older versions and leftover temporary names alike.
    if (entry.path().filename() == version) continue;
    if (Error e = RemoveAll(entry.path().string())) {
      Log().Warnf("remove stale runtime version dir failed: {}", e.message());
    }
  }
  return nullptr;
}

}  // namespace lumora::emulator::orvex
