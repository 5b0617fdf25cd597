// The device interface run in the probe program against fake devices.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "OXBExtFixture.h"
#include "base/OXBExt/f_OXBAppsafeExtInterface.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using oxbtest::DriveFolder;
using oxbtest::RunProbe;
using platform::DriveType;

// The digest the mirror folder is named after, as md5sum writes it.
std::string Md5sum(const std::string& text) {
  const fs::path file = vltest::TempDir() / "md5-input";
  vltest::WriteFile(file, text);
  const std::string command = "md5sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char out[64] = {};
  // Takes just the 32 hex digits and leaves out the file name that md5sum prints after them. If
  // the pipe cannot be opened, the result is an empty string.
  const size_t n = pipe != nullptr ? fread(out, 1, 32, pipe) : 0;
  if (pipe != nullptr) ::pclose(pipe);
  return std::string(out, n);
}

// The triple is product code, zone code and main application code joined without separators:
// "10001", "13010000" and "20002" make "100011301000020002". The folder is named after its digest,
// in braces.
fs::path MakeMirror(char letter, const std::string& triple) {
  const fs::path mirror = DriveFolder(letter) / "OXBLocalMirror" / ("{" + Md5sum(triple) + "}");
  fs::create_directories(mirror);
  return mirror;
}

void WriteStaticConfig(char letter, const std::string& zoneCode, const std::string& cpbm, const std::string& mainApp) {
  fs::create_directories(DriveFolder(letter) / "Oxbrindle");
  vltest::WriteFile(DriveFolder(letter) / "Oxbrindle" / "OXBStatic.cfg",
                    "[OXBInfo]\r\nZoneCode=" + zoneCode + "\r\nCpbm=" + cpbm + "\r\nMainAppCpbm=" + mainApp + "\r\n");
}

// Cuts one value out of the probe's "all" line, where a space ends each item. In "GetOXBStartup=-1
// " the name has 13 characters and the space is at 16, so the length is 16 - 0 - 13 - 1 = 2,
// giving "-1". An absent method gives "missing", which matches no expected number.
std::string Entry(const std::string& line, const std::string& method) {
  const size_t at = line.find(method + "=");
  if (at == std::string::npos) return "missing";
  const size_t end = line.find(' ', at);
  return line.substr(at + method.size() + 1, end - at - method.size() - 1);
}

