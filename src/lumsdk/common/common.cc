/*
 * Turns the SDK server's answers into protobuf messages or SdkErrors, and prepares bodies and
 * queries for the log. The parser checks the envelope first, then reads "data" either as the
 * response or as an error record, whose kind is mapped to a code. Each decoding failure is logged
 * with its data masked and comes back as InternalServerError. Masking handles open ids
 * structurally, on parsed JSON or query values, and leaves the other sensitive values to the
 * server_api redactors. The only state is constant, so calls don't depend on each other.
 */
#include "lumsdk/common/common.h"
#include "lumsdk/lumsdk.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>

#include <cctype>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/logging_sinks/secrets.h"
#include "schema/codec_json.h"
#include "server_api/http/http.h"
#include "server_api/server_api/failure_content.h"

namespace lumora::lumsdk::common {
namespace {

using json = nlohmann::json;

const std::string kMasked(core::logging_sinks::kMaskedValue);

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, and a byte of a UTF-8 name may be a
  // negative char, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsOpenIdName(std::string_view name) {
  const std::string l = Lower(name);
  for (std::string_view part : {"openid", "open_id", "unionid", "union_id"}) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// Walks the document in place. A member with a matching name is replaced whole, even if it holds
// an object or array, so there is no need to descend into it; a null stays null, which keeps "no
// id" visible in the log.
void MaskOpenIds(json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (IsOpenIdName(it.key()) && !it.value().is_null()) {
        it.value() = kMasked;
      } else {
        MaskOpenIds(it.value());
      }
    }
  } else if (v.is_array()) {
    for (json& e : v) MaskOpenIds(e);
  } else if (v.is_string()) {
    // JSON carried inside a string is masked in turn.
    const std::string& s = v.get_ref<const std::string&>();
    if (!s.empty() && (s.front() == '{' || s.front() == '[')) {
      json inner = json::parse(s, nullptr, false);
      if (!inner.is_discarded()) {
        // The string is written back from the parsed document, so its spacing and key order can
        // differ from what was received.
        MaskOpenIds(inner);
        v = inner.dump();
      }
    }
  }
}

// The X-UA value with its user and device values masked and the rest
// redacted as text.
std::string MaskXUA(std::string_view xua) {
  server_api::http::Values inner;
  (void)server_api::http::ParseQuery(xua, &inner);
  for (auto& [k, list] : inner) {
    for (std::string& v : list) {
      // These two names are compared exactly, case included; other values stay readable except for
      // what RedactFailureText removes.
      v = (k == "UID" || k == "VID") ? kMasked : server_api::RedactFailureText(v);
    }
  }
  return server_api::http::EncodeQuery(inner);
}

const char* JsonTypeName(const json& v) { return v.type_name(); }

// Go-like reading of one member into a fixed type: null and absent are zero.
bool ReadInt64(const json& obj, const char* key, std::int64_t* out, std::string* err) {
  // Absent and null return true without touching *out, so the caller's initial value stands and
  // must already be zero. False comes with *err set.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    // A value such as 9223372036854775808 parses as unsigned and would turn negative in an int64,
    // so it is refused. A number written with a fraction or exponent, such as 1.0, isn't an
    // integer to the parser and falls through to the type error.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
      *err = std::string("json: cannot unmarshal number into field ") + key + " of type int64";
      return false;
    }
    *out = it->get<std::int64_t>();
    return true;
  }
  *err = std::string("json: cannot unmarshal ") + JsonTypeName(*it) + " into field " + key +
         " of type int64";
  return false;
}

bool ReadString(const json& obj, const char* key, std::string* out, std::string* err) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_string()) {
    *out = it->get<std::string>();
    return true;
  }
  *err = std::string("json: cannot unmarshal ") + JsonTypeName(*it) + " into field " + key +
         " of type string";
  return false;
}

bool ReadBool(const json& obj, const char* key, bool* out, std::string* err) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_boolean()) {
    *out = it->get<bool>();
    return true;
  }
  *err = std::string("json: cannot unmarshal ") + JsonTypeName(*it) + " into field " + key +
         " of type bool";
  return false;
}

// The comparison is exact. With "code" 40 in the record, kind "not_found" gives 11 and the 40 is
// dropped, while "business_code_error" gives 40; an empty or unlisted kind gives 1.
std::int64_t CodeOfKind(std::string_view kind, std::int64_t business) {
  struct Entry {
    std::string_view kind;
    std::int64_t code;
  };
  static constexpr Entry kTable[] = {
      {"access_denied", 2},       {"invalid_request", 5},     {"forbidden", 6},
      {"user_is_deactivated", 7}, {"server_error", 8},        {"sdk_error", 9},
      {"invalid_time", 9},        {"replay_attacks", 9},      {"network_error", 10},
      {"not_found", 11},          {"insufficient_scope", 12},
  };
  if (kind == "business_code_error") return business;
  for (const Entry& e : kTable) {
    if (e.kind == kind) return e.code;
  }
  return 1;
}

// Logs and returns the error in one step, so that each failing branch of ParseLumServerResponse
// can return it directly.
Error DataFailure(std::string_view type, const std::string& err, const json& data) {
  logging::Global().Errorw("failed to unmarshal LumServerResponse.Data", "type", std::string(type),
                           "err", err, "data",
                           MaskBodyForLog(data.is_discarded() ? std::string() : data.dump()));
  return InternalServerError;
}

}  // namespace

Error NewSdkError(std::int64_t code, std::string message) {
  return Error(std::make_shared<const SdkError>(code, std::move(message)));
}

