// The address of an error-report project (a Sentry DSN):
//
//   https://<public key>[:<secret key>]@<host>[:<port>][/<path>]/<project id>
//
// from which the envelope endpoint <scheme>://<host>[:<port>][/<path>]/api/
// <project id>/envelope/ and the X-Sentry-Auth header are made. Only http and
// https are accepted; the project id is decimal digits. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace lumora::core::logging_sinks::sentry {

struct Dsn {
  std::string scheme;  // "https" or "http"
  std::string public_key;
  std::string secret_key;  // usually empty
  std::string host;        // a name, an IPv4 address or a bracketed IPv6 address
  std::string port;        // empty for the scheme's default
  std::string path;        // empty or "/prefix" (no trailing '/')
  std::string project_id;  // "293"

  // The text the DSN was parsed from.
  std::string text;

  std::string EnvelopeUrl() const;
  // "Sentry sentry_version=7, sentry_client=<client>, sentry_key=<key>[, sentry_secret=<s>]".
  std::string AuthHeader(std::string_view client) const;
};

// Fails with "invalid DSN: <reason>".
Result<Dsn> ParseDsn(std::string_view text);

}  // namespace lumora::core::logging_sinks::sentry
