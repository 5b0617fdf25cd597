// System information: the verbs through the built libVLNative.so checked
// against the machine's own tools and files, and the card list and the
// engine library look-up over fixture folders.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <fstream>
#include <regex>
#include <set>
#include <nlohmann/json.hpp>

#include "VLNative/host/NativeSysInfo.h"
#include "VLNative/hostverbs/SharedHost.h"
#include "VLNative/local/LocalTestUtil.h"
#include "platform/TextConv.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Strips line ends only, so spaces stay and "host\r\n" gives "host". The empty check has to come
// before back(), as a command that printed nothing yields an empty string.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A value of /proc/meminfo in bytes.
long long MemInfo(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  long long kb = 0;
  std::string unit;
  // Each pass takes the name and number, then getline drops the rest of the line. Without that,
  // the "kB" of "MemTotal: 16000 kB" would be read as the next name and the number after it would
  // fail, ending the loop.
  while (in >> name >> kb) {
    std::getline(in, unit);
    if (name == key + ":") return kb * 1024;
  }
  // Stands for a key that is not there or a file that could not be read; no real amount is
  // negative, so a caller can tell it from 0.
  return -1;
}

// The kernel's major.minor is a number with its fraction under a comma
// locale too ("6.1", not 6).
TEST(SysInfo, OsVersionKeepsItsMinorUnderACommaLocale) {
  // Held to the end of the test, so that GetOSInfo, called directly in this process, runs while
  // the locale object lives. Where no such locale is found the test fails instead of skipping.
  const vltest::ScopedLocale comma = vltest::CommaLocale();
  ASSERT_TRUE(comma.found());
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  int major = 0;
  int minor = 0;
  ASSERT_EQ(std::sscanf(u.release, "%d.%d", &major, &minor), 2);
  const nlohmann::json info = nlohmann::json::parse(platform::Utf16ToUtf8(vlnative::GetOSInfo()));
  ASSERT_TRUE(info["version"].is_number_float());
  const double version = info["version"].get<double>();
  EXPECT_EQ(static_cast<int>(version), major);
  // The minor's digits are the fraction: 1 gives 0.1 and 15 gives 0.15, while 10 gives 0.10 and so
  // reads the same as 1. The tolerance is there because taking major away from the double leaves a
  // rounding error.
  EXPECT_NEAR(version - major, minor / (minor < 10 ? 10.0 : minor < 100 ? 100.0 : 1000.0), 1e-9);
}

TEST(SysInfo, OsInfoAgainstTheMachine) {
  vltest::VLNativeHost& host = vlhost::SharedHost();
  // Must come before GetOSInfo: the language and country expected below are the two halves of this
  // zh_CN.
  ASSERT_EQ(host.Call("SetEnvVar", {{"varname", "LC_ALL"}, {"varvalue", "zh_CN.UTF-8"}}).body, "true");
  const auto r = host.Call("GetOSInfo");
  EXPECT_EQ(r.mimeType, "application/json");
  // The ordered type keeps the keys as the reply lists them; plain json would sort them by name
  // and the order check below would mean nothing.
  const nlohmann::ordered_json info = nlohmann::ordered_json::parse(r.body);

  std::vector<std::string> keys;
  for (const auto& item : info.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "win64", "name", "country", "language", "username",
                                            "hostname", "ip"}));
  int major = 0;
  int minor = 0;
  ASSERT_EQ(std::sscanf(Trimmed(vllocal::Sh("uname -r").out).c_str(), "%d.%d", &major, &minor), 2);
  ASSERT_TRUE(info["version"].is_number());
  // An exact comparison holds here, as both sides come from the same decimal text: release
  // "5.15.0-generic" gives 5 and 15, then stod("5.15").
  EXPECT_EQ(info["version"].get<double>(), std::stod(std::to_string(major) + "." + std::to_string(minor)));
  EXPECT_EQ(info["win64"], Trimmed(vllocal::Sh("getconf LONG_BIT").out) == "64");
  EXPECT_EQ(info["name"], Trimmed(vllocal::Sh(". /etc/os-release; printf '%s' \"$PRETTY_NAME\"").out));
  EXPECT_EQ(info["language"], "zh");
  EXPECT_EQ(info["country"], "CN");
  EXPECT_EQ(info["username"], Trimmed(vllocal::Sh("id -un").out));
  EXPECT_EQ(info["hostname"], Trimmed(vllocal::Sh("hostname").out));
  // getent repeats an address for each socket type, so only the first line counts. A host name
  // that does not resolve leaves this empty, and the verb is then expected to answer with an empty
  // string.
  const std::string ip = Trimmed(
      vllocal::Sh("getent ahostsv4 \"$(hostname)\" | awk 'NR==1{print $1}'").out);
  EXPECT_EQ(info["ip"], ip);
}

