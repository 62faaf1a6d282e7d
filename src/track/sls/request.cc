// One batch of a log-service client as one HTTPS request, and the judgement
// of its answer.
#include <lz4.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/digest/digest.h"
#include "core/jsonquote/jsonquote.h"
#include "core/textx/textx.h"
#include "core/timex/timex.h"
#include "server_api/server_api/client.h"
#include "server_api/server_api/pipeline.h"
#include "sls/log.pb.h"
#include "track/sls/internal/impl.h"
#include "track/sls/internal/request.h"

namespace lumora::track::sls {

namespace http = server_api::http;
using namespace std::chrono_literals;

// The base class is initialised before the members, so the message is formatted while request_id
// still has its text; the move into request_id_ comes afterwards.
ResponseError::ResponseError(int status, std::string request_id)
    : errors::ErrorInfo(fmt::format("non-2xx status: {}, reqId={}", status, request_id)),
      status_(status),
      request_id_(std::move(request_id)) {}

// Sorts failures into final and repeatable. Incomplete configuration or credentials would fail the
// same way again, so they are final. Among HTTP answers 408, 429 and everything from 500 up is
// repeated: 503 is, 403 is not. An error without a status, such as a failed connection, counts as
// repeatable.
bool ShouldRetry(const Error& err) {
  if (!err) return false;
  if (errors::Is(err, ErrConfigIncomplete) || errors::Is(err, ErrCredentialsIncomplete))
    return false;
  if (const ResponseError* r = errors::As<ResponseError>(err)) {
    const int s = r->status();
    return s == 408 || s == 429 || s >= 500;
  }
  return true;
}

namespace internal {

// Entry i of times belongs to entry i of logs, so times must be at least as long as logs; there is
// no check here.
std::string EncodeLogGroup(const std::string& source, const std::vector<Fields>& logs,
                           const std::vector<std::uint32_t>& times) {
  ::sls::LogGroup group;
  group.set_source(source);
  for (std::size_t i = 0; i < logs.size(); ++i) {
    ::sls::Log* log = group.add_logs();
    log->set_time(times[i]);
    for (const auto& [k, v] : logs[i]) {  // a std::map: ascending byte order
      ::sls::Log::Content* c = log->add_contents();
      c->set_key(k);
      c->set_value(v);
    }
  }
  return group.SerializeAsString();
}

Body CompressBody(std::string raw) {
  Body out;
  // Taken before raw is moved away. It stays the uncompressed length whichever branch is chosen,
  // since x-log-bodyrawsize reports that length.
  out.raw_size = raw.size();
  const std::size_t n = raw.size();
  // The upper limit also makes the casts to int below fit. Empty or larger input goes out
  // uncompressed.
  if (n > 0 && n <= static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    // This is LZ4's worst-case output size, so incompressible data still fits: 1000 bytes get 1000
    // + 3 + 16 = 1019.
    std::string dst(n + n / 255 + 16, '\0');
    const int got = LZ4_compress_default(raw.data(), dst.data(), static_cast<int>(n),
                                         static_cast<int>(dst.size()));
    // Compression has to save at least one byte. A result of equal size is dropped and the raw
    // bytes are sent without the lz4 mark.
    if (got > 0 && static_cast<std::size_t>(got) < n) {
      dst.resize(static_cast<std::size_t>(got));
      out.bytes = std::move(dst);
      out.lz4 = true;
      return out;
    }
  }
  out.bytes = std::move(raw);
  return out;
}

std::string WebTrackingBody(const std::string& source, const std::vector<Fields>& logs) {
  nlohmann::json body = nlohmann::json::object();
  nlohmann::json list = nlohmann::json::array();
  for (const Fields& f : logs) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : f) o[k] = v;
    list.push_back(std::move(o));
  }
  body["__logs__"] = std::move(list);
  if (!source.empty()) body["__source__"] = source;
  // With the replace handler, invalid UTF-8 in a log value becomes the replacement character; the
  // default handler would throw and lose the whole batch.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // "<", ">" and "&" occur only inside strings.
  return core::jsonquote::HtmlSafeJson(text) + '\n';
}

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds towards the past, so a time with a fraction never prints as the following second.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // The names come from the fixed tables above and not from the locale, since the header needs the
  // English forms. Day 4 prints as 04, and tm_year counts from 1900.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char above 127 may have; hence
  // the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string UpperHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Base64(std::string_view data) {
  // Four characters for each started group of three bytes: a 20-byte SHA-1 code gives 4 * (22 / 3)
  // = 28. EVP_EncodeBlock also writes a NUL after them, which lands on the string's own
  // terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<int>(data.size()));
  return out;
}

}  // namespace

