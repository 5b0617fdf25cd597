/*
 * Draws push buttons from a set of images, one for each state, and turns Qt mouse and enable
 * events into state changes and signals. The Qt event handlers pass to MouseEnter, MouseLeave,
 * MouseDown and MouseUp, which choose the state in FCurrent; painting then reads FCurrent, and may
 * itself reset it to the normal image. A paint composes picture, popup arrow and icon in an
 * off-screen image. TPNGImageButtonEx adds a caption and a latched down state, in which buttons
 * with the same parent and the same non-zero group index release one another.
 */
#include "base/widgets/f_KqmsImageButton.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <vector>

namespace widgets {
namespace {

// (num / den) to the nearest integer, a half going to the even neighbour.
int RoundHalfEven(long long num, long long den) {
  // Meant for a num of 0 or more and a positive den, as CopyRect passes. 5/2 leaves q at 2 because
  // it is even, while 7/2 raises q from 3 to 4.
  long long q = num / den;
  const long long twice = 2 * (num % den);
  if (twice > den || (twice == den && (q % 2) != 0)) ++q;
  return static_cast<int>(q);
}

// Copies the source rectangle into the target rectangle, to the nearest
// source row and column. The last target rows and columns of an enlarged
// rectangle round to just past its source; they take the source's last row
// or column, so the picture has no transparent seam there. Both images are
// ARGB32.
void CopyRect(const QImage& source, const QRect& from, QImage& target, const QRect& to) {
  // Also keeps the divisions below from dividing by zero. StretchWithBands gets here with an empty
  // middle part when the source is no larger than its two bands.
  if (from.isEmpty() || to.isEmpty()) return;
  // The source column of every target column, worked out once.
  std::vector<int> columns;
  columns.reserve(static_cast<size_t>(to.width()));
  int firstX = -1;
  // Enlarging 2 columns to 4 gives 0, 0.5, 1 and 1.5, which round to 0, 0, 1 and 2; the 2 is cut
  // back to 1. Source columns never decrease, so skipped ones lie only at the two ends and the
  // entries of `columns` stay adjacent in the target.
  for (int x = to.left(); x <= to.right(); ++x) {
    if (x < 0 || x >= target.width()) continue;
    const int sx = std::min(
        from.left() + RoundHalfEven(static_cast<long long>(x - to.left()) * from.width(), to.width()), from.right());
    if (sx < 0 || sx >= source.width()) continue;
    if (firstX < 0) firstX = x;
    columns.push_back(sx);
  }
  if (columns.empty()) return;
  for (int y = to.top(); y <= to.bottom(); ++y) {
    if (y < 0 || y >= target.height()) continue;
    const int sy = std::min(
        from.top() + RoundHalfEven(static_cast<long long>(y - to.top()) * from.height(), to.height()), from.bottom());
    if (sy < 0 || sy >= source.height()) continue;
    const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(sy));
    // Moved on by firstX so that out[i] is the target pixel belonging to columns[i].
    auto* out = reinterpret_cast<QRgb*>(target.scanLine(y)) + firstX;
    for (size_t i = 0; i < columns.size(); ++i) out[i] = in[columns[i]];
  }
}

}  // namespace

// ---- TPNGImageButton ------------------------------------------------------------

TPNGImageButton::TPNGImageButton(QWidget* parent) : QWidget(parent) {
  resize(50, 50);
  // The parent shows through wherever the images are transparent.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setAttribute(Qt::WA_NoSystemBackground, true);
  setAutoFillBackground(false);
  // Without tracking, Qt sends move events only while a button is held, and OnMouseMove would stay
  // silent on a plain hover.
  setMouseTracking(true);
}

TPNGImageButton::~TPNGImageButton() = default;

// Returns a reference, so None needs an image that outlives the call: the static null one.
const QImage& TPNGImageButton::Image(Which which) const {
  static const QImage none;
  switch (which) {
    case Which::Img:
      return FPngImg;
    case Which::Over:
      return FPngOver;
    case Which::Down:
      return FPngDown;
    case Which::Up:
      return FPngUp;
    case Which::Disabled:
      return FPngDisabled;
    case Which::None:
      break;
  }
  return none;
}

// With no state chosen the normal image stands in, the same fallback PaintImage uses.
QImage TPNGImageButton::CurrentImage() const {
  return Image(FCurrent == Which::None ? Which::Img : FCurrent);
}

