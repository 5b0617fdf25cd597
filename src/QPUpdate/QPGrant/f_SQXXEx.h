// The envelope of an update-URL request (action 5002): the caller's texts
// become a request record, the exchange runs, and the answer becomes update
// items, an internal result code, statistics, failure reports and the
// background updater's schedule file.
//
// Internal codes: 0 success; small numbers are transport failures of the
// exchange (12 = no connection); a numeric server code other than "0000" is
// its number shifted left by 16 bits ("0001" -> 0x10000; "9999", empty or
// not numeric -> 0xFF0000); after "0000" the update kinds give 0xF30000
// (only has-update "2"), 0xF40000 (only "3") or 0xF50000 (both).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QPUpdate/QPGrant/XmlOperate.h"

namespace qpupdate {

inline constexpr const char* kSchedularFile = "VLbgupSchedular.cfg";
inline constexpr const char* kNotNewerAddress = "已经是新版本";

struct TSQ_SendProduct {
  std::string Code;
  std::string FBWJMD5;
  std::string Version;
};

struct TSQ_UpdateInfo {
  std::string Code, HasUpdate, Reserved, Url, Size, EndVersion, StartVersion, InstallType, Md5, DownloadType,
      Forced;
};
using TSQ_UpdateInfoList = std::vector<TSQ_UpdateInfo>;

struct TSQ_SendData {
  std::string Reserved;  // the caller's whole parameter list
  std::string Swjgdm;
  std::string Alert;
  std::string Nsrsbh;
  std::string ActionCode;
  std::optional<TProxyRecord> Proxy;
  std::vector<TSQ_SendProduct> Products;
  std::string UrlParams;
};

struct TSQ_ReturnData {
  std::string Message;
  std::string ServerTime;
  TSQ_UpdateInfoList UpdateList;
  TStringList KeyValues;   // key=escaped value
  TStringList ExtendLines;
};

// The message of a transport code ("操作成功" ... "未知").
std::string TransportCodeText(int code);
int ReplyCodeToInternal(std::string_view replyCode);
int UpdateKindsCode(const TSQ_UpdateInfoList& list);
// Splits "code=version;..." (items trimmed, empty dropped, a code without
// "=" has an empty version, a repeated code is one product).
std::vector<TSQ_SendProduct> ParseProductList(std::string_view productList);
// Replaces <update root>/VLbgupSchedular.cfg by `value`; an empty value
// changes nothing.
void WriteSchedularFile(std::string_view value);

class TSQ_Control {
 public:
  virtual ~TSQ_Control() = default;

  int RequestUpdateUrls5002(std::string_view nsrsbh, std::string_view swjgdm, std::string& funcParams,
                            TSQ_UpdateInfoList& updateList, std::vector<TSQ_SendProduct> products);
  // The transport code of one exchange.
  int DoExecute(TSQ_SendData& request, TSQ_ReturnData& answer, std::string_view query);

  const std::string& Message() const { return message_; }
  const std::string& ReplyCode() const { return replyCode_; }

 protected:
  virtual int DoRequest(TSQ_SendData& request, TSQ_ReturnData& answer, std::string_view query);
  void FileFailureReport(const TSQ_SendData& request, std::string_view message);

  std::string message_;
  std::string replyCode_;
};

class TSQ_ControlEx : public TSQ_Control {
 public:
  int RequestUpdateUrls(std::string_view nsrsbh, std::string_view productList, std::string& funcParams,
                        TSQ_UpdateInfoList& updateList, std::string_view swjgdm);

 protected:
  int DoRequest(TSQ_SendData& request, TSQ_ReturnData& answer, std::string_view query) override;
};

}  // namespace qpupdate
