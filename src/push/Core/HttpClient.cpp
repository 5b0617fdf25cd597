#include "push/Core/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/codecs/MD5.h"
#include "platform/TextConv.h"
#include "push/Common/DebugLogClass.h"

namespace push {

namespace {

constexpr const char* kUserAgent =
    "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1; Trident/4.0; .NET4.0C; .NET4.0E)";
constexpr const char* kTimeoutText = "连接超时!";
constexpr long kMaxRedirects = 5;

// ASCII only, whatever the process's locale (a host may have set one in
// which other bytes are letters or 'I' lowers to a dotless i).
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAlnumAscii(char c) { return (c >= '0' && c <= '9') || (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'z'); }

// curl's process-wide set-up, done once before the first handle.
void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// What one transfer received.
struct Response {
  long status = 0;
  std::string body;
  std::uint64_t maxBody = THttpClient::kDefaultMaxAnswerBytes;
  bool tooLarge = false;  // the body passed maxBody: the transfer was ended
  std::string redirectUrl;  // where a redirect that was not followed points
  // Response headers of the last answer (after redirects), names lower-case.
  std::vector<std::pair<std::string, std::string>> headers;

  const std::string* Header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return &value;
    return nullptr;
  }
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<Response*>(user);
  if (response->body.size() + size * count > response->maxBody) {
    response->tooLarge = true;
    return 0;  // ends the transfer
  }
  response->body.append(data, size * count);
  return size * count;
}

size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<Response*>(user);
  std::string_view line(data, size * count);
  // A status line starts the headers of a new answer (redirects, 100 Continue).
  if (line.starts_with("HTTP/")) {
    response->headers.clear();
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  response->headers.emplace_back(platform::LowerCase(line.substr(0, colon)), std::string(value));
  return size * count;
}

// Progress of one transfer: it has stalled once no byte went either way for
// `limit` (also while the server prepares its answer).
struct Stall {
  std::chrono::milliseconds limit{0};
  std::chrono::steady_clock::time_point last;
  curl_off_t received = 0;
  curl_off_t sent = 0;
  bool stalled = false;
};

int CheckStall(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* stall = static_cast<Stall*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (received != stall->received || sent != stall->sent) {
    stall->received = received;
    stall->sent = sent;
    stall->last = now;
    return 0;
  }
  if (now - stall->last < stall->limit) return 0;
  stall->stalled = true;
  return 1;  // ends the transfer
}

// A header line; a name or value with a line break would let one value
// smuggle further headers into the request, so it is refused.
std::string HeaderLine(std::string_view name, std::string_view value) {
  auto bad = [](std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; };
  if (name.empty() || bad(name) || bad(value) || name.find(':') != std::string_view::npos)
    throw EHttpError("invalid request header " + std::string(name));
  return std::string(name) + ": " + std::string(value);
}

struct RequestOptions {
  std::string method;  // "POST" or "GET"
  std::string body;
  const THttpParams* headers = nullptr;
  std::vector<std::string> fixedHeaders;
  std::string caFile;
  int timeoutMs = THttpClient::kDefaultTimeoutMs;
  std::uint64_t maxBody = THttpClient::kDefaultMaxAnswerBytes;
};

// Redirects keep the scheme or go from http to https, never back to plain
// http from https.
const char* RedirectProtocols(const std::string& url) {
  return platform::LowerCase(url.substr(0, 8)) == "https://" ? "https" : "http,https";
}

void Check(CURLcode code) {
  if (code != CURLE_OK) throw EHttpError(curl_easy_strerror(code));
}

// The host name of a web address, lower-case; empty when it has none.
std::string HostOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!parts || curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parts.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return {};
  std::string result = platform::LowerCase(host);
  curl_free(host);
  return result;
}

