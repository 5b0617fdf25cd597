/*
 * Keeps a separate translucent window with a drop shadow lined up under a form. eventFilter turns
 * the form's events into window-position records for FormPosChange, which runs FormChanging and
 * then FormChanged; these build the picture, place the window and show or hide it. One timer
 * serves three jobs in turn: the delayed switch-on, a delayed grab of the form's image, and a
 * watchdog that hides the shadow of a form no longer showing. FActiveValue gates following,
 * building and showing, so nothing appears before the delay started by SetActive(true) has run
 * out.
 */
#include "base/widgets/f_ShadowFrame.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QResizeEvent>
#include <QTimer>

#include "platform/qt/Compositing.h"
#include "platform/qt/QtMessagePoster.h"

namespace widgets {

namespace {

// Puts the shadow, then the form, on top; the off-screen platform does not
// stack windows.
void RaisePair(QWidget* shadow, QWidget* form) {
  // Read once, on the first call, which therefore has to come after the application object exists.
  static const bool stacks = QGuiApplication::platformName() != "offscreen";
  if (!stacks) return;
  shadow->raise();
  form->raise();
}

constexpr int kRepaintDelayMs = 200;
constexpr int kWatchdogMs = 5000;
// No size, no move, no z-order, no activation, show.
constexpr uint32_t kShowInPlace = 0x57;

}  // namespace

TShadowOptions TFormShadow::FrameworkOptions() {
  TShadowOptions options;
  options.showDelayMs = 200;
  options.cursorShows = true;
  options.answersReset = true;
  options.forcedPlacement = true;
  return options;
}

TShadowOptions TFormShadow::ChooserOptions() {
  TShadowOptions options;
  options.cursorShows = true;
  return options;
}

TFormShadow::TFormShadow(QWidget* owner) : TFormShadow(owner, TShadowOptions{}) {}

TFormShadow::TFormShadow(QWidget* owner, const TShadowOptions& options)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint),
      FOptions(options) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Freed with its owner, though it is a window of its own.
  if (owner != nullptr) connect(owner, &QObject::destroyed, this, &QObject::deleteLater);
  // The timer is not single-shot: the show and repaint jobs stop it themselves, while the watchdog
  // keeps firing.
  FUpdateShadowTimer = new QTimer(this);
  connect(FUpdateShadowTimer, &QTimer::timeout, this, &TFormShadow::OnTimer);
  if (FOptions.answersReset) {
    FWindow = platform::MessageWindow::Create(
        "TFormShadow", "",
        [this](const platform::WindowMessage& msg) -> int64_t {
          if (msg.message == kResetMessage) ResetShadow();
          return 0;
        },
        platform::qt::QtMessagePoster(this));
  }
}

TFormShadow::~TFormShadow() {
  // The message window goes first, because its callback captures this and must not run during the
  // teardown.
  FWindow.reset();
  SetParentForm(nullptr);
}

platform::WindowHandle TFormShadow::Handle() const { return FWindow ? FWindow->handle() : 0; }

bool TFormShadow::FormShowing() const {
  const QWidget* form = FForm.data();
  return form != nullptr && form->isVisible();
}

bool TFormShadow::FormNormal() const {
  // False without a form too, so callers may use FForm once this has returned true.
  return FForm != nullptr && (FForm->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized |
                                                      Qt::WindowFullScreen)) == 0;
}

void TFormShadow::SetParentForm(QWidget* form) {
  if (form == FForm) return;
  if (FForm) {
    // Both ties to the old form are cut before the new one is stored; otherwise the old form's
    // later destruction would run Detach and drop the new form.
    FForm->removeEventFilter(this);
    disconnect(FForm, &QObject::destroyed, this, nullptr);
    FNeedCheckedWnd = false;
    FUpdateShadowTimer->stop();
  }
  FForm = form;
  if (FForm) {
    FForm->installEventFilter(this);
    // The form's removal notice: hidden and detached.
    connect(FForm, &QObject::destroyed, this, &TFormShadow::Detach);
    FNeedCheckedWnd = true;
  } else {
    HideShadowWindow();
  }
  FPicture.NeedRebuild();
  RefreshFormFrame(0);
}

void TFormShadow::Detach() {
  HideShadowWindow();
  // Runs while the form is being destroyed, so only the shadow's own state is touched and nothing
  // is called on the form.
  FForm = nullptr;
  FNeedCheckedWnd = false;
  FUpdateShadowTimer->stop();
}

