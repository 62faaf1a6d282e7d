// Test-only: the build, the platform's session routes and its answers to a
// session's start and end, and the fresh process-wide state that the SDK
// service tests share. Include only from tests.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/buildinfo/buildinfo.h"
#include "core/timex/timex.h"
#include "lumsdk/lumsdk/lumsdk.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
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
  const nlohmann::json d = {
      {"client_id", client}, {"app_id", app}, {"openid", "open-1"}, {"expired_at_timestamp", 0}};
  return server_stand_in::Envelope(d.dump());
}

// The platform starts every session as "client-a" of app 77 and ends every
// session.
inline void ReplyStartAndEnd(server_stand_in::ServerStandIn& server) {
  server.Reply("POST", kInitPath, {200, InitAnswer("client-a", 77)});
  server.Reply("POST", kFiniPath, {200, server_stand_in::Envelope("{}")});
}

// The SDK's process-wide state as a test begins: the server clock without an
// offset, no cached client answers, no sessions and no streams.
inline void ResetSdkState() {
  core::timex::SetServerTimeOffset(std::chrono::nanoseconds(0));
  lumsdk::testing::ClearCaches();
  lumsdk_session::testing::ClearSessions();
  lumsdk_stream::testing::Reset();
}

}  // namespace lumora::lumsdk::lumsdk_grpc::testing
