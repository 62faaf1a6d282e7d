/*
 * Builds the updater's two families of error values, one factory function per case. A factory
 * composes the full text first, passes it with the case to the constructor, then stores the raw
 * details in the object's fields and wraps it in an Error. Callers can thus show the text or work
 * with the case and the details without parsing it.
 */
#include "updater/core/errors.h"

#include <memory>

namespace lumora::updater {
namespace {

using LCase = LiveUpdaterEnvironmentError::Case;
using PCase = PrivilegedShellError::Case;

// An empty message adds no colon, so the text does not end in a dangling ": ".
std::string WithMessage(std::string head, const std::string& message) {
  if (!message.empty()) head += ": " + message;
  return head;
}

}  // namespace

LiveUpdaterEnvironmentError::LiveUpdaterEnvironmentError(Case c, std::string text,
                                                         std::vector<Error> causes)
    : ErrorInfo(std::move(text), std::move(causes)), case_(c) {}

Error LiveUpdaterEnvironmentError::CommandFailed(std::string action, std::int32_t status,
                                                 std::string message) {
  // The text is composed before `action` and `message` are moved into the fields below; moving
  // them earlier would leave gaps in it. Action "copy", status 1 and message "disk full" give
  // "copy failed with exit status 1: disk full".
  auto info = std::make_shared<LiveUpdaterEnvironmentError>(
      LCase::kCommandFailed,
      WithMessage(action + " failed with exit status " + std::to_string(status), message));
  info->action_ = std::move(action);
  info->status_ = status;
  info->payload_ = std::move(message);
  return Error(std::move(info));
}

Error LiveUpdaterEnvironmentError::SignatureVerificationFailed(std::string message) {
  auto info = std::make_shared<LiveUpdaterEnvironmentError>(
      LCase::kSignatureVerificationFailed,
      WithMessage("Lumora.app signature verification failed", message));
  info->payload_ = std::move(message);
  return Error(std::move(info));
}

Error LiveUpdaterEnvironmentError::SignatureVerificationUnavailable(std::string message) {
  auto info = std::make_shared<LiveUpdaterEnvironmentError>(
      LCase::kSignatureVerificationUnavailable,
      WithMessage("Lumora.app signature verification is unavailable", message));
  info->payload_ = std::move(message);
  return Error(std::move(info));
}

Error LiveUpdaterEnvironmentError::ReplaceRollbackFailed(Error install_error,
                                                         Error rollback_error) {
  // Both messages are read before the errors are moved into the causes. The install error comes
  // first there, then the rollback error.
  std::string text = "Replacing Lumora.app failed (" + install_error.message() +
                     "); rollback also failed (" + rollback_error.message() + ")";
  return Error(std::make_shared<LiveUpdaterEnvironmentError>(
      LCase::kReplaceRollbackFailed, std::move(text),
      std::vector<Error>{std::move(install_error), std::move(rollback_error)}));
}

// The text says that administrator authorization was canceled. PrivilegedShellError::UserCanceled
// uses the same words, so tell the two apart by type and case, not by text.
Error LiveUpdaterEnvironmentError::AuthorizationCanceled() {
  return Error(std::make_shared<LiveUpdaterEnvironmentError>(LCase::kAuthorizationCanceled,
                                                             "已取消管理员授权"));
}

Error LiveUpdaterEnvironmentError::DestinationNotLumora(std::string path) {
  auto info = std::make_shared<LiveUpdaterEnvironmentError>(
      LCase::kDestinationNotLumora, "Destination is not Lumora.app: " + path);
  // Holds the bare path, without the sentence around it.
  info->payload_ = std::move(path);
  return Error(std::move(info));
}

PrivilegedShellError::PrivilegedShellError(Case c, std::string text)
    : ErrorInfo(std::move(text)), case_(c) {}

Error PrivilegedShellError::CreateAuthorizationFailed(std::int32_t status) {
  auto info = std::make_shared<PrivilegedShellError>(
      PCase::kCreateAuthorizationFailed,
      "AuthorizationCreate failed (" + std::to_string(status) + ")");
  info->status_ = status;
  return Error(std::move(info));
}

Error PrivilegedShellError::CopyRightsFailed(std::int32_t status) {
  auto info = std::make_shared<PrivilegedShellError>(
      PCase::kCopyRightsFailed, "AuthorizationCopyRights failed (" + std::to_string(status) + ")");
  info->status_ = status;
  return Error(std::move(info));
}

Error PrivilegedShellError::ExecuteFailed(std::int32_t status) {
  auto info = std::make_shared<PrivilegedShellError>(
      PCase::kExecuteFailed,
      "AuthorizationExecuteWithPrivileges failed (" + std::to_string(status) + ")");
  info->status_ = status;
  return Error(std::move(info));
}

Error PrivilegedShellError::ScriptFailed(std::string message) {
  auto info = std::make_shared<PrivilegedShellError>(PCase::kScriptFailed,
                                                     "Privileged shell failed: " + message);
  // Moved only after the text above has taken its copy.
  info->message_ = std::move(message);
  return Error(std::move(info));
}

Error PrivilegedShellError::UserCanceled() {
  return Error(std::make_shared<PrivilegedShellError>(PCase::kUserCanceled, "已取消管理员授权"));
}

Error PrivilegedShellError::MissingPipe() {
  return Error(std::make_shared<PrivilegedShellError>(
      PCase::kMissingPipe, "Privileged shell did not return an output pipe"));
}

}  // namespace lumora::updater
