// TModalSpeedButton: the flat, colour-styled push button of the update
// service's windows. It paints itself completely (ModalBUTTONS): face colour
// or gradient, border, caption with its "&" accelerator and an optional
// glyph strip; colours come from its own properties, a colour style or a
// skin. Buttons of one parent with the same non-zero GroupIndex stay down
// one at a time. A focused button keeps the hot look.
#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QPointer>

#include "QPUpdate/Voreltabgup/qt/ModalBUTTONS.h"

#include <QMenu>

namespace voreltabgup {

class TModalSpeedButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit TModalSpeedButton(QWidget* parent = nullptr);

  // The colour depth the style rule reads (0: the screen's own); tests
  // inject an 8-bit screen.
  static void SetScreenDepthOverride(int depth);
  static int ScreenDepth(const QWidget* widget);

  TModalAlignment Alignment() const { return S.Alignment; }
  void SetAlignment(TModalAlignment value);
  bool AllowAllUp() const { return FAllowAllUp; }
  void SetAllowAllUp(bool value) { FAllowAllUp = value; }
  QString Caption() const { return S.Caption; }
  void SetCaption(const QString& value);
  TColor Color() const { return S.Color; }
  void SetColor(TColor value);
  TColor ColorWhenDown() const { return S.ColorWhenDown; }
  void SetColorWhenDown(TColor value);
  TColor HotTrackColor() const { return S.HotTrackColor; }
  void SetHotTrackColor(TColor value);
  TColor LightColor() const { return S.LightColor; }
  void SetLightColor(TColor value);
  TColor ShadowColor() const { return S.ShadowColor; }
  void SetShadowColor(TColor value);
  TColor BorderFocusColor() const { return S.BorderFocusColor; }
  void SetBorderFocusColor(TColor value);
  TColor DisableFontColor() const { return S.DisableFontColor; }
  void SetDisableFontColor(TColor value);
  QColor FontColor() const { return S.FontColor; }
  void SetFontColor(const QColor& value);
  TModalColorStyle ColorStyle() const { return FColorStyle; }
  void SetColorStyle(TModalColorStyle value);
  bool Down() const { return S.Down; }
  void SetDown(bool value);
  bool Flat() const { return S.Flat; }
  void SetFlat(bool value);
  const QImage& Glyph() const { return FGlyph; }
  void SetGlyph(const QImage& value);
  const QImage& GlyphNew() const { return FGlyphNew; }
  void SetGlyphNew(const QImage& value);
  const QImage& GlyphArrow() const { return S.Arrow; }
  void SetGlyphArrow(const QImage& value);
  int NumGlyphs() const { return S.NumGlyphs; }
  void SetNumGlyphs(int value);
  int GroupIndex() const { return FGroupIndex; }
  void SetGroupIndex(int value) { FGroupIndex = value; }
  bool HasBorder() const { return S.HasBorder; }
  void SetHasBorder(bool value);
  bool BoldFocusBorder() const { return S.BoldFocusBorder; }
  void SetBoldFocusBorder(bool value);
  TModalSpeedButtonLayout Layout() const { return S.Layout; }
  void SetLayout(TModalSpeedButtonLayout value);
  TModalSpeedButtonStyle Style() const { return S.Style; }
  void SetStyle(TModalSpeedButtonStyle value);
  bool Transparent() const { return S.Transparent; }
  void SetTransparent(bool value);
  int SkinIndex() const { return FSkinIndex; }
  void SetSkinIndex(int value);
  TModalButtonKind ButtonKind() const { return FButtonKind; }
  void SetButtonKind(TModalButtonKind value) { FButtonKind = value; }
  QMenu* PopupMenu() const { return FPopupMenu; }
  void SetPopupMenu(QMenu* menu);

  bool Hot() const { return FHot; }
  // The button as it paints now.
  QImage Render() const;

  QSize sizeHint() const override { return {67, 22}; }

 signals:
  void OnMouseEnter();
  void OnMouseExit();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

 private:
  void Redraw();
  void MouseEnterNotice();
  void MouseLeaveNotice();
  void ApplySkin(int skin);
  void LeaveSkin() { FSkinIndex = -1; }
  void Click();
  void UpdateGlyphStrip();

  TModalPaintState S;
  QImage FGlyph, FGlyphNew;
  TModalColorStyle FColorStyle = lcsCustom;
  TModalButtonKind FButtonKind = mbkNormal;
  int FSkinIndex = -1;
  int FSavedSkin = -1;
  int FGroupIndex = 0;
  bool FAllowAllUp = false;
  bool FHot = false;
  bool FSuspended = false;
  bool FMousePressed = false;
  QPointer<QMenu> FPopupMenu;
};

}  // namespace voreltabgup
