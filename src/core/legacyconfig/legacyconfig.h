// One-time migration of the previous desktop client's configuration file.
//
// The old client kept the user interface's configuration in one file holding a
// JSON object, written in one of three forms: plain JSON, the old encrypted
// form (AES-256-CBC with key and vector derived from a passphrase by OpenSSL's
// MD5 EVP_BytesToKey) and the prefixed form (16 vector bytes, ":", then
// AES-256-CBC ciphertext under a PBKDF2-HMAC-SHA-512 key). `Decode` reads all
// three; when the form a file seems to be in does not give a JSON object, the
// other forms are tried before the file is called corrupt, so a plain file
// whose byte 16 happens to be ':' (an object indented by a tab or two spaces)
// still migrates. The passphrase is a build setting; it is used only here,
// only to read old files, and never logged.
//
// The migration snapshot. The first successful `Snapshot` of a path reads the
// file, keeps only the keys that the new user interface takes over (the
// projection, with the nested "render" object cut to its kept keys), and
// stores {"version":1,"status":"snapshot"|"absent","values":...} in the
// top-level bucket "legacy_config_migration" under `RecordKey(path)`, the
// SHA-256 of the lexically cleaned path, so "/a/b/../c.json" and "/a//c.json"
// share one record. Later snapshots answer the stored values without reading
// the file again. `Complete` marks the migration finished once the user
// interface's record groups "client-runtime" and "client-preferences" are
// managed by the back end's key-value store (their meta records in bucket
// "web", group "default"); after that every `Snapshot` fails with
// ErrMigrationComplete until `Reset` deletes the record.
//
// Values are raw JSON texts (compact), never interpreted here except for
// "render". An absent old file gives no values (nullopt), which is distinct
// from an empty table.
//
// Every database operation runs in one write transaction, so a failing
// operation stores nothing, and operations on the same file never interleave.
// The package keeps no state in memory; every function may be called from any
// thread. A null or unopened database handle fails with
// ErrDatabaseUnavailable. Nothing here logs except `LogFailure`, whose record
// never carries a path, a file's contents or a value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/boltdb/boltdb.h"
#include "core/errors/error.h"

namespace lumora::core::legacyconfig {

inline const Error& ErrCorrupt = errors::Sentinel("legacy configuration is corrupt");
inline const Error& ErrInvalidPath = errors::Sentinel("legacy configuration path must be absolute");
inline const Error& ErrSnapshotCorrupt = errors::Sentinel("legacy migration snapshot is corrupt");
inline const Error& ErrMigrationComplete = errors::Sentinel("legacy migration already completed");
inline const Error& ErrDatabaseUnavailable =
    errors::Sentinel("legacy migration database is unavailable");

// The bucket of the snapshot records.
inline constexpr std::string_view kBucket = "legacy_config_migration";

// Top-level key -> raw JSON value text.
using Values = std::map<std::string, std::string, std::less<>>;

// Reads the whole file at `path`. A file that does not exist gives nullopt and
// no error; another read failure is an errors::PathError ("open <path>: ...",
// "read <path>: ..."; EINVAL for a path holding a NUL byte); otherwise
// `Decode`.
Result<std::optional<Values>> Read(const std::string& path);

// The members of the JSON object that `bytes` hold in any of the three forms;
// ErrCorrupt when no form gives a JSON object.
Result<Values> Decode(std::string_view bytes);

// The kept keys of old values; ErrCorrupt when "render" is not an object or
// its "settings" is present and not an object.
Result<Values> Project(const Values& old);

// `path` with doubled "/" and "." elements removed and ".." resolved
// lexically ("/.." is "/"), without a trailing "/".
std::string CleanPath(std::string_view path);
// The record key of an absolute path: 64 lower-case hex digits of the SHA-256
// of the cleaned path. ErrInvalidPath for a path not beginning with "/".
Result<std::string> RecordKey(std::string_view path);

// The snapshot step inside a write transaction that the caller runs (and rolls
// back on error): the stored values of `path`, or, without a record, the
// projected values of the file, stored first. nullopt for an absent file.
// ErrInvalidPath, ErrSnapshotCorrupt, ErrMigrationComplete, the read error of
// the file, ErrCorrupt, or a database error.
Result<std::optional<Values>> SnapshotTx(boltdb::Tx& tx, const std::string& path);

// `SnapshotTx` in a write transaction of its own.
Result<std::optional<Values>> Snapshot(boltdb::Db* db, const std::string& path);

// Whether the migration of `path` is complete; marks it complete when both
// record groups of the user interface are managed. ErrDatabaseUnavailable,
// ErrInvalidPath, ErrSnapshotCorrupt or a database error.
Result<bool> Complete(boltdb::Db* db, const std::string& path);

// Deletes the record of `path`, whatever its status; no record is no error.
// ErrDatabaseUnavailable, ErrInvalidPath or a database error.
Error Reset(boltdb::Db* db, const std::string& path);

// The reason `LogFailure` gives for an error: a fixed text that never holds a
// path or a value (see log_failure.cc for the order of the checks).
std::string SafeReason(const Error& err);

// Logs a failed operation at ERROR on logger "legacyconfig": message
// "migration failed", fields "operation" (`operation` when it is "read",
// "reset", "complete", "decode-request" or "encode-response", else
// "unsupported") and "reason" (`SafeReason`). Nothing for a null error.
void LogFailure(std::string_view operation, const Error& err);

}  // namespace lumora::core::legacyconfig
