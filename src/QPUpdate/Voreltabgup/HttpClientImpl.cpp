/*
 * Runs HTTP and HTTPS requests through libcurl and downloads files, optionally resuming them. Each
 * request is split and checked by Connect, set up by OpenRequest and performed by Send, whose
 * callbacks collect the headers and pass the body of a 200 or 206 answer to a sink. Text and
 * stream calls gather the body in memory, while DownloadOnce writes it to a partial file that
 * becomes the target only after its size was judged. A side file beside it records what a later
 * resume must match. Settings and the last error live in the client object without a lock, so one
 * client should serve one thread at a time.
 */
#include "QPUpdate/Voreltabgup/HttpClientImpl.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "QPUpdate/QPGrant/ServerAddress.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "base/Http/HttpClientImpl.h"
#include "base/Http/MimeTypes.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace voreltabgup {

namespace fs = std::filesystem;

namespace {

// Pause before Download repeats a transfer that came out too short. It is atomic because
// SetShortDownloadRetryDelay may change it while downloads run in other threads.
std::atomic<long long> gShortRetryDelayMs{1000};

// The value of header `name` in raw header lines; empty when absent.
std::string HeaderValue(const std::string& raw, const std::string& name) {
  std::istringstream in(raw);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    // Header names are compared without regard to case, as HTTP requires, and the first match
    // wins. Only the first colon separates, so a value such as a time of day keeps its own colons,
    // and the trim removes the trailing carriage return.
    if (colon != std::string::npos && platform::LowerCase(platform::Trim(line.substr(0, colon))) == platform::LowerCase(name))
      return platform::Trim(line.substr(colon + 1));
  }
  return {};
}

// Unix seconds of an HTTP date. An absent and an unreadable date both give 0, which the download
// code treats as "time unknown" and so never uses as proof that two files are equal.
int64_t HttpDate(const std::string& text) {
  if (text.empty()) return 0;
  const time_t t = curl_getdate(text.c_str(), nullptr);
  return t < 0 ? 0 : static_cast<int64_t>(t);
}

// "yyyy-mm-dd hh:nn:ss" (UTC) of Unix seconds.
std::string DateText(int64_t seconds) {
  // The unknown time 0 becomes empty text instead of a 1970 date; 86400, for example, gives
  // "1970-01-02 00:00:00". The result is stored in the side file and compared there as plain text,
  // so a change of format makes existing partial files start over.
  if (seconds == 0) return {};
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The error code overload avoids an exception for a missing file. The answer -1 cannot be confused
// with an empty file, which gives 0.
int64_t FileSizeOf(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// Whole seconds since 1970, to match the resolution of HTTP dates; -1 when the file's time cannot
// be read.
int64_t FileSeconds(const fs::path& file) {
  std::error_code ec;
  const auto t = fs::last_write_time(file, ec);
  if (ec) return -1;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::file_clock::to_sys(t).time_since_epoch())
      .count();
}

// A failure is ignored: the file is still good, but the next download will not recognise it as
// current.
void SetFileSeconds(const fs::path& file, int64_t seconds) {
  std::error_code ec;
  fs::last_write_time(file, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))),
                      ec);
}

// The proxy of a proxy list for a URL: "HTTP=h:p", "HTTPS=h:p",
// "SOCKS=h:p" (SOCKS 4), "SOCKS5=h:p" or a bare "h:p"; entries apart by
// blanks or ";". The libcurl proxy text, "" when the list has none.
std::string ProxyOfList(const std::string& list, bool https) {
  std::string text = list;
  std::replace(text.begin(), text.end(), ';', ' ');
  std::istringstream in(text);
  std::string entry, http, secure, socks, bare;
  while (in >> entry) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      if (bare.empty()) bare = "http://" + entry;
      continue;
    }
    const std::string kind = platform::LowerCase(entry.substr(0, eq));
    const std::string where = entry.substr(eq + 1);
    if (where.empty()) continue;
    if (kind == "http" && http.empty()) http = "http://" + where;
    if (kind == "https" && secure.empty()) secure = "http://" + where;
    if (kind == "socks" && socks.empty()) socks = "socks4://" + where;
    if (kind == "socks4" && socks.empty()) socks = "socks4://" + where;
    if (kind == "socks5" && socks.empty()) socks = "socks5h://" + where;
  }
  if (https && !secure.empty()) return secure;
  if (!http.empty()) return http;
  if (!socks.empty()) return socks;
  return bare;
}

