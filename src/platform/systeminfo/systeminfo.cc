/*
 * Collects a description of the machine from /proc, /sys, /etc, statvfs and the X display, and
 * keeps it until the process ends. Get runs Gather once, on first use; StartGathering triggers
 * that from a background task, and a Get that comes meanwhile waits for it. The readers report no
 * errors: what cannot be read becomes empty, zero or "unknown". The network type alone is detected
 * again later: XUANetworkType seeds a NetworkTypeCache with the gathered value, lets it refresh in
 * the background once stale, and maps the name to a code.
 */
#include "platform/systeminfo/systeminfo.h"
#include "core/textx/textx.h"

#include <openssl/evp.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "apis/lumpc/m/system_info.pb.h"
#include "core/tasks/tasks.h"

// Last: Xlib defines macros with common names.
#include <X11/Xlib.h>

namespace lumora::platform::systeminfo {
namespace {

namespace fs = std::filesystem;
using apis::lumpc::m::GPU;
using apis::lumpc::m::SystemInfo;

constexpr size_t kMaxGpus = 8;
// /proc/cpuinfo of a large machine is the biggest file read here.
constexpr std::streamsize kMaxFileBytes = 8 << 20;
constexpr char kWhitespace[] = " \t\r\n\v\f";

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The file's contents (at most kMaxFileBytes), or nullopt when it cannot be read.
std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buffer[4096];
  // The limit is 2048 times the buffer size, so full reads stop exactly at it. A longer file is
  // cut there without an error. The last, short read sets eof and fail but not bad, so it still
  // counts as success.
  while (in && static_cast<std::streamsize>(out.size()) < kMaxFileBytes) {
    in.read(buffer, sizeof(buffer));
    out.append(buffer, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return out;
}

// The file's contents trimmed, empty when it cannot be read.
std::string ReadTrimmed(const fs::path& path) {
  std::optional<std::string> text = ReadFile(path);
  return text ? std::string(core::textx::TrimSpace(*text)) : std::string();
}

// Accepts the text only if all of it, once trimmed, is one number that fits T. from_chars does not
// take a "0x" prefix, so that is removed first for base 16: "0x10de" gives 4318. "12ab" in base
// 10, a bare "0x" and an overflowing value give nullopt.
template <typename T>
std::optional<T> ParseNumber(std::string_view text, int base = 10) {
  text = core::textx::TrimSpace(text);
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Keeps empty pieces, so "a\n\nb\n" gives "a", "", "b" and "". ReadCpu depends on this to see the
// blank lines between blocks. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Runs of whitespace count as one separator, so column positions hold however a table is padded.
// The words are views into `line`.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    pos = line.find_first_not_of(kWhitespace, pos);
    if (pos == std::string_view::npos) break;
    size_t end = line.find_first_of(kWhitespace, pos);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// The names of a directory's entries, sorted; empty when it cannot be listed.
std::vector<std::string> ListDir(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error while opening or advancing ends the loop, and the names read so far are kept.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow a final link, so a link whose target is missing still counts as
  // existing.
  return fs::exists(fs::symlink_status(path, ec));
}

// --- identifiers ---

bool IsMachineId(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// DMI's product UUID where it is readable (root only on most systems), else
// the machine id.
std::string PlatformUuid(const fs::path& root) {
  std::string product_uuid = ReadTrimmed(root / "sys/class/dmi/id/product_uuid");
  if (!product_uuid.empty()) return product_uuid;
  std::string machine_id = ReadTrimmed(root / "etc/machine-id");
  if (IsMachineId(machine_id)) return machine_id;
  return "";
}

// --- processor and memory ---

struct Cpu {
  std::string model;
  uint32_t cores = 0;
};

// Counts physical cores, not hardware threads. Each block of /proc/cpuinfo describes one logical
// processor, and two threads of a core share its "physical id" and "core id". Two packages of 4
// cores with 2 threads each list 16 processors but give 8 distinct pairs.
Cpu ReadCpu(const fs::path& root) {
  Cpu cpu;
  std::optional<std::string> text = ReadFile(root / "proc/cpuinfo");
  if (!text) return cpu;
  // The package belongs in the key because core ids repeat from one package to the next.
  std::set<std::pair<std::string, std::string>> cores;
  uint32_t processors = 0;
  std::string physical_id;
  std::optional<std::string> core_id;
  // Runs at each blank line. It clears both ids so that a block without them does not take over
  // the previous block's, and a second blank line adds nothing.
  auto end_block = [&] {
    if (core_id) cores.emplace(physical_id, *core_id);
    physical_id.clear();
    core_id.reset();
  };
  for (std::string_view line : Split(*text, '\n')) {
    if (core::textx::TrimSpace(line).empty()) {
      end_block();
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = core::textx::TrimSpace(line.substr(0, colon));
    std::string_view value = core::textx::TrimSpace(line.substr(colon + 1));
    if (key == "processor") {
      ++processors;
    } else if (key == "model name" && cpu.model.empty()) {
      cpu.model = std::string(value);
    } else if (key == "physical id") {
      physical_id = std::string(value);
    } else if (key == "core id") {
      core_id = std::string(value);
    }
  }
  // The text may end without a blank line, so the last block is closed here; if it was closed
  // already, this does nothing.
  end_block();
  // Some processors list no "core id" at all; the number of logical processors is used then.
  cpu.cores = cores.empty() ? processors : static_cast<uint32_t>(cores.size());
  return cpu;
}

uint64_t ReadMemorySize(const fs::path& root) {
  std::optional<std::string> text = ReadFile(root / "proc/meminfo");
  if (!text) return 0;
  for (std::string_view line : Split(*text, '\n')) {
    std::vector<std::string_view> words = Words(line);
    if (words.size() >= 2 && words[0] == "MemTotal:") {
      std::optional<uint64_t> kib = ParseNumber<uint64_t>(words[1]);
      // The value is in KiB. The check comes before the multiplication, which could otherwise wrap
      // around to a small size.
      if (!kib || *kib > UINT64_MAX / 1024) return 0;
      return *kib * 1024;
    }
  }
  return 0;
}

// --- graphics and screen ---

// The number N of "cardN", or nullopt for any other name (connectors such as
// "card0-HDMI-A-1", "renderD128", "version").
std::optional<unsigned> CardNumber(std::string_view name) {
  if (!name.starts_with("card")) return std::nullopt;
  return ParseNumber<unsigned>(name.substr(4));
}

// Pads to at least four digits and never cuts: 0x2 gives "0002", 0x12345 gives "12345". The loop
// body runs once even for 0, which becomes "0000".
std::string Hex4(uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  while (out.size() < 4) out.insert(out.begin(), '0');
  return out;
}

std::string VendorName(uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x1002:
    case 0x1022: return "AMD";
    case 0x106B: return "Apple";
    case 0x10DE: return "NVIDIA";
    case 0x8086: return "Intel";
    default: return "";
  }
}

void ReadGpus(const fs::path& root, SystemInfo* info) {
  const fs::path drm = root / "sys/class/drm";
  std::vector<std::pair<unsigned, std::string>> cards;
  for (const std::string& name : ListDir(drm)) {
    if (std::optional<unsigned> n = CardNumber(name)) cards.emplace_back(*n, name);
  }
  // ListDir sorts names as text, which puts card10 before card2; sorting on the number restores
  // the numeric order, which also decides who falls within kMaxGpus.
  std::sort(cards.begin(), cards.end());
  for (const auto& [number, name] : cards) {
    // Counts the adapters already added, so skipped cards do not use up the limit.
    if (static_cast<size_t>(info->gpus_size()) >= kMaxGpus) break;
    const fs::path device = drm / name / "device";
    std::optional<uint32_t> vendor = ParseNumber<uint32_t>(ReadTrimmed(device / "vendor"), 16);
    std::optional<uint32_t> id = ParseNumber<uint32_t>(ReadTrimmed(device / "device"), 16);
    if (!vendor || !id) continue;  // not a PCI adapter: no model to report
    GPU* gpu = info->add_gpus();
    std::string model = "PCI " + Hex4(*vendor) + ":" + Hex4(*id);
    gpu->set_caption(model);
    gpu->set_model(std::move(model));
    gpu->set_vendor(VendorName(*vendor));
    std::error_code ec;
    fs::path driver = fs::read_symlink(device / "driver", ec);
    // The last component of the link's target is the driver's name, used here as the module's
    // name. A module without a version file leaves the version empty.
    if (!ec && !driver.filename().empty()) {
      gpu->set_driver_version(ReadTrimmed(root / "sys/module" / driver.filename() / "version"));
    }
    gpu->set_vram_bytes(
        ParseNumber<uint64_t>(ReadTrimmed(device / "mem_info_vram_total")).value_or(0));
    gpu->set_device_id(name);
  }
}

// The default screen of the X display named by $DISPLAY; 0 by 0 without one.
void ReadMainScreen(SystemInfo* info) {
  // Both sizes are set before anything can return early, so the message has its screen entry even
  // without a display.
  auto* screen = info->mutable_main_screen();
  screen->set_width(0);
  screen->set_height(0);
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') return;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return;
  int n = DefaultScreen(display);
  int width = DisplayWidth(display, n), height = DisplayHeight(display, n);
  if (width > 0 && height > 0) {
    screen->set_width(static_cast<uint32_t>(width));
    screen->set_height(static_cast<uint32_t>(height));
  }
  XCloseDisplay(display);
}

// --- disk and network ---

std::string ReadDiskTotalSize(const fs::path& root) {
  struct statvfs stats {};
  if (statvfs(root.c_str(), &stats) != 0) return "";
  // statvfs counts f_blocks in units of f_frsize; f_bsize is used only where that is 0. For
  // example, 1000 blocks of 4096 bytes give "4096000". A failed call gives an empty string, not
  // "0".
  uint64_t unit = stats.f_frsize != 0 ? stats.f_frsize : stats.f_bsize;
  return std::to_string(static_cast<uint64_t>(stats.f_blocks) * unit);
}

// "wifi", "network_cable", or empty when the interface is neither.
std::string ClassifyInterface(const fs::path& root, std::string_view name) {
  // The name becomes one component of a path below sys/class/net, so anything that could lead
  // elsewhere is turned away.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return "";
  }
  const fs::path dir = root / "sys/class/net" / std::string(name);
  // Must come before the type check: wireless interfaces usually report the Ethernet type as well
  // and would be taken for a cable.
  if (Exists(dir / "wireless") || Exists(dir / "phy80211")) return "wifi";
  // ARPHRD_ETHER.
  if (ReadTrimmed(dir / "type") == "1") return "network_cable";
  return "";
}

// The interfaces of the default routes, lowest metric first (IPv4 before IPv6).
std::vector<std::string> DefaultRouteInterfaces(const fs::path& root) {
  constexpr uint32_t kRouteUp = 0x1;
  constexpr uint32_t kRouteReject = 0x200;
  std::vector<std::pair<uint32_t, std::string>> v4;
  std::vector<std::pair<uint32_t, std::string>> v6;
  if (std::optional<std::string> text = ReadFile(root / "proc/net/route")) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    for (std::string_view line : Split(*text, '\n')) {
      std::vector<std::string_view> w = Words(line);
      // A default route has both destination and mask zero. The heading line has the word
      // "Destination" in that column, so it drops out here too.
      if (w.size() < 8 || w[1] != "00000000" || w[7] != "00000000") continue;
      std::optional<uint32_t> flags = ParseNumber<uint32_t>(w[3], 16);
      std::optional<uint32_t> metric = ParseNumber<uint32_t>(w[6]);
      if (!flags || !metric || (*flags & kRouteUp) == 0) continue;
      v4.emplace_back(*metric, std::string(w[0]));
    }
  }
  if (std::optional<std::string> text = ReadFile(root / "proc/net/ipv6_route")) {
    // dest dest_len src src_len next_hop metric refcnt use flags iface
    for (std::string_view line : Split(*text, '\n')) {
      std::vector<std::string_view> w = Words(line);
      if (w.size() < 10 || w[0] != std::string_view("00000000000000000000000000000000") ||
          w[1] != "00") {
        continue;
      }
      // The metric is hexadecimal in this table but decimal in the IPv4 one: "00000400" here means
      // 1024.
      std::optional<uint32_t> metric = ParseNumber<uint32_t>(w[5], 16);
      std::optional<uint32_t> flags = ParseNumber<uint32_t>(w[8], 16);
      // The kernel can list a default route that only rejects traffic, usually on the loopback
      // interface; it leads to no network.
      if (!flags || !metric || (*flags & kRouteUp) == 0 || (*flags & kRouteReject) != 0) continue;
      v6.emplace_back(*metric, std::string(w[9]));
    }
  }
  // The stable sort keeps the table's order among routes of equal metric. The families are sorted
  // apart because IPv4 routes go first whatever their metrics.
  std::stable_sort(v4.begin(), v4.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::stable_sort(v6.begin(), v6.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& route : v4) out.push_back(std::move(route.second));
  for (auto& route : v6) out.push_back(std::move(route.second));
  return out;
}

// Takes the first default route whose interface can be classified. A tunnel, which is neither
// wireless nor Ethernet, is passed over in favour of the next route.
std::string DetectNetworkType(const fs::path& root) {
  for (const std::string& name : DefaultRouteInterfaces(root)) {
    std::string type = ClassifyInterface(root, name);
    if (!type.empty()) return type;
  }
  // No usable default route: the first physical interface that is up.
  const fs::path net = root / "sys/class/net";
  for (const std::string& name : ListDir(net)) {
    if (!Exists(net / name / "device") || ReadTrimmed(net / name / "operstate") != "up") continue;
    std::string type = ClassifyInterface(root, name);
    if (!type.empty()) return type;
  }
  return "unknown";
}

}  // namespace

// Trimming and lower-casing first make different spellings of one UUID give the same id. The
// result is a SHA-224 digest in hex, 56 characters, or empty when the UUID is empty or hashing
// fails. The fixed prefix is part of the input, so changing it changes every id.
std::string HardwareId(std::string_view platform_uuid) {
  std::string uuid = AsciiLower(core::textx::TrimSpace(platform_uuid));
  if (uuid.empty()) return "";
  const std::string input = "macos-system-uuid:" + uuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha224(), nullptr) != 1) {
    return "";
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0xF]);
  }
  return out;
}

