// The two counters of each account that the user interface feeds and games
// read: storing, reading, the answer of GetCount and the first value of a
// listening game.
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/buildinfo/buildinfo.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "lumsdk/relation/relation.h"
#include "lumsdk/relation/relation.pb.h"
#include "server_api/server_api/identity.h"
#include "settings/account_repo/account_repo.h"

namespace lumora::lumsdk::relation {
namespace {

namespace pb = ::lumsdk;
namespace account_repo = settings::account_repo;

struct AccountCounts {
  // Orders this account's deliveries; taken before CountsMu, never after.
  std::mutex delivery_mu;
  // The fields below are guarded by CountsMu.
  std::optional<account_repo::Reference> credential;
  std::uint32_t unread = 0;
  std::uint32_t fans = 0;
  bool has_unread = false;
  bool has_fans = false;
};

std::mutex& CountsMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
// Guarded by CountsMu; entries are never removed (but by the tests' reset).
std::map<std::uint64_t, std::shared_ptr<AccountCounts>>& Counts() {
  static auto* counts = new std::map<std::uint64_t, std::shared_ptr<AccountCounts>>();
  return *counts;
}

std::uint64_t KeyOf(const Context& ctx) {
  return buildinfo::SupportsMultiAccount() ? server_api::AccountUserID(ctx) : 0;
}

std::shared_ptr<AccountCounts> GetAccountCounts(std::uint64_t key) {
  std::lock_guard lock(CountsMu());
  std::shared_ptr<AccountCounts>& entry = Counts()[key];
  if (!entry) entry = std::make_shared<AccountCounts>();
  return entry;
}

bool CredentialCurrent(const std::optional<account_repo::Reference>& ref) {
  return ref && account_repo::Default().IsCredentialCurrent(*ref);
}

// Under CountsMu.
std::uint32_t LoadLocked(const AccountCounts& c, Counter counter, bool multi) {
  if (multi && !CredentialCurrent(c.credential)) return 0;
  return counter == Counter::kUnreadMessage ? c.unread : c.fans;
}

int EventOf(Counter counter) {
  return counter == Counter::kUnreadMessage ? kEventUnreadMessageCountChanged
                                            : kEventNewFanCountChanged;
}

}  // namespace

std::uint32_t LoadCount(const Context& ctx, Counter counter) {
  const bool multi = buildinfo::SupportsMultiAccount();
  const std::uint64_t key = KeyOf(ctx);
  std::lock_guard lock(CountsMu());
  auto it = Counts().find(key);
  if (it == Counts().end()) return 0;
  return LoadLocked(*it->second, counter, multi);
}

void StoreCount(const Context& ctx, std::uint32_t count, Counter counter) {
  const bool multi = buildinfo::SupportsMultiAccount();
  const std::uint64_t key = KeyOf(ctx);
  std::optional<account_repo::Reference> ref = server_api::ReferenceFromContext(ctx);
  if (multi && !CredentialCurrent(ref)) return;
  std::shared_ptr<AccountCounts> entry = GetAccountCounts(key);
  std::lock_guard delivery(entry->delivery_mu);
  bool changed = false;
  {
    std::lock_guard lock(CountsMu());
    if (multi) {
      if (!CredentialCurrent(ref)) return;
      if (!CredentialCurrent(entry->credential)) {
        entry->credential = ref;
        entry->unread = 0;
        entry->fans = 0;
        entry->has_unread = false;
        entry->has_fans = false;
      }
    }
    std::uint32_t& value = counter == Counter::kUnreadMessage ? entry->unread : entry->fans;
    bool& stored = counter == Counter::kUnreadMessage ? entry->has_unread : entry->has_fans;
    changed = !stored || value != count;
    value = count;
    stored = true;
  }
  if (!changed) return;
  if (multi && !CredentialCurrent(ref)) return;
  pb::relation::CountChangedEvent event;
  event.set_count(count);
  lumsdk_stream::SendToUser(key, EventOf(counter), &event);
}

void GetCount(const Context& ctx, const pb::relation::GetCountRequest& request,
              pb::relation::GetCountResponse* response) {
  response->Clear();
  if (!lumsdk_session::FromContext(ctx)) {
    response->set_result(pb::Uninitialized);
    return;
  }
  switch (request.type()) {
    case pb::relation::COUNT_TYPE_UNREAD_MESSAGE:
      response->set_result(pb::OK);
      response->set_count(LoadCount(ctx, Counter::kUnreadMessage));
      return;
    case pb::relation::COUNT_TYPE_NEW_FAN:
      response->set_result(pb::OK);
      response->set_count(LoadCount(ctx, Counter::kNewFan));
      return;
    default: response->set_result(pb::InvalidArgument); return;
  }
}

void ListenEvent(const Context& ctx, int event_id) {
  lumsdk_session::SessionPtr s = lumsdk_session::FromContext(ctx);
  if (!s) return;
  Counter counter;
  if (event_id == kEventUnreadMessageCountChanged) {
    counter = Counter::kUnreadMessage;
  } else if (event_id == kEventNewFanCountChanged) {
    counter = Counter::kNewFan;
  } else {
    return;
  }
  std::shared_ptr<AccountCounts> entry = GetAccountCounts(KeyOf(ctx));
  std::lock_guard delivery(entry->delivery_mu);
  pb::relation::CountChangedEvent event;
  event.set_count(LoadCount(ctx, counter));
  lumsdk_stream::SendToSession(s->SessionId, event_id, &event);
}

void ListenEvent(const Context& ctx, const pb::ListenEventRequest& request) {
  ListenEvent(ctx, static_cast<int>(request.event_id()));
}

namespace testing {
void ResetCounts() {
  std::lock_guard lock(CountsMu());
  Counts().clear();
}
}  // namespace testing

}  // namespace lumora::lumsdk::relation
