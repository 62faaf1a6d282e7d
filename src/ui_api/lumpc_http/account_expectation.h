// The two outer handlers of the user-interface API: the account expectation
// check and the pass-through proxy front.
//
// `AccountExpectation(next)` checks "X-LUMPC-EXPECTED-ACCOUNT-USER-ID" and
// "X-LUMPC-EXPECTED-ACCOUNT-REVISION" against the active account: a request
// that also names an account ("X-LUMPC-ACCOUNT-USER-ID" or
// "X-LUMPC-ACCOUNT-CREDENTIAL-ID") gets 400/code 5; malformed values (not a
// canonical unsigned decimal, a revision of 0, a header given twice) get
// 400/code 5 "invalid account expectation"; a mismatch gets 409/code 6
// "account changed; retry the request". A match removes both headers, binds
// the account reference to the request context (`ReferenceFromContext`) and
// calls next; a request without these headers goes to next unchanged.
//
// `Proxy(next)` takes every request whose "X-LUMPC-PROXY" is not empty or that
// names an account; a taken request never reaches next. It first requires the
// connection to come from this process (else 403/code 6 "unauthorized client
// process"). Forwarding to the platform is not built yet: an unknown proxy kind
// answers 400/code 5 "invalid proxy", a known one ("pub", "pcsdk", "report",
// "lumora") 500 with "X-Lum-Proxy-Error: 1" and the text "proxy not available".
//
// The error replies (`WriteExpectationError`) always carry
// "X-LUMPC-ACCOUNT-REVISION" (the active revision) and the body
// {"code":N,"error_message":"..."} and a newline; their HTTP status is sent
// only to a request with "X-LUMPC-PROXY", every other caller sees 200.
//
// The active account comes from a process-wide `ActiveAccount` source that the
// account store installs (`SetActiveAccount`); until then there is no account
// (user id 0, revision 0), so every expectation fails as "account changed".
// Thread-safe; the handlers keep no state between requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "ui_api/http_server/http_server.h"

namespace lumora::ui_api::lumpc_http {

struct AccountReference {
  std::uint64_t user_id = 0;
  std::uint64_t revision = 0;
  friend bool operator==(const AccountReference&, const AccountReference&) = default;
};

class ActiveAccount {
 public:
  virtual ~ActiveAccount() = default;
  // The active account's reference ({0, 0} without one).
  virtual AccountReference Reference() const = 0;
  // True while the stored account of `ref` is still the current one.
  virtual bool IsCurrent(const AccountReference& ref) const = 0;
};

// Installs the source (null restores "no account").
void SetActiveAccount(std::shared_ptr<const ActiveAccount> source);

// The context that binds `ref` to the platform calls made under it.
Context ContextWithReference(const Context& ctx, const AccountReference& ref);
std::optional<AccountReference> ReferenceFromContext(const Context& ctx);

void WriteExpectationError(const http_server::Request& req, http_server::Response& out, int status,
                           std::uint64_t code, std::string_view text);

http_server::Handler AccountExpectation(http_server::Handler next);
http_server::Handler Proxy(http_server::Handler next);

// True when the connection of `ctx` comes from this very process.
bool IsOwnProcess(const Context& ctx);

}  // namespace lumora::ui_api::lumpc_http
