// The debug console of a running `lumora` program in a real browser: Debian's
// chromium, headless, driven over its DevTools protocol. With this run's
// token the page fills its log table, renders its Chinese labels with a CJK
// font, and its WebSocket view lists the commands it can send; without the
// token the console's data is refused.
//
// The program runs in a fresh home with LUMORA_MAIN_DEBUG=1, as scripts/run.sh
// starts it; the page finds its libraries and fonts wherever the build keeps
// them. Skipped where chromium is not installed. With
// LUMORA_CONSOLE_SCREENSHOT=<file.png> the test also saves a picture of the
// log page there.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/process_test_util.h"
#include "platform/devtoolsnet/devtoolsnet.h"
#include "platform/devtoolsnet/testing/page_session.h"
#include "testing/prerequisites.h"

namespace lumora::app {
namespace {

namespace dn = platform::devtoolsnet;
using subprocess::Child;
using testutil::Home;
using testutil::json;
using namespace std::chrono_literals;

// Generous: a sanitizer build and a browser on a loaded two-core machine.
constexpr auto kStep = 180s;

std::string FindChromium() {
  const char* p = LUMORA_CHROMIUM_PATH;
  return *p != 0 && ::access(p, X_OK) == 0 ? p : "";
}

// One DevTools session on a page of the browser, and the wait for a
// navigation to land.
class Page : public dn::testing::PageSession {
 public:
  explicit Page(std::unique_ptr<dn::WebSocket> ws) : PageSession(std::move(ws), kStep) {}

  // Navigates and waits until the new document has loaded.
  void Open(const std::string& url) {
    ASSERT_TRUE(Call("Page.navigate", {{"url", url}}));
    json ready =
        Eval(Until("document.readyState === 'complete' && location.href !== 'about:blank'"));
    ASSERT_EQ(ready, true) << url;
  }
};

// Debian's chromium, headless, with a fresh profile and a DevTools port.
struct Browser {
  std::unique_ptr<Child> child;
  std::string page_ws;

  static Browser Start(const std::string& chromium, const std::string& dir) {
    Browser b;
    auto port = dn::PickFreePort();
    if (!port) return b;
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-dev-shm-usage",
                                     "--window-size=1400,900",
                                     "--user-data-dir=" + dir + "/profile",
                                     "--remote-debugging-address=127.0.0.1",
                                     "--remote-debugging-port=" + std::to_string(*port)};
    // Chromium's sandbox cannot run as root; anyone else keeps it.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("about:blank");
    b.child = std::make_unique<Child>(Child::Start(argv, {}, dir, "chromium"));
    if (!b.child->Started() || !b.child->WaitForOutput("DevTools listening on", kStep)) return b;
    subprocess::WaitUntil(
        [&] {
          auto res = dn::Get(Context::Background(), *port, "/json/list", 5s, 1 << 20);
          if (!res) return false;
          const json list = json::parse(res->body, nullptr, false);
          if (!list.is_array()) return false;
          for (const json& t : list) {
            if (t.value("type", "") == "page" && t.contains("webSocketDebuggerUrl")) {
              b.page_ws = t["webSocketDebuggerUrl"];
              return true;
            }
          }
          return false;
        },
        kStep);
    return b;
  }
};

std::string DecodeBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "";
  out.resize(static_cast<std::size_t>(n));
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(out.size() - pad);
  return out;
}

// The record of the console that `pid` registered in this home.
json WaitConsoleRecord(const Home& h, Child& c) {
  const std::string dir = h.home + "/Library/Application Support/Lumora/debug-consoles/v1/" +
                          std::to_string(::geteuid());
  json record;
  subprocess::WaitUntil(
      [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
          if (e.path().extension() != ".json") continue;
          json j = json::parse(subprocess::ReadFile(e.path().string()), nullptr, false);
          if (j.is_object() && j.value("pid", 0) == c.pid() && j.contains("token")) {
            record = std::move(j);
            return true;
          }
        }
        return !c.Running();
      },
      kStep);
  return record;
}