void TPNGImageButton::SetCurrent(Which which) {
  if (FCurrent == which) return;
  FCurrent = which;
  update();
}

// None has no image to set, so it returns without a repaint or a signal.
void TPNGImageButton::SetImage(Which which, const QImage& image) {
  switch (which) {
    case Which::Img:
      FPngImg = image;
      break;
    case Which::Over:
      FPngOver = image;
      break;
    case Which::Down:
      FPngDown = image;
      break;
    case Which::Up:
      FPngUp = image;
      break;
    case Which::Disabled:
      FPngDisabled = image;
      break;
    case Which::None:
      return;
  }
  ImageChanged(which);
}

void TPNGImageButton::SetPngImg(const QImage& image) {
  FPngImg = image;
  if (FAutoSize && !image.isNull()) resize(image.width(), image.height());
  ImageChanged(Which::Img);
}
void TPNGImageButton::SetPngOver(const QImage& image) { SetImage(Which::Over, image); }
void TPNGImageButton::SetPngDown(const QImage& image) { SetImage(Which::Down, image); }
void TPNGImageButton::SetPngUp(const QImage& image) { SetImage(Which::Up, image); }
void TPNGImageButton::SetPngDisabled(const QImage& image) { SetImage(Which::Disabled, image); }

// Common end of the image setters. An image without content takes its state away if it is the
// current one, and the next paint falls back to the normal image. With auto size, the normal image
// sets the size exactly while the others only enlarge it: a 60x40 over image makes a 50x50 button
// 60x50. The signal goes out in either case.
void TPNGImageButton::ImageChanged(Which which) {
  const QImage& image = Image(which);
  if (!HasContent(image)) {
    if (FCurrent == which) FCurrent = Which::None;
  } else if (FAutoSize) {
    int w = width(), h = height();
    if (w < image.width() || which == Which::Img) w = image.width();
    if (h < image.height() || which == Which::Img) h = image.height();
    resize(w, h);
  }
  update();
  emit OnPictureChange();
}

void TPNGImageButton::SetIcon(const QImage& picture) {
  FIcon = picture;
  update();
}
void TPNGImageButton::SetIconOffset(int x, int y) {
  if (x == FIconOffsetX && y == FIconOffsetY) return;
  FIconOffsetX = x;
  FIconOffsetY = y;
  update();
}
void TPNGImageButton::SetPopupArrow(const QImage& picture) {
  FPopupArrow = picture;
  update();
}
void TPNGImageButton::SetPopupArrowOffset(int x, int y) {
  if (x == FPopupArrowOffsetX && y == FPopupArrowOffsetY) return;
  FPopupArrowOffsetX = x;
  FPopupArrowOffsetY = y;
  update();
}
// The menu matters to painting only through the arrow, which is drawn while a menu is set and the
// button is enabled.
void TPNGImageButton::SetPopupMenu(QMenu* menu) {
  FPopupMenu = menu;
  update();
}
void TPNGImageButton::SetFixedHeight(int value) {
  // 0 turns the fixed bands off in StretchWithBands, so negative values end there too.
  FFixedHeight = std::max(value, 0);
  update();
}
void TPNGImageButton::SetFixedWidth(int value) {
  FFixedWidth = std::max(value, 0);
  update();
}
void TPNGImageButton::SetStretch(bool value) {
  if (value == FStretch) return;
  FStretch = value;
  update();
}
void TPNGImageButton::SetTile(bool value) {
  if (value == FTile) return;
  FTile = value;
  update();
}

QImage TPNGImageButton::MakeDisabledImage(const QImage& image) {
  if (image.isNull()) return image;
  if (image.format() == QImage::Format_Indexed8 || image.format() == QImage::Format_Mono ||
      image.format() == QImage::Format_MonoLSB) {
    return image;  // a palette image stays unfaded
  }
  // ARGB32 is not premultiplied, so alpha can be cut to a third (255 becomes 85) without touching
  // the colours. Writing through scanLine detaches the copy, which leaves the caller's image
  // unchanged.
  QImage faded = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < faded.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(faded.scanLine(y));
    for (int x = 0; x < faded.width(); ++x) row[x] = qRgba(qRed(row[x]), qGreen(row[x]), qBlue(row[x]), qAlpha(row[x]) / 3);
  }
  return faded;
}