// One request as libcurl runs it.
struct Exchange {
  CURL* curl = nullptr;
  // Stays 0 until a 200 or 206 answer is seen. Send relies on this to tell a started body from an
  // attempt that may be repeated.
  long status = 0;
  std::string statusText;
  std::string rawHeaders;
  // Body bytes of a 200/206 answer; false stops the transfer.
  std::function<bool(const char*, size_t)> sink;
  bool aborted = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string line(data, size * count);
  // libcurl delivers the headers of every answer in a chain, such as an interim answer before the
  // final one. Each status line therefore clears what was collected, and only the last answer's
  // headers remain. "HTTP/1.1 404 Not Found" leaves "Not Found" as statusText.
  if (line.rfind("HTTP/", 0) == 0) {
    ex->rawHeaders.clear();
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    ex->statusText = sp2 == std::string::npos ? std::string() : platform::Trim(line.substr(sp2 + 1));
  }
  ex->rawHeaders += line;
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
  // Claims the bytes as consumed without storing them, so the transfer ends normally and Send can
  // read the status. Otherwise an error page could end up in the answer or the downloaded file.
  if (status != 200 && status != 206) return n;  // the body of a refusal
  ex->status = status;
  if (ex->sink && !ex->sink(data, n)) {
    ex->aborted = true;
    // Returning fewer bytes than were offered makes libcurl stop with a write error. The aborted
    // flag tells Send that the stop came from the sink and not from the disk or network.
    return 0;
  }
  return n;
}

struct Target {
  std::string url;  // without credentials
  std::string user, password;
  bool https = false;
  std::string objectName;  // path and query
  std::string origin;      // scheme://host:port
};

class THttpClient final : public intf::TInterfacedObject<IHttpClient> {
 public:
  THttpClient() { Reset(); }

  std::string GetAgent() override { return FAgent; }
  uint8_t GetAccessType() override { return FAccessType; }
  uint32_t GetTimeOut() override { return FTimeOut; }
  std::string GetProxy() override { return FProxy; }
  std::string GetProxyUser() override { return FProxyUser; }
  std::string GetProxyPassword() override { return FProxyPassword; }
  int64_t GetMaxDownloadSize() override { return FMaxDownloadSize; }
  uint32_t GetBufferSize() override { return FBufferSize; }
  uint32_t GetSendTimes() override { return FSendTimes; }
  bool GetResume() override { return FResume; }
  TBeforeDownloadEvent GetOnBeforeDownload() override { return FOnBeforeDownload; }
  std::string GetLastError() override { return FLastError; }
  void SetAgent(const std::string& v) override { FAgent = v; }
  void SetAccessType(uint8_t v) override { FAccessType = v; }
  void SetTimeOut(uint32_t v) override { FTimeOut = v; }
  void SetProxy(const std::string& v) override { FProxy = v; }
  void SetProxyUser(const std::string& v) override { FProxyUser = v; }
  void SetProxyPassword(const std::string& v) override { FProxyPassword = v; }
  void SetMaxDownloadSize(int64_t v) override { FMaxDownloadSize = v; }
  void SetBufferSize(uint32_t v) override { FBufferSize = v; }
  void SetSendTimes(uint32_t v) override { FSendTimes = v; }
  void SetResume(bool v) override { FResume = v; }
  void SetOnBeforeDownload(TBeforeDownloadEvent v) override { FOnBeforeDownload = std::move(v); }

  // Copies the settings and the before-download handler. The last error and the short-transfer
  // marker belong to the source's own history and start fresh in the copy.
  IntfPtr<IHttpClient> Clone() override {
    auto* c = new THttpClient();
    IntfPtr<IHttpClient> r(c);
    c->FAgent = FAgent;
    c->FAccessType = FAccessType;
    c->FTimeOut = FTimeOut;
    c->FProxy = FProxy;
    c->FProxyUser = FProxyUser;
    c->FProxyPassword = FProxyPassword;
    c->FMaxDownloadSize = FMaxDownloadSize;
    c->FBufferSize = FBufferSize;
    c->FSendTimes = FSendTimes;
    c->FResume = FResume;
    c->FOnBeforeDownload = FOnBeforeDownload;
    return r;
  }

  // Restores the default settings, also for the constructor. The handler, the last error and the
  // short-transfer marker are left as they are.
  void Reset() override {
    FAgent = platform::ProgramPath().filename().string();
    FAccessType = 1;
    FTimeOut = 60000;
    FProxy.clear();
    FProxyUser.clear();
    FProxyPassword.clear();
    FMaxDownloadSize = 2097152000;
    FBufferSize = 131072;
    FSendTimes = 1;
    FResume = false;
  }

