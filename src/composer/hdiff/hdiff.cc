/*
 * Locates the patch tools near the executable and runs hpatchz as a child process. Init stores
 * what Locate finds in process-wide paths, which HasHPatchz and ApplyPatchWithOptions read later
 * without a lock, so they must be set before concurrent use. For a run, a background task drains
 * the child's output and reaps it, while the calling thread waits for that result or for
 * cancellation. Both sides meet in a shared Child record guarded by its mutex.
 */
#include "composer/hdiff/hdiff.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <tuple>

#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "platform/childexec/childexec.h"
#include "platform/execx/execx.h"

namespace lumora::composer::hdiff {
namespace {

namespace fs = std::filesystem;

Tools g_tools;  // written by Init/SetPaths before use

bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The caller must ensure that four bytes exist at off. Going through unsigned char stops a byte
// such as 0xFE from being sign-extended and spoiling the higher bits.
std::uint32_t BE32(std::string_view b, std::size_t off) {
  auto u = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[off + i]));
  };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}
std::uint32_t LE32(std::string_view b, std::size_t off) {
  auto u = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[off + i]));
  };
  return u(3) << 24 | u(2) << 16 | u(1) << 8 | u(0);
}

std::string ReadHead(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  // Cuts the string to what was really read: a short file gives fewer than n bytes, an unreadable
  // one an empty string.
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

// Per-directory search; returns whether it found anything.
bool SearchDir(const fs::path& d, Tools& t) {
  bool found_patch = false, found_diff = false;
  // Fills only the slots still missing, so an earlier directory wins and the two tools may come
  // from different subdirectories of d.
  auto take = [&](const fs::path& dir, bool check_cpu) {
    for (auto [name, slot, found] : {std::tuple{"hdiffz", &t.hdiffz, &found_diff},
                                     std::tuple{"hpatchz", &t.hpatchz, &found_patch}}) {
      if (*found) continue;
      std::string p = (dir / name).string();
      if (!Exists(p)) continue;
      if (check_cpu && !HasCodeForHost(p)) continue;
      *slot = p;
      *found = true;
    }
  };
  const std::string platform = PlatformDir();
  // The directory named for this build is taken at its name, without reading the program's header.
  take(d / platform, false);
  if (!(found_patch && found_diff)) {
    std::vector<std::string> names;
    std::error_code ec;
    // Keeps the part up to and including the underscore: "linux_amd64" gives "linux_", which also
    // matches "linux_arm64".
    const std::string prefix = platform.substr(0, platform.find('_') + 1);
    for (const auto& e : fs::directory_iterator(d, ec)) {
      std::string n = e.path().filename().string();
      if (n.rfind(prefix, 0) == 0 && n != platform) names.push_back(n);
    }
    // Directory iteration has no specified order; sorting makes the choice repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (found_patch && found_diff) break;
      take(d / n, true);
    }
  }
  if (!(found_patch && found_diff)) take(d, false);
  return found_patch || found_diff;
}

// Result of one run, shared by the caller, the waiting task and the cancellation callback. The
// other results are meaningful once done is true.
struct Child {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
  int wait_errno = 0;
  std::string output;
};

}  // namespace

std::string PlatformDir() {
#if defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__aarch64__)
  return os + "_arm64";
#else
  return os + "_amd64";
#endif
}

std::uint32_t HostCPUType() {
#if defined(__aarch64__)
  return 0x0100000C;
#else
  return 0x01000007;
#endif
}

