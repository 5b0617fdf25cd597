/*
 * Wraps one clone of the shared HTTP client behind the download object interface and reports
 * failures as an error code and text. Init must come first: it parses the parameter list into the
 * proxy fields and then builds the client from them. A download runs synchronously through that
 * client, whose progress reports are turned into work notifications. A handler can ask for a stop
 * during such a notification, and the request travels back to the client through flags shared by
 * the stop, progress and download methods.
 */
#include "QPUpdate/Voreltabgup/f_HttpClientObjectIntf.h"

#include <filesystem>
#include <stdexcept>

#include "QPUpdate/Voreltabgup/HttpClientImpl.h"
#include "QPUpdate/Voreltabgup/HttpStreamImpl.h"
#include "QPUpdate/Voreltabgup/f_VLUtils.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/TextEdit.h"

namespace voreltabgup::httpobj {

namespace fs = std::filesystem;

namespace {

// The whole text must be a number: "8080" gives 8080, while "80a", an empty text and a value
// beyond int all give 0. The used-length check is what rejects "80a", which stoi alone would read
// as 80.
int32_t Number(const std::string& text) {
  try {
    size_t used = 0;
    const int v = std::stoi(text, &used);
    return used == text.size() ? v : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Holds the settings, the last error and the client. Agent and resume live in the client itself,
// so setting them before Init has no effect, and a second Init starts again from a fresh clone.
class TIdHttpObj final : public intf::TInterfacedObject<IHttpClientObject> {
 public:
  TIdHttpObj() { Reset(); }
  // Destruction also empties the temporary folder, unless SetEmptyTempFolder(false) was called.
  ~TIdHttpObj() override { ReleaseClient(true); }

  int32_t GetErrorCode() override { return FErrorCode; }
  std::string GetErrorText() override { return FErrorText; }
  int32_t GetTag() override { return FTag; }
  std::string GetAgent() override { return FClient ? FClient->GetAgent() : std::string(); }
  THttpWorkNotify GetOnWork() override { return FOnWork; }
  THttpBeforeDownload GetOnBeforeDownload() override { return FOnBeforeDownload; }
  int32_t GetPort() override { return FPort; }
  std::string GetProxyPassword() override { return FProxyPassword; }
  int32_t GetProxyPort() override { return FProxyPort; }
  std::string GetProxyServer() override { return FProxyServer; }
  std::string GetProxyUser() override { return FProxyUser; }
  int32_t GetTimeOut() override { return FTimeOut; }
  std::string GetText2() override { return FText2; }
  bool GetProxyOn() override { return FProxyOn; }
  std::string GetText3() override { return FText3; }
  int32_t GetUnused() override { return 0; }
  std::string GetText1() override { return FText1; }
  std::string GetTempFolder() override { return FTempFolder; }
  bool GetEmptyTempFolder() override { return FEmptyTempFolder; }
  bool GetResume() override { return FClient ? FClient->GetResume() : false; }
  void SetErrorCode(int32_t v) override { FErrorCode = v; }
  void SetErrorText(const std::string& v) override { FErrorText = v; }
  void SetTag(int32_t v) override { FTag = v; }
  void SetAgent(const std::string& v) override {
    if (FClient) FClient->SetAgent(v);
  }
  void SetOnWork(THttpWorkNotify v) override { FOnWork = std::move(v); }
  void SetOnBeforeDownload(THttpBeforeDownload v) override { FOnBeforeDownload = std::move(v); }
  void SetPort(int32_t v) override { FPort = v; }
  void SetProxyPassword(const std::string& v) override { FProxyPassword = v; }
  void SetProxyPort(int32_t v) override { FProxyPort = v; }
  void SetProxyServer(const std::string& v) override { FProxyServer = v; }
  void SetProxyUser(const std::string& v) override { FProxyUser = v; }
  void SetTimeOut(int32_t v) override { FTimeOut = v; }
  void SetText2(const std::string& v) override { FText2 = v; }
  void SetProxyOn(bool v) override { FProxyOn = v; }
  void SetText3(const std::string& v) override { FText3 = v; }
  void SetTempFolder(const std::string& v) override { FTempFolder = v; }
  void SetEmptyTempFolder(bool v) override { FEmptyTempFolder = v; }
  void SetResume(bool v) override {
    if (FClient) FClient->SetResume(v);
  }
  intf::IntfPtr<IMultiPartFormDataEncoder> CreateEncoder() override { return NewMultiPartFormDataEncoder(); }
  intf::IntfPtr<IMultiPartFormDataDecoder> CreateDecoder() override { return NewMultiPartFormDataDecoder(); }
  // Only stores the values. A client that already exists keeps its proxy, and Init overwrites the
  // server, port, user and password from its parameter list.
  void SetProxy(const std::string& server, int32_t port, int32_t timeOut, const std::string& user,
                const std::string& password) override {
    FProxyServer = platform::Trim(server);
    FProxyPort = port;
    FTimeOut = timeOut;
    FProxyUser = platform::Trim(user);
    FProxyPassword = platform::Trim(password);
  }

  // Code 1 marks a step that reported failure, -1 an exception caught here. Both steps catch their
  // own exceptions and return false, so the caller sees code 1 with the general text instead of
  // the step's own -1 and details.
  bool Init(const std::string& params) override {
    try {
      ClearError();
      if (!DoInitConfig(params)) {
        SetError(1, "初始化配置信息失败！");
        return false;
      }
      if (!DoInitObject()) {
        SetError(1, "初始化通讯对象失败！");
        return false;
      }
      return true;
    } catch (const std::exception& e) {
      SetError(-1, std::string("[TIdHttpObj.Init]") + e.what());
      return false;
    }
  }

  bool Get(const std::string& url) override {
    try {
      ClearError();
      if (platform::Trim(url).empty()) {
        SetError(1, "URL为空！");
        return false;
      }
      // Thrown inside the try, so the caller gets false with code -1 rather than an exception.
      if (!FClient) throw std::runtime_error("not initialised");
      const bool ok = FClient->Head(url, nullptr);
      if (!ok) FErrorText = FClient->GetLastError();
      return ok;
    } catch (const std::exception& e) {
      SetError(-1, std::string("[TIdHttpObj.Get]") + e.what());
      return false;
    }
  }

  // Blocks until the client is done. True only when the client returns 0; the work handler is
  // called from within this call.
  bool DownloadFile(const std::string& url, const std::string& target) override {
    if (!FClient) {
      SetError(1, "初始化通讯对象失败！");
      return false;
    }
    // The lambda reads FOnBeforeDownload when it is called, so a handler replaced later still
    // takes effect. It captures this, which the client must not outlive while downloading.
    FClient->SetOnBeforeDownload([this](IHttpClient*, std::string& objectName, std::string& path, int32_t& tag,
                                        const std::string& verb, THttpHeaders&, int64_t& start, int64_t& length,
                                        bool& resuming, bool& handled) {
      if (!FOnBeforeDownload) return;
      std::string headers;
      FOnBeforeDownload(this, objectName, path, tag, verb, headers, start, length, resuming, handled);
    });
    // Opens the window in which Stop is accepted; it closes once the client returns.
    FTransferring = true;
    const int32_t result = FClient->Download(
        url, target, [this](const THttpDownloadInfo& info, bool& stop) { Convert(info, stop); }, 0, nullptr);
    FTransferring = false;
    // A requested stop is not recorded as an error. The partial file is removed only now, after
    // the client has returned, and only when Stop asked for it; otherwise it stays in place.
    if (FStopRequested) {
      if (FDeletePartial) {
        std::error_code ec;
        fs::remove(target, ec);
      }
    } else if (result != 0) {
      // Replaces the text that Convert may have stored, while the code stays as Convert set it.
      FErrorText = FClient->GetLastError();
    }
    return result == 0;
  }

  void Stop(bool deletePartial) override {
    if (!FStopSupported) throw std::runtime_error("当前不知道断点续传的中断功能。");
    if (!FTransferring)
      throw std::runtime_error("只能在THttpWorkNotify事件函数中，且AWorkStep为hwsWorking时才可以使用中断功能。");
    // Only flags are set here; the client learns of the stop when Convert next hands them over.
    FStopRequested = true;
    FDeletePartial = deletePartial;
  }

  uint32_t DownloadedSize(const std::string& target) override {
    return FClient ? FClient->DownloadedSize(target) : 0;
  }

  // Leaves the client, the tag, the proxy mode and the proxy's server, user and password
  // untouched. The constructor relies on this for the temporary folder, so a folder set by
  // SetTempFolder goes back to the default here.
  void Reset() override {
    ClearError();
    FOnWork = nullptr;
    FOnBeforeDownload = nullptr;
    FProxyOn = false;
    FStopRequested = false;
    FDeletePartial = false;
    FPort = 80;
    FProxyPort = 8080;
    FTimeOut = 120;
    FText1.clear();
    FText2.clear();
    FText3.clear();
    FEmptyTempFolder = true;
    FStopSupported = true;
    FTempFolder = GetProgramFolder() + "TEMP/HTTPTEMP/";
    std::error_code ec;
    // The error_code form keeps a folder that cannot be created from throwing out of the
    // constructor.
    fs::create_directories(FTempFolder, ec);
  }

  void ClearError() override {
    FErrorCode = 0;
    FErrorText.clear();
  }

  IntfPtr<IHttpClient> Client() const { return FClient; }

 private:
  void SetError(int32_t code, const std::string& text) {
    FErrorCode = code;
    FErrorText = text;
  }

  bool DoInitConfig(const std::string& params) {
    try {
      FProxyMode = Number(qpupdate::GetParamValue(params, "ProxyMode"));
      // Anything else that is not empty turns the proxy on, even "false".
      const std::string enable = qpupdate::GetParamValue(params, "ProxyEnable");
      // An absent ProxyEnable leaves the proxy off.
      FProxyOn = !enable.empty() && enable != "0";
      FProxyServer = qpupdate::GetParamValue(params, "ProxyServer");
      // An empty or malformed port becomes 0, not the 8080 that Reset sets.
      FProxyPort = Number(qpupdate::GetParamValue(params, "ProxyPort"));
      FProxyUser = qpupdate::GetParamValue(params, "ProxyUser");
      FProxyPassword = qpupdate::GetParamValue(params, "ProxyPassword");
      return true;
    } catch (const std::exception& e) {
      SetError(-1, std::string("[TIdHttpObj.DoInitConfig]") + e.what());
      return false;
    }
  }

  bool DoInitObject() {
    try {
      ClearError();
      // The old client goes first, so if cloning fails the object has none and later calls report
      // an error. Temporary files are kept, as only the destructor asks for them to be emptied.
      ReleaseClient(false);
      FClient = HttpClientPrototype()->Clone();
      FClient->SetResume(true);
      FClient->SetTimeOut(25000);
      FClient->SetBufferSize(131072);
      if (FProxyOn && !FProxyServer.empty()) {
        FClient->SetAccessType(2);
        // Mode 2 with server "proxyhost" and port 1080 gives "SOCKS5=proxyhost:1080".
        const char* kind = FProxyMode == 1 ? "SOCKS=" : FProxyMode == 2 ? "SOCKS5=" : "HTTP=";
        FClient->SetProxy(kind + FProxyServer + ":" + std::to_string(FProxyPort));
        FClient->SetProxyUser(FProxyUser);
        FClient->SetProxyPassword(FProxyPassword);
      } else {
        FClient->SetAccessType(1);
      }
      return true;
    } catch (const std::exception& e) {
      SetError(-1, std::string("[TIdHttpObj.DoInitObject]") + e.what());
      return false;
    }
  }

  // Deletes everything inside the folder, subfolders included, but not the folder itself. A folder
  // given to SetTempFolder must therefore hold nothing that has to survive this object.
  void ReleaseClient(bool emptyTemp) {
    FClient = nullptr;
    if (emptyTemp && FEmptyTempFolder && !FTempFolder.empty()) {
      std::error_code ec;
      // With the error_code a missing folder yields an empty range instead of an exception.
      for (const auto& entry : fs::directory_iterator(FTempFolder, ec)) fs::remove_all(entry.path(), ec);
    }
  }

  // Runs for each progress report of the client. After a stop request the handler is no longer
  // called, and without a handler only failures are recorded.
  void Convert(const THttpDownloadInfo& info, bool& stop) {
    stop = FStopRequested;
    if (stop) return;
    if (!FOnWork) {
      if (info.Step == hdsError || info.Step == hdsException) SetError(1, info.Message);
      return;
    }
    // Notifications carry 32-bit counts, so the low 32 bits are passed: 5,368,709,120 arrives as
    // 1,073,741,824.
    const uint32_t position = static_cast<uint32_t>(info.Position & 0xFFFFFFFF);
    const uint32_t total = static_cast<uint32_t>(info.Total & 0xFFFFFFFF);
    // The cast goes by number, so the client's steps up to hdsEnd must keep the same values as
    // THttpWorkStep. Every later step is reported as hwsError.
    if (info.Step <= hdsEnd) {
      FOnWork(this, static_cast<THttpWorkStep>(info.Step), position, total, info.Message);
    } else {
      SetError(1, info.Message);
      FOnWork(this, hwsError, position, total, info.Message);
    }
    // Read again because the handler may just have called Stop; this makes the stop effective with
    // the same report.
    stop = FStopRequested;
  }

  // Null until Init succeeds.
  IntfPtr<IHttpClient> FClient;
  int32_t FErrorCode = 0;
  std::string FErrorText;
  int32_t FTag = 0;
  THttpWorkNotify FOnWork;
  THttpBeforeDownload FOnBeforeDownload;
  bool FProxyOn = false;
  int32_t FProxyMode = 0;
  std::string FProxyServer, FProxyUser, FProxyPassword;
  int32_t FProxyPort = 8080;
  int32_t FPort = 80;
  int32_t FTimeOut = 120;
  std::string FText1, FText2, FText3;
  std::string FTempFolder;
  bool FEmptyTempFolder = true;
  bool FStopSupported = true;
  bool FTransferring = false;
  // Cleared only by Reset, so a further download on the same object would be told to stop at its
  // first report.
  bool FStopRequested = false;
  bool FDeletePartial = false;
};

}  // namespace

intf::IntfPtr<IHttpClientObject> NewHttpClientObject() {
  return intf::IntfPtr<IHttpClientObject>(new TIdHttpObj());
}

intf::IntfPtr<IHttpClientObject> CreateHttpClientObject() {
  intf::IntfPtr<IHttpClientObject> object = NewHttpClientObject();
  // With an empty list no proxy is set. On failure the smart pointer drops the object as the
  // exception leaves.
  if (!object->Init("")) throw std::runtime_error("初始化HTTP客户端失败！");
  return object;
}

// Gives null for a null object, another implementation, or an object not yet initialised. A later
// Init replaces the client, so a pointer obtained earlier then refers to the old one.
intf::IntfPtr<IHttpClient> ClientOf(IHttpClientObject* object) {
  auto* impl = dynamic_cast<TIdHttpObj*>(object);
  return impl != nullptr ? impl->Client() : nullptr;
}

}  // namespace voreltabgup::httpobj