  bool Head(const std::string& url, const THttpHeaders* headers) override {
    return HttpRequest("HEAD", url, nullptr, nullptr, nullptr, headers);
  }
  bool SplitUrl(const std::string& url, TURLParts& parts) override;
  std::string TempFileName(const std::string& suffix) override {
    return vlhttp::TempFolder().string() + vlhttp::NewGuidString() + suffix;
  }
  int32_t Download(const std::string& url, const std::string& target, const THttpProgressEvent& progress,
                   int32_t tag, const THttpHeaders* headers) override;
  // Removes the target, the partial file and the side file together, so no side file remains to
  // describe a partial file that is gone. Files that do not exist are no error, and the result is
  // 1 in any case.
  int32_t DeleteDownloadFiles(const std::string& target) override {
    std::error_code ec;
    fs::remove(target, ec);
    fs::remove(PartialFileName(target), ec);
    fs::remove(SideFileName(target), ec);
    return 1;
  }
  std::string SideFileName(const std::string& target) override { return target + ".sdc"; }
  std::string PartialFileName(const std::string& target) override { return target + ".tmp"; }
  uint32_t DownloadedSize(const std::string& target) override {
    // A partial file takes precedence over a finished target, because it shows the download in
    // progress. With neither present the size is 0.
    int64_t n = FileSizeOf(PartialFileName(target));
    if (n < 0) n = FileSizeOf(target);
    return n < 0 ? 0 : static_cast<uint32_t>(n & 0xFFFFFFFF);
  }
  bool GetText(const std::string& url, const THttpHeaders* headers, std::string& text,
               THttpResponseInfo* info) override {
    return HttpRequest("GET", url, &text, nullptr, info, headers);
  }
  bool GetStream(const std::string& url, const THttpHeaders* headers, std::string* stream,
                 THttpResponseInfo* info) override {
    return HttpRequest("GET", url, stream, nullptr, info, headers);
  }
  bool PostTextForText(const std::string& url, const THttpHeaders* headers, std::string& text,
                       const std::string& body, THttpResponseInfo* info) override {
    return HttpRequest("POST", url, &text, &body, info, headers);
  }
  bool PostStreamForText(const std::string& url, const THttpHeaders* headers, std::string& text,
                         const std::string* body, THttpResponseInfo* info) override {
    return HttpRequest("POST", url, &text, body, info, headers);
  }
  bool PostTextForStream(const std::string& url, const THttpHeaders* headers, std::string* stream,
                         const std::string& body, THttpResponseInfo* info) override {
    return HttpRequest("POST", url, stream, &body, info, headers);
  }
  bool PostStreamForStream(const std::string& url, const THttpHeaders* headers, std::string* stream,
                           const std::string* body, THttpResponseInfo* info) override {
    return HttpRequest("POST", url, stream, body, info, headers);
  }
  bool Request(const std::string& verb, const std::string& url, std::string& text, const std::string& body,
               THttpResponseInfo* info, const THttpHeaders* headers) override {
    return HttpRequest(verb, url, &text, &body, info, headers);
  }

 private:
  bool Connect(const std::string& url, Target& target, std::string& error);
  CURL* OpenRequest(const std::string& verb, const Target& target, const std::string* body,
                    const THttpHeaders* headers, int64_t rangeStart, curl_slist** list, std::string& error);
  // Up to the send attempts; true for a 200/206 answer. A transfer whose body
  // began is never sent again.
  bool Send(CURL* curl, Exchange& ex, CURLcode& code, std::string& curlError);
  bool HttpRequest(const std::string& verb, const std::string& url, std::string* answer, const std::string* body,
                   THttpResponseInfo* info, const THttpHeaders* headers);
  int32_t DownloadOnce(const std::string& url, const std::string& target, const THttpProgressEvent& progress,
                       int32_t tag, const THttpHeaders* headers, bool& retry, bool& restart);

  std::string FAgent;
  uint8_t FAccessType = 1;
  uint32_t FTimeOut = 60000;
  std::string FProxy, FProxyUser, FProxyPassword;
  int64_t FMaxDownloadSize = 2097152000;
  uint32_t FBufferSize = 131072;
  uint32_t FSendTimes = 1;
  bool FResume = false;
  TBeforeDownloadEvent FOnBeforeDownload;
  std::string FLastError;
  uint32_t FShortRetryMarker = 0;
};

bool THttpClient::SplitUrl(const std::string& url, TURLParts& parts) {
  parts = TURLParts{};
  CURLU* u = curl_url();
  // The flag lets libcurl parse schemes it does not support, so Connect can tell a foreign scheme
  // from a malformed URL and report each with its own message.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  auto part = [&](CURLUPart which, std::string& into) {
    char* v = nullptr;
    // Every string from curl_url_get belongs to the caller and is freed below. A part the URL
    // lacks leaves the target string empty.
    if (curl_url_get(u, which, &v, 0) == CURLUE_OK && v != nullptr) into = v;
    curl_free(v);
  };
  if (ok) {
    part(CURLUPART_SCHEME, parts.Scheme);
    part(CURLUPART_HOST, parts.HostName);
    part(CURLUPART_USER, parts.UserName);
    part(CURLUPART_PASSWORD, parts.Password);
    part(CURLUPART_PATH, parts.UrlPath);
    std::string query;
    part(CURLUPART_QUERY, query);
    if (!query.empty()) parts.ExtraInfo = "?" + query;
    char* port = nullptr;
    // The default-port flag fills in 80 for http and 443 for https when the URL names no port, so
    // Connect can always put a port into the origin.
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port != nullptr)
      parts.Port = static_cast<uint16_t>(std::atoi(port));
    curl_free(port);
    const std::string scheme = platform::LowerCase(parts.Scheme);
    // These numbers are what Connect tests: 3 for http, 4 for https, and 0 for a scheme it
    // refuses.
    parts.nScheme = scheme == "http" ? 3 : scheme == "https" ? 4 : 0;
    ok = !parts.HostName.empty();
  }
  curl_url_cleanup(u);
  return ok;
}

