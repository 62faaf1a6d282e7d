// The description of this computer (apis.lumpc.m.SystemInfo): identifiers,
// vendor and model, processor, graphics adapters, memory, disk, network,
// operating system and main screen.
//
// Get() gathers the facts on its first call and returns the same record to
// every caller for the life of the process; concurrent first callers wait for
// the one gathering. The record is never changed afterwards, so readers on any
// thread may share it without a lock. Gathering never fails: a fact that
// cannot be read stays empty or 0.
//
// On this Linux stand-in the facts come from /etc, /proc and /sys:
//   hardware_id      SHA-224 of "macos-system-uuid:" and the platform UUID
//                    (trimmed, lower case) as 56 lower-case hex digits; empty
//                    without a UUID
//   system_uuid      /sys/class/dmi/id/product_uuid, else /etc/machine-id
//                    (32 hex digits) where DMI is unreadable (it is readable
//                    by root only on most systems)
//   device_vendor    /sys/class/dmi/id/sys_vendor
//   device_model     /sys/class/dmi/id/product_name
//   cpu_info         the first "model name" of /proc/cpuinfo
//   cpu_cores        distinct (physical id, core id) pairs of /proc/cpuinfo,
//                    else the number of processors it lists
//   gpus             /sys/class/drm/cardN with a PCI vendor id, in card order,
//                    at most 8: model and caption "PCI vvvv:dddd" from the
//                    PCI ids, vendor by the vendor id, driver_version from
//                    /sys/module/<driver>/version, vram_bytes from
//                    mem_info_vram_total where the driver reports it,
//                    device_id the card's name ("card0")
//   memory_size      MemTotal of /proc/meminfo, in bytes
//   disk_total_size  statvfs of "/": blocks times fragment size
//   network_type     the interface of the default route (/proc/net/route,
//                    else /proc/net/ipv6_route): "wifi" when it is wireless,
//                    "network_cable" when it is Ethernet; else the first
//                    physical interface that is up and is either; else
//                    "unknown"
//   os_type          "darwin"
//   os_version       /proc/sys/kernel/osrelease (the kernel release)
//   main_screen      the default screen of the X display named by $DISPLAY;
//                    0 by 0 without a display (whatever the tree under root)
//   memory_type and motherboard_info stay empty.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace apis::lumpc::m {
class SystemInfo;
}

namespace lumora::platform::systeminfo {

// The process's one record, gathered from the machine on the first call.
const apis::lumpc::m::SystemInfo& Get();

// Starts one call of Get on a background task, so that the facts are usually
// gathered before anyone asks; the library calls it once when it is loaded.
void StartGathering();

// Gathers a new record from the tree under `root` ("/" for the machine; a
// directory with etc/, proc/ and sys/ in tests). Reads the files afresh on
// every call.
apis::lumpc::m::SystemInfo Gather(const std::string& root);

// The hardware id of a platform UUID: 56 lower-case hex digits, or empty when
// the UUID is empty after trimming.
std::string HardwareId(std::string_view platform_uuid);

// The one-character network-type code of the client descriptor: the current
// network type (seeded from the record's network_type, re-detected at most
// once a minute on a background task, a stale value answered meanwhile)
// mapped by XuaNetworkType. Never blocks on detection.
std::string XUANetworkType();

// Trimmed, lower case, "-" and " " replaced by "_".
std::string NormalizeNetworkType(std::string_view text);
// "1" wifi, "2".."6" mobile kinds, "7" wired; "0" for anything else.
std::string XuaNetworkType(std::string_view text);

namespace internal {

// Whether the process's record has been gathered (without gathering it).
bool Gathered();

// The network type with a lifetime; at most one refresh runs at a time.
class NetworkTypeCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Detect = std::function<std::string()>;
  using Launch = std::function<void(std::function<void()>)>;
  NetworkTypeCache(std::chrono::nanoseconds ttl, Clock now, Detect detect, Launch launch);

  // The current normalized type; the first call stores the seed ("unknown"
  // when empty); a call on a stale value starts one refresh and returns the
  // stale value.
  std::string Get(std::string_view seed);

 private:
  void Refresh();

  std::mutex mu_;
  const std::chrono::nanoseconds ttl_;
  const Clock now_;
  const Detect detect_;
  const Launch launch_;
  bool initialized_ = false;                          // guarded by mu_
  bool refreshing_ = false;                           // guarded by mu_
  std::string value_;                                 // guarded by mu_
  std::chrono::steady_clock::time_point expires_at_;  // guarded by mu_
};

}  // namespace internal
}  // namespace lumora::platform::systeminfo
