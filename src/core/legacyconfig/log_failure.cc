// The safe reason of a failed migration operation, and its log record.
//
// The reason is chosen by a fixed order of checks, so that it never carries
// text from outside (a path, a value of the old file):
//   1. a file-path error in the chain: "file access failed: " and the reason of
//      its inner error (the path and the operation are left out);
//   2. the text of the first known error in the chain, tried in this order:
//      the sentinels of this module, permission denied, file does not exist,
//      and the database's own sentinels;
//   3. a system error number in the chain: that number's system text;
//   4. "unclassified failure (<the error record's type>)".
#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/legacyconfig/legacyconfig.h"
#include "core/logging/logging.h"

namespace lumora::core::legacyconfig {
namespace {

const logging::Logger& Log() {
  static const logging::Logger& logger = *new logging::Logger(logging::Named("legacyconfig"));
  return logger;
}

std::string TypeName(const errors::ErrorInfo& info) {
  const char* mangled = typeid(info).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

bool HasErrno(const Error& err, std::initializer_list<int> numbers) {
  return errors::Walk(err, [&](const Error& e) {
    const auto* sys = dynamic_cast<const errors::SysError*>(e.info());
    if (sys == nullptr) return false;
    for (int n : numbers) {
      if (sys->number() == n) return true;
    }
    return false;
  });
}

}  // namespace

std::string SafeReason(const Error& err) {
  if (!err) return "";
  if (const auto* path_err = errors::As<errors::PathError>(err)) {
    return "file access failed: " + SafeReason(path_err->cause());
  }
  static const std::vector<Error>* const kModuleSentinels = new std::vector<Error>{
      ErrCorrupt, ErrInvalidPath, ErrSnapshotCorrupt, ErrMigrationComplete, ErrDatabaseUnavailable};
  for (const Error& known : *kModuleSentinels) {
    if (errors::Is(err, known)) return known.message();
  }
  if (HasErrno(err, {EACCES, EPERM})) return "permission denied";
  if (HasErrno(err, {ENOENT})) return "file does not exist";
  static const std::vector<Error>* const kDatabaseSentinels = new std::vector<Error>{
      boltdb::ErrDatabaseNotOpen, boltdb::ErrDatabaseReadOnly, boltdb::ErrTxNotWritable,
      boltdb::ErrTxClosed,        boltdb::ErrBucketNotFound,   boltdb::ErrBucketNameRequired,
      boltdb::ErrKeyRequired,     boltdb::ErrKeyTooLarge,      boltdb::ErrIncompatibleValue};
  for (const Error& known : *kDatabaseSentinels) {
    if (errors::Is(err, known)) return known.message();
  }
  const errors::SysError* sys = errors::As<errors::SysError>(err);
  if (sys != nullptr) return sys->text();
  return "unclassified failure (" + TypeName(*err.info()) + ")";
}

void LogFailure(std::string_view operation, const Error& err) {
  if (!err) return;
  static constexpr std::string_view kNamed[] = {"read", "reset", "complete", "decode-request",
                                                "encode-response"};
  std::string_view name = "unsupported";
  for (std::string_view known : kNamed) {
    if (operation == known) name = known;
  }
  Log().Errorw("migration failed", "operation", name, "reason", SafeReason(err));
}

}  // namespace lumora::core::legacyconfig
