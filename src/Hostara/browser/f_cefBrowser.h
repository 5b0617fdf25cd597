// TMyBrowser: the framework's web view. A widget holding one engine view
// (QWebEngineView) that every framework window places on itself. Pages get
// the page objects when their address is trusted; their calls reach the
// host as web events through the host's callback, with an IAppContext.
//
// Internet Explorer views do not exist on this platform: a view asked to
// use IE shows a plain engine view without page objects.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <chrono>
#include <string>
#include <vector>

#include "Hostara/core/u_cefInterface.h"
#include "Hostara/native/WebNativeCall.h"

class QString;
class QWebEngineUrlRequestInfo;
class QWebEngineView;
class QWebEnginePage;
class QWebChannel;
class QWebEngineDownloadRequest;
class QPrinter;
class QProgressBar;

namespace pascalscript {
class TPSScriptMgnt;
class TVoreltaParams;
}

namespace hostara {

class TPageScriptList;
struct TPageScriptRecord;

class TPageBridge;
class TBrowserPage;
class TPopupPage;

// The output values of a script procedure as a typed answer text
// ({"paramTypes":[..],"paramValues":[..]}): Booleans 1, integers 0,
// floating-point values 3, texts 4, empty and null values an empty text;
// any other value throws "not support type: <kind>".
std::string ScriptAnswerText(const pascalscript::TVoreltaParams& output);

// The run modes of framework windows.
enum TWebRunMode : int32_t { RMBrowser = 0, RMMutiProcInc = 1, RMSingleProcInc = 2, RMAsAppForm = 3, RMAsPopBubble = 4 };

// A host's web-event handler: a function and the object it belongs to (the
// framework passes `data` back as the first argument).
struct TProcWebBrowserEventEx {
  using Code = void (*)(void* data, void* sender, void* userContext, int32_t iEventType, const char* sEventName,
                        IAppContext* aAppContext);
  Code code = nullptr;
  void* data = nullptr;
  explicit operator bool() const { return code != nullptr; }
};

class TMyBrowser;

// A window a page asks for with Form.Show, Orlath.Show or Orlath.PopBubble.
struct TShowFormRequest {
  std::string url, title, name, formData;
  bool useIE = false;
  bool bubble = false;
  int32_t autoCloseTime = 0;
  // Modal: the page gave a callback, which gets the values of the
  // window's Form.ModalResult.
  bool modal = false;
  int32_t callerNo = 0;
  IControlParamsInf* params = nullptr;
};

// What the view needs of the framework window it sits in.
class IRootWindow {
 public:
  virtual ~IRootWindow() = default;
  virtual QWidget* RootWidget() = 0;
  virtual void* UserContext() = 0;
  virtual TWebRunMode RunMode() = 0;
  virtual int32_t OpenState() = 0;
  virtual std::string FormData() = 0;
  virtual void SetFormData(const std::string& data) = 0;
  virtual void CloseRootWindow() = 0;
  // Opens an address that a page opened as a pop-up in a framework window
  // with the window parameters of event 2; the events of that window go to
  // `subWindowEvent`. False when none was shown.
  virtual bool OpenInNewWindow(const std::string& url, IControlParamsInf* params,
                               TProcWebBrowserEventEx subWindowEvent) = 0;
  // Relays an event of a view without a host callback to the process that
  // opened the window; true when it was delivered (`data` in and out).
  virtual bool RelayWebEvent(int32_t, const std::string&, std::string&, const std::string&) { return false; }
  // The context the export FormShowModal showed the window with; null when
  // it was not shown so.
  virtual IAppContext* ModalAppContext() { return nullptr; }
  // Ends the window's modal run with `result`, from the window's own
  // messages (later, not inside the page's call).
  virtual void PostModalResult(int32_t) {}
  // Shows the window a page of `opener` asked for (Show, PopBubble); false
  // when none was shown.
  virtual bool ShowPageForm(TMyBrowser* /*opener*/, const TShowFormRequest&) { return false; }
  // The render process of `view`'s page ended (the view shows nothing
  // until it loads again).
  virtual void PageProcessEnded(TMyBrowser* /*view*/) {}
  // The view that opened this window modally by a page's Show; null when
  // it was not opened so (or that view is gone).
  virtual TMyBrowser* ModalOpener() { return nullptr; }
  // True for a window a page's Show opened modally, also once that page's
  // view is gone.
  virtual bool ModalPageWindow() { return false; }
};


// Web event ids.
enum : int32_t {
  weTitleChange = 1, weNewWindow2 = 2, weDocumentComplete = 3, weStatusTextChange = 4, weBeforeNavigate2 = 5,
  weDownloadBegin = 6, weDownloadComplete = 7, weEventWindowClose = 8, weCallFun = 9, weSyncCallFun = 10,
  weLoadFailed = 11, wePopupMenuClick = 12
};

class TMyBrowser : public QWidget {
  Q_OBJECT
 public:
  explicit TMyBrowser(QWidget* parent = nullptr, bool useIE = false);
  ~TMyBrowser() override;

