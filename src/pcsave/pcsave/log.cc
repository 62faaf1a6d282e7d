/*
 * Turns errors into warnings that can be sorted by class without quoting their text, carries a
 * run's logger through its context, and reduces a manifest to a short fingerprint. `LogFailure`
 * gathers its fields from three sources: a table of fixed texts searched for in the message, an
 * ordered classification by cancellation, errno and sentinel, and the typed errors found in the
 * chain. The state kept between calls is constant tables, the context key and one package logger
 * made on first use.
 */
#include "pcsave/pcsave/log.h"

#include "pcsave/pcsave/recovery.h"
#include "pcsave/pcsave/transfer.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

#include "core/digest/digest.h"
#include "core/textx/textx.h"
#include "pcsave/pcsave/paths.h"
#include "server_api/server_api/server_error.h"
#include "settings/settings/account_session.h"

namespace lumora::pcsave {
namespace {

// Binding and lookup must use this same key; `LoggerFrom` falls back to the package logger when
// nothing is bound under it.
const context::Key<logging::Logger> kLogContextKey("pcsave.log");

// An entry is written to the log as it stands, so it must be fixed text without user data. The
// order counts: when a message holds several entries, the earliest in this table wins, wherever it
// stands in the message. "missing field x" gives "missing field", and the x stays out of the log.
constexpr std::array<std::string_view, 35> kFragments = {
    "task ID mismatch",
    "snapshot hash or size mismatch",
    "snapshot size or type mismatch",
    "snapshot changed during apply",
    "save file changed during scan",
    "save file exceeds uint32 size",
    "save file is not regular",
    "delete target is not a regular file",
    "duplicate save path",
    "invalid SHA-256",
    "invalid save filename pattern",
    "invalid task UUID",
    "duplicate task operation",
    "task file conflicts with an operation parent directory",
    "delete references target metadata",
    "write missing from target metadata",
    "inconsistent snapshot size",
    "save directory contains files outside the task",
    "task directory no longer matches the installation",
    "task directory must be a clean absolute path",
    "missing field",
    "store parent is not a directory",
    "installation path is not a directory",
    "save path is not a directory",
    "save directory contains a link or non-directory parent",
    "save path contains a link",
    "save path parent is not a directory",
    "save tree contains a link",
    "invalid relative save path",
    "invalid save path encoding or length",
    "invalid save path component",
    "invalid save path character",
    "reserved Windows save path",
    "object upload attempts exhausted",
    "object download attempts exhausted",
};

// Needs a non-null error, which `LogFailure` ensures by returning early. The name is that of the
// error's own record; unlike `errors::Is`, this does not search the chain.
std::string TypeName(const Error& err) {
  const errors::ErrorInfo& info = *err.info();
  const char* mangled = typeid(info).name();
  int status = 0;
  // The demangler returns a buffer from malloc, so it must be released with free and not with
  // delete.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  // When demangling fails the raw name is used, so the field is still filled.
  return status == 0 && name != nullptr ? std::string(name.get()) : std::string(mangled);
}

}  // namespace

namespace internal {

// The result points into the table and not into `text`, so it stays valid after the error is gone.
// The search is case-sensitive.
std::string_view DetailFragment(std::string_view text) {
  for (std::string_view f : kFragments) {
    if (text.find(f) != std::string_view::npos) return f;
  }
  return {};
}

// The first match decides, so the order is part of the result: an invalid-path error that also
// carries ENOENT is reported as "not_found". Any errno other than the three tested here falls
// through to the sentinels.
std::string_view ErrorKind(const Error& err) {
  if (errors::Is(err, context::ErrCanceled)) return "canceled";
  if (errors::Is(err, context::ErrDeadlineExceeded)) return "timeout";
  const int number = errors::ErrnoOf(err);
  if (number == EACCES || number == EPERM) return "permission_denied";
  if (number == ENOENT) return "not_found";
  // A sentinel without a row is reported as "unexpected", as `ErrStaleChoice` and `ErrPendingMove`
  // are.
  const std::pair<const Error*, std::string_view> rows[] = {
      {&ErrInvalidRecord, "invalid_record"},
      {&ErrInvalidPath, "invalid_path"},
      {&ErrInvalidMetadata, "invalid_metadata"},
      {&ErrUnsupportedRoot, "unsupported_root"},
      {&ErrRevisionMismatch, "revision_mismatch"},
      {&ErrCommitUnconfirmed, "commit_unconfirmed"},
      {&ErrNotEnabled, "not_enabled"},
      {&ErrSaveCountLimit, "save_count_limit"},
      {&ErrStorageSizeLimit, "storage_size_limit"},
      {&ErrSaveSizeLimit, "save_size_limit"},
      {&settings::ErrAccountChanged, "account_changed"},
      {&ErrQuiesced, "quiesced"},
      {&ErrFilesInUse, "files_in_use"},
      {&ErrPendingFileTask, "pending_file_task"},
  };
  for (const auto& [sentinel, kind] : rows) {
    if (errors::Is(err, *sentinel)) return kind;
  }
  return "unexpected";
}

}  // namespace internal

const logging::Logger& PackageLogger() {
  // The static is initialised once even with several threads calling. The logger is not deleted,
  // so code that runs during process exit can still use it.
  static const logging::Logger* const log = new logging::Logger(logging::Named("pcsave"));
  return *log;
}

Context WithLogger(const Context& ctx, logging::Logger log) {
  return context::WithValue(ctx, kLogContextKey, std::move(log));
}

logging::Logger LoggerFrom(const Context& ctx) {
  if (const logging::Logger* log = ctx.Value(kLogContextKey)) return *log;
  return PackageLogger();
}

// `fields` is taken by value and filled up here. A field set below replaces a caller's field of
// the same name.
void LogFailure(const logging::Logger& log, std::string_view message, const Error& err,
                logging::Fields fields, logging::SourceLocation where) {
  if (!err) return;
  // Only fixed texts of this file reach the record, never the error's own.
  if (std::string_view detail = internal::DetailFragment(err.message()); !detail.empty()) {
    fields.insert_or_assign("detail", logging::MakeValue(detail));
  }
  fields.insert_or_assign("error_kind", logging::MakeValue(internal::ErrorKind(err)));
  fields.insert_or_assign("error_type", logging::MakeValue(TypeName(err)));
  if (const server_api::ServerError* api = server_api::AsServerError(err)) {
    fields.insert_or_assign("http_status", logging::MakeValue(api->status_code()));
    fields.insert_or_assign("business_code", logging::MakeValue(api->business_code()));
    fields.insert_or_assign("api_error_type",
                            logging::MakeValue(server_api::KindName(api->type())));
  }
  // An errno of 0 means that the error carries none; the field is then left out, not written as 0.
  if (const int number = errors::ErrnoOf(err); number != 0) {
    fields.insert_or_assign("os_error_code", logging::MakeValue(number));
  }
  // Runs after the server API block, so if a chain holds both kinds of error, "http_status" is the
  // transfer's.
  if (const TransferError* te = errors::As<TransferError>(err)) {
    fields.insert_or_assign("http_status", logging::MakeValue(te->status()));
    fields.insert_or_assign("retryable", logging::MakeValue(te->retry()));
    fields.insert_or_assign("expired", logging::MakeValue(te->expired()));
  }
  if (const TransferFailure* tf = errors::As<TransferFailure>(err)) {
    fields.insert_or_assign("transfer_kind", logging::MakeValue(tf->kind().str()));
  }
  if (const RecoveryError* re = errors::As<RecoveryError>(err)) {
    fields.insert_or_assign("recovery_stage", logging::MakeValue(re->stage().str()));
  }
  log.Emit(logging::Level::kWarn, std::string(message), std::move(fields), where);
}

// Only path and hash count: records that differ in size or times alone give the same digest.
std::string ManifestDigest(const Manifest& manifest) {
  if (manifest.empty()) return "empty";
  std::vector<std::string> lines;
  lines.reserve(manifest.size());
  for (const FileRecord& r : manifest) {
    std::string line = LowerPath(r.Path);
    // The NUL marks where the path ends and the hash begins, so the two cannot run together.
    line.push_back('\0');
    line += r.Hash;
    lines.push_back(std::move(line));
  }
  // Sorting follows the lower-casing, so neither the record order nor the letter case can change
  // the order of the lines.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += lines[i];
  }
  // Twelve hex digits are 48 bits: enough to compare manifests between log lines, but no proof
  // that two are equal.
  return core::digest::Sha256Hex(joined).substr(0, 12);
}

}  // namespace lumora::pcsave
