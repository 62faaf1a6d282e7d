// Whether each launcher page is shown: one watcher per page holds the page's
// connection, subscribes to its screencast and records each visibility change.

#include <condition_variable>

#include <nlohmann/json.hpp>

#include "core/scopex/scope_exit.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "stores/epic/internal/epic_internal.h"

namespace lumora::stores::epic::internal {
namespace {

using core::textx::TrimSpace;

constexpr std::size_t kVisibilityWatcherWriteBuffer = 8192;
// Limit in bytes, not characters, for the error text kept with a page's state.
constexpr std::size_t kMaxErrorBytes = 240;

std::int64_t WallMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The limit counts bytes. For the three bytes of "aé" and a max of 2, text[2] is a continuation
// byte, so the cut moves back to 1 and "a" is returned. Reading text[end] is in range because the
// text is longer than max.
std::string TruncateUTF8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  // Back up over continuation bytes so that the cut falls before a
  // character's first byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string VisibilityJSON(const TargetVisibility& v) {
  nlohmann::json j = nlohmann::json::object();
  j["state"] = v.State;
  j["observed"] = v.Observed;
  // Null means that the visibility is not known, which differs from false. Zero times and empty
  // texts are left out of the object instead.
  j["inactive"] = v.Inactive ? nlohmann::json(*v.Inactive) : nlohmann::json(nullptr);
  if (v.InactiveSinceMS != 0) j["inactive_since_ms"] = v.InactiveSinceMS;
  j["event_seq"] = v.EventSeq;
  if (!v.Source.empty()) j["source"] = v.Source;
  if (v.ObservedAtMS != 0) j["observed_at_ms"] = v.ObservedAtMS;
  if (!v.Error.empty()) j["error"] = v.Error;
  if (v.ErrorAtMS != 0) j["error_at_ms"] = v.ErrorAtMS;
  // With the replace handler, invalid UTF-8 in a string becomes a replacement character; the
  // default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Shared by the registry, the running task and any caller waiting for its end. The ID, endpoint
// and context are set before the task starts and do not change afterwards.
struct VisibilityTracker::Watcher {
  std::string target_id;
  std::string endpoint;
  Context ctx;
  context::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu

