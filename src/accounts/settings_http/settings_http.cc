/*
 * Exposes a settings store through four request handlers and mounts them on the user-interface
 * server. Each handler converts between the API's keys and the store's, calls the store and wraps
 * the result in a reply. The handlers share only a pointer to the store and keep no state of their
 * own. In multi-account builds, the two that write check for login data before they touch the
 * store.
 */
#include "accounts/settings_http/settings_http.h"

#include "apis/lumpc/settings/settings.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/buildinfo/buildinfo.h"
#include "settings/settings/settings.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::accounts::settings_http {
namespace {

namespace pb = apis::lumpc::settings;
using settings::ChangeMap;
using settings::Key;
using settings::Setting;
using settings::Store;
using ui_api::http_service::MethodTable;

// Converts by number alone, so both enums must give a key the same number; a key added to one has
// to be added to the other with that number.
Key FromProto(pb::Key key) { return static_cast<Key>(static_cast<int>(key)); }
pb::Key ToProto(Key key) { return static_cast<pb::Key>(static_cast<int>(key)); }

void Fill(pb::Setting* out, Key key, std::string value) {
  out->set_key(ToProto(key));
  out->set_value(std::move(value));
}

}  // namespace

std::shared_ptr<ui_api::http_service::Service> NewService(Store& store) {
  auto table = std::make_shared<MethodTable>();
  // The handlers copy this pointer, because they live on in the returned table after this function
  // has ended.
  Store* s = &store;

  table->On<pb::GetRequest, pb::GetResponse>(
      "Get",
      [s](const Context&, const pb::GetRequest& req) -> Result<std::unique_ptr<pb::GetResponse>> {
        auto resp = std::make_unique<pb::GetResponse>();
        const Key key = FromProto(req.key());
        // The unknown key is answered here without asking the store, and the reply repeats the key
        // that was asked for.
        Fill(resp->mutable_setting(), key, key == Key::UNKNOWN ? std::string() : s->Get(key));
        return resp;
      });

  table->On<pb::ListRequest, pb::ListResponse>(
      "List",
      [s](const Context&, const pb::ListRequest&) -> Result<std::unique_ptr<pb::ListResponse>> {
        auto resp = std::make_unique<pb::ListResponse>();
        for (Setting& setting : s->List()) {
          Fill(resp->add_settings(), setting.key, std::move(setting.value));
        }
        return resp;
      });

  table->On<pb::UpdateRequest, pb::UpdateResponse>(
      "Update",
      [s](const Context&,
          const pb::UpdateRequest& req) -> Result<std::unique_ptr<pb::UpdateResponse>> {
        ChangeMap changes;
        for (const pb::Setting& entry : req.settings()) {
          changes[FromProto(entry.key())] = entry.value();
        }
        // Dropped after collecting, so a request with nothing but unknown keys becomes an empty
        // change and still goes to the store.
        changes.erase(Key::UNKNOWN);
        // Checked on the whole request before `Update`: one that names USER_ID and another key
        // changes neither.
        if (buildinfo::SupportsMultiAccount() &&
            (changes.count(Key::USER_ID) || changes.count(Key::ACCESS_TOKEN))) {
          return Fail(api_errors::NewWithCode(api_errors::kCodeInvalidArguments,
                                              "use account APIs to change login state"));
        }
        RETURN_IF_ERROR(s->Update(changes));
        return std::make_unique<pb::UpdateResponse>();
      });

  table->On<pb::ImportLegacyCredentialRequest, pb::ImportLegacyCredentialResponse>(
      "ImportLegacyCredential",
      [s](const Context&, const pb::ImportLegacyCredentialRequest& req)
          -> Result<std::unique_ptr<pb::ImportLegacyCredentialResponse>> {
        if (buildinfo::SupportsMultiAccount()) {
          return Fail(api_errors::NewWithCode(api_errors::kCodeInvalidArguments,
                                              "use account APIs to import credentials"));
        }
        // `imported` being false is still a successful reply; a failure returns the store's error
        // instead.
        ASSIGN_OR_RETURN(bool imported, s->ImportLegacyCredential(req.access_token()));
        auto resp = std::make_unique<pb::ImportLegacyCredentialResponse>();
        resp->set_imported(imported);
        return resp;
      });
  return table;
}

Error Install() {
  // Mounted in every build, unlike the account routes; the handlers themselves refuse what a
  // multi-account build does not allow.
  return ui_api::lumpc_http::SetServiceImpl(
      pb::GetRequest::descriptor()->file()->service(0)->full_name(),
      NewService(settings::Default()));
}

}  // namespace lumora::accounts::settings_http
