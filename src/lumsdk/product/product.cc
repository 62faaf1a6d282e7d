/*
 * Answers two game queries from the SDK server API, using the client id of the session found in
 * the context. QueryDetails blocks its caller and fills the response, while GetApprovedScopes
 * starts a session call and hands its outcome over later through a callback. Both take their time
 * limit from one process-wide holder, which tests can override.
 */
#include "lumsdk/product/product.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "apis/lumsdk/auth/auth.pb.h"
#include "apis/lumsdk/product/product.pb.h"
#include "core/logging/logging.h"
#include "lumsdk/common/common.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/session_call.h"
#include "lumsdk/pcsdk_api/product_auth.h"
#include "lumsdk/product/product.pb.h"

namespace lumora::lumsdk::product {
namespace {

namespace pb = ::lumsdk;
namespace server = ::apis::lumsdk;

// Created on first use and never destroyed, so threads still running at process exit can log
// through it.
const logging::Logger& Log() {
  static const auto* log = new logging::Logger(logging::Named("LumSdkProduct"));
  return *log;
}

// Shared by both queries and by ScopedQueryLimit, so an override reaches the whole process and not
// just one thread.
common::CallLimit& Limits() {
  static auto* limits = new common::CallLimit(kQueryLimit);
  return *limits;
}
std::chrono::nanoseconds Limit() { return Limits().Get(); }

using common::ToSdkError;

}  // namespace

void QueryDetails(const Context& ctx, const pb::product::QueryDetailsRequest& request,
                  pb::product::QueryDetailsResponse* response) {
  // Cleared first, so a reused response carries no old details when one of the early returns sets
  // only the result.
  response->Clear();
  lumsdk_session::SessionPtr s = lumsdk_session::FromContext(ctx);
  if (!s) {
    Log().Warn("session not found, sdk uninitialized");
    response->set_result(pb::Uninitialized);
    return;
  }
  const int count = request.ids_size();
  if (count < 1 || count > kMaxQueryIds) {
    Log().Warnw("invalid ids count", "id_count", count, "max_count", kMaxQueryIds);
    response->set_result(pb::InvalidArgument);
    return;
  }
  server::product::QueryDetailsRequest query;
  *query.mutable_ids() = request.ids();
  auto [limited, cancel] = context::WithTimeout(ctx, Limit());
  auto answer =
      pcsdk_api::QueryDetails(limited, query, {pcsdk_api::WithCommonParams({s->ClientId})});
  // Called before the error check, so the timeout is released on the failure path too.
  cancel();
  if (!answer) {
    response->set_result(static_cast<pb::RequestResult>(
        common::RequestResultForCode(common::SdkCode(answer.error()))));
    return;
  }
  response->set_result(pb::OK);
  for (const auto& d : (*answer)->details()) {
    pb::product::ProductDetail* out = response->add_details();
    out->set_id(d.id());
    out->set_name(d.name());
    out->set_type(d.type());
    out->set_owned(d.owned() == 1);
    out->set_original_price(d.org_prc());
    out->set_discounted_price(d.discnt_prc());
    out->set_discount_start_time(d.discnt_beg());
    out->set_discount_end_time(d.discnt_end());
  }
}

int GetApprovedScopes(const Context& ctx, const pb::GetApprovedScopesRequest& request) {
  // Limit() is read on the calling thread, so a later override does not change a call already
  // started. The lambda captures nothing and works only with what it is handed.
  return lumsdk_stream::StartSessionCall(
      "lumsdk-approved-scopes", ctx, pb::EventId_UserGetApprovedScopes, request.trace_id(),
      request.req_id(), Limit(),
      [](const Context& c, const lumsdk_session::SessionPtr& s,
         const lumsdk_stream::Deliver& deliver) {
        auto answer = pcsdk_api::GetApprovedScopes(c, server::auth::GetApprovedScopesRequest(),
                                                   {pcsdk_api::WithCommonParams({s->ClientId})});
        if (!answer) {
          pb::Error e = ToSdkError(answer.error());
          // The message is a local, so the pointer is valid only until the lambda returns.
          deliver(&e);
          return;
        }
        pb::GetApprovedScopesResult result;
        *result.mutable_scopes() = (*answer)->scopes();
        deliver(&result);
      });
}

namespace testing {
ScopedQueryLimit::ScopedQueryLimit(std::chrono::nanoseconds limit) { Limits().Replace(limit); }
// Clears the override instead of restoring an earlier one, so these scopes must not be nested.
ScopedQueryLimit::~ScopedQueryLimit() { Limits().Replace(std::nullopt); }
}  // namespace testing

}  // namespace lumora::lumsdk::product