bool THttpClient::Connect(const std::string& url, Target& target, std::string& error) {
  if (url.empty()) {
    error = "URL地址为空！";
    return false;
  }
  TURLParts parts;
  if (!SplitUrl(EncodeNonAsciiUrl(url), parts)) {
    error = "解析URL失败！";
    return false;
  }
  if (parts.nScheme != 3 && parts.nScheme != 4) {
    error = "URL类型不是HTTP/HTTPS！";
    return false;
  }
  target.https = platform::LowerCase(parts.Scheme) == "https";
  target.user = parts.UserName;
  target.password = parts.Password;
  std::string host = parts.HostName;
  target.origin = platform::LowerCase(parts.Scheme) + "://" + host + ":" + std::to_string(parts.Port);
  target.objectName = (parts.UrlPath.empty() ? "/" : parts.UrlPath) + parts.ExtraInfo;
  target.url = target.origin + target.objectName;
  return true;
}

CURL* THttpClient::OpenRequest(const std::string& verb, const Target& target, const std::string* body,
                               const THttpHeaders* headers, int64_t rangeStart, curl_slist** list,
                               std::string& error) {
  // Until the end of this method the header list is owned here, so each failing exit after its
  // creation has to free it. On success both the handle and the list pass to the caller, which
  // releases them after the transfer.
  curl_slist* l = nullptr;
  if (!vlhttp::MakeRequestHeadLines(rangeStart, headers != nullptr ? *headers : THttpHeaders{}, l)) {
    error = "组织请求头失败！";
    return nullptr;
  }
  CURL* curl = vlhttp::OpenCurlRequest(verb, target.url, target.https, body, FTimeOut, FBufferSize, error);
  if (curl == nullptr) {
    curl_slist_free_all(l);
    return nullptr;
  }
  curl_easy_setopt(curl, CURLOPT_USERAGENT, FAgent.c_str());
  qpupdate::ApplyServerTls(curl);
  switch (FAccessType) {
    case 0:
      // An empty proxy text is not the same as leaving the option unset: it makes libcurl ignore
      // the proxy environment variables and connect directly.
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
      break;
    case 1:
      break;  // libcurl's proxy environment
    case 2: {
      // When the list holds no usable entry this text is empty, which again means a direct
      // connection.
      const std::string proxy = ProxyOfList(FProxy, target.https);
      curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
      // Overrides a no_proxy environment variable, so that the configured proxy applies to all
      // hosts.
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
      if (!FProxyUser.empty()) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, FProxyUser.c_str());
      if (!FProxyPassword.empty()) curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, FProxyPassword.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
      break;
    }
    default:
      curl_slist_free_all(l);
      curl_easy_cleanup(curl);
      error = "打开一个Internet连接失败:unknown access type " + std::to_string(FAccessType);
      return nullptr;
  }
  if (!target.user.empty()) curl_easy_setopt(curl, CURLOPT_USERNAME, target.user.c_str());
  if (!target.password.empty()) curl_easy_setopt(curl, CURLOPT_PASSWORD, target.password.c_str());
  // libcurl keeps only the pointer to this list, so it must stay alive until the transfer is over.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, l);
  *list = l;
  return curl;
}

// Performs the request and sorts the outcome. True means only that a usable answer began: the
// transfer may still have broken off, so callers must check code as well. False leaves the reason
// of the last attempt in FLastError, either "[curl code]text" or "[status]text", for instance
// "[404]Not Found".
bool THttpClient::Send(CURL* curl, Exchange& ex, CURLcode& code, std::string& curlError) {
  char errbuf[CURL_ERROR_SIZE];
  ex.curl = curl;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  // A send count of 0 still gives one attempt. Attempts follow each other without a pause.
  const uint32_t attempts = std::max<uint32_t>(FSendTimes, 1);
  for (uint32_t i = 0; i < attempts; ++i) {
    errbuf[0] = '\0';
    // Clears what the previous attempt left, so its status or headers cannot be taken for those of
    // the new one.
    ex.status = 0;
    ex.rawHeaders.clear();
    ex.statusText.clear();
    code = curl_easy_perform(curl);
    curlError = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Repeating now would append the same bytes to the sink a second time.
    if (ex.status != 0 || ex.aborted) return true;  // a body arrived: the caller judges the transfer
    if (code != CURLE_OK && status == 0) {
      FLastError = "[" + std::to_string(static_cast<int>(code)) + "]" + curlError;
      continue;
    }
    // Reached for a good answer without body bytes, such as one to HEAD, where OnBody never ran
    // and so did not set the status.
    if (status == 200 || status == 206) {
      ex.status = status;
      return true;
    }
    FLastError = "[" + std::to_string(status) + "]" + ex.statusText;
  }
  return false;
}

