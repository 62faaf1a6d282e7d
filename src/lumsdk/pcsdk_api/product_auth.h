// The SDK server API's routes of sign-in scopes and products, bound to their
// messages (schemas apis.lumsdk.auth and apis.lumsdk.product):
//   GetApprovedScopes  GET "/auth/v1/get-approved-scopes"  (no value of its own)
//   QueryDetails       GET "/product/v1/query-details"      ("ids": the non-empty
//                                                             ids joined by ",")
// Both act for the user bound to the context (the pipeline of pcsdk_api.h).
// Absent or null lists read as empty; a value of the wrong JSON type fails
// the whole answer (InternalServerError, 8).
#pragma once

#include <memory>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"

namespace apis::lumsdk::auth {
class GetApprovedScopesRequest;
class GetApprovedScopesResponse;
}  // namespace apis::lumsdk::auth
namespace apis::lumsdk::product {
class QueryDetailsRequest;
class QueryDetailsResponse;
}  // namespace apis::lumsdk::product

namespace lumora::lumsdk::pcsdk_api {

Result<std::unique_ptr<apis::lumsdk::auth::GetApprovedScopesResponse>> GetApprovedScopes(
    const Context& ctx, const apis::lumsdk::auth::GetApprovedScopesRequest& request,
    const std::vector<RequestOption>& options = {});

Result<std::unique_ptr<apis::lumsdk::product::QueryDetailsResponse>> QueryDetails(
    const Context& ctx, const apis::lumsdk::product::QueryDetailsRequest& request,
    const std::vector<RequestOption>& options = {});

}  // namespace lumora::lumsdk::pcsdk_api
