/*
 * Turns a JSON request text into one call on the legacy migration functions and its result back
 * into JSON text. HandleRequest decodes the text into a Request, Run picks the function by
 * operation name, and the value it yields is wrapped as "data". A failure while decoding or
 * running goes to LogFailure with its cause, while the caller gets a fixed message.
 */
#include "core/legacyconfig/request.h"

#include <exception>
#include <optional>

#include "core/legacyconfig/internal/json_values.h"
#include "core/legacyconfig/legacyconfig.h"

namespace lumora::core::legacyconfig {
namespace {

using internal::Json;

const Error& ErrRequestNotObject = errors::Sentinel("request is not a JSON object");
const Error& ErrRequestBadJson = errors::Sentinel("request is not valid JSON");
const Error& ErrRequestMemberType = errors::Sentinel("request member is not a string");

struct Request {
  std::string operation;
  std::string filename;
};

Result<Request> DecodeRequest(std::string_view text) {
  std::optional<Json> parsed = internal::ParseJson(text);
  if (!parsed) return Fail(ErrRequestBadJson);
  Request request;
  // Tested before the object check, so the text null decodes to a request with empty members. Its
  // empty operation then matches no branch in Run and ends in ErrUnsupportedOperation.
  if (parsed->is_null()) return request;
  if (!parsed->is_object()) return Fail(ErrRequestNotObject);
  auto member = [&](const char* name, std::string& into) -> Error {
    auto it = parsed->find(name);
    if (it == parsed->end() || it->is_null()) return nullptr;
    if (!it->is_string()) return ErrRequestMemberType;
    // Reached only for a string, since get would throw on another type.
    into = it->get<std::string>();
    return nullptr;
  };
  RETURN_IF_ERROR(member("operation", request.operation));
  RETURN_IF_ERROR(member("filename", request.filename));
  return request;
}

std::string ErrorAnswer(std::string_view message) {
  Json answer = Json::object();
  answer["error"] = message;
  return answer.dump();
}

Result<Json> Run(boltdb::Db* db, const Request& request) {
  if (request.operation == "read") {
    ASSIGN_OR_RETURN(std::optional<Values> values, Snapshot(db, request.filename));
    // No snapshot becomes null, which stays distinct from a snapshot without values, answered as
    // {}.
    return values ? internal::ToObject(*values) : Json(nullptr);
  }
  if (request.operation == "reset") {
    RETURN_IF_ERROR(Reset(db, request.filename));
    return Json(nullptr);
  }
  if (request.operation == "complete") {
    ASSIGN_OR_RETURN(bool complete, Complete(db, request.filename));
    return Json(complete);
  }
  return Fail(ErrUnsupportedOperation);
}

}  // namespace

std::string HandleRequest(boltdb::Db* db, std::string_view request_text) {
  Result<Request> request = DecodeRequest(request_text);
  if (!request) {
    LogFailure("decode-request", request.error());
    return ErrorAnswer("invalid legacy migration request");
  }
  Result<Json> data = Run(db, *request);
  if (!data) {
    LogFailure(request->operation, data.error());
    return ErrorAnswer("legacy migration operation failed");
  }
  // Encoding can fail after Run has succeeded, as dump throws on a string that is not valid UTF-8;
  // a reset has already taken effect by then.
  try {
    Json answer = Json::object();
    answer["data"] = std::move(*data);
    return answer.dump();
  } catch (const std::exception& e) {
    Error err = errors::New(e.what());
    LogFailure("encode-response", err);
    return ErrorAnswer(err.message());
  }
}

}  // namespace lumora::core::legacyconfig
