// The LocalGamemgr service of the user-interface API: the eight
// "/local-gamemgr/*" routes over the library. The handlers keep no state and
// check nothing themselves; every changing route answers the library after
// the change (a failing list read after a done change answers its error).
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "apis/lumpc/local_gamemgr/local_gamemgr.pb.h"
#include "core/textx/textx.h"
#include "local_games/local_gamemgr/local_gamemgr.h"
#include "ui_api/http_service/http_service.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::local_games::local_gamemgr {
namespace pb = apis::lumpc::local_gamemgr;
namespace hs = ui_api::http_service;
using PbProvider = apis::lumpc::m::PCGame_LocalInstall_Provider;

namespace {

void ToProto(const LocalGame& g, pb::LocalGame* out) {
  out->set_local_game_id(g.local_game_id);
  // The cast carries the number over unchecked, so the library's enum and the protobuf enum must
  // keep the same values.
  out->set_provider(static_cast<PbProvider>(g.provider));
  out->set_provider_game_id(g.provider_game_id);
  out->set_title(g.title);
  out->set_install_dir(g.install_dir);
  out->set_executable_path(g.executable_path);
  // An unset list and an empty one both go out as an empty repeated field; the reply does not tell
  // them apart.
  if (g.launch_args) {
    for (const std::string& a : *g.launch_args) out->add_launch_args(a);
  }
  out->set_source(g.source);
  if (g.sources) {
    for (const std::string& s : *g.sources) out->add_sources(s);
  }
  out->set_created_time(g.created_time);
  out->set_updated_time(g.updated_time);
  out->set_last_played_time(g.last_played_time);
  out->set_launch_count(g.launch_count);
  out->set_spent(g.spent);
  out->set_recent_14d_spent(g.recent_14d_spent);
  // The pc_ fields repeat the two figures set just above, so each pair is equal in every reply.
  out->set_pc_spent(g.spent);
  out->set_pc_recent_14d_spent(g.recent_14d_spent);
  for (const DailySpent& d : g.daily_spents) {
    pb::DailySpent* p = out->add_daily_spents();
    p->set_day(d.day);
    p->set_spent(d.spent);
  }
  out->set_original_icon_path(g.original_icon_path);
  out->set_original_icon_average_color(g.original_icon_average_color);
  out->set_running(g.running);
}

// Takes over a response that may already hold its "game", appends the whole library and hands it
// back. Call it last, after the change, so that the list shows the result; if the read fails, the
// response is dropped with what it held. Resp must have a repeated "games" field.
template <typename Resp>
Result<std::unique_ptr<Resp>> WithGames(const Context& ctx, std::unique_ptr<Resp> out) {
  ASSIGN_OR_RETURN(std::vector<LocalGame> games, List(ctx));
  for (const LocalGame& g : games) ToProto(g, out->add_games());
  return out;
}

// The iterators do not convert to std::string, so the braces select the range constructor and not
// a list of two elements.
std::vector<std::string> Strings(const google::protobuf::RepeatedPtrField<std::string>& in) {
  return {in.begin(), in.end()};
}

// Whether the request body holds "launch_args" as a list (even an empty
// one): a missing key and null both mean "not edited". Keys match as the
// binding matches them: exactly, else ignoring ASCII case.
bool LaunchArgsPresent(const Context& ctx) {
  // A repeated protobuf field has no presence: a missing key and [] look the same in the message,
  // so the raw body is read once more. Without a request in the context the answer is "not
  // edited".
  const hs::ServerContext* sc = hs::ServerContextFrom(ctx);
  if (sc == nullptr || sc->request == nullptr) return false;
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so also counts as not edited.
  const nlohmann::json body = nlohmann::json::parse(sc->request->body, nullptr, false);
  if (!body.is_object()) return false;
  // An exact key decides alone, even when null: {"launch_args": null, "Launch_Args": ["x"]} gives
  // false.
  if (auto it = body.find("launch_args"); it != body.end()) return !it->is_null();
  // nlohmann::json keeps object keys sorted by byte, so of several spellings the first in that
  // order decides: "LAUNCH_ARGS" comes before "Launch_args".
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& k = it.key();
    constexpr std::string_view want = "launch_args";
    // The sizes must be compared first, since std::equal reads as many characters of `want` as `k`
    // has. Only the key is lowered because `want` is lower case already; the cast keeps
    // std::tolower defined for bytes above 127.
    const bool same =
        k.size() == want.size() && std::equal(k.begin(), k.end(), want.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        });
    if (same) return !it.value().is_null();
  }
  return false;
}

}  // namespace

