/*
 * Builds and runs the frameless dialog in which the user picks an environment. The constructor
 * lays out fixed panels in pixels, and each choice or close button ends the modal loop with its
 * own result code, which ChoiceOf turns into the caller's number. Since the window has no system
 * frame, an event filter on the title area supplies dragging and the double click, and a separate
 * shadow object follows the form's activation.
 */
#include "shell/Dorv/f_CustomDlgNew.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

// The pictures are linked in from a static library: registered by hand.
static void InitResources() { Q_INIT_RESOURCE(dorv); }

namespace dorv {
namespace {

constexpr int kWidth = 419;
constexpr int kHeight = 246;
constexpr int kTitleHeight = 44;
const QColor kLine(202, 202, 202);

// A white panel, optionally with a one-pixel line along its bottom.
class Panel : public QWidget {
 public:
  Panel(QWidget* parent, const QColor& colour, bool bottomLine = false)
      : QWidget(parent), colour_(colour), bottomLine_(bottomLine) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // An invalid colour, as QColor() gives, paints no background, so the parent shows through.
    if (colour_.isValid()) painter.fillRect(rect(), colour_);
    if (bottomLine_) painter.fillRect(0, height() - 1, width(), 1, kLine);
  }

 private:
  QColor colour_;
  bool bottomLine_;
};

// The body: white with a one-pixel frame.
class Body : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.setPen(kLine);
    // A one-pixel pen draws a rectangle one pixel larger than its size: for a width of 419 the
    // adjusted 418 covers columns 0 to 418. Unadjusted, the right and bottom lines would fall
    // outside the widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
};

QImage Picture(const char* name) { return QImage(QString(":/dorv/") + name); }

// `x` counts from the left edge of the panel at the title bar's right end, not from the window.
widgets::TPNGImageButton* TitleButton(QWidget* parent, const char* glyph, int x) {
  auto* button = new widgets::TPNGImageButton(parent);
  button->SetPngImg(Picture((std::string("title-") + glyph + "-normal.png").c_str()));
  button->SetPngOver(Picture((std::string("title-") + glyph + "-hover.png").c_str()));
  button->SetPngDown(Picture((std::string("title-") + glyph + "-down.png").c_str()));
  button->setGeometry(x, 3, 24, 24);
  return button;
}

widgets::TPNGImageButtonEx* ChoiceButton(QWidget* parent, int top, const QString& caption) {
  auto* button = new widgets::TPNGImageButtonEx(parent);
  button->SetPngImg(Picture("button-background.png"));
  // In the client panel, 417 wide, this leaves 64 pixels on the left and 63 on the right.
  button->setGeometry(64, top, 290, 48);
  button->setCursor(Qt::PointingHandCursor);
  button->setFont(DialogFont(19, true));
  button->SetFontColor(Qt::white);
  button->SetAlignment(widgets::TPNGImageButtonEx::TAlignment::taCenter);
  button->SetCaption(caption);
  return button;
}

}  // namespace

QFont DialogFont(int pixelSize, bool bold) {
  QFont font;
  // Qt tries the families in this order, so the later names serve systems that lack the earlier
  // ones.
  font.setFamilies({"Microsoft YaHei", QString::fromUtf8("微软雅黑"), "WenQuanYi Micro Hei", "Noto Sans CJK SC",
                    "Source Han Sans SC", "Droid Sans Fallback", "sans-serif"});
  // Sized in pixels, not points, so that the text keeps its proportion to the fixed pixel layout.
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  return font;
}

