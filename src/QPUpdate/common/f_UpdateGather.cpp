/*
 * Collects the facts of an upgrade and turns them into JSON reports that a caller-supplied sender
 * passes on. TUpdateGather keeps most of its values in the ini file: setters write them at once
 * and SendReport reads them back, so keys written by another process reach the report too.
 * TUpdateGatherFailed instead holds one failure's facts in memory under its own mutex and builds
 * its report from them. Both share BuildReportJson, ReportParams and MacListText. The process-wide
 * statistics object is made at first use and can be replaced by ResetUpdateGather, while the
 * failure object lives until the program ends.
 */
#include "QPUpdate/common/f_UpdateGather.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/f_QPEnvUpdate.h"
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"

namespace qpupdate {

namespace fs = std::filesystem;

namespace {

std::string NowText() { return platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::Now()); }

// The first key of [ClientInfo] in the folder's QPUpdate.ini; empty when none.
std::string FirstRegistrationId(const fs::path& folder) {
  const fs::path ini = platform::ResolveCaseInsensitive(folder / platform::known::kQPUpdateIni);
  std::error_code ec;
  // With the error_code form a failed check does not throw; it counts as a missing file and gives
  // an empty id.
  if (!fs::exists(ini, ec)) return {};
  for (const std::string& line : platform::ini::ReadSection(ini, kClientInfoSection)) {
    const auto eq = line.find('=');
    // A line "A1=x" gives "A1". Without "=" find returns npos and the whole line is the key; a
    // line "=x" gives an empty key and is passed over.
    std::string key = line.substr(0, eq);
    if (!key.empty()) return key;
  }
  return {};
}

}  // namespace