  // The web-view id by which pages, hosts and messages address the view.
  int32_t WebID() const { return FWebID; }
  // A window that serves the view's messages gives it its handle as id, so
  // that answers sent to a page call's web id (2029) reach the view.
  void SetWebID(int32_t id) { FWebID = id; }
  void SetRootWindow(IRootWindow* root) { FRoot = root; }
  IRootWindow* findRootForm() const { return FRoot; }
  uint32_t GetRootHandle() const;
  bool IsEmbeddedView() const;
  bool CanRaiseEvents() const;
  bool UseIE() const { return FUseIE; }

  void SetOnWebEventEx(TProcWebBrowserEventEx handler) { FOnWebEventEx = handler; }
  TProcWebBrowserEventEx OnWebEventEx() const { return FOnWebEventEx; }
  // The caller number of the page callback that a modal window it opened
  // answers with Form.ModalResult: a callback of the current document,
  // which gets the values only while that document is the view's (caller
  // numbers start again in every document).
  void SetModalFormCallNo(int32_t callerNo) {
    FModalFormCallNo = callerNo;
    FModalFormDocument = FDocument;
  }
  int32_t ModalFormCallNo() const { return FModalFormCallNo; }

  // Loading.
  std::string url() const { return Furl; }
  void setUrl(const std::string& address);
  // The address most recently given to any view's url (any thread).
  static std::string LastAddress();
  // Loads now (setUrl asks for a load, dropping a repeat within 300 ms).
  void OpenUrl(const std::string& address);
  void Reload();
  void goBack();
  void GoForward();
  // Forgets the page's registered functions and the texts of page scripts
  // that the current document did not run (its own go with it).
  void ClearPageState();

  // Page scripts. The scripts the current document ran (in that order) are
  // compiled and run in the view's script host, with "mainscript.pas" only
  // when `includeMain`; without it nothing runs. Failures are logged.
  void BeginInitPsScript(bool includeMain);
  // The text of the captured scripts, each followed by CR LF.
  std::string GetIncludeScript(bool includeMain);
  std::vector<TPageScriptRecord> PageScripts() const;
  // The page-script records the view holds: the current document's and
  // those kept for documents its history can bring back.
  size_t HeldPageScripts() const;
  // The view's script host (made on first use); LoadScript and CallScript
  // use it, page scripts replace its script. A script runs events (its
  // idle hook), in which the view may go: whoever runs one holds the host
  // and checks the view afterwards.
  std::shared_ptr<pascalscript::TPSScriptMgnt> ScriptHost();
  // Compiles and runs `script` in a fresh host; the error text, empty on
  // success.
  std::string RunScript(const std::string& script);
  // 1: show the off-line page; 2: the page failed (event 11 first); 3:
  // retry the address once per view; others: nothing.
  void ShowOfflinePage(int32_t kind);
  bool Offlined() const { return FOfflined; }
  // Whether the view waits for the end of a load the engine left
  // unreported.
  bool WatchesUnreportedLoad() const { return FWatchedLoad != 0 && FWatchedLoad == FLoadWatch; }
  const std::string& OfflineUrl() const { return FOfflineURl; }
  QWebEngineView* View() const { return FView; }
  QWebEnginePage* Page() const;
  // The engine's render process of the page ended and no load has started
  // since: the view shows nothing until it loads again.
  bool RenderProcessEnded() const { return FRenderProcessEnded; }
  // How often the page's render process ended since a page last loaded.
  int RenderEndsSinceLoad() const { return FRenderEndsSinceLoad; }

