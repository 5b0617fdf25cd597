/*
 * Extends the basic window with tray handling, bubble behaviour, timed closing and debug buttons.
 * The constructor wires the buttons and one timer, registers with the hidden main form and ends in
 * InitForm, which already shows the window, so whatever a show event touches is set up before that
 * call. One window at a time is held as the application's main window; it alone hides to the tray,
 * and its timer drives the tray blink. A close passes CloseQuery, which may hide the window
 * instead, then OnClosed, which re-enables a disabled opener and ends the process, keeps the
 * window or frees it.
 */
#include "Hostara/windows/f_frmSubBrowser.h"

#include <QPointer>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QFrame>
#include <QToolButton>
#include <QMouseEvent>
#include <QPushButton>
#include <QShowEvent>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "Hostara/core/FrameLog.h"
#include "Hostara/core/f_orlath.h"
#include "platform/MessageWindow.h"

namespace hostara {

namespace {
TfrmSubBrowser* gAppMainForm = nullptr;
constexpr const char* kTrayText = "已最小化到托盘继续为您服务！\r\n如需关闭，可点击右键选择退出软件!";
}  // namespace

void ShowDevTools(TMyBrowser* view) {
  if (view == nullptr || view->Page() == nullptr || !TMyBrowser::isDebugEnable()) return;
  if (QWebEnginePage* existing = view->Page()->devToolsPage()) {
    // The page made below belongs to its own view, so the parent of an attached tools page is the
    // window to bring up; a parent that is no widget falls through to a new window.
    if (QWidget* w = qobject_cast<QWidget*>(existing->parent())) {
      w->show();
      w->raise();
      return;
    }
  }
  auto* tools = new QWebEngineView();
  tools->setAttribute(Qt::WA_DeleteOnClose);
  tools->setWindowTitle(QString::fromUtf8("调试窗口"));
  tools->setWindowFlag(Qt::WindowStaysOnTopHint);
  QFont font(QString::fromUtf8("宋体"));
  font.setPixelSize(13);
  tools->setFont(font);
  tools->resize(1237, 441);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect box(QPoint(0, 0), tools->size());
    // On a 1920x1080 screen at the origin the centre is (959,539), which puts the 1237x441 window
    // at (341,319).
    box.moveCenter(screen->geometry().center());
    tools->move(box.topLeft());
  }
  view->Page()->setDevToolsPage(tools->page());
  tools->show();
}

TfrmSubBrowser* TfrmSubBrowser::AppMainForm() { return gAppMainForm; }
void TfrmSubBrowser::SetAppMainForm(TfrmSubBrowser* form) {
  gAppMainForm = form;
  if (form != nullptr) form->CreateTray();
}

TfrmSubBrowser::TfrmSubBrowser(const TOpenNewFormSet& set, TProcWebBrowserEventEx onWebEvent)
    : TMainForm(false, "TfrmSubBrowser") {
  // The flags are set before InitForm shows the window. A bubble also notes the focused widget
  // first, because FormActivate hands the focus back to it.
  if (set.RunMode == RMAsPopBubble) {
    FcurActiveWnd = QApplication::focusWidget();
    FInitPopTime = std::chrono::steady_clock::now();
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setWindowFlag(Qt::Tool);
    setAttribute(Qt::WA_ShowWithoutActivating);
  } else if (GetOrlath().ControlParams.bInSubProc || set.RunMode == RMSingleProcInc) {
    setWindowFlag(Qt::Tool);
  }
  auto debugButton = [this](const char* text, int left) {
    auto* b = new QPushButton(QString::fromUtf8(text), pnlHead);
    b->setFixedSize(27, 16);
    b->move(left, 4);
    b->hide();
    return b;
  };
  Button1 = debugButton("调试", 120);
  Button3 = debugButton("刷新", 150);
  Button2 = debugButton("关闭", 180);
  // Ctrl+Shift+F10 opens the developer window like the debug button.
  auto* debugAction = new QAction(this);
  debugAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F10));
  debugAction->setShortcutContext(Qt::WindowShortcut);
  addAction(debugAction);
  connect(debugAction, &QAction::triggered, this, [this] {
    if (TMyBrowser* view = getCurrentCef()) ShowDevTools(view);
  });
  connect(Button1, &QPushButton::clicked, this, [this] {
    // The developer window of the current view.
    if (TMyBrowser* view = getCurrentCef()) ShowDevTools(view);
  });
  connect(Button2, &QPushButton::clicked, this, [this] {
    if (TMyBrowser* view = getCurrentCef()) view->SendWindowCloseEvent();
    btnClose->click();
  });
  connect(Button3, &QPushButton::clicked, this, [this] {
    if (TMyBrowser* view = getCurrentCef()) view->Reload();
  });
  tmrAutoClose.setInterval(3000);
  connect(&tmrAutoClose, &QTimer::timeout, this, [this] {
    // One timer with two uses: for the application's main window each timeout is a blink tick, for
    // other windows it is the automatic close. A window in use is asked again every 3 seconds
    // until it is no longer active.
    if (this == gAppMainForm) {
      TrayBlinkTick();
      return;
    }
    if (isActiveWindow()) {
      tmrAutoClose.start(3000);
      return;
    }
    FbCanClose = true;
    tmrAutoClose.stop();
    // Queued, so that close() runs after the timer's handler has returned.
    QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
  });
  bDisableCaFree = false;
  // Registered before InitForm, so the window is in the registry when its first show event runs.
  if (TMainForm* main = TMainForm::MainForm(false)) main->OnSubFormLive(true, this);
  FRunMode = static_cast<TWebRunMode>(set.RunMode);
  InitForm(set, onWebEvent);
  qApp->installEventFilter(this);
}

