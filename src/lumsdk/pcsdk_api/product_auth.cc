/*
 * Binds the sign-in scope and product routes to their message types and offers a typed function
 * for each. Both functions pass their fixed route to one shared template, which makes the response
 * message and runs SendRequest.
 */
#include "lumsdk/pcsdk_api/product_auth.h"

#include "apis/lumsdk/auth/auth.pb.h"
#include "apis/lumsdk/product/product.pb.h"

namespace lumora::lumsdk::pcsdk_api {

namespace auth = ::apis::lumsdk::auth;
namespace product = ::apis::lumsdk::product;

// The request type comes before the reply type. Swapped, the route would refuse the very messages
// that GetApprovedScopes passes.
const MethodDesc getApprovedScopesMethodDesc{
    "GetApprovedScopes", "GET", "/auth/v1/get-approved-scopes",
    auth::GetApprovedScopesRequest::descriptor(), auth::GetApprovedScopesResponse::descriptor()};
const MethodDesc queryDetailsMethodDesc{"QueryDetails", "GET", "/product/v1/query-details",
                                        product::QueryDetailsRequest::descriptor(),
                                        product::QueryDetailsResponse::descriptor()};

namespace {
// Takes the options as a ready vector, unlike sendRequest in the header, which builds one from its
// arguments. The response is owned here until the call succeeds, so a failure frees it and the
// caller gets only the error.
template <class Response>
Result<std::unique_ptr<Response>> Call(const Context& ctx, const MethodDesc& desc,
                                       const Message& request,
                                       const std::vector<RequestOption>& options) {
  auto response = std::make_unique<Response>();
  if (Error err = SendRequest(ctx, desc, &request, response.get(), options); err) {
    return Fail(err);
  }
  return response;
}
}  // namespace

Result<std::unique_ptr<auth::GetApprovedScopesResponse>> GetApprovedScopes(
    const Context& ctx, const auth::GetApprovedScopesRequest& request,
    const std::vector<RequestOption>& options) {
  return Call<auth::GetApprovedScopesResponse>(ctx, getApprovedScopesMethodDesc, request, options);
}

Result<std::unique_ptr<product::QueryDetailsResponse>> QueryDetails(
    const Context& ctx, const product::QueryDetailsRequest& request,
    const std::vector<RequestOption>& options) {
  return Call<product::QueryDetailsResponse>(ctx, queryDetailsMethodDesc, request, options);
}

}  // namespace lumora::lumsdk::pcsdk_api
