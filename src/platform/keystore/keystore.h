// The system's key store: small named secrets that the installation keeps for
// the back end (on macOS, generic passwords of the product in the keychain).
//
// This platform's stand-in keeps each item in a file of its own,
// "<data root>/keystore/<item>", written with mode 0600 in a folder of mode
// 0700 (a temporary file renamed over the item). An item that others may read
// or write, or that is a link, is refused ("key store item <item> is not
// private"), never read. Item names are letters, digits, "-", "_" and ".",
// not starting with "." (ErrInvalidItem).
//
// Values are returned to the caller, who owns them (wipe them after use).
// Thread-safe; every call reads or writes the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace lumora::platform::keystore {

inline const Error& ErrInvalidItem = errors::Sentinel("invalid key store item name");

// The item's value; nullopt when there is none.
Result<std::optional<std::string>> Read(std::string_view item);
// Creates or replaces the item.
Error Write(std::string_view item, std::string_view value);
Error Remove(std::string_view item);

namespace internal {
// The folder of the items; empty restores "<data root>/keystore". Tests only.
void SetDirForTesting(std::string dir);
}  // namespace internal

}  // namespace lumora::platform::keystore
