// The console page in a headless Chromium: served by a live console with
// its libraries and fonts, opened at the page address with "#track".
// Skipped where Chromium is not installed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/console/console.h"
#include "console/console/internal/platform_games.h"
#include "console/console/internal/routes.h"
#include "console/console/testing/serving.h"
#include "console/debugconsole/debugconsole.h"
#include "console/debugconsole/web.h"
#include "core/netx/listener.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "platform/devtoolsnet/devtoolsnet.h"
#include "platform/devtoolsnet/testing/page_session.h"
#include "settings/settings/settings.h"
#include "stores/epic/testing/chromium.h"
#include "testing/subprocess/subprocess.h"
#include "track/track/test_sources.h"

namespace lumora::console {
namespace {

namespace dc = debugconsole;
namespace hs = ui_api::http_server;
namespace dn = platform::devtoolsnet;
using nlohmann::json;
using namespace std::chrono_literals;

// The longest the test waits for one step of a slow, loaded machine.
constexpr auto kStep = 180s;

using testing::Serving;

// One DevTools session on the browser's first page.
using Page = dn::testing::PageSession;

// A page-side wait: resolves with JSON.stringify(value) once `probe`
// (an expression) gives a truthy value.
std::string WaitFor(const std::string& probe) { return Page::Until(probe); }

// Gives each test its own console and its own browser, joined by one DevTools session. SetUp
// builds from the bottom up: a listener, the instance that records its address, the fakes the
// routes read, the server, the browser, then the session. TearDown takes them apart from the top,
// so a new member belongs in both at the matching place.
class ConsolePageTest : public ::testing::Test {
 protected:
  // Searched for once per suite. An empty path makes SetUp skip each test.
  static void SetUpTestSuite() { chromium_ = stores::epic::testing::FindChromium(); }
  void SetUp() override {
    if (chromium_.empty()) GTEST_SKIP() << "chromium is not installed";
    // Saved before HOME moves to a temporary directory. It stays empty after a skip, and TearDown
    // then leaves HOME alone.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
    dc::testing::ResetSwitches(true);
    // Port 0 lets the system pick a free port. The socket must be bound before the instance is
    // made, because the instance records the address the page is later opened at.
    auto l = core::netx::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    auto inst = dc::New((*l)->Addr(), dc::Metadata{"regular", "", "", "1.2.3", "abc", "cn",
                                                   "https://api.example", false, 42});
    ASSERT_TRUE(inst.has_value()) << inst.error().message();
    instance_ = *inst;
    // The page's routes read the settings and the telemetry's common
    // fields, which this process has not started.
    internal::SetAccessTokenSettingForTest(
        {[] { return std::string("set"); }, [](const std::string&) -> Error { return nullptr; }});
    track::internal::SetFieldSources(track::internal::FakeSources());
    track::internal::SetIPv4ForTesting("");
    // Answers true for every key but LANG.
    internal::SetReadonlyKeysForTest([](settings::Key k) { return k != settings::Key::LANG; });
    // The platform games page gets a successful, empty list, so the test does not depend on games
    // known to the machine.
    internal::PlatformSources platforms;
    platforms.list_games = [](const Context&) {
      return Result<std::vector<records::game_repo::GamePtr>>(
          std::vector<records::game_repo::GamePtr>());
    };
    internal::SetPlatformSourcesForTest(platforms);
    // Serving starts after the fakes are in place, so the first request already finds them.
    serving_ = std::make_unique<Serving>(New(instance_), std::move(*l));
    // Starts on a blank page, which lets a test add its spy scripts before the first navigation to
    // the console.
    browser_ = std::make_unique<stores::epic::testing::Chromium>(
        stores::epic::testing::StartChromium(chromium_, browser_dir_.path(), "about:blank"));
    ASSERT_FALSE(browser_->page_ws.empty()) << "chromium did not come up";
    auto ws = dn::Dial(Context::Background(), browser_->page_ws, kStep, 64u << 20);
    ASSERT_TRUE(ws) << ws.error().message();
    page_ = std::make_unique<Page>(std::move(*ws), kStep);
  }
  // Also runs when SetUp skipped or failed half way, so each step must cope with members that were
  // never set; hence the test on instance_. The session goes before its browser, the browser
  // before the server it talks to, and the fakes are removed last, when the server object that
  // uses them is gone.
  void TearDown() override {
    page_.reset();
    browser_.reset();
    serving_.reset();
    if (instance_) instance_->Close();
    internal::SetAccessTokenSettingForTest({});
    internal::SetReadonlyKeysForTest({});
    internal::SetPlatformSourcesForTest({});
    track::internal::SetFieldSources({});
    dc::testing::ResetSwitches(false);
    if (!old_home_.empty()) ::setenv("HOME", old_home_.c_str(), 1);
  }

