/*
 * Sends HTTP and HTTPS requests through libcurl and downloads files that can be continued after a
 * break. A request passes through PrepareUrl and CreateConnect, which turn the caller's URL into a
 * Target. OpenRequest then builds the handle and header list, and SendRequest runs the transfer,
 * with an Exchange recording its outcome and a Sink taking the body bytes. Text answers are
 * collected in memory by HttpRequest, while DownloadFile writes to a ".tmp" file, may note its
 * position in a ".sdc" side file, and renames the finished file into place. The URL decoding
 * switch, the extra certificates and the default client are process-wide, while the abort check
 * belongs to the calling thread.
 */
#include "base/Http/HttpClientImpl.h"

#include "base/Http/HttpHeader.h"

#include <curl/curl.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/numtext/NumberText.h"
#include "platform/DateTime.h"
#include "platform/Descriptor.h"
#include "platform/FileOps.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"
#include "platform/WinError.h"

namespace vlhttp {

namespace fs = std::filesystem;
using intf::THttpAccessType;
using intf::THttpURLParts;

// Kept as a whole header line; MakeRequestHeadLines cuts the name off at the colon and sends the
// rest as the default value.
const char kUserAgentLine[] =
    "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0) AppleWebKit/537.36 (KHTML, "
    "like Gecko) Chrome/30.0.1599.101 Safari/537.36";

namespace {

WebStr W(std::string_view s) { return platform::Utf8ToUtf16(s); }
std::string U8(const WebStr& s) { return platform::Utf16ToUtf8(s); }

// OpenCurlRequest calls this for each handle. The once flag makes threads that start their first
// request together wait until the single global initialisation is finished.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// While true, PrepareUrl decodes the URL and CreateConnect escapes every "%" that is left. While
// false, existing escapes are kept by both. The two functions read the flag separately, so it
// should not change while a request is being prepared.
std::atomic<bool> g_decodeUrls{true};

// The abort check of the calling thread (ScopedAbortCheck), asked by
// libcurl's transfer-info callback of every request on that thread. In the
// static TLS block: the libraries that carry this client are loaded and
// unloaded at run time, and a per-thread block of an unloaded library would
// be left for the threads that outlive it.
__attribute__((tls_model("initial-exec"))) thread_local const std::function<bool()>* t_abortCheck = nullptr;

// False when the thread has no check installed or the installed function is empty; the emptiness
// test is needed because calling an empty std::function throws.
bool AbortRequested() { return t_abortCheck != nullptr && *t_abortCheck && (*t_abortCheck)(); }

// libcurl calls this often while bytes move and about once a second while
// the link is idle or stalled.
int TransferInfoCallback(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return AbortRequested() ? 1 : 0; }

// Certificates a machine trusts besides the system's (PEM text), null
// while there are none. Plain values that the process's static destruction
// leaves alone: a worker of a library may still start a request while the
// process ends, until that library's end has joined it (ReleaseExtraCa).
std::mutex g_extraCaLock;
std::string* g_extraCa = nullptr;
static_assert(std::is_trivially_destructible_v<std::mutex>);

// Escapes what a request line may not carry (blanks, "%", characters above
// 127), as the system's client does with a decoded URL. With `keepPercent`
// the URL's own escapes stay.
std::string EscapeForRequest(const std::string& url, bool keepPercent = false) {
  // Works on the bytes of the UTF-8 text, so one character may give several escapes: "é" is C3 A9
  // and becomes "%C3%A9". A blank, 0x20, gives the digits 2 and 0, thus "%20". Without
  // `keepPercent` a "%" becomes "%25".
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F || (c == '%' && !keepPercent) || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Time of an HTTP date (UTC) as a day count; 0 when there is none.
double HttpDateToDays(const std::string& text) {
  if (text.empty()) return 0;
  // curl_getdate answers -1 for text it can't read, which the next line turns into the same 0 as a
  // missing date.
  const time_t t = curl_getdate(text.c_str(), nullptr);
  if (t < 0) return 0;
  // Seconds since 1970 become days, shifted by the day number of 1970-01-01. For example 43200
  // seconds give that day number plus 0.5.
  return static_cast<double>(t) / 86400.0 + platform::kUnixDateDelta;
}

// The date as text for the side file, where DownloadFile compares it as a string. An unknown date
// (0) gives empty text.
std::string DaysText(double days) {
  if (days == 0) return {};
  // Rounded and not cut off: a day fraction is seldom exact in a double, and a value a hair below
  // the whole second would otherwise lose that second.
  const auto seconds = static_cast<long long>(std::llround((days - platform::kUnixDateDelta) * 86400.0));
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A file's last-write time (UTC) as a day count, whole seconds.
double FileDays(const fs::path& file) {
  // A file that is missing or can't be read gives -1, which stays a whole day away from the 0 of
  // an unknown server date, so SameSecond does not take the two for equal.
  std::error_code ec;
  const auto ft = fs::last_write_time(file, ec);
  if (ec) return -1;
  const auto sys = std::chrono::file_clock::to_sys(ft);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  return static_cast<double>(secs) / 86400.0 + platform::kUnixDateDelta;
}

// The reverse of FileDays, to the whole second. A failure is dropped: the file then keeps its own
// time, and a later comparison with the server's date may fail and load it again.
void SetFileDays(const fs::path& file, double days) {
  const auto seconds = std::llround((days - platform::kUnixDateDelta) * 86400.0);
  const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  std::error_code ec;
  fs::last_write_time(file, std::chrono::file_clock::from_sys(sys), ec);
}

// Day counts are compared after rounding their difference to seconds, because equal moments
// computed along different ways may differ in the last bits. A difference of 0.4 s counts as the
// same, 0.6 s does not.
bool SameSecond(double a, double b) { return std::llround((a - b) * 86400.0) == 0; }

// -1 means that the size could not be read, so it can't be confused with an empty file.
int64_t FileSizeOf(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

}  // namespace

// A random GUID in braces with upper-case digits. Throws when OpenSSL has no random bytes, so a
// caller never gets a predictable or repeated name instead.
std::string NewGuidString() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a GUID");
  // Version and variant marks of a random (version 4) GUID: the upper half of byte 6 becomes 4, so
  // AB turns into 4B, and the top two bits of byte 8 become 10, so FF turns into BF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // The text takes 38 characters (32 digits, 4 dashes, 2 braces) and the closing zero, so 40 are
  // enough.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

namespace {

// The side file kept open for the position after every piece: rewritten in
// place, cut when the new text is shorter. Falls back to WriteSideFile when
// it cannot be opened.
class SideFileWriter {
 public:
  explicit SideFileWriter(fs::path file) : file_(std::move(file)) {}
  SideFileWriter(const SideFileWriter&) = delete;
  SideFileWriter& operator=(const SideFileWriter&) = delete;
  // Opens the file at the first write and tries again at later writes as long as opening fails.
  // The new text goes over the old from offset 0.
  void Write(const std::string& text) {
    if (!fd_.ok()) fd_ = platform::OpenDescriptor(file_, platform::kOpenWrite | platform::kOpenCreate);
    if (!fd_.ok() || !platform::WriteAllAt(fd_.get(), text.data(), text.size(), 0)) {
      WriteSideFile(file_, text);
      return;
    }
    // Cut after writing and only when the text got shorter, for example from 120 to 118 bytes;
    // otherwise the tail of the old text would stay behind the new one.
    if (text.size() < size_) (void)platform::SetFileSize(fd_.get(), static_cast<int64_t>(text.size()));
    size_ = text.size();
  }

 private:
  fs::path file_;
  platform::UniqueFd fd_;
  size_t size_ = SIZE_MAX;  // unknown at first: the first write cuts
};

// One request as libcurl runs it.
struct Exchange {
  // SendRequest fills this after the transfer has ended. A sink that needs the status while bytes
  // arrive has to ask the handle for it.
  long status = 0;
  std::string statusText;
  std::string rawHeaders;  // of the last response, one per line
  CURLcode code = CURLE_OK;
  std::string curlError;
  // Set by a sink when it accepts the first byte of a 200 or 206 answer. From then on SendRequest
  // makes no further attempt, since a second one would deliver the body twice.
  bool bodyStarted = false;
  bool aborted = false;  // the sink stopped the transfer
  bool stopped = false;  // the thread's abort check stopped it
};

using Sink = std::function<bool(CURL*, Exchange&, const char*, size_t)>;

// What the two libcurl callbacks get as their user pointer. It owns nothing and is valid only
// while SendRequest runs.
struct CallbackData {
  Exchange* ex;
  const Sink* sink;
  CURL* curl;
};

// Gets one header line per call. A line that starts with "HTTP/" opens a new response, after a
// redirect or an authentication round for instance, so the lines of the previous one are dropped
// and the last response remains.
size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* cb = static_cast<CallbackData*>(user);
  const std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    cb->ex->rawHeaders.clear();
    // "HTTP/1.1 404 Not Found"
    const size_t sp1 = line.find(' ');
    // The reason is what follows the second blank: "Not Found" in "HTTP/1.1 404 Not Found". HTTP/2
    // status lines have no reason, which leaves the text empty.
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    cb->ex->statusText =
        sp2 == std::string::npos ? std::string() : platform::Trim(line.substr(sp2 + 1), platform::TrimSet::Blanks);
  }
  cb->ex->rawHeaders += line;
  return size * count;
}

size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* cb = static_cast<CallbackData*>(user);
  const size_t n = size * count;
  // Without a sink, as in the HEAD request of DownloadFile, the bytes are reported as taken and
  // dropped.
  if (cb->sink == nullptr || !*cb->sink) return n;
  if (!(*cb->sink)(cb->curl, *cb->ex, data, n)) {
    cb->ex->aborted = true;
    // Any count other than the offered one makes libcurl end the transfer with a write error.
    // `aborted` lets SendRequest tell this from a failure of the network.
    return 0;
  }
  return n;
}

// The value of header `name` in raw header lines; empty when absent.
std::string HeaderValue(const std::string& raw, const std::string& name) {
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    if (end == std::string::npos) end = raw.size();
    const std::string line = raw.substr(pos, end - pos);
    const size_t colon = line.find(':');
    // Names are compared without regard to case, and the first matching line wins. The value is
    // cut at the first colon only, so a date with colons in its time stays whole.
    if (colon != std::string::npos &&
        platform::SameText(platform::Trim(line.substr(0, colon), platform::TrimSet::Blanks), name)) {
      return platform::Trim(line.substr(colon + 1), platform::TrimSet::Blanks);
    }
    pos = end + 1;
  }
  return {};
}

// The client behind IHttpClient. Settings and the last error are plain members without a lock, so
// threads that share one instance must order their changes themselves; Clone gives a thread its
// own copy.
class THttpClient final : public intf::TInterfacedObject<IHttpClient> {
 public:
  THttpClient() { Clear(); }

