/*
 * Builds fake devices as plain files under the test's temporary folder and reads back what the
 * fakes leave there. UseDrives writes the table that maps letters to folders, the install
 * functions copy built libraries out of the test binary folder, and RunProbe runs the probe as a
 * child process. No state is held in memory between calls. It lives in files beside the copied
 * library or launcher, so answers must be written before the probe runs and logs read after it.
 */
#include "OXBExtFixture.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/Process.h"
#include "support/TestSupport.h"

namespace oxbtest {

namespace {

const char* TypeName(platform::DriveType type) {
  switch (type) {
    case platform::DriveType::Removable:
      return "removable";
    case platform::DriveType::CdRom:
      return "cdrom";
    default:
      return "fixed";
  }
}

void CopyExecutable(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // Replaces the mode outright with 0755, whatever the source file had, so a copied library is not
  // world-writable until a test makes it so.
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

fs::path DriveFolder(char letter) {
  const fs::path folder = vltest::TempDir() / "drives" / std::string(1, letter);
  fs::create_directories(folder);
  return folder;
}

void UseDrives(const std::vector<Drive>& drives) {
  std::string table;
  for (const Drive& d : drives) {
    // A removable E gives "[E:]", "Path=<temp>/drives/E" and "Type=removable", one per line.
    // DriveFolder also creates the folder, so a listed path exists.
    table += std::string("[") + d.letter + ":]\nPath=" + DriveFolder(d.letter).string() + "\nType=" +
             TypeName(d.type) + "\n";
  }
  vltest::WriteFile(platform::DrivesFilePath(), table);
}

void InstallEnvLibrary(const fs::path& file, bool partial) {
  CopyExecutable(vltest::BinDir() / (partial ? "libFakeOXBAppPartial.so" : "libFakeOXBApp.so"), file);
}

void SetEnvAnswers(const fs::path& file, const std::string& answers) {
  vltest::WriteFile(file.parent_path() / "fake-oxb.ini", answers);
}

std::vector<std::string> EnvCalls(const fs::path& file) { return ReadLines(file.parent_path() / "fake-oxb-calls.log"); }

fs::path InstallDeviceAccess(char letter) {
  const fs::path dir = DriveFolder(letter) / "Oxbrindle";
  CopyExecutable(vltest::BinDir() / "libFakeSorbanik.so", dir / "libSorbanik.so");
  fs::create_directories(dir / "device");
  return dir / "device";
}

void SetDeviceInit(char letter, int result) {
  vltest::WriteFile(DriveFolder(letter) / "Oxbrindle" / "sorbanik-init.txt", std::to_string(result));
}

std::vector<std::string> DeviceCalls(char letter) {
  return ReadLines(DriveFolder(letter) / "Oxbrindle" / "sorbanik-calls.log");
}

void WriteLauncher(const fs::path& file) {
  fs::create_directories(file.parent_path());
  vltest::WriteFile(file, "#!/bin/sh\necho launched >> launched.txt\n");
  fs::permissions(file, fs::perms::owner_all);
}

int LaunchCount(const fs::path& folder) { return static_cast<int>(ReadLines(folder / "launched.txt").size()); }

std::vector<std::string> RunProbe(const fs::path& folder, const std::vector<std::string>& operations) {
  const fs::path probe = folder / "OXBExtProbe";
  if (!fs::exists(probe)) CopyExecutable(vltest::BinDir() / "OXBExtProbe", probe);
  const fs::path output = vltest::TempDir() / "probe-output.txt";
  // Without this, a probe that failed before opening its output would leave the lines of an
  // earlier run to be returned as its own.
  fs::remove(output);
  std::vector<std::string> args{output.string()};
  args.insert(args.end(), operations.begin(), operations.end());
  const platform::RunResult run = platform::RunAndWait({probe, args, folder, {}}, vltest::kHangBound);
  EXPECT_FALSE(run.error) << run.error.message();
  EXPECT_EQ(run.exitCode, 0);
  return ReadLines(output);
}

std::vector<std::string> ReadLines(const fs::path& file) {
  std::vector<std::string> lines;
  // A file that cannot be opened gives no lines, so a log or marker that was not written counts as
  // zero calls or launches.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace oxbtest