  // Runs script in the page; always false (the result is not awaited).
  bool ExcuteScript(const std::string& sScript);
  // Runs script in a frame of the page: 0 the top page, a positive id the
  // frame of the page's own origin that sent it with its `native:` request;
  // nothing for a frame that is gone or has no id (negative).
  void RunInFrame(int64_t frameId, const std::string& code);
  // Delivers the host's asynchronous answer text (message 2029) to the page
  // callback of the call the host was given `iCallNo` for (event 9). Hosts
  // get numbers unique within the view, not the page's own, which start
  // again in every document: an answer reaches only the document that
  // asked, once; a number of a document that is gone, or already answered,
  // delivers nothing (the view still takes the answer: true). False without
  // an engine view.
  bool asynCallJsParamFun(int32_t iCallNo, const std::string& sParams);
  // Calls back a function that a page registered (RegisterFun) in any view.
  // From another thread the call runs on the main thread while the caller
  // waits, at most kCallRegisterFunWait (false then).
  static bool CallRegisterFun(const std::string& name, IJsCallerInf* params);
  static constexpr std::chrono::milliseconds kCallRegisterFunWait{5000};

  // A new event context with the four keys every context gets, then the
  // extra keys and values.
  intf::IntfPtr<IAppContext> NewAppContext(const std::vector<std::string>& keys = {},
                                           const std::vector<std::string>& values = {});
  // Raises an event to the host; true when it was delivered. `data` gets
  // the host's return data.
  bool SendEvent(int32_t id, const std::string& name, std::string& data, IAppContext* context, int32_t callerNo);
  void SendWindowCloseEvent();

  // A page call as it arrives from the page objects: arguments as a JSON
  // array of [type, value] or null. Answers synchronous calls (nothing:
  // the page gets undefined).
  std::optional<std::string> PageCall(const std::string& name, const nlohmann::json& args, bool sync,
                                      int32_t callerNo);

