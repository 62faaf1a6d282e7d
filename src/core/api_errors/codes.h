// The codes of coded errors: the numbers that the user interface receives in
// a reply's "code" and acts on.
//
// Modules name a code by its constant here, never by its number:
//
//   return api_errors::NewWithCode(api_errors::kCodeForbidden, "account changed");
//   EXPECT_EQ(api_errors::GetCode(err), api_errors::kCodeInvalidArguments);
//
// The values are fixed: the user interface, the game SDK and saved engine
// states know them by number, so a value never changes and is never reused.
// Success has no code of its own here; a reply without an error carries 0.
//
// Constants only; include it anywhere.
#pragma once

#include <cstdint>

namespace lumora::core::api_errors {

using Code = std::uint64_t;

// ---- codes that modules give their errors (NewWithCode)

// No error, an error of no known kind, and the code of `Newf`.
inline constexpr Code kCodeUnknown = 1;
// The caller is not logged in or its credential was refused ("account
// requires login", the platform's access_denied).
inline constexpr Code kCodeUnauthorized = 2;
// A local API route called with another HTTP verb than its own.
inline constexpr Code kCodeMethodNotAllowed = 3;
// A local API path that no route has.
inline constexpr Code kCodeUnimplemented = 4;
// The caller's input is refused (`ErrInvalidArguments` and errors that wrap it).
inline constexpr Code kCodeInvalidArguments = 5;
// Refused in the present state: the account changed, games still run, the
// caller is another process.
inline constexpr Code kCodeForbidden = 6;
// An internal failure: a store not ready, a record that cannot be encoded,
// sealed or saved, an answer that cannot be understood.
inline constexpr Code kCodeInternal = 8;
// An internal failure of the game SDK service.
inline constexpr Code kCodeInternalSdk = 9;
// A service cannot be reached or is temporarily unavailable.
inline constexpr Code kCodeNetwork = 10;
// The thing asked for does not exist.
inline constexpr Code kCodeNotFound = 11;
// An account change is blocked while a session holds the account.
inline constexpr Code kCodeAccountBusy = 13;
// A game that is not ready to play.
inline constexpr Code kCodeGameNotReadyToPlay = 100;
// A game whose files are corrupted.
inline constexpr Code kCodeGameFilesCorrupted = 102;
// The cloud save forbade a game's launch.
inline constexpr Code kCodeCloudSaveBlockedLaunch = 103;
// An unfinished cloud-save file task (or a failed check for one) forbade a launch.
inline constexpr Code kCodeCloudSaveTaskPending = 104;
// The emulator engine is not ready.
inline constexpr Code kCodeEmulatorEngineNotReady = 200;

// ---- codes that GetCode gives errors of known kinds (api_errors.h)

// The download errors (download_errors.h).
inline constexpr Code kCodeHTTPStatus = 1001;
inline constexpr Code kCodeRequestFailed = 1002;
inline constexpr Code kCodeCacheFileNotFound = 1003;
inline constexpr Code kCodeDNSResolveFailed = 1004;
inline constexpr Code kCodeDownloadTimeout = 1005;
inline constexpr Code kCodeConnectionReset = 1006;
inline constexpr Code kCodeReadResponseFailed = 1007;
inline constexpr Code kCodeResponseTooLarge = 1008;

// File and disk failures.
inline constexpr Code kCodeFileNotFound = 2000;    // a file or folder does not exist
inline constexpr Code kCodeFileOpenFailed = 2001;  // open, or an operation not listed here
inline constexpr Code kCodeFileReadFailed = 2002;
inline constexpr Code kCodeFileWriteFailed = 2003;
inline constexpr Code kCodeMkdirFailed = 2004;
inline constexpr Code kCodePermissionDenied = 2005;
inline constexpr Code kCodeDiskFull = 2006;
// A downloaded file whose checksum does not match.
inline constexpr Code kCodeChecksumMismatch = 2007;

}  // namespace lumora::core::api_errors

namespace lumora {
namespace api_errors = core::api_errors;
}  // namespace lumora
