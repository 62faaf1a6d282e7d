// A game's key-mapping choice: the emulator picks a scheme itself
// ("auto_detect"), the user named one ("manual_scheme" with its id), or no key
// mapping ("none"). The game records keep the last one per package; it goes to
// the emulator as the control protocol's KeymappingSelection and comes back in
// its selection events.
//
// No selection is an empty optional throughout. JSON form: {"mode": ...,
// "scheme_id": ...}, the id left out when empty. Plain values; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/errors/error.h"

namespace orvex::v1 {
class KeymappingSelection;
}

namespace lumora::emulator::orvex_keymapping {

using SelectionMode = std::string;
inline constexpr std::string_view kModeAutoDetect = "auto_detect";
inline constexpr std::string_view kModeManualScheme = "manual_scheme";
inline constexpr std::string_view kModeNone = "none";

struct Selection {
  SelectionMode mode;
  std::string scheme_id;  // only with kModeManualScheme

  friend bool operator==(const Selection&, const Selection&) = default;
};

// A copy; none for none.
std::optional<Selection> Clone(const std::optional<Selection>& selection);

// The protocol's selection: "auto_detect" 1, "manual_scheme" 2 with the scheme
// id (an empty id stays unset), "none" 3, any other text 0 (modes compare
// exactly: same case, no trimming). None gives null, so the request's
// selection stays absent.
std::unique_ptr<::orvex::v1::KeymappingSelection> ToProto(
    const std::optional<Selection>& selection);

// From the protocol: mode 1 "auto_detect", 2 "manual_scheme" with the scheme
// id, 3 "none"; mode 0, any other number or no message gives none.
std::optional<Selection> FromProto(const ::orvex::v1::KeymappingSelection* selection);

void to_json(nlohmann::json& j, const Selection& s);
// Fails (nlohmann's exception) on a value that is not an object with a text
// "mode"; the callers that read stored JSON use ParseSelection.
void from_json(const nlohmann::json& j, Selection& s);
Result<Selection> ParseSelection(std::string_view json_text);

}  // namespace lumora::emulator::orvex_keymapping
