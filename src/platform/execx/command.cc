#include "platform/execx/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/childexec/childexec.h"
#include "platform/execx/system_opener.h"

extern char** environ;

namespace lumora::platform::execx {
namespace {

// What the child reports through the pipe when it cannot exec the program.
enum Stage : int {
  kStageFork = 1,
  kStageStdio = 2,
  kStageChdir = 3,
  kStageExec = 4,
  // Not a failure: the intermediate child of a detached start reports the
  // program's pid.
  kStagePid = 5,
};
using ChildFailure = childexec::ChildReport;
using childexec::MakeReportPipe;
using childexec::ReportAndExit;
using childexec::StatusError;
using childexec::WaitBlocking;

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are made.
struct Prepared {
  std::string path;
  std::string dir;
  std::vector<std::string> strings;  // argv texts
  std::vector<char*> argv;
  std::vector<std::string> env_strings;
  std::vector<char*> envp;  // empty: the inherited environment
  bool new_process_group = false;
  bool new_session = false;
};

Prepared Prepare(const std::string& path, const std::vector<std::string>& args,
                 const std::string& dir, const std::optional<std::vector<std::string>>& env = {},
                 bool new_process_group = false, bool new_session = false) {
  Prepared p;
  p.new_process_group = new_process_group;
  p.new_session = new_session;
  if (env) {
    p.env_strings = *env;
    for (std::string& s : p.env_strings) p.envp.push_back(s.data());
    p.envp.push_back(nullptr);
  }
  p.path = path;
  p.dir = dir;
  p.strings.reserve(args.size() + 1);
  p.strings.push_back(path);
  p.strings.insert(p.strings.end(), args.begin(), args.end());
  for (std::string& s : p.strings) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  return p;
}

// Runs in the forked child.
[[noreturn]] void ExecChild(const Prepared& p, int report_fd) {
  childexec::ResetSignals();
  if (!childexec::StdioToDevNull(-1)) ReportAndExit(report_fd, kStageStdio, errno);
  if (p.new_session) {
    setsid();
  } else if (p.new_process_group) {
    setpgid(0, 0);
  }
  if (!p.dir.empty() && chdir(p.dir.c_str()) != 0) ReportAndExit(report_fd, kStageChdir, errno);
  execve(p.path.c_str(), p.argv.data(),
         p.envp.empty() ? environ : const_cast<char**>(p.envp.data()));
  ReportAndExit(report_fd, kStageExec, errno);
}

// Reads the reports of the child (and, when detached, of the intermediate
// child) until every writer has closed the pipe. Returns true when one of them
// is a failure; `*pid` gets the reported pid of a detached program.
bool ReadFailure(int fd, ChildFailure* failure, pid_t* pid = nullptr) {
  bool failed = false;
  for (;;) {
    ChildFailure record{};
    std::size_t got = 0;
    auto* out = reinterpret_cast<char*>(&record);
    while (got < sizeof record) {
      const ssize_t n = read(fd, out + got, sizeof record - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != sizeof record) return failed;
    if (record.stage == kStagePid) {
      if (pid != nullptr) *pid = record.number;
    } else if (!failed) {
      *failure = record;
      failed = true;
    }
  }
}

Error FailureError(const ChildFailure& f, const Prepared& p) {
  switch (f.stage) {
    case kStageChdir: return errors::PathErrorFromErrno("chdir", p.dir, f.number);
    case kStageStdio: return errors::PathErrorFromErrno("open", "/dev/null", f.number);
    case kStageFork: return errors::Wrap(errors::FromErrno(f.number), "fork");
    default: return errors::PathErrorFromErrno("fork/exec", p.path, f.number);
  }
}

std::string Absolute(std::string path) {
  std::filesystem::path p(path);
  if (p.is_absolute()) return p.lexically_normal().string();
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return path;
  return (cwd / p).lexically_normal().string();
}

// Starts the prepared program; with `detach`, through an intermediate child
// that exits at once, so that the program is re-parented to the system's
// reaper. Returns the pid of the program or the error.
Result<pid_t> Spawn(const Prepared& p, bool detach) {
  int fds[2];
  RETURN_IF_ERROR(MakeReportPipe(fds));
  const pid_t pid = fork();
  if (pid < 0) {
    const int saved = errno;
    close(fds[0]);
    close(fds[1]);
    return Fail(errors::Wrap(errors::FromErrno(saved), "fork"));
  }
  if (pid == 0) {
    close(fds[0]);
    if (!detach) ExecChild(p, fds[1]);
    const pid_t grandchild = fork();
    if (grandchild < 0) ReportAndExit(fds[1], kStageFork, errno);
    if (grandchild == 0) ExecChild(p, fds[1]);
    const ChildFailure started{kStagePid, static_cast<int>(grandchild)};
    const ssize_t ignored = write(fds[1], &started, sizeof started);
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  // Also set from this side, so that the group exists whichever of the two
  // runs first (EACCES after the child's exec is harmless).
  if (!detach && p.new_process_group && !p.new_session) setpgid(pid, pid);
  ChildFailure failure{};
  pid_t detached_pid = 0;
  const bool failed = ReadFailure(fds[0], &failure, &detached_pid);
  close(fds[0]);
  if (detach || failed) WaitBlocking(pid);  // the intermediate child, or the failed one
  if (failed) return Fail(FailureError(failure, p));
  return detach ? detached_pid : pid;
}

}  // namespace

Result<std::string> LookPath(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  const auto not_found = [&] {
    return Fail(errors::Newf("exec: \"{}\": executable file not found in $PATH", program));
  };
  if (program.empty()) return not_found();
  const char* env = std::getenv("PATH");
  const std::string_view path_list = env ? env : "";
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string dir(path_list.substr(start, end - start));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(program);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    start = end + 1;
  }
  return not_found();
}

Cmd::Cmd(std::string program, std::vector<std::string> args) : args_(std::move(args)) {
  // The folder part of the program as given: a bare name, looked up on PATH,
  // runs in the current directory.
  const bool bare = program.find('/') == std::string::npos;
  Result<std::string> found = LookPath(program);
  if (found) {
    path_ = Absolute(std::move(*found));
    dir_ = bare ? "." : std::filesystem::path(path_).parent_path().string();
  } else {
    if (bare) dir_ = ".";
    path_ = std::move(program);
    lookup_error_ = found.error();
  }
}

Error Cmd::Run() const {
  if (lookup_error_) return lookup_error_;
  const Prepared p = Prepare(path_, args_, dir_);
  ASSIGN_OR_RETURN(const pid_t pid, Spawn(p, /*detach=*/false));
  const int status = WaitBlocking(pid);
  if (status < 0) return errors::Wrap(errors::FromErrno(errno), "wait");
  return StatusError(status);
}

Result<int> Cmd::Start() {
  if (started_) return Fail(errors::New("exec: already started"));
  if (lookup_error_) return Fail(lookup_error_);
  started_ = true;
  const Prepared p = Prepare(path_, args_, dir_, env_, new_process_group_, new_session_);
  ASSIGN_OR_RETURN(const pid_t pid, Spawn(p, /*detach=*/false));
  pid_ = pid;
  return static_cast<int>(pid);
}

Error Cmd::StartDetached() const {
  if (lookup_error_) return lookup_error_;
  const Prepared p = Prepare(path_, args_, dir_, env_, new_process_group_, /*new_session=*/true);
  ASSIGN_OR_RETURN(const pid_t ignored, Spawn(p, /*detach=*/true));
  (void)ignored;
  return nullptr;
}

Result<int> Cmd::StartDetachedWithPid() const {
  if (lookup_error_) return Fail(lookup_error_);
  const Prepared p = Prepare(path_, args_, dir_, env_, new_process_group_, /*new_session=*/true);
  ASSIGN_OR_RETURN(const pid_t pid, Spawn(p, /*detach=*/true));
  return static_cast<int>(pid);
}

Cmd Command(std::string program, std::vector<std::string> args) {
  return Cmd(std::move(program), std::move(args));
}

Error ShellOpenPath(std::string_view target) { return OpenWithSystemOpener(target); }

}  // namespace lumora::platform::execx
