#include "Hostara/browser/f_cefBrowser.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QUuid>
#include <QVBoxLayout>
#include <QFileDialog>
#include <QMenu>
#include <QMimeDatabase>
#include <QMessageBox>
#include <QDir>
#include <QEventLoop>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressBar>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QStandardPaths>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHistory>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <QWindow>
#include <sstream>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <atomic>
#include <future>
#include <limits>
#include <mutex>

#include "base/numtext/NumberText.h"
#include "Hostara/browser/NativeSchemeHandler.h"
#include "Hostara/browser/PageScriptCapture.h"
#include "Hostara/browser/ResCacheQt.h"
#include "Hostara/browser/ShownDialogs.h"
#include "Hostara/browser/SnapshotScreen.h"
#include "Hostara/browser/TrustedOrigins.h"
#include "Hostara/browser/uCefCore.h"
#include "Hostara/browser/u_ExternalInf.h"
#include "Hostara/cache/u_ResManage.h"
#include "Hostara/core/FrameLog.h"
#include "Hostara/core/f_orlath.h"
#include "Hostara/core/uConfigsManage.h"
#include "Hostara/core/uHostaraContext.h"
#include "Hostara/native/WebNativeScheme.h"
#include "Hostara/native/u_cefResHandle.h"
#include "Hostara/core/ParamList.h"
#include "Hostara/script/uPSScriptMain.h"
#include "platform/AtomicFile.h"
#include "platform/FileOps.h"
#include "platform/IniFile.h"
#include "platform/Module.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"
#include "platform/WinError.h"

namespace fs = std::filesystem;

namespace hostara {

// ---- the engine page ------------------------------------------------------------

namespace {
// Neither minimised, maximised nor full screen (the focus flag aside).
bool IsNormalState(const QWidget& window) {
  return (window.windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) == 0;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsCommandAddress(const std::string& address) {
  return address.size() >= 10 && platform::LowerCase(address.substr(0, 10)) == "vorelta://";
}

// Where a handled chat-host navigation goes to end aborted: the command
// scheme, under no command's address.
constexpr const char* kHandledNavigation = "vorelta:handled";

bool IsNavigation(const QWebEngineUrlRequestInfo& info) {
  return info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame ||
         info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeSubFrame;
}

// Accept types of a page or a plug-in (".txt", "image/png", "text/*") as
// one name filter, then all files.
QStringList NameFilters(const QStringList& acceptTypes) {
  QStringList patterns;
  QMimeDatabase mimes;
  for (const QString& type : acceptTypes) {
    const QString t = type.trimmed();
    if (t.startsWith('.')) {
      patterns << "*" + t;
    } else if (t.endsWith("/*")) {
      const QString group = t.left(t.size() - 1);
      for (const QMimeType& m : mimes.allMimeTypes()) {
        if (m.name().startsWith(group)) patterns << m.globPatterns();
      }
    } else if (const QMimeType m = mimes.mimeTypeForName(t); m.isValid()) {
      patterns << m.globPatterns();
    }
  }
  patterns.removeDuplicates();
  QStringList filters;
  if (!patterns.isEmpty()) filters << "(" + patterns.join(' ') + ")";
  filters << "(*)";
  return filters;
}

// Runs a dialog that a view shows while something waits for its answer
// (the page, a save): modal, in a loop of its own that runs events, in
// which the window may close and the view go. The dialog lives on the heap
// as a child of the view (or of the engine view in it), never on the stack:
// a view that goes cancels it and leaves it to whoever runs it
// (CancelShownDialogs); should its parent be freed all the same, the dialog
// goes along and its loop ends as if it was cancelled. `read` takes what
// the caller needs of a dialog still there once its loop has ended; the
// dialog is freed then. The dialog's result, Rejected for one that went.
template <class Dialog>
int ExecViewDialog(Dialog* made, const std::function<void(Dialog&)>& read = {}) {
  const QPointer<Dialog> dialog(made);
  const int result = dialog->exec();
  if (!dialog) return QDialog::Rejected;
  if (read) read(*dialog);
  delete dialog.data();
  return result;
}

// A file dialog of a view: Qt's own (a native one runs a loop of the
// platform's, which a dialog that goes with its view would leave
// behind).
QFileDialog* NewViewFileDialog(QWidget* parent, const char* name, const QString& caption) {
  auto* dialog = new QFileDialog(parent, caption);
  dialog->setObjectName(QString::fromLatin1(name));
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  return dialog;
}
}  // namespace

// Every request of the view's page passes here, with the origin of the
// frame that made it (its initiator): commands and chat links of trusted
// frames act, `native` requests are stamped with the view's token, ".pas"
// scripts of trusted frames become the view's page scripts.
class TPageInterceptor : public QWebEngineUrlRequestInterceptor {
 public:
  explicit TPageInterceptor(TMyBrowser* owner) : QWebEngineUrlRequestInterceptor(owner), owner_(owner) {}
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    TMyBrowser* b = owner_.data();
    if (b == nullptr) return;
    if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame) {
      b->NoteDocumentRequest(info.requestUrl(), info.requestMethod());
    }
    if (info.requestUrl().scheme().toLower() == "native") {
      // A server's redirect names no page or plug-in of the framework for a
      // trusted frame: the request carries that frame's origin, not the
      // server's.
      if (IsNavigation(info) && b->ReachedByRedirect(info)) {
        WriteLogText("native 请求被拒绝（服务器重定向）：" + info.initiator().toString().toStdString() + " -> " +
                     info.requestUrl().toString().toStdString());
        info.block(true);
        return;
      }
      info.setHttpHeader(kViewHeader, QByteArray::fromStdString(b->FToken));
    } else if (Command(info, b) || PageScript(info, b)) {
      return;
    }
    b->NoteNavigationHop(info);
    // Requests of buffer hosts go to the off-line cache with this view's
    // pre-load flag and id.
    if (auto cached = ViewCacheRedirect(info, [b] { return b->TakePreLoad(); }, b->WebID())) {
      info.redirect(*cached);
    }
  }

 private:
  // A navigation of any frame to a command or a chat link: it acts when the
  // frame that asked is trusted. Command and "tencent:" addresses then end
  // at their scheme, which aborts them (the frame keeps its page); a chat
  // link of the chat web host is sent there too (a blocked navigation would
  // leave the engine's error page in the frame).
  static bool Command(QWebEngineUrlRequestInfo& info, TMyBrowser* b) {
    if (!IsNavigation(info)) return false;
    const std::string target = info.requestUrl().toString().toStdString();
    const bool chat = TMyBrowser::IsChatLink(target);
    if (!chat && !IsCommandAddress(target)) return false;
    const bool custom = info.requestUrl().scheme().toLower() == "vorelta" || info.requestUrl().scheme().toLower() == "tencent";
    // A server's redirect reached it: the request carries the first hop's
    // initiator and kind, which say nothing of the server that answered.
    if (b->ReachedByRedirect(info)) {
      WriteLogText("命令被拒绝（服务器重定向）：" + info.initiator().toString().toStdString() + " -> " + target);
      return custom;
    }
    if (!b->IsTrustedRequester(info.initiator(), b->IsHostStarted(info))) {
      WriteLogText("命令被拒绝（框架不受信任）：" + info.initiator().toString().toStdString() + " -> " + target);
      return custom;
    }
    QPointer<TMyBrowser> self(b);
    QMetaObject::invokeMethod(
        b,
        [self, target, chat] {
          if (!self) return;
          if (chat) {
            TMyBrowser::OpenChatLink(target);
          } else {
            self->UrlCommand(target);
          }
        },
        Qt::QueuedConnection);
    if (!custom) info.redirect(QUrl(QString::fromLatin1(kHandledNavigation)));
    return true;
  }

  // True when the request was a page script of the view (redirected or
  // blocked).
  static bool PageScript(QWebEngineUrlRequestInfo& info, TMyBrowser* b) {
    if (info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeScript) return false;
    const QUrl url = info.requestUrl();
    const QString scheme = url.scheme().toLower();
    if (scheme != "http" && scheme != "https") return false;
    // The address as the engine sends it: an escaped blank stays escaped.
    const std::string address = url.toString(QUrl::FullyEncoded).toStdString();
    if (!IsPageScriptAddress(address)) return false;
    if (b->Page() == nullptr || b->FToken.empty() || !b->FlstResDatas) return false;
    if (!b->IsTrustedRequester(info.initiator(), false)) {
      WriteLogText("页面脚本被拒绝（框架不受信任）：" + address);
      info.block(true);
      return true;
    }
    const int32_t id = b->FlstResDatas->Add(address);
    info.redirect(QUrl(QString::fromStdString(std::string(kPageScriptPrefix) + b->FToken + "/" + std::to_string(id))));
    return true;
  }

  QPointer<TMyBrowser> owner_;
};

class TBrowserPage : public QWebEnginePage {
 public:
  TBrowserPage(QWebEngineProfile* profile, TMyBrowser* owner) : QWebEnginePage(profile, owner), owner_(owner) {
    setUrlRequestInterceptor(new TPageInterceptor(owner));
  }

  // Whether the engine waits in one of the page's dialogs (a synchronous
  // page call among them): the page is on the stack then.
  bool InDialog() const { return dialogs_ > 0; }
  // The view goes while the page is on the stack: the page forgets it, is
  // nobody's child, and frees itself once its dialogs have returned.
  void Orphan() {
    owner_ = nullptr;
    orphaned_ = true;
    setUrlRequestInterceptor(nullptr);
    setWebChannel(nullptr);
    setParent(nullptr);
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    if (owner_ == nullptr) return true;
    // Commands and chat links go on to the view's request interceptor,
    // which knows the frame that asked and decides there.
    const std::string target = url.toString().toStdString();
    if (TMyBrowser::IsChatLink(target) || IsCommandAddress(target)) {
      if (type == NavigationTypeRedirect) owner_->FRedirectedLinks.push_back(url);
      return true;
    }
    // So are `native` pages and plug-ins that a redirect names.
    if (url.scheme().toLower() == "native" && type == NavigationTypeRedirect) owner_->FRedirectedLinks.push_back(url);
    // The command scheme's own addresses (a handled chat-host link ends
    // there) are no navigation the host hears of.
    if (url.scheme().toLower() == "vorelta") return true;
    if (!isMainFrame) return true;
    // A new document may come, also at this address: the page's scripts
    // go when it does.
    owner_->NoteNewDocumentAhead(url, type == NavigationTypeRedirect);
    // Navigations the host starts itself are not asked about.
    if (type == NavigationTypeTyped || type == NavigationTypeReload || type == NavigationTypeBackForward) {
      return true;
    }
    if (!owner_->CanRaiseEvents()) return true;
    const std::string address = url.toString().toStdString();
    auto context = owner_->NewAppContext({"URL", "Cancel"}, {address, "0"});
    std::string data;
    QPointer<TMyBrowser> owner(owner_);
    if (owner_->SendEvent(weBeforeNavigate2, "OnBeforeNavigate2", data, context.get(), 0)) {
      // The host may have closed the window in its callback.
      if (!owner) return false;
      auto& params = static_cast<TAppcontext*>(context->Instance())->Params();
      if (params.GetParamAsBoolean("Cancel", false)) {
        owner_->FNewDocumentAhead = false;
        return false;
      }
    }
    return owner != nullptr;
  }

  QWebEnginePage* createWindow(WebWindowType type) override;

  // Synchronous page calls arrive as marked prompts of the view's own page,
  // with the origin of the frame that asks; other prompts show as ever.
  // A page's own dialogs and its synchronous calls run events while the
  // engine waits in them: the view (and with it this page's owner) may go
  // meanwhile. A page without its view answers nothing and shows nothing.
  bool javaScriptPrompt(const QUrl& securityOrigin, const QString& msg, const QString& defaultValue,
                        QString* result) override {
    TDialogScope scope(*this);
    if (owner_ == nullptr) return false;
    if (!IsSyncPrompt(msg)) return QWebEnginePage::javaScriptPrompt(securityOrigin, msg, defaultValue, result);
    std::optional<QString> answer = owner_->SyncPromptCall(securityOrigin, msg, defaultValue);
    if (!answer) return false;
    *result = *answer;
    return true;
  }
  // The page's alert and confirm (and the question before it is left,
  // which the engine asks as a confirm) and its file chooser are the
  // view's heap dialogs (ExecViewDialog), not the engine's, which it builds
  // on the stack as children of the view: a window that closes while one
  // is open takes it along, and the page gets "cancelled" (confirm false,
  // no file). Prompts the engine shows on the heap already.
  void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override {
    TDialogScope scope(*this);
    if (owner_ == nullptr) return;
    ExecViewDialog(PageMessageBox(QStringLiteral("Javascript Alert - %1"), securityOrigin, msg, QMessageBox::Ok));
  }
  bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override {
    TDialogScope scope(*this);
    if (owner_ == nullptr) return false;
    return ExecViewDialog(PageMessageBox(QStringLiteral("Javascript Confirm - %1"), securityOrigin, msg,
                                         QMessageBox::Ok | QMessageBox::Cancel)) == QMessageBox::Ok;
  }
  QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles,
                          const QStringList& acceptedMimeTypes) override {
    TDialogScope scope(*this);
    if (owner_ == nullptr) return {};
    const QString old = oldFiles.isEmpty() ? QString() : oldFiles.first();
    QFileDialog* dialog = NewViewFileDialog(DialogParent(), "PageFileDialog",
                                            mode == FileSelectUploadFolder ? QStringLiteral("Select folder to upload")
                                                                           : QString());
    switch (mode) {
      case FileSelectOpenMultiple:
        dialog->setFileMode(QFileDialog::ExistingFiles);
        break;
      case FileSelectUploadFolder:
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        break;
      case FileSelectSave:
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->selectFile(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + "/" + old);
        break;
      default:
        dialog->setFileMode(QFileDialog::ExistingFile);
        if (!old.isEmpty()) dialog->selectFile(old);
        break;
    }
    if (mode != FileSelectUploadFolder && mode != FileSelectSave) {
      dialog->setOption(QFileDialog::HideNameFilterDetails);
      dialog->setNameFilters(NameFilters(acceptedMimeTypes));
    }
    QStringList chosen;
    ExecViewDialog<QFileDialog>(dialog, [&chosen](QFileDialog& d) {
      if (d.result() == QDialog::Accepted) chosen = d.selectedFiles();
    });
    return chosen;
  }

  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                const QString& source) override {
    WriteLogText("console: " + message.toStdString() + " (" + source.toStdString() + ":" + std::to_string(line) +
                 ")");
  }

 private:
  // Counts the page's dialogs; the last one to return frees an orphaned
  // page, later, from the event loop the engine called it from.
  struct TDialogScope {
    explicit TDialogScope(TBrowserPage& page) : page(page) { ++page.dialogs_; }
    ~TDialogScope() {
      if (--page.dialogs_ == 0 && page.orphaned_) page.deleteLater();
    }
    TBrowserPage& page;
  };

  // The engine view the page shows in, as the engine's own dialogs have it.
  QWidget* DialogParent() const {
    return owner_->View() != nullptr ? static_cast<QWidget*>(owner_->View()) : owner_;
  }
  QMessageBox* PageMessageBox(const QString& title, const QUrl& origin, const QString& msg,
                              QMessageBox::StandardButtons buttons) const {
    auto* box = new QMessageBox(QMessageBox::Information, title.arg(origin.toString()), msg, buttons, DialogParent());
    box->setObjectName(QStringLiteral("PageMessageBox"));
    box->setTextFormat(Qt::PlainText);
    return box;
  }

  TMyBrowser* owner_;
  int dialogs_ = 0;
  bool orphaned_ = false;
};