Tfrm_CustomDlgNew::Tfrm_CustomDlgNew(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint) {
  // Has to run before the first Picture call, or the ":/dorv/" paths find nothing. The macro sits
  // in a function outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
  InitResources();
  setFixedSize(kWidth, kHeight);
  setFont(DialogFont(12));

  pnlBody = new Body(this);
  pnlBody->setGeometry(0, 0, kWidth, kHeight);
  // The body's border is one pixel wide: everything sits inside it.
  const QRect inner = pnlBody->rect().adjusted(1, 1, -1, -1);

  pnl_Titile = new Panel(pnlBody, Qt::white, /*bottomLine=*/true);
  // The inner area is 417 by 244 at (1, 1), so the title bar takes rows 1 to 44 and the client
  // panel the 200 rows below.
  pnl_Titile->setGeometry(inner.left(), inner.top(), inner.width(), kTitleHeight);

  lblSysTitle = new QLabel(QString::fromUtf8("标题"), pnl_Titile);
  lblSysTitle->setFont(DialogFont(15));
  QPalette palette = lblSysTitle->palette();
  palette.setColor(QPalette::WindowText, QColor(51, 51, 51));
  lblSysTitle->setPalette(palette);
  lblSysTitle->setAttribute(Qt::WA_TranslucentBackground);
  lblSysTitle->move(16, 9);
  lblSysTitle->adjustSize();

  kqmsPnlTopRight = new Panel(pnl_Titile, QColor());  // transparent
  // One pixel lower than the title bar is high, so the panel ends above the bottom line.
  kqmsPnlTopRight->setGeometry(pnl_Titile->width() - 100, 0, 100, kTitleHeight - 1);

  sbtn_restore = TitleButton(kqmsPnlTopRight, "restore", 42);
  sbtn_restore->SetStretch(true);
  sbtn_restore->hide();
  // Shares its place with the restore button. Both start hidden, and sbtn_MaxClick relies on that
  // to keep the form at its fixed size.
  sbtn_Max = TitleButton(kqmsPnlTopRight, "max", 42);
  sbtn_Max->SetStretch(true);
  sbtn_Max->hide();
  sbtn_Close = TitleButton(kqmsPnlTopRight, "close", 71);

  pnl_client = new Panel(pnlBody, QColor());  // the body's white shows through
  pnl_client->setGeometry(inner.left(), inner.top() + kTitleHeight, inner.width(), inner.height() - kTitleHeight);
  // Tops 32 and 120 with a height of 48 leave 32 pixels above, 40 between and 32 below in the
  // 200-pixel panel.
  PNGImageButtonEx1 = ChoiceButton(pnl_client, 32, QString::fromUtf8("进入Oxbrindle（安全U盾）"));
  PNGImageButtonEx2 = ChoiceButton(pnl_client, 120, QString::fromUtf8("进入硬盘版"));

  pnl_bottom = new Panel(pnlBody, QColor(240, 243, 247));
  pnl_bottom->setGeometry(inner.left(), inner.bottom() + 1, inner.width(), 0);
  pnl_bottom->hide();

  // The codes given to done() come back from exec() and must match the cases in ChoiceOf: the
  // first button gives mrYes and so 1, the second mrNo and so 0.
  connect(PNGImageButtonEx1, &widgets::TPNGImageButton::OnClick, this, [this] { done(mrYes); });
  connect(PNGImageButtonEx2, &widgets::TPNGImageButton::OnClick, this, [this] { done(mrNo); });
  connect(sbtn_Close, &widgets::TPNGImageButton::OnClick, this, [this] { done(mrCancel); });
  connect(sbtn_Max, &widgets::TPNGImageButton::OnClick, this, [this] { sbtn_MaxClick(); });
  connect(sbtn_restore, &widgets::TPNGImageButton::OnClick, this, [this] { sbtn_restoreClick(); });
  // The label and the right-hand panel cover parts of the title bar and receive the mouse there
  // themselves, so each needs the filter too.
  for (QWidget* handle : {pnl_Titile, static_cast<QWidget*>(lblSysTitle), kqmsPnlTopRight}) {
    handle->installEventFilter(this);
  }

  FormCreate();
}

Tfrm_CustomDlgNew::~Tfrm_CustomDlgNew() {
  // FormDestroy: the shadow goes with the form.
  delete FormShadow;
  FormShadow = nullptr;
}

// The form owns the shadow, which its destructor deletes.
void Tfrm_CustomDlgNew::FormCreate() {
  FormShadow = new widgets::TFormShadow(nullptr, widgets::TFormShadow::ChooserOptions());
  FormShadow->SetParentForm(this);
}

void Tfrm_CustomDlgNew::FormActivate() {
  if (FormShadow != nullptr) FormShadow->SetActive(true);
}

void Tfrm_CustomDlgNew::SetTitle(const QString& title) {
  setWindowTitle(title);
  lblSysTitle->setText(title);
  // No layout manages the label, so it has to be resized by hand; a longer title would otherwise
  // be cut at the old width.
  lblSysTitle->adjustSize();
}

int Tfrm_CustomDlgNew::ChoiceOf(int modalResult) {
  switch (modalResult) {
    case mrYes:
      return 1;
    case mrNo:
      return 0;
    default:
      // Any other way of ending the dialog, the close button included, counts as no choice.
      return -1;
  }
}

void Tfrm_CustomDlgNew::sbtn_MaxClick() {
  // With both buttons hidden, a double click on the title bar changes nothing.
  if (!sbtn_Max->isVisible() && !sbtn_restore->isVisible()) return;
  if (isMaximized()) {
    showNormal();
  } else {
    showMaximized();
  }
}

void Tfrm_CustomDlgNew::sbtn_restoreClick() { showNormal(); }

bool Tfrm_CustomDlgNew::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    // Dragged by the title bar while in its normal state.
    const auto* press = static_cast<QMouseEvent*>(event);
    // windowHandle() is null until the native window exists. In any other window state, or with
    // another mouse button, the press goes on to the default handling.
    if (press->button() == Qt::LeftButton && windowState() == Qt::WindowNoState && windowHandle() != nullptr) {
      // The window system carries out the whole drag from here, so no move events are handled in
      // this class.
      windowHandle()->startSystemMove();
      return true;
    }
  } else if (event->type() == QEvent::MouseButtonDblClick) {
    if (watched == pnl_Titile || watched == lblSysTitle || watched == kqmsPnlTopRight) sbtn_MaxClick();
    // Consumed even when sbtn_MaxClick did nothing, so the double click does not travel on to the
    // parent widgets.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

bool Tfrm_CustomDlgNew::event(QEvent* event) {
  // Only observed: the event still goes to QDialog for its normal handling.
  if (event->type() == QEvent::WindowActivate) FormActivate();
  return QDialog::event(event);
}

void Tfrm_CustomDlgNew::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Centred on the screen.
  if (const QScreen* screen = this->screen()) {
    const QRect area = screen->geometry();
    // The screen's origin is added because further screens need not start at 0: on a 1920 by 1080
    // screen at (1920, 0) the form lands at x = 1920 + 750 = 2670 and y = 417. It is centred again
    // at every show.
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
  }
  FormActivate();
}

}  // namespace dorv
