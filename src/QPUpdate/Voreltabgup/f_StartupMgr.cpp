/*
 * Starts the programs listed in the program folder and uses mark files to keep once-only ones from
 * starting again. Construction reads the entries first, then the marks, which are matched to
 * entries by id, and last works out each entry's program file. DoStartup then walks the entries in
 * file order, Run starts one, and SetStarutInfoHasExecuted records a once-only start on disk.
 * Failures are logged and skipped, so a missing or broken file means fewer entries or marks, not
 * an aborted service.
 */
#include "QPUpdate/Voreltabgup/f_StartupMgr.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <pugixml.hpp>

#include "QPUpdate/Voreltabgup/f_VLUtils.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace fs = std::filesystem;

namespace voreltabgup {

using qpupdate::WriteUpgradeLog;

namespace {

constexpr const char* kSection = "startupInfo";

// Takes the first child whose name matches in any letter case. A missing child gives an empty
// text, so a flag left out of the XML reads as not set.
std::string ChildText(pugi::xml_node node, const char* name) {
  for (pugi::xml_node child : node.children()) {
    if (platform::LowerCase(child.name()) == platform::LowerCase(name)) return child.text().get();
  }
  return {};
}

}  // namespace

TStartupMgr::TStartupMgr(std::string programDir)
    : FProgramDir(std::move(programDir)),
      FMachineFile((platform::known::VoreltaRoot() / "QPEnvUpdate" / "startupUser.cfg").string()),
      FCopyFile(FProgramDir + "startupUser.cfg") {
  // The member initializer built FCopyFile before the slash was ensured, so it is built again
  // here; a folder "/opt/q" would otherwise give "/opt/qstartupUser.cfg". The loads below also
  // join file names straight onto FProgramDir.
  if (!FProgramDir.empty() && FProgramDir.back() != '/') FProgramDir += '/';
  FCopyFile = FProgramDir + "startupUser.cfg";
  // The entries must come first: the mark loaders only set flags on entries already in
  // FStartupInfos.
  LoadFromFile();
  LoadStartupUserFromFile(true);
  LoadStartupUserFromFile(false);
  for (TStartupInfo& info : FStartupInfos) info.program = ProgramOf(info.exe);
}

TStartupMgr& GetStartupMgr() {
  static TStartupMgr instance(GetProgramFolder());
  return instance;
}

std::string TStartupMgr::ProgramOf(const std::string& exe) const {
  // %SYSDRIVER% is a drive ("C:"); the mapping below turns it into the root.
  std::string text = platform::ReplaceNoCase(exe, "%SYSDRIVER%", "C:");
  std::string path;
  const std::string lower = platform::LowerCase(text);
  if (lower.rfind("%apppath%", 0) == 0) {
    // 9 is the length of "%APPPATH%". With the folder "/opt/q/", "%APPPATH%tools\a.exe" becomes
    // "/opt/q/tools/a.exe" before the module name is mapped. Joining here keeps the folder,
    // already a path of this machine, out of the Windows mapping below.
    path = FProgramDir + platform::ToSlashes(platform::ReplaceNoCase(text.substr(9), "%APPPATH%", FProgramDir));
  } else {
    text = platform::ReplaceNoCase(text, "%APPPATH%", FProgramDir);
    // Only a text with a colon or a leading backslash counts as a Windows path; a relative one
    // just gets its slashes turned.
    path = text.find(':') != std::string::npos || text.rfind('\\', 0) == 0 ? platform::FromWindowsPath(text).string()
                                                                           : platform::ToSlashes(text);
  }
  return platform::PlatformModuleName(path);
}

void TStartupMgr::LoadFromFile() {
  WriteUpgradeLog("进入TStartupMgr.LoadFromFile.");
  const std::string file = FProgramDir + "startups.xml";
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    WriteUpgradeLog(fmt::format("{}文件不存在.", file));
  } else {
    pugi::xml_document document;
    const pugi::xml_parse_result result = document.load_file(file.c_str());
    pugi::xml_node root = document.document_element();
    if (!result) {
      WriteUpgradeLog(std::string("[TStartupMgr.LoadFromFile] 异常. ") + result.description());
    } else if (!root) {
      WriteUpgradeLog("未找到 startups 节点.");
    } else {
      pugi::xml_node node = root.first_child();
      while (node && platform::LowerCase(node.name()) != "startup") node = node.next_sibling();
      for (; node; node = node.next_sibling()) {
        // Comments and elements of other names between the entries are passed over.
        if (node.type() != pugi::node_element || platform::LowerCase(node.name()) != "startup") continue;
        TStartupInfo info;
        info.id = ChildText(node, "id");
        info.exe = ChildText(node, "exe");
        info.cmdLine = ChildText(node, "cmdLine");
        // Only the exact text "1" sets a flag; "true" leaves it off.
        info.onlyonceAllCopy = ChildText(node, "onlyonceAllCopy") == "1";
        info.onlyonce = ChildText(node, "onlyonce") == "1";
        info.waitfor = ChildText(node, "waitfor") == "1";
        FStartupInfos.push_back(std::move(info));
      }
    }
  }
  WriteUpgradeLog("退出TStartupMgr.LoadFromFile.");
}

