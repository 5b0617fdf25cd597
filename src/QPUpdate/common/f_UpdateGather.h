// Upgrade statistics: ~updategather.ini in the program folder, section
// [updateinfo], shared by the update service and the upgrade library (which
// writes the request keys), and the two reports sent through the tracking
// binding as a JSON document
//   {"body":{"params":{"param":[{"key":..,"value":..},...]},"files":{"customField":[]}}}
// with every value a string.
//
// Every write goes at once through the locked ini layer, which re-reads the
// file and applies only the keys written, so the library and the service
// may write the file at the same time and both keep their keys.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qpupdate {

inline constexpr const char* kUpdateGatherFile = "~updategather.ini";
inline constexpr const char* kUpdateGatherSection = "updateinfo";
inline constexpr const char* kGatherProductCode = "07380300010000";
inline constexpr const char* kStatisticsTag = "voreltabgup-sjxx";
inline constexpr const char* kFailureTag = "voreltabgup-sbxx";

using TReportItems = std::vector<std::pair<std::string, std::string>>;

// The report document of `items`, on one line.
std::string BuildReportJson(const TReportItems& items);
// "12.50KB/S".
std::string FormatDownloadRate(double kilobytesPerSecond);
// "AppVer=<FileVersion of the running program>;content=".
std::string ReportParams();
// Sorted MAC addresses joined by ",".
std::string MacListText();

// What a report is handed to: (taxpayer number, product, tag, params, JSON).
using TGatherSender = std::function<void(const std::string&, const std::string&, const std::string&, std::string&,
                                         const std::string&)>;

class TUpdateGather {
 public:
  // Writes guid (first registration of QPUpdate.ini in the folder) and
  // rootpath; creates the file when missing.
  explicit TUpdateGather(std::filesystem::path programFolder);

  const std::filesystem::path& FileName() const { return file_; }
  const std::string& Guid() const { return guid_; }

  void SetInstallResult(const std::string& value);
  void SetInstallTime(const std::string& value);
  void SetIsBackDownloaded(bool value);
  void SetIsForeInstall(bool value);
  bool IsBackDownloaded() const;
  // Kept in memory, in KB/s; reported as lastDownloadRate.
  void SetDownloadRate(double rate) { downloadRate_ = rate; }

  // The upgrade library's request keys.
  void SetNsrsbh(const std::string& value);
  void SetSwjgdm(const std::string& value);
  void SetLastForeRequest(const std::string& time, const std::string& result, int urlCount, int64_t elapsed);
  void SetLastBackRequest(const std::string& time, const std::string& result, int urlCount, int64_t elapsed);

  // Builds the statistics report, writes windows, macAddr, lastDownloadRate,
  // allProductCount (empty) and customdata, and sends it; nothing when the
  // file does not exist.
  void SendReport(const TGatherSender& send);
  // The items of the last report built.
  const TReportItems& LastItems() const { return lastItems_; }

 private:
  void Write(const char* key, const std::string& value) const;
  std::string Read(const char* key, const std::string& def = "") const;

  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::string guid_;
  double downloadRate_ = 0;
  TReportItems lastItems_;
};

// The facts of one failure; the upgrade library's threads and its log's
// "failed:" sink fill it at the same time, so every access is locked.
class TUpdateGatherFailed {
 public:
  void SetErrorInfo(const std::string& value) { Set(errorInfo_, value); }
  void SetErrorType(uint8_t value);
  void SetNsrsbh(const std::string& value) { Set(nsrsbh_, value); }
  void SetProduct(const std::string& value) { Set(product_, value); }
  void SetRootPath(const std::string& value) { Set(rootPath_, value); }
  void SetSwjgdm(const std::string& value) { Set(swjgdm_, value); }
  void SetUrl(const std::string& value) { Set(url_, value); }
  std::string ErrorInfo() const;
  std::string Url() const;
  // Adds a line to the error information (after CR LF when not empty): the
  // "failed:" sink of the upgrade log.
  void AppendErrorInfo(std::string_view text);

  void SendReport(const TGatherSender& send);
  // The items of the last report built.
  TReportItems LastItems() const;

 private:
  void Set(std::string& field, const std::string& value);

  mutable std::mutex lock_;
  std::string nsrsbh_, windows_, macAddr_, rootPath_, product_;
  uint8_t errorType_ = 0;
  std::string url_, swjgdm_, errorInfo_;
  TReportItems lastItems_;
};

// The process-wide objects (the statistics file in the program's folder).
TUpdateGather& GetUpdateGather();
// Forgets the process-wide statistics; with a folder they are made anew for
// that folder (a test's private program folder), else at the next use.
void ResetUpdateGather(const std::string& folder = {});
TUpdateGatherFailed& GetUpdateGatherFailed();
// Sends through the process-wide tracking binding (HotGather).
TGatherSender HotGatherSender();

// The handler of errors that reach the program's loop: logs
// "[Application Exception]" and the message, nothing else.
void HandleAppException(const std::exception& error);

}  // namespace qpupdate
