#include "Hostara/windows/f_zoomForm.h"

#include <QMouseEvent>
#include <QRubberBand>
#include <algorithm>

namespace hostara {

TZoomForm::TZoomForm(QObject* owner) : QObject(owner) {}

TZoomForm::~TZoomForm() {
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

void TZoomForm::SetMouseEventControl(QWidget* control) {
  if (FControlObj) {
    FControlObj->removeEventFilter(this);
    FControlObj->unsetCursor();
  }
  FControlObj = control;
  if (control != nullptr) {
    control->setMouseTracking(true);
    control->installEventFilter(this);
  }
}

QWidget* TZoomForm::Form() const { return FControlObj ? FControlObj->window() : nullptr; }

bool TZoomForm::eventFilter(QObject* watched, QEvent* event) {
  QWidget* control = FControlObj.data();
  if (control == nullptr || watched != control) return QObject::eventFilter(watched, event);
  QWidget* form = control->window();
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() != Qt::LeftButton) break;
      FStart = e->position().toPoint();
      FmouoseDir = HitCode(control->width(), control->height(), FStart.x(), FStart.y());
      FIsControling = true;
      break;
    }
    case QEvent::MouseMove: {
      auto* e = static_cast<QMouseEvent*>(event);
      const QPoint p = e->position().toPoint();
      if (!FIsControling) {
        switch (HitCode(control->width(), control->height(), p.x(), p.y())) {
          case 10: case 11: control->setCursor(Qt::SizeHorCursor); break;
          case 12: case 15: control->setCursor(Qt::SizeVerCursor); break;
          case 13: case 17: control->setCursor(Qt::SizeFDiagCursor); break;
          case 14: case 16: control->setCursor(Qt::SizeBDiagCursor); break;
          default: control->unsetCursor();
        }
        break;
      }
      QRect target = form->geometry();
      if (FmouoseDir == -1) {
        target.translate(p - FStart);  // a move
      } else {
        target = SizeRect(form->geometry(), FmouoseDir, FStart, p);
      }
      if (Fborder == nullptr) Fborder = new QRubberBand(QRubberBand::Rectangle);
      Fborder->setGeometry(target);
      Fborder->show();
      break;
    }
    case QEvent::MouseButtonRelease: {
      if (!FIsControling) break;
      FIsControling = false;
      if (Fborder != nullptr && Fborder->isVisible()) {
        const QRect target = Fborder->geometry();
        Fborder->hide();
        if (target != form->geometry()) form->setGeometry(target);
      }
      break;
    }
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace hostara
