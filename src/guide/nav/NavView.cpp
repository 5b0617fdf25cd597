/*
 * Keeps the state of the guide overlay and paints it into an image that is handed out through
 * OnPicture. Mouse, wheel and timer events change the hot button, the scroll position or the thumb
 * and then request a paint. Paint composes mask, highlight, box, pointer, texts and buttons in
 * that order, and lays the text out again only while the view is dirty. Button and track positions
 * are relative to the target area and come from the last paint, so hit testing and dragging rely
 * on one having run.
 */
#include "guide/nav/NavView.h"

#include <QPainter>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "guide/nav/NavText.h"
#include "platform/Paths.h"
#include "platform/TextEdit.h"

namespace guidenav {

namespace {

bool FileExists(const std::string& path) {
  // The error_code form reports a failed lookup as false instead of throwing; a folder does not
  // count as a file.
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

// The values are added to the edges, so a positive left or top value moves that edge inwards: {10,
// 10, 100, 50} with 5, 0, -5, 0 becomes {15, 10, 95, 50}.
TRectI Grow(const TRectI& r, int l, int t, int rr, int b) { return TRectI{r.Left + l, r.Top + t, r.Right + rr, r.Bottom + b}; }

// Puts the highlight and pointer images back as they were when a paint
// started, whatever happens during it.
class TImageRestore {
 public:
  TImageRestore(TGdipImage& a, TGdipImage& b) : a_(a), b_(b), savedA_(a), savedB_(b) {}
  // Runs on each way out of Paint, early returns and exceptions included. That is after OnPicture,
  // so changes the callback makes to these two images are undone as well.
  ~TImageRestore() {
    a_ = savedA_;
    b_ = savedB_;
  }
  TImageRestore(const TImageRestore&) = delete;
  TImageRestore& operator=(const TImageRestore&) = delete;

 private:
  TGdipImage &a_, &b_;
  TGdipImage savedA_, savedB_;
};

// Sizes and places that come from a guide are bounded by the overlay
// before any image is made: an element is at most as large as the window
// (or the target area, when that is larger), and the highlight frame is cut
// to the window grown by a border on each side. The arithmetic runs in 64
// bits, so no guide number overflows it.
constexpr int kFrameBorder = 256;

// std::clamp needs low <= high; the callers ensure it because the limits are at least 1.
int Bounded(long long value, long long low, long long high) {
  return static_cast<int>(std::clamp(value, low, high));
}

// The frame cut to (-border, -border, limitW + border, limitH + border).
THighlightFrame BoundFrame(long long x, long long y, long long w, long long h, int limitW, int limitH) {
  // With x -1000, w 3000 and limitW 800 the frame runs from -256 to 1056, a width of 1312. Paint
  // then sizes the highlight image to this cut frame.
  const long long left = std::max(x, -static_cast<long long>(kFrameBorder));
  const long long top = std::max(y, -static_cast<long long>(kFrameBorder));
  const long long right = std::min(x + w, static_cast<long long>(limitW) + kFrameBorder);
  const long long bottom = std::min(y + h, static_cast<long long>(limitH) + kFrameBorder);
  THighlightFrame f;
  if (right <= left || bottom <= top) {
    f.X = Bounded(x, -kFrameBorder, limitW + kFrameBorder);
    f.Y = Bounded(y, -kFrameBorder, limitH + kFrameBorder);
    return f;  // nothing of it on the window: no size
  }
  f.X = static_cast<int>(left);
  f.Y = static_cast<int>(top);
  f.Width = static_cast<int>(right - left);
  f.Height = static_cast<int>(bottom - top);
  return f;
}

}  // namespace

// The floor of 1 keeps the ranges built from these limits valid before a window or target size is
// set.
int TNavigatorView::LimitWidth() const { return std::max({WindowSize.width(), TargetArea.W, 1}); }
int TNavigatorView::LimitHeight() const { return std::max({WindowSize.height(), TargetArea.H, 1}); }

TNavigatorView::TNavigatorView(std::string programFolder)
    : Face(DefaultFace(programFolder)), programFolder_(std::move(programFolder)) {
  // The timer is a child of timerOwner_, which deletes it, so the destructor only stops it.
  repeat_ = new QTimer(&timerOwner_);
  QObject::connect(repeat_, &QTimer::timeout, &timerOwner_, [this] { RepeatTick(); });
  // Needs Face to be filled already, as CreateButton takes the fallback font size from it. Both
  // page buttons share one picture, turned by 180 degrees for the second.
  CreateScrollPart("PageUp", "Guide/Image/scrollBtn.png", 0);
  CreateScrollPart("PageDown", "Guide/Image/scrollBtn.png", 180);
  CreateScrollPart("PagePos", "Guide/Image/scrollMid.png", 0);
}

TNavigatorView::~TNavigatorView() { repeat_->stop(); }

void TNavigatorView::SetTitle(const std::string& title) {
  // An unchanged text must not mark the view dirty, because a new layout puts the message back to
  // its first line.
  if (title == title_) return;
  title_ = title;
  MarkDirty();
}

void TNavigatorView::SetMessage(const std::string& message) {
  if (message == message_) return;
  message_ = message;
  MarkDirty();
}

// ---- Buttons ------------------------------------------------------------------

bool TNavigatorView::CreateButton(const TButtonState& description, TButtonState& out) {
  // The result is filled before the checks, so after a false return it is incomplete and both
  // callers drop it.
  out = description;
  // Each button gets an image object of its own, since DrawButtons resizes it to that button's
  // style.
  out.Image = std::make_shared<TGdipImage>();
  if (out.Style.Font.FontSize <= 0) out.Style.Font.FontSize = Face.MessageBoxStyle.Font.FontSize;
  std::string path = out.ImagePath.empty() ? std::string("Guide/Image/button.png") : platform::ToSlashes(out.ImagePath);
  if (!path.empty() && path[0] != '/') path = programFolder_ + path;
  if (!FileExists(path)) return false;
  try {
    out.Image->LoadFromFile(path);
  } catch (const std::exception&) {
    // An image that cannot be loaded counts as a missing one: the button is not created.
    return false;
  }
  out.ImagePath = path;
  out.Image->SetBlockCount(3);
  out.BlockWidth = out.Image->GetWidth();
  // The picture holds the normal, hot and pressed looks one above the other, so a height of 90
  // gives blocks of 30.
  out.BlockHeight = out.Image->GetHeight() / 3;
  out.Width = out.BlockWidth;
  out.Height = out.BlockHeight;
  out.Enabled = 1;
  out.Visible = 1;
  out.State = 0;
  // Run-time fields are reset whatever the description held. A visibility function therefore has
  // to be set after this call, as CreateScrollPart does; OnClick is kept.
  out.OnVisible = nullptr;
  out.VisibleData = nullptr;
  out.Rotation = 0;
  out.ScrollPart = 0;
  // A style size of 0 means the size of one block.
  if (out.Style.Width == 0) out.Style.Width = out.BlockWidth;
  if (out.Style.Height == 0) out.Style.Height = out.BlockHeight;
  return true;
}

void TNavigatorView::CreateScrollPart(const std::string& action, const std::string& image, int rotation) {
  TButtonState description;
  description.Action = action;
  description.ImagePath = programFolder_ + image;
  TButtonState part;
  // Without its image the part is simply left out; code that looks it up with FindButton has to
  // accept null.
  if (!CreateButton(description, part)) return;
  part.ScrollPart = 1;
  part.Rotation = rotation;
  // The function keeps a pointer to this view, so the view must stay at its address while the
  // button exists.
  part.OnVisible = [this](const TButtonState& b, void*) {
    return b.Action.rfind("Page", 0) == 0 && NeedsScroll();
  };
  Buttons.push_back(std::move(part));
}

bool TNavigatorView::AddButton(const TButtonState& description) {
  TButtonState button;
  if (!CreateButton(description, button)) return false;
  Buttons.push_back(std::move(button));
  return true;
}

void TNavigatorView::ClearButtons() {
  // Scroll parts are created only in the constructor, so they have to survive. Removing buttons
  // shifts the indices, which is why hot_ is dropped.
  Buttons.erase(std::remove_if(Buttons.begin(), Buttons.end(), [](const TButtonState& b) { return !b.ScrollPart; }),
                Buttons.end());
  hot_ = -1;
}

// The pointer goes into Buttons and is no longer valid once a button is added or removed.
TButtonState* TNavigatorView::FindButton(const std::string& action) {
  for (auto& b : Buttons) {
    if (b.Action == action) return &b;
  }
  return nullptr;
}

bool TNavigatorView::ButtonDrawn(TButtonState& b) {
  // Painting and hit testing both ask here, so a button that is not drawn cannot be hit. The
  // callbacks run while Buttons is being walked and must not change it.
  if (!b.Visible) return false;
  if (b.OnVisible) {
    // A button's own function replaces the view-wide one; scroll parts never ask the view-wide
    // one.
    if (!b.OnVisible(b, b.VisibleData)) return false;
  } else if (!b.ScrollPart && OnButtonVisible) {
    if (!OnButtonVisible(ButtonUserData, b.Action, b.Caption)) return false;
  }
  if (!b.Image || b.Image->GetWidth() <= 0 || b.Image->GetHeight() <= 0) return false;
  if (b.Action == "ACPreView" && StepIndex == 0) return false;
  return true;
}

void TNavigatorView::PlaceButtons() {
  for (auto& b : Buttons) {
    // Scroll parts are placed by LayoutText, from the message area and the scroll bar style.
    if (b.ScrollPart) continue;
    TArea container;
    switch (b.Container) {
      case 0: container = TArea{0, 0, TargetArea.W, TargetArea.H}; break;
      case 1: container = BoxPlace.BoxRect; break;
      case 2: container = TArea{messageArea_.Left, messageArea_.Top, messageArea_.Width(), messageArea_.Height()}; break;
      default: continue;
    }
    const int limitW = LimitWidth(), limitH = LimitHeight();
    // Offsets and sizes are bounded first so that the sums in AlignBox stay small. The current
    // rectangle goes in as the default, so an alignment outside 0..2 keeps that coordinate.
    const TArea placed = AlignBox(container, Bounded(b.Style.X, -limitW, limitW), Bounded(b.Style.Y, -limitH, limitH),
                                  Bounded(b.Style.Width, 0, limitW), Bounded(b.Style.Height, 0, limitH),
                                  b.Style.VerAlign, b.Style.HorAlign, TArea{b.X, b.Y, b.Width, b.Height});
    b.X = placed.X;
    b.Y = placed.Y;
    b.Width = placed.W;
    b.Height = placed.H;
  }
}

int TNavigatorView::ButtonAt(QPoint point) {
  for (size_t i = 0; i < Buttons.size(); ++i) {
    TButtonState& b = Buttons[i];
    if (!b.Enabled || !ButtonDrawn(b)) continue;
    // Button places are relative to the target area, the mouse point is not. Right and bottom
    // edges are exclusive: a width of 20 at 10 covers 10 to 29.
    const int left = TargetArea.X + b.X, top = TargetArea.Y + b.Y;
    if (point.x() >= left && point.x() < left + b.Width && point.y() >= top && point.y() < top + b.Height)
      return static_cast<int>(i);
  }
  return -1;
}

bool TNavigatorView::HitTest(QPoint point) {
  const int index = ButtonAt(point);
  bool changed = false;
  for (size_t i = 0; i < Buttons.size(); ++i) {
    TButtonState& b = Buttons[i];
    if (static_cast<int>(i) == index) {
      // Only a normal button turns hot; a pressed one stays pressed while the mouse remains on it,
      // which RepeatTick depends on.
      if (b.State == 0) {
        b.State = 1;
        changed = true;
      }
    } else if (b.State != 0) {
      b.State = 0;
      changed = true;
    }
  }
  hot_ = index;
  return changed;
}

void TNavigatorView::DrawButtons(QPainter& painter) {
  const int x0 = TargetArea.X, y0 = TargetArea.Y;
  for (auto& b : Buttons) {
    if (!ButtonDrawn(b)) continue;
    const QPoint p(x0 + b.X, y0 + b.Y);
    painter.save();
    if (b.Rotation != 0) {
      // Turning about the centre of the block leaves a half turn on the same rectangle.
      const QPointF centre(p.x() + b.BlockWidth / 2.0, p.y() + b.BlockHeight / 2.0);
      painter.translate(centre);
      painter.rotate(b.Rotation);
      painter.translate(-centre);
    }
    // States 0 to 2 select blocks 1 to 3.
    const int block = std::clamp<int>(b.State, 0, 2) + 1;
    if (!b.ScrollPart) {
      b.Image->SetWidth(Bounded(b.Style.Width, 0, LimitWidth()));
      b.Image->SetHeight(Bounded(b.Style.Height, 0, LimitHeight()));
    }
    const QImage image = b.Image->DrawnBlock(block);
    if (!image.isNull()) painter.drawImage(p, image);
    painter.restore();
    if (!b.ScrollPart && !platform::Trim(b.Caption).empty()) {
      // The rectangle starts 4 pixels further left and 2 higher than the button, which moves the
      // centred caption 2 pixels left and 1 up.
      DrawTextLines(painter, SplitLines(QString::fromStdString(b.Caption)),
                    TRectI{b.X - 4, b.Y - 2, b.X + b.Width, b.Y + b.Height}, x0, y0, b.Style.Font, 1, 1);
    }
  }
}

// ---- Text layout ---------------------------------------------------------------

void TNavigatorView::LayoutText(const TRectI& x) {
  firstLine_ = 0;
  titleArea_ = messageArea_ = TRectI{};
  messageArea_ = x;
  titleLines_.clear();
  if (!title_.empty()) {
    const TParamsCfg& ts = Face.TitleStyle;
    // The title takes the top of the content rectangle and the message gets the rest. Without a
    // title the message starts from the whole rectangle.
    titleArea_ = Grow(messageArea_, ts.ExtendLeft, ts.ExtendTop, ts.ExtendRight, ts.ExtendBottom);
    const QFont font = GuideQFont(ts.Font);
    const QString title = QString::fromStdString(title_);
    titleLines_ = WrapText(title, titleArea_.Width(), font);
    // The height follows the wrapped lines: two lines of 20 from a top of 100 end at 140, and the
    // message starts from 141 before its own extend values.
    titleArea_.Bottom = titleArea_.Top + TextHeight(font, title) * static_cast<int>(titleLines_.size());
    messageArea_.Top = titleArea_.Bottom + 1;
  }
  const TParamsCfg& ms = Face.MessageBoxStyle;
  messageArea_ = Grow(messageArea_, ms.ExtendLeft, ms.ExtendTop, ms.ExtendRight, ms.ExtendBottom);
  const QFont font = GuideQFont(ms.Font);
  allLines_ = message_.empty() ? QStringList() : WrapText(QString::fromStdString(message_), messageArea_.Width(), font);
  totalCount_ = visibleCount_ = static_cast<int>(allLines_.size());
  lineHeight_ = 0;
  if (totalCount_ > 0) {
    lineHeight_ = MessageLineHeight(font);
    visibleCount_ = VisibleLineCount(totalCount_, lineHeight_, messageArea_.Height());
  }
  firstLine_ = 0;
  RebuildVisible();

  const TParamsCfg& ss = Face.ScrollBarStyle;
  const TRectI s = Grow(messageArea_, ss.ExtendLeft, ss.ExtendTop, ss.ExtendRight, ss.ExtendBottom);
  TButtonState* up = FindButton("PageUp");
  TButtonState* down = FindButton("PageDown");
  TButtonState* thumb = FindButton("PagePos");
  // A missing part counts as size 0, so the track is still computed.
  const int upW = up ? up->Width : 0, upH = up ? up->Height : 0;
  const int downW = down ? down->Width : 0, downH = down ? down->Height : 0;
  const int thumbW = thumb ? thumb->Width : 0, thumbH = thumb ? thumb->Height : 0;
  const int partX = s.Right - upW - 1;
  if (up) {
    up->X = partX;
    up->Y = s.Top;
  }
  const int downY = s.Bottom - downH - 1;
  if (down) {
    down->X = partX;
    down->Y = downY;
  }
  trackTop_ = s.Top + upH + 1;
  // The track is measured by the thumb's top edge, hence its height is taken off. With s from 100
  // to 300, buttons 16 high and a thumb 20 high, downY is 283 and the track runs from 117 to 262.
  trackBottom_ = downY - thumbH - 1;
  if (thumb) {
    thumb->X = partX + (downW - thumbW) / 2;
    thumb->Y = trackTop_;
  }
}

// Takes ready lines without wrapping and trusts the caller's visible count. It neither moves the
// thumb nor requests a paint, and the next LayoutText replaces the lines.
void TNavigatorView::SetLines(const QStringList& lines, int visibleCount) {
  allLines_ = lines;
  totalCount_ = static_cast<int>(lines.size());
  visibleCount_ = visibleCount;
  firstLine_ = 0;
  RebuildVisible();
}

void TNavigatorView::RebuildVisible() {
  visibleLines_.clear();
  const int first = std::max(0, firstLine_);
  for (int i = first; i < first + visibleCount_ && i < totalCount_; ++i) visibleLines_ << allLines_[i];
}

void TNavigatorView::UpdateThumb() {
  if (TButtonState* thumb = FindButton("PagePos")) thumb->Y = ThumbY(firstLine_, totalCount_, trackTop_, trackBottom_);
}

void TNavigatorView::Scroll(int n) {
  if (totalCount_ <= visibleCount_) return;
  // The last line may become the first visible one; scrolling does not stop at a full page.
  firstLine_ = std::clamp(std::max(0, firstLine_) + n, 0, totalCount_ - 1);
  RebuildVisible();
  UpdateThumb();
  RequestPaint();
}

void TNavigatorView::DragThumb(int mouseY) {
  // A track without room does not drag.
  if (trackBottom_ <= trackTop_ || totalCount_ <= 0) return;
  // The mouse position is turned into target-area coordinates, and the thumb's top edge follows
  // it. The check above gives clamp a valid range.
  const int y = std::clamp(mouseY - TargetArea.Y, trackTop_, trackBottom_);
  if (TButtonState* thumb = FindButton("PagePos")) thumb->Y = y;
  firstLine_ = DragFirstLine(y, totalCount_, trackTop_, trackBottom_);
  RebuildVisible();
  RequestPaint();
}

// ---- Input ---------------------------------------------------------------------

bool TNavigatorView::ScrollAction(const TButtonState& b) const {
  return b.Action == "PageDown" || b.Action == "PageUp" || b.Action == "PagePos";
}

void TNavigatorView::MouseMove(QPoint point) {
  // A drag ends as soon as the text no longer needs scrolling. During a drag no hit test runs, so
  // the thumb stays hot and pressed even when the mouse leaves it.
  if (!NeedsScroll()) dragging_ = false;
  if (!dragging_) {
    if (HitTest(point)) RequestPaint();
  } else {
    DragThumb(point.y());
  }
}

bool TNavigatorView::MousePress(QPoint) {
  // The press acts on the button found by the last hit test, not on its own point, so a mouse move
  // has to come first.
  if (hot_ < 0 || hot_ >= static_cast<int>(Buttons.size())) return false;
  TButtonState& b = Buttons[static_cast<size_t>(hot_)];
  b.State = 2;
  if (NeedsScroll() && ScrollAction(b)) {
    const std::string action = b.Action;
    if (action == "PageDown") Scroll(1);
    else if (action == "PageUp") Scroll(-1);
    else dragging_ = true;
    // The first repeat comes after 500 ms; RepeatTick then shortens the interval to 200 ms.
    if (action != "PagePos" && !repeat_->isActive()) repeat_->start(500);
  }
  RequestPaint();
  return true;
}

void TNavigatorView::MouseRelease(QPoint point) {
  dragging_ = false;
  repeat_->stop();
  // The button under the mouse now is the one whose action runs.
  HitTest(point);
  if (hot_ >= 0 && hot_ < static_cast<int>(Buttons.size())) {
    TButtonState& b = Buttons[static_cast<size_t>(hot_)];
    b.State = 1;
    if (!b.ScrollPart && OnAction) {
      // After OnAction returns, b may refer to a removed button and must not be used.
      TButtonState copy = b;  // the action may replace the buttons
      OnAction(copy);
    }
  }
  RequestPaint();
}

bool TNavigatorView::Wheel(int delta) {
  if (!NeedsScroll()) return false;
  // One line per event, however large delta is; negative values move towards the end.
  Scroll(delta < 0 ? 1 : -1);
  return true;
}

bool TNavigatorView::SwallowKey(int key, Qt::KeyboardModifiers modifiers) {
  // The keypad flag is ignored, but any further modifier, such as Shift, lets the key through.
  return key == Qt::Key_F4 && (modifiers & ~Qt::KeypadModifier) == Qt::AltModifier;
}

void TNavigatorView::RepeatTick() {
  if (hot_ >= 0 && hot_ < static_cast<int>(Buttons.size()) && NeedsScroll()) {
    const TButtonState& b = Buttons[static_cast<size_t>(hot_)];
    // Moving off the button sets its state to 0 through HitTest, so the next tick falls through
    // and stops the timer.
    if (b.State == 2 && (b.Action == "PageDown" || b.Action == "PageUp")) {
      Scroll(b.Action == "PageDown" ? 1 : -1);
      repeat_->setInterval(200);
      return;
    }
  }
  repeat_->stop();
}

// ---- Painting ------------------------------------------------------------------

bool TNavigatorView::Paint() {
  TImageRestore restore(HighLightImage, PointerImage);
  try {
    const int x0 = TargetArea.X, y0 = TargetArea.Y, w = TargetArea.W, h = TargetArea.H;
    // The picture is drawn into the back buffer, which becomes the picture
    // only when the paint succeeds. Both buffers are kept between paints, so
    // a paint touches no fresh screen-sized memory.
    if (back_.size() != WindowSize || back_.format() != QImage::Format_ARGB32_Premultiplied)
      back_ = QImage(WindowSize, QImage::Format_ARGB32_Premultiplied);
    if (back_.isNull()) return false;
    // The buffer is reused and still holds an older picture, so it has to be cleared.
    back_.fill(Qt::transparent);
    QPainter painter(&back_);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);

    // Mask at the target area's size, as a copy whose pixels the punch
    // rewrites.
    MaskImage.SetWidth(w);
    MaskImage.SetHeight(h);
    // Without premultiplied alpha, colours can be compared exactly and the cut pixels written as
    // plain values.
    const QImage maskSource = MaskImage.DrawnImage().convertToFormat(QImage::Format_ARGB32);
    if (maskCopy_.size() == maskSource.size() && maskCopy_.format() == maskSource.format() && !maskSource.isNull() &&
        maskCopy_.bytesPerLine() == maskSource.bytesPerLine()) {
      // A raw copy into the kept buffer is possible only because size, format and bytes per line
      // were found equal.
      std::memcpy(maskCopy_.bits(), maskSource.constBits(), static_cast<size_t>(maskSource.sizeInBytes()));
    } else {
      maskCopy_ = maskSource.copy();
    }
    QImage& mask = maskCopy_;

    // Highlight frame.
    const TParamsCfg& hs = Face.HighLightStyle;
    const int limitW = LimitWidth(), limitH = LimitHeight();
    const TRectI lc = HighLightImage.ContentRect();
    const long long iw = HighLightImage.GetWidth(), ih = HighLightImage.GetHeight();
    const THighlightFrame frame = BoundFrame(
        static_cast<long long>(Highlight.X) + hs.ExtendLeft - lc.Left,
        static_cast<long long>(Highlight.Y) + hs.ExtendTop - lc.Top,
        iw - (static_cast<long long>(lc.Right) - lc.Left) + Highlight.W + hs.ExtendRight - hs.ExtendLeft,
        ih - (static_cast<long long>(lc.Bottom) - lc.Top) + Highlight.H + hs.ExtendBottom - hs.ExtendTop, limitW,
        limitH);
    FrameRect = TArea{frame.X, frame.Y, frame.Width, frame.Height};
    QImage light;
    if (HasTarget() && frame.Width > 0 && frame.Height > 0) {
      const QSize frameSize(frame.Width, frame.Height);
      if (lightCache_.isNull() || lightCacheSize_ != frameSize ||
          lightCacheKey_ != HighLightImage.Origin().cacheKey()) {
        HighLightImage.SetWidth(frame.Width);
        HighLightImage.SetHeight(frame.Height);
        lightCache_ = HighLightImage.DrawnImage().convertToFormat(QImage::Format_ARGB32);
        lightCacheSize_ = frameSize;
        lightCacheKey_ = HighLightImage.Origin().cacheKey();
      }
      // The cut is made in a copy, so the cache holds the uncut frame and a change of colour key
      // or alpha needs no new scaling.
      light = lightCache_.copy();
      // The see-through window: opaque key-coloured pixels of the frame get
      // alpha A, in the frame and in the mask under them.
      const int key = hs.ColorKey;
      // Red is in the low byte of a Windows colour: 0x00FF8000 gives red 0, green 128 and blue
      // 255.
      const int kr = key & 0xFF, kg = (key >> 8) & 0xFF, kb = (key >> 16) & 0xFF;
      const QRgb cut = qRgba(kr, kg, kb, hs.Alpha);
      for (int y = 0; y < light.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(light.scanLine(y));
        const int my = frame.Y + y;
        // The frame may reach up to 256 pixels beyond the limits, so rows and columns outside the
        // mask have to be skipped.
        QRgb* maskRow = my >= 0 && my < mask.height() ? reinterpret_cast<QRgb*>(mask.scanLine(my)) : nullptr;
        for (int x = 0; x < light.width(); ++x) {
          const QRgb px = row[x];
          if (qAlpha(px) != 255 || qRed(px) != kr || qGreen(px) != kg || qBlue(px) != kb) continue;
          row[x] = cut;
          const int mx = frame.X + x;
          if (maskRow && mx >= 0 && mx < mask.width()) maskRow[mx] = cut;
        }
      }
    }

    // The opacity applies to the cut pixels of the mask too, on top of the alpha they were given;
    // it is set back to 1 for the parts that follow.
    painter.setOpacity(Face.MaskStyle.Alpha / 255.0);
    if (!mask.isNull()) painter.drawImage(x0, y0, mask);
    painter.setOpacity(1.0);

    // An invisible highlight style hides only the frame and the caption; the window has already
    // been cut into the mask.
    if (HasTarget() && hs.Visible) {
      if (!light.isNull()) painter.drawImage(x0 + frame.X, y0 + frame.Y, light);
      if (Step && !Step->FunCaption.empty()) {
        const TParamsCfg& sh = Step->Face.HighLightStyle;
        DrawTextLines(painter, SplitLines(QString::fromStdString(Step->FunCaption)),
                      TRectI{Highlight.X, Highlight.Y, Highlight.X + Highlight.W, Highlight.Y + Highlight.H}, x0, y0,
                      sh.Font, sh.HorAlign, sh.VerAlign);
      }
    }

    // Message box size and content.
    const TParamsCfg& bs = Face.MessageBoxStyle;
    // A style size of 0 leaves the image's size as it is.
    if (bs.Width > 0) MessageBoxImage.SetWidth(std::min(bs.Width, limitW));
    if (bs.Height > 0) MessageBoxImage.SetHeight(std::min(bs.Height, limitH));
    const TRectI box = MessageBoxImage.ContentRect();

    // Pointer, then the box at its far corner.
    TArea t = Highlight;
    if (Step) {
      const TParamsCfg& ps = Step->Face.PointerStyle;
      // Left and top margins move the rectangle, right and bottom ones change its size: X 100, W
      // 50 with a left margin of -5 and a right one of 10 gives X 95, W 60.
      t.X += ps.MarginLeft;
      t.Y += ps.MarginTop;
      t.W += ps.MarginRight;
      t.H += ps.MarginBottom;
    }
    // The pointer needs the box's content width to know how far to slide, and the box needs the
    // placed pointer, so this order is fixed.
    PointerPlace = PlacePointer(t, PointerImage.ContentRect(), box, w, h);
    BoxPlace = PlaceMessageBox(box, bs.MarginLeft, bs.MarginTop, bs.MarginRight, bs.MarginBottom,
                               MessageBoxImage.GetWidth(), MessageBoxImage.GetHeight(), w, h, HasTarget(),
                               PointerPlace.R);
    // Other paints keep the lines, the text areas and the scroll position of the last layout.
    if (Dirty()) LayoutText(BoxPlace.Content);

    MessageBoxImage.DrawAt(painter, x0 + BoxPlace.MX, y0 + BoxPlace.MY);
    if (HasTarget()) {
      const QImage pointer = PointerImage.DrawnImage().mirrored(PointerPlace.MirrorH, PointerPlace.MirrorV);
      if (!pointer.isNull()) painter.drawImage(x0 + PointerPlace.PX, y0 + PointerPlace.PY, pointer);
    }

    DrawTextLines(painter, titleLines_, titleArea_, x0, y0, Face.TitleStyle.Font, Face.TitleStyle.HorAlign,
                  Face.TitleStyle.VerAlign);
    DrawTextLines(painter, visibleLines_, messageArea_, x0, y0, bs.Font, bs.HorAlign, bs.VerAlign);

    // Comes after the layout because buttons may be aligned to the box or to the message area.
    PlaceButtons();
    DrawButtons(painter);
    // The painter has to let go of back_ before the buffers are swapped.
    painter.end();

    // Reached only when nothing failed, so a failed paint leaves the previous picture in place.
    // The old picture becomes the next back buffer.
    std::swap(picture_, back_);
    ++paintCount_;
  } catch (const std::exception&) {
    return false;
  }
  // Called outside the try block, so an exception from the callback reaches the caller of Paint.
  if (OnPicture) OnPicture(picture_);
  return true;
}

}  // namespace guidenav