TfrmSubBrowser::~TfrmSubBrowser() {
  qApp->removeEventFilter(this);
  // Cleared before the sign-off below, so AppMainForm() no longer hands out a window that is going
  // away. The sign-off can end the process if this was the last window.
  if (gAppMainForm == this) gAppMainForm = nullptr;
  if (TMainForm* main = TMainForm::MainForm(false)) main->OnSubFormLive(false, this);
}

void TfrmSubBrowser::CreateTray() {
  const TControlParams& p = GetOrlath().ControlParams;
  // Mode 0 shows the icon at once with a greeting. Mode 3 only leaves mark 100, and the icon
  // appears with the first hide to the tray or the first blink.
  if (FHasTray || (p.iTaskbarICOMode != 0 && p.iTaskbarICOMode != 3)) return;
  FHasTray = true;
  auto services = GetWindowServices();
  if (p.iTaskbarICOMode == 3) {
    FTrayMark = 100;
  } else {
    services->ShowTray(true);
    services->ShowBalloon(p.sGlobalTitle, "欢迎使用" + p.sGlobalTitle);
  }
}

bool TfrmSubBrowser::MinimizeToTray() {
  const TControlParams& p = GetOrlath().ControlParams;
  // The result tells CloseQuery whether the window was hidden instead of closed; false leaves the
  // window untouched.
  if (this != gAppMainForm || !FHasTray || (p.iTaskbarICOMode != 0 && p.iTaskbarICOMode != 3)) return false;
  hide();
  if (FTrayMark == 100) {
    FTrayMark = 0;
    auto services = GetWindowServices();
    services->ShowTray(true);
    services->ShowBalloon(p.sGlobalTitle, p.sGlobalTitle + kTrayText);
  }
  return true;
}

void TfrmSubBrowser::RestoreFromTray() {
  if (TfrmSubBrowser* form = gAppMainForm) {
    form->showNormal();
    form->raise();
    form->activateWindow();
  }
}

void TfrmSubBrowser::MinWindow() {
  // Minimised first, then hidden if the setting asks for it; a window that has no tray stays
  // simply minimised.
  TMainForm::MinWindow();
  if (GetOrlath().ControlParams.bMinFormAutoHide) MinimizeToTray();
}

void TfrmSubBrowser::PageProcessEnded(TMyBrowser* view) {
  if (this != gAppMainForm || view != getCurrentCef()) return;
  // The first end counts 1 and reloads; a second end before a page has loaded counts 2 and stops
  // here, so a page that keeps ending its process cannot cause endless reloads.
  if (view->RenderEndsSinceLoad() > 1) {
    WriteLogText("主窗口页面进程再次结束，不再重新加载");
    return;
  }
  WriteLogText("主窗口页面进程已结束，重新加载");
  view->Reload();
}

void TfrmSubBrowser::TrayBlinkTick() {
  auto services = GetWindowServices();
  // While bubbles are open the index runs 1, 2, 3 and the icon name alternates between "emptyico"
  // on odd ticks and the empty name on even ones. The first tick without bubbles resets both;
  // later ones do nothing.
  if (GetOrlath().BubbleCnt() > 0) {
    ++FIcoIdx;
    if (FTrayMark == 100) {
      FTrayMark = 0;
      services->ShowTray(true);
    }
    services->SetTrayIcon(FIcoIdx % 2 == 1 ? "emptyico" : "");
  } else if (FIcoIdx != 0) {
    FIcoIdx = 0;
    services->SetTrayIcon("");
  }
}

void TfrmSubBrowser::SetAutoCloseTime(int delayMs) {
  // The count taken here is given back in OnClosed, so this is to be called once per bubble. A
  // delay of 0 starts no automatic close, but the blink still runs.
  if (FRunMode == RMAsPopBubble) {
    GetOrlath().AddBubbleCnt();
    if (gAppMainForm != nullptr) gAppMainForm->tmrAutoClose.start(500);
  }
  if (delayMs != 0) tmrAutoClose.start(delayMs);
}

