#include "base/widgets/f_ShadowFrame.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include "platform/qt/Compositing.h"

namespace widgets {

TFormShadow::TFormShadow(QWidget* owner)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Freed with its owner, though it is a window of its own.
  if (owner != nullptr) connect(owner, &QObject::destroyed, this, &QObject::deleteLater);
}

TFormShadow::~TFormShadow() { SetParentForm(nullptr); }

void TFormShadow::SetParentForm(QWidget* form) {
  if (form == FForm) return;
  if (FForm) FForm->removeEventFilter(this);
  FForm = form;
  if (FForm) {
    FForm->installEventFilter(this);
    Follow();
  } else {
    hide();
  }
}

void TFormShadow::SetActive(bool value) {
  if (value == FActiveValue) return;
  FActiveValue = value;
  Follow();
}

void TFormShadow::Follow() {
  QWidget* form = FForm.data();
  if (form == nullptr) return;
  const QRect frame = form->frameGeometry();
  setGeometry(frame.adjusted(-kShadowSize, -kShadowSize, kShadowSize, kShadowSize));
  // Where clear pixels would show black, no shadow is better than a frame.
  static const bool translucent = platform::qt::TranslucentWindowsSupported();
  const bool visible =
      translucent && FActiveValue && form->isVisible() && (form->windowState() & Qt::WindowMinimized) == 0;
  if (visible) {
    if (!isVisible()) show();
    // Behind the form.
    stackUnder(form);
    form->raise();
  } else if (isVisible()) {
    hide();
  }
}

bool TFormShadow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == FForm) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::WindowStateChange:
        Follow();
        break;
      case QEvent::Destroy:
        FForm = nullptr;
        hide();
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TFormShadow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.fillRect(rect(), Qt::transparent);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  // Nested rounded rings, fading outward.
  for (int i = 0; i < kShadowSize; ++i) {
    const int alpha = 40 * (i + 1) * (i + 1) / (kShadowSize * kShadowSize);
    QPainterPath ring;
    const QRectF outer = QRectF(rect()).adjusted(i, i, -i, -i);
    ring.addRoundedRect(outer, kShadowSize - i, kShadowSize - i);
    ring.addRoundedRect(outer.adjusted(1, 1, -1, -1), kShadowSize - i - 1, kShadowSize - i - 1);
    ring.setFillRule(Qt::OddEvenFill);
    painter.fillPath(ring, QColor(0, 0, 0, alpha));
  }
}

}  // namespace widgets
