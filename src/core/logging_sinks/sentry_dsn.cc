/*
 * Splits a DSN by hand from left to right: scheme, then the part before '@' as keys, then host and
 * port, then the path, whose last segment is the project id. The first piece that does not fit
 * ends the parse with a reason. Two members of the result put the pieces together again as the
 * endpoint URL and the auth header value.
 */
#include "core/logging_sinks/sentry_dsn.h"

#include <algorithm>
#include <cctype>

namespace lumora::core::logging_sinks::sentry {
namespace {

Error Invalid(std::string_view reason) { return errors::Newf("invalid DSN: {}", reason); }

// Empty text is not a number, so an absent port has to be let through by the caller.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<Dsn> ParseDsn(std::string_view text) {
  Dsn d;
  d.text = std::string(text);
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Fail(Invalid("no scheme"));
  d.scheme = std::string(text.substr(0, sep));
  std::transform(d.scheme.begin(), d.scheme.end(), d.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (d.scheme != "http" && d.scheme != "https")
    return Fail(Invalid("scheme must be http or https"));
  std::string_view rest = text.substr(sep + 3);
  // Cut off before the splits below, so a query or fragment cannot end up in the project id.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    rest = rest.substr(0, rest.find_first_of("?#"));
  }

  const std::size_t at = rest.find('@');
  if (at == std::string_view::npos) return Fail(Invalid("no public key"));
  std::string_view user = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  const std::size_t colon = user.find(':');
  d.public_key = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) d.secret_key = std::string(user.substr(colon + 1));
  if (d.public_key.empty()) return Fail(Invalid("no public key"));

  const std::size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (hostport.empty()) return Fail(Invalid("no host"));
  // The colons inside a bracketed IPv6 address are not port separators: "[::1]:9000" gives host
  // "[::1]", brackets kept for the URL, and port "9000".
  if (hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail(Invalid("bad host"));
    d.host = std::string(hostport.substr(0, close + 1));
    hostport.remove_prefix(close + 1);
    if (!hostport.empty()) {
      if (hostport.front() != ':') return Fail(Invalid("bad host"));
      d.port = std::string(hostport.substr(1));
    }
  } else {
    const std::size_t pc = hostport.find(':');
    d.host = std::string(hostport.substr(0, pc));
    if (pc != std::string_view::npos) d.port = std::string(hostport.substr(pc + 1));
  }
  if (d.host.empty() || d.host == "[]") return Fail(Invalid("no host"));
  // A bare colon, as in "host:", leaves the port empty and counts as none given.
  if (!d.port.empty() && !AllDigits(d.port)) return Fail(Invalid("bad port"));

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With trailing slashes gone, "/a/b/293" splits into path "/a/b" and project "293", and "/293"
  // into an empty path and "293".
  const std::size_t last = path.find_last_of('/');
  if (last == std::string_view::npos) return Fail(Invalid("no project id"));
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (!AllDigits(d.project_id)) return Fail(Invalid("project id must be a number"));
  return d;
}

std::string Dsn::EnvelopeUrl() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  url += path;
  // Path "/a" and project "293" give "/a/api/293/envelope/".
  url += "/api/" + project_id + "/envelope/";
  return url;
}

std::string Dsn::AuthHeader(std::string_view client) const {
  std::string h = "Sentry sentry_version=7, sentry_client=";
  h += client;
  h += ", sentry_key=" + public_key;
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

}  // namespace lumora::core::logging_sinks::sentry