bool IsRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// One transfer; raises EHttpError for a transport failure or a time-out.
// With `follow` libcurl follows redirects itself; without, a redirect comes
// back as its answer with `redirectUrl` set.
Response PerformOnce(const std::string& url, const RequestOptions& options, bool follow) {
  EnsureCurlGlobalInit();
  CurlPtr curl(curl_easy_init());
  if (!curl) throw EHttpError("curl_easy_init failed");
  CURL* h = curl.get();
  Response response;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  Check(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  Check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer));
  Check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));  // time-outs without signals: several threads use curl
  // Only web addresses: a server text can never make us read file:// or
  // talk another protocol.
  Check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  Check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, RedirectProtocols(url)));
  Check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  Check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!options.caFile.empty()) Check(curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str()));
  Check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L));
  Check(curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects));

  // The time-out bounds connecting and a stalled transfer (no byte for that
  // long), not the whole body: a large file on a slow line still arrives,
  // while a server that stops answering never holds a consumer's fetch.
  const long timeoutMs = std::max(options.timeoutMs, 1);
  Check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs));
  Stall stall;
  stall.limit = std::chrono::milliseconds(timeoutMs);
  stall.last = std::chrono::steady_clock::now();
  Check(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CheckStall));
  Check(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stall));
  Check(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  // Bodies are held in memory: an announced size above the bound is refused
  // before the body comes, a body that grows past it is cut off.
  response.maxBody = options.maxBody;
  Check(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBody)));

  SlistPtr headerList;
  auto append = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(headerList.get(), line.c_str());
    if (head == nullptr) throw EHttpError("out of memory");
    if (!headerList) headerList.reset(head);  // later appends keep the head
  };
  for (const auto& line : options.fixedHeaders) append(line);
  if (options.headers != nullptr)
    for (const auto& line : options.headers->Lines()) append(HeaderLine(line.name, line.value));
  append("Expect:");  // no 100-continue round trip for large forms
  Check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get()));

  if (options.method == "POST") {
    Check(curl_easy_setopt(h, CURLOPT_POST, 1L));
    Check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, options.body.data()));
    Check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size())));
  } else {
    Check(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  }
  Check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody));
  Check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &response));
  Check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &WriteHeader));
  Check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &response));

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OPERATION_TIMEDOUT || stall.stalled) throw EHttpError(kTimeoutText);
  if (code == CURLE_FILESIZE_EXCEEDED || response.tooLarge) throw EAnswerTooLarge(options.maxBody);
  if (code != CURLE_OK) throw EHttpError(errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* location = nullptr;
  if (!follow && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
    response.redirectUrl = location;
  return response;
}

// One request with its redirects. The caller's own headers carry the
// consumer's credentials (`token`, `Appkey`), so such a request follows a
// redirect only on the same host: another host never sees them. Redirects
// otherwise keep the scheme or go up to https, at most kMaxRedirects of them;
// 307 and 308 repeat the request as it was, the others continue with a GET.
Response Perform(const std::string& url, const RequestOptions& options) {
  if (options.headers == nullptr || options.headers->Lines().empty()) return PerformOnce(url, options, true);
  const std::string host = HostOf(url);
  RequestOptions hop = options;
  std::string current = url;
  for (long hops = 0;; ++hops) {
    Response response = PerformOnce(current, hop, false);
    if (!IsRedirect(response.status) || response.redirectUrl.empty()) return response;
    if (hops == kMaxRedirects) throw EHttpError("too many redirects");
    const std::string next = response.redirectUrl;
    const std::string scheme = platform::LowerCase(next.substr(0, next.find(':')));
    if (scheme != "https" && !(scheme == "http" && platform::LowerCase(current.substr(0, 8)) != "https://"))
      throw EHttpError("redirect to " + scheme + " refused");
    if (HostOf(next) != host) throw EHttpError("redirect to another host refused");
    if (response.status != 307 && response.status != 308) {
      hop.method = "GET";
      hop.body.clear();
    }
    current = next;
  }
}

std::vector<std::string> FixedHeaders(bool form) {
  std::vector<std::string> lines{"Accept-Language: zh-cn", std::string("User-Agent: ") + kUserAgent};
  if (form) lines.emplace_back("Content-Type: application/x-www-form-urlencoded");
  return lines;
}

}  // namespace

// ---- THttpParams ------------------------------------------------------------

void THttpParams::Add(std::string name, std::string value) { FLines.push_back({std::move(name), std::move(value)}); }

std::string THttpParams::GetItem(std::string_view name) const {
  for (const auto& line : FLines)
    if (platform::SameText(line.name, name)) return line.value;
  return {};
}