  static std::string chromium_;
  std::string old_home_;
  subprocess::TempDir home_;
  // A member, so it outlives TearDown and is destroyed after the browser that was started with it.
  subprocess::TempDir browser_dir_;
  std::shared_ptr<dc::Instance> instance_;
  std::unique_ptr<Serving> serving_;
  std::unique_ptr<stores::epic::testing::Chromium> browser_;
  std::unique_ptr<Page> page_;
};
std::string ConsolePageTest::chromium_;

TEST_F(ConsolePageTest, TrackFragmentRequestDialogAndOwnOriginOnly) {
  // The fragment goes after the query that holds the token. A browser keeps the fragment to
  // itself, so only the page's own script can act on it.
  const std::string url = dc::PageURL(instance_->record()) + "#track";
  ASSERT_NE(url.find("token="), std::string::npos);
  ASSERT_TRUE(page_->Call("Page.navigate", {{"url", url}}));
  // The fragment chooses the telemetry page, which the page stores.
  json shown = page_->Eval(
      WaitFor("document.getElementById('track-page') && "
              "document.querySelector('#console-page').dataset.page"
              " === 'track' && {title: document.getElementById('console-page-title').textContent,"
              " stored: localStorage.getItem('console.activeTabId')}"));
  EXPECT_EQ(shown["title"], "埋点");
  EXPECT_EQ(shown["stored"], "track-tab");
  // Its events list was read with the token.
  json events = page_->Eval(WaitFor(
      "window.__consoleRequests.list().find((r) => r.path === '/api/track/events' && r.status)"));
  // The probe also asks for r.status, so a request still without an answer does not end the wait.
  EXPECT_EQ(events["status"], 200);

  // The request dialog refuses "//x" and "/a#b" before sending anything.
  for (const std::string path : {"//x", "/a#b"}) {
    // The value goes in through the prototype's own setter because React watches the element's
    // value property; a plain assignment followed by the event would look like no change. The zero
    // timeout lets React take in the text before the click on send. The wait accepts an error or a
    // result, so a path wrongly let through fails the checks below at once instead of running into
    // the time limit. Dumping the path as JSON makes it a quoted script literal.
    json refused = page_->Eval(
        "(async () => {"
        "  document.getElementById('open-request-dialog').click();"
        "  const input = await " +
        WaitFor("document.getElementById('request-path')") +
        " &&"
        "      document.getElementById('request-path');"
        "  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
        "  set.call(input, " +
        json(path).dump() +
        ");"
        "  input.dispatchEvent(new Event('input', {bubbles: true}));"
        "  await new Promise((r) => setTimeout(r, 0));"
        "  document.getElementById('request-send').click();"
        "  await " +
        WaitFor("document.getElementById('request-error') || "
                "document.getElementById('request-result')") +
        ";"
        "  const sent = window.__consoleRequests.list().filter((r) => "
        "r.path.startsWith('/lumpc_http'));"
        "  const shown = document.getElementById('request-error');"
        "  return JSON.stringify({error: shown ? shown.textContent : '',"
        "                         sent: sent.length, value: input.value});"
        "})()");
    // Shows that the typed text reached the input and was not rewritten, so the refusal is about
    // this very path.
    EXPECT_EQ(refused["value"], path);
    EXPECT_FALSE(refused["error"].get<std::string>().empty()) << path;
    // Counts only requests under "/lumpc_http", so the page's own polling does not disturb the
    // zero.
    EXPECT_EQ(refused["sent"], 0) << path;
    // The checker answers an empty text for a path it accepts and a non-empty one for a refusal.
    EXPECT_EQ(page_->Eval("JSON.stringify(window.lumoraConsole.checkRequestPath(" +
                          json(path).dump() + ") !== '')"),
              true);
  }
  // The counterpart to the loop above: a checker that refused everything would fail here.
  EXPECT_EQ(page_->Eval("JSON.stringify(window.lumoraConsole.checkRequestPath('/gamemgr/list'))"),
            "");

  // Everything the page loaded came from the console's own origin.
  json loads = page_->Eval(
      "JSON.stringify({origin: location.origin, fonts: document.fonts.check('12px Roboto'),"
      " names: performance.getEntriesByType('resource').map((e) => e.name)})");
  const std::string origin = "http://" + serving_->addr();
  EXPECT_EQ(loads["origin"], origin);
  // With no names the loop below would check nothing and still pass.
  ASSERT_FALSE(loads["names"].empty());
  bool material = false;
  for (const json& n : loads["names"]) {
    const std::string name = n.get<std::string>();
    // rfind from position 0 is a starts-with test. The added slash matters: without it an origin
    // ending in ":80" would also match one ending in ":8080".
    EXPECT_EQ(name.rfind(origin + "/", 0), 0u) << name;
    if (name.find("/console-assets/material-ui.production.min.js") != std::string::npos)
      material = true;
  }
  // Proves that the list of loads really covers the libraries, so the origin check was not passed
  // by minor files alone.
  EXPECT_TRUE(material);
}

TEST_F(ConsolePageTest, EveryPageOpensFromTheNavigation) {
  // No fragment here, and the browser runs from this test's own new directory, so no tab stored by
  // another test can choose the page.
  ASSERT_TRUE(page_->Call("Page.navigate", {{"url", dc::PageURL(instance_->record())}}));
  json first =
      page_->Eval(WaitFor("document.getElementById('console-page') && "
                          "document.getElementById('console-page').dataset.page"));
  EXPECT_EQ(first, "logs");  // no fragment and nothing stored: the first page
  // Each pair is a page id and the heading expected for it. The rest derives from the id: "ws"
  // means the button "nav-ws", the stored tab "ws-tab" and the fragment "#ws". A page that is
  // added or renamed needs its entry changed here.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"logs", "日志"},
      {"ws", "WebSocket"},
      {"games", "PC 游戏"},
      {"platform-games", "Steam / Epic"},
      {"local-games", "本地游戏"},
      {"emulator", "Android 游戏"},
      {"miniapp", "小游戏"},
      {"kvstore", "本地存储"},
      {"settings", "设置与远程配置"},
      {"mock", "接口模拟"},
      {"track", "埋点"},
      {"remote-download", "远程下载"},
      {"requests", "请求记录"},
      {"composer", "下载诊断"}};
  for (const auto& [id, label] : pages) {
    // The click only starts the change, so the title, the stored tab and the fragment are read
    // once the page element carries the new id.
    json got = page_->Eval(
        "(async () => { document.getElementById('nav-" + id + "').click(); return " +
        WaitFor("document.getElementById('console-page').dataset.page === '" + id +
                "' && {title: document.getElementById('console-page-title').textContent,"
                " stored: localStorage.getItem('console.activeTabId'),"
                " hash: location.hash}") +
        "; })()");
    EXPECT_EQ(got["title"], label) << id;
    EXPECT_EQ(got["stored"], id + "-tab") << id;
    EXPECT_EQ(got["hash"], "#" + id) << id;
  }
  // The page collects its errors over its whole life, so one check after the loop covers all the
  // pages opened in it.
  json problems = page_->Eval("JSON.stringify({errors: window.__consoleErrors})");
  EXPECT_EQ(problems["errors"], json::array());
}

// Before the page's scripts: records the period of every timer the page
// starts and the body of every request it sends.
constexpr char kSpies[] = R"js(
window.__periods = [];
const startTimer = window.setInterval.bind(window);
window.setInterval = (f, ms, ...rest) => { window.__periods.push(ms); return startTimer(f, ms, ...rest); };
window.__sent = [];
const send = window.fetch.bind(window);
window.fetch = (input, init) => {
  const url = typeof input === "string" ? input : input.url;
  window.__sent.push({ path: new URL(url, location.href).pathname, body: init && init.body });
  return send(input, init);
};
)js";

