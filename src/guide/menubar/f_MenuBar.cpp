/*
 * Implements a menu tree: lists hold items, and an item may hold a further list, shown inline or
 * in a drop-down panel. A list measures its items and then hands each visible one a rectangle;
 * painting and hit testing use the rectangles of the last layout, so a new scroll position shows
 * only after another layout. The panel receives the mouse events, asks its list what lies under
 * the point and passes hover and clicks on to that item. A modal drop-down runs a nested event
 * loop, so the panel, its list or its item may be gone when the opening call returns.
 */
#include "guide/menubar/f_MenuBar.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace guidemenu {

namespace {

// Right and Bottom of a TMBRect are exclusive, so the width is the plain difference.
// QRect::right() of the result is one less than Right.
QRect ToQRect(const TMBRect& r) { return QRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top); }

// Points at 96 dots per inch: 9 points give 12 pixels, 10 points 13 (13.33 rounded). At least 1,
// because QFont takes no pixel size of 0 or less.
int PixelHeight(int points) { return std::max(1, static_cast<int>(std::lround(points * 96.0 / 72.0))); }

QFont MakeFont(const std::string& name, int points) {
  QFont f(QString::fromStdString(name));
  f.setPixelSize(PixelHeight(points));
  return f;
}

QString Trimmed(const std::string& s) { return QString::fromStdString(s).trimmed(); }

// Fills the part with the colour of its state, then draws the border sides over it, inside the
// rectangle. A state outside 0 to 4 is clamped to the nearest colour, and fully transparent
// colours are skipped.
void FillPart(QPainter& p, const TMBPartStyle& part, const TMBRect& r, int state) {
  if (!part.Visible || RectWidth(r) <= 0 || RectHeight(r) <= 0) return;
  const QColor c = part.Colors[std::clamp(state, 0, 4)];
  if (c.alpha() > 0) p.fillRect(ToQRect(r), c);
  const TMBBorder& b = part.Border;
  if (b.Width > 0 && part.BorderColor.alpha() > 0) {
    const QRect q = ToQRect(r);
    if (b.Sides & bsLeft) p.fillRect(QRect(q.left(), q.top(), b.Width, q.height()), part.BorderColor);
    if (b.Sides & bsTop) p.fillRect(QRect(q.left(), q.top(), q.width(), b.Width), part.BorderColor);
    // QRect::right() is the last column inside: for a left of 0 and a width of 100 it is 99, so a
    // border 1 wide starts at 99 + 1 - 1 = 99.
    if (b.Sides & bsRight) p.fillRect(QRect(q.right() + 1 - b.Width, q.top(), b.Width, q.height()), part.BorderColor);
    if (b.Sides & bsBottom) p.fillRect(QRect(q.left(), q.bottom() + 1 - b.Width, q.width(), b.Width), part.BorderColor);
  }
}

// Cuts `size` off one side of r: 0 top, 1 bottom, 2 left, 3 right.
TMBRect CutSide(TMBRect& r, int side, int size) {
  TMBRect part = r;
  switch (side) {
    case 0: part.Bottom = r.Top + size; r.Top += size; break;
    case 1: part.Top = r.Bottom - size; r.Bottom -= size; break;
    case 2: part.Right = r.Left + size; r.Left += size; break;
    default: part.Left = r.Right - size; r.Right -= size; break;
  }
  return part;
}

}  // namespace

// ---- Title hint -------------------------------------------------------------------

TTitleHint::TTitleHint() : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint) {
  // The hint appears while the mouse hovers over a menu; taking the activation would pull the
  // focus away from the window being used.
  setAttribute(Qt::WA_ShowWithoutActivating);
}

// Only sets text and place; the posted event shows the hint later, from the event loop. If the
// hint is destroyed before that, Qt drops the event with it.
void TTitleHint::ActivateHint(const QString& text, const QRect& screenRect) {
  text_ = text;
  setGeometry(screenRect);
  QCoreApplication::postEvent(this, new QEvent(ActivateEventType()));
}

bool TTitleHint::event(QEvent* e) {
  if (e->type() == ActivateEventType()) {
    ++activations_;
    show();
    raise();
    update();
    return true;
  }
  return QWidget::event(e);
}

void TTitleHint::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  p.setPen(Qt::black);
  p.setFont(MakeFont("微软雅黑", 10));
  p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, text_);
}

// ---- Item -------------------------------------------------------------------------

TVlMenuItem::TVlMenuItem(TVlMenuItems* parent) : parent_(parent) {}

TVlMenuItem::~TVlMenuItem() {
  // A listener may remove itself (or others) while it is told: go through a
  // copy, and skip those that left the list in the meantime.
  const std::vector<QPointer<QWidget>> listeners = listeners_;
  for (const auto& listener : listeners) {
    if (!listener) continue;
    QWidget* const widget = listener.data();
    if (std::none_of(listeners_.begin(), listeners_.end(),
                     [widget](const QPointer<QWidget>& l) { return l.data() == widget; })) {
      continue;
    }
    // Sent, not posted: the listener handles the event before the destructor goes on, while the
    // item's members still exist.
    TItemGoneEvent gone(this);
    QCoreApplication::sendEvent(widget, &gone);
  }
  HideTitleHint();
}

// Creates the list on first use. Code that only wants to look tests subItems_ or HasSubItemsList()
// first, so that a plain item does not gain an empty list.
TVlMenuItems& TVlMenuItem::SubItems() {
  if (!subItems_) subItems_ = std::make_unique<TVlMenuItems>(this);
  return *subItems_;
}

// Hidden entries do not count: an item whose sub items are all hidden shows no arrow, does not
// open and is clicked like a plain item.
bool TVlMenuItem::HasVisibleSubItems() const {
  if (!subItems_) return false;
  for (int i = 0; i < subItems_->Count(); ++i) {
    if (subItems_->Item(i)->Visible) return true;
  }
  return false;
}

// Finds the widget whose coordinates ItemRect is in. A host set on the list itself comes first;
// otherwise the search climbs through the owners. Null for an item without a list and for one in a
// drop-down whose panel was not made yet.
QWidget* TVlMenuItem::Host() const {
  if (!parent_) return nullptr;
  if (parent_->Host) return parent_->Host;
  // An inline list paints on its owner's host, a drop-down on its panel.
  if (parent_->Style.Inline || !parent_->Owner()) return parent_->Owner() ? parent_->Owner()->Host() : nullptr;
  // HasPanel() is asked first because Panel() would create the panel, and a mere question for the
  // host should not do that.
  return parent_->HasPanel() ? &parent_->Panel() : nullptr;
}

void TVlMenuItem::Changed() {
  if (OnChange) OnChange(*this);
}

