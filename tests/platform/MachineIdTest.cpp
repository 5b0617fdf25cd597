#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "platform/MachineId.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;

TEST(MachineId, FormatMacAddress) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"001A2B3C4D5E", "00-1A-2B-3C-4D-5E"},
      {"00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E"},
      {"00-1a-2B-3c-4D-5e", "00-1A-2B-3C-4D-5E"},
      {"ab", "AB"},
      {"001A2B3C4D5", ""},  // odd number of digits
      {"", ""},
      {"::", ""},
      {"00:1g:2b", ""},  // not hex
      {"00 1a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::FormatMacAddress(c.in), c.out) << c.in;
}

// A sysfs net folder: cards with and without a bus device.
class FakeSysfs : public ::testing::Test {
 protected:
  void AddCard(const std::string& name, const std::string& address, bool physical) {
    const fs::path card = root_ / name;
    vltest::WriteFile(card / "address", address + "\n");
    if (physical) {
      const fs::path device = vltest::TempDir() / "devices" / name;
      fs::create_directories(device);
      fs::create_directory_symlink(device, card / "device");
    }
  }
  fs::path root_ = vltest::TempDir() / "sys/class/net";
};

TEST_F(FakeSysfs, PhysicalCardsOnlySortedAndJoined) {
  AddCard("lo", "00:00:00:00:00:00", false);
  AddCard("wlp2s0", "f0:de:f1:00:00:01", true);
  AddCard("enp0s31f6", "00:1a:2b:3c:4d:5e", true);
  AddCard("docker0", "02:42:ac:11:00:02", false);
  AddCard("br-lan", "0a:00:00:00:00:01", false);
  AddCard("eth9", "00:00:00:00:00:00", true);  // no address
  AddCard("eth8", "", true);

  EXPECT_EQ(platform::NetworkCardMacs(root_), (std::vector<std::string>{"00-1A-2B-3C-4D-5E", "F0-DE-F1-00-00-01"}));
  EXPECT_EQ(platform::NetworkCardMachineId(root_), "00-1A-2B-3C-4D-5E|F0-DE-F1-00-00-01");
}

TEST_F(FakeSysfs, OneCardAndNoCard) {
  EXPECT_EQ(platform::NetworkCardMachineId(root_), "");  // folder missing
  AddCard("veth1", "6e:00:00:00:00:01", false);
  EXPECT_EQ(platform::NetworkCardMachineId(root_), "");
  AddCard("eth0", "02:fc:00:00:00:01", true);
  EXPECT_EQ(platform::NetworkCardMachineId(root_), "02-FC-00-00-00-01");
}

// One card's address, by its device name, as the machine id reads it.
TEST_F(FakeSysfs, OneCardByName) {
  AddCard("eth0", "02:fc:00:00:0a:01", true);
  AddCard("veth1", "6e:00:00:00:00:01", false);
  AddCard("eth9", "00:00:00:00:00:00", true);
  vltest::WriteFile(vltest::TempDir() / "sys/class/address", "11:22:33:44:55:66\n");  // outside the folder
  struct Case {
    const char* name;
    bool current;
    const char* want;
  };
  const Case cases[] = {
      {"eth0", false, "02-FC-00-00-0A-01"},  // no driver here: the current address stands in
      {"eth0", true, "02-FC-00-00-0A-01"},
      {"veth1", true, "6E-00-00-00-00-01"},  // asked by name: any device
      {"eth9", false, ""},                   // all zeros
      {"missing", false, ""},
      {"", false, ""},
      {"..", true, ""},
      {"../net/eth0", true, ""},
      {"eth0/", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::NetworkCardAddress(c.name, c.current, root_), c.want) << c.name;
}

TEST(MachineId, RealMachine) {
  // Every physical card of this machine with an address appears once, well
  // formed.
  size_t physical = 0;
  std::error_code ec;
  for (fs::directory_iterator it(platform::kSysClassNet, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "lo" || !fs::exists(it->path() / "device")) continue;
    const std::string address = vltest::ReadFile(it->path() / "address");
    if (address.find_first_not_of("0:\n") != std::string::npos) ++physical;
  }
  const std::vector<std::string> macs = platform::NetworkCardMacs();
  EXPECT_EQ(macs.size(), physical);
  const std::regex form("([0-9A-F]{2}-){5}[0-9A-F]{2}");
  for (const std::string& mac : macs) EXPECT_TRUE(std::regex_match(mac, form)) << mac;
  EXPECT_TRUE(std::is_sorted(macs.begin(), macs.end()));
  // Each card asked by name gives what its address file says (current), and
  // the machine id's address (permanent).
  for (fs::directory_iterator it(platform::kSysClassNet, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string current = platform::FormatMacAddress(vltest::ReadFile(it->path() / "address").substr(0, 17));
    const bool zero = current.find_first_not_of("0-") == std::string::npos;
    EXPECT_EQ(platform::NetworkCardAddress(name, true), zero ? "" : current) << name;
    const std::string permanent = platform::NetworkCardAddress(name, false);
    if (name != "lo" && fs::exists(it->path() / "device")) {
      EXPECT_NE(std::find(macs.begin(), macs.end(), permanent), macs.end()) << name;
    }
  }

  const std::string id = platform::NetworkCardMachineId();
  EXPECT_EQ(id.empty(), macs.empty());
  if (!macs.empty()) {
    EXPECT_EQ(id.substr(0, macs[0].size()), macs[0]);
  }
  // Stable from call to call.
  EXPECT_EQ(platform::NetworkCardMachineId(), id);
}

}  // namespace
