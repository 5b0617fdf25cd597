/*
 * Builds and runs a frameless message box whose panels are placed by hand instead of by Qt
 * layouts. The constructor does nearly all the work: it creates the children, measures the text,
 * picks buttons by kind and centres the box. SetHeight derives the height from the panels in use
 * and Arrange places them, both again whenever the details are toggled. Execute runs the modal
 * loop and turns the way it ended into a number from the buttons. ShowMsgDlg and ShowMsgDlgRef
 * create a box, run it and destroy it.
 */
#include "QPUpdate/Voreltabgup/qt/f_MsgDlgBox.h"

#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QTextEdit>
#include <QWindow>
#include <memory>

#include "QPUpdate/Voreltabgup/qt/FormFont.h"
#include "QPUpdate/Voreltabgup/qt/ModalSpeedButton.h"
#include "base/widgets/f_ShadowFrame.h"

namespace voreltabgup {

namespace {

// Heights of the stacked title, message and button areas. The smallest box is 35 + 80 + 46 = 161
// pixels high; only the message area grows with the text.
constexpr int kTitleHeight = 35;
constexpr int kMsgHeight = 80;
constexpr int kButtonPaneHeight = 46;
// Leaves 8 pixels beside the icon, which spans 11 to 59.
constexpr int kLabelLeft = 67;
constexpr int kLabelTop = 14;

struct KindLook {
  const char* title;
  int icon;  // 0 info, 1 error, 2 warning, 3 confirm
};
// Indexed by the box kind. Kinds 3 to 5 look the same and differ only in their buttons. The icon
// number indexes the constructor's icons array, so the two orders must match.
constexpr KindLook kKinds[] = {{"提示信息", 0}, {"错误信息", 1}, {"警告信息", 2},
                               {"确认信息", 3}, {"确认信息", 3}, {"确认信息", 3}};

// Sets both palette roles because plain widgets fill with Window while the text edit fills with
// Base.
void SetBackground(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, colour);
  palette.setColor(QPalette::Base, colour);
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

// The parent owns the label. An empty place is passed for pictures that Arrange stretches over
// their panel later.
QLabel* Picture(QWidget* parent, const QString& resource, const QRect& place, bool scaled) {
  auto* label = new QLabel(parent);
  label->setPixmap(QPixmap(resource));
  label->setScaledContents(scaled);
  label->setAlignment(Qt::AlignCenter);
  label->setGeometry(place);
  return label;
}

// Buttons start hidden, and the constructor shows just those that the box kind needs. Colours are
// in $BBGGRR form, so 0xCA8B42 is red 66, green 139, blue 202.
TModalSpeedButton* SkinnedButton(QWidget* parent, const QRect& place) {
  auto* button = new TModalSpeedButton(parent);
  button->setGeometry(place);
  button->SetFlat(true);
  button->SetStyle(bsNormal);
  button->SetColor(0xCA8B42);
  button->SetColorWhenDown(0xCA8B42);
  button->SetHotTrackColor(0xB9610E);
  button->SetLightColor(0xCA8B42);
  button->SetShadowColor(0xCA8B42);
  button->SetFontColor(Qt::white);
  button->setFont(FormFont(12));
  button->hide();
  return button;
}

}  // namespace

// Chooses the window width for a text w pixels wide that starts at l. With l = 67, a text of 300
// gives a window of 300 + 67 + 20 = 387. A text of 413 gives exactly 500, the cap. Beyond that the
// label stays 413 wide and the line count is rounded up: 1000 pixels need (1000 + 412) / 413 = 3
// lines. Up to 213 the defaults of TMsgWidth stand.
TMsgWidth MessageWidth(int w, int l) {
  TMsgWidth r;
  r.LabelWidth = w;
  if (w > 480 - l) {
    r.WindowWidth = 500;
    r.Wrapped = true;
    r.LabelWidth = 480 - l;
    r.Lines = (w + r.LabelWidth - 1) / r.LabelWidth;
  } else if (w > 280 - l) {
    r.WindowWidth = w + l + 20;
  }
  return r;
}

Tfrm_MsgDlg::Tfrm_MsgDlg(int kind, const QString& text, const QString& details)
    : QDialog(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  EnsureFormImages();
  // Unknown kinds fall back to 0, which keeps the later lookup in kKinds within bounds.
  FKind = kind < 0 || kind > 5 ? 0 : kind;
  setModal(true);
  setFont(FormFont(12));
  // The frame: the grey picture behind the body shows one pixel around it.
  SetBackground(this, QColor(127, 127, 127));
  resize(300, kTitleHeight + kMsgHeight + kButtonPaneHeight);

  pnl_body = new QWidget(this);
  SetBackground(pnl_body, Qt::white);

  pnl_title = new QWidget(pnl_body);
  auto* image1 = Picture(pnl_title, QStringLiteral(":/voreltabgup/msgdlg-title.png"), {}, true);
  image1->setObjectName(QStringLiteral("Image1"));
  lblSysTitle = new QLabel(pnl_title);
  lblSysTitle->setFont(FormFont(15));
  lblSysTitle->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
  lblSysTitle->move(22, 7);
  // The picture and the caption cover the title, so presses there reach these labels first; the
  // filter passes them to the dialog for dragging.
  image1->installEventFilter(this);
  lblSysTitle->installEventFilter(this);

  pnlMsg = new QWidget(pnl_body);
  SetBackground(pnlMsg, Qt::white);
  lblMsg = new QLabel(pnlMsg);
  lblMsg->setFont(FormFont(15));
  lblMsg->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblMsg->move(kLabelLeft, kLabelTop);
  const QRect iconPlace(11, 4, 48, 48);
  imgInfo = Picture(pnlMsg, QStringLiteral(":/voreltabgup/msgdlg-info.png"), iconPlace, false);
  imgError = Picture(pnlMsg, QStringLiteral(":/voreltabgup/msgdlg-error.png"), iconPlace, false);
  imgWarn = Picture(pnlMsg, QStringLiteral(":/voreltabgup/msgdlg-warn.png"), iconPlace, false);
  imgConfirm = Picture(pnlMsg, QStringLiteral(":/voreltabgup/msgdlg-confirm.png"), iconPlace, false);
  QLabel* icons[] = {imgInfo, imgError, imgWarn, imgConfirm};
  for (QLabel* icon : icons) icon->hide();

  auto* detailFrame = new QFrame(pnl_body);
  detailFrame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  detailFrame->setLineWidth(2);
  pnlDetail = detailFrame;
  auto* panel3 = new QLabel(QStringLiteral(" 详细信息"), pnlDetail);
  panel3->setObjectName(QStringLiteral("Panel3"));
  SetBackground(panel3, Qt::white);
  panel3->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  moInfo = new QTextEdit(pnlDetail);
  moInfo->setReadOnly(true);
  moInfo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  moInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  moInfo->setLineWrapMode(QTextEdit::NoWrap);
  SetBackground(moInfo, Qt::white);
  pnlDetail->hide();

  pnlButton = new QWidget(pnl_body);
  SetBackground(pnlButton, QColor(0xF0, 0xF3, 0xF7));
  Picture(pnlButton, QStringLiteral(":/voreltabgup/msgdlg-buttons.png"), {}, true)->setObjectName("Image3");
  sBtnLeft = SkinnedButton(pnlButton, {39, 8, 67, 30});
  sBtnCenter = SkinnedButton(pnlButton, {121, 8, 67, 30});
  sBtnRight = SkinnedButton(pnlButton, {197, 8, 67, 30});
  sBtnDetail = SkinnedButton(pnlButton, {235, 8, 80, 30});
  // The numbers name positions, not meanings: 1 is left, 2 centre, 3 right. What an answer means
  // therefore depends on the captions set for the kind.
  connect(sBtnLeft, &QAbstractButton::clicked, this, [this] { Pressed(1); });
  connect(sBtnCenter, &QAbstractButton::clicked, this, [this] { Pressed(2); });
  connect(sBtnRight, &QAbstractButton::clicked, this, [this] { Pressed(3); });
  connect(sBtnDetail, &QAbstractButton::clicked, this, &Tfrm_MsgDlg::ToggleDetails);

  Shadow = new widgets::TFormShadow(this);
  Shadow->SetParentForm(this);

  // The message and the details.
  lblMsg->setText(text + QStringLiteral("  "));
  // Details made only of white space count as none, so no details button appears.
  FHasDetails = !details.trimmed().isEmpty();
  if (FHasDetails) moInfo->setPlainText(details);

  // Sizing: the label as wide as its longest line, then the box's rule.
  const QFontMetrics metrics(lblMsg->font());
  QStringList lines = lblMsg->text().split(u'\n');
  int w = 0;
  for (QString& line : lines) {
    // Texts with CR LF line ends leave a CR on each piece, which must not count towards the width.
    line.remove(u'\r');
    w = std::max(w, metrics.horizontalAdvance(line));
  }
  int labelHeight = static_cast<int>(lines.size()) * metrics.height();
  const TMsgWidth sizing = MessageWidth(w, kLabelLeft);
  if (sizing.Wrapped) {
    lblMsg->setWordWrap(true);
    // The wrap count of the widest line is applied to every line: two lines with the widest at
    // 1000 pixels reserve 3 * 2 = 6 line heights.
    labelHeight = sizing.Lines * labelHeight;
    // Wrapping breaks between characters, so the lines may hold less than
    // the width divided evenly: never cut off the last line.
    labelHeight = std::max(labelHeight, lblMsg->heightForWidth(sizing.LabelWidth));
  }
  lblMsg->resize(sizing.LabelWidth, labelHeight);
  int msgHeight = kMsgHeight;
  // The label needs 14 pixels above and 10 below. Up to a height of 56 the standard 80 suffice; a
  // label of 100 makes the panel 124 high.
  if (labelHeight + kLabelTop + 10 > kMsgHeight) msgHeight += labelHeight + kLabelTop + 10 - kMsgHeight;
  pnlMsg->resize(sizing.WindowWidth - 2, msgHeight);
  resize(sizing.WindowWidth, height());

  // Buttons by kind.
  const int W = sizing.WindowWidth;
  const KindLook& look = kKinds[FKind];
  icons[look.icon]->show();
  lblSysTitle->setText(QString::fromUtf8(look.title));
  lblSysTitle->adjustSize();
  setWindowTitle(lblSysTitle->text());
  // Buttons are lined up from the right edge with a margin of 16 and gaps of 8. In a window 300
  // wide the rightmost stands at 300 - 67 - 16 = 217, the next at 142 and a third at 67. A lone
  // button is always sBtnLeft, moved to the right.
  if (FKind <= 2) {
    sBtnLeft->SetCaption(QStringLiteral("确定(&O)"));
    sBtnLeft->move(W - sBtnLeft->width() - 16, sBtnLeft->y());
    sBtnLeft->show();
  } else if (FKind == 3 || FKind == 5) {
    sBtnLeft->SetCaption(FKind == 3 ? QStringLiteral("确定(&O)") : QStringLiteral("是(&Y)"));
    sBtnRight->SetCaption(FKind == 3 ? QStringLiteral("取消") : QStringLiteral("否(&N)"));
    sBtnRight->move(W - sBtnRight->width() - 16, sBtnRight->y());
    sBtnLeft->move(sBtnRight->x() - sBtnLeft->width() - 8, sBtnLeft->y());
    sBtnLeft->show();
    sBtnRight->show();
  } else {
    sBtnLeft->SetCaption(QStringLiteral("是(&Y)"));
    sBtnCenter->SetCaption(QStringLiteral("否(&N)"));
    sBtnRight->SetCaption(QStringLiteral("取消"));
    sBtnRight->move(W - sBtnRight->width() - 16, sBtnRight->y());
    sBtnCenter->move(sBtnRight->x() - sBtnLeft->width() - 8, sBtnCenter->y());
    sBtnLeft->move(sBtnCenter->x() - sBtnCenter->width() - 8, sBtnLeft->y());
    sBtnLeft->show();
    sBtnCenter->show();
    sBtnRight->show();
  }
  if (FHasDetails) {
    sBtnDetail->SetCaption(QStringLiteral("显示详细信息"));
    // Left of the first button by its own width, so that the two never
    // overlap; a box too narrow for all its buttons grows by what is
    // missing (and the buttons move along).
    const int detailLeft = sBtnLeft->x() - sBtnDetail->width() - 8;
    // With three buttons in a window 300 wide, the left one is at 67, so detailLeft is 67 - 80 - 8
    // = -21. The box grows by 29, the left button moves to 96 and the details button lands at 8.
    if (detailLeft < 8) {
      const int grow = 8 - detailLeft;
      resize(width() + grow, height());
      pnlMsg->resize(width() - 2, pnlMsg->height());
      for (TModalSpeedButton* b : {sBtnLeft, sBtnCenter, sBtnRight}) b->move(b->x() + grow, b->y());
    }
    sBtnDetail->move(sBtnLeft->x() - sBtnDetail->width() - 8, sBtnDetail->y());
    sBtnDetail->show();
  }
  // Needed here because Qt holds back resize events until a hidden widget is shown, so resizeEvent
  // has not placed the panels yet.
  SetHeight();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // Centring happens once; toggling the details later changes the height but not the position.
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
  }
}