QFont TVlMenuItem::CaptionFont() const { return MakeFont(Style.Caption.FontName, Style.Caption.FontSize); }

// Holds the horizontal alignment only. The vertical one is left out because PaintCaption moves the
// rectangle itself.
int TVlMenuItem::CaptionFlags() const {
  const TMBCaptionStyle& c = Style.Caption;
  int flags = c.HorAlign == 1 ? Qt::AlignRight : c.HorAlign == 2 ? Qt::AlignHCenter : Qt::AlignLeft;
  if (c.WordWrap) flags |= Qt::TextWordWrap;
  flags |= Qt::TextDontClip;
  if (c.Prefix) flags |= Qt::TextShowMnemonic;
  return flags;
}

// Size of the caption when broken at `width`, if word wrap is on. The alignment bits are taken out
// because only the size matters, not where the text would lie.
QSize TVlMenuItem::MeasureCaption(int width) const {
  QString text = Trimmed(Caption);
  // An empty caption, or a lone "&" that the prefix handling would swallow, is measured as a
  // space, so the item keeps the height of a text line.
  if (text.isEmpty() || (Style.Caption.Prefix && text == QStringLiteral("&"))) text = QStringLiteral(" ");
  // Measured on a scratch bitmap, as the painting device would.
  QImage scratch(500, 500, QImage::Format_ARGB32_Premultiplied);
  const QFontMetrics fm(CaptionFont(), &scratch);
  return fm.boundingRect(QRect(0, 0, std::max(1, width), 500), CaptionFlags() & ~Qt::AlignHorizontal_Mask, text).size();
}

// Measures with a width of about a million pixels, so word wrap does not break the text: the
// caption must fit on its unwrapped lines. One pixel too high is tolerated: a text 17 high fits a
// rectangle of 16, one of 18 does not.
bool TVlMenuItem::CaptionFits() const {
  const QSize need = MeasureCaption(1 << 20);
  return need.width() <= RectWidth(CaptionRect) && need.height() <= RectHeight(CaptionRect) + 1;
}

// The side, in CutSide's numbering, on which the drop-down opens. It has to agree with
// DropDownPos: anchors 0 and 1 lie above, 2 and 3 below, 4 and 5 to the left, the rest to the
// right. Without a list, anchor 3 is assumed.
int TVlMenuItem::ArrowSide() const {
  const int anchor = subItems_ ? subItems_->Style.Anchor : 3;
  if (anchor <= 1) return 0;
  if (anchor <= 3) return 1;
  if (anchor <= 5) return 2;
  return 3;
}

// Adds up the parts that Layout cuts off again, so both must test the same conditions; otherwise
// the caption gets too much or too little room. Example without padding, borders and arrow: a
// caption of 40 by 16 with a mark of size 20 on the left needs 60 by 20.
QSize TVlMenuItem::MeasureSize(int direction) const {
  const QSize text = MeasureCaption();
  const TMBItemStyle& s = Style;
  int w = text.width() + HorzExtra(&s.Background.Padding) + HorzExtra(&s.Background.Border) +
          HorzExtra(&s.Caption.Padding) + HorzExtra(&s.Caption.Border);
  int h = text.height() + VertExtra(&s.Background.Padding) + VertExtra(&s.Background.Border) +
          VertExtra(&s.Caption.Padding) + VertExtra(&s.Caption.Border);
  const bool horizontal = direction == ldLeftToRight || direction == ldRightToLeft;
  // The separator lies at the item's end and so adds to the length along the list's direction:
  // width in a horizontal list, height in a vertical one.
  if (s.Separator.Visible && s.Separator.Size > 0) (horizontal ? w : h) += s.Separator.Size;
  if (s.Mark.Visible && s.Mark.Size > 0) {
    // A mark at the left or right (0 or 1) widens the item and only sets a minimum height; above
    // or below the text it is the other way round.
    if (s.Mark.Position <= 1) w += s.Mark.Size, h = std::max(h, s.Mark.Size);
    else h += s.Mark.Size, w = std::max(w, s.Mark.Size);
  }
  if (HasVisibleSubItems() && s.Arrow.Visible && s.Arrow.Size > 0) {
    if (ArrowSide() >= 2) w += s.Arrow.Size;
    else h += s.Arrow.Size;
  }
  return QSize(w, h);
}

// Divides the rectangle from the outside in: separator, background padding and border, mark,
// arrow. The caption gets what is left, so the order of the cuts decides where each part lies.
void TVlMenuItem::Layout(const TMBRect& itemRect) {
  ItemRect = itemRect;
  const int direction = parent_ ? parent_->Style.Direction : ldTopToBottom;
  TMBRect rest = itemRect;
  // Emptied first, as are the mark and arrow rectangles below: a part switched off since the last
  // layout must not keep its old place, since painting goes by the rectangle's size.
  SeparatorRect = TMBRect{};
  // Cut before the padding is taken off, so that the line spans the full breadth of the item.
  if (Style.Separator.Visible && Style.Separator.Size > 0) {
    static const int kEndSide[4] = {1, 0, 3, 2};  // the item's end by direction
    SeparatorRect = CutSide(rest, kEndSide[std::clamp(direction, 0, 3)], Style.Separator.Size);
  }
  rest = ShrinkRect(ShrinkRect(rest, &Style.Background.Padding), &Style.Background.Border);
  MarkRect = TMBRect{};
  if (Style.Mark.Visible && Style.Mark.Size > 0) {
    static const int kMarkSide[4] = {2, 3, 0, 1};  // position 0 left, 1 right, 2 top, 3 bottom
    MarkRect = CutSide(rest, kMarkSide[std::clamp(Style.Mark.Position, 0, 3)], Style.Mark.Size);
  }
  ArrowRect = TMBRect{};
  if (HasVisibleSubItems() && Style.Arrow.Visible && Style.Arrow.Size > 0)
    ArrowRect = CutSide(rest, ArrowSide(), Style.Arrow.Size);
  CaptionRect = ShrinkRect(ShrinkRect(rest, &Style.Caption.Padding), &Style.Caption.Border);
  if (Opened && subItems_ && subItems_->Style.Inline) {
    // An inline list lies below the item; the list lays out its own items.
    const QSize size = subItems_->AutoSize();
    subItems_->Layout(TMBRect{ItemRect.Left, ItemRect.Bottom, ItemRect.Right, ItemRect.Bottom + size.height()});
  }
}