bool THttpClient::HttpRequest(const std::string& verb, const std::string& url, std::string* answer,
                              const std::string* body, THttpResponseInfo* info, const THttpHeaders* headers) {
  // Cleared at the start and filled only after a complete transfer, so a failed request leaves
  // empty text and never half an answer. A null pointer means the caller does not want the body.
  if (answer != nullptr) answer->clear();
  try {
    Target target;
    std::string error;
    if (!Connect(url, target, error)) {
      FLastError = error;
      return false;
    }
    curl_slist* list = nullptr;
    CURL* curl = OpenRequest(verb, target, body, headers, 0, &list, error);
    if (curl == nullptr) {
      FLastError = error;
      return false;
    }
    Exchange ex;
    std::string bytes;
    ex.sink = [&](const char* data, size_t n) {
      bytes.append(data, n);
      return true;
    };
    CURLcode code = CURLE_OK;
    std::string curlError;
    bool ok = Send(curl, ex, code, curlError);
    if (!ok) {
      FLastError = "发送请求失败:" + FLastError;
    } else if (code != CURLE_OK) {
      ok = false;
      FLastError = "读取响应报文失败：" + curlError;
    }
    if (ok && info != nullptr) {
      info->rawHeaders = ex.rawHeaders;
      info->lastModified = HttpDate(HeaderValue(ex.rawHeaders, "Last-Modified"));
    }
    if (ok && answer != nullptr) *answer = std::move(bytes);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return ok;
  } catch (const std::exception& e) {
    FLastError = std::string("[THttpClient._HttpRequest]") + e.what();
    return false;
  }
}

// Repeats DownloadOnce as long as it asks for it. A restart removes the partial file and happens
// at once, but at most one time per call; a retry after a short transfer waits first and keeps the
// partial file. Any other outcome is returned: 0 for success, 1 when the progress callback stopped
// a running transfer, -1 for the rest.
int32_t THttpClient::Download(const std::string& url, const std::string& target, const THttpProgressEvent& progress,
                              int32_t tag, const THttpHeaders* headers) {
  bool restarted = false;
  for (;;) {
    bool retry = false, restart = false;
    const int32_t result = DownloadOnce(url, target, progress, tag, headers, retry, restart);
    if (restart && !restarted) {
      restarted = true;
      std::error_code ec;
      fs::remove(PartialFileName(target), ec);
      continue;
    }
    if (!retry) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(gShortRetryDelayMs.load()));
  }
}

