// Environment overlay, registry roots and edge cases (read back from the
// hive files), and ini files compared byte for byte.
#include <gtest/gtest.h>

#include "VLNative/core/NativeHost.h"
#include "VLNative/host/VLNativeTestHost.h"
#include "VLNative/local/LocalTestUtil.h"
#include "VLNative/local/NativeSettings.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using platform::RegHive;
using platform::RegistryKey;
using platform::RegValue;

namespace {

// Registry and ini getters answer in UTF-16, while the expected texts here are UTF-8 bytes, so
// results pass through this before they are compared with narrow literals.
std::string U8(const std::u16string& s) { return vltest::U8(s); }

// The line of a value in a hive file: "<name>=<type>:<hex>".
std::string HiveLine(const std::string& name, int type, const std::string& data) {
  static const char* hex = "0123456789ABCDEF";
  std::string line = name + "=" + std::to_string(type) + ":";
  // Reading as unsigned char keeps bytes from 0x80 up out of the negative range, where the shift
  // would give an index before the table: 0xE4 gives 14 and 4, hence "E4".
  for (unsigned char c : data) {
    line += hex[c >> 4];
    line += hex[c & 15];
  }
  return line;
}

// Reads the hive file itself rather than asking the registry code, so a value held only in memory
// would not pass. The search is confined to one section, since the same value name may stand under
// several keys.
bool HiveHas(RegHive hive, const std::string& section, const std::string& line) {
  const std::string text = vltest::ReadFile(platform::RegistryHivePath(hive));
  // The closing bracket and newline are part of the search text, so "Software\VLTest" does not
  // stop at the header of "Software\VLTest\Values".
  const size_t at = text.find("[" + section + "]\n");
  if (at == std::string::npos) return false;
  const size_t end = text.find("\n[", at + 1);
  // The slice begins at the header, so the header's own newline serves as the one before the first
  // value. Newlines on both sides force a whole-line match; a longer name that ends the same way
  // is not taken for it.
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at).find("\n" + line + "\n") !=
         std::string::npos;
}

TEST(LocalSettings, EnvironmentOverlayReachesStartedPrograms) {
  // Must run before the first set: it shows that the name is not inherited from the environment of
  // the test run, which the later checks rely on.
  EXPECT_FALSE(vlnative::EnvVarExists("VL_LOCAL_TEST_VAR"));
  EXPECT_EQ(vlnative::GetEnvVar("VL_LOCAL_TEST_VAR"), "");
  ASSERT_TRUE(vlnative::SetEnvVar("VL_LOCAL_TEST_VAR", "v\xE4\xB8\xAD 1"));
  EXPECT_TRUE(vlnative::EnvVarExists("VL_LOCAL_TEST_VAR"));
  EXPECT_EQ(vlnative::GetEnvVar("VL_LOCAL_TEST_VAR"), "v\xE4\xB8\xAD 1");
  // An empty value exists.
  ASSERT_TRUE(vlnative::SetEnvVar("VL_LOCAL_EMPTY", ""));
  EXPECT_TRUE(vlnative::EnvVarExists("VL_LOCAL_EMPTY"));
  // A variable of the process is read and can be replaced; the C library's
  // environment itself never changes.
  EXPECT_EQ(vlnative::GetEnvVar("VORELTA_DRIVE"), vltest::DriveDir().string());
  ASSERT_TRUE(vlnative::SetEnvVar("VORELTA_DRIVE", "/elsewhere"));
  EXPECT_EQ(vlnative::GetEnvVar("VORELTA_DRIVE"), "/elsewhere");
  EXPECT_EQ(std::string(std::getenv("VORELTA_DRIVE")), vltest::DriveDir().string());
  // An environment entry has the form NAME=value, so an empty name or one with "=" in it could not
  // be told apart again.
  for (const char* bad : {"", "A=B"}) EXPECT_FALSE(vlnative::SetEnvVar(bad, "x")) << bad;

  const fs::path out = vltest::TempDir() / "env.txt";
  // The child writes what it sees to a file. "${VL_LOCAL_EMPTY-unset}", without a colon, falls
  // back only when the variable is missing, so an empty value prints nothing between the bars and
  // a lost one would print "unset".
  const auto r = platform::RunAndWait(
      {"/bin/sh", {"-c", "printf '%s|%s|%s' \"$VL_LOCAL_TEST_VAR\" \"${VL_LOCAL_EMPTY-unset}\" \"$VORELTA_DRIVE\" > " +
                             out.string()}, {}, {}});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(vltest::ReadFile(out), "v\xE4\xB8\xAD 1||/elsewhere");
  // Puts the drive folder back, as tests that run later in the same process would otherwise read
  // "/elsewhere".
  ASSERT_TRUE(vlnative::SetEnvVar("VORELTA_DRIVE", vltest::DriveDir().string()));
}

