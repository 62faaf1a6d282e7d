// Save directories: the save configuration's checks, the rules every relative
// save path obeys, the file-name pattern, and the resolution of save
// directories and paths without following symbolic links.
//
// Relative save paths ("/"-separated: the sub directory, every record's path,
// every path of a file task) obey, in this order:
//   1. not empty, not starting with "/"            "invalid relative save path"
//   2. valid UTF-8, at most 1024 code points       "invalid save path encoding or length"
//   3. per component: not empty, ".", "..", not ending in "." or a blank, not
//      a temporary name of the store              "invalid save path component";
//      no character below 32 and none of < > : " \ | ? *
//                                                 "invalid save path character";
//      not a Windows device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9
//      and LPT1-9 with the superscript digits 1-3 too, before the first ".",
//      trailing blanks dropped, any case)         "reserved Windows save path".
// Every rule error matches ErrInvalidPath; its text is "invalid save path: "
// and the rule's text.
//
// Letter case is folded by LowerPath (names, patterns and the duplicate
// test). Nothing here keeps state; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "pcsave/pcsave/model.h"

namespace lumora::pcsave {

// The store's temporary file names: ".pcsave-<digits>.tmp", any case.
bool IsTempName(std::string_view name);

// Root must be 0 (else ErrUnsupportedRoot, "unsupported save root <n>"); a
// non-empty SubDir must be a valid relative path; Pattern must be non-empty,
// without "/" and "\" ("invalid save filename pattern"). Limits are not
// tested.
Error ValidateCfg(const Cfg& cfg);

// The rules above.
Error ValidateRelativePath(std::string_view rel);

// `text` lower-cased letter by letter by Unicode's rules (an "Ä" becomes an
// "ä"); a text that is not valid UTF-8 has its ASCII letters lowered only.
// Every comparison of save paths without regard to case uses it.
std::string LowerPath(std::string_view text);

// Whether `name` matches `pattern` (case folded). "*" matches any run of
// characters; everything else matches itself. The first and last pieces
// must both fit without overlapping: "ab*ba" does not match "aba".
bool MatchName(std::string_view pattern, std::string_view name);

// The absolute path of `rel` below `base`, with no symbolic link and no
// non-directory anywhere on the existing part of the way (base's ancestors
// included). Missing parts are allowed; nothing is created.
Result<std::string> ResolvePath(std::string_view base, std::string_view rel);

// The save directory of an installation: the installation directory with
// its links resolved, or SubDir below it. A save directory that does not
// exist yet is returned as it is.
Result<std::string> ResolveDir(std::string_view install_dir, const Cfg& cfg);

// Whether one directory lies inside the other, compared as texts (cleaned,
// case folded); callers pass paths ResolveDir made real.
bool DirectoriesOverlap(std::string_view a, std::string_view b);

// Valid relative paths, no duplicate path (ignoring case), every hash 64
// lower-case hex digits; the first failure, matching ErrInvalidPath.
Error ValidateManifest(const Manifest& records);

// True for exactly 64 characters of 0-9 and a-f.
bool IsSha256Hex(std::string_view hash);

// `path` made absolute against the working directory and cleaned.
Result<std::string> AbsoluteClean(std::string_view path);

// The quoted form of a path in error texts (double quotes, escapes).
std::string QuotePath(std::string_view path);

}  // namespace lumora::pcsave