TEST(ConsoleBrowser, TheConsoleOfARunningBackEndWorksInChromiumWithItsTokenOnly) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";

  Home h;
  Child program = Child::Start({LUMORA_PROGRAM}, h.Env({"LUMORA_MAIN_DEBUG=1"}), h.home, "lumora");
  const json record = WaitConsoleRecord(h, program);
  ASSERT_TRUE(record.is_object() && record.contains("token")) << program.Err();
  const std::string origin = record["console_url"];
  const std::string token = record["token"];
  const std::string runtime = record["runtime_id"];

  subprocess::TempDir browser_dir;
  Browser browser = Browser::Start(chromium, browser_dir.path());
  ASSERT_FALSE(browser.page_ws.empty())
      << "chromium did not come up: " << (browser.child ? browser.child->Err() : "");
  auto ws = dn::Dial(Context::Background(), browser.page_ws, kStep, 64u << 20);
  ASSERT_TRUE(ws) << ws.error().message();
  Page page(std::move(*ws));
  ASSERT_TRUE(page.Call("Page.enable"));

  // With the token: the log page fills its table from the back end's records.
  page.Open(origin + "/?runtime=" + runtime + "&token=" + token + "#logs");
  json rows =
      page.Eval(Page::Until("document.querySelector('#console-page') &&"
                            " document.querySelector('#console-page').dataset.page === 'logs' &&"
                            " document.querySelectorAll('#console-page tbody tr').length > 0 &&"
                            " Array.from(document.querySelectorAll('#console-page tbody tr'),"
                            "            (tr) => Array.from(tr.cells, (td) => td.textContent))"));
  ASSERT_TRUE(rows.is_array()) << rows.dump();
  EXPECT_GT(rows.size(), 0u);
  bool has_level = false;
  for (const json& r : rows) {
    ASSERT_EQ(r.size(), 5u) << r.dump();  // time, level, name, message, caller
    const std::string level = r[1];
    if (level == "DEBUG" || level == "INFO" || level == "WARN" || level == "ERROR")
      has_level = true;
  }
  EXPECT_TRUE(has_level) << rows.dump();
  EXPECT_EQ(page.Eval("JSON.stringify(document.getElementById('console-page-title').textContent)"),
            "日志");

  // The Chinese labels are drawn with a CJK font, not as empty boxes.
  ASSERT_TRUE(page.Call("DOM.enable"));
  ASSERT_TRUE(page.Call("CSS.enable"));
  Result<json> doc = page.Call("DOM.getDocument", {{"depth", 0}});
  ASSERT_TRUE(doc) << doc.error().message();
  for (const char* selector : {"#console-page-title", "#nav-logs .MuiListItemText-primary"}) {
    Result<json> node = page.Call("DOM.querySelector",
                                  {{"nodeId", (*doc)["root"]["nodeId"]}, {"selector", selector}});
    ASSERT_TRUE(node) << node.error().message();
    ASSERT_NE((*node)["nodeId"], 0) << selector;
    Result<json> fonts = page.Call("CSS.getPlatformFontsForNode", {{"nodeId", (*node)["nodeId"]}});
    ASSERT_TRUE(fonts) << fonts.error().message();
    bool cjk = false;
    for (const json& f : (*fonts)["fonts"]) {
      const std::string family = f.value("familyName", "");
      for (const char* known : {"WenQuanYi", "CJK", "PingFang", "Droid Sans Fallback"}) {
        if (family.find(known) != std::string::npos) cjk = true;
      }
    }
    EXPECT_TRUE(cjk) << selector << ": " << fonts->dump();
  }

  // The page's own fonts (the icons among them) have loaded once the page
  // has settled; an icon would otherwise show as its name.
  json icons = page.Eval(Page::Until(
      "Array.from(document.fonts).some((f) => f.family.replace(/\"/g, '') === 'Material Icons' &&"
      " f.status === 'loaded') && document.fonts.status === 'loaded'"));
  EXPECT_EQ(icons, true);
  // An icon is one glyph of its font (its name is a ligature), also inside a
  // button that writes its text in capitals.
  json icon_width = page.Eval(
      "JSON.stringify(document.querySelector('header "
      ".material-icons').getBoundingClientRect().width)");
  ASSERT_TRUE(icon_width.is_number()) << icon_width.dump();
  EXPECT_LE(icon_width.get<double>(), 24.0);
  if (const char* shot = std::getenv("LUMORA_CONSOLE_SCREENSHOT"); shot && *shot) {
    Result<json> png = page.Call("Page.captureScreenshot", {{"format", "png"}});
    ASSERT_TRUE(png) << png.error().message();
    std::ofstream(shot, std::ios::binary) << DecodeBase64((*png)["data"].get<std::string>());
  }

  // The WebSocket view lists the commands it can send (its menu opens on a
  // press of the select).
  json commands = page.Eval(
      "(async () => { document.getElementById('nav-ws').click(); return " +
      Page::Until("document.querySelector('#console-page').dataset.page === 'ws' &&"
                  " window.__consoleRequests.list().some((r) => r.path === '/api/ws/commands' &&"
                  "                                            r.status === 200)") +
      ".then(() => {"
      "  const select = document.querySelector('#console-page [role=\"combobox\"],"
      "                                         #console-page [aria-haspopup=\"listbox\"]');"
      "  select.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0}));"
      "  return " +
      Page::Until("document.querySelectorAll('li[role=\"option\"]').length > 1 &&"
                  " Array.from(document.querySelectorAll('li[role=\"option\"]'),"
                  "            (li) => li.textContent)") +
      "; }); })()");
  ASSERT_TRUE(commands.is_array()) << commands.dump();
  std::vector<std::string> names;
  for (const json& c : commands) names.push_back(c.get<std::string>());
  EXPECT_NE(std::find(names.begin(), names.end(), "restore_window"), names.end())
      << commands.dump();
  EXPECT_NE(std::find(names.begin(), names.end(), "shutdown"), names.end()) << commands.dump();

  json problems = page.Eval("JSON.stringify({errors: window.__consoleErrors})");
  EXPECT_EQ(problems["errors"], json::array());

  // Without the token the console's data is refused in the browser too.
  page.Open(origin + "/api/logs?source=main");
  json refused = page.Eval("document.body.innerText");
  ASSERT_TRUE(refused.is_object()) << refused.dump();
  EXPECT_EQ(refused, json::parse(R"({"code":1,"error_message":"Console access token required"})"));
  // The page address without a token is not the console itself: it leads
  // through the recovery entry, which hands this user's browser the live
  // console's address with its token, or asks for one.
  page.Open(origin + "/");
  json landed = page.Eval(
      "JSON.stringify({href: location.href,"
      " token: new URL(location.href).searchParams.get('token') || ''})");
  const std::string href = landed.value("href", "");
  EXPECT_NE(href, origin + "/") << href;
  const std::string given = landed.value("token", "");
  EXPECT_TRUE(given.empty() || given == token) << href;

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(kStep), 0) << program.Err();
}

}  // namespace
}  // namespace lumora::app