std::string BuildReportJson(const TReportItems& items) {
  // Made an array explicitly, so that no items give [] and not null.
  nlohmann::json param = nlohmann::json::array();
  // The JSON library turns a list of pairs that each start with a string into an object, so the
  // item ("guid", "7") becomes {"key":"guid","value":"7"}. The items keep their order.
  for (const auto& [key, value] : items) param.push_back({{"key", key}, {"value", value}});
  nlohmann::json doc;
  doc["body"]["params"]["param"] = std::move(param);
  doc["body"]["files"]["customField"] = nlohmann::json::array();
  // Bytes that are not valid UTF-8 are replaced by U+FFFD; the default handler would throw and
  // lose the whole report over one bad value.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string FormatDownloadRate(double kilobytesPerSecond) { return fmt::format("{:2.2f}KB/S", kilobytesPerSecond); }

std::string ReportParams() {
  const std::string version = GetFileVersionString(platform::ProgramPath(), 5);
  return "AppVer=" + EscapeParamValue(version) + ";content=";
}

std::string MacListText() {
  TStringList macs;
  GetNetworkCardMACs(macs);
  // Sorting makes the text independent of the order in which the cards are listed, so the same set
  // of cards gives the same report value.
  std::sort(macs.begin(), macs.end());
  std::string text;
  for (size_t i = 0; i < macs.size(); ++i) text += (i ? "," : "") + macs[i];
  return text;
}

// ---- TUpdateGather ---------------------------------------------------------------

TUpdateGather::TUpdateGather(fs::path programFolder)
    : folder_(std::move(programFolder)), file_(folder_ / kUpdateGatherFile) {
  // file_ is built from folder_, which works because folder_ is declared first in the class. An id
  // that is not found is still written, as an empty guid.
  guid_ = FirstRegistrationId(folder_);
  Write("guid", guid_);
  Write("rootpath", IncludeTrailingSlash(folder_.string()));
}

// A failed write is only logged and the caller is not told, so the setters and SendReport carry on
// and the file keeps what it had.
void TUpdateGather::Write(const char* key, const std::string& value) const {
  if (!platform::ini::WriteString(file_, kUpdateGatherSection, key, value))
    WriteUpgradeLog(fmt::format("[TUpdateGather] 写入{}失败.", key));
}

std::string TUpdateGather::Read(const char* key, const std::string& def) const {
  return platform::ini::ReadString(file_, kUpdateGatherSection, key, def);
}

void TUpdateGather::SetInstallResult(const std::string& value) { Write("installResult", value); }
void TUpdateGather::SetInstallTime(const std::string& value) { Write("installTime", value); }
void TUpdateGather::SetIsBackDownloaded(bool value) { Write("isBackDownloaded", value ? "1" : "0"); }
void TUpdateGather::SetIsForeInstall(bool value) { Write("isForeInstall", value ? "1" : "0"); }
bool TUpdateGather::IsBackDownloaded() const {
  // A missing key counts as true. SendReport uses the same default of 1 for this key, and the two
  // must stay alike.
  return platform::ini::ReadInteger(file_, kUpdateGatherSection, "isBackDownloaded", 1) != 0;
}
void TUpdateGather::SetNsrsbh(const std::string& value) { Write("nsrsbh", value); }
void TUpdateGather::SetSwjgdm(const std::string& value) { Write("swjgdm", value); }

void TUpdateGather::SetLastForeRequest(const std::string& time, const std::string& result, int urlCount,
                                       int64_t elapsed) {
  Write("lastForeRequestTime", time);
  Write("lastForeRequestResult", result);
  Write("lastForeRequestUrlCount", std::to_string(urlCount));
  Write("lastForeRequestElapsed", std::to_string(elapsed));
  // Recorded last: a foreground request clears the flag and a background request sets it, so it
  // tells which kind came last unless SetIsBackDownloaded is called directly.
  SetIsBackDownloaded(false);
}

void TUpdateGather::SetLastBackRequest(const std::string& time, const std::string& result, int urlCount,
                                       int64_t elapsed) {
  Write("lastBackRequestTime", time);
  Write("lastBackRequestResult", result);
  Write("lastBackRequestUrlCount", std::to_string(urlCount));
  Write("lastBackRequestElapsed", std::to_string(elapsed));
  SetIsBackDownloaded(true);
}

void TUpdateGather::SendReport(const TGatherSender& send) {
  std::error_code ec;
  // Without the file nothing is built, and lastItems_ keeps the items of the previous report.
  if (!fs::exists(file_, ec)) return;
  // These three texts are fetched once and used for both the ini keys and the report items, so the
  // two cannot differ.
  const std::string windows = GetOSName();
  const std::string macs = MacListText();
  const std::string rate = FormatDownloadRate(downloadRate_);
  Write("windows", windows);
  Write("macAddr", macs);
  Write("allProductCount", "");
  Write("lastDownloadRate", rate);

  // Numbers are parsed and printed again, so a missing key is reported as "0", while a missing
  // time read with Read is reported as "".
  const auto integer = [&](const char* key) {
    return std::to_string(platform::ini::ReadInteger(file_, kUpdateGatherSection, key, 0));
  };
  // Any value other than 0 becomes "1", so 5 is reported as "1"; `def` decides for a missing key.
  const auto boolean = [&](const char* key, int def) {
    return platform::ini::ReadInteger(file_, kUpdateGatherSection, key, def) != 0 ? std::string("1")
                                                                                 : std::string("0");
  };
  // The guid, root path, system name, MAC list and rate come from memory, the request and install
  // values from the ini file. The nsrsbh key is not among the items; it goes to the sender as its
  // own argument.
  lastItems_ = {{"guid", guid_},
                {"windows", windows},
                {"rootpath", IncludeTrailingSlash(folder_.string())},
                {"macAddr", macs},
                {"swjgdm", Read("swjgdm")},
                {"isForeInstall", boolean("isForeInstall", 0)},
                {"isBackDownloaded", boolean("isBackDownloaded", 1)},
                {"lastForeRequestTime", Read("lastForeRequestTime")},
                {"lastForeRequestResult", Read("lastForeRequestResult")},
                {"lastForeRequestElapsed", integer("lastForeRequestElapsed")},
                {"lastForeRequestUrlCount", integer("lastForeRequestUrlCount")},
                {"lastBackRequestTime", Read("lastBackRequestTime")},
                {"lastBackRequestResult", Read("lastBackRequestResult")},
                {"lastBackRequestElapsed", integer("lastBackRequestElapsed")},
                {"lastBackRequestUrlCount", integer("lastBackRequestUrlCount")},
                {"installTime", Read("installTime")},
                {"installResult", Read("installResult")},
                {"lastDownloadRate", rate},
                {"allProductCount", ""},
                {"nativeTime", NowText()}};
  const std::string json = BuildReportJson(lastItems_);
  // Stored before sending, so the file holds the last report built even when there is no sender or
  // sending fails.
  Write("customdata", json);
  std::string params = ReportParams();
  if (send) send(Read("nsrsbh"), kGatherProductCode, kStatisticsTag, params, json);
}

// ---- TUpdateGatherFailed -----------------------------------------------------------

void TUpdateGatherFailed::Set(std::string& field, const std::string& value) {
  // The mutex is not recursive, so Set and the other public methods must not be called while lock_
  // is held. `field` has to be a member of this object, as the lock protects nothing else.
  std::lock_guard lock(lock_);
  field = value;
}

void TUpdateGatherFailed::SetErrorType(uint8_t value) {
  std::lock_guard lock(lock_);
  errorType_ = value;
}

std::string TUpdateGatherFailed::ErrorInfo() const {
  // Returns a copy made under the lock; a reference would be read after the lock is gone.
  std::lock_guard lock(lock_);
  return errorInfo_;
}

std::string TUpdateGatherFailed::Url() const {
  std::lock_guard lock(lock_);
  return url_;
}

TReportItems TUpdateGatherFailed::LastItems() const {
  std::lock_guard lock(lock_);
  return lastItems_;
}

void TUpdateGatherFailed::AppendErrorInfo(std::string_view text) {
  std::lock_guard lock(lock_);
  // "a" followed by "b" gives "a\r\nb". Texts pile up until SetErrorInfo replaces them, since
  // SendReport does not clear them.
  if (!errorInfo_.empty()) errorInfo_ += "\r\n";
  errorInfo_ += text;
}

void TUpdateGatherFailed::SendReport(const TGatherSender& send) {
  // Queried before locking, so threads that record a failure do not wait for the system calls.
  const std::string windows = GetOSName();
  const std::string macs = MacListText();
  std::string json, nsrsbh;
  {
    // Items and JSON are built under one lock, so the report shows the fields as they stood at one
    // moment. The lock ends before the sender runs: a "failed:" line logged while sending would
    // enter AppendErrorInfo and block on the same mutex.
    std::lock_guard lock(lock_);
    windows_ = windows;
    macAddr_ = macs;
    lastItems_ = {{"windows", windows_}, {"rootpath", rootPath_}, {"macAddr", macAddr_},
                  {"nsrsbh", nsrsbh_},   {"swjgdm", swjgdm_},     {"product", product_},
                  {"url", url_},         {"errorType", std::to_string(errorType_)},
                  {"errorInfo", errorInfo_}, {"nativeTime", NowText()}};
    json = BuildReportJson(lastItems_);
    nsrsbh = nsrsbh_;
  }
  std::string params = ReportParams();
  if (send) send(nsrsbh, kGatherProductCode, kFailureTag, params, json);
}

namespace {
// Guards only the pointer gGather, not the use of the object it points to.
std::mutex gGatherLock;
std::unique_ptr<TUpdateGather> gGather;
}  // namespace

TUpdateGather& GetUpdateGather() {
  std::lock_guard lock(gGatherLock);
  // Creation happens under the lock, so threads racing for the first use share one object. The
  // returned reference is valid only until ResetUpdateGather replaces it.
  if (!gGather) gGather = std::make_unique<TUpdateGather>(platform::ProgramDir());
  return *gGather;
}

void ResetUpdateGather(const std::string& folder) {
  // Declared before the lock guard and therefore destroyed after it: the old object, swapped in
  // here, is freed once the lock is released. The new one is also made before locking, as its
  // constructor writes to the file. With an empty folder this stays null and the swap clears
  // gGather.
  std::unique_ptr<TUpdateGather> gather;
  if (!folder.empty()) gather = std::make_unique<TUpdateGather>(fs::path(folder));
  std::lock_guard lock(gGatherLock);
  gather.swap(gGather);
}

TUpdateGatherFailed& GetUpdateGatherFailed() {
  static TUpdateGatherFailed instance;
  return instance;
}

TGatherSender HotGatherSender() {
  return [](const std::string& a, const std::string& b, const std::string& c, std::string& params,
            const std::string& json) { HotGather(a, b, c, params, json); };
}

void HandleAppException(const std::exception& error) {
  WriteUpgradeLog(std::string("[Application Exception]") + error.what());
}

}  // namespace qpupdate