  WebStr GetAgent() override { return FAgent; }
  THttpAccessType GetAccessType() override { return FAccessType; }
  uint32_t GetTimeOut() override { return FTimeOut; }
  uint32_t GetConnectTimeOut() override { return FConnectTimeOut; }
  WebStr GetProxy() override { return FProxy; }
  WebStr GetProxyUser() override { return FProxyUser; }
  WebStr GetProxyPassword() override { return FProxyPassword; }
  int64_t GetMaxDownloadSize() override { return FMaxDownloadSize; }
  uint32_t GetDownloadBufferSize() override { return FDownloadBufferSize; }
  uint32_t GetDownloadRequestTimes() override { return FDownloadRequestTimes; }
  bool GetResumeBrokenTransfer() override { return FResumeBrokenTransfer; }
  intf::TOnResumeBrokenTransfer GetOnResumeBrokenTransfer() override { return FOnResumeBrokenTransfer; }
  WebStr GetLastError() override { return FLastError; }
  void SetAgent(const WebStr& v) override { FAgent = v; }
  void SetAccessType(THttpAccessType v) override { FAccessType = v; }
  void SetTimeOut(uint32_t v) override { FTimeOut = v; }
  void SetConnectTimeOut(uint32_t v) override { FConnectTimeOut = v; }
  void SetProxy(const WebStr& v) override { FProxy = v; }
  void SetProxyUser(const WebStr& v) override { FProxyUser = v; }
  void SetProxyPassword(const WebStr& v) override { FProxyPassword = v; }
  void SetMaxDownloadSize(int64_t v) override { FMaxDownloadSize = v; }
  void SetDownloadBufferSize(uint32_t v) override { FDownloadBufferSize = v; }
  void SetDownloadRequestTimes(uint32_t v) override { FDownloadRequestTimes = v; }
  void SetResumeBrokenTransfer(bool v) override { FResumeBrokenTransfer = v; }
  void SetOnResumeBrokenTransfer(intf::TOnResumeBrokenTransfer v) override { FOnResumeBrokenTransfer = std::move(v); }

  IntfPtr<IHttpClient> Clone() override {
    auto* c = new THttpClient();
    // Takes hold of the new object before the copies below, which allocate and may throw. The last
    // error and the repeat counter are not copied, so the clone starts without them.
    IntfPtr<IHttpClient> r(c);
    c->FAgent = FAgent;
    c->FAccessType = FAccessType;
    c->FTimeOut = FTimeOut;
    c->FConnectTimeOut = FConnectTimeOut;
    c->FProxy = FProxy;
    c->FProxyUser = FProxyUser;
    c->FProxyPassword = FProxyPassword;
    c->FMaxDownloadSize = FMaxDownloadSize;
    c->FDownloadBufferSize = FDownloadBufferSize;
    c->FDownloadRequestTimes = FDownloadRequestTimes;
    c->FResumeBrokenTransfer = FResumeBrokenTransfer;
    c->FOnResumeBrokenTransfer = FOnResumeBrokenTransfer;
    return r;
  }

  // Puts the settings back to their defaults; the constructor uses it too. The resume hook and the
  // last error keep their values.
  void Clear() override {
    // The address of a function of this code finds the module that carries it, so the name is that
    // of the library and not of the program that loaded it.
    FAgent = W(platform::ModulePath(reinterpret_cast<const void*>(&NewHttpClient)).filename().string());
    FAccessType = intf::hatUseIEConfig;
    FTimeOut = 60000;
    FConnectTimeOut = 5000;
    FProxy.clear();
    FProxyUser.clear();
    FProxyPassword.clear();
    // 0x7D000000 is 2097152000 bytes, that is 2000 MB of 1048576 bytes each.
    FMaxDownloadSize = 0x7D000000;
    FDownloadBufferSize = 131072;
    FDownloadRequestTimes = 2;
    FResumeBrokenTransfer = false;
  }

  bool TestConnection(const WebStr& AURL, IHttpHeader* ReqHeaders) override {
    return HttpRequest("HEAD", AURL, nullptr, nullptr, nullptr, ReqHeaders);
  }

  bool CrackUrl(const WebStr& AUrl, THttpURLParts& AURLParts) override;

  // Only composes a name and creates no file. TempFolder ends in a slash, so the GUID can follow
  // directly.
  WebStr CreateTempFileName(const WebStr& AExt) override { return W(TempFolder().string() + NewGuidString()) + AExt; }

  int32_t DownloadFile(const WebStr& AUrl, const WebStr& AFileName, const intf::TDownloadNotifyEvent& ADownloadNotify,
                       void* AParam, IHttpHeader* AHeaders) override;

