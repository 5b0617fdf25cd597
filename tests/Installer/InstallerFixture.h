// Shared set-up of the installer tests: the debug switch, the logs pointed
// into the case's folder, peers copied into the update folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace installertest {

// <drive>/Vorelta/Common/QPConfig.ini with `debugswitch` = value.
void WriteDebugSwitch(const std::string& value);
// The program path both logs are written for: <case>/prog/Tendrix.
std::filesystem::path LogProgram();
// The lines of a log file (CR LF or LF ends), empty for a missing file.
std::vector<std::string> Lines(const std::filesystem::path& file);
// Copies the built peer `name` (platform name) into `folder` (the update
// folder by default) under `as` (its own name by default).
std::filesystem::path CopyPeer(const std::string& name, const std::filesystem::path& folder = {},
                               const std::string& as = {});
// The update folder as a path.
std::filesystem::path Update();
// The installer log of this process.
std::filesystem::path InstallerLog();
// Whether a line of the installer log ends with `text`.
bool Logged(const std::string& text);

// Grants service elevation, points the logs into the case's folder, switches
// the logs on and leaves the process-wide objects fresh.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace installertest
