/*
 * Fetches upgrade packages and exchanges form posts over HTTP with libcurl, behind one
 * reference-counted object. A download asks for the head first, compares it with a small .cfg
 * description kept beside the target, then appends byte ranges until the recorded size is reached,
 * so an interrupted download can continue in a later call. Redirects are followed by the code
 * itself and not by libcurl, which lets it count hops and refuse a step from https down to http.
 * Posts build their own request and share only the basic libcurl setup with downloads. Settings
 * must be in place before a request starts, and failures come back as false plus an error code and
 * text held in the object.
 */
#include "QPUpdate/Voreltabgup/IdHttpObj.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "QPUpdate/QPGrant/ServerAddress.h"
#include "QPUpdate/Voreltabgup/HttpStreamImpl.h"
#include "QPUpdate/Voreltabgup/f_VLUtils.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "base/Http/HttpClientImpl.h"
#include "base/codecs/MD5.h"
#include "platform/AtomicFile.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace voreltabgup::idhttp {

namespace fs = std::filesystem;

namespace {

// Step of one ranged request in bytes. Range ends are inclusive, so a full segment carries 524289
// bytes.
constexpr int kBlockSize = 524288;
// Hops followed for one call: with 15, the sixteenth answer is final even if it is another
// redirect.
constexpr int kMaxRedirects = 15;
constexpr const char* kUserAgent = "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)";
constexpr const char* kZeroTime = "1899-12-30 00:00:00";
constexpr const char* kNetworkText = "网络连接失败，请检查服务器信息配置及网络通信状况。";

// The whole text must be a number: "12kB" and an empty text give the fallback. A value beyond the
// 64-bit range is clamped by strtoll and does not give the fallback.
int64_t Decimal(const std::string& text, int64_t fallback) {
  if (text.empty()) return fallback;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  return (end == text.c_str() || *end != '\0') ? fallback : v;
}

// Scans line by line and returns the first header with this name, ignoring letter case. Cutting at
// the first colon keeps later colons, as in a time of day, inside the value. The status line has
// no matching name and is passed over. An absent header and a blank one both give an empty text.
std::string HeaderValue(const std::string& raw, const std::string& name) {
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    if (end == std::string::npos) end = raw.size();
    const std::string line = raw.substr(pos, end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && platform::LowerCase(platform::Trim(line.substr(0, colon))) == platform::LowerCase(name))
      return platform::Trim(line.substr(colon + 1));
    pos = end + 1;
  }
  return {};
}

