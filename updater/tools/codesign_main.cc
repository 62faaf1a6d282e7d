// lumora-codesign: this platform's "codesign --verify". Checks a bundle's
// signature and seal (updater/core/code_signature.h) against a trust anchor.
//
//   lumora-codesign --verify [--anchor <pem file>] <bundle>
//
// Without --anchor the anchor of the build (LUMORA_UPDATER_SIGNING_ANCHOR).
// Exit status 0 when the bundle is valid on disk; otherwise the reason on
// standard error and status 1 (3 for a wrong command line). Prints nothing
// on success.
#include <cstdio>
#include <string>
#include <string_view>

#include "updater/core/code_signature.h"
#include "updater/core/updater_build_settings.h"

int main(int argc, char** argv) {
  bool verify = false;
  std::string anchor = lumora::updater::build_settings::kSigningAnchor;
  std::string bundle;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--verify") {
      verify = true;
    } else if (arg == "--anchor" && i + 1 < argc) {
      anchor = argv[++i];
    } else if (bundle.empty() && !arg.empty() && arg[0] != '-') {
      bundle = std::string(arg);
    } else {
      std::fprintf(stderr, "usage: lumora-codesign --verify [--anchor <file>] <bundle>\n");
      return 3;
    }
  }
  if (!verify || bundle.empty()) {
    std::fprintf(stderr, "usage: lumora-codesign --verify [--anchor <file>] <bundle>\n");
    return 3;
  }
  if (lumora::Error err = lumora::updater::codesign::Verify(bundle, anchor); err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