// Opens page `id` from the navigation and answers the periods of the timers
// it started.
json OpenPage(Page& page, const std::string& id) {
  // Empties the record before the click so that timers of the page shown before do not count,
  // waits for the first new one, then gives later ones another 200 ms. Repeats are folded by the
  // Set. The sort compares numbers as text, so periods of 500 and 1000 would come out as
  // [1000,500]; an expected list with several values must follow that order.
  return page.Eval("(async () => { window.__periods = []; document.getElementById('nav-" + id +
                   "').click(); await " +
                   WaitFor("document.getElementById('console-page').dataset.page === '" + id +
                           "' && window.__periods.length > 0") +
                   "; await new Promise((r) => setTimeout(r, 200));"
                   " return JSON.stringify([...new Set(window.__periods)].sort()); })()");
}

// Drives the pages through the spies in kSpies: the timer record shows how often a list is read,
// and the request record shows what a button posts, so neither check has to wait for real polling
// or a real game.
TEST_F(ConsolePageTest, ListsPollEverySecondAndActionsPostTheirFields) {
  ASSERT_TRUE(page_->Call("Page.enable"));
  // Must come before the navigation. The script then runs ahead of the page's own, which would
  // otherwise start its timers and requests with the unwrapped functions.
  ASSERT_TRUE(page_->Call("Page.addScriptToEvaluateOnNewDocument", {{"source", kSpies}}));
  ASSERT_TRUE(page_->Call("Page.navigate", {{"url", dc::PageURL(instance_->record())}}));
  ASSERT_EQ(page_->Eval(WaitFor("document.getElementById('console-page') && "
                                "document.getElementById('console-page').dataset.page")),
            "logs");
  // An array has the type "object". If the spies had not been installed this would be "undefined",
  // and the waits in OpenPage would only end by timeout.
  ASSERT_EQ(page_->Eval("JSON.stringify(typeof window.__periods)"), "object");
  // Every list is read every 1000 ms; the push history and the log every
  // 500 ms, the remote-download status every 3 s.
  const std::vector<std::pair<std::string, json>> periods = {
      {"games", json{1000}},           {"miniapp", json{1000}}, {"kvstore", json{1000}},
      {"settings", json{1000}},        {"track", json{1000}},   {"ws", json{500}},
      {"remote-download", json{3000}}, {"logs", json{500}},     {"mock", json{1000}},
  };
  // The list begins with a page other than "logs", which is already open, and repeats no id, so
  // each step is a real change of page that starts new timers.
  for (const auto& [id, want] : periods) EXPECT_EQ(OpenPage(*page_, id), want) << id;

  // A mini game's play posts its app id, its mini-game id and its game type.
  OpenPage(*page_, "miniapp");
  // Fills the form field by field, with a pause after each so that React has taken in one value
  // before the next. The button is found by its exact label. The wait takes the first recorded
  // play request, which is the right one because nothing before this point plays a game.
  json sent = page_->Eval(
      "(async () => {"
      "  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
      "  for (const [id, v] of [['field-app_id', '7'], ['field-miniapp_id', 'm-1']]) {"
      "    const input = document.getElementById(id);"
      "    set.call(input, v);"
      "    input.dispatchEvent(new Event('input', {bubbles: true}));"
      "    await new Promise((r) => setTimeout(r, 0));"
      "  }"
      "  [...document.querySelectorAll('button')].find((b) => b.textContent === '启动').click();"
      "  return await " +
      WaitFor("window.__sent.find((r) => r.path === '/lumpc_http/gamemgr/play')") +
      ";"
      "})()");
  // Stops here if the wait gave no request, since the next line reads its body as text.
  ASSERT_TRUE(sent.is_object()) << sent;
  // The body is JSON text inside the record, so it is parsed again. Equality covers the whole
  // object: an extra field fails, member order does not matter, and the typed "7" must have become
  // the number 7.
  EXPECT_EQ(json::parse(sent["body"].get<std::string>()),
            json({{"app_id", 7}, {"game_type", "game_type_miniapp"}, {"miniapp_id", "m-1"}}));

  // A PC game's install carries its package, disk and shortcut choices.
  OpenPage(*page_, "games");
  // The same steps for the install form, with three fields. The shortcut choices are left
  // untouched.
  sent = page_->Eval(
      "(async () => {"
      "  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
      "  for (const [id, v] of [['field-app_id', '8'], ['field-package_id', '9'],"
      "                         ['field-install_disk', 'D']]) {"
      "    const input = document.getElementById(id);"
      "    set.call(input, v);"
      "    input.dispatchEvent(new Event('input', {bubbles: true}));"
      "    await new Promise((r) => setTimeout(r, 0));"
      "  }"
      "  [...document.querySelectorAll('button')].find((b) => b.textContent === '安装').click();"
      "  return await " +
      WaitFor("window.__sent.find((r) => r.path === '/lumpc_http/gamemgr/compose')") +
      ";"
      "})()");
  ASSERT_TRUE(sent.is_object()) << sent;
  // The two shortcut members were not set by the script, so they pin the form's defaults: a
  // desktop shortcut yes, a start menu shortcut no. The typed ids must arrive as numbers, the disk
  // as text.
  EXPECT_EQ(json::parse(sent["body"].get<std::string>()),
            json({{"action", "install"},
                  {"app_id", 8},
                  {"create_desktop_shortcut", true},
                  {"create_start_menu_shortcut", false},
                  {"game_type", "game_type_pc"},
                  {"install_disk", "D"},
                  {"package_id", 9}}));
  json problems = page_->Eval("JSON.stringify({errors: window.__consoleErrors})");
  EXPECT_EQ(problems["errors"], json::array());
}