void TFormShadow::SetActive(bool value) {
  // Compared with the last wish, not with FActiveValue, so repeating true during the delay does
  // not start the wait again.
  if (value == FPreActiveValue) return;
  FPreActiveValue = value;
  if (value) {
    StartTimer(TTimerJob::Show, FOptions.showDelayMs);
    ++FShowTimerStarts;
  } else {
    // Switching off has no delay, and stopping the timer also cancels a switch-on that is still
    // waiting.
    FActiveValue = false;
    FUpdateShadowTimer->stop();
    HideShadowWindow();
  }
}

void TFormShadow::SetShadowOffset(int value) {
  if (value == FShadowOffset) return;
  FShadowOffset = value;
  RefreshFormFrame(0);
}

void TFormShadow::SetShadowColor(const QColor& value) {
  if (value == FPicture.ShadowColor()) return;
  FPicture.SetShadowColor(value);
  update();
}

void TFormShadow::ResetShadow() {
  ++FResetCount;
  FPicture.NeedRebuild();
  RefreshFormFrame(0);
}

void TFormShadow::RefreshFormFrame(uint32_t flags) {
  if (FForm == nullptr) return;
  TWindowPos p;
  p.flags = SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED | flags;
  FormPosChange(p);
  // FormChanged returns without placing anything when the form's size is the one last built for,
  // so the forced placement is done here in any case. ShowShadowWindow still refuses while the
  // shadow is off or the form is hidden.
  if (FOptions.forcedPlacement && FForm != nullptr) {
    FShowFlag = kShowInPlace;
    const QPoint at = FForm->frameGeometry().topLeft();
    PlaceShadow(at.x(), at.y());
  }
}

// --- Showing and placing -------------------------------------------------

void TFormShadow::ShowShadowWindow() {
  // Where clear pixels would show black, no shadow is better than a frame;
  // a shadow without its form, or without a picture, shows nothing.
  static const bool translucent = platform::qt::TranslucentWindowsSupported();
  QWidget* form = FForm.data();
  if (!translucent || !FActiveValue || form == nullptr || !form->isVisible() || form->isMinimized() ||
      FPicture.Picture().isNull())
    return;
  // A visible shadow is not restacked here; the activation case of eventFilter calls RaisePair
  // itself for that.
  if (isVisible()) return;
  show();
  // Just below the form: the shadow comes up, the form over it.
  RaisePair(this, form);
}

void TFormShadow::HideShadowWindow() {
  if (isVisible()) hide();
}

// x and y are the form's top left corner. With a margin of 16 and no offset, a form at (100, 50)
// puts the shadow at (84, 34).
void TFormShadow::PlaceShadow(int x, int y) {
  const QImage& picture = FPicture.Picture();
  if (!picture.isNull())
    setGeometry(x - kShadowSize + FShadowOffset, y - kShadowSize + FShadowOffset, picture.width(), picture.height());
  // 0x17 adds the no-size, no-move, no-z-order and no-activate bits, which are not tested below.
  // Only the hide and show bits decide, and hide wins when both are set; with neither, the window
  // is placed but its visibility stays as it was.
  const uint32_t flags = FShowFlag | 0x17;
  if ((flags & SWP_HIDEWINDOW) != 0)
    HideShadowWindow();
  else if ((flags & SWP_SHOWWINDOW) != 0)
    ShowShadowWindow();
}

void TFormShadow::SetShowdownPos(int x, int y, bool forceShow, uint32_t flags) {
  // A hide bit joins whatever is pending and is kept unless forceShow is set, which replaces all
  // pending flags with show-in-place.
  FShowFlag |= flags & SWP_HIDEWINDOW;
  if (FShowFlag == 0 || forceShow) FShowFlag = kShowInPlace;
  PlaceShadow(x, y);
  FNeedCheckedWnd = true;
}

void TFormShadow::BuildForSize(int width, int height) {
  QWidget* form = FForm.data();
  if (!FActiveValue || form == nullptr || !form->isWindow()) return;
  // The remembered size changes only when a picture was really built, as FormChanged uses it to
  // tell whether there is work left.
  if (FPicture.BuildForSize(width, height)) {
    FPreWidth = width;
    FPreHeight = height;
    update();
  }
}

// --- The form's changes --------------------------------------------------

void TFormShadow::FormPosChange(const TWindowPos& p) {
  // Switched off, the shadow leaves the form's changes alone.
  if (!FActiveValue || FForm == nullptr) return;
  if (!FormShowing()) {
    HideShadowWindow();
    return;
  }
  FormChanging(p);
  // Checked again because FormChanged uses FForm without a test of its own.
  if (FForm == nullptr) return;
  if (!FormShowing()) {
    HideShadowWindow();
    return;
  }
  FormChanged(p);
}

