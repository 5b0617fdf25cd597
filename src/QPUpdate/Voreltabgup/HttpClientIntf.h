// The update service's HTTP client: requests and the resumable package
// download. Texts are UTF-8; streams are byte buffers (std::string), emptied
// before an answer is written into them. The operations keep this order in
// the virtual table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/intf/Interface.h"

namespace voreltabgup {

using intf::IntfPtr;

// Request header lines: names with values (lines with an empty trimmed name
// are skipped).
using THttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What a request's answer carried besides its body.
struct THttpResponseInfo {
  std::string rawHeaders;   // the header lines of the final answer
  int64_t lastModified = 0; // Last-Modified as Unix seconds, 0 when absent
};

// A split URL (scheme 3 HTTP, 4 HTTPS, 0 another one).
struct TURLParts {
  uint32_t nScheme = 0;
  std::string Scheme;
  std::string HostName;
  uint16_t Port = 0;
  std::string UserName;
  std::string Password;
  std::string UrlPath;
  std::string ExtraInfo;
};

enum THttpDownloadStep : uint8_t { hdsStart = 0, hdsProgress = 1, hdsEnd = 2, hdsError = 3, hdsException = 4 };

// One progress report of a download.
struct THttpDownloadInfo {
  uint8_t Kind = 1;
  THttpDownloadStep Step = hdsStart;
  int64_t Position = 0;   // bytes of the target present so far
  int64_t Total = 0;      // the server's content length
  int32_t Tag = 0;
  std::string Message;    // steps 3 and 4
  int64_t TimeLeft = -1;  // ms, -1 unknown
  std::string TimeLeftText;
  int64_t Speed = 0;      // bytes per second
  std::string SpeedText;
  bool Finished = false;  // the file was already complete
  int32_t Result = -1;
};

class IHttpClient;

// Progress: the callee sets `stop` to ask the download to stop.
using THttpProgressEvent = std::function<void(const THttpDownloadInfo& info, bool& stop)>;
// Called before the range decision of a resumable download; setting
// `handled` makes the download go on with what the handler left in
// `objectName`, `start`, `contentLength` and `resuming`.
using TBeforeDownloadEvent =
    std::function<void(IHttpClient* sender, std::string& objectName, std::string& target, int32_t& tag,
                       const std::string& verb, THttpHeaders& headers, int64_t& start, int64_t& contentLength,
                       bool& resuming, bool& handled)>;

class IHttpClient : public intf::IInterface {
 public:
  static constexpr intf::GUID IID = {0x17447337, 0x0737, 0x4A11, {0x98, 0x1B, 0x73, 0xC8, 0x85, 0x59, 0x8D, 0xCD}};
  virtual std::string GetAgent() = 0;
  // 0 direct, 1 the system's settings (libcurl's proxy environment), 2 the
  // proxy list of GetProxy ("HTTP=host:port", "SOCKS=host:port" as SOCKS 4,
  // "SOCKS5=host:port").
  virtual uint8_t GetAccessType() = 0;
  virtual uint32_t GetTimeOut() = 0;
  virtual std::string GetProxy() = 0;
  virtual std::string GetProxyUser() = 0;
  virtual std::string GetProxyPassword() = 0;
  virtual int64_t GetMaxDownloadSize() = 0;
  virtual uint32_t GetBufferSize() = 0;
  virtual uint32_t GetSendTimes() = 0;
  virtual bool GetResume() = 0;
  virtual TBeforeDownloadEvent GetOnBeforeDownload() = 0;
  virtual std::string GetLastError() = 0;
  virtual void SetAgent(const std::string& value) = 0;
  virtual void SetAccessType(uint8_t value) = 0;
  virtual void SetTimeOut(uint32_t value) = 0;
  virtual void SetProxy(const std::string& value) = 0;
  virtual void SetProxyUser(const std::string& value) = 0;
  virtual void SetProxyPassword(const std::string& value) = 0;
  virtual void SetMaxDownloadSize(int64_t value) = 0;
  virtual void SetBufferSize(uint32_t value) = 0;
  virtual void SetSendTimes(uint32_t value) = 0;
  virtual void SetResume(bool value) = 0;
  virtual void SetOnBeforeDownload(TBeforeDownloadEvent value) = 0;

  virtual IntfPtr<IHttpClient> Clone() = 0;
  virtual void Reset() = 0;
  virtual bool Head(const std::string& url, const THttpHeaders* headers) = 0;
  virtual bool SplitUrl(const std::string& url, TURLParts& parts) = 0;
  virtual std::string TempFileName(const std::string& suffix) = 0;
  // 0 done, 1 stopped by the progress callback, -1 failed.
  virtual int32_t Download(const std::string& url, const std::string& target, const THttpProgressEvent& progress,
                           int32_t tag, const THttpHeaders* headers) = 0;
  virtual int32_t DeleteDownloadFiles(const std::string& target) = 0;
  virtual std::string SideFileName(const std::string& target) = 0;
  virtual std::string PartialFileName(const std::string& target) = 0;
  virtual uint32_t DownloadedSize(const std::string& target) = 0;
  virtual bool GetText(const std::string& url, const THttpHeaders* headers, std::string& text,
                       THttpResponseInfo* info) = 0;
  virtual bool GetStream(const std::string& url, const THttpHeaders* headers, std::string* stream,
                         THttpResponseInfo* info) = 0;
  virtual bool PostTextForText(const std::string& url, const THttpHeaders* headers, std::string& text,
                               const std::string& body, THttpResponseInfo* info) = 0;
  virtual bool PostStreamForText(const std::string& url, const THttpHeaders* headers, std::string& text,
                                 const std::string* body, THttpResponseInfo* info) = 0;
  virtual bool PostTextForStream(const std::string& url, const THttpHeaders* headers, std::string* stream,
                                 const std::string& body, THttpResponseInfo* info) = 0;
  virtual bool PostStreamForStream(const std::string& url, const THttpHeaders* headers, std::string* stream,
                                   const std::string* body, THttpResponseInfo* info) = 0;
  virtual bool Request(const std::string& verb, const std::string& url, std::string& text, const std::string& body,
                       THttpResponseInfo* info, const THttpHeaders* headers) = 0;
};

}  // namespace voreltabgup