Tfrm_MsgDlg::~Tfrm_MsgDlg() = default;

// Asks relative to pnl_body, so the answer is right even before the dialog is shown; isVisible
// would be false then.
bool Tfrm_MsgDlg::DetailsShown() const { return pnlDetail->isVisibleTo(pnl_body); }

void Tfrm_MsgDlg::SetHeight() {
  int h = kTitleHeight + pnlMsg->height() + kButtonPaneHeight;
  if (DetailsShown()) h += kDetailHeight;
  resize(width(), h);
  Arrange();
}

// Title and message hang from the top and the buttons from the bottom; the details get what lies
// between. The pictures are found by the object names given in the constructor, and a name that
// does not match is silently skipped.
void Tfrm_MsgDlg::Arrange() {
  pnl_body->setGeometry(1, 1, width() - 2, height() - 2);
  const int bw = pnl_body->width();
  const int bh = pnl_body->height();
  pnl_title->setGeometry(0, 0, bw, kTitleHeight);
  if (auto* image1 = pnl_title->findChild<QLabel*>(QStringLiteral("Image1"))) image1->setGeometry(0, 0, bw, kTitleHeight);
  pnlMsg->setGeometry(0, kTitleHeight, bw, pnlMsg->height());
  pnlButton->setGeometry(0, bh - kButtonPaneHeight, bw, kButtonPaneHeight);
  if (auto* image3 = pnlButton->findChild<QLabel*>(QStringLiteral("Image3"))) image3->setGeometry(pnlButton->rect());
  const int detailTop = kTitleHeight + pnlMsg->height();
  // Without details the remainder can be negative: a box 161 high has a body of 159, so it is 159
  // - 46 - 115 = -2, which is raised to 0.
  pnlDetail->setGeometry(0, detailTop, bw, std::max(0, bh - kButtonPaneHeight - detailTop));
  if (auto* panel3 = pnlDetail->findChild<QLabel*>(QStringLiteral("Panel3"))) panel3->setGeometry(2, 2, bw - 4, 20);
  moInfo->setGeometry(2, 22, bw - 4, std::max(0, pnlDetail->height() - 24));
}