  // Removes the target together with its ".tmp" and ".sdc" files. Files that are absent or can't
  // be removed do not change the answer.
  bool DeleteDownloadFile(const WebStr& AFileName) override {
    std::error_code ec;
    const fs::path f(U8(AFileName));
    fs::remove(f, ec);
    fs::remove(U8(GetTempDownloadFile(AFileName)), ec);
    fs::remove(U8(GetDownloadConfigFile(AFileName)), ec);
    return true;
  }
  WebStr GetDownloadConfigFile(const WebStr& ADownloadFile) override { return ADownloadFile + u".sdc"; }
  WebStr GetTempDownloadFile(const WebStr& ADownloadFile) override { return ADownloadFile + u".tmp"; }
  uint32_t GetDownloadFileSize(const WebStr& ADownloadFile) override {
    // The temporary file goes first, because it shows how far a running or broken download has
    // come; the target counts only when there is none.
    int64_t n = FileSizeOf(U8(GetTempDownloadFile(ADownloadFile)));
    if (n < 0) n = FileSizeOf(U8(ADownloadFile));
    return n < 0 ? 0 : static_cast<uint32_t>(n & 0xFFFFFFFF);
  }

  bool Get(const WebStr& URL, IHttpHeader* ReqHeaders, IHttpHeader* ResHeaders, WebStr& AResponse) override {
    return TextRequest("GET", URL, nullptr, ReqHeaders, ResHeaders, AResponse);
  }
  bool Get(const WebStr& URL, IHttpHeader* ReqHeaders, IHttpHeader* ResHeaders, std::string* AResponse) override {
    return HttpRequest("GET", URL, AResponse, nullptr, ResHeaders, ReqHeaders);
  }
  bool Post(const WebStr& URL, IHttpHeader* ReqHeaders, IHttpHeader* ResHeaders, const WebStr& ARequest,
            WebStr& AResponse) override {
    // Text bodies go out as UTF-8. The overloads that take a std::string send its bytes as they
    // are.
    const std::string body = U8(ARequest);
    return TextRequest("POST", URL, &body, ReqHeaders, ResHeaders, AResponse);
  }
  bool Post(const WebStr& URL, IHttpHeader* ReqHeaders, IHttpHeader* ResHeaders, const std::string* ARequest,
            WebStr& AResponse) override {
    return TextRequest("POST", URL, ARequest, ReqHeaders, ResHeaders, AResponse);
  }
  bool Post(const WebStr& URL, IHttpHeader* ReqHeaders, IHttpHeader* ResHeaders, const WebStr& ARequest,
            std::string* AResponse) override {
    const std::string body = U8(ARequest);
    return HttpRequest("POST", URL, AResponse, &body, ResHeaders, ReqHeaders);
  }
  bool Post(const WebStr& URL, IHttpHeader* ReqHeaders, IHttpHeader* ResHeaders, const std::string* ARequest,
            std::string* AResponse) override {
    return HttpRequest("POST", URL, AResponse, ARequest, ResHeaders, ReqHeaders);
  }
  // The body is handed on even when it is empty. OpenCurlRequest sends a zero-length body for
  // POST, none for GET or HEAD, and for other verbs only a body that has content.
  bool Request(const WebStr& Method, const WebStr& URL, IHttpHeader* ReqHeaders, IHttpHeader* ResHeaders,
               const WebStr& ARequest, WebStr& Response) override {
    const std::string body = U8(ARequest);
    return TextRequest(U8(Method), URL, &body, ReqHeaders, ResHeaders, Response);
  }

 private:
  struct Target {
    std::string url;  // decoded, escaped again, without credentials
    std::string user, password;
    bool https = false;
    std::string host;
  };

  // Collects the answer as bytes and converts it from UTF-8 once it is complete, so a character
  // split between two network blocks comes out whole. After a failure `out` is empty.
  bool TextRequest(const std::string& method, const WebStr& url, const std::string* body, IHttpHeader* req,
                   IHttpHeader* res, WebStr& out) {
    std::string bytes;
    out.clear();
    const bool ok = HttpRequest(method, url, &bytes, body, res, req);
    if (ok) out = W(bytes);
    return ok;
  }

  bool CreateConnect(const WebStr& url, Target& target, std::string& error);
  CURL* OpenRequest(const std::string& method, const Target& target, const std::string* body, IHttpHeader* headers,
                    bool resume, int64_t start, curl_slist** list, std::string& error);
  // Sends with `attempts` tries; false with the reason in `error`.
  bool SendRequest(CURL* curl, uint32_t attempts, Exchange& ex, const Sink& sink, std::string& error);
  bool HttpRequest(const std::string& method, const WebStr& url, std::string* responseStream,
                   const std::string* requestBody, IHttpHeader* resHeaders, IHttpHeader* reqHeaders);

  WebStr FAgent;
  THttpAccessType FAccessType = intf::hatUseIEConfig;
  uint32_t FTimeOut = 60000;
  uint32_t FConnectTimeOut = 5000;
  WebStr FProxy, FProxyUser, FProxyPassword;
  int64_t FMaxDownloadSize = 0x7D000000;
  uint32_t FDownloadBufferSize = 131072;
  uint32_t FDownloadRequestTimes = 2;
  // Carries one fact from a DownloadFile call into its own repeat: 1 when the first pass ended too
  // short and is being repeated, back to 0 when the repeat is too short as well.
  uint32_t FDownloadRetryTimes = 0;
  bool FResumeBrokenTransfer = false;
  intf::TOnResumeBrokenTransfer FOnResumeBrokenTransfer;
  WebStr FLastError;
};

// Splits a URL into its parts; after a failure all parts are empty. The text is escaped first,
// since libcurl refuses blanks and other raw characters. Path and query therefore come back
// escaped, while user and password are decoded again.
bool THttpClient::CrackUrl(const WebStr& AUrl, THttpURLParts& parts) {
  parts = THttpURLParts{};
  CURLU* u = curl_url();
  const std::string url = EscapeForRequest(U8(AUrl));
  // Schemes libcurl can't transfer are accepted here too. They get nScheme 0, and CreateConnect
  // can then report a wrong type and not a URL that failed to parse.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  auto part = [&](CURLUPart which, WebStr& into, bool decode) {
    char* value = nullptr;
    if (curl_url_get(u, which, &value, decode ? CURLU_URLDECODE : 0) == CURLUE_OK && value != nullptr) {
      into = W(value);
    }
    // libcurl allocated the value, so it is freed here whether or not it was used; freeing null
    // does nothing.
    curl_free(value);
  };
  if (ok) {
    part(CURLUPART_SCHEME, parts.Scheme, false);
    part(CURLUPART_HOST, parts.HostName, false);
    part(CURLUPART_USER, parts.UserName, true);
    part(CURLUPART_PASSWORD, parts.Password, true);
    part(CURLUPART_PATH, parts.UrlPath, false);
    WebStr query;
    part(CURLUPART_QUERY, query, false);
    // Query and fragment share ExtraInfo with their marks put back, since libcurl returns them
    // bare: "a=1" and "top" give "?a=1#top".
    if (!query.empty()) parts.ExtraInfo = u"?" + query;
    WebStr fragment;
    part(CURLUPART_FRAGMENT, fragment, false);
    if (!fragment.empty()) parts.ExtraInfo += u"#" + fragment;
    char* port = nullptr;
    // With the default-port flag a URL that names no port still yields one, 443 for https. An
    // unknown scheme has none, and Port keeps its initial value.
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port != nullptr) {
      parts.Port = static_cast<uint16_t>(std::atoi(port));
    }
    curl_free(port);
    const std::string scheme = platform::LowerCase(U8(parts.Scheme));
    parts.nScheme = scheme == "http" ? 1 : scheme == "https" ? 2 : 0;
    // Upper bounds on the lengths, counted in UTF-16 units. One part that is too long makes the
    // whole URL invalid.
    ok = parts.HostName.size() < 256 && parts.UserName.size() < 128 && parts.Password.size() < 128 &&
         parts.UrlPath.size() < 2055 && parts.ExtraInfo.size() < 2048;
    if (!ok) parts = THttpURLParts{};
  }
  curl_url_cleanup(u);
  return ok;
}

