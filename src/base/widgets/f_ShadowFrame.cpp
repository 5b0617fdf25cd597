#include "base/widgets/f_ShadowFrame.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "platform/qt/Compositing.h"
#include "platform/qt/QtMessagePoster.h"

namespace widgets {

TShadowOptions TFormShadow::FrameworkOptions() {
  TShadowOptions options;
  options.showDelayMs = 200;
  options.cursorShows = true;
  options.answersReset = true;
  return options;
}

TFormShadow::TFormShadow(QWidget* owner) : TFormShadow(owner, TShadowOptions{}) {}

TFormShadow::TFormShadow(QWidget* owner, const TShadowOptions& options)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Freed with its owner, though it is a window of its own.
  if (owner != nullptr) connect(owner, &QObject::destroyed, this, &QObject::deleteLater);
  FOptions = options;
  if (FOptions.showDelayMs > 0) {
    FShowTimer = new QTimer(this);
    FShowTimer->setSingleShot(true);
    FShowTimer->setInterval(FOptions.showDelayMs);
    connect(FShowTimer, &QTimer::timeout, this, &TFormShadow::OnShowTimer);
  }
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
  FWindow.reset();
  SetParentForm(nullptr);
}

platform::WindowHandle TFormShadow::Handle() const { return FWindow ? FWindow->handle() : 0; }

void TFormShadow::ResetShadow() {
  ++FResetCount;
  Follow();
  update();
}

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
  if (value == FPreActiveValue) return;
  FPreActiveValue = value;
  if (value && FShowTimer != nullptr) {
    FShowTimer->start();
    return;
  }
  if (FShowTimer != nullptr) FShowTimer->stop();
  FActiveValue = value;
  Follow();
}

void TFormShadow::OnShowTimer() {
  FActiveValue = FPreActiveValue;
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
      case QEvent::WindowActivate:
        // Activation raises the form: the shadow goes back behind it.
        if (FOptions.cursorShows) Follow();
        break;
      case QEvent::Enter:
      case QEvent::CursorChange:
        // Shown again when missing; moving the cursor does not restack.
        if (FOptions.cursorShows) {
          const QWidget* form = FForm.data();
          const bool wanted = FActiveValue && form != nullptr && form->isVisible() && !form->isMinimized();
          if (isVisible() != wanted) Follow();
        }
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
