/*
 * Keeps the list of processes to end before an installation and turns it back into running
 * programs afterwards. RegisterProcess fills the list, the kill methods pass StillSameProcess
 * before they signal a process, and KillAndWait marks the record through MarkRestart while the
 * arguments can still be read. The kill methods leave their records in the list; RestartProcess
 * consumes the marked ones, so it has to come after the kills.
 */
#include "QPUpdate/Voreltabgup/f_ProcessMgr.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/ServiceManager.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace voreltabgup {

namespace fs = std::filesystem;
using qpupdate::WriteUpgradeLog;

namespace {

// Applies to one process, not to a whole call: KillAll over three processes that hang may wait up
// to 15 seconds.
constexpr auto kKillWait = std::chrono::milliseconds(5000);

}  // namespace

std::string QuoteArguments(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) {
    if (!text.empty()) text += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
      text += arg;  // backslashes before no quote stay literal
      continue;
    }
    text += '"';
    size_t slashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') {
        // Backslashes before a quote are doubled and the quote escaped.
        text.append(slashes * 2 + 1, '\\');
      } else {
        // Before an ordinary character the backslashes go out unchanged: C:\My Docs becomes "C:\My
        // Docs".
        text.append(slashes, '\\');
      }
      slashes = 0;
      text += c;
    }
    // Before the closing quote they are doubled too.
    text.append(slashes * 2, '\\');
    text += '"';
  }
  return text;
}

TProcessMgr& GetProcessMgr() {
  static TProcessMgr instance;
  return instance;
}

void TProcessMgr::RegisterProcess(ProcessId processId) {
  if (processId <= 0) return;
  const auto startTime = platform::ProcessStartTime(processId);
  const std::string exe = platform::ProcessExePath(processId).string();
  // Only a running process of this user whose program can be read (the
  // argument vector is readable only for this user's processes).
  if (exe.empty() || !startTime || platform::ProcessCommandLine(processId).empty()) return;
  // AddProcess silently refuses an id that is already listed, so the size tells whether back() is
  // the new record. Without the test the start time could land on another process's record.
  const size_t before = items_.size();
  AddProcess(processId, exe);
  if (items_.size() > before) items_.back().startTime = startTime;
}

// Does not ask the system whether the process runs. The record gets no start time, so
// StillSameProcess can compare it by path alone.
void TProcessMgr::AddProcess(ProcessId processId, const std::string& exeName) {
  if (processId == 0 || platform::Trim(exeName).empty() || IndexOfProcess(processId) >= 0) return;
  TProcessInfo info;
  info.ProcessID = processId;
  info.ExeName = exeName;
  items_.push_back(std::move(info));
}

void TProcessMgr::UnregisterProcess(ProcessId processId) {
  const int index = IndexOfProcess(processId);
  if (index >= 0) items_.erase(items_.begin() + index);
}

// Returns null outside the list. The pointer goes stale once a record is added or removed.
const TProcessInfo* TProcessMgr::Items(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return &items_[static_cast<size_t>(index)];
}

int TProcessMgr::IndexOfProcess(ProcessId processId) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].ProcessID == processId) return static_cast<int>(i);
  return -1;
}

TProcessInfo* TProcessMgr::Find(ProcessId processId) {
  const int index = IndexOfProcess(processId);
  return index < 0 ? nullptr : &items_[static_cast<size_t>(index)];
}

int TProcessMgr::SetCmdParams(ProcessId processId, const std::string& params) {
  TProcessInfo* info = Find(processId);
  if (info == nullptr) return -1;
  info->CmdParams = params;
  return 0;
}

bool TProcessMgr::StillSameProcess(const TProcessInfo& info) const {
  // AddProcess refuses a blank ExeName, so an empty path for the pid compares unequal and the
  // record counts as another process.
  if (platform::ProcessExePath(info.ProcessID) != fs::path(info.ExeName)) return false;
  // A record added by path only (AddProcess) has no start time to compare.
  if (!info.startTime) return true;
  const auto now = platform::ProcessStartTime(info.ProcessID);
  return now && *now == *info.startTime;
}

void TProcessMgr::MarkRestart(ProcessId processId, bool value) {
  TProcessInfo* info = Find(processId);
  if (info == nullptr) return;
  // Parameters from SetCmdParams or an earlier mark win over the live command line. The second
  // test keeps the arguments of a recycled pid out of the record.
  if (info->CmdParams.empty() && StillSameProcess(*info)) {
    std::vector<std::string> args = platform::ProcessCommandLine(processId);
    WriteUpgradeLog("Command Line: " + QuoteArguments(args));
    // The first element is the program itself, which RestartProcess takes from ExeName.
    if (!args.empty()) args.erase(args.begin());
    info->CmdParams = QuoteArguments(args);
    WriteUpgradeLog("Command Line With No FileName: " + info->CmdParams);
  }
  info->needRestart = value;
  WriteUpgradeLog(fmt::format("Set {} needRestart = {}.  CmdParams: {}", processId, value ? "true" : "false",
                              info->CmdParams));
}

