// Shell links as desktop entries, the XDG special folders and the drives of
// the drive table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "VLNative/core/NativeHost.h"
#include "VLNative/host/VLNativeTestHost.h"
#include "VLNative/local/LocalTestUtil.h"
#include "VLNative/local/NativeShell.h"
#include "platform/Environment.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The drive list comes back as UTF-16 and is compared here as UTF-8 JSON.
std::string U8(const std::u16string& s) { return vltest::U8(s); }

TEST(LocalShell, LinksCreatedReadAndRetargeted) {
  const fs::path host = vltest::TempDir() / "link-app";
  fs::create_directories(host / "bin dir");
  vlnative::SetHostProgram(host / "Host.exe");
  // Both relative names resolve against the host program's folder, and the backslash in the target
  // becomes a slash. The blank, the "$" and the "%" each need their own treatment in the Exec
  // line.
  ASSERT_TRUE(vlnative::CreateLink("Start App.lnk", "bin dir\\run$me.sh", "--mode \"two words\" 100%",
                                   "The app's link"));
  const std::string text = vltest::ReadFile(host / "Start App.lnk");
  const std::string program = (host / "bin dir/run$me.sh").string();
  // The file shows two layers of escaping: quoting the program turns "$" into "\$", and storing
  // the value doubles that backslash. The arguments keep their own quotes and only have "%"
  // doubled, since a single one starts a field code. Name is the file name without its extension,
  // and Path is the target's folder as it was given, still relative.
  EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=Start App\nExec=\"" +
                      std::string(host.string() + "/bin dir/run\\\\$me.sh") +
                      "\" --mode \"two words\" 100%%\nPath=bin dir\nComment=The app's link\n");
  // Reading undoes both layers and gives the plain path again.
  EXPECT_EQ(vlnative::GetPathFromLink((host / "Start App.lnk").string()), program);
  EXPECT_EQ(vlnative::GetWorkPathFromLink((host / "Start App.lnk").string()), "bin dir");

  // Retargeting keeps the arguments.
  ASSERT_TRUE(vlnative::SetPathOfLink((host / "Start App.lnk").string(), "/opt/new app/run"));
  EXPECT_EQ(vlnative::GetPathFromLink((host / "Start App.lnk").string()), "/opt/new app/run");
  const std::string after = vltest::ReadFile(host / "Start App.lnk");
  // The arguments must stay in their stored form: decoding and encoding them again could change
  // the quotes, or double "%%" once more.
  EXPECT_NE(after.find("Exec=\"/opt/new app/run\" --mode \"two words\" 100%%\n"), std::string::npos) << after;
  EXPECT_NE(after.find("Comment=The app's link\n"), std::string::npos);

  // Lower-case ".lnk" is accepted; other names are refused and write nothing.
  EXPECT_TRUE(vlnative::CreateLink((host / "x.LnK").string(), "/bin/true"));
  // A plain path gets no quotes, and without a description there is no Comment line.
  EXPECT_EQ(vltest::ReadFile(host / "x.LnK"), "[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true\nPath=/bin\n");
  // Only the last extension counts, so ".lnk" in the middle of a name or "lnk" without its dot
  // does not qualify.
  for (const char* bad : {"a.desktop", "a.lnk.txt", "lnk", "a"}) {
    EXPECT_FALSE(vlnative::CreateLink(bad, "/bin/true")) << bad;
    // A relative name would have landed in the host folder, so that is where a stray file is
    // looked for.
    EXPECT_FALSE(fs::exists(host / bad)) << bad;
  }
  // Files that are no desktop entry read as nothing.
  vltest::WriteFile(host / "plain.lnk", "just text\n");
  EXPECT_EQ(vlnative::GetPathFromLink((host / "plain.lnk").string()), "");
  EXPECT_FALSE(vlnative::SetPathOfLink((host / "plain.lnk").string(), "/x"));
  EXPECT_EQ(vlnative::GetPathFromLink((host / "none.lnk").string()), "");
}

TEST(LocalShell, DesktopExecQuotingRoundTrips) {
  // The empty argument must survive as an element of its own. The last list holds characters that
  // have a meaning in a shell or in an Exec line.
  const std::vector<std::vector<std::string>> lists = {
      {"/usr/bin/app"},
      {"/opt/my app/x", "a b", ""},
      {"/p", "q\"uote", "back\\slash", "$HOME", "`cmd`", "50%", "semi;colon", "tab\there"},
  };
  for (const auto& list : lists) {
    const std::string exec = vlnative::DesktopExec(list);
    EXPECT_EQ(vlnative::ParseDesktopExec(exec), list) << exec;
  }
  // A round trip alone would also pass if both functions shared a mistake, so this pins the text
  // itself. There is one backslash here; the second one seen in a link file is added when the
  // value is stored.
  EXPECT_EQ(vlnative::DesktopExec({"/opt/my app/x", "a\"b"}), "\"/opt/my app/x\" \"a\\\"b\"");
}

