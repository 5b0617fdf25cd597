// The verbs of processes, programs and libraries through the framework's
// native scheme and the built libVLNative.so, with real child programs and
// recording scripts in place of the opener and the elevation command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string_view>
#include <thread>

#include "VLNative/host/QtMainThread.h"
#include "VLNative/hostverbs/SharedHost.h"
#include "VLNative/transfers/TransferServers.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/ProcessRestart.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// `text` with non-ASCII bytes, "%" and the characters of `alsoEscaped`
// written as %XX escapes.
std::string Escaped(const std::string& text, std::string_view alsoEscaped = "") {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80 && c != '%' && alsoEscaped.find(static_cast<char>(c)) == std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A header value as pages send it: URL-encoded UTF-8.
std::string Enc(const std::string& text) { return Escaped(text); }

void WriteScript(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  vltest::WriteFile(file, "#!/bin/sh\n" + body);
  ::chmod(file.c_str(), 0755);
}

// A script that records its working folder, an environment variable and
// its arguments (one a line) into `record`, then exits with `code`.
void WriteRecorder(const fs::path& file, const fs::path& record, int code = 0) {
  WriteScript(file, "{ pwd; printf '%s\\n' \"$VL_HOST_MARK\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                        record.string() + ".part'\nmv '" + record.string() + ".part' '" + record.string() +
                        "'\nexit " + std::to_string(code) + "\n");
}

// A "file:" address of a local path: blanks, "%" and non-ASCII bytes escaped.
std::string FileUrl(const fs::path& file) { return "file://" + Escaped(file.string(), " "); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

platform::ChildProcess StartSleep(const fs::path& program) {
  platform::Command command;
  command.program = program;
  command.args = {"60"};
  std::error_code ec;
  platform::ChildProcess child = platform::ChildProcess::Start(command, ec);
  EXPECT_TRUE(child.valid()) << ec.message();
  return child;
}

TEST(HostVerbs, FindsAndEndsProcessesByTheirFullPath) {
  vltest::VLNativeHost& host = vlhost::SharedHost();
  const fs::path a = vltest::TempDir() / "one" / "sleep";
  const fs::path b = vltest::TempDir() / "two dirs" / "sleep";
  for (const fs::path& p : {a, b}) {
    fs::create_directories(p.parent_path());
    fs::copy_file("/bin/sleep", p);
  }
  platform::ChildProcess childA = StartSleep(a);
  platform::ChildProcess childB = StartSleep(b);
  ASSERT_TRUE(vltest::WaitUntil([&] { return platform::ProcessExePath(childB.pid()) == b; }));
  ASSERT_TRUE(vltest::WaitUntil([&] { return platform::ProcessExePath(childA.pid()) == a; }));

  struct Case {
    std::string path;
    int expected;
  };
  const Case cases[] = {
      {a.string(), childA.pid()},
      {b.string(), childB.pid()},
      {"sleep", 0},                                     // a bare name: the full path must match
      {(vltest::TempDir() / "three" / "sleep").string(), 0},  // same name, another folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = host.Call("GetProcessID", {{"procname", Enc(c.path)}});
    EXPECT_EQ(r.mimeType, "application/integer");
    EXPECT_EQ(r.body, std::to_string(c.expected));
  }
  EXPECT_EQ(host.Call("GetProcessFile", {{"processid", std::to_string(childB.pid())}}).body, b.string());
  EXPECT_EQ(host.Call("GetProcessFile", {{"processid", "0"}}).body, "");

  EXPECT_EQ(host.Call("KillProcess", {{"procname", "sleep"}}).body, "false");
  EXPECT_EQ(host.Call("KillProcess", {{"procname", Enc(a.string())}}).body, "true");
  EXPECT_EQ(childA.Wait(vltest::kHangBound), 128 + 9);
  EXPECT_TRUE(platform::IsProcessRunning(childB.pid()));  // the copy in the other folder lives on
  EXPECT_EQ(host.Call("KillProcess", {{"procname", Enc(a.string())}}).body, "false");
  EXPECT_EQ(host.Call("GetProcessID", {{"procname", Enc(a.string())}}).body, "0");
  childB.Kill();
}

TEST(HostVerbs, OwnProcessAndGuids) {
  vltest::VLNativeHost& host = vlhost::SharedHost();
  EXPECT_EQ(host.Call("CurrentProcessId").body, std::to_string(::getpid()));
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(host.Call("CurrentProcessFile").body, self.string());
  EXPECT_EQ(host.Call("CurrentProcessFilename").body, self.filename().string());
  EXPECT_EQ(host.Call("CurrentProcessDir").body, self.parent_path().string());
  EXPECT_EQ(host.Call("CurrentProcessPath").body, self.parent_path().string() + "/");

  // The arguments after the program name, read here from the kernel.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  const auto line = host.Call("GetCommandLine");
  EXPECT_EQ(line.mimeType, "application/json");
  EXPECT_EQ(nlohmann::json::parse(line.body), nlohmann::json(std::vector<std::string>(args.begin() + 1, args.end())));

  const std::regex guid("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    const std::string g = host.Call("CreateGUID").body;
    EXPECT_TRUE(std::regex_match(g, guid)) << g;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(HostVerbs, ExecAndWaitPassesArgumentsUnchanged) {
  vltest::VLNativeHost& host = vlhost::SharedHost();
  const fs::path dir = vltest::TempDir() / "tool dir";
  const fs::path record = vltest::TempDir() / "exec.txt";
  WriteRecorder(dir / "record.sh", record, 3);
  // The plug-in's environment overlay reaches the program.
  EXPECT_EQ(host.Call("SetEnvVar", {{"varname", "VL_HOST_MARK"}, {"varvalue", "overlay"}}).body, "true");

  const auto r = host.Call("ExecAndWait", {{"exefile", Enc((dir / "record.sh").string())},
                                           {"cmdline", Enc("\"a b\" c&d 'q' \"x & y\"")},
                                           {"showmode", "0"}});
  EXPECT_EQ(r.mimeType, "application/boolean");
  EXPECT_EQ(r.body, "true");  // it ran and ended (its exit code is no part of the answer)
  // The answer came after the end: the record is complete.
  EXPECT_EQ(Lines(vltest::ReadFile(record)),
            (std::vector<std::string>{dir.string(), "overlay", "a b", "c&d", "'q'", "x & y"}));

  EXPECT_EQ(host.Call("ExecAndWait", {{"exefile", Enc((dir / "none.sh").string())}}).body, "false");
}

TEST(HostVerbs, ElevatedProgramsRunThroughTheMachinesElevationCommand) {
  vltest::VLNativeHost& host = vlhost::SharedHost();
  const fs::path dir = vltest::TempDir() / "elevation";
  const fs::path elevated = vltest::TempDir() / "elevated.txt";
  const fs::path plain = vltest::TempDir() / "plain.txt";
  WriteRecorder(dir / "elevate.sh", elevated);
  WriteRecorder(dir / "MySetup.sh", plain);
  const fs::path ini = vltest::DriveDir() / "Vorelta" / "Common" / "VLNative.ini";
  fs::create_directories(ini.parent_path());
  vltest::WriteFile(ini, "[host]\nelevate=\"" + (dir / "elevate.sh").string() + "\" --ask\n");
  ASSERT_EQ(host.Call("SetEnvVar", {{"varname", "VL_HOST_MARK"}, {"varvalue", "elevated"}}).body, "true");

  // A setup program: through the elevation command, which gets the program
  // and its arguments.
  EXPECT_EQ(host.Call("ExecAndWait", {{"exefile", Enc((dir / "MySetup.sh").string())}, {"cmdline", "/S x"}}).body,
            "true");
  EXPECT_EQ(Lines(vltest::ReadFile(elevated)),
            (std::vector<std::string>{dir.string(), "elevated", "--ask", (dir / "MySetup.sh").string(), "/S", "x"}));
  EXPECT_FALSE(fs::exists(plain));

  // "runas" of ShellExecute (not waited for).
  fs::remove(elevated);
  EXPECT_EQ(host.Call("ShellExecute", {{"opera", "runas"}, {"filename", Enc((dir / "MySetup.sh").string())},
                                       {"params", "p1"}})
                .body,
            "true");
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(elevated); }));
  EXPECT_EQ(Lines(vltest::ReadFile(elevated)).back(), "p1");

  // An empty setting runs it as the user.
  vltest::WriteFile(ini, "[host]\nelevate=\n");
  EXPECT_EQ(host.Call("ExecAndWait", {{"exefile", Enc((dir / "MySetup.sh").string())}, {"cmdline", "y"}}).body,
            "true");
  EXPECT_EQ(Lines(vltest::ReadFile(plain)), (std::vector<std::string>{dir.string(), "elevated", "y"}));
}

TEST(HostVerbs, ShellExecuteOpensDocumentsWithTheDesktopOpener) {
  vltest::VLNativeHost& host = vlhost::SharedHost();
  const fs::path bin = vltest::TempDir() / "bin";
  const fs::path opened = vltest::TempDir() / "opened.txt";
  const fs::path ran = vltest::TempDir() / "ran.txt";
  WriteRecorder(bin / "xdg-open", opened);
  const fs::path doc = vltest::TempDir() / "docs" / "a report & notes.pdf";
  vltest::WriteFile(doc, "%PDF");
  const fs::path tool = vltest::TempDir() / "tools" / "run.sh";
  WriteRecorder(tool, ran);
  const std::string path = bin.string() + ":" + platform::env::Get("PATH").value_or("/usr/bin:/bin");
  ASSERT_EQ(host.Call("SetEnvVar", {{"varname", "PATH"}, {"varvalue", Enc(path)}}).body, "true");
  ASSERT_EQ(host.Call("SetEnvVar", {{"varname", "VL_HOST_MARK"}, {"varvalue", "shell"}}).body, "true");

  EXPECT_EQ(host.Call("ShellExecute", {{"opera", "open"}, {"filename", Enc(doc.string())}, {"params", "ignored"}})
                .body,
            "true");
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(opened); }));
  EXPECT_EQ(Lines(vltest::ReadFile(opened)).back(), doc.string());
  EXPECT_EQ(Lines(vltest::ReadFile(opened)).size(), 3u);  // folder, mark, the one document
  // An address is no file of this machine: it goes to the opener as it is.
  for (const std::string address : {"http://127.0.0.1:9/a?b=c", "mailto:someone@example.com"}) {
    SCOPED_TRACE(address);
    fs::remove(opened);
    EXPECT_EQ(host.Call("ShellExecute", {{"opera", "open"}, {"filename", Enc(address)}}).body, "true");
    ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(opened); }));
    EXPECT_EQ(Lines(vltest::ReadFile(opened)).back(), address);
  }

  // A program runs itself, with its parameters, in the folder asked for.
  EXPECT_EQ(host.Call("ShellExecute", {{"opera", "open"}, {"filename", Enc(tool.string())},
                                       {"params", Enc("\"one two\" 3")}, {"dir", Enc(doc.parent_path().string())}})
                .body,
            "true");
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(ran); }));
  EXPECT_EQ(Lines(vltest::ReadFile(ran)),
            (std::vector<std::string>{doc.parent_path().string(), "shell", "one two", "3"}));
}

