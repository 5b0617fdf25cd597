#include "Hostara/windows/f_zoomForm.h"

#include <QPointer>

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QWindow>
#include <algorithm>
#include <chrono>

namespace hostara {

// ---- the frame form ----

QColor TZoomBorder::Color() { return QColor(255, 0, 0); }

TZoomBorder::TZoomBorder()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_NoSystemBackground);
  setObjectName("zoomBorder");
  setFocusPolicy(Qt::NoFocus);
}

void TZoomBorder::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Color());
}

void TZoomBorder::resizeEvent(QResizeEvent* event) {
  // Only the outline belongs to the window: the inside is cut away, so the
  // screen below shows through and no click lands on the frame.
  const QRect outer = rect();
  setMask(QRegion(outer).subtracted(QRegion(outer.adjusted(kLine, kLine, -kLine, -kLine))));
  QWidget::resizeEvent(event);
}

// ---- the component ----

TZoomForm::TZoomForm(QObject* owner) : QObject(owner), FChkEnable(new QTimer(this)) {
  FChkEnable->setObjectName("FChkEnable");
  FChkEnable->setInterval(kTimerInterval);
  connect(FChkEnable, &QTimer::timeout, this, &TZoomForm::OnTimer);
}

TZoomForm::~TZoomForm() {
  FChkEnable->stop();
  SetMouseEventControl(nullptr);
  delete Fborder;
}

int TZoomForm::HitCode(int width, int height, int x, int y) {
  x = std::max(x, 1);
  y = std::max(y, 1);
  const int B = kBand, W = width, H = height;
  auto in = [&](int l, int t, int r, int b) { return x >= l && x < r && y >= t && y < b; };
  if (in(0, 0, B, B)) return 13;
  if (in(W - B, H - B, W, H)) return 17;
  if (in(W - B, 0, W, B)) return 14;
  if (in(0, H - B, B, H)) return 16;
  if (in(B, 0, W - B, B)) return 12;
  if (in(0, B, B, H - B)) return 10;
  if (in(W - B, B, W, H - B)) return 11;
  if (in(B, H - B, W - B, H)) return 15;
  return -1;
}

QRect TZoomForm::SizeRect(const QRect& form, int dir, QPoint from, QPoint to) {
  int L = form.left(), T = form.top(), W = form.width(), H = form.height();
  const bool top = dir == 12 || dir == 13 || dir == 14;
  const bool bottom = dir == 15 || dir == 16 || dir == 17;
  const bool left = dir == 10 || dir == 13 || dir == 16;
  const bool right = dir == 11 || dir == 14 || dir == 17;
  if (top) {
    int d = to.y() - from.y();
    if (d > 0) d = std::min(d, H - kMinHeight);
    T += d;
    H -= d;
  }
  if (bottom) H = std::max(to.y() + H - from.y(), kMinHeight);
  if (left) {
    int d = to.x() - from.x();
    if (d > 0) d = std::min(d, W - kMinWidth);
    L += d;
    W -= d;
  }
  if (right) W = std::max(to.x() + W - from.x(), kMinWidth);
  return QRect(L, T, W, H);
}

QWidget* TZoomForm::Form() const { return FControlObj ? FControlObj->window() : nullptr; }

void TZoomForm::SetMouseEventControl(QWidget* control) {
  if (FControlObj) {
    FControlObj->removeEventFilter(this);
    FControlObj->unsetCursor();
  }
  FControlObj = control;
  if (control == nullptr) return;
  SetTranSizeEnable(true);
  control->setMouseTracking(true);
  control->installEventFilter(this);
}

void TZoomForm::ReleaseCapture() {
  // Only a grab of the controlled form is ours to end.
  QWidget* grabber = QWidget::mouseGrabber();
  QWidget* form = Form();
  if (grabber != nullptr && form != nullptr && (grabber == form || form->isAncestorOf(grabber))) {
    grabber->releaseMouse();
  }
}

void TZoomForm::SetTranSizeEnable(bool enable) {
  FTranSizeEnable = enable;
  ReleaseCapture();
  if (!enable) FpreOptTime = std::chrono::steady_clock::now();
  if (Fborder != nullptr) {
    Fborder->hide();
    return;
  }
  Fborder = new TZoomBorder;
  if (QWidget* control = FControlObj.data()) PlaceFrame(QRect(control->mapToGlobal(QPoint(0, 0)), control->size()));
}

