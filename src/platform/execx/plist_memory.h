// Property lists parsed from memory with libplist, for the readers of bundle
// property lists (execx's bundle opener, platform/bundle).
//
// libplist reads binary lists and XML in UTF-8 only. An XML list in UTF-16
// (the system's own tools read and may write either byte order), told by its
// byte-order mark or, without one, by its declaration "<?xml" in UTF-16, is
// converted to UTF-8 first; a UTF-8 byte-order mark is dropped. Safe from
// any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::platform::execx {

struct PlistFree {
  void operator()(void* plist) const;
};
// An owned libplist node (plist_t).
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The property list in `data`, or null when it holds none.
PlistPtr ParsePlist(std::string_view data);

// `data` as libplist reads it: UTF-16 XML converted to UTF-8 and a UTF-8
// byte-order mark dropped; none when `data` needs no change; empty text for
// UTF-16 that is not well formed (an odd length, a lone surrogate), which
// then parses as no list.
std::optional<std::string> PlistAsUtf8(std::string_view data);

}  // namespace lumora::platform::execx
