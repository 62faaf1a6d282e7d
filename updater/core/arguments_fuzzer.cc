// libFuzzer target for the updater's command line: any argument vector must
// parse or fail with an UpdaterArgumentsError, the same way each time, and a
// parsed staged or destination path is absolute.
//
// Input: the arguments after the program path, separated by NUL bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "updater/core/arguments.h"

namespace updater = lumora::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv{"/Applications/Lumora.app/Contents/MacOS/Lumora Updater"};
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0; at <= in.size();) {
    std::size_t end = in.find('\0', at);
    if (end == std::string_view::npos) end = in.size();
    argv.emplace_back(in.substr(at, end - at));
    at = end + 1;
  }
  const lumora::Result<updater::UpdaterArguments> a = updater::UpdaterArguments::Parse(argv);
  const lumora::Result<updater::UpdaterArguments> b = updater::UpdaterArguments::Parse(argv);
  if (a.has_value() != b.has_value()) __builtin_trap();
  if (a) {
    if (!(*a == *b)) __builtin_trap();
    if (a->staged_app_path && (a->staged_app_path->empty() || a->staged_app_path->front() != '/')) {
      __builtin_trap();
    }
    if (a->destination_path.empty() || a->destination_path.front() != '/') __builtin_trap();
  } else if (lumora::errors::As<updater::UpdaterArgumentsError>(a.error()) == nullptr) {
    __builtin_trap();
  }
  return 0;
}