// A file name is checked and started as one path: a relative name lies in
// the page's `dir` when one is given, else in the current folder; a program
// found there runs by that path (a program of the same name in PATH is not
// run in its place); a "file:" address is the local file it names, its
// escapes decoded and its drive letter mapped, and a missing one starts
// nothing.
TEST(HostVerbs, ShellExecuteChecksAndStartsOneResolvedPath) {
  vltest::VLNativeHost& host = vlhost::SharedHost();
  const fs::path root = vltest::TempDir() / "resolved";
  const fs::path opened = root / "opened.txt";
  const fs::path ran = root / "ran.txt";
  const fs::path wrong = root / "wrong.txt";
  WriteRecorder(root / "bin" / "xdg-open", opened);
  // A program of the same name in PATH marks that it ran in the other's place.
  WriteRecorder(root / "bin" / "tool.sh", wrong);
  const std::string path = (root / "bin").string() + ":" + platform::env::Get("PATH").value_or("/usr/bin:/bin");
  ASSERT_EQ(host.Call("SetEnvVar", {{"varname", "PATH"}, {"varvalue", Enc(path)}}).body, "true");
  ASSERT_EQ(host.Call("SetEnvVar", {{"varname", "VL_HOST_MARK"}, {"varvalue", "resolved"}}).body, "true");
  const fs::path pageDir = root / "page dir";
  vltest::WriteFile(pageDir / "readme.txt", "read me");
  WriteRecorder(pageDir / "sub" / "run.sh", ran);
  const fs::path current = root / "current";
  WriteRecorder(current / "tool.sh", ran);
  vltest::WriteFile(root / "a b%.txt", "spaced");
  const fs::path onDrive = vltest::DriveDir() / "resolved-url" / "x.sh";
  WriteRecorder(onDrive, ran);
  // The current folder of the process, restored afterwards.
  const fs::path before = fs::current_path();
  fs::current_path(current);
  struct Restore {
    fs::path folder;
    ~Restore() { fs::current_path(folder); }
  } restore{before};

  struct Case {
    const char* what;
    std::string filename;
    std::string dir;
    const char* answer;
    fs::path record;                 // the recorder that must have run (none: nothing starts)
    std::vector<std::string> lines;  // what it recorded: folder, mark, arguments
  };
  const Case cases[] = {
      {"a document relative to dir", "readme.txt", pageDir.string(), "true", opened,
       {pageDir.string(), "resolved", (pageDir / "readme.txt").string()}},
      {"a program relative to dir", "sub/run.sh", pageDir.string(), "true", ran, {pageDir.string(), "resolved", "p"}},
      {"a bare program in the current folder", "tool.sh", "", "true", ran, {current.string(), "resolved", "p"}},
      {"a file address", FileUrl(root / "a b%.txt"), "", "true", opened,
       {current.string(), "resolved", (root / "a b%.txt").string()}},
      {"a file address with a drive letter", "file:///C:/resolved-url/x.sh", "", "true", ran,
       {current.string(), "resolved", "p"}},
      {"a missing file address", "file://" + (root / "missing.txt").string(), "", "false", {}, {}},
      {"a missing name relative to dir", "missing.txt", pageDir.string(), "false", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& f : {opened, ran, wrong}) fs::remove(f);
    EXPECT_EQ(host.Call("ShellExecute", {{"opera", "open"}, {"filename", Enc(c.filename)}, {"params", "p"},
                                         {"dir", Enc(c.dir)}})
                  .body,
              c.answer);
    if (c.record.empty()) continue;
    if (!vltest::WaitUntil([&] { return fs::exists(c.record); })) {
      ADD_FAILURE() << "nothing was started";
      continue;
    }
    EXPECT_EQ(Lines(vltest::ReadFile(c.record)), c.lines);
    EXPECT_FALSE(fs::exists(wrong));
  }
}

