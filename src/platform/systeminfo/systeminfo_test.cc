// The system facts gathered from a fake /etc, /proc and /sys tree, and the
// one shared record of the process.

#include "platform/systeminfo/systeminfo.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apis/lumpc/m/system_info.pb.h"
#include "schema/codec.h"
#include "testing/prerequisites.h"

namespace lumora::platform::systeminfo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A directory that stands in for "/", removed at the end of the test.
class FakeRoot {
 public:
  FakeRoot() {
    std::string pattern = ::testing::TempDir() + "/systeminfo-XXXXXX";
    // mkdtemp fills in the X's within the string's own buffer, so the pattern is a mutable local
    // and root_ can take the name only after the call. A constructor cannot use the ASSERT macros,
    // which return a value-less result from the enclosing function, hence ADD_FAILURE.
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
  }
  ~FakeRoot() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(root_, ec);
  }

  const std::string& path() const { return root_; }

  // Creates the missing parent directories and replaces a file written before. The path must not
  // begin with "/", because joining an absolute path with fs::path would discard root_ and write
  // to the real tree. The text goes out unchanged, so callers add the trailing newline that the
  // kernel's files have.
  void Write(const std::string& relative, const std::string& text) const {
    fs::path file = fs::path(root_) / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  void Dir(const std::string& relative) const {
    fs::create_directories(fs::path(root_) / relative);
  }
  // The target is stored as plain text and need not exist; a relative one is resolved from the
  // link's own directory, not from root_.
  void Link(const std::string& relative, const std::string& target) const {
    fs::path link = fs::path(root_) / relative;
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
  }

  // One network interface of /sys/class/net.
  void Interface(const std::string& name, const std::string& type, const std::string& operstate,
                 bool wireless, bool physical) const {
    const std::string dir = "sys/class/net/" + name + "/";
    Write(dir + "type", type + "\n");
    Write(dir + "operstate", operstate + "\n");
    // Wireless and physical are marked by the mere presence of these entries, so empty directories
    // are enough.
    if (wireless) Dir(dir + "wireless");
    if (physical) Dir(dir + "device");
  }
  void DefaultRoute(const std::string& iface, int metric, const std::string& flags = "0003") const {
    // Destination and mask of all zeros make the row a default route. The lowest bit of the flags
    // says that the route is up: 0003 has it, 0002 does not. Each call rewrites the whole file, so
    // a tree holds one IPv4 route at a time.
    Write("proc/net/route",
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" +
              iface + "\t00000000\t0102A8C0\t" + flags + "\t0\t0\t" + std::to_string(metric) +
              "\t00000000\t0\t0\t0\n");
  }

 private:
  std::string root_;
};

// The four processors carry the (physical id, core id) pairs (0,0), (0,1), (0,0) and (1,0). Three
// are distinct, so cpu_cores must be 3; counting processors would give 4, and counting core ids
// alone would give 2.
constexpr char kCpuInfo[] =
    "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\n"
    "physical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nmodel name\t: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\n"
    "physical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 2\nmodel name\t: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\n"
    "physical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 3\nmodel name\t: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\n"
    "physical id\t: 1\ncore id\t\t: 0\n\n";

// The expected disk_total_size, which the record holds as decimal text. Tests pass the same root
// as they give to Gather, since the size is that of the file system holding that root. The text
// returned on failure is no number, so it cannot pass for a size.
std::string RootDiskSize(const std::string& path) {
  struct statvfs stats {};
  if (statvfs(path.c_str(), &stats) != 0) return "<statvfs failed>";
  // Widened before multiplying, so that the product is computed in 64 bits even where the block
  // count is a narrower type.
  return std::to_string(static_cast<uint64_t>(stats.f_blocks) * stats.f_frsize);
}

