// Launch links of the client's own URL scheme.
//
// Web pages and other programs start the client, or hand it work, through links
// such as "lumora://<web host>/to?...": one scheme and one web host per region
// (region `cn` also accepts an alternate host). This module holds the region's
// scheme and host and decides whether a text is such a link. Nothing here is
// registered with the system.
//
// The region is the build's (buildinfo::Get().region). It never changes while
// the process runs; tests look at the other region through
// buildinfo::testing::ScopedBuildInfo, which every call here honours.
//
// Host names are build settings (CMake cache variables LUMORA_LINK_HOST_CN,
// LUMORA_LINK_HOST_CN_ALT and LUMORA_LINK_HOST_GLOBAL).
//
// Errors: ErrInvalidURL for a text that parses but is not a link of this
// client, ErrInvalidArgs when a command line holds no link; a text that is not
// a URL at all gives the parser's error ("parse \"<text>\": <reason>").
// Every function is thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace lumora::core::urlscheme {

inline const Error& ErrInvalidURL = errors::Sentinel("invalid url");
inline const Error& ErrInvalidArgs = errors::Sentinel("invalid args");

// The scheme and web host of one region.
struct SchemeConfig {
  std::string scheme;          // "lumora" (cn) or "lumglobal" (global)
  std::string host;            // the region's web host
  std::string alternate_host;  // a second accepted host; empty when there is none
};

// The configuration of a region ("cn" or "global"); an unknown region gives an
// empty configuration, which accepts no link.
const SchemeConfig& ConfigForRegion(std::string_view region);
// The configuration of the build's region.
const SchemeConfig& DefaultScheme();

// A parsed launch link.
struct URL {
  std::string scheme;     // lower case
  std::string host;       // decoded, followed by ":<port>" when the link names a port
  std::string path;       // decoded ("/to")
  std::string raw_query;  // as written, without the '?'
  std::string fragment;   // decoded, without the '#'
  bool has_query = false;
  bool has_fragment = false;

  // The link written out again: the text as parsed, with the scheme in lower case.
  const std::string& String() const { return text; }
  std::string text;
};

// Parses `text` as a URL and accepts it only when it has no user information,
// its scheme equals the region's scheme and its host the region's host (or, in
// region cn, the alternate host), both compared ignoring ASCII letter case.
// Path, query and fragment are not examined.
Result<URL> ParseURL(std::string_view text);

// Finds the first argument that is exactly "--" and has an argument after it,
// and answers ParseURL of that next argument, whatever its result. Without such
// a pair: ErrInvalidArgs.
Result<URL> GetFromArgs(std::span<const std::string> args);

}  // namespace lumora::core::urlscheme