// Expects a URL that has gone through PrepareUrl. Fills `target` or returns false with the reason
// in `error`; an unsupported scheme is refused before any connection is made.
bool THttpClient::CreateConnect(const WebStr& url, Target& target, std::string& error) {
  if (url.empty()) {
    error = "URL地址为空！";
    return false;
  }
  THttpURLParts parts;
  if (!CrackUrl(url, parts)) {
    error = "解析URL失败！";
    return false;
  }
  if (parts.nScheme != 1 && parts.nScheme != 2) {
    error = "URL类型不是HTTP/HTTPS！";
    return false;
  }
  target.https = parts.nScheme == 2;
  target.user = U8(parts.UserName);
  target.password = U8(parts.Password);
  target.host = U8(parts.HostName);
  // The URL without its credentials: they are handed to libcurl apart, so
  // they are never sent before the server asks for them.
  CURLU* u = curl_url();
  // When PrepareUrl has decoded the URL, a "%" still in it is a literal character and must become
  // "%25". When it has kept the escapes, they must stay, or "%20" would go out as "%2520".
  const std::string escaped = EscapeForRequest(U8(url), !g_decodeUrls);
  curl_url_set(u, CURLUPART_URL, escaped.c_str(), 0);
  curl_url_set(u, CURLUPART_USER, nullptr, 0);
  curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
  // The fragment has a meaning only for the client and is not part of a request.
  curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
  char* clean = nullptr;
  const bool ok = curl_url_get(u, CURLUPART_URL, &clean, 0) == CURLUE_OK && clean != nullptr;
  if (ok) target.url = clean;
  curl_free(clean);
  curl_url_cleanup(u);
  if (!ok) {
    error = "解析URL失败！";
    return false;
  }
  return true;
}

// Builds a handle ready for SendRequest. On success the caller owns the handle and `*list` and
// must free both, the list not before the transfer has ended, because libcurl keeps only a pointer
// to it. On failure the result is null and `*list` is untouched.
CURL* THttpClient::OpenRequest(const std::string& method, const Target& target, const std::string* body,
                               IHttpHeader* headers, bool resume, int64_t start, curl_slist** list,
                               std::string& error) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (headers != nullptr)
    for (int32_t i = 0; i < headers->GetCount(); ++i)
      lines.emplace_back(U8(headers->GetName(i)), U8(headers->GetValueFromIndex(i)));
  curl_slist* l = nullptr;
  // A start position goes into the Range line only for a resumed transfer; 0 asks for the whole
  // file.
  if (!MakeRequestHeadLines(resume ? start : 0, lines, l)) {
    error = "组织请求头失败！";
    return nullptr;
  }
  CURL* curl = OpenCurlRequest(method, target.url, target.https, body, FTimeOut, FDownloadBufferSize, error);
  if (curl == nullptr) {
    curl_slist_free_all(l);
    return nullptr;
  }

  // Proxy.
  switch (FAccessType) {
    case intf::hatDirectToInternet:
      // An empty proxy text switches proxies off, including one named in the environment. Leaving
      // the option unset would let libcurl read the environment.
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
      break;
    case intf::hatUseProxy: {
      std::string proxy = U8(FProxy);
      // Accepts the "HTTP=host:port" spelling by cutting its first five characters. Other text
      // goes to libcurl as it is.
      if (proxy.rfind("HTTP=", 0) == 0) proxy.erase(0, 5);
      // "<local>": host names without a dot go direct.
      const bool local = target.host.find('.') == std::string::npos && target.host.find(':') == std::string::npos;
      curl_easy_setopt(curl, CURLOPT_PROXY, local ? "" : proxy.c_str());
      // Empty, so that a no_proxy variable of the environment can't bypass the proxy chosen here.
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
      break;
    }
    default:
      break;  // the proxy environment
  }
  const std::string proxyUser = U8(FProxyUser), proxyPassword = U8(FProxyPassword);
  if (!proxyUser.empty()) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
  if (!proxyPassword.empty()) curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
  // Basic is left out for proxy and server alike, so a password is not sent in readable form; a
  // server that offers nothing but Basic gets no answer to its challenge.
  curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM | CURLAUTH_DIGEST));
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM | CURLAUTH_DIGEST));
  if (!target.user.empty()) curl_easy_setopt(curl, CURLOPT_USERNAME, target.user.c_str());
  if (!target.password.empty()) curl_easy_setopt(curl, CURLOPT_PASSWORD, target.password.c_str());
  // With FTimeOut 0 libcurl's own connect limit stays in force, and FConnectTimeOut has no effect.
  if (FTimeOut != 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FConnectTimeOut));

  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, l);
  *list = l;
  return curl;
}

// Runs the transfer up to `attempts` times and is true only for a 200 or 206 whose transfer ended
// well. Transport errors, 401 and 407 use up attempts, while another status such as 404 ends the
// loop at once. Once the body has started, or the sink has refused it, there is no further
// attempt, and the caller has to take the reason from `ex`.
bool THttpClient::SendRequest(CURL* curl, uint32_t attempts, Exchange& ex, const Sink& sink, std::string& error) {
  char errbuf[CURL_ERROR_SIZE];
  CallbackData data{&ex, &sink, curl};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &data);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &data);
  // The thread's abort check is seen within about a second, stalled or not.
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TransferInfoCallback);
  // libcurl calls the transfer-info callback only when progress reporting is not switched off, so
  // the abort check depends on this line.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  bool ok = false;
  if (attempts == 0) attempts = 1;
  while (attempts-- > 0) {
    // libcurl leaves the buffer alone for some errors. Emptied before each attempt, it can't show
    // the text of an earlier one, and an empty buffer leads to the general text for the code.
    errbuf[0] = '\0';
    ex.rawHeaders.clear();
    ex.statusText.clear();
    ex.status = 0;
    ex.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &ex.status);
    ex.curlError = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(ex.code);
    // The code alone says that some callback ended the transfer; asking the check again confirms
    // that it was the thread's stop.
    if (ex.code == CURLE_ABORTED_BY_CALLBACK && AbortRequested()) {
      ex.stopped = true;
      error = "[" + std::to_string(static_cast<int>(ex.code)) + "]" + ex.curlError;
      return false;  // asked to stop: no further attempt
    }
    if (ex.aborted || ex.bodyStarted) return ex.code == CURLE_OK && !ex.aborted;  // the caller reports it
    if (ex.code != CURLE_OK) {
      error = "[" + std::to_string(static_cast<int>(ex.code)) + "]" + ex.curlError;
      continue;
    }
    if (ex.status == 200 || ex.status == 206) {
      ok = true;
      break;
    }
    error = "[" + std::to_string(ex.status) + "]" + ex.statusText;
    if (ex.status == 401 || ex.status == 407) continue;  // no scheme this client may answer
    break;
  }
  return ok;
}

