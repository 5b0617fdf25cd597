/*
 * Posts a request file to a configured server over HTTP with libcurl and hands back the answer's
 * head and the path of a file with its body. SendRequest checks the server and the transport type,
 * then SendWithRetry writes the settings as an XML text, which THttpSelfDefObj parses again before
 * its Post runs the transfer. Post and the curl callbacks share one TransferState: the callbacks
 * fill in the head, the byte counts and the reason for a stop, and Post turns these into an error
 * code and text. The outcome reaches the caller as entries in the result object.
 */
#include "QPUpdate/QPGrant/Communication.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "QPUpdate/QPGrant/ServerAddress.h"
#include "QPUpdate/QPGrant/ShowWarning.h"
#include "QPUpdate/QPGrant/XmlOperate.h"
#include "QPUpdate/common/CommLog.h"
#include "QPUpdate/common/ProxySettings.h"
#include "QPUpdate/common/TCrypt.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/DateTime.h"
#include "platform/Process.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace qpupdate {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The whole trimmed text must be a number: "12" gives 12, while "12a", an empty text and a number
// too large for int give the fallback.
int ToInt(std::string_view text, int fallback) {
  try {
    const std::string trimmed = platform::Trim(text);
    size_t used = 0;
    const int value = std::stoi(trimmed, &used);
    return used == trimmed.size() ? value : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

// An empty or unknown word gives the fallback, which matters for the elements that
// BuildComuXmlConfig_GRSDS writes without a value.
bool ToBool(std::string_view text, bool fallback) {
  const std::string value = platform::LowerCase(platform::Trim(text));
  if (value == "1" || value == "true" || value == "-1" || value == "yes") return true;
  if (value == "0" || value == "false" || value == "no") return false;
  return fallback;
}

// Lives on Post's stack for one transfer. The flags record why a callback ended it, because curl
// itself reports only a general write error or abort.
struct TransferState {
  std::FILE* file = nullptr;
  bool writeFailed = false;
  std::uint64_t bodyBytes = 0;
  bool tooLarge = false;
  std::vector<std::string> headLines;
  int status = 0;
  std::string reason;
  long long stallMs = 10;
  Clock::time_point lastActivity = Clock::now();
  // Bytes sent and received together, as last seen by OnProgress; a change in the sum counts as
  // activity.
  curl_off_t lastBytes = 0;
  bool stalled = false;
  long long ceilingMs = TransferCeilingMs(10);
  Clock::time_point started = Clock::now();
  bool overCeiling = false;
};

// curl hands over one head line per call, without a closing NUL, so the length must come from size
// * count. The empty line that ends the head is not kept.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  state->lastActivity = Clock::now();
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new head (after a redirect or an interim answer) replaces the old one.
    state->headLines.clear();
    const size_t blank = line.find(' ');
    if (blank != std::string::npos) {
      // "HTTP/1.1 404 Not Found" has its first blank at 8, so the status is read from 9 to 11 and
      // the reason, "Not Found", starts at 13. A status line without a reason leaves the reason
      // empty.
      state->status = ToInt(line.substr(blank + 1, 3), 0);
      const size_t reason = line.find(' ', blank + 1);
      state->reason = reason == std::string::npos ? "" : line.substr(reason + 1);
    }
  }
  if (!line.empty()) state->headLines.push_back(std::move(line));
  // Any other number than the bytes received would make curl end the transfer with a write error.
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  state->lastActivity = Clock::now();
  const std::uint64_t bytes = static_cast<std::uint64_t>(size) * count;
  // Tested before writing, so the file never grows past kMaxAnswerBytes, even when the server
  // announces no length.
  if (state->bodyBytes + bytes > kMaxAnswerBytes) {
    state->tooLarge = true;  // ends the transfer
    return 0;
  }
  state->bodyBytes += bytes;
  // fwrite counts items of `size` bytes, so it is compared with `count` and not with `bytes`.
  if (std::fwrite(data, size, count, state->file) != count) {
    state->writeFailed = true;
    return 0;
  }
  return size * count;
}

