/*
 * Runs one request through to its reply, with DoExecuteMrtqxtService calling the other steps in a
 * fixed order. The configuration is read first because the server choice needs it, and the server
 * is chosen before the request file is written because the document contains its host. Settings
 * travel to the transport in one TDataVO and come back in another. The reply's head lines then
 * decide whether the result is parsed from the response file or built from the head alone.
 */
#include "QPUpdate/QPGrant/MrtqxtService.h"

#include <fmt/format.h>

#include "QPUpdate/QPGrant/Communication.h"
#include "QPUpdate/QPGrant/ServerAddress.h"
#include "QPUpdate/QPGrant/ServerSpeedTest.h"
#include "QPUpdate/QPGrant/ToolReplace.h"
#include "QPUpdate/common/CommLog.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "platform/FileOps.h"

namespace qpupdate {
namespace fs = std::filesystem;

namespace {

bool ParseNumber(std::string_view text, unsigned long& value) {
  // Nine digits at most keep the value below 1,000,000,000, so it cannot overflow a 32-bit
  // unsigned long.
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return true;
}

}  // namespace

std::string InterfaceVersionOf(std::string_view fileVersion) {
  unsigned long parts[4] = {};
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = fileVersion.find('.', start);
    const bool last = i == 3;
    // The first three pieces must end at a dot and the fourth must not: "1.2.3" fails at i = 2,
    // "1.2.3.4.5" at i = 3.
    if (last != (dot == std::string_view::npos)) return "V1.0.055";
    const std::string_view piece = fileVersion.substr(start, last ? std::string_view::npos : dot - start);
    if (!ParseNumber(piece, parts[i])) return "V1.0.055";
    start = dot + 1;
  }
  return fmt::format("V{}.{}.{:03}", parts[0], parts[1], parts[3]);
}

std::string GetInterfaceVersion() {
  return InterfaceVersionOf(GetFileVersionString(GetModuleFileFullName(), 5));
}

void ResetCommFileAttributes() {
  for (const char* name : {"netauth.ini", "IPD.DAT", "HOST.LST"}) {
    const fs::path file = LibraryFolder() / name;
    platform::fileop::MakeWritable(file);
  }
}

bool CreateCommunicationConfig(TXmlOperate& xml, std::shared_ptr<TCommuniConfigImpl>& config) {
  config = std::make_shared<TCommuniConfigImpl>();
  if (xml.getNetConfigXml(*config)) return true;
  // On failure the caller gets a null pointer, not a half-filled configuration.
  config.reset();
  return false;
}

bool packRequestBody(TXmlOperate& xml, std::string_view serverText, TServiceRequest& request,
                     fs::path& requestFile) {
  const std::string host = ServerHostUrl(serverText);
  std::string document;
  xml.BuildRequest(&request, host, document);
  if (document.empty()) return false;
  // The path is handed out before the write, so the caller's cleanup can delete the file even when
  // this function returns false later.
  requestFile = fs::path(GetWorkTempPath()) / "mrtqtemp" / MakeWrapFileName("request.xml");
  SaveXmlFile(requestFile, document);
  std::error_code ec;
  const bool exists = fs::exists(requestFile, ec);
  WriteCommLog("[packRequestBody]FileExists('" + requestFile.string() + "'):" + (exists ? "True" : "False"));
  request.MydTimeStamp.reset();
  return exists;
}

std::unique_ptr<TServiceResult> MakeHeadOnlyResult(std::string_view returnCode, std::string_view errMsg,
                                                   std::string_view createDate) {
  auto result = std::make_unique<TServiceResult>();
  result->Code = returnCode;
  result->ErrMsg = errMsg;
  result->ServerTime = createDate;
  return result;
}

