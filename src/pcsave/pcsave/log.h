// The subsystem's loggers and its two logging helpers.
//
// The package logger is "pcsave", at the global level when it is first used
// (process start). A run binds its own logger (fields "sync_id", "app_id",
// "phase") into its context with `WithLogger`; every layer that logs during
// a run takes it back with `LoggerFrom`, which falls back to the package
// logger.
//
// `LogFailure` writes a warning that classifies an error without writing
// the error's own text (which may hold paths and names of the user's
// files): after the caller's fields, "detail" (the first known fragment found
// in the text, when one is), "error_kind" (the first matching class, else
// "unexpected"), "error_type" (the record's type name), for a server API
// error "http_status", "business_code" and "api_error_type", and for a
// system error "os_error_code". The error is not attached to the record.
//
// `ManifestDigest` is a short fingerprint of a manifest for the logs: "empty",
// or 12 hex digits of the SHA-256 over the sorted (lower-cased path, NUL,
// hash) texts joined by line feeds; independent of record order and path case.
//
// Any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/logging/logging.h"
#include "pcsave/pcsave/model.h"

namespace lumora::pcsave {

const logging::Logger& PackageLogger();

Context WithLogger(const Context& ctx, logging::Logger log);
// The run's logger bound into `ctx`, else the package logger.
logging::Logger LoggerFrom(const Context& ctx);

void LogFailure(const logging::Logger& log, std::string_view message, const Error& err,
                logging::Fields fields = {},
                logging::SourceLocation where = logging::SourceLocation::Current());

std::string ManifestDigest(const Manifest& manifest);

namespace internal {
// The "detail" fragment of an error text, or empty.
std::string_view DetailFragment(std::string_view text);
// The "error_kind" of an error.
std::string_view ErrorKind(const Error& err);
}  // namespace internal

}  // namespace lumora::pcsave
