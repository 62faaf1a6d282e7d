#include "platform/procx/procx.h"
#include "core/textx/textx.h"

#include "core/filex/filex.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace lumora::platform::procx {
namespace {

const Error& kErrSnapshotChanged = errors::Sentinel("force-close process snapshot changed");
const Error& kErrObserverClosed = errors::Sentinel("process exit observation is closed");

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads at most `limit` bytes of a /proc file; the errno on failure.
Result<std::string> ReadProcFile(const std::string& path, std::size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno(errno));
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    const ssize_t n = read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      close(fd);
      return Fail(errors::FromErrno(saved));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// The target of /proc/PID/exe; the errno on failure.
Result<std::string> ReadExeLink(int pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(errors::FromErrno(errno));
  buf.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted))
    buf.resize(buf.size() - kDeleted.size());
  return buf;
}

std::int64_t BootOffsetNs() {
  static const std::int64_t offset = [] {
    timespec real{}, boot{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    return (static_cast<std::int64_t>(real.tv_sec) - boot.tv_sec) * 1000000000 +
           (static_cast<std::int64_t>(real.tv_nsec) - boot.tv_nsec);
  }();
  return offset;
}

// Now, on the same scale as process start times.
std::int64_t NowNs() {
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  return BootOffsetNs() + static_cast<std::int64_t>(boot.tv_sec) * 1000000000 + boot.tv_nsec;
}

std::vector<int> ProcPids() {
  std::vector<int> pids;
  DIR* dir = opendir("/proc");
  if (!dir) return pids;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool Gone(int number) { return number == ESRCH || number == ENOENT; }

}  // namespace

namespace internal {

Result<std::optional<ProcStat>> ReadProcStat(int pid) {
  auto text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) {
    if (Gone(errors::ErrnoOf(text.error()))) return std::optional<ProcStat>();
    return Fail(text.error());
  }
  const std::size_t close_paren = text->rfind(')');
  if (close_paren == std::string::npos) return std::optional<ProcStat>();
  // Fields after the name: state(3) ppid(4) ... starttime(22).
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(close_paren + 1);
  while (!rest.empty()) {
    rest = core::textx::TrimSpace(rest);
    const std::size_t sp = rest.find(' ');
    fields.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  if (fields.size() < 20) return std::optional<ProcStat>();
  ProcStat st;
  st.state = fields[0].empty() ? 0 : fields[0][0];
  st.ppid = std::atoi(std::string(fields[1]).c_str());
  static const long ticks = sysconf(_SC_CLK_TCK);
  const long long start_ticks = std::atoll(std::string(fields[19]).c_str());
  st.start_ns = BootOffsetNs() + static_cast<std::int64_t>(start_ticks) * (1000000000 / ticks);
  return std::optional<ProcStat>(st);
}

}  // namespace internal

bool ParseProcStat(std::string_view text, char* state, unsigned long long* start_ticks) {
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = text.substr(close + 1);
  // Fields after the command: 3 state, 4 ppid, ... 22 starttime.
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < rest.size() && fields.size() < 20) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    std::size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    if (end > pos) fields.push_back(rest.substr(pos, end - pos));
    pos = end;
  }
  if (fields.size() < 20 || fields[0].size() != 1) return false;
  std::string_view ticks = fields[19];
  ticks = core::textx::TrimRightAny(ticks, "\n ");
  unsigned long long v = 0;
  if (ticks.empty()) return false;
  for (char c : ticks) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *state = fields[0][0];
  *start_ticks = v;
  return true;
}

namespace {
Result<std::string> ReadSmallFile(const std::string& path) {
  return core::filex::ReadFile(path, 64 * 1024);
}
}  // namespace

Result<ProcStat> ReadProcStat(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  ASSIGN_OR_RETURN(std::string text, ReadSmallFile(path));
  ProcStat out;
  unsigned long long ticks = 0;
  if (!ParseProcStat(text, &out.state, &ticks)) {
    return Fail(errors::New("unreadable process table entry: " + path));
  }
  ASSIGN_OR_RETURN(std::string stat, ReadSmallFile("/proc/stat"));
  std::size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return Fail(errors::New("no boot time in /proc/stat"));
  long long btime = std::atoll(stat.c_str() + at + 7);
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  auto since_boot = std::chrono::microseconds(static_cast<long long>(ticks) * 1000000 / hz);
  out.start_time = std::chrono::system_clock::time_point(std::chrono::seconds(btime)) +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot);
  return out;
}