// Enlarges a picture without distorting its border: bands of fixedHeight rows at top and bottom
// and fixedWidth columns at both sides keep their size, and only the middle stretches. The height
// is done first and the width then works on that result. An axis whose band is 0 is left at the
// source's size, and the caller's drawImage scales it.
QImage TPNGImageButton::StretchWithBands(const QImage& source, int width, int height, int fixedHeight,
                                         int fixedWidth) {
  QImage g = source.convertToFormat(QImage::Format_ARGB32);
  // The strict comparison leaves at least one row for the middle. With 30 source rows, a target of
  // 60 and a band of 10, rows 0-9 and 50-59 are plain copies and source rows 10-19 fill rows
  // 10-49.
  if (fixedHeight > 0 && 2 * fixedHeight < height) {
    const int h = fixedHeight;
    QImage t(g.width(), height, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, and CopyRect leaves alone what it has no source for.
    t.fill(Qt::transparent);
    CopyRect(g, QRect(0, 0, g.width(), h), t, QRect(0, 0, g.width(), h));
    CopyRect(g, QRect(0, h, g.width(), g.height() - 2 * h), t, QRect(0, h, g.width(), height - 2 * h));
    CopyRect(g, QRect(0, g.height() - h, g.width(), h), t, QRect(0, height - h, g.width(), h));
    g = t;
  }
  if (fixedWidth > 0 && 2 * fixedWidth < width) {
    const int w = fixedWidth;
    QImage t(width, g.height(), QImage::Format_ARGB32);
    t.fill(Qt::transparent);
    CopyRect(g, QRect(0, 0, w, g.height()), t, QRect(0, 0, w, g.height()));
    CopyRect(g, QRect(w, 0, g.width() - 2 * w, g.height()), t, QRect(w, 0, width - 2 * w, g.height()));
    CopyRect(g, QRect(g.width() - w, 0, w, g.height()), t, QRect(width - w, 0, w, g.height()));
    g = t;
  }
  return g;
}

void TPNGImageButton::PaintImage(QPainter& canvas) {
  // Assigned directly, without SetCurrent, because a paint is already running and needs no further
  // update().
  if (FCurrent == Which::None || Image(FCurrent).width() < 1) FCurrent = Which::Img;
  const QImage& current = Image(FCurrent);
  // The disabled image wins over the current state while the button is disabled; without one the
  // current image is shown as it is.
  const QImage& g = isEnabled() ? current : (FPngDisabled.width() != 0 ? FPngDisabled : current);
  // With nothing to show, a dashed outline marks the button's place, and neither arrow nor icon is
  // drawn.
  if (g.isNull() || g.width() <= 0) {
    canvas.setBrush(Qt::NoBrush);
    canvas.setPen(QPen(Qt::black, 1, Qt::DashLine));
    canvas.drawRect(QRect(0, 0, width() - 1, height() - 1));
    return;
  }
  QRect r = rect();
  if (!FStretch) {
    // Centres the image, an odd pixel going to the left: 21 wide in 50 gives left = 30 / 2 = 15
    // and covers columns 15 to 35. An image larger than the button starts at 0 and the rectangle
    // ends at the button's edge, so drawImage shrinks it to fit.
    const int left = std::max(width() + 1 - g.width(), 0) / 2;
    const int top = std::max(height() + 1 - g.height(), 0) / 2;
    r = QRect(QPoint(left, top), QPoint(std::min(left + g.width(), width()) - 1, std::min(top + g.height(), height()) - 1));
  }
  // Tiling takes precedence when both FTile and FStretch are set.
  if (FTile) {
    canvas.fillRect(rect(), QBrush(g));
  } else if (FStretch) {
    canvas.drawImage(rect(), StretchWithBands(g, width(), height(), FFixedHeight, FFixedWidth));
  } else {
    canvas.drawImage(r, g);
  }
  if (isEnabled() && FPopupMenu && !FPopupArrow.isNull()) {
    // Placed from the right edge with a gap of 5: an 8 wide arrow on a 100 wide button starts at
    // 87 before its offset.
    canvas.drawImage(width() + FPopupArrowOffsetX - FPopupArrow.width() - 5,
                     (height() - FPopupArrow.height()) / 2 + FPopupArrowOffsetY, FPopupArrow);
  }
  if (!FIcon.isNull()) {
    canvas.drawImage((width() - FIcon.width()) / 2 + FIconOffsetX, (height() - FIcon.height()) / 2 + FIconOffsetY,
                     FIcon);
  }
}

void TPNGImageButton::PaintContent(QPainter& canvas) { PaintImage(canvas); }

void TPNGImageButton::paintEvent(QPaintEvent*) {
  // Ignores a paint that arrives while one is still in progress.
  if (FPainting) return;
  FPainting = true;
  // Composed off screen, then drawn in one step over what the parent painted.
  QImage b(size(), QImage::Format_ARGB32_Premultiplied);
  b.fill(Qt::transparent);
  {
    // The inner block ends this painter before the image is drawn to the screen. A painter on an
    // image does not take over the widget's font, so it is set by hand.
    QPainter canvas(&b);
    canvas.setFont(font());
    PaintContent(canvas);
  }
  QPainter screen(this);
  screen.drawImage(rect(), b);
  FPainting = false;
}

void TPNGImageButton::MouseEnter() {
  if (!isEnabled()) return;
  if (HasContent(FPngOver)) SetCurrent(Which::Over);
  emit OnMouseEnter();
}

// Goes back to the normal image even while the mouse button is held; FPressed stays, so a release
// back inside still clicks.
void TPNGImageButton::MouseLeave() {
  if (!isEnabled()) return;
  if (FPngImg.width() > 0) SetCurrent(Which::Img);
  emit OnMouseLeave();
}

void TPNGImageButton::MouseDown(Qt::MouseButton button) {
  if (button != Qt::LeftButton || !isEnabled()) return;
  if (HasContent(FPngDown)) SetCurrent(Which::Down);
  emit OnMouseDown(button);
}

void TPNGImageButton::MouseUp(Qt::MouseButton button) {
  if (button != Qt::LeftButton || !isEnabled()) return;
  // The first image with content that is not already shown.
  for (Which which : {Which::Up, Which::Over, Which::Img}) {
    if (HasContent(Image(which)) && FCurrent != which) {
      SetCurrent(which);
      break;
    }
  }
  // Sent whether or not another image was found.
  emit OnMouseUp(button);
}

void TPNGImageButton::enterEvent(QEnterEvent*) { MouseEnter(); }
void TPNGImageButton::leaveEvent(QEvent*) { MouseLeave(); }

void TPNGImageButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) FPressed = true;
  MouseDown(event->button());
}