  // A synchronous page call of the view's page (a marked prompt's text and
  // default value) from a frame with origin `origin`: the prompt's answer
  // text, or nothing when the call is refused (the page gets undefined).
  std::optional<QString> SyncPromptCall(const QUrl& origin, const QString& text, const QString& value);
  // Whether a request of this view's page with this initiator (the origin
  // of the frame that made it) comes from a trusted frame. A request
  // without an initiator is trusted only when `hostStarted` (the view's
  // page decides then): frames without an origin send none either.
  bool IsTrustedRequester(const QUrl& initiator, bool hostStarted) const;
  // A main-frame navigation without an initiator that the host started: a
  // typed address, a reload, back or forward, or the address of the view's
  // own OpenUrl.
  bool IsHostStarted(const QWebEngineUrlRequestInfo& info) const;
  // Whether a server's redirect reached this command, chat link or
  // `native` navigation: the
  // view was told of a redirect to it but the request began as another
  // kind of navigation, or a client redirect of this load went to an
  // untrusted address first (NoteNavigationHop).
  bool ReachedByRedirect(const QWebEngineUrlRequestInfo& info);
  // Notes a client redirect of a frame to an untrusted http(s) address.
  void NoteNavigationHop(const QWebEngineUrlRequestInfo& info);
  // A main-frame navigation to `url` was accepted (`redirectHop`: the engine
  // names it a redirect, which is the next hop of a navigation already
  // ahead): a new document may come.
  void NoteNewDocumentAhead(const QUrl& url, bool redirectHop);
  // A document of an accepted main-frame navigation came (its address, or
  // its page objects' word at its creation): the last page's scripts go.
  void NewDocumentCame();
  // The part of NewDocumentCame that starts the new document's scripts;
  // false when no navigation was ahead.
  bool TakeNewDocument();
  // Whether a document at `url` tells the view as it comes (the page
  // objects' word): then no word means that no document came.
  bool AnnouncesDocuments(const QUrl& url) const;
  // A load has ended: the page's scripts run and the host hears of it,
  // once the scripts its document ran are here.
  void FinishLoad(bool ok, int status);
  // A load at `url` ended well (`broughtDocument`: a document came in it
  // by its address or its word; `ok`, `status`: the end the host hears).
  // When a document that tells the view as it comes came without a word,
  // it lacks the page objects: they are put in again for the documents to
  // come, and the page loads once more. A document that a form posted
  // (PostedDocument) never loads again, nor does one whose load came after
  // such a reload before any document said its word itself: the page
  // objects' script is run into that document (PutPageObjectsIn). True
  // when the view took the load's end over (the host hears of it later,
  // or of the next load's).
  bool RecoverPageObjects(const QUrl& url, bool broughtDocument, bool ok, int status);
  // Runs the page objects' script into the current document, which the
  // engine made without it; the load ends for the host once it ran (not
  // when the engine reported anything since). Nothing is defined twice: a
  // document that has its page objects keeps them.
  void PutPageObjectsIn(const QUrl& url, bool ok, int status);
  // Notes the method of a main-frame request (of a document to come).
  void NoteDocumentRequest(const QUrl& url, const QByteArray& method);
  // Whether the last main-frame request for `url` the view saw was a POST:
  // loading that entry again would send the form again.
  bool PostedDocument(const QUrl& url) const;
  // Keeps the texts of page scripts only for the documents the engine's
  // history can bring back (and the current one).
  void KeepHistoryTexts();
  // The current document ran the page script at `address` (its word, as
  // the script ran): the script is the document's; a text the view does
  // not hold is fetched, beside any other it lacks.
  void NoteScriptRan(const std::string& address);
  // Runs `done` once no script of the current document is being fetched
  // (not when another document came meanwhile), or after
  // kPageScriptWaitMs; WaitForPageScripts waits so with the events
  // flowing, for a caller the page waits on. The window may close and the
  // view go meanwhile, or another document come: the wait then ends at
  // once, and false says that the caller's view or document is gone (the
  // caller must not touch the view then).
  void AfterPageScripts(std::function<void()> done);
  void PollPageScripts(uint64_t document, int64_t since, std::function<void()> done);
  [[nodiscard]] bool WaitForPageScripts();
  static constexpr int64_t kPageScriptWaitMs = 30000;
  // The engine closes its load when an aborted navigation ends just after
  // the next one started, and then reports no end of that next one. The
  // view then asks the page until its document at `url` is complete and
  // reports that end itself; the engine's next report ends the watch, and
  // so does a bound.
  void WatchUnreportedLoad(const QUrl& url);
  void AskUnreportedLoad(uint64_t watch);
  // A `vorelta://` command of a trusted frame; true when handled.
  bool UrlCommand(const std::string& address);
  // Where `vorelta://SetParams` writes: AppComs/Main/UserConfig.ini in the
  // parent of the framework folder.
  static std::filesystem::path UserConfigFile();
  // The developer window is allowed: `config.ini` in the framework library's
  // folder has Debug=1 in section `system` (read at every call).
  static bool isDebugEnable();