// The shell's verbs on what is no program to run: a local file that is not
// there answers false with every verb and starts nothing (neither the
// desktop's opener nor the elevation command, whose failure would come too
// late to be seen); "edit" and "print" of a program hand it to the opener
// instead of running it. Opener and elevation command are scripts that
// append what they are given to a log.
TEST(HostVerbs, ShellExecuteStartsNothingForAMissingFileAndRunsProgramsOnlyToOpenThem) {
  vltest::VLNativeHost& host = vlhost::SharedHost();
  const fs::path dir = vltest::TempDir() / "shell verbs";
  const fs::path openerLog = dir / "opener.log";
  const fs::path elevationLog = dir / "elevation.log";
  WriteScript(dir / "bin" / "xdg-open", "printf '%s\\n' \"$*\" >> '" + openerLog.string() + "'\n");
  WriteScript(dir / "elevate.sh", "printf '%s\\n' \"$*\" >> '" + elevationLog.string() + "'\n");
  const fs::path ini = vltest::DriveDir() / "Vorelta" / "Common" / "VLNative.ini";
  fs::create_directories(ini.parent_path());
  vltest::WriteFile(ini, "[host]\nelevate=\"" + (dir / "elevate.sh").string() + "\" --ask\n");
  const std::string path = (dir / "bin").string() + ":" + platform::env::Get("PATH").value_or("/usr/bin:/bin");
  ASSERT_EQ(host.Call("SetEnvVar", {{"varname", "PATH"}, {"varvalue", Enc(path)}}).body, "true");
  const auto logOf = [](const fs::path& log) { return fs::exists(log) ? vltest::ReadFile(log) : std::string(); };

  struct Case {
    std::string verb;
    bool program;  // a 0755 script that marks its run; else a name with no file
    const char* answer;
  };
  const Case cases[] = {
      {"open", false, "false"},  {"Open", false, "false"},    {"OPEN", false, "false"},
      {"", false, "false"},      {"edit", false, "false"},    {"Print", false, "false"},
      {"explore", false, "false"}, {"runas", false, "false"}, {"edit", true, "true"},
      {"print", true, "true"},   {"Print", true, "true"},
  };
  int row = 0;
  std::vector<fs::path> programs;
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.verb + "\"" + (c.program ? " of a program" : " of a missing file"));
    const fs::path file = dir / ("file " + std::to_string(++row) + ".sh");
    if (c.program) {
      WriteScript(file, "touch '" + file.string() + ".ran'\n");
      programs.push_back(file);
    }
    EXPECT_EQ(host.Call("ShellExecute", {{"opera", c.verb}, {"filename", Enc(file.string())}, {"params", "p"}}).body,
              c.answer);
    if (c.program) {
      // The opener has it: the program was not run in its place.
      const auto opened = [&] { return logOf(openerLog).find(file.string()) != std::string::npos; };
      const auto ran = [&] { return fs::exists(file.string() + ".ran"); };
      EXPECT_TRUE(vltest::WaitUntil([&] { return opened() || ran(); }));
      EXPECT_TRUE(opened()) << logOf(openerLog);
      EXPECT_FALSE(ran());
    }
  }
  // Nothing was started for a missing file (a short wait of its own: the
  // starts that answered true above have all been seen already).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> opened = Lines(logOf(openerLog));
  EXPECT_EQ(opened.size(), programs.size()) << logOf(openerLog);
  for (const fs::path& p : programs) {
    EXPECT_NE(std::find(opened.begin(), opened.end(), p.string()), opened.end()) << p;
    EXPECT_FALSE(fs::exists(p.string() + ".ran")) << p;
  }
  EXPECT_EQ(logOf(elevationLog), "");
  fs::remove(ini);
}