// Makes one attempt in a fixed order: check the URL, ask for size and time when resuming is on,
// fetch the body, and judge the size. All exits after the path check pass through the finish
// label, which closes the file, releases the libcurl objects and moves a good partial file into
// place. retry and restart ask Download for another attempt.
int32_t THttpClient::DownloadOnce(const std::string& url, const std::string& targetIn,
                                  const THttpProgressEvent& progress, int32_t tagIn, const THttpHeaders* headersIn,
                                  bool& retry, bool& restart) {
  THttpDownloadInfo info;
  std::string targetPath = targetIn;
  int32_t tag = tagIn;
  int32_t result = -1;
  bool finished = false;
  // Passes the current state to the callback and returns its wish to stop. The shared info keeps
  // position and speed between calls, so a step that does not set them repeats the last values.
  auto report = [&](THttpDownloadStep step, const std::string& message = {}) -> bool {
    if (!progress) return false;
    info.Step = step;
    info.Tag = tag;
    info.Message = message;
    info.Result = result;
    info.Finished = finished;
    info.TimeLeftText = DownloadTimeLeftText(info.TimeLeft);
    info.SpeedText = DownloadSpeedText(info.Speed);
    if (step == hdsError || step == hdsException) FLastError = message;
    bool stop = false;
    progress(info, stop);
    return stop;
  };

  if (targetPath.empty()) {
    report(hdsError, "下载保存路径为空！");
    return -1;
  }
  THttpHeaders headers = headersIn != nullptr ? *headersIn : THttpHeaders{};
  // These three are computed afresh on each use, because the before-download handler may change
  // targetPath halfway through.
  const auto F = [&] { return fs::path(targetPath); };
  const auto T = [&] { return fs::path(PartialFileName(targetPath)); };
  const auto C = [&] { return fs::path(SideFileName(targetPath)); };

  int64_t start = 0, received = 0, length = 0, modified = 0;
  bool resuming = false;
  // The partial file already holds every byte: it still becomes the target.
  bool partialWhole = false;
  std::FILE* file = nullptr;
  CURL* curl = nullptr;
  curl_slist* list = nullptr;

  try {
    std::error_code ec;
    fs::create_directories(T().parent_path(), ec);
    // The wish to stop is acted on only after Connect, so a bad URL is reported even then.
    const bool stopAtStart = report(hdsStart);
    Target target;
    std::string error;
    if (!Connect(url, target, error)) {
      report(hdsError, error);
      goto finish;
    }
    if (stopAtStart) goto finish;

    if (FResume) {
      curl_slist* headList = nullptr;
      CURL* head = OpenRequest("HEAD", target, nullptr, nullptr, 0, &headList, error);
      if (head == nullptr) {
        report(hdsError, error);
        goto finish;
      }
      Exchange hx;
      CURLcode code = CURLE_OK;
      std::string curlError;
      const bool headOk = Send(head, hx, code, curlError);
      curl_off_t cl = -1;
      curl_easy_getinfo(head, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
      curl_slist_free_all(headList);
      curl_easy_cleanup(head);
      if (!headOk) {
        report(hdsError, FLastError.empty() ? "获取下载包信息失败!" : "获取下载包信息失败:" + FLastError);
        goto finish;
      }
      // An unknown length is carried as 0. From here on 0 means "cannot be compared", which
      // switches off resuming, the time estimate and the final size check.
      length = cl < 0 ? 0 : static_cast<int64_t>(cl);
      modified = HttpDate(HeaderValue(hx.rawHeaders, "Last-Modified"));
      if (length > FMaxDownloadSize) {
        report(hdsError, "超过下载文件大小限制！");
        goto finish;
      }
      // Equal size and equal time mean the target is already current, and nothing is fetched. The
      // time must be known, since size alone would accept a changed file of the same length.
      if (fs::exists(F()) && FileSizeOf(F()) == length && modified != 0 && FileSeconds(F()) == modified) {
        finished = true;
        result = 0;
        goto finish;
      }
      bool handled = false;
      if (FOnBeforeDownload) {
        std::string objectName = target.objectName;
        // The handler may change the object name, target path, tag, headers and resume values.
        // When it reports the matter handled, the check for a resumable partial file below is
        // skipped and its own start and resuming values apply.
        FOnBeforeDownload(this, objectName, targetPath, tag, "GET", headers, start, length, resuming, handled);
        if (handled && objectName != target.objectName) {
          target.objectName = objectName;
          target.url = target.origin + (objectName.empty() || objectName[0] != '/' ? "/" : "") + objectName;
        }
      }
      if (!handled && length > 0 && fs::exists(T())) {
        bool same = false;
        int64_t saved = 0;
        if (fs::exists(C())) {
          const platform::IniFile side(C());
          // The partial file may be continued only if the side file describes the same server
          // file: equal length and, when the server gave one, equal modification time. A missing
          // side file means no match.
          same = side.ReadString("server", "ContentLen", "") == std::to_string(length);
          if (modified != 0) same = same && side.ReadString("server", "LastModified", "") == DateText(modified);
          const std::string s = side.ReadString("download", "downloadedSize", "0");
          char* end = nullptr;
          saved = std::strtoll(s.c_str(), &end, 10);
          // The number must fill the whole text and not be negative. Anything else counts as 0
          // bytes saved, which leads to fetching from the start.
          if (end == s.c_str() || *end != '\0' || saved < 0) saved = 0;
        }
        if (same) {
          // Takes the smaller of file size and recorded count, so neither a file that grew past
          // its record nor a record ahead of the file is believed. With 524288 bytes on disk,
          // 500000 recorded and a buffer of 131072, the fetch resumes at 500000 - 131072 = 368928.
          start = std::min(FileSizeOf(T()), saved);
          if (start == length) {
            finished = true;
            partialWhole = true;
            result = 0;
            goto finish;
          }
          if (start < length) {
            resuming = true;
            // The last block is fetched again: it may not have reached the disk.
            start = start > static_cast<int64_t>(FBufferSize) ? start - FBufferSize : 0;
          }
        }
      }
      {
        // Written before the body is requested, so that an interruption at any later point leaves
        // a side file that a resume can be checked against.
        platform::IniFile side(C());
        side.WriteString("server", "ContentLen", std::to_string(length));
        side.WriteString("server", "LastModified", DateText(modified));
        vlhttp::WriteSideFile(C(), side.Text());
      }
      if (!resuming) {
        fs::remove(T(), ec);
        start = 0;
      }
    } else {
      start = 0;
      // A plain download overwrites the partial file, so an older side file would describe bytes
      // that no longer exist.
      fs::remove(C(), ec);
    }

    curl = OpenRequest("GET", target, nullptr, &headers, resuming ? start : 0, &list, error);
    if (curl == nullptr) {
      report(hdsError, error);
      goto finish;
    }

    {
      bool begun = false, stop = false;
      std::string failure;
      using Clock = std::chrono::steady_clock;
      Clock::time_point windowStart{};
      bool windowOpen = false;
      int64_t windowBytes = 0;
      std::string block;
      const size_t blockSize = std::max<uint32_t>(FBufferSize, 1);
      block.reserve(blockSize);

      // The answer is judged when its first bytes arrive (or at its end
      // when it has none).
      auto begin = [&](Exchange& ex) -> bool {
        // Set before anything can fail, so a failing or throwing start is not run a second time
        // after Send returns.
        begun = true;
        if (resuming) {
          const std::string range = HeaderValue(ex.rawHeaders, "Content-Range");
          // The prefix ends with a dash so that the offset must match completely: for start 368928
          // it is "bytes 368928-", which "bytes 3689281-5" does not satisfy.
          const bool matches = ex.status == 206 && range.rfind("bytes " + std::to_string(start) + "-", 0) == 0;
          if (!matches) {
            // The whole file, or bytes from another offset: nothing is
            // appended at a wrong place.
            if (ex.status == 206) {
              // Bytes from another offset: the partial file is dropped and
              // fetched again from 0.
              restart = true;
              stop = true;
              return false;
            }
            // An answer of 200 carries the file from its first byte, so it is used as a fresh
            // download instead of being refused.
            start = 0;
            resuming = false;
          }
        }
        if (resuming) {
          // Mode "r+b" keeps the bytes already present, which "w+b" would cut off. The seek then
          // places the writing at start, overwriting the block that is fetched again.
          file = std::fopen(T().c_str(), fs::exists(T()) ? "r+b" : "w+b");
          if (file != nullptr && fseeko(file, static_cast<off_t>(start), SEEK_SET) != 0) {
            std::fclose(file);
            file = nullptr;
          }
        } else {
          if (!FResume) {
            // Without a HEAD request the size and time become known only now, from the answer
            // itself. If they show that the target is current, the transfer is stopped and counts
            // as success.
            curl_off_t cl = -1;
            curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
            length = cl < 0 ? 0 : static_cast<int64_t>(cl);
            modified = HttpDate(HeaderValue(ex.rawHeaders, "Last-Modified"));
            if (fs::exists(F()) && length > 0 && FileSizeOf(F()) == length && modified != 0 &&
                FileSeconds(F()) == modified) {
              finished = true;
              result = 0;
              stop = true;
              return false;
            }
          }
          // The old target is removed only after a usable answer has arrived, so a refused request
          // leaves it untouched. A file that cannot be deleted ends the download before data is
          // fetched for nothing.
          if (fs::exists(F())) {
            std::error_code rec;
            if (!fs::remove(F(), rec) || rec) {
              failure = "存在同名文件[" + F().filename().string() + "]，删除该文件失败：" + rec.message();
              return false;
            }
          }
          file = std::fopen(T().c_str(), "w+b");
        }
        if (file == nullptr) {
          failure = std::string("创建下载文件失败:") + std::strerror(errno);
          return false;
        }
        info.Total = length;
        info.Position = start;
        if (report(hdsProgress)) {
          result = 1;
          stop = true;
          return false;
        }
        return true;
      };

      // Writes the collected block, records the progress and reports it. It returns false to stop
      // the transfer, either with failure set for an error or with stop set when the callback
      // asked for it.
      auto flush = [&]() -> bool {
        if (block.empty()) return true;
        const size_t n = block.size();
        const size_t written = std::fwrite(block.data(), 1, n, file);
        if (std::fflush(file) != 0 && written == n) {
          failure = std::string("写文件失败:") + std::strerror(errno);
          return false;
        }
        if (written != n) {
          failure = "期待写入[" + std::to_string(n) + "]与实际写入[" + std::to_string(written) + "]大小不一致！";
          return false;
        }
        block.clear();
        received += static_cast<int64_t>(n);
        if (FResume) {
          // Recorded after the write was flushed, so the count does not run ahead of the data
          // handed to the system. It counts from the beginning of the file, not from the start of
          // this transfer.
          platform::IniFile side(C());
          side.WriteString("download", "downloadedSize", std::to_string(start + received));
          vlhttp::WriteSideFile(C(), side.Text());
        }
        const auto now = Clock::now();
        if (!windowOpen) {
          windowOpen = true;
          windowStart = now;
          windowBytes = 0;
        }
        windowBytes += static_cast<int64_t>(n);
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - windowStart).count();
        // Speed and remaining time come from a window of at least 1000 ms, which is then closed so
        // the next block opens a new one. With 1000000 bytes in 1000 ms and 3000000 missing, the
        // speed is 1000000 bytes/s and TimeLeft is 3000 ms. An unknown length gives -1.
        if (age > 999) {
          const double ms = static_cast<double>(age);
          const int64_t missing = length - start - received;
          info.TimeLeft = (length == 0 || missing < 0)
                              ? -1
                              : std::llround(static_cast<double>(missing) * ms / static_cast<double>(windowBytes));
          info.Speed = std::llround(static_cast<double>(windowBytes) * 1000.0 / ms);
          windowOpen = false;
        }
        // No report is made in the first 500 ms of a window, which keeps fast transfers from
        // flooding the callback. A stop request is therefore noticed only at the next report.
        if (age >= 501) {
          info.Total = length;
          info.Position = start + received;
          if (report(hdsProgress)) {
            result = 1;
            stop = true;
            return false;
          }
        }
        return true;
      };

      Exchange ex;
      std::string thrown;  // an exception of the progress callback, carried out of libcurl
      // Collects libcurl's small pieces into blocks of FBufferSize bytes to limit disk writes,
      // side file updates and reports. Exceptions are caught here because they must not unwind
      // through libcurl's C code.
      ex.sink = [&](const char* data, size_t n) -> bool {
        try {
          if (!begun && !begin(ex)) return false;
          block.append(data, n);
          if (block.size() >= blockSize) return flush();
          return true;
        } catch (const std::exception& e) {
          thrown = e.what();
          return false;
        }
      };
      CURLcode code = CURLE_OK;
      std::string curlError;
      FLastError.clear();
      const bool sent = Send(curl, ex, code, curlError);
      if (!sent) {
        report(hdsError, FLastError.empty() ? "发送下载请求失败!" : FLastError);
        goto finish;
      }
      // A good answer with an empty body never reaches the sink, so it is opened here. This way an
      // empty file is still created and goes through the same checks.
      if (!begun && !ex.aborted && !begin(ex)) {
        if (!stop) report(hdsError, failure.empty() ? "发送下载请求失败!" : failure);
        goto finish;
      }
      // Exception, stop and write failure are examined before code. Each of them made the sink
      // refuse data, so libcurl also reports a write error that would hide the real cause.
      if (!thrown.empty()) {
        report(hdsException, thrown);
        goto finish;
      }
      if (stop) goto finish;
      if (!failure.empty()) {
        report(hdsError, failure);
        goto finish;
      }
      if (code != CURLE_OK) {
        flush();  // what arrived stays for a later resume
        report(hdsError, "从网络读取文件失败:" + curlError);
        goto finish;
      }
      if (!flush()) {
        report(hdsError, failure);
        goto finish;
      }
      info.Total = length;
      info.Position = start + received;
      report(hdsProgress);
      std::fflush(file);
      const int64_t have = FileSizeOf(T());
      // With an unknown length, any size is accepted once libcurl reports a complete transfer. The
      // side file goes because nothing remains to be resumed.
      if (length == 0 || have == length) {
        result = 0;
        fs::remove(C(), ec);
      } else if (have < length) {
        // The first short result asks for another attempt without reporting an error. If the
        // marker is already set, the shortage is reported and the marker cleared.
        if (FShortRetryMarker == 0) {
          FShortRetryMarker = 1;
          retry = true;
        } else {
          FShortRetryMarker = 0;
          report(hdsError, "下载文件小于服务器上记录的大小，请重试!");
        }
      } else {
        // Closed before the files are deleted, and set to null so that the finish part does not
        // close it again.
        std::fclose(file);
        file = nullptr;
        report(hdsError, "下载文件大于服务器上记录的大小，请重试!");
        DeleteDownloadFiles(targetPath);
      }
    }
  } catch (const std::exception& e) {
    try {
      report(hdsException, e.what());
    } catch (const std::exception&) {
    }
  }

finish:
  // Closing comes before the time is set and the file renamed, since a late write from the buffer
  // would change the modification time again.
  if (file != nullptr) std::fclose(file);
  if (list != nullptr) curl_slist_free_all(list);
  if (curl != nullptr) curl_easy_cleanup(curl);
  {
    std::error_code ec;
    // Only a partial file just completed, or found complete beforehand, is moved. When the target
    // itself was already current, finished is set without partialWhole and the target stays as it
    // is.
    if (result == 0 && (!finished || partialWhole) && fs::exists(T())) {
      // The server's time is stored on the file and survives the rename. The next download
      // compares it to decide whether anything must be fetched.
      if (modified != 0) SetFileSeconds(T(), modified);
      if (fs::exists(F()) && !fs::remove(F(), ec)) {
        result = -1;
        report(hdsError, "删除[" + targetPath + "]文件失败:" + ec.message());
      } else {
        fs::rename(T(), F(), ec);
        if (ec) {
          result = -1;
          report(hdsError, "删除[" + targetPath + "]文件失败:" + ec.message());
        } else if (partialWhole) {
          fs::remove(C(), ec);
        }
      }
    }
  }
  if (restart) retry = false;
  // The end is reported once, for the final attempt. An attempt that will be repeated stays
  // silent, so the callback does not take it for the end of the download.
  if (!retry && !restart) {
    info.Total = length;
    info.Position = finished ? length : start + received;
    try {
      report(hdsEnd);
    } catch (const std::exception& e) {
      FLastError = e.what();
    }
  }
  return result;
}

}  // namespace