// Builds the text that the signature covers: method, Content-MD5, Content-Type and Date on a line
// each, then the x-log- and x-acs- headers as name:value lines, then the path without a newline.
// The server has to arrive at the same bytes, so a change in order, case or trimming breaks
// authentication.
std::string StringToSign(const http::Headers& header, std::string_view method,
                         std::string_view escaped_path) {
  std::vector<std::pair<std::string, std::string>> canon;
  for (const auto& [name, value] : header.entries()) {
    std::string n = Lower(core::textx::TrimAny(name, " \t"));
    if (n.rfind("x-log-", 0) == 0 || n.rfind("x-acs-", 0) == 0) {
      canon.emplace_back(std::move(n), std::string(core::textx::TrimAny(value, " \t")));
    }
  }
  // Sorts by lower-case name, so the order in which headers were set does not matter;
  // x-acs-security-token comes before the x-log- names.
  std::sort(canon.begin(), canon.end());
  std::string text;
  text += method;
  text += '\n';
  text += header.Get("Content-MD5");
  text += '\n';
  text += header.Get("Content-Type");
  text += '\n';
  text += header.Get("Date");
  text += '\n';
  for (std::size_t i = 0; i < canon.size(); ++i) {
    text += canon[i].first;
    text += ':';
    text += canon[i].second;
    text += '\n';
  }
  text += escaped_path;
  return text;
}

// Signs what is in the header at the time of the call. Content-Type, Date and the x-log- and
// x-acs- headers must be set before it, and the body must be the bytes that are sent, after
// compression. On failure the header may already hold the two fields set first.
Error SignRequest(http::Headers& header, std::string_view method, std::string_view escaped_path,
                  std::string_view body, const Credentials& creds) {
  // Both this and the signature method are part of the signed text, so they have to be set before
  // StringToSign() runs.
  header.Set("Content-MD5", UpperHex(core::digest::Md5(body)));
  header.Set("x-log-signaturemethod", "hmac-sha1");
  if (!header.Has("Date")) return errors::New("Can't find 'Date' header");
  const std::string text = StringToSign(header, method, escaped_path);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), creds.access_key_secret.data(),
           static_cast<int>(creds.access_key_secret.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac,
           &len) == nullptr) {
    return errors::New("hmac-sha1 failed");
  }
  header.Set("Authorization",
             "LOG " + creds.access_key_id + ":" +
                 Base64(std::string_view(reinterpret_cast<const char*>(mac), len)));
  return nullptr;
}

// Gives the server's time in seconds if the answer says that the request's clock was wrong, else
// nothing. Status, time header and error code must all agree, so that an ordinary 403 does not
// shift the client's clock.
std::optional<std::int64_t> ClockErrorTime(int status, const std::string& x_log_time,
                                           std::string_view body_prefix) {
  if (status != 400 && status != 403) return std::nullopt;
  std::int64_t t = 0;
  // The whole header must be one positive number: for "12x" the parse stops at the x, ptr falls
  // short of the end and the value is refused.
  auto [ptr, ec] = std::from_chars(x_log_time.data(), x_log_time.data() + x_log_time.size(), t);
  if (x_log_time.empty() || ec != std::errc() || ptr != x_log_time.data() + x_log_time.size() ||
      t <= 0) {
    return std::nullopt;
  }
  // Exceptions are off, so broken JSON yields a discarded value that fails is_object(). A body cut
  // at 4096 bytes ends up there as well.
  nlohmann::json j = nlohmann::json::parse(body_prefix.substr(0, 4096), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("errorCode");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  const std::string code = it->get<std::string>();
  if (code != "RequestTimeExpired" && code != "RequestTimeTooSkewed") return std::nullopt;
  return t;
}

}  // namespace internal

