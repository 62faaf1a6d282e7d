// Page-script resolution, integrity checks, downloads from the local HTTPS
// stand-in and rendering.

#include "remote_config/page_scripts/page_scripts.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/digest/digest.h"
#include "core/logging/logging.h"
#include "remote_config/page_scripts/internal/text_template.h"
#include "remote_config/remote_config/remote_config.h"
#include "server_api/server_api/client.h"
#include "testing/server_stand_in/server_stand_in.h"
#include "testing/subprocess/subprocess.h"

#include <nlohmann/json.hpp>

namespace lumora::remote_config::page_scripts {
namespace {

using server_stand_in::Answer;
using namespace std::chrono_literals;

constexpr std::string_view kFlowKey = remote_config::kEpicInstallFlowScriptKey;
constexpr std::string_view kProgressKey = remote_config::kEpicProgressScriptKey;

std::string Sha(std::string_view text) { return core::digest::Sha256Hex(text); }

Values FlowValues() { return {{"InputJSON", std::string(R"({"a":1})")}, {"TimeoutMS", 1500}}; }

class PageScriptsTest : public ::testing::Test {
 protected:
  PageScriptsTest()
      : server_(server_stand_in::ServerStandIn::Start()),
        roots_(server_ ? server_->CACertPEM() : std::string()) {}

  void SetUp() override { ASSERT_NE(server_, nullptr); }

  Deps MakeDeps() {
    Deps deps;
    deps.cached = [this](std::string_view key) -> std::optional<std::string> {
      std::lock_guard lock(mu_);
      auto it = config_.find(std::string(key));
      if (it == config_.end()) return std::nullopt;
      return it->second;
    };
    deps.built_in = [this](std::string_view key) -> std::string {
      std::lock_guard lock(mu_);
      auto it = built_in_.find(std::string(key));
      return it == built_in_.end() ? std::string(CdpScriptDefault(key)) : it->second;
    };
    return deps;
  }
  void Configure(std::string_view key, std::string value) {
    std::lock_guard lock(mu_);
    config_[std::string(key)] = std::move(value);
  }
  void SetBuiltIn(std::string_view key, std::string value) {
    std::lock_guard lock(mu_);
    built_in_[std::string(key)] = std::move(value);
  }
  std::string URL(std::string_view path, std::string_view digest) {
    return server_->BaseURL() + std::string(path) + "#sha256=" + std::string(digest);
  }