// Later steps paint over earlier ones: the inline list comes after the item's own parts, the badge
// above both, and OnCustomDraw last, so that a handler can draw over everything.
void TVlMenuItem::Paint(QPainter& p) {
  if (!Visible) return;
  FillPart(p, Style.Background, ItemRect, State);
  FillPart(p, Style.Mark, MarkRect, State);
  PaintCaption(p);
  if (RectWidth(ArrowRect) > 0 && RectHeight(ArrowRect) > 0) {
    const QRect a = ToQRect(ArrowRect);
    // A fully transparent arrow colour stands for "not set" here and is replaced by black.
    const QColor c = Style.Arrow.Colors[std::clamp(State, 0, 4)].alpha() ? Style.Arrow.Colors[std::clamp(State, 0, 4)]
                                                                         : QColor(Qt::black);
    const QPointF m = QRectF(a).center();
    // A quarter of the shorter side: an arrow area of 16 by 16 gives 4, so the triangle is 8 long
    // at its base and 4 high.
    const double r = std::min(a.width(), a.height()) / 4.0;
    QPainterPath tri;
    // The tip points to the side on which the drop-down opens.
    switch (ArrowSide()) {
      case 0: tri.moveTo(m.x() - r, m.y() + r / 2); tri.lineTo(m.x() + r, m.y() + r / 2); tri.lineTo(m.x(), m.y() - r / 2); break;
      case 1: tri.moveTo(m.x() - r, m.y() - r / 2); tri.lineTo(m.x() + r, m.y() - r / 2); tri.lineTo(m.x(), m.y() + r / 2); break;
      case 2: tri.moveTo(m.x() + r / 2, m.y() - r); tri.lineTo(m.x() + r / 2, m.y() + r); tri.lineTo(m.x() - r / 2, m.y()); break;
      default: tri.moveTo(m.x() - r / 2, m.y() - r); tri.lineTo(m.x() - r / 2, m.y() + r); tri.lineTo(m.x() + r / 2, m.y()); break;
    }
    tri.closeSubpath();
    p.fillPath(tri, c);
  }
  FillPart(p, Style.Separator, SeparatorRect, 0);
  if (Opened && subItems_ && subItems_->Style.Inline) subItems_->Paint(p);
  // Force shows the badge even for a count of 0, which then reads "0".
  if (BadgeCount > 0 || Badge.Force) PaintBadge(p);
  if (OnCustomDraw) OnCustomDraw(*this, p);
}

// Qt aligns horizontally through the flags; the vertical place is worked out here, because it
// depends on the height of the wrapped text.
void TVlMenuItem::PaintCaption(QPainter& p) {
  const QString text = Trimmed(Caption);
  if (text.isEmpty()) return;
  const QFont font = CaptionFont();
  const int flags = CaptionFlags();
  QRect r = ToQRect(CaptionRect);
  const int vAlign = Style.Caption.VerAlign;
  // 1 is the middle, 2 the bottom, anything else the top. With a rectangle 30 high and a text 16
  // high, the text starts 7 below the top in the first case and 14 in the second.
  if (vAlign == 1 || vAlign == 2) {
    const int th = MeasureCaption(r.width()).height();
    int top = vAlign == 1 ? r.top() + (r.height() - th) / 2 : r.top() + r.height() - th;
    // A text higher than the rectangle gives a start above it; this line and the next bring it
    // back to the top, so the first line stays in view and the excess runs out below.
    top = std::max(r.top(), std::min(top, r.top() + r.height() - th));
    top = std::max(top, r.top());
    r = QRect(r.left(), top, r.width(), std::min(th, r.height()));
  }
  p.save();
  p.setFont(font);
  p.setPen(Style.Caption.FontColor);
  p.drawText(r, flags, text);
  p.restore();
}

// 99 is still written out; from 100 on the text is "99+", which keeps the badge at three
// characters or less for counts that are not negative.
std::string TVlMenuItem::BadgeText(int count) { return count < 100 ? std::to_string(count) : std::string("99+"); }

// Place of the fixed-size badge (mode 1): its right and top edges lie on the item's, then the
// offsets shift it. An item ending at 200 with the default width of 24 and no offset puts it at
// 176.
TMBRect TVlMenuItem::BadgeRect() const {
  const QSize size = Badge.Image.isNull() ? QSize(24, 16) : Badge.Image.size();
  const int left = ItemRect.Right - size.width() + Badge.OffsetX;
  const int top = ItemRect.Top + Badge.OffsetY;
  return TMBRect{left, top, left + size.width(), top + size.height()};
}

// Draws the badge whose size follows the text. One character more than the text is reserved for
// the round ends: with an "8" 8 wide, a font height of 14 and a margin of 2, "5" gives 20 by 18
// and "99+" 36 by 18.
QImage TVlMenuItem::BadgeBitmap() const {
  const QString text = QString::fromStdString(BadgeText(BadgeCount));
  const QFont font = MakeFont(Badge.FontName, Badge.FontSize);
  const QFontMetrics fm(font);
  const int eight = fm.horizontalAdvance(QLatin1Char('8'));
  int w = eight * (static_cast<int>(text.size()) + 1) + 2 * Badge.Margin;
  int h = fm.height() + 2 * Badge.Margin;
  h = std::max(h, eight + 2 * Badge.Margin);
  // Never narrower than high, so that the corner radius of half the height gives two full half
  // circles.
  w = std::max(w, h);
  // The value is 0x123456 with red in the lowest byte: red 0x56 = 86, green 0x34 = 52, blue 0x12 =
  // 18.
  const QColor key(86, 52, 18);  // the transparent colour value 1193046
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(key);
  QColor colour = Badge.Color;
  // Colour setting 1 takes the colour from the middle pixel of the badge image; without an image
  // the set colour stays.
  if (Badge.ColorSetting == 1 && !Badge.Image.isNull())
    colour = Badge.Image.pixelColor(Badge.Image.width() / 2, Badge.Image.height() / 2);
  {
    // The painter lives in a block of its own so that it has finished before the pixels are
    // changed directly through scanLine.
    QPainter p(&img);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // Painted without antialiasing: a pixel on the outline is either badge or key colour, so the
    // pass below leaves no rim of mixed colours.
    p.drawRoundedRect(QRect(0, 0, w, h), h / 2.0, h / 2.0);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, w, h), Qt::AlignCenter, text);
  }
  // Drawn with the key colour transparent.
  const QRgb keyRgb = key.rgb();
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x)
      if ((row[x] | 0xFF000000u) == keyRgb) row[x] = 0;
  }
  return img;
}

