// Letter case as the local-game candidates and their checks fold it: every
// letter lower-cased by Unicode's simple mapping, one code point for one (an
// "Ä" becomes an "ä", a "Δ" a "δ"), not only the ASCII ones. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace lumora::gamemgr::internal {

// `text` lower-cased letter by letter; a text that is not valid UTF-8 has its
// ASCII letters lowered only.
std::string LowerText(std::string_view text);

// Whether `a` and `b` are equal without regard to case (as LowerText folds it).
bool EqualFoldText(std::string_view a, std::string_view b);

}  // namespace lumora::gamemgr::internal