  // Chat links (addresses holding "tencent://" or the configured chat web
  // host, without case) open in the external browser program (default
  // xdg-open), with the address as its only argument.
  static void SetChatWebHost(const std::string& host);
  static void SetExternalBrowser(const std::filesystem::path& program);
  static bool IsChatLink(const std::string& address);
  // The request of a pop-up opened with a chat link or a command, as the
  // profile's interceptor sees it: the link opens or the command runs when
  // the frame that opened the pop-up is trusted; the request is blocked.
  // False for other requests.
  static bool PopupLinkRequest(QWebEngineUrlRequestInfo& info);
  static bool OpenChatLink(const std::string& address);
  // `vorelta://DLL/<library>/<function>/<item>/...`: the library (a plain
  // name, looked up as the platform's module name in the host program's
  // folder, then its parent; loaded once and kept) and its function
  //   bool F(const intf::WebStr* items, int32_t highIndex, intf::WebStr& result)
  // whose non-empty result runs as script in the page when it answers true.
  void DllCommand(const std::string& rest);

  // The page-source check of ShowOfflinePage(4) on the lower-case source:
  // 3 (retry) for a cloud-storage page (SetCloudStorageAddress) that says
  // "not found", 2 (failed) for an empty page of at most 50 characters, 0
  // otherwise.
  static void SetCloudStorageAddress(const std::string& address);
  static int32_t SourceCheck(const std::string& lowerSource);

  // Pop-ups to download addresses (.png .jpg .jpeg .bmp .doc .docx .xls
  // .xlsx .txt .zip .rar .ini) open no window: text files are offered for
  // saving, the others download.
  static bool IsDownloadAddress(const std::string& address);
  static bool IsTextFileAddress(const std::string& address);
  // The save dialog (proposed name -> chosen file, nothing when cancelled)
  // and the question before replacing a file; by default Qt's dialogs.
  using TSaveDialog = std::function<std::optional<std::filesystem::path>(const std::string& proposedName)>;
  using TOverwriteQuestion = std::function<bool(const std::string& text, const std::string& caption)>;
  static void SetSaveDialog(TSaveDialog dialog);
  static void SetOverwriteQuestion(TOverwriteQuestion question);
  // Fetches the offered text file and saves its lines where the user
  // chooses; true when saved.
  bool SaveTextFile();
  const std::string& CurrentTextUrl() const { return FcurTxtUrl; }
  // Opens `dialog`, a heap dialog of the view's window (the plug-in's file
  // dialog, the print dialog), without a loop of its own. The window owns
  // it; should the view go while it shows, the view cancels it first, with
  // any question Qt asks inside it (CancelShownDialogs).
  void OpenWindowDialog(QDialog* dialog);

  // Pre-buffered loads (set by the framework window before a load): at the
  // load end the view waits until resources have been quiet for the idle
  // threshold (NoteResourceActivity restarts the wait), then runs the page's
  // OnLoadEnd() when the engine's requests were counted, else fails the page
  // (off-line page).
  void SetCanPreLoad(bool value) { FbCanPreLoad = value; }
  bool CanPreLoad() const { return FbCanPreLoad; }
  // The pre-load flag of a request to the off-line cache: the view's flag,
  // or, while resources of the view were active in the last 2500 ms, true
  // (and the activity time becomes now).
  bool TakePreLoad();
  static constexpr int64_t kPreLoadActivityMs = 2500;
  // Resource activity of the view's downloads (message 2224).
  void NoteResourceActivity();
  int64_t LastResourceActivity() const { return FiCanPreLoadSetTime; }
  // The view with web id `webId`; null when there is none.
  static QPointer<TMyBrowser> FindByWebID(int32_t webId);
  static void SetPreBufferIdleThreshold(int64_t ms);
  void NotifyLoadEnd();

  // Downloads go to this folder (default: the user's download folder)
  // under the base name the engine suggests, or, when a file has that name,
  // the first free of "name (1).ext", "name (2).ext", ...
  static void SetDownloadFolder(const std::filesystem::path& folder);
  static std::filesystem::path DownloadFolder();
  // Takes the first free of those names in `folder` by making it, empty,
  // so that no other download, also of another process, takes it too; its
  // path, or an empty path with `error` set.
  static std::filesystem::path TakeDownloadName(const std::filesystem::path& folder, const std::string& name,
                                                std::string& error);
  bool DownloadProgressVisible() const;
  int DownloadProgress() const;

