/*
 * Starts one mini game from another and lets the started one learn who sent it. Navigate checks
 * request and caller, launches the target and, for a forward navigation that succeeds, puts the
 * caller into the ReferrerStore under the target's mini-app id; GetNavigateReferrer later takes
 * that record out under the asking game's own id. A failed launch records nothing and opens the
 * target's store page through a launcher link instead. The store is a list in put order with a map
 * of iterators into it, both under one mutex.
 */
#include "minigame/minigame_grpc/navigate.h"
#include "minigame/minigame_grpc/internal/handlers.h"

#include <nlohmann/json.hpp>

#include "core/logging/logging.h"
#include "core/randx/randx.h"
#include "core/urlscheme/urlscheme.h"
#include "server_api/http/http.h"

namespace lumora::minigame::minigame_grpc {

void ReferrerStore::Put(const std::string& key, std::uint64_t app_id, const std::string& miniapp_id,
                        const std::string& extra_data) {
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  const core::clock::WallTime now = clock_.WallNow();
  // The old node goes first, so a replaced key does not count toward the limit below and cannot
  // cause another entry to be evicted.
  if (auto it = index_.find(key); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  if (order_.empty()) time_ordered_ = true;
  // Puts at 10:00 and then 09:50 leave the list out of time order, so prunes walk all of it until
  // a put finds the list empty and the clock not behind the last put.
  if (now < last_put_) time_ordered_ = false;
  last_put_ = now;
  PruneLocked(now);
  // Expired entries have already gone, so a valid one is evicted only for lack of room. With 1024
  // held, one leaves here and the push below brings the count back to 1024.
  while (index_.size() >= kReferrerEntries && !order_.empty()) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(Node{key, ReferrerEntry{app_id, miniapp_id, extra_data, now}});
  // List iterators stay valid while other nodes come and go, which is what lets the map keep them.
  index_[key] = std::prev(order_.end());
}

std::optional<ReferrerEntry> ReferrerStore::Take(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  ReferrerEntry e = std::move(it->second->entry);
  order_.erase(it->second);
  index_.erase(it);
  // Tested after the removal, so an expired entry is gone too. A clock set back gives a negative
  // age, which counts as valid.
  if (clock_.WallNow() - e.recorded_at > kReferrerValidity) return std::nullopt;
  return e;
}

// Counts expired entries as well, until a put prunes them or a take removes them.
std::size_t ReferrerStore::Size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

// The caller holds mu_. In time order, the first entry still valid means that those after it are
// no older, so the walk can end there.
void ReferrerStore::PruneLocked(core::clock::WallTime now) {
  for (auto it = order_.begin(); it != order_.end();) {
    if (now - it->entry.recorded_at > kReferrerValidity) {
      // The map entry goes before the node, because the key it is looked up by lives in the node.
      index_.erase(it->key);
      it = order_.erase(it);
    } else if (time_ordered_) {
      return;
    } else {
      ++it;
    }
  }
}

Result<std::string> BuildNavigateTrackContext(const std::string& navigate_type) {
  const std::string session = core::randx::UUID();
  // A UUID in its hyphenated text form has 36 characters; another length counts as a failed
  // generation.
  if (session.size() != 36) return Fail(errors::New("make navigation session id failed"));
  nlohmann::ordered_json j;
  j["page_booth"] = navigate_type == "navigate_back" ? "mini_game_nav_back" : "mini_game_nav";
  j["session_id"] = session;
  j["start_env_type"] = "release";
  return j.dump();
}

std::string MiniappStoreURL(const std::string& store_host, std::uint64_t app_id) {
  return "https://" + store_host + "/app/" + std::to_string(app_id);
}

std::string AchievementPageURL(const std::string& store_host, std::uint64_t app_id,
                               const std::string& user_id) {
  return MiniappStoreURL(store_host, app_id) + "/achievement/" + user_id;
}

Result<std::string> LauncherOpenURL(const std::string& page_url) {
  const core::urlscheme::SchemeConfig& s = core::urlscheme::DefaultScheme();
  // With both parts empty the link would begin with ":///to?", so this fails instead.
  if (s.scheme.empty() || s.host.empty()) {
    return Fail(errors::New("no launch link scheme for this region"));
  }
  server_api::http::Values q;
  q["url"].push_back(page_url);
  q["open_type"].push_back("C2");
  return s.scheme + "://" + s.host + "/to?" + server_api::http::EncodeQuery(q);
}

}  // namespace lumora::minigame::minigame_grpc

// ---- the handlers

namespace lumora::minigame::minigame_grpc::internal {

using grpc::Status;
using grpc::StatusCode;

Status Navigate(const Deps& d, ReferrerStore& referrers, const Context& call, const Caller& caller,
                const pb::NavigateRequest& r, pb::NavigateResponse* out) {
  static const logging::Logger& log = *new logging::Logger(logging::Named("MiniGame.Navigate"));
  if (r.target_app_id() == 0 || r.target_miniapp_id().empty()) {
    return Status(StatusCode::INVALID_ARGUMENT, "navigate target is incomplete");
  }
  const std::string& type = r.navigate_type();
  if (type != "navigate" && type != "navigate_back") {
    return Status(StatusCode::INVALID_ARGUMENT, "navigate type is unsupported");
  }
  if (r.miniapp_id().size() > kMiniappIDLimit ||
      r.runtime_version().size() > kRuntimeVersionLimit) {
    return Status(StatusCode::INVALID_ARGUMENT, "navigate identity is invalid");
  }
  // Exactly 4096 bytes still pass. As the store holds at most 1024 entries, their extra data stays
  // within 4 MiB.
  if (r.extra_data().size() > kExtraDataLimit) {
    return Status(StatusCode::INVALID_ARGUMENT, "navigate extra_data is too large");
  }
  if (r.runtime_version().empty()) {
    return Status(StatusCode::INVALID_ARGUMENT, "navigate identity is incomplete");
  }
  minigame_stream::ClientIdentity id;
  if (Status st = ValidateMiniGameCaller(d, caller, r.app_id(), r.miniapp_id(), &id); !st.ok()) {
    return st;
  }
  // A caller that passed validation may belong to a stream that has since been replaced, so its
  // identity is compared with the current one.
  if (!d.stream->IsCurrentClientIdentity(id)) {
    return Status(StatusCode::PERMISSION_DENIED,
                  "navigate caller is no longer the active minigame process");
  }
  Result<std::string> track = BuildNavigateTrackContext(type);
  if (!track) return Status(StatusCode::INTERNAL, "navigate track context is unavailable");

  // The call's context: a runtime that gives up ends the start's waits; a
  // game that was launched keeps running.
  Error err = d.play(core::ipc::WithConnInfo(call, caller), r.target_app_id(),
                     r.target_miniapp_id(), *track);
  if (!err) {
    // A "navigate_back" leaves no record, so the game returned to does not get the one just left
    // as its referrer.
    if (type == "navigate") {
      referrers.Put(r.target_miniapp_id(), r.app_id(), r.miniapp_id(), r.extra_data());
    }
    out->set_status("playing");
    return Status::OK;
  }
  log.Warnw("navigate target could not be launched, falling back to store page", "app_id",
            r.app_id(), "target_app_id", r.target_app_id(), "target_miniapp_id",
            r.target_miniapp_id(), "navigate_type", type, "error", err);
  const std::string page = MiniappStoreURL(d.store_host, r.target_app_id());
  Result<std::string> link = LauncherOpenURL(page);
  if (!link) return Status(StatusCode::INTERNAL, "navigate store route is unavailable");
  auto [ctx, cancel] = context::WithTimeout(call, kOpenURLLimit);
  Error open = d.open_url(ctx, *link);
  cancel();
  if (open) return Status(StatusCode::UNAVAILABLE, "navigate store page could not be opened");
  // The fallback also answers OK; the status "store" and the url tell it from a launch.
  out->set_status("store");
  out->set_url(page);
  return Status::OK;
}

Status GetNavigateReferrer(const Deps& d, ReferrerStore& referrers, const Caller& caller,
                           const pb::GetNavigateReferrerRequest& r,
                           pb::GetNavigateReferrerResponse* out) {
  if (r.app_id() == 0 || r.miniapp_id().empty()) {
    return Status(StatusCode::INVALID_ARGUMENT, "navigate referrer identity is incomplete");
  }
  if (r.miniapp_id().size() > kMiniappIDLimit) {
    return Status(StatusCode::INVALID_ARGUMENT, "navigate referrer identity is invalid");
  }
  minigame_stream::ClientIdentity id;
  if (Status st = ValidateMiniGameCaller(d, caller, r.app_id(), r.miniapp_id(), &id); !st.ok()) {
    return st;
  }
  if (!d.stream->IsCurrentClientIdentity(id)) {
    return Status(StatusCode::PERMISSION_DENIED,
                  "navigate referrer caller is no longer the active minigame process");
  }
  // Taking consumes the entry, so it comes after the checks: a refused call leaves the record in
  // place, and a second successful one finds nothing.
  std::optional<ReferrerEntry> e = referrers.Take(r.miniapp_id());
  if (!e) return Status(StatusCode::NOT_FOUND, "navigate referrer is unavailable");
  out->set_referrer_app_id(e->app_id);
  out->set_referrer_miniapp_id(e->miniapp_id);
  out->set_extra_data(e->extra_data);
  return Status::OK;
}

}  // namespace lumora::minigame::minigame_grpc::internal