// Sends one request and keeps the answer in memory. The response stream is emptied first and
// filled only on success. FLastError is written on failure only, so it means something only after
// a false result. Exceptions, such as the one PrepareUrl throws for a broken escape, are turned
// into false as well.
bool THttpClient::HttpRequest(const std::string& method, const WebStr& url, std::string* responseStream,
                              const std::string* requestBody, IHttpHeader* resHeaders, IHttpHeader* reqHeaders) {
  if (responseStream != nullptr) responseStream->clear();
  try {
    Target target;
    std::string error;
    if (!CreateConnect(PrepareUrl(url), target, error)) {
      FLastError = W(error);
      return false;
    }
    curl_slist* list = nullptr;
    CURL* curl = OpenRequest(method, target, requestBody, reqHeaders, false, 0, &list, error);
    if (curl == nullptr) {
      FLastError = W(error);
      return false;
    }
    Exchange ex;
    std::string body;
    bool overLimit = false;
    const Sink sink = [&](CURL*, Exchange& e, const char* data, size_t n) {
      // Only the answer that counts is kept (not the body of a refusal).
      long status = 0;
      // Asked from the handle because `e.status` is filled only after the transfer.
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (status == 200 || status == 206) {
        e.bodyStarted = true;
        // A text answer is held in memory: it stops at the size limit.
        if (static_cast<int64_t>(body.size() + n) > FMaxDownloadSize) {
          overLimit = true;
          return false;
        }
        body.append(data, n);
      }
      return true;
    };
    bool ok = SendRequest(curl, 1, ex, sink, error);
    // The order of the tests matters: a body that passed the limit or broke off midway leaves
    // `error` empty, so those cases need their own texts before the general one.
    if (overLimit) {
      FLastError = W("读取响应报文失败：超过下载文件大小限制！");
    } else if (!ok && ex.bodyStarted && !ex.aborted && ex.code != CURLE_OK) {
      FLastError = W("读取响应报文失败：" + ex.curlError);
    } else if (!ok) {
      FLastError = W("发送请求失败:" + error);
    }
    if (ok && resHeaders != nullptr) {
      std::string raw = ex.rawHeaders;
      resHeaders->SetTextUtf8(raw, 0);
      // Clears a date the header object may hold from an earlier answer; it stays 0 when this
      // answer has no Last-Modified.
      resHeaders->SetLastModified(0);
      const std::string lm = HeaderValue(raw, "Last-Modified");
      if (!lm.empty()) resHeaders->SetLastModified(HttpDateToDays(lm));
    }
    if (ok && responseStream != nullptr && method != "HEAD") *responseStream = std::move(body);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return ok;
  } catch (const std::exception& e) {
    FLastError = W(std::string("[THttpClient._HttpRequest]") + e.what());
    return false;
  }
}

// ---- DownloadFile --------------------------------------------------------------------

