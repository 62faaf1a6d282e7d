/*
 * Launches application bundles as detached Linux processes and later checks, signals or activates
 * them by pid. A launch reads the bundle's property list, merges the environment and reports
 * through a callback, which shares a locked state with the waiting caller so that a late process
 * is killed and not leaked. Later calls trust no bare pid: they rebuild the process's identity
 * from /proc and compare it with the given bundle before they act. Termination also pins the
 * process first, so the order pin, identify, signal has to stay. The C functions at the end
 * convert null pointers, results and errors for these same operations.
 */
#include "platform/execx/app_bundle.h"

#include <limits.h>
#include <plist/plist.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/execx/command.h"
#include "platform/execx/plist_memory.h"
#include "platform/execx/system_opener.h"
#include "platform/windowsystem/window_system.h"

extern char** environ;

namespace lumora::platform::execx {
namespace {

namespace fs = std::filesystem;

// Upper bound on the property list held in memory: 16 * 1048576 = 16777216 bytes. It is tested
// after each chunk, so the buffer can pass it by less than one chunk before the read fails.
constexpr long kMaxPlistBytes = 16L << 20;

// The top-level text values of the bundle's Info.plist that are asked for;
// missing keys stay absent.
Result<std::map<std::string, std::string>> ReadInfo(const std::string& bundle,
                                                    const std::vector<std::string>& keys) {
  const std::string path = bundle + "/Contents/Info.plist";
  std::ifstream in(path, std::ios::binary);
  // A stream does not promise to set errno, so ENOENT stands in when it is zero.
  if (!in) return Fail(errors::PathErrorFromErrno("open", path, errno ? errno : ENOENT));
  std::string data;
  char buf[16384];
  // The last, short read sets the fail state but still delivers bytes, hence the gcount test. A
  // file of 20000 bytes comes as 16384, then 3616, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<std::size_t>(in.gcount()));
    if (static_cast<long>(data.size()) > kMaxPlistBytes) {
      return Fail(errors::Newf("read {}: property list too large", path));
    }
  }
  const PlistPtr root = ParsePlist(data);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    return Fail(errors::Newf("parse {}: not a property list dictionary", path));
  }
  std::map<std::string, std::string> out;
  for (const std::string& key : keys) {
    plist_t item = plist_dict_get_item(root.get(), key.c_str());
    // A key of another type is treated like a missing one, so callers have to handle only absence.
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) continue;
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(item, &length);
    // The pointer belongs to the plist node, so the text is copied, by length, into the map.
    if (value != nullptr) out[key] = std::string(value, length);
  }
  return out;
}

// Works on the text alone apart from asking for the current directory, so the path need not exist.
// Symbolic links are left as they are.
std::string Absolute(std::string_view path) {
  fs::path p{std::string(path)};
  std::error_code ec;
  if (p.is_relative()) p = fs::current_path(ec) / p;
  return p.lexically_normal().string();
}

