// lumora-codesign: this platform's "codesign --verify" and "codesign -dv".
// Checks a bundle's signature and seal (updater/core/code_signature.h)
// against a trust anchor, or shows who signed it.
//
//   lumora-codesign --verify [--anchor <pem file>] <bundle>
//   lumora-codesign -d [-v] <bundle>
//
// Without --anchor the anchor of the build (LUMORA_UPDATER_SIGNING_ANCHOR).
// Exit status 0 when the bundle is valid on disk; otherwise the reason on
// standard error and status 1 (3 for a wrong command line). Prints nothing
// on success. "-d" (display) judges nothing: it writes, as codesign does, the
// line "TeamIdentifier=<team>" ("TeamIdentifier=not set" when the signing
// certificate names none) to standard error; status 1 when the bundle is not
// signed or its signature cannot be read.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "updater/core/code_signature.h"
#include "updater/core/updater_build_settings.h"

int main(int argc, char** argv) {
  bool verify = false, display = false;
  std::string anchor = lumora::updater::build_settings::kSigningAnchor;
  std::string bundle;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--verify") {
      verify = true;
    } else if (arg == "-d" || arg == "--display" || arg == "-dv") {
      display = true;
    } else if (arg == "-v" || arg == "--verbose") {
      // The display has one level of detail here.
    } else if (arg == "--anchor" && i + 1 < argc) {
      anchor = argv[++i];
    } else if (bundle.empty() && !arg.empty() && arg[0] != '-') {
      bundle = std::string(arg);
    } else {
      std::fprintf(stderr, "usage: lumora-codesign --verify [--anchor <file>] <bundle>\n");
      return 3;
    }
  }
  if (display && !verify && !bundle.empty()) {
    lumora::Result<std::optional<std::string>> team =
        lumora::updater::codesign::ReadTeamIdentifier(bundle);
    if (!team) {
      std::fprintf(stderr, "%s\n", team.error().message().c_str());
      return 1;
    }
    std::fprintf(stderr, "TeamIdentifier=%s\n", *team ? (*team)->c_str() : "not set");
    return 0;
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