namespace {
// Chat links and commands that pop-up pages were opened with, until the
// profile's interceptor sees their request and the frame that opened them.
struct TPendingPopupLink {
  std::string url;
  QPointer<TMyBrowser> owner;
  QPointer<QWebEnginePage> page;
};
std::mutex gPopupLinkLock;
std::vector<TPendingPopupLink> gPopupLinks;
}  // namespace

// A page the engine opens for a pop-up: its first navigation names the
// address, which the view then places by its rules; the page goes. A chat
// link or a command goes on to the profile's interceptor, which knows the
// frame that opened it (TMyBrowser::PopupLinkRequest), whatever the open
// mode: the view never loads it itself.
class TPopupPage : public QWebEnginePage {
 public:
  TPopupPage(QWebEngineProfile* profile, TMyBrowser* owner) : QWebEnginePage(profile, owner), owner_(owner) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    if (!isMainFrame || done_) return false;
    done_ = true;
    const std::string target = url.toString().toStdString();
    if (TMyBrowser::IsChatLink(target) || IsCommandAddress(target)) {
      std::lock_guard guard(gPopupLinkLock);
      gPopupLinks.push_back({target, owner_, this});
      return true;
    }
    QPointer<TMyBrowser> owner(owner_);
    QMetaObject::invokeMethod(owner_, [owner, target] { if (owner) owner->OnPopup(target); }, Qt::QueuedConnection);
    deleteLater();
    return false;
  }

 private:
  TMyBrowser* owner_;
  bool done_ = false;
};

QWebEnginePage* TBrowserPage::createWindow(WebWindowType) {
  return owner_ ? new TPopupPage(profile(), owner_) : nullptr;
}

// ---- what plug-ins see of a view ---------------------------------------------------

namespace {

class TBrowserNativeView final : public native::INativeView {
 public:
  explicit TBrowserNativeView(TMyBrowser* browser) : browser_(browser) {}
  uint32_t WindowHandle() override {
    TMyBrowser* b = browser_.data();
    return b != nullptr ? static_cast<uint32_t>(b->WebID()) : 0;
  }
  bool RunScript(int64_t frameId, const native::WebStr& code) override {
    // A frame without an id (another origin's) gets nothing run.
    if (frameId < 0) return false;
    const std::string text = platform::Utf16ToUtf8(code);
    QPointer<TMyBrowser> b = browser_;
    if (!b) return false;
    QMetaObject::invokeMethod(
        b.data(), [b, frameId, text] { if (b) b->RunInFrame(frameId, text); }, Qt::QueuedConnection);
    return true;
  }
  void RunFileDialog(int32_t mode, const native::WebStr& title, const native::WebStr& defaultFileName,
                     const std::vector<native::WebStr>& acceptTypes,
                     std::function<void(const std::vector<native::WebStr>&)> done) override {
    if (!done) return;
    QPointer<TMyBrowser> b = browser_;
    auto ask = [b, mode, title, defaultFileName, acceptTypes, done] {
      // No dialog without a window system to show it on: the plug-in
      // learns that it was cancelled.
      if (!b || !HasDisplay() || mode < 0 || mode > 2) {
        done({});
        return;
      }
      b->OpenWindowDialog(NewFileDialog(b->window(), mode, title, defaultFileName, acceptTypes, done));
    };
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
      done({});
    } else if (QThread::currentThread() == app->thread()) {
      ask();
    } else {
      QMetaObject::invokeMethod(app, ask, Qt::QueuedConnection);
    }
  }

 private:
  static bool HasDisplay() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return false;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
  }

  // A dialog modal to the calling window; `done` is called once, with the
  // chosen paths, or with none when it was cancelled or went with its
  // window.
  static QDialog* NewFileDialog(QWidget* window, int32_t mode, const native::WebStr& title,
                             const native::WebStr& defaultFileName, const std::vector<native::WebStr>& acceptTypes,
                             std::function<void(const std::vector<native::WebStr>&)> done) {
    auto* dialog = new QFileDialog(window, QString::fromStdU16String(title));
    dialog->setObjectName(QStringLiteral("PluginFileDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(mode == 2 ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog->setFileMode(mode == 1 ? QFileDialog::ExistingFiles
                        : mode == 0 ? QFileDialog::ExistingFile
                                    : QFileDialog::AnyFile);
    QStringList types;
    for (const auto& type : acceptTypes) types << QString::fromStdU16String(type);
    dialog->setNameFilters(NameFilters(types));
    if (!defaultFileName.empty()) dialog->selectFile(QString::fromStdU16String(defaultFileName));
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done, answered](int result) {
      if (*answered) return;
      *answered = true;
      std::vector<native::WebStr> paths;
      if (result == QDialog::Accepted) {
        for (const QString& file : dialog->selectedFiles()) paths.push_back(file.toStdU16String());
      }
      done(paths);
    });
    QObject::connect(dialog, &QObject::destroyed, [done, answered] {
      if (*answered) return;
      *answered = true;
      done({});
    });
    dialog->setWindowModality(window != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    return dialog;
  }

  QPointer<TMyBrowser> browser_;
};

std::mutex gBrowsersLock;
std::vector<TMyBrowser*> gBrowsers;
std::atomic<int32_t> gNextWebId{0x10000};
std::mutex gPublicLock;
std::map<std::string, std::string> gPublicData;

// Page argument i as text ("" when unset).
std::string ArgText(const nlohmann::json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || !args[i].is_array() || args[i].size() != 2) return {};
  const auto& v = args[i][1];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number()) return nlohmann::json(v.get<double>()).dump();
  return {};
}
size_t ArgCount(const nlohmann::json& args) { return args.is_array() ? args.size() : 0; }

// The typed values of an answer text, as they go to a page callback.
nlohmann::json AnswerValues(const std::string& text) {
  nlohmann::json values = nlohmann::json::array();
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_object() && parsed.contains("paramTypes") && parsed.contains("paramValues")) {
    const auto& types = parsed["paramTypes"];
    const auto& vals = parsed["paramValues"];
    if (!types.is_array() || !vals.is_array() || types.size() != vals.size()) return values;
    for (size_t i = 0; i < types.size(); ++i) {
      const int type = types[i].is_number_integer() ? types[i].get<int>() : -1;
      const auto& v = vals[i];
      try {
        switch (type) {
          case 0: values.push_back(v.is_number() ? v.get<int32_t>() : std::atoi(v.is_string() ? v.get<std::string>().c_str() : "0")); break;
          case 1: values.push_back(v.is_boolean() ? v.get<bool>() : (v.is_number() && v.get<double>() != 0)); break;
          case 3: values.push_back(v.is_number() ? v.get<double>() : numtext::ParseFloat(v.is_string() ? v.get<std::string>() : "0").value_or(0.0)); break;
          case 4: values.push_back(v.is_string() ? v.get<std::string>() : v.dump()); break;
          default: values.push_back(""); break;
        }
      } catch (const std::exception&) {
        values.push_back("");
      }
    }
    return values;
  }
  values.push_back(text);
  return values;
}

}  // namespace

// ---- the view ------------------------------------------------------------------

TMyBrowser::TMyBrowser(QWidget* parent, bool useIE) : QWidget(parent), FUseIE(useIE) {
  FWebID = gNextWebId.fetch_add(1);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  FNativeView = std::make_shared<TBrowserNativeView>(this);
  FlstResDatas = std::make_shared<TPageScriptList>();
  {
    std::lock_guard guard(gBrowsersLock);
    gBrowsers.push_back(this);
  }
  createCefBrowser();
}

TMyBrowser::~TMyBrowser() {
  WriteLogText("释放TMyBrowser：[" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "]" + Furl);
  {
    std::lock_guard guard(gBrowsersLock);
    gBrowsers.erase(std::remove(gBrowsers.begin(), gBrowsers.end(), this), gBrowsers.end());
  }
  if (auto* handler = NativeSchemeHandler(); handler && !FToken.empty()) handler->UnregisterView(FToken);
  // A script of the view's host that runs now keeps the host until it
  // returns (BeginInitPsScript and the script calls hold it too).
  FPSScript.reset();
  // Its own dialogs and those it opened on its window.
  std::vector<QWidget*> dialogs{this};
  for (const auto& dialog : FWindowDialogs) {
    if (dialog) dialogs.push_back(dialog.data());
  }
  CancelShownDialogs(dialogs);
  // The engine answers the page's runs that are still going as the page
  // goes, inside this end: no watch of a load and no load end of them
  // acts on the view then.
  ++FLoadWatch;
  if (FView) {
    FView->disconnect(this);
    FPage->disconnect(this);
    FView->setPage(nullptr);
    if (FPage->InDialog()) {
      // The engine waits in a dialog or a synchronous call of the page,
      // which runs events: the page is freed once that returns.
      FPage->Orphan();
    } else {
      delete FPage;
    }
    FPage = nullptr;
    delete FView;
    FView = nullptr;
  }
  WriteLogText("释放TMyBrowser：[" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "] END");
}

std::vector<TMyBrowser*> TMyBrowser::Browsers() {
  std::lock_guard guard(gBrowsersLock);
  return gBrowsers;
}

void TMyBrowser::ClearPublicData() {
  std::lock_guard guard(gPublicLock);
  gPublicData.clear();
}

QWebEnginePage* TMyBrowser::Page() const { return FPage; }

void TMyBrowser::createCefBrowser() {
  if (FView) return;
  WriteLogText(std::string("createCefBrowser UseIE=") + (FUseIE ? "-1" : "0"));
  QWebEngineProfile* profile = EngineProfile() ? EngineProfile() : QWebEngineProfile::defaultProfile();
  FView = new QWebEngineView(this);
  FPage = new TBrowserPage(profile, this);
  FView->setPage(FPage);
  layout()->addWidget(FView);
  FView->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(FView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // Shown without a loop of its own; it goes when it closes, or with
    // the view.
    QMenu* menu = BuildContextMenu();
    if (menu == nullptr) return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(FView->mapToGlobal(at));
  });
  FTimer3 = new QTimer(this);
  FTimer3->setInterval(100);
  connect(FTimer3, &QTimer::timeout, this, [this] { Timer3Timer(); });
  FProgress = new QProgressBar(this);
  FProgress->setRange(0, 100);
  FProgress->setFixedHeight(17);
  FProgress->setTextVisible(false);
  FProgress->setStyleSheet("QProgressBar{background:rgb(219,233,249);border:0}"
                           "QProgressBar::chunk{background:rgb(120,170,230)}");
  FProgress->hide();
  layout()->addWidget(FProgress);
  connect(profile, &QWebEngineProfile::downloadRequested, this, [this](QWebEngineDownloadRequest* d) {
    if (d->page() != FPage) return;
    FNewDocumentAhead = false;  // a download leaves the page
    OnDownload(d);
  });
  connect(FPage, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    // Client redirects belong to one load.
    FRedirectHops.clear();
    FEngineLoading = info.status() == QWebEngineLoadingInfo::LoadStartedStatus;
    ++FLoadWatch;  // the engine reports again: a watch of a load it left unreported ends
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
      FLoadStartUrl = info.url();
      FLoadBroughtDocument = false;
      FLoadTold = false;
      FAcceptsSinceLoadStart = 0;
      return;
    }
    const bool broughtDocument = FLoadBroughtDocument;
    FLoadBroughtDocument = false;
    // An aborted load that committed no document (a handled command or chat
    // link, a download, a load the next one replaced): the page stays as it
    // was, with its scripts; it is neither a load end nor a failure.
    // Once its document came, an aborted load has ended: the page stopped
    // its own load (then the address is the page's), or a command, chat or
    // download link clicked while it loaded went elsewhere; the engine then
    // reports the end of the page's load, once it has finished loading, in
    // that link's name.
    const bool aborted = info.status() == QWebEngineLoadingInfo::LoadStoppedStatus ||
                         (info.status() == QWebEngineLoadingInfo::LoadFailedStatus &&
                          info.errorDomain() != QWebEngineLoadingInfo::HttpStatusCodeDomain && info.errorCode() == -3);
    // A navigation to the page's own address that brought no document (a
    // 204 answer, a navigation cancelled or stopped before its answer) also
    // ends stopped at that address. Where documents tell the view as they
    // come, no word means that none came: the page stays with its scripts.
    // A document that says nothing (an untrusted page) that stops its own
    // load looks the same: that ends its load.
    const bool noDocumentCame = !broughtDocument && AnnouncesDocuments(info.url());
    const bool pageStopped = info.status() == QWebEngineLoadingInfo::LoadStoppedStatus &&
                             info.url() == FPage->url() && !info.url().isEmpty() && !noDocumentCame;
    if (aborted && !broughtDocument && !pageStopped) {
      WriteLogText("加载中止：" + info.url().toString().toStdString());
      if (FNewDocumentAhead && info.url() == FAheadUrl) {
        // The engine started this load for that navigation (at its first
        // address, when a server redirected it): it has ended without a
        // document, whatever address the redirects reached. A redirected
        // one looks like the race below only when another navigation to
        // that first address was accepted since the load started; where
        // documents tell the view as they come, no word decides then.
        const bool startedForIt =
            FLoadStartUrl == FAheadUrl ||
            (FLoadStartUrl == FAheadFirstUrl && (noDocumentCame || FAcceptsSinceLoadStart <= 1));
        if (startedForIt) {
          FNewDocumentAhead = false;
        } else {
          // The end names the navigation still ahead: the engine closed an
          // earlier load just after that navigation started, and reports
          // no more.
          WatchUnreportedLoad(FAheadUrl);
        }
      }
      return;
    }
    const bool ok = info.status() == QWebEngineLoadingInfo::LoadSucceededStatus || aborted;
    int status = ok ? 200 : 0;
    if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) status = info.errorCode();
    // Network failures fall back to the off-line page.
    const bool failed = info.status() == QWebEngineLoadingInfo::LoadFailedStatus &&
                        info.errorDomain() != QWebEngineLoadingInfo::HttpStatusCodeDomain;
    if (failed) {
      WriteLogText("目标页加载失败： errorCode=" + std::to_string(info.errorCode()) + ";errorText=" +
                   info.errorString().toStdString() + ";failedUrl= " + info.url().toString().toStdString());
      emit loadEnded(false, 0);
      QPointer<TMyBrowser> self(this);
      QMetaObject::invokeMethod(this, [self] { if (self) self->ShowOfflinePage(2); }, Qt::QueuedConnection);
      return;
    }
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus &&
        RecoverPageObjects(info.url(), broughtDocument, ok, status)) {
      return;
    }
    FinishLoad(ok, status);
  });
  connect(FView, &QWebEngineView::printFinished, this, [this](bool ok) {
    WriteLogText(std::string("打印结束：") + (ok ? "成功" : "失败"));
    FPrinter.reset();
  });
  connect(FPage, &QWebEnginePage::pdfPrintingFinished, this, [this](const QString&, bool ok) {
    WriteLogText(std::string("打印结束：") + (ok ? "成功" : "失败"));
    FPrinter.reset();
  });
  connect(FPage, &QWebEnginePage::renderProcessTerminated, this, [this] {
    FRenderProcessEnded = true;
    ++FRenderEndsSinceLoad;
    // The window decides whether the page loads again (later: not inside
    // the engine's report).
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (FRenderProcessEnded && FRoot != nullptr) FRoot->PageProcessEnded(this);
        },
        Qt::QueuedConnection);
  });
  connect(this, &TMyBrowser::loadEnded, this, [this](bool ok, int) {
    if (ok) FRenderEndsSinceLoad = 0;
  });
  connect(FPage, &QWebEnginePage::loadStarted, this, [this] { FRenderProcessEnded = false; });
  connect(FPage, &QWebEnginePage::urlChanged, this, [this](const QUrl& u) {
    FCurBrowserUrl = u.toString().toStdString();
    // A navigation the view accepted brought a new document (one started
    // while the last page loaded is part of that load). The engine shows
    // the address of a load the host starts before its document comes: the
    // document has come once the page's history holds it. A navigation the
    // last one replaced may still commit (the error page of a blocked one)
    // after it: its address is not the one ahead.
    if (FNewDocumentAhead && u == FAheadUrl && FPage->history()->currentItem().url() == u) NewDocumentCame();
  });
  connect(FPage, &QWebEnginePage::titleChanged, this, [this](const QString& t) {
    FTitle = t.toStdString();
    if (FRoot && !t.isEmpty() && FRoot->RootWidget()) FRoot->RootWidget()->setWindowTitle(t);
  });
  if (!FUseIE) {
    FChannel = new QWebChannel(this);
    FBridge = new TPageBridge(
        [this](const QString& name, const QString& argsJson, int callerNo) {
          if (!TrustedOrigins().IsTrustedUrl(FPage->url().toString().toStdString())) return;
          const auto args = nlohmann::json::parse(argsJson.toStdString(), nullptr, false);
          PageCall(name.toStdString(), args.is_array() ? args : nlohmann::json::array(), false, callerNo);
        },
        this);
    FChannel->registerObject(kBridgeObjectName, FBridge);
    FPage->setWebChannel(FChannel, QWebEngineScript::MainWorld);
    FToken = QUuid::createUuid().toString(QUuid::Id128).toStdString();
    FFrameKey = "vlframes_" + QUuid::createUuid().toString(QUuid::Id128).toStdString();
    if (auto* handler = NativeSchemeHandler()) {
      QPointer<TMyBrowser> self(this);
      handler->RegisterView(
          FToken,
          FNativeView, FlstResDatas,
          [self]() -> std::string {
            TMyBrowser* b = self.data();
            return b != nullptr && b->FPage != nullptr ? b->FPage->url().toString().toStdString() : std::string();
          });
    }
  }
}

