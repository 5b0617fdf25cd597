// The host folder's name rules and the size and time texts.
#include <gtest/gtest.h>

#include "VLNative/core/NativeHost.h"
#include "VLNative/core/NativeParams.h"
#include "VLNative/host/VLNativeTestHost.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Both functions agree on names with a drive letter or a leading slash and differ on relative
// ones: sub\file.txt goes under the host program's folder with HostPath, but stays relative with
// LocalPath.
TEST(VLNativeHost, NameRules) {
  const fs::path d = vltest::TempDir() / "drive-d";
  // Only D: is listed; C: needs no entry and stands for DriveDir() itself.
  vltest::WriteFile(vltest::DriveDir() / ".drives.ini", "[D:]\nPath=" + d.string() + "\nType=fixed\n");
  vlnative::SetHostProgram(vltest::TempDir() / "app" / "Host.exe");
  const fs::path host = vltest::TempDir() / "app";
  struct Case {
    const char* name;
    fs::path hostPath;
    fs::path localPath;
  };
  const Case cases[] = {
      {"D:\\Data\\a.txt", d / "Data/a.txt", d / "Data/a.txt"},
      {"d:/x", d / "x", d / "x"},
      {"C:\\Vorelta\\x.ini", vltest::DriveDir() / "Vorelta/x.ini", vltest::DriveDir() / "Vorelta/x.ini"},
      {"C:", vltest::DriveDir(), vltest::DriveDir()},
      {"/etc/hosts", "/etc/hosts", "/etc/hosts"},
      {"sub\\file.txt", host / "sub/file.txt", "sub/file.txt"},
      {"file.txt", host / "file.txt", "file.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Normalising works on the text alone, so none of these files has to exist.
    EXPECT_EQ(vlnative::HostPath(c.name).lexically_normal(), c.hostPath.lexically_normal());
    EXPECT_EQ(vlnative::LocalPath(c.name).lexically_normal(), c.localPath.lexically_normal());
  }
  EXPECT_EQ(vlnative::HostFolder(), host);
}

TEST(VLNativeHost, SizeAndTimeTexts) {
  const vltest::ScopedLocale comma = vltest::CommaLocale();  // sizes keep their point
  // Without such a locale the size checks would pass without proving anything about the decimal
  // point.
  ASSERT_TRUE(comma.found());
  // The next unit is taken only above 1024, not at it: 1024 stays 1024.00B and 1025 becomes
  // 1.00KB. PB is the last unit, so 2^62 bytes give 2^62 / 2^50 = 4096.00PB.
  const std::pair<long long, const char*> sizes[] = {
      {-1, "--"},           {0, "0.00B"},          {1024, "1024.00B"},  {1025, "1.00KB"},
      {1536, "1.50KB"},     {1048576, "1024.00KB"}, {3LL << 30, "3.00GB"},
      {1LL << 62, "4096.00PB"},
  };
  for (const auto& [n, text] : sizes) EXPECT_EQ(vlnative::SizeText(n), text) << n;
  // Milliseconds are cut, not rounded: 3723999 is 3723 seconds, or 01:02:03. From one full day on
  // only the days are shown, and above 999 days a fixed text.
  const std::pair<long long, const char*> times[] = {
      {-1, "--:--:--"},          {0, "00:00:00"},           {3723999, "01:02:03"},
      {86399999, "23:59:59"},    {86400000, "1天 "},        {999LL * 86400000, "999天 "},
      {1000LL * 86400000, "大于999天..."},
  };
  for (const auto& [ms, text] : times) EXPECT_EQ(vlnative::TimeText(ms), text) << ms;
}

// Items are separated by ";", and a value holds its own "=" and ";" as &eq% and &lim%, which
// reading turns back.
TEST(VLNativeHost, ParameterLists) {
  struct Case {
    const char16_t* text;
    const char16_t* key;
    const char16_t* value;
  };
  const Case cases[] = {
      {u"AppPath=/a;Path=/b;", u"Path", u"/b"},  // only a whole item key matches
      {u"AppPath=/a;", u"Path", u""},
      {u"Path=/first;Path=/second", u"Path", u"/first"},
      {u"Path=;Path=/later", u"Path", u"/later"},  // an empty value does not hide a later item
      {u"a=x&eq%y&lim%z;b=2", u"a", u"x=y;z"},
      {u"A=1", u"a", u""},  // keys keep their letter case
      {u"k=中文", u"k", u"中文"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vlnative::ReadParam(c.text, c.key), c.value) << vltest::U8(c.text);
  }
  // The value contains both separators, so it reads back whole only if writing escapes them.
  const std::u16string list = vlnative::WriteParam(u"AppPath=/a;", u"Path", u"x;y=z");
  EXPECT_EQ(vlnative::ReadParam(list, u"Path"), u"x;y=z");
  EXPECT_EQ(vlnative::ReadParam(list, u"AppPath"), u"/a");
  // Writing an empty value and having no such item read the same.
  EXPECT_EQ(vlnative::ReadParam(vlnative::WriteParam(list, u"Path", u""), u"Path"), u"");
}

}  // namespace
