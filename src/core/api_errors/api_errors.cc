/*
 * Makes coded and stack-carrying errors and turns any error into one numeric code. The makers only
 * build records; the work is in GetCode, which searches the whole chain for one kind of error
 * before it tries the next, so the kind decides the code and not the depth or the place in a join.
 * The shared sentinels are coded errors themselves, so the first of these searches finds their
 * code.
 */
#include "core/api_errors/api_errors.h"

#include <array>
#include <cerrno>
#include <initializer_list>
#include <memory>
#include <utility>

#include "core/api_errors/download_errors.h"
#include "core/api_errors/shared_errors.h"
#include "core/stacktrace/stacktrace.h"

namespace lumora::core::api_errors {

const errors::Error& ErrInvalidArguments =
    errors::Sentinel(NewWithCode(kCodeInvalidArguments, "invalid arguments"));
const errors::Error& ErrGameFilesCorrupted = errors::Sentinel(
    NewWithCode(kCodeGameFilesCorrupted, "game files corrupted, please check your game files"));
const errors::Error& ErrChecksumMismatch =
    errors::Sentinel(NewWithCode(kCodeChecksumMismatch, "checksum mismatch, please retry again"));
const errors::Error& ErrEmulatorEngineNotReady =
    errors::Sentinel(NewWithCode(kCodeEmulatorEngineNotReady, "emulator engine is not ready"));
const errors::Error& ErrGameNotReadyToPlay =
    errors::Sentinel(NewWithCode(kCodeGameNotReadyToPlay, "game is not ready to play"));

errors::Error NewWithCode(Code code, std::string message) {
  return errors::Error(std::make_shared<CodedError>(code, std::move(message)));
}

errors::Error WithStack(errors::Error err, stacktrace::StackTrace stack) {
  // The record reads its error's message and promises a cause that is not null, so null has to
  // leave here.
  if (!err) return err;
  return errors::Error(std::make_shared<WithStackTrace>(std::move(err), std::move(stack)));
}

namespace internal {

// Must stay out of line: if inlined, its return address would be that of the function around it,
// and the stack would begin one call too far out.
[[gnu::noinline]] errors::Error NewWithCallerStack(std::string message) {
  // Newf is inlined, so the function this returns into is Newf's caller.
  stacktrace::StackTrace stack = stacktrace::StackTrace::CaptureFrom(__builtin_return_address(0));
  return WithStack(NewWithCode(kCodeUnknown, std::move(message)), std::move(stack));
}

}  // namespace internal

namespace {

struct DownloadCode {
  const errors::Error* sentinel;
  Code code;
};

// The order in which the download errors are tried. Built on first use: the
// sentinels are references bound at start-up.
const std::array<DownloadCode, 8>& DownloadCodes() {
  static const std::array<DownloadCode, 8> codes{{
      {&download::ErrCacheFileNotFound, kCodeCacheFileNotFound},
      {&download::ErrDownloadTimeout, kCodeDownloadTimeout},
      {&download::ErrDNSResolveFailed, kCodeDNSResolveFailed},
      {&download::ErrRequestFailed, kCodeRequestFailed},
      {&download::ErrHTTPStatus, kCodeHTTPStatus},
      {&download::ErrConnectionReset, kCodeConnectionReset},
      {&download::ErrReadResponseFailed, kCodeReadResponseFailed},
      {&download::ErrResponseTooLarge, kCodeResponseTooLarge},
  }};
  return codes;
}

// True when a system error with one of `numbers` is anywhere in the chain.
bool HasErrno(const errors::Error& err, std::initializer_list<int> numbers) {
  return errors::Walk(err, [&](const errors::Error& e) {
    const auto* se = dynamic_cast<const errors::SysError*>(e.info());
    if (se == nullptr) return false;
    for (int n : numbers) {
      if (se->number() == n) return true;
    }
    return false;
  });
}

}  // namespace

Code GetCode(const errors::Error& err) {
  if (!err) return kCodeUnknown;
  // The pointer is tested, not the code, so an error made with code 0 gives 0.
  if (const auto* coded = errors::As<CodedError>(err)) return coded->code();
  // The table leads, not the chain: a join of request failed and download timed out gives 1005,
  // whichever member comes first.
  for (const DownloadCode& d : DownloadCodes()) {
    if (errors::Is(err, *d.sentinel)) return d.code;
  }
  // Searched for alone, so that a full disk wins over an EACCES elsewhere in the same chain.
  if (HasErrno(err, {ENOSPC})) return kCodeDiskFull;
  if (HasErrno(err, {EROFS, EACCES, EIO})) return kCodePermissionDenied;
  if (const auto* pe = errors::As<errors::PathError>(err)) {
    const int cause = errors::ErrnoOf(pe->cause());
    if (cause == ENOENT) return kCodeFileNotFound;
    // EPERM is not searched for above, so it gives 2005 only as the cause of a path error; without
    // a path it ends at 1.
    if (cause == EACCES || cause == EPERM) return kCodePermissionDenied;
    if (pe->op() == "read") return kCodeFileReadFailed;
    if (pe->op() == "write") return kCodeFileWriteFailed;
    if (pe->op() == "mkdir") return kCodeMkdirFailed;
    return kCodeFileOpenFailed;
  }
  return kCodeUnknown;
}

}  // namespace lumora::core::api_errors