TEST(LocalSettings, RegistryValuesAndKeyNames) {
  struct Case {
    const char* value;
    RegValue stored;
  };
  // A lower-case "0x" with at least one character after it makes a DWORD. Digits that do not
  // parse, or that need more than 32 bits as the nine of 0x123456789 do, store 0 and still
  // succeed. Everything else stays a string, "0X10" and a bare "0x" included.
  const Case cases[] = {
      {"0x10", RegValue::DWord(16)},          {"0xFFFFFFFF", RegValue::DWord(0xFFFFFFFF)},
      {"0xzz", RegValue::DWord(0)},           {"0x123456789", RegValue::DWord(0)},
      {"0x", RegValue::String("0x")},         {"16", RegValue::String("16")},
      {"0X10", RegValue::String("0X10")},     {"\xE4\xB8\xAD", RegValue::String("\xE4\xB8\xAD")},
      {"", RegValue::String("")},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The names v0 to v8 follow the order of the table. Checks further down use v0 as the DWORD 16
    // and v4 as the string "0x", so new rows belong at the end.
    const std::string name = "v" + std::to_string(i++);
    ASSERT_TRUE(vlnative::SetRegKeyValue(1, "Software\\VLTest\\Values\\" + name, c.value));
    const auto key = RegistryKey::Open(RegHive::CurrentUser, "Software\\VLTest\\Values");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ReadValue(name), c.stored);
    // The hive file holds it.
    EXPECT_TRUE(HiveHas(RegHive::CurrentUser, "Software\\VLTest\\Values",
                        HiveLine(name, static_cast<int>(c.stored.type), c.stored.data)));
  }
  // A DWORD reads as its raw bytes up to the first NUL.
  EXPECT_EQ(vlnative::GetRegKeyValue(1, "Software\\VLTest\\Values\\v0"), u"\x10");
  EXPECT_EQ(vlnative::GetRegKeyValue(1, "Software\\VLTest\\Values\\v4"), u"0x");
  // "(default)" is the key's default value; a trailing "\" names the key.
  ASSERT_TRUE(vlnative::SetRegKeyValue(2, "Software\\VLTest\\(default)", "dflt"));
  EXPECT_EQ(RegistryKey::Open(RegHive::LocalMachine, "Software\\VLTest")->ReadValue(""), RegValue::String("dflt"));
  EXPECT_EQ(vlnative::GetRegKeyValue(2, "Software\\VLTest\\(Default)"), u"dflt");
  // The default value was set just above, yet a name that ends in the key alone answers empty
  // instead of falling back to it.
  EXPECT_EQ(vlnative::GetRegKeyValue(2, "Software\\VLTest\\"), u"");
  // The default value has an empty name, so its line starts with the equals sign: "=1:64666C74".
  EXPECT_TRUE(HiveHas(RegHive::LocalMachine, "Software\\VLTest", HiveLine("", 1, "dflt")));

  // RegKeyExists: the user's hive, then the machine's.
  ASSERT_TRUE(vlnative::SetRegKeyValue(2, "Software\\VLTest\\MachineOnly\\m", "1"));
  struct Exists {
    const char* name;
    bool exists;
  };
  // A trailing backslash asks for the key, anything else for a value in it. These rows need the
  // values written above and must run before the deletions below.
  const Exists exists[] = {
      {"Software\\VLTest\\Values\\", true},      {"Software\\VLTest\\Values\\v0", true},
      {"Software\\VLTest\\Values\\nothing", false}, {"Software\\VLTest\\MachineOnly\\", true},
      {"Software\\VLTest\\MachineOnly\\m", true},   {"Software\\VLTest\\Nowhere\\", false},
      // The key opens in the user's hive first; its default value is only
      // in the machine's.
      {"Software\\VLTest\\(default)", false},
  };
  for (const Exists& e : exists) EXPECT_EQ(vlnative::RegKeyExists(e.name), e.exists) << e.name;

  // DeleteRegKey: a value, then the key; a key with sub-keys stays.
  EXPECT_TRUE(vlnative::DeleteRegKey(1, "Software\\VLTest\\Values\\v1"));
  EXPECT_FALSE(vlnative::RegKeyExists("Software\\VLTest\\Values\\v1"));
  // The value is already gone, so the second delete reports false.
  EXPECT_FALSE(vlnative::DeleteRegKey(1, "Software\\VLTest\\Values\\v1"));
  EXPECT_TRUE(vlnative::RegKeyExists("Software\\VLTest\\Values\\v2"));
  EXPECT_FALSE(vlnative::DeleteRegKey(1, "Software\\VLTest\\"));  // has the sub-key Values
  // The key still holds v0 and v2 to v8 and goes together with them: values do not block a
  // deletion, sub-keys do.
  EXPECT_TRUE(vlnative::DeleteRegKey(1, "Software\\VLTest\\Values\\"));
  EXPECT_FALSE(RegistryKey::KeyExists(RegHive::CurrentUser, "Software\\VLTest\\Values"));
  EXPECT_EQ(vltest::ReadFile(platform::RegistryHivePath(RegHive::CurrentUser)).find("[Software\\VLTest\\Values]"),
            std::string::npos);
}

