// The painting routine and the colour tables of the skinned button
// TModalSpeedButton: colours in the $BBGGRR form of the windows' colour
// properties, the seven colour styles, the eighteen skins, the 32-band
// gradient and the drawing of face, border, caption and glyph into an image.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>
#include <array>
#include <cstdint>

namespace voreltabgup {

// A colour as $BBGGRR; kNoColor means "no colour".
using TColor = uint32_t;
inline constexpr TColor kNoColor = 0x1FFFFFFF;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clRed = 0x0000FF;
// The system's button face colour, as the colour styles name it.
inline constexpr TColor clBtnFace = 0x80000000 | 15;

// The RGB colour of a $BBGGRR value (the system's button face for clBtnFace).
QColor ToQColor(TColor color);
inline bool IsColor(TColor color) { return color != kNoColor; }

enum TModalColorStyle { lcsCustom, lcsGold, lcsChrome, lcsBlue, lcsRed, lcsUltraFlat1, lcsUltraFlat2, lcsAqua };
enum TModalSpeedButtonStyle { bsNormal, bsEncarta, bsModern };
enum TModalSpeedButtonLayout { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };
enum TModalAlignment { taLeftJustify, taRightJustify, taCenter };
enum TModalButtonKind {
  mbkCustom, mbkNormal, mbkCancel, mbkOK, mbkYes, mbkNo, mbkIgnore, mbkSearch, mbkReset,
  mbkPrint, mbkPreview, mbkImport, mbkExport, mbkClose, mbkInsert, mbkDelete, mbkModify
};

struct TColorStyleEntry {
  TColor Color, LightColor, ShadowColor, ColorWhenDown, HotTrackColor;
  bool Flat;
  TModalSpeedButtonStyle Style;
};
// Indexed by TModalColorStyle (lcsCustom's entry is never applied).
extern const std::array<TColorStyleEntry, 8> kColorStyles;

struct TSkinEntry {
  TColor Color, HotTrackColor, ColorWhenDown;
  bool HasBorder, BoldFocusBorder;
  TColor Border, BorderFocusColor, FontColor;
};
inline constexpr int kSkinCount = 18;
extern const std::array<TSkinEntry, kSkinCount> kSkins;
// The disabled look of a skin: 6 for skins 0 to 8, 16 for the others.
inline int DisabledSkin(int skin) { return skin < 9 ? 6 : 16; }

// Fills the rows top..bottom-1 (32 bands) over the columns 2..width-4 with
// the colours from `first` to `second`.
void DrawGradient(QImage& target, QColor first, QColor second, int top, int bottom);

// Everything the painting needs of the button.
struct TModalPaintState {
  TColor Color = 0xFCDBC9, ColorWhenDown = 0xFAC0A2, HotTrackColor = 0xFAC0A2;
  TColor LightColor = 0xFFFFFF, ShadowColor = 0xBC8263, BorderFocusColor = 0xEEC477;
  TColor DisableFontColor = 0x878787;
  QColor FontColor = Qt::black;
  QFont Font;
  TModalSpeedButtonStyle Style = bsModern;
  TModalSpeedButtonLayout Layout = blGlyphLeft;
  TModalAlignment Alignment = taCenter;
  bool Down = false, Enabled = true, Hot = false, Focused = false;
  bool Flat = false, HasBorder = true, BoldFocusBorder = false, Transparent = false;
  QString Caption;
  QImage Glyph;  // the strip, drawn transparent
  int NumGlyphs = 0;
  QImage Arrow;  // drawn when ShowArrow
  bool ShowArrow = false;
  QColor Background = Qt::white;  // the parent's brush
};

// Where the caption and the glyph go.
struct TModalLayoutResult {
  int TextX = 0, TextY = 0, GlyphX = 0, GlyphY = 0, Cell = 0;
  QString Text;
};
TModalLayoutResult LayoutButton(const TModalPaintState& state, int width, int height);

// The button of `width` x `height` as painted (RGB32).
QImage PaintModalButton(const TModalPaintState& state, int width, int height);

}  // namespace voreltabgup
