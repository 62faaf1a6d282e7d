// The download errors of the install engine's downloader.
//
// Distinct error values that the downloader returns, wrapped or not. They are
// recognised by identity (`errors::Is`), never by text, and `GetCode` maps each
// to its download code (1001 to 1008). They live in core so that the code
// mapping does not depend on the install engine; the engine returns these very
// objects.
//
// Like every sentinel they are dynamically initialised constants: use them at
// run time, not from another constant's initialiser.
#pragma once

#include "core/errors/error.h"

namespace lumora::core::api_errors::download {

inline const errors::Error& ErrHTTPStatus = errors::Sentinel("unexpected HTTP status");
inline const errors::Error& ErrRequestFailed = errors::Sentinel("request failed");
inline const errors::Error& ErrCacheFileNotFound = errors::Sentinel("cache file not found");
inline const errors::Error& ErrDNSResolveFailed = errors::Sentinel("DNS resolve failed");
inline const errors::Error& ErrDownloadTimeout = errors::Sentinel("download timed out");
inline const errors::Error& ErrConnectionReset = errors::Sentinel("connection reset");
inline const errors::Error& ErrReadResponseFailed = errors::Sentinel("failed to read response");
inline const errors::Error& ErrResponseTooLarge = errors::Sentinel("response too large");

}  // namespace lumora::core::api_errors::download