int32_t THttpClient::DownloadFile(const WebStr& AUrl, const WebStr& AFileName,
                                  const intf::TDownloadNotifyEvent& ADownloadNotify, void* AParam,
                                  IHttpHeader* AHeaders) {
  THttpDownloadInfo info;
  info.URL = AUrl;
  info.Param = AParam;
  // Brings the display texts up to date before each call and returns whether the callback asked to
  // abort. Without a callback the answer is false.
  auto notify = [&](intf::TFileTranState state, const std::string& text = {}) -> bool {
    info.State = state;
    info.StatusText = W(text);
    info.CountStr = SizeText(info.Count);
    info.LeftTimeStr = TimeLeftText(info.LeftTime);
    info.SpeedStr = SizeText(info.Speed) + u"/s";
    if (state == intf::dsError && ADownloadNotify) FLastError = info.StatusText;
    bool abort = false;
    if (ADownloadNotify) ADownloadNotify(info, abort);
    return abort;
  };

  if (AFileName.empty()) {
    info.Result = -1;
    notify(intf::dsError, "下载保存路径为空！");
    return -1;
  }
  WebStr fileName = AFileName;
  void* param = AParam;
  IntfPtr<IHttpHeader> headers(AHeaders);
  // The three paths are computed at each use and not stored, so a file name changed by the resume
  // hook holds for all later steps.
  const auto F = [&] { return fs::path(U8(fileName)); };
  const auto T = [&] { return fs::path(U8(fileName + u".tmp")); };
  const auto C = [&] { return fs::path(U8(fileName + u".sdc")); };

  // This transfer begins at offset `start` and has written `received` bytes since, so the position
  // in the file is their sum. `length` is the full size, 0 while unknown.
  int64_t start = 0, received = 0, length = 0;
  double date = 0;
  // `complete`: the target itself is already the server's file. `whole`:
  // an earlier attempt left every byte in the temporary file (a stop or a
  // close that came after the last byte); it only has to be put in place.
  bool complete = false, whole = false, resume = false, repeat = false;
  // -1 until proven otherwise, 0 for a finished file, 1 for a stop by the callback or the thread's
  // check.
  int32_t result = -1;
  std::FILE* tmp = nullptr;
  CURL* curl = nullptr;
  curl_slist* list = nullptr;

  try {
    std::error_code ec;
    fs::create_directories(T().parent_path(), ec);
    info.Result = result;
    // An abort asked for here is obeyed only after the URL has been checked, so a bad URL is still
    // reported.
    const bool stopAtBefore = notify(intf::dsBefore);
    WebStr url = PrepareUrl(AUrl);
    Target target;
    std::string error;
    if (!CreateConnect(url, target, error)) {
      notify(intf::dsError, error);
      goto finish;
    }
    if (stopAtBefore) goto finish;

    if (FResumeBrokenTransfer) {
      std::string headError;
      // Asks for size and date without loading the body. The handle and list are freed at once
      // because the GET needs its own.
      CURL* head = OpenRequest("HEAD", target, nullptr, nullptr, false, 0, &list, headError);
      if (head == nullptr) {
        notify(intf::dsError, headError);
        goto finish;
      }
      Exchange hx;
      const bool headOk = SendRequest(head, FDownloadRequestTimes, hx, Sink(), headError);
      curl_slist_free_all(list);
      list = nullptr;
      curl_easy_cleanup(head);
      // A stop is not an error: no error is reported, and `finish` sends the closing notification
      // with result 1.
      if (hx.stopped) {
        result = 1;
        goto finish;
      }
      if (!headOk) {
        notify(intf::dsError, "获取下载包信息失败:" + headError);
        goto finish;
      }
      const std::string cl = HeaderValue(hx.rawHeaders, "Content-Length");
      length = cl.empty() ? 0 : std::atoll(cl.c_str());
      date = HttpDateToDays(HeaderValue(hx.rawHeaders, "Last-Modified"));
      if (length > FMaxDownloadSize) {
        notify(intf::dsError, "超过下载文件大小限制！");
        goto finish;
      }
      // Same size and same date to the second: the target counts as up to date and no GET is sent.
      if (fs::exists(F()) && FileSizeOf(F()) == length && SameSecond(FileDays(F()), date)) {
        complete = true;
        result = 0;
        goto finish;
      }
      bool handled = false;
      uint32_t startSize = static_cast<uint32_t>(start), contentLen = static_cast<uint32_t>(length);
      // The hook may set the start, the length and the resume flag itself. With `handled` the URL
      // is taken over too and the check of the side file below is skipped.
      if (FOnResumeBrokenTransfer) {
        WebStr hookUrl = url;
        FOnResumeBrokenTransfer(this, hookUrl, fileName, param, u"GET", headers, startSize, contentLen, resume,
                                handled);
        info.Param = param;
        start = startSize;
        length = contentLen;
        if (handled) {
          url = hookUrl;
          if (!CreateConnect(url, target, error)) {
            notify(intf::dsError, error);
            goto finish;
          }
        }
      }
      if (!handled && length != 0 && fs::exists(T())) {
        bool same = false;
        int64_t saved = 0;
        if (fs::exists(C())) {
          // The temporary file may be continued only if it came from the same server file. The
          // size must agree, and so must the date when the server sends one; otherwise two
          // versions would be joined in one file.
          same = platform::ini::ReadString(C(), "server", "ContentLen", "0") == std::to_string(length);
          if (date != 0) same = same && platform::ini::ReadString(C(), "server", "LastModified", "") == DaysText(date);
          const std::string s = platform::ini::ReadString(C(), "download", "downloadedSize", "0");
          char* end = nullptr;
          saved = std::strtoll(s.c_str(), &end, 10);
          // Missing digits, trailing text or a negative number make the saved position worthless,
          // and 0 is used.
          if (end == s.c_str() || *end != '\0' || saved < 0) saved = 0;
        }
        if (same) {
          // The smaller value is the one both sides vouch for. With 5000 bytes in the file and
          // 4096 saved, the transfer continues at 4096. If that equals the full length nothing is
          // left to load, and a position beyond it makes the download start over.
          start = std::min(FileSizeOf(T()), saved);
          if (start == length) {
            whole = true;
            result = 0;
            goto finish;
          }
          resume = start < length;
        }
      }
      {
        // Written before the first byte arrives, so that a transfer broken off at any point can be
        // matched with its server file next time.
        platform::IniFile sdc(C());
        sdc.WriteString("server", "ContentLen", std::to_string(length));
        sdc.WriteString("server", "LastModified", DaysText(date));
        WriteSideFile(C(), sdc.Text());
      }
      if (!resume) {
        // A temporary file that can't be continued is dropped, and the position goes back to 0
        // with it.
        fs::remove(T(), ec);
        start = 0;
      }
    } else {
      start = 0;
      fs::remove(C(), ec);
    }

    curl = OpenRequest("GET", target, nullptr, headers.get(), resume, start, &list, error);
    if (curl == nullptr) {
      notify(intf::dsError, "组织请求头失败！");
      goto finish;
    }

    {
      // Everything of one transfer: the answer is checked when its first
      // bytes arrive (or at its end when it has none).
      bool begun = false, stop = false, overLimit = false;
      std::string failure;  // set when the transfer is refused or broken off
      std::string piece;
      // At least 1. Blocks from libcurl are gathered up to this size before they are written,
      // which limits the number of writes, side file updates and notifications.
      const size_t pieceSize = std::max<uint32_t>(FDownloadBufferSize, 1);
      piece.reserve(pieceSize);
      using Clock = std::chrono::steady_clock;
      platform::IniFile progressIni(C());
      SideFileWriter progressFile(C());
      Clock::time_point windowStart{};
      bool windowOpen = false;
      int64_t windowBytes = 0;

      // Runs once per download, before the first byte is kept. False ends the transfer: with
      // `failure` set it is an error, with `stop` set it is a wanted end.
      auto begin = [&](Exchange& ex) -> bool {
        begun = true;
        if (ex.status != 200 && ex.status != 206) return false;  // reported as a send failure
        if (resume) {
          const std::string range = HeaderValue(ex.rawHeaders, "Content-Range");
          // A 206 must begin exactly where the file ends. For start 4096 the header has to open
          // with "bytes 4096-"; any other range would leave a gap or an overlap.
          const bool matches = ex.status == 206 && range.rfind("bytes " + std::to_string(start) + "-", 0) == 0;
          if (!matches && ex.status == 206) {
            failure = "[206]Content-Range [" + range + "] does not start at " + std::to_string(start);
            return false;
          }
          // A 200 carries the whole file: it is written from 0.
          if (!matches) start = 0;
          std::error_code rec;
          // Cuts off bytes beyond the agreed position, so that the end of the file is that
          // position and appending continues there. After a 200 the position is 0 and the file is
          // emptied.
          if (fs::exists(T())) fs::resize_file(T(), static_cast<uintmax_t>(start), rec);
          // "r+b" keeps the bytes already there, while "w+b" would empty an existing file.
          tmp = rec ? nullptr : std::fopen(T().c_str(), fs::exists(T()) ? "r+b" : "w+b");
          if (tmp != nullptr && std::fseek(tmp, 0, SEEK_END) != 0) {
            std::fclose(tmp);
            tmp = nullptr;
          }
        } else {
          const std::string cl = HeaderValue(ex.rawHeaders, "Content-Length");
          length = cl.empty() ? 0 : std::atoll(cl.c_str());
          date = HttpDateToDays(HeaderValue(ex.rawHeaders, "Last-Modified"));
          // The limit holds for every download, not only for resumed ones.
          if (length > FMaxDownloadSize) {
            failure = "超过下载文件大小限制！";
            return false;
          }
          if (fs::exists(F())) {
            // The same test as after the HEAD request, for downloads without resuming: the GET's
            // own headers show that the target is up to date, so the transfer is ended before the
            // body is loaded.
            if (length != 0 && FileSizeOf(F()) == length && SameSecond(FileDays(F()), date)) {
              complete = true;
              result = 0;
              stop = true;
              return false;
            }
            // The old file stays until the new one replaces it whole.
          }
          tmp = std::fopen(T().c_str(), "w+b");
        }
        if (tmp == nullptr) {
          failure = std::string("创建下载文件失败:") + std::strerror(errno);
          return false;
        }
        info.Count = length;
        info.WorkCount = start;
        info.Result = result;
        if (notify(intf::dsExecuting)) {
          result = 1;
          stop = true;
          return false;
        }
        return true;
      };

      // Writes the gathered piece, records the position and updates the speed. False means a write
      // error, with `failure` set, or an abort by the callback, with `stop` set.
      auto flush = [&]() -> bool {
        if (piece.empty()) return true;
        const size_t n = piece.size();
        const size_t written = std::fwrite(piece.data(), 1, n, tmp);
        // Pushed out of the C buffer before the side file is updated, so the recorded position
        // does not run ahead of what the file has received.
        if (std::fflush(tmp) != 0 && written == n) {
          failure = std::string("写文件失败:") + std::strerror(errno);
          return false;
        }
        if (written != n) {
          failure = "期待写入[" + std::to_string(n) + "]与实际写入[" + std::to_string(written) + "]大小不一致！";
          return false;
        }
        piece.clear();
        received += static_cast<int64_t>(n);
        if (FResumeBrokenTransfer) {
          // The position after every piece.
          progressIni.WriteString("download", "downloadedSize", std::to_string(start + received));
          progressFile.Write(progressIni.Text());
        }
        const auto now = Clock::now();
        // Speed is measured over windows of about a second. The first piece opens a window and its
        // bytes count; after 999 ms the window closes and the next piece opens another.
        if (!windowOpen) {
          windowOpen = true;
          windowStart = now;
          windowBytes = 0;
        }
        windowBytes += static_cast<int64_t>(n);
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - windowStart).count();
        if (age > 999) {
          const double ms = static_cast<double>(age);
          // Without a known size, or with more bytes than announced, no time can be given; -1 is
          // shown as "--:--:--".
          if (length == 0 || length < start + received) {
            info.LeftTime = -1;
          } else {
            // Remaining bytes at the pace of this window, in milliseconds. With 8000000 bytes left
            // and 2000000 loaded in 1250 ms the result is 5000 ms, and the speed below is 1600000
            // bytes per second.
            info.LeftTime = std::llround(static_cast<double>(length - start - received) /
                                         static_cast<double>(windowBytes) * ms);
          }
          info.Speed = std::llround(static_cast<double>(windowBytes) / ms * 1000.0);
          windowOpen = false;
        }
        // Pieces that arrive in the first half second of a window report nothing, which keeps a
        // fast transfer from flooding the callback. An abort is therefore noticed with the next
        // report.
        if (age >= 501) {
          info.Count = length;
          info.WorkCount = start + received;
          info.Result = result;
          if (notify(intf::dsExecuting)) {
            result = 1;
            stop = true;
            return false;
          }
        }
        return true;
      };

      info.LeftTime = 0;
      // Lets the body of a refusal run through unused, calls `begin` at the first byte of a 200 or
      // 206, and writes whenever a piece is full.
      const Sink sink = [&](CURL*, Exchange& ex, const char* data, size_t n) -> bool {
        if (!begun) {
          long status = 0;
          curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
          if (status != 200 && status != 206) return true;  // the body of a refusal
          // `begin` reads the status from the exchange, which SendRequest fills only after the
          // transfer, so it is set here in advance.
          ex.status = status;
          ex.bodyStarted = true;
          if (!begin(ex)) return false;
        }
        // The limit holds also for an answer that announced no length (or
        // a wrong one): it is checked while the bytes arrive.
        if (start + received + static_cast<int64_t>(piece.size() + n) > FMaxDownloadSize) {
          failure = "超过下载文件大小限制！";
          overLimit = true;
          return false;
        }
        piece.append(data, n);
        if (piece.size() >= pieceSize) return flush();
        return true;
      };

      Exchange ex;
      std::string sendError;
      const bool sent = SendRequest(curl, FDownloadRequestTimes, ex, sink, sendError);
      if (ex.stopped) {
        // Stopped by the thread's abort check: what arrived stays for a
        // later resume.
        if (begun && tmp != nullptr) flush();
        result = 1;
        goto finish;
      }
      // No accepted byte has arrived: either the request failed, or the answer is good but empty.
      // For the empty one `begin` still has to check the headers and create the file.
      if (!ex.bodyStarted) {
        if (!sent) {
          notify(intf::dsError, "发送下载请求失败:" + sendError);
          goto finish;
        }
        // An answer without a body.
        if (!begun && !begin(ex)) {
          if (!stop) notify(intf::dsError, failure.empty() ? "发送下载请求失败!" : failure);
          goto finish;
        }
      }
      // Tested before `failure`, because a stop by the callback or an up-to-date target also
      // breaks off the transfer and must not be reported as an error.
      if (stop) goto finish;
      if (!failure.empty()) {
        notify(intf::dsError, failure);
        if (overLimit) {
          // Nothing of a file over the limit is kept for a resume.
          std::fclose(tmp);
          tmp = nullptr;
          fs::remove(T(), ec);
          fs::remove(C(), ec);
        }
        goto finish;
      }
      if (ex.code != CURLE_OK) {
        flush();  // keep what arrived for a later resume
        notify(intf::dsError, "从网络读取文件失败[" + std::to_string(static_cast<int>(ex.code)) + "]:" + ex.curlError);
        goto finish;
      }
      // The last piece is usually shorter than the buffer and is still in memory here.
      if (!flush()) {
        if (!stop) notify(intf::dsError, failure);
        goto finish;
      }
      info.Count = length;
      info.WorkCount = start + received;
      notify(intf::dsExecuting);
      std::fflush(tmp);
      const int64_t have = FileSizeOf(T());
      // Without an announced length there is nothing to compare, and a transfer that ended without
      // an error counts as complete.
      if (length == 0 || have == length) {
        result = 0;
        fs::remove(C(), ec);
      } else if (have < length) {
        // A short file is loaded again once without an error being reported. The member remembers
        // this for the nested call, which reports the error if its file is short too.
        if (FDownloadRetryTimes != 0) {
          FDownloadRetryTimes = 0;
          notify(intf::dsError, "下载文件小于服务器上记录的大小，请重试!");
        } else {
          ++FDownloadRetryTimes;
          repeat = true;
        }
      } else {
        notify(intf::dsError, "下载文件大于服务器上记录的大小，请重试!");
        std::fclose(tmp);
        tmp = nullptr;
        // The side files go; a file that was there before stays.
        fs::remove(T(), ec);
        fs::remove(C(), ec);
      }
    }
  } catch (const std::exception& e) {
    notify(intf::dsError, e.what());
  }

