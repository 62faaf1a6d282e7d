// Module-private: the answer envelope {"success","now","data"} of the
// platform's HTTP APIs.
//
// `DecodeEnvelope` reads the three keys (others are ignored): "now" must be a
// non-negative integer (0 or absent: no server time), "success" a boolean,
// "data" anything; a body that is not a JSON object, or a key of the wrong
// type, fails with the decoder's message. A JSON null body gives an envelope
// without data. Setting the server clock from "now" is the caller's step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace lumora::server_api::internal {

struct Envelope {
  std::uint64_t now = 0;
  bool success = false;
  // The JSON text of "data"; nullopt when the key is absent.
  std::optional<std::string> data;
  bool data_null = false;
};

Result<Envelope> DecodeEnvelope(std::string_view body);

// Stores the server clock offset from a non-zero "now".
void ObserveEnvelopeTime(const Envelope& envelope);

// The error kind text of an error envelope's "data"."error" ("" when none).
std::string EnvelopeErrorKind(const Envelope& envelope);

}  // namespace lumora::server_api::internal
