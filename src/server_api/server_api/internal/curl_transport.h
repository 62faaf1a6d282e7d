// Module-private: the libcurl transport at the end of the client's chain.
//
// Each transport owns one curl multi handle (its connection pool) driven by
// one background task; requests are handed to that task and their answers
// come back through a shared transfer record: `RoundTrip` returns once the
// final answer's header has arrived, and the body is read from the transfer
// as the task receives it (at most 1 MiB is held before the transfer pauses).
// A request's context ending cancels the transfer, before or during the body.
// The task ends once the transport has been dropped and its last transfer
// has finished.
#pragma once

#include <memory>
#include <string>

#include "server_api/server_api/client.h"

namespace lumora::server_api::internal {

struct TransportConfig {
  std::string proxy;             // "": direct (environment proxies honoured)
  bool bypass_loopback = false;  // loopback hosts go direct despite `proxy`
  bool insecure_tls = false;     // no certificate verification
};

std::shared_ptr<RoundTripper> NewCurlTransport(TransportConfig config);

// The PEM roots of testing::ScopedTrustedRoots ("" for the system's).
std::string TrustedRootsForTesting();
void SetTrustedRootsForTesting(std::string pem);

}  // namespace lumora::server_api::internal
