/*
 * Runs the long install steps as background tasks. Each step function makes a shared handle,
 * starts a task that holds a reference to it and returns the handle at once. The task publishes
 * counters as it works, stores the outcome and only then fires the handle's Done(), so a caller
 * polls or uses WaitProgress and reads Err() last. The MD5 check and the engine hand-over turn an
 * ended context into their error through ComposerContextErr, while a download reports the
 * downloader's own error.
 */
#include "android/android_gamemgr/package.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "android/android_gamemgr/internal/log.h"
#include "android/emulator/engine.h"
#include "composer/downloader/downloader.h"
#include "core/api_errors/shared_errors.h"
#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"

namespace lumora::android::android_gamemgr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using internal::Log;

constexpr std::size_t kHashBuffer = 128 * 1024;
constexpr std::uint64_t kEngineScale = 100000;
constexpr std::uint64_t kEngineSimulatedMax = 98000;

// The downloader's result as a step handle: Done() fires once the watcher
// has seen the download end and logged it.
class DownloadStep final : public ComposerResult {
 public:
  explicit DownloadStep(std::shared_ptr<composer::downloader::DownloadResult> r)
      : r_(std::move(r)) {}
  core::tasks::Signal Done() const override { return done_.Done(); }
  Error Err() const override { return r_->Err(); }
  std::uint64_t Processed() const override { return r_->Processed(); }
  std::uint64_t Total() const override { return r_->Total(); }
  void Close() { done_.Close(); }
  const std::shared_ptr<composer::downloader::DownloadResult>& Inner() const { return r_; }

 private:
  std::shared_ptr<composer::downloader::DownloadResult> r_;
  core::tasks::State done_;
};

std::string HexLower(const unsigned char* p, unsigned n) {
  return core::textx::HexLower(std::string_view(reinterpret_cast<const char*>(p), n));
}

struct VerifyHook {
  std::mutex mu;
  std::function<void(const Context&, const std::string&)> fn;  // guarded by mu
};
// Allocated once and never deleted, so a verify task still running while the process exits does
// not lock a destroyed mutex.
VerifyHook& TheVerifyHook() {
  static VerifyHook* h = new VerifyHook();
  return *h;
}
void RunVerifyHook(const Context& ctx, const std::string& path) {
  // Copied under the lock and called outside it: a hook may block until its context ends, and
  // holding the mutex that long would stall the setter and every other check.
  std::function<void(const Context&, const std::string&)> fn;
  {
    std::lock_guard lock(TheVerifyHook().mu);
    fn = TheVerifyHook().fn;
  }
  if (fn) fn(ctx, path);
}

}  // namespace

void SetVerifyFileHookForTesting(std::function<void(const Context&, const std::string&)> hook) {
  std::lock_guard lock(TheVerifyHook().mu);
  TheVerifyHook().fn = std::move(hook);
}

Error StepResult::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void StepResult::Finish(Error err) {
  {
    std::lock_guard lock(mu_);
    // The first outcome stands; a later call neither replaces the error nor closes the state
    // again.
    if (finished_) return;
    finished_ = true;
    err_ = std::move(err);
  }
  // Fired after the error is stored and the lock released, so a waiter that wakes and calls Err()
  // finds the final value and does not contend for `mu_`.
  done_.Close();
}

Error ComposerContextErr(const Context& ctx) {
  if (!ctx.Done()) return nullptr;
  Error cause = ctx.Cause();
  // A wrapped pause is reduced to the bare sentinel, so callers may compare with ==: a cause of
  // Wrap(ErrPaused, "user") comes back as ErrPaused itself.
  if (errors::Is(cause, ErrPaused)) return ErrPaused;
  if (cause) return cause;
  return ctx.Err();
}