SystemInfo Gather(const std::string& root_dir) {
  const fs::path root(root_dir.empty() ? "/" : root_dir);
  SystemInfo info;
  std::string uuid = PlatformUuid(root);
  // Derived before the next line moves `uuid` away.
  info.set_hardware_id(HardwareId(uuid));
  info.set_system_uuid(std::move(uuid));
  info.set_device_vendor(ReadTrimmed(root / "sys/class/dmi/id/sys_vendor"));
  info.set_device_model(ReadTrimmed(root / "sys/class/dmi/id/product_name"));
  Cpu cpu = ReadCpu(root);
  info.set_cpu_info(std::move(cpu.model));
  info.set_cpu_cores(cpu.cores);
  ReadGpus(root, &info);
  info.set_memory_size(ReadMemorySize(root));
  info.set_disk_total_size(ReadDiskTotalSize(root));
  info.set_network_type(DetectNetworkType(root));
  info.set_os_type("darwin");
  info.set_os_version(ReadTrimmed(root / "proc/sys/kernel/osrelease"));
  ReadMainScreen(&info);
  return info;
}

// Gives the spelling that the table in XuaNetworkType uses for its keys: " Wi-Fi " becomes
// "wi_fi".
std::string NormalizeNetworkType(std::string_view text) {
  std::string n = AsciiLower(core::textx::TrimSpace(text));
  for (char& c : n) {
    if (c == '-' || c == ' ') c = '_';
  }
  return n;
}

