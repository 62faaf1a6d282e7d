// The `lumora` program: the back end built as a program instead of a library.
// It runs the back end in this process on its embedded defaults.
#include <cstdio>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"
#include "main/wiring.h"

int main() {
  lumora::main::WireProcess();
  const lumora::buildinfo::BuildInfo& b = lumora::buildinfo::Get();
  std::printf("product=%s region=%s server=%s version=%s code=%s prerelease=%s commit=%s built=%s\n",
              b.product.c_str(), b.region.c_str(), b.server.c_str(), b.version.c_str(),
              b.code.c_str(), b.prerelease.c_str(), b.git_commit.c_str(), b.build_time.c_str());
  lumora::logging::Infow("build constants", "product", b.product, "region", b.region, "server",
                         b.server, "version", b.version, "main_log",
                         lumora::core::platformpath::Current().MainLogFile);
  (void)lumora::logging::Global().Output()->Flush();
  return 0;
}
