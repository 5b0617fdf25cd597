// The page actions of the namespace `app`: the application's identity
// values, the logged-in user through the outside account module, request
// signatures, the tax-calendar address, two text encodings and the
// gateway to functions of libraries in the program folder.
#pragma once

#include <string>
#include <vector>

#include "shell/core/uCustomAttributeUnit.h"

namespace shell {

// One JSON object of `keys` and `values` (same length, else ""): integers
// and floats as numbers (currency / 10000), Booleans, texts, a pointer
// value as the text "null"; raises "not support type: %d" for other kinds.
std::string BuildJsonObject(const std::vector<std::string>& keys, const std::vector<TVarRec>& values);
// Letters, digits, "-", "." and "_" as they are, a blank as "+" or "%20",
// every other byte as "%XX".
std::string UrlEncodeText(const std::string& text, bool plusForSpace);
// DES-ECB under the URL key, Base64, URL-encoded with "%20".
std::string EncUrlText(const std::string& text);
// The tax-calendar address: DyncConfig/DyncParams/TaxCalendarHost followed
// by the encoded JSON of the area.
std::string GetTaxCalendarURL(THostara& hostara);
inline constexpr const char* kDefaultTaxCalendarHost = "http://127.0.0.1:8070/taxcalendar/client.php?dorv=";

// The application id the account service works for (the shell's context
// sets it at start-up).
void SetShellAppID(const std::string& appId);

// `app`. No fields: every value comes from the configuration store, the
// account module or the protected settings.
class TAccountSvr final : public TCefActionObject {
 public:
  bool InitEnvironment(TCallerContext* aContext);
  std::string appId(TCallerContext* aContext);
  std::string MsgAppId(TCallerContext* aContext);
  std::string AppHost(TCallerContext* aContext);
  std::string AppCenterID(TCallerContext* aContext);
  std::string appver(TCallerContext* aContext);
  std::string areaCode(TCallerContext* aContext);
  std::string appmac(TCallerContext* aContext);
  std::string webroot(TCallerContext* aContext);
  std::string appinfor(TCallerContext* aContext);
  std::string login(TCallerContext* aContext);
  std::string SetLoginUser(TCallerContext* aContext);
  std::string UpdateLoginUser(TCallerContext* aContext);
  std::string userinfor(TCallerContext* aContext);
  std::string header(TCallerContext* aContext);
  std::string GetUserToken(TCallerContext* aContext);
  std::string logout(TCallerContext* aContext);
  std::string TaxCalendarURL(TCallerContext* aContext);
  std::string RefreshUser(TCallerContext* aContext);
  std::string EncUrl(TCallerContext* aContext);
  std::string EncA(TCallerContext* aContext);
  std::string DllFun(TCallerContext* aContext);

 private:
  std::string Config(const char* config, const char* section, const char* key, const std::string& def = {});
  bool InnerSetLoginUser(const std::string& json);
  void Log(const std::string& text);
  std::string Call(const std::string& action, const std::vector<TVarRec>& args = {});
};

// Makes sure the `msg` and `app` actions are part of the program; the
// program calls it before its dispatcher registers the actions.
void LinkShellActions();

}  // namespace shell