  std::unique_ptr<server_stand_in::ServerStandIn> server_;
  server_api::testing::ScopedTrustedRoots roots_;
  std::mutex mu_;
  std::map<std::string, std::string> config_;
  std::map<std::string, std::string> built_in_;
};

TEST_F(PageScriptsTest, ConfiguredValuesWithoutDownload) {
  const std::string flow = "run({{.InputJSON}}, {{ .TimeoutMS }});";
  const std::string builtin_rendered = R"(builtin({"a":1}, 1500);)";
  SetBuiltIn(kFlowKey, "builtin({{.InputJSON}}, {{.TimeoutMS}});");
  struct Case {
    const char* what;
    std::optional<std::string> value;
    std::string script;
    std::string_view source;
    bool fallback;
    std::string error_prefix;  // "" for no error
  };
  const Case cases[] = {
      {"not configured", std::nullopt, builtin_rendered, kSourceBuiltIn, false, ""},
      {"blank", " \n\t ", builtin_rendered, kSourceBuiltIn, false, ""},
      {"inline", "  " + flow + "\n", R"(run({"a":1}, 1500);)", kSourceRemoteConfig, false, ""},
      {"inline with a digest line of its own", flow + "\n//# sha256=" + Sha("other"),
       "run({\"a\":1}, 1500);\n//# sha256=" + Sha("other"), kSourceRemoteConfig, false, ""},
      {"capital scheme is text", "HTTPS://x/{{.TimeoutMS}}", "HTTPS://x/1500", kSourceRemoteConfig,
       false, ""},
      {"plain http", "http://127.0.0.1:1/x.js#sha256=" + Sha("x"), builtin_rendered, kSourceBuiltIn,
       true, "CDP script URL scheme must be https, got \"http\""},
      {"unknown placeholder", "run({{.Other}})", builtin_rendered, kSourceBuiltIn, true,
       "render template: template: epic.cdp.install_flow_script:1: map has no entry for key "
       "\"Other\""},
      {"unclosed action", "run({{.InputJSON)", builtin_rendered, kSourceBuiltIn, true,
       "parse template: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mu_);
      config_.erase(std::string(kFlowKey));
      if (c.value) config_[std::string(kFlowKey)] = *c.value;
    }
    Renderer renderer(MakeDeps());
    RenderedScript got = renderer.Render(kFlowKey, FlowValues());
    EXPECT_EQ(got.script, c.script);
    EXPECT_EQ(got.tracking.source, c.source);
    EXPECT_EQ(got.tracking.fallback_used, c.fallback);
    EXPECT_EQ(got.tracking.sha256, Sha(c.script));
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(got.tracking.error);
    } else {
      ASSERT_TRUE(got.tracking.error);
      EXPECT_EQ(got.tracking.error.message().rfind(c.error_prefix, 0), 0u)
          << got.tracking.error.message();
    }
  }
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(PageScriptsTest, DownloadIsCheckedCachedAndTrackedAfterRendering) {
  const std::string body = "fetched({{.InputJSON}}, {{.TimeoutMS}})";
  server_->Reply("GET", "/flow.js", Answer(200, body, "application/javascript"));
  Configure(kFlowKey, "  " + URL("/flow.js", Sha(body)) + " ");
  Renderer renderer(MakeDeps());
  for (int i = 0; i < 2; ++i) {
    RenderedScript got = renderer.Render(kFlowKey, FlowValues());
    EXPECT_EQ(got.script, R"(fetched({"a":1}, 1500))");
    EXPECT_EQ(got.tracking.source, kSourceRemoteConfig);
    EXPECT_FALSE(got.tracking.fallback_used);
    EXPECT_FALSE(got.tracking.error);
    // Of the rendered text, not of the template.
    EXPECT_EQ(got.tracking.sha256, Sha(got.script));
    EXPECT_NE(got.tracking.sha256, Sha(body));
  }
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/flow.js");  // the fragment stays here
  EXPECT_NE(requests[0].Header("User-Agent").find("LumPC-Main/"), std::string::npos);
}

TEST_F(PageScriptsTest, WrongDigestFallsBackAndIsNotCached) {
  server_->Reply("GET", "/p.js", Answer(200, "tampered()", "application/javascript"));
  Configure(kProgressKey, URL("/p.js", Sha("expected()")));
  SetBuiltIn(kProgressKey, "builtin()");
  Renderer renderer(MakeDeps());
  auto since = std::chrono::system_clock::now();
  RenderedScript got = renderer.Render(kProgressKey);
  EXPECT_EQ(got.script, "builtin()");
  EXPECT_EQ(got.tracking.source, kSourceBuiltIn);
  EXPECT_TRUE(got.tracking.fallback_used);
  ASSERT_TRUE(got.tracking.error);
  const std::string mismatch = "CDP script SHA-256 mismatch: got " + Sha("tampered()");
  EXPECT_EQ(got.tracking.error.message().rfind(mismatch, 0), 0u);
  EXPECT_EQ(server_->RequestCount(), std::size_t(kDownloadAttempts));
  int attempts = 0, fallbacks = 0;
  for (const logging::Log& r : logging::RecentRecords()) {
    if (r.time < since || r.name != "remote_config") continue;
    attempts += r.message == "failed to download CDP script";
    fallbacks += r.message == "CDP script download failed; using default";
  }
  EXPECT_EQ(attempts, kDownloadAttempts);
  EXPECT_EQ(fallbacks, 1);

  // Nothing was cached: the next render downloads again, and a fixed body is used.
  server_->Reply("GET", "/p.js", Answer(200, "expected()", "application/javascript"));
  RenderedScript fixed = renderer.Render(kProgressKey);
  EXPECT_EQ(fixed.script, "expected()");
  EXPECT_EQ(fixed.tracking.source, kSourceRemoteConfig);
  EXPECT_EQ(server_->RequestCount(), std::size_t(kDownloadAttempts) + 1);
}

TEST_F(PageScriptsTest, RefusedDownloads) {
  const std::string exact(kMaxScriptBytes, 'x');
  const std::string over = exact + "x";
  server_->Reply("GET", "/exact.js", Answer(200, exact, "text/plain"));
  server_->Reply("GET", "/over.js", Answer(200, over, "text/plain"));
  server_->Reply("GET", "/blank.js", Answer(200, " \n ", "text/plain"));
  server_->Reply("GET", "/missing.js", Answer(404, "no", "text/plain"));
  SetBuiltIn(kProgressKey, "builtin()");
  struct Case {
    std::string value;
    std::string error_prefix;  // "" when the download is used
    std::size_t requests;
  };
  const Case cases[] = {
      {URL("/exact.js", Sha(exact)), "", 1},
      {URL("/over.js", Sha(over)), "CDP script exceeds 2097152 bytes", 4},
      {URL("/blank.js", Sha(" \n ")), "CDP script is empty", 4},
      {URL("/missing.js", Sha("no")), "download CDP script: unexpected status 404", 4},
      {server_->BaseURL() + "/exact.js", "CDP script URL gives no sha256 digest", 0},
      {server_->BaseURL() + "/exact.js#sha256=abc", "CDP script URL gives no sha256 digest", 0},
      {"https://[::1/x#sha256=" + Sha("x"), "parse CDP script URL: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 80));
    server_->ClearRequests();
    Configure(kProgressKey, c.value);
    RenderedScript got = Renderer(MakeDeps()).Render(kProgressKey);
    EXPECT_EQ(server_->RequestCount(), c.requests);
    if (c.error_prefix.empty()) {
      EXPECT_EQ(got.script.size(), exact.size());
      EXPECT_EQ(got.tracking.source, kSourceRemoteConfig);
      EXPECT_FALSE(got.tracking.error);
    } else {
      EXPECT_EQ(got.script, "builtin()");
      EXPECT_TRUE(got.tracking.fallback_used);
      ASSERT_TRUE(got.tracking.error);
      EXPECT_EQ(got.tracking.error.message().rfind(c.error_prefix, 0), 0u)
          << got.tracking.error.message();
    }
  }
}

TEST_F(PageScriptsTest, ConcurrentRendersShareOneDownload) {
  const std::string body = "shared()";
  Answer slow(200, body, "application/javascript");
  slow.delay = 400ms;
  server_->Reply("GET", "/shared.js", slow);
  Configure(kProgressKey, URL("/shared.js", Sha(body)));
  Renderer renderer(MakeDeps());
  constexpr int kCallers = 4;
  std::vector<RenderedScript> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] { got[i] = renderer.Render(kProgressKey); });
  }
  for (auto& t : threads) t.join();
  for (const RenderedScript& r : got) {
    EXPECT_EQ(r.script, body);
    EXPECT_EQ(r.tracking.source, kSourceRemoteConfig);
  }
  EXPECT_EQ(server_->RequestCount(), 1u);
}