IntfPtr<IHttpClient> NewHttpClient() { return IntfPtr<IHttpClient>(new THttpClient()); }

// Hands out the same object on each call, created at the first one. A setting changed on it is
// seen by all holders; Clone gives a separate client to adjust.
IntfPtr<IHttpClient> HttpClientPrototype() {
  static const IntfPtr<IHttpClient> prototype = NewHttpClient();
  return prototype;
}

void SetShortDownloadRetryDelay(std::chrono::milliseconds delay) { gShortRetryDelayMs = delay.count(); }

std::string EncodeNonAsciiUrl(const std::string& url) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : url) {
    // Encodes only bytes from 0x80 up, so existing escapes and separators are not encoded twice.
    // The two UTF-8 bytes C3 A9 become "%c3%a9".
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string DownloadTimeLeftText(int64_t ms) { return platform::Utf16ToUtf8(vlhttp::TimeLeftText(ms)); }

std::string DownloadSpeedText(int64_t bytesPerSecond) {
  // A negative speed stands for an unknown one and is shown as "--".
  if (bytesPerSecond < 0) return "--";
  return platform::Utf16ToUtf8(vlhttp::SizeText(bytesPerSecond)) + "/s";
}

std::string ContentTypeOfExtension(const std::string& extension) { return vlhttp::ContentTypeOfExtension(extension); }

std::string ExtensionOfContentType(const std::string& contentType) { return vlhttp::ExtensionOfContentType(contentType); }

}  // namespace voreltabgup
