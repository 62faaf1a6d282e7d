// The `lumora` program: the back end built as a program instead of a library.
// It runs the back end in this process on its embedded defaults.
#include <cstdio>

#include "core/buildinfo/buildinfo.h"

int main() {
  const lumora::buildinfo::BuildInfo& b = lumora::buildinfo::Get();
  std::printf("product=%s region=%s server=%s version=%s code=%s prerelease=%s commit=%s built=%s\n",
              b.product.c_str(), b.region.c_str(), b.server.c_str(), b.version.c_str(),
              b.code.c_str(), b.prerelease.c_str(), b.git_commit.c_str(), b.build_time.c_str());
  return 0;
}
