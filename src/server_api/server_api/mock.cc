/*
 * Keeps a process-wide table of prepared HTTP answers and serves them in place of real requests.
 * SetHTTPMock normalises and checks a mock, parses its JSON condition once and stores both under
 * "METHOD /path". For a request, MockRoundTripper asks GetHTTPMock, which returns a decision bound
 * to the request's context or else tries the entry for the method and then the one under "*". A
 * hit becomes a response through NewHTTPMockResponse; anything else goes to the next stage.
 * EncodeHTTPMock and DecodeHTTPMock convert mocks to and from JSON without touching the table.
 */
#include "server_api/server_api/mock.h"
#include "core/textx/textx.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/buildinfo/buildinfo.h"
#include "core/safemap/safemap.h"
#include "server_api/server_api/internal/json_value.h"

namespace lumora::server_api {
namespace {

using internal::JSONValue;

constexpr std::size_t kMaxMockBody = 1u << 20;

const Error& ErrDebugOnly() {
  static const Error& err = errors::Sentinel("http mock is only available in debug mode");
  return err;
}

struct Entry {
  HTTPMock mock;
  // The parsed mock.json_body, null when there is no such condition. Copies of an Entry share this
  // constant tree, so matching neither parses the condition again nor clones it.
  std::shared_ptr<const JSONValue> json_match;
};

// Allocated once and never deleted, so calls made while static objects are destroyed at exit still
// find the table.
core::safemap::SafeMap<std::string, Entry>& Store() {
  static auto* store = new core::safemap::SafeMap<std::string, Entry>();
  return *store;
}

// Wraps the optional so that "decided: no mock" differs from "not decided yet".
struct Decision {
  std::optional<HTTPMock> mock;
};
const context::Key<Decision> kMatchKey("server_api.httpMockMatch");

std::string NormalizeMethod(std::string_view method) {
  std::string m(core::textx::TrimSpace(method));
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return m.empty() ? "*" : m;
}

// "api/x" becomes "/api/x". A blank path stays empty, which the callers take as missing.
std::string NormalizePath(std::string_view path) {
  std::string p(core::textx::TrimSpace(path));
  if (p.empty()) return p;
  if (p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

// Storing, lookup and deletion all build their key here, so " get " and "GET" reach the same
// entry.
std::string Key(std::string_view method, std::string_view path) {
  return NormalizeMethod(method) + " " + NormalizePath(path);
}

// Looks only at the names in want, so extra parameters in got do no harm. The value lists are
// compared whole: a=1 does not match a=1&a=2.
bool ValuesMatch(const http::Values& want, const http::Values& got) {
  for (const auto& [name, values] : want) {
    auto it = got.find(name);
    if (it == got.end() || it->second != values) return false;
  }
  return true;
}

// partial lets got have extra object members and is passed down through objects, but arrays pass
// false to their elements. {"a":{"x":1}} thus matches {"a":{"x":1,"y":2}}, while {"a":[{"x":1}]}
// does not match {"a":[{"x":1,"y":2}]}. A wanted null needs a member that is present and null.
bool MatchJSON(const JSONValue& want, const JSONValue& got, bool partial) {
  using K = JSONValue::Kind;
  switch (want.kind) {
    case K::kObject: {
      if (got.kind != K::kObject) return false;
      // Member names are unique in a map, so equal counts plus every wanted name being found means
      // the same set of names.
      if (!partial && got.members.size() != want.members.size()) return false;
      for (const auto& [name, w] : want.members) {
        auto it = got.members.find(name);
        if (it == got.members.end() || !MatchJSON(w, it->second, partial)) return false;
      }
      return true;
    }
    case K::kArray:
      if (got.kind != K::kArray || got.elements.size() != want.elements.size()) return false;
      for (std::size_t i = 0; i < want.elements.size(); ++i) {
        if (!MatchJSON(want.elements[i], got.elements[i], false)) return false;
      }
      return true;
    case K::kNumber: return got.kind == K::kNumber && internal::SameNumber(want.text, got.text);
    case K::kString: return got.kind == K::kString && got.text == want.text;
    case K::kBool: return got.kind == K::kBool && got.boolean == want.boolean;
    case K::kNull: return got.kind == K::kNull;
  }
  return false;
}

// A "now" member is replaced whatever its type, and its old value is not searched. Only values are
// assigned and no member is added or removed, so the loop over the map stays valid.
void ReplaceNow(JSONValue& v, long long now) {
  if (v.kind == JSONValue::Kind::kObject) {
    for (auto& [name, member] : v.members) {
      if (name == "now") {
        member = JSONValue{};
        member.kind = JSONValue::Kind::kNumber;
        member.text = std::to_string(now);
      } else {
        ReplaceNow(member, now);
      }
    }
  } else if (v.kind == JSONValue::Kind::kArray) {
    for (JSONValue& e : v.elements) ReplaceNow(e, now);
  }
}

// GetHTTPMock passes the same body and body_read for both candidates, so the body is copied at
// most once. body_read set with body still empty means the body was over the limit.
bool Candidate(const Entry& entry, const http::Request& req, std::optional<std::string>& body,
               bool& body_read) {
  const HTTPMock& m = entry.mock;
  if (!m.enabled) return false;
  if (!m.query.empty()) {
    Result<http::Values> q = http::ParseQuery(req.url.raw_query);
    if (!q || !ValuesMatch(m.query, *q)) return false;
  }
  // Without a body condition the Content-Type and the body play no part in the match.
  if (m.form.empty() && !entry.json_match) return true;
  Result<std::string> media = http::ParseMediaType(req.header.Get("Content-Type"));
  if (!media || media->empty()) return false;
  bool is_form = *media == "application/x-www-form-urlencoded";
  bool is_json = *media == "application/json" ||
                 (media->size() >= 5 && media->compare(media->size() - 5, 5, "+json") == 0);
  if (!m.form.empty() && !is_form) return false;
  if (entry.json_match && !is_json) return false;
  if (!body_read) {
    body_read = true;
    if (req.body.size() <= kMaxMockBody) body = req.body;
  }
  if (!body) return false;
  // Returning here skips no form condition, since an entry with json_match and a form would
  // already have failed one of the two media type tests.
  if (entry.json_match) {
    Result<JSONValue> got = internal::ParseJSON(*body);
    return got && MatchJSON(*entry.json_match, *got, true);
  }
  Result<http::Values> form = http::ParseQuery(*body);
  return form && ValuesMatch(m.form, *form);
}

std::string RFC3339(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long long frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a correction: -1 ns gives 0 s and
  // -1, which becomes -1 s and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Restores the leading zeros that to_string drops: 50 ms is 50000000, padded to "050000000"
    // and then trimmed to ".05".
    digits.insert(0, 9 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(const std::string& text) {
  std::tm tm{};
  int y, mo, d, h, mi, s;
  char rest[64] = {};
  // The seventh field takes the fraction and the zone together. Six conversions pass this test,
  // but a text without a zone is refused further down.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%63s", &y, &mo, &d, &h, &mi, &s, rest) <
      6) {
    return std::nullopt;
  }
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, whereas mktime would apply the local time zone of the machine.
  long long secs = timegm(&tm);
  std::string r = rest;
  long long nanos = 0;
  std::size_t i = 0;
  if (i < r.size() && r[i] == '.') {
    std::string digits;
    for (++i; i < r.size() && std::isdigit(static_cast<unsigned char>(r[i])); ++i) digits += r[i];
    // Brings the fraction to exactly nine digits, so it reads as nanoseconds: ".5" becomes
    // 500000000, and digits after the ninth are dropped.
    digits = digits.substr(0, 9);
    digits.append(9 - digits.size(), '0');
    nanos = std::stoll(digits);
  }
  std::string zone = r.substr(i);
  if (zone != "Z" && zone.size() == 6 && (zone[0] == '+' || zone[0] == '-')) {
    int off = std::stoi(zone.substr(1, 2)) * 3600 + std::stoi(zone.substr(4, 2)) * 60;
    // Local time minus its offset is UTC: 12:00:00+02:00 becomes 10:00:00Z.
    secs -= zone[0] == '+' ? off : -off;
  } else if (zone != "Z") {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(secs * 1000000000LL + nanos)));
}

class MockRoundTripper final : public RoundTripper {
 public:
  explicit MockRoundTripper(std::shared_ptr<RoundTripper> next) : next_(std::move(next)) {}
  Result<http::Response> RoundTrip(http::Request req) override {
    // On a match next_ is not called at all, so the later stages never see the request.
    if (std::optional<HTTPMock> mock = GetHTTPMock(req)) return NewHTTPMockResponse(req, *mock);
    return next_->RoundTrip(std::move(req));
  }

 private:
  std::shared_ptr<RoundTripper> next_;
};

}  // namespace

// Reads the environment on each call. Any non-empty value counts as on, even "0".
bool HTTPMockEnabled() {
  const char* v = std::getenv("LUMORA_MAIN_DEBUG");
  return v != nullptr && *v != '\0';
}

std::vector<HTTPMock> ListHTTPMocks() {
  std::vector<HTTPMock> out;
  for (Entry& e : Store().Values()) out.push_back(std::move(e.mock));
  std::sort(out.begin(), out.end(), [](const HTTPMock& a, const HTTPMock& b) {
    return a.path != b.path ? a.path < b.path : a.method < b.method;
  });
  return out;
}

// Returns the mock as stored, with its normalised fields and new time. The table is written last,
// so a rejected mock leaves an existing entry untouched.
Result<HTTPMock> SetHTTPMock(HTTPMock mock) {
  if (!HTTPMockEnabled()) return Fail(ErrDebugOnly());
  mock.method = NormalizeMethod(mock.method);
  mock.path = NormalizePath(mock.path);
  if (mock.path.empty()) return Fail(errors::New("path is required"));
  // Must come before the range check, which would refuse 0.
  if (mock.status_code == 0) mock.status_code = 200;
  if (mock.status_code < 100 || mock.status_code > 599) {
    return Fail(errors::New("invalid status_code"));
  }
  // An empty text is not valid JSON, so a blank body gets its default before the parse below.
  if (core::textx::TrimSpace(mock.body).empty()) mock.body = "{}";
  if (!internal::ParseJSON(mock.body)) return Fail(errors::New("body must be valid json"));
  // Lets a caller who said nothing about enabled get an active mock, while an explicit false is
  // kept.
  if (!mock.enabled_set) mock.enabled = true;
  for (const http::Values* conditions : {&mock.query, &mock.form}) {
    for (const auto& [name, values] : *conditions) {
      if (name.empty() || values.empty()) {
        return Fail(
            errors::New("query and form conditions need a non-empty key and at least one value"));
      }
    }
  }
  Entry entry;
  if (!mock.json_body.empty()) {
    if (!mock.form.empty()) {
      return Fail(errors::New("form and json_body conditions are mutually exclusive"));
    }
    if (mock.json_body.size() > kMaxMockBody) {
      return Fail(errors::New("json_body condition exceeds 1 MiB"));
    }
    Result<JSONValue> match = internal::ParseJSON(mock.json_body);
    if (!match || match->kind != JSONValue::Kind::kObject) {
      return Fail(errors::New("json_body condition must be a JSON object"));
    }
    entry.json_match = std::make_shared<const JSONValue>(std::move(*match));
  }
  mock.updated_at = std::chrono::system_clock::now();
  entry.mock = mock;
  Store().Set(Key(mock.method, mock.path), std::move(entry));
  return mock;
}

// An empty method means "*" here as well, so it removes only the entry under "*" and not those of
// single methods.
Result<bool> DeleteHTTPMock(std::string_view method, std::string_view path) {
  if (!HTTPMockEnabled()) return Fail(ErrDebugOnly());
  if (NormalizePath(path).empty()) return Fail(errors::New("path is required"));
  return Store().Del(Key(method, path));
}

Error ClearHTTPMocks() {
  if (!HTTPMockEnabled()) return ErrDebugOnly();
  Store().Clear();
  return nullptr;
}

std::optional<HTTPMock> GetHTTPMock(const http::Request& req) {
  // A bound decision ends the search even when it holds no mock, so a miss is not looked up again.
  if (const Decision* d = req.ctx.Value(kMatchKey)) return d->mock;
  if (!HTTPMockEnabled()) return std::nullopt;
  std::string path = NormalizePath(req.url.Path());
  if (path.empty()) return std::nullopt;
  std::optional<Entry> candidates[2];
  if (auto [e, ok] = Store().Get(Key(req.method, path)); ok) candidates[0] = std::move(e);
  if (auto [e, ok] = Store().Get(Key("*", path)); ok) candidates[1] = std::move(e);
  std::optional<std::string> body;
  bool body_read = false;
  // An entry for the exact method whose conditions fail does not end the search; the one under "*"
  // still gets its turn.
  for (const std::optional<Entry>& c : candidates) {
    if (c && Candidate(*c, req, body, body_read)) return c->mock;
  }
  return std::nullopt;
}

// Replaces the request's context, so the binding has to happen before the request is passed on.
void WithHTTPMockMatch(http::Request& request, std::optional<HTTPMock> mock) {
  request.ctx = context::WithValue(request.ctx, kMatchKey, Decision{std::move(mock)});
}

http::Response NewHTTPMockResponse(const http::Request& request, const HTTPMock& mock) {
  std::string body = "{}";
  if (!core::textx::TrimSpace(mock.body).empty()) {
    // Parsed anew for each answer because "now" changes. WriteJSON then puts members in name
    // order, so the layout can differ from the stored text.
    Result<JSONValue> v = internal::ParseJSON(mock.body);
    if (v) {
      long long now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      ReplaceNow(*v, now);
      body = internal::WriteJSON(*v);
    } else {
      // Reached only by a mock that did not come through SetHTTPMock, which refuses a body that
      // does not parse.
      body = mock.body;
    }
  }
  http::Response resp;
  resp.status = mock.status_code;
  resp.header.Set("Content-Type", "application/json");
  resp.header.Set("X-Lumora-Mock", "1");
  // Must be taken before body is moved into the response below.
  resp.content_length = static_cast<std::int64_t>(body.size());
  resp.request = std::make_shared<const http::Request>(request);
  resp.body = http::StringBody(std::move(body));
  return resp;
}

std::shared_ptr<RoundTripper> NewMockRoundTripper(std::shared_ptr<RoundTripper> next) {
  return std::make_shared<MockRoundTripper>(std::move(next));
}

std::string EncodeHTTPMock(const HTTPMock& mock) {
  // ordered_json keeps the members in the order they are assigned here.
  nlohmann::ordered_json j;
  j["method"] = mock.method;
  j["path"] = mock.path;
  j["status_code"] = mock.status_code;
  j["body"] = mock.body;
  j["enabled"] = mock.enabled;
  j["updated_at"] = RFC3339(mock.updated_at);
  if (!mock.query.empty()) j["query"] = mock.query;
  if (!mock.form.empty()) j["form"] = mock.form;
  if (!mock.json_body.empty()) j["json_body"] = mock.json_body;
  return j.dump();
}

// Checks types only; defaults, ranges and conditions are left to SetHTTPMock. Absent keys keep the
// defaults of HTTPMock.
Result<HTTPMock> DecodeHTTPMock(std::string_view json) {
  // The false argument makes a syntax error yield a discarded value in place of an exception; the
  // catch below is for values of the wrong type.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(errors::New("invalid mock JSON"));
  HTTPMock m;
  try {
    if (j.contains("method")) m.method = j["method"].get<std::string>();
    if (j.contains("path")) m.path = j["path"].get<std::string>();
    if (j.contains("status_code")) m.status_code = j["status_code"].get<int>();
    if (j.contains("body")) m.body = j["body"].get<std::string>();
    // An absent or null "enabled" leaves enabled_set false, so SetHTTPMock will turn the mock on.
    if (j.contains("enabled") && !j["enabled"].is_null()) {
      m.enabled = j["enabled"].get<bool>();
      m.enabled_set = true;
    }
    if (j.contains("updated_at") && j["updated_at"].is_string()) {
      // A time that cannot be read is ignored and does not fail the decoding.
      if (auto t = ParseRFC3339(j["updated_at"].get<std::string>())) m.updated_at = *t;
    }
    if (j.contains("query") && !j["query"].is_null()) m.query = j["query"].get<http::Values>();
    if (j.contains("form") && !j["form"].is_null()) m.form = j["form"].get<http::Values>();
    // The condition is JSON text inside a string; a nested object here is a type error.
    if (j.contains("json_body")) m.json_body = j["json_body"].get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(errors::Newf("invalid mock JSON: {}", e.what()));
  }
  return m;
}

}  // namespace lumora::server_api