std::int64_t SdkCode(const Error& err) {
  if (!err) return 0;
  if (const SdkError* e = errors::As<SdkError>(err)) return e->code();
  return 8;
}

std::string SdkMessage(const Error& err) {
  if (const SdkError* e = errors::As<SdkError>(err)) return e->message();
  return err.message();
}

// Meant for failures: code 0, which SdkCode gives for no error, would also end up as 7, as do 1,
// 11 and 12.
int RequestResultForCode(std::int64_t code) {
  switch (code) {
    case 2: return 6;
    case 5: return 4;
    case 6: return 9;
    case 8:
    case 9: return 5;
    case 10: return 8;
    default: return 7;
  }
}

Error ParseLumServerResponse(std::string_view body, google::protobuf::Message* response) {
  response->Clear();
  // With exceptions turned off, malformed text gives a discarded value instead of throwing.
  json env = json::parse(body.begin(), body.end(), nullptr, false);
  std::string err;
  std::int64_t now = 0;
  bool success = false;
  if (env.is_discarded()) {
    err = body.empty() ? "unexpected end of JSON input" : "invalid character in JSON input";
  } else if (!env.is_object()) {
    err = std::string("json: cannot unmarshal ") + env.type_name() +
          " into Go value of type LumServerResponse";
  } else {
    (void)(ReadInt64(env, "now", &now, &err) && ReadBool(env, "success", &success, &err));
  }
  // err is the only sign of failure here. The reads before it stop at the first bad member, so a
  // "now" of the wrong type fails the whole envelope even when "success" is fine.
  if (!err.empty()) {
    logging::Global().Errorw("failed to unmarshal LumServerResponse", "err", err, "data",
                             MaskBodyForLog(body));
    return InternalServerError;
  }
  auto data = env.find("data");
  if (success) {
    const std::string type = response->GetDescriptor()->name();
    if (data == env.end()) return DataFailure(type, "unexpected end of JSON input", json());
    // The response was cleared on entry, so null leaves it empty and still counts as success.
    if (data->is_null()) return nullptr;
    if (!data->is_object()) {
      return DataFailure(
          type, std::string("cannot read ") + type + " from JSON " + data->type_name(), *data);
    }
    if (Error e = schema::DecodeJsonValue(*data, response); e) {
      // A decode that fails midway may have set some fields; clearing again keeps the caller from
      // seeing half a message.
      response->Clear();
      return DataFailure(type, e.message(), *data);
    }
    return nullptr;
  }
  constexpr std::string_view kErrType = "LumServerErrorResponse";
  if (data == env.end()) return DataFailure(kErrType, "unexpected end of JSON input", json());
  if (data->is_null()) return NewSdkError(1, "");
  if (!data->is_object()) {
    return DataFailure(kErrType,
                       std::string("json: cannot unmarshal ") + data->type_name() +
                           " into Go value of type LumServerErrorResponse",
                       *data);
  }
  std::int64_t code = 0;
  std::string msg, kind, description;
  // The members are optional, but one of the wrong type spoils the record. That includes
  // error_description, which is read for this check and not passed on.
  if (!(ReadInt64(*data, "code", &code, &err) && ReadString(*data, "msg", &msg, &err) &&
        ReadString(*data, "error", &kind, &err) &&
        ReadString(*data, "error_description", &description, &err))) {
    return DataFailure(kErrType, err, *data);
  }
  return NewSdkError(CodeOfKind(kind, code), std::move(msg));
}

// Any server other than "staging" counts as production and any region other than "cn" as global.
int LumSdkCppRegion() {
  const buildinfo::BuildInfo& b = buildinfo::Get();
  const bool cn = b.region == "cn";
  if (b.server == "staging") return cn ? 2 : 3;
  return cn ? 0 : 1;
}

std::string MaskBodyForLog(std::string_view body) {
  if (body.empty()) return {};
  json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded()) return server_api::RedactFailureText(body);
  // Open ids are masked while the document is still a tree, because names can then be matched
  // exactly where they occur. The logged text is the tree written out again, not the received
  // bytes.
  MaskOpenIds(doc);
  return server_api::RedactBodyForLog(doc.dump(), "application/json");
}

std::string MaskQueryForLog(std::string_view query) {
  server_api::http::Values values;
  (void)server_api::http::ParseQuery(query, &values);
  // X-UA holds a query of its own inside one value, so it is taken out, masked by MaskXUA and put
  // back only after the outer query has been redacted.
  std::vector<std::string> xua;
  if (auto it = values.find("X-UA"); it != values.end()) {
    for (const std::string& v : it->second) xua.push_back(MaskXUA(v));
    values.erase(it);
  }
  for (auto& [k, list] : values) {
    if (!IsOpenIdName(k)) continue;
    for (std::string& v : list) v = kMasked;
  }
  // RedactFormForLog works on encoded text, so the values are encoded for it and parsed again to
  // let X-UA rejoin them.
  server_api::http::Values out;
  (void)server_api::http::ParseQuery(
      server_api::RedactFormForLog(server_api::http::EncodeQuery(values)), &out);
  if (!xua.empty()) out["X-UA"] = std::move(xua);
  return server_api::http::EncodeQuery(out);
}

void FillSdkError(const Error& err, ::lumsdk::Error* out) {
  out->set_code(SdkCode(err));
  out->set_message(SdkMessage(err));
}

::lumsdk::Error ToSdkError(const Error& err) {
  ::lumsdk::Error e;
  FillSdkError(err, &e);
  return e;
}

}  // namespace lumora::lumsdk::common
