// Query texts of field values (`ValueToString`), by kind:
//   bool "true"/"false"; integers and enums in decimal; double the shortest
//   decimal that reads back the same, never with an exponent; float widened
//   to double first (0.1f is 0.10000000149011612); text unchanged; bytes as
//   their bytes; a set optional by these rules (an unset one is empty); a
//   nested message its protobuf short text; maps and anything else empty.
// A list (`SliceToCommaString`): its elements' texts with the empty ones
// dropped, joined by ",".
#include "lumsdk/pcsdk_api/pcsdk_api.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>

#include "apis/annotations.pb.h"
#include "core/logging/logging.h"
#include "lumsdk/common/common.h"
#include "schema/codec.h"
#include "server_api/http/http.h"
#include "server_api/server_api/client.h"
#include "server_api/server_api/deps.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/sign.h"
#include "settings/account_repo/account_repo.h"
#include "settings/settings/settings.h"

namespace lumora::lumsdk::pcsdk_api {
namespace {

namespace pb = google::protobuf;
namespace http = server_api::http;
using CppType = pb::FieldDescriptor::CppType;

// Created on first use and never deleted, so that it stays usable by code that logs while statics
// are destroyed at exit.
const logging::Logger& Log() {
  static const auto* log = new logging::Logger(logging::Named("pcsdk_api"));
  return *log;
}

// Guards the optional in `TestHost`. That function returns a reference, so the lock must be held
// for as long as the reference is used.
std::mutex host_mu;
std::optional<std::string>& TestHost() {
  static std::optional<std::string> host;
  return host;
}

// A test host wins over the setting. It is copied out under the lock, and the lock is released
// before the settings are asked, so the two are not held together.
std::string PcSdkHost() {
  {
    std::lock_guard lock(host_mu);
    if (TestHost()) return *TestHost();
  }
  return settings::Default().PCSDKHost();
}

// The form name is preferred, then the JSON name, then the field's own name. Anything from the
// first comma on is cut, so an annotated name "id,opt" gives the key "id".
std::string QueryKey(const pb::FieldDescriptor* field) {
  std::string key = field->name();
  const pb::FieldOptions& options = field->options();
  if (options.HasExtension(apis::field)) {
    const apis::FieldOptions& fo = options.GetExtension(apis::field);
    if (!fo.form().name().empty()) {
      key = fo.form().name();
    } else if (!fo.json().name().empty()) {
      key = fo.json().name();
    }
  }
  if (auto comma = key.find(','); comma != std::string::npos) key.resize(comma);
  return key;
}

// The text of a value of `field` (element `index` of a list, or the singular
// value when index < 0).
std::string Text(const Message& m, const pb::FieldDescriptor* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case CppType::CPPTYPE_BOOL:
      return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
    case CppType::CPPTYPE_INT32:
      return std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case CppType::CPPTYPE_INT64:
      return std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case CppType::CPPTYPE_UINT32:
      return std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case CppType::CPPTYPE_UINT64:
      return std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case CppType::CPPTYPE_ENUM:
      return std::to_string(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case CppType::CPPTYPE_DOUBLE:
      return FloatText(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case CppType::CPPTYPE_FLOAT:
      return FloatText(
          static_cast<double>(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f)));
    case CppType::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
    case CppType::CPPTYPE_MESSAGE:
      // Map fields are repeated messages to protobuf, so without this test their entries would be
      // printed as short text.
      if (f->is_map()) return {};
      return (rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f)).ShortDebugString();
  }
  return {};
}

// Decides which fields a query leaves out. A field with presence is dropped only when unset, so an
// optional integer set to 0 is sent as "0", while a plain integer of 0 is omitted. A list is
// dropped only when it has no elements.
bool IsZero(const Message& m, const pb::FieldDescriptor* f) {
  const pb::Reflection* r = m.GetReflection();
  if (f->is_repeated()) return r->FieldSize(m, f) == 0;
  if (f->cpp_type() == CppType::CPPTYPE_MESSAGE || f->has_presence()) return !r->HasField(m, f);
  switch (f->cpp_type()) {
    case CppType::CPPTYPE_BOOL: return !r->GetBool(m, f);
    case CppType::CPPTYPE_INT32: return r->GetInt32(m, f) == 0;
    case CppType::CPPTYPE_INT64: return r->GetInt64(m, f) == 0;
    case CppType::CPPTYPE_UINT32: return r->GetUInt32(m, f) == 0;
    case CppType::CPPTYPE_UINT64: return r->GetUInt64(m, f) == 0;
    case CppType::CPPTYPE_ENUM: return r->GetEnumValue(m, f) == 0;
    case CppType::CPPTYPE_DOUBLE: return r->GetDouble(m, f) == 0;
    case CppType::CPPTYPE_FLOAT: return r->GetFloat(m, f) == 0;
    case CppType::CPPTYPE_STRING: {
      // `GetStringReference` may need a place to build the string and return a reference to it, so
      // this must outlive the call.
      std::string scratch;
      return r->GetStringReference(m, f, &scratch).empty();
    }
    default: return false;
  }
}

// The context is asked as well as the error, because a call cut short by a cancelled context may
// report some other error.
bool ContextEnded(const Context& ctx, const Error& err) {
  return ctx.Err() || errors::Is(err, context::ErrCanceled) ||
         errors::Is(err, context::ErrDeadlineExceeded);
}

// `answer` may hold an error, so the body and status are read only on success; a failure is logged
// with an empty body and status 0. The query and both bodies pass through the masking helpers
// first and must not be added here unmasked.
void WriteLog(std::chrono::steady_clock::time_point start, const http::Request& req,
              std::string_view request_body, const Result<SignedAnswer>& answer) {
  logging::Logger log = Log().WithCost(start);
  if (!answer) log = log.WithError(answer.error());
  log.Debugw("send request for PCSDK API", "method", req.method, "path", req.url.Path(), "host",
             req.url.host, "query", common::MaskQueryForLog(req.url.raw_query), "request_body",
             common::MaskBodyForLog(request_body), "response_body",
             answer ? common::MaskBodyForLog(answer->body) : std::string(), "status_code",
             answer ? answer->status : 0);
}

}  // namespace

