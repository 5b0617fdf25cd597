// Image buttons of the borderless windows.
//
// TPNGImageButton is drawn from images with alpha over whatever its parent
// painted beneath it, with one image per state: normal (PngImg), mouse over
// (PngOver), left button held (PngDown), after the release (PngUp) and
// disabled (PngDisabled, made from PngImg with a third of its opacity when
// not given). Without Stretch the image is centred (an image larger than
// the button is squeezed into it from the top left); Stretch scales it to
// the button keeping FixedHeight rows at top and bottom and FixedWidth
// columns left and right unscaled; Tile repeats it. An icon is drawn centred
// on top, and a pop-up arrow at the right edge while a menu is assigned.
// Without any image the button shows a dashed black frame.
//
// TPNGImageButtonEx adds a caption and the "down" state of a group: buttons
// of one parent with the same non-zero GroupIndex behave as radio buttons.
#pragma once

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <QMenu>

namespace widgets {

class TPNGImageButton : public QWidget {
  Q_OBJECT

 public:
  explicit TPNGImageButton(QWidget* parent = nullptr);
  ~TPNGImageButton() override;

  bool AutoSize() const { return FAutoSize; }
  void SetAutoSize(bool value) { FAutoSize = value; }

  const QImage& PngImg() const { return FPngImg; }
  const QImage& PngOver() const { return FPngOver; }
  const QImage& PngDown() const { return FPngDown; }
  const QImage& PngUp() const { return FPngUp; }
  const QImage& PngDisabled() const { return FPngDisabled; }
  void SetPngImg(const QImage& image);
  void SetPngOver(const QImage& image);
  void SetPngDown(const QImage& image);
  void SetPngUp(const QImage& image);
  void SetPngDisabled(const QImage& image);

  void SetIcon(const QImage& picture);
  void SetIconOffset(int x, int y);
  void SetPopupArrow(const QImage& picture);
  void SetPopupArrowOffset(int x, int y);
  void SetPopupMenu(QMenu* menu);
  QMenu* PopupMenu() const { return FPopupMenu; }

  // A control this button stands for; forgotten when that control is freed.
  QWidget* FocusControl() const { return FFocusControl; }
  void SetFocusControl(QWidget* control) { FFocusControl = control; }

  int FixedHeight() const { return FFixedHeight; }
  int FixedWidth() const { return FFixedWidth; }
  void SetFixedHeight(int value);  // a negative value is stored as 0
  void SetFixedWidth(int value);
  bool Stretch() const { return FStretch; }
  void SetStretch(bool value);
  bool Tile() const { return FTile; }
  void SetTile(bool value);

  // The image drawn now (PngImg before the first paint, or empty).
  QImage CurrentImage() const;

  // `source` stretched to `width` x `height` keeping `fixedHeight` rows at
  // its top and bottom and `fixedWidth` columns at its sides unscaled (each
  // only when twice the band is less than the target size); the middle is
  // scaled to the nearest source row and column, a half going to the even
  // one. The result has alpha (255 where the source has none).
  static QImage StretchWithBands(const QImage& source, int width, int height, int fixedHeight, int fixedWidth);
  // `image` with an alpha channel and every alpha divided by 3; a palette
  // image comes back unfaded.
  static QImage MakeDisabledImage(const QImage& image);

 signals:
  void OnClick();
  void OnDblClick();
  void OnMouseDown(Qt::MouseButton button);
  void OnMouseUp(Qt::MouseButton button);
  void OnMouseEnter();
  void OnMouseLeave();
  void OnMouseMove();
  void OnPictureChange();

 protected:
  enum class Which { None, Img, Over, Down, Up, Disabled };

  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

  // The state rules, which TPNGImageButtonEx refines.
  virtual void MouseEnter();
  virtual void MouseLeave();
  virtual void MouseDown(Qt::MouseButton button);
  virtual void MouseUp(Qt::MouseButton button);
  // Draws the button (without caption) into `canvas`, the size of the button.
  void PaintImage(QPainter& canvas);
  virtual void PaintContent(QPainter& canvas);

  const QImage& Image(Which which) const;
  static bool HasContent(const QImage& image) { return !image.isNull() && image.width() > 0; }
  void SetCurrent(Which which);
  Which Current() const { return FCurrent; }

 private:
  void ImageChanged(Which which);
  void SetImage(Which which, const QImage& image);

  bool FAutoSize = true;
  QImage FPngImg, FPngOver, FPngDown, FPngUp, FPngDisabled;
  QImage FIcon, FPopupArrow;
  int FIconOffsetX = 0, FIconOffsetY = 0;
  int FPopupArrowOffsetX = 0, FPopupArrowOffsetY = 0;
  int FFixedHeight = 0, FFixedWidth = 0;
  bool FStretch = false, FTile = false;
  QPointer<QMenu> FPopupMenu;
  QPointer<QWidget> FFocusControl;
  Which FCurrent = Which::None;
  bool FPainting = false;
  bool FPressed = false;
};

class TPNGImageButtonEx : public TPNGImageButton {
  Q_OBJECT

 public:
  enum class TAlignment { taLeftJustify, taRightJustify, taCenter };

  explicit TPNGImageButtonEx(QWidget* parent = nullptr);

  QString Caption() const { return FCaption; }
  void SetCaption(const QString& value);
  // The caption's colour while enabled (grey text while disabled).
  QColor FontColor() const { return FFontColor; }
  void SetFontColor(const QColor& value);
  TAlignment Alignment() const { return FAlignment; }
  void SetAlignment(TAlignment value);
  void SetCaptionOffset(int x, int y);
  int FontSpace() const { return FFontSpace; }
  void SetFontSpace(int value);

  bool Down() const { return FDown; }
  // True releases the other buttons of the group; the image stays.
  void SetDown(bool value);
  int GroupIndex() const { return FGroupIndex; }
  void SetGroupIndex(int value) { FGroupIndex = value; }

  // Where the caption is drawn now (its top left).
  QPoint CaptionPos() const;

 protected:
  void MouseEnter() override;
  void MouseLeave() override;
  void MouseDown(Qt::MouseButton button) override;
  void MouseUp(Qt::MouseButton button) override;
  void PaintContent(QPainter& canvas) override;

 private:
  void ReleaseGroup();

  QString FCaption;
  QColor FFontColor = Qt::black;
  TAlignment FAlignment = TAlignment::taCenter;
  int FCaptionOffsetX = 0, FCaptionOffsetY = 0;
  int FFontSpace = 0;
  bool FDown = false;
  int FGroupIndex = 0;
};

}  // namespace widgets
