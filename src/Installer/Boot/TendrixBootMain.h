// The boot program's run. It lies in the common installer folder beside
// the installer and, in one pass: applies a staged installer update from
// "DMUpgradeFiles/"; starts the installer ("daemonInstall=1;") when it was
// just updated or when the service VoreltaMaintSvc does not run; registers
// itself with the upgrade library libQPGrant.so for background updates and
// asks it for an online upgrade of the installer's product; then ends
// itself with exit code 255 (-1), the upgrade library left loaded.
//
// A staged update is applied whole or not at all: its "Version" is copied
// last, and "DMUpgradeFiles/" is deleted only when every file was copied;
// otherwise no update is reported and the folder stays for the next run.
#pragma once

#include <string>

namespace installer {

inline constexpr const char* kTendrixBootMutexName = "{0F98D71F-C73F-4B16-88B4-C8E896B4E788}";
inline constexpr const char* kStagedFolderName = "DMUpgradeFiles";
inline constexpr const char* kBootClientLibrary = "TendrixBootBgUp.dll";
inline constexpr const char* kDefaultTaxpayerId = "999999000000000";
inline constexpr const char* kDefaultTaxOfficeCode = "1000000000";

// The binding of libQPGrant.so beside the boot program (loaded on first
// use; a failing load is ignored). A call hands the parameter text in a
// 102,400-byte buffer and takes back what the library left there; -1 for a
// missing export, a call that raised, or a text that does not fit.
class TQPAuthorize {
 public:
  static TQPAuthorize& Instance();
  int RegBackgroundUpdate(const std::string& runningPath, const std::string& entryNames, const std::string& libPath,
                          std::string& funcParams);
  int UpgradeOnline(const std::string& nsrsbh, const std::string& productList, const std::string& entryNames,
                    std::string& funcParams);

 private:
  TQPAuthorize();
  void* registerBackground_ = nullptr;
  void* upgradeOnline_ = nullptr;
};

// The boot folder (the program's), with a trailing slash.
std::string BootFolder();
// Applies a staged update; true when it was applied whole.
bool NeedDMUpdate();
bool IsVLSvcRun();
void ExcTendrix();
void UpgradeDaemonOnline();
// The whole pass; ends the process.
[[noreturn]] void MainProc();
// The program: single instance, then MainProc.
int TendrixBootMain();

}  // namespace installer
