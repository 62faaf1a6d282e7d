/*
 * Turns a typed request message into form text or query values, sends it signed, and decodes the
 * answer's envelope into the response message. Both CallMethod lookups lead to SendRequest, whose
 * attempts run through BindAndSend, Buffered and Exchange1; the stream senders take a separate
 * path that leaves the body unread. Per-call options travel in the request's context under two
 * keys private to this code. The order of steps matters: identity is bound before headers are
 * injected, headers come before the signature, and a retry starts again from the unsigned request.
 */
#include "server_api/server_api/pipeline.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "schema/codec.h"
#include "schema/service_desc.h"
#include "server_api/server_api/client.h"
#include "server_api/server_api/deps.h"
#include "server_api/server_api/failure_content.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/internal/envelope.h"
#include "server_api/server_api/sign.h"

namespace lumora::server_api {
namespace {

// Holds text that is already encoded; SendRequest uses it unchanged as the body.
struct FormBody {
  std::string text;
};
struct Sensitive {
  bool value = false;
};
// Both keys sit in the unnamed namespace, so other code reaches these values through the With
// functions and ShouldRedactBody.
const context::Key<FormBody> kFormBodyKey("server_api.formBody");
const context::Key<Sensitive> kSensitiveKey("server_api.sensitiveBody");

// Created on first use and not destroyed, so entries written late in shutdown still find a live
// logger.
const logging::Logger& Log() {
  static const auto* log = new logging::Logger(logging::Named("server_api"));
  return *log;
}

constexpr std::string_view kRedacted = "<redacted>";

// Flattens a message into one value per key, shared by the POST body and the query of other verbs.
Result<http::Values> FormValues(const Message& request) {
  ASSIGN_OR_RETURN(std::vector<schema::FormField> fields, schema::FormFields(request));
  http::Values values;
  for (schema::FormField& f : fields) {
    // Drops fields whose encoded text is empty. An encoded "0" or "false" is not empty and stays.
    if (f.key.empty() || f.value.empty()) continue;
    values[f.key] = {std::move(f.value)};
  }
  return values;
}

// kByContentType leads to SignLumoraRequest with the caller's key; kHeaderAlways leads to Sign,
// which takes no key, so the key passed along is then unused.
enum class Signature { kByContentType, kHeaderAlways };

// Works on the request after the exchange, but request_body is the text from before signing, so
// fields added by the signature do not appear in it.
void WriteExchangeLog(std::string_view message, std::chrono::steady_clock::time_point start,
                      const http::Request& req, std::string_view request_body,
                      const Result<Exchange>& result) {
  bool sensitive = ShouldRedactBody(req);
  logging::Logger log = Log().WithCost(start);
  if (!result) {
    // The error of a sensitive request is replaced by a fixed text, because its message could
    // quote what the redaction hides.
    log = log.WithError(sensitive ? errors::New("authentication request failed") : result.error());
  }
  std::string response_body;
  if (result && !sensitive) {
    response_body = RedactBodyForLog(result->body, result->response.header.Get("Content-Type"));
  }
  log.Debugw(logging::Message(message), "method", req.method, "path", req.url.Path(), "host",
             req.url.host, "query",
             sensitive ? std::string(kRedacted) : RedactFormForLog(req.url.raw_query),
             "request_body",
             sensitive ? std::string(kRedacted)
                       : RedactBodyForLog(request_body, req.header.Get("Content-Type")),
             "response_body", sensitive ? std::string(kRedacted) : response_body);
}

// Prepares, signs, sends, observes and reads one exchange of `clone`.
Result<Exchange> Exchange1(http::Request& clone, std::string_view key, Signature signature) {
  // Headers come first so that they are in place when the request is signed.
  InjectHeaders(clone);
  Error sign_err =
      signature == Signature::kHeaderAlways ? Sign(clone) : SignLumoraRequest(clone, key);
  if (sign_err) return Fail(sign_err);
  Result<http::Response> resp = Client()->Do(clone);
  if (!resp) return Fail(resp.error());
  // Observed before the body is read, so a rejected credential is noticed even when reading fails.
  ObserveResponse(clone, &*resp);
  Result<std::string> answer = http::ReadAll(resp->body.get());
  (void)resp->body->Close();
  // Checked after Close, so the body is closed on a failed read too.
  if (!answer) return Fail(answer.error());
  return Exchange{std::move(*answer), std::move(*resp)};
}

Result<Exchange> Buffered(http::Request request, std::string body, std::string_view key,
                          Signature signature, std::string_view log_message) {
  auto start = std::chrono::steady_clock::now();
  // The limit covers preparing, sending and reading the body. It derives from the caller's
  // context, whose own cancellation still applies.
  auto [ctx, cancel] = context::WithTimeout(request.ctx, kRequestTimeout);
  http::Request clone = std::move(request);
  clone.ctx = ctx;
  // Copied, not moved, because the log below needs the unsigned text.
  clone.body = body;
  Result<Exchange> result = Exchange1(clone, key, signature);
  // The body has been read by now, so cancelling cuts nothing off. The context's values stay
  // readable, which the sensitive check in the log relies on.
  cancel();
  WriteExchangeLog(log_message, start, clone, body, result);
  return result;
}

Result<Exchange> BindAndSend(http::Request request, std::string body, std::string_view key,
                             Signature signature, std::string_view log_message) {
  // On failure this returns before anything is sent or logged.
  RETURN_IF_ERROR(CaptureIdentity(request));
  return Buffered(std::move(request), std::move(body), key, signature, log_message);
}

}  // namespace

MethodTable MethodTableOf(const schema::ServiceDesc& service) {
  MethodTable table;
  // The table shares ownership of the descriptions, so it may outlive the service description. Of
  // two methods with one name, the later stays.
  for (const auto& m : service.methods) table[m->name] = m;
  return table;
}

Result<std::string> MarshalForm(const Message* request) {
  if (!request) return std::string();
  ASSIGN_OR_RETURN(http::Values values, FormValues(*request));
  return http::EncodeQuery(values);
}

Error UnmarshalResponse(std::string_view body, Message* response) {
  ASSIGN_OR_RETURN(internal::Envelope env, internal::DecodeEnvelope(body));
  // The clock is stored before the data is checked, so an envelope without data still corrects it,
  // while the response message is left untouched.
  internal::ObserveEnvelopeTime(env);
  if (!env.data) return errors::New("unexpected end of JSON input");
  response->Clear();
  // Null data is a success, with the message already cleared.
  if (env.data_null) return nullptr;
  return schema::DecodeJson(*env.data, response);
}

Context WithFormBody(const Context& ctx, const http::Values& form) {
  return context::WithValue(ctx, kFormBodyKey, FormBody{http::EncodeQuery(form)});
}

Context WithSensitiveBody(const Context& ctx) {
  return context::WithValue(ctx, kSensitiveKey, Sensitive{true});
}

bool ShouldRedactBody(const http::Request& request) {
  if (const Sensitive* s = request.ctx.Value(kSensitiveKey); s && s->value) return true;
  std::string path = request.url.Path();
  auto ends = [&](std::string_view suffix) {
    // The length test must come first: for a path shorter than the suffix the unsigned subtraction
    // would wrap round.
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  // rfind from position 0 can match at the start alone, which makes it a prefix test. "/oauth"
  // without the final slash does not begin with "/oauth/".
  auto begins = [&](std::string_view prefix) { return path.rfind(prefix, 0) == 0; };
  return ends("/epic/account/v1/bind") || begins("/passport/") || begins("/oauth/") ||
         begins("/phone/");
}

Error SendRequest(const Context& ctx, const std::shared_ptr<const MethodDesc>& desc,
                  const Message* request, Message* response) {
  std::string body;
  http::Values query;
  // An explicit form wins over the message, which is then not encoded at all.
  if (const FormBody* form = ctx.Value(kFormBodyKey)) {
    if (desc->method != "POST") {
      return NewAPIError(desc, 0, errors::New("explicit form requires POST"));
    }
    body = form->text;
  } else if (request) {
    if (desc->method == "POST") {
      Result<std::string> encoded = MarshalForm(request);
      if (!encoded) return NewAPIError(desc, 0, encoded.error());
      body = std::move(*encoded);
    } else {
      Result<http::Values> values = FormValues(*request);
      if (!values) return NewAPIError(desc, 0, values.error());
      query = std::move(*values);
    }
  }
  Deps deps = CurrentDeps();
  Result<http::Request> req = http::NewRequest(ctx, desc->method, deps.server_host() + desc->path);
  if (!req) return NewAPIError(desc, 0, req.error());
  // Set after the message's fields, so it replaces a field of the same name. For a POST it is the
  // whole query.
  query["X-UA"] = {deps.xua_for_user(deps.user_id())};
  req->url.raw_query = http::EncodeQuery(query);
  req->header.Set("Content-Type", "application/x-www-form-urlencoded");
  // Bound here so that a binding error goes back unwrapped and both attempts start from the same
  // identity.
  RETURN_IF_ERROR(CaptureIdentity(*req));

  // Request and body are passed as copies. The originals stay unsigned, so a second attempt gets
  // its own time and nonce.
  Result<Exchange> first = SendRequestForLumoraAPI(*req, body);
  if (!first) return NewAPIError(desc, 0, first.error());
  Exchange* answer = &*first;
  // Declared outside the branch because answer may point into it until the decoding below.
  Result<Exchange> second;
  if (answer->response.status != 200) {
    Error refusal = ToErrorFromAnswer(desc, answer->response.status, answer->body);
    const ServerError* se = AsServerError(refusal);
    if (!se || se->type() != kInvalidTimeKind) return refusal;
    second = SendRequestForLumoraAPI(*req, body);
    if (!second) return NewAPIError(desc, 0, second.error());
    // A second refusal is returned whatever its kind, which bounds the call at two requests.
    if (second->response.status != 200) {
      return ToErrorFromAnswer(desc, second->response.status, second->body);
    }
    answer = &*second;
  }
  // Decoding failures carry status 0 although the HTTP answer was 200.
  if (Error err = UnmarshalResponse(answer->body, response); err) return NewAPIError(desc, 0, err);
  return nullptr;
}

Error CallMethod(const MethodTable& methods, std::string_view name, const Context& ctx,
                 const Message* request, Message* response) {
  auto it = methods.find(name);
  // An entry with a null description counts as not found.
  if (it == methods.end() || !it->second) return errors::Newf("method {} not found", name);
  return SendRequest(ctx, it->second, request, response);
}

Error CallMethod(const google::protobuf::MethodDescriptor& method, const Context& ctx,
                 const Message* request, Message* response) {
  std::optional<schema::HttpBinding> binding = schema::HttpBindingOf(method);
  if (!binding) return errors::Newf("method {} not found", method.name());
  // Shared, because an error made for this call may keep the description after the call returns.
  auto desc = std::make_shared<MethodDesc>();
  desc->name = binding->method;
  desc->method = binding->verb;
  desc->path = binding->path;
  desc->request_type = method.input_type();
  desc->reply_type = method.output_type();
  return SendRequest(ctx, desc, request, response);
}

// Skips the identity binding that the other buffered senders do and signs with the caller's key.
Result<Exchange> SendRequestWithSecret(http::Request request, std::string body,
                                       std::string_view key) {
  return Buffered(std::move(request), std::move(body), key, Signature::kByContentType,
                  "send request for Lumora API");
}

Result<Exchange> SendRequestForLumoraAPI(http::Request request, std::string body) {
  return BindAndSend(std::move(request), std::move(body), LumoraAPIKey(), Signature::kByContentType,
                     "send request for Lumora API");
}

Result<Exchange> SendRequestForReportAPI(http::Request request, std::string body) {
  return BindAndSend(std::move(request), std::move(body), LumoraAPIKey(), Signature::kByContentType,
                     "send request for Lumora API");
}

Result<Exchange> SendRequestForPubAPI(http::Request request, std::string body) {
  return BindAndSend(std::move(request), std::move(body), PubAPIKey(), Signature::kByContentType,
                     "send request for Lumora API");
}

Result<Exchange> SendRequestForPcSdkAPI(http::Request request, std::string body) {
  return BindAndSend(std::move(request), std::move(body), LumoraAPIKey(), Signature::kHeaderAlways,
                     "send request for PCSDK API");
}

Result<http::Response> SendStreamRequestWithSecret(http::Request request, std::string body,
                                                   std::string_view key) {
  auto start = std::chrono::steady_clock::now();
  // Kept for the log, since the body is moved into the request and may change when it is signed.
  std::string request_body = body;
  request.body = std::move(body);
  InjectHeaders(request);
  Error err = SignForm(request, key);
  // A signing failure takes the place of the response, so nothing is sent but the entry below is
  // still written.
  Result<http::Response> resp = err ? Result<http::Response>(Fail(err)) : Client()->Do(request);
  if (resp) ObserveResponse(request, &*resp);
  bool sensitive = ShouldRedactBody(request);
  logging::Logger log = Log().WithCost(start);
  if (!resp) {
    log = log.WithError(sensitive ? errors::New("authentication request failed") : resp.error());
  }
  log.Debugw("send stream request for Lumora API", "method", request.method, "path",
             request.url.Path(), "host", request.url.host, "status", resp ? resp->status : 0,
             "request_body",
             sensitive ? std::string(kRedacted)
                       : RedactBodyForLog(request_body, request.header.Get("Content-Type")));
  return resp;
}

Result<http::Response> SendStreamRequestForLumoraAPI(http::Request request, std::string body) {
  RETURN_IF_ERROR(CaptureIdentity(request));
  return SendStreamRequestWithSecret(std::move(request), std::move(body), LumoraAPIKey());
}

bool IsInvalidTimeAnswer(int status, std::string_view body) {
  // An answer that is not an envelope gives false and leaves the clock alone; a successful one
  // still updates the clock.
  Result<internal::Envelope> env = internal::DecodeEnvelope(body);
  if (!env) return false;
  internal::ObserveEnvelopeTime(*env);
  return status != 200 && !env->success && internal::EnvelopeErrorKind(*env) == "invalid_time";
}

}  // namespace lumora::server_api