TEST(HostVerbs, NeedAdminPrivileges) {
  vltest::VLNativeHost& host = vlhost::SharedHost();
  const fs::path dir = vltest::TempDir() / "admin";
  fs::create_directories(dir);
  vltest::WriteFile(dir / "setup", "plain");
  vltest::WriteFile(dir / "tool", "plain");
  vltest::WriteFile(dir / "tool.manifest", "<assembly/>");
  fs::copy_file(vltest::BinDir() / "libVLAdminPeer.so", dir / "admin.bin");
  fs::copy_file(vltest::BinDir() / "libVLUserPeer.so", dir / "user.bin");
  struct Case {
    std::string program;
    const char* expected;
  };
  const Case cases[] = {
      {(dir / "MySetup.exe").string(), "true"},    // the name rule, file or not
      {"C:\\x\\AutoUpdate.exe", "true"},           // the last part after "\"
      {(dir / "setup").string(), "false"},         // the rule is case-sensitive
      {(dir / "tool").string(), "true"},           // a .manifest file beside it
      {(dir / "admin.bin").string(), "true"},      // manifest resource: requireAdministrator
      {(dir / "user.bin").string(), "false"},      // manifest resource: asInvoker
      {(dir / "missing.bin").string(), "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const auto r = host.Call("NeedAdminPrivileges", {{"exefile", Enc(c.program)}});
    EXPECT_EQ(r.mimeType, "application/boolean");
    EXPECT_EQ(r.body, c.expected);
  }
}

TEST(HostVerbs, LibrariesOfPagesAndForeignNumbers) {
  vltest::VLNativeHost& host = vlhost::SharedHost();
  const fs::path dir = vltest::TempDir() / "libs";
  fs::create_directories(dir);
  fs::copy_file(vltest::BinDir() / "libVLUserPeer.so", dir / "libVLUserPeer.so");
  const auto loaded = host.Call("LoadLibrary", {{"dllfile", Enc((dir / "VLUserPeer.dll").string())}});
  EXPECT_EQ(loaded.mimeType, "application/integer");
  const long long handle = std::stoll(loaded.body);
  EXPECT_GT(handle, 32);
  EXPECT_EQ(host.Call("LoadLibrary", {{"dllfile", Enc((dir / "none.dll").string())}}).body, "0");
  // A name without a folder lies in the host folder: the library path is
  // never searched.
  EXPECT_EQ(host.Call("LoadLibrary", {{"dllfile", "libc.so.6"}}).body, "0");

  // Numbers the plug-in did not hand out are refused.
  for (const std::string& foreign : std::vector<std::string>{"0", "1", "32", "33", std::to_string(handle + 1), "-5", "x"}) {
    SCOPED_TRACE(foreign);
    EXPECT_EQ(host.Call("FreeLibrary", {{"libModule", foreign}}).body, "false");
  }
  EXPECT_EQ(host.Call("FreeLibrary", {{"libModule", std::to_string(handle)}}).body, "true");
  EXPECT_EQ(host.Call("FreeLibrary", {{"libModule", std::to_string(handle)}}).body, "false");
}

}  // namespace

