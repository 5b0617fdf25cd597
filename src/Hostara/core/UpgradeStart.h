// The upgrade start: UpdateApp runs a TAsyUpdate thread that starts the
// boot program TendrixBoot when it is installed, then registers the host
// with QPGrant for background upgrades and asks for an online upgrade.
// QPGrant later loads the library again and asks GetUpdateRequestInfo for
// the product code, product list and tax-office code.
#pragma once

#include <filesystem>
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
  void Execute();

 private:
  std::string FsGlobalTitle;
  std::string Fswjgdm;
  std::string FsProductCode;
  std::string Fsversion;
  std::filesystem::path programPath_;
};

// Starts a new upgrade thread from the process's settings (every call
// starts one) and returns at once.
void StartUpdate();
// Waits for the upgrade threads started so far; at exit or unload the
// runner that owns them does the same.
void WaitForUpdates();

// The buffers (each the address of a pointer to a caller-owned buffer of
// 102,400 bytes) receive the product code, the product list and the
// tax-office code; loads the manifest first when the settings lack the
// product code or version. pFuncParams is not touched.
void FillUpdateRequestInfo(char** pNsrsbh, char** pProductInfo, char** pSwjgdm, char** pFuncParams);

}  // namespace hostara
