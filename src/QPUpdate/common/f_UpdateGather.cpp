#include "QPUpdate/common/f_UpdateGather.h"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/f_QPEnvUpdate.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"

namespace qpupdate {

namespace {

std::string NowText() { return platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::Now()); }

std::string MacList() {
  TStringList macs;
  GetNetworkCardMACs(macs);
  std::sort(macs.begin(), macs.end());
  std::string text;
  for (const std::string& mac : macs) text += (text.empty() ? "" : ",") + mac;
  return text;
}

std::string BuildParamsDocument(const std::vector<std::pair<std::string, std::string>>& items) {
  nlohmann::ordered_json params = nlohmann::ordered_json::array();
  for (const auto& [key, value] : items) params.push_back({{"key", key}, {"value", value}});
  nlohmann::ordered_json document;
  document["body"]["params"]["param"] = std::move(params);
  document["body"]["files"]["customField"] = nlohmann::ordered_json::array();
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::mutex gGatherLock;
std::unique_ptr<TUpdateGather> gGather;

}  // namespace

TUpdateGather::TUpdateGather(std::string folder)
    : folder_(IncludeTrailingSlash(folder)), file_(std::filesystem::path(folder_) / kUpdateGatherFile) {
  const std::vector<std::string> keys =
      platform::ini::ReadSection(std::filesystem::path(folder_) / "QPUpdate.ini", "ClientInfo");
  if (!keys.empty()) guid_ = keys.front();
  platform::IniFile ini(file_);
  ini.WriteString(kUpdateGatherSection, "guid", guid_);
  ini.WriteString(kUpdateGatherSection, "rootpath", folder_);
  if (!ini.Save()) WriteDebugLog("写入 " + file_.string() + " 失败.");
}

void TUpdateGather::Write(std::string_view key, std::string_view value) {
  if (!platform::ini::WriteString(file_, kUpdateGatherSection, key, value))
    WriteDebugLog("写入 " + file_.string() + " 失败. " + std::string(key));
}

void TUpdateGather::SetIsBackDownloaded(bool value) { Write("isBackDownloaded", value ? "1" : "0"); }
void TUpdateGather::SetIsForeInstall(bool value) { Write("isForeInstall", value ? "1" : "0"); }
void TUpdateGather::SetLastBackRequestElapsed(int64_t value) { Write("lastBackRequestElapsed", std::to_string(value)); }
void TUpdateGather::SetLastForeRequestElapsed(int64_t value) { Write("lastForeRequestElapsed", std::to_string(value)); }
void TUpdateGather::SetLastBackRequestUrlCount(int value) { Write("lastBackRequestUrlCount", std::to_string(value)); }
void TUpdateGather::SetLastForeRequestUrlCount(int value) { Write("lastForeRequestUrlCount", std::to_string(value)); }
void TUpdateGather::SetLastBackRequestResult(std::string_view value) { Write("lastBackRequestResult", value); }
void TUpdateGather::SetLastForeRequestResult(std::string_view value) { Write("lastForeRequestResult", value); }
void TUpdateGather::SetLastBackRequestTime(std::string_view value) { Write("lastBackRequestTime", value); }
void TUpdateGather::SetLastForeRequestTime(std::string_view value) { Write("lastForeRequestTime", value); }
void TUpdateGather::SetNsrsbh(std::string_view value) { Write("nsrsbh", value); }
void TUpdateGather::SetSwjgdm(std::string_view value) { Write("swjgdm", value); }

bool TUpdateGather::IsBackDownloaded() const {
  return platform::ini::ReadInteger(file_, kUpdateGatherSection, "isBackDownloaded", 1) != 0;
}

void TUpdateGather::HandleAppException(std::string_view message) {
  WriteDebugLog("[Application Exception]" + std::string(message));
}

TUpdateGather& GetUpdateGather() {
  std::lock_guard lock(gGatherLock);
  if (!gGather) gGather = std::make_unique<TUpdateGather>(getCurAppPath());
  return *gGather;
}

void ResetUpdateGather(const std::string& folder) {
  std::lock_guard lock(gGatherLock);
  gGather.reset();
  if (!folder.empty()) gGather = std::make_unique<TUpdateGather>(folder);
}

void HotGather(std::string_view nsrsbh, std::string_view contentTag, const std::string& json) {
  std::string params;
  SetParamValueInPlace(params, "AppVer", GetFileVersionString(GetModuleFileFullName(), 5));
  SetParamValueInPlace(params, "content", "");
  SetParamValueInPlace(params, "gatherData", json);
  GetQPEnvUpdate().TrackCustomData(nsrsbh, kGatherProductCode, contentTag, params);
}

void TUpdateGatherFailed::SetNsrsbh(std::string_view v) { std::lock_guard l(lock_); nsrsbh_ = v; }
void TUpdateGatherFailed::SetRootPath(std::string_view v) { std::lock_guard l(lock_); rootPath_ = v; }
void TUpdateGatherFailed::SetProduct(std::string_view v) { std::lock_guard l(lock_); product_ = v; }
void TUpdateGatherFailed::SetUrl(std::string_view v) { std::lock_guard l(lock_); url_ = v; }
void TUpdateGatherFailed::SetSwjgdm(std::string_view v) { std::lock_guard l(lock_); swjgdm_ = v; }
void TUpdateGatherFailed::SetErrorType(uint8_t v) { std::lock_guard l(lock_); errorType_ = v; }
void TUpdateGatherFailed::SetErrorInfo(std::string_view v) { std::lock_guard l(lock_); errorInfo_ = v; }
void TUpdateGatherFailed::AppendErrorInfo(std::string_view v) {
  std::lock_guard l(lock_);
  if (!errorInfo_.empty()) errorInfo_ += "\r\n";
  errorInfo_ += v;
}
std::string TUpdateGatherFailed::ErrorInfo() const { std::lock_guard l(lock_); return errorInfo_; }

std::string TUpdateGatherFailed::BuildReport() {
  const std::string windows = GetOSName();
  const std::string macs = MacList();
  std::lock_guard l(lock_);
  windows_ = windows;
  macAddr_ = macs;
  return BuildParamsDocument({{"windows", windows_},
                              {"rootpath", rootPath_},
                              {"macAddr", macAddr_},
                              {"nsrsbh", nsrsbh_},
                              {"swjgdm", swjgdm_},
                              {"product", product_},
                              {"url", url_},
                              {"errorType", std::to_string(errorType_)},
                              {"errorInfo", errorInfo_},
                              {"nativeTime", NowText()}});
}

void TUpdateGatherFailed::SendReport() {
  const std::string json = BuildReport();
  std::string nsrsbh;
  {
    std::lock_guard l(lock_);
    nsrsbh = nsrsbh_;
  }
  HotGather(nsrsbh, "voreltabgup-sbxx", json);
}

TUpdateGatherFailed& GetUpdateGatherFailed() {
  static TUpdateGatherFailed failed;
  return failed;
}

}  // namespace qpupdate
