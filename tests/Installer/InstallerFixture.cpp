/*
 * Gives the installer cases a clean process state and the helpers they share. SetUp releases the
 * process-wide library and log objects, points the log program into the temporary folder and turns
 * the debug switch on, and TearDown releases and resets them again. CopyPeer places built programs
 * and libraries where the installer code looks for them, by default in the update folder. Lines
 * and Logged then read back what the code under test wrote.
 */
#include "InstallerFixture.h"

#include <stdlib.h>

#include <fstream>

#include "Installer/common/DaemonLog.h"
#include "Installer/common/InstallerUtils.h"
#include "Installer/common/OutsideLibraries.h"
#include "Installer/common/ReplaceOnRestart.h"
#include "platform/KnownPaths.h"
#include "platform/ServiceManager.h"
#include "support/TestSupport.h"

namespace installertest {

namespace fs = std::filesystem;

void WriteDebugSwitch(const std::string& value) {
  fs::create_directories(platform::known::CommonDir());
  vltest::WriteFile(platform::known::CommonDir() / "QPConfig.ini", "[system]\r\ndebugswitch=" + value + "\r\n");
}

fs::path LogProgram() { return vltest::TempDir() / "prog" / "Tendrix"; }

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    // getline stops at the LF, so a CR LF file leaves one CR to strip here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

fs::path Update() { return installer::UpdateFolder(); }

fs::path CopyPeer(const std::string& name, const fs::path& folder, const std::string& as) {
  const fs::path into = folder.empty() ? Update() : folder;
  fs::create_directories(into);
  const fs::path target = into / (as.empty() ? name : as);
  fs::copy_file(vltest::BinDir() / name, target, fs::copy_options::overwrite_existing);
  return target;
}

fs::path InstallerLog() { return installer::DaemonLog().FileName(); }

bool Logged(const std::string& text) {
  for (const std::string& line : Lines(InstallerLog())) {
    // Compares the end of the line, which lets callers ignore the time stamp in front of the
    // message.
    if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
  }
  return false;
}

void InstallerTest::SetUp() {
  ::setenv("VORELTA_SERVICE_ADMIN", "1", 1);
  // Released before the new path is set, so the case does not start with objects left by an
  // earlier one.
  installer::ReleaseOutsideLibraries();
  installer::ReleaseDaemonLog();
  installer::SetDaemonLogProgram(LogProgram());
  installer::SetUniqueNameRandom({});
  fs::create_directories(LogProgram().parent_path());
  WriteDebugSwitch("1");
}

void InstallerTest::TearDown() {
  // Services started by a case end with it.
  for (const std::string& name : platform::EnumServices()) platform::StopService(name, std::chrono::milliseconds(200));
  installer::ReleaseOutsideLibraries();
  installer::ReleaseDaemonLog();
  installer::SetDaemonLogProgram({});
  installer::SetUniqueNameRandom({});
}

}  // namespace installertest
