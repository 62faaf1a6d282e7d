// The OAuth 2.0 authorization-code exchange with PKCE (S256) that signs a
// game running in the emulator in on the platform.
//
// `GeneratePKCE` makes a new code verifier for a game SDK session (replacing
// any earlier one) and returns its challenge: the SHA-256 of the verifier in
// unpadded base64url (43 characters). `TokenByCode` consumes the session's
// verifier, whatever the outcome, and exchanges the authorization code and
// the verifier at "<OAUTH_API_HOST>/oauth2/v1/token" through the process-wide
// HTTP client of the server API (no account authorisation, no signature).
// Verifiers live in memory only, until their exchange or the end of the
// process.
//
// Answers. 200: {"success": bool, "data": Token}; `success` false is an error
// carrying the body, and a successful answer without token data is an error
// too (it is not a sign-in). Any other status: {"data": {"error", "msg"}},
// else an error with the status and the body. The exchange is bounded by
// `Deps::timeout` (a silent endpoint must not hold a sign-in forever) and by
// the caller's context.
//
// The environment variable LUMSDK_TEST_MOCK_TOKEN_BY_CODE_REQUEST ("error",
// "success", "fail") answers in place of the endpoint; other values are
// ignored.
//
// Threads: every member may be called from any thread; the verifier table is
// never locked across the network call. Errors are values; nothing is logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::accounts::oauth {

// The exchange's result; JSON members "kid", "token_type", "mac_key",
// "mac_algorithm", "scope".
struct Token {
  std::string kid;
  std::string token_type;
  std::string mac_key;
  std::string mac_algorithm;
  std::string scope;
  friend bool operator==(const Token&, const Token&) = default;
};

// The token as the compact JSON object that the game receives.
std::string EncodeToken(const Token& token);

// The S256 challenge of a verifier: unpadded base64url of its SHA-256.
std::string S256Challenge(std::string_view verifier);

inline constexpr std::string_view kTokenPath = "/oauth2/v1/token";
inline constexpr std::string_view kRedirectURI = "lumoauth://authorize";
inline constexpr std::chrono::seconds kDefaultExchangeTimeout{60};

struct Deps {
  // The token endpoint's base. Default: the setting OAUTH_API_HOST.
  std::function<std::string()> api_host;
  std::chrono::nanoseconds timeout = kDefaultExchangeTimeout;
};

class Exchanger {
 public:
  explicit Exchanger(Deps deps = {});
  ~Exchanger();
  Exchanger(const Exchanger&) = delete;
  Exchanger& operator=(const Exchanger&) = delete;

  // Never fails.
  std::string GeneratePKCE(std::string_view session_id);
  Result<Token> TokenByCode(const Context& ctx, std::string_view client_id, std::string_view code,
                            std::string_view session_id);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The process-wide exchanger and its members.
Exchanger& Default();
std::string GeneratePKCE(std::string_view session_id);
Result<Token> TokenByCode(std::string_view client_id, std::string_view code,
                          std::string_view session_id);

}  // namespace lumora::accounts::oauth
