// The window-free part of the guide navigator: the overlay picture (mask,
// highlight frame, pointer, message box, texts, scroll bar and buttons),
// the text layout, the runtime buttons and the input rules a window calls.
//
// The navigator owns one TNavigatorView; its window hands the picture to the
// screen and forwards mouse, wheel, key and timer input. Coordinates are
// relative to the target area unless a method says otherwise; the picture
// covers the overlay window, whose top-left is the picture's (0, 0).
#pragma once

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "guide/nav/NavConfig.h"
#include "guide/nav/NavGeometry.h"
#include "guide/nav/gdipimage.h"

namespace guidenav {

class TNavigatorView {
 public:
  // OnButtonVisible: (user data, action, caption) -> drawn; may change the
  // action and caption.
  using TOnButtonVisible = std::function<bool(void* userData, std::string& action, std::string& caption)>;
  // Runs the action of a button that is not a scroll part.
  using TOnAction = std::function<void(TButtonState& button)>;

  // `programFolder` ends with '/'; the scroll parts are made from
  // Guide/Image/scrollBtn.png and Guide/Image/scrollMid.png there.
  explicit TNavigatorView(std::string programFolder);
  ~TNavigatorView();
  TNavigatorView(const TNavigatorView&) = delete;
  TNavigatorView& operator=(const TNavigatorView&) = delete;

  // ---- What is shown ------------------------------------------------------
  QSize WindowSize;            // the overlay window (the picture's size)
  TArea TargetArea;            // origin X0, Y0 and size W, H
  TArea Highlight;             // T, relative to the target area
  TContentCfg Face;            // the current face
  const TStepsCfg* Step = nullptr;  // the current step, or none
  int StepIndex = 0;
  TGdipImage MaskImage, HighLightImage, PointerImage, MessageBoxImage;
  TOnButtonVisible OnButtonVisible;
  void* ButtonUserData = nullptr;
  TOnAction OnAction;
  // Told after every successful paint.
  std::function<void(const QImage&)> OnPicture;

  bool HasTarget() const { return Highlight.W > 0 && Highlight.H > 0; }

  void SetTitle(const std::string& title);
  void SetMessage(const std::string& message);
  const std::string& Title() const { return title_; }
  const std::string& Message() const { return message_; }
  // Makes the next paint lay the texts out again.
  void MarkDirty() { firstLine_ = -1; }
  bool Dirty() const { return firstLine_ < 0; }

  // ---- Runtime buttons ----------------------------------------------------
  // The scroll parts first ("PageUp", "PageDown", "PagePos"; those whose
  // image is missing are left out), then the buttons of the current form.
  std::vector<TButtonState> Buttons;
  // Builds a runtime button from a description and appends it; false (and
  // nothing added) when its image file does not exist or cannot be read.
  bool AddButton(const TButtonState& description);
  // Removes every button except the scroll parts; no button is hot after.
  void ClearButtons();
  // The drawing rule.
  bool ButtonDrawn(TButtonState& button);
  // Places the buttons that are not scroll parts in their containers.
  void PlaceButtons();
  // The button under a point in picture coordinates (enabled and drawn), or
  // -1.
  int ButtonAt(QPoint point);
  int HotIndex() const { return hot_; }

  // ---- Painting -----------------------------------------------------------
  // Repaints the whole picture. False when the paint failed; the previous
  // picture then stays. The highlight and pointer images are as before
  // afterwards, in either case.
  bool Paint();
  const QImage& Picture() const { return picture_; }
  int PaintCount() const { return paintCount_; }
  // The largest element a guide can ask for: the window's size, or the
  // target area's when that is larger.
  int LimitWidth() const;
  int LimitHeight() const;

  // Results of the last paint (target-area coordinates).
  TArea FrameRect;      // the highlight image as drawn
  TPointerPlace PointerPlace;
  TBoxPlace BoxPlace;
  TArea MessageBoxRect() const { return BoxPlace.BoxRect; }

  // ---- Text layout --------------------------------------------------------
  // Runs the text layout for the content rectangle X of the box.
  void LayoutText(const TRectI& x);
  const QStringList& TitleLines() const { return titleLines_; }
  const QStringList& AllLines() const { return allLines_; }
  const QStringList& VisibleLines() const { return visibleLines_; }
  int FirstLine() const { return firstLine_; }
  int VisibleCount() const { return visibleCount_; }
  int TotalCount() const { return totalCount_; }
  int LineHeight() const { return lineHeight_; }
  const TRectI& TitleArea() const { return titleArea_; }
  const TRectI& MessageArea() const { return messageArea_; }
  int TrackTop() const { return trackTop_; }
  int TrackBottom() const { return trackBottom_; }
  bool NeedsScroll() const { return visibleCount_ < totalCount_; }
  // Sets the line counts directly (a window that lays text out itself, and
  // tests of the scroll rules).
  void SetLines(const QStringList& lines, int visibleCount);
  void SetTrack(int top, int bottom) {
    trackTop_ = top;
    trackBottom_ = bottom;
  }

  // Scrolls by n lines (+1 down, -1 up) when the text needs scrolling.
  void Scroll(int n);
  // Drags the thumb to the mouse's y (picture coordinates).
  void DragThumb(int mouseY);
  bool Dragging() const { return dragging_; }

  // ---- Input --------------------------------------------------------------
  void MouseMove(QPoint point);
  // True when the press belonged to a button.
  bool MousePress(QPoint point);
  void MouseRelease(QPoint point);
  // True when the wheel scrolled.
  bool Wheel(int delta);
  // True when the key is swallowed (Alt+F4).
  static bool SwallowKey(int key, Qt::KeyboardModifiers modifiers);
  // The repeat timer of press-and-hold scrolling (500 ms, then 200 ms).
  QTimer& RepeatTimer() { return *repeat_; }
  void RepeatTick();

 private:
  bool CreateButton(const TButtonState& description, TButtonState& out);
  void CreateScrollPart(const std::string& action, const std::string& image, int rotation);
  void RebuildVisible();
  void UpdateThumb();
  TButtonState* FindButton(const std::string& action);
  void RequestPaint() { Paint(); }
  void DrawButtons(QPainter& painter);
  bool HitTest(QPoint point);  // true when a state changed
  bool ScrollAction(const TButtonState& button) const;

  std::string programFolder_;
  std::string title_, message_;
  QStringList titleLines_, allLines_, visibleLines_;
  int firstLine_ = -1, visibleCount_ = 0, totalCount_ = 0, lineHeight_ = 0;
  TRectI titleArea_, messageArea_;
  int trackTop_ = 0, trackBottom_ = 0;
  int hot_ = -1;
  bool dragging_ = false;
  QImage picture_, back_, maskCopy_;
  // The highlight frame as last rendered, reused while its image and size
  // stay the same.
  QImage lightCache_;
  qint64 lightCacheKey_ = 0;
  QSize lightCacheSize_;
  int paintCount_ = 0;
  QTimer* repeat_;
  QObject timerOwner_;
};

}  // namespace guidenav
