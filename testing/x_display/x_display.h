// A display of a test's own: an Xvfb server on the first display number that
// this server really holds, and openbox on it when asked.
//
//   auto display = x_display::OwnDisplay::Start(dir, 200);
//   ASSERT_NE(display, nullptr);
//   env.push_back("DISPLAY=" + display->name());
//
// Test programs run side by side and pick their numbers from ranges that
// overlap, so a number that was free when looked at can be taken a moment
// later: the server counts as ours only once its lock file names its process
// and its socket takes connections. A server that lost the number is ended
// and the next number is tried. Both processes end with the object.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "testing/subprocess/subprocess.h"

namespace lumora::x_display {

class OwnDisplay {
 public:
  // The search starts at first + (process id % 600); with a non-empty
  // `manager_home` openbox runs on the display with that HOME, and Start
  // answers once it is up. The screen is 800x600, 24 bits. Null when no
  // server could be started (Xvfb missing, or every try lost).
  static std::unique_ptr<OwnDisplay> Start(const std::string& dir, int first,
                                           const std::string& manager_home = "");

  // Ends openbox, then the server (with SIGTERM, so that it removes its
  // lock file and socket).
  ~OwnDisplay();
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  // ":N"
  const std::string& name() const { return name_; }
  bool Running() { return server_ && server_->Running(); }

 private:
  OwnDisplay() = default;
  std::string name_;
  std::optional<subprocess::Child> server_, manager_;
};

}  // namespace lumora::x_display