std::string XuaNetworkType(std::string_view text) {
  // Built once, under the language's thread-safe initialisation of statics, and never freed, so it
  // stays usable during shutdown. New names must be added in normalised form or no look-up will
  // match them; an unlisted name gives "0".
  static const std::map<std::string, std::string, std::less<>>* table = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>;
    auto add = [&](const char* code, std::initializer_list<const char*> names) {
      for (const char* name : names) (*m)[name] = code;
    };
    add("1", {"wifi", "wlan", "wi_fi"});
    add("2", {"2g", "gprs", "edge", "cdma", "iden", "1xrtt", "1x_rtt"});
    add("3", {"3g", "umts", "hspa", "evdo", "ehrpd", "hsupa", "hsdpa", "hspap", "evdo_0", "evdo_a",
              "evdo_b"});
    add("4", {"4g", "lte"});
    add("5", {"5g", "nr"});
    add("6", {"wwan", "mobile", "cellular", "mobile_unknown"});
    add("7", {"wired", "ethernet", "network_cable"});
    return m;
  }();
  auto it = table->find(NormalizeNetworkType(text));
  return it == table->end() ? "0" : it->second;
}

namespace internal {

NetworkTypeCache::NetworkTypeCache(std::chrono::nanoseconds ttl, Clock now, Detect detect,
                                   Launch launch)
    : ttl_(ttl), now_(std::move(now)), detect_(std::move(detect)), launch_(std::move(launch)) {}

// Never waits for a detection. The first call stores the seed for one ttl; a call after expiry
// still gets the old value and starts a refresh. With a ttl of 60 s and a seed at 0 s, a call at
// 60 s returns the seed, and calls see the new value once Refresh has stored it.
std::string NetworkTypeCache::Get(std::string_view seed) {
  const auto now = now_();
  bool refresh = false;
  std::string value;
  {
    std::lock_guard lock(mu_);
    if (!initialized_) {
      initialized_ = true;
      value_ = NormalizeNetworkType(seed);
      if (value_.empty()) value_ = "unknown";
      expires_at_ = now + ttl_;
    } else if (now >= expires_at_ && !refreshing_) {
      // Lets one caller alone start the refresh. Only Refresh clears the flag, so the launcher
      // must run what it is given.
      refreshing_ = true;
      refresh = true;
    }
    value = value_;
  }
  // Called after the lock is released, because Refresh takes the same mutex and a launcher may run
  // it at once. The task holds `this`, so the cache must outlive it.
  if (refresh) launch_([this] { Refresh(); });
  return value;
}

void NetworkTypeCache::Refresh() {
  // Detection runs before the lock is taken, so callers of Get are not held up by it. The clock is
  // read afterwards, which gives the new value its full ttl.
  std::string detected = NormalizeNetworkType(detect_());
  const auto now = now_();
  std::lock_guard lock(mu_);
  value_ = detected.empty() ? "unknown" : detected;
  expires_at_ = now + ttl_;
  refreshing_ = false;
}

}  // namespace internal

