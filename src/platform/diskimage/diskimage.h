// Disk images, this platform's stand-in for the system's "hdiutil".
//
// `RunTool` runs the disk-image tool with the system tool's arguments and
// returns its exit and its standard output and standard error together:
//
//   attach <image> -nobrowse -readonly -mountpoint <dir>
//   detach <dir> [-force]
//
// The tool is the program at the build setting LUMORA_HDIUTIL (by default
// lumora-hdiutil, built beside this module, see hdiutil_main.cc); tests put a
// scripted tool in its place with `testing::SetToolPath`. The tool "attaches"
// an archive image (any format libarchive reads: tar, zip, ...) by extracting
// it into the mount point with its modes and links (extract.h), and
// "detaches" by removing the mount point's tree. Failures are told on
// standard error as the system tool words them; a detach that cannot remove
// the tree because something holds it answers "Resource busy".
//
// A run that lasts longer than 10 minutes is killed. Any thread; every call
// runs a process of its own.
#pragma once

#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::platform::diskimage {

struct ToolResult {
  Error err;           // null when the tool exited with status 0
  std::string output;  // standard output and standard error, in order of writing
};

// The program that RunTool starts.
std::string ToolPath();

ToolResult RunTool(const Context& ctx, const std::vector<std::string>& args);

namespace testing {
// Runs `path` instead of the built tool; "" restores it.
void SetToolPath(std::string path);
}  // namespace testing

}  // namespace lumora::platform::diskimage
