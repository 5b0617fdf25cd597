#include "VLNative/modules/OXBMeths.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "QPUpdate/common/f_PubFunc.h"
#include "VLNative/core/NativeTrace.h"
#include "VLNative/modules/OXBExtIntf.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;

namespace vlnative {

using ojson = nlohmann::ordered_json;

std::string ReadParamItem(const std::string& list, const std::string& key) {
  const std::string head = key + "=";
  size_t at = 0;
  while (at < list.size()) {
    if (list.compare(at, head.size(), head) == 0) {
      const size_t begin = at + head.size();
      const size_t end = list.find(';', begin);
      return qpupdate::UnescapeParamValue(
          std::string_view(list).substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    }
    const size_t next = list.find(';', at);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return {};
}

std::string ParamItems(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string list;
  for (const auto& [key, value] : items) list += key + "=" + qpupdate::EscapeParamValue(value) + ";";
  return list;
}

namespace {

// One buffered call: the answer list, or nothing after a failure (logged).
std::optional<std::string> Buffered(const char* member, const std::string& items,
                                    const std::function<int(char*)>& call) {
  std::vector<char> buffer(kOXBParamsBufferSize, '\0');
  std::memcpy(buffer.data(), items.data(), std::min(items.size(), kOXBParamsBufferSize - 1));
  const int result = call(buffer.data());
  const std::string answer(buffer.data(), strnlen(buffer.data(), kOXBParamsBufferSize));
  if (result != 0) {
    TraceInfo(std::string("[TOXBMethods.") + member + "]" + ReadParamItem(answer, "ResultMsgStr"));
    return std::nullopt;
  }
  return answer;
}

std::string Item(const char* member, const std::string& items, const char* key,
                 const std::function<int(char*)>& call) {
  const auto answer = Buffered(member, items, call);
  return answer ? ReadParamItem(*answer, key) : std::string();
}

// The taxpayer items of a page's JSON object (strings as they are, other
// values as their JSON text, absent members empty).
std::string Member(const ojson& data, const char* name) {
  if (!data.is_object()) return {};
  const auto it = data.find(name);
  if (it == data.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

ojson ParseObject(const std::string& text) {
  ojson data = ojson::parse(text, nullptr, false);
  return data.is_discarded() ? ojson() : data;
}

TOXBExtInterface& Ext() { return OXBExtInterface(); }

}  // namespace

bool TOXBMethods::Inserted() const {
  try {
    return Ext().OXBIsInsert() == 1;
  } catch (const std::exception& e) {
    TraceError(std::string("[TOXBExtInterface.OXBIsInsert]") + e.what());
    return false;
  }
}

std::string TOXBMethods::ID() const { return ReadDeviceID(); }

std::string TOXBMethods::GetVersion() const {
  return Item("GetVersion", "", "Version", [](char* p) { return Ext().GetOXBVersion(p); });
}

std::string TOXBMethods::GetLocalMirrorPath() const {
  return Item("GetLocalMirrorPath", "", "LocalMirrorPath", [](char* p) { return Ext().GetOXBLocalMirrorPath(p); });
}

std::string TOXBMethods::GetDriver() const {
  return Item("GetDriver", "", "Path", [](char* p) { return Ext().OXBRemovableDisk(p); });
}

std::string TOXBMethods::UserDataPath(const std::string& productCode) const {
  return Item("UserDataPath", "", "UserDataPath",
              [&](char* p) { return Ext().GetOXBUserDataPath(productCode, p); });
}

std::string TOXBMethods::LocalAppPath(const std::string& productCode) const {
  return Item("LocalAppPath", "", "AppPath", [&](char* p) { return Ext().GetOXBLocalAppPath(productCode, p); });
}

std::string TOXBMethods::AppInstallPath(const std::string& appId) const {
  return Item("AppInstallPath", ParamItems({{"AppID", appId}}), "Path",
              [](char* p) { return Ext().OXBAppMirrorPath(p); });
}

std::string TOXBMethods::ExistApp(const std::string& appId, const std::string& oxbSoftId) const {
  int result = 0;
  const auto answer = Buffered("ExistApp", "", [&](char* p) {
    result = Ext().OXBExistApp(appId, oxbSoftId, p);
    // Only an answer below 0 is a failure here.
    return result < 0 ? result : 0;
  });
  if (!answer || result != 1) return {};
  ojson app = ojson::object();
  for (const auto& [name, key] : {std::pair{"appId", "AppId"}, {"appName", "AppName"}, {"appPath", "AppPath"},
                                  {"appVersion", "AppVersion"}, {"md5", "MD5"}, {"tag", "Tag"}}) {
    const std::string value = ReadParamItem(*answer, key);
    if (!value.empty()) app[name] = value;
  }
  return app.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

bool TOXBMethods::AddTaxpayer(const std::string& data) const {
  const ojson d = ParseObject(data);
  const std::string items = ParamItems({{"nsrsbh", Member(d, "nsrsbh")},
                                        {"nsrmc", Member(d, "nsrmc")},
                                        {"zcbm", Member(d, "zcbm")},
                                        {"zonecode", Member(d, "zonecode")},
                                        {"yxq", Member(d, "yxq")}});
  return Buffered("AddTaxpayer", items, [](char* p) { return Ext().OXBAddTaxpayer(p); }).has_value();
}

bool TOXBMethods::DelTaxpayer(const std::string& nsrsbh) const {
  return Buffered("DelTaxpayer", ParamItems({{"nsrsbh", nsrsbh}}), [](char* p) { return Ext().OXBDelTaxpayer(p); })
      .has_value();
}

bool TOXBMethods::ModifyTaxpayer(const std::string& sh, const std::string& data) const {
  const ojson d = ParseObject(data);
  const std::string items = ParamItems({{"oldnsrsbh", sh},
                                        {"newnsrsbh", Member(d, "nsrsbh")},
                                        {"nsrmc", Member(d, "nsrmc")},
                                        {"zcbm", Member(d, "zcbm")},
                                        {"zonecode", Member(d, "zonecode")},
                                        {"yxq", Member(d, "yxq")}});
  return Buffered("ModifyTaxpayer", items, [](char* p) { return Ext().OXBModifyTaxpayer(p); }).has_value();
}

std::string TOXBMethods::GetTaxpayers(const std::string& nsrsbh) const {
  const auto answer =
      Buffered("GetTaxpayers", ParamItems({{"nsrsbh", nsrsbh}}), [](char* p) { return Ext().OXBGetTaxpayer(p); });
  if (!answer) return "[]";
  const std::string file = ReadParamItem(*answer, "taxpayerfile");
  std::error_code ec;
  if (file.empty() || !fs::is_regular_file(file, ec)) {
    TraceInfo("[TOXBMethods.GetTaxpayers][" + file + "]文件不存在，也许是无企业信息！");
    return "[]";
  }
  std::string list = "[]";
  try {
    const ojson top = ojson::parse(std::ifstream(file), nullptr, false);
    if (top.is_object() && top.contains("taxpayers")) {
      list = top["taxpayers"].dump(-1, ' ', false, ojson::error_handler_t::replace);
    }
  } catch (const std::exception& e) {
    TraceInfo(std::string("[TOXBMethods.GetTaxpayers]") + e.what());
  }
  fs::remove(file, ec);
  return list;
}

bool TOXBMethods::ShowPanel() const {
  return Buffered("ShowPanel", "", [](char* p) { return Ext().OXBControlShowNew(p); }).has_value();
}

bool TOXBMethods::PullOut() const {
  return Buffered("PullOut", "", [](char* p) { return Ext().OXBPullOut(p); }).has_value();
}

TOXBMethods& OXBMethods() {
  static TOXBMethods methods;
  return methods;
}

// ---- the verbs ----------------------------------------------------------------

namespace {

std::u16string W(const std::string& text) { return platform::Utf8ToUtf16(text); }

#define VL_OXB_TEXT_VERB(verb, expression)                                                        \
  void verb(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) { \
    (void)request;                                                                                 \
    AnswerText(response, W(expression));                                                           \
  }
#define VL_OXB_BOOL_VERB(verb, expression)                                                        \
  void verb(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) { \
    (void)request;                                                                                 \
    AnswerBool(response, expression);                                                              \
  }

VL_OXB_BOOL_VERB(OXBInserted, OXBMethods().Inserted())
VL_OXB_TEXT_VERB(OXBID, OXBMethods().ID())
VL_OXB_TEXT_VERB(OXBVersion, OXBMethods().GetVersion())
VL_OXB_TEXT_VERB(OXBLocalMirrorPath, OXBMethods().GetLocalMirrorPath())
VL_OXB_TEXT_VERB(OXBDriver, OXBMethods().GetDriver())
VL_OXB_TEXT_VERB(OXBUserDataPath, OXBMethods().UserDataPath(ReadUtf8(request, u"productCode")))
VL_OXB_TEXT_VERB(OXBLocalAppPath, OXBMethods().LocalAppPath(ReadUtf8(request, u"productCode")))
VL_OXB_TEXT_VERB(OXBAppInstallPath, OXBMethods().AppInstallPath(ReadUtf8(request, u"appId")))
VL_OXB_BOOL_VERB(OXBAddTaxpayer, OXBMethods().AddTaxpayer(ReadUtf8(request, u"data")))
VL_OXB_BOOL_VERB(OXBDelTaxpayer, OXBMethods().DelTaxpayer(ReadUtf8(request, u"nsrsbh")))
VL_OXB_BOOL_VERB(OXBModifyTaxpayer, OXBMethods().ModifyTaxpayer(ReadUtf8(request, u"sh"), ReadUtf8(request, u"data")))
VL_OXB_BOOL_VERB(OXBShowPanel, OXBMethods().ShowPanel())
VL_OXB_BOOL_VERB(OXBPullOut, OXBMethods().PullOut())
#undef VL_OXB_TEXT_VERB
#undef VL_OXB_BOOL_VERB

void OXBExistApp(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) {
  AnswerJsonOrNull(response, W(OXBMethods().ExistApp(ReadUtf8(request, u"appId"), ReadUtf8(request, u"oxbSoftId"))));
}

void OXBGetTaxpayers(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) {
  AnswerJson(response, W(OXBMethods().GetTaxpayers(ReadUtf8(request, u"nsrsbh"))));
}

}  // namespace

void AddOXBVerbs(const std::function<void(const char*, TWebVerb)>& add) {
  add("OXBInserted", &OXBInserted);
  add("OXBID", &OXBID);
  add("OXBVersion", &OXBVersion);
  add("OXBLocalMirrorPath", &OXBLocalMirrorPath);
  add("OXBDriver", &OXBDriver);
  add("OXBExistApp", &OXBExistApp);
  add("OXBUserDataPath", &OXBUserDataPath);
  add("OXBLocalAppPath", &OXBLocalAppPath);
  add("OXBAppInstallPath", &OXBAppInstallPath);
  add("OXBAddTaxpayer", &OXBAddTaxpayer);
  add("OXBDelTaxpayer", &OXBDelTaxpayer);
  add("OXBGetTaxpayers", &OXBGetTaxpayers);
  add("OXBModifyTaxpayer", &OXBModifyTaxpayer);
  add("OXBShowPanel", &OXBShowPanel);
  add("OXBPullOut", &OXBPullOut);
}

}  // namespace vlnative
