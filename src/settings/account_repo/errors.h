// The coded errors of the account store and of the changes built on it.
//
// Each is one sentinel: compare with errors::Is, classify with
// api_errors::GetCode (the user interface receives the code and the text).
//
//   ErrNoCredential     2  "account requires login": no usable credential, or
//                          the platform rejected it
//   ErrInvalidArguments 5  "invalid arguments": user id 0 for a switch or a
//                          removal
//   ErrChanged          6  "account changed; retry the operation": a lease for
//                          a reference that is no longer current, or a switch
//                          whose stored state changed under it
//   ErrNotInitialized   8  "accounts are not initialized": the store is not
//                          loaded
//   ErrNotFound         11 "not found": no such account
//   ErrAccountBusy      13 a lease holds the account still (the text tells the
//                          user that a cloud-save sync is running)
//
// The settings package re-exports ErrAccountBusy for its own identity gate.
#pragma once

#include "core/api_errors/api_errors.h"
#include "core/errors/error.h"

namespace lumora::settings::account_repo {

inline const Error& ErrNoCredential = errors::Sentinel(
    api_errors::NewWithCode(api_errors::kCodeUnauthorized, "account requires login"));
using api_errors::ErrInvalidArguments;
inline const Error& ErrChanged = errors::Sentinel(
    api_errors::NewWithCode(api_errors::kCodeForbidden, "account changed; retry the operation"));
inline const Error& ErrNotInitialized = errors::Sentinel(
    api_errors::NewWithCode(api_errors::kCodeInternal, "accounts are not initialized"));
inline const Error& ErrNotFound =
    errors::Sentinel(api_errors::NewWithCode(api_errors::kCodeNotFound, "not found"));
inline const Error& ErrAccountBusy = errors::Sentinel(
    api_errors::NewWithCode(api_errors::kCodeAccountBusy, "云存档同步中，请稍后再切换账号"));

}  // namespace lumora::settings::account_repo