namespace {
// What the page scripts of the view with `token` are built from, as the
// trusted origins and the framework folder are now.
TPageScriptConfig ViewScriptConfig(const std::string& token) {
  TPageScriptConfig cfg;
  cfg.token = token;
  cfg.trustedOrigins = TrustedOrigins().Origins();
  cfg.trustedFilePrefixes = TrustedOrigins().FileUrlPrefixes();
  const fs::path folder = native::FrameworkFolder();
  std::error_code ec;
  if (fs::exists(folder / "public" / "ajax.js", ec)) {
    cfg.ajaxScriptUrl = "native://public//public/ajax.js";  // the framework folder's public/ajax.js
    if (fs::exists(folder / "libVLNative.so", ec)) cfg.vlnativeUrl = "native://public//VLNative.dll";
    if (fs::exists(folder / "libVLWebLogin.so", ec)) cfg.vlappUrl = "native://public//VLWebLogin.dll";
  }
  return cfg;
}
}  // namespace

void TMyBrowser::InstallPageObjects() {
  if (FUseIE || !FPage) return;
  auto& scripts = FPage->scripts();
  TPageScriptConfig cfg = ViewScriptConfig(FToken);
  // Each script replaces the one of its name, runs as a document is made.
  auto install = [&scripts](const char* name, QWebEngineScript::ScriptWorldId world, bool subFrames,
                            const std::string& source) {
    for (const auto& s : scripts.find(name)) scripts.remove(s);
    QWebEngineScript script;
    script.setName(name);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(world);
    script.setRunsOnSubFrames(subFrames);
    script.setSourceCode(QString::fromStdString(source));
    scripts.insert(script);
  };
  install("vl_page_objects", QWebEngineScript::MainWorld, false, BuildPageObjectScript(cfg));
  // Frame ids of plug-in calls: in the top page and in every frame.
  cfg.frameKey = FFrameKey;
  install("vl_frames", QWebEngineScript::MainWorld, true, BuildFrameScript(cfg));
  // The page scripts a document runs, named as they run, from a world of
  // the view's own.
  install("vl_script_runs", QWebEngineScript::ApplicationWorld, true, BuildScriptRunScript(cfg));
  FPageObjects = true;
}

std::optional<QString> TMyBrowser::SyncPromptCall(const QUrl& origin, const QString& text, const QString& value) {
  const auto call = ParseSyncPrompt(text, value);
  // The page's token must be this view's; the frame that asks and the
  // view's page must both be trusted. A refused call gets no answer.
  if (!call || FToken.empty() || call->token != FToken || FPage == nullptr) {
    WriteLogText("同步调用被拒绝（令牌不符）：" + origin.toString().toStdString());
    return std::nullopt;
  }
  if (origin.isEmpty() || !TrustedOrigins().IsTrustedInitiator(origin.toString().toStdString(),
                                                               FPage->url().toString().toStdString())) {
    WriteLogText("同步调用被拒绝（框架不受信任）：" + origin.toString().toStdString());
    return std::nullopt;
  }
  if (call->name == kDocumentCameCall) {
    NewDocumentCame();
    FLoadTold = true;
    return SyncAnswerText(call->seq, std::string());
  }
  if (call->name == kScriptRanCall) {
    const auto args = nlohmann::json::parse(call->argsJson, nullptr, false);
    const std::string address = ArgText(args, 0);
    if (!address.empty()) NoteScriptRan(address);
    return SyncAnswerText(call->seq, std::string());
  }
  std::optional<std::string> answer;
  if (TrustedOrigins().IsTrustedUrl(FPage->url().toString().toStdString())) {
    try {
      const auto args = nlohmann::json::parse(call->argsJson, nullptr, false);
      answer = PageCall(call->name, args.is_array() ? args : nlohmann::json::array(), true, call->callerNo);
    } catch (const std::exception& e) {
      WriteLogText(std::string("同步调用异常：") + e.what());
    }
  }
  return SyncAnswerText(call->seq, answer);
}

bool TMyBrowser::IsTrustedRequester(const QUrl& initiator, bool hostStarted) const {
  const std::string page = FPage != nullptr ? FPage->url().toString().toStdString() : std::string();
  // A navigation the host starts has no initiator: the view's page decides.
  // Frames without an origin (data:, sandboxed, srcdoc) have none either:
  // whatever else comes without one is refused.
  if (initiator.isEmpty()) return hostStarted && TrustedOrigins().IsTrustedUrl(page);
  return TrustedOrigins().IsTrustedInitiator(initiator.toString().toStdString(), page);
}

bool TMyBrowser::IsHostStarted(const QWebEngineUrlRequestInfo& info) const {
  if (!info.initiator().isEmpty() || info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeMainFrame) {
    return false;
  }
  switch (info.navigationType()) {
    case QWebEngineUrlRequestInfo::NavigationTypeTyped:
    case QWebEngineUrlRequestInfo::NavigationTypeReload:
    case QWebEngineUrlRequestInfo::NavigationTypeBackForward:
      return true;
    default:
      return !FHostLoad.isEmpty() && info.requestUrl() == FHostLoad;
  }
}

void TMyBrowser::NoteNavigationHop(const QWebEngineUrlRequestInfo& info) {
  if (!IsNavigation(info) || info.navigationType() != QWebEngineUrlRequestInfo::NavigationTypeRedirect) return;
  const QString scheme = info.requestUrl().scheme().toLower();
  if (scheme != "http" && scheme != "https") return;
  if (TrustedOrigins().IsTrustedUrl(info.requestUrl().toString().toStdString())) return;
  FRedirectHops.push_back({info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame, info.initiator()});
}

void TMyBrowser::NoteNewDocumentAhead(const QUrl& url, bool redirectHop) {
  if (!redirectHop) ++FAcceptsSinceLoadStart;
  if (!redirectHop || !FNewDocumentAhead) FAheadFirstUrl = url;
  FNewDocumentAhead = true;
  FAheadUrl = url;
}

void TMyBrowser::NewDocumentCame() {
  if (!TakeNewDocument()) return;
  // No load of the engine runs: it will report no end of this document's.
  if (!FEngineLoading) WatchUnreportedLoad(FAheadUrl);
}

bool TMyBrowser::TakeNewDocument() {
  if (!FNewDocumentAhead) return false;
  FNewDocumentAhead = false;
  FLoadBroughtDocument = true;
  ++FDocument;
  // The host's answers to the last document's calls have nowhere to go.
  std::erase_if(FHostCalls, [this](const auto& call) { return call.second.document != FDocument; });
  // The last page's scripts are never compiled into the new document, also
  // before its load ends. It has run nothing yet: its scripts are those it
  // names as it runs them.
  if (FlstResDatas) FlstResDatas->NewDocument();
  return true;
}

bool TMyBrowser::AnnouncesDocuments(const QUrl& url) const {
  return !FUseIE && FPageObjects && TrustedOrigins().IsTrustedUrl(url.toString().toStdString());
}

bool TMyBrowser::RecoverPageObjects(const QUrl& url, bool broughtDocument, bool ok, int status) {
  // A document came by its address, or a navigation to this address ended
  // with neither the address nor a word (a reload of the same address).
  const bool came = broughtDocument || (FNewDocumentAhead && url == FAheadUrl);
  if (FLoadTold || !came || !AnnouncesDocuments(url)) {
    FReloadedForPageObjects = false;
    return false;
  }
  // The document is the view's now, whatever it lacks: what the last one
  // left (its callbacks, its functions, its answers) does not reach it.
  TakeNewDocument();
  FLoadBroughtDocument = false;
  const std::string address = url.toString().toStdString();
  // The documents to come get them as they are made.
  InstallPageObjects();
  // Loading a posted entry again sends its form again; a load after the
  // view's reload that lacks them too would lack them again.
  if (PostedDocument(url)) {
    WriteLogText("页面对象缺失，表单提交所得的页面不重新加载，放入文档：" + address);
    PutPageObjectsIn(url, ok, status);
    return true;
  }
  if (FReloadedForPageObjects) {
    WriteLogText("页面对象仍缺失，不再重新加载，放入文档：" + address);
    PutPageObjectsIn(url, ok, status);
    return true;
  }
  FReloadedForPageObjects = true;
  WriteLogText("页面对象缺失，重新放入并重新加载：" + address);
  // Later, not inside the engine's report; not when the engine reported
  // anything since (another load began).
  QPointer<TMyBrowser> self(this);
  const uint64_t report = FLoadWatch;
  QMetaObject::invokeMethod(
      this,
      [self, report] {
        TMyBrowser* b = self.data();
        if (b == nullptr || b->FPage == nullptr) return;
        if (b->FLoadWatch != report) {
          b->FReloadedForPageObjects = false;
          return;
        }
        b->FPage->triggerAction(QWebEnginePage::Reload);
      },
      Qt::QueuedConnection);
  return true;
}

void TMyBrowser::PutPageObjectsIn(const QUrl& url, bool ok, int status) {
  // In the main world, as the engine would have run it; its word reaches
  // the view while it runs.
  const std::string source = "if (!Object.prototype.hasOwnProperty.call(window, 'Orlath')) " +
                             BuildPageObjectScript(ViewScriptConfig(FToken));
  QPointer<TMyBrowser> self(this);
  const uint64_t report = FLoadWatch;
  FPage->runJavaScript(QString::fromStdString(source), QWebEngineScript::MainWorld,
                       [self, report, url, ok, status](const QVariant&) {
                         TMyBrowser* b = self.data();
                         if (b == nullptr || b->FLoadWatch != report) return;
                         // Still no word: a document that may show no
                         // dialogs (a sandboxed one) has the page objects,
                         // whose synchronous calls never leave it.
                         if (!b->FLoadTold) WriteLogText("页面对象仍未应答：" + url.toString().toStdString());
                         b->FinishLoad(ok, status);
                       });
}

void TMyBrowser::NoteDocumentRequest(const QUrl& url, const QByteArray& method) {
  constexpr size_t kKept = 8;
  if (FDocumentRequests.size() == kKept) FDocumentRequests.erase(FDocumentRequests.begin());
  FDocumentRequests.push_back({url.adjusted(QUrl::RemoveFragment), method.toUpper() == "POST"});
}

bool TMyBrowser::PostedDocument(const QUrl& url) const {
  const QUrl key = url.adjusted(QUrl::RemoveFragment);
  for (auto it = FDocumentRequests.rbegin(); it != FDocumentRequests.rend(); ++it) {
    if (it->url == key) return it->post;
  }
  return false;
}

void TMyBrowser::FinishLoad(bool ok, int status) {
  QPointer<TMyBrowser> self(this);
  AfterPageScripts([self, ok, status] {
    if (self) self->OnLoadFinished(ok, status);
  });
}

void TMyBrowser::KeepHistoryTexts() {
  if (!FlstResDatas || FPage == nullptr) return;
  const QWebEngineHistory* history = FPage->history();
  const int count = history->count();
  const int current = history->currentItemIndex();
  if (current < 0 || current >= count) return;
  // Entries past the history's end are gone (a navigation after a step
  // back replaced them); a reload or a replace gives its entry the new
  // document.
  FHistoryDocuments.resize(static_cast<size_t>(count), 0);
  FHistoryDocuments[static_cast<size_t>(current)] = FlstResDatas->CurrentDocument();
  std::vector<uint64_t> others;
  for (int i = 0; i < count; ++i) {
    if (i != current && FHistoryDocuments[static_cast<size_t>(i)] != 0) {
      others.push_back(FHistoryDocuments[static_cast<size_t>(i)]);
    }
  }
  FlstResDatas->Keep(others);
}