void TZoomForm::EnableWindowMove(QWidget* object, int x, int y) {
  if (object == nullptr) {
    FOldX = FX = x;
    FOldY = FY = y;
    if (FRunMode == RMHandwork) {
      SetTranSizeEnable(true);
      FChkEnable->start();
    }
    return;
  }
  QWidget* control = FControlObj.data();
  if (control == nullptr) return;
  const QPoint at = control->mapFromGlobal(object->mapToGlobal(QPoint(x, y)));
  FOldX = at.x();
  FOldY = at.y();
  ReleaseCapture();
  const bool guardOver = !FpreOptTime.has_value() ||
                         std::chrono::steady_clock::now() - *FpreOptTime >= std::chrono::milliseconds(kSwitchOffGuard);
  if (!FTranSizeEnable || !guardOver) return;
  FFormMoveAction = true;
  FEnableShowRect = false;
  control->grabMouse();
  BeginControl(at.x(), at.y());
}

void TZoomForm::BeginControl(int x, int y) {
  FMovingPos = FPreMovingPos = QPoint(x, y);
  FIsControling = true;
  FScreenPos = QCursor::pos();
  FChkEnable->start();
}

void TZoomForm::ShowFrame() {
  if (Fborder == nullptr) return;
  if (!Fborder->isVisible()) Fborder->show();
  Fborder->raise();
}

QRect TZoomForm::SizeTarget(int x, int y) const {
  QRect target = SizeRect(Form()->geometry(), FmouoseDir, QPoint(FX, FY), QPoint(x, y));
  target.setWidth(std::max(target.width(), FMinWidth));
  target.setHeight(std::max(target.height(), FMinHeight));
  return target;
}

QRect TZoomForm::MoveTarget(int x, int y) const {
  const QRect bounds = Form()->geometry();
  return QRect(QPoint(bounds.left() + x - FOldX, bounds.top() + y - FOldY), bounds.size());
}

void TZoomForm::PlaceFrame(const QRect& r) {
  // The window system reports the frame window's bounds some time after
  // they were asked for: the report of an earlier request may show `r`
  // while a later request for other bounds is still on its way. Qt keeps
  // the bounds it last heard of twice (the widget's, and the window's, which
  // takes a report before the widget does) and sends no request for bounds
  // either holds, so the frame would end where that later request puts it.
  // Then the window is first asked for bounds neither holds.
  const QWindow* window = Fborder->windowHandle();
  auto held = [&](const QRect& bounds) {
    return Fborder->geometry() == bounds || (window != nullptr && window->geometry() == bounds);
  };
  if (FFrameRect != r && held(r)) {
    QRect aside = r.adjusted(0, 0, 1, 1);
    while (held(aside)) aside.adjust(0, 0, 1, 1);
    Fborder->setGeometry(aside);
  }
  FFrameRect = r;
  Fborder->setGeometry(r);
}

void TZoomForm::DrawSizeRect(int x, int y) {
  if (Form() == nullptr || Fborder == nullptr) return;
  if (FmouoseDir < 10 || FmouoseDir > 17) return;
  PlaceFrame(SizeTarget(x, y));
  ShowFrame();
}

void TZoomForm::MoveWindow(int x, int y, bool force) {
  if (Form() == nullptr || Fborder == nullptr) return;
  PlaceFrame(MoveTarget(x, y));
  if (!Fborder->isVisible() && (force || FEnableShowRect)) ShowFrame();
}

void TZoomForm::SetFormBound(bool onlyMove) {
  FFormMoveAction = false;
  QWidget* form = Form();
  if (!FTranSizeEnable || Fborder == nullptr || !Fborder->isVisible() || form == nullptr) return;
  // The pending events may close the form and free it, and this component
  // with it: nothing of either is touched then.
  struct Done {
    QPointer<TZoomForm> self;
    ~Done() {
      TZoomForm* zoom = self.data();
      if (zoom == nullptr) return;
      if (zoom->Fborder != nullptr) zoom->Fborder->hide();
      zoom->FReSizeing = false;
    }
  } done{this};
  QPointer<QWidget> formAlive(form);
  FReSizeing = true;
  Fborder->hide();
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  if (!done.self || !formAlive) return;
  const QRect target = FFrameRect;
  if (onlyMove) {
    if (target.topLeft() != form->geometry().topLeft()) form->move(form->pos() + target.topLeft() - form->geometry().topLeft());
    return;
  }
  if (target == form->geometry()) return;
  form->setUpdatesEnabled(false);
  struct Unlock {
    QWidget* form;
    ~Unlock() { form->setUpdatesEnabled(true); }
  } unlock{form};
  form->setGeometry(target);
}

