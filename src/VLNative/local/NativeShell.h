// The native-method object's special folders, shell links and drives.
//
// Special folders are the XDG folders of this machine. A shell link is a
// desktop entry written under the page's ".lnk" name:
//   [Desktop Entry]
//   Type=Application
//   Name=<link name without .lnk>
//   Exec=<program and arguments, quoted by the desktop-entry rules>
//   Path=<working folder>
//   Comment=<description>
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlnative {

std::string GetSystemDrive();  // "C:"
std::string GetDesktopDir(bool common = false);
std::string GetFontsDir();
std::string GetProgramsDir(bool common = false);
std::string GetSendToDir();  // none here: empty
std::string GetStartMenuDir(bool common = false);
std::string GetStartupDir(bool common = false);

std::string GetPathFromLink(std::string_view linkFile);
std::string GetWorkPathFromLink(std::string_view linkFile);
bool SetPathOfLink(std::string_view linkFile, std::string_view path);
// False when the link name does not end in ".lnk" (any case).
bool CreateLink(std::string_view linkFile, std::string_view programPath, std::string_view programArgs = {},
                std::string_view description = {});

// The Exec= value of a program and its arguments, and its arguments back.
std::string DesktopExec(const std::vector<std::string>& args);
std::vector<std::string> ParseDesktopExec(std::string_view exec);

std::u16string GetAllDrivers();  // JSON array of {"name","type"}
int64_t DiskFree(std::string_view drive);
int64_t DiskSize(std::string_view drive);

}  // namespace vlnative
