/*
 * Downloads, checks and runs prerequisite installers on one background worker. Install stores the
 * package's prerequisites, turns new MD5s into queue entries and returns a group that counts the
 * entries still unfinished. Work takes entries in order, DownloadAndInstall processes one and
 * writes its record, and Finish then releases the groups waiting for it, whether it succeeded or
 * not. The queue, the maps and the groups' counters share one mutex, which is not held during a
 * download or a run. The destructor sets the stop flag, cancels the context and waits for the
 * worker, which first releases the entries left in the queue.
 */
#include "records/dep_mgr/dep_mgr.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apis/model/pc_package.pb.h"
#include "composer/downloader/downloader.h"
#include "core/api_errors/api_errors.h"
#include "core/boltdb/boltdb.h"
#include "core/context/context.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "platform/execfd/execfd.h"
#include "records/dep_repo/dep_repo.h"

namespace lumora::records::dep_mgr {

// Allocated once and not destroyed, so the reference stays valid while other static objects are
// torn down at exit.
const Error& ErrChecksumMismatch = *new Error(api_errors::NewWithCode(
    api_errors::kCodeChecksumMismatch, "checksum mismatch, please retry again"));

namespace {

using dep_repo::Dep;

const logging::Logger& Log() {
  static const logging::Logger& logger = *new logging::Logger(logging::Named("dep_mgr"));
  return logger;
}

// Cut to kMaxMessageBytes, with every byte that is not part of a valid UTF-8
// sequence replaced by '?' (the record's text fields must stay decodable).
std::string RecordText(std::string_view text) {
  // The cut may fall inside a character. Its remaining bytes then fail the length check below and
  // become '?' one by one.
  std::string s(text.substr(0, kMaxMessageBytes));
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xe4 >> 4 is 0xe, so 3 bytes. A stray continuation
    // byte such as 0x80 matches no case and gets 0.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xe  ? 3
                      : (c >> 3) == 0x1e ? 4
                                         : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (ok && len > 1) {
      // No overlong forms, surrogates or values past U+10FFFF.
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // 0xc0 and 0xc1 could only start overlong forms of ASCII.
      if (len == 2) ok = c >= 0xc2;
      // After 0xe0 a second byte below 0xa0 is overlong; after 0xed one from 0xa0 up encodes a
      // surrogate.
      if (len == 3) ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
      if (len == 4) ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90) && c <= 0xf4;
    }
    if (!ok) {
      // Replaces one byte and moves on by one, so the text keeps its length and a valid character
      // right after a bad byte is still found.
      s[i] = '?';
      len = 1;
    }
    i += len;
  }
  return s;
}

// Used for the log line only; the installer gets its arguments as separate strings.
std::string JoinArgs(const Dep& d) {
  std::string out;
  for (const std::string& a : d.args()) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  Fd() = default;
  // Two owners of one descriptor would close it twice, and the second close could hit a number
  // that was reused meanwhile.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  // Sets fd to -1, so an early Reset and the later destructor close it only once.
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// The private directory and the file in it, removed on every way out.
struct Workspace {
  std::string dir;
  std::string path;
  Fd writer;
  Fd checked;
  // The file goes before the directory because rmdir removes only an empty one. Both names are set
  // only after their creation succeeded, so nothing that this run did not make is removed.
  ~Workspace() {
    writer.Reset();
    checked.Reset();
    if (!path.empty()) unlink(path.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
};

// write may take fewer bytes than asked, so the loop goes on with the rest; a call interrupted by
// a signal is repeated.
Error WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errors::Wrap(errors::FromErrno(errno), "write installer file");
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return nullptr;
}

// Reads with pread and its own offset, which leaves the descriptor's file position where it was
// for the run that follows.
Result<std::string> Md5Hex(int fd) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return Fail(errors::New("md5 unavailable"));
  }
  char buf[65536];
  off_t off = 0;
  for (;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because freeing the context may change errno.
      const int saved = errno;
      EVP_MD_CTX_free(md);
      return Fail(errors::Wrap(errors::FromErrno(saved), "read installer file"));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<std::size_t>(n));
    off += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  return core::textx::HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// One queue entry: one installer file, by MD5.
struct Entry final : composer::downloader::Progress {
  explicit Entry(Dep d) : data(std::move(d)) {}
  // Atomic, because the worker adds while other threads sum the value through
  // Group::ProcessedSize.
  void AddProcessed(std::uint64_t n) override { processed.fetch_add(n); }

  Dep data;  // written by the worker alone once queued
  core::tasks::State done;
  std::atomic<std::uint64_t> processed{0};
};

struct Group;

}  // namespace