TEST(LocalSettings, RegistryRootsClassesViewAndUnsupportedRoots) {
  // Root 0 reads Software\Classes of the user, then of the machine.
  ASSERT_TRUE(RegistryKey::Create(RegHive::LocalMachine, "Software\\Classes\\.vlt")->WriteString("", "machine"));
  // At this point only the machine has the key. Creating the user's key any earlier would hide the
  // fall-through that this line checks.
  EXPECT_EQ(vlnative::GetRegKeyValue(0, ".vlt\\(default)"), u"machine");
  ASSERT_TRUE(RegistryKey::Create(RegHive::CurrentUser, "Software\\Classes\\.vlt")->WriteString("", "user"));
  EXPECT_EQ(vlnative::GetRegKeyValue(0, ".vlt\\(default)"), u"user");
  // A value only the machine's key has shows through the user's key.
  ASSERT_TRUE(RegistryKey::Open(RegHive::LocalMachine, "Software\\Classes\\.vlt")->WriteString("m", "only here"));
  EXPECT_EQ(vlnative::GetRegKeyValue(0, ".vlt\\m"), u"only here");
  // Root 1 reads the user's hive alone; the merged view belongs to root 0.
  EXPECT_EQ(vlnative::GetRegKeyValue(1, "Software\\Classes\\.vlt\\m"), u"");
  // It writes to the user's key when that exists, else to the machine's.
  ASSERT_TRUE(vlnative::SetRegKeyValue(0, ".vlt\\x", "to-user"));
  EXPECT_EQ(RegistryKey::Open(RegHive::CurrentUser, "Software\\Classes\\.vlt")->ReadString("x"), "to-user");
  ASSERT_TRUE(vlnative::SetRegKeyValue(0, "vlt.file\\shell\\y", "to-machine"));
  EXPECT_EQ(RegistryKey::Open(RegHive::LocalMachine, "Software\\Classes\\vlt.file\\shell")->ReadString("y"),
            "to-machine");
  // The key existed in neither hive before the write, and the user's hive must not gain a copy of
  // it.
  EXPECT_FALSE(RegistryKey::KeyExists(RegHive::CurrentUser, "Software\\Classes\\vlt.file"));
  EXPECT_TRUE(vlnative::DeleteRegKey(0, "vlt.file\\shell\\y"));

  // Roots 3 to 6 and other handles answer as missing.
  ASSERT_TRUE(RegistryKey::Create(RegHive::CurrentUser, "Software\\VLRoot")->WriteString("a", "1"));
  // The element type is spelled out because a braced list that mixes int and long long cannot be
  // deduced. The last value is above the signed 32-bit range and needs the 64-bit parameter to
  // stay positive.
  for (int64_t root : std::initializer_list<int64_t>{3, 4, 5, 6, 9, -1, 0x80000001LL}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(vlnative::GetRegKeyValue(root, "Software\\VLRoot\\a"), u"");
    EXPECT_FALSE(vlnative::SetRegKeyValue(root, "Software\\VLRoot\\a", "2"));
    EXPECT_FALSE(vlnative::DeleteRegKey(root, "Software\\VLRoot\\a"));
  }
  // The value is still "1", so none of the refused writes and deletes above reached the user's
  // hive.
  EXPECT_EQ(vlnative::GetRegKeyValue(1, "Software\\VLRoot\\a"), u"1");
  EXPECT_EQ(vlnative::GetRegKeyValue(2, "Software\\VLRoot\\a"), u"");
}

