// Carrying one prepared request to the chosen upgrade server.
//
// The request value object (TDataVO) holds "communiConfig" (the
// TCommuniConfigImpl), "ProxyVO" (optional), "content" (the request file)
// and "httphead" (the head lines, a TStringList). SendRequest writes the
// result entries "returncode" ("00" or "-1"), "errormsg", "httpheader" (the
// raw response head lines) and "httpbody" (the response file; empty when the
// body had at most one byte).
//
// The POST is a multipart form with one part "File0" whose file name is the
// request file's full path, the head lines as custom header lines, the
// TIMEOUT as a stall limit (no byte for that long ends the transfer), an
// overall ceiling (TransferCeilingMs) that ends a server sending a byte now
// and then as a broken transfer, redirects followed (an https exchange only to https), an answer body of
// at most kMaxAnswerBytes. One attempt per exchange: the failure that would
// be retried has no counterpart here.
//
// Response files: <drive>/Vorelta/mrtqvdtemp/Temp/<yyyymm>/Rep<ddhhnnsszzz>_<tid>.dat.
#pragma once

#include <cstdint>

#include <filesystem>
#include <string>
#include <string_view>

#include "QPUpdate/QPGrant/DataVO.h"
#include "QPUpdate/common/f_PublicFunc.h"

namespace qpupdate {

// Error codes of one attempt.
inline constexpr int kErrConnectTimeout = 1003007;
inline constexpr int kErrConnect = 1003008;
inline constexpr int kErrHttpStatus = 1003009;
inline constexpr int kErrOther = 1003010;
inline constexpr int kErrRetry = 1003016;

// The largest answer body taken from the upgrade server; a longer one fails
// the attempt as a broken transfer.
inline constexpr std::uint64_t kMaxAnswerBytes = 16u << 20;

// The longest one attempt may last, however steadily the server sends: one
// read time-out for each 512 KiB of the largest answer taken and a few more
// for connecting and sending (40 read time-outs: 200 s at the usual 5000 ms,
// enough for the largest answer at about 85 KB/s and for the usual small
// ones on far slower links).
inline constexpr long long kCeilingBytesPerTimeout = 512 << 10;
inline constexpr long long TransferCeilingMs(long long timeoutMs) {
  return (timeoutMs < 1 ? 1 : timeoutMs) *
         (8 + static_cast<long long>(kMaxAnswerBytes) / kCeilingBytesPerTimeout);
}

// The request URL of server `index`: scheme kept ("http://" by default),
// lower-cased host, ":" + port (also 0), "/" + action, then "?" (or "&") +
// the trimmed query when there is one. "" for an index outside the list.
std::string BuildRequestUrl(const TCommuniConfig& config, int index, std::string_view query);

struct THttpConfig {
  std::string Url, UserName, Password;
  bool UseProxy = false;
  int ProxyMode = 0;
  std::string ProxyUserName, ProxyPassword;
  int TimeOut = 0;
  std::string ProxyHost;
  int ProxyPort = 8080;
  bool UseSsl = false;
  int SslMethod = 0;
  std::string RootCertFile, UserCertFile, UserKeyFile, UserKeyPassword;
  bool VerifyPeer = true, FailIfNoPeerCert = true, VerifyClientOnce = true;
  int CertDepth = 2;
};

// The CONFIG document of a send (GBK declaration, texts escaped).
std::string BuildComuXmlConfig_GRSDS(const TDataVO& request, int serverIndex, std::string_view query);

// A new response file name (the month folder is created).
std::filesystem::path MakeResponseFileName();

class THttpSelfDefObj {
 public:
  explicit THttpSelfDefObj(std::string_view configText);

  const THttpConfig& Config() const { return config_; }
  int FlErrorCode = 0;

  // One POST. result 0 on an answer (any 2xx), -1 with FlErrorCode and the
  // error text otherwise. Throws when the request file cannot be read or the
  // response folder cannot be made.
  void Post(const TDataVO& request, const std::filesystem::path& requestFile, const TStringList& headLines,
            int& result, std::string& responseHead, std::string& bodyFile, std::string& errorText);

 private:
  std::string configText_;
  THttpConfig config_;
};

class TCommunication {
 public:
  // True when an attempt succeeded; the result entries are written.
  bool SendWithRetry(const TDataVO& request, TDataVO& result, std::string_view query, int serverIndex);
  int Attempts() const { return attempts_; }

 private:
  int attempts_ = 0;
};

// Always true; the outcome is the "returncode" entry of `result`.
bool SendRequest(const TDataVO& request, TDataVO& result, int serverIndex, std::string_view query);

}  // namespace qpupdate
