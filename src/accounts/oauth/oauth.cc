/*
 * Runs the client side of a PKCE sign-in: it remembers a random verifier for each session, then
 * trades it with an authorization code for a token. `GeneratePKCE` has to come first, since
 * `TokenByCode` takes the verifier out of the shared table and fails without one. The exchange
 * builds the form, gets a raw status and body from the network or the mock, and only then decodes
 * them, by one path for status 200 and another for the rest. The table, which does its own
 * locking, is the only state that changes between calls.
 */
#include "accounts/oauth/oauth.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/digest/digest.h"
#include "core/randx/randx.h"
#include "core/safemap/safemap.h"
#include "core/scopex/scope_exit.h"
#include "core/textx/textx.h"
#include "server_api/http/http.h"
#include "server_api/server_api/client.h"
#include "settings/settings/settings.h"

namespace lumora::accounts::oauth {
namespace {

using nlohmann::json;

// RFC 7636 allows 43 to 128 characters for a verifier.
constexpr std::size_t kVerifierLength = 48;
// Looked up again at each exchange, so a change in the environment takes effect without a new
// exchanger.
constexpr const char* kMockEnv = "LUMSDK_TEST_MOCK_TOKEN_BY_CODE_REQUEST";

// Session id to code verifier; a verifier is taken out in one step.
class VerifierMap : public core::safemap::SafeMap<std::string, std::string> {
 public:
  std::optional<std::string> Take(const std::string& session_id) {
    return WithExclusive([&](Table& table) -> std::optional<std::string> {
      // Extracting the node under the exclusive lock means that two exchanges racing for one
      // session cannot both get the verifier; the later one finds nothing.
      auto node = table.extract(session_id);
      if (node.empty()) return std::nullopt;
      return std::move(node.mapped());
    });
  }
};

// Ends the exchange's context when the call returns.
struct RawAnswer {
  // The answer before any decoding. The mock and the network both produce it, so mocked answers go
  // through the same decoders as real ones.
  int status = 0;
  std::string body;
};

// Reads a text member; absent or null leaves `out` empty. False for another
// type.
bool ReadText(const json& object, const char* name, std::string& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// "error" stands for a call that got no answer, "success" for a 200. Every other mode gets the 400
// below, so the caller must filter the values first.
Result<RawAnswer> MockAnswer(std::string_view mode) {
  if (mode == "error")
    return tl::unexpected(errors::New("lumsdk mock token by code request error"));
  if (mode == "success") {
    json body = {{"success", true},
                 {"data",
                  {{"kid", ""},
                   {"token_type", "mac"},
                   {"mac_key", ""},
                   {"mac_algorithm", "hmac-sha-1"},
                   {"scope", "public_profile"}}}};
    return RawAnswer{200, body.dump()};
  }
  json body = {{"data",
                {{"code", -1},
                 {"msg", "mock token by code failed"},
                 {"error", "mock_error"},
                 {"error_description", "mock error"}}}};
  return RawAnswer{400, body.dump()};
}

// The form in the order the endpoint documents.
std::string TokenForm(std::string_view client_id, std::string_view code,
                      std::string_view verifier) {
  const std::pair<const char*, std::string_view> fields[] = {
      {"client_id", client_id}, {"grant_type", "authorization_code"}, {"secret_type", "hmac-sha-1"},
      {"code", code},           {"redirect_uri", kRedirectURI},       {"code_verifier", verifier},
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    // Values are escaped because a raw '+' in a form reads as a space and a raw '&' would start a
    // new field; the names are plain literals and need none.
    out += core::textx::QueryEscape(value);
  }
  return out;
}

Result<Token> DecodeSuccess(const std::string& body) {
  // With exceptions off, malformed text comes back as a discarded value, which the next check
  // turns into an error.
  json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return tl::unexpected(errors::New("unmarshal token response failed: invalid JSON object"));
  }
  // An absent or null `success` counts as false; another type is an error of its own.
  bool success = false;
  if (auto it = parsed.find("success"); it != parsed.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return tl::unexpected(
          errors::New("unmarshal token response failed: success is not a boolean"));
    }
    success = it->get<bool>();
  }
  Token token;
  auto data = parsed.find("data");
  bool has_data = data != parsed.end() && !data->is_null();
  if (has_data) {
    if (!data->is_object()) {
      return tl::unexpected(errors::New("unmarshal token response failed: data is not an object"));
    }
    // The pointers lead into `token`, so the loop fills it in place. The JSON names here must
    // match those in `EncodeToken`.
    const std::pair<const char*, std::string*> members[] = {
        {"kid", &token.kid},         {"token_type", &token.token_type},
        {"mac_key", &token.mac_key}, {"mac_algorithm", &token.mac_algorithm},
        {"scope", &token.scope},
    };
    bool any = false;
    for (const auto& [name, out] : members) {
      if (!ReadText(*data, name, *out)) {
        return tl::unexpected(
            errors::Newf("unmarshal token response failed: {} is not a string", name));
      }
      any = any || data->contains(name);
    }
    // An object with none of the five names, such as {} or {"x":1}, counts as no token data.
    has_data = any;
  }
  // Checked after the members, so a wrongly typed member is reported first even when `success` is
  // false.
  if (!success) return tl::unexpected(errors::Newf("token request was not successful: {}", body));
  // A successful answer that carries no token signs nobody in.
  if (!has_data) return tl::unexpected(errors::New("token response has no token data"));
  return token;
}

Error DecodeFailure(int status, const std::string& body) {
  json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::string error_text;
  std::string msg;
  bool decoded = !parsed.is_discarded() && (parsed.is_object() || parsed.is_null());
  if (decoded && parsed.is_object()) {
    auto data = parsed.find("data");
    if (data != parsed.end() && !data->is_null()) {
      // A `data` that is no object, or a non-string text in it, drops to the fallback, as does a
      // body that is not JSON: 502 with "bad gateway" gives "get token by code return status code
      // is 502, bad gateway".
      decoded =
          data->is_object() && ReadText(*data, "error", error_text) && ReadText(*data, "msg", msg);
    }
  }
  if (decoded) return errors::Newf("get token by code failed: {}, {}", error_text, msg);
  return errors::Newf("get token by code return status code is {}, {}", status, body);
}

}  // namespace