void TFormShadow::FormChanging(const TWindowPos& p) {
  if (!FActiveValue || !FormNormal() || (p.flags & SWP_HIDEWINDOW) != 0) {
    HideShadowWindow();
    return;
  }
  if (!p.insertAfter && p.cx == 0 && p.cy == 0) {
    // A pure stacking or state change shows a shadow built for a form of
    // at least 6 x 6 pixels.
    const QImage& picture = FPicture.Picture();
    // With a margin of 16, a picture 38 pixels wide leaves 6 and passes, while 37 leaves 5 and
    // fails. An empty picture gives a negative number and fails as well.
    if (picture.width() - 2 * kShadowSize > 5 && picture.height() - 2 * kShadowSize > 5) {
      ShowShadowWindow();
      FNeedCheckedWnd = true;
    }
    return;
  }
  // A shrinking form gets its smaller shadow before it shrinks; a growing
  // one is left to the changed rule.
  const QSize before = FForm->frameGeometry().size();
  // Without an old size the current one stands in, so a plain move, which carries the current
  // size, never counts as shrinking.
  const int oldWidth = p.oldWidth >= 0 ? p.oldWidth : before.width();
  const int oldHeight = p.oldHeight >= 0 ? p.oldHeight : before.height();
  // One smaller side is enough, even if the other grows. Building here records the new size, so
  // FormChanged then finds nothing left to do.
  if ((p.cx < oldWidth || p.cy < oldHeight) && p.cx > 0 && p.cy > 0) {
    BuildForSize(p.cx, p.cy);
    const QImage& picture = FPicture.Picture();
    if (!picture.isNull())
      setGeometry(p.x - kShadowSize + FShadowOffset, p.y - kShadowSize + FShadowOffset, picture.width(),
                  picture.height());
    FShowFlag = 0;
    ScheduleRepaint();
    FNeedCheckedWnd = true;
  }
}

void TFormShadow::FormChanged(const TWindowPos& p) {
  const QRect frame = FForm->frameGeometry();
  const QImage& picture = FPicture.Picture();
  // A 300 x 200 frame needs a 332 x 232 picture with a margin of 16. If the picture does not fit,
  // even a move takes the other branch, which builds a new one.
  if ((p.flags & SWP_NOMOVE) == 0 && picture.width() == frame.width() + 2 * kShadowSize &&
      picture.height() == frame.height() + 2 * kShadowSize) {
    // Moved: the picture fits, only the place changes.
    if (FOptions.forcedPlacement) {
      SetShowdownPos(p.x, p.y, false, p.flags);
    } else {
      FShowFlag |= p.flags & SWP_HIDEWINDOW;
      if (FShowFlag == 0) FShowFlag = kShowInPlace;
      PlaceShadow(p.x, p.y);
    }
  } else {
    if (frame.width() == FPreWidth && frame.height() == FPreHeight) return;
    if (FormNormal()) BuildForSize(frame.width(), frame.height());
    FShowFlag |= p.flags & SWP_HIDEWINDOW;
    // With nothing pending, only a show bit in this change can show the shadow. A plain resize
    // carries none, so it places the window and leaves a hidden shadow hidden.
    if (FShowFlag == 0) FShowFlag = p.flags & SWP_SHOWWINDOW;
    PlaceShadow(frame.x(), frame.y());
    ScheduleRepaint();
  }
  FNeedCheckedWnd = true;
  // Cleared so that a hide or show bit acts on this change only and does not leak into the next
  // one.
  FShowFlag = 0;
}

void TFormShadow::HandleSize() {
  if (FormNormal())
    ShowShadowWindow();
  else
    HideShadowWindow();
}

