/*
 * Hands event-making functions from the calling threads to one sender task, which builds each
 * event, encodes it and posts it with libcurl. Callers and sender meet in a shared State: its
 * mutex guards the queue, the flags, the pause deadline and the counters, while the options, URL
 * and auth header are set before the task starts and only read afterwards. Event functions and
 * network transfers run without that mutex. Shutdown sets the stopping flag, cancels the transfer
 * through a context and then waits for the sender's exit flag.
 */
#include "core/logging_sinks/sentry_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/curlx/curlx.h"
#include "core/logging_sinks/sentry_dsn.h"
#include "core/tasks/tasks.h"

namespace lumora::core::logging_sinks::sentry {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSdkName = "lumora.native";
constexpr std::string_view kSdkVersion = "1.0.0";
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kDefaultPause = std::chrono::seconds(60);

// Sixteen random bytes written as hex digits, with a standard library generator standing in when
// RAND_bytes fails. That generator is shared between threads, hence its own mutex.
std::string NewEventId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The failure would otherwise stay in this thread's OpenSSL error queue and could be mistaken
    // for that of a later call.
    ERR_clear_error();
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard lock(mu);
    for (unsigned char& c : b) c = static_cast<unsigned char>(gen());
  }
  // Sets the version 4 and variant bits of a random UUID: 0xff becomes 0x4f in byte 6 and 0xbf in
  // byte 8, so the 13th digit is always 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char c : b) {
    id += kHex[c >> 4];
    id += kHex[c & 0x0f];
  }
  return id;
}

// RFC 3339 in UTC with microseconds: 2026-01-05T09:07:03.042000Z.
std::string UtcText(logging::SystemTime t) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1'000'000;
  std::int64_t frac = us % 1'000'000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder. At -1
  // microsecond, secs 0 and frac -1 become -1 and 999999, which prints as 23:59:59.999999 of the
  // day before.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Invalid UTF-8 would make dump throw under its default handler. The indent of -1 keeps the text
// on one line, which the newline-separated envelope relies on.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json EventJson(const Event& e, const std::string& event_id, const ClientOptions& options) {
  json j = json::object();
  j["event_id"] = event_id;
  j["timestamp"] = UtcText(e.timestamp);
  j["platform"] = "native";
  j["level"] = e.level;
  if (!e.logger.empty()) j["logger"] = e.logger;
  j["message"] = e.message;
  if (!options.environment.empty()) j["environment"] = options.environment;
  if (!options.release.empty()) j["release"] = options.release;
  j["sdk"] = {{"name", kSdkName}, {"version", kSdkVersion}};
  if (!e.tags.empty()) j["tags"] = e.tags;
  if (!e.extra.empty()) {
    json extra = json::object();
    for (const auto& [key, text] : e.extra) {
      // Parses without exceptions: "12" goes out as the number 12, while a bare word such as abc
      // is discarded by the parser and sent as a string.
      json v = json::parse(text, nullptr, false);
      extra[key] = v.is_discarded() ? json(text) : std::move(v);
    }
    j["extra"] = std::move(extra);
  }
  if (!e.user_id.empty() || !e.user_data.empty()) {
    json user = json::object();
    if (!e.user_id.empty()) user["id"] = e.user_id;
    if (!e.user_data.empty()) user["data"] = e.user_data;
    j["user"] = std::move(user);
  }
  json exception = {{"type", e.exception_type}, {"value", e.exception_value}};
  if (!e.frames.empty()) {
    json frames = json::array();
    for (const StackFrame& f : e.frames) {
      json fj = json::object();
      if (!f.function.empty()) fj["function"] = f.function;
      if (!f.file.empty()) fj["filename"] = f.file;
      if (f.line > 0) fj["lineno"] = f.line;
      frames.push_back(std::move(fj));
    }
    exception["stacktrace"] = {{"frames", std::move(frames)}};
  }
  j["exception"] = {{"values", json::array({std::move(exception)})}};
  return j;
}

}  // namespace

