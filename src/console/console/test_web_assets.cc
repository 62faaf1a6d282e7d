// Test programs are not in the build tree's bin/ or lib/, so the resource
// folders beside them hold no page files: point the console at the copy the
// build placed in share/lumora (not at the source tree).
#include "console/console/console.h"

namespace {

[[maybe_unused]] const bool kPointed = [] {
  lumora::console::SetWebModulesDir(LUMORA_TEST_WEB_ASSETS);
  return true;
}();

}  // namespace