// Matches by prefix, so the caller decides how strict it is. "Kqms_Init " with its space matches
// that export alone, while "Kqms_Free" also counts the "Kqms_Free unopened" lines.
int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& line : lines) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST(OXBExtInterface, NoDeviceStartsNothingAndEveryMethodAnswersUnavailable) {
  // A launcher on a fixed drive is no device's.
  oxbtest::UseDrives({{'D', DriveType::Fixed}});
  oxbtest::WriteLauncher(DriveFolder('D') / "Oxbrindle" / "OXBLauncher");
  const fs::path prog = vltest::TempDir() / "prog";
  fs::create_directories(prog);

  const auto out = RunProbe(prog, {"loaded", "all"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "-");
  int methods = 0;
  // Each item holds one '=', so counting them counts the methods the probe called.
  for (size_t at = 0; (at = out[1].find('=', at)) != std::string::npos; ++at) ++methods;
  EXPECT_EQ(methods, 43);  // one per export
  // Relies on the space the probe writes after each item, the last one included: start moves past
  // it, and the walk ends when start reaches the length of the line.
  for (size_t start = 0; start < out[1].size();) {
    const size_t end = out[1].find(' ', start);
    const std::string item = out[1].substr(start, end - start);
    // With no library loaded these two answer 0, as if nothing were inserted or installed. The
    // other methods answer -1.
    const bool zero = item.starts_with("GetOXBIsInsert=") || item.starts_with("GetOXBExistApp=");
    EXPECT_TRUE(item.ends_with(zero ? "=0" : "=-1")) << item;
    start = end + 1;
  }
  EXPECT_EQ(oxbtest::LaunchCount(DriveFolder('D') / "Oxbrindle"), 0);
}

// The two launches expected at the end are one from creating the instance for "loaded" and one
// from the single method call of "varparams", which uses the same instance.
TEST(OXBExtInterface, LauncherStartsAtCreationAndAgainAtEveryCallWhileNothingLoads) {
  oxbtest::UseDrives({{'E', DriveType::Removable}});
  const fs::path deviceDir = DriveFolder('E') / "oxbrindle";  // any letter case
  oxbtest::WriteLauncher(deviceDir / "OXBLauncher");
  const fs::path prog = vltest::TempDir() / "prog";
  fs::create_directories(prog);

  const auto out = RunProbe(prog, {"loaded", "varparams"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "-");
  // No library took the call, so the buffer comes back with the text the probe put in.
  EXPECT_EQ(out[1], "-1 in-params");
  // Started detached in its own folder; nothing waited for it.
  EXPECT_TRUE(vltest::WaitUntil([&] { return oxbtest::LaunchCount(deviceDir) == 2; }))
      << oxbtest::LaunchCount(deviceDir);
}

TEST(OXBExtInterface, EnvironmentLibrarySearchOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> libraries;  // relative to the case folder; "drive:" = the Tendrix folder
    std::string expected;                // "-" when none loads
    std::vector<std::string> unsafe = {};  // made world-writable
  };
  // The program runs in <case>/p0/p1/.../p11; "up<N>/" is its N-th parent.
  const std::string api = "drive:libOXBAppAPI.so";
  const std::vector<Case> cases = {
      {"common folder first", {api, "up0/libOXBAppSafeguard.so"}, api},
      {"device folder below P before P", {"up0/Oxbrindle/libOXBAppSafeguard.so", "up0/libOXBAppSafeguard.so"},
       "up0/Oxbrindle/libOXBAppSafeguard.so"},
      {"P before its parent", {"up1/libOXBAppSafeguard.so", "up0/libOXBAppSafeguard.so"}, "up0/libOXBAppSafeguard.so"},
      {"tenth parent", {"up10/Oxbrindle/libOXBAppSafeguard.so"}, "up10/Oxbrindle/libOXBAppSafeguard.so"},
      {"eleventh parent is too far", {"up11/libOXBAppSafeguard.so"}, "-"},
      {"world-writable file skipped",
       {"up0/libOXBAppSafeguard.so", "up2/libOXBAppSafeguard.so"},
       "up2/libOXBAppSafeguard.so",
       {"up0/libOXBAppSafeguard.so"}},
      {"world-writable folder skipped",
       {"up0/Oxbrindle/libOXBAppSafeguard.so", "up0/libOXBAppSafeguard.so"},
       "up0/libOXBAppSafeguard.so",
       {"up0/Oxbrindle"}},
      {"world-writable common folder skipped", {api, "up3/libOXBAppSafeguard.so"}, "up3/libOXBAppSafeguard.so",
       {"drive:"}},
  };
  // Without lettered drives there is no device and no mirror, which leaves the common folder and
  // the parents of the program as places to find a library.
  oxbtest::UseDrives({});
  const fs::path tendrix = platform::DriveRoot() / "Vorelta" / "CommonFiles" / "Tendrix";
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The common folder lies outside the case folder and is shared by all cases, so a library left
    // by an earlier case would be found first.
    fs::remove_all(tendrix);
    const fs::path root = vltest::TempDir() / ("case" + std::to_string(index++));
    fs::path prog = root;
    // Makes twelve nested folders, p0 to p11, and runs the program in p11. The tenth parent is
    // then p1 and the eleventh p0, both still inside this case's own root.
    for (int i = 0; i <= 11; ++i) prog /= "p" + std::to_string(i);
    fs::create_directories(prog);
    auto resolve = [&](const std::string& rel) -> fs::path {
      if (rel.starts_with("drive:")) return tendrix / rel.substr(6);
      // For "up10/Oxbrindle/libOXBAppSafeguard.so" the slash is at 4, so the number is the two
      // characters from position 2, "10". The text after the slash is appended to that parent.
      const int up = std::stoi(rel.substr(2, rel.find('/') - 2));
      fs::path folder = prog;
      for (int i = 0; i < up; ++i) folder = folder.parent_path();
      return folder / rel.substr(rel.find('/') + 1);
    };
    for (const auto& lib : c.libraries) oxbtest::InstallEnvLibrary(resolve(lib));
    // Has to follow the installing: the items must exist, and copying a library sets its mode back
    // to 0755.
    for (const auto& item : c.unsafe) {
      fs::permissions(resolve(item), fs::perms::others_write, fs::perm_options::add);
    }
    const auto out = RunProbe(prog, {"loaded"});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.expected == "-" ? "-" : resolve(c.expected).string());
  }
}

