// Where the plug-in lives: the host program (the process's executable) and
// its folder, and the rules that turn the names pages pass into paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vlnative {

// The host program's file and folder, as the process's executable was named
// when the plug-in loaded (or at the first call of a build without the
// library's entry): a running program moved aside later keeps that name.
// Tests may put another in place.
std::filesystem::path HostProgram();
std::filesystem::path HostFolder();
void SetHostProgram(const std::filesystem::path& program);
// Starts the host program again with this process's arguments in place of
// this process. When the program cannot be started (it is gone or may not
// be executed), writes the reason to the trace log and answers false: this
// process keeps running.
bool RestartHost();
// A verb put a file (or a link) at `written`. When that is the host
// program's own path, the name the next start of the application runs
// (both resolved through links, compared as text), a program file there of
// the user's gets the owner's execute bit, as the restart gives it: a new
// version put at a freed name keeps its source's mode, and a download or an
// archive that carries no Unix mode brings none. A file put anywhere else
// keeps its mode.
void KeepHostProgramRunnable(const std::filesystem::path& written);
// Frees the stored host program (the library's last step).
void ReleaseHostState();

// A page's name for a file or folder, host-relative: a drive-letter name
// ("C:\x", "d:/y") maps through the platform's drive table ("C:" is the
// drive root), a name beginning with "/" is a path of this machine, any
// other name lies in the host folder; "\" becomes "/".
std::filesystem::path HostPath(std::string_view name);
// The same rules, but a relative name stays relative to the current folder.
std::filesystem::path LocalPath(std::string_view name);

// A byte count as "%.2f" and its unit (B, KB, MB, GB, TB, PB; a step is
// taken while the value exceeds 1024); "--" for a negative count.
std::string SizeText(long long bytes);
// Milliseconds as "hh:mm:ss" below a day, "<days>天 " from one day,
// "大于999天..." from 1000 days; "--:--:--" for a negative value.
std::string TimeText(long long milliseconds);


}  // namespace vlnative