void TMyBrowser::NoteScriptRan(const std::string& address) {
  const QUrl url = QUrl(QString::fromStdString(address)).adjusted(QUrl::RemoveFragment);
  const QString scheme = url.scheme().toLower();
  if (!FlstResDatas || (scheme != "http" && scheme != "https")) return;
  const std::string key = url.toString(QUrl::FullyEncoded).toStdString();
  if (!IsPageScriptAddress(key)) return;
  const int32_t id = FlstResDatas->Ran(key);
  if (id == 0) return;
  // The engine ran it from what it holds, and the view holds no text of
  // it (or the engine dropped its request): fetched now, beside the others
  // the document runs meanwhile.
  WriteLogText("页面脚本未经请求，补取：" + key);
  auto scripts = FlstResDatas;
  QThreadPool::globalInstance()->start([scripts, id] { scripts->Fetch(id); });
}

void TMyBrowser::AfterPageScripts(std::function<void()> done) {
  if (!FlstResDatas || !FlstResDatas->Pending()) {
    done();
    return;
  }
  PollPageScripts(FDocument, NowMs(), std::move(done));
}

void TMyBrowser::PollPageScripts(uint64_t document, int64_t since, std::function<void()> done) {
  QPointer<TMyBrowser> self(this);
  QTimer::singleShot(10, this, [self, document, since, done] {
    TMyBrowser* b = self.data();
    if (b == nullptr) return;
    if (document != b->FDocument) {
      WriteLogText("文档已更换，不报告其加载结束：" + (b->FPage ? b->FPage->url().toString().toStdString() : std::string()));
      return;
    }
    if (b->FlstResDatas->Pending() && NowMs() - since <= kPageScriptWaitMs) {
      b->PollPageScripts(document, since, done);
      return;
    }
    done();
  });
}

bool TMyBrowser::WaitForPageScripts() {
  if (!FlstResDatas || !FlstResDatas->Pending()) return true;
  QPointer<TMyBrowser> self(this);
  const uint64_t document = FDocument;
  QEventLoop loop;
  QTimer tick;
  const int64_t since = NowMs();
  auto scripts = FlstResDatas;
  // The loop and its timer are this frame's own: they outlive the view.
  connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
  auto here = [&] {
    const TMyBrowser* b = self.data();
    return b != nullptr && b->FDocument == document;
  };
  connect(&tick, &QTimer::timeout, &loop, [&] {
    if (!here() || !scripts->Pending() || NowMs() - since > kPageScriptWaitMs) loop.quit();
  });
  WriteLogText("等待页面脚本：" + FCurBrowserUrl);
  tick.start(10);
  loop.exec();
  return here();
}

void TMyBrowser::WatchUnreportedLoad(const QUrl& url) {
  if (FUseIE || FPage == nullptr) return;
  WriteLogText("引擎未报告的加载，等待页面完成：" + url.toString().toStdString());
  FLoadWatchUrl = url;
  FLoadWatchSince = NowMs();
  FLoadWatchAhead = FNewDocumentAhead;
  FLoadWatchDocument = FDocument;
  FWatchedLoad = ++FLoadWatch;
  AskUnreportedLoad(FLoadWatch);
}

void TMyBrowser::AskUnreportedLoad(uint64_t watch) {
  if (watch != FLoadWatch || FPage == nullptr) return;
  // A page not there after so long is not coming: its navigation ended
  // without a document in a way the engine did not tell apart.
  constexpr int64_t kWatchBoundMs = 60000;
  if (NowMs() - FLoadWatchSince > kWatchBoundMs) {
    WriteLogText("引擎未报告的加载，不再等待：" + FLoadWatchUrl.toString().toStdString());
    FWatchedLoad = 0;
    return;
  }
  // Asked in a world of the view's own: the page's scripts cannot answer
  // for its document.
  QPointer<TMyBrowser> self(this);
  FPage->runJavaScript("document.readyState == 'complete' ? location.href : ''", QWebEngineScript::ApplicationWorld,
                       [self, watch](const QVariant& answer) {
                         TMyBrowser* b = self.data();
                         if (b == nullptr || watch != b->FLoadWatch) return;
                         // A document that tells the view as it comes is
                         // the one at that address only once it has told:
                         // before, the one there is the last page.
                         const bool told = !b->FLoadWatchAhead || b->FDocument != b->FLoadWatchDocument ||
                                           !b->AnnouncesDocuments(b->FLoadWatchUrl);
                         if (told && QUrl(answer.toString()) == b->FLoadWatchUrl) {
                           ++b->FLoadWatch;
                           // Its document came (said by nothing else when the
                           // page has no page objects); its scripts are the
                           // page's own.
                           b->TakeNewDocument();
                           b->FLoadBroughtDocument = false;
                           b->FinishLoad(true, 200);
                           return;
                         }
                         QTimer::singleShot(50, b, [self, watch] {
                           if (TMyBrowser* again = self.data()) again->AskUnreportedLoad(watch);
                         });
                       });
}

bool TMyBrowser::ReachedByRedirect(const QWebEngineUrlRequestInfo& info) {
  // The view was told of a redirect to this address; the request itself
  // began as another kind of navigation: a server answered with it.
  const auto told = std::find(FRedirectedLinks.begin(), FRedirectedLinks.end(), info.requestUrl());
  const bool redirect = told != FRedirectedLinks.end();
  if (redirect) FRedirectedLinks.erase(told);
  if (info.navigationType() != QWebEngineUrlRequestInfo::NavigationTypeRedirect) return redirect;
  // A client redirect of a loading page: it went to an untrusted address
  // first when a navigation of the same frame kind and initiator did so
  // in this load (the server there answered with the command).
  const bool mainFrame = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame;
  return std::any_of(FRedirectHops.begin(), FRedirectHops.end(), [&](const TRedirectHop& hop) {
    return hop.mainFrame == mainFrame && hop.initiator == info.initiator();
  });
}

uint32_t TMyBrowser::GetRootHandle() const {
  return static_cast<uint32_t>(FRoot ? FRoot->RootWidget()->winId() : window()->winId());
}

bool TMyBrowser::IsEmbeddedView() const {
  return FRoot == nullptr || (FRoot->RootWidget() && FRoot->RootWidget()->parentWidget() != nullptr) ||
         FRoot->RunMode() == RMSingleProcInc;
}

bool TMyBrowser::CanRaiseEvents() const {
  if (GetOrlath().ControlParams.bInSubProc) return true;
  return FRoot != nullptr && (FRoot->RunMode() == RMSingleProcInc || FRoot->RunMode() == RMAsAppForm);
}

namespace {
constexpr const char* kOfflineMarker = "#VL_OffLinePage=";
std::string DefaultOfflinePage() {
  const fs::path file = native::FrameworkFolder() / "offLine" / "OffLine.html";
  std::error_code ec;
  return fs::exists(file, ec) ? file.string() : std::string();
}
// A local path or address as the engine loads it.
QUrl PageAddress(const std::string& address) {
  if (!address.empty() && address.front() == '/') return QUrl::fromLocalFile(QString::fromStdString(address));
  return QUrl(QString::fromStdString(address));
}
}  // namespace

namespace {
std::mutex gLastAddressLock;
std::string gLastAddress;
}  // namespace

std::string TMyBrowser::LastAddress() {
  std::lock_guard<std::mutex> lock(gLastAddressLock);
  return gLastAddress;
}

void TMyBrowser::setUrl(const std::string& A) {
  FOfflined = false;
  if (FOfflineURl.empty()) FOfflineURl = DefaultOfflinePage();
  std::string address = A;
  if (const size_t at = A.find(kOfflineMarker); at != std::string::npos) {
    address = A.substr(0, at);
    FOfflineURl = A.substr(at + std::strlen(kOfflineMarker));
  }
  const int64_t now = NowMs();
  if (address == Furl && now - FpreLoadTime < 300) return;
  Furl = address.empty() ? "about:blank" : address;
  FpreLoadTime = now;
  {
    std::lock_guard<std::mutex> lock(gLastAddressLock);
    gLastAddress = Furl;
  }
  QPointer<TMyBrowser> self(this);
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (!self) return;
        WriteLogText("begin Load URL:" + self->Furl);
        self->OpenUrl(self->Furl);
      },
      Qt::QueuedConnection);
}

void TMyBrowser::OpenUrl(const std::string& address) {
  WriteLogText("begin TMyBrowser.OpenUrl " + address);
  ClearPageState();
  FCurBrowserUrl = address;
  InstallPageObjects();
  FHostLoad = PageAddress(address.empty() ? "about:blank" : address);
  if (FPage) FPage->load(FHostLoad);
  WriteLogText("End TMyBrowser.OpenUrl " + address);
}

void TMyBrowser::Reload() {
  ClearPageState();
  // The view reloads itself: no script is built from the address.
  if (FPage) FPage->triggerAction(QWebEnginePage::Reload);
}

void TMyBrowser::goBack() {
  if (FPage) FPage->triggerAction(QWebEnginePage::Back);
}

void TMyBrowser::GoForward() {
  if (FPage) FPage->triggerAction(QWebEnginePage::Forward);
}

void TMyBrowser::ShowOfflinePage(int32_t kind) {
  if (kind == 5) return;
  if (kind == 4) {
    // The page's source decides: a cloud-storage "not found" page is
    // retried once, an empty page fails.
    if (!FPage) return;
    QPointer<TMyBrowser> self(this);
    FPage->toHtml([self](const QString& html) {
      if (!self) return;
      const int next = SourceCheck(html.toLower().toStdString());
      if (next != 0) {
        QMetaObject::invokeMethod(self.data(), [self, next] { if (self) self->ShowOfflinePage(next); }, Qt::QueuedConnection);
      }
    });
    return;
  }
  if (kind == 3) {
    if ((FTagHis & 1u) == 0) {
      WriteLogText("重试：" + Furl);
      FTagHis |= 1u;
      OpenUrl(Furl);
    }
    return;
  }
  if (kind == 2) {
    if (Furl.empty() || Furl == "about:blank") return;
    if (FOfflineURl.empty()) FOfflineURl = DefaultOfflinePage();
    if (CanRaiseEvents()) {
      auto context = NewAppContext({"URL", "OfflineUrl"}, {Furl, FOfflineURl});
      auto& params = static_cast<TAppcontext*>(context->Instance())->Params();
      PresetControlParams(&params);
      std::string data;
      QPointer<TMyBrowser> self(this);
      const bool delivered = SendEvent(weLoadFailed, "OnLoadFailed", data, context.get(), 0);
      if (!self) return;  // the host closed the window in its callback
      if (delivered) FOfflineURl = params.GetParamValue("OfflineUrl");
    }
  }
  std::string file = FOfflineURl;
  if (file.rfind("file://", 0) == 0) file = QUrl(QString::fromStdString(file)).toLocalFile().toStdString();
  std::error_code ec;
  if (!file.empty() && fs::is_regular_file(file, ec)) OpenUrl(file);
  FOfflined = true;
}

bool TMyBrowser::ExcuteScript(const std::string& sScript) {
  if (FPage) FPage->runJavaScript(QString::fromStdString(sScript), QWebEngineScript::MainWorld);
  return false;
}

void TMyBrowser::RunInFrame(int64_t frameId, const std::string& code) {
  if (frameId == 0) {
    ExcuteScript(code);
  } else if (frameId > 0 && !FFrameKey.empty()) {
    ExcuteScript(FrameRunScript(FFrameKey, frameId, code));
  }
}

void TMyBrowser::OnLoadFinished(bool ok, int status) {
  FLastHttpStatus = status;
  // The history has settled on this document.
  KeepHistoryTexts();
  // The off-line cache decides whether this load lets it write.
  ResManage().FbFirstPageLoading = false;
  if (ResManage().HasHosts()) ResManage().asynSave();
  // The page scripts of a trusted page run once it has loaded.
  QPointer<TMyBrowser> self(this);
  if (!FUseIE && FPage && TrustedOrigins().IsTrustedUrl(FPage->url().toString().toStdString())) {
    BeginInitPsScript(true);
    // The script ran events: the window may have closed.
    if (!self) return;
  }
  if (FbCanPreLoad) {
    // A pre-buffered load: once the resources have been quiet for the
    // idle threshold, the page is told (or, with no request at all, fails).
    FbCanPreLoad = false;
    FbNeedNotifyLoadEnd = true;
    FiCanPreLoadSetTime = NowMs();
    if (FTimer3) FTimer3->start();
    WriteLogText("缓存加载已完成：" + Furl);
  }
  if (FCurBrowserUrl != "about:blank" && CanRaiseEvents()) {
    auto context = NewAppContext({"URL", "httpStatusCode"}, {FCurBrowserUrl, std::to_string(status)});
    std::string data;
    SendEvent(weDocumentComplete, "OnDocumentComplete", data, context.get(), 0);
    // The host may have closed the window in its callback.
    if (!self) return;
  }
  emit loadEnded(ok, status);
}

intf::IntfPtr<IAppContext> TMyBrowser::NewAppContext(const std::vector<std::string>& keys,
                                                     const std::vector<std::string>& values) {
  auto context = intf::MakeIntf<TAppcontext>(0, FWebID);
  auto& params = context->Params();
  params.SetParamValue("IsUserIE", FUseIE ? "1" : "0");
  params.SetParamValue("OpenState", std::to_string(FRoot ? FRoot->OpenState() : 0).c_str());
  params.SetParamValue("SrcUrl", Furl.c_str());
  params.SetParamValue("RootHandle", std::to_string(GetRootHandle()).c_str());
  if (keys.size() == values.size()) {
    for (size_t i = 0; i < keys.size(); ++i) params.SetParamValue(keys[i].c_str(), values[i].c_str());
  }
  return intf::IntfPtr<IAppContext>(context.get());
}

bool TMyBrowser::SendEvent(int32_t id, const std::string& name, std::string& data, IAppContext* context,
                           int32_t callerNo) {
  auto* ctx = static_cast<TAppcontext*>(context->Instance());
  ctx->SetCallerNO(callerNo);
  ctx->Caller().SetCall(callerNo, FWebID, ctx->Caller().FunName(), ctx->Caller().JsonParams());
  if (FOnWebEventEx) {
    QWidget* sender = FRoot ? FRoot->RootWidget() : nullptr;
    void* userContext = FRoot ? FRoot->UserContext() : nullptr;
    FOnWebEventEx.code(FOnWebEventEx.data, sender, userContext, id, name.c_str(), context);
    data = ctx->Caller().GetRetData();
    return true;
  }
  // Relaying to another process's window belongs to the framework windows.
  return FRoot != nullptr && FRoot->RelayWebEvent(id, name, data, Furl);
}