namespace {

// A host that asks the plug-in to restart it. Its first run records its pid
// in <records>/first and restarts; the run that comes back records its pid
// and arguments in <records>/second and ends.
VLTEST_CHILD_MAIN(restart_host) {
  const fs::path records = args.at(0);
  if (fs::exists(records / "first")) {
    std::string text = std::to_string(::getpid()) + "\n";
    for (const std::string& a : args) text += a + "\n";
    vltest::WriteFile(records / "second.part", text);
    fs::rename(records / "second.part", records / "second");
    return 0;
  }
  vltest::WriteFile(records / "first", std::to_string(::getpid()));
  vltest::VLNativeHost& host = vlhost::SharedHost();
  host.Call("Restart", {{"cmdline", "ignored & echo"}});
  ::sleep(20);  // ended by the restart before this passes
  return 3;
}

// A copy of this test program as the host program `name` in `folder`,
// beside a copy of the plug-in; its path.
fs::path PlaceHost(const fs::path& folder, const fs::path& name) {
  fs::create_directories(folder);
  fs::copy_file(fs::read_symlink("/proc/self/exe"), folder / name);
  fs::copy_file(vltest::BinDir() / "libVLNative.so", folder / "libVLNative.so");
  return folder / name;
}

TEST(HostVerbs, RestartComesBackWithTheSameArguments) {
  // The host program lies in a folder with blanks and "&".
  const fs::path folder = vltest::TempDir() / "host dir & co";
  const fs::path program = PlaceHost(folder, fs::read_symlink("/proc/self/exe").filename());
  const fs::path records = vltest::TempDir() / "records";
  fs::create_directories(records);
  const std::vector<std::string> args = {records.string(), "a b", "say \"hi\"", "x & y", "'q'", ""};

  vltest::Child first = vltest::SpawnChildFrom(program, "restart_host", args);
  const int firstPid = first.pid();
  EXPECT_EQ(first.Wait(vltest::kHangBound), 128 + SIGKILL);
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(records / "second"); }, vltest::kHangBound));
  const std::vector<std::string> lines = Lines(vltest::ReadFile(records / "second"));
  ASSERT_EQ(lines.size(), args.size() + 1);
  EXPECT_EQ(vltest::ReadFile(records / "first"), std::to_string(firstPid));
  EXPECT_NE(lines[0], std::to_string(firstPid));  // a new process
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), args);
}