TEST_F(PageScriptsTest, BrokenBuiltInLeavesNoScript) {
  SetBuiltIn(kFlowKey, "builtin({{.Missing}})");
  Renderer renderer(MakeDeps());
  RenderedScript none = renderer.Render(kFlowKey, FlowValues());
  EXPECT_EQ(none.script, "");
  EXPECT_EQ(none.tracking.sha256, "");
  EXPECT_EQ(none.tracking.source, kSourceBuiltIn);
  EXPECT_FALSE(none.tracking.fallback_used);
  ASSERT_TRUE(none.tracking.error);
  EXPECT_EQ(none.tracking.error.message().rfind("render template: ", 0), 0u);

  Configure(kFlowKey, "http://example.invalid/x.js");
  RenderedScript both = renderer.Render(kFlowKey, FlowValues());
  EXPECT_EQ(both.script, "");
  EXPECT_TRUE(both.tracking.fallback_used);
  ASSERT_TRUE(both.tracking.error);
  EXPECT_EQ(both.tracking.error.message().rfind(
                "download configured script: CDP script URL scheme must be https, got \"http\"; "
                "render built-in script: render template: ",
                0),
            0u)
      << both.tracking.error.message();

  Configure(kFlowKey, "{{.Nope}}");
  RenderedScript bad = renderer.Render(kFlowKey, FlowValues());
  EXPECT_EQ(bad.script, "");
  ASSERT_TRUE(bad.tracking.error);
  EXPECT_EQ(bad.tracking.error.message().rfind("render configured script: render template: ", 0),
            0u);

  SetBuiltIn(kProgressKey, "");
  RenderedScript empty = renderer.Render(kProgressKey);
  ASSERT_TRUE(empty.tracking.error);
  EXPECT_EQ(empty.tracking.error.message(), "rendered script is empty");
}

