// lumora-open: this platform's "open <bundle>" for the updater. Opens a new
// instance of the application in the bundle (platform/execx OpenAppBundle)
// and waits until it has been launched.
//
//   lumora-open <bundle>
//
// Exit status 0 once the application runs; otherwise the error on standard
// error and status 1.
#include <cstdio>

#include "platform/execx/app_bundle.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lumora-open <bundle>\n");
    return 1;
  }
  namespace execx = lumora::platform::execx;
  lumora::Result<execx::LaunchedApp> app =
      execx::OpenAppBundle(execx::DefaultOpener(), argv[1], {}, {});
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().message().c_str());
    return 1;
  }
  return 0;
}