void TPNGImageButton::mouseReleaseEvent(QMouseEvent* event) {
  // Worked out before FPressed is cleared. A click needs a left press on this button and a release
  // inside it, so dragging off before letting go cancels it.
  const bool click = FPressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  if (event->button() == Qt::LeftButton) FPressed = false;
  MouseUp(event->button());
  // Enabled is asked again because a slot on OnMouseUp may have disabled the button.
  if (click && isEnabled()) emit OnClick();
}

void TPNGImageButton::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && isEnabled()) {
    // Qt delivers the second press of a double click as this event instead of a press. Setting
    // FPressed lets the release that follows count, so a double click gives OnClick, OnDblClick
    // and OnClick again.
    FPressed = true;
    emit OnDblClick();
  }
}

void TPNGImageButton::mouseMoveEvent(QMouseEvent*) { emit OnMouseMove(); }

void TPNGImageButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) {
    if (isEnabled()) {
      if (HasContent(FPngImg)) FCurrent = Which::Img;
    } else {
      // The faded copy is made at the first disabling that finds no disabled image, and kept for
      // later ones.
      if (FPngDisabled.isNull() || FPngDisabled.width() < 1) FPngDisabled = MakeDisabledImage(FPngImg);
      // FCurrent is set directly here and above, since the repaint below follows in both cases.
      FCurrent = Which::Disabled;
    }
    repaint();
  }
  QWidget::changeEvent(event);
}

// ---- TPNGImageButtonEx ---------------------------------------------------------------

TPNGImageButtonEx::TPNGImageButtonEx(QWidget* parent) : TPNGImageButton(parent) {}