namespace {

// The project becomes the first label of the host name, so the endpoint must come without a
// scheme, and path must begin with a slash.
std::string HostURL(const Config& cfg, std::string_view path) {
  return "https://" + cfg.project + "." + cfg.endpoint + std::string(path);
}

// Reads up to `limit` bytes of the body.
std::string ReadPrefix(http::Body* body, std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    Result<std::size_t> n = body->Read(buf, std::min(sizeof buf, limit - out.size()));
    // A read error ends the loop just like the end of the body; the caller judges whatever
    // arrived.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Needs cfg.credentials to be set, which ConsumeBatch() checks before taking this way. Empty keys
// give ErrCredentialsIncomplete, which ShouldRetry() treats as final.
Result<http::Request> PutLogsRequest(const Context& ctx, const Config& cfg,
                                     const std::vector<Fields>& logs,
                                     const std::vector<std::uint32_t>& times,
                                     std::chrono::system_clock::time_point send_time) {
  const Credentials& creds = *cfg.credentials;
  if (creds.access_key_id.empty() || creds.access_key_secret.empty()) {
    return Fail(ErrCredentialsIncomplete);
  }
  internal::Body body = internal::CompressBody(internal::EncodeLogGroup(cfg.source, logs, times));
  Result<http::Request> req =
      http::NewRequest(ctx, "POST", HostURL(cfg, "/logstores/" + cfg.logstore));
  if (!req) return Fail(errors::Wrap(req.error(), "create PutLogs request failed"));
  http::Headers& h = req->header;
  h.Set("Content-Type", "application/x-protobuf");
  h.Set("x-log-apiversion", "0.6.0");
  h.Set("x-log-bodyrawsize", std::to_string(body.raw_size));
  h.Set("Date", internal::HTTPDate(send_time));
  // Set only for a body that was really compressed, so that the receiver does not try to unpack
  // raw bytes.
  if (body.lz4) h.Set("x-log-compresstype", "lz4");
  if (!creds.security_token.empty()) h.Set("x-acs-security-token", creds.security_token);
  std::string path = req->url.escaped_path.empty() ? "/" : req->url.escaped_path;
  // Comes after the headers above because they are signed; a further x-log- or x-acs- header has
  // to be added before this call.
  if (Error err = internal::SignRequest(h, "POST", path, body.bytes, creds); err) {
    return Fail(errors::Wrap(err, "sign PutLogs failed"));
  }
  req->body = std::move(body.bytes);
  return req;
}

// At most two requests: a clock error on the first is resent once with the
// server's time.
Result<http::Response> SendPutLogs(Client::Impl& c, const Context& ctx,
                                   const std::vector<Fields>& logs,
                                   std::vector<std::uint32_t> times,
                                   const std::vector<std::int64_t>& created) {
  const Config& cfg = c.config;
  for (int attempt = 0;; ++attempt) {
    // Once a clock error has been seen, the stored offset corrects the client's clock for later
    // batches too.
    const auto send_time =
        c.clock_offset ? c.clock().WallNow() + *c.clock_offset : core::timex::Now();
    for (std::size_t i = 0; i < times.size(); ++i) {
      // Filled again on each attempt, because the resend may have a corrected send time. Without
      // use_send_time the logs keep their creation times and just the Date header moves.
      times[i] = static_cast<std::uint32_t>(
          cfg.use_send_time
              ? std::chrono::duration_cast<std::chrono::seconds>(send_time.time_since_epoch())
                    .count()
              : created[i]);
    }
    Result<http::Request> req = PutLogsRequest(ctx, cfg, logs, times, send_time);
    if (!req) return Fail(req.error());
    Result<http::Response> resp = server_api::Client()->Do(std::move(*req));
    if (!resp) return Fail(errors::Wrap(resp.error(), "request failed"));
    // The second answer is returned whatever it says, which is what ends the loop.
    if (attempt > 0 || (resp->status != 400 && resp->status != 403)) return resp;
    std::string prefix = ReadPrefix(resp->body.get(), 4096);
    std::optional<std::int64_t> server =
        internal::ClockErrorTime(resp->status, resp->header.Get("x-log-time"), prefix);
    if (!server) return resp;  // the rest of the body is read and dropped by the caller
    (void)resp->body->Close();
    // Server time minus local time: with 1300 on the server and 1000 here the offset is 300 s, and
    // a request made at local 1010 is dated 1310.
    c.clock_offset =
        std::chrono::seconds(*server) - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            c.clock().WallNow().time_since_epoch());
  }
}

}  // namespace