TEST(SysInfo, MemoryStatusAgainstProcMeminfo) {
  vltest::VLNativeHost& host = vlhost::SharedHost();
  const auto r = host.Call("GetMemoryStatus");
  EXPECT_EQ(r.mimeType, "application/json");
  const nlohmann::json m = nlohmann::json::parse(r.body);
  const long long total = MemInfo("MemTotal");
  const long long swap = MemInfo("SwapTotal");
  // Stops the test on the -1 of a failed look-up before it is used as a bound.
  ASSERT_GT(total, 0);
  EXPECT_EQ(m["totalPhys"].get<long long>(), total);
  EXPECT_EQ(m["totalPageFile"].get<long long>(), total + swap);
  // Values that move while the test runs: within their bounds.
  const long long avail = m["availPhys"].get<long long>();
  EXPECT_GT(avail, 0);
  EXPECT_LE(avail, total);
  // The page file figures include physical memory, as the total above shows, so the available part
  // cannot be below availPhys.
  EXPECT_GE(m["availPageFile"].get<long long>(), avail);
  EXPECT_LE(m["availPageFile"].get<long long>(), total + swap);
  EXPECT_GE(m["Usage"].get<int>(), 0);
  EXPECT_LE(m["Usage"].get<int>(), 100);
  // The process's address space: well above 4 GB on this 64-bit build, and
  // part of it in use.
  EXPECT_GT(m["totalVirtual"].get<unsigned long long>(), 1ULL << 32);
  EXPECT_LT(m["availVirtual"].get<unsigned long long>(), m["totalVirtual"].get<unsigned long long>());
  EXPECT_GT(m["availVirtual"].get<unsigned long long>(), 0ULL);
}

// Lays out one card as sysfs does: name/device links to dev-name/device, whose driver link ends in
// a folder named after the driver, so "e1000e" is the last part of the resolved path. The net path
// must be absolute, since a relative link target would resolve against the link's own folder. Use
// each name once per net: creating a link that exists throws.
void MakeCard(const fs::path& net, const std::string& name, const std::string& address, const std::string& driver) {
  fs::create_directories(net / name);
  vltest::WriteFile(net / name / "address", address + "\n");
  if (driver.empty()) return;  // a virtual device: no device link
  fs::create_directories(net / ("dev-" + name) / "driver-" / driver);
  fs::create_directories(net / ("dev-" + name) / "device");
  fs::create_directory_symlink(net / ("dev-" + name) / "device", net / name / "device");
  fs::create_directory_symlink(net / ("dev-" + name) / "driver-" / driver, net / ("dev-" + name) / "device" / "driver");
}

TEST(SysInfo, MacAddressesOfFixtureCards) {
  const fs::path net = vltest::TempDir() / "net";
  MakeCard(net, "wlan0", "f0:de:f1:00:00:01", "iwlwifi");
  MakeCard(net, "eth0", "00:1a:2b:3c:4d:5e", "e1000e");
  MakeCard(net, "eth1", "00:1A:2B:3C:4D:5E", "igb");  // the same address again
  MakeCard(net, "lo", "00:00:00:00:00:00", "");
  MakeCard(net, "docker0", "02:42:ac:11:00:01", "");
  // wlan0 was made first but comes last, so the list is ordered by address. The dev- folders lie
  // in net too, yet have no address file and must not appear.
  const nlohmann::json cards = nlohmann::json::parse(platform::Utf16ToUtf8(vlnative::GetMacAddress(net)));
  EXPECT_EQ(cards, nlohmann::json::parse(R"([
    {"id":"eth0","desc":"e1000e","mac":"00-1A-2B-3C-4D-5E"},
    {"id":"wlan0","desc":"iwlwifi","mac":"F0-DE-F1-00-00-01"}])"));
  EXPECT_EQ(platform::Utf16ToUtf8(vlnative::GetMacAddress(vltest::TempDir() / "no-net")), "[]");
}

