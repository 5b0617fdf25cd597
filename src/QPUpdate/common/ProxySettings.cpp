/*
 * Carries proxy settings from proxy.ini, or from seven texts, onto a libcurl handle. On the
 * request route ReadProxyRecord feeds MakeProxyVO and then ApplyProxy, with the values kept as
 * text until that last step. The server test fills a TProxyInfo through LoadProxyFromIni or
 * SetServerInfoProxy and hands it to ApplyTestProxy. Both routes end in SetProxy, which alone sets
 * the libcurl options; they differ in how they read the on/off switches and in the port they fall
 * back to.
 */
#include "QPUpdate/common/ProxySettings.h"

#include <charconv>

#include "QPUpdate/common/AES.h"
#include "QPUpdate/common/QPKeys.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace qpupdate {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSection = "PortalNetWork";


// The whole text as a decimal number, else `fallback`.
long Number(std::string_view text, long fallback) {
  const std::string t = platform::Trim(text);
  long value = 0;
  // from_chars skips no leading blanks, hence the trim, and stops at the first character that does
  // not fit, hence the check of `end`: " 8080 " gives 8080, while "80a" or a number too large for
  // a long gives `fallback`.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  return ec == std::errc() && end == t.data() + t.size() && !t.empty() ? value : fallback;
}

void SetProxy(CURL* curl, int mode, const std::string& server, long port, bool auth, const std::string& user,
              const std::string& password) {
  curl_easy_setopt(curl, CURLOPT_PROXY, server.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXYPORT, port);
  // Held as a long because curl_easy_setopt is variadic and reads a long for this option.
  const long type = mode == 1 ? CURLPROXY_SOCKS4 : mode == 2 ? CURLPROXY_SOCKS5 : CURLPROXY_HTTP;
  curl_easy_setopt(curl, CURLOPT_PROXYTYPE, type);
  if (auth) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str());
    if (mode == 0) curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
}

}  // namespace

std::string NormalizeProxyMode(std::string_view mode) {
  const std::string m = platform::LowerCase(platform::Trim(mode));
  if (m == "1" || m == "socket4") return "1";
  if (m == "2" || m == "socket5") return "2";
  return "0";
}

int ProxyModeNumber(std::string_view mode) {
  // A word such as "socket5" is no number and gives 0, so callers pass the text through
  // NormalizeProxyMode first.
  const long n = Number(mode, 0);
  return n == 1 || n == 2 ? static_cast<int>(n) : 0;
}

fs::path ProxyIniPath() { return platform::known::CommonFile(platform::known::kProxyIni); }

std::string DecryptProxyPassword(std::string_view stored) {
  if (stored.empty()) return {};
  try {
    return DecryptHexText(stored, ProxyPasswordKey(), true, 0);
  } catch (const std::exception&) {
    return {};  // an undecipherable password is no password
  }
}

std::optional<TProxyRecord> ReadProxyRecord() {
  const fs::path path = ProxyIniPath();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const platform::IniFile ini(path);
  if (!ini.ReadBool(kSection, "ProxyEnable", false)) return std::nullopt;
  // `enabled` keeps its default "1", as a switched-off proxy has already returned above.
  TProxyRecord r;
  r.mode = std::to_string(ini.ReadInteger(kSection, "ProxyMode", 0));
  r.server = ini.ReadString(kSection, "ProxyServer", "");
  r.port = ini.ReadString(kSection, "ProxyPort", "0");
  r.needAuth = ini.ReadBool(kSection, "ProxyAuthor", false) ? "1" : "0";
  r.user = ini.ReadString(kSection, "ProxyUser", "");
  r.password = DecryptProxyPassword(ini.ReadString(kSection, "ProxyPassword", ""));
  return r;
}

void SetServerInfoProxy(std::string_view enabled, std::string_view mode, std::string_view server,
                        std::string_view port, std::string_view author, std::string_view user,
                        std::string_view password, TProxyInfo& info) {
  info.enabled = enabled == "1";
  info.mode = ProxyModeNumber(NormalizeProxyMode(mode));
  info.server = server;
  info.portText = port;
  info.needAuth = author == "1";
  info.user = user;
  info.password = password;
}

void LoadProxyFromIni(TProxyInfo& info) {
  const fs::path path = ProxyIniPath();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;
  // Once the file exists every field of `info` is overwritten; a missing key puts its default
  // there instead of keeping the old value.
  const platform::IniFile ini(path);
  SetServerInfoProxy(ini.ReadString(kSection, "ProxyEnable", "0"), ini.ReadString(kSection, "ProxyMode", ""),
                     ini.ReadString(kSection, "ProxyServer", ""), ini.ReadString(kSection, "ProxyPort", ""),
                     ini.ReadString(kSection, "ProxyAuthor", "0"), ini.ReadString(kSection, "ProxyUser", ""),
                     DecryptProxyPassword(ini.ReadString(kSection, "ProxyPassword", "")), info);
}

std::optional<ProxyVO> MakeProxyVO(const std::optional<TProxyRecord>& record) {
  if (!record) return std::nullopt;
  // Filled by position, so the order must follow the members of ProxyVO; a swap would still
  // compile, since all seven are strings.
  return ProxyVO{record->enabled, record->mode, record->server, record->port,
                 record->needAuth, record->user, record->password};
}

void ApplyProxy(CURL* curl, const ProxyVO& vo) {
  if (Number(vo.ProxyEnable, 0) != 1) return;
  // An empty port text gives 7002, but "0" is a valid number and stays 0.
  SetProxy(curl, ProxyModeNumber(NormalizeProxyMode(vo.ProxyMode)), vo.ProxyServer, Number(vo.ProxyPort, 7002),
           Number(vo.ProxyAuthor, 0) == 1, vo.ProxyUser, vo.ProxyPassword);
}

void ApplyTestProxy(CURL* curl, const TProxyInfo& info) {
  if (!info.enabled) return;
  SetProxy(curl, info.mode, info.server, Number(info.portText, 80), info.needAuth, info.user, info.password);
}

std::string MaskProxyCredentials(std::string_view text) {
  std::string out(text);
  for (const std::string tag : {"PROXY_PWD", "PROXY_USER_NAME"}) {
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    for (size_t at = 0; (at = out.find(open, at)) != std::string::npos;) {
      const size_t start = at + open.size();
      const size_t end = out.find(close, start);
      if (end == std::string::npos) {
        // With no closing tag the end of the secret is unknown, so everything after the opening
        // tag is replaced.
        out.replace(start, std::string::npos, "***");
        break;
      }
      out.replace(start, end - start, "***");
      // Resumes behind the closing tag. For "<PROXY_PWD>abcd</PROXY_PWD>" `start` is 11 and `end`
      // 15; after the replacement the search goes on at 11 + 3 + 12 = 26, the new length.
      at = start + 3 + close.size();
    }
  }
  return out;
}

}  // namespace qpupdate