void TfrmSubBrowser::showEvent(QShowEvent* event) {
  TMainForm::showEvent(event);
  // Queued until the show has finished. By then the window may be hidden again, which is why
  // BringFront checks visibility.
  QMetaObject::invokeMethod(this, [this] { BringFront(1); }, Qt::QueuedConnection);
}

void TfrmSubBrowser::BringFront(uint64_t) {
  if (FRunMode == RMSingleProcInc) {
    pnl_Container->setFrameShape(QFrame::NoFrame);
  } else if (!isMinimized() && isVisible() && FRunMode != RMAsPopBubble) {
    raise();
    activateWindow();
  }
  if (TMyBrowser* view = getCurrentCef(); view != nullptr && TMyBrowser::isDebugEnable()) {
    Button1->show();
    Button2->show();
    Button3->show();
  }
}

bool TfrmSubBrowser::CloseQuery() {
  const TControlParams& p = GetOrlath().ControlParams;
  if (this == gAppMainForm && p.bWhenCloseNeedAsk) {
    // The question runs events: the window may be freed while it asks.
    QPointer<TfrmSubBrowser> self(this);
    const bool ok = GetWindowServices()->AskOkCancel("您确定要退出系统吗？", "提示");
    // Without this test the lines below would touch members of a freed window. The false also
    // keeps closeEvent from reading any.
    if (!self) return false;
    if (!ok) {
      // Cancel refuses the close either way; the window goes to the tray if it has one and
      // otherwise stays where it is.
      MinimizeToTray();
      return false;
    }
    GetWindowServices()->ShowTray(false);
  } else if (MinimizeToTray()) {
    return false;
  }
  return true;
}

void TfrmSubBrowser::OnClosed() {
  if (FRunMode == RMAsPopBubble) GetOrlath().DecBubbleCnt();
  if (this == gAppMainForm) GetWindowServices()->ShowTray(false);
  // An opener disabled for a modal window takes input again.
  struct Reenable {
    // The destructor runs on each return below, so a window that is kept for reuse also releases
    // its opener and forgets it.
    TfrmSubBrowser* self;
    ~Reenable() {
      TMyBrowser* opener = self->FParentWebForm.data();
      if (opener != nullptr && !opener->isEnabled()) {
        opener->setEnabled(true);
        if (QWidget* top = opener->window()) top->setEnabled(true);
      }
      self->FParentWebForm = nullptr;
      self->FModalByPage = false;
    }
  } reenable{this};
  if (this == gAppMainForm && !GetOrlath().ControlParams.bIsPreRun) {
    // The application's main window ends the process.
    EndProcess();
    return;
  }
  // The code that sets this flag deletes the window itself, so no second deletion is scheduled.
  if (bDisableCaFree) {
    WriteLogText("关闭窗口-非Cafree方式 执行" + std::to_string(FNumber));
    return;
  }
  // A window that keeps its session stays alive after closing; ShowPageForm finds it again by
  // name.
  if (FKeepSession != 0) return;
  if (TMyBrowser* view = getCurrentCef()) view->SendWindowCloseEvent();
  WriteLogText("关闭窗口-Cafree方式 执行" + std::to_string(FNumber));
  deleteLater();
}

void TfrmSubBrowser::FormActivate() {
  WriteLogText("FormActivate " + std::to_string(Handle()));
  // Only the first 600 ms after creation count as the bubble's own popping up; a later click on it
  // activates it normally.
  if (FRunMode == RMAsPopBubble && FcurActiveWnd != nullptr &&
      std::chrono::steady_clock::now() - FInitPopTime < std::chrono::milliseconds(600)) {
    // A bubble does not take the focus from the window that had it.
    FcurActiveWnd->window()->activateWindow();
    FcurActiveWnd->setFocus();
    return;
  }
  TMainForm::FormActivate();
  if (IsEmbedded() && FOpenFormSet.CallerHd != 0) {
    platform::PostMessage(FOpenFormSet.CallerHd, WMCallerCommand, 4, Handle());
  }
}

bool TfrmSubBrowser::eventFilter(QObject* watched, QEvent* event) {
  // The filter sits on the whole application, so presses in other windows arrive too; only those
  // on a child widget of this one are reported. The event still goes on to the base class.
  if ((event->type() == QEvent::MouseButtonPress) && IsEmbedded() && FhParentHD != 0) {
    auto* w = qobject_cast<QWidget*>(watched);
    if (w != nullptr && w->window() == this && w != this) {
      // A click into the embedded page tells the host window.
      platform::PostMessage(FhParentHD, WMChildClicked, Handle(), Handle());
    }
  }
  return TMainForm::eventFilter(watched, event);
}

}  // namespace hostara
