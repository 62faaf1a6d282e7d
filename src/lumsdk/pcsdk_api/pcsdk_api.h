// The one road of the game SDK service's calls to the SDK server API (the
// origin of setting PCSDK_HOST): a described route and a request message in,
// the response message or an SdkError (lumsdk/common) out.
//
// `SendRequest`, in this order:
//   1. the options are applied in order (a later one overwrites);
//   2. the query starts with "X-UA" (the client's X-UA text) and, when the
//      options carry one, "client_id";
//   3. the address is PCSDK_HOST followed by the route's path; a bad address
//      gives InternalServerError (8) with nothing sent or logged;
//   4. "Content-Type: application/json" on every verb;
//   5. a POST sends the whole request as one JSON object under its schema's
//      JSON names, every key present (an absent message is null, a list
//      without elements [] at every depth); any other verb sends no body and
//      adds each non-zero field of the request, in declaration order, to the
//      query under its form name (else JSON name, else field name, cut before
//      a comma): lists by `SliceToCommaString`, every other value by
//      `ValueToString`; zero values (empty text, 0, false, no elements, an
//      absent message, an unset optional) add nothing;
//   6. the query is form-encoded with keys in byte order;
//   7. `SendRequestWithSign`, then the answer's envelope is decoded
//      (common::ParseLumServerResponse) whatever the HTTP status. A failure
//      maps to: no credential for the account -> UnauthorizedError (2);
//      transport failure, cancelled or expired context -> NetworkError (10);
//      anything else -> InternalServerError (8).
// A call is never repeated and has no time limit of its own (the caller's
// context sets it); the envelope's "now" does not move the clock offset.
// A route bound to its messages (request_type, reply_type; see
// routes_<family>.cc) takes only those: another type gives
// InternalServerError with nothing sent.
//
// `SendRequestWithSign`: binds the call's identity (server_api::
// CaptureIdentity: the account bound to the context, else the active one; its
// failure is returned as it is, with nothing sent or logged), prepares the
// headers (MAC authorisation, X-UA of that account), signs with the header
// signature (x-lum-ts, x-lum-nonce, x-lum-sign), sends through the
// process-wide HTTP client, lets server_api::ObserveResponse see the answer
// (a 401 marks the credential revision rejected) and reads the whole body.
// It then writes one DEBUG record through the logger "pcsdk_api": "send
// request for PCSDK API" {method, path, host, query, request_body,
// response_body, status_code} with the error and the cost, the query and
// bodies masked as lumsdk/common says (never the headers).
//
// The route descriptors are constants; no state is kept between calls.
// Threads: any number of calls at once, each on its caller's task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "schema/service_desc.h"

namespace google::protobuf {
class Message;
class FieldDescriptor;
}  // namespace google::protobuf

namespace lumora::server_api::http {
struct Request;
}

namespace lumora::lumsdk::pcsdk_api {

using Message = google::protobuf::Message;
using MethodDesc = schema::MethodDesc;

struct CommonParams {
  // The client id of the game's SDK session.
  std::string ClientId;
};
struct RequestOptions {
  CommonParams commonParams;
};
using RequestOption = std::function<void(RequestOptions&)>;
RequestOption WithCommonParams(CommonParams params);

// The routes of the SDK server API.
extern const MethodDesc unlockMethodDesc;
extern const MethodDesc incrementMethodDesc;
extern const MethodDesc getApprovedScopesMethodDesc;
extern const MethodDesc checkAccessMethodDesc;
extern const MethodDesc checkPaymentLimitMethodDesc;
extern const MethodDesc submitPaymentMethodDesc;
extern const MethodDesc getGlobalConfigMethodDesc;
extern const MethodDesc submitScoresMethodDesc;
extern const MethodDesc friendScoresMethodDesc;
extern const MethodDesc topScoresMethodDesc;
extern const MethodDesc myFriendScoreMethodDesc;
extern const MethodDesc myTopScoreMethodDesc;
extern const MethodDesc userCenteredFriendScoresMethodDesc;
extern const MethodDesc userCenteredTopScoresMethodDesc;
extern const MethodDesc getUrlMethodDesc;
extern const MethodDesc queryDetailsMethodDesc;
extern const MethodDesc listByMeMethodDesc;
extern const MethodDesc followingByMeMethodDesc;
extern const MethodDesc fansByMeMethodDesc;
extern const MethodDesc friendSyncMethodDesc;

// The call; `request` may be null (no message). `response` is cleared and
// filled on success.
Error SendRequest(const Context& ctx, const MethodDesc& desc, const Message* request,
                  Message* response, const std::vector<RequestOption>& options = {});

// Typed form: the response message made here.
template <class Response, class Request, class... Options>
Result<std::unique_ptr<Response>> sendRequest(const Context& ctx, const MethodDesc& desc,
                                              const Request* request, Options&&... options) {
  auto response = std::make_unique<Response>();
  std::vector<RequestOption> opts{RequestOption(std::forward<Options>(options))...};
  if (Error err = SendRequest(ctx, desc, request, response.get(), opts); err) return Fail(err);
  return response;
}

struct SignedAnswer {
  std::string body;
  int status = 0;
};
// Sends a prepared request with `body` (see above).
Result<SignedAnswer> SendRequestWithSign(server_api::http::Request request, std::string body);

// The query text of one singular field of `message` (see the header of the
// .cc for the kinds), and of a list field.
std::string ValueToString(const Message& message, const google::protobuf::FieldDescriptor* field);
std::string SliceToCommaString(const Message& message,
                               const google::protobuf::FieldDescriptor* field);
// The shortest decimal text that reads back as `v`, never with an exponent.
std::string FloatText(double v);

namespace testing {
// Makes the calls use `host` as PCSDK_HOST until destroyed.
class ScopedHost {
 public:
  explicit ScopedHost(std::string host);
  ~ScopedHost();
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;
};
}  // namespace testing

}  // namespace lumora::lumsdk::pcsdk_api
