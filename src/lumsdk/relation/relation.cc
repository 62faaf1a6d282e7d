#include "core/textx/textx.h"
#include "lumsdk/relation/relation.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <mutex>
#include <utility>

#include "core/logging/logging.h"

namespace lumora::lumsdk::relation {

namespace {

const logging::Logger& Log() {
  static const logging::Logger l = logging::Named("lumsdk.relation");
  return l;
}

std::mutex& SenderMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
InviteSender& SenderSlot() {
  static InviteSender* s = new InviteSender();
  return *s;
}

}  // namespace

std::optional<Invite> ParseInviteScheme(std::string_view text) {
  const std::string_view link = core::textx::TrimSpace(text);
  if (link.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) {
    Log().Infow("parse invite scheme failed", "error", parsed.error().message());
    return std::nullopt;
  }
  const boost::urls::url_view& u = *parsed;
  std::string scheme(u.scheme());
  if (scheme.size() <= kInvitePrefix.size() || scheme.compare(0, kInvitePrefix.size(), kInvitePrefix) != 0) {
    Log().Infow("not an invite scheme", "scheme", scheme);
    return std::nullopt;
  }
  Invite inv;
  inv.Scheme = std::string(link);
  inv.ClientId = scheme.substr(kInvitePrefix.size());
  inv.Action = std::string(u.encoded_host().decode());
  for (auto p : u.params()) {
    if (p.key == "open_id") inv.OpenId = p.value;
    else if (p.key == "union_id") inv.UnionId = p.value;
    else if (p.key == "team_id") inv.TeamId = p.value;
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
  if (!sender) return 0;
  const int event = team_id.empty() ? kEventGameInviteReceived : kEventTeamInviteReceived;
  return sender(event, client_id, user_id, open_id, union_id, team_id);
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
