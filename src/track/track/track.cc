#include "track/track/track.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "core/buildinfo/buildinfo.h"
#include "core/jsonquote/jsonquote.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"
#include "settings/settings/settings.h"
#include "track/sls/sls.h"
#include "track/track/fields.h"
#include "track/tracklog/tracklog.h"

namespace lumora::track {
namespace {

constexpr std::size_t kQueueCapacity = 100000;
constexpr std::size_t kRingSize = 1000;
constexpr std::size_t kMaxABBatch = 100;

// The typed arguments of the last 100 performance events. Never destroyed:
// detached tasks (an engine's run-end report) may still record events while
// the process exits.
struct Events {
  std::mutex mu;
  std::deque<APMEvent> events;  // guarded by mu
};

Events& G() {
  static Events* g = new Events();
  return *g;
}

// A ring of the last 1000 queued events.
class Ring {
 public:
  void Record(const EventPtr& e) {
    if (!e) return;
    std::unique_lock lock(mu_);
    slots_[next_] = e;
    next_ = (next_ + 1) % kRingSize;
    if (count_ < kRingSize) ++count_;
  }
  void Clear() {
    std::unique_lock lock(mu_);
    slots_ = {};
    next_ = 0;
    count_ = 0;
  }
  std::vector<EventPtr> Read() const {
    std::shared_lock lock(mu_);
    std::vector<EventPtr> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) {
      const EventPtr& e = slots_[(next_ + kRingSize - 1 - i) % kRingSize];
      if (e) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::shared_mutex mu_;
  std::array<EventPtr, kRingSize> slots_;  // guarded by mu_
  std::size_t next_ = 0;                   // guarded by mu_
  std::size_t count_ = 0;                  // guarded by mu_
};

// The three process-wide clients, made at first use so that events offered
// before Init wait in their queues. Never destroyed, for the same reason.
struct Clients {
  // Replaced only by tests, between tests (ClearRecentEventsForTesting).
  std::atomic<sls::Client*> track{new sls::Client(kQueueCapacity)};
  std::atomic<sls::Client*> apm{new sls::Client(kQueueCapacity)};
  std::atomic<sls::Client*> ab{new sls::Client(kQueueCapacity)};
  Ring recent_track;
  Ring recent_apm;
  std::mutex mu;
  bool started = false;  // guarded by mu
  std::shared_mutex log_mu;
  std::shared_ptr<tracklog::Writer> tracker_log;  // guarded by log_mu
};

Clients& C() {
  static Clients* c = new Clients();
  return *c;
}

std::shared_ptr<tracklog::Writer> TrackerLog() {
  std::shared_lock lock(C().log_mu);
  return C().tracker_log;
}

std::string RegionServer() {
  const buildinfo::BuildInfo& b = buildinfo::Get();
  return b.region + "-" + b.server;
}

TextFields BuildFields(std::string_view name, std::string args_json,
                       const std::vector<EventOption>& options) {
  TextFields f{{"action", std::string(name)}};
  if (!args_json.empty()) f["action_args"] = std::move(args_json);
  for (const EventOption& opt : options) {
    if (opt) opt(f);
  }
  return f;
}

void QueueAPM(std::string_view name, const Fields& args, std::string args_json,
              const std::vector<EventOption>& options) {
  if (name.empty()) return;
  {
    Events& g = G();
    std::lock_guard lock(g.mu);
    g.events.push_back(APMEvent{std::string(name), args});
    if (g.events.size() > 100) g.events.pop_front();
  }
  (void)UploadRawAPMEvents({RawEvent{BuildFields(name, std::move(args_json), options), {}, 0, 0}});
}

void OpenTrackerLog(const std::string& path) {
  Result<std::unique_ptr<tracklog::Writer>> w = tracklog::NewWriter(path);
  if (!w) {
    std::fprintf(stderr, "Failed to initialize track logger: %s\n", w.error().message().c_str());
    return;
  }
  std::unique_lock lock(C().log_mu);
  C().tracker_log = std::move(*w);
}

}  // namespace

namespace internal {
void OpenTrackerLogForTesting(const std::string& path) { OpenTrackerLog(path); }
}  // namespace internal

sls::Client& TrackClient() { return *C().track.load(); }
sls::Client& APMClient() { return *C().apm.load(); }
sls::Client& ABClient() { return *C().ab.load(); }

EventOption WithField(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](TextFields& f) { f[key] = value; };
}

std::string ArgsJSON(const Fields& args) {
  if (args.empty()) return "";
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : args) {
    std::visit([&, &k = k](const auto& x) { j[k] = x; }, v);
  }
  try {
    return core::jsonquote::HtmlSafeJson(
        j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  } catch (const std::exception&) {
    return "";  // not writable (invalid UTF-8): the event goes out without it
  }
}

void Init() {
  Clients& c = C();
  {
    std::lock_guard lock(c.mu);
    if (c.started) return;
    c.started = true;
  }
  const core::platformpath::Paths paths = core::platformpath::Current();
  settings::Store& s = settings::Default();

  std::optional<sls::Credentials> creds;
  if (Result<settings::Store::SLSCredential> got = s.SLSCredentials(); got) {
    creds = sls::Credentials{got->access_key_id, got->access_key_secret, got->security_token};
  } else {
    // The clients run with the empty values, warn, and their signed uploads
    // fail.
    logging::Named("track").Warnw("load SLS credentials failed", "error", got.error().message());
    creds = sls::Credentials{};
  }
  const bool global_prod = RegionServer() == "global-prod";
  const std::string source = s.ProjectName();

  sls::Config track;
  track.endpoint = s.SLSEndpoint();
  track.project = s.SLSProject();
  track.logstore = s.SLSLogstore();
  track.source = source;
  track.cache_file = paths.PendingEventsFile;
  track.use_send_time = true;
  if (!global_prod) track.credentials = creds;

  sls::Config apm = track;
  apm.endpoint = s.APMSLSEndpoint();
  apm.project = s.APMSLSProject();
  apm.logstore = s.APMSLSLogstore();
  apm.cache_file = paths.PendingAPMEventsFile;
  apm.preprocess = InjectFields;

  track.preprocess = FillDeferredNetworkFields;
  track.validate_pending = HasFrozenTrackingFields;

  sls::Config ab;
  std::tie(ab.endpoint, ab.project) = s.ABSLSDestination();
  ab.logstore = "abtest_log";
  ab.source = source;
  ab.cache_file = paths.PendingABEventsFile;
  ab.retry_failed = true;
  ab.credentials = creds;

  TrackClient().Init(std::move(track));
  APMClient().Init(std::move(apm));
  ABClient().Init(std::move(ab));

  if (const char* debug = std::getenv("LUMORA_MAIN_DEBUG"); debug && *debug) {
    OpenTrackerLog(paths.LogDir + "/tracker.log");
  }
  StartIPv4Fetcher();
}

void Shutdown() {
  // A sender building a batch stops waiting for the remote configuration's
  // first fetches, so that its client's stop does not wait for them.
  internal::EndRemoteConfigWaits();
  Clients& c = C();
  bool started;
  {
    std::lock_guard lock(c.mu);
    started = c.started;
  }
  if (started) {
    // Every consumer is told first, so that they end their requests in
    // flight side by side; then each client in turn waits for its own and
    // writes its pending file, on this thread (the stop starts no thread for
    // it).
    TrackClient().RequestStop();
    APMClient().RequestStop();
    ABClient().RequestStop();
    TrackClient().Shutdown();
    APMClient().Shutdown();
    ABClient().Shutdown();
  }
  std::shared_ptr<tracklog::Writer> log;
  {
    std::unique_lock lock(c.log_mu);
    log = std::move(c.tracker_log);
  }
  if (log) {
    if (Error err = log->Flush()) {
      std::fprintf(stderr, "Failed to flush track logger: %s\n", err.message().c_str());
    }
  }
}

void UploadEvent(std::string_view action, const Fields& args,
                 const std::vector<EventOption>& options) {
  if (action.empty()) return;
  (void)UploadRawEvents({RawEvent{BuildFields(action, ArgsJSON(args), options), {}, 0, 0}});
}

void UploadAPMEvent(std::string_view name, const Fields& args,
                    const std::vector<EventOption>& options) {
  QueueAPM(name, args, ArgsJSON(args), options);
}

void UploadAPMEventJSON(std::string_view name, const Fields& args, std::string args_json,
                        const std::vector<EventOption>& options) {
  QueueAPM(name, args, core::jsonquote::HtmlSafeJson(args_json), options);
}

namespace {
// Queues each event that has fields as `make` builds it (recording and
// logging it too) and uploads them through `client`.
template <class Make>
std::vector<EventPtr> UploadRaw(const RawEvents& events, sls::Client& (*client)(), Make make) {
  if (events.empty()) return {};
  Clients& c = C();
  const std::shared_ptr<tracklog::Writer> log = TrackerLog();
  std::vector<EventPtr> queued;
  for (const RawEvent& e : events) {
    if (e.fields.empty()) continue;
    queued.push_back(make(c, log.get(), e));
  }
  if (queued.empty()) return {};
  return client().Upload(queued);
}
}  // namespace

std::vector<EventPtr> UploadRawEvents(const RawEvents& events) {
  return UploadRaw(events, &TrackClient, [](Clients& c, tracklog::Writer* log, const RawEvent& e) {
    TextFields frozen = FreezeTrackingFields(e.fields);
    if (log) log->Write(frozen);
    EventPtr ev = sls::NewEvent(std::move(frozen));
    c.recent_track.Record(ev);
    return ev;
  });
}

std::vector<EventPtr> UploadRawAPMEvents(const RawEvents& events) {
  return UploadRaw(events, &APMClient, [](Clients& c, tracklog::Writer* log, const RawEvent& e) {
    EventPtr ev = sls::NewEvent(e.fields);
    c.recent_apm.Record(ev);
    if (log) {
      TextFields copy = e.fields;
      InjectFields(copy);
      log->Write(copy);
    }
    return ev;
  });
}

Error UploadRawABEvents(const RawEvents& events, std::vector<EventPtr>* refused) {
  if (events.size() > kMaxABBatch) return errors::New("AB log batch exceeds 100 events");
  std::vector<EventPtr> queued;
  for (const RawEvent& e : events) {
    ASSIGN_OR_RETURN(TextFields record, ABFields(e.fields));
    queued.push_back(sls::NewEvent(std::move(record)));
  }
  if (queued.empty()) return nullptr;
  std::vector<EventPtr> left = ABClient().Upload(queued);
  if (refused) *refused = std::move(left);
  return nullptr;
}

std::vector<EventPtr> RecentTrackEvents() { return C().recent_track.Read(); }
std::vector<EventPtr> RecentAPMLogEvents() { return C().recent_apm.Read(); }

std::vector<APMEvent> RecentAPMEvents() {
  Events& g = G();
  std::lock_guard lock(g.mu);
  return {g.events.begin(), g.events.end()};
}

namespace internal {
void ClearRecentEventsForTesting() {
  // Fresh clients with empty queues; the old ones stop (a test may have
  // started them) and go, as nothing of an earlier test still uses them.
  for (std::atomic<sls::Client*>* slot : {&C().track, &C().apm, &C().ab}) {
    std::unique_ptr<sls::Client> old(slot->exchange(new sls::Client(kQueueCapacity)));
    old->Shutdown();
  }
  {
    std::lock_guard lock(C().mu);
    C().started = false;
  }
  C().recent_track.Clear();
  C().recent_apm.Clear();
  Events& g = G();
  std::lock_guard lock(g.mu);
  g.events.clear();
}
}  // namespace internal

}  // namespace lumora::track
