// Proxy settings of the upgrade library: <drive>/Vorelta/common/proxy.ini,
// section `PortalNetWork`, written by other programs of the product and read
// here two ways:
//
//   key            request road (ReadProxyRecord)     address test (LoadProxyFromIni)
//   ProxyEnable    integer, non-zero = on             on only for "1"
//   ProxyMode      integer (0)                        NormalizeProxyMode of the text
//   ProxyServer    text                               text
//   ProxyPort      text ("0")                         text ("")
//   ProxyAuthor    integer, non-zero = on             on only for "1"
//   ProxyUser      text                               text
//   ProxyPassword  AES hex text (PKCS#7, AES-128, ProxyPasswordKey), decrypted
//
// Modes: 0 HTTP, 1 SOCKS4, 2 SOCKS5; any other number counts as HTTP.
// Passwords never go into a log line; MaskProxyCredentials hides them in a
// CONFIG text before it is logged.
#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qpupdate {

// "0"/"http" -> "0", "1"/"socket4" -> "1", "2"/"socket5" -> "2", else "0"
// (trimmed, without case).
std::string NormalizeProxyMode(std::string_view mode);
// A mode text as a number: 1 and 2 as they are, everything else 0.
int ProxyModeNumber(std::string_view mode);

// The proxy record of a request: present only when the proxy is on.
struct TProxyRecord {
  std::string enabled = "1";
  std::string mode;  // decimal, as read
  std::string server;
  std::string port;
  std::string needAuth;  // "1" or "0"
  std::string user;
  std::string password;  // decrypted
};

// The "ProxyVO" value object: seven texts under fixed names.
struct ProxyVO {
  std::string ProxyEnable, ProxyMode, ProxyServer, ProxyPort, ProxyAuthor, ProxyUser, ProxyPassword;
};

// The proxy fields of a server test description.
struct TProxyInfo {
  bool enabled = false;
  int mode = 0;
  std::string server;
  std::string portText;
  bool needAuth = false;
  std::string user;
  std::string password;
};

std::filesystem::path ProxyIniPath();

// The request road's reading; nothing when the file is missing or the
// proxy is off.
std::optional<TProxyRecord> ReadProxyRecord();
// The address test's reading into `info`; nothing changes without the file.
void LoadProxyFromIni(TProxyInfo& info);
// Fills `info` from seven texts (enabled, mode, server, port, author, user,
// password): enabled and author only for "1".
void SetServerInfoProxy(std::string_view enabled, std::string_view mode, std::string_view server,
                        std::string_view port, std::string_view author, std::string_view user,
                        std::string_view password, TProxyInfo& info);
std::optional<ProxyVO> MakeProxyVO(const std::optional<TProxyRecord>& record);

// The password of a proxy.ini: the AES hex text decrypted; a text that does
// not decrypt gives "".
std::string DecryptProxyPassword(std::string_view stored);

// Sets the proxy of a transfer (only when ProxyEnable is 1): HTTP with basic
// authentication when ProxyAuthor is 1, or SOCKS4/5. A port that is not a
// number gives 7002.
void ApplyProxy(CURL* curl, const ProxyVO& vo);
// The same for a server test, driven by `info`; a port that is not a number
// gives 80.
void ApplyTestProxy(CURL* curl, const TProxyInfo& info);

// `text` with the contents of PROXY_PWD and PROXY_USER_NAME elements
// replaced by "***".
std::string MaskProxyCredentials(std::string_view text);

}  // namespace qpupdate
