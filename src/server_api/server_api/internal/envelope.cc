/*
 * Decodes the JSON wrapper around an answer and draws the server's clock and the error kind from
 * it. `DecodeEnvelope` comes first and the other two work on its result; `data` is kept as JSON
 * text and parsed again where a caller needs its content.
 */
#include "server_api/server_api/internal/envelope.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/timex/timex.h"

namespace lumora::server_api::internal {

Result<Envelope> DecodeEnvelope(std::string_view body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    if (e.byte <= 1 && body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Fail(errors::New("unexpected end of JSON input"));
    }
    return Fail(errors::New(e.what()));
  }
  Envelope env;
  // A JSON null is no error and leaves the defaults in place.
  if (j.is_null()) return env;
  if (!j.is_object()) {
    return Fail(errors::Newf("json: cannot unmarshal {} into Go value of type server_api.response",
                             j.type_name()));
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& v = it.value();
    if (key == "now") {
      if (v.is_null()) continue;
      // Accepts integers from zero up; -1 and 1.5 are refused.
      if (!v.is_number_unsigned()) {
        return Fail(errors::Newf(
            "json: cannot unmarshal {} into Go struct field response.now of type uint64",
            v.is_number() ? "number " + v.dump() : std::string(v.type_name())));
      }
      env.now = v.get<std::uint64_t>();
    } else if (key == "success") {
      if (v.is_null()) continue;
      if (!v.is_boolean()) {
        return Fail(errors::Newf(
            "json: cannot unmarshal {} into Go struct field response.success of type bool",
            v.type_name()));
      }
      env.success = v.get<bool>();
    } else if (key == "data") {
      env.data = v.dump();
      // Tells an explicit null from a missing `data`, which leaves the text unset.
      env.data_null = v.is_null();
    }
  }
  return env;
}

void ObserveEnvelopeTime(const Envelope& envelope) {
  if (envelope.now == 0) return;
  // Capped at the signed maximum, since a larger value would turn negative in the cast.
  std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  core::timex::ObserveServerTime(static_cast<std::int64_t>(std::min(envelope.now, max)));
}

std::string EnvelopeErrorKind(const Envelope& envelope) {
  if (!envelope.data || envelope.data_null) return {};
  // Parses without exceptions: invalid text gives a value that is no object, hence an empty kind.
  nlohmann::json d = nlohmann::json::parse(*envelope.data, nullptr, false);
  if (!d.is_object()) return {};
  auto it = d.find("error");
  if (it == d.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace lumora::server_api::internal
