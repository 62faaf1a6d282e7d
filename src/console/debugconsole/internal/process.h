// The process tools the registry runs.
#pragma once

#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::console::debugconsole::internal {

// Runs a tool (looked up in PATH) with empty input and discarded error output
// and gives its standard output (at most 64 KiB kept); an exit status other
// than 0 is an error. Bounded by `ctx` and 5 seconds (then the tool is
// killed).
Result<std::string> RunTool(const Context& ctx, const std::vector<std::string>& argv);

// `lsof` shows a listening TCP socket of `pid` on `address` ("127.0.0.1:17108",
// "[::1]:80").
bool OwnsListener(const Context& ctx, int pid, const std::string& address);

}  // namespace lumora::console::debugconsole::internal
