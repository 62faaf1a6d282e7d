// The whole text of a developer's file (the mock lists LUMORA_MAIN_MOCK_*
// name), for this module's readers of them.
#pragma once

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "core/errors/error.h"

namespace lumora::gamemgr::internal {

// The file's bytes; a PathError "open" (ENOENT when the system gave no
// reason) or "read".
inline Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::PathErrorFromErrno("open", path, errno == 0 ? ENOENT : errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(errors::PathErrorFromErrno("read", path, EIO));
  return buf.str();
}

}  // namespace lumora::gamemgr::internal
