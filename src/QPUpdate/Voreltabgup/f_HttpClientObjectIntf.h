// The primary download object: one clone of the service's HTTP client with
// resume on, set up from a parameter list with the proxy settings, turning
// the client's progress into work notifications.
//
// The proxy is used only when ProxyEnable is present and not "0" and
// ProxyServer is not empty (otherwise the system's settings apply);
// ProxyMode 1 selects SOCKS 4, 2 SOCKS 5, anything else an HTTP proxy.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "QPUpdate/Voreltabgup/HttpClientIntf.h"
#include "QPUpdate/Voreltabgup/HttpStreamIntf.h"
#include "base/intf/Interface.h"

namespace voreltabgup::httpobj {

enum THttpWorkStep : uint8_t { hwsBegin = 0, hwsWorking = 1, hwsEnd = 2, hwsError = 3 };

class IHttpClientObject;

using THttpWorkNotify = std::function<void(IHttpClientObject* sender, THttpWorkStep step, uint32_t position,
                                           uint32_t total, const std::string& message)>;
// The client's before-download values by reference; the request headers
// are a text that starts empty.
using THttpBeforeDownload =
    std::function<void(IHttpClientObject* sender, std::string& objectName, std::string& target, int32_t& tag,
                       const std::string& verb, std::string& headers, int64_t& start, int64_t& contentLength,
                       bool& resuming, bool& handled)>;

class IHttpClientObject : public intf::IInterface {
 public:
  static constexpr intf::GUID IID = {0xB090CDDC, 0x4970, 0x4487, {0x9A, 0x80, 0x11, 0xBC, 0xEC, 0x53, 0x4A, 0x97}};
  virtual int32_t GetErrorCode() = 0;
  virtual std::string GetErrorText() = 0;
  virtual int32_t GetTag() = 0;
  virtual std::string GetAgent() = 0;
  virtual THttpWorkNotify GetOnWork() = 0;
  virtual THttpBeforeDownload GetOnBeforeDownload() = 0;
  virtual int32_t GetPort() = 0;
  virtual std::string GetProxyPassword() = 0;
  virtual int32_t GetProxyPort() = 0;
  virtual std::string GetProxyServer() = 0;
  virtual std::string GetProxyUser() = 0;
  virtual int32_t GetTimeOut() = 0;
  virtual std::string GetText2() = 0;
  virtual bool GetProxyOn() = 0;
  virtual std::string GetText3() = 0;
  virtual int32_t GetUnused() = 0;
  virtual std::string GetText1() = 0;
  virtual std::string GetTempFolder() = 0;
  virtual bool GetEmptyTempFolder() = 0;
  virtual bool GetResume() = 0;
  virtual void SetErrorCode(int32_t value) = 0;
  virtual void SetErrorText(const std::string& value) = 0;
  virtual void SetTag(int32_t value) = 0;
  virtual void SetAgent(const std::string& value) = 0;
  virtual void SetOnWork(THttpWorkNotify value) = 0;
  virtual void SetOnBeforeDownload(THttpBeforeDownload value) = 0;
  virtual void SetPort(int32_t value) = 0;
  virtual void SetProxyPassword(const std::string& value) = 0;
  virtual void SetProxyPort(int32_t value) = 0;
  virtual void SetProxyServer(const std::string& value) = 0;
  virtual void SetProxyUser(const std::string& value) = 0;
  virtual void SetTimeOut(int32_t value) = 0;
  virtual void SetText2(const std::string& value) = 0;
  virtual void SetProxyOn(bool value) = 0;
  virtual void SetText3(const std::string& value) = 0;
  virtual void SetTempFolder(const std::string& value) = 0;
  virtual void SetEmptyTempFolder(bool value) = 0;
  virtual void SetResume(bool value) = 0;
  virtual intf::IntfPtr<IMultiPartFormDataEncoder> CreateEncoder() = 0;
  virtual intf::IntfPtr<IMultiPartFormDataDecoder> CreateDecoder() = 0;
  virtual void SetProxy(const std::string& server, int32_t port, int32_t timeOut, const std::string& user,
                        const std::string& password) = 0;
  virtual bool Init(const std::string& params) = 0;
  // HEAD of the URL.
  virtual bool Get(const std::string& url) = 0;
  virtual bool DownloadFile(const std::string& url, const std::string& target) = 0;
  // Only from a work notification of a running download; throws
  // std::runtime_error otherwise. Lasts until Reset.
  virtual void Stop(bool deletePartial) = 0;
  virtual uint32_t DownloadedSize(const std::string& target) = 0;
  virtual void Reset() = 0;
  virtual void ClearError() = 0;
};

// A new object after Init(""); throws std::runtime_error
// "初始化HTTP客户端失败！" when that fails.
intf::IntfPtr<IHttpClientObject> CreateHttpClientObject();
// A new object (reset, not initialised).
intf::IntfPtr<IHttpClientObject> NewHttpClientObject();
// The client of an object, for diagnostics and tests.
intf::IntfPtr<IHttpClient> ClientOf(IHttpClientObject* object);

}  // namespace voreltabgup::httpobj
