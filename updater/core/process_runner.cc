/*
 * Runs a tool by fork and exec, collects its two output streams and turns its end into a status.
 * Three pipes link parent and child: two carry output, and the third tells the parent whether exec
 * worked, since it closes unwritten on success. The parent then polls the outputs together with
 * the child's end, and reaps the child last. The text helpers turn the collected bytes into
 * messages and skip or repair bytes that are not UTF-8.
 */
#include "updater/core/process_runner.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "core/textx/textx.h"
#include "platform/childexec/childexec.h"
#include "platform/execx/app_bundle.h"
#include "updater/core/errors.h"

extern char** environ;

namespace lumora::updater {
namespace {

namespace childexec = platform::childexec;

// Resetting to -1 makes a second call do nothing, so a number that the system has reused is not
// closed by mistake.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

namespace text {

bool IsValidUtf8(std::string_view bytes) { return platform::execx::internal::IsValidUtf8(bytes); }

std::string DecodeUtf8Lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    // 0x80 to 0xC1 and anything above 0xF4 cannot start a sequence; len stays 0 and the byte is
    // replaced alone.
    if (c < 0x80) {
      out += s[i++];
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    }
    // The longest valid prefix of a sequence counts as one ill-formed unit.
    std::size_t k = 1;
    bool ok = len != 0;
    for (; ok && k < len; ++k) {
      if (i + k >= s.size()) {
        ok = false;
        break;
      }
      const auto cc = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      // The narrower second-byte ranges rule out overlong forms (0xE0, 0xF0), surrogates (0xED)
      // and values above U+10FFFF (0xF4).
      if (k == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (cc < lo || cc > hi) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // k counts the bytes accepted so far: E2 82 41 fails at k = 2, so E2 82 becomes one U+FFFD
      // and 41 is read again as "A".
      i += k == 0 ? 1 : k;
    }
  }
  return out;
}

std::string Trim(std::string_view s) { return std::string(core::textx::TrimSpace(s)); }

}  // namespace text

Error ProcessResult::RequireSuccess(const std::string& action) const {
  // A tool ended by a signal fails here too, because Run stores the signal number, which is not 0.
  if (termination_status == 0) return nullptr;
  const std::string message =
      text::IsValidUtf8(standard_error) ? text::Trim(standard_error) : std::string();
  return LiveUpdaterEnvironmentError::CommandFailed(action, termination_status, message);
}

std::string ProcessResult::CombinedOutputText() const {
  std::string joined;
  // Tracks whether a stream was added, not whether it had text: an unreadable stream leaves no
  // separator, and the one after an empty stream is trimmed away.
  bool any = false;
  for (const std::string* stream : {&standard_output, &standard_error}) {
    if (!text::IsValidUtf8(*stream)) continue;
    if (any) joined += '\n';
    joined += *stream;
    any = true;
  }
  return text::Trim(joined);
}

Result<ProcessResult> ProcessRunner::Run(const std::string& executable_path,
                                         const std::vector<std::string>& arguments) {
  // Everything the child needs, prepared before fork.
  std::vector<std::string> args;
  args.reserve(arguments.size() + 1);
  args.push_back(executable_path);
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into args, which must not change or go away before execve.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  // The output pipes are made like the report pipe: close-on-exec, above 0-2.
  if (Error e = childexec::MakeReportPipe(out); e) return Fail(e);
  if (Error e = childexec::MakeReportPipe(err); e) {
    CloseFd(out[0]), CloseFd(out[1]);
    return Fail(e);
  }
  if (Error e = childexec::MakeReportPipe(report); e) {
    CloseFd(out[0]), CloseFd(out[1]), CloseFd(err[0]), CloseFd(err[1]);
    return Fail(e);
  }
  const pid_t pid = fork();
  // Another thread may have held a lock at the fork, so the child must not allocate or use
  // anything else that could wait on one.
  if (pid == 0) {
    childexec::ResetSignals();
    // Descriptors other threads opened without close-on-exec close at exec too:
    // the tool gets its standard streams only.
    (void)syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    // dup2 clears close-on-exec on the copies, so 1 and 2 survive the exec while the pipe ends
    // behind them close.
    if (dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) childexec::ReportAndExit(report[1], 0, errno);
    execve(argv[0], argv.data(), environ);
    childexec::ReportAndExit(report[1], 1, errno);
  }
  // Saved first, since the closes below may overwrite errno.
  const int fork_errno = errno;
  // The parent must drop its write ends, or its reads would never see the end of the pipes.
  CloseFd(out[1]), CloseFd(err[1]), CloseFd(report[1]);
  if (pid < 0) {
    CloseFd(out[0]), CloseFd(err[0]), CloseFd(report[0]);
    return Fail(errors::Wrap(errors::FromErrno(fork_errno), "fork"));
  }
  childexec::ChildReport failure{};
  ssize_t got;
  do {
    // Blocks until the child reports an error or a successful exec closes the pipe, which reads as
    // 0 bytes.
    got = read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  CloseFd(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    CloseFd(out[0]), CloseFd(err[0]);
    (void)childexec::WaitBlocking(pid);
    return Fail(errors::PathErrorFromErrno("fork/exec", executable_path, failure.number));
  }

  ProcessResult result;
  // The child's end is seen through a process descriptor (or, without one,
  // by asking every 50 ms without reaping it): a descendant that keeps the
  // output pipes open must not hold the run once the child has ended.
  int exit_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // WNOWAIT leaves the child to be reaped at the end. With WNOHANG, waitid also returns 0 when
  // nothing has ended, so the zeroed si_pid is what tells the cases apart.
  auto child_ended = [pid] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  };
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {exit_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.standard_output, &result.standard_error};
  int open_count = 2;
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  char buf[65536];
  while (open_count > 0) {
    int timeout_ms = exit_fd >= 0 ? -1 : 50;
    if (drain_until) {
      // Rounded up, so that a remainder of 0.4 ms still polls for 1 ms and is not taken for the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *drain_until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout_ms = static_cast<int>(left.count());
    }
    // Once the child has ended its descriptor stays readable and would wake every poll at once, so
    // the drain watches the two pipes only.
    const int ready = poll(fds, drain_until ? 2 : 3, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!drain_until && (exit_fd >= 0 ? (fds[2].revents != 0) : child_ended())) {
      drain_until = std::chrono::steady_clock::now() + kOutputDrainAfterExit;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up alone must also lead to the read that finds
      // the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
  // Pipes are still open here when the drain time ran out or poll failed.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) close(fds[i].fd);
  }
  CloseFd(exit_fd);
  // A tool may close both outputs and keep running, so this wait can still block until it ends.
  const int status = childexec::WaitBlocking(pid);
  if (status == -1) return Fail(errors::Wrap(errors::FromErrno(errno), "wait"));
  if (WIFEXITED(status)) {
    result.termination_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termination_status = WTERMSIG(status);
  }
  return result;
}

}  // namespace lumora::updater