void DeleteOtherFilesInDir(const std::string& dir, const std::string& keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      Log().Infow(fmt::format("read dir {} failed", dir), "dir", dir, "error", ec.message());
    }
    return;
  }
  for (const fs::directory_entry& e : it) {
    std::error_code ignored;
    // is_directory follows links, so the second test sends a link to a directory to the branch
    // below, where only the link goes and `keep` can spare it. A real directory goes with its
    // contents even when it is named `keep`.
    if (e.is_directory(ignored) && !e.is_symlink(ignored)) {
      fs::remove_all(e.path(), ignored);
    } else if (e.path().filename() != keep) {
      fs::remove(e.path(), ignored);
    }
  }
}

Error WaitProgress(const ComposerResult& step,
                   const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  const core::tasks::Signal done = step.Done();
  while (!done.WaitFor(100ms)) {
    if (progress) progress(step.Processed(), step.Total());
  }
  // Reports the final counters, which may have moved since the last poll; a step that had already
  // ended gets just this one call.
  if (progress) progress(step.Processed(), step.Total());
  return step.Err();
}

Result<ComposerResultPtr> DownloadFile(const Context& ctx, const std::string& url,
                                       const std::string& path) {
  const auto began = Clock::now();
  Log().Debugw("download file", "url", url, "filePath", path);
  // A download that cannot start returns here, before any task or handle exists.
  ASSIGN_OR_RETURN(std::shared_ptr<composer::downloader::DownloadResult> r,
                   composer::downloader::DownloadFileWithOptions(ctx, url, path, 0ns));
  auto step = std::make_shared<DownloadStep>(std::move(r));
  tasks::Go("download-watch", [step, ctx, began] {
    step->Inner()->Wait();
    const Error err = step->Err();
    const auto cost = Clock::now() - began;
    // Only an error that matches the context's own error or cause counts as a cancel; a real
    // failure that happens to coincide with an ended context is still logged as a warning.
    if (err && ctx.Done() && (errors::Is(err, ctx.Err()) || errors::Is(err, ctx.Cause()))) {
      Log().WithError(err).Infow("download file canceled", "cost", cost);
    } else if (err) {
      Log().WithError(err).Warnw("download file failed", "cost", cost);
    } else {
      Log().Infow("download file done", "cost", cost);
    }
    step->Close();
  });
  return ComposerResultPtr(step);
}

ComposerResultPtr VerifyFile(const Context& ctx, const std::string& path,
                             const std::string& md5_hex) {
  const logging::Logger log = Log().Named("VerifyFile");
  log.Debugw("start verify file", "filePath", path, "md5", md5_hex);
  auto step = std::make_shared<StepResult>();
  tasks::Go("verify-file", [step, ctx, path, md5_hex, log] {
    RunVerifyHook(ctx, path);
    const auto began = Clock::now();
    // The computed digest is lower-case hex, so the expected one is brought to the same form: "
    // AB12\n" becomes "ab12".
    const std::string want = core::textx::AsciiLower(core::textx::TrimSpace(md5_hex));
    auto finish = [&](Error err) {
      if (err) {
        log.WithError(err).Warnw("verify file failed", "cost", Clock::now() - began);
      } else {
        log.Infow("verify file done", "cost", Clock::now() - began);
      }
      step->Finish(std::move(err));
    };
    if (want.empty()) return finish(nullptr);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return finish(errors::PathErrorFromErrno("open", path, errno));
    core::scopex::ScopeExit closer{[fd] { ::close(fd); }};
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return finish(errors::PathErrorFromErrno("stat", path, ec.value()));
    // Set before the first read, so a poller sees the full size while Processed() climbs.
    step->SetTotal(size);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) {
      return finish(errors::New("md5 digest unavailable"));
    }
    std::vector<char> buf(kHashBuffer);
    std::uint64_t done = 0;
    for (;;) {
      // Checked before each read, so a pause takes effect within one buffer of 128 KiB. An
      // interrupted read comes back through here too.
      if (ctx.Done()) return finish(ComposerContextErr(ctx));
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return finish(errors::PathErrorFromErrno("read", path, errno));
      }
      if (n == 0) break;
      EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
      done += static_cast<std::uint64_t>(n);
      step->SetProcessed(done);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    const std::string got = HexLower(digest, len);
    if (got != want) {
      log.Errorw("checksum mismatch", "file_path", path, "got_md5", got, "exp_md5", want);
      return finish(core::api_errors::ErrChecksumMismatch);
    }
    // The size was taken before reading; this makes the counters agree on success even if the file
    // changed length meanwhile.
    step->SetProcessed(step->Total());
    finish(nullptr);
  });
  return step;
}