TEST(LocalSettings, IniFilesByteForByte) {
  const fs::path host = vltest::TempDir() / "ini-app";
  fs::create_directories(host / "Config");
  // Relative ini names resolve against the folder of this program, so it has to be set before the
  // first call. Host.exe itself is not created here.
  vlnative::SetHostProgram(host / "Host.exe");
  // The comments, the blank line, the spaces around "b = two " and the CRLF ends are there to be
  // preserved: the byte comparisons below fail if an edit reformats lines it was not asked to
  // change.
  const std::string original = "; head comment\r\n[First]\r\na=1\r\nempty=\r\n; keep\r\nb = two \r\n\r\n[Second]\r\nc=3\r\n";
  vltest::WriteFile(host / "Config" / "app.ini", original);

  EXPECT_EQ(U8(vlnative::GetIniSections("Config\\app.ini")), R"(["First","Second"])");
  // The section is found without regard to case, the comment line is skipped, and the blanks
  // around key and value are trimmed, though they stay in the file.
  EXPECT_EQ(U8(vlnative::GetIniSectionValues("Config\\app.ini", "first")),
            R"([{"key":"a","value":"1"},{"key":"empty","value":""},{"key":"b","value":"two"}])");
  EXPECT_EQ(U8(vlnative::GetIniSectionValues("Config\\app.ini", "none")), "[]");
  EXPECT_EQ(U8(vlnative::GetIniSectionValues("Config\\none.ini", "First")), "[]");
  EXPECT_EQ(U8(vlnative::GetIniSections("Config\\none.ini")), "[]");
  EXPECT_EQ(U8(vlnative::GetIniValue("Config\\app.ini", "Second", "c")), "3");
  EXPECT_EQ(U8(vlnative::GetIniValue("Config\\app.ini", "Second", "missing", "dflt")), "dflt");
  EXPECT_EQ(U8(vlnative::GetIniValue((host / "Config/app.ini").string(), "First", "b")), "two");

  ASSERT_TRUE(vlnative::SetIniValue("Config\\app.ini", "First", "a", "changed"));
  ASSERT_TRUE(vlnative::SetIniValue("Config\\app.ini", "Third", "new", "\xE4\xB8\xAD"));
  ASSERT_TRUE(vlnative::DeleteIniKey("Config\\app.ini", "First", "empty"));
  // The changed value stays in its place, the deleted key takes its whole line along, and the new
  // section goes to the end with CRLF line ends.
  EXPECT_EQ(vltest::ReadFile(host / "Config" / "app.ini"),
            "; head comment\r\n[First]\r\na=changed\r\n; keep\r\nb = two \r\n\r\n[Second]\r\nc=3\r\n[Third]\r\n"
            "new=\xE4\xB8\xAD\r\n");
  ASSERT_TRUE(vlnative::DeleteIniSection("Config\\app.ini", "Second"));
  // A section reaches from its header to the next one, so the blank line before [Second] belongs
  // to [First] and remains.
  EXPECT_EQ(vltest::ReadFile(host / "Config" / "app.ini"),
            "; head comment\r\n[First]\r\na=changed\r\n; keep\r\nb = two \r\n\r\n[Third]\r\nnew=\xE4\xB8\xAD\r\n");
  // A value that would add lines is refused and changes nothing.
  EXPECT_FALSE(vlnative::SetIniValue("Config\\app.ini", "First", "a", "x\r\n[Evil]\r\ny=1"));
  // It would be written as "k=v=x", which reads the same as key "k" with the value "v=x".
  EXPECT_FALSE(vlnative::SetIniValue("Config\\app.ini", "First", "k=v", "x"));
  EXPECT_EQ(U8(vlnative::GetIniSections("Config\\app.ini")), R"(["First","Third"])");

  // The profile limits: single values 511 characters, section values 2,047.
  const std::string longValue(3000, 'L');
  // Writing the long value succeeds. The two reads below cut the same stored value at different
  // lengths, so the limits belong to reading.
  ASSERT_TRUE(vlnative::SetIniValue("long.ini", "S", "k", longValue));
  EXPECT_EQ(vlnative::GetIniValue("long.ini", "S", "k").size(), 511u);
  EXPECT_EQ(U8(vlnative::GetIniSectionValues("long.ini", "S")), R"([{"key":"k","value":")" + std::string(2047, 'L') + "\"}]");
  // The section-name list holds at most 66,560 characters with its NULs.
  std::string many;
  // Counting from 10000 keeps every number at five digits, so all names have the same length. 7000
  // names would need 91,000 characters, well past the limit.
  for (int s = 0; s < 7000; ++s) many += "[Section" + std::to_string(10000 + s) + "]\n";  // 12 characters and a NUL each
  vltest::WriteFile(host / "many.ini", many);
  const std::string names = U8(vlnative::GetIniSections("many.ini"));
  size_t count = 0;
  for (size_t p = names.find("Section"); p != std::string::npos; p = names.find("Section", p + 1)) ++count;
  // One character is kept for the NUL that ends the list, leaving 66,559. At 13 each that holds
  // 5119 whole names (66,547 characters); a name that does not fit entirely is left out.
  EXPECT_EQ(count, (66560u - 1) / 13);
}

}  // namespace