Error ConsumeBatch(Client::Impl& c, const std::vector<EventPtr>& batch) {
  return ConsumeBatch(c, batch, c.stop_ctx);
}

// Sends the batch as one signed request if there are credentials, else as a web-tracking request,
// and marks its events as sent on success. On an error no status changes, so the caller can offer
// the same events again.
Error ConsumeBatch(Client::Impl& c, const std::vector<EventPtr>& batch, const Context& parent) {
  if (batch.empty()) return nullptr;
  const Config& cfg = c.config;
  if (cfg.endpoint.empty() || cfg.project.empty() || cfg.logstore.empty())
    return ErrConfigIncomplete;
  std::vector<Fields> logs;
  std::vector<std::int64_t> created;
  for (const EventPtr& e : batch) {
    if (!e) continue;
    // A copy, so that preprocess works on the outgoing log and a later attempt starts from the
    // event's own fields.
    Fields f = e->fields;
    if (cfg.preprocess) cfg.preprocess(f);
    if (f.empty()) continue;
    logs.push_back(std::move(f));
    // Pushed together with logs, so index i means the same event in both although null and emptied
    // events are skipped.
    created.push_back(e->created_at);
  }
  if (logs.empty()) return nullptr;

  // The ten seconds cover everything up to the end of the body, including a resend after a clock
  // error; so cancel() waits until the body has been read.
  auto [limited, cancel] = context::WithTimeout(parent, 10s);
  const Context ctx = server_api::WithSensitiveBody(limited);
  Result<http::Response> resp = [&]() -> Result<http::Response> {
    if (cfg.credentials) {
      return SendPutLogs(c, ctx, logs, std::vector<std::uint32_t>(logs.size()), created);
    }
    Result<http::Request> req =
        http::NewRequest(ctx, "POST", HostURL(cfg, "/logstores/" + cfg.logstore + "/track"));
    if (!req) return Fail(errors::Wrap(req.error(), "create request failed"));
    req->body = internal::WebTrackingBody(cfg.source, logs);
    req->header.Set("Content-Type", "application/json");
    req->header.Set("x-log-apiversion", "0.6.0");
    // This body is not compressed, so its raw size is simply its length, final newline included.
    req->header.Set("x-log-bodyrawsize", std::to_string(req->body.size()));
    Result<http::Response> r = server_api::Client()->Do(std::move(*req));
    if (!r) return Fail(errors::Wrap(r.error(), "request failed"));
    return r;
  }();
  if (!resp) {
    cancel();
    return resp.error();
  }
  // The outcome is kept and looked at after the status, so a failed read cannot hide an error
  // status from ShouldRetry().
  Result<std::string> rest = http::ReadAll(resp->body.get());
  (void)resp->body->Close();
  cancel();
  const std::string request_id = resp->header.Get("x-log-requestid");
  if (resp->status < 200 || resp->status > 299) {
    return Error(std::make_shared<ResponseError>(resp->status, request_id));
  }
  // An accepted batch whose answer body was cut off by the stop has reached
  // the service: it counts as sent, so that it is not sent again.
  if (!rest && !parent.Done()) return errors::Wrap(rest.error(), "read response failed");
  if (cfg.credentials) {
    internal::Log().Debugw("authenticated batch uploaded", "project", cfg.project, "logstore",
                           cfg.logstore, "count", logs.size(), "request_id", request_id);
  }
  // Goes over the batch and not logs: events that preprocess emptied are marked as sent too, as
  // long as at least one other log went out.
  for (const EventPtr& e : batch) {
    if (e) e->set_status(Event::Status::kSent);
  }
  return nullptr;
}

}  // namespace lumora::track::sls
