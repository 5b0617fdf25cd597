// The HTTP client interface shared by the framework and the native plug-in
// (each module carries its own copy of the client, src/base/Http/), and the
// header list a caller hands to it.
//
// Texts are UTF-16. Streams are in-memory byte buffers (std::string):
// a response stream is emptied before the answer is written into it.
// The operations keep this order in the virtual tables.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/intf/Interface.h"
#include "base/intf/WebNativeCall.h"

namespace intf {

// A list of header lines "name:value"; duplicate lines are ignored, values
// are trimmed when read and when set.
class IHttpHeader : public IInterface {
 public:
  static constexpr GUID IID = {0x29860DBB, 0x1EF2, 0x4C14, {0xB5, 0x06, 0xF1, 0x4F, 0x6E, 0xF9, 0x44, 0xF2}};
  virtual int32_t GetCount() = 0;
  virtual WebStr GetName(int32_t Index) = 0;
  virtual WebStr GetValue(const WebStr& Name) = 0;
  virtual WebStr GetValueFromIndex(int32_t Index) = 0;
  virtual WebStr GetContentType() = 0;
  virtual double GetLastModified() = 0;  // days since 1899-12-30, UTC
  virtual void SetValue(const WebStr& Name, const WebStr& Value) = 0;
  virtual void SetValueFromIndex(int32_t Index, const WebStr& Value) = 0;
  virtual void SetContentType(const WebStr& Value) = 0;
  virtual void SetLastModified(double Value) = 0;
  virtual void Clear() = 0;
  virtual int32_t IndexOfName(const WebStr& Name) = 0;
  virtual void Delete(int32_t Index) = 0;
  virtual int32_t DeleteName(const WebStr& Name) = 0;
  // Delimiter 0: one header per line; another character splits at it.
  virtual void SetText(const WebStr& Text, char16_t Delimiter) = 0;
  virtual void SetTextUtf8(const std::string& Text, char16_t Delimiter) = 0;
  virtual WebStr GetText() = 0;
};

enum THttpAccessType : uint8_t {
  hatUseIEConfig = 0,       // the proxy environment (http_proxy, https_proxy, no_proxy)
  hatDirectToInternet = 1,  // no proxy
  hatUseWinHttpConfig = 2,  // the proxy environment
  hatUseProxy = 3,          // Proxy, local host names bypass it
};

// A cracked HTTP URL (nScheme 1 HTTP, 2 HTTPS, 0 other).
struct THttpURLParts {
  uint32_t nScheme = 0;
  WebStr Scheme;
  WebStr HostName;
  uint16_t Port = 0;
  WebStr UserName;
  WebStr Password;
  WebStr UrlPath;
  WebStr ExtraInfo;
};

enum TFileTranState : uint8_t { dsBefore = 0, dsExecuting = 1, dsComplete = 2, dsError = 3 };

// One progress record of DownloadFile.
struct THttpDownloadInfo {
  WebStr URL;
  TFileTranState State = dsBefore;
  int64_t WorkCount = 0;  // bytes of the file present
  int64_t Count = 0;      // announced length, 0 when unknown
  WebStr CountStr;
  void* Param = nullptr;
  WebStr StatusText;
  int64_t LeftTime = -1;  // ms
  WebStr LeftTimeStr;
  int64_t Speed = 0;  // bytes per second
  WebStr SpeedStr;
  bool NoUpdate = false;
  int32_t Result = -1;
};

class IHttpClient;

using TDownloadNotifyEvent = std::function<void(const THttpDownloadInfo& AInfo, bool& Abort)>;
using TOnResumeBrokenTransfer =
    std::function<void(IHttpClient* Sender, WebStr& AUrl, WebStr& AFileName, void*& AParam, const WebStr& AMethod,
                       IntfPtr<IHttpHeader>& AHeader, uint32_t& dwStartSize, uint32_t& dwContentLen,
                       bool& ANeedResumeBrokenTransfer, bool& bHandled)>;

class IHttpClient : public IInterface {
 public:
  static constexpr GUID IID = {0x17447337, 0x0737, 0x4A11, {0x98, 0x1B, 0x73, 0xC8, 0x85, 0x59, 0x8D, 0xCD}};
  virtual WebStr GetAgent() = 0;
  virtual THttpAccessType GetAccessType() = 0;
  virtual uint32_t GetTimeOut() = 0;
  virtual uint32_t GetConnectTimeOut() = 0;
  virtual WebStr GetProxy() = 0;
  virtual WebStr GetProxyUser() = 0;
  virtual WebStr GetProxyPassword() = 0;
  virtual int64_t GetMaxDownloadSize() = 0;
  virtual uint32_t GetDownloadBufferSize() = 0;
  virtual uint32_t GetDownloadRequestTimes() = 0;
  virtual bool GetResumeBrokenTransfer() = 0;
  virtual TOnResumeBrokenTransfer GetOnResumeBrokenTransfer() = 0;
  virtual WebStr GetLastError() = 0;
  virtual void SetAgent(const WebStr& Value) = 0;
  virtual void SetAccessType(THttpAccessType Value) = 0;
  virtual void SetTimeOut(uint32_t Value) = 0;
  virtual void SetConnectTimeOut(uint32_t Value) = 0;
  virtual void SetProxy(const WebStr& Value) = 0;
  virtual void SetProxyUser(const WebStr& Value) = 0;
  virtual void SetProxyPassword(const WebStr& Value) = 0;
  virtual void SetMaxDownloadSize(int64_t Value) = 0;
  virtual void SetDownloadBufferSize(uint32_t Value) = 0;
  virtual void SetDownloadRequestTimes(uint32_t Value) = 0;
  virtual void SetResumeBrokenTransfer(bool Value) = 0;
  virtual void SetOnResumeBrokenTransfer(TOnResumeBrokenTransfer Value) = 0;

