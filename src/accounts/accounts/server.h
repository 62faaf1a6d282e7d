// The Accounts service of the user-interface API
// (apis.lumpc.accounts.Accounts): GET "/accounts/info", GET
// "/accounts/reference", POST "/accounts/import-credential", POST
// "/accounts/activate" and POST "/accounts/logout", over the process-wide
// account store and the accounts service (accounts.h).
//
//   GetInfo           the store's read model; code 8 before the store loaded
//   GetReference      the account's credential generation (64 lower-case hex
//                     digits, new after every import); code 5 for user id 0,
//                     code 2 without a current credential
//   ImportCredential  the store's import with the identity probe; the
//                     request's credential is cleared afterwards, whatever
//                     the outcome
//   Activate          the store's switch, refused while games forbid it
//   Logout            accounts::Logout
// Errors are the store's and the service's coded errors, passed through.
//
// `NewServer` makes the implementation object; `Install` mounts it on the
// user-interface server (multi-account builds only mount the routes).
// Handlers run on any number of request tasks at once.
#pragma once

#include <memory>

#include "core/errors/error.h"
#include "ui_api/http_service/http_service.h"

namespace lumora::accounts {

std::shared_ptr<ui_api::http_service::Service> NewServer();

Error Install();

}  // namespace lumora::accounts