std::string XUANetworkType() {
  // Never destroyed, since a refresh task may still be using it when the process ends.
  static internal::NetworkTypeCache* cache = new internal::NetworkTypeCache(
      std::chrono::seconds(60), [] { return std::chrono::steady_clock::now(); },
      [] { return DetectNetworkType("/"); },
      [](std::function<void()> fn) { core::tasks::Go("network-type", std::move(fn)); });
  // The seed is evaluated on each call although only the first one uses it, so a first call made
  // before gathering is done waits for it.
  return XuaNetworkType(cache->Get(Get().network_type()));
}

namespace {
// Never destroyed: readers may hold the reference until the process ends.
std::atomic<const SystemInfo*> g_info{nullptr};
}  // namespace

const SystemInfo& Get() {
  static std::once_flag once;
  // Callers that arrive during the first run block until it has finished, so the pointer loaded
  // below is never null. The release store pairs with the acquire load in Gathered, which does not
  // go through the once flag.
  std::call_once(once,
                 [] { g_info.store(new SystemInfo(Gather("/")), std::memory_order_release); });
  return *g_info.load(std::memory_order_acquire);
}

void StartGathering() {
  core::tasks::Go("systeminfo", [] { (void)Get(); });
}

// Tells whether the result is there without starting the gathering or waiting for it.
bool internal::Gathered() { return g_info.load(std::memory_order_acquire) != nullptr; }

}  // namespace lumora::platform::systeminfo
