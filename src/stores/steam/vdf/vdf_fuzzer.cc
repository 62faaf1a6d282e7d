// libFuzzer target for the readers of Steam's files: any bytes must parse as
// appinfo.vdf or fail cleanly, and the text readers take any text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stores/steam/vdf/vdf.h"

namespace vdf = lumora::stores::steam::vdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)vdf::ParseAppInfo(input);
  (void)vdf::ParseLibraryFoldersWithIndices(input);
  (void)vdf::ParseAppManifest(input);
  (void)vdf::ParseMostRecentLoginUser(input);
  return 0;
}