// Reached by success, error, stop and exception alike. The order counts: close the file, set its
// date, rename it, and only then send the final notification.
finish:
  if (tmp != nullptr) {
    std::fclose(tmp);
    tmp = nullptr;
    // Set after closing, since a late write would change the time again. The rename keeps it,
    // which lets the next download recognise the file by its date.
    if (result == 0 && date != 0) SetFileDays(T(), date);
  } else if (whole && date != 0) {
    SetFileDays(T(), date);
  }
  if (list != nullptr) curl_slist_free_all(list);
  if (curl != nullptr) curl_easy_cleanup(curl);
  {
    std::error_code ec;
    if (result == 0 && complete) {
      // The target was already complete: a side file left from an older
      // attempt must not replace it.
      fs::remove(T(), ec);
    } else if (result == 0 && fs::exists(T())) {
      // One rename puts the new file in place of the old one, whose mode
      // it takes first: a program downloaded over a program still starts.
      const uint32_t moded = platform::fileop::TakeModeOfReplacedFile(F(), T());
      if (moded == 0) fs::rename(T(), F(), ec);
      // The new file could not be put in place, so the success already noted is taken back.
      if (moded != 0 || ec) {
        result = -1;
        notify(intf::dsError,
               "删除[" + F().string() + "]文件失败:" + (moded != 0 ? platform::FormatMessage(moded) : ec.message()));
      } else if (whole) {
        // This path skipped the transfer, where the side file is otherwise removed. It goes only
        // after the rename, so a failed rename can be tried again without loading anything.
        fs::remove(C(), ec);
      }
    }
  }
  if (!repeat) {
    info.NoUpdate = complete || whole;
    info.Count = length;
    info.WorkCount = start + received;
    info.Result = result;
    // Sent after errors and stops too; the receiver has to look at Result to tell them apart.
    notify(intf::dsComplete);
    return result;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Starts over with the caller's original arguments, so the callback sees dsBefore again. The
  // first pass sends no dsComplete, which leaves exactly one from the repeat.
  return DownloadFile(AUrl, AFileName, ADownloadNotify, AParam, AHeaders);
}

}  // namespace

// Installs a stop check for the requests of the current thread and remembers the one in force
// before. Scopes can be nested, but only the innermost check is asked. The object must end on the
// thread that made it and in reverse order.
ScopedAbortCheck::ScopedAbortCheck(std::function<bool()> stop) : stop_(std::move(stop)), outer_(t_abortCheck) {
  // The thread keeps a pointer into this object, so the object has to stay at its address as long
  // as the check is installed.
  t_abortCheck = &stop_;
}

ScopedAbortCheck::~ScopedAbortCheck() { t_abortCheck = outer_; }

IntfPtr<IHttpClient> NewHttpClient() { return IntfPtr<IHttpClient>(new THttpClient()); }

namespace {
std::mutex g_defaultLock;
IntfPtr<IHttpClient>* g_defaultClient = nullptr;  // freed by ReleaseDefaultHttpClient only
}  // namespace

// Creates the shared client at the first call. Each caller gets its own pointer to the same
// object, so a setting changed through one is seen by all.
IntfPtr<IHttpClient> DefaultHttpClient() {
  std::lock_guard<std::mutex> g(g_defaultLock);
  if (g_defaultClient == nullptr) g_defaultClient = new IntfPtr<IHttpClient>(NewHttpClient());
  return *g_defaultClient;
}

void ReleaseDefaultHttpClient() {
  IntfPtr<IHttpClient>* client = nullptr;
  {
    std::lock_guard<std::mutex> g(g_defaultLock);
    // Taken out under the lock and deleted after it, so the client's destructor does not run while
    // the lock is held. A later DefaultHttpClient call creates a new client.
    client = std::exchange(g_defaultClient, nullptr);
  }
  delete client;
}

void SetDecodeUrls(bool decode) { g_decodeUrls = decode; }

// Replaces the extra certificates by the content of a PEM file. An unreadable file returns false
// and leaves the present ones in force, while an empty path or an empty file removes them. The
// text itself is not checked here.
bool SetExtraCaFile(const std::filesystem::path& file) {
  std::string pem;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    pem = bytes.str();
  }
  std::string* text = pem.empty() ? nullptr : new std::string(std::move(pem));
  {
    std::lock_guard guard(g_extraCaLock);
    // Exchanging the pointers under the lock keeps OpenCurlRequest from reading a text that is
    // being deleted. Handles opened earlier have their own copy.
    text = std::exchange(g_extraCa, text);
  }
  delete text;  // the former text
  return true;
}

void ReleaseExtraCa() {
  std::string* text = nullptr;
  {
    std::lock_guard guard(g_extraCaLock);
    text = std::exchange(g_extraCa, nullptr);
  }
  delete text;
}

void InitHttpLibraries() {
  CurlGlobalInit();
  // curl initialises OpenSSL itself; the flags here add what a TLS request
  // loads later (error texts, every cipher and digest), so that no later
  // step is a first full initialisation.
  uint64_t flags = OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                   OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS;
#ifdef OPENSSL_INIT_ENGINE_ALL_BUILTIN
  flags |= OPENSSL_INIT_ENGINE_ALL_BUILTIN;
#endif
  OPENSSL_init_ssl(flags, nullptr);
}

