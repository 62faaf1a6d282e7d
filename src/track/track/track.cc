#include "track/track/track.h"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"
#include "core/tasks/tasks.h"
#include "settings/settings/settings.h"
#include "track/sls/sls.h"

namespace lumora::track {
namespace {

constexpr std::size_t kQueueCapacity = 100000;

// The last 100 events. Never destroyed: detached tasks (an engine's run-end
// report) may still record events while the process exits.
struct Events {
  std::mutex mu;
  std::deque<APMEvent> events;  // guarded by mu
};

Events& G() {
  static Events* g = new Events();
  return *g;
}

// The three process-wide clients, made at first use so that events offered
// before Init wait in their queues. Never destroyed, for the same reason.
struct Clients {
  sls::Client track{kQueueCapacity};
  sls::Client apm{kQueueCapacity};
  sls::Client ab{kQueueCapacity};
  std::mutex mu;
  bool started = false;  // guarded by mu
};

Clients& C() {
  static Clients* c = new Clients();
  return *c;
}

std::string RegionServer() {
  const buildinfo::BuildInfo& b = buildinfo::Get();
  return b.region + "-" + b.server;
}

// The JSON text of the arguments: keys in byte order, <, > and & escaped.
std::string ArgsJSON(const Fields& fields) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : fields) {
    std::visit([&](const auto& x) { j[k] = x; }, v);
  }
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (char ch : text) {
    if (ch == '<') {
      out += "\\u003c";
    } else if (ch == '>') {
      out += "\\u003e";
    } else if (ch == '&') {
      out += "\\u0026";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

sls::Client& TrackClient() { return C().track; }
sls::Client& APMClient() { return C().apm; }
sls::Client& ABClient() { return C().ab; }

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
  } else if (errors::Is(got.error(), settings::slscredentials::ErrInvalid)) {
    // No credentials configured (an installation without a sealed record,
    // as every test and development machine): uploads go out unsigned, as
    // web tracking, without a warning on every start.
    logging::Named("track").Infow("load SLS credentials failed", "error", got.error().message());
  } else {
    // Configured but unusable: the clients run with empty values, warn, and
    // their signed uploads fail.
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

  sls::Config ab;
  std::tie(ab.endpoint, ab.project) = s.ABSLSDestination();
  ab.logstore = "abtest_log";
  ab.source = source;
  ab.cache_file = paths.PendingABEventsFile;
  ab.retry_failed = true;
  ab.credentials = creds;

  c.track.Init(std::move(track));
  c.apm.Init(std::move(apm));
  c.ab.Init(std::move(ab));
}

void Shutdown() {
  Clients& c = C();
  {
    std::lock_guard lock(c.mu);
    if (!c.started) return;
  }
  // Side by side: each cancels its request in flight and writes its pending
  // file, so the three together take about as long as the slowest one.
  tasks::GoAndWait({[&c] { c.track.Shutdown(); }, [&c] { c.apm.Shutdown(); },
                    [&c] { c.ab.Shutdown(); }},
                   "track-stop");
}

void UploadAPMEvent(std::string_view name, const Fields& fields) {
  if (name.empty()) return;
  {
    Events& g = G();
    std::lock_guard lock(g.mu);
    g.events.push_back(APMEvent{std::string(name), fields});
    if (g.events.size() > 100) g.events.pop_front();
  }
  sls::Fields f{{"action", std::string(name)}};
  if (!fields.empty()) f["action_args"] = ArgsJSON(fields);
  (void)C().apm.Upload({sls::NewEvent(std::move(f))});
}

std::vector<APMEvent> RecentAPMEvents() {
  Events& g = G();
  std::lock_guard lock(g.mu);
  return {g.events.begin(), g.events.end()};
}

}  // namespace lumora::track