  virtual IntfPtr<IHttpClient> Clone() = 0;
  virtual void Clear() = 0;
  virtual bool TestConnection(const WebStr& AURL, IHttpHeader* ReqHeaders) = 0;
  virtual bool CrackUrl(const WebStr& AUrl, THttpURLParts& AURLParts) = 0;
  virtual WebStr CreateTempFileName(const WebStr& AExt) = 0;
  // 0 complete, 1 stopped by the handler after the start, -1 failure.
  virtual int32_t DownloadFile(const WebStr& AUrl, const WebStr& AFileName, const TDownloadNotifyEvent& ADownloadNotify,
                               void* AParam, IHttpHeader* AHeaders) = 0;
  virtual bool DeleteDownloadFile(const WebStr& AFileName) = 0;
  virtual WebStr GetDownloadConfigFile(const WebStr& ADownloadFile) = 0;
  virtual WebStr GetTempDownloadFile(const WebStr& ADownloadFile) = 0;
  virtual uint32_t GetDownloadFileSize(const WebStr& ADownloadFile) = 0;
  virtual bool Get(const WebStr& URL, IHttpHeader* ReqHeaders, IHttpHeader* ResHeaders, WebStr& AResponse) = 0;
  virtual bool Get(const WebStr& URL, IHttpHeader* ReqHeaders, IHttpHeader* ResHeaders, std::string* AResponse) = 0;
  virtual bool Post(const WebStr& URL, IHttpHeader* ReqHeaders, IHttpHeader* ResHeaders, const WebStr& ARequest,
                    WebStr& AResponse) = 0;
  virtual bool Post(const WebStr& URL, IHttpHeader* ReqHeaders, IHttpHeader* ResHeaders, const std::string* ARequest,
                    WebStr& AResponse) = 0;
  virtual bool Post(const WebStr& URL, IHttpHeader* ReqHeaders, IHttpHeader* ResHeaders, const WebStr& ARequest,
                    std::string* AResponse) = 0;
  virtual bool Post(const WebStr& URL, IHttpHeader* ReqHeaders, IHttpHeader* ResHeaders, const std::string* ARequest,
                    std::string* AResponse) = 0;
  virtual bool Request(const WebStr& Method, const WebStr& URL, IHttpHeader* ReqHeaders, IHttpHeader* ResHeaders,
                       const WebStr& ARequest, WebStr& Response) = 0;
};

}  // namespace intf
