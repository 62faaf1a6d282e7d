// The updater's own errors. Each is an `Error` whose record (errors::As)
// tells its case; its text is the description that is logged and shown:
// English for developers, fixed Chinese texts for the user.
//
// `LiveUpdaterEnvironmentError`:
//   commandFailed(action, status, message)  "<action> failed with exit status <n>[: <message>]"
//   signatureVerificationFailed(message)    "Lumora.app signature verification failed[: <message>]"
//   signatureVerificationUnavailable(msg)   "Lumora.app signature verification is unavailable[: ...]"
//   replaceRollbackFailed(install, rollback) "Replacing Lumora.app failed (<install>); rollback
//                                             also failed (<rollback>)"
//   authorizationCanceled                   "已取消管理员授权"
//   destinationNotLumora(path)              "Destination is not Lumora.app: <path>"
// `PrivilegedShellError`:
//   createAuthorizationFailed(status)  "AuthorizationCreate failed (<status>)"
//   copyRightsFailed(status)           "AuthorizationCopyRights failed (<status>)"
//   executeFailed(status)              "AuthorizationExecuteWithPrivileges failed (<status>)"
//   scriptFailed(message)              "Privileged shell failed: <message>"
//   userCanceled                       "已取消管理员授权"
//   missingPipe                        "Privileged shell did not return an output pipe"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace lumora::updater {

class LiveUpdaterEnvironmentError final : public errors::ErrorInfo {
 public:
  enum class Case {
    kCommandFailed,
    kSignatureVerificationFailed,
    kSignatureVerificationUnavailable,
    kReplaceRollbackFailed,
    kAuthorizationCanceled,
    kDestinationNotLumora,
  };

  static Error CommandFailed(std::string action, std::int32_t status, std::string message);
  static Error SignatureVerificationFailed(std::string message);
  static Error SignatureVerificationUnavailable(std::string message);
  static Error ReplaceRollbackFailed(Error install_error, Error rollback_error);
  static Error AuthorizationCanceled();
  static Error DestinationNotLumora(std::string path);

  Case error_case() const { return case_; }
  const std::string& action() const { return action_; }
  std::int32_t status() const { return status_; }
  // The payload text (message or path).
  const std::string& payload() const { return payload_; }

  LiveUpdaterEnvironmentError(Case c, std::string text, std::vector<Error> causes = {});

 private:
  Case case_;
  std::string action_;
  std::int32_t status_ = 0;
  std::string payload_;
};

class PrivilegedShellError final : public errors::ErrorInfo {
 public:
  enum class Case {
    kCreateAuthorizationFailed,
    kCopyRightsFailed,
    kExecuteFailed,
    kScriptFailed,
    kUserCanceled,
    kMissingPipe,
  };

  static Error CreateAuthorizationFailed(std::int32_t status);
  static Error CopyRightsFailed(std::int32_t status);
  static Error ExecuteFailed(std::int32_t status);
  static Error ScriptFailed(std::string message);
  static Error UserCanceled();
  static Error MissingPipe();

  Case error_case() const { return case_; }
  std::int32_t status() const { return status_; }
  const std::string& script_message() const { return message_; }

  PrivilegedShellError(Case c, std::string text);

 private:
  Case case_;
  std::int32_t status_ = 0;
  std::string message_;
};

// The platform's statuses that the privileged shell reports.
inline constexpr std::int32_t kAuthorizationCanceledStatus = -60006;
inline constexpr std::int32_t kAuthorizationInternalStatus = -60008;

}  // namespace lumora::updater