std::string ExeFromCmdline(std::string_view cmdline) {
  std::string_view s = core::textx::TrimSpace(cmdline);
  if (s.empty()) return "";
  if (s.front() == '"') {
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '"' && s[i - 1] != '\\') {
        const std::string_view inner = s.substr(1, i - 1);
        return !inner.empty() && inner.front() == '/' ? std::string(inner) : "";
      }
    }
    return "";
  }
  const std::size_t end = s.find_first_of(" \t");
  const std::string_view first = s.substr(0, end);
  return first.front() == '/' ? std::string(first) : "";
}

Result<std::vector<Info>> List() {
  std::vector<Info> out;
  for (const int pid : ProcPids()) {
    auto st = internal::ReadProcStat(pid);
    if (!st || !*st) continue;  // gone meanwhile
    const std::string base = "/proc/" + std::to_string(pid);
    Info info;
    info.PID = pid;
    info.PPID = (*st)->ppid;
    auto raw = ReadProcFile(base + "/cmdline", kMaxCmdlineBytes);
    if (raw) {
      std::string& cmd = *raw;
      while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      info.Cmdline = std::string(core::textx::TrimSpace(cmd));
    }
    if (info.Cmdline.empty()) {
      auto comm = ReadProcFile(base + "/comm", 256);
      if (comm) info.Cmdline = "[" + std::string(core::textx::TrimSpace(*comm)) + "]";
    }
    auto exe = ReadExeLink(pid);
    if (exe && !exe->empty() && exe->front() == '/') info.Exe = std::move(*exe);
    if (info.Exe.empty()) info.Exe = ExeFromCmdline(info.Cmdline);
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<Info>> FindByExeName(std::string_view name) {
  const std::string want = Lower(core::textx::TrimSpace(name));
  if (want.empty()) return Fail(errors::New("empty executable name"));
  ASSIGN_OR_RETURN(std::vector<Info> all, List());
  std::vector<Info> out;
  for (Info& p : all) {
    const std::string exe = p.Exe.empty() ? ExeFromCmdline(p.Cmdline) : p.Exe;
    if (!exe.empty() && Lower(BaseName(exe)) == want) out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<Info>> FindByExePrefix(std::string_view prefix) {
  ASSIGN_OR_RETURN(std::vector<Info> all, List());
  std::vector<Info> out;
  for (Info& p : all) {
    const bool in_exe = !p.Exe.empty() && p.Exe.find(prefix) != std::string::npos;
    if (in_exe || (!p.Cmdline.empty() && p.Cmdline.find(prefix) != std::string::npos)) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

Error Kill(int pid) {
  if (pid <= 0) return nullptr;
  if (kill(pid, SIGKILL) != 0) return errors::FromErrno(errno);
  return nullptr;
}

Error KillTree(int pid) {
  if (pid < 1) return nullptr;
  ASSIGN_OR_RETURN(const std::vector<Info> all, List());
  std::unordered_map<int, std::vector<int>> children;
  for (const Info& p : all) children[p.PPID].push_back(p.PID);
  std::vector<int> order;
  std::set<int> visited;
  std::vector<int> stack{pid};
  while (!stack.empty()) {
    const int id = stack.back();
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    order.push_back(id);
    auto it = children.find(id);
    if (it != children.end()) stack.insert(stack.end(), it->second.begin(), it->second.end());
  }
  Error first;
  for (const int id : order) {
    if (kill(id, SIGKILL) != 0 && errno != ESRCH && !first) first = errors::FromErrno(errno);
  }
  return first;
}

ProcessDetail QueryProcessDetail(int pid) {
  ProcessDetail d;
  d.PID = pid;
  if (pid <= 0) return d;
  auto all = List();
  if (!all) return d;
  for (const Info& p : *all) {
    if (p.PID != pid) continue;
    if (!p.Exe.empty()) {
      d.ProcessName = BaseName(p.Exe);
    } else {
      std::string_view cmd = core::textx::TrimSpace(p.Cmdline);
      d.ProcessName = BaseName(cmd.substr(0, cmd.find_first_of(" \t\n\r\v\f")));
    }
    break;
  }
  return d;
}

bool HasPathPrefix(std::string_view path, std::string_view prefix) {
  const auto norm = [](std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '/');
    out = std::string(core::textx::TrimSpace(out));
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
  };
  const std::string p = norm(path);
  const std::string pre = norm(prefix);
  if (p.empty() || pre.empty()) return false;
  return p == pre || (p.size() > pre.size() && p.starts_with(pre) && p[pre.size()] == '/');
}

std::vector<Info> TreeOrder(const std::vector<Info>& listing, const std::vector<int>& roots) {
  std::unordered_map<int, const Info*> index;
  std::unordered_map<int, std::vector<int>> children;
  for (const Info& p : listing) {
    if (p.PID <= 0 || index.count(p.PID)) continue;
    index[p.PID] = &p;
    children[p.PPID].push_back(p.PID);
  }
  std::vector<Info> out;
  std::set<int> visited;
  // Post-order without recursion: (pid, next child index).
  for (const int root : roots) {
    if (!index.count(root) || visited.count(root)) continue;
    std::vector<std::pair<int, std::size_t>> stack{{root, 0}};
    visited.insert(root);
    while (!stack.empty()) {
      auto& [id, next] = stack.back();
      const auto& kids = children[id];
      if (next < kids.size()) {
        const int kid = kids[next++];
        if (index.count(kid) && visited.insert(kid).second) stack.push_back({kid, 0});
        continue;
      }
      out.push_back(*index[id]);
      stack.pop_back();
    }
  }
  return out;
}

namespace {

using internal::ObservedProcess;

class ForceCloseObserver final : public ForceCloseTargets {
 public:
  ForceCloseObserver(std::vector<ObservedProcess> processes, bool root_candidates)
      : processes_(std::move(processes)), root_candidates_(root_candidates) {}

  void Close() override {
    std::lock_guard lock(mu_);
    CloseLocked();
  }

  Result<bool> Exited() override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrObserverClosed);
    return ExitedLocked();
  }

  Error Kill(const Context& ctx) override {
    std::lock_guard lock(mu_);
    if (closed_) return kErrObserverClosed;
    std::vector<Error> errs;
    for (ObservedProcess& p : processes_) {
      if (ctx.Done()) {
        errs.push_back(ctx.Err());
        return errors::Join(std::move(errs));
      }
      auto exited = p.exited();
      if (!exited) {
        errs.push_back(exited.error());
        continue;
      }
      if (*exited) continue;
      if (Error err = p.kill(); err)
        errs.push_back(errors::Wrapf(err, "terminate pid {}", p.info.PID));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (true) {
      auto all = ExitedLocked();
      if (!all) {
        errs.push_back(all.error());
        return errors::Join(std::move(errs));
      }
      if (*all) return errors::Join(std::move(errs));
      if (std::chrono::steady_clock::now() >= deadline) {
        errs.push_back(ErrForceKillTreeIncomplete);
        return errors::Join(std::move(errs));
      }
      if (ctx.WaitFor(std::chrono::milliseconds(10))) {
        errs.push_back(ctx.Err());
        return errors::Join(std::move(errs));
      }
    }
  }

  bool HasRootCandidates() const {
    std::lock_guard lock(mu_);
    return root_candidates_;
  }

  // For consolidation and confirmation.
  std::mutex& mu() const { return mu_; }
  bool closed_locked() const { return closed_; }
  bool root_candidates_locked() const { return root_candidates_; }
  std::vector<ObservedProcess>& processes_locked() { return processes_; }
  void MarkMergedLocked() {
    processes_.clear();
    closed_ = true;
  }

 private:
  void CloseLocked() {
    if (closed_) return;
    closed_ = true;
    for (ObservedProcess& p : processes_) {
      if (p.close) p.close();
    }
  }

  Result<bool> ExitedLocked() {
    for (ObservedProcess& p : processes_) {
      auto exited = p.exited();
      if (!exited) return Fail(exited.error());
      if (!*exited) return false;
    }
    return true;
  }

  mutable std::mutex mu_;
  std::vector<ObservedProcess> processes_;  // guarded by mu_, kill order
  bool closed_ = false;                     // guarded by mu_
  bool root_candidates_ = false;            // guarded by mu_
};

// A probe of one pinned process: exited when gone, a zombie, or another
// process under the same id.
Result<bool> ProbeExited(int pid, std::int64_t created) {
  ASSIGN_OR_RETURN(auto st, internal::ReadProcStat(pid));
  return !st || st->state == 'Z' || st->start_ns != created;
}

// Pins one process against the snapshot time; empty when it has gone.
Result<std::optional<ObservedProcess>> Pin(const Info& info, std::int64_t snapshot_ns) {
  ASSIGN_OR_RETURN(auto st, internal::ReadProcStat(info.PID));
  if (!st || st->state == 'Z') return std::optional<ObservedProcess>();
  if (st->start_ns <= 0 || st->start_ns > snapshot_ns) {
    return Fail(errors::WithCause(
        fmt::format("{}: pid {}", kErrSnapshotChanged.message(), info.PID), kErrSnapshotChanged));
  }
  ObservedProcess p;
  p.info = info;
  p.created = st->start_ns;
  const int pid = info.PID;
  const std::int64_t created = st->start_ns;
  p.exited = [pid, created] { return ProbeExited(pid, created); };
  p.close = [] {};
  p.kill = [pid, created]() -> Error {
    ASSIGN_OR_RETURN(const bool exited, ProbeExited(pid, created));
    if (exited) return nullptr;
    if (kill(pid, SIGKILL) != 0 && errno != ESRCH) return errors::FromErrno(errno);
    return nullptr;
  };
  return std::optional<ObservedProcess>(std::move(p));
}

Result<std::vector<Info>> SnapshotListing() {
  std::vector<Info> out;
  for (const int pid : ProcPids()) {
    auto st = internal::ReadProcStat(pid);
    if (!st) return Fail(errors::Wrap(st.error(), "force-close executable snapshot failed"));
    if (!*st || (*st)->state == 'Z') continue;
    Info info;
    info.PID = pid;
    info.PPID = (*st)->ppid;
    auto exe = ReadExeLink(pid);
    if (exe) {
      if (!exe->empty() && exe->front() == '/') info.Exe = std::move(*exe);
    } else {
      const int n = errors::ErrnoOf(exe.error());
      if (n != EPERM && n != EACCES && n != ESRCH && n != ENOENT && n != EINVAL) {
        return Fail(errors::Wrapf(exe.error(), "force-close executable lookup for pid {}", pid));
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

struct Attempt {
  std::shared_ptr<ForceCloseObserver> observer;
  Error err;
};

Attempt Snapshot(const std::vector<std::string>& prefixes) {
  Attempt a;
  const std::int64_t now = NowNs();
  auto listing = SnapshotListing();
  if (!listing) {
    a.err = listing.error();
    return a;
  }
  std::vector<int> roots;
  std::set<int> root_set;
  for (const Info& p : *listing) {
    if (p.Exe.empty()) continue;
    for (const std::string& prefix : prefixes) {
      if (HasPathPrefix(p.Exe, prefix)) {
        if (root_set.insert(p.PID).second) roots.push_back(p.PID);
        break;
      }
    }
  }
  const std::vector<Info> order = TreeOrder(*listing, roots);
  std::vector<ObservedProcess> pinned;
  auto build = [&] {
    return std::make_shared<ForceCloseObserver>(std::move(pinned), !roots.empty());
  };
  for (const Info& info : order) {
    auto p = Pin(info, now);
    if (!p) {
      a.err = root_set.count(info.PID) ? p.error()
                                       : errors::Newf("cannot pin captured descendant pid {}: {}",
                                                      info.PID, p.error().message());
      a.observer = build();
      return a;
    }
    if (*p) pinned.push_back(std::move(**p));
  }
  std::unordered_map<int, const ObservedProcess*> by_pid;
  for (const ObservedProcess& p : pinned) by_pid[p.info.PID] = &p;
  for (const ObservedProcess& p : pinned) {
    std::set<int> seen;
    const ObservedProcess* cur = &p;
    bool missing_parent = false;
    bool ok = false;
    while (true) {
      if (root_set.count(cur->info.PID)) {
        ok = true;
        break;
      }
      if (!seen.insert(cur->info.PID).second) break;
      auto parent = by_pid.find(cur->info.PPID);
      if (parent == by_pid.end()) {
        missing_parent = true;
        break;
      }
      if (cur->created < parent->second->created) break;
      cur = parent->second;
    }
    if (!ok) {
      const int pid = p.info.PID;
      a.err = missing_parent
                  ? errors::WithCause(fmt::format("{}: captured parent exited for pid {}",
                                                  kErrSnapshotChanged.message(), pid),
                                      kErrSnapshotChanged)
                  : errors::Newf("cannot verify captured descendant: pid {}", pid);
      a.observer = build();
      return a;
    }
  }
  a.observer = build();
  return a;
}

// Every process of `kept` is in `fresh` or has exited.
Error Confirm(ForceCloseObserver& kept, ForceCloseObserver& fresh) {
  std::set<std::pair<int, std::int64_t>> ids;
  {
    std::lock_guard lock(fresh.mu());
    for (const ObservedProcess& p : fresh.processes_locked()) ids.insert({p.info.PID, p.created});
  }
  std::lock_guard lock(kept.mu());
  for (ObservedProcess& p : kept.processes_locked()) {
    if (ids.count({p.info.PID, p.created})) continue;
    auto exited = p.exited();
    if (exited && *exited) continue;
    return errors::Join(
        {errors::Newf("cannot verify previously captured process: pid {}", p.info.PID),
         exited ? Error() : exited.error()});
  }
  return nullptr;
}

}  // namespace

bool HasRootCandidates(const ForceCloseTargets& targets) {
  const auto* o = dynamic_cast<const ForceCloseObserver*>(&targets);
  return o && o->HasRootCandidates();
}

Result<std::shared_ptr<ForceCloseTargets>> ObserveForceCloseTargets(
    const std::vector<std::string>& prefixes) {
  std::vector<std::shared_ptr<ForceCloseObserver>> kept;
  const auto close_kept = [&] {
    for (auto& o : kept) o->Close();
  };
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Attempt a = Snapshot(prefixes);
    if (a.err) {
      if (a.observer) kept.push_back(a.observer);
      last = a.err;
      if (errors::Is(a.err, kErrSnapshotChanged)) continue;
      close_kept();
      return Fail(last);
    }
    for (auto& old : kept) {
      if (Error err = Confirm(*old, *a.observer); err) {
        close_kept();
        a.observer->Close();
        return Fail(err);
      }
    }
    close_kept();
    return std::shared_ptr<ForceCloseTargets>(a.observer);
  }
  close_kept();
  return Fail(last);
}

std::vector<std::shared_ptr<ForceCloseTargets>> ConsolidateForceCloseTargets(
    const std::vector<std::shared_ptr<ForceCloseTargets>>& targets) {
  std::vector<std::shared_ptr<ForceCloseTargets>> carried;
  std::vector<ObservedProcess> merged;
  std::set<std::pair<int, std::int64_t>> taken;
  bool any_merged = false;
  bool roots = false;
  for (const auto& t : targets) {
    if (!t) continue;
    auto* o = dynamic_cast<ForceCloseObserver*>(t.get());
    if (!o) {
      carried.push_back(t);
      continue;
    }
    std::lock_guard lock(o->mu());
    if (o->closed_locked()) continue;
    any_merged = true;
    roots = roots || o->root_candidates_locked();
    for (ObservedProcess& p : o->processes_locked()) {
      auto exited = p.exited();
      if ((exited && *exited) || !taken.insert({p.info.PID, p.created}).second) {
        if (p.close) p.close();
        continue;
      }
      merged.push_back(std::move(p));
    }
    o->MarkMergedLocked();
  }
  if (!any_merged) return carried;
  std::vector<Info> infos;
  std::vector<int> pids;
  for (const ObservedProcess& p : merged) {
    infos.push_back(p.info);
    pids.push_back(p.info.PID);
  }
  std::unordered_map<int, std::size_t> rank;
  const std::vector<Info> ordered = TreeOrder(infos, pids);
  for (std::size_t i = 0; i < ordered.size(); ++i) rank.emplace(ordered[i].PID, i);
  std::stable_sort(merged.begin(), merged.end(), [&](const auto& a, const auto& b) {
    return rank[a.info.PID] < rank[b.info.PID];
  });
  std::vector<std::shared_ptr<ForceCloseTargets>> out;
  out.push_back(std::make_shared<ForceCloseObserver>(std::move(merged), roots));
  out.insert(out.end(), carried.begin(), carried.end());
  return out;
}

namespace internal {

std::shared_ptr<ForceCloseTargets> MakeObserver(std::vector<ObservedProcess> processes,
                                                bool root_candidates) {
  return std::make_shared<ForceCloseObserver>(std::move(processes), root_candidates);
}

}  // namespace internal
}  // namespace lumora::platform::procx
