#include <unistd.h>

#include "gtest/gtest.h"
#include "platform/netid/adapters.h"

namespace vesk::platform {
namespace {

AdapterEntry Entry(const char* name,
                   uint32_t index,
                   bool loopback,
                   uint32_t length,
                   std::initializer_list<uint8_t> mac) {
  AdapterEntry entry;
  entry.name = name;
  entry.index = index;
  entry.loopback = loopback;
  entry.address_length = length;
  std::copy(mac.begin(), mac.end(), entry.mac);
  return entry;
}

TEST(AdapterSelectionTest, FirstRealAdapterInIndexOrder) {
  const auto lo = Entry("lo", 1, true, 6, {0, 0, 0, 0, 0, 0});
  const auto eth = Entry("eth0", 3, false, 6, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
  const auto wlan = Entry("wlan0", 2, false, 6, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
  const auto tun = Entry("tun0", 1, false, 0, {});                      // no address
  const auto dummy = Entry("dummy0", 1, false, 6, {0, 0, 0, 0, 0, 0});  // all zero
  const auto ib = Entry("ib0", 1, false, 20, {1, 2, 3, 4, 5, 6});       // not a MAC
  const struct {
    std::vector<AdapterEntry> entries;
    int expected;
  } cases[] = {
      {{}, -1},
      {{lo}, -1},
      {{lo, eth}, 1},
      {{eth, wlan, lo}, 1},  // index 2 comes before index 3, whatever the list order
      {{tun, dummy, ib, eth}, 3},
      {{tun, dummy, ib}, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SelectFirstAdapter(c.entries), c.expected);
}

TEST(AdapterSelectionTest, SystemListGivesARealAddressOrNone) {
  uint8_t mac[6] = {};
  if (!FirstAdapterMac(mac))
    GTEST_SKIP() << "no network interface with a hardware address here";
  bool all_zero = true;
  for (uint8_t byte : mac)
    all_zero = all_zero && byte == 0;
  EXPECT_FALSE(all_zero);
}

TEST(OsInfoTest, KernelReleaseNumbers) {
  const struct {
    const char* release;
    uint32_t major, minor, build;
  } cases[] = {
      {"6.1.0-13-amd64", 6, 1, 0},
      {"5.10.197", 5, 10, 197},
      {"6.18.44-fc-v4990", 6, 18, 44},
      {"6.8-rc2", 6, 8, 0},
      {"7", 7, 0, 0},
      {"", 0, 0, 0},
      {"abc", 0, 0, 0},
      {"99999999999999.1.2", 999999999, 0, 0},
  };
  for (const auto& c : cases) {
    OsInfo info;
    info.major = info.minor = info.build = 77;
    ParseKernelRelease(c.release, &info);
    EXPECT_EQ(info.major, c.major) << c.release;
    EXPECT_EQ(info.minor, c.minor) << c.release;
    EXPECT_EQ(info.build, c.build) << c.release;
  }
}

TEST(OsInfoTest, NameFromOsRelease) {
  EXPECT_EQ(ParseOsReleaseName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
                               "(bookworm)\"\nID=debian\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(ParseOsReleaseName("NAME=Fedora\r\n"), "Fedora");
  EXPECT_EQ(ParseOsReleaseName("# PRETTY_NAME=x\nNAME='Arch Linux'\n"), "Arch Linux");
  EXPECT_EQ(ParseOsReleaseName("PRETTY_NAME=\"say \\\"hi\\\"\"\n"), "say \"hi\"");
  EXPECT_EQ(ParseOsReleaseName(""), "Linux");
  EXPECT_EQ(ParseOsReleaseName(std::string("garbage\n\0\n", 10)), "Linux");

  const OsInfo info = GetOsInfo();
  EXPECT_FALSE(info.name.empty());
  EXPECT_GT(info.major, 0u);
}

TEST(ComputerNameTest, IsTheHostName) {
  char name[256] = {};
  gethostname(name, sizeof(name) - 1);
  EXPECT_EQ(ComputerName(), name[0] ? std::string(name) : std::string("pc"));
}

}  // namespace
}  // namespace vesk::platform
