// Fixed sources of the common fields for the tests of this module.
#pragma once

#include <string>

#include "track/track/fields.h"

namespace lumora::track::internal {

inline FieldSources FakeSources(std::string ipv4_host = "http://127.0.0.1:1") {
  FieldSources s;
  s.setting = [](std::string_view key) -> std::string {
    if (key == "DEVICE_UUID") return "dev-1";
    if (key == "CORVANE_ONE_ID") return "";
    if (key == "SESSION_ID") return "sess-1";
    return "";
  };
  s.system_facts = [] {
    return TextFields{{"DV", "Apple"},
                      {"MD", "Mac14,2"},
                      {"CPU", "M2"},
                      {"cpu_core", "8"},
                      {"memory_type", ""},
                      {"RAM", "16"},
                      {"ROM", "512"},
                      {"motherboard_model", ""},
                      {"___Network_Type___", "wifi"},
                      {"OS", "macOS"},
                      {"SV", "14.1"},
                      {"gpu", "[\"Apple M2\"]"}};
  };
  // User 7 gives "xua-7", which differs from "xua-active" below, so a test can tell which source
  // was asked.
  s.identity_xua = [](std::uint64_t user) { return "xua-" + std::to_string(user); };
  s.xua = [] { return std::string("xua-active"); };
  s.remote_ip = [] { return std::string(); };
  // The closure owns its copy of the host, so it stays valid after this function returns.
  s.ipv4_api_host = [host = std::move(ipv4_host)] { return host; };
  s.plain_xua = [] { return std::string("x ua&1"); };
  return s;
}

}  // namespace lumora::track::internal
