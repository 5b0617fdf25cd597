// The documents and head lines of an exchange with the upgrade server.
//
// A request is the document SQSJREQUEST, written in GBK without line breaks
// and sent as the one file part of a multipart POST, with head lines that
// repeat the sender and the action. The answer is a set of raw response head
// lines and, when HAS_BODY is "1", a body file holding SQSJRESPONSE in the
// encoding its declaration names. Texts inside the library are UTF-8.
//
// Reply layouts: VERSION exactly "V2.0" is the current one; any other text
// (also "V2.0 ") the older one, whose items carry only CODE, HAS_UPDATE,
// UPDATEURL and OTHERURL, whose extra items come from MYDDCXX, which has no
// EXTEND and only one MAP.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QPUpdate/common/CommuniConfig.h"
#include "QPUpdate/common/ProxySettings.h"
#include "QPUpdate/common/f_PublicFunc.h"

namespace qpupdate {

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;", '"' -> "&quot;", "'" ->
// "&apos;"; the one escaper of the request and CONFIG documents.
std::string EscapeXmlText(std::string_view text);

struct TServiceProduct {
  std::string Code;
  std::string Fbwjmd5;
  std::string Version;
};

// One request to the upgrade server; absent texts are nullopt.
struct TServiceRequest {
  std::string InterfaceVersion;
  std::string ActionCode = "5002";
  std::string Nsrsbh;
  std::string SwjgDm;
  std::optional<std::string> AlertText;
  std::optional<std::string> MydTimeStamp;
  std::vector<TServiceProduct> Products;
  std::optional<TProxyRecord> ProxyInfo;
  std::string Zcbm;
  std::string Khlx;
  std::string ExtendText;
};

struct TServiceUpdateItem {
  std::string Code, HasUpdate, Url;
  int32_t Flag = 0;
  std::string Forced, Size, StartVersion, EndVersion, Md5, DownloadType, InstallType;
};

struct TServiceExtraItem {
  std::string Code, HasUpdate, Url;
  std::string Fbwjmd5;  // "FBWJMD5=" + the attribute; empty in the older layout
};

struct TServiceResult {
  std::string Code;
  std::string ErrMsg;
  std::string ServerTime;
  std::vector<TServiceUpdateItem> UpdateItems;
  std::vector<TServiceExtraItem> ExtraItems;
  std::string ExtendText;
  std::vector<std::pair<std::string, std::string>> KeyValues;
};

// The parsed response head lines.
struct TResponseHead {
  std::string ReturnCode;
  std::string ErrMsg;  // decoded
  std::string CreateDate;
  bool HasBody = false;
};

// The request head lines "NAME:value" in their fixed order.
TStringList BuildRequestHeadList(const TServiceRequest& request);
// The value after the first ":" of the first line whose name before that
// ":" is exactly `name`, trimmed; "" when there is none.
std::string GetHeadValue(const TStringList& lines, std::string_view name);
std::string GetHeadValue(std::string_view headText, std::string_view name);
TResponseHead ParseResponseHead(std::string_view headText);

// The address chooser that parsing uses for items with HAS_UPDATE "1"
// (ChooseReachableUrl unless a test replaces it).
using TUrlChooser = std::string (*)(std::string_view addressList);

class TXmlOperate {
 public:
  TXmlOperate();

  // The document text (GBK bytes); empty without a request.
  void BuildRequest(const TServiceRequest* request, std::string_view serverHost, std::string& document) const;
  // The result of a response file, or nullptr with GetLastError set.
  std::unique_ptr<TServiceResult> ParseResponse(const std::filesystem::path& fileName);

  // The "AUTHCOMMUNICATION" block of the network configuration (the
  // library folder's MainCommunication.ncc when `fileName` is empty) and,
  // unless excluded, the host list.
  bool getNetConfigXml(TCommuniConfigImpl& config, const std::filesystem::path& fileName = {});
  // Adds the servers of a host-list file not configured yet; a name without
  // a folder is taken from the library folder.
  void LoadHostList(const std::filesystem::path& fileName, TCommuniConfig& config);

  const std::string& GetLastError() const { return lastError_; }
  void SetLastError(std::string text);

  TUrlChooser UrlChooser;

 private:
  std::string lastError_;
};

}  // namespace qpupdate
