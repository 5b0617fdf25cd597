// The client processes the service knows: registered by process id, ended
// before an installation and started again afterwards with their arguments.
//
// A record keeps the program file and the start time of the process seen at
// registration; a stored process is ended only while its pid still runs
// that program and has that start time, so a recycled pid, or a process that
// has since replaced its program, is left alone. Only processes of this user
// can be registered or ended.
//
// Command-line parameters are kept as one text: the arguments after the
// program, each quoted when it holds a blank or a quote (QuoteArguments), and
// split again by platform::SplitCommandLine at the restart, so an argument
// with a blank comes back as one argument. Programs are started with an
// argument vector, never through a shell, in their own folder.
//
// Main thread only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace voreltabgup {

using platform::ProcessId;

struct TProcessInfo {
  ProcessId ProcessID = 0;
  std::string ExeName;    // full path of the program file
  std::string CmdParams;  // parameters to start it with again
  bool needRestart = false;
  std::optional<std::chrono::system_clock::time_point> startTime;
};

// The exact inverse of platform::SplitCommandLine for the arguments: blanks
// between them; an argument that is empty or holds a blank, a tab or a
// double quote goes in double quotes, each quote inside it as \" and the
// backslashes before a quote (or before the closing quote) doubled; any
// other argument goes as it is.
std::string QuoteArguments(const std::vector<std::string>& args);

class TProcessMgr {
 public:
  TProcessMgr() = default;
  TProcessMgr(const TProcessMgr&) = delete;
  TProcessMgr& operator=(const TProcessMgr&) = delete;

  // Registers a running process of this user whose program can be read;
  // nothing for 0, a process that has ended, or one already listed.
  void RegisterProcess(ProcessId processId);
  void AddProcess(ProcessId processId, const std::string& exeName);
  void UnregisterProcess(ProcessId processId);

  int Count() const { return static_cast<int>(items_.size()); }
  const TProcessInfo* Items(int index) const;
  int IndexOfProcess(ProcessId processId) const;

  // 0, or -1 when the id is not listed.
  int SetCmdParams(ProcessId processId, const std::string& params);
  // Captures the arguments of the running process when none are known, then
  // sets the restart mark.
  void MarkRestart(ProcessId processId, bool value);
  // True when the listed process was ended.
  bool KillProcess(ProcessId processId);
  // Marks and ends the listed process and waits for it: 0 when it has ended
  // (or the recorded process is already gone), ETIMEDOUT when it still runs,
  // EPERM when it may not be signalled.
  int KillAndWait(ProcessId processId, std::chrono::milliseconds wait);
  int KillSameExe(ProcessId processId);
  int KillAll();
  // Starts `exeName` in its folder with the parameter text split into
  // arguments; true with the new pid.
  bool StartProcess(const std::string& exeName, ProcessId& processId, const std::string& cmdParams);
  void RestartProcess();

 private:
  // True while the record's pid still runs its program and start time.
  bool StillSameProcess(const TProcessInfo& info) const;
  TProcessInfo* Find(ProcessId processId);

  std::vector<TProcessInfo> items_;
};

TProcessMgr& GetProcessMgr();

}  // namespace voreltabgup