int DoExecuteMrtqxtService(TServiceRequest& request, std::unique_ptr<TServiceResult>& result,
                           std::string_view query) {
  ReplaceZorvane();
  ReplacePlimsor();
  // Cleared up front, so an exit before the reply is read leaves no record from an earlier call.
  result.reset();
  ResetCommFileAttributes();
  TXmlOperate xml;
  std::shared_ptr<TCommuniConfigImpl> config;
  if (!CreateCommunicationConfig(xml, config)) {
    WriteDebugLog("not CreateCommunicationConfig(XmlOperate, config) exit");
    return 11;
  }
  const bool debug = ReadDebugSwitch();
  TDataVO requestVO;
  TDataVO resultVO;
  fs::path requestFile;
  std::string responseFile;
  // Captures by reference: the file names are still empty here and are filled in later, so each
  // exit deletes just what exists by then.
  const auto cleanup = [&] {
    std::error_code ec;
    if (!debug) {
      if (!requestFile.empty()) DeleteFileLogged(requestFile);
      if (!responseFile.empty()) fs::remove(responseFile, ec);
    }
  };
  requestVO.SetObject("communiConfig", config);
  if (const auto proxy = MakeProxyVO(request.ProxyInfo)) requestVO.SetObject("ProxyVO", std::make_shared<ProxyVO>(*proxy));

  int index = -1;
  std::string serverText;
  GetFastServerUrl(requestVO, *config, index, serverText, request.ProxyInfo, query);
  // Nothing has been written to disk yet, so this exit needs no cleanup.
  if (serverText.empty()) {
    WriteDebugLog("serverip = '");
    return -12;
  }
  if (!packRequestBody(xml, serverText, request, requestFile)) {
    WriteDebugLog("packRequestBody error");
    cleanup();
    return 8;
  }
  requestVO.SetObject("httphead", std::make_shared<TStringList>(BuildRequestHeadList(request)));
  requestVO.SetString("content", requestFile.string());
  try {
    SendRequest(requestVO, resultVO, index, query);
  } catch (const std::exception& e) {
    // An exception leaves responseFile empty, so cleanup handles the request file only.
    WriteCommLog(std::string("调用通讯组件失败:可能传入的密文有问题") + e.what());
    WriteDebugLog("通信组件失败");
    cleanup();
    return 15;
  }
  // Taken before the return code is checked, so that a response file named by a failed exchange is
  // deleted too.
  responseFile = resultVO.GetString("httpbody");
  if (resultVO.GetString("returncode") != "00") {
    WriteDebugLog("网络不通. netreturncode = " + resultVO.GetString("returncode"));
    cleanup();
    return 12;
  }
  const TResponseHead head = ParseResponseHead(resultVO.GetString("httpheader"));
  int code = 0;
  if (head.HasBody) {
    std::error_code ec;
    // The transport leaves "httpbody" empty for a body of at most one byte, so a head that
    // announces a body ends in 13 in that case.
    if (responseFile.empty() || !fs::exists(responseFile, ec)) {
      cleanup();
      return 13;
    }
    if (debug) {
      const fs::path copy = fs::path(GetWorkTempPath()) / "mrtqtemp" / MakeWrapFileName("response_" + request.ActionCode + ".xml");
      // A failed copy only sets ec, which is not read, so the debug copy cannot change the
      // outcome.
      fs::copy_file(responseFile, copy, fs::copy_options::overwrite_existing, ec);
    }
    result = xml.ParseResponse(responseFile);
    if (result) {
      // The time comes from the reply's head in both branches, here overwriting whatever the
      // parser put there.
      result->ServerTime = head.CreateDate;
      if (config && index >= 0) NotePlainHttp(GetServerUrl(*config, index));
    } else {
      WriteDebugLog("SQSJRESPONSE: " + xml.GetLastError());
      code = 13;
    }
  } else {
    // The exchange still counts as answered and returns 0, whatever the head's own return code is;
    // callers have to look at the record's Code as well.
    result = MakeHeadOnlyResult(head.ReturnCode, head.ErrMsg, head.CreateDate);
  }
  // Must come after parsing, which reads the response file from disk.
  cleanup();
  return code;
}

}  // namespace qpupdate
