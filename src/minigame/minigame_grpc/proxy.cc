// ApiService.Request: the runtime's server calls, proxied to the mini-game
// server for the player.
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "lumsdk/common/common.h"
#include "minigame/minigame_grpc/internal/handlers.h"
#include "server_api/http/http.h"
#include "server_api/server_api/client.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/sign.h"

namespace lumora::minigame::minigame_grpc::internal {
namespace {

namespace http = server_api::http;
using json = nlohmann::json;
using Steady = std::chrono::steady_clock;

// Compared with the whole path, query excluded: "/achievement/v1/unlock?x=1" matches, while the
// same path with a trailing slash does not.
constexpr const char* kUnlockPath = "/achievement/v1/unlock";
constexpr const char* kIncrementPath = "/achievement/v1/increment";

const Error& ErrRelativeURL() {
  static const Error& e =
      errors::Sentinel("invalid request URL: must be a relative path starting with /");
  return e;
}

// Measured on the steady clock, so a change of the wall clock does not distort the logged
// durations.
std::int64_t Millis(Steady::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count();
}

// The runtime's URL for the logs, its query masked like every server call's.
std::string URLForLog(const std::string& url) {
  const std::size_t q = url.find('?');
  if (q == std::string::npos) return url;
  return url.substr(0, q + 1) + lumsdk::common::MaskQueryForLog(url.substr(q + 1));
}

// Accepts these six spellings only; "tRUE" or "true" with a space before it counts as false.
bool ParseBoolTrue(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// The flag under its exact name.
bool ToastFlag(const pb::ApiRequestRequest& r) {
  auto it = r.headers().find(kToastFlag);
  return it != r.headers().end() && ParseBoolTrue(it->second);
}

// The runtime's relative URL on a placeholder origin, for its path and query.
std::optional<http::URL> RelativeURL(const std::string& url) {
  Result<http::URL> u = http::URL::Parse("http://runtime" + url);
  if (!u) return std::nullopt;
  return *u;
}

bool AchievementPath(const std::string& url) {
  std::optional<http::URL> u = RelativeURL(url);
  if (!u) return false;
  const std::string path = u->Path();
  return path == kUnlockPath || path == kIncrementPath;
}

void CopyProxyRequestHeaders(http::Headers& out, const pb::ApiRequestRequest& r) {
  // Map order is not the runtime's order; later duplicates of one canonical
  // name replace earlier ones either way.
  for (const auto& [name, value] : r.headers()) {
    // Dropped in any letter case, although ToastFlag reads it under its exact name only: the flag
    // steers this process and is not passed on to the server.
    if (http::EqualFold(name, kToastFlag)) continue;
    out.Set(http::CanonicalHeaderKey(name), value);
  }
}

// The user the request was made for, handed back for the unlock notifications. It is 0 when
// signing failed, and then none are sent.
struct RoundTrip {
  std::uint64_t user_id = 0;
};

// Reads at most kMaxAnswerBody + 1 bytes (one more than the limit tells a
// longer body from one of exactly it) into `out`, in place.
Error ReadAnswerBody(http::Body& body, std::int64_t content_length, AnswerBody* out) {
  constexpr std::size_t kLimit = kMaxAnswerBody + 1;
  while (out->size < kLimit) {
    // A chunk filled to its capacity is left alone and a new one started, since growing it would
    // reallocate and copy what was read.
    if (out->chunks.empty() || out->chunks.back()->size() == out->chunks.back()->capacity()) {
      // A declared length sizes the first chunk; the rest grows a chunk at a
      // time, so that no byte is moved once read.
      std::size_t want = AnswerBody::kChunk;
      // The extra byte leaves room for the read that reports the end: a declared 500 reserves 501,
      // so no second chunk is needed to learn that the body is over. An unknown or zero length
      // falls back to kChunk, and an exaggerated one is capped at kLimit.
      if (out->chunks.empty() && content_length > 0) {
        want = std::min<std::size_t>(static_cast<std::size_t>(content_length) + 1, kLimit);
      }
      auto chunk = std::make_unique<std::string>();
      chunk->reserve(std::min(want, kLimit - out->size));
      out->chunks.push_back(std::move(chunk));
    }
    std::string& chunk = *out->chunks.back();
    const std::size_t filled = chunk.size();
    // A string may reserve more than it was asked for, so the room is also held to what the limit
    // leaves.
    const std::size_t room = std::min(chunk.capacity() - filled, kLimit - out->size);
    // Growing within the capacity does not move the data, so Read can write straight into the
    // string. It is then trimmed to the bytes that came, or back to its former size on an error.
    chunk.resize(filled + room);
    Result<std::size_t> n = body.Read(chunk.data() + filled, room);
    chunk.resize(filled + (n ? *n : 0));
    if (!n) return n.error();
    if (*n == 0) break;
    out->size += *n;
  }
  return nullptr;
}

// One round trip. An Error is a failure before anything was sent; a failure
// later is the answer's `error`.
Result<RoundTrip> ProxyHTTPRequest(const Deps& d, const Context& call,
                                   const pb::ApiRequestRequest& r, ProxyAnswer* answer) {
  static const logging::Logger& log = *new logging::Logger(logging::Named("apiHTTPRequest"));
  pb::ApiRequestResponse* out = &answer->meta;
  const std::string& url = r.url();
  if (url.empty() || url[0] != '/' || url.find("://") != std::string::npos) {
    return Fail(ErrRelativeURL());
  }
  Result<http::URL> u = http::URL::Parse(d.miniapp_host() + url);
  if (!u) {
    log.Errorw("Failed to parse URL", "path", URLForLog(url), "error", u.error());
    return Fail(u.error());
  }
  http::Values query;
  (void)http::ParseQuery(u->raw_query, &query);
  // Replaces any X-UA the runtime sent. The query is then encoded anew, so its text can differ
  // from the runtime's in order and escaping.
  query["X-UA"] = {d.xua()};
  u->raw_query = http::EncodeQuery(query);

  // The round trip ends with the call: a runtime that gave up (cancelled, or
  // its deadline passed) ends the request to the server too.
  auto [ctx, cancel] = context::WithTimeout(call, kRequestTimeout);
  // Cancels on each return path below, which releases the timeout's resources. The body is read
  // within this scope, so it is under the same limit.
  core::scopex::ScopeExit release{[cancel = cancel] { cancel(); }};
  Result<http::Request> req =
      http::NewRequest(ctx, r.method().empty() ? "GET" : r.method(), u->String());
  if (!req) {
    log.Errorw("Failed to create HTTP request", "method", r.method(), "error", req.error());
    return Fail(req.error());
  }
  req->body = r.body();
  CopyProxyRequestHeaders(req->header, r);
  server_api::InjectHeaders(*req);
  const std::uint64_t user = server_api::RequestIdentity(*req).user_id;
  // Comes after the URL, body and headers are set, since Sign would not see a later change to
  // them.
  if (Error err = server_api::Sign(*req); err) {
    log.Errorw("Failed to sign request", "method", req->method, "path", URLForLog(url), "error",
               err);
    // A signing failure travels in the answer and not as a returned Error; user 0 goes with it.
    out->set_error("Failed to sign request: " + err.message());
    return RoundTrip{0};
  }

  const Steady::time_point start = Steady::now();
  Result<http::Response> resp = server_api::Client()->Do(*req);
  if (!resp) {
    log.Errorw("HTTP request failed", "method", req->method, "path", URLForLog(url), "duration_ms",
               Millis(start), "error", resp.error());
    // No status code is set on this path, and the error text also keeps
    // AchievementUnlockNotifications from reading the answer.
    out->set_error(resp.error().message());
    return RoundTrip{user};
  }
  server_api::ObserveResponse(*req, &*resp);

  AnswerBody& body = answer->body;
  Error read_err = ReadAnswerBody(*resp->body, resp->content_length, &body);
  (void)resp->body->Close();
  if (read_err) {
    log.Errorw("Failed to read response body", "method", req->method, "path", URLForLog(url),
               "error", read_err);
    // What was read before the failure is dropped, so the runtime gets the error without half a
    // body.
    body = AnswerBody();
    out->set_error(read_err.message());
    return RoundTrip{user};
  }
  if (body.size > kMaxAnswerBody) {
    // ReadAnswerBody stops one byte past the limit, so just that byte is cut here; the last read
    // put it into the last chunk. Unlike the failures above, a cut body is still delivered with
    // its headers and status code, next to the error.
    body.chunks.back()->resize(body.chunks.back()->size() - (body.size - kMaxAnswerBody));
    body.size = kMaxAnswerBody;
    out->set_error("response body exceeds " + std::to_string(kMaxAnswerBody) + " bytes");
    log.Warnw("Response body cut", "method", req->method, "path", URLForLog(url), "status_code",
              resp->status, "response_size", static_cast<std::uint64_t>(body.size));
  }

  auto* headers = out->mutable_headers();
  for (const auto& [name, value] : resp->header.entries()) {
    headers->insert({http::CanonicalHeaderKey(name), value});  // the first value wins
  }
  log.Infow("HTTP request proxied successfully", "method", req->method, "path", URLForLog(url),
            "status_code", resp->status, "request_size",
            static_cast<std::uint64_t>(r.body().size()), "response_size",
            static_cast<std::uint64_t>(body.size), "duration_ms", Millis(start));
  // An HTTP failure such as 404 is not an error of the proxy: its status, headers and body reach
  // the runtime as they came.
  out->set_status_code(resp->status);
  return RoundTrip{user};
}

void SendAchievementUnlockNotifications(const Deps& d, const Context& call, std::uint64_t user_id,
                                        std::uint64_t app_id,
                                        const std::vector<UnlockNotification>& list) {
  if (user_id == 0) return;
  const Context ctx = server_api::ContextWithUserID(call, user_id);
  for (const UnlockNotification& n : list) {
    // Once the call has ended, the rest of the list is dropped. An app_id of 0, meaning that the
    // game was not determined, does not stop the sending.
    if (ctx.Err()) return;
    d.send_unlock(ctx, n.name, n.is_platinum, app_id);
  }
}

// {"name", "newlyUnlocked"} of one member; none when absent or null.
std::optional<UnlockNotification> Member(const json& data, const char* key, bool platinum) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  // This throw, like the one get makes on a value of the wrong type, is caught in
  // AchievementUnlockNotifications and becomes its Error.
  if (!it->is_object()) throw std::runtime_error(std::string(key) + " is not an object");
  bool newly = false;
  if (auto n = it->find("newlyUnlocked"); n != it->end() && !n->is_null()) newly = n->get<bool>();
  if (!newly) return std::nullopt;
  // A missing or null name does not suppress the notification; it goes out with an empty name.
  std::string name;
  if (auto n = it->find("name"); n != it->end() && !n->is_null()) name = n->get<std::string>();
  return UnlockNotification{std::move(name), platinum};
}

}  // namespace

// The process id alone decides, so a call over another connection of the minigame's process passes
// too. A process that does not hold the current stream can still pass through is_tracked_process,
// if that hook is set.
bool ProxyCallerTrusted(const Deps& d, const Caller& caller) {
  if (!caller || caller->process_id == 0) return false;
  std::optional<minigame_stream::ClientIdentity> id = d.stream->CurrentClientIdentity();
  if (id && id->ProcessID == caller->process_id) return true;
  return d.is_tracked_process && d.is_tracked_process(static_cast<int>(caller->process_id));
}

// Answers 0 whenever the game cannot be told for sure. The checks on method, flag, path and id
// come first, so the list of games is fetched only for flagged achievement posts.
std::uint64_t AchievementNotificationAppID(const Deps& d, const Context& ctx,
                                           const pb::ApiRequestRequest& r) {
  if (!http::EqualFold(r.method(), "POST") || !ToastFlag(r)) return 0;
  std::optional<http::URL> u = RelativeURL(r.url());
  if (!u || (u->Path() != kUnlockPath && u->Path() != kIncrementPath)) return 0;
  http::Values q;
  (void)http::ParseQuery(u->raw_query, &q);
  auto it = q.find("miniappId");
  if (it == q.end() || it->second.empty() || it->second.front().empty()) return 0;
  const std::string& id = it->second.front();
  Result<std::vector<std::pair<std::uint64_t, std::string>>> games = d.miniapp_games(ctx);
  if (!games) return 0;
  std::uint64_t found = 0;
  for (const auto& [app, miniapp] : *games) {
    if (miniapp != id) continue;
    // One mini-app id under two apps is ambiguous: (7, "m") and (9, "m") give 0, while (7, "m")
    // listed twice still gives 7.
    if (found != 0 && found != app) return 0;
    found = app;
  }
  return found;
}

// An empty list means that there is nothing to announce, which is the normal case for other calls.
// An Error means that a successful achievement answer did not have the expected shape.
Result<std::vector<UnlockNotification>> AchievementUnlockNotifications(
    const pb::ApiRequestRequest& r, const pb::ApiRequestResponse& answer, const AnswerBody& body) {
  std::vector<UnlockNotification> out;
  if (!http::EqualFold(r.method(), "POST") || !answer.error().empty() ||
      answer.status_code() < 200 || answer.status_code() > 299 || !ToastFlag(r) ||
      !AchievementPath(r.url())) {
    return out;
  }
  try {
    // The parser gets one contiguous copy of the body; the filter above keeps that cost to flagged
    // achievement posts.
    const json env = json::parse(body.Joined());
    if (!env.is_object()) throw std::runtime_error("answer is not an object");
    bool success = false;
    if (auto s = env.find("success"); s != env.end() && !s->is_null()) success = s->get<bool>();
    if (!success) return out;
    auto data = env.find("data");
    if (data == env.end() || data->is_null()) return out;
    if (!data->is_object()) throw std::runtime_error("data is not an object");
    if (auto m = Member(*data, "achievement", false)) out.push_back(std::move(*m));
    if (auto m = Member(*data, "platinumAchievement", true)) out.push_back(std::move(*m));
  } catch (const std::exception& e) {
    return Fail(
        errors::New(std::string("decode achievement response for notification: ") + e.what()));
  }
  return out;
}

std::string AnswerBody::Joined() const {
  std::string out;
  out.reserve(size);
  for (const std::unique_ptr<std::string>& c : chunks) out += *c;
  return out;
}

// Uses up the answer: the chunks pass to the buffer and the body is left empty.
grpc::ByteBuffer ProxyAnswer::Encode() && {
  // The answer's fields without the body, then the body field (bytes, field
  // 3) over the chunks as they were read: a parser merges fields in any
  // order, and gRPC sends the chunks without copying them.
  std::string head = meta.SerializeAsString();
  std::vector<grpc::Slice> slices;
  // An empty body is left out altogether, which a proto3 parser reads as an empty field.
  if (body.size > 0) {
    constexpr std::uint8_t kBodyTag = (3 << 3) | 2;
    head.push_back(static_cast<char>(kBodyTag));
    // The length as a varint, seven bits at a time from the low end, with the high bit set while
    // more follow: 300 becomes 0xAC 0x02.
    for (std::uint64_t v = body.size;; v >>= 7) {
      if (v < 0x80) {
        head.push_back(static_cast<char>(v));
        break;
      }
      head.push_back(static_cast<char>((v & 0x7f) | 0x80));
    }
  }
  slices.emplace_back(head);
  for (std::unique_ptr<std::string>& c : body.chunks) {
    // An empty chunk, such as one opened just before the end of the body, stays with its
    // unique_ptr and is freed by the reset below.
    if (c->empty()) continue;
    // From here the slice owns the string; gRPC calls the deleter when the last reference to the
    // slice is gone.
    std::string* owned = c.release();
    slices.emplace_back(
        owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  }
  body = AnswerBody();
  return grpc::ByteBuffer(slices.data(), slices.size());
}

const logging::Logger& ProxyLog() {
  static const logging::Logger& log = *new logging::Logger(logging::Named("ApiRequest"));
  return log;
}

// True means refused with the error already in the answer, so the caller must send it and do
// nothing more.
bool RefuseUntrustedProxyCaller(const Deps& d, const Caller& caller, ProxyRefusals& refusals,
                                ProxyAnswer* answer) {
  if (ProxyCallerTrusted(d, caller)) return false;
  refusals.not_runtime.Note(d.clock != nullptr ? *d.clock : core::clock::Real(), "pid",
                            std::uint64_t{caller ? caller->process_id : 0});
  answer->meta.set_error(kProxyNotRuntime);
  return true;
}

void ServeRequest(const Deps& d, const Context& ctx, const Caller& caller,
                  const pb::ApiRequestRequest& r, ProxyRefusals& refusals, ProxyAnswer* answer) {
  const logging::Logger& log = ProxyLog();
  pb::ApiRequestResponse* out = &answer->meta;
  // Checked before the call took its place among the held ones, and again
  // here: the runtime may have gone meanwhile.
  if (RefuseUntrustedProxyCaller(d, caller, refusals, answer)) return;
  const std::uint64_t app_id = AchievementNotificationAppID(d, ctx, r);
  log.Infow("Processing API request", "method", r.method(), "url", URLForLog(r.url()));
  Result<RoundTrip> trip = ProxyHTTPRequest(d, ctx, r, answer);
  if (!trip) {
    log.Errorw("Failed to process API request", "method", r.method(), "url", URLForLog(r.url()),
               "error", trip.error());
    // Clears whatever the attempt had filled in, so that the answer carries the error alone.
    out->Clear();
    answer->body = AnswerBody();
    out->set_error(trip.error().message());
    return;
  }
  log.Infow("API request processed successfully", "status_code", out->status_code(),
            "response_size", static_cast<std::uint64_t>(answer->body.size));
  Result<std::vector<UnlockNotification>> notes =
      AchievementUnlockNotifications(r, *out, answer->body);
  // An undecodable body costs only the notification; the answer is already complete and still goes
  // to the runtime.
  if (!notes) {
    log.Warnw("Failed to project achievement unlock notification", "error", notes.error());
    return;
  }
  SendAchievementUnlockNotifications(d, ctx, trip->user_id, app_id, *notes);
}

}  // namespace lumora::minigame::minigame_grpc::internal