TEST(PageScriptsBuiltIn, EveryTemplateRenders) {
  auto scripts = BuiltInScripts();
  ASSERT_EQ(scripts.size(), 4u);
  nlohmann::json values = {{"InputJSON", R"({"app_ref":{}})"}, {"TimeoutMS", 2500}};
  for (const auto& [key, text] : scripts) {
    SCOPED_TRACE(key);
    EXPECT_EQ(CdpScriptDefault(key), text);
    auto t = internal::TextTemplate::Parse(key, text);
    ASSERT_TRUE(t) << t.error().message();
    bool flow = key.find("install_flow") != std::string::npos;
    auto out = t->Execute(flow ? values : nlohmann::json::object());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->find("{{"), std::string::npos);
    if (flow) {
      EXPECT_NE(out->find(R"(const REQUEST = {"app_ref":{}};)"), std::string::npos);
      EXPECT_NE(out->find("Number(2500)"), std::string::npos);
    }
  }
  EXPECT_EQ(CdpScriptDefault("other.key"), "");
  EXPECT_TRUE(IsCDPScriptURL("  https://x"));
  EXPECT_TRUE(IsCDPScriptURL("http://x"));
  EXPECT_FALSE(IsCDPScriptURL("HTTPS://x"));
  EXPECT_FALSE(IsCDPScriptURL("ftp://x"));
}

// Each built-in script, rendered, runs in a bare JavaScript context (no page
// interfaces) without throwing and answers its "unsupported" result.
TEST(PageScriptsBuiltIn, RenderedScriptsRunOutsideTheirPages) {
  const char* node = "/usr/bin/node";
  if (::access(node, X_OK) != 0) GTEST_SKIP() << "no node";
  subprocess::TempDir dir;
  {
    std::ofstream runner(dir / "run.js");
    runner << R"(const fs = require('fs'); const vm = require('vm');
const ctx = vm.createContext({ setTimeout, console });
Promise.resolve(vm.runInContext(fs.readFileSync(process.argv[2], 'utf8'), ctx))
  .then((r) => { process.stdout.write(String(r)); }, (e) => { console.error(e); process.exit(3); });
)";
  }
  Deps deps;
  deps.cached = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  Renderer renderer(std::move(deps));
  const std::pair<std::string_view, const char*> cases[] = {
      {remote_config::kSteamDownloadOverviewScriptKey, "supported"},
      {remote_config::kEpicProgressScriptKey, "supported"},
      {remote_config::kEpicInstallFlowScriptKey, "status"},
      {remote_config::kSteamInstallFlowScriptKey, "status"},
  };
  for (const auto& [key, member] : cases) {
    SCOPED_TRACE(key);
    RenderedScript r = renderer.Render(key, FlowValues());
    ASSERT_FALSE(r.script.empty());
    std::string path = dir / (std::string(key) + ".js");
    std::ofstream(path) << r.script;
    auto child =
        subprocess::Child::Start({node, dir / "run.js", path}, {}, dir.path(), std::string(key));
    ASSERT_TRUE(child.Started());
    std::optional<int> status = child.Wait(std::chrono::milliseconds(30000));
    ASSERT_EQ(status, 0) << child.Err();
    nlohmann::json answer = nlohmann::json::parse(child.Out(), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << child.Out();
    if (std::string_view(member) == "supported") {
      EXPECT_EQ(answer["supported"], false);
      EXPECT_EQ(answer["games"], nlohmann::json::array());
    } else {
      EXPECT_EQ(answer["status"], "failed");
      EXPECT_TRUE(answer["tracking_params"].contains("flow"));
    }
  }
}

