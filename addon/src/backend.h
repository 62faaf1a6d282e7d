// The back-end binding: finding, opening and keeping lumora.dylib, and looking
// up its exports.
//
// `LoadBackEnd` returns the process-wide handle of the opened library, opening
// it on the first call that finds it. The library is searched for beside the
// host's executable, in this order (no normalisation of the joined paths):
//   <exe dir>/lumora.dylib
//   <exe dir>/../lumora.dylib
//   <exe dir>/../../out/lumora.dylib
// A candidate that does not exist is passed over; one that exists but cannot be
// opened (a directory, a text file, another processor's build) is remembered as
// the last error. The first candidate that opens wins; its handle is stored
// once and never closed. A failed load stores nothing, so the next call
// searches again. The failure texts:
//   "Failed to get current module directory"
//   "lumora.dylib not found. Searched: [\"a\", \"b\", \"c\"]. Last error: <text>"
// where <text> is "Failed to load <path>: <dlerror text>" of the last candidate
// that existed, or empty when none existed.
//
// `LookupExport` looks an export up again on every call (symbol addresses are
// not kept). Its failure text is the system's, or "dlsym failed, but system did
// not report the error".
//
// Threads: any. The JavaScript thread and migration workers may load at the
// same time: each searches and opens on its own, the first to store wins and
// the others close their own handle and return the winner's. Reading a stored
// handle takes no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace lumora::addon::backend {

// The handle of the opened lumora.dylib (never null on success).
Result<void*> LoadBackEnd();

// The address of the export `name` in `handle`.
Result<void*> LookupExport(void* handle, const char* name);

namespace internal {

// The three candidate paths for an executable's directory.
std::vector<std::string> CandidatePaths(std::string_view exe_dir);

// The list as the not-found text shows it: ["a", "b"], each path quoted, with
// a backslash before '"' and '\\', \t \r \n for tab, carriage return and line
// feed, \u{hex} for every other character that is not printable and \xNN for
// each byte that is not part of valid UTF-8; printable characters, also outside
// ASCII, stay as they are.
std::string FormatPathList(const std::vector<std::string>& paths);

// The search of LoadBackEnd from a given executable path.
Result<void*> LoadBeside(std::string_view exe_path);

}  // namespace internal
}  // namespace lumora::addon::backend