// The state shared by Install and the worker. ctx is cancelled when the manager stops and reaches
// both the download and the run.
struct Manager::Impl : std::enable_shared_from_this<Manager::Impl> {
  Impl(core::boltdb::Db& db, Options o) : repo(db), options(std::move(o)) {
    std::tie(ctx, cancel) = context::WithCancel(Context::Background());
  }

  void Work();
  void Finish(const std::shared_ptr<Entry>& e);
  Error DownloadAndInstall(Entry& e);
  Error Download(const Context& c, int fd, Entry& e) const;
  // Saves under the background context, not ctx, so that an outcome can still be stored after the
  // manager's stop has cancelled ctx.
  void Record(Dep& d, bool installed, int code, std::string_view message) {
    d.set_installed(installed);
    d.set_error_code(code);
    d.set_error_message(RecordText(message));
    (void)repo.Save(Context::Background(), {d});
  }

  dep_repo::Repo repo;
  const Options options;
  Context ctx;
  context::CancelFunc cancel;
  core::tasks::State worker_done;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;                               // guarded by mu
  std::map<std::string, std::shared_ptr<Entry>> deps;  // guarded by mu
  std::deque<std::shared_ptr<Entry>> queue;            // guarded by mu
  // Per entry: finished, and the groups still waiting for it; guarded by mu.
  std::set<const Entry*> finished;
  // Weak, so a group that its caller has dropped is not kept alive; Finish skips it.
  std::map<const Entry*, std::vector<std::weak_ptr<Group>>> waiters;
};

namespace {

struct Group final : Deps {
  core::tasks::Signal Done() const override { return done.Done(); }
  // Needs no lock: entries is filled before Install returns the group and does not change
  // afterwards. An entry shared with an earlier group brings along the bytes it already has.
  std::uint64_t ProcessedSize() const override {
    std::uint64_t sum = 0;
    for (const auto& e : entries) sum += e->processed.load();
    return sum;
  }
  std::uint64_t TotalSize() const override { return total; }

  std::vector<std::shared_ptr<Entry>> entries;
  std::uint64_t total = 0;
  core::tasks::State done;
  std::size_t remaining = 0;  // guarded by the manager's mu
};

}  // namespace

void Manager::Impl::Finish(const std::shared_ptr<Entry>& e) {
  // Collected under mu and closed after it is released, so that a thread woken by the signal can
  // call Install, which takes mu.
  std::vector<std::shared_ptr<Group>> ready;
  {
    std::lock_guard lock(mu);
    // Marked in the same locked section that takes the waiters. Install therefore either sees the
    // entry as finished or has registered its group in time, and no group is left waiting.
    finished.insert(e.get());
    auto it = waiters.find(e.get());
    if (it != waiters.end()) {
      for (const auto& w : it->second) {
        if (auto g = w.lock(); g && --g->remaining == 0) ready.push_back(std::move(g));
      }
      waiters.erase(it);
    }
  }
  e->done.Close();
  for (const auto& g : ready) g->done.Close();
}

