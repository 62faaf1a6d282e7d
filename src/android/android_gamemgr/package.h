// The long steps of installing a package that arrives as one file (the
// emulator runtime, Android game APKs and patches): download, MD5 check,
// safe unpacking and the hand-over of an unpacked runtime to the emulator
// facade. Each step returns at once with a `ComposerResult` and works in a
// background task; the caller polls the counters and waits for `Done()`.
//
// A step ends early when its context ends: with ErrPaused when that is the
// context's cause, else with the cause, else with the context's error
// (`ComposerContextErr`).
//
// Unpacking keeps every entry beneath the target directory. A zip entry is
// always written as a plain file. A tar.zst entry is refused when its name
// climbs out ("invalid path in tar.zst: <name>"), when an existing symbolic
// link lies among its parent directories ("invalid symlink path in tar.zst:
// <path>"), when a symbolic link is absolute or leads out
// ("invalid symlink target in tar.zst: <text>"), or for a type other than
// file, hard link, symbolic link and directory. Beyond the names' lexical
// checks, link targets and hard-link sources are resolved beneath the root
// one component at a time through the links already unpacked (components
// that do not exist yet are taken lexically), an existing entry is removed
// before a file or link takes its place, and files are opened without
// following links, so a chain of links cannot lead a write outside.
//
// Unpacking is bounded: an archive whose entries declare, or whose writing
// reaches, more than `UnpackLimit` of its size, or that holds more than
// kUnpackEntryLimit entries, is refused (ErrArchiveTooLarge),
// and writing stops when the free space of the target's file system would
// fall below kUnpackFreeSpaceFloor (an error wrapping ENOSPC, so it reads as
// a full disk). Either way the target directory is removed when the unpack
// made it; other failures leave the partial unpack to the caller. Entry
// names are read as UTF-8 (a name that cannot be read is an error); a zip
// name without the UTF-8 flag whose bytes are not UTF-8 is read as code page
// 437, the zip format's own character set, so that every file name written
// is UTF-8.
//
// Threads: the counters are atomic and may be read from any thread; Err()
// is meaningful once Done() has fired.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/tasks/state.h"

namespace lumora::android::emulator {
class EmulatorEngine;
}

namespace lumora::android::android_gamemgr {

// The bound of an unpack: kUnpackRatioLimit times the archive's size, at
// least kUnpackMinLimit and at most kUnpackTotalCap.
inline constexpr std::uint64_t kUnpackRatioLimit = 100;
inline constexpr std::uint64_t kUnpackMinLimit = 64ull << 20;
inline constexpr std::uint64_t kUnpackTotalCap = 64ull << 30;
// The entries an unpack takes, at most: far above what real packages hold
// (APKs and the emulator runtime hold thousands), and below the count whose
// bookkeeping would take the process's memory (each zip entry costs about a
// kilobyte and a half while the unpack lasts). A zip is judged by the count
// its central directory declares, before anything is read or written, and
// again by the entries it lists; a tar by its headers as they come.
inline constexpr std::uint64_t kUnpackEntryLimit = 100000;
// The free space an unpack leaves on the target's file system, at least.
inline constexpr std::uint64_t kUnpackFreeSpaceFloor = 256ull << 20;
std::uint64_t UnpackLimit(std::uint64_t archive_size);

inline const Error& ErrArchiveTooLarge = errors::Sentinel("archive unpacks to more than its bound");

// The cause with which a caller pauses a step.
inline const Error& ErrPaused = errors::Sentinel("paused");

class ComposerResult {
 public:
  virtual ~ComposerResult() = default;
  // Fires once, when the step has ended for any reason.
  virtual core::tasks::Signal Done() const = 0;
  // The step's error (null: success); meaningful once Done() has fired.
  virtual Error Err() const = 0;
  virtual std::uint64_t Processed() const = 0;
  virtual std::uint64_t Total() const = 0;
};
using ComposerResultPtr = std::shared_ptr<ComposerResult>;

// The handle the steps here make: counters set by the step's task, the
// error written once before Done() fires.
class StepResult final : public ComposerResult {
 public:
  core::tasks::Signal Done() const override { return done_.Done(); }
  Error Err() const override;
  std::uint64_t Processed() const override { return processed_.load(); }
  std::uint64_t Total() const override { return total_.load(); }

  void SetTotal(std::uint64_t n) { total_.store(n); }
  void SetProcessed(std::uint64_t n) { processed_.store(n); }
  void AddProcessed(std::uint64_t n) { processed_.fetch_add(n); }
  // Stores the error and fires Done(); only the first call counts.
  void Finish(Error err);

 private:
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> processed_{0};
  mutable std::mutex mu_;
  Error err_;              // guarded by mu_
  bool finished_ = false;  // guarded by mu_
  core::tasks::State done_;
};

// Null while `ctx` is live; else ErrPaused, the cause, or the context's error.
Error ComposerContextErr(const Context& ctx);

// Removes every subdirectory of `dir` and every file not named `keep`;
// failures are ignored (a missing directory is fine).
void DeleteOtherFilesInDir(const std::string& dir, const std::string& keep);

// Calls `progress(processed, total)` every 100 ms until the step ends, once
// more after, and returns the step's error.
Error WaitProgress(const ComposerResult& step,
                   const std::function<void(std::uint64_t, std::uint64_t)>& progress);

// A resumable download of `url` to `path` (the install engine's downloader);
// an error and no handle when it cannot start.
Result<ComposerResultPtr> DownloadFile(const Context& ctx, const std::string& url,
                                       const std::string& path);

// The MD5 check of `path` against `md5_hex` (any case). An empty or blank
// digest passes at once without opening the file; a different one is
// api_errors::ErrChecksumMismatch. Counters: bytes.
ComposerResultPtr VerifyFile(const Context& ctx, const std::string& path,
                             const std::string& md5_hex);
// Test-only: every VerifyFile's task calls `hook` (null: none) with the
// step's context and path before it looks at the file, and then checks as
// usual; a hook that waits for the context to end holds the check until then.
void SetVerifyFileHookForTesting(std::function<void(const Context&, const std::string&)> hook);

// Unpacks the archive into `to_dir` (created with its parents): tar.zst when
// the name ends ".tar.zst" or ".tzst", zip when it ends ".zip", else by the
// first four bytes (the zstd magic 28 B5 2F FD: tar.zst; anything else zip).
// Counters: compressed bytes read (tar.zst), bytes written (zip).
ComposerResultPtr UncompressFile(const Context& ctx, const std::string& archive,
                                 const std::string& to_dir);

// "tar.zst" or "zip", as UncompressFile chooses.
std::string DetectArchiveFormat(const std::string& archive);

// Hands the unpacked runtime in `dir` to the facade: Install (not an update),
// Verify (an update with `verify`) or Update. Counters: a scale of 100000
// that moves on its own to at most 98000 (250 per 200 ms for an update, 1000
// for an install) until the facade answers.
ComposerResultPtr RunInstallEngine(const Context& ctx, const std::string& dir, bool is_update,
                                   bool verify);
ComposerResultPtr RunInstallEngine(const Context& ctx, const std::string& dir, bool is_update,
                                   bool verify, android::emulator::EmulatorEngine& facade);

}  // namespace lumora::android::android_gamemgr