// The path with symbolic links resolved where it exists, else cleaned up.
std::string Resolve(std::string_view path) {
  const std::string abs = Absolute(path);
  char real[PATH_MAX];
  if (realpath(abs.c_str(), real) != nullptr) return real;
  // Normalising keeps a trailing slash, so "/a/X.app/" is cut to "/a/X.app" to compare equal to
  // the other spelling; the root "/" is kept.
  std::string out = abs;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Decides by file system type only. When statfs fails the answer is false, so paths are then
// compared exactly.
bool CaseInsensitiveVolume(const std::string& path) {
  struct statfs st;
  if (statfs(path.c_str(), &st) != 0) return false;
  constexpr long kMsdos = 0x4d44, kExfat = 0x2011BAB0, kNtfs = 0x5346544e;
  const long type = static_cast<long>(st.f_type);
  return type == kMsdos || type == kExfat || type == kNtfs;
}

// The sizes are compared first because strncasecmp needs one length for both views, which need not
// end in a zero byte.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A pidfd pins one process: signals sent through it never reach a process
// that later got the same pid.
class PinnedProcess {
 public:
  // The descriptor is opened at once, so the pin holds from construction on. If the call fails for
  // a reason other than a missing process, for example on a kernel without it, the object still
  // works through the plain pid.
  explicit PinnedProcess(int pid) : pid_(pid) {
#ifdef SYS_pidfd_open
    fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd_ < 0) error_ = errno;
#endif
  }
  ~PinnedProcess() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after its number had been given
  // to another file.
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;

  // True only when the open reported ESRCH. Any other failure says nothing about the process, so
  // callers go on to look it up.
  bool gone() const { return fd_ < 0 && error_ == ESRCH; }

  // 0 or the errno of the failed send.
  int Signal(int sig) const {
#ifdef SYS_pidfd_send_signal
    if (fd_ >= 0) {
      return syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0 ? 0 : errno;
    }
#endif
    // Reached only without a pidfd. This path addresses the number, not the pinned process.
    return kill(pid_, sig) == 0 ? 0 : errno;
  }

 private:
  int pid_;
  int fd_ = -1;
  // errno of the failed pidfd_open; 0 when it succeeded or was not compiled in.
  int error_ = 0;
};

// strdup allocates with malloc, which is what lets C callers release the text with free().
char* Dup(const std::string& s) { return strdup(s.c_str()); }

// Leaves the slot untouched when there is no error. An empty message is replaced by a general one,
// so a failure never yields an empty text.
void SetError(char** error_out, const Error& err) {
  if (error_out == nullptr || !err) return;
  *error_out = Dup(err.message().empty() ? "macOS app bundle operation failed" : err.message());
}

// Starts the bundle's program itself: Linux has no launch service.
class SystemOpener final : public Opener {
 public:
  // Launches synchronously, so the callback runs on the calling thread before this returns. A
  // caller must not hold a lock that its callback also takes.
  void OpenApplication(const AppLaunchRequest& request, LaunchDone done) override {
    done(Launch(request));
  }

  Error OpenPath(std::string_view target) override { return OpenWithSystemOpener(target); }

 private:
  static Result<LaunchedApp> Launch(const AppLaunchRequest& request) {
    // Made absolute here because the child is started with "/" as its directory, where a relative
    // program path would mean something else.
    const std::string bundle = Absolute(request.bundle);
    ASSIGN_OR_RETURN(auto info, ReadInfo(bundle, {"CFBundleExecutable", "CFBundleIdentifier"}));
    const auto exe = info.find("CFBundleExecutable");
    // Refusing a slash keeps the name a direct entry of Contents/MacOS instead of a longer path.
    if (exe == info.end() || exe->second.empty() || exe->second.find('/') != std::string::npos) {
      return Fail(errors::Newf("{}: no executable named in Contents/Info.plist", bundle));
    }
    std::map<std::string, std::string> env;
    // environ itself can be null, for instance after clearenv(). Entries without a name are
    // dropped, and emplace keeps the first of two equal names.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::size_t eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    // Assignment, unlike the emplace above, overwrites: with A=1 inherited and A=2 requested the
    // child gets A=2. The map also guarantees one entry per name.
    for (const auto& [name, value] : request.env) env[name] = value;
    std::vector<std::string> entries;
    entries.reserve(env.size());
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);

    Cmd cmd = Command(bundle + "/Contents/MacOS/" + exe->second, request.args);
    cmd.SetDir("/");
    cmd.SetEnv(std::move(entries));
    ASSIGN_OR_RETURN(const int pid, cmd.StartDetachedWithPid());
    const auto id = info.find("CFBundleIdentifier");
    // A bundle without an identifier is still a successful launch; the identifier is then empty.
    return LaunchedApp{pid, id == info.end() ? std::string() : id->second};
  }
};

