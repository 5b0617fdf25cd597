// Small routines the framework's parts share: text files by byte-order
// mark, the machine id, folder helpers, process look-ups.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/MachineId.h"
#include "platform/TextConv.h"

namespace hostara {

// A whole document by its byte-order mark (see platform/TextConv.h).
using platform::DecodeByByteOrderMark;

// The text of `bytes` by its mark (DecodeByByteOrderMark), for short
// machine texts: five bytes or fewer give an empty text, the text ends at
// the first NUL and invalid UTF-8 is mended.
std::string ReadBomText(std::string_view bytes);

// The sorted, "|"-joined permanent addresses of the network cards, else the
// GUID kept in VLCommon.ini (section Computer, key COMPGUID), made and
// written on first need. Two processes starting at once agree on one GUID.
// `sysClassNet` names the folder that lists the network devices.
std::string GetMachineID(const std::filesystem::path& sysClassNet = platform::kSysClassNet);

// Removes `folder` with everything in it; failures are ignored.
void DeleteFolderTree(const std::filesystem::path& folder);

// The folder of the framework library (the module holding this code), and
// the parent of the folder holding `path`, both ending in '/'.
std::string GetLibraryFolder();
std::string GetParentFolder(const std::string& path);

// The executable's file name / full path of a running process; empty when
// there is none.
std::string GetProcessExeName(int pid);
std::string GetProcessModulePath(int pid);
// The parent of this process, 0 when unknown.
int GetParentProcessID();

// Ends this process at once with exit code -1 (255 to a POSIX parent).
[[noreturn]] void KillOwnProcess();

// A file name as settings and manifests give it: a Windows form (with "\"
// or a drive letter) is mapped onto this machine, any other kept as it is.
std::filesystem::path LocalPath(std::string_view name);

// `folder` as text with a trailing '/'.
std::string WithSlash(const std::filesystem::path& folder);

}  // namespace hostara
