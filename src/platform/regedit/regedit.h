// Per-user facts that the client keeps in the operating system: whether the
// client starts when the user logs in (the login item), and a UI-language slot
// that this platform does not support.
//
// The login item is an XDG autostart entry, <config dir>/autostart/<app>.desktop
// ($XDG_CONFIG_HOME, else ~/.config; <app> is the product's data folder name).
// Its states map onto the login-item states: no entry is "not registered" (0),
// an entry that is neither Hidden=true nor X-GNOME-Autostart-enabled=false is
// "enabled" (1), an entry switched off that way is "requires approval" (2, the
// user turned it off in the desktop's settings). Registering writes the entry
// (Exec= the running executable) atomically; unregistering removes it.
//
// Errors are values: reading the entry fails only when it exists but cannot be
// read; writes fail with "SMAppService.mainApp.register failed: <cause>" or
// "SMAppService.mainApp.unregister failed: <cause>" wrapped as the caller's
// algorithm says. Any thread; the status read and the change that follows are
// not atomic together.
#pragma once

#include <string>

#include "core/errors/error.h"

namespace lumora::platform::regedit {

inline const Error& ErrNotSupported = errors::Sentinel("not supported on this platform");

// Login-item status values.
inline constexpr int kNotRegistered = 0;
inline constexpr int kEnabled = 1;
inline constexpr int kRequiresApproval = 2;
inline constexpr int kNotFound = 3;

// One autostart entry.
class LoginItem {
 public:
  LoginItem(std::string entry_path, std::string exec_path);
  // The entry of the running client (see the header comment).
  static LoginItem Main();

  Result<int> Status() const;
  Error Register() const;
  Error Unregister() const;
  const std::string& EntryPath() const { return entry_path_; }

  // True when the status is enabled; a failed read logs a warning on the
  // "registry" logger and gives false.
  bool LaunchAtStartup() const;
  Error SetLaunchAtStartup(bool on) const;

 private:
  std::string entry_path_;
  std::string exec_path_;
};

// The running client's login item.
bool LaunchAtStartup();
Error SetLaunchAtStartup(bool on);

// The UI-language slot: always empty; setting it is ErrNotSupported.
std::string Language();
Error SetLanguage(const std::string& lang);

}  // namespace lumora::platform::regedit