std::string EncodeEnvelope(const Event& event, const std::string& event_id,
                           const ClientOptions& options) {
  const std::string payload = Dump(EventJson(event, event_id, options));
  json header = {{"event_id", event_id}, {"sent_at", UtcText(std::chrono::system_clock::now())}};
  if (!options.dsn.empty()) header["dsn"] = options.dsn;
  const json item = {
      {"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  std::string out = Dump(header);
  out += '\n';
  out += Dump(item);
  out += '\n';
  out += payload;
  out += '\n';
  return out;
}

// ---------------------------------------------------------------- state

struct Client::State {
  ClientOptions options;
  std::string url;
  std::string auth_header;

  std::mutex mu;
  std::condition_variable wake;                          // queue or stopping changed
  std::condition_variable idle;                          // queue empty and nothing in flight
  std::condition_variable ended;                         // the sender has returned
  std::deque<std::pair<std::string, EventMaker>> queue;  // guarded by mu
  bool in_flight = false;                                // guarded by mu
  bool stopping = false;                                 // guarded by mu
  bool exited = false;                                   // guarded by mu
  Clock::time_point paused_until{};                      // guarded by mu
  Stats stats;                                           // guarded by mu
  // Ends when the client is destroyed; the transfer in flight is then
  // aborted.
  std::pair<Context, context::CancelFunc> stop = context::WithCancel(Context::Background());
};

namespace {

struct Response {
  long status = 0;
  std::optional<long> retry_after;
};

// libcurl takes a return value other than the size offered as a write error, so the unwanted body
// is reported as consumed.
std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  (void)static_cast<curlx::HeaderParser*>(user)->Feed(std::string_view(data, size * n));
  return size * n;
}

// The answer's Retry-After in seconds: the last field of the final block that
// starts with a number that is not negative.
std::optional<long> RetryAfter(const curlx::HeaderBlock& block) {
  std::optional<long> out;
  // strtol leaves end at the start when it finds no digits, so an HTTP date is skipped, as is
  // "-5"; "30" followed by "120" gives 120.
  for (const std::string& value : block.Values("Retry-After")) {
    char* end = nullptr;
    const long secs = std::strtol(value.c_str(), &end, 10);
    if (end != value.c_str() && secs >= 0) out = secs;
  }
  return out;
}

// Posts one envelope; the answer's status, 0 on a transport failure.
Response Post(CURL* curl, Client::State& s, const std::string& body) {
  Response r;
  curlx::HeaderParser parser;
  // Clears the options of the previous event, among them pointers to that call's locals, but keeps
  // open connections for reuse.
  curl_easy_reset(curl);
  curlx::SList headers;
  headers.Append("Content-Type: application/x-sentry-envelope");
  headers.Append("X-Sentry-Auth: " + s.auth_header);
  // An empty value removes the header, so libcurl does not hold back a larger body waiting for a
  // 100 Continue answer.
  headers.Append("Expect:");
  const std::string agent = fmt::format("{}/{}", kSdkName, kSdkVersion);
  curl_easy_setopt(curl, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // Only the pointer is stored, so body has to stay alive and unchanged until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(s.options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(s.options.request_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &parser);
  curlx::AbortWhenDone(curl, &s.stop.first);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  }
  r.retry_after = RetryAfter(parser.block());
  return r;
}

// Handles one event per round until stopping is set: takes it under the lock, builds and posts it
// without the lock, then records the result under the lock again. Holding the shared pointer keeps
// State valid even if the client is gone first.
void SenderLoop(const std::shared_ptr<Client::State>& state) {
  Client::State& s = *state;
  curlx::Easy easy;
  CURL* curl = easy.get();
  for (;;) {
    std::pair<std::string, EventMaker> item;
    bool paused;
    {
      std::unique_lock lock(s.mu);
      s.wake.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
      if (s.stopping) break;
      item = std::move(s.queue.front());
      s.queue.pop_front();
      // Set under the same lock as the pop; otherwise Flush could see an empty queue and no work
      // while this event is still unsent.
      s.in_flight = true;
      paused = Clock::now() < s.paused_until;
    }
    bool sent = false;
    std::optional<Clock::time_point> pause;
    // An event taken during a pause, or without a curl handle, is used up without calling its
    // function and counts as failed.
    if (!paused && curl != nullptr) {
      try {
        const Event event = item.second();
        const Response r = Post(curl, s, EncodeEnvelope(event, item.first, s.options));
        sent = r.status == 200;
        if (r.status == 429) {
          pause = Clock::now() + (r.retry_after ? std::chrono::seconds(*r.retry_after)
                                                : std::chrono::seconds(kDefaultPause));
        }
      } catch (...) {
        // The event function failed; that event is lost.
      }
    }
    item = {};  // released before the idle signal
    {
      std::lock_guard lock(s.mu);
      s.in_flight = false;
      (sent ? s.stats.sent : s.stats.failed) += 1;
      if (pause) s.paused_until = *pause;
      if (s.queue.empty()) s.idle.notify_all();
    }
  }
  // Frees the curl handle before exited is set, so the destructor's wait covers this cleanup too.
  easy = curlx::Easy(nullptr);
  std::deque<std::pair<std::string, EventMaker>> dropped;
  {
    std::lock_guard lock(s.mu);
    dropped.swap(s.queue);
    s.in_flight = false;
    s.exited = true;
  }
  s.idle.notify_all();
  s.ended.notify_all();
}

}  // namespace

// ---------------------------------------------------------------- client

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  ASSIGN_OR_RETURN(Dsn dsn, ParseDsn(options.dsn));
  curlx::GlobalInit();
  auto state = std::make_shared<State>();
  state->url = dsn.EnvelopeUrl();
  state->auth_header = dsn.AuthHeader(fmt::format("{}/{}", kSdkName, kSdkVersion));
  // With a capacity of 0 the size test in Capture would refuse every event.
  if (options.queue_capacity == 0) options.queue_capacity = 1;
  state->options = std::move(options);
  std::shared_ptr<Client> client(new Client(state));
  // The task captures the state, not the client; holding the client would keep its destructor from
  // running while the sender waits.
  tasks::Go("sentry-sender", [state] { SenderLoop(state); });
  return client;
}

// Order matters: stopping is set under the lock so the sender cannot miss it between its test and
// its wait, then the context aborts a running transfer, and the wake-up reaches an idle sender.
// Unsent functions are destroyed on return, after the lock is released.
Client::~Client() {
  State& s = *state_;
  std::deque<std::pair<std::string, EventMaker>> dropped;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    dropped.swap(s.queue);
  }
  s.stop.second();
  s.wake.notify_all();
  std::unique_lock lock(s.mu);
  s.ended.wait_for(lock, kStopWait, [&] { return s.exited; });
}

std::optional<std::string> Client::Capture(EventMaker make) {
  if (!make) return std::nullopt;
  std::string id = NewEventId();
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping || state_->exited ||
        state_->queue.size() >= state_->options.queue_capacity) {
      state_->stats.dropped += 1;
      return std::nullopt;
    }
    state_->queue.emplace_back(id, std::move(make));
    state_->stats.queued += 1;
  }
  state_->wake.notify_one();
  return id;
}

// Also true once the sender has exited, even if queued events were dropped on the way.
bool Client::Flush(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, timeout, [&] {
    return state_->exited || (state_->queue.empty() && !state_->in_flight);
  });
}

Client::Stats Client::stats() const {
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

}  // namespace lumora::core::logging_sinks::sentry