// A host whose program has lost its execute bit (as an update may leave
// it). It records in <records>/direct what restarting a program that cannot
// run answers, one "<answer> <reason>" line per program (its own, a missing
// file, a folder). The plug-in's restart would give a program file of the
// user's the owner's bit back: the host's name then gets a file that is no
// program and cannot run (as a failed update may leave it: a saved error
// page), and the host asks the plug-in to restart it; a host that is still
// there afterwards records its pid as its next verb answers it.
VLTEST_CHILD_MAIN(unrunnable_host) {
  const fs::path records = args.at(0);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  fs::permissions(self, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove);
  std::string direct;
  for (const fs::path& program : {self, self.parent_path() / "gone", self.parent_path()}) {
    std::error_code error;
    const bool answer = platform::RestartThisProcess(program, {"x"}, error);
    direct += (answer ? "true " : "false ") + error.message() + "\n";
  }
  vltest::WriteFile(records / "direct", direct);
  const fs::path page = self.string() + ".page";
  vltest::WriteFile(page, "<html>502 Bad Gateway</html>\n");
  fs::rename(page, self);
  vltest::VLNativeHost& host = vlhost::SharedHost();
  const auto restart = host.Call("Restart", {{"cmdline", ""}});
  vltest::WriteFile(records / "after", restart.body + "|" + host.Call("CurrentProcessId", {}).body);
  return 0;
}

TEST(HostVerbs, ARestartThatCannotStartTheProgramKeepsTheHost) {
  const fs::path folder = vltest::TempDir() / "host dir";
  const fs::path program = PlaceHost(folder, fs::read_symlink("/proc/self/exe").filename());
  const fs::path records = vltest::TempDir() / "records";
  fs::create_directories(records);

  vltest::Child host = vltest::SpawnChildFrom(program, "unrunnable_host", {records.string()});
  const int hostPid = host.pid();
  ASSERT_EQ(host.Wait(vltest::kHangBound), 0);
  const std::string denied = std::make_error_code(std::errc::permission_denied).message();
  const std::string missing = std::make_error_code(std::errc::no_such_file_or_directory).message();
  EXPECT_EQ(Lines(vltest::ReadFile(records / "direct")),
            (std::vector<std::string>{"false " + denied, "false " + missing, "false " + denied}));
  // The verb gives the page no result, and the host answers the next verb.
  EXPECT_EQ(vltest::ReadFile(records / "after"), "|" + std::to_string(hostPid));
  std::string log;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".log") log += vltest::ReadFile(e.path());
  }
  EXPECT_NE(log.find("[Restart]" + program.string()), std::string::npos) << log;
  EXPECT_NE(log.find(denied), std::string::npos) << log;
}

}  // namespace

namespace {

// A host that updates its own folder from an archive, then asks the
// plug-in to restart it. Its first run records its pid in <records>/first,
// extracts the archive args[1] into its folder through the plug-in loaded
// from there, and restarts; the run that comes back records its pid in
// <records>/second and ends.
VLTEST_CHILD_MAIN(updating_host) {
  const fs::path records = args.at(0);
  if (fs::exists(records / "first")) {
    vltest::WriteFile(records / "second.part", std::to_string(::getpid()));
    fs::rename(records / "second.part", records / "second");
    return 0;
  }
  vltest::WriteFile(records / "first", std::to_string(::getpid()));
  const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
  vltest::VLNativeHost host(vltest::VLNativeHost::InFolder{folder});
  if (host.Call("ExtractZipFile", {{"zipFile", Enc(args.at(1))}, {"desDir", Enc(folder.string())}}).body != "true") {
    return 4;
  }
  host.Call("Restart");
  ::sleep(20);  // ended by the restart before this passes
  return 3;
}

// The host program replaced by an extraction from an archive that stores no
// Unix mode (MS-DOS attributes only) still starts: Restart brings the host
// back from the new file.
TEST(HostVerbs, RestartComesBackAfterTheHostUpdatedItselfFromAnArchive) {
  const fs::path folder = vltest::TempDir() / "updating";
  PlaceHost(folder, "HOST");
  const fs::path zip = vltest::TempDir() / "update.zip";
  ASSERT_EQ(std::system(("cd '" + folder.string() + "' && zip -q0k '" + zip.string() + "' HOST").c_str()), 0);
  const fs::path records = vltest::TempDir() / "update-records";
  fs::create_directories(records);

  vltest::Child first = vltest::SpawnChildFrom(folder / "HOST", "updating_host", {records.string(), zip.string()});
  const int firstPid = first.pid();
  EXPECT_EQ(first.Wait(vltest::kHangBound), 128 + SIGKILL);
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(records / "second"); }, vltest::kHangBound));
  EXPECT_EQ(vltest::ReadFile(records / "first"), std::to_string(firstPid));
  EXPECT_NE(vltest::ReadFile(records / "second"), std::to_string(firstPid));  // a new process
  struct stat st {};
  ASSERT_EQ(::stat((folder / "HOST").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
}

}  // namespace