  // Must be reached for each watcher that may be waited for, even one whose task never started, or
  // StopAndWait blocks forever.
  void Finish() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

VisibilityTracker::VisibilityTracker(Context ctx) : ctx_(std::move(ctx)), now_ms_(WallMS) {}

// The watcher tasks use this object, so they must have ended before its members go.
VisibilityTracker::~VisibilityTracker() { Close(); }

// Call without holding mu_: a watcher takes that lock on its way out, so waiting under it would
// deadlock. All are cancelled before the first wait, so they wind down side by side.
void VisibilityTracker::StopAndWait(const std::vector<std::shared_ptr<Watcher>>& ws) {
  // Cancelling a watcher's context ends its blocked read at once; the
  // watcher's own task closes its connection.
  for (const auto& w : ws) w->cancel();
  for (const auto& w : ws) w->Wait();
}

// Brings the watchers in line with the listed pages: the maps are changed under the lock, then old
// watchers are stopped and new ones started outside it. If an ID is listed twice, the later entry
// wins.
void VisibilityTracker::Sync(const std::vector<CDPTarget>& targets) {
  std::map<std::string, std::string> wanted;
  for (const CDPTarget& t : targets) {
    const std::string id(TrimSpace(t.ID));
    const std::string url(TrimSpace(t.WebSocketDebugger));
    if (t.Type == "page" && !id.empty() && !url.empty()) wanted[id] = url;
  }
  std::vector<std::shared_ptr<Watcher>> stop, start;
  {
    std::unique_lock lock(mu_);
    for (auto it = states_.begin(); it != states_.end();) {
      if (wanted.count(it->first) == 0) {
        if (auto w = watchers_.find(it->first); w != watchers_.end()) {
          stop.push_back(w->second);
          watchers_.erase(w);
        }
        it = states_.erase(it);
      } else {
        ++it;
      }
    }
    // Catches watchers that have no entry in states_, which the loop above cannot find.
    for (auto w = watchers_.begin(); w != watchers_.end();) {
      if (wanted.count(w->first) == 0) {
        stop.push_back(w->second);
        w = watchers_.erase(w);
      } else {
        ++w;
      }
    }
    for (const auto& [id, url] : wanted) {
      auto st = states_.find(id);
      auto w = watchers_.find(id);
      // A page is left alone only if its endpoint is unchanged and its watcher is still
      // registered. One whose watcher failed or was paused therefore gets a new one at the next
      // Sync.
      if (st != states_.end() && st->second.endpoint == url && w != watchers_.end()) continue;
      if (w != watchers_.end()) {
        stop.push_back(w->second);
        watchers_.erase(w);
      }
      auto nw = std::make_shared<Watcher>();
      nw->target_id = id;
      nw->endpoint = url;
      auto [c, cancel] = context::WithCancel(ctx_);
      nw->ctx = c;
      nw->cancel = cancel;
      // On the same endpoint the old state stays, with its event count and last error; a new
      // endpoint starts from an empty state.
      if (st == states_.end() || st->second.endpoint != url) states_[id] = PageState{url, {}};
      watchers_[id] = nw;
      start.push_back(nw);
    }
  }
  StopAndWait(stop);
  for (const auto& w : start) {
    if (!core::tasks::Go("epic.visibility_watcher", [this, w] { RunWatcher(w); })) {
      // No task will run to do this, so the watcher is unregistered and marked finished here.
      RemoveWatcher(w);
      w->Finish();
    }
  }
}

void VisibilityTracker::RunWatcher(std::shared_ptr<Watcher> w) {
  // Declared first so that it runs last: once Finish is called, a waiting destructor may go on, so
  // the connection must be closed and this object no longer used.
  core::scopex::ScopeExit done{[&watcher = *w] { watcher.Finish(); }};
  auto client = DialCDPWithWriteBuffer(w->ctx, w->endpoint, kVisibilityWatcherWriteBuffer);
  if (!client) {
    // Must come before RemoveWatcher, since RecordError ignores a watcher that is no longer
    // registered.
    RecordError(w, client.error());
    RemoveWatcher(w);
    return;
  }
  if (!w->ctx.Done()) {
    Error err = (*client)->ObserveTargetVisibility(
        w->ctx, [&](bool visible) { Update(w->target_id, w->endpoint, visible); });
    // An error after cancellation is just the requested end of the watch and is not recorded.
    if (err && !w->ctx.Done()) RecordError(w, err);
  }
  RemoveWatcher(w);
  (void)(*client)->Close();
}

void VisibilityTracker::Update(std::string_view target_id, std::string_view endpoint,
                               bool visible) {
  const std::string id(TrimSpace(target_id));
  const std::string ep(TrimSpace(endpoint));
  if (id.empty() || ep.empty()) return;
  const std::int64_t now = now_ms_();
  std::unique_lock lock(mu_);
  auto it = states_.find(id);
  // Drops a late event for a page that is gone or has moved to another endpoint.
  if (it == states_.end() || it->second.endpoint != ep) return;
  TargetVisibility& s = it->second.state;
  // Keeps the start of a hidden period across repeated events: hidden at 1000 and again at 1500
  // leaves InactiveSinceMS at 1000 while ObservedAtMS becomes 1500. Becoming visible sets it back
  // to 0.
  const bool was_hidden = s.Observed && s.Inactive.value_or(false);
  s.State = visible ? "visible" : "hidden";
  s.Observed = true;
  s.Inactive = !visible;
  if (visible) {
    s.InactiveSinceMS = 0;
  } else if (!was_hidden) {
    s.InactiveSinceMS = now;
  }
  s.EventSeq += 1;
  s.Source = "Page.screencastVisibilityChanged";
  s.ObservedAtMS = now;
}

void VisibilityTracker::RecordError(const std::shared_ptr<Watcher>& w, const Error& err) {
  if (!w || !err) return;
  const std::int64_t now = now_ms_();
  std::unique_lock lock(mu_);
  auto reg = watchers_.find(w->target_id);
  // Compares the watcher itself, not just the ID, so a replaced watcher cannot write its error
  // over its successor's state.
  if (reg == watchers_.end() || reg->second != w) return;
  auto st = states_.find(w->target_id);
  if (st == states_.end() || st->second.endpoint != w->endpoint) return;
  st->second.state.Error = TruncateUTF8(err.message(), kMaxErrorBytes);
  st->second.state.ErrorAtMS = now;
}

// Unregisters the watcher only if it is still the current one. The page's entry stays with its
// visibility set to unknown, so Snapshot can still show the last error and event count.
void VisibilityTracker::RemoveWatcher(const std::shared_ptr<Watcher>& w) {
  if (!w) return;
  std::unique_lock lock(mu_);
  auto reg = watchers_.find(w->target_id);
  if (reg == watchers_.end() || reg->second != w) return;
  watchers_.erase(reg);
  auto st = states_.find(w->target_id);
  if (st == states_.end() || st->second.endpoint != w->endpoint) return;
  TargetVisibility& s = st->second.state;
  s.State = "unknown";
  s.Observed = false;
  s.Inactive.reset();
  s.InactiveSinceMS = 0;
}

TargetVisibility VisibilityTracker::Snapshot(std::string_view target_id) const {
  std::shared_lock lock(mu_);
  auto it = states_.find(std::string(TrimSpace(target_id)));
  if (it == states_.end()) return {};
  return it->second.state;
}

// The registry is emptied before the watchers are stopped, so their own RemoveWatcher calls find
// nothing and the last known visibility stays in states_. A later Sync starts new watchers.
void VisibilityTracker::Pause() {
  std::vector<std::shared_ptr<Watcher>> stop;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, w] : watchers_) stop.push_back(w);
    watchers_.clear();
  }
  StopAndWait(stop);
}

void VisibilityTracker::Close() {
  Pause();
  std::unique_lock lock(mu_);
  states_.clear();
}

}  // namespace lumora::stores::epic::internal
