#include "lumsdk/relation/relation.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <mutex>
#include <utility>

#include "core/logging/logging.h"
#include "core/textx/textx.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "lumsdk/relation/internal/log.h"
#include "lumsdk/relation/relation.pb.h"

namespace lumora::lumsdk::relation {

using internal::Log;

namespace {

std::mutex& SenderMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
InviteSender& SenderSlot() {
  static InviteSender* s = new InviteSender();
  return *s;
}

}  // namespace

namespace {

constexpr int HexDigit(char c) { return core::textx::HexDigitValue(c); }

// Percent escapes only ("+" stays); none for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexDigit(s[i + 1]);
    const int lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string DecodeOrRaw(std::string_view s) {
  std::optional<std::string> d = PathUnescape(s);
  return d ? std::move(*d) : std::string(s);
}

bool HasControlByte(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<Invite> ParseInviteScheme(std::string_view text) {
  const std::string_view link = core::textx::TrimSpace(text);
  if (link.empty()) {
    Log().Info("ParseInviteScheme: empty scheme");
    return std::nullopt;
  }
  // The raw query is taken as it stands: its parts are decoded one by one
  // below, and a part with a bad escape keeps its text. The rest of the link
  // is parsed strictly; a control byte is refused anywhere.
  const std::size_t hash = link.find('#');
  const std::size_t question = link.substr(0, hash).find('?');
  std::string_view raw_query;
  std::string strict(link);
  if (question != std::string_view::npos) {
    const std::size_t end = hash == std::string_view::npos ? link.size() : hash;
    raw_query = link.substr(question + 1, end - question - 1);
    strict = std::string(link.substr(0, question)) + std::string(link.substr(end));
  }
  if (HasControlByte(raw_query)) {
    Log().Infow("ParseInviteScheme: url.Parse failed", "error", "invalid control character in URL",
                "scheme", std::string(link));
    return std::nullopt;
  }
  auto parsed = boost::urls::parse_uri_reference(strict);
  if (!parsed) {
    Log().Infow("ParseInviteScheme: url.Parse failed", "error", parsed.error().message(), "scheme",
                std::string(link));
    return std::nullopt;
  }
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = Lower(u.scheme());
  if (scheme.size() < kInvitePrefix.size() ||
      scheme.compare(0, kInvitePrefix.size(), kInvitePrefix) != 0) {
    Log().Infow("ParseInviteScheme: scheme prefix mismatch", "scheme", scheme, "want_prefix",
                std::string(kInvitePrefix));
    return std::nullopt;
  }
  if (scheme.size() == kInvitePrefix.size()) {
    Log().Infow("ParseInviteScheme: empty client_id after prefix strip", "scheme", scheme);
    return std::nullopt;
  }
  Invite inv;
  inv.Scheme = std::string(link);
  inv.ClientId = scheme.substr(kInvitePrefix.size());
  inv.Action = std::string(u.encoded_host().decode());
  std::string_view rest = raw_query;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    if (!part.empty()) {
      const auto eq = part.find('=');
      const std::string key = DecodeOrRaw(part.substr(0, eq));
      const std::string value =
          eq == std::string_view::npos ? std::string() : DecodeOrRaw(part.substr(eq + 1));
      if (key == "open_id") {
        inv.OpenId = value;
      } else if (key == "union_id") {
        inv.UnionId = value;
      } else if (key == "team_id") {
        inv.TeamId = value;
      }
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return inv;
}

void SetInviteSender(InviteSender sender) {
  std::lock_guard lock(SenderMu());
  SenderSlot() = std::move(sender);
}

int SendInviteReceived(const std::string& client_id, std::uint64_t user_id,
                       const std::string& open_id, const std::string& union_id,
                       const std::string& team_id) {
  InviteSender sender;
  {
    std::lock_guard lock(SenderMu());
    sender = SenderSlot();
  }
  const int event = team_id.empty() ? kEventGameInviteReceived : kEventTeamInviteReceived;
  if (sender) return sender(event, client_id, user_id, open_id, union_id, team_id);
  ::lumsdk::relation::InviteReceivedEvent message;
  message.set_open_id(open_id);
  message.set_union_id(union_id);
  message.set_team_id(team_id);
  return lumsdk_stream::Send(client_id, user_id, event, &message);
}

std::string MaskInviteScheme(std::string_view scheme) {
  const auto q = scheme.find('?');
  if (q == std::string_view::npos) return std::string(scheme);
  std::string out(scheme.substr(0, q + 1));
  std::string_view rest = scheme.substr(q + 1);
  bool first = true;
  while (true) {
    const auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    const auto eq = part.find('=');
    if (!first) out += '&';
    first = false;
    out += part.substr(0, eq);
    if (eq != std::string_view::npos) out += "=***";
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

}  // namespace lumora::lumsdk::relation