void Tfrm_MsgDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  Arrange();
}

void Tfrm_MsgDlg::ToggleDetails() {
  // Visibility changes first, because both the caption and SetHeight read it back through
  // DetailsShown.
  pnlDetail->setVisible(!DetailsShown());
  sBtnDetail->SetCaption(DetailsShown() ? QStringLiteral("隐藏详细信息") : QStringLiteral("显示详细信息"));
  SetHeight();
}

void Tfrm_MsgDlg::Pressed(int button) {
  // Stored before accept, which ends the modal loop; Execute reads it right after.
  FButton = button;
  accept();
}

// A rejected box answers 3, the same number as the right button. Kinds 0 to 2 answer 1 when
// accepted, and the others give the number of the pressed button. FButton is cleared first so that
// no earlier answer survives.
int Tfrm_MsgDlg::Execute() {
  FButton = 0;
  if (exec() != QDialog::Accepted) return 3;
  return FKind <= 2 ? 1 : FButton;
}

void Tfrm_MsgDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  Shadow->SetActive(true);
}

void Tfrm_MsgDlg::keyPressEvent(QKeyEvent* event) {
  // Escape works for every kind, including those without a cancel button, and makes Execute answer
  // 3.
  if (event->key() == Qt::Key_Escape) {
    reject();
    return;
  }
  QDialog::keyPressEvent(event);
}

