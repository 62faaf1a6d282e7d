// The resumable single-file download in 2 MiB ranges.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "composer/download_strategy/download_strategy.h"
#include "composer/downloader/internal/http_client.h"
#include "composer/dyconc/dyconc.h"
#include "composer/metrics/metrics.h"
#include "core/filex/filex.h"
#include "core/tasks/tasks.h"

namespace lumora::composer::downloader {
namespace {

namespace fs = std::filesystem;
using namespace internal;

// What the probe learned about the remote file. A size of 0 means unknown, and an empty validator
// means the server gave nothing usable to recognise this version by.
struct Probe {
  std::int64_t size = 0;
  bool ranges = false;
  std::string validator;
};

// Accepts digits only, so "*", "-5" and an empty value all give 0, which callers read as unknown
// size.
std::int64_t ParseSize(std::string_view v) {
  if (v.empty() || !std::all_of(v.begin(), v.end(),
                                [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return 0;
  try {
    // A run of digits too long for 64 bits makes stoll throw, and that counts as unknown too.
    return std::stoll(std::string(v));
  } catch (...) {
    return 0;
  }
}

// Asks with HEAD first and falls back to a one-byte GET when HEAD is refused. A sink that returns
// false without an error makes Perform stop and report success, so no body is downloaded here.
Result<Probe> DoProbe(const Context& ctx, const std::string& url) {
  Probe p;
  Response resp;
  Sink none = [](std::string_view, Error&) { return false; };
  Request head{"HEAD", url, "", ""};
  if (Error err = Perform(ctx, head, resp, none)) return Fail(err);
  // A weak ETag never matches If-Range (ranges would always come back whole),
  // so only a strong one is used, else Last-Modified.
  auto validator = [](const Response& r) {
    std::string v = r.Header("etag");
    if (v.rfind("W/", 0) == 0) v.clear();
    // With neither header the validator is "", and Perform then sends no If-Range.
    return v.empty() ? r.Header("last-modified") : v;
  };
  if (resp.status == 200) {
    p.size = ParseSize(resp.Header("content-length"));
    p.ranges = resp.Header("accept-ranges") == "bytes";
    p.validator = validator(resp);
    return p;
  }
  // These three statuses may concern the HEAD method alone, so a GET gets its chance; any other
  // status ends the probe.
  if (resp.status != 403 && resp.status != 405 && resp.status != 501) {
    return Fail(errors::Newf("head status: {}", resp.status_text));
  }
  Response g;
  Request get{"GET", url, "bytes=0-0", ""};
  Sink stop = [](std::string_view, Error&) { return false; };  // never read the body
  if (Error err = Perform(ctx, get, g, stop)) return Fail(err);
  if (g.status == 200) {
    p.size = ParseSize(g.Header("content-length"));
    p.ranges = g.Header("accept-ranges") == "bytes";
  } else if (g.status == 206) {
    std::string cr = g.Header("content-range");
    auto slash = cr.rfind('/');
    p.size = slash == std::string::npos ? 0 : ParseSize(std::string_view(cr).substr(slash + 1));
    p.ranges = true;
  } else {
    return Fail(errors::Newf("get status: {}", g.status_text));
  }
  p.validator = validator(g);
  return p;
}

// The side file keeps the remote version a partial download belongs to. It is removed once the
// download is complete.
std::string ValidatorPath(const std::string& path) { return path + ".validator"; }

// The file's text, or "" when it cannot be read (missing, or a folder in its
// place).
std::string ReadSmall(const std::string& path) {
  return core::filex::ReadFile(path, 64 * 1024).value_or(std::string());
}

// Loops because write may take fewer bytes than offered. After an error, part of the data may
// already be in the file.
Error WriteAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::PathErrorFromErrno("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

// State shared by the starting call and its background task. `curr` is the offset of the first
// byte still to fetch; `fd` is opened for ranged downloads only.
struct FileJob {
  Context ctx;
  std::string url;
  std::string path;
  std::shared_ptr<DownloadResult> res;
  std::int64_t total = 0;
  std::int64_t curr = 0;
  std::string validator;
  int fd = -1;
};

// One fetched range on its way to the writer. `index` counts from 0 at the run's start offset, so
// it gives the write order, not a file position.
struct Piece {
  std::int64_t index = 0;
  std::string data;
  Error err;
};

// Fetches [job.curr, total) into job.fd; returns the transfer's error.
Error RunRanged(FileJob& job) {
  // A child context lets one failed piece stop the others without ending the caller's context.
  auto [tctx, cancel] = context::WithCancel(job.ctx);
  // A token is taken before a fetch and returned after its piece is written, so at most 250 pieces
  // are in flight or held in memory, however late the next one in order arrives.
  auto tokens = std::make_shared<ctxx::Chan<int>>(250);
  for (int i = 0; i < 250; ++i) (void)tokens->TrySend(1);
  auto results = std::make_shared<ctxx::Chan<Piece>>(32);
  auto [group_value, gctx] = download_strategy::Group(tctx);
  auto group = std::make_shared<dyconc::ConcurrentGroup>(std::move(group_value));
  auto producer_done = std::make_shared<std::promise<void>>();
  std::future<void> producer_finished = producer_done->get_future();
  const std::int64_t start = job.curr, total = job.total;
  const std::string url = job.url, validator = job.validator;
  // Runs apart from the consuming loop below: `results` holds only 32 pieces, so fetches could not
  // finish if the same thread first waited for the whole group.
  tasks::Go("downloader.singlefile.producer", [=, gctx = gctx] {
    if (total < start) {
      (void)results->Send(gctx, Piece{0, "", errors::New("invalid total size")});
    } else {
      std::int64_t index = 0;
      for (std::int64_t a = start; a < total; ++index) {
        // Ends at the next piece boundary or at the end of the file. With 2 MiB pieces, a = 4 MiB
        // and total = 5 MiB give b = 5 MiB; the header then asks for b - 1, since HTTP ranges
        // include their last byte.
        std::int64_t b = std::min((a / kPieceSize + 1) * kPieceSize, total);
        if (gctx.Done()) break;
        group->Go([=]() -> Error {
          if (!tokens->Receive(gctx)) return gctx.Cause();
          Options o;
          o.range_set = true;
          o.range_start = a;
          o.range_end = b - 1;
          // If the remote version has changed, the server answers 200 with the whole file, which
          // Attempt turns into ErrRemoteChanged and does not retry.
          o.if_range = validator;
          std::string data;
          Error err = DownloadImpl(gctx, url, o, &data, nullptr);
          Error sent = err;
          (void)results->Send(gctx, Piece{index, std::move(data), err});
          return sent;
        });
        a = b;
      }
    }
    (void)group->Wait();
    // Closed only after the group's fetches have ended, so none sends on a closed channel. Closing
    // is also what ends the receive loop.
    results->Close();
    producer_done->set_value();
  });
  // Pieces that arrived ahead of their turn. If 2 comes first it waits here; 0 is written on
  // arrival, then 1 lets both 1 and 2 go out.
  std::map<std::int64_t, std::string> held;
  std::int64_t next = 0;
  Error err;
  // Receives under the background context so that cancelling the transfer does not cut the
  // draining short.
  while (std::optional<Piece> p = results->Receive(Context::Background())) {
    if (err) continue;  // draining
    if (p->err) {
      // The first error is kept, because those that follow may just result from the cancel.
      err = p->err;
      cancel();
      continue;
    }
    held.emplace(p->index, std::move(p->data));
    // Writing strictly in order keeps the file a gapless prefix, which is why its size alone tells
    // a later call where to resume.
    while (!held.empty() && held.begin()->first == next) {
      std::string& data = held.begin()->second;
      if (Error werr = WriteAllFd(job.fd, data, job.path)) {
        err = werr;
        cancel();
        break;
      }
      metrics::AddDiskWritten(data.size());
      job.res->AddProcessed(data.size());
      held.erase(held.begin());
      ++next;
      (void)tokens->TrySend(1);
    }
  }
  cancel();
  producer_finished.wait();
  // Cancellation can end the fetches before any error reaches the channel, so a missing error is
  // not proof of completion. The count starts at the resume offset set by the caller and must
  // reach the total.
  if (!err && job.res->Processed() < static_cast<std::uint64_t>(total)) {
    err = job.ctx.Done() ? job.ctx.Cause() : ErrUnexpectedEOF;
  }
  return err;
}

// Fetches the whole file in one request with no resuming; existing content is dropped on open.
Error RunFallback(FileJob& job) {
  FileLog().Info("range unsupported or unknown size, fallback single");
  int fd = ::open(job.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errors::PathErrorFromErrno("open", job.path, errno);
  // Passes progress on to the result. The counter in DownloadImpl reports a byte position once, so
  // a retry does not count the same bytes twice.
  struct Counter final : Progress {
    DownloadResult* res;
    void AddProcessed(std::uint64_t n) override { res->AddProcessed(n); }
  } counter;
  counter.res = job.res.get();
  Options o;
  o.progress = &counter;
  Stream stream;
  // Each attempt starts again from byte 0. The seek is needed because ftruncate leaves the offset
  // alone, and the next write would otherwise leave a hole of zeros at the front.
  stream.reset = [&]() -> Error {
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
      return errors::PathErrorFromErrno("truncate", job.path, errno);
    return nullptr;
  };
  stream.write = [&](std::string_view data) -> Error {
    Error err = WriteAllFd(fd, data, job.path);
    if (!err) metrics::AddDiskWritten(data.size());
    return err;
  };
  Error err = DownloadImpl(job.ctx, job.url, o, nullptr, &stream);
  ::close(fd);
  return err;
}

}  // namespace

bool DownloadResult::IsDone() const {
  std::lock_guard lock(mu_);
  return done_;
}
// Returns true when the download has finished, even with an error, and false when `ctx` ended
// first.
bool DownloadResult::Wait(const Context& ctx) const {
  // Registered before mu_ is taken: on an ended context the callback runs at
  // once on this thread, and it takes mu_. The lock goes before the
  // registration does, whose destruction waits for a running callback.
  auto reg = ctx.OnDone([this] {
    // Taking the lock keeps the wake-up from falling between a waiter's check of the condition and
    // its sleep.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_ || ctx.Done(); });
  const bool done = done_;
  lock.unlock();
  return done;
}
Error DownloadResult::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}
// The first error stays; null and later errors are ignored.
void DownloadResult::SetErr(Error err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  if (!err_) err_ = std::move(err);
}
void DownloadResult::Finish() {
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

// Probe and open failures are returned directly. Once the background task runs, its errors are
// found through the result's Err.
Result<std::shared_ptr<DownloadResult>> DownloadFileWithOptions(
    const Context& ctx, const std::string& url, const std::string& path,
    std::chrono::nanoseconds probe_timeout) {
  Result<Probe> probe = [&]() -> Result<Probe> {
    if (probe_timeout.count() > 0) {
      auto [pctx, cancel] = context::WithTimeout(ctx, probe_timeout);
      Result<Probe> p = DoProbe(pctx, url);
      cancel();
      return p;
    }
    return DoProbe(ctx, url);
  }();
  if (!probe) return Fail(probe.error());
  auto job = std::make_shared<FileJob>();
  job->ctx = ctx;
  job->url = url;
  job->path = path;
  job->res = std::make_shared<DownloadResult>();
  job->total = probe->size;
  job->validator = probe->validator;
  if (probe->size > 0) job->res->SetTotal(static_cast<std::uint64_t>(probe->size));
  std::error_code ec;
  std::uintmax_t have = fs::file_size(path, ec);
  job->curr = ec ? 0 : static_cast<std::int64_t>(have);
  FileLog().Infof("head: total={} acceptRanges={} curr={}", probe->size, probe->ranges, job->curr);
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (!fs::path(path).parent_path().empty()) {
    ::chmod(fs::path(path).parent_path().c_str(), 0755);
  }

  const bool ranged = probe->ranges && probe->size > 0;
  if (ranged) {
    // A partial file from a different remote version is not resumed.
    std::string kept = ReadSmall(ValidatorPath(path));
    if (job->curr > 0 && job->curr != job->total && kept != job->validator) job->curr = 0;
    // Nothing is left to fetch, so the result is returned already finished and no task is started.
    if (job->curr == job->total) {
      job->res->SetProcessed(static_cast<std::uint64_t>(job->total));
      (void)::unlink(ValidatorPath(path).c_str());
      job->res->Finish();
      return job->res;
    }
    if (job->curr > job->total) {
      (void)::unlink(path.c_str());
      job->curr = 0;
    }
    // Opened without O_TRUNC, since the bytes already there are the ones to resume from.
    job->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (job->fd < 0) return Fail(errors::PathErrorFromErrno("open", path, errno));
    // Rounds down to a piece boundary, dropping a piece that was only partly written: with 2 MiB
    // pieces, 5 MiB on disk resumes at 4 MiB.
    job->curr = job->curr / kPieceSize * kPieceSize;
    if (::ftruncate(job->fd, job->curr) != 0 || ::lseek(job->fd, job->curr, SEEK_SET) < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(job->fd);
      return Fail(errors::PathErrorFromErrno("seek", path, e));
    }
    // Stored before the first byte is fetched, so an interrupted run can be matched with its
    // remote version next time.
    if (!job->validator.empty()) {
      std::ofstream(ValidatorPath(path), std::ios::binary | std::ios::trunc) << job->validator;
    }
    job->res->SetProcessed(static_cast<std::uint64_t>(job->curr));
  }
  tasks::Go("downloader.singlefile", [job, ranged] {
    Error err;
    if (ranged) {
      err = RunRanged(*job);
      if (errors::Is(err, ErrRemoteChanged) && !job->ctx.Done()) {
        // The remote file changed under us: start over from byte 0 with the
        // new validator, once.
        FileLog().Warnw("remote file changed, restarting", "path", job->path);
        Result<Probe> again = DoProbe(job->ctx, job->url);
        // If the new version has no known size or no ranges, ErrRemoteChanged stays and the
        // clean-up below empties the file.
        if (again && again->size > 0 && again->ranges) {
          job->total = again->size;
          job->validator = again->validator;
          job->res->SetTotal(static_cast<std::uint64_t>(again->size));
          job->curr = 0;
          job->res->SetProcessed(0);
          if (::ftruncate(job->fd, 0) == 0 && ::lseek(job->fd, 0, SEEK_SET) == 0) {
            std::ofstream(ValidatorPath(job->path), std::ios::binary | std::ios::trunc)
                << job->validator;
            err = RunRanged(*job);
          }
        } else if (!again) {
          err = again.error();
        }
      }
      ::close(job->fd);
      // On other failures the validator stays beside the partial file, which lets a later call
      // resume it.
      if (!err) (void)::unlink(ValidatorPath(job->path).c_str());
      if (errors::Is(err, ErrRemoteChanged)) {
        (void)::truncate(job->path.c_str(), 0);
        (void)::unlink(ValidatorPath(job->path).c_str());
      }
    } else {
      err = RunFallback(*job);
    }
    // The error is set before Finish, so a caller woken by Wait already sees it in Err.
    job->res->SetErr(err);
    job->res->Finish();
  });
  return job->res;
}

}  // namespace lumora::composer::downloader