void TStartupMgr::LoadStartupUserFromFile(bool machineWide) {
  WriteUpgradeLog("进入TStartupMgr.LoadStartupUserFromFile.");
  const std::string& file = machineWide ? FMachineFile : FCopyFile;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    platform::IniFile ini(file);
    if (!ini.Load()) {
      WriteUpgradeLog("[TStartupMgr.LoadStartupUserFromFile] 异常. " + ini.LastError());
    } else {
      for (const auto& [key, value] : ini.ReadSectionValues(kSection)) {
        // Ids match in any letter case, and entries sharing an id all take the mark. A value other
        // than "1" clears the flag.
        for (TStartupInfo& info : FStartupInfos) {
          if (platform::LowerCase(info.id) != platform::LowerCase(key)) continue;
          (machineWide ? info.executedAllCopies : info.executed) = value == "1";
        }
      }
    }
  }
  WriteUpgradeLog("退出TStartupMgr.LoadStartupUserFromFile.");
}

void TStartupMgr::SetStarutInfoHasExecuted(const std::string& id, bool allCopies) {
  WriteUpgradeLog("进入TStartupMgr.SetStarutInfoHasExecuted.");
  const std::string& file = allCopies ? FMachineFile : FCopyFile;
  std::error_code ec;
  fs::create_directories(fs::path(file).parent_path(), ec);
  platform::IniFile ini(file);
  // Loading before writing keeps the marks of other programs in the file. The result is not
  // checked because the file need not exist before the first mark.
  ini.Load();
  ini.WriteString(kSection, id, "1");
  if (!ini.Save()) WriteUpgradeLog("[TStartupMgr.SetStarutInfoHasExecuted] 异常. " + ini.LastError());
  WriteUpgradeLog("退出TStartupMgr.SetStarutInfoHasExecuted.");
}

// True means that the process was started; its exit code is not looked at.
bool TStartupMgr::Run(const TStartupInfo& info) {
  // The command line is the program's whole command line: its first item is
  // the name the program sees, the rest its arguments.
  std::vector<std::string> items = platform::SplitCommandLine(info.cmdLine);
  std::string argv0;
  if (!items.empty()) {
    argv0 = items.front();
    items.erase(items.begin());
  }
  platform::Command command{info.program, items, fs::path(info.program).parent_path(), {}};
  std::error_code error;
  platform::ChildProcess child = platform::ChildProcess::StartNamed(command, argv0, error);
  if (!child.valid()) {
    WriteUpgradeLog(fmt::format("执行EXE [{}] 失败. 错误号{}.", info.exe, error.value()));
    return false;
  }
  if (info.waitfor) {
    WriteUpgradeLog("启动进程成功. 等待进程结束");
    // The wait ends after 5 seconds at the latest, so a program that hangs delays the following
    // entries but does not block them.
    child.Wait(std::chrono::milliseconds(5000));
    WriteUpgradeLog("进程结束.");
  }
  return true;
}

void TStartupMgr::DoStartup() {
  WriteUpgradeLog("进入[TStartupMgr.DoStartup]");
  WriteUpgradeLog("FStartupInfos.Count=" + std::to_string(FStartupInfos.size()));
  for (const TStartupInfo& info : FStartupInfos) {
    // onlyonceAllCopy is tested first and so wins when onlyonce is set as well. A mark is written
    // only after Run returned true, so a program that could not be started is tried again in a
    // later process.
    if (info.onlyonceAllCopy) {
      if (info.executedAllCopies) {
        WriteUpgradeLog(fmt::format("已经执行过{}了，该程序只能执行一次。", info.exe));
      } else if (Run(info)) {
        SetStarutInfoHasExecuted(info.id, true);
      }
    } else if (!info.onlyonce) {
      Run(info);
    } else if (info.executed) {
      WriteUpgradeLog(fmt::format("已经执行过{}了，该程序只能执行一次。", info.exe));
    } else if (Run(info)) {
      SetStarutInfoHasExecuted(info.id, false);
    }
  }
  WriteUpgradeLog("离开[TStartupMgr.DoStartup]");
}

}  // namespace voreltabgup