// A list's free-text filter keeps the rows whose JSON holds the text; the
// engine dialog reads one emulator instance by its index.
TEST_F(ConsolePageTest, ListsFilterTheirRowsAndTheEngineDialogShowsOneInstance) {
  // The rows come from a real upload to the same console, so the test covers the way from the
  // upload route to the page's table.
  dc::FetchRequest upload;
  upload.method = "POST";
  upload.url = "http://" + serving_->addr() + "/api/track/upload-events?sink=apm";
  // This request does not come from the page, so it has to bring the run's token and the
  // instance's runtime id itself.
  upload.headers = {std::string(dc::kTokenHeader) + ": " + dc::RunToken(),
                    std::string(dc::kRuntimeHeader) + ": " + instance_->runtime_id(),
                    "Content-Type: application/json"};
  // The telemetry's rings outlive the test: this run's events have a name
  // of their own.
  static int run = 0;
  // The first run uses "page-probe-1-a" and "page-probe-1-b"; a repeat in the same process uses
  // "page-probe-2-", so rows left in the rings do not match.
  const std::string probe = "page-probe-" + std::to_string(++run) + "-";
  upload.body =
      json{{"events",
            {{{"fields", {{"action", probe + "a"}}}}, {{"fields", {{"action", probe + "b"}}}}}}}
          .dump();
  upload.timeout = kStep;
  upload.max_body = 1u << 20;
  auto uploaded = dc::Fetch(Context(), upload);
  // An upload that failed outright has no body to print, hence the test inside the message.
  ASSERT_TRUE(uploaded && uploaded->status == 200) << (uploaded ? uploaded->body : "");

  ASSERT_TRUE(page_->Call("Page.enable"));
  ASSERT_TRUE(page_->Call("Page.addScriptToEvaluateOnNewDocument", {{"source", kSpies}}));
  ASSERT_TRUE(page_->Call("Page.navigate", {{"url", dc::PageURL(instance_->record()) + "#track"}}));
  // A script expression, not a value: it is pasted into both waits and counts this run's rows anew
  // on each try.
  const std::string rows =
      "[...document.querySelectorAll('#track-page tbody tr')].filter((r) => "
      "r.textContent.includes('" +
      probe + "')).length";
  // Waits for both rows, then answers the count itself. With the bare count the wait would already
  // end at 1, while a third row fails the comparison.
  ASSERT_EQ(page_->Eval(WaitFor(rows + " >= 2 && " + rows)), 2);
  // Types the name of the second event in capitals, "PAGE-PROBE-1-B" on the first run, so the
  // match also has to ignore case. The wait ends when one of this run's rows is left and answers
  // the text of all the rows shown.
  json filtered = page_->Eval(
      "(async () => {"
      "  const input = document.querySelector('#track-page .list-filter');"
      "  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
      "  set.call(input, '" +
      probe +
      "B'.toUpperCase());"
      "  input.dispatchEvent(new Event('input', {bubbles: true}));"
      "  return await " +
      WaitFor(rows + " === 1 && [...document.querySelectorAll('#track-page tbody tr')]"
                     ".map((r) => r.textContent).join()") +
      ";"
      "})()");
  // The count alone could be met by the wrong row, so both names are checked: "b" stayed and "a"
  // went.
  EXPECT_NE(filtered.dump().find(probe + "b"), std::string::npos) << filtered;
  EXPECT_EQ(filtered.dump().find(probe + "a"), std::string::npos) << filtered;

  // Walks through the tools menu to the engine dialog. The lookup covers li elements as well as
  // buttons because the menu entry is a list item. Each click is followed by a wait for what it
  // opens, since a click on an element not yet drawn would throw. The result is the recorded
  // request of the dialog.
  json shown = page_->Eval(
      "(async () => {"
      "  const button = (text) => [...document.querySelectorAll('button, li')].find("
      "      (b) => b.textContent === text);"
      "  button('调试工具').click();"
      "  await " +
      WaitFor(
          "[...document.querySelectorAll('li')].find((b) => b.textContent === 'Android 引擎')") +
      ";"
      "  button('Android 引擎').click();"
      "  await " +
      WaitFor("document.getElementById('show-player')") +
      ";"
      "  document.getElementById('show-player').click();"
      "  return await " +
      WaitFor("window.__sent.find((r) => r.path === '/api/emulator-player')") +
      ";"
      "})()");
  // Only the sending of the request is checked, not its answer.
  EXPECT_TRUE(shown.is_object()) << shown;
  json problems = page_->Eval("JSON.stringify({errors: window.__consoleErrors})");
  EXPECT_EQ(problems["errors"], json::array());
}

