// TRegistry for scripts: typed values and keys written and read back,
// relative and absolute key names, enumeration, deletion, the class
// library's errors, both root keys, and what a script wrote as another
// process sees it through the platform's registry.
#include <cctype>
#include <string>

#include "Hostara/script/PSPlugins.h"
#include "Hostara/script/Registry.h"
#include "ScriptFixture.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

namespace scripttest {
namespace {

using platform::RegHive;
using platform::RegistryKey;

// Adds the script class TRegistry to the usual script fixture. The cases need to start without
// leftover keys: one expects KeyExists('C') to be False before it creates that key, and another
// compares complete lists of value and key names.
class RegistryScriptTest : public ScriptTest {
 protected:
  // The import has to happen before a script is compiled, since TRegistry and the HKEY constants
  // are unknown to the engine until then. Doing it in the constructor covers every test of the
  // fixture.
  RegistryScriptTest() { pascalscript::TPSImport_Registry()->CompileImport(engine); }
};

struct RegCase {
  const char* name;
  // Most scripts are raw literals, so a backslash stands for itself and key paths read as a script
  // author would write them. The expected text is an ordinary literal and needs each backslash
  // doubled: "A\\\\B" there is A\\B in the script.
  const char* source;
  const char* expected;
};

// Adds the row parameter to the registry fixture, so TRegistry is already imported when a case's
// script is compiled.
class RegistryCases : public RegistryScriptTest, public ::testing::WithParamInterface<RegCase> {};

TEST_P(RegistryCases, PrintsExpectedOutput) { EXPECT_EQ(Run(GetParam().source), GetParam().expected) << GetParam().name; }

// Some results worth tracing. Count is written twice and the later 2147483647 is read back. Value
// names come back in the order written (zeta, Alpha, mid) but key names sorted without regard to
// case (ka, Kb, Kc), and 'stale' is gone because the list is replaced. Assigning RootKey the hive
// already in use keeps the open key, while switching hives closes it, so CurrentPath becomes
// empty. In the error case, step 8 passes a list that was never created, hence the nil object
// message. 'A\\B' has an empty name between its backslashes and cannot be created.
const RegCase kRegistryCases[] = {
    {"typed values round trip",
     R"(var r: TRegistry; begin r := TRegistry.Create; try
          if r.OpenKey('\Software\Vorelta\Test', True) then Print(r.CurrentPath);
          r.WriteString('Name', 'abc'); r.WriteInteger('Count', -5); r.WriteBool('On', True);
          r.WriteBool('Off', False); r.WriteFloat('Rate', 2.5); r.WriteString('Empty', '');
          r.WriteInteger('Count', 2147483647);
          r.CloseKey; Print('[' + r.CurrentPath + ']');
          if r.OpenKeyReadOnly('Software\Vorelta\Test\') then
            Print(r.ReadString('NAME') + ' ' + IntToStr(r.ReadInteger('Count')) + ' ' +
                  BoolToStr(r.ReadBool('On'), True) + ' ' + BoolToStr(r.ReadBool('Off'), True) + ' ' +
                  FloatToStr(r.ReadFloat('Rate')) + ' [' + r.ReadString('Empty') + ']');
          Print(BoolToStr(r.ValueExists('rate'), True) + ' ' + BoolToStr(r.ValueExists('Nope'), True));
        finally r.Free; end; end.)",
     "Software\\Vorelta\\Test\n[]\nabc 2147483647 True False 2.5 []\nTrue False\n"},
    {"key names are relative to the open key unless they start with a backslash",
     R"(var r: TRegistry; begin r := TRegistry.Create;
          r.OpenKey('Software', True); r.OpenKey('A\B', True); Print(r.CurrentPath);
          Print(BoolToStr(r.KeyExists('\Software\A'), True) + ' ' + BoolToStr(r.KeyExists('C'), True));
          Print(BoolToStr(r.CreateKey('C'), True) + ' ' + BoolToStr(r.KeyExists('c'), True) + ' ' +
                BoolToStr(r.KeyExists('\Software\A\B\C'), True) + ' ' + r.CurrentPath);
          if not r.OpenKey('Missing', False) then Print('missing, still ' + r.CurrentPath);
          Print(BoolToStr(r.KeyExists('\Software\A\B\Missing'), True));
          r.CloseKey; Print(BoolToStr(r.KeyExists('Software\A\B'), True) + ' ' + BoolToStr(r.KeyExists('A'), True));
          if r.OpenKey('\Software\A', False) then Print(r.CurrentPath); end.)",
     "Software\\A\\B\nTrue False\nTrue True True Software\\A\\B\nmissing, still Software\\A\\B\nFalse\nTrue False\n"
     "Software\\A\n"},
    {"value and key names enumerate into a string list",
     R"(var r: TRegistry; l: TStringList; begin r := TRegistry.Create; l := TStringList.Create;
          r.OpenKey('\Software\Enum', True); r.WriteString('zeta', '1'); r.WriteInteger('Alpha', 2); r.WriteBool('mid', True);
          r.CreateKey('Kb'); r.CreateKey('ka'); r.CreateKey('Kc\Deep');
          l.Add('stale'); r.GetValueNames(l); Print(l.CommaText);
          r.GetKeyNames(l); Print(l.CommaText);
          r.CloseKey; r.GetValueNames(l); Print(IntToStr(l.Count)); end.)",
     "zeta,Alpha,mid\nka,Kb,Kc\n0\n"},
    {"values and keys are deleted",
     R"(var r: TRegistry; l: TStringList; begin r := TRegistry.Create; l := TStringList.Create;
          r.OpenKey('\Software\Del\Sub\Deeper', True); r.WriteString('v', 'x');
          r.OpenKey('\Software\Del', False); r.WriteString('a', '1'); r.WriteString('b', '2');
          Print(BoolToStr(r.DeleteValue('A'), True) + ' ' + BoolToStr(r.DeleteValue('A'), True) + ' ' +
                BoolToStr(r.ValueExists('a'), True) + ' [' + r.ReadString('a') + ']');
          Print(BoolToStr(r.DeleteKey('Sub'), True) + ' ' + BoolToStr(r.DeleteKey('Sub'), True) + ' ' +
                BoolToStr(r.KeyExists('\Software\Del\Sub\Deeper'), True));
          r.GetKeyNames(l); Print(IntToStr(l.Count) + ' ' + r.ReadString('b'));
          Print(BoolToStr(r.DeleteKey('\Software\Del'), True) + ' ' + BoolToStr(r.KeyExists('\Software\Del'), True)); end.)",
     "True False False []\nTrue False False\n0 2\nTrue False\n"},
    {"a deleted open key reads as empty and refuses writes",
     R"(var r, other: TRegistry; begin r := TRegistry.Create; other := TRegistry.Create;
          r.OpenKey('\Software\Gone', True); r.WriteString('v', 'x');
          other.DeleteKey('\Software\Gone');
          Print(BoolToStr(r.ValueExists('v'), True) + ' [' + r.ReadString('v') + ']');
          try r.WriteString('v', 'y'); except on E: Exception do Print(E.Message); end;
          Print(BoolToStr(r.KeyExists('\Software\Gone'), True)); end.)",
     "False []\nFailed to set data for 'v'\nFalse\n"},
    {"errors are exceptions scripts catch",
     R"(var r: TRegistry; l: TStringList;
        procedure Try1(n: Integer);
        begin
          try
            case n of
              0: r.ReadInteger('Nope');
              1: r.ReadInteger('Name');
              2: r.ReadString('Count');
              3: r.ReadFloat('Count');
              4: r.ReadBool('Name');
              5: r.ReadFloat('Nope');
              6: r.WriteString('x', 'y');
              7: r.WriteInteger('x', 1);
              8: r.GetValueNames(l);
            end;
            Print('no error');
          except on E: Exception do Print(E.Message); end;
        end;
        var i: Integer;
        begin r := TRegistry.Create;
          r.OpenKey('\Software\Err', True); r.WriteString('Name', 'abc'); r.WriteInteger('Count', 3);
          r.OpenKeyReadOnly('\Software\Err');
          for i := 0 to 8 do Try1(i);
          Print(BoolToStr(r.DeleteValue('Name'), True) + ' ' + r.ReadString('Name'));
          r.CloseKey; Try1(0); Try1(6);
          Print('[' + r.ReadString('Name') + '] ' + BoolToStr(r.ValueExists('Name'), True)); end.)",
     "Failed to get data for 'Nope'\nInvalid data type for 'Name'\nInvalid data type for 'Count'\n"
     "Invalid data type for 'Count'\nInvalid data type for 'Name'\nFailed to get data for 'Nope'\n"
     "Failed to set data for 'x'\nFailed to set data for 'x'\nAccess to a nil object\n"
     "False abc\nFailed to get data for 'Nope'\nFailed to set data for 'x'\n[] False\n"},
    {"an uncaught registry error stops the script",
     "var r: TRegistry; begin r := TRegistry.Create; r.OpenKey('K', True); Print('before'); r.ReadInteger('x'); Print('after'); end.",
     "before\nRUNTIME: Failed to get data for 'x'"},
    {"only the two hives are root keys",
     R"(var r: TRegistry; begin r := TRegistry.Create;
          if r.RootKey = HKEY_CURRENT_USER then Print(IntToStr(r.RootKey));
          r.OpenKey('\Software', True);
          try r.RootKey := $80000000; except on E: Exception do Print(E.Message); end;
          Print(r.CurrentPath + ' ' + IntToStr(r.RootKey));
          r.RootKey := HKEY_CURRENT_USER; Print(r.CurrentPath);
          r.RootKey := HKEY_LOCAL_MACHINE; Print('[' + r.CurrentPath + '] ' + IntToStr(r.RootKey)); end.)",
     "2147483649\nRegistry root key $80000000 is not available: use HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE\n"
     "Software 2147483649\nSoftware\n[] 2147483650\n"},
    {"a key that cannot be made",
     R"(var r: TRegistry; begin r := TRegistry.Create;
          Print(BoolToStr(r.OpenKey('A\\B', True), True));
          try r.CreateKey('A\\B'); except on E: Exception do Print(E.Message); end; end.)",
     "False\nFailed to create key A\\\\B\n"},
};