void TZoomForm::ClearSizeRect() {
  if (Fborder != nullptr) Fborder->hide();
}

void TZoomForm::ForceShowBoard() { FEnableShowRect = true; }

void TZoomForm::ControlMouseDown(QWidget* control, QPoint p) {
  FX = p.x();
  FY = p.y();
  FmouoseDir = HitCode(control->width(), control->height(), p.x(), p.y());
  BeginControl(p.x(), p.y());
}

bool TZoomForm::ControlMouseMove(QWidget* control, QPoint p, Qt::MouseButtons buttons) {
  if (!FTranSizeEnable) return false;
  FMovingPos = p;
  if (FFormMoveAction) {
    if (p != QPoint(FOldX, FOldY)) FEnableShowRect = true;
    MoveWindow(p.x(), p.y(), false);
    return true;  // a move is ours alone
  }
  switch (HitCode(control->width(), control->height(), p.x(), p.y())) {
    case 10: case 11: control->setCursor(Qt::SizeHorCursor); break;
    case 12: case 15: control->setCursor(Qt::SizeVerCursor); break;
    case 13: case 17: control->setCursor(Qt::SizeFDiagCursor); break;
    case 14: case 16: control->setCursor(Qt::SizeBDiagCursor); break;
    default: control->unsetCursor();
  }
  // A direction left from an earlier drag must not size the form: only the
  // drag being tracked redraws the frame.
  if ((buttons & Qt::LeftButton) && FIsControling) DrawSizeRect(p.x(), p.y());
  return false;
}

bool TZoomForm::ControlMouseUp(QWidget* control) {
  const bool moving = FFormMoveAction;
  if (QWidget::mouseGrabber() == control) control->releaseMouse();
  SetFormBound(moving);
  FIsControling = false;
  return moving;
}

void TZoomForm::OnTimer() {
  QWidget* control = FControlObj.data();
  QWidget* form = Form();
  if (control == nullptr || form == nullptr) {
    FChkEnable->stop();
    return;
  }
  if (FRunMode == RMHandwork) {
    const QPoint at = control->mapFromGlobal(QCursor::pos());
    if (QGuiApplication::mouseButtons() & Qt::LeftButton) {
      if (at != QPoint(FX, FY)) MoveWindow(at.x(), at.y(), true);
      return;
    }
    FChkEnable->stop();
    ClearSizeRect();
    SetTranSizeEnable(false);
    const QPoint by = at - QPoint(FX, FY);
    if (!by.isNull()) form->move(form->pos() + by);
    return;
  }
  FChkEnable->stop();
  const QPoint screen = QCursor::pos();
  // The pointer moved but no move reached the control: it left the control.
  // While a button is held or the control grabbed the mouse, or while the
  // pointer is over it, every move comes to the control, so one not seen
  // yet is only still on its way.
  const bool controlHasMouse = QGuiApplication::mouseButtons() != Qt::NoButton || QWidget::mouseGrabber() == control ||
                               control->rect().contains(control->mapFromGlobal(screen));
  if (screen != FScreenPos && FMovingPos == FPreMovingPos && !controlHasMouse) {
    ClearSizeRect();
    FIsControling = false;
    return;
  }
  FPreMovingPos = FMovingPos;
  FScreenPos = screen;
  if (FIsControling) FChkEnable->start();
}

bool TZoomForm::eventFilter(QObject* watched, QEvent* event) {
  QWidget* control = FControlObj.data();
  if (control == nullptr || watched != control) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      ControlMouseDown(control, static_cast<QMouseEvent*>(event)->position().toPoint());
      break;
    case QEvent::MouseMove: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (ControlMouseMove(control, e->position().toPoint(), e->buttons())) return true;
      break;
    }
    case QEvent::MouseButtonRelease:
      if (ControlMouseUp(control)) return true;
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace hostara
