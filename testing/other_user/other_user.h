// Test-only: running a command as another local user (uid and gid 65534,
// "nobody") through setpriv, which needs root, as CI has.
//
//   LUMORA_NEED_OTHER_USER();            // skips here, fails under CI=true
//   auto argv = other_user::As({"/usr/bin/curl", "-s", url});
//
// A test that cannot switch users skips on a developer's machine; under
// CI=true it fails instead, so that a CI run never counts a skipped owner
// check as passed.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace lumora::other_user {

inline constexpr uid_t kUID = 65534;

// Why a command cannot run as another user here; empty when it can.
inline std::string Missing(const std::vector<std::string>& programs = {}) {
  if (::geteuid() != 0) return "needs root to run a command as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "needs /usr/bin/setpriv";
  for (const std::string& p : programs) {
    if (::access(p.c_str(), X_OK) != 0) return "needs " + p;
  }
  return "";
}

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// `argv` run as user and group 65534 without supplementary groups.
inline std::vector<std::string> As(std::vector<std::string> argv) {
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// A curl command line that sends one empty gRPC call (HTTP/2 without TLS) to
// `url` and prints the HTTP status it got, giving up after 20 s.
inline std::vector<std::string> CurlGrpcCall(const std::string& url) {
  return {"/usr/bin/curl",
          "-s",
          "-o",
          "/dev/null",
          "-w",
          "%{http_code}",
          "-m",
          "20",
          "--http2-prior-knowledge",
          "-X",
          "POST",
          "-H",
          "content-type: application/grpc",
          "-H",
          "te: trailers",
          "--data-binary",
          "",
          url};
}

}  // namespace lumora::other_user

// Skips the test when another user's command cannot run (fails under CI=true);
// `...` lists the programs the test needs besides setpriv.
#define LUMORA_NEED_OTHER_USER(...)                                                   \
  do {                                                                                \
    const std::string lumora_missing_ = ::lumora::other_user::Missing({__VA_ARGS__}); \
    if (!lumora_missing_.empty()) {                                                   \
      if (::lumora::other_user::InCI()) FAIL() << lumora_missing_ << " (CI=true)";    \
      GTEST_SKIP() << lumora_missing_;                                                \
    }                                                                                 \
  } while (0)
