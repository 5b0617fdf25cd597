/*
 * Pins down how settings files are edited, parsed and saved, comparing raw bytes so that line ends
 * and the byte-order mark count too. A test either loads an IniFile from a path, edits it and
 * calls Save, or feeds a string to SetText and queries the result. Edits stay in memory until
 * Save, and Modified tells whether some are pending; the platform::ini functions make one edit
 * directly on a path. The closing test starts ini_writer as two child processes on one file and
 * watches that file while they write.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <stdexcept>

#include "platform/AtomicFile.h"
#include "platform/IniFile.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using platform::IniFile;

// A file as the programs find it: byte-order mark, CRLF, comments, spaces
// around '=', a quoted value, a blank line, no line break at the very end.
const std::string kFixture =
    "\xEF\xBB\xBF; machine settings\r\n"
    "[System]\r\n"
    "DebugSwitch = 1\r\n"
    "Name=\"  Quoted Value \"  \r\n"
    "\r\n"
    "; proxy follows\r\n"
    "[Proxy]\r\n"
    "Host=example.org\r\n"
    "Port=8080";

// Each case runs one edit on a fresh copy of kFixture and compares the whole file, so a change to
// an untouched line fails as well. Section and key names match without regard to case, and the
// spelling already in the file stays.
TEST(IniFile, EditsKeepEveryOtherByte) {
  struct Case {
    const char* name;
    std::function<void(IniFile&)> edit;
    std::string expected;
  } cases[] = {
      {"overwrite keeps spelling and spacing", [](IniFile& f) { f.WriteString("system", "DEBUGSWITCH", "0"); },
       "\xEF\xBB\xBF; machine settings\r\n[System]\r\nDebugSwitch = 0\r\nName=\"  Quoted Value \"  \r\n\r\n"
       "; proxy follows\r\n[Proxy]\r\nHost=example.org\r\nPort=8080"},
      {"new key after the section's last key", [](IniFile& f) { f.WriteInteger("SYSTEM", "Level", -4); },
       "\xEF\xBB\xBF; machine settings\r\n[System]\r\nDebugSwitch = 1\r\nName=\"  Quoted Value \"  \r\nLevel=-4\r\n"
       "\r\n; proxy follows\r\n[Proxy]\r\nHost=example.org\r\nPort=8080"},
      {"new key in the last section ends the open line", [](IniFile& f) { f.WriteBool("proxy", "Enable", true); },
       "\xEF\xBB\xBF; machine settings\r\n[System]\r\nDebugSwitch = 1\r\nName=\"  Quoted Value \"  \r\n\r\n"
       "; proxy follows\r\n[Proxy]\r\nHost=example.org\r\nPort=8080\r\nEnable=1\r\n"},
      {"new section at the end", [](IniFile& f) { f.WriteString("QYXX", "QYSBH", "91330000X"); },
       "\xEF\xBB\xBF; machine settings\r\n[System]\r\nDebugSwitch = 1\r\nName=\"  Quoted Value \"  \r\n\r\n"
       "; proxy follows\r\n[Proxy]\r\nHost=example.org\r\nPort=8080\r\n[QYXX]\r\nQYSBH=91330000X\r\n"},
      {"delete a key", [](IniFile& f) { f.DeleteKey("System", "name"); },
       "\xEF\xBB\xBF; machine settings\r\n[System]\r\nDebugSwitch = 1\r\n\r\n"
       "; proxy follows\r\n[Proxy]\r\nHost=example.org\r\nPort=8080"},
      {"erase a section with its lines", [](IniFile& f) { f.EraseSection("SYSTEM"); },
       "\xEF\xBB\xBF; machine settings\r\n[Proxy]\r\nHost=example.org\r\nPort=8080"},
      {"missing key or section: nothing changes",
       [](IniFile& f) {
         // Neither call finds its target, so the text must stay equal to the fixture, and the Save
         // that follows must still succeed.
         f.DeleteKey("System", "Nope");
         f.EraseSection("Nope");
       },
       kFixture},
      {"several edits in one save",
       [](IniFile& f) {
         f.WriteString("Proxy", "Host", "proxy.local");
         // Port is the last line and has no line break. Once it is gone, the file ends with the
         // CRLF that belongs to the Host line.
         f.DeleteKey("Proxy", "Port");
         // An empty value keeps the key and the spacing around its equals sign: "DebugSwitch = 1"
         // becomes "DebugSwitch = " with the trailing space.
         f.WriteString("System", "DebugSwitch", "");
       },
       "\xEF\xBB\xBF; machine settings\r\n[System]\r\nDebugSwitch = \r\nName=\"  Quoted Value \"  \r\n\r\n"
       "; proxy follows\r\n[Proxy]\r\nHost=proxy.local\r\n"},
  };
  for (const auto& c : cases) {
    const fs::path path = vltest::TempDir() / "edit.ini";
    // The path is shared by all cases and still holds the previous case's saved result, so it is
    // written anew each time.
    vltest::WriteFile(path, kFixture);
    IniFile file(path);
    c.edit(file);
    // The edit must show in memory before Save; the same bytes are then expected on disk.
    EXPECT_EQ(file.Text(), c.expected) << c.name;
    ASSERT_TRUE(file.Save()) << c.name << ": " << file.LastError();
    EXPECT_EQ(vltest::ReadFile(path), c.expected) << c.name;
    EXPECT_FALSE(file.Modified());
  }
}

TEST(IniFile, FilesWithLfAndWithoutBomStayThatWay) {
  const fs::path path = vltest::TempDir() / "lf.ini";
  vltest::WriteFile(path, "[a]\nx=1\n\n[b]\ny=2\n");
  // "A" matches [a]. The new key goes after x=1 and before the blank line, so the gap between the
  // sections survives.
  ASSERT_TRUE(platform::ini::WriteString(path, "A", "z", "3"));
  ASSERT_TRUE(platform::ini::WriteString(path, "c", "w", "4"));
  EXPECT_EQ(vltest::ReadFile(path), "[a]\nx=1\nz=3\n\n[b]\ny=2\n[c]\nw=4\n");

  // A new file gets CRLF and no byte-order mark.
  const fs::path fresh = vltest::TempDir() / "sub/new.ini";
  // Saving does not create missing folders, so the parent must exist first.
  fs::create_directories(fresh.parent_path());
  ASSERT_TRUE(platform::ini::WriteInteger(fresh, "S", "k", 5));
  EXPECT_EQ(vltest::ReadFile(fresh), "[S]\r\nk=5\r\n");
}

TEST(IniFile, ReadsLikeTheProfileFunctions) {
  IniFile f;
  f.SetText(
      "stray=before any section\n"
      "[ Main ]\n"
      "  Text =  spaced value \t\n"
      "Quoted=\"  keep inner  \"\n"
      "Single='x'\n"
      "Half=\"open\n"
      "Empty=\n"
      ";Comment=1\n"
      "no equals sign\n"
      "dup=first\n"
      "[other]\n"
      "dup=other\n"
      "[MAIN]\n"
      "dup=second\n"
      "more=yes\n"
      "[\xE4\xB8\xAD\xE6\x96\x87]\n"      // Chinese section and key names
      "\xE5\x90\x8D=\xE5\x80\xBC\n");
  // Blanks and tabs around the value are dropped; quotes, as in the next check, protect inner
  // spaces and are removed themselves.
  EXPECT_EQ(f.ReadString("main", "TEXT", "d"), "spaced value");
  EXPECT_EQ(f.ReadString("Main", "quoted", "d"), "  keep inner  ");
  EXPECT_EQ(f.ReadString("Main", "single", "d"), "x");
  // A quote without its partner is ordinary text and stays in the value.
  EXPECT_EQ(f.ReadString("Main", "half", "d"), "\"open");
  EXPECT_EQ(f.ReadString("Main", "Empty", "d"), "");  // present but empty: not the default
  EXPECT_EQ(f.ReadString("Main", "Comment", "d"), "d");
  EXPECT_EQ(f.ReadString("Main", "no equals sign", "d"), "d");
  // Three lines set dup. The first one under [ Main ] wins; the one in the repeated [MAIN] is
  // ignored and the one in [other] belongs to that section.
  EXPECT_EQ(f.ReadString("Main", "dup", "d"), "first");
  EXPECT_EQ(f.ReadString("Main", "more", "d"), "yes");  // a repeated section adds its keys
  // Keys before the first header belong to no section, and an empty section name does not reach
  // them.
  EXPECT_EQ(f.ReadString("", "stray", "d"), "d");
  EXPECT_EQ(f.ReadString("Missing", "Text", "default"), "default");
  EXPECT_TRUE(f.SectionExists("OTHER"));
  EXPECT_FALSE(f.SectionExists("none"));
  EXPECT_TRUE(f.ValueExists("main", "EMPTY"));
  EXPECT_FALSE(f.ValueExists("main", "missing"));
  EXPECT_EQ(f.ReadString("\xE4\xB8\xAD\xE6\x96\x87", "\xE5\x90\x8D", ""), "\xE5\x80\xBC");
  // The repeated [MAIN] is listed once, in the spelling and place of its first header, with the
  // blanks inside the brackets removed.
  EXPECT_EQ(f.ReadSections(), (std::vector<std::string>{"Main", "other", "\xE4\xB8\xAD\xE6\x96\x87"}));
  EXPECT_EQ(f.ReadSection("main"),
            (std::vector<std::string>{"Text", "Quoted", "Single", "Half", "Empty", "dup", "more"}));
  EXPECT_EQ(f.ReadSectionValues("other"), (std::vector<std::pair<std::string, std::string>>{{"dup", "other"}}));
}

TEST(IniFile, IntegersAndBooleans) {
  struct Case {
    const char* text;
    // Leading digits are enough, so "12abc" gives 12. Hex may fill all 32 bits, so 0xFFFFFFFF
    // gives -1, while a decimal number too large for int, such as 99999999999, gives the default.
    int integer;  // with default 99
    // Follows the integer: zero is false and other numbers are true. Text without a usable number
    // gives the default, so "true" passes here only because the default is true.
    bool boolean;  // with default true
  } cases[] = {
      {"0", 0, false},           {"1", 1, true},         {"42", 42, true},          {" -17 ", -17, true},
      {"+8", 8, true},           {"12abc", 12, true},    {"0x1F", 31, true},        {"0xFFFFFFFF", -1, true},
      {"abc", 99, true},         {"", 99, true},         {"true", 99, true},        {"99999999999", 99, true},
      {"2147483647", 2147483647, true},                  {"-2147483648", -2147483647 - 1, true},
      {"00", 0, false},
  };
  for (const auto& c : cases) {
    IniFile f;
    f.SetText(std::string("[s]\r\nv=") + c.text + "\r\n");
    EXPECT_EQ(f.ReadInteger("s", "v", 99), c.integer) << c.text;
    EXPECT_EQ(f.ReadBool("s", "v", true), c.boolean) << c.text;
  }
  IniFile f;
  EXPECT_EQ(f.ReadInteger("s", "missing", -3), -3);
  EXPECT_FALSE(f.ReadBool("s", "missing", false));
  f.WriteBool("s", "on", true);
  f.WriteBool("s", "off", false);
  // Written as a subtraction because 2147483648 does not fit an int literal.
  f.WriteInteger("s", "n", -2147483647 - 1);
  EXPECT_EQ(f.Text(), "[s]\r\non=1\r\noff=0\r\nn=-2147483648\r\n");
}

TEST(IniFile, NamesAndValuesThatWouldBreakTheFileAreRefused) {
  const fs::path path = vltest::TempDir() / "safe.ini";
  vltest::WriteFile(path, kFixture);
  IniFile f(path);
  // The line breaks would turn one value into a new section with its own key.
  EXPECT_THROW(f.WriteString("System", "Name", "x\r\n[Injected]\r\nEvil=1"), std::invalid_argument);
  // Read back, this line would be key "a" with the value "b=v".
  EXPECT_THROW(f.WriteString("System", "a=b", "v"), std::invalid_argument);
  EXPECT_THROW(f.WriteString("System", "", "v"), std::invalid_argument);
  // A leading semicolon would make the line a comment, and the key could never be read again.
  EXPECT_THROW(f.WriteString("System", ";c", "v"), std::invalid_argument);
  EXPECT_THROW(f.WriteString("Sys]tem", "k", "v"), std::invalid_argument);
  EXPECT_THROW(f.WriteString("Sys\ntem", "k", "v"), std::invalid_argument);
  EXPECT_THROW(platform::ini::WriteString(path, "S", "K", "line\nbreak"), std::invalid_argument);
  // A refused call throws without leaving a pending edit, so the Save below must succeed and keep
  // the file as it was.
  EXPECT_FALSE(f.Modified());
  EXPECT_TRUE(f.Save());
  EXPECT_EQ(vltest::ReadFile(path), kFixture);
}

TEST(IniFile, SaveMergesIntoWhatOthersWroteMeanwhile) {
  const fs::path path = vltest::TempDir() / "merge.ini";
  vltest::WriteFile(path, kFixture);
  // Both objects load the same content before either saves, so each one's copy is out of date once
  // the other has written.
  IniFile a(path), b(path);
  a.WriteString("System", "FromA", "1");
  a.DeleteKey("Proxy", "Port");
  b.WriteString("Proxy", "FromB", "2");
  b.WriteString("System", "DebugSwitch", "0");
  ASSERT_TRUE(a.Save());
  // The copy in b lacks FromA and still has Port. Save must therefore apply only b's own edits to
  // the current file; writing b's whole text would undo what a saved.
  ASSERT_TRUE(b.Save());
  IniFile check(path);
  EXPECT_EQ(check.ReadString("System", "FromA", ""), "1");
  EXPECT_EQ(check.ReadString("Proxy", "FromB", ""), "2");
  EXPECT_EQ(check.ReadString("System", "DebugSwitch", ""), "0");
  EXPECT_FALSE(check.ValueExists("Proxy", "Port"));
  // b now holds the merged file too.
  EXPECT_EQ(b.Text(), check.Text());
  EXPECT_EQ(b.ReadString("System", "FromA", ""), "1");
  EXPECT_TRUE(check.Text().starts_with("\xEF\xBB\xBF; machine settings\r\n"));
}

TEST(IniFile, SaveKeepsPermissionsFollowsLinksAndReportsErrors) {
  const fs::path dir = vltest::TempDir() / "links";
  fs::create_directories(dir);
  const fs::path real = dir / "real.ini";
  const fs::path link = dir / "link.ini";
  vltest::WriteFile(real, "[s]\nk=1\n");
  ::chmod(real.c_str(), 0600);
  fs::create_symlink(real, link);
  ASSERT_TRUE(platform::ini::WriteString(link, "s", "k", "2"));
  // Replacing the link itself with a new file would make it a regular file; the write has to land
  // on its target.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(vltest::ReadFile(real), "[s]\nk=2\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions set above.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the file and its lock file remain: no temporary file left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before comparing. The lock
  // file is named after the link's target, not the link.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link.ini", "real.ini", "real.ini.lock"}));

  IniFile missing(vltest::TempDir() / "no/such/folder/x.ini");
  EXPECT_EQ(missing.ReadString("s", "k", "def"), "def");
  missing.WriteString("s", "k", "v");
  EXPECT_FALSE(missing.Save());
  EXPECT_FALSE(missing.LastError().empty());
  // A failed Save must keep the edits.
  EXPECT_TRUE(missing.Modified());  // still pending
}

// A FIFO with no writer, a device behind a link or a folder where a settings
// file is expected reads as an error at once and is never written through.
TEST(IniFile, OnlyARegularFileIsReadOrWritten) {
  const fs::path dir = vltest::TempDir() / "odd";
  fs::create_directories(dir);
  const fs::path fifo = dir / "fifo.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir / "zero.ini";
  // Reading this device never reaches an end, so reading to the end of the file would not return.
  fs::create_symlink("/dev/zero", zero);
  const fs::path folder = dir / "folder.ini";
  fs::create_directories(folder);
  for (const fs::path& path : {fifo, zero, folder}) {
    SCOPED_TRACE(path.filename().string());
    // Starts non-empty to prove that a failed read clears the buffer; errno is likewise reset so
    // that EINVAL must come from this call.
    std::string bytes = "stale";
    bool exists = false;
    errno = 0;
    EXPECT_FALSE(platform::ReadWholeFile(path, bytes, exists));
    EXPECT_EQ(errno, EINVAL);
    // Something is there, though unreadable as settings, which sets this apart from a missing
    // file.
    EXPECT_TRUE(exists);
    EXPECT_TRUE(bytes.empty());

    IniFile f(path);
    EXPECT_EQ(f.ReadString("s", "k", "def"), "def");
    f.WriteString("s", "k", "v");
    EXPECT_FALSE(f.Save());
    EXPECT_FALSE(platform::ini::WriteString(path, "s", "k", "v"));
  }
  struct stat st {};
  // After the refused writes all three paths must still be what they were, not replaced by a
  // regular file.
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(fs::read_symlink(zero), "/dev/zero");
  EXPECT_TRUE(fs::is_directory(folder));
}

// Writes keys <prefix>0 .. <prefix>N-1 of section [Counters], one save each,
// alternating the one-shot functions and a loaded object.
VLTEST_CHILD_MAIN(ini_writer) {
  const fs::path path = args.at(0);
  const std::string prefix = args.at(1);
  const int count = std::stoi(args.at(2));
  for (int i = 0; i < count; ++i) {
    const std::string key = prefix + std::to_string(i);
    // Even numbers use the one-shot call and odd ones a loaded object, which also updates the Last
    // key. The exit code tells which way failed.
    if (i % 2 == 0) {
      if (!platform::ini::WriteInteger(path, "Counters", key, i)) return 2;
    } else {
      IniFile f(path);
      f.WriteInteger("Counters", key, i);
      f.WriteInteger("Counters", prefix + "Last", i);
      if (!f.Save()) return 3;
    }
  }
  return 0;
}

TEST(IniFile, TwoProcessesWritingAtOnceLoseNothing) {
  const fs::path path = vltest::TempDir() / "shared.ini";
  vltest::WriteFile(path, "; shared\r\n[Counters]\r\n");
  // Must be even: only odd numbers update Last, so with 150 the final one is 149, the kCount - 1
  // expected below.
  constexpr int kCount = 150;
  auto first = vltest::SpawnChild("ini_writer", {path.string(), "A", std::to_string(kCount)});
  auto second = vltest::SpawnChild("ini_writer", {path.string(), "B", std::to_string(kCount)});

  // While they write, every look at the file finds a whole file whose keys
  // only ever grow.
  size_t seen = 0;
  bool firstDone = false, secondDone = false;
  int reads = 0;
  while (!(firstDone && secondDone)) {
    const std::string text = vltest::ReadFile(path);
    // A reader that caught a half-written or truncated file would miss the header here or the
    // final line break in the next check.
    ASSERT_TRUE(text.starts_with("; shared\r\n[Counters]\r\n")) << text;
    ASSERT_TRUE(text.ends_with("\r\n")) << text;
    IniFile snapshot;
    // Parses the text already read instead of opening the path again, so the checks and the key
    // count concern the same moment.
    snapshot.SetText(text);
    const size_t keys = snapshot.ReadSection("Counters").size();
    ASSERT_GE(keys, seen);
    seen = keys;
    ++reads;
    // A zero time-out makes this a poll, with -1 taken as still running. The flag keeps a finished
    // child from being waited for again.
    if (!firstDone && first.Wait(std::chrono::milliseconds::zero()) != -1) firstDone = true;
    if (!secondDone && second.Wait(std::chrono::milliseconds::zero()) != -1) secondDone = true;
  }
  EXPECT_GT(reads, 1);
  IniFile result(path);
  for (const char* prefix : {"A", "B"}) {
    for (int i = 0; i < kCount; ++i)
      EXPECT_EQ(result.ReadInteger("Counters", prefix + std::to_string(i), -1), i) << prefix << i;
    EXPECT_EQ(result.ReadInteger("Counters", std::string(prefix) + "Last", -1), kCount - 1);
  }
  // Each child leaves 150 numbered keys and one Last key, 302 in total; a lost or doubled key
  // changes the count.
  EXPECT_EQ(result.ReadSection("Counters").size(), 2u * kCount + 2);
}

}  // namespace
