/*
 * Decides whether a text is a launch link of the build's region and splits it into parts.
 * GetFromArgs picks the text from a command line and hands it to ParseURL, which compares scheme
 * and host with the configuration that DefaultScheme looks up. The parts are copied into the
 * result, so it does not depend on the input text.
 */
#include "core/urlscheme/urlscheme.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cctype>

#include "core/buildinfo/buildinfo.h"

#ifndef LUMORA_LINK_HOST_CN
#define LUMORA_LINK_HOST_CN "www.lumora.cn"
#endif
#ifndef LUMORA_LINK_HOST_CN_ALT
#define LUMORA_LINK_HOST_CN_ALT "lumora.cn"
#endif
#ifndef LUMORA_LINK_HOST_GLOBAL
#define LUMORA_LINK_HOST_GLOBAL "www.lumglobal.com"
#endif

namespace lumora::core::urlscheme {
namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts keep bytes above 0x7F from becoming negative, for which std::tolower is undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

const SchemeConfig& ConfigForRegion(std::string_view region) {
  // Never destroyed: tasks may still use it while the process exits.
  static const SchemeConfig& kCn =
      *new SchemeConfig{"lumora", LUMORA_LINK_HOST_CN, LUMORA_LINK_HOST_CN_ALT};
  static const SchemeConfig& kGlobal = *new SchemeConfig{"lumglobal", LUMORA_LINK_HOST_GLOBAL, ""};
  static const SchemeConfig& kNone = *new SchemeConfig{};
  if (region == "cn") return kCn;
  if (region == "global") return kGlobal;
  return kNone;
}

const SchemeConfig& DefaultScheme() { return ConfigForRegion(buildinfo::Get().region); }

Result<URL> ParseURL(std::string_view text) {
  // This grammar also accepts relative references, so "/to" parses with an empty scheme and host
  // and is turned down below with ErrInvalidURL, not with a parser error.
  auto parsed =
      boost::urls::parse_uri_reference(boost::core::string_view(text.data(), text.size()));
  if (!parsed) {
    return Fail(errors::Newf("parse \"{}\": {}", text, parsed.error().message()));
  }
  const boost::urls::url_view& u = *parsed;

  URL out;
  out.scheme = LowerAscii(std::string_view(u.scheme().data(), u.scheme().size()));
  out.host = u.host();
  // The port joins the host before the comparison, so a link that names a port matches only a
  // configured host written with the same port.
  if (u.has_port()) {
    out.host += ':';
    out.host.append(u.port().data(), u.port().size());
  }

  const SchemeConfig& config = DefaultScheme();
  // Without the empty check, a link with no host would match a region that has no alternate host.
  const bool host_ok =
      EqualFoldAscii(out.host, config.host) ||
      (!config.alternate_host.empty() && EqualFoldAscii(out.host, config.alternate_host));
  // An unknown region has an empty scheme and host, which a relative reference would otherwise
  // match.
  if (config.scheme.empty() || u.has_userinfo() || !host_ok ||
      !EqualFoldAscii(out.scheme, config.scheme)) {
    return Fail(ErrInvalidURL);
  }

  out.path = u.path();
  out.has_query = u.has_query();
  // Left encoded so that an escaped '&' or '=' inside a value stays distinct from a separator.
  out.raw_query.assign(u.encoded_query().data(), u.encoded_query().size());
  out.has_fragment = u.has_fragment();
  out.fragment = u.fragment();
  // The scheme is the text before the first ':'; the rest is kept as written.
  std::string_view buffer(u.buffer().data(), u.buffer().size());
  out.text = out.scheme;
  // For "LUMORA:" the first six characters are replaced and the text from ':' on is kept,
  // including the host's letter case.
  out.text.append(buffer.substr(u.scheme().size()));
  return out;
}

Result<URL> GetFromArgs(std::span<const std::string> args) {
  // Written as i + 1 < size so that an empty list does not wrap below zero and a trailing "--" is
  // never matched.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--") return ParseURL(args[i + 1]);
  }
  return Fail(ErrInvalidArgs);
}

}  // namespace lumora::core::urlscheme