void TMyBrowser::SendWindowCloseEvent() {
  auto context = NewAppContext({"URL"}, {Furl});
  std::string data;
  SendEvent(weEventWindowClose, "OnEventWindowClose", data, context.get(), 0);
}

std::string TMyBrowser::CallText(const std::string& funName, const nlohmann::json& args, size_t from,
                                 int32_t callerNo, IJsCallerInf* caller) {
  nlohmann::json types = nlohmann::json::array(), values = nlohmann::json::array();
  for (size_t i = from; i < ArgCount(args); ++i) {
    const auto& e = args[i];
    const int type = (e.is_array() && e.size() == 2 && e[0].is_number_integer()) ? e[0].get<int>() : -1;
    const auto v = type >= 0 ? e[1] : nlohmann::json();
    if (type == 1 && v.is_boolean()) {
      types.push_back(1);
      values.push_back(v.get<bool>());
      caller->AddParams(1, v.get<bool>());
    } else if (type == 0 && v.is_number_integer()) {
      types.push_back(0);
      values.push_back(v.get<int32_t>());
      caller->AddParams(0, v.get<int32_t>());
    } else if (type == 3 && v.is_number()) {
      types.push_back(3);
      values.push_back(v.get<double>());
      caller->AddParams(3, v.get<double>());
    } else {
      const std::string text = (type == 4 && v.is_string()) ? v.get<std::string>() : std::string();
      types.push_back(4);
      values.push_back(text);
      caller->AddParams(4, text.c_str());
    }
  }
  nlohmann::json call = {{"FunName", funName}, {"WebID", FWebID}, {"CallerNo", callerNo},
                         {"paramTypes", types}, {"paramValues", values}};
  return call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void TMyBrowser::HostCall(const std::string& name, const nlohmann::json& args, bool sync, int32_t callerNo,
                          std::optional<std::string>& answer) {
  auto context = NewAppContext();
  auto* ctx = static_cast<TAppcontext*>(context->Instance());
  std::string funName;
  if (ArgCount(args) >= 1) {
    funName = ArgText(args, 0);
    ctx->Params().SetParamValue("FunName", funName.c_str());
  }
  // The host answers under a number of the view's, which names this
  // document's callback only.
  const int32_t hostNo = HostCallNo(callerNo);
  const std::string json = CallText(funName, args, 1, hostNo, &ctx->Caller());
  ctx->Caller().SetCall(hostNo, FWebID, funName, json);
  if (hostNo != 0) {
    WriteLogText("cefBrowserProcessMessageReceived iCallNo=" + std::to_string(hostNo) + " sFunName = " + funName);
  } else {
    WriteLogText("cefBrowserProcessMessageReceived  sFunName = " + funName);
  }
  // Without events a synchronous page gets at once what it would get after
  // its wait: nothing.
  if (!CanRaiseEvents()) return;
  std::string data;
  if (sync) {
    answer = SendEvent(weSyncCallFun, funName, data, context.get(), hostNo) ? data : std::string();
    WriteLogText("结果返回  sFunName = " + funName + " data=" + *answer);
  } else {
    SendEvent(weCallFun, funName, data, context.get(), hostNo);
  }
  (void)name;  // the message name only chose the kind of call
}

std::optional<std::string> TMyBrowser::PageCall(const std::string& name, const nlohmann::json& args, bool sync,
                                                int32_t callerNo) {
  const std::string n = platform::LowerCase(name);
  std::optional<std::string> answer;
  try {
    if (n == "get") {
      answer = std::string();
      if (ArgCount(args) == 0) return answer;
      const std::string key = ArgText(args, 0);
      if (platform::LowerCase(key) == "data") {
        answer = FRoot ? FRoot->FormData() : std::string();
        return answer;
      }
      std::lock_guard guard(gPublicLock);
      auto it = gPublicData.find(key);
      if (it != gPublicData.end()) answer = it->second;
      else if (ArgCount(args) >= 2) answer = ArgText(args, 1);
      return answer;
    }
    if (n == "set") {
      answer = std::string("False");
      if (ArgCount(args) < 2) return answer;
      const std::string key = ArgText(args, 0), value = ArgText(args, 1);
      if (platform::LowerCase(key) == "data") {
        if (FRoot) FRoot->SetFormData(value);
      } else {
        std::lock_guard guard(gPublicLock);
        auto it = gPublicData.find(key);
        if (it == gPublicData.end()) gPublicData[key] = value;
        else if (value.empty()) gPublicData.erase(it);
        else it->second = value;
      }
      answer = std::string("True");
      return answer;
    }
    if (n == "registerfun") {
      if (ArgCount(args) == 0) {
        WriteLogText("RegisterFun 参数不正确, 示例: Orlath.RegisterFun(\"函数名\", function(){});");
        return std::string("false");
      }
      const std::string fun = ArgText(args, 0);
      if (RegisteredFun(fun) == nullptr) {
        FlstRegFuns[fun] = {callerNo, FDocument};
        WriteLogText("注册成功：" + fun);
        return std::string("true");
      }
      WriteLogText("RegisterFun 失败，当前函数" + fun + "已经存在！执行替换");
      FlstRegFuns[fun] = {callerNo, FDocument};
      WriteLogText("替换成功：" + fun);
      return std::string("false");
    }
    if (n == "callregfun") {
      if (ArgCount(args) == 0) {
        WriteLogText("CallRegFun 参数不正确, 示例: Orlath.CallRegFun(\"已注册的函数名\", 参数1,参数2,...);");
        return answer;
      }
      const std::string fun = ArgText(args, 0);
      nlohmann::json values = nlohmann::json::array();
      for (size_t i = 1; i < ArgCount(args); ++i) {
        const auto& e = args[i];
        values.push_back(e.is_array() && e.size() == 2 && !e[1].is_null() ? e[1] : nlohmann::json(""));
      }
      WriteLogText("调用：" + fun);
      for (TMyBrowser* b : [] { auto v = Browsers(); std::reverse(v.begin(), v.end()); return v; }()) {
        const TRegisteredFun* registered = b->RegisteredFun(fun);
        if (registered == nullptr) continue;
        if (registered->callerNo == 0 || !b->CallJsFunObj(registered->callerNo, values)) break;
        return answer;
      }
      WriteLogText("CallRegFun 失败，未找目标函数名：" + fun);
      return answer;
    }
    if (n == "getcontrolparams" || n == "setcontrolparams") {
      if (ArgCount(args) < 4) return answer;  // answered at once with nothing
      const std::string cfg = ArgText(args, 0), sec = ArgText(args, 1), key = ArgText(args, 2),
                        val = ArgText(args, 3);
      if (n == "getcontrolparams") {
        if (platform::LowerCase(cfg) == "orlath" && platform::LowerCase(sec) == "net" && platform::LowerCase(key) == "state") {
          return std::string(ResManage().FbCanConect ? "1" : "0");  // the off-line cache's network state
        }
        // The same reads and writes as the exports: a file-backed
        // configuration loads its file at first use.
        auto* config = GetConfigsManage().GetConfig(cfg);
        return config ? config->GetParamsValue(sec, key, val) : std::string();
      }
      auto* config = GetConfigsManage().GetConfigEx(cfg);
      return std::string(config && config->SetParamsValue(sec, key, val) ? "1" : "0");
    }
    if (n == "queryinfo") {
      answer = std::string();
      if (FRoot && platform::LowerCase(ArgText(args, 0)) == "windowstate") {
        const auto state = FRoot->RootWidget()->windowState();
        answer = std::string(state & Qt::WindowMinimized   ? "wsMinimized"
                             : state & Qt::WindowMaximized ? "wsMaximized"
                                                           : "wsNormal");
      }
      return answer;
    }
    if (n == "screensnapshot") return ScreenSnapshot(args);
    if (n == "openapp") return std::string(OpenApp(args) ? "true" : "false");
    if (n == "openqpbrowser") {
      if (ArgCount(args) == 0) return std::string("false");
      std::string param = (ArgText(args, 1) == "True" ? "IE " : "CEF ") + ArgText(args, 0) + " show";
      if (ArgCount(args) >= 3) param += ";" + ArgText(args, 2);
      platform::Command cmd;
      cmd.program = GetOrlath().Env().libraryFolder / "QPBrowser";
      cmd.args = platform::SplitCommandLine(param);
      cmd.workingDir = GetOrlath().Env().libraryFolder;
      std::error_code ec;
      return std::string(platform::StartDetached(cmd, ec) > 0 ? "true" : "false");
    }
    if (n == "movewindow" || n == "max" || n == "min" || n == "close") {
      QPointer<TMyBrowser> self(this);
      if (n == "close") SendWindowCloseEvent();
      if (!self || !FRoot) return answer;  // the host may have closed the window in its callback
      QWidget* root = FRoot->RootWidget();
      if (n == "movewindow") {
        if (root->windowHandle()) root->windowHandle()->startSystemMove();
      } else if (n == "min") {
        root->showMinimized();
      } else if (n == "max" && !IsEmbeddedView()) {
        if (IsNormalState(*root)) root->showMaximized();
        else root->showNormal();
      } else if (n == "close" && !IsEmbeddedView()) {
        FRoot->CloseRootWindow();
      }
      return answer;
    }
    if (n == "loadscript" || n == "runscript" || n == "callscript") return ScriptCall(n, args, callerNo);
    if (n == "modalresult") {
      ModalResult(args, callerNo);
      return answer;
    }
    if (n == "show" || n == "popbubble") {
      ShowForm(n == "popbubble", args, callerNo);
      return answer;
    }
    HostCall(name, args, sync && n == "synccallfun", callerNo, answer);
  } catch (const std::exception& e) {
    WriteLogText("页面调用异常：" + name + " " + e.what());
  }
  return answer;
}

fs::path TMyBrowser::UserConfigFile() {
  return native::FrameworkFolder().parent_path() / "AppComs" / "Main" / "UserConfig.ini";
}

bool TMyBrowser::UrlCommand(const std::string& address) {
  WriteLogText("Recive... :" + address);
  // A prefix compared without case, with at most 1000 characters after it.
  auto anyCase = [&](const std::string& prefix, std::string* rest) {
    if (address.size() < prefix.size() || platform::LowerCase(address.substr(0, prefix.size())) != platform::LowerCase(prefix)) return false;
    if (rest) *rest = address.substr(prefix.size(), 1000);
    return true;
  };
  // The engine writes a URL's host in lower case, so these prefixes too
  // are compared without case; the rest is kept whole.
  auto exact = [&](const std::string& prefix, std::string* rest) {
    if (address.size() < prefix.size() || platform::LowerCase(address.substr(0, prefix.size())) != platform::LowerCase(prefix)) return false;
    if (rest) *rest = address.substr(prefix.size());
    return true;
  };
  std::string rest;
  if (anyCase("vorelta://refresh", nullptr)) {
    Reload();
    return true;
  }
  if (anyCase("vorelta://DLL/", &rest)) {
    DllCommand(rest);
    return true;
  }
  if (!FRoot) return false;
  QWidget* root = FRoot->RootWidget();
  if (anyCase("vorelta://Close", nullptr)) {
    if (IsEmbeddedView()) SendWindowCloseEvent();
    else FRoot->CloseRootWindow();
    return true;
  }
  if (anyCase("vorelta://Min", nullptr)) {
    root->showMinimized();
    return true;
  }
  if (anyCase("vorelta://Max", nullptr)) {
    if (!IsEmbeddedView()) {
      if (IsNormalState(*root)) root->showMaximized();
      else root->showNormal();
    }
    return true;
  }
  if (anyCase("vorelta://MoveWindow", nullptr)) {
    if (!IsEmbeddedView() && root->windowHandle()) root->windowHandle()->startSystemMove();
    return true;
  }
  if (anyCase("vorelta://NewMsgRecive", &rest)) {
    WriteLogText("Recive FLashCefWindow ... :" + rest);
    if (!root->isActiveWindow()) QApplication::alert(root);
    return true;
  }
  if (exact("vorelta://OpeURL", &rest)) {
    const std::string list = rest.size() > 1 ? rest.substr(1) : std::string();
    const std::string value = platform::Utf16ToUtf8(GetParamValue(platform::Utf8ToUtf16(list), u"qpUrl"));
    WriteLogText("Recive vorelta://OpeURL ... :" + value);
    platform::Command cmd;
    cmd.program = "xdg-open";
    cmd.args = {value};
    std::error_code ec;
    if (!value.empty()) platform::StartDetached(cmd, ec);
    return true;
  }
  if (exact("vorelta://OpenApp", &rest)) {
    std::string text = rest.size() > 1 ? rest.substr(1) : std::string();
    for (size_t at; (at = platform::LowerCase(text).find("%20")) != std::string::npos;) text.replace(at, 3, " ");
    auto trim = [](std::string t) {
      const size_t b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
      return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
    };
    text = trim(text);
    std::string file = text, params;
    if (const size_t blank = text.find(' '); blank != std::string::npos && blank > 0) {
      file = trim(text.substr(0, blank));
      params = trim(text.substr(blank + 1));
    }
    WriteLogText("Recive vorelta://OpenApp ... :" + file + ":" + params);
    nlohmann::json args = nlohmann::json::array({nlohmann::json::array({4, file})});
    if (!params.empty()) args.push_back(nlohmann::json::array({4, params}));
    OpenApp(args);
    return true;
  }
  if (exact("vorelta://SetParams", &rest)) {
    std::string key, value;
    if (const size_t q = rest.find('?'); q != std::string::npos) {
      key = q > 1 ? rest.substr(1, q - 1) : std::string();
      value = rest.substr(q + 1);
    }
    const fs::path file = UserConfigFile();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    try {
      platform::IniFile ini(file);
      ini.WriteString("SysCofig", key, value);
      ini.Save();
    } catch (const std::exception& e) {
      WriteLogText(std::string("SetParams 异常：") + e.what());
    }
    return true;
  }
  return false;
}

namespace {
std::mutex gDownloadLock;
fs::path gDownloadFolder;
}  // namespace

void TMyBrowser::SetDownloadFolder(const fs::path& folder) {
  std::lock_guard guard(gDownloadLock);
  gDownloadFolder = folder;
}

fs::path TMyBrowser::DownloadFolder() {
  std::lock_guard guard(gDownloadLock);
  if (!gDownloadFolder.empty()) return gDownloadFolder;
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  return folder.isEmpty() ? fs::path(QDir::homePath().toStdString()) : fs::path(folder.toStdString());
}

bool TMyBrowser::DownloadProgressVisible() const { return FProgress && !FProgress->isHidden(); }
int TMyBrowser::DownloadProgress() const { return FProgress ? FProgress->value() : 0; }

namespace {

// `name` with " (n)" before its extension: "dl.bin" -> "dl (2).bin".
std::string NumberedName(const std::string& name, int n) {
  if (n == 0) return name;
  const fs::path p(name);
  return p.stem().string() + " (" + std::to_string(n) + ")" + p.extension().string();
}

// Names tried before a download gives up on its folder.
constexpr int kDownloadNameTries = 10000;

}  // namespace

fs::path TMyBrowser::TakeDownloadName(const fs::path& folder, const std::string& name, std::string& error) {
  // The first free of "name", "name (1)", ...: taken by making it, empty,
  // in one step no other download (of this process or another) can get
  // between. The engine writes beside it and renames its file over it once
  // the download is complete.
  for (int n = 0; n < kDownloadNameTries; ++n) {
    const fs::path candidate = folder / NumberedName(name, n);
    const uint32_t code = platform::fileop::CreateNewFile(candidate);
    if (code == platform::winerror::ERROR_SUCCESS) return candidate;
    if (code != platform::winerror::ERROR_ALREADY_EXISTS) {
      error = platform::FormatMessage(code);
      return {};
    }
  }
  error = "no free name for " + name;
  return {};
}

void TMyBrowser::OnDownload(QWebEngineDownloadRequest* download) {
  // Only the base name of the suggestion: a page never chooses the folder.
  std::string name = fs::path(download->suggestedFileName().toStdString()).filename().string();
  if (name.empty() || name == "." || name == "..") name = "download";
  const fs::path folder = DownloadFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // An earlier file of the same name stays: the download takes a free name
  // beside it now, as it is accepted.
  std::string error;
  const fs::path target = TakeDownloadName(folder, name, error);
  if (target.empty()) {
    WriteLogText("下载失败：" + (folder / name).string() + " " + error);
    download->cancel();
    ShowDownloadError(folder / name, error);
    emit downloadEnded(QString::fromStdString((folder / name).string()), false);
    return;
  }
  WriteLogText("下载开始：" + download->url().toString().toStdString() + " -> " + target.string());
  download->setDownloadDirectory(QString::fromStdString(folder.string()));
  download->setDownloadFileName(QString::fromStdString(target.filename().string()));
  QPointer<TMyBrowser> self(this);
  auto update = [self, download] {
    TMyBrowser* b = self.data();
    if (b == nullptr || b->FProgress == nullptr) return;
    const qint64 total = download->totalBytes();
    const int percent = total > 0 ? static_cast<int>(download->receivedBytes() * 100 / total) : 0;
    const bool running = download->state() == QWebEngineDownloadRequest::DownloadInProgress;
    b->FProgress->setValue(std::min(percent, 100));
    b->FProgress->setVisible(running && percent < 100);
  };
  connect(download, &QWebEngineDownloadRequest::receivedBytesChanged, this, update);
  auto ended = std::make_shared<bool>(false);
  // The name taken is given back also when the view is gone by then.
  connect(download, &QWebEngineDownloadRequest::stateChanged, download, [self, download, update, target, ended] {
    update();
    const auto state = download->state();
    if (*ended || state == QWebEngineDownloadRequest::DownloadRequested ||
        state == QWebEngineDownloadRequest::DownloadInProgress) {
      return;
    }
    *ended = true;
    const bool ok = state == QWebEngineDownloadRequest::DownloadCompleted;
    if (ok) {
      WriteLogText("下载完成：" + target.string());
    } else {
      // Neither the engine's part file nor the name taken for the download
      // stays. A download the user or the page cancelled is no error.
      const fs::path part = target.string() + ".download";
      platform::fileop::DeleteFile(part);
      platform::fileop::DeleteFile(target);
      if (state == QWebEngineDownloadRequest::DownloadInterrupted) {
        const std::string reason = download->interruptReasonString().toStdString();
        WriteLogText("下载失败：" + target.string() + " " + reason);
        if (TMyBrowser* b = self.data()) b->ShowDownloadError(target, reason);
      } else {
        WriteLogText("下载已取消：" + target.string());
      }
    }
    if (TMyBrowser* b = self.data()) emit b->downloadEnded(QString::fromStdString(target.string()), ok);
  });
  download->accept();
  update();
}

void TMyBrowser::ShowDownloadError(const fs::path& file, const std::string& reason) {
  // Over the view, without a loop of its own: it goes when it is closed,
  // or with the view (CancelShownDialogs).
  auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("提示"),
                              QStringLiteral("文件未能下载：%1\n%2")
                                  .arg(QString::fromStdString(file.string()), QString::fromStdString(reason)),
                              QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("DownloadError"));
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

QMenu* TMyBrowser::BuildContextMenu() {
  const auto entries = GetOrlath().ControlParams.lstPopupMenus;
  if (entries.empty()) return nullptr;
  auto* menu = new QMenu(this);
  for (const std::string& entry : entries) {
    const size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (name == "分隔线") {
      menu->addSeparator();
      continue;
    }
    const int32_t id = eq == std::string::npos ? 0 : std::atoi(entry.c_str() + eq + 1);
    QAction* action = menu->addAction(QString::fromStdString(name));
    QPointer<TMyBrowser> self(this);
    connect(action, &QAction::triggered, this, [self, id] { if (self) self->ContextMenuCommand(id); });
  }
  return menu;
}

void TMyBrowser::ContextMenuCommand(int32_t id) {
  if (id == 1001) {
    Reload();
  } else if (id == 1002) {
    PrintPage();
  } else {
    auto context = NewAppContext();
    std::string data;
    SendEvent(wePopupMenuClick, "OnPopupMenuClick", data, context.get(), id);
  }
}

void TMyBrowser::PrintPage() {
  // One print at a time.
  if (!FView || FPrinter) return;
  auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
  auto* dialog = new QPrintDialog(printer.get(), window());
  dialog->setObjectName(QStringLiteral("PagePrintDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  // The printer outlives its dialog; a cancelled dialog prints nothing.
  connect(dialog, &QObject::destroyed, [printer] {});
  connect(dialog, &QDialog::finished, this, [this, printer](int result) {
    if (result != QDialog::Accepted || !FView || FPrinter) return;
    FPrinter = printer;  // until the engine has printed
    // A PDF file the page writes itself, so that its text stays text (a
    // printer gets every page painted as a picture).
    if (printer->outputFormat() == QPrinter::PdfFormat && !printer->outputFileName().isEmpty()) {
      FPage->printToPdf(printer->outputFileName(), printer->pageLayout(), printer->pageRanges());
      return;
    }
    FView->print(printer.get());
  });
  OpenWindowDialog(dialog);
}

void TMyBrowser::OpenWindowDialog(QDialog* dialog) {
  FWindowDialogs.erase(std::remove_if(FWindowDialogs.begin(), FWindowDialogs.end(),
                                      [](const QPointer<QDialog>& d) { return d.isNull(); }),
                       FWindowDialogs.end());
  FWindowDialogs.emplace_back(dialog);
  dialog->open();
}

bool TMyBrowser::PopupLinkRequest(QWebEngineUrlRequestInfo& info) {
  if (!IsNavigation(info)) return false;
  const std::string target = info.requestUrl().toString().toStdString();
  TPendingPopupLink pending;
  {
    std::lock_guard guard(gPopupLinkLock);
    auto it = std::find_if(gPopupLinks.begin(), gPopupLinks.end(),
                           [&](const TPendingPopupLink& p) { return p.url == target; });
    if (it == gPopupLinks.end()) return false;
    pending = *it;
    gPopupLinks.erase(it);
  }
  info.block(true);
  // No pop-up is a navigation the host started.
  if (pending.owner && pending.owner->IsTrustedRequester(info.initiator(), false)) {
    QPointer<TMyBrowser> owner = pending.owner;
    QMetaObject::invokeMethod(
        owner.data(),
        [owner, target] {
          if (IsChatLink(target)) {
            OpenChatLink(target);
          } else if (owner) {
            owner->UrlCommand(target);
          }
        },
        Qt::QueuedConnection);
  } else {
    WriteLogText("弹出链接被拒绝（框架不受信任）：" + info.initiator().toString().toStdString() + " -> " + target);
  }
  if (pending.page) pending.page->deleteLater();
  return true;
}

namespace {
// A pop-up that no framework window takes: the engine shows it in a
// window of its own, on the view's profile, closed and freed by the user.
void OpenEngineWindow(QWebEngineProfile* profile, const std::string& target) {
  auto* window = new QWebEngineView;
  window->setObjectName(QStringLiteral("EnginePopupWindow"));
  window->setAttribute(Qt::WA_DeleteOnClose);
  auto* page = new QWebEnginePage(profile, window);
  window->setPage(page);
  QObject::connect(page, &QWebEnginePage::titleChanged, window, &QWidget::setWindowTitle);
  QObject::connect(page, &QWebEnginePage::windowCloseRequested, window, &QWidget::close);
  window->resize(800, 600);
  window->load(QUrl(QString::fromStdString(target)));
  window->show();
  WriteLogText("弹出窗口由浏览器自行打开：" + target);
}
}  // namespace

bool TMyBrowser::OnPopup(const std::string& target) {
  WriteLogText("cefBrowserBeforePopup " + target);
  if (target.empty() || target == "about:blank") return false;
  if (IsDownloadAddress(target)) {
    if (IsTextFileAddress(target)) {
      FcurTxtUrl = target;
      QPointer<TMyBrowser> self(this);
      QMetaObject::invokeMethod(this, [self] { if (self) self->SaveTextFile(); }, Qt::QueuedConnection);
    } else if (FPage) {
      FPage->download(QUrl(QString::fromStdString(target)));
    }
    return true;
  }
  if (FRoot && FRoot->OpenState() == OSInSelf) {
    OpenUrl(target);
    return true;
  }
  QWebEngineProfile* profile = FPage != nullptr ? FPage->profile() : QWebEngineProfile::defaultProfile();
  // Without events the pop-up is the engine's, in a window of its own.
  if (!CanRaiseEvents()) {
    OpenEngineWindow(profile, target);
    return true;
  }
  auto context = NewAppContext({"URL", "targetFrameName"}, {target, ""});
  auto& params = static_cast<TAppcontext*>(context->Instance())->Params();
  PresetControlParams(&params);
  std::string data, address = target;
  QPointer<TMyBrowser> self(this);
  const bool delivered = SendEvent(weNewWindow2, "OnNewWindow2", data, context.get(), 0);
  if (!self) return false;  // the host closed the window in its callback
  if (delivered) {
    if (params.GetParamAsBoolean("Cancel", false)) return false;
    if (const char* answer = params.GetParamValue("URL"); answer && *answer) address = answer;
  }
  if (FRoot && FRoot->OpenInNewWindow(address, &params, TProcWebBrowserEventEx{&TMyBrowser::OnSubWindowEvent, this})) {
    return true;
  }
  // No framework window was shown: the engine opens it.
  OpenEngineWindow(profile, address);
  return true;
}

void TMyBrowser::OnSubWindowEvent(void* data, void* sender, void* userContext, int32_t iEventType,
                                  const char* sEventName, IAppContext* aAppContext) {
  auto* opener = static_cast<TMyBrowser*>(data);
  TProcWebBrowserEventEx target;
  {
    std::lock_guard guard(gBrowsersLock);
    if (std::find(gBrowsers.begin(), gBrowsers.end(), opener) == gBrowsers.end()) return;
    target = opener->FOnWebEventEx;
  }
  if (!target) return;
  if (aAppContext != nullptr) {
    IControlParamsInf* raw = nullptr;
    aAppContext->ControlParams(&raw);
    auto params = intf::IntfPtr<IControlParamsInf>::Adopt(raw);
    if (params) params->SetParamValue("isSubWindow", "1");
  }
  target.code(target.data, sender, userContext, iEventType, sEventName, aAppContext);
}

bool TMyBrowser::CallJsFunObj(int32_t callerNo, const nlohmann::json& values) {
  if (!FBridge) return false;
  emit FBridge->callJsFunObj(callerNo,
                             QString::fromStdString(values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  return true;
}

bool TMyBrowser::asynCallJsParamFun(int32_t iCallNo, const std::string& sParams) {
  if (!FBridge) {
    WriteLogText("CallJsParamFun IN");
    return false;
  }
  const auto it = FHostCalls.find(iCallNo);
  if (it == FHostCalls.end() || it->second.document != FDocument) {
    // The document that asked is gone, or its callback was answered: the
    // page's number may name another document's callback now.
    if (it != FHostCalls.end()) FHostCalls.erase(it);
    WriteLogText("CallJsParamFun 应答无对应的调用（页面已更换或已应答）：iCallNo=" + std::to_string(iCallNo));
    return true;
  }
  const int32_t callerNo = it->second.callerNo;
  FHostCalls.erase(it);
  return CallJsParamFun(callerNo, sParams);
}

bool TMyBrowser::CallJsParamFun(int32_t callerNo, const std::string& sParams) {
  WriteLogText("CallJsParamFun IN");
  if (!FBridge) return false;
  return CallJsFunObj(callerNo, AnswerValues(sParams));
}

int32_t TMyBrowser::HostCallNo(int32_t callerNo) {
  if (callerNo == 0) return 0;
  // Numbers rise for the life of the view; after the last one they start
  // again at 1, passing over those still waiting for an answer.
  do {
    FLastHostCallNo = FLastHostCallNo == std::numeric_limits<int32_t>::max() ? 1 : FLastHostCallNo + 1;
  } while (FHostCalls.count(FLastHostCallNo) != 0);
  FHostCalls[FLastHostCallNo] = {callerNo, FDocument};
  return FLastHostCallNo;
}

bool TMyBrowser::CallRegisterFun(const std::string& name, IJsCallerInf* params) {
  // The values are read on the caller's thread: the caller's parameter
  // object is not touched again once the call is handed over.
  nlohmann::json values = nlohmann::json::array();
  const int32_t count = params ? params->FunCount() : 0;
  for (int32_t i = 0; i < count; ++i) {
    switch (params->GetFunParamType(i)) {
      case 0: values.push_back(params->GetFunParamAsInteger(i, 0)); break;
      case 1: values.push_back(params->GetFunParamAsBoolean(i, false)); break;
      case 3: values.push_back(params->GetFunParamAsFloat(i, 0)); break;
      case 4: values.push_back(std::string(params->GetFunParamValue(i))); break;
      default: values.push_back(""); break;
    }
  }
  auto call = [name, values] {
    auto browsers = Browsers();
    for (auto it = browsers.rbegin(); it != browsers.rend(); ++it) {
      const TRegisteredFun* registered = (*it)->RegisteredFun(name);
      if (registered == nullptr) continue;
      WriteLogText("调用：" + name + " 参数个数:" + std::to_string(values.size()));
      return (*it)->CallJsFunObj(registered->callerNo, values);
    }
    WriteLogText("CallRegisterFun 失败，未找目标函数名：" + name);
    return false;
  };
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() == app->thread()) return call();
  // Another thread (a host's worker): the views and the registered
  // functions live on the main thread, which runs the call while this
  // thread waits, for a bounded time so that a main thread waiting for
  // this one does not hang both.
  auto result = std::make_shared<std::promise<bool>>();
  std::future<bool> answered = result->get_future();
  QMetaObject::invokeMethod(app, [result, call] { result->set_value(call()); }, Qt::QueuedConnection);
  if (answered.wait_for(kCallRegisterFunWait) != std::future_status::ready) {
    WriteLogText("CallRegisterFun 超时：" + name);
    return false;
  }
  return answered.get();
}

std::string TMyBrowser::ScreenSnapshot(const nlohmann::json& args) {
  const int quality = ArgCount(args) >= 3 ? std::atoi(ArgText(args, 2).c_str()) : 85;
  std::string file;
  bool whole = false;
  if (ArgCount(args) >= 2) {
    file = ArgText(args, 0);
    whole = ArgText(args, 1) == "True";
  }
  if (file.empty()) {
    file = NewTempFileName(".jpg");
  } else if (file.front() != '/') {
    file = (fs::temp_directory_path() / file).string();
  }
  try {
    QWidget* target = FRoot ? FRoot->RootWidget() : window();
    QRect rect;
    if (whole) rect = QRect(target->mapToGlobal(QPoint(0, 0)), target->size());
    if (!SnapshotScreenRect(rect, file, quality, target)) WriteLogText("ScreenSnapshot 异常：截图失败");
  } catch (const std::exception& e) {
    WriteLogText(std::string("ScreenSnapshot 异常：") + e.what());
  }
  return file;
}

namespace {
// Page argument i as an integer (`def` when unset or no number).
int32_t ArgInt(const nlohmann::json& args, size_t i, int32_t def) {
  if (!args.is_array() || i >= args.size() || !args[i].is_array() || args[i].size() != 2) return def;
  const auto& v = args[i][1];
  // Numbers outside the 32-bit range (and NaN) are no value, as in
  // TextToIntDef.
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(kMax) ? v.get<int32_t>() : def;
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    return n >= kMin && n <= kMax ? static_cast<int32_t>(n) : def;
  }
  if (v.is_number()) {
    const double d = v.get<double>();
    return d >= static_cast<double>(kMin) && d <= static_cast<double>(kMax) ? static_cast<int32_t>(d) : def;
  }
  if (v.is_string()) {
    const std::string text = v.get<std::string>();
    int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : def;
  }
  return def;
}
// The page's values as they go to a page callback.
nlohmann::json PageValues(const nlohmann::json& args) {
  nlohmann::json values = nlohmann::json::array();
  for (size_t i = 0; i < ArgCount(args); ++i) {
    const auto& e = args[i];
    if (e.is_array() && e.size() == 2 && !e[1].is_null()) values.push_back(e[1]);
    else values.push_back("");
  }
  return values;
}
}  // namespace

void TMyBrowser::ShowForm(bool bubble, const nlohmann::json& args, int32_t callerNo) {
  try {
    TShowFormRequest request;
    size_t count = ArgCount(args);
    // A callback (the last argument) makes the window modal.
    request.modal = callerNo >= 1 && count > 0;
    if (request.modal) --count;
    request.callerNo = callerNo;
    request.bubble = bubble;
    request.url = ArgText(args, 0);
    request.useIE = ArgText(args, 1) == "True";
    const int32_t width = ArgInt(args, 2, 0), height = ArgInt(args, 3, 0);
    std::string list;
    if (count == 5) {
      list = ArgText(args, 4);
    } else if (count >= 6) {
      request.title = ArgText(args, 4);
      if (bubble) {
        request.autoCloseTime = ArgInt(args, 5, 0);
        list = ArgText(args, 6);
      } else {
        list = ArgText(args, 5);
        request.name = ArgText(args, 6);
        request.formData = ArgText(args, 7);
      }
    }
    auto params = NewPresetControlParams();
    if (width > 0) params->SetIntParamValue("Width", width);
    if (height > 0) params->SetIntParamValue("Height", height);
    params->SetParamValue("StayOnTop", "1");
    bool openMode = false;
    for (const char* key : {"HideHeadBar", "OpenMode", "HideBoard", "HidePageControl", "HideToolBar", "Fixed",
                            "HideWebBoarder", "HideActionButton", "FullScreen", "StayOnTop", "KeepSession"}) {
      const std::string value = GetParamA(list, key);
      if (value.empty()) continue;
      params->SetParamValue(key, value.c_str());
      if (std::string_view(key) == "OpenMode") openMode = true;
    }
    if (!openMode) params->SetIntParamValue("OpenMode", 3);
    if (bubble) params->SetParamValue("AsPopBubble", "1");
    request.url = GetOrlath().SetMacroValue(request.url);
    const char* hideHead = params->GetParamValue("HideHeadBar");
    if (hideHead != nullptr && std::string(hideHead) == "1" && CanRaiseEvents()) {
      auto context = NewAppContext({"URL", "targetFrameName"}, {request.url, request.name});
      auto& asked = static_cast<TAppcontext*>(context->Instance())->Params();
      PresetControlParams(&asked);
      std::string data;
      QPointer<TMyBrowser> self(this);
      const bool delivered = SendEvent(weNewWindow2, "OnNewWindow2", data, context.get(), 0);
      if (!self) return;  // the host closed the window in its callback
      if (delivered) {
        if (asked.GetParamAsBoolean("Cancel", false)) return;
        if (const char* address = asked.GetParamValue("URL"); address != nullptr) request.url = address;
      }
    }
    request.params = params.get();
    if (FRoot == nullptr || !FRoot->ShowPageForm(this, request)) WriteLogText("ShowForm：窗口未显示 " + request.url);
  } catch (const std::exception& e) {
    WriteLogText(std::string("ShowForm异常：") + e.what());
  }
}

void TMyBrowser::ModalResult(const nlohmann::json& args, int32_t callerNo) {
  if (!FRoot) return;
  // A window a page opened modally: the values go to that page's
  // callback and the window closes.
  if (TMyBrowser* opener = FRoot->ModalOpener()) {
    bool alive;
    {
      std::lock_guard guard(gBrowsersLock);
      alive = std::find(gBrowsers.begin(), gBrowsers.end(), opener) != gBrowsers.end();
    }
    if (alive) {
      if (opener->FModalFormCallNo == 0) {
        WriteLogText("JS调JS 失败，未找到函数的注册NO");
      } else if (opener->FDocument != opener->FModalFormDocument) {
        // The page that opened the window is gone: its number now names
        // nothing, or a callback of another document.
        WriteLogText("JS调JS 失败，打开窗口的页面已更换");
      } else {
        WriteLogText("JS调用JS：" + std::to_string(opener->FModalFormCallNo));
        opener->CallJsFunObj(opener->FModalFormCallNo, PageValues(args));
      }
    }
    FRoot->CloseRootWindow();
    return;
  }
  if (FRoot->ModalPageWindow()) {
    // Its opener closed first: the window ends, the values go nowhere.
    WriteLogText("JS调JS 失败，打开窗口的页面已关闭");
    FRoot->CloseRootWindow();
    return;
  }
  IAppContext* modal = FRoot->ModalAppContext();
  if (modal == nullptr) return;
  IJsCallerInf* raw = nullptr;
  modal->JsCaller(&raw);
  auto caller = intf::IntfPtr<IJsCallerInf>::Adopt(raw);
  if (!caller) return;
  const int32_t hostNo = HostCallNo(callerNo);
  const std::string json = CallText("ModalResult", args, 0, hostNo, caller.get());
  if (auto* own = dynamic_cast<TJsCallerInf*>(caller.get())) own->SetCall(hostNo, FWebID, "ModalResult", json);
  if (caller->FunCount() >= 1) FRoot->PostModalResult(caller->GetFunParamAsInteger(0, 0));
}

bool TMyBrowser::OpenApp(const nlohmann::json& args) {
  if (ArgCount(args) == 0) return false;
  try {
    fs::path file = ArgText(args, 0);
    const fs::path inFramework = GetOrlath().Env().libraryFolder / file.filename();
    std::error_code ec;
    if (!file.has_parent_path() && fs::exists(inFramework, ec)) file = inFramework;
    platform::Command cmd;
    std::error_code perm;
    const bool runnable = fs::is_regular_file(file, ec) &&
                          (fs::status(file, perm).permissions() & fs::perms::owner_exec) != fs::perms::none;
    if (runnable) {
      cmd.program = file;
      // The parameter text is split as the system splits a command line
      // (quotes group, backslashes escape quotes); no shell sees it.
      if (ArgCount(args) >= 2) cmd.args = platform::SplitCommandLine(ArgText(args, 1));
      cmd.workingDir = file.parent_path();
    } else {
      // A document opens with the desktop's handler.
      cmd.program = "xdg-open";
      cmd.args = {file.string()};
    }
    std::error_code error;
    return platform::StartDetached(cmd, error) > 0;
  } catch (const std::exception& e) {
    WriteLogText(std::string("OpenApp异常：") + e.what());
    return false;
  }
}

// ---- chat links and library commands ------------------------------------------------

namespace {
std::mutex gChatLock;
std::string gChatWebHost;
fs::path gExternalBrowser = "xdg-open";
std::mutex gDllLock;
std::map<fs::path, std::unique_ptr<platform::Module>> gDllModules;  // loaded once, never unloaded
using TDllCommandFn = bool (*)(const intf::WebStr* items, int32_t highIndex, intf::WebStr& result);
}  // namespace

void TMyBrowser::SetChatWebHost(const std::string& host) {
  std::lock_guard guard(gChatLock);
  gChatWebHost = platform::LowerCase(host);
}

void TMyBrowser::SetExternalBrowser(const fs::path& program) {
  std::lock_guard guard(gChatLock);
  gExternalBrowser = program.empty() ? fs::path("xdg-open") : program;
}

bool TMyBrowser::IsChatLink(const std::string& address) {
  const std::string l = platform::LowerCase(address);
  if (l.find("tencent://") != std::string::npos) return true;
  std::lock_guard guard(gChatLock);
  return !gChatWebHost.empty() && l.find(gChatWebHost) != std::string::npos;
}

bool TMyBrowser::OpenChatLink(const std::string& address) {
  platform::Command cmd;
  {
    std::lock_guard guard(gChatLock);
    cmd.program = gExternalBrowser;
  }
  cmd.args = {address};
  std::error_code ec;
  WriteLogText("聊天链接：" + address);
  return platform::StartDetached(cmd, ec) > 0;
}

void TMyBrowser::DllCommand(const std::string& rest) {
  std::vector<std::string> items;
  size_t from = 0;
  while (from <= rest.size()) {
    const size_t slash = rest.find('/', from);
    const std::string item = platform::Trim(
        rest.substr(from, slash == std::string::npos ? std::string::npos : slash - from), platform::TrimSet::Blanks);
    if (!item.empty()) items.push_back(QUrl::fromPercentEncoding(QByteArray::fromStdString(item)).toStdString());
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  if (items.size() < 2) return;
  const std::string& name = items[0];
  // A plain file name only: never a path the page chooses.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos) {
    WriteLogText("DLL 命令被拒绝：" + name);
    return;
  }
  const fs::path programFolder = GetOrlath().Env().programPath.parent_path();
  const std::string file = platform::PlatformModuleName(name);
  fs::path path;
  std::error_code ec;
  for (const fs::path& folder : {programFolder, programFolder.parent_path()}) {
    if (!folder.empty() && fs::is_regular_file(folder / file, ec)) {
      path = folder / file;
      break;
    }
  }
  if (path.empty()) {
    WriteLogText("DLL 命令：未找到 " + file);
    return;
  }
  TDllCommandFn fn = nullptr;
  {
    std::lock_guard guard(gDllLock);
    auto& module = gDllModules[path];
    if (!module) module = std::make_unique<platform::Module>(platform::Module::Load(path));
    if (!*module) {
      WriteLogText("DLL 命令：加载失败 " + path.string() + " " + module->error());
      return;
    }
    fn = module->Find<bool(const intf::WebStr*, int32_t, intf::WebStr&)>(items[1].c_str());
  }
  if (fn == nullptr) return;
  std::vector<intf::WebStr> args;
  for (size_t i = 2; i < items.size(); ++i) args.push_back(platform::Utf8ToUtf16(items[i]));
  intf::WebStr result;
  const bool ok = fn(args.data(), static_cast<int32_t>(args.size()) - 1, result);
  if (ok && !result.empty()) ExcuteScript(platform::Utf16ToUtf8(result));
}

// ---- source check and text files ----------------------------------------------------

namespace {
std::mutex gFileLock;
std::string gCloudStorageAddress;
TMyBrowser::TSaveDialog gSaveDialog;
TMyBrowser::TOverwriteQuestion gOverwriteQuestion;

std::string Extension(const std::string& address) {
  const std::string t = platform::LowerCase(platform::Trim(address, platform::TrimSet::Blanks));
  const size_t dot = t.rfind('.');
  return dot == std::string::npos ? std::string() : t.substr(dot);
}
}  // namespace

void TMyBrowser::SetCloudStorageAddress(const std::string& address) {
  std::lock_guard guard(gFileLock);
  gCloudStorageAddress = platform::LowerCase(address);
}

int32_t TMyBrowser::SourceCheck(const std::string& lowerSource) {
  if (lowerSource.size() > 50) {
    std::string cloud;
    {
      std::lock_guard guard(gFileLock);
      cloud = gCloudStorageAddress;
    }
    if (!cloud.empty() && lowerSource.substr(0, 500).find(cloud + "/") != std::string::npos &&
        lowerSource.find("class=\"error-404\">") != std::string::npos) {
      return 3;
    }
    return 0;
  }
  return lowerSource.find("<body></body>") != std::string::npos ? 2 : 0;
}

bool TMyBrowser::IsDownloadAddress(const std::string& address) {
  if (platform::Trim(address, platform::TrimSet::Blanks).size() < 5) return false;
  const std::string ext = Extension(address);
  return !ext.empty() && std::string(".png.jpg.jpeg.bmp.doc.docx.xls.xlsx.txt.zip.rar.ini.").find(ext + ".") != std::string::npos;
}

bool TMyBrowser::IsTextFileAddress(const std::string& address) {
  return IsDownloadAddress(address) && Extension(address) == ".txt";
}

void TMyBrowser::SetSaveDialog(TSaveDialog dialog) {
  std::lock_guard guard(gFileLock);
  gSaveDialog = std::move(dialog);
}

void TMyBrowser::SetOverwriteQuestion(TOverwriteQuestion question) {
  std::lock_guard guard(gFileLock);
  gOverwriteQuestion = std::move(question);
}

bool TMyBrowser::SaveTextFile() {
  const std::string url = FcurTxtUrl;
  std::string body, error;
  if (!HttpGetText(url, CookieHeaderFor(url), body, error)) {
    WriteLogText("文本文件下载失败：" + url + " " + error);
    return false;
  }
  // The text as lines, written back with CR LF.
  std::string text;
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find_first_of("\r\n", at);
    if (end == std::string::npos) end = body.size();
    text += body.substr(at, end - at) + "\r\n";
    if (end < body.size() && body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n') ++end;
    at = end + 1;
  }
  std::string proposed = url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1, 1000);
  TSaveDialog dialog;
  TOverwriteQuestion question;
  {
    std::lock_guard guard(gFileLock);
    dialog = gSaveDialog;
    question = gOverwriteQuestion;
  }
  // The dialogs run events: the window may close and the view go while
  // they are open. Nothing of the view is touched after them; a dialog of
  // the view's lives on the heap, goes with it and counts as cancelled
  // (ExecViewDialog).
  QPointer<TMyBrowser> self(this);
  std::optional<fs::path> chosen;
  if (dialog) {
    chosen = dialog(proposed);
  } else {
    QFileDialog* save = NewViewFileDialog(this, "TextFileSaveDialog", QString());
    save->setAcceptMode(QFileDialog::AcceptSave);
    save->setFileMode(QFileDialog::AnyFile);
    save->setOption(QFileDialog::DontConfirmOverwrite);  // the question below asks
    save->setNameFilters({QStringLiteral("文本文件 (*.txt)"), QStringLiteral("全部文件 (*.*)")});
    save->setDefaultSuffix(QStringLiteral("txt"));
    save->selectFile(QString::fromStdString(proposed));
    ExecViewDialog<QFileDialog>(save, [&chosen](QFileDialog& d) {
      const QStringList files = d.selectedFiles();
      if (d.result() == QDialog::Accepted && !files.isEmpty() && !files.first().isEmpty()) {
        chosen = fs::path(files.first().toStdString());
      }
    });
  }
  if (!self || !chosen || chosen->empty()) return false;
  std::error_code ec;
  if (fs::exists(*chosen, ec)) {
    const std::string ask = "您要保存的文件已经存在，是否复盖？";
    bool ok = false;
    if (question) {
      ok = question(ask, "提示");
    } else {
      ok = ExecViewDialog(new QMessageBox(QMessageBox::Warning, "提示", QString::fromStdString(ask),
                                          QMessageBox::Ok | QMessageBox::Cancel, this)) == QMessageBox::Ok &&
           self;
    }
    if (!ok) return false;
  }
  std::string writeError;
  if (!platform::ReplaceFileAtomically(*chosen, text, writeError)) {
    WriteLogText("保存文本文件异常：" + writeError);
    // The user learns that nothing was saved, and why (a folder that cannot
    // be written, a full disk), over the view.
    if (self) {
      auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("提示"),
                                  QStringLiteral("文件未能保存：%1\n%2")
                                      .arg(QString::fromStdString(chosen->string()), QString::fromStdString(writeError)),
                                  QMessageBox::Ok, this);
      box->setObjectName(QStringLiteral("TextFileSaveError"));
      box->setTextFormat(Qt::PlainText);
      ExecViewDialog(box);
    }
    return false;
  }
  return true;
}

// ---- the pre-buffer notification ------------------------------------------------------

void TMyBrowser::SetPreBufferIdleThreshold(int64_t ms) { ResManage().FiLoadEndWait = static_cast<int32_t>(ms); }

void TMyBrowser::NoteResourceActivity() { FiCanPreLoadSetTime = NowMs(); }

bool TMyBrowser::TakePreLoad() {
  if (FbCanPreLoad) return true;
  const int64_t now = NowMs();
  if (FiCanPreLoadSetTime > 0 && now - FiCanPreLoadSetTime < kPreLoadActivityMs) {
    FiCanPreLoadSetTime = now;
    return true;
  }
  return false;
}

QPointer<TMyBrowser> TMyBrowser::FindByWebID(int32_t webId) {
  if (webId <= 0) return {};
  for (TMyBrowser* b : Browsers()) {
    if (b->WebID() == webId) return QPointer<TMyBrowser>(b);
  }
  return {};
}

void TMyBrowser::Timer3Timer() {
  const int64_t elapsed = NowMs() - FiCanPreLoadSetTime;
  // The cache's load-end wait and request counter: a failed start page sets
  // them (100 ms, no request) so that the view goes off line at once.
  if (elapsed < ResManage().FiLoadEndWait.load() || FbCanPreLoad || !FbNeedNotifyLoadEnd) return;
  FbNeedNotifyLoadEnd = false;
  if (CacheRequestCount() > 0) {
    WriteLogText("缓存触发：" + std::to_string(elapsed));
    QPointer<TMyBrowser> self(this);
    QMetaObject::invokeMethod(this, [self] { if (self) self->NotifyLoadEnd(); }, Qt::QueuedConnection);
  } else {
    QPointer<TMyBrowser> self(this);
    QMetaObject::invokeMethod(this, [self] { if (self) self->ShowOfflinePage(2); }, Qt::QueuedConnection);
    WriteLogText("目标页加载失败,转入离线页面");
  }
  FTimer3->stop();
}

void TMyBrowser::NotifyLoadEnd() {
  ExcuteScript("if (typeof(OnLoadEnd) == 'function'){OnLoadEnd();}");
  WriteLogText("已触发OnLoadEnd");
}

// ---- page scripts ------------------------------------------------------------------

namespace {

// What scripts see as `Self`: the window the view sits in.
class TViewScriptForm final : public pascalscript::ScriptForm {
 public:
  explicit TViewScriptForm(QWidget* widget) : widget_(widget) {
    if (widget) {
      caption = widget->windowTitle().toStdString();
      left = widget->x();
      top = widget->y();
      width = widget->width();
      height = widget->height();
      visible = widget->isVisible();
    }
  }
  void Show() override {
    visible = true;
    if (widget_) widget_->show();
  }
  void Hide() override {
    visible = false;
    if (widget_) widget_->hide();
  }
  void Close() override {
    visible = false;
    if (widget_) widget_->close();
  }

 private:
  QPointer<QWidget> widget_;
};

// What scripts see as `Application`; its events are handled while a script runs.
class TViewScriptApplication final : public pascalscript::ScriptApplication {
 public:
  TViewScriptApplication() { title = QCoreApplication::applicationName().toStdString(); }
  void ProcessMessages() override { QCoreApplication::processEvents(); }
};

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

bool IsMainScript(const std::string& url) { return platform::LowerCase(url).find("mainscript.pas") != std::string::npos; }

}  // namespace

std::string ScriptAnswerText(const pascalscript::TVoreltaParams& output) {
  using pascalscript::Kind;
  nlohmann::json types = nlohmann::json::array(), values = nlohmann::json::array();
  for (const auto& value : output.FParams) {
    const pascalscript::Value& v = value.kind == Kind::Ref && value.ref ? *value.ref : value;
    switch (v.kind) {
      case Kind::Bool: types.push_back(1); values.push_back(v.AsBool()); break;
      case Kind::Int: types.push_back(0); values.push_back(v.AsInt()); break;
      case Kind::Float: types.push_back(3); values.push_back(v.AsFloat()); break;
      case Kind::Str: types.push_back(4); values.push_back(v.AsStr()); break;
      case Kind::Empty:
      case Kind::Null: types.push_back(4); values.push_back(""); break;
      default: throw std::runtime_error("not support type: " + std::to_string(static_cast<int>(v.kind)));
    }
  }
  return nlohmann::json{{"paramTypes", types}, {"paramValues", values}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const TMyBrowser::TRegisteredFun* TMyBrowser::RegisteredFun(const std::string& name) const {
  const auto it = FlstRegFuns.find(name);
  return it != FlstRegFuns.end() && it->second.document == FDocument ? &it->second : nullptr;
}

void TMyBrowser::ClearPageState() {
  FlstRegFuns.clear();
  if (FlstResDatas) FlstResDatas->Clear();
}

std::vector<TPageScriptRecord> TMyBrowser::PageScripts() const {
  return FlstResDatas ? FlstResDatas->Records() : std::vector<TPageScriptRecord>{};
}

size_t TMyBrowser::HeldPageScripts() const { return FlstResDatas ? FlstResDatas->Held() : 0; }

std::shared_ptr<pascalscript::TPSScriptMgnt> TMyBrowser::ScriptHost() {
  if (!FPSScript) {
    QWidget* owner = FRoot ? FRoot->RootWidget() : window();
    FPSScript = std::make_shared<pascalscript::TPSScriptMgnt>(std::make_shared<TViewScriptForm>(owner),
                                                              std::make_shared<TViewScriptApplication>());
    QPointer<TMyBrowser> self(this);
    FPSScript->SetOnExcuteJavaScript([self](const std::string& script) {
      if (self) self->ExcuteScript(script);
      return true;
    });
  }
  return FPSScript;
}

void TMyBrowser::BeginInitPsScript(bool includeMain) {
  const auto start = std::chrono::steady_clock::now();
  int64_t compileMs = 0;
  std::string text;
  try {
    // Held here: the script and the error box run events, in which the view
    // may go; from there on only the host and the copies are touched.
    const auto held = ScriptHost();
    auto& host = *held;
    host.Script().clear();
    for (const auto& record : PageScripts()) {
      if (record.finished && !record.data.empty()) {
        if (IsMainScript(record.url) && !includeMain) continue;
        std::istringstream stream(record.data);
        host.AppendScript(stream);
        continue;
      }
      WriteLogText("无法加载：" + record.url);
      if (GetOrlath().ControlParams.Browser.EnableDebugLog) ShowErrorBox("无法加载：" + record.url);
    }
    if (includeMain && !host.Script().empty()) {
      for (const auto& line : host.Script()) text += line + "\r\n";
      const bool compiled = host.Compile();
      if (compiled) compileMs = ElapsedMs(start);
      if (compiled && host.Execute()) {
        WriteLogText("程序运行OK：\r\n" + text);
      } else {
        WriteLogText("程序运行异常：" + host.sMessage() + "\r\n" + text);
        if (GetOrlath().ControlParams.Browser.EnableDebugLog) ShowErrorBox("程序运行异常：" + host.sMessage());
      }
    }
    WriteLogText("脚本耗时：" + std::to_string(ElapsedMs(start)) + " 编译耗时：" + std::to_string(compileMs) +
                 " 脚本大小：" + std::to_string(QString::fromStdString(text).size()));
  } catch (const std::exception& e) {
    WriteLogText(std::string("BeginInitPsScript异常：") + e.what());
  }
}

std::string TMyBrowser::GetIncludeScript(bool includeMain) {
  std::string text;
  for (const auto& record : PageScripts()) {
    if (record.finished && !record.data.empty()) {
      if (IsMainScript(record.url) && !includeMain) continue;
      std::string bytes = record.data;
      if (const size_t nul = bytes.find('\0'); nul != std::string::npos) bytes.resize(nul);
      text += bytes + "\r\n";
      continue;
    }
    WriteLogText("GetIncludeScript无法加载：" + record.url);
    if (GetOrlath().ControlParams.Browser.EnableDebugLog) ShowErrorBox("GetIncludeScript无法加载：" + record.url);
  }
  return text;
}

std::string TMyBrowser::RunScript(const std::string& script) {
  QWidget* owner = FRoot ? FRoot->RootWidget() : window();
  pascalscript::TPSScriptMgnt host(std::make_shared<TViewScriptForm>(owner),
                                   std::make_shared<TViewScriptApplication>());
  host.SetScript({script});
  if (!host.Compile()) {
    WriteLogText("RunScript 编译脚本异常：" + host.sMessage() + " -> " + script);
    return host.sMessage();
  }
  if (!host.Execute()) {
    WriteLogText("RunScript 执行脚本异常：" + host.sMessage() + " -> " + script);
    return host.sMessage();
  }
  return {};
}

std::optional<std::string> TMyBrowser::ScriptCall(const std::string& n, const nlohmann::json& args, int32_t callerNo) {
  if (ArgCount(args) == 0) return std::nullopt;
  // A script runs events (and so do the waits below): the window may close
  // and the view go, or another document come. A call whose view or
  // document is gone answers as a call of a closed page: nothing.
  QPointer<TMyBrowser> self(this);
  const uint64_t document = FDocument;
  auto gone = [&] { return !self || FDocument != document; };
  if (n == "loadscript") {
    const auto host = ScriptHost();
    host->SetScript({ArgText(args, 0)});
    const bool ok = host->Compile() && host->Execute();
    if (gone()) return std::nullopt;
    const nlohmann::json answer = {{"paramTypes", {1, 4}}, {"paramValues", {ok, ok ? std::string() : host->sMessage()}}};
    CallJsParamFun(callerNo, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return std::nullopt;
  }
  if (n == "runscript") {
    // The scripts the document ran so far, all of them.
    if (!WaitForPageScripts()) return std::nullopt;
    BeginInitPsScript(true);
    if (gone()) return std::nullopt;
    const std::string included = GetIncludeScript(false);
    if (gone()) return std::nullopt;
    const std::string error = RunScript(included + ArgText(args, 0));
    if (gone()) return std::nullopt;
    const nlohmann::json answer = {{"paramTypes", {1, 4}}, {"paramValues", {error.empty(), error}}};
    const std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (callerNo != 0) CallJsParamFun(callerNo, text);
    return text;
  }
  // callscript: the procedure's input from the page's values, its output
  // as typed answer values.
  auto input = std::make_shared<pascalscript::TVoreltaParams>();
  auto output = std::make_shared<pascalscript::TVoreltaParams>();
  for (size_t i = 1; i < ArgCount(args); ++i) {
    const auto& e = args[i];
    const nlohmann::json v = e.is_array() && e.size() == 2 ? e[1] : nlohmann::json();
    if (v.is_boolean()) input->AddV(pascalscript::Value::Bool(v.get<bool>()));
    else if (v.is_number_integer()) input->AddV(pascalscript::Value::Int(v.get<int64_t>()));
    else if (v.is_number()) input->AddV(pascalscript::Value::Float(v.get<double>()));
    else if (v.is_string()) input->AddV(pascalscript::Value::Str(v.get<std::string>()));
    else if (v.is_null()) input->AddV(pascalscript::Value::Str(""));
  }
  ScriptHost()->CallProc(ArgText(args, 0), input, output);
  if (gone()) return std::nullopt;
  const std::string text = ScriptAnswerText(*output);
  if (callerNo != 0) CallJsParamFun(callerNo, text);
  return std::nullopt;
}

bool TMyBrowser::isDebugEnable() {
  const fs::path ini = GetOrlath().Env().libraryFolder / "config.ini";
  std::error_code ec;
  if (!fs::is_regular_file(ini, ec)) return false;
  return platform::IniFile(ini).ReadInteger("system", "Debug", 0) == 1;
}

}  // namespace hostara
