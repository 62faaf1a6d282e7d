// The linked test host's platform: with LUMORA_TEST_HOST_SERVER=<base URL>
// (a loopback stand-in of the platform's HTTP APIs) the server API client of
// this process sends every platform request there instead of the build's
// server, and trusts the certificate authority in the PEM file named by
// LUMORA_TEST_HOST_CA. Only the test host has this; the deliverables do not.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/netx/loopback.h"
#include "server_api/server_api/client.h"
#include "server_api/server_api/deps.h"

namespace lumora::app::testhost {

bool UsePlatformStandIn() {
  const char* base = std::getenv("LUMORA_TEST_HOST_SERVER");
  if (base == nullptr || *base == '\0') return true;
  const std::string url = base;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const std::string authority = url.substr(scheme + 3);
  if (!core::netx::IsLoopbackHost(authority.substr(0, authority.find_first_of(":/")))) {
    return false;
  }
  std::string pem;
  if (const char* ca = std::getenv("LUMORA_TEST_HOST_CA"); ca != nullptr && *ca != '\0') {
    std::ifstream in(ca);
    std::ostringstream text;
    text << in.rdbuf();
    pem = text.str();
    if (pem.empty()) return false;
  }
  server_api::Deps deps;
  deps.server_host = [url] { return url; };
  // Both live as long as the process.
  new server_api::testing::ScopedDeps(std::move(deps));
  if (!pem.empty()) new server_api::testing::ScopedTrustedRoots(std::move(pem));
  return true;
}

}  // namespace lumora::app::testhost