// Mode 1 draws the image, or a red ellipse in its place, at a size that does not depend on the
// text; the other modes draw the bitmap made to fit the text.
void TVlMenuItem::PaintBadge(QPainter& p) {
  const QString text = QString::fromStdString(BadgeText(BadgeCount));
  if (Badge.Mode == 1) {
    const TMBRect r = BadgeRect();
    const QRect q = ToQRect(r);
    p.save();
    if (!Badge.Image.isNull()) {
      p.drawImage(q.topLeft(), Badge.Image);
    } else {
      p.setRenderHint(QPainter::Antialiasing, true);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(255, 0, 0));
      p.drawEllipse(q);
    }
    p.setPen(Qt::white);
    p.setFont(MakeFont("微软雅黑", 9));
    p.drawText(QRect(q.left(), q.top(), 24, 16), Qt::AlignCenter, text);
    p.restore();
  } else {
    const QImage badge = BadgeBitmap();
    p.drawImage(QPoint(ItemRect.Right - badge.width() + Badge.OffsetX, ItemRect.Top + Badge.OffsetY), badge);
  }
}

// Does nothing for a caption that fits or an item without a host, whose coordinates could not be
// mapped to the screen. In a horizontal list the hint is as large as the whole text with its
// padding; in a vertical one it keeps the item's width and at most its height.
void TVlMenuItem::ShowTitleHint() {
  if (CaptionFits()) return;
  QWidget* host = Host();
  if (!host) return;
  const QSize text = MeasureCaption(1 << 20);
  const bool horizontal = parent_ && (parent_->Style.Direction == ldLeftToRight || parent_->Style.Direction == ldRightToLeft);
  QSize size;
  if (horizontal) {
    size = QSize(text.width() + HorzExtra(&Style.Background.Padding) + HorzExtra(&Style.Caption.Padding),
                 text.height() + VertExtra(&Style.Background.Padding) + VertExtra(&Style.Caption.Padding));
  } else {
    size = QSize(RectWidth(ItemRect), std::min(text.height(), RectHeight(ItemRect)));
  }
  // For an item with left 100 and bottom 24 this is the host's point (111, 23), mapped to the
  // screen.
  const QPoint at = host->mapToGlobal(QPoint(ItemRect.Left + 1, ItemRect.Bottom - 1)) + QPoint(10, 0);
  if (!hint_) hint_ = std::make_unique<TTitleHint>();
  hint_->ActivateHint(Trimmed(Caption), QRect(at, size));
}

// The destructor calls this too, and an exception leaving a destructor would end the program;
// hence the catch.
void TVlMenuItem::HideTitleHint() {
  try {
    if (hint_) {
      hint_->hide();
      hint_.reset();
    }
  } catch (const std::exception& e) {
    qDebug().noquote() << "TVlMenuItem.HideTitleHint Err: " << e.what();
  }
}

// Switching off changes only this item and tells nobody. Switching on asks OnBeforeSelect first,
// which may refuse; nothing has changed by then.
void TVlMenuItem::Select(bool on) {
  if (!on) {
    Selected = false;
    if (State == isSelected) State = isNormal;
    return;
  }
  bool allow = true;
  if (OnBeforeSelect) OnBeforeSelect(*this, allow);
  if (!allow) return;
  if (parent_ && !parent_->Style.MultiSelect) {
    // The outermost chain of single-selection lists above this item.
    TVlMenuItems* list = parent_;
    // Climbs until the list has no owner or the next list up allows several selections. Clearing
    // from there also reaches the neighbouring branches, not just this list.
    while (list->Owner() && list->Owner()->Parent() && !list->Owner()->Parent()->Style.MultiSelect)
      list = list->Owner()->Parent();
    list->ClearSelections();
  }
  // Set only after the clearing, which goes through this item as well and would undo it.
  State = isSelected;
  Selected = true;
  Changed();
}

// Changes the state and closes the siblings, but does not show a panel: ShowDropDown does that.
// Closing, however, also hides the panel.
void TVlMenuItem::Open(bool on) {
  if (on) {
    // Items of an inline list do not open through here, nor does an item with nothing visible to
    // show.
    if (!HasVisibleSubItems() || (parent_ && parent_->Style.Inline)) return;
    bool allow = true;
    if (OnBeforeOpen) OnBeforeOpen(*this, allow);
    if (!allow) return;
    // At most one item of a list stays open this way; the siblings close before this one is marked
    // as open.
    if (parent_) {
      for (int i = 0; i < parent_->Count(); ++i) {
        TVlMenuItem* sibling = parent_->Item(i);
        if (sibling != this && sibling->Opened) sibling->Open(false);
      }
    }
    Opened = true;
    State = isOpened;
    Changed();
  } else {
    if (subItems_) {
      // Hiding the panel also ends its modal loop, by way of hideEvent.
      subItems_->ClosePanel();
      if (subItems_->Style.CloseNestedOnClose) subItems_->CloseAll();
    }
    Opened = false;
    if (State == isOpened) State = isNormal;
    Changed();
  }
}

// With a modal panel this returns only after the drop-down has closed, and the item may be
// destroyed by then. Callers that go on using the item must check that first.
void TVlMenuItem::ShowDropDown() {
  Open(true);
  // Opened is tested again because Open may have refused, for instance through OnBeforeOpen.
  if (Opened && subItems_ && !subItems_->Style.Inline) subItems_->ShowPanel();
}

void TVlMenuItem::HoverEnter() {
  // The mouse has moved on from the owner into its list, so the owner's hint would only be in the
  // way.
  if (parent_ && parent_->Owner()) parent_->Owner()->HideTitleHint();
  if (!CaptionFits()) ShowTitleHint();
  // Disabled, selected and already opened items keep their look, and OnHoverEnter is not called
  // for them.
  if (Enabled && State == isNormal) {
    State = isHot;
    Changed();
    // Every other drop-down along the chain closes.
    if (parent_) {
      for (int i = 0; i < parent_->Count(); ++i) {
        TVlMenuItem* sibling = parent_->Item(i);
        if (sibling != this && sibling->Opened) sibling->Open(false);
      }
    }
    if (subItems_ && subItems_->Style.OpenOnHover) {
      // Taken before the loop starts: afterwards the token is the only thing that can be asked, as
      // even reading a member would touch freed memory if the item is gone.
      const std::weak_ptr<void> alive = LifeToken();
      ShowDropDown();
      if (alive.expired()) return;  // gone during the drop-down's loop
    }
    if (OnHoverEnter) OnHoverEnter(*this);
  }
}

// Leaving the item must not close its drop-down when the mouse went into it, or its entries could
// not be reached. So the cursor position is compared with the panel, and only a cursor outside
// closes it.
void TVlMenuItem::HoverLeave() {
  HideTitleHint();
  if (subItems_ && subItems_->DropDownShowing()) {
    TPopupPanel& panel = subItems_->Panel();
    if (!panel.rect().contains(panel.mapFromGlobal(QCursor::pos()))) {
      Open(false);
      State = isNormal;
    }
  } else if (State == isHot) {
    State = isNormal;
  }
  Changed();
  if (OnHoverLeave) OnHoverLeave(*this);
}