  // The context menu of the manifest's `popupmenus` ("name=id", "分隔线" a
  // separator); nullptr without entries. Owned by the caller.
  class QMenu* BuildContextMenu();
  // A chosen item: 1001 reloads, 1002 prints, others raise event 12.
  void ContextMenuCommand(int32_t id);

  // The view as the `native` scheme's plug-ins see it.
  const native::ViewPtr& NativeView() const { return FNativeView; }
  // Frames that joined and have not left yet (newest last).
  static std::vector<TMyBrowser*> Browsers();
  // The public data that `Get` and `Set` share between views.
  static void ClearPublicData();

 signals:
  void loadEnded(bool ok, int httpStatus);
  void downloadEnded(const QString& path, bool ok);

 private:
  void createCefBrowser();
  void InstallPageObjects();
  void HostCall(const std::string& name, const nlohmann::json& args, bool sync, int32_t callerNo,
                std::optional<std::string>& answer);
  std::string CallText(const std::string& funName, const nlohmann::json& args, size_t from, int32_t callerNo,
                       IJsCallerInf* caller);
  bool CallJsFunObj(int32_t callerNo, const nlohmann::json& values);
  // An answer text to the current document's callback `callerNo` (the
  // page's own number).
  bool CallJsParamFun(int32_t callerNo, const std::string& sParams);
  // The number the host is given for the page's callback `callerNo` of the
  // current document (0 for none).
  int32_t HostCallNo(int32_t callerNo);
  std::string ScreenSnapshot(const nlohmann::json& args);
  // The page's Form.ModalResult: its values to the modal context's script
  // caller, the first one as the window's modal result.
  void ModalResult(const nlohmann::json& args, int32_t callerNo);
  // The page's Show and PopBubble: a window of the framework's.
  void ShowForm(bool bubble, const nlohmann::json& args, int32_t callerNo);
  bool OpenApp(const nlohmann::json& args);
  std::optional<std::string> ScriptCall(const std::string& n, const nlohmann::json& args, int32_t callerNo);
  void OnLoadFinished(bool ok, int status);
  void Timer3Timer();
  void OnDownload(QWebEngineDownloadRequest* download);
  // Tells the user over the view that `file` was not downloaded, and why.
  void ShowDownloadError(const std::filesystem::path& file, const std::string& reason);
  // The print dialog over the window; the page prints as the user chose.
  void PrintPage();
  // A pop-up's address is known at its first navigation.
  bool OnPopup(const std::string& target);
  // The callback of a window opened for a pop-up of this view (`data` is
  // the view): its events reach this view's callback with `isSubWindow`
  // = "1" in their parameters; nothing once the view is gone.
  static void OnSubWindowEvent(void* data, void* sender, void* userContext, int32_t iEventType,
                               const char* sEventName, IAppContext* aAppContext);

  friend class TBrowserPage;
  friend class TPopupPage;
  friend class TPageInterceptor;