// Each built-in script, rendered, drives fake pages (testdata/*_cases.js) on a
// virtual clock in a node child process; the harness checks each case's
// answer, its steps and the page calls it made.
TEST(PageScriptsBuiltIn, ScriptsDriveFakePages) {
  const char* node = "/usr/bin/node";
  if (::access(node, X_OK) != 0) GTEST_SKIP() << "no node";
  const std::string data = LUMORA_PAGE_SCRIPTS_TESTDATA;
  subprocess::TempDir dir;
  Deps deps;
  deps.cached = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  Renderer renderer(std::move(deps));
  struct Flow {
    std::string_view key;
    const char* cases;
    std::int64_t budget_ms;  // 0: no values
    std::int64_t tiny_budget_ms;
  };
  const Flow flows[] = {
      {remote_config::kSteamDownloadOverviewScriptKey, "steam_download_overview_cases.js", 0, 0},
      {remote_config::kEpicProgressScriptKey, "epic_progress_cases.js", 0, 0},
      {remote_config::kEpicInstallFlowScriptKey, "epic_install_flow_cases.js", 20000, 400},
      {remote_config::kSteamInstallFlowScriptKey, "steam_install_flow_cases.js", 20000, 600},
  };
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.key);
    auto render = [&](std::int64_t budget, const std::string& name) {
      Values values;
      if (budget > 0) {
        values = {{"InputJSON", std::string("globalThis.__input")}, {"TimeoutMS", budget}};
      }
      RenderedScript r = renderer.Render(flow.key, values);
      EXPECT_EQ(r.tracking.source, kSourceBuiltIn);
      EXPECT_FALSE(r.tracking.error);
      std::string path = dir / name;
      std::ofstream(path) << r.script;
      return path;
    };
    std::vector<std::string> args = {node, data + "/harness.js",
                                     render(flow.budget_ms, std::string(flow.key) + ".js"),
                                     data + "/" + flow.cases};
    if (flow.tiny_budget_ms > 0) {
      args.push_back(render(flow.tiny_budget_ms, std::string(flow.key) + ".tiny.js"));
    }
    auto child = subprocess::Child::Start(args, {}, dir.path(), std::string(flow.key));
    ASSERT_TRUE(child.Started());
    std::optional<int> status = child.Wait(std::chrono::milliseconds(60000));
    ASSERT_EQ(status, 0) << child.Err();
    nlohmann::json outcomes = nlohmann::json::parse(child.Out(), nullptr, false);
    ASSERT_TRUE(outcomes.is_array()) << child.Out();
    EXPECT_FALSE(outcomes.empty());
    for (const nlohmann::json& c : outcomes) {
      EXPECT_TRUE(c.value("ok", false))
          << c.value("name", "?") << ": " << c["diffs"].dump() << "\nsteps: " << c["steps"].dump();
    }
  }
}

}  // namespace
}  // namespace lumora::remote_config::page_scripts
