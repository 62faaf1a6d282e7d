// The machine's network counters: running byte totals over the active
// interfaces, for the download metrics' system receive and send rates.
//
// A `NetworkMonitor` gives one reading (`NetworkStats`) per call. The
// process-wide monitor, used by `CurrentStats`, is the Linux one over procfs
// and sysfs unless replaced with `SetMonitor`; with none set `CurrentStats`
// fails with "network monitor not initialized".
//
// Linux monitor (`ProcNetMonitor`): byte totals from "<root>/proc/net/dev";
// an interface counts when "<root>/sys/class/net/<name>/flags" has IFF_UP and
// not IFF_LOOPBACK and ".../type" is ARPHRD_ETHER (1) - the interfaces the
// platform calls Ethernet-type, wireless ones included. Each counted interface
// is classified: "WiFi" when it has a ".../wireless" or ".../phy80211" entry,
// else by its name (ClassifyInterfaceByName). The reading's type is "Other"
// when no counted interface gave a class, the one class when all agree, and
// "Mixed" otherwise; with no counted interface the totals are 0. Failing to
// read the interface table fails the reading ("read <path>: <cause>").
//
// Readings are stamped with the monitor's clock (steady time), so rates are
// computed over the true gap between two readings.
//
// Thread-safe: monitors hold no mutable state; SetMonitor and CurrentStats
// may race freely (the monitor in use is swapped under a lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock/clock.h"
#include "core/errors/error.h"

namespace lumora::composer::netstat {

struct NetworkStats {
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  std::string interface_type;  // "WiFi", "Ethernet", "Other" or "Mixed"
  core::clock::TimePoint timestamp;
};

class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  virtual Result<NetworkStats> CurrentStats() = 0;
};

// "en0" -> "WiFi"; other "en..." -> "Ethernet"; "wifi...", "wlan...",
// "awdl..." -> "WiFi"; "eth...", "usb..." -> "Ethernet"; anything else
// ("utun0", "ipsec0", "ppp0", "lo0", "") -> "Other". Exact, case-sensitive.
std::string ClassifyInterfaceByName(std::string_view name);

class ProcNetMonitor final : public NetworkMonitor {
 public:
  // `root` is prefixed to "/proc/..." and "/sys/..." ("" for the real system;
  // tests lay out a tree of their own).
  explicit ProcNetMonitor(std::string root = "", core::clock::Clock& clock = core::clock::Real());
  Result<NetworkStats> CurrentStats() override;

 private:
  const std::string root_;
  core::clock::Clock& clock_;
};

void SetMonitor(std::shared_ptr<NetworkMonitor> monitor);
Result<NetworkStats> CurrentStats();

}  // namespace lumora::composer::netstat