// Runs on the thread that is blocked in curl_easy_perform, which is why the caller's messages are
// pumped from here. A non-zero answer ends the transfer with CURLE_ABORTED_BY_CALLBACK. curl may
// call this only about once a second on a quiet connection, so a short limit can be noticed late.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* state = static_cast<TransferState*>(user);
  PumpCallerMessages();
  if (dlnow + ulnow != state->lastBytes) {
    state->lastBytes = dlnow + ulnow;
    state->lastActivity = Clock::now();
  }
  const long long idle =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state->lastActivity).count();
  // With a limit of 10 ms, 10 ms of silence still pass and 11 end the transfer. Returning here
  // also means that `stalled` and `overCeiling` are not both set.
  if (idle > state->stallMs) {
    state->stalled = true;
    return 1;
  }
  // A server that sends a byte now and then is never idle for long.
  if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state->started).count() >
      state->ceilingMs) {
    state->overCeiling = true;
    return 1;
  }
  return 0;
}

// Only the value is escaped; the name goes in as it is and must be a valid element name.
std::string ConfigElement(const char* name, std::string_view value) {
  return std::string("<") + name + ">" + EscapeXmlText(value) + "</" + name + ">";
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string BuildRequestUrl(const TCommuniConfig& config, int index, std::string_view query) {
  if (index < 0 || index >= config.GetServerCount()) return {};
  const TCommuniServer& server = config.GetServer(index);
  const TServerAddress address = SplitServerAddress(server.ServerIP, true);
  std::string url = address.scheme + address.rest + ":" + std::to_string(server.Port) + "/" + server.ServerAction;
  const std::string trimmed = platform::Trim(query);
  // An action that already has a query is extended with "&": "a.do?x=1" and "y=2" give
  // "a.do?x=1&y=2". The query is trimmed but not encoded, so it must arrive in URL form.
  if (!trimmed.empty()) url += (url.find('?') != std::string::npos ? "&" : "?") + trimmed;
  return url;
}

// Raises out_of_range for a missing configuration or a bad index, unlike BuildRequestUrl, which
// answers with an empty text. Without a ProxyVO the default-made one supplies the proxy values.
std::string BuildComuXmlConfig_GRSDS(const TDataVO& request, int serverIndex, std::string_view query) {
  const TCommuniConfigImpl* config = request.GetObject<TCommuniConfigImpl>("communiConfig");
  if (!config || serverIndex < 0 || serverIndex >= config->GetServerCount())
    throw std::out_of_range("no server " + std::to_string(serverIndex));
  const ProxyVO* vo = request.GetObject<ProxyVO>("ProxyVO");
  const ProxyVO proxy = vo ? *vo : ProxyVO{};
  // The result ends up in PROXY_PWD, so the finished text has to pass MaskProxyCredentials before
  // it is logged, as SendWithRetry does.
  const std::string password = DecryptMarkedPassword(proxy.ProxyPassword);
  std::string xml = "<?xml version=\"1.0\" encoding=\"GBK\"?><CONFIG>";
  xml += ConfigElement("SEND_FILE_PATH", "") + ConfigElement("RECEIVE_FILE_PATH", "") +
         ConfigElement("NETWORK_COMPONENT", "http.net") + ConfigElement("CA_COMPONENT", "KQMSCA.CA");
  xml += "<HTTP_CONFIG>" + ConfigElement("URL", BuildRequestUrl(*config, serverIndex, query)) +
         ConfigElement("USER_NAME", "") + ConfigElement("PASSWORD", "") +
         ConfigElement("TIME_OUT", std::to_string(config->GetTimeout())) +
         ConfigElement("USE_PROXY", proxy.ProxyEnable) + ConfigElement("PROXY_MODE", proxy.ProxyMode) +
         ConfigElement("PROXY_HOST", proxy.ProxyServer) + ConfigElement("PROXY_PORT", proxy.ProxyPort) +
         ConfigElement("PROXY_AUTHOR", proxy.ProxyAuthor) + ConfigElement("PROXY_USER_NAME", proxy.ProxyUser) +
         ConfigElement("PROXY_PWD", password) + ConfigElement("USE_SSL", std::to_string(config->GetSslEnable()));
  xml += "<SSL>";
  // Left empty, these let the constructor of THttpSelfDefObj choose its fallbacks, for example
  // true for VERIFY_PEER and 2 for CERT_DEPTH.
  for (const char* name : {"ROOT_CERT_FILE", "USER_CERT_FILE", "USER_KEY_FILE", "USER_KEY_PASSWORD", "METHOD",
                           "VERIFY_PEER", "FAIL_IF_NO_PEER_CERT", "VERIFY_CLIENT_ONCE", "CERT_DEPTH"})
    xml += ConfigElement(name, "");
  xml += "</SSL></HTTP_CONFIG><CA_CONFIG>";
  for (const char* name : {"CRYPT_ARITHMETIC", "SIGN_ARITHMETIC", "KEY_LENGTH", "VERIFY_VS_CERT"})
    xml += ConfigElement(name, "");
  xml += "<USER_CERT>";
  for (const char* name :
       {"USER_DEVICE_TYPE", "CERT_CHAIN_FILE", "ROOT_CERT_FILE", "USER_CERT_FILE", "USER_KEY_FILE", "USER_KEY_PWD"})
    xml += ConfigElement(name, "");
  xml += "</USER_CERT><VS_CERT>" + ConfigElement("VS_DEVICE_TYPE", "") + ConfigElement("VS_CERT_FILE", "") +
         "</VS_CERT></CA_CONFIG></CONFIG>";
  return xml;
}

fs::path MakeResponseFileName() {
  // Read once for both the folder and the file name, so that they agree even when the month
  // changes in between.
  const double now = platform::Now();
  const fs::path folder = fs::path(GetWorkTempSubPath()) / platform::FormatDateTime("yyyymm", now);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Decided by whether the folder is there now, since create_directories also answers false for
  // one that already existed.
  if (!fs::is_directory(folder, ec))
    throw std::runtime_error(fmt::format("创建文件夹 {} 失败, 请检查磁盘空间.", folder.string()));
  // Day 05 at 14:07:09.042 in thread 77 gives "Rep05140709042_77.dat"; the thread number keeps
  // simultaneous requests of one process apart.
  return folder / fmt::format("Rep{}_{}.dat", platform::FormatDateTime("ddhhnnsszzz", now),
                              platform::CurrentThreadId());
}

THttpSelfDefObj::THttpSelfDefObj(std::string_view configText) : configText_(configText) {
  pugi::xml_document doc;
  // The text declares GBK, but the encoding is fixed to UTF-8 here, which overrides the
  // declaration. A text that cannot be parsed leaves config_ with its initial values and raises
  // nothing.
  if (!doc.load_buffer(configText.data(), configText.size(), pugi::parse_default, pugi::encoding_utf8)) return;
  const pugi::xml_node http = doc.child("CONFIG").child("HTTP_CONFIG");
  // pugixml gives an empty text for a missing element, so absent and empty settings fall back
  // alike.
  const auto text = [&http](const char* name) { return std::string(http.child(name).text().get()); };
  config_.Url = text("URL");
  config_.UserName = text("USER_NAME");
  config_.Password = text("PASSWORD");
  // Post takes its time limit and its proxy from the request object, not from the values parsed
  // here.
  config_.TimeOut = ToInt(text("TIME_OUT"), 0);
  config_.UseProxy = ToBool(text("USE_PROXY"), false);
  config_.ProxyMode = ProxyModeNumber(NormalizeProxyMode(text("PROXY_MODE")));
  config_.ProxyHost = text("PROXY_HOST");
  config_.ProxyPort = ToInt(text("PROXY_PORT"), 8080);
  config_.ProxyUserName = text("PROXY_USER_NAME");
  config_.ProxyPassword = text("PROXY_PWD");
  config_.UseSsl = ToBool(text("USE_SSL"), false);
  const pugi::xml_node ssl = http.child("SSL");
  const auto sslText = [&ssl](const char* name) { return std::string(ssl.child(name).text().get()); };
  const int method = ToInt(sslText("METHOD"), 0);
  // Only 1 to 3 are accepted; 4, a negative number or a word becomes 0.
  config_.SslMethod = method >= 1 && method <= 3 ? method : 0;
  config_.RootCertFile = sslText("ROOT_CERT_FILE");
  config_.UserCertFile = sslText("USER_CERT_FILE");
  config_.UserKeyFile = sslText("USER_KEY_FILE");
  config_.UserKeyPassword = sslText("USER_KEY_PASSWORD");
  config_.VerifyPeer = ToBool(sslText("VERIFY_PEER"), true);
  config_.FailIfNoPeerCert = ToBool(sslText("FAIL_IF_NO_PEER_CERT"), true);
  config_.VerifyClientOnce = ToBool(sslText("VERIFY_CLIENT_ONCE"), true);
  config_.CertDepth = ToInt(sslText("CERT_DEPTH"), 2);
}

// Reports in two ways: local trouble, such as an unreadable request file, is raised as an
// exception, while a failed exchange leaves `result` at -1 and fills errorText and FlErrorCode.
// `result` becomes 0 only for a status from 200 to 299.
void THttpSelfDefObj::Post(const TDataVO& request, const fs::path& requestFile, const TStringList& headLines,
                           int& result, std::string& responseHead, std::string& bodyFile, std::string& errorText) {
  result = -1;
  responseHead.clear();
  bodyFile.clear();
  errorText.clear();
  std::ifstream in(requestFile, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the request file " + requestFile.string());
  std::ostringstream content;
  content << in.rdbuf();
  const std::string document = content.str();

  const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("no HTTP client");
  const std::unique_ptr<curl_mime, MimeDeleter> form(curl_mime_init(curl.get()));
  curl_mimepart* part = curl_mime_addpart(form.get());
  curl_mime_name(part, "File0");
  curl_mime_filename(part, fs::absolute(requestFile).string().c_str());
  // curl copies the data here, and the explicit size lets the document contain NUL bytes. The file
  // name has to be set separately, since data given from memory brings none.
  curl_mime_data(part, document.data(), document.size());

  curl_slist* headers = nullptr;
  for (const std::string& line : headLines) {
    // A line with an empty value is written "NAME;" so that it is sent.
    const size_t colon = line.find(':');
    // "X-Id: " becomes "X-Id;", which curl sends as a header without a value; "X-Id:" would tell
    // it to leave the header out. A line without a colon is passed on unchanged.
    const std::string entry = colon != std::string::npos && platform::Trim(line.substr(colon + 1)).empty()
                                  ? line.substr(0, colon) + ";"
                                  : line;
    headers = curl_slist_append(headers, entry.c_str());
  }
  // The empty value removes curl's own "Expect: 100-continue", so the body is sent without waiting
  // for an interim answer.
  headers = curl_slist_append(headers, "Expect:");
  // Owned from here on and freed on every way out. curl does not copy the list, so it has to
  // outlive the transfer, as the form does.
  const std::unique_ptr<curl_slist, SlistDeleter> headerList(headers);

  TransferState state;
  const TCommuniConfigImpl* communi = request.GetObject<TCommuniConfigImpl>("communiConfig");
  // Without a configuration the limit is 10 ms. A value below 1 is raised to 1, because curl reads
  // a connect limit of 0 as its own default.
  state.stallMs = communi ? communi->GetTimeout() : 10;
  if (state.stallMs < 1) state.stallMs = 1;
  state.ceilingMs = TransferCeilingMs(state.stallMs);

  const fs::path responseFile = MakeResponseFileName();
  WriteDebugLog("Response FileName: " + responseFile.string());
  std::error_code ec;
  // A leftover of the same name is removed and either outcome is logged; opening with "wb" empties
  // whatever is still there.
  if (fs::exists(responseFile, ec)) {
    WriteDebugLog((fs::remove(responseFile, ec) ? "delete file ok: " : "delete file failed: ") + responseFile.string());
  } else {
    WriteDebugLog("file not found: " + responseFile.string());
  }
  state.file = std::fopen(responseFile.c_str(), "wb");
  if (!state.file) throw std::runtime_error("cannot create " + responseFile.string());

  CURL* c = curl.get();
  // curl keeps the addresses of this buffer and of `state`, so both must stay valid until the
  // transfer ends; texts such as the URL are copied.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, config_.Url.c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, form.get());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Other schemes, such as file: or ftp:, are refused.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 15L);
  // Redirects are followed, but an https exchange never leaves https.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                   platform::LowerCase(config_.Url).rfind("https:", 0) == 0 ? "https" : "http,https");
  // Stops an answer early when its announced length is too large; OnBody's count covers answers
  // that announce none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  // Keeps curl from using signals for its time limits, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(state.stallMs));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  // curl switches progress calls off by default; without this line OnProgress would not run, and
  // neither the idle limit nor the ceiling would apply.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  ApplyServerTls(c);
  // Must come before ApplyProxy, or the empty text would wipe out the proxy set there.
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // only the configured proxy, never the environment's
  if (const ProxyVO* vo = request.GetObject<ProxyVO>("ProxyVO")) ApplyProxy(c, *vo);

  WriteDebugLog("begin当前请求地址：" + config_.Url);
  // The ceiling counts from here, so the preparation above does not use it up.
  state.started = Clock::now();
  const CURLcode code = curl_easy_perform(c);
  WriteDebugLog("end当前请求地址：" + config_.Url);
  // Closed before the size is read below, since bytes still in the stream's buffer would be
  // missing from it.
  std::fclose(state.file);
  state.file = nullptr;

  // curl fills the buffer only when it has details; otherwise the general text for the code is
  // used.
  const std::string message = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
  const std::string status = std::to_string(state.status);
  if (code == CURLE_OK && state.status >= 200 && state.status < 300) {
    // OnHeader took the line ends off, so they are put back; the status line comes first.
    for (const std::string& line : state.headLines) responseHead += line + "\r\n";
    // A body of 0 or 1 byte counts as none: the file is removed and bodyFile stays empty.
    // file_size returns its largest value on failure, hence the second test of `ec`.
    if (fs::file_size(responseFile, ec) > 1 && !ec)
      bodyFile = responseFile.string();
    else
      fs::remove(responseFile, ec);  // nothing to hand on
    result = 0;
    return;
  }
  // Removes a partial body or the server's error page, so that a failed exchange leaves no answer
  // file behind.
  fs::remove(responseFile, ec);
  // Stays 0 when no connection came about, which separates a connect time-out from one during the
  // exchange.
  curl_off_t connectTime = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connectTime);
  if (code == CURLE_OK) {
    FlErrorCode = kErrHttpStatus;
    errorText = "数据通讯中断，Http错误码为[" + status + "]！" + state.reason;
  } else if (code == CURLE_OPERATION_TIMEDOUT && connectTime == 0) {
    FlErrorCode = kErrConnectTimeout;
    errorText = "通讯连接超时，Http错误码为[" + status + "]！" + message;
  } else if (code == CURLE_COULDNT_CONNECT) {
    FlErrorCode = kErrConnect;
    errorText = "网络连接中断，Http错误码为[" + status + "]！" + message;
  } else if (state.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    // OnBody's stop reaches curl as a write error, so the flag is tested before the general
    // branches; otherwise it would end up as kErrOther.
    FlErrorCode = kErrConnect;
    errorText = "网络连接故障，Http错误码为[" + status + "]！" + "Response body exceeds " +
                std::to_string(kMaxAnswerBytes) + " bytes";
  } else if (code == CURLE_ABORTED_BY_CALLBACK && state.overCeiling) {
    // Also an abort by callback, told apart from an idle stop by the flag OnProgress has set.
    FlErrorCode = kErrConnect;
    errorText = "网络连接故障，Http错误码为[" + status + "]！" + "Transfer exceeded " +
                std::to_string(state.ceilingMs) + " ms";
  } else if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
             code == CURLE_OPERATION_TIMEDOUT || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
             code == CURLE_GOT_NOTHING || code == CURLE_PARTIAL_FILE ||
             (code == CURLE_ABORTED_BY_CALLBACK && state.stalled)) {
    FlErrorCode = kErrConnect;
    errorText = "网络连接故障，Http错误码为[" + status + "]！" +
                (state.stalled ? "Read timed out (" + std::to_string(state.stallMs) + " ms)" : message);
  } else {
    // Takes in what is left, such as a failed write to the answer file or a TLS error. Here curl's
    // message goes to the log only, not into errorText.
    FlErrorCode = kErrOther;
    errorText = "数据通讯中断，Http错误码为[" + status + "]！";
    WriteCommLog("请求错误：CURLcode " + std::to_string(code) + "-" + message + "，返回：-1");
  }
}