// Force-terminates an application that nobody owns any more.
void ForceTerminate(int pid) {
  // For kill(), 0 means the caller's own process group and -1 every process it may signal, so such
  // values must never get through.
  if (pid <= 0) return;
  const PinnedProcess process(pid);
  if (!process.gone()) (void)process.Signal(SIGKILL);
}

}  // namespace

Opener& DefaultOpener() {
  // The local static is initialised once even with concurrent first calls. As the object is never
  // deleted, code running during process exit can still use it.
  static Opener* const kOpener = new SystemOpener();
  return *kOpener;
}

namespace internal {

// Decodes each sequence and checks the resulting code point as well as the bit patterns. E2 82 AC:
// the lead byte gives 2, then 0x82, then 0x20AC, which is at least 0x800 and so accepted.
bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which reads up to s[i + len - 1].
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    // Rejects overlong forms, values above Unicode's range and surrogates. C0 80 decodes to 0,
    // below the two-byte minimum 0x80; ED A0 80 decodes to 0xD800, a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// "A=1=2" gives A the value "1=2", "A" gives it an empty value, and "=x" is skipped. With "A=1"
// before "A=2" the result is "2".
std::map<std::string, std::string> ParseEnvironment(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> env;
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    const std::size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (name.empty()) continue;
    env[std::move(name)] = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
  }
  return env;
}

// Fills in as much as /proc reveals. A process whose executable cannot be read, or lies outside a
// bundle, is still returned as running, only without a bundle path, and AppMatches then refuses
// it.
std::optional<RunningApp> FindRunningApplication(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat_file(base + "/stat");
  if (!stat_file) return std::nullopt;
  std::stringstream text;
  text << stat_file.rdbuf();
  const std::string stat = text.str();
  // The command name in parentheses may itself contain blanks and parentheses, so the last ")" is
  // the one that counts. In "42 (a) b) S 1" it is at index 8 and the state S at index 10.
  const std::size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return std::nullopt;
  RunningApp app;
  app.pid = pid;
  const char state = stat[close_paren + 2];
  app.terminated = state == 'Z' || state == 'X' || state == 'x';
  // A zombie has no executable link left to read, so its bundle stays unset; callers test
  // terminated before they match.
  if (app.terminated) return app;

  std::vector<char> buf(PATH_MAX);
  const ssize_t n = readlink((base + "/exe").c_str(), buf.data(), buf.size());
  // readlink neither adds a zero byte nor reports truncation, so a completely filled buffer is
  // taken as cut off.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return app;
  const std::string exe(buf.data(), static_cast<std::size_t>(n));
  // The kernel appends this suffix once the executable has been unlinked; the text is then no
  // longer the path of the program.
  if (exe.ends_with(" (deleted)")) return app;
  const fs::path macos = fs::path(exe).parent_path();
  const fs::path contents = macos.parent_path();
  // For "/Apps/X.app/Contents/MacOS/x" the two parents are named MacOS and Contents, which leaves
  // "/Apps/X.app" as the bundle.
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return app;
  app.bundle_path = Resolve(contents.parent_path().string());
  Result<std::map<std::string, std::string>> info =
      ReadInfo(*app.bundle_path, {"CFBundleIdentifier"});
  // An unreadable property list only leaves the identifier empty; the bundle path is enough for a
  // match by file.
  if (info && info->count("CFBundleIdentifier") != 0) {
    app.bundle_identifier = info->at("CFBundleIdentifier");
  }
  return app;
}