std::optional<std::vector<std::uint32_t>> MachOCPUTypes(std::string_view b) {
  if (b.size() < 8) return std::nullopt;
  // Read as big-endian whatever the file's order, so a little-endian thin file shows its magic
  // byte-swapped; the last magic test below catches that and reads the CPU type as little-endian.
  std::uint32_t magic = BE32(b, 0);
  if (magic == 0xCAFEBABE || magic == 0xCAFEBABF) {
    std::uint32_t n = BE32(b, 4);
    std::size_t entry = magic == 0xCAFEBABE ? 20 : 32;
    // Bounds the count before any entry is read. Two 20-byte entries need 8 + 2 * 20 = 48 bytes,
    // with their CPU types at offsets 8 and 28. The limit of 64 matches the header size that
    // HasCodeForHost reads.
    if (n == 0 || n > 64 || b.size() < 8 + n * entry) return std::nullopt;
    std::vector<std::uint32_t> types;
    for (std::uint32_t i = 0; i < n; ++i) types.push_back(BE32(b, 8 + i * entry));
    return types;
  }
  if (magic == 0xFEEDFACE || magic == 0xFEEDFACF) return std::vector<std::uint32_t>{BE32(b, 4)};
  if (magic == 0xCEFAEDFE || magic == 0xCFFAEDFE) return std::vector<std::uint32_t>{LE32(b, 4)};
  return std::nullopt;
}

bool HasCodeForHost(const std::string& path) {
  // Enough for the largest table accepted by MachOCPUTypes: 8 + 64 * 32 = 2056 bytes.
  std::string head = ReadHead(path, 8 + 64 * 32);
  if (auto types = MachOCPUTypes(head)) {
    return std::find(types->begin(), types->end(), HostCPUType()) != types->end();
  }
#if !defined(__APPLE__)
  // Twenty bytes reach just past e_machine, which occupies offsets 18 and 19.
  if (head.size() >= 20 && head.compare(0, 4,
                                        "\x7f"
                                        "ELF") == 0) {
    // Byte 5 gives the file's byte order, which decides how e_machine is put together: 0x3E 0x00
    // in little-endian is 62, x86-64.
    bool le = head[5] == 1;
    auto u = [&](std::size_t i) {
      return static_cast<unsigned>(static_cast<unsigned char>(head[i]));
    };
    unsigned machine = le ? (u(18) | u(19) << 8) : (u(18) << 8 | u(19));
#if defined(__aarch64__)
    return machine == 183;
#else
    return machine == 62;
#endif
  }
#endif
  return false;
}

Tools Locate(const std::string& exe_path) {
  Tools t;
  if (exe_path.empty()) return t;
  std::error_code ec;
  fs::path exe = fs::absolute(exe_path, ec);
  if (ec) return t;
  fs::path dir = exe.parent_path();
  for (const fs::path& d : {dir / "resources", dir.parent_path() / "Resources"}) {
    // Stops even if only one tool was found; the other slot then stays empty rather than being
    // filled from the second directory.
    if (SearchDir(d, t)) break;
  }
  return t;
}

void Init() {
  Result<std::string> exe = platform::execx::Executable();
  // If the executable's path is unknown, Locate gets an empty string and returns empty paths, so
  // later patch calls report the missing binary.
  SetPaths(Locate(exe ? *exe : ""));
  logging::Named("composer.hdiff")
      .Infow("patch tools", "hpatchz", g_tools.hpatchz, "hdiffz", g_tools.hdiffz);
}

void SetPaths(Tools tools) { g_tools = std::move(tools); }
Tools Paths() { return g_tools; }

bool HasHPatchz() {
  if (g_tools.hpatchz.empty()) return false;
  struct stat st {};
  // Only ENOENT counts as absent; with another stat error, such as a denied directory, the tool is
  // still reported as there.
  return !(::stat(g_tools.hpatchz.c_str(), &st) != 0 && errno == ENOENT);
}

