// Test-only: the build, the platform's session routes and its answer to a
// session's start that the SDK service tests share. Include only from tests.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "core/buildinfo/buildinfo.h"
#include "testing/server_stand_in/server_stand_in.h"

namespace lumora::lumsdk::lumsdk_grpc::testing {

inline constexpr const char* kInitPath = "/pcsdk/core/v1/sdk-init";
inline constexpr const char* kFiniPath = "/pcsdk/core/v1/sdk-fini";
inline constexpr const char* kScopesPath = "/auth/v1/get-approved-scopes";

// The global build of the PC client.
inline buildinfo::BuildInfo GlobalBuild() {
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.product = "lumpc";
  b.region = "global";
  return b;
}

// The platform's answer to a session's start: the game's client and app.
inline std::string InitAnswer(const std::string& client, std::uint64_t app) {
  const nlohmann::json d = {{"client_id", client},
                            {"app_id", app},
                            {"openid", "open-1"},
                            {"expired_at_timestamp", 0}};
  return server_stand_in::Envelope(d.dump());
}

}  // namespace lumora::lumsdk::lumsdk_grpc::testing