// Each row becomes a separately named test that can be selected by its text.
INSTANTIATE_TEST_SUITE_P(Scripts, RegistryCases, ::testing::ValuesIn(kRegistryCases),
                         [](const ::testing::TestParamInfo<RegCase>& param) {
                           std::string n;
                           for (const char* p = param.param.name; *p; ++p) {
                             // Every character other than a letter or digit becomes an underscore,
                             // as GoogleTest requires, so two row names must not differ in
                             // punctuation alone. The cast is there because isalnum must not be
                             // given a negative char.
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return n;
                         });

TEST_F(RegistryScriptTest, RootKeysReachTheirOwnHives) {
  // The same path gets 'machine' in one hive and then 'user' in the other. The script goes back to
  // the first hive to read, so if the two shared storage the later 'user' would come out.
  ASSERT_EQ(Run(R"(var r: TRegistry; begin r := TRegistry.Create;
      r.RootKey := HKEY_LOCAL_MACHINE; r.OpenKey('\Software\Vorelta\Hive', True); r.WriteString('Where', 'machine');
      r.RootKey := HKEY_CURRENT_USER; r.OpenKey('\Software\Vorelta\Hive', True); r.WriteString('Where', 'user');
      r.RootKey := HKEY_LOCAL_MACHINE; r.OpenKeyReadOnly('\Software\Vorelta\Hive'); Print(r.ReadString('Where')); end.)"),
            "machine\n");
  auto machine = RegistryKey::Open(RegHive::LocalMachine, "Software\\Vorelta\\Hive");
  auto user = RegistryKey::Open(RegHive::CurrentUser, "Software\\Vorelta\\Hive");
  // Both handles are dereferenced below, so the test has to stop here if either key could not be
  // opened.
  ASSERT_TRUE(machine && user);
  // Reading through the platform's own interface checks the hives independently. A script class
  // that mixed up the two root keys both when writing and when reading would still print 'machine'
  // above.
  EXPECT_EQ(machine->ReadString("Where"), "machine");
  EXPECT_EQ(user->ReadString("Where"), "user");
}

TEST_F(RegistryScriptTest, ReadsValuesOtherProgramsWrote) {
  // The host creates the values directly, because this test needs types that TRegistry's write
  // methods do not produce in these scripts, such as expandable strings and 64-bit integers.
  auto key = RegistryKey::Create(RegHive::CurrentUser, "Software\\Other");
  ASSERT_TRUE(key);
  // ReadString accepts an expandable string but returns it as stored, so the script sees %DRIVE%
  // and not the variable's value.
  ASSERT_TRUE(key->WriteExpandString("Path", "%DRIVE%\\x"));
  // The value 7 would fit an Integer, yet ReadInteger refuses it: the stored type decides, not the
  // size of the number.
  ASSERT_TRUE(key->WriteQWord("Big", 7));
  // ReadFloat expects the eight bytes of a Double, and these four cannot be one, so it reports an
  // invalid data type.
  ASSERT_TRUE(key->WriteBinary("Short", "abcd"));
  // The same 32 bits read as a signed Integer are 0xFFFFFFFE - 2^32 = -2. ReadBool takes this as
  // True, so a Boolean does not have to be stored as exactly 1.
  ASSERT_TRUE(key->WriteDWord("Flags", 0xFFFFFFFEu));
  EXPECT_EQ(Run(R"(var r: TRegistry; begin r := TRegistry.Create; r.OpenKeyReadOnly('\Software\Other');
      Print(r.ReadString('Path')); Print(IntToStr(r.ReadInteger('Flags')) + ' ' + BoolToStr(r.ReadBool('Flags'), True));
      try r.ReadInteger('Big'); except on E: Exception do Print(E.Message); end;
      try r.ReadFloat('Short'); except on E: Exception do Print(E.Message); end; end.)"),
            "%DRIVE%\\x\n-2 True\nInvalid data type for 'Big'\nInvalid data type for 'Short'\n");
}

// The second process checks what the script wrote, value by value, through
// the platform's registry; its exit code names the first mismatch.
VLTEST_CHILD_MAIN(registry_reader) {
  // Each check returns its own code from 10 up, and 0 means that everything matched. The checks
  // run in order, so a code also says that the ones before it passed. New checks need a code not
  // used yet.
  auto key = RegistryKey::Open(RegHive::CurrentUser, "Software\\Vorelta\\Shared");
  if (!key) return 10;
  // Text outside ASCII shows that the name survives the way from script to registry and back
  // unchanged.
  if (key->ReadString("Name") != "页面") return 11;
  if (key->ReadDWord("Count") != 0xFFFFFFF9u) return 12;  // -7
  if (key->ReadDWord("On") != 1u) return 13;
  // 2.5 as a Double: 0x4004000000000000, little-endian.
  if (key->ReadBinary("Rate") != std::string("\0\0\0\0\0\0\x04\x40", 8)) return 14;
  // The comparison includes the order, which is the order in which the script writes the values.
  // Rearranging its write calls means changing this list too.
  if (key->ValueNames() != std::vector<std::string>{"Name", "Count", "On", "Rate"}) return 15;
  // Removed was created with a key inside it, so finding Child alone shows that DeleteKey took the
  // whole subtree.
  if (key->SubKeyNames() != std::vector<std::string>{"Child"}) return 16;
  if (RegistryKey::KeyExists(RegHive::CurrentUser, "Software\\Vorelta\\Shared\\Removed")) return 17;
  // The script never sets RootKey, so its keys belong under the current user and nothing may turn
  // up under the machine hive.
  if (RegistryKey::Open(RegHive::LocalMachine, "Software\\Vorelta\\Shared")) return 18;
  return 0;
}

TEST_F(RegistryScriptTest, AnotherProcessReadsWhatTheScriptWrote) {
  // The script frees its TRegistry before printing, so the second process starts only after the
  // writing object is gone. CreateKey('Removed\Inner') also makes the parent key, which DeleteKey
  // then removes together with its child.
  ASSERT_EQ(Run(R"(var r: TRegistry; begin r := TRegistry.Create; try
      r.OpenKey('\Software\Vorelta\Shared', True);
      r.WriteString('Name', '页面'); r.WriteInteger('Count', -7); r.WriteBool('On', True); r.WriteFloat('Rate', 2.5);
      r.CreateKey('Child'); r.CreateKey('Removed\Inner'); r.DeleteKey('Removed');
      finally r.Free; end; Print('written'); end.)"),
            "written\n");
  // The name must match the one given to VLTEST_CHILD_MAIN. Wait returns the child's exit code, so
  // a failure shows the number of the first check that did not hold; 12, for example, points to
  // Count.
  EXPECT_EQ(vltest::SpawnChild("registry_reader").Wait(), 0);
}

}  // namespace
}  // namespace scripttest