bool AppMatches(const RunningApp& app, std::string_view bundle, std::string_view identifier) {
  if (bundle.empty()) return false;
  const std::string given = Resolve(bundle);
  struct stat given_st;
  const bool given_known = stat(given.c_str(), &given_st) == 0;
  if (app.bundle_path) {
    struct stat app_st;
    if (given_known && stat(app.bundle_path->c_str(), &app_st) == 0) {
      // Device and inode settle it both ways: two spellings of one folder match, and a different
      // folder now at the given path does not, even with an equal identifier.
      return given_st.st_dev == app_st.st_dev && given_st.st_ino == app_st.st_ino;
    }
    if (given == *app.bundle_path) return true;
    // Reached only when at least one of the two paths could not be looked at, so names have to
    // decide. Case is ignored only if the volume of the given path does so.
    if (given_known && CaseInsensitiveVolume(given) && EqualFold(given, *app.bundle_path)) {
      return true;
    }
    // The given bundle exists and is not the application's, so an equal identifier must not
    // override that.
    if (given_known) return false;
  }
  // The identifier from the process is empty when it has no bundle, so this can succeed only for a
  // process that runs from one.
  return !identifier.empty() && identifier == app.bundle_identifier;
}

}  // namespace internal

Result<LaunchedApp> OpenAppBundle(Opener& opener, std::string_view bundle,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::string>& env,
                                  std::chrono::milliseconds timeout) {
  if (bundle.empty()) return Fail(errors::New("empty macOS app bundle path"));
  AppLaunchRequest request;
  request.bundle = std::string(bundle);
  for (const std::string& arg : args) {
    if (internal::IsValidUtf8(arg)) request.args.push_back(arg);
  }
  request.env = internal::ParseEnvironment(env);

  // Shared with the completion, which may outlive this call.
  struct Shared {
    // Guards all the fields below. done and timed_out are decided under it, so a launch is either
    // handed to the caller or killed by the callback, never both and never neither.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool timed_out = false;
    std::optional<Result<LaunchedApp>> result;
  };
  auto shared = std::make_shared<Shared>();
  // The callback owns a reference to the state, not to this stack frame, so it may run after the
  // timeout has returned.
  opener.OpenApplication(request, [shared](Result<LaunchedApp> result) {
    std::unique_lock lock(shared->mu);
    if (shared->done) return;  // answered twice: keep the first
    shared->done = true;
    if (shared->timed_out) {
      // The caller has given up, so the process belongs to this callback now. The lock is released
      // first because killing needs none of the shared state.
      lock.unlock();
      if (result) ForceTerminate(result->pid);
      return;
    }
    shared->result = std::move(result);
    shared->cv.notify_all();
  });

  // Taken only after OpenApplication returned: an opener that answers at once runs the callback on
  // this thread, which would deadlock on a mutex already held. The predicate makes an early answer
  // count although its notification came before the wait.
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, timeout, [&] { return shared->done; })) {
    shared->timed_out = true;
    return Fail(errors::New("open macOS app bundle timed out"));
  }
  // result is set here, because the callback leaves it empty only on the timed-out path.
  Result<LaunchedApp> result = std::move(*shared->result);
  if (!result) {
    if (!result.error() || result.error().message().empty()) {
      return Fail(errors::New("macOS app bundle operation failed"));
    }
    return Fail(result.error());
  }
  if (result->pid <= 0) {
    return Fail(errors::New("open macOS app bundle did not return a running application"));
  }
  return result;
}

Result<bool> AppBundleIsTerminated(int pid, std::string_view bundle, std::string_view identifier) {
  const std::optional<internal::RunningApp> app = internal::FindRunningApplication(pid);
  if (!app || app->terminated) return true;
  if (!internal::AppMatches(*app, bundle, identifier)) {
    return Fail(errors::New(kAppBundleMismatch));
  }
  // The process may have ended while its bundle was compared, so it is looked up again for a
  // current answer.
  const std::optional<internal::RunningApp> now = internal::FindRunningApplication(pid);
  return !now || now->terminated;
}

