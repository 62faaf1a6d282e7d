/*
 * Starts child processes with their output sent to files, polls them to their end, and offers
 * tests helpers for files, temporary directories, waiting and fixed ports. Running is where a
 * child is normally reaped and its result stored; Wait and WaitForOutput are loops around it, and
 * the destructor kills what is left and then searches the standard error file for sanitizer
 * reports. The port helpers first try to bind an address, and on failure trace its listening
 * socket through /proc to a process.
 */
#include "testing/subprocess/subprocess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace lumora::subprocess {
namespace {

// An entry without '=' is returned whole, because find gives npos; Start relies on this for
// entries that remove a variable.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The openings of the reports the sanitizers write to standard error.
bool HasSanitizerReport(const std::string& err) {
  // The colons and tool names keep a program's ordinary error lines from matching. The last marker
  // has no tool name, as UndefinedBehaviorSanitizer prints it after a source position.
  for (const char* marker :
       {"WARNING: ThreadSanitizer:", "ERROR: ThreadSanitizer:", "ERROR: AddressSanitizer:",
        "ERROR: LeakSanitizer:", ": runtime error: "}) {
    if (err.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Child Child::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra,
                   const std::string& dir, const std::string& tag) {
  Child c;
  c.program_ = argv.empty() ? std::string() : argv[0];
  c.out_path_ = dir + "/" + tag + ".out";
  c.err_path_ = dir + "/" + tag + ".err";

  std::vector<std::string> env;
  // Inherited entries named in env_extra are dropped here, and those with a value are added
  // afterwards. With A=1 and B=2 inherited, {"A=9", "B"} leaves just A=9.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& x : env_extra) replaced = replaced || NameOf(x) == NameOf(entry);
    if (!replaced) env.push_back(entry);
  }
  for (const std::string& x : env_extra) {
    if (x.find('=') != std::string::npos) env.push_back(x);
  }
  // envp and argp point into the strings of env and args, so neither vector may change before the
  // spawn. Both arrays must end with a null pointer.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty, so a child that reads it meets the end of file instead of waiting on
  // the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC means that a second child with the same dir and tag wipes the output of the first.
  posix_spawn_file_actions_addopen(&actions, 1, c.out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, c.err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The child gets the default handling of the signals tests send.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // A blocked or ignored signal stays so across exec. Without the empty mask and the defaults, a
  // parent that ignores SIGTERM would start children that Signal(SIGTERM) cannot end.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the defaults set above take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // The program is a path; PATH is not searched. On failure pid_ stays -1, which Started reports
  // as false.
  if (::posix_spawn(&pid, args[0].c_str(), &actions, &attr, argp.data(), envp.data()) == 0) {
    c.pid_ = pid;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return c;
}

Child Child::SelfTest(const std::string& filter, const std::vector<std::string>& env_extra,
                      const std::string& dir, const std::string& tag) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink writes no terminating zero, so the length comes from n. If it fails the path is
  // empty, the spawn fails and Started is false.
  const std::string self = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "";
  return Start({self, "--gtest_filter=" + filter}, env_extra, dir, tag);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      status_(other.status_),
      term_signal_(other.term_signal_),
      program_(std::move(other.program_)),
      out_path_(std::move(other.out_path_)),
      err_path_(std::move(other.err_path_)) {
  // The moved-from object must neither kill the child nor report on its output when it is
  // destroyed.
  other.pid_ = -1;
}

// Ends and reaps the child first, so that its standard error is complete when it is searched. The
// directory of the output files must still exist at that point, so declare a TempDir before the
// Child that writes into it.
Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // A sanitizer's report in the child fails the test that ran it, with the
  // child's standard error in the failure (the file goes with the test's
  // temporary directory).
  if (pid_ > 0) {
    const std::string err = Err();
    if (HasSanitizerReport(err)) {
      // A non-fatal failure, since a destructor cannot return early from the test as a fatal one
      // would.
      ADD_FAILURE() << "child " << program_ << " (pid " << pid_
                    << ") wrote a sanitizer report; its standard error:\n"
                    << err;
    }
  }
}

// waitpid hands out a child's status once, so the call that reaps it stores the result in the
// fields and later calls answer from reaped_.
bool Child::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    // An exit status is 0 to 255, so a status_ left at -1 means that no normal exit was seen.
    if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) term_signal_ = WTERMSIG(st);
    return false;
  }
  // 0 means the child still runs; an error (-1) counts as not running.
  return r == 0;
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Running comes first in the condition, so even a limit of 0 reaps a child that has already
  // ended. A time-out leaves the child alive, and Wait may be called again.
  while (Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!reaped_ || status_ < 0) return std::nullopt;
  return status_;
}

