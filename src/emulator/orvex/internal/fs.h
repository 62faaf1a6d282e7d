// The small file-system steps the engine and its instances share.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "core/errors/error.h"

namespace lumora::emulator::orvex::internal {

// Makes `path` and its missing parents; a PathError "mkdir" on failure.
inline Error MkdirAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return errors::PathErrorFromErrno("mkdir", path, ec.value());
  return nullptr;
}

}  // namespace lumora::emulator::orvex::internal
