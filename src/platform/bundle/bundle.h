// Application bundles: their property lists and opening them.
//
// An application bundle is a folder "<Name>.app" that holds
// "Contents/Info.plist" (a property list in XML or binary form describing the
// application) and the program "Contents/MacOS/<executable name>".
//
// `ReadInfoString` and `ReadIdentifier` read a property list with libplist
// (binary, or XML in UTF-8 or UTF-16: see execx's plist_memory.h);
// files over 16 MiB are refused unread (no real Info.plist comes near that),
// so a stray huge file in an applications folder costs no memory.
// `OpenNewInstance` is what the system's "open -n" does: it asks the system to
// start a new instance of the application in the bundle, even when one runs,
// and waits until that start has been done. The build chooses how: on macOS
// it runs the system's opener by its absolute path `kOpenProgram` with "-n"
// (`internal::OpenNewInstanceWithProgram`), never a program of that name found
// on PATH (a folder earlier on PATH must not be able to put its own "open" in
// the system's place), as `execx::Command` starts programs: empty input,
// output discarded, the program's own folder ("/usr/bin") as working
// directory; and waits until it has exited. Elsewhere, where no opener knows
// bundles, execx's bundle opener (`execx::OpenAppBundle` with
// `execx::DefaultOpener`) starts the program that the bundle's Info.plist
// names (CFBundleExecutable) itself, detached, and the call waits until it
// has started or failed to.
//
// All functions are safe to call from any thread. Errors are values; missing
// files, unreadable lists, missing keys and failed opens are errors, never
// exceptions.
#pragma once

#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::platform::bundle {

// "<bundle>/Contents/Info.plist".
std::string InfoPlistPath(std::string_view bundle);

// The text value of `key` at the top level of the property list file at
// `plist_path`. Fails when the file cannot be read, is not a property list
// whose top level is a dictionary, lacks the key, or holds a value that is not
// text under it.
Result<std::string> ReadInfoString(const std::string& plist_path, std::string_view key);

// What "PlistBuddy -c 'Print :<key>' <plist_path>" prints for a top-level
// value of a property list in XML or binary form: text as it is, integers
// (negative ones with their sign) and reals in decimal, booleans as "true" or
// "false". Fails as ReadInfoString
// does, and for a value of another kind (dictionary, array, data, date). The
// call checks `ctx` before it reads and after it parses: an ended context (a
// passed time limit) gives the context's error, so a caller can tell "timed
// out" from "failed".
Result<std::string> PrintValue(const Context& ctx, const std::string& plist_path,
                               std::string_view key);

// The bundle's CFBundleIdentifier with surrounding white space trimmed.
Result<std::string> ReadIdentifier(std::string_view bundle);

// The system's opener.
inline constexpr char kOpenProgram[] = "/usr/bin/open";

// Opens a new instance of the application in `bundle` and waits for the
// open (see the file comment). Errors read "open -n <bundle>: <cause>": the
// opener's exit status ("exit status 1") or its failure to start, or the
// bundle opener's error (no executable named, the program failing to start,
// "open macOS app bundle timed out").
Error OpenNewInstance(std::string_view bundle);

namespace internal {

// Runs "<opener> -n <bundle>" (the opener of `OpenProgram`) and waits for it.
// A failure to start it or an exit status other than 0 is an error
// ("open -n <bundle>: exit status 1"). What `OpenNewInstance` does on macOS.
Error OpenNewInstanceWithProgram(std::string_view bundle);

// Starts a new instance through execx's bundle opener and waits for the
// start. What `OpenNewInstance` does elsewhere.
Error OpenNewInstanceWithBundleOpener(std::string_view bundle);

// The opener that `OpenNewInstanceWithProgram` runs: `kOpenProgram` unless a
// test has put another absolute path in its place. An empty path restores
// `kOpenProgram`; a relative one is made absolute against the current working
// directory at the call. Test seam only; safe from any thread.
void SetOpenProgram(std::string path);
std::string OpenProgram();

}  // namespace internal

}  // namespace lumora::platform::bundle