// OnClick is called first, for items with sub items too. Such an item then only opens or closes
// its list and is not selected.
void TVlMenuItem::Click() {
  if (!Enabled) return;
  if (OnClick) OnClick(*this);
  if (HasVisibleSubItems()) {
    if (subItems_->Style.Inline) {
      // An inline list is toggled directly, without Open: OnBeforeOpen is not asked and open
      // siblings stay open.
      Opened = !Opened;
      Changed();
    } else if (!subItems_->DropDownShowing() && !subItems_->Style.OpenOnHover) {
      ShowDropDown();
    }
    return;
  }
  if (Selectable && !Selected) {
    // Close the drop-downs up to the top, then select.
    TVlMenuItems* list = parent_;
    // Each closed owner hides its panel, so the whole chain of drop-downs has gone before the
    // selection is reported.
    while (list && list->Owner()) {
      TVlMenuItem* owner = list->Owner();
      if (owner->Opened) owner->Open(false);
      list = owner->Parent();
    }
    Select(true);
  }
}

// A widget is entered once even if added repeatedly, so it is told only once when the item goes.
void TVlMenuItem::AddListener(QWidget* listener) {
  if (!listener) return;
  for (const auto& l : listeners_)
    if (l == listener) return;
  listeners_.emplace_back(listener);
}

// Clears out the entries of widgets destroyed in the meantime as well.
void TVlMenuItem::RemoveListener(QWidget* listener) {
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [listener](const QPointer<QWidget>& l) { return l == listener || !l; }),
                   listeners_.end());
}

// ---- Item list --------------------------------------------------------------------

TVlMenuItems::TVlMenuItems(TVlMenuItem* owner) : owner_(owner) {}

// The items go first, while the panel still exists. Deleting does nothing if there is no panel.
TVlMenuItems::~TVlMenuItems() {
  items_.clear();
  delete panel_.data();
}

// The list owns the item. The returned pointer stays valid while the list grows, because the
// vector holds pointers and not the items themselves, but it ends with Remove or with the list.
TVlMenuItem* TVlMenuItems::Add(const std::string& caption) {
  items_.push_back(std::make_unique<TVlMenuItem>(this));
  items_.back()->Caption = caption;
  return items_.back().get();
}

void TVlMenuItems::Remove(TVlMenuItem* item) {
  // The panel remembers the item under the mouse, so it is told before the item is destroyed.
  if (TPopupPanel* panel = panel_.data(); panel != nullptr) panel->ForgetItem(item);
  items_.erase(std::remove_if(items_.begin(), items_.end(), [item](const auto& p) { return p.get() == item; }),
               items_.end());
}

// Adds the lengths of the visible items along the direction and takes the largest extent across
// it. Three items of 80 by 20, one below the other without padding, give 80 by 60.
QSize TVlMenuItems::AutoSize() const {
  const bool horizontal = Style.Direction == ldLeftToRight || Style.Direction == ldRightToLeft;
  int along = 0, across = 0;
  for (const auto& item : items_) {
    if (!item->Visible) continue;
    const QSize s = item->MeasureSize(Style.Direction);
    along += horizontal ? s.width() : s.height();
    across = std::max(across, horizontal ? s.height() : s.width());
  }
  int w = (horizontal ? along : across) + HorzExtra(&Style.Padding) + HorzExtra(&Style.Border);
  int h = (horizontal ? across : along) + VertExtra(&Style.Padding) + VertExtra(&Style.Border);
  // A list that will overflow gets room across for its track.
  const int maxAlong = horizontal ? Style.MaxWidth : Style.MaxHeight;
  // With a MaxHeight of 50 and scroll buttons of 16, those 60 do not fit: the width grows to 96
  // for the track and the height is cut to 50 below.
  if (Style.Scroll && maxAlong > 0 && (horizontal ? w : h) > maxAlong) {
    if (horizontal) {
      h += Style.ScrollButtonSize;
    } else {
      w += Style.ScrollButtonSize;
    }
  }
  // The maximum is applied after the minimum, so it wins if the two contradict each other. Zero
  // means no limit.
  if (Style.MinWidth > 0) w = std::max(w, Style.MinWidth);
  if (Style.MaxWidth > 0) w = std::min(w, Style.MaxWidth);
  if (Style.MinHeight > 0) h = std::max(h, Style.MinHeight);
  if (Style.MaxHeight > 0) h = std::min(h, Style.MaxHeight);
  return QSize(w, h);
}

// Only sets the position, held between 0 and scrollMax_; the callers run Layout afterwards to move
// the items.
void TVlMenuItems::SetScrollPos(int pos) { scrollPos_ = std::clamp(pos, 0, scrollMax_); }

// Two passes over the visible items: the first finds their total length and with it whether
// scrolling is needed, the second places them one after the other, shifted by the scroll position.
void TVlMenuItems::Layout(const TMBRect& rect) {
  rect_ = rect;
  TMBRect content = ShrinkRect(ShrinkRect(rect, &Style.Padding), &Style.Border);
  const int dir = Style.Direction;
  const bool horizontal = dir == ldLeftToRight || dir == ldRightToLeft;
  int total = 0;
  for (const auto& item : items_) {
    if (!item->Visible) continue;
    const QSize s = item->MeasureSize(dir);
    total += horizontal ? s.width() : s.height();
  }
  const int room = horizontal ? RectWidth(content) : RectHeight(content);
  // Compared with the full room, before buttons and track are taken off, so the scroll parts
  // cannot cause an overflow themselves.
  const bool overflow = Style.Scroll && total > room;
  overflow_ = overflow;
  scrollButton1_ = scrollButton2_ = track_ = TMBRect{};
  if (overflow) {
    // Room for the two scroll buttons at the list's ends, and for the track
    // along its far side between them.
    const int b = Style.ScrollButtonSize;
    if (horizontal) {
      scrollButton1_ = TMBRect{content.Left, content.Top, content.Left + b, content.Bottom};
      scrollButton2_ = TMBRect{content.Right - b, content.Top, content.Right, content.Bottom};
      content.Left += b, content.Right -= b;
      track_ = TMBRect{content.Left, content.Bottom - b, content.Right, content.Bottom};
      content.Bottom -= b;
    } else {
      scrollButton1_ = TMBRect{content.Left, content.Top, content.Right, content.Top + b};
      scrollButton2_ = TMBRect{content.Left, content.Bottom - b, content.Right, content.Bottom};
      content.Top += b, content.Bottom -= b;
      track_ = TMBRect{content.Right - b, content.Top, content.Right, content.Bottom};
      content.Right -= b;
    }
  }
  // What does not fit between the buttons: items of 60 in a room of 50 with buttons of 16 leave
  // 18, so the list can scroll by 42.
  scrollMax_ = overflow ? std::max(0, total - (horizontal ? RectWidth(content) : RectHeight(content))) : 0;
  // The range may have shrunk since the last layout, for example after items were removed; an old
  // position would leave a gap behind the last item.
  scrollPos_ = std::clamp(scrollPos_, 0, scrollMax_);
  int pos = 0;
  for (const auto& item : items_) {
    if (!item->Visible) continue;
    const QSize s = item->MeasureSize(dir);
    const int len = horizontal ? s.width() : s.height();
    TMBRect r = content;
    // Lists that run upwards or to the left are filled from the far end, so the scroll position
    // shifts their items the opposite way.
    switch (dir) {
      case ldTopToBottom: r.Top = content.Top + pos - scrollPos_; r.Bottom = r.Top + len; break;
      case ldBottomToTop: r.Bottom = content.Bottom - pos + scrollPos_; r.Top = r.Bottom - len; break;
      case ldLeftToRight: r.Left = content.Left + pos - scrollPos_; r.Right = r.Left + len; break;
      default: r.Right = content.Right - pos + scrollPos_; r.Left = r.Right - len; break;
    }
    item->Layout(r);
    pos += len;
  }
}