bool TFormShadow::eventFilter(QObject* watched, QEvent* event) {
  // Events are only observed: the base filter returns false, so the form still receives each of
  // them.
  if (watched != FForm || !FActiveValue) return QWidget::eventFilter(watched, event);
  QWidget* form = FForm.data();
  const QRect frame = form->frameGeometry();
  TWindowPos p;
  p.x = frame.x();
  p.y = frame.y();
  switch (event->type()) {
    case QEvent::Move:
      p.cx = frame.width();
      p.cy = frame.height();
      p.flags = SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE;
      FormPosChange(p);
      break;
    case QEvent::Resize: {
      const auto* resize = static_cast<QResizeEvent*>(event);
      p.cx = frame.width();
      p.cy = frame.height();
      // The frame grows or shrinks with the client area.
      if (resize->oldSize().isValid()) {
        // The frame's borders are taken as unchanged. For a frame now 308 wide whose client area
        // went from 400 to 300, the old width is 308 - 300 + 400 = 408, which FormChanging sees as
        // shrinking.
        p.oldWidth = frame.width() - resize->size().width() + resize->oldSize().width();
        p.oldHeight = frame.height() - resize->size().height() + resize->oldSize().height();
      }
      p.flags = SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE;
      FormPosChange(p);
      break;
    }
    case QEvent::Show:
      // With cx and cy left at 0 this counts as a pure state change. The zero position is not
      // used, since SWP_NOMOVE makes FormChanged read the place from the frame.
      p.x = p.y = 0;
      p.flags = SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW;
      FormPosChange(p);
      if (FormShowing()) ShowShadowWindow();
      break;
    case QEvent::Hide:
      HideShadowWindow();
      break;
    case QEvent::WindowStateChange:
      if (FormShowing())
        HandleSize();
      else
        HideShadowWindow();
      break;
    case QEvent::WindowActivate:
      if (FormShowing()) {
        ShowShadowWindow();
        // Activation raised the form: the shadow goes back just below it.
        if (isVisible() && FormNormal()) RaisePair(this, form);
      } else if (FOptions.cursorShows) {
        HideShadowWindow();
      }
      break;
    case QEvent::Enter:
    case QEvent::CursorChange:
      if (FOptions.cursorShows) {
        if (FormShowing())
          ShowShadowWindow();
        else
          HideShadowWindow();
      }
      break;
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

// --- Timers ----------------------------------------------------------------

void TFormShadow::StartTimer(TTimerJob job, int ms) {
  // There is one timer, so a new job replaces the waiting one. A pending Show job is not displaced
  // by a repaint, because the form's changes are ignored until FActiveValue is true.
  FUpdateShadowTimer->stop();
  FTimerJob = job;
  FUpdateShadowTimer->setInterval(ms);
  FUpdateShadowTimer->start();
}

void TFormShadow::OnTimer() {
  switch (FTimerJob) {
    case TTimerJob::Show:
      OnShowTimer();
      break;
    case TTimerJob::Repaint:
      OnRepaintTimer();
      break;
    case TTimerJob::Watchdog:
      OnWatchdog();
      break;
  }
}

void TFormShadow::OnShowTimer() {
  FUpdateShadowTimer->stop();
  // Must be set before RefreshFormFrame, since FormPosChange ignores everything while this is
  // false.
  FActiveValue = FPreActiveValue;
  if (FForm != nullptr && FormShowing()) {
    RefreshFormFrame(FActiveValue ? SWP_SHOWWINDOW : SWP_HIDEWINDOW);
    if (FOptions.forcedPlacement && FActiveValue && FForm != nullptr) {
      const QPoint at = FForm->frameGeometry().topLeft();
      SetShowdownPos(at.x(), at.y(), true, 0);
    }
  }
  ScheduleRepaint();
}

// Each further size change starts the wait anew, so a form being dragged larger is grabbed once it
// has rested for 200 ms.
void TFormShadow::ScheduleRepaint() { StartTimer(TTimerJob::Repaint, kRepaintDelayMs); }

void TFormShadow::OnRepaintTimer() {
  FUpdateShadowTimer->stop();
  PaintFormImage();
  StartTimer(TTimerJob::Watchdog, kWatchdogMs);
}

void TFormShadow::OnWatchdog() {
  // While the form shows, the flag stays set and the check repeats every 5 seconds. Once the form
  // is found hidden the flag is cleared, and later ticks do nothing until a change sets it again.
  if (!FNeedCheckedWnd) return;
  if (!FormShowing()) {
    HideShadowWindow();
    FNeedCheckedWnd = false;
  }
}

void TFormShadow::PaintFormImage() {
  QWidget* form = FForm.data();
  // Grabbing renders the whole form, so it is done only when the size differs from the last grab;
  // new content at the same size does not cause another.
  if (form == nullptr || FFormBmpSize == form->size()) return;
  FFormBmpSize = form->size();
  FPicture.PaintFormImage(form->grab().toImage());
  ++FFormImages;
  update();
}

void TFormShadow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Source mode overwrites pixels together with their alpha. Blending would leave the old shadow
  // under the clear fill, and the picture's own alpha is copied unchanged.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.fillRect(rect(), Qt::transparent);
  const QImage& picture = FPicture.Picture();
  if (!picture.isNull()) painter.drawImage(0, 0, picture);
}

}  // namespace widgets