TEST_F(ConsolePageTest, AssetsAreServedWithoutTheTokenAndThePageCarriesTwoHeaders) {
  // This test speaks HTTP directly and leaves the browser idle. One request object is used
  // throughout, with just the address changed, so no step sends a token header.
  dc::FetchRequest req;
  req.url = "http://" + serving_->addr() + "/console-assets/react.production.min.js";
  req.headers = {std::string(dc::kRuntimeHeader) + ": " + instance_->runtime_id()};
  req.timeout = kStep;
  // 16 MiB, the same limit the asset route puts on a file, so whatever it serves fits.
  req.max_body = 16u << 20;
  auto asset = dc::Fetch(Context(), req);
  ASSERT_TRUE(asset) << asset.error().message();
  EXPECT_EQ(asset->status, 200);
  // Shows that the body is the library itself and not some other page answered with 200.
  EXPECT_NE(asset->body.find("React"), std::string::npos);

  req.url = "http://" + serving_->addr() + "/console-assets/../../package.json";
  auto outside = dc::Fetch(Context(), req);
  ASSERT_TRUE(outside);
  // No exact status is asked for, because the ".." may be resolved or refused before the route
  // sees a name; what counts is that the file is not served.
  EXPECT_NE(outside->status, 200);
  req.url = "http://" + serving_->addr() + "/console-assets/package.json";
  outside = dc::Fetch(Context(), req);
  ASSERT_TRUE(outside);
  // A plain name under the right prefix still gives 404, since the name is looked up in a fixed
  // table and not on the disk.
  EXPECT_EQ(outside->status, 404);

  // The page itself does need the token, here as part of the address.
  req.url = "http://" + serving_->addr() + "/?token=" + dc::RunToken();
  auto first = dc::Fetch(Context(), req);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // The page sets Content-Type and Cache-Control, nothing else (the rest is
  // the HTTP server's framing).
  std::map<std::string, std::string> set;
  for (const auto& [k, v] : first->headers) {
    // Header names do not depend on case, so they are lowered before the comparison. The cast to
    // unsigned char in the lambda matters because tolower is undefined for negative values.
    std::string name = k;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "content-length" || name == "date" || name == "connection" ||
        name == "keep-alive" || name == "server") {
      continue;
    }
    set[name] = v;
  }
  // Compares the whole map, so a header added to the page later fails here until this list names
  // it too.
  EXPECT_EQ(set, (std::map<std::string, std::string>{{"content-type", "text/html; charset=utf-8"},
                                                     {"cache-control", "no-store"}}));
  // No element of the page carries a nonce.
  EXPECT_EQ(first->body.find("nonce"), std::string::npos);
  // The browser test shows what was loaded; this one shows that the page's text does not even
  // mention the usual hosts for shared libraries and fonts.
  for (const char* cdn : {"unpkg", "jsdelivr", "cdnjs", "googleapis", "gstatic"}) {
    EXPECT_EQ(first->body.find(cdn), std::string::npos) << cdn;
  }
}

}  // namespace
}  // namespace lumora::console