std::string DetectArchiveFormat(const std::string& archive) {
  const std::string lower = core::textx::AsciiLower(archive);
  auto ends = [&](std::string_view s) {
    // The length test comes first: for a name shorter than the suffix the subtraction would wrap
    // round and compare would throw.
    return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".tar.zst") || ends(".tzst")) return "tar.zst";
  if (ends(".zip")) return "zip";
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  // No error is reported from here; the unpack that follows opens the archive itself.
  if (fd < 0) return "zip";
  unsigned char magic[4] = {};
  const ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  if (n == 4 && magic[0] == 0x28 && magic[1] == 0xB5 && magic[2] == 0x2F && magic[3] == 0xFD) {
    return "tar.zst";
  }
  return "zip";
}

ComposerResultPtr RunInstallEngine(const Context& ctx, const std::string& dir, bool is_update,
                                   bool verify) {
  return RunInstallEngine(ctx, dir, is_update, verify, android::emulator::Engine());
}

ComposerResultPtr RunInstallEngine(const Context& ctx, const std::string& dir, bool is_update,
                                   bool verify, android::emulator::EmulatorEngine& facade) {
  Log().Debugw("run install engine", "dir", dir, "isUpdate", is_update);
  auto step = std::make_shared<StepResult>();
  struct Slot {
    std::mutex mu;
    std::condition_variable_any cv;
    // Empty means no answer yet; a held null Error means the engine succeeded.
    std::optional<Error> err;
  };
  // Shared by both tasks, because the waiting task may leave on an ended context while the engine
  // call still runs and has yet to store its answer.
  auto slot = std::make_shared<Slot>();
  // Kept as a bare pointer: the facade must outlive the engine call, which can go on after Done()
  // has fired for an ended context.
  android::emulator::EmulatorEngine* engine = &facade;
  tasks::Go("run-install-engine", [step, slot, ctx, dir, is_update, verify, engine] {
    const auto began = Clock::now();
    step->SetTotal(kEngineScale);
    // The engine call blocks, so it gets a task of its own and the outer one stays free to move
    // the counter and watch the context.
    tasks::Go("install-engine-call", [slot, ctx, dir, is_update, verify, engine] {
      Error err;
      if (!is_update) {
        err = engine->Install(ctx);
      } else if (verify) {
        err = engine->Verify(ctx, dir);
      } else {
        err = engine->Update(ctx, dir);
      }
      std::lock_guard lock(slot->mu);
      slot->err = std::move(err);
      slot->cv.notify_all();
    });
    // At one step per 200 ms the simulated part lasts about 78 s for an update (98000 / 250 = 392
    // steps) and about 20 s for an install (98 steps).
    const std::uint64_t step_size = is_update ? 250 : 1000;
    Error result;
    {
      std::unique_lock lock(slot->mu);
      for (;;) {
        // True once an answer is there, false on a timeout or a stop. An answer that has arrived
        // therefore wins over a context that ended at the same moment.
        const bool got =
            slot->cv.wait_for(lock, ctx.StopToken(), 200ms, [&] { return slot->err.has_value(); });
        if (got) {
          result = *slot->err;
          // Only success fills the scale; after a failure or a pause the counter stays where the
          // simulation left it.
          if (!result) step->SetProcessed(kEngineScale);
          break;
        }
        if (ctx.Done()) {
          result = ComposerContextErr(ctx);
          break;
        }
        const std::uint64_t p = step->Processed();
        if (p < kEngineSimulatedMax) {
          step->SetProcessed(std::min(kEngineSimulatedMax, p + step_size));
        }
      }
    }
    Log().Debugw("run install engine done", "cost", Clock::now() - began);
    step->Finish(std::move(result));
  });
  return step;
}

}  // namespace lumora::android::android_gamemgr