Error TerminateAppBundle(int pid, std::string_view bundle, std::string_view identifier,
                         bool force) {
  if (pid <= 0) return nullptr;
  // Pinned before the lookup. If the process dies and its number is reused afterwards, the signal
  // still goes to the old one and comes back as ESRCH, which counts as success below.
  const PinnedProcess process(pid);
  if (process.gone()) return nullptr;
  const std::optional<internal::RunningApp> app = internal::FindRunningApplication(pid);
  if (!app || app->terminated) return nullptr;
  if (!internal::AppMatches(*app, bundle, identifier)) return errors::New(kAppBundleMismatch);
  const int failure = process.Signal(force ? SIGKILL : SIGTERM);
  if (failure == 0 || failure == ESRCH) return nullptr;
  return errors::WithCause(force ? "forceTerminate failed" : "terminate failed",
                           errors::FromErrno(failure));
}

bool ActivateApplication(int pid) {
  if (pid <= 0) return false;
  const std::optional<internal::RunningApp> app = internal::FindRunningApplication(pid);
  // Checked before connecting, so a dead pid costs no trip to the display.
  if (!app || app->terminated) return false;
  namespace ws = platform::windowsystem;
  const std::unique_ptr<ws::Connection> display = ws::Connect();
  if (!display) return false;
  return ws::ActivateProcess(*display, pid, /*all_windows=*/true, ws::ChangeDeadline()) ==
         ws::ProcessActivation::kActivated;
}

}  // namespace lumora::platform::execx

using lumora::Error;
using lumora::Result;
using namespace lumora::platform::execx;  // NOLINT: the C entry points below

extern "C" {

int lumora_macos_open_app_bundle(const char* bundle_path, const char* const* args, int arg_count,
                                 const char* const* env, int env_count, int* pid_out,
                                 char** bundle_id_out, char** error_out) {
  // Outputs are cleared before any work, so a caller that gets 0 back sees no stale values.
  if (pid_out != nullptr) *pid_out = 0;
  if (bundle_id_out != nullptr) *bundle_id_out = nullptr;
  if (error_out != nullptr) *error_out = nullptr;
  std::vector<std::string> arg_list;
  for (int i = 0; args != nullptr && i < arg_count; ++i) {
    // Null elements are skipped, so the list can be shorter than arg_count; a null array or a
    // negative count gives an empty list.
    if (args[i] != nullptr) arg_list.emplace_back(args[i]);
  }
  std::vector<std::string> env_list;
  for (int i = 0; env != nullptr && i < env_count; ++i) {
    if (env[i] != nullptr) env_list.emplace_back(env[i]);
  }
  Result<LaunchedApp> app =
      OpenAppBundle(DefaultOpener(), bundle_path ? bundle_path : "", arg_list, env_list);
  if (!app) {
    SetError(error_out, app.error());
    return 0;
  }
  if (pid_out != nullptr) *pid_out = app->pid;
  if (bundle_id_out != nullptr && !app->bundle_identifier.empty()) {
    *bundle_id_out = Dup(app->bundle_identifier);
  }
  return 1;
}

// 0 means either still running or failed. Only error_out, which is set on failure alone, tells the
// two apart.
int lumora_macos_app_bundle_is_terminated(int pid, const char* bundle_path, const char* bundle_id,
                                          char** error_out) {
  if (error_out != nullptr) *error_out = nullptr;
  Result<bool> terminated =
      AppBundleIsTerminated(pid, bundle_path ? bundle_path : "", bundle_id ? bundle_id : "");
  if (!terminated) {
    SetError(error_out, terminated.error());
    return 0;
  }
  return *terminated ? 1 : 0;
}

// Returns 1 as well when the process had already gone, and does not wait for it to end after the
// signal; any non-zero force selects SIGKILL.
int lumora_macos_terminate_app_bundle(int pid, const char* bundle_path, const char* bundle_id,
                                      int force, char** error_out) {
  if (error_out != nullptr) *error_out = nullptr;
  const Error err = TerminateAppBundle(pid, bundle_path ? bundle_path : "",
                                       bundle_id ? bundle_id : "", force != 0);
  if (err) {
    SetError(error_out, err);
    return 0;
  }
  return 1;
}

int lumora_epic_activate_application(int pid) { return ActivateApplication(pid) ? 1 : 0; }

}  // extern "C"
