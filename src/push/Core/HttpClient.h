// The HTTP client of the push-message service, over libcurl.
//
// Two kinds of request, both synchronous on the calling thread:
//   DoPost        POST a form or a JSON text to the message server and
//                 return the answer body (the answer must be status 200);
//   DownloadFile  GET one file into memory and check it, by its MD5 when one
//                 is expected, else by Content-Length and Content-Type.
//
// Transport safety: only http and https URLs are fetched; both kinds of
// request follow up to five redirects that keep the scheme or go from http
// to https (never from https to http). TLS certificates and host names are
// always verified against the system's CA bundle or, for a private server,
// against the CA file set with SetCAFile. Tokens and request keys travel in
// these requests.
//
// Limits: the time-out bounds connecting and a stalled transfer (nothing
// received for that long), not a whole body that keeps arriving; answers of
// DoPost are at most the answer bound (EAnswerTooLarge beyond it),
// downloads at most the download bound.
//
// A client object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace push {

enum class TParamType { ptForm, ptJson };
enum class TDownloadResult { drSuccess, drFault };

// An ordered list of name/value lines (form fields or request headers).
// Names are looked up without regard to ASCII case.
class THttpParams {
 public:
  struct Line {
    std::string name;
    std::string value;
  };

  // Appends a line (a name may occur more than once).
  void Add(std::string name, std::string value);
  // The value of the first line named `name`, or "".
  std::string GetItem(std::string_view name) const;
  // Replaces the value of the first line named `name`, or appends a line;
  // an empty value removes the line.
  void SetItem(std::string_view name, std::string value);
  void Clear() { FLines.clear(); }
  bool Empty() const { return FLines.empty(); }
  const std::vector<Line>& Lines() const { return FLines; }

  // "name=value" lines joined by CR LF, for log lines (values as they are:
  // callers mask secrets before adding them to a log line).
  std::string Text() const;

  TParamType ParamType = TParamType::ptForm;

 private:
  std::vector<Line> FLines;
};

// Percent-encodes every byte except the unreserved characters of RFC 3986
// (form fields: a conforming server decodes exactly the original text).
std::string UrlEncode(std::string_view text);

// The body of a POST: ptForm gives "name=value" pairs (both percent-encoded)
// joined by "&"; ptJson gives every line's value followed by CR LF (a JSON
// body is one line whose value is the JSON text, see SetJsonBody).
std::string BuildRequestBody(const THttpParams& params);

// Makes `params` a JSON body holding `jsonText`.
void SetJsonBody(THttpParams& params, std::string jsonText);

// The word that a downloaded file's Content-Type must contain, from the
// target's extension with its point: ".jpg", ".png", ".bmp", ".gif" (any
// letter case) give "image", anything else the lower-case extension
// without the point.
std::string ExpectedContentType(std::string_view extension);

// Raised by DoPost for a failed request; the message is the text recorded
// as the consumer's last error message.
class EHttpError : public std::exception {
 public:
  explicit EHttpError(std::string message) : FMessage(std::move(message)) {}
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

// An answer of DoPost longer than the client's answer bound: the transfer
// was ended ("answer larger than <bound> bytes").
class EAnswerTooLarge : public EHttpError {
 public:
  explicit EAnswerTooLarge(std::uint64_t bound)
      : EHttpError("answer larger than " + std::to_string(bound) + " bytes"), FBound(bound) {}
  std::uint64_t Bound() const { return FBound; }

 private:
  std::uint64_t FBound;
};

// The one operation the file downloader uses.
class IHttpClient {
 public:
  virtual ~IHttpClient() = default;
  // GETs `url` into `stream`. `md5Str`: the expected MD5 as lower-case hex
  // (compared exactly), or empty to check Content-Length and Content-Type
  // against `contentType`, the target's extension with its point. On
  // drFault `stream` is empty. Never throws.
  virtual TDownloadResult DownloadFile(const std::string& url, std::string& stream, const std::string& md5Str,
                                       const std::string& contentType) = 0;
};

class TCustomHttpClient : public IHttpClient {
 public:
  THttpParams& HttpParams() { return FHttpParams; }
  THttpParams& HttpHeader() { return FHttpHeader; }

  // Proxy values are carried (the protocol fills them from proxy.ini) but
  // requests use the system's default proxy configuration.
  void SetProxy(std::string value) { FProxy = std::move(value); }
  void SetProxyUser(std::string value) { FProxyUser = std::move(value); }
  void SetProxyPassword(std::string value) { FProxyPassword = std::move(value); }
  const std::string& Proxy() const { return FProxy; }

  // POSTs the parameters with the headers to `url` and gives the answer
  // body. Raises EHttpError on a network failure, a time-out ("连接超时!")
  // or a status other than 200 ("连接服务器失败!错误信息：<status>").
  virtual void DoPost(const std::string& url, std::string& answer) = 0;

 protected:
  std::string FProxyPassword;
  std::string FProxyUser;
  std::string FProxy;
  THttpParams FHttpParams;
  THttpParams FHttpHeader;
};

class THttpClient : public TCustomHttpClient {
 public:
  static constexpr int kDefaultTimeoutMs = 20000;
  // Largest answer of DoPost unless set otherwise.
  static constexpr std::uint64_t kDefaultMaxAnswerBytes = 16u << 20;
  // Largest download unless set otherwise.
  static constexpr std::uint64_t kDefaultMaxDownloadBytes = 256u << 20;

  void DoPost(const std::string& url, std::string& answer) override;
  TDownloadResult DownloadFile(const std::string& url, std::string& stream, const std::string& md5Str,
                               const std::string& contentType) override;

  // A PEM file of CA certificates trusted instead of the system bundle
  // (private servers); empty for the system bundle.
  void SetCAFile(std::string path) { FCAFile = std::move(path); }
  // Time-out in milliseconds for connecting and for a stalled transfer.
  void SetTimeout(int milliseconds) { FTimeoutMs = milliseconds; }
  // Largest file DownloadFile takes (a larger one is a drFault).
  void SetMaxDownloadSize(std::uint64_t bytes) { FMaxDownloadBytes = bytes; }
  // Largest answer DoPost takes (a longer one raises EAnswerTooLarge).
  void SetMaxAnswerSize(std::uint64_t bytes) { FMaxAnswerBytes = bytes; }

 private:
  std::string FCAFile;
  int FTimeoutMs = kDefaultTimeoutMs;
  std::uint64_t FMaxDownloadBytes = kDefaultMaxDownloadBytes;
  std::uint64_t FMaxAnswerBytes = kDefaultMaxAnswerBytes;
};

}  // namespace push