struct Exchanger::State {
  // Set in the constructor and only read afterwards, so exchanges read it without a lock.
  Deps deps;
  VerifierMap verifiers;
};

std::string EncodeToken(const Token& token) {
  // This JSON type keeps its members sorted by name, so the text runs kid, mac_algorithm, mac_key,
  // scope, token_type, whatever the order here.
  json out = {{"kid", token.kid},
              {"token_type", token.token_type},
              {"mac_key", token.mac_key},
              {"mac_algorithm", token.mac_algorithm},
              {"scope", token.scope}};
  return out.dump();
}

std::string S256Challenge(std::string_view verifier) {
  // The digest is 32 raw bytes, not hex. Its 256 bits at 6 bits a character make 43 characters
  // without padding.
  const std::string digest = core::digest::Sha256(verifier);
  return core::randx::Base64URL(
      {reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()});
}

Exchanger::Exchanger(Deps deps) : state_(std::make_unique<State>()) {
  // The default looks the setting up when an exchange calls it, not now, so a later change of the
  // host is followed.
  if (!deps.api_host) deps.api_host = [] { return settings::Default().OAuthAPIHost(); };
  state_->deps = std::move(deps);
}

// Defined here because the header only declares `State`, and deleting it needs the complete type.
Exchanger::~Exchanger() = default;

std::string Exchanger::GeneratePKCE(std::string_view session_id) {
  std::string verifier = core::randx::String(kVerifierLength);
  // Must be computed before the verifier is moved into the table on the next line.
  std::string challenge = S256Challenge(verifier);
  state_->verifiers.Set(std::string(session_id), std::move(verifier));
  return challenge;
}

Result<Token> Exchanger::TokenByCode(const Context& ctx, std::string_view client_id,
                                     std::string_view code, std::string_view session_id) {
  // Taken before anything else can fail, so a retry after any error needs a new `GeneratePKCE` and
  // a new challenge.
  std::optional<std::string> verifier = state_->verifiers.Take(std::string(session_id));
  if (!verifier) {
    return tl::unexpected(
        errors::Wrap(errors::Newf("code_verifier not found for session_id: {}", session_id),
                     "failed to get code_verifier"));
  }
  std::string form = TokenForm(client_id, code, *verifier);

  // A lambda, so that each early return inside it still passes through the clean-up after the
  // call.
  auto send = [&]() -> Result<RawAnswer> {
    if (const char* mode = std::getenv(kMockEnv)) {
      std::string_view m(mode);
      // Any other value falls through to the real request.
      if (m == "error" || m == "success" || m == "fail") return MockAnswer(m);
    }
    auto [call_ctx, cancel] = context::WithTimeout(ctx, state_->deps.timeout);
    // Cancels on every way out, but not before the body has been read, since the body is read
    // under the same context.
    core::scopex::ScopeExit end_call{[cancel = cancel] { cancel(); }};
    std::string url = state_->deps.api_host() + std::string(kTokenPath);
    auto request = server_api::http::NewRequest(call_ctx, "POST", url);
    if (!request) return tl::unexpected(errors::Wrap(request.error(), "get token by code failed"));
    request->header.Set("Content-Type", "application/x-www-form-urlencoded");
    request->body = form;
    // The shared pointer keeps this client alive until the call is over.
    std::shared_ptr<const server_api::HTTPClient> client = server_api::Client();
    if (!client) return tl::unexpected(errors::New("server API HTTP client is not initialized"));
    auto response = client->Do(std::move(*request));
    if (!response)
      return tl::unexpected(errors::Wrap(response.error(), "get token by code failed"));
    // The result is checked only after Close, so a failed read still closes the body.
    auto body = server_api::http::ReadAll(response->body.get());
    (void)response->body->Close();
    if (!body) return tl::unexpected(body.error());
    return RawAnswer{response->status, std::move(*body)};
  };
  Result<RawAnswer> answer = send();
  // The verifier's copies are no longer needed.
  std::fill(verifier->begin(), verifier->end(), '\0');
  std::fill(form.begin(), form.end(), '\0');
  if (!answer) return tl::unexpected(answer.error());
  // Only 200 can sign in; other 2xx statuses are decoded as failures too.
  if (answer->status == 200) {
    return DecodeSuccess(answer->body);
  }
  return tl::unexpected(DecodeFailure(answer->status, answer->body));
}

Exchanger& Default() {
  // Created on first use and never destroyed, so it stays usable while other statics are torn down
  // at exit.
  static Exchanger* exchanger = new Exchanger();
  return *exchanger;
}

std::string GeneratePKCE(std::string_view session_id) { return Default().GeneratePKCE(session_id); }

Result<Token> TokenByCode(std::string_view client_id, std::string_view code,
                          std::string_view session_id) {
  // The empty context brings no cancellation from the caller, so the timeout in `Deps` is what
  // bounds this call.
  return Default().TokenByCode(Context(), client_id, code, session_id);
}

}  // namespace lumora::accounts::oauth