TEST(SysInfo, MacAddressesOfThisMachine) {
  vltest::VLNativeHost& host = vlhost::SharedHost();
  const auto r = host.Call("GetMacAddress");
  EXPECT_EQ(r.mimeType, "application/json");
  const nlohmann::json cards = nlohmann::json::parse(r.body);
  // The physical cards of sysfs (those with a device link and an address).
  const std::string listed = vllocal::Sh(
      "for d in /sys/class/net/*; do [ -e \"$d/device\" ] || continue; a=$(cat \"$d/address\" 2>/dev/null); "
      "[ -n \"$a\" ] && [ \"$a\" != 00:00:00:00:00:00 ] && echo \"${d##*/}\"; done").out;
  std::set<std::string> physical;
  // Relies on echo ending each name with a newline: "eth0\nwlan0\n" is cut at 4 and 10, and s then
  // reaches the size, 11.
  for (size_t s = 0; s < listed.size();) {
    const size_t e = listed.find('\n', s);
    physical.insert(listed.substr(s, e - s));
    s = e + 1;
  }
  // Empty sorts before any address, so the first card passes. Text order equals numeric order here
  // because the pattern fixes the width and the upper case.
  std::string previous;
  for (const auto& card : cards) {
    EXPECT_TRUE(physical.count(card["id"].get<std::string>())) << card.dump();
    const std::string mac = card["mac"];
    EXPECT_TRUE(std::regex_match(mac, std::regex("([0-9A-F]{2}-){5}[0-9A-F]{2}"))) << mac;
    EXPECT_LT(previous, mac);  // sorted, each once
    previous = mac;
  }
  // Not equality: two cards sharing one address are two names in sysfs but one entry in the reply.
  EXPECT_LE(cards.size(), physical.size());
}

TEST(SysInfo, FindCefLibOverFixtureFolders) {
  vltest::VLNativeHost& host = vlhost::SharedHost();
  const fs::path root = vltest::DriveDir() / "Vorelta";
  const fs::path commonLib = root / "CommonFiles" / "Ceflib" / "3.2000" / "libcef.so";
  vltest::WriteFile(commonLib, "lib");
  // The keeper file: the first program's folder has no engine, the second's has.
  const fs::path keptA = vltest::TempDir() / "apps" / "a";
  const fs::path keptB = vltest::TempDir() / "apps" / "b b";
  fs::create_directories(keptA);
  vltest::WriteFile(keptB / "CefLib" / "libcef.so", "lib");
  const fs::path keeper = root / "QPEnvUpdate" / "VLbgupKeeper.cfg";
  struct Case {
    std::string keeper;  // empty: no keeper file
    std::string service;  // empty: no service configuration
    std::string version;
    std::string expected;
  };
  const fs::path svcApp = vltest::TempDir() / "svc";
  vltest::WriteFile(svcApp / "CefLib" / "libcef.so", "lib");
  // The exe files are never created; only their folders matter, as the engine is expected in
  // CefLib beside the program.
  const std::string keeperBoth = nlohmann::json::array({{{"exe", (keptA / "x.exe").string()}},
                                                        {{"exe", (keptB / "y.exe").string()}}})
                                     .dump();
  const std::string keeperNone = nlohmann::json::array({{{"exe", (keptA / "x.exe").string()}}}).dump();
  // The paths are the keys here. The first lies in the folder without an engine, so a right answer
  // has to go on to the second.
  const std::string service = "[QPUpdateInfo]\n" + (keptA / "p.exe").string() + "=1\n" + (svcApp / "q.exe").string() +
                              "=2\n";
  // The rows fix the order of search: with both files present the keeper's program wins over the
  // service's, and a keeper that leads nowhere or does not parse falls through to the service
  // file.
  const Case cases[] = {
      {"", "", "3.2000", commonLib.string()},                 // the common folder first
      {keeperBoth, service, "3.1650", (keptB / "CefLib" / "libcef.so").string()},
      {keeperNone, service, "3.1650", (svcApp / "CefLib" / "libcef.so").string()},
      {"not json", service, "3.1650", (svcApp / "CefLib" / "libcef.so").string()},
      {keeperBoth, service, "3.1750", ""},                    // other versions: the common folder only
      {"", "", "3.1650", ""},
      {"", "", "../../QPEnvUpdate", ""},                       // no way out of the folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.keeper);
    // Clears what the previous case wrote; remove on a path that does not exist just returns
    // false, so the first pass is fine.
    fs::remove(keeper);
    fs::remove(root / "QPEnvUpdate" / "QPService.cfg");
    if (!c.keeper.empty()) vltest::WriteFile(keeper, c.keeper);
    if (!c.service.empty()) vltest::WriteFile(root / "QPEnvUpdate" / "QPService.cfg", c.service);
    // One host serves all cases, and version 3.1650 has different answers among them, so the files
    // must be read afresh on each call.
    const auto r = host.Call("FindCefLib", {{"version", c.version}});
    EXPECT_EQ(r.mimeType, "text/plain");
    EXPECT_EQ(r.body, c.expected);
  }
}

}  // namespace
