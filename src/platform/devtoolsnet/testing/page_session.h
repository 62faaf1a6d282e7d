// One DevTools-protocol session on a browser page, for tests that drive a
// headless Chromium: commands with their results, page-side expressions, and
// a page-side wait. Test-only code (GoogleTest, nlohmann-json).
//
//   PageSession page(std::move(*ws), 180s);
//   page.Call("Page.navigate", {{"url", url}});
//   json title = page.Eval(PageSession::Until("document.title"));
//
// Every command waits at most `step` for its answer; events in between are
// passed over. One thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "platform/devtoolsnet/devtoolsnet.h"

namespace lumora::platform::devtoolsnet::testing {

class PageSession {
 public:
  using json = nlohmann::json;

  PageSession(std::unique_ptr<WebSocket> ws, std::chrono::nanoseconds step)
      : ws_(std::move(ws)), step_(step) {}

  // The result of one command; its error answer as an error.
  Result<json> Call(const std::string& method, json params = json::object()) {
    const int id = ++next_;
    const json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(step_);
    RETURN_IF_ERROR(ws_->WriteText(Context::Background(), msg.dump(), deadline));
    while (true) {
      Result<std::string> text = ws_->ReadText(Context::Background(), deadline);
      if (!text) return Fail(text.error());
      json j = json::parse(*text, nullptr, false);
      if (j.is_object() && j.value("id", 0) == id) {
        if (j.contains("error")) return Fail(errors::New(method + ": " + j["error"].dump()));
        return j["result"];
      }
    }
  }

  // The value of an expression; a promise is awaited and a text result is
  // read as JSON. A failure or a thrown exception fails the test and gives
  // null.
  json Eval(const std::string& expression) {
    Result<json> r =
        Call("Runtime.evaluate",
             {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return nullptr;
    if (r->contains("exceptionDetails")) {
      ADD_FAILURE() << (*r)["exceptionDetails"].dump();
      return nullptr;
    }
    const json& v = (*r)["result"]["value"];
    return v.is_string() ? json::parse(v.get<std::string>(), nullptr, false) : v;
  }

  // A page-side wait: an expression whose promise resolves with
  // JSON.stringify(value) once `probe` (an expression) gives a truthy value.
  // The command's own limit bounds it.
  static std::string Until(const std::string& probe) {
    return "new Promise((resolve) => { const tick = () => { let v; try { v = (" + probe +
           "); } catch (e) { v = undefined; } if (!v) { setTimeout(tick, 50); return; } let t; "
           "try { t = JSON.stringify(v); } catch (e) { t = 'true'; } resolve(t); }; tick(); })";
  }

 private:
  std::unique_ptr<WebSocket> ws_;
  std::chrono::nanoseconds step_;
  int next_ = 0;
};

}  // namespace lumora::platform::devtoolsnet::testing
