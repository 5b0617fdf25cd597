// The native-method object's process and program operations: GUIDs, the
// host's own command line and files, finding and ending processes by their
// executable, starting programs (and waiting for them), the administrator
// test, and libraries loaded for pages.
//
// Programs start from an argument vector split from the page's parameter
// text, in the program's folder, with the plug-in's environment overlay;
// never through a shell. A program that must run with administrator rights
// runs through the machine's elevation command: key `elevate` of section
// `host` in <drive>/Vorelta/Common/VLNative.ini, default "pkexec"; an empty
// value runs it as the user. Show modes have no effect here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/Process.h"

namespace vlnative {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": a new random GUID, upper case.
std::string CreateGUID();
// The host's arguments 1 to n as a JSON array.
std::u16string GetCommandLineJson();

std::string CurrentProcessFile();
std::string CurrentProcessFilename();
std::string CurrentProcessDir();   // without a trailing "/"
std::string CurrentProcessPath();  // with a trailing "/"
int32_t CurrentProcessId();

// The first running process whose executable is exactly `exePath` (a full
// path; a bare name matches nothing); 0 when none.
int32_t GetProcessID(std::string_view exePath);
// The executable of process `pid`; empty when it cannot be read.
std::string GetProcessFile(int64_t pid);
// Ends the process GetProcessID finds, through a handle on that very
// process; false when none was found or it did not end.
bool KillProcess(std::string_view exePath);

// The elevation command (split into program and arguments); empty: none.
std::vector<std::string> ElevationCommand();

// The start step: `program` with the arguments split from `params`, in the
// program's folder when it exists, through the elevation command when
// `admin`. An empty result when it could not start (`error`, when given,
// tells why).
platform::ChildProcess StartProgram(std::string_view program, std::string_view params, bool admin,
                                    std::error_code* error = nullptr);
// The start-and-wait step: the exit code, nothing when it could not start.
std::optional<int> StartAndWait(std::string_view program, std::string_view params, bool admin);

// Starts the program and waits for its end; false when it could not start.
bool ExecAndWait(std::string_view program, std::string_view params);
// The shell's "execute": "runas" starts the program elevated; "open" (or no
// operation) starts a program; any other file, any other verb and an
// address go to xdg-open. A relative name lies in `dir` when one is given,
// else in the current folder, and a "file:" address is the file it names:
// that one path is checked and started. A local file that is not there
// answers false and starts nothing. True when the program or opener started.
bool ShellExecute(std::string_view operation, std::string_view file, std::string_view params = {},
                  std::string_view dir = {});
// True when the program's file name holds "Setup", "Install" or "Update"
// (case-sensitive), when "<program>.manifest" exists, or when its manifest
// resource (24/1) asks for level="requireAdministrator".
bool NeedAdminPrivileges(std::string_view program);

// A program started without waiting is reaped by a thread running this
// library's code; the library then stays in memory until the process ends,
// so a host that unloads the plug-in meanwhile does not pull the code from
// under that thread. Call it when such a program has been left running.
void KeepPluginLoaded();

// Loads a library for a page (a name without a folder lies in the host
// folder; "X.dll" names the platform's library of X) into the plug-in's
// module table; 0 when it does not load.
int64_t LoadLibrary(std::string_view libFile);
// Frees a module of the plug-in's table; false for any other number.
bool FreeLibrary(int64_t module);

}  // namespace vlnative