TEST(LocalShell, SpecialFoldersFollowXdg) {
  const fs::path home = vltest::TempDir() / "home";
  fs::create_directories(home / ".config");
  ASSERT_TRUE(platform::env::Set("HOME", home.string()));
  // An empty base folder counts as unset, so the defaults below HOME apply: .config and
  // .local/share.
  ASSERT_TRUE(platform::env::Set("XDG_CONFIG_HOME", ""));
  ASSERT_TRUE(platform::env::Set("XDG_DATA_HOME", ""));
  // Has to come before user-dirs.dirs is written, as it checks the fallback for a missing file.
  EXPECT_EQ(vlnative::GetDesktopDir(), home.string() + "/Desktop");
  vltest::WriteFile(home / ".config" / "user-dirs.dirs",
                    "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                    "XDG_DESKTOP_DIR=\"$HOME/\xE6\xA1\x8C\xE9\x9D\xA2\"\n");
  struct Case {
    std::string value;
    std::string expected;
  };
  // The calls run while the table is built, so the results belong to the environment as it is
  // here, before the base folders are moved below. Leaving out the argument gives the same folder
  // as false; true gives the system-wide one, which does not depend on HOME.
  const Case cases[] = {
      {vlnative::GetDesktopDir(), home.string() + "/\xE6\xA1\x8C\xE9\x9D\xA2"},
      {vlnative::GetDesktopDir(false), home.string() + "/\xE6\xA1\x8C\xE9\x9D\xA2"},
      {vlnative::GetProgramsDir(), home.string() + "/.local/share/applications"},
      {vlnative::GetProgramsDir(false), home.string() + "/.local/share/applications"},
      {vlnative::GetProgramsDir(true), "/usr/share/applications"},
      {vlnative::GetStartMenuDir(), home.string() + "/.local/share/applications"},
      {vlnative::GetStartMenuDir(true), "/usr/share/applications"},
      {vlnative::GetStartupDir(), home.string() + "/.config/autostart"},
      {vlnative::GetStartupDir(true), "/etc/xdg/autostart"},
      {vlnative::GetFontsDir(), home.string() + "/.local/share/fonts"},
      {vlnative::GetSendToDir(), ""},
      {vlnative::GetSystemDrive(), "C:"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, c.expected);
  // The XDG base folders move them.
  ASSERT_TRUE(platform::env::Set("XDG_CONFIG_HOME", (home / "cfg").string()));
  ASSERT_TRUE(platform::env::Set("XDG_DATA_HOME", (home / "data").string()));
  EXPECT_EQ(vlnative::GetStartupDir(), (home / "cfg/autostart").string());
  EXPECT_EQ(vlnative::GetFontsDir(), (home / "data/fonts").string());
  EXPECT_EQ(vlnative::GetDesktopDir(), home.string() + "/Desktop");  // no user-dirs.dirs in cfg
  // Relies on platform::env::Set leaving the C library's environment alone, so that getenv still
  // returns the values from before the test. A variable that was not set comes back as empty,
  // which for the two XDG folders means the same.
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    const char* value = std::getenv(name);
    platform::env::Set(name, value == nullptr ? "" : value);
  }
}

TEST(LocalShell, DrivesFromTheDriveTable) {
  const fs::path base = vltest::TempDir() / "drives";
  // The folders have to exist, because sizes are later asked for the E: folder itself.
  for (const char* d : {"e", "f", "g", "h", "i"}) fs::create_directories(base / d);
  vltest::WriteFile(vltest::DriveDir() / ".drives.ini",
                    "[E:]\nPath=" + (base / "e").string() + "\nType=removable\n"
                    "[F:]\nPath=" + (base / "f").string() + "\nType=cdrom\n"
                    "[G:]\nPath=" + (base / "g").string() + "\nType=remote\n"
                    "[H:]\nPath=" + (base / "h").string() + "\nType=ramdisk\n"
                    "[I:]\nPath=" + (base / "i").string() + "\nType=fixed\n");
  // The types are not passed through one to one: "cdrom" is answered as "remote" and "remote" as
  // "removable", while the other three keep their word. C: is listed although the table has no
  // section for it.
  EXPECT_EQ(U8(vlnative::GetAllDrivers()),
            R"([{"name":"C:","type":"fixed"},{"name":"E:","type":"removable"},{"name":"F:","type":"remote"},)"
            R"({"name":"G:","type":"removable"},{"name":"H:","type":"ramdisk"},{"name":"I:","type":"fixed"}])");
  // Space of a drive or a folder, as df reports it.
  const auto df = vllocal::Sh("df -B1 --output=size,avail " + vllocal::Q((base / "e").string()) + " | tail -1");
  long long size = 0;
  long long avail = 0;
  ASSERT_EQ(std::sscanf(df.out.c_str(), "%lld %lld", &size, &avail), 2) << df.out;
  EXPECT_EQ(vlnative::DiskSize("E:\\"), size);
  EXPECT_EQ(vlnative::DiskSize((base / "e").string()), size);
  EXPECT_GT(vlnative::DiskFree("e:"), 0);
  // Free space can change between two calls, so it is only checked against bounds; the total size
  // is compared exactly.
  EXPECT_LE(vlnative::DiskFree("E:\\"), vlnative::DiskSize("E:\\"));
  EXPECT_EQ(vlnative::DiskSize("Q:\\"), vlnative::DiskSize(vltest::DriveDir().string()));  // an unknown letter: the drive root
  // A folder that does not exist gives -1, unlike an unknown drive letter, which falls back to the
  // drive root.
  EXPECT_EQ(vlnative::DiskSize((base / "none").string()), -1);
  EXPECT_EQ(vlnative::DiskFree(""), -1);
}

}  // namespace
