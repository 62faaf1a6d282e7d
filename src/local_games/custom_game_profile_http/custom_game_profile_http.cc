/*
 * Translates between the protobuf messages of the profile service and the profile library. Each
 * handler in the method table calls the library, copies the result into a fresh response and
 * passes a library error on as it came. Install registers that table under the service name read
 * from the message descriptor, so the name is not repeated here.
 */
#include "local_games/custom_game_profile_http/custom_game_profile_http.h"

#include "apis/lumpc/custom_game_profile/custom_game_profile.pb.h"
#include "core/api_errors/api_errors.h"
#include "local_games/custom_game_profile/custom_game_profile.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::local_games::custom_game_profile_http {
namespace pb = apis::lumpc::custom_game_profile;
namespace svc = custom_game_profile;

namespace {

// A type outside the two known strings becomes TYPE_UNSPECIFIED rather than an error, so a single
// odd entry does not fail the whole list.
pb::CustomGameProfileOwner::Type OwnerTypeToProto(std::string_view type) {
  if (type == svc::kOwnerApp) return pb::CustomGameProfileOwner::APP;
  if (type == svc::kOwnerLocalGame) return pb::CustomGameProfileOwner::LOCAL_GAME;
  return pb::CustomGameProfileOwner::TYPE_UNSPECIFIED;
}

// Copies field by field; a field added to svc::Profile but not here would silently reach the user
// interface as its default.
void ToProto(const svc::Profile& p, apis::lumpc::m::CustomGameProfile* out) {
  out->set_icon_path(p.icon_path);
  out->set_background_image_path(p.background_image_path);
  out->set_cover_vertical_image_path(p.cover_vertical_image_path);
  out->set_updated_time(p.updated_time);
  out->set_cover_image_path(p.cover_image_path);
  out->set_icon_average_color(p.icon_average_color);
  out->set_background_average_color(p.background_average_color);
  out->set_cover_vertical_average_color(p.cover_vertical_average_color);
  out->set_cover_average_color(p.cover_average_color);
}

}  // namespace

std::shared_ptr<ui_api::http_service::Service> NewService() {
  auto table = std::make_shared<ui_api::http_service::MethodTable>();
  table->On<pb::ListRequest, pb::ListResponse>(
      "List",
      [](const Context& ctx, const pb::ListRequest&) -> Result<std::unique_ptr<pb::ListResponse>> {
        ASSIGN_OR_RETURN(std::vector<svc::ProfileEntry> entries, svc::List(ctx));
        auto out = std::make_unique<pb::ListResponse>();
        for (const svc::ProfileEntry& e : entries) {
          pb::CustomGameProfileEntry* p = out->add_profiles();
          p->mutable_owner()->set_type(OwnerTypeToProto(e.owner.type));
          p->mutable_owner()->set_id(e.owner.id);
          ToProto(e.profile, p->mutable_profile());
        }
        return out;
      });
  table->On<pb::UpdateRequest, pb::UpdateResponse>(
      "Update",
      [](const Context& ctx,
         const pb::UpdateRequest& r) -> Result<std::unique_ptr<pb::UpdateResponse>> {
        // Reading owner() from a request without one yields a default message instead of failing,
        // so its absence has to be asked for.
        if (!r.has_owner()) return Fail(api_errors::ErrInvalidArguments);
        std::string_view type;
        // The views point at constants with static lifetime and stay valid after the switch. The
        // default case also takes enum numbers this build does not know. An empty id passes here
        // and is refused by svc::Update with its longer message.
        switch (r.owner().type()) {
          case pb::CustomGameProfileOwner::APP: type = svc::kOwnerApp; break;
          case pb::CustomGameProfileOwner::LOCAL_GAME: type = svc::kOwnerLocalGame; break;
          default: return Fail(api_errors::ErrInvalidArguments);
        }
        ASSIGN_OR_RETURN(svc::Profile profile,
                         svc::Update(ctx, type, r.owner().id(), svc::ImageChangesOf(r)));
        auto out = std::make_unique<pb::UpdateResponse>();
        ToProto(profile, out->mutable_profile());
        return out;
      });
  return table;
}

Error Install() {
  // service(0) is the first service declared in the .proto file; declaring another one before it
  // would mount these handlers under the wrong name.
  return ui_api::lumpc_http::SetServiceImpl(
      pb::ListRequest::descriptor()->file()->service(0)->full_name(), NewService());
}

}  // namespace lumora::local_games::custom_game_profile_http
