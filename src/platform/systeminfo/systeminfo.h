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
//   system_uuid      /etc/machine-id (32 hex digits), else
//                    /sys/class/dmi/id/product_uuid
//                    (the latter is readable by root only on most systems,
//                    so the former keeps the id the same for every user)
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
//   main_screen      the first connected /sys/class/drm connector's first
//                    mode ("1920x1080"); 0 by 0 without one
//   memory_type and motherboard_info stay empty.
#pragma once

#include <string>
#include <string_view>

namespace apis::lumpc::m {
class SystemInfo;
}

namespace lumora::platform::systeminfo {

// The process's one record, gathered from the machine on the first call.
const apis::lumpc::m::SystemInfo& Get();

// Gathers a new record from the tree under `root` ("/" for the machine; a
// directory with etc/, proc/ and sys/ in tests). Reads the files afresh on
// every call.
apis::lumpc::m::SystemInfo Gather(const std::string& root);

// The hardware id of a platform UUID: 56 lower-case hex digits, or empty when
// the UUID is empty after trimming.
std::string HardwareId(std::string_view platform_uuid);

}  // namespace lumora::platform::systeminfo