void TPNGImageButtonEx::SetCaption(const QString& value) {
  if (value == FCaption) return;
  FCaption = value;
  update();
}
void TPNGImageButtonEx::SetFontColor(const QColor& value) {
  FFontColor = value;
  update();
}
void TPNGImageButtonEx::SetAlignment(TAlignment value) {
  if (value == FAlignment) return;
  FAlignment = value;
  update();
}
void TPNGImageButtonEx::SetCaptionOffset(int x, int y) {
  FCaptionOffsetX = x;
  FCaptionOffsetY = y;
  update();
}
void TPNGImageButtonEx::SetFontSpace(int value) {
  if (value == FFontSpace) return;
  FFontSpace = value;
  update();
}

void TPNGImageButtonEx::SetDown(bool value) {
  if (value == FDown) return;
  FDown = value;
  update();
  // FDown must already be set, as ReleaseGroup does nothing for a button that is up. Setting a
  // button up leaves the others alone, so a group may have none down.
  if (FGroupIndex != 0 && value) ReleaseGroup();
}

void TPNGImageButtonEx::ReleaseGroup() {
  if (!FDown || FGroupIndex == 0 || parentWidget() == nullptr) return;
  // A group reaches only as far as the direct children of one parent; equal indexes under
  // different parents don't affect each other.
  for (auto* other : parentWidget()->findChildren<TPNGImageButtonEx*>(Qt::FindDirectChildrenOnly)) {
    if (other == this || other->FGroupIndex != FGroupIndex) continue;
    other->FDown = false;
    if (other->PngImg().width() > 0) other->SetCurrent(Which::Img);
    other->update();
  }
}

void TPNGImageButtonEx::MouseEnter() {
  if (!isEnabled()) return;
  // A latched group button keeps its down image while the pointer comes and goes, but the signals
  // are still sent.
  if (!(FDown && FGroupIndex != 0) && HasContent(PngOver())) SetCurrent(Which::Over);
  emit OnMouseEnter();
}

void TPNGImageButtonEx::MouseLeave() {
  if (!isEnabled()) return;
  if (!(FDown && FGroupIndex != 0) && HasContent(PngImg())) SetCurrent(Which::Img);
  emit OnMouseLeave();
}

void TPNGImageButtonEx::MouseDown(Qt::MouseButton button) {
  // The base shows the down image and emits OnMouseDown first, so slots run before the button
  // latches, and one that disables it stops the latching below.
  TPNGImageButton::MouseDown(button);
  if (button != Qt::LeftButton || !isEnabled()) return;
  // Latching needs a group and a down image. Pressing a button that is already down changes
  // nothing, so a click cannot release it; another button of the group or SetDown(false) does.
  if (HasContent(PngDown()) && FGroupIndex != 0 && !FDown) {
    FDown = true;
    update();
    ReleaseGroup();
  }
}

void TPNGImageButtonEx::MouseUp(Qt::MouseButton button) {
  // While latched, the release is dropped to keep the down image, and OnMouseUp is not sent.
  // OnClick still comes, because mouseReleaseEvent emits it itself.
  if (!FDown) TPNGImageButton::MouseUp(button);
}

// Gives the top left corner of the caption, not its baseline. On a 100 wide button a 40 wide text
// starts at 2, 58 or 30 for left, right and centre, before the caption offset is added.
QPoint TPNGImageButtonEx::CaptionPos() const {
  const QFontMetrics metrics(font());
  const int textWidth = metrics.horizontalAdvance(FCaption);
  int x = 0;
  switch (FAlignment) {
    case TAlignment::taLeftJustify:
      x = 2;
      break;
    case TAlignment::taRightJustify:
      x = width() - textWidth - 2;
      break;
    case TAlignment::taCenter:
      x = (width() - textWidth) / 2;
      break;
  }
  const int y = (height() - metrics.height()) / 2;
  return {x + FCaptionOffsetX, y + FCaptionOffsetY};
}

void TPNGImageButtonEx::PaintContent(QPainter& canvas) {
  // The picture goes first so that the caption lies on top of it.
  PaintImage(canvas);
  if (FCaption.isEmpty()) return;
  const QPoint at = CaptionPos();
  // When disabled, the palette's grey text colour replaces FFontColor.
  canvas.setPen(isEnabled() ? FFontColor : palette().color(QPalette::Disabled, QPalette::WindowText));
  canvas.setBrush(Qt::NoBrush);
  canvas.setClipRect(rect());
  // drawText takes the baseline, so the font's ascent is added to the top position.
  canvas.drawText(at.x(), at.y() + QFontMetrics(font()).ascent(), FCaption);
}

}  // namespace widgets
