// The request pipeline of typed platform calls, and the send functions.
//
// `CallMethod` runs one described method (name, HTTP verb, path below the
// server base URL) with a request message and fills the response message:
//   1. the request message is form-encoded by its schema (form names, zero
//      values left out except booleans whose default is true, lists joined by
//      ",", records as JSON); a POST sends it as the body, every other verb as
//      the query (an explicit form bound with WithFormBody replaces it and
//      requires POST);
//   2. URL = SERVER_HOST followed by the path; the query gets X-UA (the client
//      descriptor) and every verb Content-Type
//      application/x-www-form-urlencoded;
//   3. the account identity is bound (identity.h; its error is returned as
//      it is and nothing is sent);
//   4. the main-API sender prepares (MAC authorisation), signs (form
//      signature, none for GET) and sends through the process-wide client
//      with a 60 s limit on the whole exchange;
//   5. an answer other than 200 is decoded into a ServerError; one of kind
//      invalid_time is sent once more (signed anew with the corrected clock
//      and a new nonce), never a third time;
//   6. a 200 answer's envelope {"success","now","data"} is decoded: a non-zero
//      "now" sets the server clock offset, "data" fills the response message
//      (unknown keys ignored, null leaves it empty, absent fails with
//      "unexpected end of JSON input").
// Every error is a ServerError carrying the method, except "method %s not
// found" (a name missing from the table) and the identity binding's error.
// At most two requests leave for one call; a call returns either a fully
// decoded response or an error.
//
// Send functions: each takes an addressed request (headers and query set) and
// the body bytes (the request's own body is replaced). The buffered ones read
// the whole answer and return it with the response (whose body is then
// closed); the stream ones return the response with its body unread, no time
// limit: the caller must close it. Each exchange writes one debug entry
// through the logger "server_api" ("send request for Lumora API", "send
// request for PCSDK API", "send stream request for Lumora API") whose query
// and bodies are redacted like failure logs, or "<redacted>" altogether for a
// sensitive request (ShouldRedactBody).
//
// Ownership: the request message is only read; the response message belongs
// to the caller. Threads: any number of calls at once; shared state is the
// process-wide client, the server clock offset and the read-only method
// tables.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "server_api/http/http.h"
#include "server_api/server_api/server_error.h"

namespace google::protobuf {
class Message;
class MethodDescriptor;
}  // namespace google::protobuf

namespace lumora::schema {
struct ServiceDesc;
}

namespace lumora::server_api {

using Message = google::protobuf::Message;

// A service's methods by name.
using MethodTable = std::map<std::string, std::shared_ptr<const MethodDesc>, std::less<>>;
MethodTable MethodTableOf(const schema::ServiceDesc& service);

// The time limit of one exchange of the buffered senders.
inline constexpr std::chrono::seconds kRequestTimeout{60};

// Runs the method `name` of `methods`; `request` may be null (no message).
// `response` is cleared and filled.
Error CallMethod(const MethodTable& methods, std::string_view name, const Context& ctx,
                 const Message* request, Message* response);
// The same for a schema method, by its (apis.http) binding.
Error CallMethod(const google::protobuf::MethodDescriptor& method, const Context& ctx,
                 const Message* request, Message* response);
// Typed form: the response message made by the pipeline.
template <class Response, class Request>
Result<std::unique_ptr<Response>> CallMethod(const MethodTable& methods, std::string_view name,
                                             const Context& ctx, const Request* request) {
  auto response = std::make_unique<Response>();
  if (Error err = CallMethod(methods, name, ctx, request, response.get()); err) return Fail(err);
  return response;
}

// The pipeline proper for one method description.
Error SendRequest(const Context& ctx, const std::shared_ptr<const MethodDesc>& desc,
                  const Message* request, Message* response);

// The form encoding of a request message ("" for none).
Result<std::string> MarshalForm(const Message* request);
// Decodes an answer envelope into `response` (and the server clock).
Error UnmarshalResponse(std::string_view body, Message* response);

// Binds an explicit form body: its values encoded at once (names sorted); the
// call made under the context sends exactly that text and must be a POST.
Context WithFormBody(const Context& ctx, const http::Values& form);
// Marks the bodies of calls made under the context sensitive: the debug log
// shows "<redacted>" for bodies and query and hides the error text.
Context WithSensitiveBody(const Context& ctx);
// The context says the bodies are sensitive, or the path ends in
// "/epic/account/v1/bind" or begins with "/passport/", "/oauth/" or "/phone/".
bool ShouldRedactBody(const http::Request& request);

// A buffered exchange: the answer body read whole, and the response (its
// body already closed).
struct Exchange {
  std::string body;
  http::Response response;
};
Result<Exchange> SendRequestForLumoraAPI(http::Request request, std::string body);
Result<Exchange> SendRequestForReportAPI(http::Request request, std::string body);
Result<Exchange> SendRequestForPubAPI(http::Request request, std::string body);
Result<Exchange> SendRequestForPcSdkAPI(http::Request request, std::string body);
Result<Exchange> SendRequestWithSecret(http::Request request, std::string body,
                                       std::string_view key);
Result<http::Response> SendStreamRequestForLumoraAPI(http::Request request, std::string body);
Result<http::Response> SendStreamRequestWithSecret(http::Request request, std::string body,
                                                   std::string_view key);

// The pass-through proxy's clock check: stores the server clock from "now",
// then tells whether the answer is a failure (status other than 200, "success"
// false) of kind invalid_time.
bool IsInvalidTimeAnswer(int status, std::string_view body);

}  // namespace lumora::server_api