Error ApplyPatchWithOptions(const Context& ctx, const std::string& old_path,
                            const std::string& patch_path, const std::string& new_path,
                            std::string_view cache_size) {
  const std::string exe = g_tools.hpatchz;
  if (exe.empty()) {
    return errors::WithCause(ErrBinaryNotFound.message() + ": hpatchz", ErrBinaryNotFound);
  }
  for (const std::string* p : {&old_path, &patch_path}) {
    struct stat st {};
    // Checked up front to name the missing file in the error. Other stat failures are left for the
    // patcher to report.
    if (::stat(p->c_str(), &st) != 0 && errno == ENOENT) {
      return errors::WithCause(ErrFileNotExist.message() + ": " + *p, ErrFileNotExist);
    }
  }
  std::vector<std::string> args{exe};
  const std::string_view cs = core::textx::TrimSpace(cache_size);
  // A cache size of " 4m " becomes the single argument "-s-4m".
  if (!cs.empty()) args.push_back("-s-" + std::string(cs));
  args.push_back(old_path);
  args.push_back(patch_path);
  args.push_back(new_path);
  std::vector<char*> argv;
  // These pointers refer into the strings of args, so args must not change or go away until the
  // spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps other programs started meanwhile from inheriting the write end, which
  // would hold back end of file for the reader.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return errors::WithCause(
        ErrApplyPatch.message() + ": " + errors::FromErrno(errno).message() + "\nOutput: ",
        ErrApplyPatch);
  }
  pid_t pid = 0;
  // The parent's own write end is closed right after this, success or not; left open, it would
  // keep the read loop from ever ending.
  int rc = platform::childexec::SpawnWithOutput(&pid, exe.c_str(), argv.data(), fds[1], false);
  ::close(fds[1]);
  // The error number comes back in rc, so the message is built from it and not from errno.
  if (rc != 0) {
    ::close(fds[0]);
    return errors::WithCause(ErrApplyPatch.message() + ": fork/exec " + exe + ": " +
                                 errors::FromErrno(rc).message() + "\nOutput: ",
                             ErrApplyPatch);
  }
  auto child = std::make_shared<Child>();
  int read_fd = fds[0];
  // Drains the pipe before waiting for the process: a patcher with more output than the pipe holds
  // would otherwise block and never exit.
  tasks::Go("hdiff.wait", [child, pid, read_fd] {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(read_fd);
    int status = 0, werr = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        werr = errno;
        break;
      }
    }
    std::lock_guard lock(child->mu);
    child->output = std::move(out);
    child->status = status;
    child->wait_errno = werr;
    child->done = true;
    child->cv.notify_all();
  });
  auto reg = ctx.OnDone([child] {
    // Taking mu before notifying prevents a lost wake-up between the waiter's check of ctx.Done()
    // and its going to sleep.
    std::lock_guard lock(child->mu);
    child->cv.notify_all();
  });
  std::unique_lock lock(child->mu);
  child->cv.wait(lock, [&] { return child->done || ctx.Done(); });
  // A finished run takes precedence over a cancellation arriving at the same time: its real
  // outcome is reported.
  if (!child->done) {
    // Cancelled: kill the whole group (the output pipe closes when the last
    // holder dies) and wait until the wait has returned.
    ::kill(-pid, SIGKILL);
    child->cv.wait(lock, [&] { return child->done; });
    return ctx.Cause() ? ctx.Cause() : context::ErrCanceled;
  }
  // Stays empty only for a clean exit with status 0, which returns null; an exit with 1 gives
  // "exit status 1" followed by the collected output.
  std::string why;
  if (child->wait_errno != 0) {
    why = "wait: " + errors::FromErrno(child->wait_errno).message();
  } else if (WIFEXITED(child->status) && WEXITSTATUS(child->status) != 0) {
    why = "exit status " + std::to_string(WEXITSTATUS(child->status));
  } else if (WIFSIGNALED(child->status)) {
    why = std::string("signal: ") + ::strsignal(WTERMSIG(child->status));
  }
  if (why.empty()) return nullptr;
  return errors::WithCause(ErrApplyPatch.message() + ": " + why + "\nOutput: " + child->output,
                           ErrApplyPatch);
}

}  // namespace lumora::composer::hdiff
