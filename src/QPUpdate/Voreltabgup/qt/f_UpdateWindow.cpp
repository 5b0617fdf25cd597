/*
 * Builds the upgrade window from absolutely placed child widgets and turns the flow's view calls
 * into changes to them. The constructor creates the whole picture once; afterwards the flow sets
 * texts, bar width and cancel button through the setters. Control goes back the other way through
 * two handlers, one run when the program shows the window and one on a cancel click. Both are
 * tested when they are due, so they may be set after construction or left empty. Presses on the
 * pictures pass through the event filter, which hands the dragging to the window system.
 */
#include "QPUpdate/Voreltabgup/qt/f_UpdateWindow.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

#include "QPUpdate/Voreltabgup/qt/FormFont.h"
#include "QPUpdate/Voreltabgup/qt/ModalSpeedButton.h"
#include "base/widgets/f_KqmsImageButton.h"
#include "base/widgets/f_ShadowFrame.h"

namespace voreltabgup {

namespace {

// With `stretched` the pixmap is scaled to the label's size, so resizing the label resizes the
// picture; otherwise it is drawn at its own size.
QLabel* Picture(QWidget* parent, const QString& resource, const QRect& place, bool stretched) {
  auto* label = new QLabel(parent);
  label->setPixmap(QPixmap(resource));
  label->setScaledContents(stretched);
  label->setGeometry(place);
  return label;
}

// A `fontHeight` of 0 sets no font, so the label keeps the one it inherits from the window. The
// colour goes into a copy of the label's palette, which leaves its other roles alone.
QLabel* Text(QWidget* parent, const QString& text, const QRect& place, const QColor& colour, int fontHeight) {
  auto* label = new QLabel(text, parent);
  if (fontHeight > 0) label->setFont(FormFont(fontHeight));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  label->setGeometry(place);
  return label;
}

// The flow's texts end their lines with CR LF.
QString FromFlow(const std::string& text) { return QString::fromUtf8(text).remove(u'\r'); }

// An auto-sized label keeps its top left and grows with its text (never
// below its design size).
void SetAutoSizedText(QLabel* label, const QString& text, const QSize& design) {
  label->setText(text);
  // The hint depends on the text, so it is read after setText. A lblCount hint of 95 x 18 against
  // its design size of 80 x 21 gives 95 x 21.
  const QSize hint = label->sizeHint();
  label->resize(std::max(design.width(), hint.width()), std::max(design.height(), hint.height()));
}

}  // namespace

TUpdateWindow::TUpdateWindow()
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  EnsureFormImages();
  setWindowTitle(QStringLiteral("下载升级文件"));
  setFixedSize(593, 396);
  setFont(FormFont(12));
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor(0xEF, 0xEF, 0xEF));
  setPalette(palette);
  setAutoFillBackground(true);

  // Siblings stack in the order they are created, so the background comes first and everything
  // made later is painted over it.
  imgBackgrd = Picture(this, QStringLiteral(":/voreltabgup/update-background.png"), {0, 0, 593, 396}, false);
  imgDownload = Picture(this, QStringLiteral(":/voreltabgup/update-download.png"), {52, 20, 220, 220}, false);
  imgInstall = Picture(this, QStringLiteral(":/voreltabgup/update-install.png"), {52, 20, 220, 220}, false);
  // Both pictures fill the same rectangle; this one starts hidden so that the download picture is
  // seen.
  imgInstall->hide();
  lblCaption = Text(this, QStringLiteral("本次升级安装信息..."), {324, 117, 140, 21}, Qt::white, 17);
  lblCaption->hide();
  lblWarning = Text(this, QStringLiteral("系统检测到有升级包，强烈建议您等待升级完成后再使用。否则可能造成业务数据错误！"),
                    {280, 76, 266, 75}, Qt::white, 19);
  lblWarning->setWordWrap(true);
  lblWarning->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblCount = Text(this, QStringLiteral("需要安装："), {280, 159, 80, 21}, Qt::white, 16);
  lblStatus = Text(this, QString(), {296, 200, 289, 49}, Qt::red, 15);
  lblStatus->setWordWrap(true);
  lblStatus->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  lblStatus->setIndent(4);
  // Starts from the label's current palette to keep the red text colour. The light field set here
  // is painted only while SetStatusText has auto-fill switched on.
  QPalette statusPalette = lblStatus->palette();
  statusPalette.setColor(QPalette::Window, QColor(0xF4, 0xF8, 0xFC));
  lblStatus->setPalette(statusPalette);
  lblCurProg = Text(this, QStringLiteral("正在下载..."), {18, 280, 57, 17}, Qt::black, 0);
  imgProgBack = Picture(this, QStringLiteral(":/voreltabgup/progress-track.png"), {18, 320, kProgressTrackWidth, 18}, true);
  // The bar starts one pixel wide at the track's left edge and is stretched, so SetBarWidth only
  // has to change its width.
  imgProgFore = Picture(this, QStringLiteral(":/voreltabgup/progress-bar.png"), {18, 320, 1, 18}, true);

  PNGImageButtonEx1 = new widgets::TPNGImageButtonEx(this);
  PNGImageButtonEx1->SetPngImg(QImage(QStringLiteral(":/voreltabgup/minimise-normal.png")));
  PNGImageButtonEx1->SetPngOver(QImage(QStringLiteral(":/voreltabgup/minimise-over.png")));
  PNGImageButtonEx1->SetPngDown(QImage(QStringLiteral(":/voreltabgup/minimise-down.png")));
  PNGImageButtonEx1->setGeometry(556, 4, 33, 29);
  connect(PNGImageButtonEx1, &widgets::TPNGImageButton::OnClick, this, [this] { showMinimized(); });

  btnCancel = new TModalSpeedButton(this);
  btnCancel->setGeometry(498, 352, 67, 30);
  btnCancel->SetStyle(bsNormal);
  btnCancel->SetCaption(QStringLiteral("取消"));
  btnCancel->SetFlat(true);
  btnCancel->SetColor(0xCA8B42);
  btnCancel->SetColorWhenDown(0xCA8B42);
  btnCancel->SetLightColor(0xCA8B42);
  btnCancel->SetShadowColor(0xCA8B42);
  btnCancel->SetHotTrackColor(0xB9610E);
  btnCancel->SetFontColor(Qt::white);
  btnCancel->hide();
  connect(btnCancel, &QAbstractButton::clicked, this, [this] {
    if (FOnCancel) FOnCancel();
  });
  setTabOrder(btnCancel, PNGImageButtonEx1);

  // Only these three labels are watched, so a press on another child does not reach eventFilter.
  for (QWidget* dragged : {static_cast<QWidget*>(imgBackgrd), static_cast<QWidget*>(imgDownload),
                           static_cast<QWidget*>(imgInstall)})
    dragged->installEventFilter(this);

  Shadow = new widgets::TFormShadow(this);
  Shadow->SetParentForm(this);

  // Centres within the available area, which leaves out the taskbar. An area of 1920 x 1040 at the
  // origin puts the window at 663, 322. Without a screen the position is left to the window
  // system.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
  }
}

