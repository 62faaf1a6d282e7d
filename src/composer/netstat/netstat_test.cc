/*
 * Checks the classing of interface names, then whole readings over a made-up procfs and sysfs
 * tree, then the process-wide monitor. Each tree lives in a temporary directory whose path is the
 * monitor's root, so those results don't depend on the host. The last test does read the host; it
 * also swaps the shared monitor and puts a default one back at its end.
 */
#include "composer/netstat/netstat.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/logging_sinks/test_util.h"

namespace lumora::composer::netstat {
namespace {

using core::logging_sinks::testing::TempDir;

TEST(NetstatTest, ClassifiesInterfaceNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"en0", "WiFi"},      {"en1", "Ethernet"}, {"en7", "Ethernet"}, {"enp3s0", "Ethernet"},
      {"wlan0", "WiFi"},    {"wifi1", "WiFi"},   {"awdl0", "WiFi"},   {"eth0", "Ethernet"},
      {"usb0", "Ethernet"}, {"utun3", "Other"},  {"ipsec0", "Other"}, {"ppp0", "Other"},
      {"lo0", "Other"},     {"EN0", "Other"},    {"", "Other"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ClassifyInterfaceByName(name), want) << name;
}

// A procfs/sysfs tree with the given interfaces.
class Tree {
 public:
  struct If {
    std::string name;
    std::uint64_t rx, tx;
    const char* flags;
    int type;
    bool wireless = false;
  };
  explicit Tree(const std::vector<If>& ifs) {
    namespace fs = std::filesystem;
    fs::create_directories(tmp_ / "proc/net");
    std::ofstream dev(tmp_ / "proc/net/dev");
    // Neither heading line has a colon, which is how the monitor tells them from interface lines.
    dev << "Inter-|   Receive                                                |  Transmit\n"
           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
           "errs drop fifo colls carrier compressed\n";
    for (const If& i : ifs) {
      // rx is the first of eight receive columns, so tx lands at index 8, where the monitor looks
      // for the sent bytes.
      dev << "  " << i.name << ": " << i.rx << " 10 0 0 0 0 0 0 " << i.tx << " 9 0 0 0 0 0 0\n";
      const std::string d = tmp_ / ("sys/class/net/" + i.name);
      fs::create_directories(d);
      std::ofstream(d + "/flags") << i.flags << "\n";
      std::ofstream(d + "/type") << i.type << "\n";
      if (i.wireless) fs::create_directories(d + "/wireless");
    }
  }
  const std::string& root() const { return tmp_.path(); }

 private:
  TempDir tmp_;
};

TEST(NetstatTest, CountsUpEthernetTypeInterfacesAndNamesTheirKind) {
  core::clock::ManualClock c;
  {
    // Only en0 and enp3s0 count: 1000 + 2000 received, 10 + 20 sent. lo has the loopback bit (0x9
    // & 0x8), eth9 lacks the up bit, and tun0 is up but not of type 1. "WiFi" from en0 and
    // "Ethernet" from enp3s0 give "Mixed".
    Tree t({{"lo", 500, 500, "0x9", 772},
            {"en0", 1000, 10, "0x1003", 1},
            {"enp3s0", 2000, 20, "0x1003", 1},
            {"eth9", 4000, 40, "0x1002", 1},  // down
            {"tun0", 8000, 80, "0x1091", 65534}});
    auto s = ProcNetMonitor(t.root(), c).CurrentStats();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->bytes_received, 3000u);
    EXPECT_EQ(s->bytes_sent, 30u);
    EXPECT_EQ(s->interface_type, "Mixed");
    EXPECT_EQ(s->timestamp, c.Now());
  }
  {
    // By name wlp2s0 is "Other", so "WiFi" can only come from the wireless entry.
    Tree t({{"wlp2s0", 7, 3, "0x1003", 1, /*wireless=*/true}});
    auto s = ProcNetMonitor(t.root(), c).CurrentStats();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->interface_type, "WiFi");
    EXPECT_EQ(s->bytes_received, 7u);
  }
  {
    Tree t({{"lo", 500, 500, "0x9", 772}, {"utun0", 8, 8, "0x1091", 65534}});
    auto s = ProcNetMonitor(t.root(), c).CurrentStats();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->interface_type, "Other");
    EXPECT_EQ(s->bytes_received, 0u);
  }
}

TEST(NetstatTest, UnreadableTableFailsAndTheRealSystemReads) {
  TempDir empty;
  auto bad = ProcNetMonitor(empty.path()).CurrentStats();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("read " + empty.path() + "/proc/net/dev: ", 0), 0u);

  auto real = CurrentStats();
  ASSERT_TRUE(real.has_value()) << real.error().message();
  EXPECT_FALSE(real->interface_type.empty());

  SetMonitor(nullptr);
  auto none = CurrentStats();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "network monitor not initialized");
  // The monitor belongs to the whole process, so a null one left here would fail later
  // CurrentStats calls.
  SetMonitor(std::make_shared<ProcNetMonitor>());
}

}  // namespace
}  // namespace lumora::composer::netstat
