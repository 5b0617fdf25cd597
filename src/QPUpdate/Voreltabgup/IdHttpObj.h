// The fallback download object: HEAD for the size and date, a description
// file "<package>.cfg" ([DownloadInfo] FileName, FileSize, LastModTime,
// Status 0/1/2, md5), the file fetched in inclusive ranges of 524,288 + 1
// bytes (appended after every sixth range), or in one plain GET; redirects
// 301/302/307 followed by the object itself, at most 15, never from https
// to http. Over libcurl; certificates are always verified.
//
// A ranged request answered with 200 or with bytes from another offset fails
// the download: nothing is appended at a wrong place.
#pragma once

#include <cstdint>
#include <string>

#include "QPUpdate/Voreltabgup/HttpStreamIntf.h"
#include "QPUpdate/Voreltabgup/f_HttpClientObjectIntf.h"
#include "base/intf/Interface.h"

namespace voreltabgup::idhttp {

using httpobj::THttpWorkNotify;
using httpobj::THttpWorkStep;

class IIdHttpObj : public intf::IInterface {
 public:
  static constexpr intf::GUID IID = {0xB090CDDC, 0x4970, 0x4487, {0x9A, 0x80, 0x11, 0xBC, 0xEC, 0x53, 0x4A, 0x97}};
  virtual int32_t GetErrorCode() = 0;
  virtual std::string GetErrorText() = 0;
  virtual THttpWorkNotify GetOnWork() = 0;
  virtual int32_t GetProxyMode() = 0;
  virtual std::string GetProxyServer() = 0;
  virtual int32_t GetProxyPort() = 0;
  virtual std::string GetProxyUser() = 0;
  virtual std::string GetProxyPassword() = 0;
  virtual bool GetProxyAuthor() = 0;
  virtual bool GetProxyOn() = 0;
  virtual int32_t GetTimeOut() = 0;
  virtual std::string GetUrl() = 0;
  virtual std::string GetUser() = 0;
  virtual std::string GetPassword() = 0;
  virtual int32_t GetResponseCode() = 0;
  virtual std::string GetResponseText() = 0;
  virtual std::string GetTempFolder() = 0;
  virtual std::string GetCurrentDownloadFile() = 0;
  virtual bool GetDeleteTempFiles() = 0;
  virtual bool GetResume() = 0;
  virtual void SetErrorCode(int32_t value) = 0;
  virtual void SetErrorText(const std::string& value) = 0;
  virtual void SetOnWork(THttpWorkNotify value) = 0;
  virtual void SetProxyMode(int32_t value) = 0;
  virtual void SetProxyServer(const std::string& value) = 0;
  virtual void SetProxyPort(int32_t value) = 0;
  virtual void SetProxyUser(const std::string& value) = 0;
  virtual void SetProxyPassword(const std::string& value) = 0;
  virtual void SetProxyAuthor(bool value) = 0;
  virtual void SetProxyOn(bool value) = 0;
  virtual void SetTimeOut(int32_t value) = 0;
  virtual void SetUrl(const std::string& value) = 0;
  virtual void SetUser(const std::string& value) = 0;
  virtual void SetPassword(const std::string& value) = 0;
  virtual void SetTempFolder(const std::string& value) = 0;
  virtual void SetDeleteTempFiles(bool value) = 0;
  virtual void SetResume(bool value) = 0;
  virtual intf::IntfPtr<IMultiPartFormDataEncoder> CreateEncoder() = 0;
  virtual intf::IntfPtr<IMultiPartFormDataDecoder> CreateDecoder() = 0;
  virtual bool Init(const std::string& params) = 0;
  // The URL into a new "{GUID}.~tmp" of the temporary folder; true for a 200.
  virtual bool Get(const std::string& url) = 0;
  // POSTs the bytes of `requestFile` (the answer's body goes into
  // `responseFile`); with `keepCookie` the answer's Set-Cookie is kept and
  // sent as "Cookie:" with every later POST.
  virtual bool PostFile(const std::string& url, const std::string& requestFile, bool keepCookie,
                        const std::string& responseFile) = 0;
  // The same to the default URL; the answer replaces the request file once
  // the request has been read.
  virtual bool PostFile(const std::string& file, bool keepCookie) = 0;
  // POSTs the encoder's body with its content type through the dump files
  // "Requset/{GUID}.q<time>" and "Response/{GUID}.<s><time>" of the
  // temporary folder (or "Send/" under the program folder when it is empty);
  // the response form reads the answer. The dumps go when DeleteTempFiles.
  virtual bool Post(const std::string& url, IMultiPartFormDataEncoder* request, bool keepCookie,
                    IResponse* response) = 0;
  virtual bool Post(IMultiPartFormDataEncoder* request, bool keepCookie, IResponse* response) = 0;
  virtual bool DownloadFile(const std::string& url, const std::string& target) = 0;
  // Only in resume mode and while a download runs; throws std::runtime_error
  // otherwise.
  virtual void Stop(bool deletePartial) = 0;
  virtual void Reset() = 0;
  virtual void ClearError() = 0;
};

// A new object after Init(""); throws std::runtime_error
// "初始化HTTP客户端失败！" when that fails.
intf::IntfPtr<IIdHttpObj> CreateIdHttpObj();
// A new object (reset, not initialised).
intf::IntfPtr<IIdHttpObj> NewIdHttpObj();

}  // namespace voreltabgup::idhttp