TUpdateWindow::~TUpdateWindow() = default;

void TUpdateWindow::SetCountText(const std::string& text) {
  SetAutoSizedText(lblCount, FromFlow(text), {80, 21});
}

void TUpdateWindow::SetCurProgText(const std::string& text) {
  SetAutoSizedText(lblCurProg, FromFlow(text), {57, 17});
}

void TUpdateWindow::SetStatusText(const std::string& text) {
  lblStatus->setText(FromFlow(text));
  // Red reads badly on the blue picture: a failure text gets a light field.
  lblStatus->setAutoFillBackground(!lblStatus->text().isEmpty());
}

// Widths outside the track are cut to its ends: -5 gives 0, and anything above TrackWidth() gives
// the full track.
void TUpdateWindow::SetBarWidth(int width) {
  imgProgFore->resize(std::clamp(width, 0, imgProgBack->width()), imgProgFore->height());
}

int TUpdateWindow::TrackWidth() const { return imgProgBack->width(); }

void TUpdateWindow::SetCancelVisible(bool visible) { btnCancel->setVisible(visible); }

// A minimised window is still shown: only SetForeground brings it back.
bool TUpdateWindow::IsVisible() const { return isVisible(); }

void TUpdateWindow::ShowWindow() {
  // show() would leave a minimised window minimised, so that state needs showNormal().
  if (isMinimized())
    showNormal();
  else
    show();
  raise();
  activateWindow();
}

void TUpdateWindow::HideWindow() { hide(); }

void TUpdateWindow::MinimiseWindow() { showMinimized(); }

void TUpdateWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, for example when the user restores the
  // minimised window. Stopping here keeps such a restore from running the FormShow handler again.
  if (event->spontaneous()) return;
  Shadow->SetActive(true);
  if (FOnFormShow) FOnFormShow();
}

bool TUpdateWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    const auto* press = static_cast<QMouseEvent*>(event);
    // The system move needs a native window handle and a window in its normal state. The test
    // excludes only the right button, so the middle button drags too.
    if (press->button() != Qt::RightButton && (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized)) == 0 &&
        windowHandle() != nullptr)
      windowHandle()->startSystemMove();
    // Every press on a watched picture is consumed, including one that starts no move.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace voreltabgup
