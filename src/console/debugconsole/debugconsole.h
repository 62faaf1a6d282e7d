// Placeholder: the debug console subsystem replaces it.
//
// The registry of running debug consoles.
//
// A console `Instance` describes one running console; `Register` writes its
// record file ("<runtime id>.json", mode 0600) into the registry directory
// (`Directory`: "<HOME>/Library/Application Support/Lumora/debug-consoles/v1/
// <uid>", made with mode 0700) so that other tools can find it, and `Close`
// removes it. The recovery entry of the full subsystem is not served by this
// placeholder.
//
// Registration is enabled when LUMORA_MAIN_DEBUG was non-empty when first
// looked at, or once the internal-debug flag has been switched on (an atomic
// flag that is never switched off again). Instances are shared
// (shared_ptr); each serialises its own Register and Close. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace lumora::console::debugconsole {

// Switches the internal-debug flag on.
void EnableInternalDebug();
bool InternalDebugEnabled();
// Registration enabled: LUMORA_MAIN_DEBUG at start, or the internal-debug flag.
bool Enabled();

// The file's modification time in Unix milliseconds; 0 when it cannot be
// examined or lies before 1970.
std::int64_t DeploymentTime(const std::string& path);

// The registry directory.
Result<std::string> Directory();

struct Metadata {
  std::string package_kind;  // "regular"
  std::string isolation_id;
  std::string build_id;
  std::string version;
  std::string commit;
  std::string region;
  std::string environment;  // the platform API base address
  bool rnd = false;         // staging server
  std::int64_t deployed_at = 0;
};

class Instance {
 public:
  Instance(Metadata meta, std::string console_url, std::string runtime_id, std::string path);

  // Writes the record file when registration is enabled and the instance is
  // neither closed nor registered yet; returns the write error.
  Error Register();
  // Marks the instance closed and removes its record file.
  void Close();

  bool registered() const;
  bool closed() const;
  const std::string& record_path() const { return path_; }
  const std::string& console_url() const { return console_url_; }
  const Metadata& metadata() const { return meta_; }

 private:
  Metadata meta_;
  std::string console_url_;
  std::string runtime_id_;
  std::string path_;
  mutable std::mutex mu_;
  bool registered_ = false;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_
};

// A new instance for a console listening on `address` ("127.0.0.1:17108");
// "invalid Console listener address" when it is not an IP address with a port.
Result<std::shared_ptr<Instance>> New(std::string_view address, Metadata meta);

namespace testing {
// Replaces what LUMORA_MAIN_DEBUG said at start; clears the internal-debug
// flag. For tests only.
void ResetSwitches(bool startup_debug);
}  // namespace testing

}  // namespace lumora::console::debugconsole
