/*
 * Keeps the login item as a desktop entry file and reads its state afresh from that file on each
 * call. The free functions build an item through Main and hand over to its member.
 * SetLaunchAtStartup reads Status first and calls Register or Unregister only when the state has
 * to change.
 */
#include "platform/regedit/regedit.h"
#include "core/textx/textx.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/logging/logging.h"
#include "core/version/version.h"
#include "platform/execx/execx.h"

namespace lumora::platform::regedit {
namespace {

namespace fs = std::filesystem;

std::string ConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative value falls through to the home directory.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  Result<std::string> home = core::version::HomeDir();
  return (fs::path(home ? *home : std::string()) / ".config").string();
}

// The quoting of the Exec key: arguments with reserved characters are quoted.
std::string QuoteExec(const std::string& path) {
  // The quotes go on even when nothing needs escaping, which keeps a path with a space, such as
  // /opt/My App/lumora, one argument.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

LoginItem::LoginItem(std::string entry_path, std::string exec_path)
    : entry_path_(std::move(entry_path)), exec_path_(std::move(exec_path)) {}

LoginItem LoginItem::Main() {
  Result<std::string> exe = execx::Executable();
  // A failed executable lookup leaves exec_path_ empty; reading and removing the entry still work,
  // but Register refuses.
  return LoginItem(
      (fs::path(ConfigDir()) / "autostart" / (core::version::ProductDirName() + ".desktop"))
          .string(),
      exe ? *exe : std::string());
}

Result<int> LoginItem::Status() const {
  std::ifstream in(entry_path_);
  if (!in) {
    std::error_code ec;
    // Only a definite answer that the file is absent counts as not registered; if the check itself
    // fails, the state is unknown and becomes an error.
    if (!fs::exists(entry_path_, ec) && !ec) return kNotRegistered;
    return Fail(errors::Newf("SMAppService.mainApp.status failed: cannot read {}", entry_path_));
  }
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    line = core::textx::TrimmedBlanks(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Keys in other groups must not count, so each group header switches in_entry on or off.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = core::textx::TrimmedBlanks(line.substr(0, eq)),
                value = core::textx::TrimmedBlanks(line.substr(eq + 1));
    // The first switched-off key decides, whatever later lines say; the comparison is
    // case-sensitive.
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      return kRequiresApproval;
    }
  }
  // The loop ends the same way at end of file and on a read error; without this check a half-read
  // entry would count as enabled.
  if (in.bad()) return Fail(errors::New("SMAppService.mainApp.status failed"));
  return kEnabled;
}

Error LoginItem::Register() const {
  if (exec_path_.empty()) {
    return errors::New("SMAppService.mainApp.register failed: cannot find executable path");
  }
  std::error_code ec;
  fs::create_directories(fs::path(entry_path_).parent_path(), ec);
  // The temporary file sits beside the entry, so the rename stays within one directory and
  // replaces the old entry in one step.
  std::string tmp = entry_path_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << core::version::ProductDirName() << "\n"
        << "Exec=" << QuoteExec(exec_path_) << "\n"
        << "X-GNOME-Autostart-enabled=true\n";
    // Flushing brings buffered write errors out before the check; a directory that could not be
    // created also shows here, as a failed open.
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return errors::Newf("SMAppService.mainApp.register failed: cannot write {}", tmp);
    }
  }
  fs::rename(tmp, entry_path_, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return errors::Newf("SMAppService.mainApp.register failed: {}", ec.message());
  }
  return nullptr;
}

Error LoginItem::Unregister() const {
  std::error_code ec;
  fs::remove(entry_path_, ec);  // an absent entry is "not found", which succeeds
  if (ec) return errors::Newf("SMAppService.mainApp.unregister failed: {}", ec.message());
  return nullptr;
}

bool LoginItem::LaunchAtStartup() const {
  Result<int> status = Status();
  if (!status) {
    logging::Named("registry")
        .WithError(status.error())
        .Warnw("failed to get main app login item status");
    return false;
  }
  return *status == kEnabled;
}

Error LoginItem::SetLaunchAtStartup(bool on) const {
  Result<int> status = Status();
  if (!status) {
    if (!on && errors::Is(status.error(), ErrNotSupported)) return nullptr;
    return errors::Wrap(status.error(), "get main app login item status");
  }
  if (!on) {
    if (*status == kNotRegistered || *status == kNotFound) return nullptr;
    return errors::Wrap(Unregister(), "unregister main app login item");
  }
  // kRequiresApproval goes on to Register, which overwrites the switched-off entry.
  if (*status == kEnabled) return nullptr;
  return errors::Wrap(Register(), "register main app login item");
}

bool LaunchAtStartup() { return LoginItem::Main().LaunchAtStartup(); }
Error SetLaunchAtStartup(bool on) { return LoginItem::Main().SetLaunchAtStartup(on); }

std::string Language() { return {}; }
Error SetLanguage(const std::string&) { return ErrNotSupported; }

}  // namespace lumora::platform::regedit
