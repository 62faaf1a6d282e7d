// The Settings service of the user-interface API (apis.lumpc.settings.Settings):
// GET "/settings/get", GET "/settings/list", POST "/settings/update" and POST
// "/settings/import-legacy-credential" over a settings store.
//
// Thin handlers: `Get` answers the key's value (an unknown key, and in
// multi-account builds the credential, read as the empty text); `List` the
// store's list (modifiable keys first; never the credential in multi-account
// builds); `Update` applies the request's entries as one change (a later entry
// for a key replaces an earlier one) and answers the store's error; the import
// hands the old client's credential to the store once.
//
// Refusals, each code 5, with nothing applied, in multi-account builds only:
// an update naming the user id or the credential ("use account APIs to change
// login state") and every legacy import ("use account APIs to import
// credentials"): the account store owns the signed-in identity.
// Every other entry goes to the store as it is, keys outside the modifiable
// set included (the store applies them like the others: a persisted one such
// as `corvane_one_id` is stored and read back, a computed one keeps answering
// its own value). Entries for the key `unknown` are ignored, as the store
// ignores them.
//
// `NewService` binds the handlers to a store that must outlive the service;
// `Install` mounts them over the process-wide store on the user-interface
// server. Handlers may run on any number of request threads at once.
#pragma once

#include <memory>

#include "core/errors/error.h"
#include "ui_api/http_service/http_service.h"

namespace lumora::settings {
class Store;
}

namespace lumora::accounts::settings_http {

std::shared_ptr<ui_api::http_service::Service> NewService(settings::Store& store);

// SetServiceImpl of the user-interface server with NewService(Default()).
Error Install();

}  // namespace lumora::accounts::settings_http