static std::shared_ptr<hs::Service> NewService() {
  auto t = std::make_shared<hs::MethodTable>();
  t->On<pb::ListRequest, pb::ListResponse>("List", [](const Context& ctx, const pb::ListRequest&) {
    return WithGames(ctx, std::make_unique<pb::ListResponse>());
  });
  t->On<pb::AddRequest, pb::AddResponse>(
      "Add",
      [](const Context& ctx, const pb::AddRequest& r) -> Result<std::unique_ptr<pb::AddResponse>> {
        AddOptions o;
        // As in ToProto, the number is passed on unchecked, including values outside the enum's
        // names.
        o.provider = static_cast<Provider>(r.provider());
        o.provider_game_id = r.provider_game_id();
        o.title = r.title();
        o.install_dir = r.install_dir();
        o.executable_path = r.executable_path();
        // Set unconditionally, unlike in UpdateProperties: a new game has no earlier arguments
        // that a missing key would have to preserve.
        o.launch_args = Strings(r.launch_args());
        o.source = r.source();
        o.sources = Strings(r.sources());
        o.original_icon_source_path = r.original_icon_source_path();
        ASSIGN_OR_RETURN(LocalGame g, Add(ctx, o));
        auto out = std::make_unique<pb::AddResponse>();
        ToProto(g, out->mutable_game());
        return WithGames(ctx, std::move(out));
      });
  t->On<pb::RemoveRequest, pb::RemoveResponse>(
      "Remove",
      [](const Context& ctx,
         const pb::RemoveRequest& r) -> Result<std::unique_ptr<pb::RemoveResponse>> {
        RETURN_IF_ERROR(Remove(ctx, r.local_game_id()));
        return WithGames(ctx, std::make_unique<pb::RemoveResponse>());
      });
  t->On<pb::PlayRequest, pb::PlayResponse>(
      "Play",
      [](const Context& ctx,
         const pb::PlayRequest& r) -> Result<std::unique_ptr<pb::PlayResponse>> {
        // The game in the reply is what Play returned, while the list is read afterwards, so the
        // same game may differ between the two if its state moves in between.
        ASSIGN_OR_RETURN(LocalGame g, Play(ctx, r.local_game_id()));
        auto out = std::make_unique<pb::PlayResponse>();
        ToProto(g, out->mutable_game());
        return WithGames(ctx, std::move(out));
      });
  t->On<pb::StopRequest, pb::StopResponse>(
      "Stop",
      [](const Context& ctx,
         const pb::StopRequest& r) -> Result<std::unique_ptr<pb::StopResponse>> {
        ASSIGN_OR_RETURN(LocalGame g, Stop(ctx, r.local_game_id()));
        auto out = std::make_unique<pb::StopResponse>();
        ToProto(g, out->mutable_game());
        return WithGames(ctx, std::move(out));
      });
  t->On<pb::UninstallRequest, pb::UninstallResponse>(
      "Uninstall",
      [](const Context& ctx,
         const pb::UninstallRequest& r) -> Result<std::unique_ptr<pb::UninstallResponse>> {
        RETURN_IF_ERROR(Uninstall(ctx, r.local_game_id()));
        return WithGames(ctx, std::make_unique<pb::UninstallResponse>());
      });
  t->On<pb::OpenFolderRequest, pb::OpenFolderResponse>(
      "OpenFolder",
      [](const Context& ctx,
         const pb::OpenFolderRequest& r) -> Result<std::unique_ptr<pb::OpenFolderResponse>> {
        // Opening a folder leaves the library as it is, so this is the one route that answers
        // without the list.
        RETURN_IF_ERROR(OpenFolder(ctx, r.local_game_id()));
        return std::make_unique<pb::OpenFolderResponse>();
      });
  t->On<pb::UpdatePropertiesRequest, pb::UpdatePropertiesResponse>(
      "UpdateProperties",
      [](const Context& ctx, const pb::UpdatePropertiesRequest& r)
          -> Result<std::unique_ptr<pb::UpdatePropertiesResponse>> {
        UpdatePropertiesOptions o;
        o.local_game_id = r.local_game_id();
        o.title = r.title();
        o.images = custom_game_profile::ImageChangesOf(r);
        o.executable_path = r.executable_path();
        // Left at its default when the request does not mention the arguments. With "launch_args":
        // [] the option is set to an empty list, so clearing the arguments stays distinct from not
        // editing them.
        if (LaunchArgsPresent(ctx)) o.launch_args = Strings(r.launch_args());
        ASSIGN_OR_RETURN(LocalGame g, UpdateProperties(ctx, o));
        auto out = std::make_unique<pb::UpdatePropertiesResponse>();
        ToProto(g, out->mutable_game());
        return WithGames(ctx, std::move(out));
      });
  return t;
}

Error InstallService() {
  // Index 0 relies on LocalGamemgr being the first service in its .proto file. The error from the
  // registration is returned to the caller.
  return ui_api::lumpc_http::SetServiceImpl(
      pb::ListRequest::descriptor()->file()->service(0)->full_name(), NewService());
}

}  // namespace lumora::local_games::local_gamemgr
