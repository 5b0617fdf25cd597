// Fake portable-disk devices for the tests of the device interface and of
// the programs that use it: lettered drives pointed at temporary folders,
// the fake environment and device-access libraries copied where a test
// wants them, launcher scripts leaving a marker, and the probe program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Drives.h"

namespace oxbtest {

namespace fs = std::filesystem;

struct Drive {
  char letter;
  platform::DriveType type;
};

// The folder of a lettered test drive (<temp>/drives/<letter>), created.
fs::path DriveFolder(char letter);
// Writes the drive table: each letter pointed at its DriveFolder.
void UseDrives(const std::vector<Drive>& drives);

// Copies the fake environment library to `file` (0755, folders made);
// `partial` lacks OXBStartup, OXBIsInsert and the other exports without
// arguments.
void InstallEnvLibrary(const fs::path& file, bool partial = false);
// The answers of the fake environment library at `file`
// ("OXBIsInsert=1\nOXBStartup=0\n").
void SetEnvAnswers(const fs::path& file, const std::string& answers);
// The calls the library at `file` logged, one "<export> <texts>" per line.
std::vector<std::string> EnvCalls(const fs::path& file);

// Puts the fake device-access library on `letter` (Oxbrindle/libSorbanik.so)
// and returns the folder that is the device's content.
fs::path InstallDeviceAccess(char letter);
// Makes Kqms_Init of the device-access library on `letter` answer `result`.
void SetDeviceInit(char letter, int result);
// The calls that library logged.
std::vector<std::string> DeviceCalls(char letter);

// A launcher script at `file` that appends a line to `launched.txt` in the
// folder it runs in.
void WriteLauncher(const fs::path& file);
// Lines in `folder`/launched.txt.
int LaunchCount(const fs::path& folder);

// Copies the probe program into `folder` and runs it with `operations`;
// returns its output lines.
std::vector<std::string> RunProbe(const fs::path& folder, const std::vector<std::string>& operations);

std::vector<std::string> ReadLines(const fs::path& file);

}  // namespace oxbtest