TEST(OXBExtInterface, MethodsPassTheirArgumentsAndAnswersThrough) {
  oxbtest::UseDrives({});
  const fs::path prog = vltest::TempDir() / "prog";
  const fs::path lib = prog / "libOXBAppSafeguard.so";
  oxbtest::InstallEnvLibrary(lib);
  // A plain entry is the number an export returns, and the ".answer" entry is the text it puts in
  // the caller's buffer. OXBStartup has no entry and is expected to return 0 below.
  oxbtest::SetEnvAnswers(lib, "OXBSetAppRun=17\nOXBSetAppRun.answer=ok;path=/x\nOXBIsInsert=1\nOXBExistApp=3\n");
  auto out = RunProbe(prog, {"varparams", "all"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "17 ok;path=/x");
  EXPECT_EQ(Entry(out[1], "GetOXBIsInsert"), "1");
  EXPECT_EQ(Entry(out[1], "GetOXBExistApp"), "3");
  EXPECT_EQ(Entry(out[1], "GetOXBStartup"), "0");
  const auto calls = oxbtest::EnvCalls(lib);
  // The probe runs its operations in order, so the "varparams" call is logged ahead of those made
  // by "all".
  EXPECT_EQ(calls.front(), "OXBSetAppRun in-params");
  // These names are called by "all" alone, hence once each. The trailing spaces keep a name from
  // matching a longer one, and the logged texts show that the arguments arrive in order.
  for (const char* expected : {"OXBExistApp a b c", "OXBAddApp 1 x", "OXBInstallApp a 0 x", "OXBDataBaseRunMode ",
                               "OXBAddLocalDBFileIndex ", "OXBSyncLocalDataToPub ", "GetOXBUserDataPath c ",
                               "OXBControlShow noform ", "OXBStartup "}) {
    EXPECT_EQ(Count(calls, expected), 1) << expected;
  }

  // A library lacking exports: those answer unavailable, the rest work.
  fs::remove_all(prog);
  oxbtest::InstallEnvLibrary(lib, /*partial=*/true);
  oxbtest::SetEnvAnswers(lib, "OXBIsInsert=1\nOXBStartup=1\nOXBSetAppRun=5\n");
  out = RunProbe(prog, {"loaded", "all"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], lib.string());
  // The answers file says 1 for both OXBIsInsert and OXBStartup, but the partial library does not
  // export them. The results are therefore the interface's own values for an unavailable method, 0
  // and -1.
  EXPECT_EQ(Entry(out[1], "GetOXBIsInsert"), "0");
  EXPECT_EQ(Entry(out[1], "GetOXBStartup"), "-1");
  EXPECT_EQ(Entry(out[1], "GetOXBSetAppRun"), "5");
}

// Gives each test a fixed drive D, where the mirrors are made, and a removable drive E, which
// plays the device. Tests add the static configuration, the access library and the mirrors they
// need.
class Mirror : public ::testing::Test {
 protected:
  void SetUp() override {
    oxbtest::UseDrives({{'D', DriveType::Fixed}, {'E', DriveType::Removable}});
    prog = vltest::TempDir() / "prog";
    fs::create_directories(prog);
  }
  // Returns the folder the fake access library serves as the device's content, not the root of E.
  // Calling it again copies the library anew and leaves the content in place.
  fs::path Device() { return oxbtest::InstallDeviceAccess('E'); }
  // Installs the access library as well, through Device(), so a test that writes this file need
  // not call Device() first.
  void WriteUp4t5(const std::string& oldZone, const std::string& oldMain) {
    vltest::WriteFile(Device() / "Up4t5.ini", "[info]\r\nOldZoneCode=" + oldZone + "\r\nOldMainAppCpbm=" + oldMain + "\r\n");
  }
  fs::path prog;
};

TEST_F(Mirror, FoundByDigestOfTheDeviceCodes) {
  // Takes the place of the device's own product code in the triples looked up when Up4t5.ini is
  // present, as in portal + "13010000" + "20002".
  const std::string portal = "07040100030000";
  struct Case {
    const char* name;
    std::string zone, cpbm, main;
    bool up4t5;
    std::string oldZone, oldMain;
    std::vector<std::string> mirrors;  // triples for which a mirror exists on D:
    std::string expectedTriple;        // "" when none is found
    std::string apps;                  // the application folder appended
  };
  // The application folder follows the device's present zone, not the former one: 44010000 and
  // 44030000 both lead to the mirror of 4400, but to different folders. Own codes give the mirror
  // itself, with no folder appended. Where a case makes two mirrors, the expected one shows which
  // triple is tried first.
  const std::vector<Case> cases = {
      {"own codes", "13010000", "10001", "20002", false, "", "", {"100011301000020002"}, "100011301000020002", ""},
      {"own codes win over the portal's", "13010000", "10001", "20002", true, "", "",
       {"100011301000020002", portal + "1301000020002"}, "100011301000020002", ""},
      {"empty main application", "3700", "10001", "", false, "", "", {"100013700"}, "100013700", ""},
      {"zone 13 with the portal code", "13010000", "10001", "20002", true, "", "",
       {portal + "1301000020002", portal + "13001320002"}, portal + "1301000020002", "DEVUROZU1.2_USB"},
      {"zone 13 falls back to 130013", "13020000", "10001", "20002", true, "", "", {portal + "13001320002"},
       portal + "13001320002", "DEVUROZU1.2_USB"},
      {"zone 13 without Up4t5.ini", "13020000", "10001", "20002", false, "", "", {portal + "13001320002"}, "", ""},
      {"former codes, zone 44", "44010000", "10001", "20002", true, "4400", "30003", {portal + "440030003"},
       portal + "440030003", "DEVUROZUGD_USB"},
      {"former codes, zone 4403", "44030000", "10001", "20002", true, "4400", "30003", {portal + "440030003"},
       portal + "440030003", "DEVUROZU3.0_USB"},
      {"former codes after zone 13 found nothing", "13010000", "10001", "20002", true, "3500", "30003",
       {portal + "350030003"}, portal + "350030003", "DEVUROZU3.0_USB"},
      {"nothing", "44010000", "10001", "20002", true, "4400", "30003", {}, "", ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing both drives removes earlier mirrors, configuration and the access library's call
    // log, so the counts at the end belong to this case. The program folder goes too, because
    // Up4t5.ini is copied into it when read.
    fs::remove_all(DriveFolder('D'));
    fs::remove_all(DriveFolder('E'));
    fs::remove_all(prog);
    fs::create_directories(prog);
    WriteStaticConfig('E', c.zone, c.cpbm, c.main);
    Device();
    if (c.up4t5) WriteUp4t5(c.oldZone, c.oldMain);
    for (const auto& triple : c.mirrors) MakeMirror('D', triple);
    const auto out = RunProbe(prog, {"mirror"});
    ASSERT_EQ(out.size(), 1u);
    std::string expected = "-";
    // An empty triple leaves "-", which is what the probe prints for an empty path.
    if (!c.expectedTriple.empty()) {
      fs::path mirror = DriveFolder('D') / "OXBLocalMirror" / ("{" + Md5sum(c.expectedTriple) + "}");
      if (!c.apps.empty()) mirror = mirror / "Apps" / c.apps;
      expected = mirror.string();
    }
    EXPECT_EQ(out[0], expected) << index++;
    // Every use of the device-access library ends with its release.
    const auto calls = oxbtest::DeviceCalls('E');
    // A case in which the library is not opened passes with 0 on both sides.
    EXPECT_EQ(Count(calls, "Kqms_Init"), Count(calls, "Kqms_Free"));
  }
}

TEST_F(Mirror, TheEnvironmentLibraryOfTheMirrorLoads) {
  WriteStaticConfig('E', "3700", "10001", "20002");
  const fs::path mirror = MakeMirror('D', "10001370020002");
  // Both places get a library, so the result shows that the subfolder is searched before the
  // mirror's root. Its upper-case name shows that letter case does not matter.
  oxbtest::InstallEnvLibrary(mirror / "OXBRINDLE" / "libOXBAppSafeguard.so");
  oxbtest::InstallEnvLibrary(mirror / "libOXBAppSafeguard.so");
  const auto out = RunProbe(prog, {"loaded"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (mirror / "OXBRINDLE" / "libOXBAppSafeguard.so").string());
}

TEST_F(Mirror, Up4t5ReadOnceThroughTheDeviceAccessLibrary) {
  WriteUp4t5("4400", "30003");
  const auto out = RunProbe(prog, {"up4t5", "old", "old"});
  EXPECT_EQ(out, (std::vector<std::string>{"1", "4400|30003", "4400|30003"}));
  const auto calls = oxbtest::DeviceCalls('E');
  // The library copies the file out of the device into the program folder, and the codes are read
  // from that copy. One copy serves both codes and both "old" operations.
  EXPECT_EQ(Count(calls, "Kqms_ReadFile Up4t5.ini " + (prog / "Up4t5.ini").string()), 1);
  EXPECT_EQ(Count(calls, "Kqms_FileIsExist Up4t5.ini"), 1);
  // One opening is for the presence test of "up4t5" and one for the first "old". The second "old"
  // is answered from what was already read.
  EXPECT_EQ(Count(calls, "Kqms_Init "), 2);
  EXPECT_EQ(Count(calls, "Kqms_Free"), 2);
  EXPECT_EQ(Count(calls, "Kqms_Free unopened"), 0);
  EXPECT_EQ(Count(calls, "Kqms_SelectDevice 0"), 2);
  EXPECT_TRUE(fs::exists(prog / "Up4t5.ini"));
}

TEST_F(Mirror, Up4t5AbsentOrDeviceNotOpened) {
  Device();
  EXPECT_EQ(RunProbe(prog, {"up4t5", "old"}), (std::vector<std::string>{"0", "|"}));

  // Drops the calls of the first run, so the counts below cover only the run with the failing
  // init.
  fs::remove(DriveFolder('E') / "Oxbrindle" / "sorbanik-calls.log");
  WriteUp4t5("4400", "30003");
  // Up4t5.ini is on the device by now, so the 0 and the empty codes that follow come from the
  // failed init and not from a missing file.
  oxbtest::SetDeviceInit('E', 5);
  EXPECT_EQ(RunProbe(prog, {"up4t5", "old"}), (std::vector<std::string>{"0", "|"}));
  const auto calls = oxbtest::DeviceCalls('E');
  EXPECT_EQ(Count(calls, "Kqms_ReadFile"), 0);
  // The presence test and each of the two codes tried once; freed after a
  // failed init as well.
  EXPECT_EQ(Count(calls, "Kqms_Free unopened"), 3);
}

TEST(OXBExtInterface, AutoRunLauncherMustStayOnItsPartition) {
  oxbtest::UseDrives({{'F', DriveType::CdRom}});
  const fs::path cd = DriveFolder('F');
  vltest::WriteFile(cd / "libFerrowen.so", "");
  oxbtest::WriteLauncher(cd / "Tools" / "Start");
  // Gives the escaping paths below a real file to hit. Their "-" then means the launcher was
  // refused for leaving the partition, not that it was not found.
  oxbtest::WriteLauncher(vltest::TempDir() / "drives" / "Start");  // beside the partition
  const fs::path prog = vltest::TempDir() / "prog";
  fs::create_directories(prog);

  // Resolves to Tools/Start on the partition: the backslash becomes a separator, letter case is
  // ignored and ".exe" is dropped.
  vltest::WriteFile(cd / "autorun.inf", "[AutoRun]\r\nopen=tools\\Start.exe\r\n");
  EXPECT_EQ(RunProbe(prog, {"launcher", "loaded"}), (std::vector<std::string>{(cd / "Tools" / "Start").string(), "-"}));
  // "launcher" only reports the path, while "loaded" creates the instance and starts it, hence one
  // launch. Waiting here also settles the marker before the final count.
  EXPECT_TRUE(vltest::WaitUntil([&] { return oxbtest::LaunchCount(cd / "Tools") == 1; }));

  // The first two lead to the Start beside the partition: "Tools\..\..\Start.exe" enters Tools and
  // climbs two levels. The third is an absolute path outside it.
  for (const char* open : {"..\\Start.exe", "Tools\\..\\..\\Start.exe", "/bin/true"}) {
    SCOPED_TRACE(open);
    vltest::WriteFile(cd / "autorun.inf", std::string("[AutoRun]\r\nopen=") + open + "\r\n");
    EXPECT_EQ(RunProbe(prog, {"launcher", "loaded"}), (std::vector<std::string>{"-", "-"}));
  }
  // A link inside the partition that leads out of it starts nothing either.
  fs::create_directory_symlink(vltest::TempDir() / "drives", cd / "out");
  // The text of this path has no ".." and looks as if it stays inside. Only following the link
  // shows that it ends at the Start beside the partition.
  vltest::WriteFile(cd / "autorun.inf", "[AutoRun]\r\nopen=out\\Start.exe\r\n");
  EXPECT_EQ(RunProbe(prog, {"launcher"}), (std::vector<std::string>{"-"}));
  EXPECT_EQ(oxbtest::LaunchCount(vltest::TempDir() / "drives"), 0);
  // Still the one launch from the first run, so none of the refused entries fell back to the
  // launcher in Tools.
  EXPECT_EQ(oxbtest::LaunchCount(cd / "Tools"), 1);
}

TEST(OXBExtInterface, FloppyLettersHoldNoStaticConfigurationButMayHoldTheLauncher) {
  oxbtest::UseDrives({{'A', DriveType::Removable}, {'D', DriveType::Fixed}});
  WriteStaticConfig('A', "3700", "10001", "");
  // This mirror matches the codes written on A, "10001" + "3700" with an empty main application.
  // The "-" below therefore comes from the drive letter and not from a missing mirror.
  MakeMirror('D', "100013700");
  oxbtest::WriteLauncher(DriveFolder('A') / "Oxbrindle" / "OXBLauncher");
  const fs::path prog = vltest::TempDir() / "prog";
  fs::create_directories(prog);
  EXPECT_EQ(RunProbe(prog, {"mirror", "launcher"}),
            (std::vector<std::string>{"-", (DriveFolder('A') / "Oxbrindle" / "OXBLauncher").string()}));

  // The same disk under another letter is a device.
  oxbtest::UseDrives({{'G', DriveType::Removable}, {'D', DriveType::Fixed}});
  WriteStaticConfig('G', "3700", "10001", "");
  EXPECT_EQ(RunProbe(prog, {"mirror"}),
            (std::vector<std::string>{(DriveFolder('D') / "OXBLocalMirror" / ("{" + Md5sum("100013700") + "}")).string()}));
}

TEST(OXBExtInterface, GetDirParent) {
  struct Case {
    const char* dir;
    int up;
    const char* expected;
  };
  // Each step up removes the last folder and keeps the separator before it, so "C:\a\b\" and
  // "C:\a\b" both give "C:\a\" for one step. Steps beyond the root stay at "C:\" or "/". Text
  // without a separator, such as "C:" or "ab", comes back unchanged.
  for (const Case& c : std::vector<Case>{{"C:\\a\\b\\", 0, "C:\\a\\b\\"},
                                         {"C:\\a\\b\\", 1, "C:\\a\\"},
                                         {"C:\\a\\b\\", 2, "C:\\"},
                                         {"C:\\a\\b\\", 5, "C:\\"},
                                         {"C:\\a\\b", 1, "C:\\a\\"},
                                         {"C:\\", 3, "C:\\"},
                                         {"C:", 1, "C:"},
                                         {"ab", 1, "ab"},
                                         {"/opt/x/bin/", 1, "/opt/x/"},
                                         {"/opt/x/bin/", 3, "/"},
                                         {"/opt/x/bin/", 10, "/"},
                                         {"/a/", 1, "/"},
                                         {"/", 2, "/"}}) {
    EXPECT_EQ(oxbext::TOXBExtInterface::getDirParent(c.dir, c.up), c.expected) << c.dir << " " << c.up;
  }
}

}  // namespace