void TVlMenuItems::Paint(QPainter& p) {
  const QRect r = ToQRect(rect_);
  if (Style.Color.alpha() > 0) p.fillRect(r, Style.Color);
  if (Style.Border.Width > 0) {
    TMBPartStyle border;
    border.Border = Style.Border;
    border.BorderColor = Style.BorderColor;
    FillPart(p, border, rect_, 0);
  }
  p.save();
  TMBRect clip = ShrinkRect(ShrinkRect(rect_, &Style.Padding), &Style.Border);
  // Items that are scrolled partly out would otherwise be painted into the space of the scroll
  // buttons. The track needs no such cut, as it is drawn after the items.
  if (overflow_) {
    const bool horizontal = Style.Direction == ldLeftToRight || Style.Direction == ldRightToLeft;
    if (horizontal) clip.Left = scrollButton1_.Right, clip.Right = scrollButton2_.Left;
    else clip.Top = scrollButton1_.Bottom, clip.Bottom = scrollButton2_.Top;
  }
  p.setClipRect(ToQRect(clip));
  for (const auto& item : items_) item->Paint(p);
  p.restore();
  if (ScrollPartsShown()) {
    const bool horizontal = Style.Direction == ldLeftToRight || Style.Direction == ldRightToLeft;
    p.fillRect(ToQRect(track_), QColor(240, 240, 240));
    p.fillRect(ToQRect(ScrollThumb()), QColor(160, 160, 160));
    for (int n = 1; n <= 2; ++n) {
      const QRect b = ToQRect(n == 1 ? scrollButton1_ : scrollButton2_);
      p.fillRect(b, QColor(225, 225, 225));
      const QPointF m = QRectF(b).center();
      const double half = std::min(b.width(), b.height()) / 3.0;
      // The sign turns the triangle round: the first button's tip points up or left, the second's
      // down or right.
      const double d = n == 1 ? -half / 2 : half / 2;
      QPainterPath tri;
      if (horizontal) {
        tri.moveTo(m.x() - d, m.y() - half);
        tri.lineTo(m.x() - d, m.y() + half);
        tri.lineTo(m.x() + d, m.y());
      } else {
        tri.moveTo(m.x() - half, m.y() - d);
        tri.lineTo(m.x() + half, m.y() - d);
        tri.lineTo(m.x(), m.y() + d);
      }
      tri.closeSubpath();
      p.fillPath(tri, QColor(90, 90, 90));
    }
  }
}

// The thumb takes the share of the track that the visible part has of the whole, but is at least a
// button long. A track of 100 with a scroll range of 100 gives 100 * 100 / 200 = 50; at position
// 50 it starts 50 * 50 / 100 = 25 into the track.
TMBRect TVlMenuItems::ScrollThumb() const {
  if (!overflow_) return TMBRect{};
  const bool horizontal = Style.Direction == ldLeftToRight || Style.Direction == ldRightToLeft;
  const int trackLen = horizontal ? RectWidth(track_) : RectHeight(track_);
  const int room = trackLen;  // the items' room is as long as the track
  const int total = room + scrollMax_;
  if (trackLen <= 0 || total <= 0) return TMBRect{};
  const int len = std::min(trackLen, std::max(Style.ScrollButtonSize, trackLen * room / total));
  const int free = trackLen - len;
  // Multiplied in 64 bits, as the product can exceed an int in a long list.
  int offset = scrollMax_ > 0 ? static_cast<int>(static_cast<long long>(free) * scrollPos_ / scrollMax_) : 0;
  // A reversed list counts its position from the other end.
  if (Style.Direction == ldBottomToTop || Style.Direction == ldRightToLeft) offset = free - offset;
  if (horizontal) return TMBRect{track_.Left + offset, track_.Top, track_.Left + offset + len, track_.Bottom};
  return TMBRect{track_.Left, track_.Top + offset, track_.Right, track_.Top + offset + len};
}

int TVlMenuItems::Along(QPoint p) const {
  return Style.Direction == ldLeftToRight || Style.Direction == ldRightToLeft ? p.x() : p.y();
}

// The thumb lies on the track, so it must be asked for before the track. The button numbers serve
// as part codes as they are.
int TVlMenuItems::ScrollPartAt(QPoint pt) const {
  if (!ScrollPartsShown()) return kScrollNone;
  if (const int button = ScrollButtonAt(pt)) return button;
  auto in = [&](const TMBRect& r) { return pt.x() >= r.Left && pt.x() < r.Right && pt.y() >= r.Top && pt.y() < r.Bottom; };
  if (in(ScrollThumb())) return kScrollThumb;
  if (in(track_)) return kScrollTrack;
  return kScrollNone;
}

