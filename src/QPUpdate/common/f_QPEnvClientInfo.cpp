#include "QPUpdate/common/f_QPEnvClientInfo.h"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_QPEnvPublic.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace qpupdate {
namespace fs = std::filesystem;

TQPEnvUpgradeStatusInfo* TQPEnvUpgradeQueue::Find(std::string_view productCode) const {
  for (const auto& item : items_)
    if (platform::SameText(item->productCode, productCode)) return item.get();
  return nullptr;
}

void TQPEnvUpgradeQueue::ClearActive() {
  for (const auto& item : items_) item->pending = false;
}

int TQPEnvUpgradeQueue::GetQueueStatus() const {
  for (int status = 0; status <= 4; ++status)
    for (const auto& item : items_)
      if (item->pending && item->status == status) return status;
  return 0;
}

std::string TQPEnvUpgradeQueue::GetQueueStatusText() const {
  std::string text;
  for (const auto& item : items_) {
    if (!item->pending) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(item->status);
  }
  return text;
}

TQPEnvUpgradeStatusInfo* TQPEnvUpgradeQueue::Add(std::unique_ptr<TQPEnvUpgradeStatusInfo> item) {
  items_.push_back(std::move(item));
  return items_.back().get();
}

void TQPEnvClientInfo::Assign(TQPEnvClientInfo& target) const {
  target.regId = regId;
  target.path = path;
  target.exeLst = exeLst;
  target.autoUpdate = autoUpdate;
  target.autoInstall = autoInstall;
  target.regTime = regTime;
  target.nsrsbh = nsrsbh;
  target.productList = productList;
  target.showUpdateUI = showUpdateUI;
  // The library path is the library's, never the client folder: a
  // registration that took over another's values must still reach its
  // client library.
  if (target.libPath != libPath) target.library_.Unload();
  target.libPath = libPath;
}

std::string TVLCommonMgr::TaxpayerId() {
  return platform::ini::ReadString(platform::known::CommonFile(platform::known::kVLCommonIni), "QYXX", "QYSBH", "");
}

std::string TVLCommonMgr::TaxOfficeCode() {
  return platform::ini::ReadString(platform::known::CommonFile(platform::known::kVLCommonIni), "QYXX", "SWJGDM", "");
}

bool TVLCommonMgr::ReadAreaCode(std::string& code) {
  std::error_code ignored;
  std::filesystem::create_directories(platform::known::CommonDir(), ignored);
  const auto file = platform::known::CommonFile(platform::known::kVLCommonIni);
  code = "0000";
  if (!std::filesystem::exists(file)) return false;
  const auto trim = [](std::string text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
  };
  const std::string office = trim(platform::ini::ReadString(file, "QYXX", "SWJGDM", ""));
  if (office.size() >= 6) {
    code = office.substr(1, 4);
    return true;
  }
  const std::string area = trim(platform::ini::ReadString(file, "Common", "Areacode", ""));
  if (area.empty()) return false;
  code = area;
  return true;
}

bool TQPEnvClientInfo::GetUpdateRequestInfo(const std::string& funcParams, TUpdateRequestInfo& info) {
  try {
    if (libPath.size() >= 4 && platform::SameText(std::string_view(libPath).substr(libPath.size() - 4), ".ini"))
      return FromIni(funcParams, info);
    return FromLibrary(funcParams, info);
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("[GetUpdateRequestInfo]") + e.what());
    return false;
  }
}

bool TQPEnvClientInfo::FromIni(const std::string& funcParams, TUpdateRequestInfo& info) const {
  try {
    const platform::IniFile ini(LocalPath(libPath));
    info.productInfo = ini.ReadString("INFO", "PRODUCTINFO", "");
    // The file's parameters replace the caller's, also when it has none.
    (void)funcParams;
    info.funcParams = ini.ReadString("INFO", "FUNCPARAMS", "");
    auto blank = [](const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; };
    info.nsrsbh = TVLCommonMgr::TaxpayerId();
    if (blank(info.nsrsbh)) info.nsrsbh = ini.ReadString("INFO", "NSRSBH", "");
    if (blank(info.nsrsbh)) info.nsrsbh = "1234";
    info.swjgdm = TVLCommonMgr::TaxOfficeCode();
    if (blank(info.swjgdm)) info.swjgdm = ini.ReadString("INFO", "SWJGDM", "");
    return true;
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("[GetUpdateRequestInfoFromIni]") + e.what());
    return false;
  }
}

bool TQPEnvClientInfo::FromLibrary(const std::string& funcParams, TUpdateRequestInfo& info) {
  fs::path file = LocalPath(libPath);
  std::error_code ec;
  // A library named as on Windows ("X.dll") is this platform's "libX.so".
  if (!libPath.empty() && !fs::is_regular_file(file, ec)) file = LocalPath(platform::PlatformModuleName(libPath));
  if (libPath.empty() || !fs::is_regular_file(file, ec)) {
    WriteDebugLog(fmt::format("LibPath[{}]不存在！", libPath));
    return false;
  }
  // The routine is always bound by its export name, also when the library
  // is this very module: an address taken from a parameter text would let
  // that text choose the code that runs.
  if (!library_.loaded()) library_ = platform::Module::Load(file);
  auto* routine = library_.loaded() ? library_.Find<GetUpdateRequestInfoFn>("GetUpdateRequestInfo") : nullptr;
  if (routine == nullptr) {
    WriteDebugLog(fmt::format("组件[{}]中接口[{}]不存在！", libPath, "GetUpdateRequestInfo"));
    return false;
  }
  std::vector<char> nsrsbh(kExportBufferSize, '\0'), product(kExportBufferSize, '\0'), swjgdm(kExportBufferSize, '\0'),
      params(kExportBufferSize, '\0');
  CopyToFixedBuffer(funcParams, params.data(), params.size());
  char* pNsrsbh = nsrsbh.data();
  char* pProduct = product.data();
  char* pSwjgdm = swjgdm.data();
  char* pParams = params.data();
  WriteDebugLog(fmt::format("call GetUpdateRequestInfoFromLib:{}", libPath));
  routine(&pNsrsbh, &pProduct, &pSwjgdm, &pParams);
  // Read back within the buffers whatever the library did to the pointers:
  // only our own buffers are read, each up to its NUL or its end.
  info.nsrsbh = ReadFixedBuffer(nsrsbh.data(), nsrsbh.size());
  info.productInfo = ReadFixedBuffer(product.data(), product.size());
  info.swjgdm = ReadFixedBuffer(swjgdm.data(), swjgdm.size());
  info.funcParams = ReadFixedBuffer(params.data(), params.size());
  WriteDebugLog(fmt::format("pNsrsbh: {}, pProductInfo: {}, pSwjgdm: {}, pFuncParams: {}", info.nsrsbh,
                            info.productInfo, info.swjgdm, info.funcParams));
  WriteDebugLog(fmt::format("GetUpdateRequestInfoFromLib.AFuncParams:{} ", info.funcParams));
  // A library that could not answer (the framework with a broken manifest)
  // says so in the list and leaves the other answers empty.
  if (GetParamValue(info.funcParams, "ErrorCode") == "-1") {
    WriteDebugLog("[GetUpdateRequestInfo]" + GetParamValue(info.funcParams, "ErrorMsg"));
    return false;
  }
  return true;
}

}  // namespace qpupdate