void Manager::Impl::Work() {
  for (;;) {
    std::shared_ptr<Entry> e;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      // Checked before the queue is read, so a stop wins over entries still waiting.
      if (stopping) break;
      e = std::move(queue.front());
      queue.pop_front();
    }
    if (Error err = DownloadAndInstall(*e)) {
      Log().Warnf("dep download failed md5={} name={} url={} err={}", e->data.file_md5(),
                  e->data.name(), e->data.download_url(), err.message());
    }
    // Runs after a failure too; otherwise the groups holding this entry would never be done.
    Finish(e);
  }
  // Stopped: nothing more is processed; release every waiter.
  std::vector<std::shared_ptr<Entry>> rest;
  {
    std::lock_guard lock(mu);
    // This is the final content, since Install adds nothing to the queue once stopping is set.
    for (auto& e : queue) rest.push_back(e);
    queue.clear();
  }
  for (const auto& e : rest) Finish(e);
  // Comes last, because the destructor returns on this signal and the database may go away after
  // that.
  worker_done.Close();
}

Error Manager::Impl::Download(const Context& c, int fd, Entry& e) const {
  return composer::downloader::Download(
      c, e.data.download_url(),
      [fd](std::string_view body) { return WriteAll(fd, body.data(), body.size()); },
      {composer::downloader::WithTimeout(
           AttemptTimeout(e.data.file_size(), options.attempt_timeout)),
       composer::downloader::WithProgress(&e)});
}

// Returns an error when the installer could not be fetched or checked. A run that fails is an
// outcome, recorded here, and returns nullptr. The returns before the download do not call Record,
// so the stored record stays unchanged.
Error Manager::Impl::DownloadAndInstall(Entry& e) {
  Dep& d = e.data;
  Workspace ws;
  std::string root = options.temp_root;
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    root = tmp && *tmp ? tmp : "/tmp";
  }
  const std::string& file_name = d.file_name();
  // Without a slash rfind gives npos, and npos + 1 is 0, which keeps the whole name.
  // "../../up/evil.sh" becomes "evil.sh", and "a/.." becomes "..", which is refused below.
  const std::string base = file_name.substr(file_name.rfind('/') + 1);
  // A NUL would end the name early in open, so the file made would differ from the one named in
  // path.
  if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string::npos) {
    return errors::Wrap(errors::New("invalid file name \"" + file_name + "\""),
                        "failed to create file");
  }
  std::string templ = root + "/lumora-dep-XXXXXX";
  // mkdtemp writes the chosen name over the six X characters in place.
  if (mkdtemp(templ.data()) == nullptr) {
    return errors::Wrap(errors::PathErrorFromErrno("mkdtemp", templ, errno),
                        "failed to create file");
  }
  ws.dir = templ;
  const std::string path = ws.dir + "/" + base;
  ws.writer.fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (ws.writer.fd < 0) {
    return errors::Wrap(errors::PathErrorFromErrno("open", path, errno), "failed to create file");
  }
  ws.path = path;
  // The umask can take bits from the mode given to open: with 0177 the file would be 0600 and not
  // executable.
  if (fchmod(ws.writer.fd, 0700) != 0) {
    return errors::Wrap(errors::PathErrorFromErrno("chmod", path, errno), "failed to create file");
  }

  if (Error err = Download(ctx, ws.writer.fd, e)) {
    Record(d, false, -1, err.message());
    return errors::Wrap(err, "failed to download dep");
  }

  // From here on only the read-only descriptor of this same file is used.
  Result<int> checked = platform::execfd::ReopenReadOnly(ws.writer.fd);
  // Closed before the hash is taken, so no bytes change through it afterwards. Linux also refuses
  // to execute a file that is open for writing.
  ws.writer.Reset();
  if (!checked) {
    Record(d, false, -1, checked.error().message());
    return errors::Wrap(checked.error(), "failed to download dep");
  }
  ws.checked.fd = *checked;
  Result<std::string> sum = Md5Hex(ws.checked.fd);
  if (!sum) {
    Record(d, false, -1, sum.error().message());
    return errors::Wrap(sum.error(), "failed to download dep");
  }
  // Only this comparison trims and lowers the server's MD5; the record and the manager's maps keep
  // the string as it came.
  if (*sum != core::textx::AsciiLower(core::textx::TrimSpace(d.file_md5()))) {
    Record(d, false, -1, ErrChecksumMismatch.message());
    return errors::Wrap(ErrChecksumMismatch, "failed to download dep");
  }

  // No time limit: the one worker waits for the installer's end, so that at
  // most one prerequisite runs at a time.
  platform::execfd::RunOptions ro;
  ro.args.assign(d.args().begin(), d.args().end());
  ro.dir = ws.dir;
  ro.name = path;
  ro.error_limit = kMaxMessageBytes;
  platform::execfd::RunResult r = platform::execfd::Run(ctx, ws.checked.fd, ro);
  if (!r.err) {
    Record(d, true, 0, "");
    return nullptr;
  }
  // A run that our own stop ended is no outcome of the installer: the next
  // process offers it again.
  const bool stopped = ctx.Done();
  // An exit status of 3 is stored as installed with code 3, and the installer's own error output
  // is preferred to the general error text.
  Record(d, !stopped, r.code, r.error_output.empty() ? r.err.message() : r.error_output);
  Log().Warnf("dep install failed md5={} name={} file={} args=[{}] code={} err={}", d.file_md5(),
              d.name(), path, JoinArgs(d), r.code, r.err.message());
  return nullptr;
}

