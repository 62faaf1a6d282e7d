// The console's platform-call mocks ("/api/server-api-mocks") and the forced
// self-update poll ("/api/self-update/poll", on the process's self-update
// service).
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "console/console/internal/routes.h"
#include "console/console/internal/text.h"
#include "console/debugconsole/web.h"
#include "core/textx/textx.h"
#include "self_update/self_update/self_update.h"
#include "self_update/self_update/service.h"
#include "server_api/server_api/mock.h"

namespace lumora::console {
namespace internal {
namespace {

namespace dc = debugconsole;
namespace sa = server_api;
using ojson = nlohmann::ordered_json;

// Reads the environment anew on each call, so an answer reports the variable as it stands at that
// moment. A variable set to the empty text counts as off; other text counts as on, even "0".
bool DebugEnabled() {
  const char* v = std::getenv("LUMORA_MAIN_DEBUG");
  return v != nullptr && *v != '\0';
}

// Goes through the encoder's text, so the answer shows a mock as server_api writes it, and the
// ordered type keeps the member order. Parsing runs with exceptions off; text that does not parse
// becomes null, because a discarded value would dump as something that is not JSON.
ojson MockJSON(const sa::HTTPMock& m) {
  ojson j = ojson::parse(sa::EncodeHTTPMock(m), nullptr, false);
  return j.is_discarded() ? ojson(nullptr) : j;
}

// A JSON object of lists of texts.
bool ReadValues(const nlohmann::json& j, sa::http::Values* out) {
  // An absent member arrives here as null too and leaves *out as it was.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_array()) return false;
    for (const auto& item : v) {
      // Lists read before the refused item stay in *out, so a caller must drop its map on false.
      // {"a":["1","2"],"b":[]} gives "a" two values and "b" no entry, since a key is made with its
      // first item.
      if (!item.is_string()) return false;
      (*out)[k].push_back(item.get<std::string>());
    }
  }
  return true;
}

hs::Response Mocks(const hs::Request& req) {
  if (req.method == "GET") {
    ojson out;
    out["enabled"] = DebugEnabled();
    out["mocks"] = ojson::array();
    for (const sa::HTTPMock& m : sa::ListHTTPMocks()) out["mocks"].push_back(MockJSON(m));
    return JSONAnswer(200, out.dump(), JSONHeaders());
  }
  if (req.method == "POST") {
    std::optional<nlohmann::json> decoded;
    // A body over the size limit is never parsed; it leaves decoded empty and gets the same 400 as
    // malformed JSON.
    if (!req.body_too_large) decoded = FirstJSONValue(req.body);
    if (!decoded || !(decoded->is_object() || decoded->is_null())) {
      return JSONError(400, 1, "invalid json body");
    }
    // A null body, and null members, set nothing.
    const nlohmann::json body = decoded->is_null() ? nlohmann::json::object() : std::move(*decoded);
    auto member = [&body](const char* key) {
      const auto it = body.find(key);
      return it == body.end() ? nlohmann::json() : *it;
    };
    // Throws on a value that is not text, so it must be called inside the try below, which turns
    // the exception into a 400.
    auto text = [&member](const char* key) {
      const nlohmann::json v = member(key);
      return v.is_null() ? std::string() : v.get<std::string>();
    };
    sa::HTTPMock m;
    try {
      m.method = text("method");
      m.path = text("path");
      if (const nlohmann::json code = member("status_code"); !code.is_null()) {
        // Checked by hand because get<int> would cut 200.5 to 200 without throwing.
        if (!code.is_number_integer()) return JSONError(400, 1, "invalid json body");
        m.status_code = code.get<int>();
      }
      // Read before "body_json" is looked at, so a "body" of the wrong type is refused even when
      // "body_json" takes its place.
      const std::string body_text = text("body");
      if (const nlohmann::json raw = member("body_json"); !raw.is_null()) {
        // Raw JSON wins over the text member and is stored in compact form: the JSON text "x"
        // keeps its quotes.
        m.body = raw.dump();
      } else {
        m.body = body_text;
      }
      if (const nlohmann::json raw = member("json_body_json"); !raw.is_null()) {
        m.json_body = raw.dump();
      } else {
        m.json_body = text("json_body");
      }
      if (const nlohmann::json enabled = member("enabled"); !enabled.is_null()) {
        m.enabled = enabled.get<bool>();
        // Tells an explicit choice from the default of true taken when the member is absent.
        m.enabled_set = true;
      } else {
        m.enabled = true;
      }
      if (!ReadValues(member("query"), &m.query) || !ReadValues(member("form"), &m.form)) {
        return JSONError(400, 1, "invalid json body");
      }
    } catch (const nlohmann::json::exception&) {
      return JSONError(400, 1, "invalid json body");
    }
    Result<sa::HTTPMock> stored = sa::SetHTTPMock(std::move(m));
    if (!stored) return JSONError(400, 1, stored.error().message());
    ojson out;
    out["ok"] = true;
    out["enabled"] = DebugEnabled();
    out["mock"] = MockJSON(*stored);
    return JSONAnswer(200, out.dump(), JSONHeaders());
  }
  if (req.method == "DELETE") {
    const dc::QueryItems q = dc::ParseQuery(req.query);
    // Exactly "1" clears everything, and then "path" is not needed.
    if (dc::QueryValue(q, "all") == "1") {
      if (Error err = sa::ClearHTTPMocks()) return JSONError(400, 1, err.message());
      return JSONAnswer(200, "{\"ok\":true}", JSONHeaders());
    }
    const std::string path = core::textx::TrimmedBlanks(dc::QueryValue(q, "path"));
    if (path.empty()) return JSONError(400, 1, "missing path");
    // The Result's error gives a 400; its bool goes into "cleared", so a false still answers 200
    // with "ok" true.
    Result<bool> cleared = sa::DeleteHTTPMock(dc::QueryValue(q, "method"), path);
    if (!cleared) return JSONError(400, 1, cleared.error().message());
    ojson out;
    out["ok"] = true;
    out["cleared"] = *cleared;
    return JSONAnswer(200, out.dump(), JSONHeaders());
  }
  return JSONError(405, 1, "method not allowed");
}

}  // namespace

void RegisterMockRoutes(Router& router) {
  router.Handle("/api/server-api-mocks", Mocks);
  router.Handle("/api/self-update/poll", [](const hs::Request& req) -> hs::Response {
    if (req.method != "POST") return JSONError(405, 1, "method not allowed");
    // Holding the shared_ptr keeps the service alive through the ForcePoll call.
    const std::shared_ptr<self_update::Service> service = self_update::Default();
    if (!service) return JSONError(500, 1, "self_update service not initialized");
    // The poll runs as a task of the service; this answers at once.
    const bool started = service->ForcePoll();
    ojson out;
    out["ok"] = true;
    out["started"] = started;
    out["already_running"] = !started;
    return JSONAnswer(200, out.dump(), JSONHeaders());
  });
}

}  // namespace internal
}  // namespace lumora::console