namespace {

// A host that updates itself while it runs, moving its running program
// aside, then asks the plug-in to restart it or just ends. args: the
// records folder, the URL of the update (an archive, or the new program
// itself for "RenameFile+download"), the way the new program takes the name,
// the host's folder, and "Restart" or "end". The ways: "CopyDir" (the
// archive extracted into <folder>/stage, then a folder copy over the host's
// folder); "RenameFile+CopyFile" and "RenameFile+RenameFile" (extracted
// into the stage, the running program renamed to HOST.old, the new one
// copied or renamed to HOST); "RenameFile+download" (the running program
// renamed to HOST.old, the new one downloaded to HOST). Everything goes
// through the plug-in loaded from the folder, asking it nothing of the
// host's own names. Its first run records its pid in <records>/first; the
// run that comes back (restarted, or started again by the user) records its
// pid, its program file, the last line of the program it runs and the
// plug-in's CurrentProcessFile in <records>/second, one a line, and ends.
VLTEST_CHILD_MAIN(self_updating_host) {
  const fs::path records = args.at(0);
  const std::string url = args.at(1);
  const std::string way = args.at(2);
  const fs::path folder = args.at(3);
  const bool restart = args.at(4) == "Restart";
  if (fs::exists(records / "first")) {
    const std::string image = vltest::ReadFile("/proc/self/exe");
    std::string text = std::to_string(::getpid()) + "\n" + fs::read_symlink("/proc/self/exe").string() + "\n" +
                       image.substr(image.rfind('\n', image.size() - 2) + 1);
    vltest::VLNativeHost host(vltest::VLNativeHost::InFolder{folder});
    text += host.Call("CurrentProcessFile").body + "\n";
    vltest::WriteFile(records / "second.part", text);
    fs::rename(records / "second.part", records / "second");
    return 0;
  }
  vltest::WriteFile(records / "first", std::to_string(::getpid()));
  vltest::EnsureQtApplication();
  vltest::VLNativeHost host(vltest::VLNativeHost::InFolder{folder});
  const fs::path program = folder / "HOST";
  const auto moveAside = [&] {
    return host.Call("RenameFile", {{"oldname", Enc(program.string())},
                                    {"newname", Enc((folder / "HOST.old").string())}})
               .body == "true";
  };
  const bool direct = way == "RenameFile+download";
  if (direct && !moveAside()) return 8;
  const fs::path zip = folder / "update.zip";
  if (host.Call("download", {{"url", url}, {"filename", Enc((direct ? program : zip).string())}, {"onDone", "d"}})
          .body != "true") {
    return 4;
  }
  const auto done = [&] {
    for (const std::string& s : host.View()->Scripts()) {
      if (s.rfind("d(", 0) == 0 || s.find(" d(") != std::string::npos) return true;
    }
    return false;
  };
  if (!vltest::ServeMainThread(done, vltest::kHangBound)) return 5;
  const fs::path stage = folder / "stage";
  if (!direct &&
      host.Call("ExtractZipFile", {{"zipFile", Enc(zip.string())}, {"desDir", Enc(stage.string())}}).body != "true") {
    return 6;
  }
  if (way == "CopyDir") {
    if (host.Call("CopyDir", {{"srcDir", Enc(stage.string())}, {"desDir", Enc(folder.string())},
                              {"ignoreIfExists", "false"}})
            .body != "true") {
      return 7;
    }
  } else if (way == "RenameFile+CopyFile") {
    if (!moveAside() || host.Call("CopyFile", {{"srcFile", Enc((stage / "HOST").string())},
                                               {"desFile", Enc(program.string())}, {"failIfExists", "false"}})
                                .body != "true") {
      return 8;
    }
  } else if (way == "RenameFile+RenameFile") {
    if (!moveAside() || host.Call("RenameFile", {{"oldname", Enc((stage / "HOST").string())},
                                                 {"newname", Enc(program.string())}})
                                .body != "true") {
      return 8;
    }
  }
  if (!restart) return 0;
  host.Call("Restart");
  ::sleep(20);  // ended by the restart before this passes
  return 3;
}

// A host that puts a new version of itself in place while it runs, moving
// its running file aside (into the trash folder of a folder copy, or by a
// rename), comes back as the new program at its own name: restarted, as
// the plug-in took the host's name when it was loaded, not from the file
// the process runs now; or ended, and started again by the user. By a
// folder copy the archive stores no Unix mode (zip -k): the new file takes
// the mode of the program it replaces. At the freed name, the new file
// keeps its own when the archive carries one; from an archive that stores
// none, or downloaded, it came without the execute bit, and the verb that
// put it at the host's name gave it the owner's.
struct SelfUpdateCase {
  const char* name;
  const char* way;
  const char* zipOptions;  // nullptr: the new program itself is downloaded
  bool restart;            // else the host ends and the user starts HOST
  const char* moved;       // where the old program went, below the folder
  bool ownerBitAdded;      // the new program is the file as it came plus the owner's execute bit (else 0755)
};

void PrintTo(const SelfUpdateCase& c, std::ostream* out) { *out << c.name; }

class SelfUpdate : public ::testing::TestWithParam<SelfUpdateCase> {};

TEST_P(SelfUpdate, RestartComesBackAsTheNewProgramAfterTheHostMovedItselfAside) {
  const SelfUpdateCase& c = GetParam();
  const fs::path base = vltest::TempDir() / "self-update";
  const fs::path folder = base / "host";
  PlaceHost(folder, "HOST");
  ASSERT_EQ(::chmod((folder / "HOST").c_str(), 0755), 0);
  // The new version: this program with a last line of its own.
  const std::string mark = "new self " + std::string(c.name) + "\n";
  fs::create_directories(base / "new");
  vltest::WriteFile(base / "new" / "HOST", vltest::ReadFile(fs::read_symlink("/proc/self/exe")) + "\n" + mark);
  ASSERT_EQ(::chmod((base / "new" / "HOST").c_str(), 0755), 0);
  std::string served = vltest::ReadFile(base / "new" / "HOST");
  if (c.zipOptions != nullptr) {
    const fs::path zip = base / "update.zip";
    ASSERT_EQ(std::system(("cd '" + (base / "new").string() + "' && zip " + c.zipOptions + " '" + zip.string() +
                           "' HOST")
                              .c_str()),
              0);
    served = vltest::ReadFile(zip);
  }
  transfertest::SlowFileServer server(std::move(served));
  const fs::path records = base / "records";
  fs::create_directories(records);
  const std::vector<std::string> args = {records.string(), server.Url(), c.way, folder.string(),
                                         c.restart ? "Restart" : "end"};

  vltest::Child first = vltest::SpawnChildFrom(folder / "HOST", "self_updating_host", args);
  const int firstPid = first.pid();
  if (c.restart) {
    EXPECT_EQ(first.Wait(vltest::kHangBound), 128 + SIGKILL);
  } else {
    ASSERT_EQ(first.Wait(vltest::kHangBound), 0);
    // The user's next start of the application, from a shell or a menu.
    platform::Command next;
    next.program = folder / "HOST";
    next.args = {"--vltest-child=self_updating_host"};
    next.args.insert(next.args.end(), args.begin(), args.end());
    std::error_code ec;
    platform::ChildProcess started = platform::ChildProcess::Start(next, ec);
    if (!started.valid()) {
      ADD_FAILURE() << "the next start of HOST: " << ec.message();
      return;
    }
    EXPECT_EQ(started.Wait(vltest::kHangBound), 0);
  }
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(records / "second"); }, vltest::kHangBound))
      << "the record of the run that came back";
  std::vector<std::string> lines = Lines(vltest::ReadFile(records / "second"));
  EXPECT_EQ(lines.size(), 4u);
  lines.resize(4);
  EXPECT_NE(lines[0], std::to_string(firstPid));  // a new process
  EXPECT_EQ(lines[1], (folder / "HOST").string());
  EXPECT_EQ(lines[2] + "\n", mark);  // the new program's bytes
  EXPECT_EQ(lines[3], (folder / "HOST").string());
  struct stat st {};
  ASSERT_EQ(::stat((folder / "HOST").c_str(), &st), 0);
  if (c.ownerBitAdded) {
    EXPECT_EQ(st.st_mode & 0111, unsigned{S_IXUSR});
    struct stat staged {};
    if (c.zipOptions != nullptr && ::stat((folder / "stage" / "HOST").c_str(), &staged) == 0) {
      EXPECT_EQ(staged.st_mode & 0111, 0u) << "the archive's entry came without a mode";
      EXPECT_EQ(st.st_mode & 07777, (staged.st_mode & 07777) | S_IXUSR);
    }
  } else {
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  EXPECT_TRUE(fs::exists(folder / c.moved));
}

INSTANTIATE_TEST_SUITE_P(
    HostVerbs, SelfUpdate,
    ::testing::Values(SelfUpdateCase{"CopyDirRestart", "CopyDir", "-q0k", true, "__DeleteFiles", false},
                      SelfUpdateCase{"CopyWithModesRestart", "RenameFile+CopyFile", "-q0", true, "HOST.old", false},
                      SelfUpdateCase{"CopyWithoutModesRestart", "RenameFile+CopyFile", "-q0k", true, "HOST.old", true},
                      SelfUpdateCase{"RenameWithoutModesNextStart", "RenameFile+RenameFile", "-q0k", false, "HOST.old",
                                     true},
                      SelfUpdateCase{"CopyWithoutModesNextStart", "RenameFile+CopyFile", "-q0k", false, "HOST.old", true},
                      SelfUpdateCase{"DownloadNextStart", "RenameFile+download", nullptr, false, "HOST.old", true}),
    [](const ::testing::TestParamInfo<SelfUpdateCase>& row) { return std::string(row.param.name); });
}  // namespace
