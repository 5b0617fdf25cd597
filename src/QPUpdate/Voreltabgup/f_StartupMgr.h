// Programs to start after a successful installation, listed in
// "startups.xml" in the service's program folder. Once-only entries are
// marked in "startupUser.cfg" ([startupInfo] <id>=1): machine-wide ones in
// <drive>/Vorelta/QPEnvUpdate/, per-copy ones in the program folder. The
// marks are read once, when the manager is made; a mark written later shows
// in the next process.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace voreltabgup {

struct TStartupInfo {
  std::string id;
  std::string exe;      // as written, before the replacements
  std::string program;  // the program file of this machine
  std::string cmdLine;
  bool onlyonceAllCopy = false;
  bool onlyonce = false;
  bool waitfor = false;
  bool executedAllCopies = false;
  bool executed = false;
};

class TStartupMgr {
 public:
  // Reads the entries of `programDir` (ending with "/") and both mark files.
  explicit TStartupMgr(std::string programDir);

  void DoStartup();
  void SetStarutInfoHasExecuted(const std::string& id, bool allCopies);
  const std::vector<TStartupInfo>& StartupInfos() const { return FStartupInfos; }
  const std::string& MachineMarkFile() const { return FMachineFile; }
  const std::string& CopyMarkFile() const { return FCopyFile; }

  // The program an `exe` text names: %APPPATH% and %SYSDRIVER% replaced in
  // any case, a Windows path mapped to this machine, "X.exe" named "X".
  std::string ProgramOf(const std::string& exe) const;

 private:
  void LoadFromFile();
  void LoadStartupUserFromFile(bool machineWide);
  bool Run(const TStartupInfo& info);

  std::string FProgramDir;
  std::string FMachineFile;
  std::string FCopyFile;
  std::vector<TStartupInfo> FStartupInfos;
};

// The instance of this process, made on first use for the program folder.
TStartupMgr& GetStartupMgr();

}  // namespace voreltabgup