void Child::Signal(int sig) const {
  // Once a child is reaped the system may give its pid to another process, which this must not
  // hit.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string Child::Out() const { return ReadFile(out_path_); }
std::string Child::Err() const { return ReadFile(err_path_); }

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Taken before the files are read: if the child had ended by then, its output is complete.
    // Asked afterwards, text written just before the exit could be missed.
    const bool running = Running();
    if (Out().find(text) != std::string::npos || Err().find(text) != std::string::npos) {
      return true;
    }
    if (!running || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent, and there is no directory to make.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so pred runs at least once, and once more after the last sleep.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/lumora-test-XXXXXX";
  // mkdtemp fills in the X's in place and returns that same local array, hence the copy. On
  // failure path_ is empty and the destructor removes nothing.
  const char* p = ::mkdtemp(tmpl);
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  // With ec, file system errors are dropped instead of thrown out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool IsChildCase(const char* var, std::string_view name) {
  const char* v = std::getenv(var);
  return v != nullptr && std::string_view(v) == name;
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  // With descriptors 0, 1 and 2 open the loop counts 6 entries, and the result is 3.
  return n - 3;  // ".", ".." and the directory's own descriptor
}

namespace {

// "host:port" as an IPv4 socket address; false when it is none.
bool ParseAddress(const std::string& address, sockaddr_in* out) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  // Text that is not a number gives 0, which the range check rejects.
  const int port = std::atoi(address.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return false;
  out->sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton takes dotted numbers and no names, so "localhost:80" is refused.
  return ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

// Whether a listener (with SO_REUSEADDR, as the servers bind) can bind it now.
bool CanBind(const sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // On Linux two SO_REUSEADDR sockets can bind one port while neither listens, so listen is tried
  // too. The socket is closed again: true means free at that moment, not reserved.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Works in two steps: collects the inodes of the matching listening sockets, then looks through
// the descriptors of the processes for links to them.
std::string HolderOf(const std::string& address) {
  sockaddr_in want{};
  if (!ParseAddress(address, &want)) return "an address that is not IPv4 host:port: " + address;
  // The listening sockets of /proc/net/tcp on that address (or on any
  // address with that port): "sl local rem st ... inode".
  std::vector<std::string> inodes;
  std::istringstream table(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    // The two queue sizes form one word, as do the timer fields, so the inode is the tenth word.
    // State 0A is a listening socket.
    if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode) ||
        state != "0A") {
      continue;
    }
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    const unsigned long ip = std::stoul(local.substr(0, colon), nullptr, 16);
    const unsigned long port = std::stoul(local.substr(colon + 1), nullptr, 16);
    if (port != ntohs(want.sin_port)) continue;
    // The table prints the address as the host's integer of its network bytes.
    if (ip != want.sin_addr.s_addr && ip != 0) continue;
    // Written just as the links in /proc/<pid>/fd name a socket, so the two can be compared as
    // text.
    inodes.push_back("socket:[" + inode + "]");
  }
  if (inodes.empty()) return "";
  std::string out;
  std::error_code ec;
  // Processes can end during the scan and others may be unreadable; the error codes make the loops
  // skip these instead of throwing.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fec;
    bool holds = false;
    for (std::filesystem::directory_iterator fd(it->path() / "fd", fec), fend; !fec && fd != fend;
         fd.increment(fec)) {
      std::error_code lec;
      const std::string target = std::filesystem::read_symlink(fd->path(), lec).string();
      if (!lec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) holds = true;
    }
    if (!holds) continue;
    std::string comm = ReadFile("/proc/" + pid + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string cmdline = ReadFile("/proc/" + pid + "/cmdline");
    // The arguments are separated and ended by zero bytes: "lumora\0--flag\0" becomes "lumora
    // --flag".
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    while (!cmdline.empty() && cmdline.back() == ' ') cmdline.pop_back();
    // Processes that share the socket, such as a parent and its fork, are listed together.
    if (!out.empty()) out += "; ";
    out += "pid " + pid + " (" + comm + "): " + cmdline;
  }
  // A listener exists, but no readable descriptor led to it.
  if (out.empty()) out = "a process this user cannot see (" + inodes.front() + ")";
  return out;
}

std::string WaitForFreeAddress(const std::string& address, std::chrono::milliseconds limit) {
  sockaddr_in want{};
  if (!ParseAddress(address, &want)) return "an address that is not IPv4 host:port: " + address;
  // The holder is looked up after the wait has failed, so it names who has the port at the end.
  if (WaitUntil([&] { return CanBind(want); }, limit)) return "";
  std::string holder = HolderOf(address);
  // HolderOf looks at listening sockets alone, so it can find none although the bind fails.
  return holder.empty() ? "a socket bound without listening" : holder;
}

}  // namespace lumora::subprocess
