/*
 * Gets a game's SDK client accepted by the platform for one account and reuses an acceptance while
 * it still holds. Init and InitByAppId run the same path: BindAccount settles whose credential is
 * used, Fresh looks for a usable entry unless Init has a game session, and otherwise SdkInit goes
 * out under the bound context and FromAnswer turns the reply into a ClientInfo. Both caches share
 * that one immutable object. Fini stands apart: it sends the caller's context as it is and touches
 * no cache.
 */
#include "lumsdk/lumsdk/lumsdk.h"

#include "apis/clientapi/pcsdk/core/core.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/safemap/safemap.h"
#include "core/timex/timex.h"
#include "server_api/client_api/client_api.h"
#include "server_api/server_api/identity.h"

namespace lumora::lumsdk {
namespace {

namespace repo = settings::account_repo;
namespace core_pb = ::apis::clientapi::pcsdk::core;
using Cache = core::safemap::SafeMap<std::string, ClientInfoPtr>;

// Allocated once and never destroyed, so a call still running at process exit cannot meet a dead
// map.
Cache& ByClientId() {
  static auto* c = new Cache();
  return *c;
}
Cache& ByAppId() {
  static auto* c = new Cache();
  return *c;
}

// The separator keeps the parts apart: without it client "a1" with user 2 and client "a" with user
// 12 would share the key "a12".
std::string ClientKey(const std::string& client_id, std::uint64_t user) {
  return client_id + '\x1f' + std::to_string(user);
}
std::string AppKey(std::uint64_t app_id, std::uint64_t user) {
  return std::to_string(app_id) + '\x1f' + std::to_string(user);
}

struct Bound {
  Context ctx;
  repo::Reference ref;
};

Result<Bound> BindAccount(const Context& ctx) {
  Bound b{ctx, repo::Default().ActiveReference()};
  if (!buildinfo::SupportsMultiAccount()) return b;
  const std::uint64_t user = server_api::AccountUserID(ctx);
  std::optional<repo::Reference> carried = server_api::ReferenceFromContext(ctx);
  b.ref = carried ? *carried : repo::Default().ReferenceForUser(user);
  // Checked before any cache lookup, so an account without a current credential does not get even
  // a cached acceptance.
  if (b.ref.UserID() != user || !repo::Default().IsCredentialCurrent(b.ref))
    return Fail(repo::ErrNoCredential);
  b.ctx = server_api::ContextWithReference(ctx, b.ref);
  return b;
}

ClientInfoPtr Fresh(Cache& cache, const std::string& key, const repo::Reference& ref) {
  auto [info, ok] = cache.Get(key);
  if (!ok || !info) return nullptr;
  // An entry expiring in exactly 240 s is already stale; one with 241 s left passes. A stale one
  // stays in the map until a later answer overwrites its key.
  if (info->ExpiredAtTimestamp <= core::timex::Now() + kFreshMargin) return nullptr;
  return CacheMatchesAccount(*info, ref) ? info : nullptr;
}

ClientInfoPtr FromAnswer(const core_pb::SdkInitResponse& r, const repo::Reference& ref) {
  auto info = std::make_shared<ClientInfo>();
  info->ClientId = r.client_id();
  info->AppId = r.app_id();
  info->Openid = r.openid();
  info->ExpiredAtTimestamp = core::clock::WallTime(
      std::chrono::seconds(static_cast<std::int64_t>(r.expired_at_timestamp())));
  if (r.has_sdk_open_urls()) {
    info->AchievementListURI = r.sdk_open_urls().achievement_my_list_url().uri();
  }
  // The reference the request was sent with; after a new login of the same user it is what shows
  // that this answer belongs to the old credential.
  info->account = ref;
  return info;
}

}  // namespace

bool CacheMatchesAccount(const ClientInfo& info, const repo::Reference& ref) {
  if (!buildinfo::SupportsMultiAccount()) return true;
  return ref.UserID() == info.account.UserID() && repo::Default().IsCredentialCurrent(info.account);
}

Result<ClientInfoPtr> Init(const Context& ctx, const std::string& client_id,
                           const std::string& mode, const std::optional<GameSession>& session) {
  ASSIGN_OR_RETURN(Bound b, BindAccount(ctx));
  const std::uint64_t user = b.ref.UserID();
  if (!session) {
    if (ClientInfoPtr hit = Fresh(ByClientId(), ClientKey(client_id, user), b.ref)) return hit;
  }
  core_pb::SdkInitRequest req;
  req.set_client_id(client_id);
  req.set_mode(mode);
  if (session) {
    req.mutable_game_sess()->set_id(session->id);
    req.mutable_game_sess()->set_dvc_name(session->dvc_name);
  }
  ASSIGN_OR_RETURN(core_pb::SdkInitResponse answer,
                   server_api::client_api::PCSDKCore().SdkInit(b.ctx, req));
  ClientInfoPtr info = FromAnswer(answer, b.ref);
  if (!session) {
    ByClientId().Set(ClientKey(info->ClientId, user), info);
    ByAppId().Set(AppKey(info->AppId, user), info);
  }
  return info;
}

Result<ClientInfoPtr> InitByAppId(const Context& ctx, std::uint64_t app_id) {
  ASSIGN_OR_RETURN(Bound b, BindAccount(ctx));
  const std::uint64_t user = b.ref.UserID();
  if (ClientInfoPtr hit = Fresh(ByAppId(), AppKey(app_id, user), b.ref)) return hit;
  core_pb::SdkInitRequest req;
  req.set_app_id(app_id);
  req.set_mode("rel");
  ASSIGN_OR_RETURN(core_pb::SdkInitResponse answer,
                   server_api::client_api::PCSDKCore().SdkInit(b.ctx, req));
  ClientInfoPtr info = FromAnswer(answer, b.ref);
  ByClientId().Set(ClientKey(info->ClientId, user), info);
  // Keyed by the requested id: if 5 is answered with 999, a key made from the answer would make
  // later calls for 5 miss.
  ByAppId().Set(AppKey(app_id, user), info);
  return info;
}

Error Fini(const Context& ctx, std::uint64_t app_id, const std::string& session_id) {
  core_pb::SdkFiniRequest req;
  req.set_app_id(app_id);
  req.set_sess_id(session_id);
  Result<core_pb::SdkFiniResponse> r = server_api::client_api::PCSDKCore().SdkFini(ctx, req);
  // A null Error means success.
  return r ? nullptr : r.error();
}

namespace testing {
void ClearCaches() {
  ByClientId().Clear();
  ByAppId().Clear();
}
}  // namespace testing

}  // namespace lumora::lumsdk
