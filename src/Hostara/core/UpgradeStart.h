// The upgrade start: UpdateApp runs a TAsyUpdate thread that starts the
// boot program TendrixBoot when it is installed, then registers the host
// with QPGrant for background upgrades and asks for an online upgrade.
// QPGrant later loads the library again and asks GetUpdateRequestInfo for
// the product code, product list and tax-office code.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace hostara {

// "1" + area code + zeros, cut to 11 characters.
std::string GetTaxOfficeCode(const std::string& areaCode);
// product code + "=V" + version
std::string ProductList(const std::string& productCode, const std::string& version);

// <drive>/Vorelta/CommonFiles/Tendrix/TendrixBoot
std::filesystem::path TendrixBootPath();

// One upgrade run, with the settings copied when it was made.
class TAsyUpdate {
 public:
  TAsyUpdate(std::string title, std::string swjgdm, std::string productCode, std::string version,
             std::filesystem::path programPath);
  // Execute skips its remaining steps once the signal is set.
  void SetStopSignal(std::shared_ptr<const std::atomic<bool>> stop);
  void Execute();
  // The host program's folder, where QPGrant is looked for.
  std::filesystem::path ProgramFolder() const { return programPath_.parent_path(); }

 private:
  bool Stopping() const;

  std::string FsGlobalTitle;
  std::string Fswjgdm;
  std::string FsProductCode;
  std::string Fsversion;
  std::filesystem::path programPath_;
  std::shared_ptr<const std::atomic<bool>> stop_;
};

// How long unloading the library or ending the process waits for upgrade
// threads; a call into the upgrade library may wait far longer.
inline constexpr std::chrono::milliseconds kUpdateStopLimit{5000};

// Starts a new upgrade thread from the process's settings (every call
// starts one) and returns at once.
void StartUpdate();
// Waits for the upgrade threads started so far.
void WaitForUpdates();
// Waits for the upgrade threads started so far at most `bound`; a thread
// still inside a call of the upgrade library then is left running and skips
// its remaining steps once the call returns. Returns the number left running.
// Unloading the library or ending the process does this with
// kUpdateStopLimit.
size_t StopUpdates(std::chrono::milliseconds bound);

// The buffers (each the address of a pointer to a caller-owned buffer of
// 102,400 bytes) receive the product code, the product list and the
// tax-office code; loads the manifest first when the settings lack the
// product code or version. pFuncParams is not touched, except that a broken
// manifest answers false: the three buffers then receive empty texts and the
// list in pFuncParams gets ErrorCode=-1 and ErrorMsg set. The process goes
// on: the callers are other modules that loaded the library for this call.
bool FillUpdateRequestInfo(char** pNsrsbh, char** pProductInfo, char** pSwjgdm, char** pFuncParams);

}  // namespace hostara
