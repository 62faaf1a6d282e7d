// A headless Chromium with a DevTools port for the client tests; skipped
// where none is installed. Test-only code.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/devtoolsnet/devtoolsnet.h"
#include "testing/prerequisites.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::stores::epic::testing {

// The browser the configure found (its cache variable hides it when set to a
// missing file); empty when there is none.
inline std::string FindChromium() {
  const char* p = LUMORA_CHROMIUM_PATH;
  return *p != 0 && ::access(p, X_OK) == 0 ? p : "";
}

struct Chromium {
  std::unique_ptr<subprocess::Child> child;
  int port = 0;
  std::string page_ws;  // the first page's WebSocket address
};

// Starts the browser on `page_url`; an empty result when it did not come up.
inline Chromium StartChromium(const std::string& chromium, const std::string& dir,
                              const std::string& page_url) {
  using namespace std::chrono_literals;
  Chromium out;
  auto port = platform::devtoolsnet::PickFreePort();
  if (!port) return out;
  out.child = std::make_unique<subprocess::Child>(subprocess::Child::Start(
      {chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
       "--no-first-run", "--disable-extensions", "--disable-background-networking",
       "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=" + std::to_string(*port),
       "--user-data-dir=" + dir + "/profile", "--user-agent=Mozilla/5.0 EpicGamesLauncher/17",
       page_url},
      {}, dir, "chromium"));
  if (!out.child->Started() || !out.child->WaitForOutput("DevTools listening on", 60s)) return out;
  std::string ws;
  subprocess::WaitUntil(
      [&] {
        auto res =
            platform::devtoolsnet::Get(Context::Background(), *port, "/json/list", 2s, 1 << 20);
        if (!res) return false;
        const std::size_t at = res->body.find("\"webSocketDebuggerUrl\": \"");
        if (at == std::string::npos || res->body.find("\"type\": \"page\"") == std::string::npos) {
          return false;
        }
        const std::size_t start = at + 25;
        ws = res->body.substr(start, res->body.find('"', start) - start);
        return true;
      },
      60s);
  out.port = *port;
  out.page_ws = ws;
  return out;
}

// The browser a test suite shares, on "about:blank": started in the suite's
// set-up (nothing without chromium) and ended in its tear-down.
inline void StartSuiteBrowser(subprocess::TempDir** dir, Chromium** browser) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) return;
  *dir = new subprocess::TempDir;
  *browser = new Chromium(StartChromium(chromium, (*dir)->path(), "about:blank"));
}
inline void EndSuiteBrowser(subprocess::TempDir** dir, Chromium** browser) {
  delete *browser;
  *browser = nullptr;
  delete *dir;
  *dir = nullptr;
}

}  // namespace lumora::stores::epic::testing
