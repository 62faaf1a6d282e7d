// Bringing a running application to the front on a display of the test's
// own (Xvfb with openbox): real processes, one with a real window.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/execx/app_bundle.h"
#include "platform/windowsystem/window_system.h"
#include "testing/scoped_env/scoped_env.h"
#include "testing/subprocess/subprocess.h"
#include "testing/x_display/x_display.h"

extern "C" int lumora_epic_activate_application(int pid);

namespace lumora::platform::execx {
namespace {

namespace ws = platform::windowsystem;
using namespace std::chrono_literals;

// The window client's answer "ok <tag> <xid> ..."; 0 until it is there.
std::uint32_t OpenedWindow(const std::string& text, const std::string& tag) {
  const std::string key = "ok " + tag + " ";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint32_t>(std::strtoul(text.c_str() + at + key.size(), nullptr, 10));
}

// Our X11 client with the commands `script` (one a line) on its input, which
// stays open while it runs.
subprocess::Child WindowClient(const std::string& dir, const std::string& script,
                               const std::string& tag) {
  return subprocess::Child::Start({"/bin/bash", "-c",
                                   std::string("exec ") + LUMORA_X11_CLIENT + " < <(printf '" +
                                       script + "'; exec tail -f /dev/null --pid=$$)"},
                                  {}, dir, tag);
}

TEST(ActivateApplicationTest, AWindowOfTheProcessBecomesActiveAWindowlessOneAnswersNo) {
  subprocess::TempDir dir;
  std::filesystem::create_directories(dir / "wm-home");
  auto display = x_display::OwnDisplay::Start(dir.path(), 200, dir / "wm-home");
  ASSERT_NE(display, nullptr);
  scoped_env::ScopedEnv env("DISPLAY", display->name());
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] {
        auto c = ws::Connect();
        return c && c->Clients().has_value();  // the manager publishes its list
      },
      60s));

  subprocess::Child app = WindowClient(dir.path(),
                                       "a open title=app-back w=80 h=80 x=10 y=10\\n"
                                       "b open title=app-front w=80 h=80 x=100 y=10\\n",
                                       "app");
  ASSERT_TRUE(app.WaitForOutput("ok b ", 60s)) << app.Err();
  subprocess::Child other =
      WindowClient(dir.path(), "o open title=other w=80 h=80 x=200 y=10\\n", "other");
  ASSERT_TRUE(other.WaitForOutput("ok o ", 60s)) << other.Err();
  auto c = ws::Connect();
  ASSERT_NE(c, nullptr);
  const std::uint32_t other_window = OpenedWindow(other.Out(), "o");
  ASSERT_EQ(ws::ActivateProcess(*c, other.pid(), false, ws::ChangeDeadline()),
            ws::ProcessActivation::kActivated);
  ASSERT_EQ(c->ActiveWindow(), std::optional<std::uint32_t>(other_window));

  // The application's topmost window is activated.
  std::uint32_t front = 0;
  for (const ws::ClientWindow& w : c->Clients().value_or(std::vector<ws::ClientWindow>{})) {
    if (w.pid == app.pid()) {
      front = w.id;
      break;
    }
  }
  ASSERT_NE(front, 0u);
  EXPECT_EQ(lumora_epic_activate_application(app.pid()), 1);
  EXPECT_EQ(c->ActiveWindow(), std::optional<std::uint32_t>(front));
  EXPECT_TRUE(ActivateApplication(app.pid()));

  // A live process without a window, a pid of 0 and a process that is gone.
  subprocess::Child windowless =
      subprocess::Child::Start({"/bin/sleep", "300"}, {}, dir.path(), "sleep");
  ASSERT_TRUE(windowless.Started());
  EXPECT_EQ(lumora_epic_activate_application(windowless.pid()), 0);
  EXPECT_EQ(lumora_epic_activate_application(0), 0);
  EXPECT_EQ(c->ActiveWindow(), std::optional<std::uint32_t>(front));
  windowless.Signal(SIGKILL);
  (void)windowless.Wait(60s);
  EXPECT_FALSE(ActivateApplication(windowless.pid()));
}

TEST(ActivateApplicationTest, WithoutADisplayAWindowCannotBeActivated) {
  scoped_env::ScopedEnv env("DISPLAY", ":1999");
  EXPECT_FALSE(ActivateApplication(::getpid()));
}

}  // namespace
}  // namespace lumora::platform::execx