// Asks the process to end without waiting and without setting the restart mark. As the wait is
// zero, StillRunning counts as success too, so true does not prove that the process has gone yet.
bool TProcessMgr::KillProcess(ProcessId processId) {
  const TProcessInfo* info = Find(processId);
  if (info == nullptr || processId == 0) return false;
  WriteUpgradeLog(
      fmt::format("Kill ProcessID: {}. ExeName: {}, CmdParams: {}", processId, info->ExeName, info->CmdParams));
  if (!StillSameProcess(*info)) return false;
  const auto result = platform::EndProcess(processId, info->ExeName, std::chrono::milliseconds(0));
  return result == platform::EndResult::Ended || result == platform::EndResult::StillRunning;
}

int TProcessMgr::KillAndWait(ProcessId processId, std::chrono::milliseconds wait) {
  const TProcessInfo* info = Find(processId);
  if (info == nullptr) return 0;
  if (!StillSameProcess(*info)) {
    WriteUpgradeLog(fmt::format("进程{}已不是注册时的程序[{}]，不再处理.", processId, info->ExeName));
    return 0;
  }
  // Has to come before EndProcess, because the arguments can be read only while the process runs.
  MarkRestart(processId, true);
  WriteUpgradeLog(
      fmt::format("Kill ProcessID: {}. ExeName: {}, CmdParams: {}", processId, info->ExeName, info->CmdParams));
  switch (platform::EndProcess(processId, info->ExeName, wait)) {
    case platform::EndResult::Ended:
    // The process may end by itself, or its pid change hands, between the check above and the
    // signal; both count as done.
    case platform::EndResult::NotRunning:
    case platform::EndResult::OtherProgram:
      return 0;
    case platform::EndResult::StillRunning:
      return ETIMEDOUT;
    case platform::EndResult::Denied:
      return EPERM;
  }
  return EPERM;
}

// Stops at the first process that does not end and returns its code; the records after it are not
// touched.
int TProcessMgr::KillSameExe(ProcessId processId) {
  const TProcessInfo* target = Find(processId);
  if (target == nullptr) return 0;
  const std::string exe = target->ExeName;
  // KillAndWait never removes records, so the indexes stay valid.
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!platform::SameText(items_[i].ExeName, exe)) continue;
    const int code = KillAndWait(items_[i].ProcessID, kKillWait);
    if (code != 0) return code;
  }
  return 0;
}

// Unlike KillSameExe, goes on after a failure. The codes 0, ETIMEDOUT, 0 give ETIMEDOUT; of
// several failures the last one is returned.
int TProcessMgr::KillAll() {
  int last = 0;
  for (size_t i = 0; i < items_.size(); ++i) {
    WriteUpgradeLog(fmt::format("正在杀主进程 {}. 进程ID {}.", items_[i].ExeName, items_[i].ProcessID));
    const int code = KillAndWait(items_[i].ProcessID, kKillWait);
    if (code != 0) last = code;
  }
  return last;
}

bool TProcessMgr::StartProcess(const std::string& exeName, ProcessId& processId, const std::string& cmdParams) {
  platform::Command command;
  command.program = exeName;
  command.args = platform::SplitCommandLine(cmdParams);
  command.workingDir = fs::path(exeName).parent_path();
  std::error_code error;
  processId = platform::StartDetached(command, error);
  return processId > 0;
}

void TProcessMgr::RestartProcess() {
  WriteUpgradeLog(fmt::format("begin restarting. Current process count: {}", items_.size()));
  std::set<std::string> started;  // upper-case keys
  try {
    // Runs backwards because erase shifts the records behind i, which have been handled already.
    for (int i = Count() - 1; i >= 0; --i) {
      const TProcessInfo& info = items_[static_cast<size_t>(i)];
      WriteUpgradeLog(fmt::format("Items[{}]^.needRestart:{}", i, info.needRestart ? "True" : "False"));
      if (!info.needRestart) continue;
      // Copies, since the erase below ends the life of the record that info refers to.
      const std::string exe = info.ExeName;
      const std::string params = info.CmdParams;
      // Removed before the start, so a record gets one try, even if it is a duplicate or the start
      // fails. Unmarked records stay listed.
      items_.erase(items_.begin() + i);
      // Two records of the same program with the same parameters give one start; the same program
      // with other parameters is started separately.
      const std::string key = exe + "_" + params;
      if (!started.insert(platform::UpperCase(key)).second) {
        WriteUpgradeLog(fmt::format("[TProcessMgr.RestartProcess]进程[{}]注册重复", key));
        continue;
      }
      ProcessId newId = 0;
      if (StartProcess(exe, newId, params))
        WriteUpgradeLog(fmt::format("Restarting Process: {}. CmdParams: {}. New ProcessID: {}", exe, params, newId));
    }
  } catch (const std::exception& e) {
    // An exception ends the loop, and the records at lower indexes stay listed with their marks.
    WriteUpgradeLog(std::string("[TProcessMgr.RestartProcess]") + e.what());
  }
  WriteUpgradeLog("Exit TProcessMgr.RestartProcess");
}

}  // namespace voreltabgup
