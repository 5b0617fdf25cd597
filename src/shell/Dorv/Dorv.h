// The environment chooser: decides whether the shell works in the portable
// disk's environment or in the one installed on this computer, asks the
// user when a disk with its environment is present, starts the shell and
// ends.
#pragma once

#include <string>
#include <vector>

namespace dorv {

// The switch that tells the shell to work in the disk's environment.
inline constexpr const char* kDeviceModeSwitch = "runmode=kvt";

// Whether a parameter asks for the disk's environment ("runmode=kvt" in any
// letter case).
bool DeviceModeRequested(const std::vector<std::string>& params);

// The shell's arguments: the chooser's own, each as it is, the first merged
// with `added` (trimmed) as "<first>;<added>", or `added` alone when there
// are none.
std::vector<std::string> ShellArguments(const std::vector<std::string>& params, const std::string& added);

// Starts the shell `Vantrel` from the chooser's own folder, detached, with
// that folder as its working folder; nothing waits for it and a missing
// shell is not reported.
void StartShell(const std::vector<std::string>& params, const std::string& added);

// The whole program: decide, ask when needed, start the shell. `argc` and
// `argv` are the program's, handed to the dialog's application.
int RunDorv(int argc, char** argv);

}  // namespace dorv