// The parameters are copied on each call, not moved out, so one option can serve several requests.
// They replace the whole struct, so a later option of this kind overrides an earlier one.
RequestOption WithCommonParams(CommonParams params) {
  return [params = std::move(params)](RequestOptions& o) { o.commonParams = params; };
}

// The routes are bound to their messages in routes_<family>.cc and product_auth.cc.

std::string FloatText(double v) {
  // Fixed notation can be long: the largest double has 309 digits, and the smallest ones need over
  // 320 decimals plus a sign. 400 characters hold both.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

// An unset optional must be caught here, since `Text` would return its default, such as "0". An
// unset message needs no such test: reflection gives the default instance, whose short text is
// empty.
std::string ValueToString(const Message& message, const pb::FieldDescriptor* field) {
  if (field->is_repeated()) return SliceToCommaString(message, field);
  if (field->has_presence() && field->cpp_type() != CppType::CPPTYPE_MESSAGE &&
      !message.GetReflection()->HasField(message, field)) {
    return {};
  }
  return Text(message, field, -1);
}

// Strings "a", "" and "b" give "a,b", so positions in the list are lost. Numbers have no empty
// text, so a 0 stays as "0". Commas inside an element are not escaped.
std::string SliceToCommaString(const Message& message, const pb::FieldDescriptor* field) {
  if (field->is_map()) return {};
  std::string out;
  const int n = message.GetReflection()->FieldSize(message, field);
  for (int i = 0; i < n; ++i) {
    std::string t = Text(message, field, i);
    if (t.empty()) continue;
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

// Builds the request, lets `SendRequestWithSign` send it and maps each failure to one of the
// common errors. `request` and `response` may be null as far as the checks here go; without a
// request the body is empty and the query holds just the common parameters.
Error SendRequest(const Context& ctx, const MethodDesc& desc, const Message* request,
                  Message* response, const std::vector<RequestOption>& options) {
  // A bound route takes only its own messages.
  if ((desc.request_type && request && request->GetDescriptor() != desc.request_type) ||
      (desc.reply_type && response && response->GetDescriptor() != desc.reply_type)) {
    return common::InternalServerError;
  }
  RequestOptions opts;
  for (const RequestOption& o : options) {
    if (o) o(opts);
  }
  server_api::Deps deps = server_api::CurrentDeps();
  http::Values query;
  query["X-UA"] = {deps.xua_for_user(deps.user_id())};
  if (!opts.commonParams.ClientId.empty()) query["client_id"] = {opts.commonParams.ClientId};

  Result<http::Request> req = http::NewRequest(ctx, desc.method, PcSdkHost() + desc.path);
  if (!req) return common::InternalServerError;
  req->header.Set("Content-Type", "application/json");

  std::string body;
  if (request) {
    // Only a POST carries the message as a JSON body; with other methods each non-zero field
    // becomes a query parameter.
    if (desc.method == "POST") {
      schema::JsonOptions json;
      json.empty_lists = true;
      Result<std::string> encoded = schema::EncodeJson(*request, json);
      if (!encoded) return common::InternalServerError;
      body = std::move(*encoded);
    } else {
      const pb::Descriptor* d = request->GetDescriptor();
      for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        if (IsZero(*request, f)) continue;
        // Both branches give a list the same text, because `ValueToString` hands repeated fields
        // to `SliceToCommaString`. The value is appended, so a field whose key is already in the
        // query, such as "client_id", adds a second value instead of replacing the first.
        const bool list = f->is_repeated() && f->type() != pb::FieldDescriptor::TYPE_BYTES;
        query[QueryKey(f)].push_back(list ? SliceToCommaString(*request, f)
                                          : ValueToString(*request, f));
      }
    }
  }
  // The query has to be complete before the request is handed on, because signing happens there.
  req->url.raw_query = http::EncodeQuery(query);

  Result<SignedAnswer> answer = SendRequestWithSign(std::move(*req), std::move(body));
  // The HTTP status is not looked at here: an answer of any status goes to the parser, which works
  // from the body.
  if (answer) return common::ParseLumServerResponse(answer->body, response);
  const Error& err = answer.error();
  // Tested first, so a missing credential is reported as unauthorised even if the context has
  // ended as well.
  if (errors::Is(err, settings::account_repo::ErrNoCredential)) return common::UnauthorizedError;
  if (server_api::IsTransportError(err) || ContextEnded(ctx, err)) return common::NetworkError;
  return common::InternalServerError;
}

// The identity is captured once, before anything else; if that fails, the function returns without
// sending or logging.
Result<SignedAnswer> SendRequestWithSign(http::Request request, std::string body) {
  RETURN_IF_ERROR(server_api::CaptureIdentity(request));
  const auto start = std::chrono::steady_clock::now();
  // Copied, not moved, because `WriteLog` needs the body after the request is sent.
  request.body = body;
  // A lambda, so that an early return on error leaves only the attempt and the failure still
  // reaches `WriteLog`.
  auto attempt = [&]() -> Result<SignedAnswer> {
    server_api::InjectHeaders(request);
    // Signing comes after the headers are injected and directly before sending; a change to the
    // request after this line would not be covered by the signature.
    RETURN_IF_ERROR(server_api::Sign(request));
    Result<http::Response> resp = server_api::Client()->Do(request);
    if (!resp) return Fail(resp.error());
    server_api::ObserveResponse(request, &*resp);
    // The result is held until the body is closed, so the body is closed also when reading fails.
    Result<std::string> read = http::ReadAll(resp->body.get());
    (void)resp->body->Close();
    if (!read) return Fail(read.error());
    return SignedAnswer{std::move(*read), resp->status};
  };
  Result<SignedAnswer> answer = attempt();
  WriteLog(start, request, body, answer);
  return answer;
}

namespace testing {
ScopedHost::ScopedHost(std::string host) {
  std::lock_guard lock(host_mu);
  TestHost() = std::move(host);
}
// Clears the override instead of going back to an earlier one, so after nested scopes the inner
// destructor already returns callers to the setting.
ScopedHost::~ScopedHost() {
  std::lock_guard lock(host_mu);
  TestHost().reset();
}
}  // namespace testing

}  // namespace lumora::lumsdk::pcsdk_api
