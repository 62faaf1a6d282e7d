/*
 * Adds up the bytes received and sent over the interfaces that are up, not loopback and of
 * Ethernet type, and names the kind they share. Each line of the interface table is parsed first;
 * the interface's sysfs files then decide whether it counts and how it is classed. The free
 * functions share one monitor slot behind a mutex: a reading copies the pointer out under the lock
 * and runs without it.
 */
#include "composer/netstat/netstat.h"
#include "core/textx/textx.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace lumora::composer::netstat {
namespace {

constexpr unsigned kIffUp = 0x1;
constexpr unsigned kIffLoopback = 0x8;
constexpr int kArphrdEther = 1;

const Error& ErrNotInitialized = errors::Sentinel("network monitor not initialized");

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return std::string(core::textx::TrimAny(line, " \t\n"));
}

// The whole text must be the number: "12a", "" and values too big for T give nullopt. from_chars
// takes no "0x" prefix, so it is cut off first and "0x1003" is read as "1003".
template <class T>
std::optional<T> ParseNumber(std::string_view text, int base) {
  if (base == 16 && (StartsWith(text, "0x") || StartsWith(text, "0X"))) text.remove_prefix(2);
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::mutex g_mu;
// Callers hold g_mu. The slot is built on first use and not destroyed at exit, so it stays usable
// while other statics are torn down.
std::shared_ptr<NetworkMonitor>& Slot() {
  static auto* slot = new std::shared_ptr<NetworkMonitor>(std::make_shared<ProcNetMonitor>());
  return *slot;
}

}  // namespace

std::string ClassifyInterfaceByName(std::string_view name) {
  // Must come before the "en" test, which en0 would also pass.
  if (name == "en0") return "WiFi";
  if (StartsWith(name, "en")) return "Ethernet";  // en1, en2, en3 and every other en*
  if (StartsWith(name, "wifi") || StartsWith(name, "wlan") || StartsWith(name, "awdl")) {
    return "WiFi";
  }
  if (StartsWith(name, "eth") || StartsWith(name, "usb")) return "Ethernet";
  return "Other";
}

ProcNetMonitor::ProcNetMonitor(std::string root, core::clock::Clock& clock)
    : root_(std::move(root)), clock_(clock) {}

Result<NetworkStats> ProcNetMonitor::CurrentStats() {
  NetworkStats stats;
  stats.timestamp = clock_.Now();
  const std::string table = root_ + "/proc/net/dev";
  std::ifstream in(table);
  if (!in) return Fail(errors::Wrapf(errors::FromErrno(errno), "read {}", table));

  std::set<std::string> classes;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    const std::string name(core::textx::TrimAny(std::string_view(line).substr(0, colon), " \t\n"));
    std::istringstream cols(line.substr(colon + 1));
    std::vector<std::uint64_t> v;
    // A column that doesn't parse becomes 0 instead of being dropped, so the later ones keep their
    // index.
    for (std::string c; cols >> c;) v.push_back(ParseNumber<std::uint64_t>(c, 10).value_or(0));
    if (v.size() < 9) continue;  // receive: 8 columns, then the sent bytes

    const std::string dir = root_ + "/sys/class/net/" + name;
    const auto flags = ParseNumber<unsigned>(ReadSmallFile(dir + "/flags").value_or(""), 16);
    const auto type = ParseNumber<int>(ReadSmallFile(dir + "/type").value_or(""), 10);
    // An interface whose sysfs files can't be read or parsed is skipped; the reading goes on
    // without it.
    if (!flags || !type) continue;
    if ((*flags & kIffUp) == 0 || (*flags & kIffLoopback) != 0 || *type != kArphrdEther) continue;

    stats.bytes_received += v[0];
    stats.bytes_sent += v[8];
    // The sysfs entries outrank the name: wlp2s0 would be "Other" by name alone.
    const bool wireless = Exists(dir + "/wireless") || Exists(dir + "/phy80211");
    classes.insert(wireless ? "WiFi" : ClassifyInterfaceByName(name));
  }
  stats.interface_type = classes.empty()       ? "Other"
                         : classes.size() == 1 ? *classes.begin()
                                               : "Mixed";
  return stats;
}

void SetMonitor(std::shared_ptr<NetworkMonitor> monitor) {
  std::lock_guard lock(g_mu);
  Slot() = std::move(monitor);
}

Result<NetworkStats> CurrentStats() {
  std::shared_ptr<NetworkMonitor> m;
  {
    // The copy keeps the monitor alive if SetMonitor replaces it during the reading, and
    // SetMonitor needn't wait for the file reads.
    std::lock_guard lock(g_mu);
    m = Slot();
  }
  if (m == nullptr) return Fail(ErrNotInitialized);
  return m->CurrentStats();
}

}  // namespace lumora::composer::netstat
