/*
 * Runs the update-URL exchange, from the caller's parameter text to an internal result code.
 * RequestUpdateUrls parses the product list and hands over to RequestUpdateUrls5002, which builds
 * the request and calls the virtual DoRequest; both versions of that go through DoExecute, which
 * talks to the service and fills the answer. TSQ_Control returns the bare transport code, while
 * TSQ_ControlEx also turns the server's reply code into a result, so a refusal counts as a failure
 * only there. message_ and replyCode_ are plain members that DoExecute overwrites, so they must be
 * read before the next request on the same object.
 */
#include "QPUpdate/QPGrant/f_SQXXEx.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "QPUpdate/QPGrant/MrtqxtService.h"
#include "QPUpdate/common/CommLog.h"
#include "QPUpdate/common/ProxySettings.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/f_QPEnvPublic.h"
#include "QPUpdate/common/f_UpdateGather.h"
#include "platform/AtomicFile.h"
#include "platform/DateTime.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace qpupdate {

namespace {

// Joins the products for the log and the failure report, such as "A=1,B=2"; no products give an
// empty text.
std::string ProductText(const std::vector<TSQ_SendProduct>& products) {
  std::string text;
  for (const TSQ_SendProduct& p : products) text += (text.empty() ? "" : ",") + p.Code + "=" + p.Version;
  return text;
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty text is found at every position and the loop would not
// end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// -12 and 12 share a text because DoExecute asks for it before it turns -12 into 12.
std::string TransportCodeText(int code) {
  switch (code) {
    case 0: return "操作成功";
    case 8: return "无效的ACTIONCODE";
    case 9: return "无效的请求参数";
    case 11: return "获取通讯配置信息出错";
    case 12:
    case -12: return "连接服务器出错";
    case 13: return "包体内容不存在";
    case 15: return "载入通讯组件失败";
    case 20: return "更新失败";
    case 25: return "部分下载到";
    case 26: return "全部下载成功";
    case 30: return "有容器升级，不允许失败";
    case 99: return "操作失败";
    default: return "未知";
  }
}

// The shift leaves the low 16 bits zero, so a server code cannot be mistaken for a small transport
// code: "0006" becomes 6 << 16 = 0x60000. The largest, 9998, still fits an int after the shift.
int ReplyCodeToInternal(std::string_view replyCode) {
  if (replyCode == "0000") return 0;
  // Server codes are four digits; a longer text would not fit the shift.
  if (!replyCode.empty() && replyCode.size() <= 4 && IsAllDigits(replyCode) && replyCode != "9999")
    return std::stoi(std::string(replyCode)) << 16;
  return 0xFF0000;
}

// Looks at "2" and "3" only. A list of "1" items and an empty list both give 0, so the caller must
// look into the list itself to tell them apart.
int UpdateKindsCode(const TSQ_UpdateInfoList& list) {
  const bool two = std::any_of(list.begin(), list.end(), [](const TSQ_UpdateInfo& i) { return i.HasUpdate == "2"; });
  const bool three = std::any_of(list.begin(), list.end(), [](const TSQ_UpdateInfo& i) { return i.HasUpdate == "3"; });
  if (two && three) return 0xF50000;
  if (two) return 0xF30000;
  if (three) return 0xF40000;
  return 0;
}

// The first entry of a code wins: "A=1;;B;A=2" gives A with version "1" and B without one. The
// split is at the first "=", and after it only the code is trimmed again, so "A = 1" keeps the
// version " 1".
std::vector<TSQ_SendProduct> ParseProductList(std::string_view productList) {
  std::vector<TSQ_SendProduct> products;
  size_t start = 0;
  // After the last item `start` is size + 1, which ends the loop; an empty list makes one pass and
  // adds nothing.
  while (start <= productList.size()) {
    size_t end = productList.find(';', start);
    if (end == std::string_view::npos) end = productList.size();
    const std::string item = platform::Trim(productList.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    TSQ_SendProduct product;
    const size_t sign = item.find('=');
    product.Code = platform::Trim(item.substr(0, sign));
    if (sign != std::string::npos) product.Version = item.substr(sign + 1);
    if (product.Code.empty()) continue;
    const bool known = std::any_of(products.begin(), products.end(),
                                   [&](const TSQ_SendProduct& p) { return platform::SameText(p.Code, product.Code); });
    if (!known) products.push_back(std::move(product));
  }
  return products;
}

// Failures are only logged; the caller gets no sign of them.
void WriteSchedularFile(std::string_view value) {
  if (value.empty()) return;
  const std::filesystem::path file = std::filesystem::path(GetUpdateRootPath()) / kSchedularFile;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    // On Windows a read-only file refuses to be deleted, so the write permission is added first.
    // If the delete fails all the same, the replacement below is still tried.
    std::filesystem::permissions(file, std::filesystem::perms::owner_write, std::filesystem::perm_options::add, ec);
    if (!std::filesystem::remove(file, ec)) WriteDebugLog("删除文件失败. " + file.string());
  }
  std::string error;
  if (!platform::ReplaceFileAtomically(file, value, error))
    WriteDebugLog(fmt::format("写入字符串到文件[{}]失败. {}", file.string(), error));
}

// ---- TSQ_Control -------------------------------------------------------------

int TSQ_Control::RequestUpdateUrls5002(std::string_view nsrsbh, std::string_view swjgdm, std::string& funcParams,
                                       TSQ_UpdateInfoList& updateList, std::vector<TSQ_SendProduct> products) {
  // 99 stands until DoRequest has returned, so an exception before that comes out as a general
  // failure.
  int result = 99;
  try {
    TSQ_SendData request;
    TSQ_ReturnData answer;
    request.Nsrsbh = nsrsbh;
    request.Swjgdm = swjgdm;
    request.ActionCode = "5002";
    request.UrlParams = GetParamValue(funcParams, "URL_PARAMS");
    // Copied before serverTime is added below, so the request carries the list as the caller
    // passed it.
    request.Reserved = funcParams;
    WriteDebugLog("asq_sendData.Reserved: " + request.Reserved);
    // Only a missing version is looked up; one given by the caller goes out unchanged.
    for (TSQ_SendProduct& product : products)
      if (product.Version.empty()) {
        std::string updateTime;
        ReadProductVersion(product.Code, product.Version, updateTime);
      }
    request.Products = std::move(products);
    result = DoRequest(request, answer, GetParamValue(funcParams, "requestparams"));
    // The caller's list and serverTime are touched only on success. With TSQ_ControlEx the reply
    // "0001" is no success (0x10000), so its items stay behind in `answer`.
    if (result == 0) {
      updateList = answer.UpdateList;
      SetParamValueInPlace(funcParams, "serverTime", answer.ServerTime);
      result = UpdateKindsCode(updateList);
    }
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("RequestUpdateUrls5002 异常. ") + e.what());
  }
  return result;
}

// Stops at the transport code: a refusal by the server still gives 0 here and shows only in
// ReplyCode() and Message().
int TSQ_Control::DoRequest(TSQ_SendData& request, TSQ_ReturnData& answer, std::string_view query) {
  return DoExecute(request, answer, query);
}

// The record is held elsewhere and outlives this call, so the unused address is set to empty
// rather than left as it was.
void TSQ_Control::FileFailureReport(const TSQ_SendData& request, std::string_view message) {
  TUpdateGatherFailed& failed = GetUpdateGatherFailed();
  failed.SetNsrsbh(request.Nsrsbh);
  failed.SetSwjgdm(request.Swjgdm);
  failed.SetRootPath(getCurAppPath());
  failed.SetProduct(ProductText(request.Products));
  failed.SetUrl("");
  failed.SetErrorType(0);
  failed.SetErrorInfo(std::string(message));
  failed.SendReport(HotGatherSender());
}

// Returns 0 once the exchange has gone through, whatever the server replied. An exception gives 99
// with its text in message_, even if a reply had already arrived. replyCode_ is set only after a
// successful transport and not cleared at the start, so beside a transport failure it may still be
// that of an earlier exchange.
int TSQ_Control::DoExecute(TSQ_SendData& request, TSQ_ReturnData& answer, std::string_view query) {
  int result = 99;
  message_.clear();
  // Declared outside the try block, so that after an exception too it is freed between the two log
  // lines at the end.
  std::unique_ptr<TServiceResult> record;
  try {
    WriteDebugLog(fmt::format("ACTIONCODE:{}, NSRSBH: {},  SWJGDM: {}, PRODUCTINFO: {}, ALERT: {}, RESERVED: {}.",
                              request.ActionCode, request.Nsrsbh, request.Swjgdm, ProductText(request.Products),
                              request.Alert, request.Reserved));
    request.Proxy = ReadProxyRecord();

    TServiceRequest service;
    service.InterfaceVersion = GetInterfaceVersion();
    service.ActionCode = request.ActionCode;
    service.Nsrsbh = request.Nsrsbh;
    service.SwjgDm = request.Swjgdm;
    // ALERT goes out only with an alert; this road sets no MYDGXSJ time stamp.
    if (!request.Alert.empty()) service.AlertText = request.Alert;
    for (const TSQ_SendProduct& p : request.Products) service.Products.push_back({p.Code, p.FBWJMD5, p.Version});
    service.ProxyInfo = request.Proxy;
    service.ExtendText = request.Reserved;
    WriteDebugLog("lp_detail.pother = " + service.ExtendText);

    // Without a query the action takes its place: URL_PARAMS "t=b" then gives "a=5002&t=b". A
    // given query is kept and gets no action added: "x=1" gives "x=1&t=b".
    std::string queryText = platform::Trim(query);
    if (queryText.empty()) queryText = "a=" + request.ActionCode;
    if (!request.UrlParams.empty()) queryText += (queryText.empty() ? "" : "&") + request.UrlParams;

    // The steady clock does not jump when the system time is set, so the duration stays right.
    const auto started = std::chrono::steady_clock::now();
    int code = DoExecuteMrtqxtService(service, record, queryText);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

    if (code != 0) {
      message_ = TransportCodeText(code);
      WriteDebugLog(message_);
      // -12 (no connection) files no report and reaches the caller as 12.
      if (code != -12) FileFailureReport(request, message_);
      if (code == -12) code = 12;
      result = code;
    } else {
      WriteDebugLog(record ? "return code: " + record->Code : std::string("presponse = nil "));
      replyCode_ = record ? record->Code : std::string();
      // Items are taken over for these three replies only. They are appended, so `answer` should
      // come in with an empty list.
      if (record && (replyCode_ == "0000" || replyCode_ == "0001" || replyCode_ == "0006")) {
        answer.ServerTime = record->ServerTime;
        WriteDebugLog("ResponseInfo: ");
        for (const TServiceUpdateItem& item : record->UpdateItems) {
          TSQ_UpdateInfo info;
          info.Code = item.Code;
          info.HasUpdate = item.HasUpdate;
          info.Url = item.Url;
          info.Size = item.Size;
          info.EndVersion = item.EndVersion;
          info.StartVersion = item.StartVersion;
          info.InstallType = item.InstallType;
          info.Md5 = item.Md5;
          info.DownloadType = item.DownloadType;
          info.Forced = item.Forced;
          WriteDebugLog(fmt::format("PRODUCT: {}, HAS_UPDATE: {}, URL: {}, DOWNLOADTYE: {}, INSTALLTYE: {}, "
                                    "STARTVER: {}, ENDVER: {}, SIZE: {}, MD5: {}",
                                    info.Code, info.HasUpdate, info.Url, info.DownloadType, info.Forced,
                                    info.StartVersion, info.EndVersion, info.Size, info.Md5));
          answer.UpdateList.push_back(std::move(info));
        }
      }
      if (request.ActionCode == "5000" || request.ActionCode == "5002") {
        TUpdateGather& gather = GetUpdateGather();
        gather.SetNsrsbh(request.Nsrsbh);
        gather.SetSwjgdm(request.Swjgdm);
        const std::string now = platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::Now());
        // Counts has-update "1" only: items with "1", "1" and "2" give 2.
        const int urlCount = static_cast<int>(std::count_if(answer.UpdateList.begin(), answer.UpdateList.end(),
                                                            [](const TSQ_UpdateInfo& i) { return i.HasUpdate == "1"; }));
        // The query text decides between foreground and background, whatever its case:
        // "a=5002&T=B" is recorded as background.
        if (platform::LowerCase(queryText).find("t=b") == std::string::npos) {
          gather.SetLastForeRequest(now, replyCode_, urlCount, elapsed);  // and isBackDownloaded=0
        } else {
          gather.SetLastBackRequest(now, replyCode_, urlCount, elapsed);  // and isBackDownloaded=1
        }
        // "0006" files a report although its items were taken over above; a missing record files
        // one with an empty message.
        if (replyCode_ != "0000" && replyCode_ != "0001") FileFailureReport(request, record ? record->ErrMsg : "");
      }
      if (record && replyCode_ == "0000") {
        answer.ExtendLines.clear();
        // Both ";" and CR LF separate entries: "a;b" gives two lines. An empty entry in the middle
        // is kept, but a separator at the very end adds none.
        const std::string extend = ReplaceAll(record->ExtendText, ";", "\r\n");
        size_t start = 0;
        while (start < extend.size()) {
          size_t end = extend.find("\r\n", start);
          if (end == std::string::npos) end = extend.size();
          answer.ExtendLines.push_back(extend.substr(start, end - start));
          start = end + 2;
        }
        // The schedule goes to its file unescaped and is not passed on to the caller; the other
        // pairs are.
        for (const auto& [key, value] : record->KeyValues) {
          if (platform::SameText(key, "BGU_PROPERTIES"))
            WriteSchedularFile(value);
          else
            answer.KeyValues.push_back(key + "=" + EscapeParamValue(value));
        }
      } else if (record) {
        answer.ServerTime = record->ServerTime;
        message_ = record->ErrMsg;
      }
      result = 0;
    }
  } catch (const std::exception& e) {
    message_ = std::string("DoExecuteMrtqxtService: ") + e.what();
  }
  WriteDebugLog("DoExecuteMrtqxtService before free");
  record.reset();
  WriteDebugLog("DoExecuteMrtqxtService after free");
  return result;
}

// ---- TSQ_ControlEx -----------------------------------------------------------

int TSQ_ControlEx::DoRequest(TSQ_SendData& request, TSQ_ReturnData& answer, std::string_view query) {
  WriteDebugLog("urlParams: " + std::string(query));
  int result = DoExecute(request, answer, query);
  // A missing record leaves replyCode_ empty, which becomes 0xFF0000, so an exchange without an
  // answer does not pass for success.
  if (result == 0) result = ReplyCodeToInternal(replyCode_);
  return result;
}

int TSQ_ControlEx::RequestUpdateUrls(std::string_view nsrsbh, std::string_view productList, std::string& funcParams,
                                     TSQ_UpdateInfoList& updateList, std::string_view swjgdm) {
  return RequestUpdateUrls5002(nsrsbh, swjgdm, funcParams, updateList, ParseProductList(productList));
}

}  // namespace qpupdate