bool Tfrm_MsgDlg::eventFilter(QObject* watched, QEvent* event) {
  // A press on the title drags the box.
  if (event->type() == QEvent::MouseButtonPress && (watched == lblSysTitle || watched->objectName() == "Image1")) {
    // The window system takes over the move, so no mouse tracking is needed here. A native window
    // must exist, and a minimized or maximized box stays put.
    if ((windowState() & (Qt::WindowMinimized | Qt::WindowMaximized)) == 0 && windowHandle() != nullptr)
      windowHandle()->startSystemMove();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

int ShowMsgDlg(int kind, const QString& text, const QString& details) {
  QPointer<Tfrm_MsgDlg> box;
  return ShowMsgDlgRef(box, kind, text, details);
}

int ShowMsgDlgRef(QPointer<Tfrm_MsgDlg>& ref, int kind, const QString& text, const QString& details) {
  auto box = std::make_unique<Tfrm_MsgDlg>(kind, text, details);
  // Published before Execute, which blocks until the box closes. Through this pointer
  // TQtDialogService::CloseOpenMessage can reject the box while its loop runs. On return the
  // pointer is null, which is why ShowMessage restores the outer box itself.
  ref = box.get();
  const int answer = box->Execute();
  box.reset();
  ref = nullptr;
  return answer;
}

}  // namespace voreltabgup