// `from` is the scroll position at the start of the drag and `delta` the whole way since then, so
// rounding does not add up over many mouse moves. With 50 pixels of free track and a range of 100,
// 10 pixels scroll by 20.
void TVlMenuItems::DragThumbFrom(int from, int delta) {
  const TMBRect thumb = ScrollThumb();
  const bool horizontal = Style.Direction == ldLeftToRight || Style.Direction == ldRightToLeft;
  const int free = (horizontal ? RectWidth(track_) - RectWidth(thumb) : RectHeight(track_) - RectHeight(thumb));
  // A thumb that fills the track cannot be moved, and the division below needs a free length above
  // 0.
  if (free <= 0) return;
  const bool reversed = Style.Direction == ldBottomToTop || Style.Direction == ldRightToLeft;
  const long long moved = static_cast<long long>(reversed ? -delta : delta) * scrollMax_ / free;
  const int pos = static_cast<int>(std::clamp<long long>(from + moved, 0, scrollMax_));
  if (pos == scrollPos_) return;
  SetScrollPos(pos);
  Layout(rect_);
}

// Moves the thumb just far enough to reach the point. A thumb from 20 to 70 gets -10 for a release
// at 10 and, its end being exclusive, 80 - 70 + 1 = 11 for one at 80. A release on the thumb
// itself does nothing.
void TVlMenuItems::TrackReleased(QPoint p) {
  const TMBRect thumb = ScrollThumb();
  const bool horizontal = Style.Direction == ldLeftToRight || Style.Direction == ldRightToLeft;
  const int at = Along(p);
  const int start = horizontal ? thumb.Left : thumb.Top;
  const int end = horizontal ? thumb.Right : thumb.Bottom;
  if (at < start) DragThumbBy(at - start);
  else if (at >= end) DragThumbBy(at - end + 1);
}

// Gives 0 while the scroll parts are not shown, so hidden buttons do not keep the mouse from the
// items in their place.
int TVlMenuItems::ScrollButtonAt(QPoint pt) const {
  if (!ScrollPartsShown()) return 0;
  auto in = [&](const TMBRect& r) { return pt.x() >= r.Left && pt.x() < r.Right && pt.y() >= r.Top && pt.y() < r.Bottom; };
  if (in(scrollButton1_)) return 1;
  if (in(scrollButton2_)) return 2;
  return 0;
}

void TVlMenuItems::ScrollButtonReleased(int n) {
  if (!overflow_ || (n != 1 && n != 2)) return;
  // The first button shows the items before, the second those after; a
  // reversed list counts its position from the other end.
  const bool reversed = Style.Direction == ldBottomToTop || Style.Direction == ldRightToLeft;
  // In a normal list the first button gives -1 and the second 1; in a reversed list the signs
  // change places.
  const int sign = (n == 1) != reversed ? -1 : 1;
  ScrollBy(sign * Style.ScrollStep);
  Layout(rect_);
}

TVlMenuItem* TVlMenuItems::ItemAt(QPoint pt) {
  if (ScrollButtonAt(pt) != 0) return nullptr;
  for (const auto& item : items_) {
    if (!item->Visible) continue;
    // An open inline list lies below its owner's rectangle, so it is searched by itself and before
    // the owner. HasSubItemsList() comes first, since SubItems() would create a list.
    if (item->Opened && item->HasSubItemsList() && item->SubItems().Style.Inline) {
      if (TVlMenuItem* sub = item->SubItems().ItemAt(pt)) return sub;
    }
    const TMBRect& r = item->ItemRect;
    if (pt.x() >= r.Left && pt.x() < r.Right && pt.y() >= r.Top && pt.y() < r.Bottom) return item.get();
  }
  return nullptr;
}

// Makes the panel on first use, as a child of the window that holds the owner's host at that
// moment. Without such a window it has no parent.
TPopupPanel& TVlMenuItems::Panel() {
  if (!panel_) {
    QWidget* ownerHost = owner_ ? owner_->Host() : nullptr;
    QWidget* form = ownerHost ? ownerHost->window() : nullptr;
    panel_ = new TPopupPanel(this, form);
  }
  return *panel_;
}

bool TVlMenuItems::DropDownShowing() const {
  const TPopupPanel* panel = panel_.data();
  return panel != nullptr && panel->isVisible();
}

// The wanted place goes from the host's coordinates to those of the form and is then pushed inside
// it. The host must lie within the form the panel was made for, as mapTo needs an ancestor.
void TVlMenuItems::ShowPanel() {
  if (!owner_) return;
  QWidget* host = owner_->Host();
  TPopupPanel& panel = Panel();
  const QSize size = AutoSize();
  QPoint pos = DropDownPos(Style.Anchor, owner_->ItemRect, size.width(), size.height());
  QWidget* form = panel.parentWidget();
  if (host && form) pos = host->mapTo(form, pos);
  if (form) pos = ClampToClient(pos, size, form->size());
  // The items need their rectangles before the panel shows, for the first painting and the first
  // mouse move.
  Layout(TMBRect{0, 0, size.width(), size.height()});
  // Must stay the last step: it may run the modal loop, during which this list can be destroyed.
  panel.ShowAt(pos, size);
}

void TVlMenuItems::ClosePanel() {
  if (TPopupPanel* panel = panel_.data(); panel != nullptr && panel->isVisible()) panel->hide();
}

// Goes through all levels below this list. Only the selected look is reset, so opened and hot
// items keep their state.
void TVlMenuItems::ClearSelections() {
  for (const auto& item : items_) {
    item->Selected = false;
    if (item->State == isSelected) item->State = isNormal;
    if (item->HasSubItemsList()) item->SubItems().ClearSelections();
  }
}

void TVlMenuItems::CloseAll() {
  for (const auto& item : items_) {
    if (item->Opened) item->Open(false);
  }
}

// Top left corner of a panel of w by h. For an item from 100 to 160 and a panel 100 wide, anchor 2
// gives 60, so that the right edges meet, and anchor 3 gives 100. Unknown anchors count as 3.
QPoint DropDownPos(int anchor, const TMBRect& r, int w, int h) {
  switch (anchor) {
    case 0: return QPoint(r.Right - w, r.Top - h);
    case 1: return QPoint(r.Left + w, r.Top - h);
    case 2: return QPoint(r.Right - w, r.Bottom);
    case 3: return QPoint(r.Left, r.Bottom);
    case 4: return QPoint(r.Left - w, r.Bottom - h);
    case 5: return QPoint(r.Left - w, r.Top);
    case 6: return QPoint(r.Right, r.Bottom - h);
    case 7: return QPoint(r.Right, r.Top);
    default: return QPoint(r.Left, r.Bottom);
  }
}

// The far edges are handled first and zero last, so a panel larger than the form keeps its
// beginning in view: with a client width of 300, a panel of 100 at 250 moves to 200, while one of
// 400 at 50 comes to -100 and then 0.
QPoint ClampToClient(QPoint pos, QSize panel, QSize client) {
  int x = pos.x(), y = pos.y();
  if (x + panel.width() > client.width()) x = client.width() - panel.width();
  if (y + panel.height() > client.height()) y = client.height() - panel.height();
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  return QPoint(x, y);
}

