/*
 * Finds the processes whose executable lies below a directory and ends them. A directory first has
 * to pass `DirectoryIsSafe`, which refuses file system roots and, for POSIX paths, system folders,
 * home directories and mounted volumes. Paths are compared as cleaned text, with separate rules
 * for Windows and POSIX spellings and without resolving links. `DirectoryManager` joins these
 * tests with replaceable functions that list, refresh and kill: a stop kills the trees of the
 * topmost matches once and then looks again until none is left or the time is up.
 */
#include "platform/processwatch/directory.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/jsonquote/jsonquote.h"
#include "core/textx/textx.h"
#include "platform/procx/procx.h"

namespace lumora::platform::processwatch {
namespace {

using core::textx::AsciiLower;

std::string Quote(std::string_view s) {
  return core::jsonquote::Quote(s, core::jsonquote::Style::kLogSafe);
}

// The quotes and then the white space around `s` removed.
std::string CleanDirectoryPath(std::string_view s) {
  return std::string(core::textx::TrimSpace(core::textx::TrimAny(s, "\"")));
}

// Expects a cleaned path without a slash at its end: "/games/x" gives "/games", "/games" gives "/"
// and "games" gives ".".
std::string ParentOf(const std::string& clean) {
  const std::size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// Directories whose contents are whole systems or many unrelated programs.
bool IsSystemDirectory(const std::string& clean) {
  // Never destroyed: tasks may still use it while the process exits.
  // clang-format off
  static const std::set<std::string>& kSystem = *new std::set<std::string>({
      "/applications", "/system", "/library", "/users", "/volumes", "/private", "/cores",
      "/usr", "/bin", "/sbin", "/etc", "/var", "/opt", "/tmp", "/home", "/lib", "/lib32",
      "/lib64", "/libx32", "/proc", "/sys", "/dev", "/boot", "/run", "/srv", "/mnt",
      "/media", "/root", "/snap", "/nix", "/usr/bin", "/usr/sbin", "/usr/lib", "/usr/libexec",
      "/usr/local", "/usr/local/bin", "/usr/share", "/system/applications", "/system/library",
      "/library/application support", "/private/var", "/private/tmp", "/private/etc",
      "/opt/homebrew", "/var/tmp",
  });
  // clang-format on
  return kSystem.count(AsciiLower(clean)) > 0;
}

// Checks both HOME and the user database, since HOME can be unset or point elsewhere. If the
// database gives nothing, HOME alone decides.
bool IsHomeDirectory(const std::string& clean) {
  std::vector<std::string> homes;
  if (const char* home = std::getenv("HOME"); home && *home) homes.push_back(home);
  // getpwuid_r: tasks check folders at the same time, and getpwuid's record
  // is one static buffer for the whole process.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` returns -1 when it knows no limit, so a usual size is the start.
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<std::size_t>(size));
  passwd record{};
  passwd* pw = nullptr;
  int rc;
  // ERANGE means the record did not fit. The buffer doubles until it does or has reached 1 MiB,
  // which bounds the loop.
  while ((rc = ::getpwuid_r(getuid(), &record, buf.data(), buf.size(), &pw)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // A missing user is reported as success with a null `pw`. The string is copied because `pw_dir`
  // points into `buf`.
  if (rc == 0 && pw != nullptr && pw->pw_dir != nullptr) homes.push_back(pw->pw_dir);
  for (const std::string& h : homes) {
    // Cleaned before comparing, so a HOME of "/home/u/" still equals "/home/u".
    if (internal::CleanSlashPath(h) == clean) return true;
  }
  return false;
}

// A mounted volume's root: "/Volumes/X" by name, or any existing directory on
// another device than its parent.
bool IsVolumeRoot(const std::string& clean) {
  const std::string parent = ParentOf(clean);
  // Decided by the name, so it also holds when nothing is mounted there.
  if (AsciiLower(parent) == "/volumes") return true;
  struct stat self {
  }, up{};
  // A path that cannot be examined, such as a deleted folder, does not count as a volume root.
  if (stat(clean.c_str(), &self) != 0 || stat(parent.c_str(), &up) != 0) return false;
  return self.st_dev != up.st_dev;
}

// Expects the result of `NormalizeWindowsPath`. A share needs a folder below it: `\\srv\share` has
// 2 parts and is refused, `\\srv\share\game` has 3 and passes. A drive needs one too, so `c:` is
// refused and `c:\game` passes.
bool SafeWindows(const std::string& norm) {
  if (norm.starts_with("\\\\")) {
    int parts = 0;
    std::string_view rest = std::string_view(norm).substr(2);
    std::size_t start = 0;
    while (start <= rest.size()) {
      std::size_t end = rest.find('\\', start);
      if (end == std::string_view::npos) end = rest.size();
      if (end > start) ++parts;
      start = end + 1;
    }
    return parts > 2;
  }
  if (norm.size() >= 3 && norm[1] == ':' && norm[2] == '\\') {
    return norm.find_first_not_of('\\', 3) != std::string::npos;
  }
  return false;
}

}  // namespace

namespace internal {

// Cleans the text without asking the file system. "/a/./b/../c//" becomes "/a/c": "." and empty
// parts are skipped, ".." removes "b".
std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound includes path.size(), so the part after the last slash is handled as well; the next
  // start is then past it and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // At the top of a rooted path ".." has nothing to remove and is dropped, so "/../a" is "/a".
      // A relative path keeps it, so "../a" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  // A relative path can cancel itself out, as "a/.." does; it is then the current directory.
  return out.empty() ? "." : out;
}

// Gives one lower-case spelling with backslashes, for comparing paths and not for opening files.
// It works with forward slashes inside, so `CleanSlashPath` can do the cleaning.
std::string NormalizeWindowsPath(std::string_view raw) {
  std::string p = CleanDirectoryPath(raw);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return "";
  // The longer prefix has to be tested first: `\\?\UNC\srv\share` becomes "//srv/share" here,
  // while the shorter test would leave "UNC/srv/share". `\\?\C:\x` takes the second branch and
  // becomes "C:/x".
  if (p.size() >= 8 && p.starts_with("//?/") && AsciiLower(p.substr(4, 4)) == "unc/") {
    p = "//" + p.substr(8);
  } else if (p.starts_with("//?/")) {
    p = p.substr(4);
  }
  const auto back = [](std::string s) {
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
  };
  std::string out;
  // Server and share are set aside before the cleaning, so ".." cannot climb out of the share:
  // `\\srv\share\..\x` gives `\\srv\share\x`.
  if (p.starts_with("//")) {
    std::vector<std::string> parts;
    std::size_t start = 2;
    while (start <= p.size()) {
      std::size_t end = p.find('/', start);
      if (end == std::string::npos) end = p.size();
      if (end > start) parts.push_back(p.substr(start, end - start));
      start = end + 1;
    }
    // A server without a share is returned uncleaned; `SafeWindows` refuses it for having too few
    // parts.
    if (parts.size() < 2) return AsciiLower(back(p));
    out = "\\\\" + parts[0] + "\\" + parts[1];
    std::string rest;
    for (std::size_t i = 2; i < parts.size(); ++i) rest += "/" + parts[i];
    const std::string cleaned = CleanSlashPath("/" + rest);
    if (cleaned != "/") out += back(cleaned);
  } else if (p.size() >= 2 && p[1] == ':') {
    const std::string drive = p.substr(0, 2);
    const std::string rest = p.substr(2);
    // "C:game" without a slash is relative to the drive's current folder. It stays "c:game",
    // different from `c:\game`, and `SafeWindows` refuses it.
    if (rest.empty() || rest[0] != '/') {
      const std::string cleaned = rest.empty() ? "." : CleanSlashPath(rest);
      out = drive + (cleaned == "." ? "" : back(cleaned));
    } else {
      const std::string cleaned = CleanSlashPath(rest);
      // The root loses its slash, so `C:\` becomes "c:".
      out = drive + (cleaned == "/" ? "" : back(cleaned));
    }
  } else {
    const std::string cleaned = CleanSlashPath(p);
    if (cleaned == ".") return "";
    out = back(cleaned);
  }
  return AsciiLower(out);
}

}  // namespace internal

// The base class is initialised before the members, so the message is built before `directory` and
// `kill_error` are moved away. Without a kill error the text leaves out the stop part.
DirectoryStopError::DirectoryStopError(std::string directory, Error kill_error)
    : ErrorInfo(kill_error ? fmt::format("{}: {}; stop error: {}", ErrProcessesRemain.message(),
                                         Quote(directory), kill_error.message())
                           : fmt::format("{}: {}", ErrProcessesRemain.message(), Quote(directory)),
                {ErrProcessesRemain}),
      directory_(std::move(directory)),
      kill_error_(std::move(kill_error)) {}

// Judges by the spelling, whatever system this runs on: a backslash anywhere or a colon as second
// character is enough, so "c:/game" counts too.
bool LooksLikeWindowsPath(std::string_view path) {
  const std::string p = CleanDirectoryPath(path);
  return p.find('\\') != std::string::npos || (p.size() >= 2 && p[1] == ':');
}

bool DirectoryIsSafe(std::string_view directory) {
  const std::string d = CleanDirectoryPath(directory);
  if (d.empty()) return false;
  if (LooksLikeWindowsPath(d)) return SafeWindows(internal::NormalizeWindowsPath(d));
  const std::string clean = internal::CleanSlashPath(d);
  // Relative paths are refused, because what they mean depends on the current folder.
  if (clean.empty() || clean.front() != '/' || clean == "/") return false;
  // The plain text test comes first; the user database and the file system are asked only if it
  // passes.
  return !IsSystemDirectory(clean) && !IsHomeDirectory(clean) && !IsVolumeRoot(clean);
}

bool ExecutableInDirectory(std::string_view exe_raw, std::string_view dir_raw) {
  const std::string exe = CleanDirectoryPath(exe_raw);
  const std::string dir = CleanDirectoryPath(dir_raw);
  if (exe.empty() || !DirectoryIsSafe(dir)) return false;
  // One Windows spelling is enough to have both paths compared by the Windows rules, which ignore
  // case and the kind of slash.
  if (LooksLikeWindowsPath(exe) || LooksLikeWindowsPath(dir)) {
    const std::string e = internal::NormalizeWindowsPath(exe);
    std::string d = internal::NormalizeWindowsPath(dir);
    while (!d.empty() && d.back() == '\\') d.pop_back();
    // By the Windows rules only names ending in ".exe" count; the ending is tested on lower-case
    // text.
    if (!e.ends_with(".exe") || e == d) return false;
    return e.starts_with(d + "\\");
  }
  const std::string e = internal::CleanSlashPath(exe);
  const std::string d = internal::CleanSlashPath(dir);
  if (e == d) return false;
  // The added slash keeps "/games/foobar/x" out of "/games/foo". Cleaning has already resolved
  // "..", so "/games/foo/../bar/x" is outside as well. Case matters here, unlike above.
  return e.starts_with(d + "/");
}

bool ExecutablePathsEqual(std::string_view a_raw, std::string_view b_raw) {
  const std::string a = CleanDirectoryPath(a_raw);
  const std::string b = CleanDirectoryPath(b_raw);
  // An empty path means nothing is known, so two empty ones are not equal either.
  if (a.empty() || b.empty()) return false;
  if (LooksLikeWindowsPath(a) || LooksLikeWindowsPath(b)) {
    return internal::NormalizeWindowsPath(a) == internal::NormalizeWindowsPath(b);
  }
  return internal::CleanSlashPath(a) == internal::CleanSlashPath(b);
}

std::vector<Process> FilterProcessesInDirectory(const std::vector<Process>& processes,
                                                std::string_view directory, int own_pid) {
  std::vector<Process> out;
  // An unsafe directory gives an empty list and no error; callers that need to tell the two apart
  // have to test it themselves, as `ProcessesInDirectory` does.
  if (!DirectoryIsSafe(directory)) return out;
  for (const Process& p : processes) {
    if (p.PID > 0 && p.PID != own_pid && ExecutableInDirectory(p.ExecutablePath, directory)) {
      out.push_back(p);
    }
  }
  return out;
}

// Returns the processes whose parent is not in the list. For 10 (parent 1), 11 (parent 10) and 12
// (parent 11) that is 10 alone, and killing its tree covers the others. If a pid occurs twice, the
// later entry counts.
std::vector<int> RootPIDs(const std::vector<Process>& processes) {
  std::unordered_map<int, const Process*> index;
  for (const Process& p : processes) {
    if (p.PID > 0) index[p.PID] = &p;
  }
  std::vector<int> roots;
  for (const auto& [pid, p] : index) {
    if (!index.count(p->ParentPID)) roots.push_back(pid);
  }
  // The map has no fixed order; sorting makes the order of the kills repeatable.
  std::sort(roots.begin(), roots.end());
  return roots;
}

Error KillTree(int pid) { return procx::KillTree(pid); }

DirectoryManager::DirectoryManager(ListFunc list, RefreshFunc refresh, KillTreeFunc kill_tree,
                                   std::function<int()> own_pid,
                                   std::chrono::nanoseconds poll_interval,
                                   std::chrono::nanoseconds stop_timeout)
    : list_(list ? std::move(list) : ListFunc(List)),
      refresh_(std::move(refresh)),
      kill_tree_(kill_tree ? std::move(kill_tree) : KillTreeFunc(procx::KillTree)),
      own_pid_(own_pid ? std::move(own_pid) : [] { return static_cast<int>(getpid()); }),
      poll_interval_(poll_interval),
      stop_timeout_(stop_timeout) {}

namespace {
// An interval of zero would keep `next` in `StopProcessesInDirectory` from moving towards the
// deadline, so the time limit would not end its loop.
std::chrono::nanoseconds AtLeastMs(std::chrono::nanoseconds d) {
  return d <= std::chrono::nanoseconds(0) ? std::chrono::milliseconds(1) : d;
}
}  // namespace

// Derives both times from one delay: 1 s gives a poll every 100 ms for 500 ms. A delay of 5 ns
// divides down to 0 and is raised to 1 ms.
DirectoryManager::DirectoryManager(ListFunc list, RefreshFunc refresh, KillTreeFunc kill_tree,
                                   std::chrono::nanoseconds delay)
    : DirectoryManager(std::move(list), std::move(refresh), std::move(kill_tree), nullptr,
                       AtLeastMs(delay / 10), AtLeastMs(delay / 2)) {}

DirectoryManager NewDirectoryManager(ListFunc list, RefreshFunc refresh, KillTreeFunc kill_tree,
                                     std::chrono::nanoseconds stop_retry_delay) {
  return DirectoryManager(std::move(list), std::move(refresh), std::move(kill_tree),
                          stop_retry_delay);
}

const DirectoryManager& DefaultDirectoryManager() {
  static const DirectoryManager* m =
      new DirectoryManager(List, nullptr, procx::KillTree, nullptr, std::chrono::milliseconds(100),
                           std::chrono::seconds(5));
  return *m;
}

Result<std::vector<Process>> DirectoryManager::ProcessesInDirectory(
    const Context& ctx, std::string_view directory) const {
  if (!DirectoryIsSafe(directory)) {
    return Fail(errors::WithCause(
        fmt::format("{}: {}", ErrUnsafeDirectory.message(), Quote(directory)), ErrUnsafeDirectory));
  }
  ASSIGN_OR_RETURN(const std::vector<Process> all, list_(ctx));
  std::vector<Process> inside = FilterProcessesInDirectory(all, directory, own_pid_());
  // A cancellation during the listing wins over a list that still came back.
  if (ctx.Done()) return Fail(ctx.Err());
  std::sort(inside.begin(), inside.end(),
            [](const Process& a, const Process& b) { return a.PID < b.PID; });
  return inside;
}

// Unsafe directories are left out of the map instead of being reported as not running, so a caller
// has to expect missing keys.
Result<std::map<std::string, bool>> DirectoryManager::RunningInDirectories(
    const Context& ctx, const std::vector<std::string>& directories) const {
  std::map<std::string, bool> out;
  std::vector<std::string> safe;
  for (const std::string& d : directories) {
    if (DirectoryIsSafe(d)) {
      out[d] = false;
      safe.push_back(d);
    }
  }
  if (safe.empty()) return out;
  // One listing serves all the directories, so their answers belong to the same moment.
  ASSIGN_OR_RETURN(const std::vector<Process> all, list_(ctx));
  const int self = own_pid_();
  for (const Process& p : all) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (p.PID <= 0 || p.PID == self) continue;
    for (const std::string& d : safe) {
      // No early exit: with "/games" and "/games/foo" both asked for, one process can make both
      // true.
      if (ExecutableInDirectory(p.ExecutablePath, d)) out[d] = true;
    }
  }
  return out;
}

// An unsafe directory returns its error from the first lookup, before anything is killed. Each
// tree is killed once; the loop after that just looks and waits.
Error DirectoryManager::StopProcessesInDirectory(const Context& ctx,
                                                 std::string_view directory) const {
  ASSIGN_OR_RETURN(const std::vector<Process> found, ProcessesInDirectory(ctx, directory));
  Error kill_error;
  const int self = own_pid_();
  for (const int root : RootPIDs(found)) {
    if (root == self) continue;
    // Keeps the first failure and goes on, so one process that cannot be killed does not spare the
    // other trees.
    if (Error err = kill_tree_(root); err && !kill_error) kill_error = err;
  }
  const auto give_up = std::chrono::steady_clock::now() + stop_timeout_;
  auto next = std::chrono::steady_clock::now();
  while (true) {
    if (refresh_) {
      // Runs before every look, so the listing can see what the kills changed. If it fails, an
      // earlier kill error stays the cause and this one is added to the text.
      if (Error err = refresh_(ctx); err) {
        if (kill_error) {
          return errors::WithCause(
              fmt::format("stop directory processes: {}; refresh processes: {}",
                          kill_error.message(), err.message()),
              kill_error);
        }
        return errors::Wrap(err, "refresh directory processes");
      }
    }
    auto left = ProcessesInDirectory(ctx, directory);
    if (!left) {
      if (kill_error) {
        return errors::WithCause(fmt::format("stop directory processes: {}; verify processes: {}",
                                             kill_error.message(), left.error().message()),
                                 kill_error);
      }
      return errors::Wrap(left.error(), "verify directory processes");
    }
    // An empty directory is success even if a kill reported an error, for example for a process
    // that had already ended.
    if (left->empty()) return nullptr;
    // After a failed kill there is this one look and no polling.
    if (kill_error) break;
    // Counted from the previous target and not from now, so a slow listing does not stretch the
    // schedule. With 100 ms and 5 s the looks are due at about 0, 100, 200 ms and so on up to 4.9
    // s.
    next += poll_interval_;
    if (next >= give_up) {
      if (ctx.WaitUntil(give_up)) return ctx.Err();
      break;
    }
    if (ctx.WaitUntil(next)) return ctx.Err();
  }
  // `kill_error` is empty when the time ran out although the kills had reported no error.
  return Error(std::make_shared<DirectoryStopError>(std::string(directory), kill_error));
}

}  // namespace lumora::platform::processwatch