  int32_t FWebID = 0;
  std::string Furl;
  std::string FCurBrowserUrl;
  std::string FTitle;
  bool FUseIE = false;
  bool FPageObjects = false;
  IRootWindow* FRoot = nullptr;
  TProcWebBrowserEventEx FOnWebEventEx;
  QWebEngineView* FView = nullptr;
  TBrowserPage* FPage = nullptr;
  bool FRenderProcessEnded = false;
  int FRenderEndsSinceLoad = 0;
  QWebChannel* FChannel = nullptr;
  TPageBridge* FBridge = nullptr;
  std::string FToken;
  // The name under which a trusted page keeps its frames (frame ids of
  // plug-in calls), known to the page objects and the view only.
  std::string FFrameKey;
  QUrl FHostLoad;  // the address of the last OpenUrl
  native::ViewPtr FNativeView;
  // Functions the page registered (RegisterFun): the callback's number
  // and the document that registered it (numbers start again in every
  // document, so another document's entry names nothing).
  struct TRegisteredFun {
    int32_t callerNo = 0;
    uint64_t document = 0;
  };
  std::map<std::string, TRegisteredFun> FlstRegFuns;
  // The function registered as `name` by the current document, or null.
  const TRegisteredFun* RegisteredFun(const std::string& name) const;
  // Page callbacks the host was asked to answer (event 9), by the number
  // it was given: the page's own number and the document that holds it.
  // An entry goes with its answer or with its document.
  struct THostCall {
    int32_t callerNo = 0;
    uint64_t document = 0;
  };
  std::map<int32_t, THostCall> FHostCalls;
  int32_t FLastHostCallNo = 0;
  std::shared_ptr<TPageScriptList> FlstResDatas;
  bool FNewDocumentAhead = false;  // a main-frame navigation was accepted, its document not yet come
  QUrl FAheadUrl;  // the address of that navigation (after the server's redirects so far)
  QUrl FAheadFirstUrl;  // the address it was accepted with first
  bool FLoadBroughtDocument = false;  // a new document came since the engine's current load started
  bool FLoadTold = false;  // a document's page objects said their word since then
  // The view loaded again for a document without page objects, and no
  // document said their word itself since.
  bool FReloadedForPageObjects = false;
  // The view's last main-frame requests (newest last): a download, an
  // answer without a document or a navigation the next one replaced may
  // come between a document's request and its load's end.
  struct TDocumentRequest {
    QUrl url;  // without its fragment
    bool post = false;
  };
  std::vector<TDocumentRequest> FDocumentRequests;
  uint64_t FDocument = 0;  // the current document, counted from the view's start
  // The list's document at each entry of the engine's history, as far as
  // the view has seen it at a load end (0: not known): the texts of the
  // other entries' documents are the ones it keeps.
  std::vector<uint64_t> FHistoryDocuments;
  bool FEngineLoading = false;  // the engine reported a load start and no end since
  QUrl FLoadStartUrl;  // the address of the engine's last load start
  int FAcceptsSinceLoadStart = 0;  // main-frame navigations accepted since then (not counting redirects)
  // The current watch of an unreported load, and of the view's runs that
  // end a load (the page objects put in, a reload for them); each engine
  // report starts anew, as does the view's end.
  uint64_t FLoadWatch = 0;
  uint64_t FWatchedLoad = 0;  // the watch that runs (WatchesUnreportedLoad), 0 for none
  int64_t FLoadWatchSince = 0;  // steady-clock milliseconds: when it began
  QUrl FLoadWatchUrl;  // the address whose document that watch waits for
  // The watch began while the document was still ahead: a document that
  // tells the view as it comes must have come (FDocument past
  // FLoadWatchDocument), the one there at that address is the last one.
  bool FLoadWatchAhead = false;
  uint64_t FLoadWatchDocument = 0;
  // Commands, chat links and `native` addresses the view was told are
  // redirect targets, until
  // their request is seen.
  std::vector<QUrl> FRedirectedLinks;
  struct TRedirectHop {
    bool mainFrame;
    QUrl initiator;
  };
  std::vector<TRedirectHop> FRedirectHops;  // client redirects to untrusted addresses in this load
  std::shared_ptr<pascalscript::TPSScriptMgnt> FPSScript;
  int32_t FModalFormCallNo = 0;
  uint64_t FModalFormDocument = 0;  // the document whose callback that is
  int FLastHttpStatus = 0;
  QProgressBar* FProgress = nullptr;
  std::string FOfflineURl;
  std::string FcurTxtUrl;
  bool FOfflined = false;
  uint32_t FTagHis = 0;
  int64_t FpreLoadTime = 0;  // steady-clock milliseconds
  bool FbCanPreLoad = false;
  bool FbNeedNotifyLoadEnd = false;
  int64_t FiCanPreLoadSetTime = 0;  // steady-clock milliseconds
  class QTimer* FTimer3 = nullptr;
  std::shared_ptr<QPrinter> FPrinter;  // while the engine prints
  std::vector<QPointer<QDialog>> FWindowDialogs;  // OpenWindowDialog's
};

}  // namespace hostara
