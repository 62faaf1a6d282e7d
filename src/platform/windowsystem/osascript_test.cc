// lumora-osascript's answers that need no window: the scripts and arguments
// it refuses, and a display that cannot be reached. (Activating a window is
// shown with real windows by the game manager's foreground route test.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/subprocess/subprocess.h"

namespace {

using namespace std::chrono_literals;
namespace subprocess = lumora::subprocess;

// The id is spliced in as raw text, so a case can put a zero, letters, an overlong number or
// nothing where a process id belongs.
std::string Script(const std::string& pid) {
  return "tell application \"System Events\" to set frontmost of (first process whose unix id "
         "is " +
         pid + ") to true";
}

TEST(OsascriptStandIn, RefusesWhatItDoesNotRunAndFailsWithoutADisplay) {
  subprocess::TempDir dir;
  // This process surely exists and has a positive id, so the last case passes the script check and
  // stops only at the display.
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Among the refused ids, 99999999999 is above 2147483647, the largest 32-bit signed value. The
  // case with one trailing space shows that the whole text must match, not just its beginning.
  const std::vector<Case> cases = {
      {{}, "usage: lumora-osascript -e <script>\n"},
      {{"-x", Script(self)}, "usage: lumora-osascript -e <script>\n"},
      {{"-e", Script(self), "more"}, "usage: lumora-osascript -e <script>\n"},
      {{"-e", "display dialog \"hi\""}, "lumora-osascript: unsupported script\n"},
      {{"-e", Script("0")}, "lumora-osascript: unsupported script\n"},
      {{"-e", Script("12a")}, "lumora-osascript: unsupported script\n"},
      {{"-e", Script("99999999999")}, "lumora-osascript: unsupported script\n"},
      {{"-e", Script("")}, "lumora-osascript: unsupported script\n"},
      {{"-e", Script(self) + " "}, "lumora-osascript: unsupported script\n"},
      {{"-e", Script(self)},
       "lumora-osascript: no display to bring process " + self + " forward on\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{LUMORA_OSASCRIPT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    subprocess::Child p = subprocess::Child::Start(argv, {"DISPLAY=:1999"}, dir.path(), "run");
    // Every case exits with 1, so only the error text tells a refusal from a missing display; it
    // is printed here to name the failing case.
    EXPECT_EQ(p.Wait(60s), std::optional<int>(1)) << c.err;
    EXPECT_EQ(p.Err(), c.err);
    EXPECT_EQ(p.Out(), "");
  }
}

}  // namespace