// Sets $DISPLAY (null: unsets it) until destroyed.
class ScopedDisplay {
 public:
  // Changes the environment of the whole process, so it must not overlap with a thread that reads
  // or sets variables. Nested instances restore correctly because they are destroyed in reverse
  // order.
  explicit ScopedDisplay(const char* value) {
    // The value is copied because setenv may invalidate the pointer that getenv returned. The
    // optional tells a variable that was unset from one that was set but empty.
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    if (value) {
      setenv("DISPLAY", value, 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  ~ScopedDisplay() {
    if (old_) {
      setenv("DISPLAY", old_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(SystemInfoGather, MainScreenFromTheXDisplay) {
  FakeRoot root;
  {
    ScopedDisplay absent(":97");  // no server behind it
    EXPECT_EQ(Gather(root.path()).main_screen().width(), 0u);
  }
  const char* xvfb = LUMORA_XVFB_PATH;
  if (*xvfb == 0 || ::access(xvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  // Gives a display number from 90 to 98, so that test processes running side by side tend to
  // differ: pid 1000 leaves remainder 1 and takes :91.
  const int number = 90 + static_cast<int>(::getpid() % 9);
  const std::string name = ":" + std::to_string(number);
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Between fork and exec the child makes only plain system calls, since another thread of the
  // parent may have held a lock at the fork. If exec fails, _exit ends the child without running
  // the test framework's exit handlers or flushing copied buffers.
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl(xvfb, xvfb, name.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool up = false;
  // Waits at most 200 times 50 ms, 10 seconds in all, for the server's socket file.
  for (int i = 0; i < 200 && !up; ++i) {
    up = ::access(socket.c_str(), F_OK) == 0;
    if (!up) ::usleep(50 * 1000);
  }
  apis::lumpc::m::SystemInfo info;
  if (up) {
    ::usleep(200 * 1000);
    ScopedDisplay display(name.c_str());
    // The socket file can appear before the server answers, and Gather reports an unreachable
    // display as width 0 rather than as an error. The loop therefore gathers again for up to 50
    // rounds, pausing 100 ms after each miss.
    for (int i = 0; i < 50 && info.main_screen().width() == 0; ++i) {
      info = Gather(root.path());
      if (info.main_screen().width() == 0) ::usleep(100 * 1000);
    }
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked only after the server has been ended and reaped: ASSERT_TRUE returns from the test on
  // failure and would otherwise leave the child running.
  ASSERT_TRUE(up) << "Xvfb did not start";
  EXPECT_EQ(info.main_screen().width(), 1280u);
  EXPECT_EQ(info.main_screen().height(), 800u);
}

TEST(SystemInfoGather, ReadsEveryFactOfTheTree) {
  FakeRoot root;
  // With no product_uuid in this tree the machine id is the source. Its mixed case must survive in
  // system_uuid, while hardware_id is computed from the lower-case form.
  root.Write("etc/machine-id", "0123456789ABCDEF0123456789abcdef\n");
  root.Write("sys/class/dmi/id/sys_vendor", "Lumora Labs\n");
  root.Write("sys/class/dmi/id/product_name", " Box 9000 \n");
  root.Write("proc/cpuinfo", kCpuInfo);
  root.Write("proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1024 kB\n");
  root.Write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  // An NVIDIA card with its driver's version, an AMD card with its video memory.
  root.Write("sys/class/drm/card0/device/vendor", "0x10de\n");
  root.Write("sys/class/drm/card0/device/device", "0x1b80\n");
  // The link dangles in this tree, so the driver's name can come only from the last part of its
  // target, "nvidia", which then leads to sys/module/nvidia/version. card1 has no such link and
  // must report no driver version.
  root.Link("sys/class/drm/card0/device/driver", "../../../bus/pci/drivers/nvidia");
  root.Write("sys/module/nvidia/version", "535.104.05\n");
  root.Write("sys/class/drm/card1/device/vendor", "0x1002\n");
  root.Write("sys/class/drm/card1/device/device", "0x73bf\n");
  root.Write("sys/class/drm/card1/device/mem_info_vram_total", "17163091968\n");
  // Has a PCI vendor id but is not named cardN, so it must not count as a third adapter.
  root.Write("sys/class/drm/renderD128/device/vendor", "0x10de\n");
  // A connected monitor does not make a display: the screen comes from X only.
  root.Write("sys/class/drm/card0-HDMI-A-1/status", "connected\n");
  root.Write("sys/class/drm/card0-HDMI-A-1/modes", "2560x1440\n1920x1080\n");
  // Keeps a display of the machine that runs the test from supplying a screen size.
  ScopedDisplay no_display(nullptr);
  root.Interface("wlp2s0", "1", "up", /*wireless=*/true, /*physical=*/true);
  root.DefaultRoute("wlp2s0", 600);

  apis::lumpc::m::SystemInfo info = Gather(root.path());
  EXPECT_EQ(info.system_uuid(), "0123456789ABCDEF0123456789abcdef");
  // SHA-224 of "macos-system-uuid:0123456789abcdef0123456789abcdef".
  EXPECT_EQ(info.hardware_id(), "d621edaeac88f4eae0308fefb55e54ee9659fb18fe6a0c76f765a46c");
  EXPECT_EQ(info.device_vendor(), "Lumora Labs");
  EXPECT_EQ(info.device_model(), "Box 9000");
  EXPECT_EQ(info.cpu_info(), "Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz");
  EXPECT_EQ(info.cpu_cores(), 3u);
  // The file counts in kB: 16777216 times 1024 is 17179869184 bytes, more than 32 bits can hold,
  // hence the ULL.
  EXPECT_EQ(info.memory_size(), 16777216ULL * 1024);
  EXPECT_EQ(info.disk_total_size(), RootDiskSize(root.path()));
  EXPECT_EQ(info.network_type(), "wifi");
  EXPECT_EQ(info.os_type(), "darwin");
  EXPECT_EQ(info.os_version(), "6.1.0-18-amd64");
  EXPECT_EQ(info.main_screen().width(), 0u);
  EXPECT_EQ(info.main_screen().height(), 0u);
  EXPECT_EQ(info.memory_type(), "");
  EXPECT_EQ(info.motherboard_info(), "");

  // Stops the test on a wrong count, because gpus(0) and gpus(1) below must be in range.
  ASSERT_EQ(info.gpus_size(), 2);
  const apis::lumpc::m::GPU& nvidia = info.gpus(0);
  EXPECT_EQ(nvidia.caption(), "PCI 10de:1b80");
  EXPECT_EQ(nvidia.model(), "PCI 10de:1b80");
  EXPECT_EQ(nvidia.vendor(), "NVIDIA");
  EXPECT_EQ(nvidia.driver_version(), "535.104.05");
  EXPECT_EQ(nvidia.vram_bytes(), 0u);
  EXPECT_EQ(nvidia.device_id(), "card0");
  EXPECT_EQ(info.gpus(1).vendor(), "AMD");
  EXPECT_EQ(info.gpus(1).vram_bytes(), 17163091968ULL);
  EXPECT_EQ(info.gpus(1).driver_version(), "");
}

TEST(SystemInfoGather, EmptyTreeGivesEmptyFacts) {
  FakeRoot root;
  apis::lumpc::m::SystemInfo info = Gather(root.path());
  Result<std::string> json = schema::EncodeJson(info);
  ASSERT_TRUE(json.has_value()) << json.error().message();
  // Pins the field order and the encoding: no adapters become null, memory_size is a bare number
  // and disk_total_size a quoted one. The disk size is still real here, as the empty directory
  // lies on an actual file system.
  EXPECT_EQ(*json,
            R"({"hardware_id":"","system_uuid":"","device_vendor":"","device_model":"",)"
            R"("cpu_info":"","cpu_cores":0,"gpus":null,"memory_type":"","memory_size":0,)"
            R"("disk_total_size":")" +
                RootDiskSize(root.path()) +
                R"(","motherboard_info":"","network_type":"unknown",)"
                R"("os_type":"darwin","os_version":"","main_screen":{"width":0,"height":0}})");
}

// The product UUID wins whenever it has text after trimming, and it need not be 32 hex digits. The
// machine id must be: "uninitialized" is rejected, which leaves both system_uuid and hardware_id
// empty.
TEST(SystemInfoGather, PlatformUuidSources) {
  struct Case {
    const char* name;
    const char* machine_id;    // null: no file
    const char* product_uuid;  // null: no file
    const char* uuid;
  };
  const Case cases[] = {
      {"product uuid first", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", "4C4C4544-0042-3510\n",
       "4C4C4544-0042-3510"},
      {"machine id where DMI is unreadable", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", nullptr,
       "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"machine id where DMI is empty", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", "\n",
       "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"product uuid without machine id", nullptr, " 4C4C4544-0042-3510 \n", "4C4C4544-0042-3510"},
      {"machine id not yet written", "uninitialized\n", nullptr, ""},
      {"neither", nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot root;
    if (c.machine_id) root.Write("etc/machine-id", c.machine_id);
    if (c.product_uuid) root.Write("sys/class/dmi/id/product_uuid", c.product_uuid);
    apis::lumpc::m::SystemInfo info = Gather(root.path());
    EXPECT_EQ(info.system_uuid(), c.uuid);
    EXPECT_EQ(info.hardware_id(), HardwareId(c.uuid));
    // Checks the length apart from HardwareId, so that the comparison above cannot pass by both
    // sides being wrongly empty.
    EXPECT_EQ(info.hardware_id().size(), c.uuid[0] ? 56u : 0u);
  }
}

TEST(SystemInfoGather, HardwareIdIgnoresCaseAndBlanks) {
  const std::string id = HardwareId("4c4c4544-0042-3510-8052-b4c04f384d32");
  EXPECT_EQ(id, "28a183d99131357cc200bb7b5673e46c630c5cae9c7f6f8250891668");
  // Trimming and lower-casing come before the hash, so this spelling yields the same 56 digits.
  EXPECT_EQ(HardwareId(" 4C4C4544-0042-3510-8052-B4C04F384D32\n"), id);
  EXPECT_EQ(HardwareId(" \n"), "");
}

TEST(SystemInfoGather, NetworkType) {
  struct Case {
    const char* name;
    // A plain function pointer, so the setups below must be lambdas without captures; each one
    // receives a fresh tree.
    void (*setup)(const FakeRoot&);
    const char* type;
  };
  const Case cases[] = {
      {"default route over Ethernet",
       [](const FakeRoot& r) {
         // Both interfaces are up and physical, so only the route can decide between them.
         r.Interface("eth0", "1", "up", false, true);
         r.Interface("wlan0", "1", "up", true, true);
         r.DefaultRoute("eth0", 100);
       },
       "network_cable"},
      {"default route over a cfg80211 adapter",
       [](const FakeRoot& r) {
         // Has no wireless directory and the same type as a wired adapter; the phy80211 link alone
         // must make it wifi.
         r.Interface("wlan0", "1", "up", false, true);
         r.Link("sys/class/net/wlan0/phy80211", "../../ieee80211/phy0");
         r.DefaultRoute("wlan0", 600);
       },
       "wifi"},
      {"tunnel as default route falls back to the physical interfaces",
       [](const FakeRoot& r) {
         // Each interface but the last fails one condition of the fallback: tun0 and docker0 are
         // not physical, and enp3s0 is down. That leaves wlp2s0.
         r.Interface("tun0", "65534", "unknown", false, false);
         r.Interface("docker0", "1", "up", false, false);
         r.Interface("enp3s0", "1", "down", false, true);
         r.Interface("wlp2s0", "1", "up", true, true);
         r.DefaultRoute("tun0", 50);
       },
       "wifi"},
      {"only an IPv6 default route",
       [](const FakeRoot& r) {
         // No proc/net/route exists here, so the IPv6 table is read. Its lo row has an all-zero
         // destination too, but its flags 00200200 lack the low bit that eth0's 00000003 has.
         r.Interface("eth0", "1", "up", false, true);
         r.Write("proc/net/ipv6_route",
                 "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                 "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
                 "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                 "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n");
       },
       "network_cable"},
      {"a route that is down is no default route",
       [](const FakeRoot& r) {
         // The interface is down as well, so that the fallback to physical interfaces cannot
         // supply an answer once the route is rejected.
         r.Interface("eth0", "1", "down", false, true);
         r.DefaultRoute("eth0", 100, "0002");
       },
       "unknown"},
      {"nothing up",
       [](const FakeRoot& r) {
         r.Interface("lo", "772", "unknown", false, false);
         r.Interface("eth0", "1", "down", false, true);
       },
       "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot root;
    c.setup(root);
    EXPECT_EQ(Gather(root.path()).network_type(), c.type);
  }
}

TEST(SystemInfoGather, AtMostEightAdaptersInCardOrder) {
  FakeRoot root;
  // Eleven cards less card2 leave ten, and the limit of 8 cuts the list after card8. card10 shows
  // that the order is numeric: sorted as text it would come right after card1.
  for (int n = 0; n <= 10; ++n) {
    const std::string dir = "sys/class/drm/card" + std::to_string(n) + "/device/";
    // card2 is no PCI adapter (no vendor id) and reports no model.
    if (n != 2) root.Write(dir + "vendor", "0x8086\n");
    // The decimal digits are read as hex digits, so card0 gets 0x1000 and the model "PCI
    // 8086:1000".
    root.Write(dir + "device", "0x" + std::to_string(1000 + n) + "\n");
  }
  apis::lumpc::m::SystemInfo info = Gather(root.path());
  std::vector<std::string> ids;
  for (const auto& gpu : info.gpus()) ids.push_back(gpu.device_id());
  EXPECT_THAT(ids, ::testing::ElementsAre("card0", "card1", "card3", "card4", "card5", "card6",
                                          "card7", "card8"));
  EXPECT_EQ(info.gpus(0).vendor(), "Intel");
  EXPECT_EQ(info.gpus(0).model(), "PCI 8086:1000");
}

TEST(SystemInfoGet, OneRecordForEveryCaller) {
  // Sized before the threads start, so that each writes its own element without a lock and nothing
  // reallocates. The elements are read only after every join.
  std::vector<const apis::lumpc::m::SystemInfo*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &Get(); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto* info : seen) EXPECT_EQ(info, seen[0]);
  EXPECT_EQ(&Get(), seen[0]);
  EXPECT_EQ(seen[0]->os_type(), "darwin");
  EXPECT_TRUE(seen[0]->has_main_screen());
  EXPECT_EQ(seen[0]->disk_total_size(), RootDiskSize("/"));
  // This reads the real machine, which may offer no UUID, so an empty id is accepted too.
  EXPECT_THAT(seen[0]->hardware_id(), ::testing::MatchesRegex("([0-9a-f]{56})?"));
}

// A fresh process of this binary (the threadsafe style runs the statement in
// one), where nothing has asked for the record yet: the start gathers it on
// its own task, without a caller of Get.
TEST(SystemInfoGetDeathTest, StartGatheringGathersTheRecordInTheBackground) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code tells the outcomes apart: 2 when the record existed before the start, 1
  // when two minutes passed without it, 0 when the background task gathered it. _Exit skips static
  // destructors, which could otherwise run while that task is still working.
  EXPECT_EXIT(
      {
        if (internal::Gathered()) std::_Exit(2);
        StartGathering();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!internal::Gathered() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::_Exit(internal::Gathered() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumora::platform::systeminfo

namespace lumora::platform::systeminfo {
namespace {

// XuaNetworkType normalizes its input itself: "Wi-Fi" becomes "wi_fi" and gives 1, "1x-RTT"
// becomes "1x_rtt" and gives 2, "evdo b" becomes "evdo_b" and gives 3.
TEST(XuaNetworkTypeTest, CodesOfNormalizedTexts) {
  struct Case {
    const char* in;
    const char* code;
  } cases[] = {{"Wi-Fi", "1"},         {" WI FI ", "1"}, {"wi_fi", "1"},  {"ETHERNET", "7"},
               {"network_cable", "7"}, {"5G", "5"},      {"NR", "5"},     {"1x-RTT", "2"},
               {"evdo b", "3"},        {"", "0"},        {"unknown", "0"}};
  for (const Case& c : cases) EXPECT_EQ(XuaNetworkType(c.in), c.code) << c.in;
}

TEST(NetworkTypeCacheTest, StaleValueServedWhileExactlyOneRefreshRuns) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<std::function<void()>> launched;
  std::string detected = "Ethernet";
  // The clock and the detector read the locals above by reference, so assigning to those steers
  // the cache, and they must outlive it. The launcher only stores each refresh, which lets the
  // test hold one pending for as long as it likes.
  internal::NetworkTypeCache cache(
      60s, [&] { return now; }, [&] { return detected; },
      [&](std::function<void()> fn) { launched.push_back(std::move(fn)); });
  EXPECT_EQ(cache.Get(""), "unknown");  // the seed; no refresh
  // The seed counts on the first call only; "wifi" is ignored from here on.
  EXPECT_EQ(cache.Get("wifi"), "unknown");
  now += 59s;
  EXPECT_EQ(cache.Get("wifi"), "unknown");
  EXPECT_TRUE(launched.empty());
  // The clock now stands at 61 s, past the 60 s lifetime. The first of the five calls launches a
  // refresh, and the others find it pending and launch none.
  now += 2s;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cache.Get("wifi"), "unknown");
  ASSERT_EQ(launched.size(), 1u);
  // Runs the pending refresh, which detects "Ethernet" and stores it normalized. The new lifetime
  // starts at 61 s and ends at 121 s, so the next step to 122 s makes the value stale again.
  launched[0]();
  EXPECT_EQ(cache.Get("wifi"), "ethernet");
  EXPECT_EQ(launched.size(), 1u);  // fresh again for another minute
  now += 61s;
  detected = "";
  EXPECT_EQ(cache.Get("wifi"), "ethernet");
  ASSERT_EQ(launched.size(), 2u);
  launched[1]();
  EXPECT_EQ(cache.Get("wifi"), "unknown");
}

}  // namespace
}  // namespace lumora::platform::systeminfo