// ---- Pop-up panel -----------------------------------------------------------------

TPopupPanel::TPopupPanel(TVlMenuItems* list, QWidget* form) : QWidget(form), list_(list) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setAutoFillBackground(false);
  // Without tracking, Qt reports moves only while a button is held, and the items would get no
  // hover.
  setMouseTracking(true);
  hide();
}

TPopupPanel::~TPopupPanel() {
  // The loop object lives in RunModal's stack frame; it has to be ended so that RunModal can
  // return and notice that the panel is gone.
  if (loop_) loop_->quit();
}

void TPopupPanel::ShowAt(QPoint pos, QSize size) {
  setGeometry(QRect(pos, size));
  show();
  raise();
  // A panel whose loop runs already is only moved and raised; a second loop would leave the first
  // one waiting beneath it.
  if (Modal && !loop_) RunModal();
}

// Holds the caller until the drop-down closes, while events go on being handled. The filter on the
// application sees the mouse events of the other widgets, which is how a press or move elsewhere
// is noticed.
void TPopupPanel::RunModal() {
  QEventLoop loop;
  loop_ = &loop;
  ++modalLoops_;
  QCoreApplication::instance()->installEventFilter(this);
  const auto quitConnection =
      QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &loop, &QEventLoop::quit);
  const QPointer<TPopupPanel> self(this);
  loop.exec();
  QObject::disconnect(quitConnection);
  // The host may have destroyed the panel (its form, its list or its item)
  // while the loop ran: nothing of it may be touched then.
  if (!self) return;
  QCoreApplication::instance()->removeEventFilter(this);
  // Cleared before hide(), so that hideEvent does not ask the finished loop to quit. The hide is
  // needed when the loop was ended from outside with the panel still showing.
  loop_ = nullptr;
  hide();
}

bool TPopupPanel::OverOwnerItem(QPoint global) const {
  TVlMenuItem* owner = list_ ? list_->Owner() : nullptr;
  QWidget* host = owner ? owner->Host() : nullptr;
  if (!host) return false;
  const QPoint local = host->mapFromGlobal(global);
  return PtInRectIncl(owner->ItemRect, local.x(), local.y());
}

bool TPopupPanel::eventFilter(QObject* watched, QEvent* event) {
  if (!loop_) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove: {
      auto* widget = qobject_cast<QWidget*>(watched);
      // Window handles also pass through the filter and are no widgets; they are skipped, as are
      // the panel and its children.
      if (!widget || widget == this || isAncestorOf(widget)) break;
      const QPoint global = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
      // Over the owning item the drop-down stays, otherwise it would close as soon as the mouse
      // rested on the item that opened it.
      if (OverOwnerItem(global)) break;
      // A mere move is enough to end the loop. The event is not swallowed, so the widget under the
      // mouse still gets it.
      loop_->quit();
      break;
    }
    case QEvent::ApplicationDeactivate:
    case QEvent::WindowDeactivate:
      return true;  // losing the activation does not close the drop-down
    default:
      break;
  }
  return false;
}

void TPopupPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (list_) list_->Paint(p);
}

// Only notes what was pressed; buttons and track act on release. For the thumb, the pointer and
// scroll position are kept as the fixed base of the drag.
void TPopupPanel::mousePressEvent(QMouseEvent* e) {
  const QPoint pt = e->position().toPoint();
  pressedScroll_ = list_ ? list_->ScrollPartAt(pt) : 0;
  dragging_ = pressedScroll_ == TVlMenuItems::kScrollThumb;
  if (dragging_) {
    dragFrom_ = list_->Along(pt);
    dragFromPos_ = list_->ScrollPos();
  }
}

void TPopupPanel::mouseMoveEvent(QMouseEvent* e) {
  if (!list_) return;
  // While the thumb is dragged no item turns hot, even if the pointer strays over the items.
  if (dragging_) {
    list_->DragThumbFrom(dragFromPos_, list_->Along(e->position().toPoint()) - dragFrom_);
    update();
    return;
  }
  TVlMenuItem* item = list_->ItemAt(e->position().toPoint());
  if (item != hot_) {
    const QPointer<TPopupPanel> self(this);
    if (hot_) hot_->HoverLeave();
    // Set before HoverEnter, which may handle further mouse moves in a nested loop: for the same
    // item they must not start the hover again.
    hot_ = item;
    if (hot_) hot_->HoverEnter();  // may run a nested drop-down's loop
    if (!self) return;
    update();
  }
}

void TPopupPanel::mouseReleaseEvent(QMouseEvent* e) {
  if (!list_) return;
  const QPoint pt = e->position().toPoint();
  // Press and drag are copied and cleared first, so that each way out below leaves the panel ready
  // for the next press.
  const int pressed = pressedScroll_;
  const bool dragged = dragging_;
  pressedScroll_ = 0;
  dragging_ = false;
  const int under = list_->ScrollPartAt(pt);
  // A press or release on a scroll part never counts as a click on an item, not even when the
  // mouse was moved between the two.
  if (pressed != 0 || under != 0) {
    // The scroll area: a release ends a drag; on the button that was pressed
    // it scrolls by the step; on the track, towards the point.
    if (!dragged && pressed == under) {
      if (pressed == TVlMenuItems::kScrollFirst || pressed == TVlMenuItems::kScrollSecond) {
        list_->ScrollButtonReleased(pressed);
      } else if (pressed == TVlMenuItems::kScrollTrack) {
        list_->TrackReleased(pt);
      }
    }
    update();
    return;
  }
  if (TVlMenuItem* item = list_->ItemAt(e->position().toPoint())) {
    hot_ = item;
    const QPointer<TPopupPanel> self(this);
    item->Click();  // may run a nested drop-down's loop
    if (!self) return;
  }
  update();
}

void TPopupPanel::enterEvent(QEnterEvent*) {
  if (!list_) return;
  list_->SetScrollPartsHovered(true);
  update();
}

// A press or drag begun here is dropped, so a later release does not act on it. The hot item
// decides in HoverLeave whether its own drop-down closes.
void TPopupPanel::leaveEvent(QEvent*) {
  pressedScroll_ = 0;
  dragging_ = false;
  if (list_) list_->SetScrollPartsHovered(false);
  if (hot_) hot_->HoverLeave();
  hot_ = nullptr;
  update();
}

// Whoever hides the panel, ClosePanel for example, thereby lets the waiting RunModal return.
void TPopupPanel::hideEvent(QHideEvent*) {
  if (loop_) loop_->quit();
}

}  // namespace guidemenu
