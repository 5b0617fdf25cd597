// Upgrade statistics and failure reports.
//
// TUpdateGather keeps ~updategather.ini in the host program's folder,
// section [updateinfo]; every setter writes its key at once through the
// locked ini layer, so the library and the update service, which share the
// file, each keep the keys they write. At creation it records `guid` (the
// first client registered in the folder's QPUpdate.ini) and `rootpath`.
//
// TUpdateGatherFailed collects the facts of one failure and sends them as a
// JSON report through the usage-tracking binding (nothing is sent when that
// is disabled); nothing of it is stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace qpupdate {

inline constexpr const char* kUpdateGatherFile = "~updategather.ini";
inline constexpr const char* kUpdateGatherSection = "updateinfo";
inline constexpr const char* kGatherProductCode = "07380300010000";

class TUpdateGather {
 public:
  // `folder` is the program folder (with "/").
  explicit TUpdateGather(std::string folder);

  const std::filesystem::path& FileName() const { return file_; }
  const std::string& Guid() const { return guid_; }

  void SetIsBackDownloaded(bool value);
  void SetIsForeInstall(bool value);
  void SetLastBackRequestElapsed(int64_t value);
  void SetLastForeRequestElapsed(int64_t value);
  void SetLastBackRequestUrlCount(int value);
  void SetLastForeRequestUrlCount(int value);
  void SetLastBackRequestResult(std::string_view value);
  void SetLastForeRequestResult(std::string_view value);
  void SetLastBackRequestTime(std::string_view value);
  void SetLastForeRequestTime(std::string_view value);
  void SetNsrsbh(std::string_view value);
  void SetSwjgdm(std::string_view value);
  // Default 1; any non-zero value is true.
  bool IsBackDownloaded() const;

  // Logs "[Application Exception]" + the message.
  static void HandleAppException(std::string_view message);

 private:
  void Write(std::string_view key, std::string_view value);

  std::string folder_;
  std::filesystem::path file_;
  std::string guid_;
};

// The process's statistics for the host program's folder, created at first use.
TUpdateGather& GetUpdateGather();
// Forgets it; with a folder, the process's statistics are created anew for
// that folder (a test's private program folder).
void ResetUpdateGather(const std::string& folder = {});

class TUpdateGatherFailed {
 public:
  void SetNsrsbh(std::string_view v);
  void SetRootPath(std::string_view v);
  void SetProduct(std::string_view v);
  void SetUrl(std::string_view v);
  void SetSwjgdm(std::string_view v);
  void SetErrorType(uint8_t v);
  void SetErrorInfo(std::string_view v);
  // Appends after CR LF when the information is not empty.
  void AppendErrorInfo(std::string_view v);
  std::string ErrorInfo() const;

  // The report document: {"body":{"params":{"param":[{"key":..,"value":..}..]},
  // "files":{"customField":[]}}} with windows, rootpath, macAddr, nsrsbh,
  // swjgdm, product, url, errorType, errorInfo, nativeTime in this order.
  std::string BuildReport();
  // Builds the report and hands it to the tracking binding.
  void SendReport();

 private:
  mutable std::mutex lock_;
  std::string nsrsbh_, windows_, macAddr_, rootPath_, product_, url_, swjgdm_, errorInfo_;
  uint8_t errorType_ = 0;
};

TUpdateGatherFailed& GetUpdateGatherFailed();

// The tracking call shared by both reports: AppVer and content in a
// parameter list, the JSON as gatherData, sent with the taxpayer id, the
// product code and `contentTag`.
void HotGather(std::string_view nsrsbh, std::string_view contentTag, const std::string& json);

}  // namespace qpupdate
