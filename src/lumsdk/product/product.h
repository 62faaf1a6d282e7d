// The product and scope queries of games, answered from the SDK server API
// for the game's session (the session and, in the multi-account build, its
// account come with the context from the SDK server's chain).
//
// `QueryDetails`: without a session WARN "session not found, sdk
// uninitialized" and Uninitialized (1); 0 or more than 20 ids WARN "invalid
// ids count" {id_count, max_count = 20} and InvalidArgument (4), with no
// request; else one GET "/product/v1/query-details" with the session's
// client id, at most 5 s. A failure is its code mapped by
// common::RequestResultForCode; success OK with each server detail in order
// (`owned` true only for the server's 1; org_prc / discnt_prc / discnt_beg /
// discnt_end as the original and discounted price and the discount window).
// Warnings go to the logger "LumSdkProduct".
//
// `GetApprovedScopes`: without a session Uninitialized (1); else OK at once
// (SdkFailed, 5, when the SDK call pool of lumsdk_stream is full) and that
// pool asks GET "/auth/v1/get-approved-scopes"
// with the call's values but not its cancellation, at most 5 s, and sends the
// session's stream event 2003 with the request's trace_id and req_id: a
// GetApprovedScopesResult with the server's scopes, or the SDK Error (its
// error_info). The delivery is dropped when the stream is gone by then.
//
// Threads: any; a scopes query is one item of the SDK call pool.
#pragma once

#include <chrono>
#include <vector>

#include "core/context/context.h"

namespace lumsdk {
class GetApprovedScopesRequest;
namespace product {
class QueryDetailsRequest;
class QueryDetailsResponse;
}  // namespace product
}  // namespace lumsdk

namespace lumora::lumsdk::product {

inline constexpr int kMaxQueryIds = 20;
inline constexpr std::chrono::seconds kQueryLimit{5};

// Fills `response` (result and details).
void QueryDetails(const Context& ctx, const ::lumsdk::product::QueryDetailsRequest& request,
                  ::lumsdk::product::QueryDetailsResponse* response);

// The RequestResult number of the call.
int GetApprovedScopes(const Context& ctx, const ::lumsdk::GetApprovedScopesRequest& request);

namespace testing {
// Makes both queries wait at most `limit` for the server until destroyed.
class ScopedQueryLimit {
 public:
  explicit ScopedQueryLimit(std::chrono::nanoseconds limit);
  ~ScopedQueryLimit();
  ScopedQueryLimit(const ScopedQueryLimit&) = delete;
  ScopedQueryLimit& operator=(const ScopedQueryLimit&) = delete;
};
}  // namespace testing

}  // namespace lumora::lumsdk::product
