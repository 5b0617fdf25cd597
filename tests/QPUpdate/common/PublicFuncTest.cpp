/*
 * Tests the library's general helpers. Those for versions, lists, dates, ini values and buffers
 * are checked against fixed expected results; the others meet the real system: files, started
 * programs, message windows of a second process, version resources of the built test libraries and
 * network cards. Processes signal each other through files, and a file with content to be read is
 * renamed into place, so its reader does not find it half written. The log tests call
 * ConfigureUpgradeLog first, because folder and switch stay set for the calls that follow.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <thread>

#include "QPUpdate/common/CommLog.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/MachineId.h"
#include "platform/MessageWindow.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;

namespace {

TEST(Version, NormalizeTable) {
  // The first number is padded to two digits. In a three-part version the second must be a single
  // digit and the third is padded to three: V1.2.3 becomes V01.2.003, and V1.23.4 is refused with
  // an empty result. With four parts only the first is padded. A leading V of either case is
  // required.
  const std::pair<const char*, const char*> cases[] = {
      {"V1.2.3", "V01.2.003"}, {"v10.1.25", "V10.1.025"}, {"V1.2.3.4", "V01.2.3.4"}, {"V1.23.4", ""},
      {"V123.1.1", ""},        {"V1.2", ""},              {"V1.2.3456", ""},         {"1.2.3", ""},
      {"", ""},                {"V01.2.003", "V01.2.003"}, {"V.1.1", ""},             {"V1..1", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(NormalizeVersion(in), out) << in;
    // Normalising twice must change nothing, so a text that is already in normal form can be
    // passed in again.
    EXPECT_EQ(NormalizeVersion(NormalizeVersion(in)), out) << "twice: " << in;
  }
}

TEST(Version, NormalizeProductList) {
  // 1002 keeps its key but loses its value, because 1.0.0 has no V. The blank item disappears, and
  // 1003, which has no equals sign, stays as it is.
  EXPECT_EQ(NormalizeProductList("1001=V1.2.3;1002=1.0.0; ;1003"), "1001=V01.2.003;1002=;1003");
  EXPECT_EQ(NormalizeProductList(""), "");
  EXPECT_EQ(NormalizeProductList("a b=V1.2.3"), "a;b=V01.2.003");  // a blank splits items
  // Quotes keep the blank inside one item, and the result is quoted again for the same reason.
  EXPECT_EQ(NormalizeProductList("\"a b=V1.2.3\""), "\"a b=V01.2.003\"");
}

TEST(Texts, SplitTrimmedTable) {
  struct Case {
    // A view with its own length, because the last row contains a NUL at which a plain C string
    // would already end.
    std::string_view text;
    char delimiter;
    std::vector<std::string> items;
  };
  // Blanks, tabs and line breaks split items just as the delimiter does, unless they stand in
  // quotes; a doubled quote inside quotes gives one. Empty items are dropped, so "a,,b," has two.
  const Case cases[] = {
      {"a b;c", ';', {"a", "b", "c"}},
      {"\"x y\";z", ';', {"x y", "z"}},
      {"\"say \"\"hi\"\"\";z", ';', {"say \"hi\"", "z"}},
      {" ; ;  ;x", ';', {"x"}},
      {"a,,b,", ',', {"a", "b"}},
      {"a\tb\r\nc", ';', {"a", "b", "c"}},
      {std::string_view("x;\0;y", 5), ';', {"x"}},  // a NUL ends the text
  };
  for (const Case& c : cases) {
    // Starts with an old entry to show that the list is replaced and not added to.
    TStringList list{"old"};
    SplitTrimmed(c.text, list, c.delimiter);
    EXPECT_EQ(list, c.items) << c.text;
  }
  // Text made only of blanks leaves the list untouched, so a caller that reuses a list may still
  // find earlier items in it.
  TStringList kept{"keep"};
  SplitTrimmed("   ", kept, ';');
  EXPECT_EQ(kept, TStringList{"keep"});
  // An item is put in quotes when it contains a blank, a quote or the delimiter, and inner quotes
  // are doubled. SplitTrimmed reads such text back.
  EXPECT_EQ(DelimitedText({"a", "b c", "d\"e", "f;g"}, ';'), "a;\"b c\";\"d\"\"e\";\"f;g\"");
}

TEST(Texts, CutDigitsHostAndMac) {
  std::string source = "abc";
  // Without a separator the whole text is the piece, and nothing remains. The last argument
  // decides whether the piece and its separator are removed from the source.
  EXPECT_EQ(CutAtSeparator(source, ",", true), "abc");
  EXPECT_EQ(source, "");
  source = "a,b,c";
  EXPECT_EQ(CutAtSeparator(source, ",", true), "a");
  EXPECT_EQ(source, "b,c");
  EXPECT_EQ(CutAtSeparator(source, ",", false), "b");
  EXPECT_EQ(source, "b,c");

  // Empty text passes, so a caller that needs at least one digit has to check for that itself.
  EXPECT_TRUE(IsAllDigits(""));
  EXPECT_TRUE(IsAllDigits("0123"));
  EXPECT_FALSE(IsAllDigits("12a"));
  EXPECT_FALSE(IsAllDigits("-1"));

  const std::pair<const char*, const char*> hosts[] = {
      {"HTTP://10.1.2.3:8080/path/", "http://10.1.2.3"}, {"10.1.2.3:7001/x", "http://10.1.2.3"},
      {"http://10.1.2.3/", "http://10.1.2.3"},           {"", ""},
      {"http://Host.Example/a", "http://Host.Example"},  {"http://", "http://"},
  };
  for (const auto& [in, out] : hosts) EXPECT_EQ(GetHostUrl(in), out) << in;

  EXPECT_EQ(FormatMAC("00E04C6A1B2C"), "00-E0-4C-6A-1B-2C");
  EXPECT_EQ(FormatMAC("AB"), "AB");
  // Eleven digits do not divide into pairs, so the result is empty instead of a partly formatted
  // address.
  EXPECT_EQ(FormatMAC("00E04C6A1B2"), "");
  EXPECT_EQ(FormatMAC(""), "");
}

TEST(Texts, ParamValueTrimmedVariant) {
  // The blank before the equals sign belongs to the name and has to be asked for, while the one at
  // the start of the text is trimmed.
  EXPECT_EQ(GetParamValueTrimmed(" updateTime =2026-01-01 10:00:00;x=1", "updateTime "), "2026-01-01 10:00:00");
  EXPECT_EQ(GetParamValueTrimmed("a=1;b=x&eq%y", "b"), "x&eq%y");  // last item stays escaped
  // The sequence &eq% stands for an equals sign and is turned back only in an item closed by a
  // semicolon.
  EXPECT_EQ(GetParamValueTrimmed("b=x&eq%y;", "b"), "x=y");
  // The first b has no value, so the search goes on to the next item of that name.
  EXPECT_EQ(GetParamValueTrimmed("b=;b=2;", "b"), "2");
}

TEST(System, OSNameTable) {
  using P = OSPlatform;
  struct Case {
    P platform;
    int major, minor;
    const char* name;
  };
  // Unlisted 9x versions, such as 4.3, get the general name. For NT the name "Windows 10" belongs
  // to 6.4; 10.0 has no name of its own and gives the version text that was passed in, after a
  // blank.
  const Case cases[] = {
      {P::Win32s, 3, 1, "Windows 32"},  {P::Win9x, 4, 0, "Windows 95"},   {P::Win9x, 4, 10, "Windows 98"},
      {P::Win9x, 4, 90, "Windows Me"},  {P::Win9x, 4, 3, "Windows 9x"},   {P::WinNT, 3, 51, "Windows NT 3.51"},
      {P::WinNT, 5, 1, "Windows xp系统"}, {P::WinNT, 6, 0, "Windows vista系统"}, {P::WinNT, 6, 1, "Windows 7"},
      {P::WinNT, 6, 3, "Windows 8.1"},  {P::WinNT, 6, 4, "Windows 10"},   {P::WinNT, 10, 0, " 10.0 build 19045"},
      {P::Other, 6, 1, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OSNameFor(c.platform, c.major, c.minor, "10.0 build 19045"), c.name) << c.major << "." << c.minor;
  EXPECT_FALSE(GetOSName().empty());
  EXPECT_NE(GetOSVersionText().find(" build "), std::string::npos);
}

TEST(System, ParseDateTimeRaisesOnOtherShapes) {
  const platform::TDateTime t = ParseDateTime("2026-03-05 14:30:12");
  EXPECT_EQ(platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", t), "2026-03-05 14:30:12");
  // The right shape is not enough: 2026-13-01 fits the pattern but has no valid month, and it
  // raises like the others.
  for (const char* bad : {"", "2026/03/05 14:30:12", "05.03.2026", "2026-13-01 00:00:00", "x"})
    EXPECT_THROW(ParseDateTime(bad), std::invalid_argument) << bad;
}

TEST(Files, MakeWrapFileName) {
  // A name that already has the time stamp and the wrap part is returned as it is, so wrapping
  // twice does not lengthen it.
  EXPECT_EQ(MakeWrapFileName("/x/request20240305143012007_wrap_1_2.xml"), "/x/request20240305143012007_wrap_1_2.xml");
  const std::string wrapped = MakeWrapFileName("/x.d/request.xml");
  const std::string tail = "_wrap_" + std::to_string(platform::CurrentProcessId()) + "_" +
                           std::to_string(platform::CurrentThreadId()) + ".xml";
  // The 17 characters are the time stamp: eight for the date, six for the time and three for the
  // milliseconds, as in 20240305143012007.
  ASSERT_EQ(wrapped.size(), std::string("/x.d/request").size() + 17 + tail.size());
  EXPECT_TRUE(wrapped.starts_with("/x.d/request"));
  EXPECT_TRUE(wrapped.ends_with(tail));
  // "/x.d/request" has 12 characters, so the time stamp starts at index 12.
  EXPECT_TRUE(IsAllDigits(wrapped.substr(12, 17)));
  // No extension: the name ends with the thread id; a dot in a folder is no extension.
  EXPECT_TRUE(MakeWrapFileName("/x.d/request").ends_with("_" + std::to_string(platform::CurrentThreadId())));
}

TEST(Files, SaveXmlFile) {
  const fs::path file = vltest::TempDir() / "a" / "b" / "req.xml";
  // Empty text is refused before anything is created, and further down it leaves an existing file
  // as it was.
  EXPECT_FALSE(SaveXmlFile(file, ""));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(SaveXmlFile(file, "<long>first</long>"));
  EXPECT_FALSE(SaveXmlFile(file, ""));
  EXPECT_EQ(vltest::ReadFile(file), "<long>first</long>");
  // Shorter than the text before it, so any rest of the old content would show up behind it.
  EXPECT_TRUE(SaveXmlFile(file, "<s/>"));
  EXPECT_EQ(vltest::ReadFile(file), "<s/>");
  // A folder where the file should be: the error is caught and logged.
  fs::create_directories(vltest::TempDir() / "dir.xml" / "x");
  EXPECT_FALSE(SaveXmlFile(vltest::TempDir() / "dir.xml", "<s/>"));
}

TEST(Buffers, FixedBufferCopiesAreBounded) {
  std::vector<char> buffer(kExportBufferSize + 16, 'Z');
  const std::string big(kExportBufferSize + 10, 'a');
  // This form takes no size and relies on the target having kExportBufferSize bytes. The extra 16
  // bytes filled with Z reveal a write beyond that.
  CopyToFixedBuffer(big, buffer.data());
  EXPECT_EQ(buffer[kExportBufferSize - 1], '\0');
  EXPECT_EQ(buffer[kExportBufferSize], 'Z');  // nothing beyond the buffer
  EXPECT_EQ(ReadFixedBuffer(buffer.data()).size(), kExportBufferSize - 1);
  char small[4];
  // Four bytes hold three characters and the closing NUL.
  CopyToFixedBuffer("abcdef", small, sizeof small);
  EXPECT_STREQ(small, "abc");
  char* copy = CopyToBuffer("xyz");
  EXPECT_STREQ(copy, "xyz");
  // The copy belongs to the caller, who gives it back through FreeBuffer.
  EXPECT_TRUE(FreeBuffer(copy));
}

TEST(Processes, FindByPathTellsCopiesInTwoFoldersApart) {
  // Two copies of one program file name in two folders; only the exact path matches.
  const fs::path sleep = "/bin/sleep";
  const fs::path a = vltest::TempDir() / "a" / "vlsleeper";
  const fs::path b = vltest::TempDir() / "b" / "vlsleeper";
  for (const fs::path& p : {a, b}) {
    fs::create_directories(p.parent_path());
    fs::copy_file(sleep, p);
  }
  ProcessId pidB = 0;
  // The copied sleep program runs for 30 seconds: long enough for the checks, and it ends by
  // itself if the test stops early.
  ASSERT_TRUE(CreateProcess_KQMS(b, "30", pidB));
  ProcessId found = 0;
  ASSERT_TRUE(vltest::WaitUntil([&] { return FindProcessByPath(b, found); }));
  EXPECT_EQ(found, pidB);
  EXPECT_EQ(GetProcessImagePath(pidB), b.string());
  ProcessId none = 0;
  EXPECT_FALSE(FindProcessByPath(a, none));

  // Returns 0 once the process is gone, so the search that follows needs no polling.
  EXPECT_EQ(TerminateProcessAndWait(pidB, 5000), 0);
  EXPECT_FALSE(FindProcessByPath(b, found));
  EXPECT_TRUE(TerminateProcessById(pidB));  // gone already
}

TEST(Processes, CreateProcessPassesTheParameterTextExactly) {
  const fs::path dir = vltest::TempDir() / "prog dir";
  const fs::path script = dir / "show.sh";
  // Reports the number of arguments, the first argument and the working folder. The mv makes
  // out.txt appear only when it is complete, as the test reads it as soon as it exists.
  vltest::WriteFile(script, "#!/bin/sh\nprintf '%s|%s|%s' \"$#\" \"$1\" \"$(pwd)\" > out.tmp && mv out.tmp out.txt\n");
  fs::permissions(script, fs::perms::owner_all);
  ProcessId pid = 0;
  ASSERT_TRUE(CreateProcess_KQMS(script, "PROCESSID=1234;DONTSTARTTASK=1 $(touch x) *", pid));
  EXPECT_GT(pid, 0);
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(dir / "out.txt"); }));
  // The leading 1 shows that the whole parameter text arrived as one argument. No shell touched
  // it: the star was not expanded, and the touch command did not run, so there is no file x. The
  // program starts in its own folder, whose name contains a blank.
  EXPECT_EQ(vltest::ReadFile(dir / "out.txt"), "1|PROCESSID=1234;DONTSTARTTASK=1 $(touch x) *|" + dir.string());
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(CreateProcess_KQMS(dir / "missing", "", pid));
}

TEST(IniValues, ReadSectionValuesInFileOrder) {
  const fs::path ini = vltest::TempDir() / "x.ini";
  TStringList list{"old"};
  ReadIniSectionValues(ini, "s", list);
  // A missing file leaves the list alone; once the file exists, its values replace the old entry.
  EXPECT_EQ(list, TStringList{"old"});
  vltest::WriteFile(ini, "[S]\r\nb=2\r\na = 1\r\n[t]\r\nc=3\r\n");
  ReadIniSectionValues(ini, "s", list);
  // The section is found although its case differs, the blanks around "a = 1" are gone, and
  // section t contributes nothing.
  EXPECT_EQ(list, (TStringList{"b=2", "a=1"}));
  // Line breaks inside the Base64 text are skipped.
  EXPECT_EQ(DecodeBase64Text("aGVs\r\nbG8="), "hello");
  EXPECT_EQ(DecodeBase64Text("aGVsbG8"), "");  // length not a multiple of four
}

// Communication switches: isdebug in any case, forcenettest exactly "true".
TEST(CommSwitches, Table) {
  const fs::path dir = vltest::TempDir() / "lib";
  fs::create_directories(dir);
  // Names the folder in which netauth.ini is looked up. It does not exist there yet, so both
  // switches start out off.
  ConfigureUpgradeLog(dir, "QPGrant", false);
  EXPECT_FALSE(IsCommDebug());
  EXPECT_FALSE(IsForceNetTest());
  WriteCommLog("no file, no log");
  EXPECT_FALSE(fs::exists(CommLogFile()));

  struct Case {
    const char* isdebug;
    const char* force;
    bool debug, forced;
  };
  const Case cases[] = {{"true", "true", true, true},
                        {"TRUE", "TRUE", true, false},
                        {"yes", "True", false, false},
                        {"1", "true ", false, true}};  // values are trimmed like profile values
  for (const Case& c : cases) {
    vltest::WriteFile(dir / "netauth.ini",
                      std::string("[system]\r\nisdebug=") + c.isdebug + "\r\nforcenettest=" + c.force + "\r\n");
    // Only the file changes between the rows, so both switches must be read anew and not
    // remembered.
    EXPECT_EQ(IsCommDebug(), c.debug) << c.isdebug;
    EXPECT_EQ(IsForceNetTest(), c.forced) << c.force;
  }
  vltest::WriteFile(dir / "netauth.ini", "[system]\r\nisdebug=True\r\n");
  WriteCommLog("first");
  WriteCommLog("second");
  const std::string log = vltest::ReadFile(CommLogFile());
  EXPECT_TRUE(log.starts_with("时间:"));
  // An entry is a time line followed by the text on its own line, indented by two blanks. The next
  // entry follows without an empty line.
  EXPECT_NE(log.find("\r\n  first\r\n时间:"), std::string::npos);
  EXPECT_TRUE(log.ends_with("\r\n  second\r\n"));
  // The month log stays off while debugswitch is off.
  EXPECT_FALSE(fs::exists(dir / "Log"));
}

TEST(UpgradeLogFile, LinesAndSwitch) {
  const fs::path dir = vltest::TempDir() / "lib";
  // debugswitch is read from QPConfig.ini; only "1" turns it on.
  vltest::WriteFile(vltest::DriveDir() / "Vorelta" / "Common" / "QPConfig.ini", "[system]\r\ndebugswitch=1\r\n");
  EXPECT_TRUE(ReadDebugSwitch());
  vltest::WriteFile(vltest::DriveDir() / "Vorelta" / "Common" / "QPConfig.ini", "[system]\r\ndebugswitch=true\r\n");
  EXPECT_FALSE(ReadDebugSwitch());

  // The switch is passed in as true although QPConfig.ini now reads as off. Writing goes by what
  // was configured here, not by that file.
  ConfigureUpgradeLog(dir, "QPGrant", true);
  std::string failures;
  SetFailureReportSink([&](std::string_view t) { failures += std::string(t) + "|"; });
  WriteUpgradeLog("line one\r\nand\rtwo\nparts");
  WriteUpgradeLogFmt("failed:{} {}", "x", 3);
  // The sink holds a reference to the local string, so it is removed before that string goes out
  // of scope.
  SetFailureReportSink(nullptr);
  const fs::path file = UpgradeLogFile(dir, "QPGrant", platform::Now());
  EXPECT_EQ(file.filename().string(), "QPGrant_日志_" + platform::FormatDateTime("yyyymm", platform::Now()) + ".log");
  const std::string log = vltest::ReadFile(file);
  EXPECT_TRUE(log.starts_with("【"));
  // Each line break, whether CR LF, CR or LF, becomes one blank, which keeps an entry on a single
  // line of the log.
  EXPECT_NE(log.find("】line one and two parts\r\n"), std::string::npos);
  EXPECT_NE(log.find("】failed:x 3\r\n"), std::string::npos);
  // Only the second message reached the sink, and without the time that stands before it in the
  // log.
  EXPECT_EQ(failures, "failed:x 3|");
}

}  // namespace

namespace {

// Values of the version resource as the build wrote them into the test peers.
TEST(System, FileVersionStringFromTheVersionResource) {
  const fs::path client = vltest::BinDir() / "libQPTestClient.so";
  // The position is the index passed to the function. Valid indexes run from 1 to 9, so the first
  // entry only fills the place of 0.
  const char* want[10] = {"",           "测试产品", "V03.1.020", "Test client", "(C) test", "3.1.20.400",
                          "Test Co",    "TM",       "QPTestClient", "QPTestClient.dll"};
  for (int index = 1; index <= 9; ++index)
    EXPECT_EQ(qpupdate::GetFileVersionString(client, index), want[index]) << index;
  for (int index : {0, 10, -1}) EXPECT_EQ(qpupdate::GetFileVersionString(client, index), "") << index;
  // Strings only in an English block: nothing for any index.
  const fs::path english = vltest::BinDir() / "libQPTestNoExport.so";
  for (int index = 0; index <= 10; ++index) EXPECT_EQ(qpupdate::GetFileVersionString(english, index), "") << index;
  // No file, no module.
  vltest::WriteFile(vltest::TempDir() / "plain.txt", "text");
  EXPECT_EQ(qpupdate::GetFileVersionString(vltest::TempDir() / "plain.txt", 5), "");
  EXPECT_EQ(qpupdate::GetFileVersionString(vltest::TempDir() / "missing.dll", 5), "");
}

}  // namespace

// A second process owning message windows: a main window first, then two
// more; it writes their handles and stays until the gate file appears.
VLTEST_CHILD_MAIN(window_owner) {
  auto answer = [](const platform::WindowMessage&) -> int64_t { return 1; };
  auto main = platform::MessageWindow::Create("VLMainFrame", "main", answer);
  auto target = platform::MessageWindow::Create("VLTargetClass", "target", answer);
  auto other = platform::MessageWindow::Create("VLOther", "other", answer);
  // Written only after all windows exist, so the parent can query them as soon as it has the
  // handles. The rename keeps it from reading half a line.
  vltest::WriteFile(args.at(0) + ".tmp", std::to_string(main->handle()) + " " + std::to_string(target->handle()));
  fs::rename(args.at(0) + ".tmp", args.at(0));
  return vltest::WaitUntil([&] { return fs::exists(args.at(1)); }, vltest::kHangBound) ? 0 : 3;
}

namespace {

TEST(Processes, WindowsOfAnotherProcessByMainWindowAndClass) {
  // Windows of this process that must not be taken for the child's.
  auto mine = platform::MessageWindow::Create("VLTargetClass", "mine", [](const platform::WindowMessage&) -> int64_t { return 0; });
  const fs::path handles = vltest::TempDir() / "handles";
  const fs::path gate = vltest::TempDir() / "gate";
  auto child = vltest::SpawnChild("window_owner", {handles.string(), gate.string()});
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(handles); }));
  platform::WindowHandle mainWindow = 0, target = 0;
  std::istringstream(vltest::ReadFile(handles)) >> mainWindow >> target;
  const auto pid = static_cast<ProcessId>(child.pid());

  // The child's first window is its main window, even though two more were created after it.
  EXPECT_EQ(GetProcessMainWindow(pid), mainWindow);
  // Class names compare without case.
  EXPECT_EQ(FindProcessWindowByClass(pid, "vltargetclass"), target);
  EXPECT_EQ(FindProcessWindowByClass(pid, "VLMainFrame"), mainWindow);
  EXPECT_EQ(FindProcessWindowByClass(pid, "NoSuchClass"), 0u);
  EXPECT_EQ(GetProcessMainWindow(platform::CurrentProcessId()), mine->handle());
  EXPECT_EQ(GetProcessMainWindow(0), 0u);
  EXPECT_EQ(FindProcessWindowByClass(0, "VLTargetClass"), 0u);

  // The existence of the gate file is enough to release the child. Its exit has to be awaited
  // before the checks that its windows are gone.
  vltest::WriteFile(gate, "");
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(GetProcessMainWindow(pid), 0u) << "a process that ended has no windows";
  EXPECT_EQ(FindProcessWindowByClass(pid, "VLTargetClass"), 0u);
}

// Addresses by device name, as the machine id reads them.
TEST(System, AdapterMacByDeviceName) {
  size_t cards = 0;
  std::error_code ec;
  // If the folder cannot be opened, the error code is set and the loop is skipped without an
  // exception.
  for (fs::directory_iterator it(platform::kSysClassNet, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string hex;
    // Drops the colons and the line end and raises the letters, so 00:e0:4c:6a:1b:2c becomes
    // 00E04C6A1B2C, the form GetAdapterMAC returns.
    for (char c : vltest::ReadFile(it->path() / "address"))
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (hex.find_first_not_of('0') == std::string::npos) hex.clear();  // no address
    EXPECT_EQ(GetAdapterMAC(name, true), hex) << name;
    // Not every card reports a permanent address, so only the form is checked: nothing, or twelve
    // characters.
    const std::string permanent = GetAdapterMAC(name, false);
    EXPECT_TRUE(permanent.empty() || permanent.size() == 12) << name << " " << permanent;
    if (!hex.empty()) ++cards;
  }
  // Names that would lead out of the folder must not be followed as paths. "../class/net/lo" would
  // otherwise reach the loopback device.
  for (const char* bad : {"", "..", "../class/net/lo", "no-such-card"}) EXPECT_EQ(GetAdapterMAC(bad, true), "") << bad;
  // Comes last, so the refused names are checked even on a machine without a usable card.
  if (cards == 0) GTEST_SKIP() << "no card with an address on this machine";
}

}  // namespace