// Converts to UTC text in a fixed layout, so that the stored and the served time can be compared
// as plain strings.
std::string DateText(const std::string& httpDate) {
  if (httpDate.empty()) return kZeroTime;
  const time_t t = curl_getdate(httpDate.c_str(), nullptr);
  if (t < 0) return kZeroTime;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Returns -1 when the file is missing or cannot be examined, which keeps that case apart from an
// empty file (0).
int64_t FileSizeOf(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// One answer of the HTTP layer.
struct Answer {
  CURLcode code = CURLE_OK;
  std::string error;  // libcurl's text when code is not OK
  // Stays 0 when no HTTP answer arrived; DoGet uses this to tell a transport failure from a
  // refusal by the server.
  long status = 0;
  std::string statusText;
  // Header lines of the last answer only, since OnHeader starts afresh at each status line.
  std::string headers;
  std::string location;  // absolute, for 3xx
  std::string body;      // 200/206 bodies only
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Answer*>(user);
  const std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    a->headers.clear();
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    a->statusText = sp2 == std::string::npos ? std::string() : platform::Trim(line.substr(sp2 + 1));
  }
  a->headers += line;
  return size * count;
}

// What the body callbacks need. The handle is included because OnBody asks it for the status; a
// null file sends the bytes to the answer's body.
struct BodyTarget {
  Answer* answer;
  CURL* curl;
  std::FILE* file;  // plain mode writes here
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<BodyTarget*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // Bodies of redirects and error pages are swallowed, which keeps them out of the package file.
  // They still count as consumed, because a smaller return value would make libcurl fail the
  // transfer.
  if (status != 200 && status != 206) return n;
  // A short write, for example on a full disk, returns less than n and so ends the transfer with a
  // write error.
  if (t->file != nullptr) return std::fwrite(data, 1, n, t->file);
  t->answer->body.append(data, n);
  return n;
}

// Every body of the answer (a POST keeps error bodies too).
size_t OnAnyBody(char* data, size_t size, size_t count, void* user) {
  static_cast<BodyTarget*>(user)->answer->body.append(data, size * count);
  return size * count;
}

// The state of a transfer lives in members because control leaves and re-enters DoGet: Refused
// calls it again for a redirect, and Stop is called from inside the progress callback. There is no
// locking, so one object serves one request at a time.
class TIdHttpObj final : public intf::TInterfacedObject<IIdHttpObj> {
 public:
  TIdHttpObj() { Reset(); }
  // Removes everything inside FTempFolder, not just files made by this object, and leaves the
  // folder itself. FDeleteTempFiles is true by default, so a caller who sets a temp folder holding
  // other data must switch it off. The error code keeps a missing folder from throwing.
  ~TIdHttpObj() override {
    if (FDeleteTempFiles && !FTempFolder.empty()) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(FTempFolder, ec)) fs::remove_all(entry.path(), ec);
    }
  }

  int32_t GetErrorCode() override { return FErrorCode; }
  std::string GetErrorText() override { return FErrorText; }
  THttpWorkNotify GetOnWork() override { return FOnWork; }
  int32_t GetProxyMode() override { return FProxyMode; }
  std::string GetProxyServer() override { return FProxyServer; }
  int32_t GetProxyPort() override { return FProxyPort; }
  std::string GetProxyUser() override { return FProxyUser; }
  std::string GetProxyPassword() override { return FProxyPassword; }
  bool GetProxyAuthor() override { return FProxyAuthor; }
  bool GetProxyOn() override { return FProxyOn; }
  int32_t GetTimeOut() override { return FTimeOut; }
  std::string GetUrl() override { return FUrl; }
  std::string GetUser() override { return FUser; }
  std::string GetPassword() override { return FPassword; }
  int32_t GetResponseCode() override { return FResponseCode; }
  std::string GetResponseText() override { return FResponseText; }
  std::string GetTempFolder() override { return FTempFolder; }
  std::string GetCurrentDownloadFile() override { return FCurrentFile; }
  bool GetDeleteTempFiles() override { return FDeleteTempFiles; }
  bool GetResume() override { return FResume; }
  void SetErrorCode(int32_t v) override { FErrorCode = v; }
  void SetErrorText(const std::string& v) override { FErrorText = v; }
  void SetOnWork(THttpWorkNotify v) override { FOnWork = std::move(v); }
  void SetProxyMode(int32_t v) override { FProxyMode = v; }
  void SetProxyServer(const std::string& v) override { FProxyServer = v; }
  void SetProxyPort(int32_t v) override { FProxyPort = v; }
  void SetProxyUser(const std::string& v) override { FProxyUser = v; }
  void SetProxyPassword(const std::string& v) override { FProxyPassword = v; }
  void SetProxyAuthor(bool v) override { FProxyAuthor = v; }
  void SetProxyOn(bool v) override { FProxyOn = v; }
  void SetTimeOut(int32_t v) override { FTimeOut = v; }
  void SetUrl(const std::string& v) override { FUrl = v; }
  void SetUser(const std::string& v) override { FUser = v; }
  void SetPassword(const std::string& v) override { FPassword = v; }
  void SetTempFolder(const std::string& v) override { FTempFolder = v; }
  void SetDeleteTempFiles(bool v) override { FDeleteTempFiles = v; }
  void SetResume(bool v) override { FResume = v; }
  intf::IntfPtr<IMultiPartFormDataEncoder> CreateEncoder() override { return NewMultiPartFormDataEncoder(); }
  intf::IntfPtr<IMultiPartFormDataDecoder> CreateDecoder() override { return NewMultiPartFormDataDecoder(); }

  // Reads only the proxy settings from the parameters; time-out, credentials and folders keep
  // their current values. Exceptions are turned into error code -1, as in the other public request
  // methods.
  bool Init(const std::string& params) override {
    try {
      ClearError();
      if (!DoInitConfig(params)) {
        SetError(1, "初始化配置信息失败！");
        return false;
      }
      FInitialised = true;
      return true;
    } catch (const std::exception& e) {
      SetError(-1, std::string("[TIdHttpObj.Init]") + e.what());
      return false;
    }
  }

  // Fetches into a newly named file in the temp folder and succeeds only for status 200 without a
  // transport error. The response fields hold the status of the last hop.
  bool Get(const std::string& url) override {
    try {
      ClearError();
      if (platform::Trim(url).empty()) {
        SetError(1, "URL为空！");
        return false;
      }
      std::error_code ec;
      fs::create_directories(FTempFolder, ec);
      const fs::path file = fs::path(FTempFolder) / (vlhttp::NewGuidString() + ".~tmp");
      std::string current = url;
      for (int redirects = 0;; ++redirects) {
        // Opened again with truncation for each hop, so the file holds the last answer alone.
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (f == nullptr) throw std::runtime_error("cannot create " + file.string());
        const Answer a = Perform("GET", current, -1, -1, f);
        std::fclose(f);
        FResponseCode = static_cast<int32_t>(a.status);
        FResponseText = a.statusText;
        // An empty location fails RedirectAllowed, so a redirect without a usable target ends the
        // loop here and returns false.
        if (IsRedirect(a.status) && redirects < kMaxRedirects && RedirectAllowed(current, a.location)) {
          current = a.location;
          continue;
        }
        return a.code == CURLE_OK && a.status == 200;
      }
    } catch (const std::exception& e) {
      SetError(-1, std::string("[TIdHttpObj.Get]") + e.what());
      return false;
    }
  }

  bool PostFile(const std::string& url, const std::string& requestFile, bool keepCookie,
                const std::string& responseFile) override {
    try {
      ClearError();
      std::string request;
      if (!ReadBytes(requestFile, request)) {
        SetError(1, "请求文件[" + requestFile + "]不存在，请检查！");
        return false;
      }
      // The request is in memory before the response file is touched, so
      // both may be the same file.
      std::string response;
      const bool ok = PostStream(url, request, "", keepCookie, response);
      // Written even when the post failed, so the body of an error answer reaches the caller too.
      if (!WriteBytes(responseFile, response)) throw std::runtime_error("cannot write " + responseFile);
      return ok;
    } catch (const std::exception& e) {
      SetError(-1, std::string("[TIdHttpObj.DoInitConfig]") + e.what());
      return false;
    }
  }

  // The same path serves as request and response: the answer replaces the request on disk.
  bool PostFile(const std::string& file, bool keepCookie) override { return PostFile(FUrl, file, keepCookie, file); }

  // Sends the encoder's bytes and keeps a copy of the request and the answer on disk during the
  // call. With no temp folder set, the copies go below the program folder.
  bool Post(const std::string& url, IMultiPartFormDataEncoder* request, bool keepCookie,
            IResponse* response) override {
    try {
      ClearError();
      const fs::path dumps = FTempFolder.empty() ? fs::path(GetProgramFolder()) / "Send" : fs::path(FTempFolder);
      // Taken once so that both dump names carry the same time stamp; the GUIDs keep them unique.
      const double now = platform::Now();
      const fs::path requestDump =
          dumps / "Requset" / (vlhttp::NewGuidString() + platform::FormatDateTime(".qYYYYMMDDHHNNSS", now));
      const fs::path responseDump =
          dumps / "Response" / (vlhttp::NewGuidString() + platform::FormatDateTime(".sYYYYMMDDHHNNSS", now));
      std::error_code ec;
      fs::create_directories(requestDump.parent_path(), ec);
      fs::create_directories(responseDump.parent_path(), ec);
      std::string body;
      if (request != nullptr) request->SaveToStream(body);
      // Both files are created before anything is sent, so an unwritable folder fails the call
      // while the server has not yet seen the request.
      if (!WriteBytes(requestDump, body) || !WriteBytes(responseDump, ""))
        throw std::runtime_error("cannot create the dump files in " + dumps.string());
      std::string answer;
      const bool ok = PostStream(url, body, request != nullptr ? request->GetContentType() : "", keepCookie, answer);
      WriteBytes(responseDump, answer);
      // Filled for error statuses as well. An empty answer leaves the caller's response object as
      // it was.
      if (!answer.empty() && response != nullptr) response->LoadFromStream(answer);
      if (FDeleteTempFiles) {
        fs::remove(requestDump, ec);
        fs::remove(responseDump, ec);
      }
      return ok;
    } catch (const std::exception& e) {
      SetError(-1, std::string("[TIdHttpObj.Post]") + e.what());
      return false;
    }
  }

  bool Post(IMultiPartFormDataEncoder* request, bool keepCookie, IResponse* response) override {
    return Post(FUrl, request, keepCookie, response);
  }

  // Entry point of a download: no hops used yet, and a HEAD request comes first.
  bool DownloadFile(const std::string& url, const std::string& target) override {
    try {
      return DoGet(url, target, 0, true);
    } catch (const std::exception& e) {
      // DoGet can be left by an exception at any point, including one thrown in the progress
      // callback. Closing the file and clearing the flag here makes the object usable again; the
      // partial file and its .cfg stay for a later resume.
      CloseFile();
      FTransferring = false;
      SetError(-1, std::string("[TIdHttpObj.Get]") + e.what());
      qpupdate::WriteUpgradeLog(FErrorText);
      return false;
    }
  }

  // Meant to be called from the progress callback while segments are being fetched; elsewhere it
  // throws. It only raises a flag, which the segment loop tests after the callback returns.
  // Without deletePartial the fetched bytes are still written out, so a later DownloadFile can go
  // on from them.
  void Stop(bool deletePartial) override {
    if (!FResume) throw std::runtime_error("当前不知道断点续传的中断功能。");
    if (!FTransferring)
      throw std::runtime_error("只能在THttpWorkNotify事件函数中，且AWorkStep为hwsWorking时才可以使用中断功能。");
    FStopRequested = true;
    if (deletePartial) {
      // The file is closed before it is removed, and CloseFile leaves FFile null, which tells
      // DoGet to discard its unwritten buffer.
      CloseFile();
      std::error_code ec;
      fs::remove(FCurrentFile, ec);
      fs::remove(fs::path(FCurrentFile).replace_extension(".cfg"), ec);
    }
  }

  // Restores the defaults and is also run by the constructor. It does not touch the cookie kept
  // from an earlier post.
  void Reset() override {
    ClearError();
    FOnWork = nullptr;
    FProxyOn = false;
    FProxyAuthor = false;
    FProxyMode = 0;
    FProxyPort = 8080;
    FTimeOut = 120;
    FProxyServer.clear();
    FProxyUser.clear();
    FProxyPassword.clear();
    FUrl.clear();
    FUser.clear();
    FPassword.clear();
    FResponseCode = 0;
    FResponseText.clear();
    FDeleteTempFiles = true;
    FResume = true;
    // Joined without a separator, so GetProgramFolder() has to end in one.
    FTempFolder = GetProgramFolder() + "TEMP/HTTPTEMP/";
    std::error_code ec;
    fs::create_directories(FTempFolder, ec);
  }

  void ClearError() override {
    FErrorCode = 0;
    FErrorText.clear();
  }

 private:
  void SetError(int32_t code, const std::string& text) {
    FErrorCode = code;
    FErrorText = text;
  }

  // Values other than ProxyMode are overwritten on each call, present or not.
  bool DoInitConfig(const std::string& params) {
    ClearError();
    const std::string enable = qpupdate::GetParamValue(params, "ProxyEnable");
    // An absent ProxyEnable leaves the proxy off.
    FProxyOn = !enable.empty() && enable != "0";
    const std::string mode = qpupdate::GetParamValue(params, "ProxyMode");
    // Any other value keeps the mode set before. The digit is converted by character distance: '2'
    // - '0' is 2.
    if (mode == "0" || mode == "1" || mode == "2") FProxyMode = mode[0] - '0';
    FProxyServer = qpupdate::GetParamValue(params, "ProxyServer");
    // A missing or malformed port becomes 0, not the 8080 set by Reset.
    FProxyPort = static_cast<int32_t>(Decimal(qpupdate::GetParamValue(params, "ProxyPort"), 0));
    const std::string author = qpupdate::GetParamValue(params, "ProxyAuthor");
    FProxyAuthor = !author.empty() && author != "0";
    FProxyUser = qpupdate::GetParamValue(params, "ProxyUser");
    FProxyPassword = qpupdate::GetParamValue(params, "ProxyPassword");
    return true;
  }

  // Gives false for a missing path and for a directory, and leaves it to the caller to report
  // that.
  static bool ReadBytes(const fs::path& path, std::string& bytes) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    bool exists = false;
    return platform::ReadWholeFile(path, bytes, exists) && exists;
  }

  // Written beside and renamed over the file.
  static bool WriteBytes(const fs::path& path, const std::string& bytes) {
    // The temporary name is in the same folder, so the rename stays within one file system and
    // replaces the old file in one step. If writing fails, the old content is still there.
    const fs::path fresh = path.string() + ".~new";
    {
      std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
      out << bytes;
      // Flushing brings a late write error to light before the rename. The enclosing block closes
      // the stream first.
      if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(fresh, path, ec);
    return !ec;
  }

  // One POST of `body`; the answer's body goes into `answer`. False with the
  // error set for a transport failure or a status outside 2xx.
  bool PostStream(const std::string& url, const std::string& body, const std::string& contentType, bool keepCookie,
                  std::string& answer) {
    ClearError();
    FResponseCode = 0;
    FResponseText.clear();
    Answer a;
    CURL* curl = NewCurl();
    char errbuf[CURL_ERROR_SIZE] = {0};
    BodyTarget sink{&a, curl, nullptr};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    Configure(curl, errbuf, a, sink);
    // Has to come after Configure, which installs OnBody; otherwise the text of error answers
    // would be dropped.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnAnyBody);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps the pointer and does not copy the body, so the body must live until the
    // transfer ends. The explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_slist* list = nullptr;
    if (!contentType.empty()) list = curl_slist_append(list, ("Content-Type: " + contentType).c_str());
    if (!FCookie.empty()) list = curl_slist_append(list, ("Cookie: " + FCookie).c_str());
    // A header name without a value removes the header. libcurl would otherwise send "Expect:
    // 100-continue" with larger bodies and wait for the server's consent.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    a.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    // The handle refers to the list without copying it, so it may be freed only after the
    // transfer.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    FResponseCode = static_cast<int32_t>(a.status);
    FResponseText = a.statusText;
    answer = std::move(a.body);
    if (keepCookie) {
      // Takes the first Set-Cookie line. An answer without one leaves the earlier cookie in force
      // for the next post.
      const std::string cookie = HeaderValue(a.headers, "Set-Cookie");
      if (!cookie.empty()) FCookie = cookie;
    }
    const std::string code = "Http错误码为[" + std::to_string(FResponseCode) + "]！";
    // Covers the stall limit set in Configure as well, since libcurl reports that with the same
    // code. The HTTP code in the text is 0 if no answer arrived.
    if (a.code == CURLE_OPERATION_TIMEDOUT) {
      SetError(1, "通讯连接超时，" + code);
    } else if (a.code == CURLE_COULDNT_CONNECT || a.code == CURLE_COULDNT_RESOLVE_HOST ||
               a.code == CURLE_COULDNT_RESOLVE_PROXY || a.code == CURLE_SEND_ERROR || a.code == CURLE_RECV_ERROR ||
               a.code == CURLE_GOT_NOTHING) {
      SetError(1, "网络连接中断，" + code);
    } else if (a.code != CURLE_OK || a.status < 200 || a.status > 299) {
      SetError(1, "数据通讯中断，" + code);
    } else {
      return true;
    }
    return false;
  }

  // Other 3xx statuses, such as 308, are handled as refusals.
  static bool IsRedirect(long status) { return status == 301 || status == 302 || status == 307; }

  // Never from https to http; only http and https.
  static bool RedirectAllowed(const std::string& from, const std::string& to) {
    // Lower-casing makes the scheme test independent of spelling. From http both schemes are
    // accepted, from https only https; an empty or relative target matches neither and is refused.
    const std::string f = platform::LowerCase(from), t = platform::LowerCase(to);
    if (t.rfind("https://", 0) == 0) return true;
    return t.rfind("http://", 0) == 0 && f.rfind("https://", 0) != 0;
  }

  // The caller owns the handle and must clean it up. The global setup is guarded because it must
  // run once per process, even when several objects start in different threads.
  static CURL* NewCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("out of memory");
    return curl;
  }

  // What every request of the object shares: protocols, TLS, time-out,
  // server and proxy authentication, the answer's head and body.
  void Configure(CURL* curl, char* errbuf, Answer& a, BodyTarget& sink) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Off so that each hop comes back to this code, where RedirectAllowed and the hop limit
    // decide.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The buffer is written during the transfer, so it must outlive the handle's use; callers keep
    // it as a local beside the handle.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    qpupdate::ApplyServerTls(curl);
    // FTimeOut limits a stall, not the whole transfer: libcurl gives up when the speed stays below
    // 1 byte per second for that many seconds. With 120, a large package may take an hour as long
    // as bytes keep coming. Zero or less sets no such limit.
    if (FTimeOut > 0) {
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(FTimeOut));
    }
    if (!platform::Trim(FUser).empty()) {
      curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(curl, CURLOPT_USERNAME, FUser.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, FPassword.c_str());
    }
    std::string proxy;
    if (FProxyOn && !platform::Trim(FProxyServer).empty()) {
      // Mode 1 is SOCKS4, mode 2 is SOCKS5 with host names resolved by the proxy, and anything
      // else is an HTTP proxy.
      const char* scheme = FProxyMode == 1 ? "socks4://" : FProxyMode == 2 ? "socks5h://" : "http://";
      proxy = scheme + platform::Trim(FProxyServer) + ":" + std::to_string(FProxyPort);
      curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
      // An HTTP proxy gets the credentials only if FProxyAuthor is set; for the SOCKS modes a user
      // name is enough.
      if (!platform::Trim(FProxyUser).empty() && (FProxyMode != 0 || FProxyAuthor)) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, FProxyUser.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, FProxyPassword.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      }
    } else {
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
    }
  }

  // One request: HEAD, a range [from, to] (inclusive; -1 none) or a plain
  // GET into `file`. Redirects are not followed here.
  Answer Perform(const std::string& method, const std::string& url, int64_t from, int64_t to, std::FILE* file) {
    Answer a;
    CURL* curl = NewCurl();
    char errbuf[CURL_ERROR_SIZE] = {0};
    BodyTarget body{&a, curl, file};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    Configure(curl, errbuf, a, body);
    // Asks caches on the way for a fresh copy, as the segments of one download have to come from
    // the same state of the file.
    curl_slist* list = curl_slist_append(nullptr, "Cache-Control: no-cache");
    list = curl_slist_append(list, "Pragma: no-cache");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    std::string range;
    if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (from >= 0) {
      // Both ends are included: from 0 to 524288 asks for 524289 bytes.
      range = std::to_string(from) + "-" + std::to_string(to);
      curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    }
    a.code = curl_easy_perform(curl);
    // libcurl may fail without filling the buffer, hence the general text as a substitute. The
    // result means something only when the code is not CURLE_OK.
    a.error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(a.code);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    // libcurl builds the absolute address of the next hop because following is off. The text
    // belongs to the handle and must be copied before the cleanup below.
    char* location = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
      a.location = location;
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return a;
  }

  // Nulling the pointer makes repeated calls harmless; Stop, the error exits and the exception
  // handler can each call it without knowing who closed the file.
  void CloseFile() {
    if (FFile != nullptr) std::fclose(FFile);
    FFile = nullptr;
  }

  // Runs the callback on the downloading thread. The counters are cut to their low 32 bits, so
  // from 4 GiB on they wrap: 4294967301 is reported as 5.
  void Report(THttpWorkStep step, int64_t position, int64_t total) {
    if (FOnWork)
      FOnWork(nullptr, step, static_cast<uint32_t>(position & 0xFFFFFFFF), static_cast<uint32_t>(total & 0xFFFFFFFF),
              "");
  }

  // The status rules of a refused request; always false.
  bool Refused(const Answer& a, bool head, const std::string& target, int redirects) {
    // A permitted redirect starts DoGet again at the new address and returns its result. Passing
    // `head` on means a redirected HEAD asks for the head again, while a redirected GET goes
    // straight to the transfer with the recorded size it already has.
    if (IsRedirect(a.status)) {
      qpupdate::WriteUpgradeLog((head ? "重定向地址：" : "重定向[TIdHttpObj.DoGet]地址：") + a.location);
      if (redirects < kMaxRedirects && RedirectAllowed(FCurrentUrl, a.location)) {
        // DoGet opens the target anew, so the current handle must be closed first.
        CloseFile();
        return DoGet(a.location, target, redirects + 1, head);
      }
      if (!RedirectAllowed(FCurrentUrl, a.location)) qpupdate::WriteUpgradeLog("redirect refused: " + a.location);
    }
    FResponseCode = static_cast<int32_t>(a.status);
    FResponseText = a.statusText;
    // The partial file and its description go together; the next attempt then starts from the
    // first byte instead of repeating the refused range.
    if (a.status == 416 && !head) {
      // The server has fewer bytes than the description promised.
      SetError(416, "下载文件临时文件被破坏，请重新下载。");
      qpupdate::WriteUpgradeLog("[416]" + a.statusText);
      std::error_code ec;
      fs::remove(target, ec);
      fs::remove(fs::path(target).replace_extension(".cfg"), ec);
      return false;
    }
    long status = a.status;
    if (status == 200 || status == 206) status = 404;
    qpupdate::WriteUpgradeLog("[" + std::to_string(status) + "]" + a.statusText);
    // The message about a missing package needs both the status and the phrase. A 404 with another
    // phrase keeps its code but gets the general network text.
    if (status == 404 && a.statusText.find("Not Found") != std::string::npos) {
      SetError(404, "升级网络路径URL下升级包文件不存在，请与服务商联系。");
    } else {
      SetError(static_cast<int32_t>(status), kNetworkText);
    }
    return false;
  }

  // Works in four phases: read the server's size and time, decide whether a partial file can be
  // kept, transfer, then compare the size and mark the result. The .cfg records progress in
  // Status: 0 is described, 1 is transfer begun, 2 is complete with the right size. With
  // headSwitch false the first two phases are skipped and the FRecorded members keep the values of
  // the call that was redirected.
  bool DoGet(const std::string& url, const std::string& target, int redirects, bool headSwitch) {
    ClearError();
    FCurrentUrl = url;
    std::error_code ec;
    const fs::path file(target);
    fs::create_directories(file.parent_path(), ec);
    qpupdate::WriteUpgradeLog("Get: [URL]" + url);
    if (platform::LowerCase(url).rfind("https://", 0) != 0) qpupdate::WriteUpgradeLog("package fetched over plain http: " + url);
    // Only the extension is replaced, so "setup.exe" is described by "setup.cfg". Targets in one
    // folder must therefore differ in more than their extension, and must not end in .cfg
    // themselves.
    const fs::path cfg = fs::path(file).replace_extension(".cfg");

    if (headSwitch) {
      FRecordedSize = 0;
      FRecordedTime.clear();
      FRecordedStatus = 0;
      const Answer head = Perform("HEAD", url, -1, -1, nullptr);
      if (head.code != CURLE_OK) {
        qpupdate::WriteDebugLog("[FHttpObj.Head]" + head.error);
        SetError(1, "[FHttpObj.Head]" + head.error);
        return false;
      }
      if (head.status != 200 && head.status != 206) {
        qpupdate::WriteUpgradeLog("[FHttpObj.Head]" + std::to_string(head.status) + " " + head.statusText);
        return Refused(head, true, target, redirects);
      }
      int64_t serverSize = -1;
      const std::string contentRange = HeaderValue(head.headers, "Content-Range");
      // The total follows the slash: "bytes 0-99/1234" gives 1234. For an unknown total, "*",
      // Decimal returns -1 and Content-Length is used; if that is missing as well, the size is 0.
      if (const size_t slash = contentRange.find('/'); slash != std::string::npos)
        serverSize = Decimal(platform::Trim(contentRange.substr(slash + 1)), -1);
      if (serverSize < 0) serverSize = Decimal(HeaderValue(head.headers, "Content-Length"), 0);
      const std::string serverTime = DateText(HeaderValue(head.headers, "Last-Modified"));
      {
        // What an earlier run left behind. Defaults stand in for missing keys and lead to a new
        // description below.
        const platform::IniFile ini(cfg);
        FRecordedSize = Decimal(ini.ReadString("DownloadInfo", "FileSize", "0"), 0);
        FRecordedTime = ini.ReadString("DownloadInfo", "LastModTime", kZeroTime);
        FRecordedStatus = static_cast<int32_t>(Decimal(ini.ReadString("DownloadInfo", "Status", "0"), 0));
      }
      // Sets the members and the .cfg together, so the checks later in this call see the same
      // values that the next run will read.
      auto record = [&] {
        FRecordedSize = serverSize;
        FRecordedTime = serverTime;
        FRecordedStatus = 0;
        platform::IniFile ini(cfg);
        ini.WriteString("DownloadInfo", "FileName", file.filename().string());
        ini.WriteString("DownloadInfo", "FileSize", std::to_string(serverSize));
        ini.WriteString("DownloadInfo", "LastModTime", serverTime);
        ini.WriteString("DownloadInfo", "Status", "0");
        std::ofstream(cfg, std::ios::binary | std::ios::trunc) << ini.Text();
      };
      // Status 0 means no transfer was begun under this description, so it may be replaced. A
      // description with status 1 or 2 is left alone so that its time can be compared with the
      // server's.
      if (!fs::exists(cfg) || FRecordedSize <= 0 || FRecordedTime.empty() || FRecordedStatus == 0) record();
      if (FResume && fs::exists(file)) {
        const int64_t size = FileSizeOf(file);
        bool drop = false;
        // An empty file, an unknown size or a changed time on the server makes the old bytes
        // useless: appending to them would mix two packages.
        if (size == 0 || FRecordedSize == 0 || FRecordedTime != serverTime) {
          drop = true;
        } else if (size == FRecordedSize) {
          // A full-sized file marked complete needs no transfer, so no progress is reported
          // either. Full size without the mark means the final step was not reached, and the file
          // is fetched again.
          if (FRecordedStatus == 2) return true;
          drop = true;
        }
        if (drop) {
          fs::remove(file, ec);
          fs::remove(cfg, ec);
          // The description is written again with the server's values.
          record();
        }
      }
    }
    if (!FResume) fs::remove(file, ec);
    // The start is taken from the disk and not remembered, so segments still unwritten when a
    // redirect or failure came are simply asked for again. With 1000 bytes recorded and 400 on
    // disk, start is 400 and remaining 600.
    int64_t start = FileSizeOf(file);
    if (start < 0) start = 0;
    int64_t remaining = FRecordedSize - start;

    // Append mode puts new bytes behind those already there and creates the file if it was
    // dropped.
    FFile = std::fopen(file.c_str(), "ab");
    if (FFile == nullptr) throw std::runtime_error("cannot open " + target);
    FCurrentFile = target;
    // Cleared here, so a Stop during an earlier download does not end this one.
    FStopRequested = false;
    // Written before the first byte arrives. After an interruption the next run finds status 1 and
    // compares the old description instead of replacing it.
    if (FResume) platform::ini::WriteString(cfg, "DownloadInfo", "Status", "1");

    if (FResume) {
      // Reported before FTransferring is set, so calling Stop from the begin event throws.
      Report(httpobj::hwsBegin, 0, FRecordedSize);
      FTransferring = true;
      qpupdate::WriteUpgradeLog("开始[" + target + "]文件[" + std::to_string(FRecordedSize) + "]的下载，需要下载大小[" +
                                std::to_string(remaining) + "]");
      if (FRecordedSize < 1 || remaining < 1) {
        qpupdate::WriteUpgradeLog("[" + target + "]文件需要下载大小不正确，退出下载。");
        FTransferring = false;
        CloseFile();
        return false;
      }
      std::string buffer;
      int segments = 0;
      // Example with 1000000 bytes from the start: the first request is 0-524288, leaving 475711
      // with start at 524289. The second asks 524289-1000000; the server cuts that at the last
      // byte, 999999, and remaining becomes -1. The test is therefore for more than zero, not for
      // unequal to zero.
      while (!FStopRequested && remaining > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int64_t length = std::min<int64_t>(remaining, kBlockSize);
        const int64_t from = start, to = start + length;
        Answer a = Perform("GET", url, from, to, nullptr);
        if (a.code != CURLE_OK || (a.status != 200 && a.status != 206)) {
          // A refusal by the server goes to Refused, which may follow a redirect. No answer, or
          // one that broke off after a good status, is reported below as a transport error.
          if (a.status != 0 && a.status != 200 && a.status != 206) {
            qpupdate::WriteUpgradeLog("[FHttpObj.Get]:[" + std::to_string(a.status) + "-" + a.statusText + "]");
            qpupdate::WriteUpgradeLog("分段：[FHttpObj.Get]请求[" + std::to_string(from) + "-" + std::to_string(to) + "]");
            FTransferring = false;
            CloseFile();
            return Refused(a, false, target, redirects);
          }
          FTransferring = false;
          CloseFile();
          qpupdate::WriteUpgradeLog("[TIdHttpObj.Get]" + a.error);
          SetError(1, "[TIdHttpObj.Get]" + a.error);
          return false;
        }
        // Only the asked bytes are appended.
        const std::string contentRange = HeaderValue(a.headers, "Content-Range");
        // A 200 would carry the package from its first byte, and appending that to a partial file
        // would corrupt it. The range must also begin at the asked byte: from 400, only "bytes
        // 400-..." is accepted.
        if (a.status != 206 || contentRange.rfind("bytes " + std::to_string(from) + "-", 0) != 0) {
          FTransferring = false;
          CloseFile();
          SetError(static_cast<int32_t>(a.status), "[TIdHttpObj.Get]range " + std::to_string(from) + "-" +
                                                       std::to_string(to) + " answered with [" +
                                                       std::to_string(a.status) + "] " + contentRange);
          qpupdate::WriteUpgradeLog(FErrorText);
          return false;
        }
        buffer += a.body;
        // One more than length, because the range included its end byte.
        remaining -= length + 1;
        start += length + 1;
        // Six segments, about 3 MiB, are gathered before each write. A failure loses at most what
        // is in the buffer; the next run continues from what the file holds.
        if (++segments % 6 == 0) {
          std::fwrite(buffer.data(), 1, buffer.size(), FFile);
          std::fflush(FFile);
          buffer.clear();
        }
        // The one point at which the callback may call Stop; the loop condition sees the flag
        // next.
        Report(httpobj::hwsWorking, FRecordedSize - remaining, FRecordedSize);
      }
      // Null after Stop(true), which has closed and removed the file; otherwise the last segments
      // are still to be written.
      if (FFile != nullptr) {
        std::fwrite(buffer.data(), 1, buffer.size(), FFile);
        std::fflush(FFile);
      }
      FTransferring = false;
      // Also sent after a stop. FTransferring is already false, so Stop can no longer be called
      // from this event.
      Report(httpobj::hwsEnd, FRecordedSize - remaining, FRecordedSize);
      if (FStopRequested) {
        CloseFile();
        SetError(1, "stopped");
        return false;
      }
    } else {
      qpupdate::WriteUpgradeLog("非断点续传下载:" + url);
      // The body goes straight into the file as it arrives, without progress events.
      Answer a = Perform("GET", url, -1, -1, FFile);
      std::fflush(FFile);
      // Handles only the case without any answer. A transfer that breaks after a 200 goes on to
      // the size comparison, which rejects the short file.
      if (a.code != CURLE_OK && a.status == 0) {
        CloseFile();
        qpupdate::WriteUpgradeLog("[TIdHttpObj.Get]" + a.error);
        SetError(1, "[TIdHttpObj.Get]" + a.error);
        return false;
      }
      if (a.status != 200) {
        CloseFile();
        if (a.status != 206) return Refused(a, false, target, redirects);
      }
      FResponseCode = static_cast<int32_t>(a.status);
      FResponseText = a.statusText;
    }

    // Closing writes out what is still buffered, so the size measured next is the final one.
    CloseFile();
    const int64_t size = FileSizeOf(file);
    // Catches segments that brought fewer bytes than asked, and broken plain downloads. File and
    // description are both removed, so the next attempt starts from zero.
    if (size != FRecordedSize) {
      FErrorText = "[" + target + "]文件大小[" + std::to_string(size) + "]，与记录的服务器文件大小[" +
                   std::to_string(FRecordedSize) + "]不一致。";
      if (FErrorCode == 0) FErrorCode = 1;
      qpupdate::WriteUpgradeLog(FErrorText);
      fs::remove(file, ec);
      fs::remove(cfg, ec);
      return false;
    }
    std::string md5;
    // The digest is recorded in the .cfg; the result of this method rests on the size comparison
    // above.
    if (size > 0) {
      std::string digest;
      codecs::Md5OfFile(file, digest);
      md5 = codecs::Md5Hex(digest, codecs::HexCase::Lower);
    }
    {
      platform::IniFile ini(cfg);
      // Set only after the size matched, because the next call returns success on this mark
      // without fetching anything.
      ini.WriteString("DownloadInfo", "Status", "2");
      ini.WriteString("DownloadInfo", "md5", md5);
      std::ofstream(cfg, std::ios::binary | std::ios::trunc) << ini.Text();
    }
    if (FResponseCode == 416) {
      SetError(416, "下载文件临时文件被破坏，请重新下载。");
      fs::remove(file, ec);
      fs::remove(cfg, ec);
      return false;
    }
    return true;
  }

  // 0 is no error, 1 a failure found by the code, -1 an exception; refused downloads store the
  // HTTP status.
  int32_t FErrorCode = 0;
  std::string FErrorText;
  THttpWorkNotify FOnWork;
  bool FProxyOn = false, FProxyAuthor = false;
  int32_t FProxyMode = 0, FProxyPort = 8080, FTimeOut = 120;
  std::string FProxyServer, FProxyUser, FProxyPassword, FUrl, FUser, FPassword;
  int32_t FResponseCode = 0;
  std::string FResponseText;
  std::string FTempFolder;
  bool FDeleteTempFiles = true, FResume = true, FInitialised = false;
  // FCurrentFile tells Stop what to remove; FCurrentUrl is the address a redirect is judged
  // against.
  std::string FCurrentFile, FCurrentUrl;
  // Owned by the object and open only while DoGet transfers; CloseFile is the one place that
  // closes it.
  std::FILE* FFile = nullptr;
  // Taken from posts with keepCookie and sent with later posts; downloads do not send it.
  std::string FCookie;
  bool FStopRequested = false, FTransferring = false;
  // Description of the package in work, held in members so that it outlasts the jump through
  // Refused into a new DoGet.
  int64_t FRecordedSize = 0;
  std::string FRecordedTime;
  int32_t FRecordedStatus = 0;
};

}  // namespace

intf::IntfPtr<IIdHttpObj> NewIdHttpObj() { return intf::IntfPtr<IIdHttpObj>(new TIdHttpObj()); }

// Gives a ready object or throws, so callers need no check of their own after it.
intf::IntfPtr<IIdHttpObj> CreateIdHttpObj() {
  intf::IntfPtr<IIdHttpObj> object = NewIdHttpObj();
  if (!object->Init("")) throw std::runtime_error("初始化HTTP客户端失败！");
  return object;
}

}  // namespace voreltabgup::idhttp