Manager::Manager(core::boltdb::Db& db, Options options)
    : impl_(std::make_shared<Impl>(db, std::move(options))) {
  // The task holds its own reference to Impl, since the worker may still be returning from Work
  // when the destructor's wait ends.
  tasks::Go("dep-worker", [impl = impl_] { impl->Work(); });
}

Manager::~Manager() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under mu, so the worker cannot check the flag, miss the change and then sleep through
    // the notification.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->cancel();
  impl_->worker_done.Done().Wait();
}

DepsPtr Manager::Install(const apis::model::PcPackageV2* package) {
  auto group = std::make_shared<Group>();
  std::vector<Dep> fresh;
  if (package != nullptr) {
    // Yields the prerequisites that still need installing. If saving fails, fresh stays empty and
    // the group is done at once.
    Result<std::vector<Dep>> got =
        impl_->repo.SaveNotInstalled(Context::Background(), package->dependency());
    if (got) {
      fresh = std::move(*got);
    } else {
      Log().Warnw("save prerequisites failed", "package_id", package->id(), "error",
                  got.error().message());
    }
  }
  bool queued = false;
  bool none_waiting = false;
  {
    std::lock_guard lock(impl_->mu);
    std::set<std::string> seen;
    for (Dep& d : fresh) {
      // A file listed twice in one package counts once, in both the size and the number of entries
      // awaited.
      if (!seen.insert(d.file_md5()).second) continue;
      // Read before d is moved away, and not taken from the entry, whose data belongs to the
      // worker once it is queued.
      const std::uint64_t size = d.file_size();
      // Inserts an empty pointer for a new MD5. For a known one the existing entry is shared and d
      // is dropped.
      std::shared_ptr<Entry>& e = impl_->deps[d.file_md5()];
      if (!e) {
        e = std::make_shared<Entry>(std::move(d));
        if (!impl_->stopping) {
          impl_->queue.push_back(e);
          queued = true;
        }
      }
      group->entries.push_back(e);
      group->total += size;
      // Only unfinished entries are counted: of three files with one already processed, remaining
      // becomes 2.
      if (!impl_->finished.count(e.get()) && !impl_->stopping) {
        impl_->waiters[e.get()].push_back(group);
        ++group->remaining;
      }
    }
    // Decided under mu. Once it is released, Finish may bring remaining to zero itself, and it
    // then closes the signal.
    none_waiting = group->remaining == 0;
  }
  if (queued) impl_->cv.notify_one();
  if (none_waiting) group->done.Close();
  return group;
}

DepsPtr Install(const apis::model::PcPackageV2* package) {
  static Manager* manager = new Manager(core::boltdb::Handle());  // never destroyed
  return manager->Install(package);
}

// Integer division drops a partial MiB: 1.5 MiB adds 1 s, giving 61 s with the default base.
std::chrono::nanoseconds AttemptTimeout(std::uint64_t file_size, std::chrono::nanoseconds base) {
  return base + std::chrono::seconds(file_size / (1024 * 1024));
}

}  // namespace lumora::records::dep_mgr