void THttpParams::SetItem(std::string_view name, std::string value) {
  const auto it = std::find_if(FLines.begin(), FLines.end(),
                               [&](const Line& line) { return platform::SameText(line.name, name); });
  if (value.empty()) {
    if (it != FLines.end()) FLines.erase(it);
  } else if (it != FLines.end()) {
    it->value = std::move(value);
  } else {
    FLines.push_back({std::string(name), std::move(value)});
  }
}

std::string THttpParams::Text() const {
  std::string text;
  for (const auto& line : FLines) {
    if (!text.empty()) text += "\r\n";
    text += line.name.empty() ? line.value : line.name + "=" + line.value;
  }
  return text;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsAlnumAscii(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string BuildRequestBody(const THttpParams& params) {
  std::string body;
  if (params.ParamType == TParamType::ptJson) {
    for (const auto& line : params.Lines()) {
      body += line.name.empty() ? line.value : line.name + "=" + line.value;
      body += "\r\n";
    }
    return body;
  }
  for (const auto& line : params.Lines()) {
    if (!body.empty()) body += '&';
    body += UrlEncode(line.name) + "=" + UrlEncode(line.value);
  }
  return body;
}

void SetJsonBody(THttpParams& params, std::string jsonText) {
  params.Clear();
  params.ParamType = TParamType::ptJson;
  params.Add("", std::move(jsonText));
}

std::string ExpectedContentType(std::string_view extension) {
  if (!extension.empty()) extension.remove_prefix(1);  // the point
  std::string word = platform::LowerCase(extension);
  if (word == "jpg" || word == "png" || word == "bmp" || word == "gif") return "image";
  return word;
}

// ---- THttpClient ------------------------------------------------------------

void THttpClient::DoPost(const std::string& url, std::string& answer) {
  RequestOptions options;
  options.method = "POST";
  options.body = BuildRequestBody(FHttpParams);
  options.headers = &FHttpHeader;
  options.fixedHeaders = FixedHeaders(false);
  options.caFile = FCAFile;
  options.timeoutMs = FTimeoutMs;
  options.maxBody = FMaxAnswerBytes;
  const Response response = Perform(url, options);
  if (response.status != 200) throw EHttpError("连接服务器失败!错误信息：" + std::to_string(response.status));
  answer = response.body;
}

TDownloadResult THttpClient::DownloadFile(const std::string& url, std::string& stream, const std::string& md5Str,
                                          const std::string& contentType) {
  stream.clear();
  try {
    RequestOptions options;
    options.method = "GET";
    options.fixedHeaders = FixedHeaders(true);
    options.caFile = FCAFile;
    options.timeoutMs = FTimeoutMs;
    options.maxBody = FMaxDownloadBytes;
    Response response = Perform(url, options);
    if (response.status != 200) throw EHttpError("连接服务器失败!错误代码：" + std::to_string(response.status));

    if (!md5Str.empty()) {
      const std::string actual = codecs::Md5Hex(codecs::Md5OfText(response.body), codecs::HexCase::Lower);
      if (actual != md5Str) {
        DebugLog("文件md5校验失败" + url, kLogInfo);
        return TDownloadResult::drFault;
      }
      stream = std::move(response.body);
      return TDownloadResult::drSuccess;
    }

    // Without an MD5 the answer must be whole (its announced length) and of
    // the expected kind.
    const std::string* length = response.Header("content-length");
    const std::string* type = response.Header("content-type");
    if (length == nullptr) throw EHttpError("Content-Length missing");
    if (type == nullptr) throw EHttpError("Content-Type missing");
    std::uint64_t announced = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
    if (ec != std::errc() || end != length->data() + length->size()) announced = 0;
    if (announced != response.body.size()) return TDownloadResult::drFault;
    if (type->find(ExpectedContentType(contentType)) == std::string::npos) return TDownloadResult::drFault;
    stream = std::move(response.body);
    return TDownloadResult::drSuccess;
  } catch (const std::exception& e) {
    DebugLog(std::string("TWinHttpClient.DownloadFile异常：") + e.what(), kLogWarning);
    stream.clear();
    return TDownloadResult::drFault;
  }
}

}  // namespace push
