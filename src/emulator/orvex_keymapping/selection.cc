/*
 * Converts a key-mapping choice between the in-memory Selection, the protobuf message and JSON.
 * Modes are plain text in memory and numbers in the protocol, so both directions go through a
 * fixed table: text outside it goes out as unspecified, and a number outside it comes in as no
 * selection. The functions share no state and need no call order; ParseSelection reaches from_json
 * through nlohmann's get.
 */
#include "emulator/orvex_keymapping/selection.h"

#include <nlohmann/json.hpp>

#include "orvex/v1/orvex_service.pb.h"

namespace lumora::emulator::orvex_keymapping {

namespace pb = ::orvex::v1;

std::optional<Selection> Clone(const std::optional<Selection>& selection) { return selection; }

std::unique_ptr<pb::KeymappingSelection> ToProto(const std::optional<Selection>& selection) {
  if (!selection) return nullptr;
  auto out = std::make_unique<pb::KeymappingSelection>();
  if (selection->mode == kModeAutoDetect) {
    out->set_mode(pb::KEYMAPPING_SELECTION_MODE_AUTO_DETECT);
  } else if (selection->mode == kModeManualScheme) {
    out->set_mode(pb::KEYMAPPING_SELECTION_MODE_MANUAL_SCHEME);
    // The id is copied in this branch alone, so one held beside another mode is dropped on the way
    // out.
    out->set_scheme_id(selection->scheme_id);
  } else if (selection->mode == kModeNone) {
    out->set_mode(pb::KEYMAPPING_SELECTION_MODE_NONE);
  } else {
    out->set_mode(pb::KEYMAPPING_SELECTION_MODE_UNSPECIFIED);
  }
  return out;
}

std::optional<Selection> FromProto(const pb::KeymappingSelection* selection) {
  if (selection == nullptr) return std::nullopt;
  // Switching on the integer lets a number without an enumerator, such as 9, reach the default
  // together with 0.
  switch (static_cast<int>(selection->mode())) {
    case pb::KEYMAPPING_SELECTION_MODE_AUTO_DETECT:
      return Selection{std::string(kModeAutoDetect), {}};
    case pb::KEYMAPPING_SELECTION_MODE_MANUAL_SCHEME:
      return Selection{std::string(kModeManualScheme), selection->scheme_id()};
    case pb::KEYMAPPING_SELECTION_MODE_NONE: return Selection{std::string(kModeNone), {}};
    default: return std::nullopt;
  }
}

void to_json(nlohmann::json& j, const Selection& s) {
  j = nlohmann::json::object();
  j["mode"] = s.mode;
  if (!s.scheme_id.empty()) j["scheme_id"] = s.scheme_id;
}

void from_json(const nlohmann::json& j, Selection& s) {
  s.mode = j.at("mode").get<std::string>();
  s.scheme_id = j.contains("scheme_id") ? j.at("scheme_id").get<std::string>() : std::string();
}

Result<Selection> ParseSelection(std::string_view json_text) {
  // The last argument turns parse exceptions off; broken text yields a discarded value, tested
  // next.
  nlohmann::json j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(errors::New("invalid key-mapping selection"));
  try {
    // from_json throws when "mode" is missing or either value is not text; the catch turns that
    // into a failed Result.
    return j.get<Selection>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(errors::Newf("invalid key-mapping selection: {}", e.what()));
  }
}

}  // namespace lumora::emulator::orvex_keymapping