// Decodes the URL, or with decoding switched off only checks its escapes and keeps them, "+"
// included. In that mode "a%%b%20c" becomes "a%25b%20c". Throws for a broken escape in both modes.
WebStr PrepareUrl(const WebStr& url) {
  if (g_decodeUrls) return FormDecodeUrl(url);
  // The escapes are checked as the decoding checks them, and kept.
  WebStr out;
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != u'%') {
      out += url[i];
      continue;
    }
    if (i + 1 < url.size() && url[i + 1] == u'%') {
      out += u"%25";
      ++i;
      continue;
    }
    // Decoding the text up to the escape checks it with the right position.
    FormDecodeUrl(WebStr(i, u'a') + url.substr(i, 3));
    out += url.substr(i, 3);
    i += 2;
  }
  return out;
}

// Decodes "+" to a blank, "%%" to "%" and "%XX" to a byte. The bytes are collected first and
// converted from UTF-8 together, since a character may span several escapes: "%C3%A9" gives one
// "é".
WebStr FormDecodeUrl(const WebStr& url) {
  std::string bytes;
  for (size_t i = 0; i < url.size(); ++i) {
    const char16_t c = url[i];
    if (c == u'+') {
      bytes += ' ';
    } else if (c == u'%') {
      if (i + 1 < url.size() && url[i + 1] == u'%') {
        bytes += '%';
        ++i;
        continue;
      }
      // Two characters must follow the sign. In "ab%4" the sign has index 2 and the text ends at
      // 4, so this throws with position 3, counted from 1.
      if (i + 2 >= url.size()) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "Error decoding URL style (%%XX) encoded string at position %zu", i + 1);
        throw std::runtime_error(msg);
      }
      auto hex = [](char16_t h) -> int {
        if (h >= u'0' && h <= u'9') return h - u'0';
        if (h >= u'a' && h <= u'f') return h - u'a' + 10;
        if (h >= u'A' && h <= u'F') return h - u'A' + 10;
        return -1;
      };
      const int hi = hex(url[i + 1]), lo = hex(url[i + 2]);
      if (hi < 0 || lo < 0) {
        throw std::runtime_error("Invalid URL encoded character (%" + U8(url.substr(i + 1, 2)) + ") at position " +
                                 std::to_string(i + 1));
      }
      // The first digit counts sixteen times: "%41" is 4 * 16 + 1 = 65, the letter A.
      bytes += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c < 256) {
      bytes += static_cast<char>(c);
    } else {
      bytes += U8(WebStr(1, c));
    }
  }
  return W(bytes);
}

WebStr SizeText(int64_t bytes) {
  if (bytes < 0) return u"--";
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(bytes);
  int unit = 0;
  // The comparison is strict, so 1024 bytes are still shown in B, while 1536 become 1.5 KB. The
  // second test stops at the last unit of the table.
  while (v > 1024 && unit < 5) {
    v /= 1024;
    ++unit;
  }
  return W(numtext::FormatFloat(v, 'f', 2) + kUnits[unit]);
}

WebStr TimeLeftText(int64_t ms) {
  if (ms < 0) return u"--:--:--";
  // Parts of a second are dropped. From one day on only the days are shown, so the hours below
  // stay under 24: 3725000 ms are 3725 s and give "01:02:05".
  const int64_t s = ms / 1000;
  const int64_t days = s / 86400;
  if (days >= 1000) return u"大于999天...";
  if (days >= 1) return W(std::to_string(days) + "天 ");
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>((s / 60) % 60),
                static_cast<int>(s % 60));
  return W(buf);
}

fs::path TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like a missing one. The text is thus never empty, which back() on
  // the next line requires.
  std::string s = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  if (s.back() != '/') s += '/';
  return s;
}

// Creates a handle with the options that do not depend on a client object. The caller owns it and
// must clean it up; null comes with the reason in `error`. The URL and the body are copied by
// libcurl, so both may go away after the call.
CURL* OpenCurlRequest(const std::string& verb, const std::string& url, bool https, const std::string* body,
                      uint32_t timeOutMs, uint32_t bufferSize, std::string& error) {
  CurlGlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    error = "打开一个Internet连接失败:out of memory";
    return nullptr;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // A request that began with https may be redirected to https only, so it can't fall back to an
  // unencrypted connection on the way.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  {
    // Added to the system's bundle, which stays in use.
    std::lock_guard guard(g_extraCaLock);
    if (g_extraCa != nullptr) {
      // The handle takes a copy, so the text may be exchanged or deleted as soon as the lock is
      // released.
      curl_blob blob{g_extraCa->data(), g_extraCa->size(), CURL_BLOB_COPY};
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
  }
  if (timeOutMs != 0) {
    // A limit on standstill, not on the whole transfer: it fails when less than one byte per
    // second arrives for the given time. A long download that keeps moving is not cut off.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // In 64 bits: 0xFFFFFFFF (a page's -1) is about 50 days, never 1 s.
    const uint64_t seconds = std::max<uint64_t>(1, (static_cast<uint64_t>(timeOutMs) + 999) / 1000);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds));
  }
  // The default of 131072 passes unchanged; smaller and larger wishes end at 1024 and 524288.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<uint32_t>(bufferSize, 1024, 512 * 1024)));
  const std::string upper = platform::UpperCase(verb);
  if (upper == "HEAD") {
    // Tells libcurl that no body will follow. With HEAD merely set as a custom verb it would wait
    // for the bytes that Content-Length announces.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (upper == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The size has to be set before the body is copied; otherwise libcurl measures the body as a C
    // string and cuts binary data at its first zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body ? body->c_str() : "");
  } else if (upper != "GET") {
    // The verb goes out as the caller spelled it. Setting a body below would by itself turn the
    // request into a POST, but the custom verb keeps its place in the request line.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
    if (body != nullptr && !body->empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body->c_str());
    }
  }
  return curl;
}

// Builds the header list: defaults first, then the caller's lines, which therefore win over a
// default of the same name. On success the caller owns `list`; on false it is untouched.
bool MakeRequestHeadLines(int64_t rangeStart, const std::vector<std::pair<std::string, std::string>>& headers,
                          curl_slist*& list) {
  // Each line is added or replaces the line of the same name in place, so a
  // caller's Content-Type is sent once.
  std::vector<std::pair<std::string, std::string>> lines;
  auto put = [&lines](const std::string& name, const std::string& value) {
    for (auto& line : lines) {
      if (platform::SameText(line.first, name)) {
        line.second = value;
        return;
      }
    }
    lines.emplace_back(name, value);
  };
  const std::string agent = kUserAgentLine;
  put("User-Agent", agent.substr(agent.find(':') + 2));
  put("Content-type", "application/octet-stream");
  // An empty value ends as "Expect:", which keeps libcurl from announcing a body and waiting for
  // the server's consent before it sends it.
  put("Expect", "");
  if (rangeStart > 0) {
    put("Accept-Ranges", "bytes");
    // Open at the end: "bytes=4096-" asks for everything from offset 4096 on.
    put("Range", "bytes=" + std::to_string(rangeStart) + "-");
  }
  for (const auto& [rawName, value] : headers) {
    const std::string name = platform::Trim(rawName, platform::TrimSet::Blanks);
    if (name.empty()) continue;
    // A line break would start a header line of its own, and a colon in the name would move the
    // border between name and value. One such entry refuses the whole request; entries without a
    // name are merely skipped.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) return false;
    put(name, value);
  }
  curl_slist* l = nullptr;
  for (const auto& [name, value] : lines) {
    // "Name:" alone tells libcurl to send no such line.
    l = curl_slist_append(l, (name + (value.empty() ? ":" : ": " + value)).c_str());
  }
  list = l;
  return true;
}

// Replaces the content of a small file. An existing file is overwritten in place and cut
// afterwards, so it is not empty in between, as it would be if opening truncated it.
void WriteSideFile(const fs::path& file, const std::string& text) {
  std::error_code ec;
  const auto old = fs::file_size(file, ec);
  if (ec) {
    std::ofstream(file, std::ios::binary) << text;
    return;
  }
  {
    // Opening for both reading and writing keeps the old content, but it fails for a missing file,
    // which is why that case is handled above. The block closes the stream, so the text is written
    // out before the size is changed.
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  if (old > text.size()) fs::resize_file(file, text.size(), ec);
}

}  // namespace vlhttp