// The configuration text is built once, outside the try block, so a bad server index is raised to
// the caller and not retried. attempts_ belongs to the object and is not reset here, so a second
// call on the same object goes on counting.
bool TCommunication::SendWithRetry(const TDataVO& request, TDataVO& result, std::string_view query,
                                   int serverIndex) {
  WriteDebugLog("before BuildComuXmlConfig_GRSDS");
  const std::string configText = BuildComuXmlConfig_GRSDS(request, serverIndex, query);
  // Holds the path of the request file, not its text; Post reads the file anew at each attempt.
  const std::string requestFile = request.GetString("content");
  const TStringList* headLines = request.GetObject<TStringList>("httphead");
  const TStringList noLines;
  bool ok = false;
  std::string errorText, head, body;
  for (;;) {
    ++attempts_;
    int code = -1;
    int errorCode = 0;
    try {
      // A new object for each attempt, so no error code of the one before is carried over.
      THttpSelfDefObj http(configText);
      http.Post(request, requestFile, headLines ? *headLines : noLines, code, head, body, errorText);
      errorCode = http.FlErrorCode;
    } catch (const std::exception& e) {
      // errorCode is still 0 at this point unless Post had returned, so the exception's text
      // becomes the final error message.
      errorText = e.what();
      WriteDebugLog(fmt::format("THttpSelfDefObj.Create({}); 异常. {}", MaskProxyCredentials(configText), e.what()));
    }
    if (code == 0) {
      WriteCommLog("第" + std::to_string(attempts_) + "次请求时成功");
      ok = true;
      break;
    }
    WriteDebugLog("httpSelflresult <> CONST_SUCCESS_CODE");
    // Only kErrRetry leads to another attempt, and the third is the last: after it attempts_ is 3
    // and the loop ends.
    if (errorCode == kErrRetry && attempts_ < 3) {
      WriteCommLog("第[" + std::to_string(attempts_) + "]次POST请求，继续尝试");
      if (IsCommDebug()) ShowWarning("向服务器请求信息失败，第" + std::to_string(attempts_) + "次重试");
      continue;
    }
    if (errorCode == kErrRetry) WriteCommLog("第[" + std::to_string(attempts_) + "]次POST错误，中止");
    break;
  }
  if (ok) {
    result.SetString("returncode", "00");
    result.SetString("errormsg", "发送成功");
  } else {
    result.SetString("returncode", "-1");
    result.SetString("errormsg", errorText);
    WriteDebugLog(errorText);
  }
  std::error_code ec;
  // Gives the path of the body file and not its content. The file stays on disk for the receiver;
  // an empty text means that there is no body to read.
  result.SetString("httpbody", !body.empty() && fs::exists(body, ec) ? body : "");
  result.SetString("httpheader", head);
  return ok;
}

// The answer is true on every path, so the outcome has to be read from "returncode". With no
// configuration, a bad index or an exception before the entries are written, `result` stays as the
// caller passed it.
bool SendRequest(const TDataVO& request, TDataVO& result, int serverIndex, std::string_view query) {
  try {
    const TCommuniConfigImpl* config = request.GetObject<TCommuniConfigImpl>("communiConfig");
    if (!config || serverIndex < 0 || serverIndex >= config->GetServerCount()) return true;
    // Type 3 is the only transport carried out here; for others the four entries are filled in, so
    // the caller finds a complete result.
    if (config->GetCommunType() != 3) {
      result.SetString("returncode", "-1");
      result.SetString("errormsg", "通讯方式[" + std::to_string(config->GetCommunType()) + "]不支持");
      result.SetString("httpheader", "");
      result.SetString("httpbody", "");
      return true;
    }
    // Made anew for each request, so the attempts of an earlier one do not count.
    TCommunication communication;
    communication.SendWithRetry(request, result, query, serverIndex);
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("sendData error: ") + e.what());
  }
  return true;
}

}  // namespace qpupdate
