/*
 * Paints a button into an off-screen image from a state structure and holds the preset colour
 * tables. PaintModalButton fills the face, draws the frame, then takes the text and glyph
 * positions from LayoutButton and draws caption, glyph and arrow on top. Both functions work out
 * the pressed state and the bold font for themselves, so a change to those rules must be made in
 * both or the text no longer fits its measured place. Nothing is kept between calls.
 */
#include "QPUpdate/Voreltabgup/qt/ModalBUTTONS.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPalette>
#include <algorithm>
#include <cmath>

namespace voreltabgup {

// Colours have red in the lowest byte, the reverse of the usual web notation: 0x0000FF is pure red
// and 0xFF8000 is a blue.
const std::array<TColorStyleEntry, 8> kColorStyles = {{
    {kNoColor, kNoColor, kNoColor, kNoColor, kNoColor, false, bsModern},  // lcsCustom: never applied
    {0x00C0C0, 0x00FFFF, 0x008080, kNoColor, 0x00DFDF, false, bsModern},
    {0xC0C0C0, 0xFFFFFF, 0x808080, kNoColor, kNoColor, false, bsModern},
    {0xFF8000, 0xFFFF00, 0xFF0000, kNoColor, kNoColor, false, bsModern},
    {0x0000FF, 0xC0C0FF, 0x0000C0, kNoColor, kNoColor, false, bsModern},
    {clBtnFace, 0xB59284, 0xB59284, 0xB59284, 0xDED3D6, true, bsNormal},
    {clBtnFace, 0x000000, 0x000000, 0x24DABC, 0x8CF6E4, true, bsNormal},
    {0xECCE94, 0xFCE6D4, 0x000000, kNoColor, kNoColor, false, bsModern},
}};

// Same byte order: 0xCA8B41 is red 0x41, green 0x8B, blue 0xCA. More rows than kSkinCount fail to
// compile, but fewer compile and leave zeroed entries at the end.
const std::array<TSkinEntry, kSkinCount> kSkins = {{
    {0xCA8B41, 0xE19A4A, 0xAD7639, false, false, 0x000000, 0xEEC477, 0xFFFFFF},
    {0xE0B36F, 0xE2B571, 0xBA955D, false, false, 0x000000, 0xEEC477, 0xFFFFFF},
    {0x80B887, 0x87C591, 0x699871, false, false, 0x000000, 0xEEC477, 0xFFFFFF},
    {0x475BD2, 0x5166EA, 0x3C4EB3, false, false, 0x000000, 0xEEC477, 0xFFFFFF},
    {0x51B7FF, 0x2DA8FE, 0x0999FF, false, false, 0x000000, 0xEEC477, 0xFFFFFF},
    {0x87E1FF, 0x50D3FE, 0x19C6FE, false, false, 0x000000, 0xEEC477, 0x2B6890},
    {0xCCCCCC, 0xC1C1C1, 0xAAAAAA, false, false, 0x000000, 0xEEC477, 0xFFFFFF},
    {0xD9D3C8, 0xCEC9C0, 0xC3BEB5, false, false, 0x000000, 0xEEC477, 0xFFFFFF},
    {0xC2B9AB, 0xB7B0A1, 0xABA396, false, false, 0x000000, 0xEEC477, 0x838383},
    {0xFFFFFF, 0xF9F3EC, 0xF5E8D8, true, false, 0xCB8D41, 0xCB8D41, 0xCB8D41},
    {0xFFFFFF, 0xFDF7F0, 0xF9F0E2, true, false, 0xDEB46F, 0xDEB46F, 0xDEB46F},
    {0xFFFFFF, 0xF2F8F3, 0xE6F1E7, true, false, 0x81B988, 0x81B988, 0x81B988},
    {0xFFFFFF, 0xECEEF9, 0xDADEF6, true, false, 0x435DCF, 0x435DCF, 0x435DCF},
    {0xFFFFFF, 0xEDF9FF, 0xDCF1FF, true, false, 0x53B7FF, 0x53B7FF, 0x53B7FF},
    {0xFFFFFF, 0xF3FCFF, 0xE7FAFF, true, false, 0x8AE0FE, 0x8AE0FE, 0x447AA9},
    {0xFFFFFF, 0xF5F5F5, 0xECECEC, true, false, 0xF5F5F5, 0xF5F5F5, 0x363636},
    {0xF8F8F8, 0xEDEDED, 0xD8D8D8, true, false, 0xDBDBDB, 0xDBDBDB, 0x000000},
    {0xF8F8F8, 0xFAF8F7, 0xF4F1ED, true, false, 0xC7BCA8, 0xC7BCA8, 0x888888},
}};

QColor ToQColor(TColor color) {
  // clBtnFace stands for a system colour and must be caught before the bytes are split. It is
  // looked up on each call, so it follows the current palette.
  if (color == clBtnFace) return QApplication::palette().color(QPalette::Button);
  return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                static_cast<int>((color >> 16) & 0xFF));
}

// Paints 32 bands whose colours move from `first` towards `second` in 31 equal steps. A span of
// zero or less paints nothing.
void DrawGradient(QImage& target, QColor first, QColor second, int top, int bottom) {
  const int span = bottom - top;
  const double dr = (second.red() - first.red()) / 31.0;
  const double dg = (second.green() - first.green()) / 31.0;
  const double db = (second.blue() - first.blue()) / 31.0;
  QPainter painter(&target);
  for (int i = 0; i < 32; ++i) {
    const int from = top + i * span / 31;
    // Each band is one row higher than the rounded-down step, so rounding leaves no gaps; the next
    // band paints over the overlap. With a span of 62, band 1 starts at top + 2 and is 3 rows
    // high. Band 31 starts at `bottom` and is empty, so the last visible colour is that of band
    // 30.
    const int to = std::min(bottom, from + span / 31 + 1);
    const QColor band(static_cast<int>(std::lround(first.red() + i * dr)),
                      static_cast<int>(std::lround(first.green() + i * dg)),
                      static_cast<int>(std::lround(first.blue() + i * db)));
    // Leaves two columns free on the left and three on the right.
    if (to > from) painter.fillRect(QRect(2, from, target.width() - 5, to - from), band);
  }
}

namespace {

// The caption without its accelerator marks.
QString PlainText(const QString& caption) {
  QString text;
  for (qsizetype i = 0; i < caption.size(); ++i) {
    // Skips the mark and copies the character after it: "S&ave" gives "Save", "A && B" gives "A &
    // B", and a single mark at the very end stays. The measured width thus matches what is drawn
    // with mnemonics shown.
    if (caption[i] == u'&' && i + 1 < caption.size()) ++i;
    text += caption[i];
  }
  return text;
}

// A strip without alpha is drawn with its lower-left pixel's colour clear.
QImage TransparentGlyph(const QImage& strip) {
  if (strip.isNull() || strip.hasAlphaChannel()) return strip;
  QImage image = strip.convertToFormat(QImage::Format_ARGB32);
  // One key colour serves the whole strip, so all its cells must share that background. It is read
  // before the loop, which clears this pixel too.
  const QRgb key = image.pixel(0, image.height() - 1);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (line[x] == key) line[x] = 0;
    }
  }
  return image;
}

// A line of pen width `pen` as the window system draws it: from `a` towards
// `b`, the end point left out; vertical and horizontal runs only (a slanted
// run is drawn along its longer axis in the start row or column); a wider
// pen grows towards the button's inside.
void PenLine(QPainter& painter, QPoint a, QPoint b, int pen, const QColor& colour) {
  // Leaving out the end point lets joined lines share a corner without painting it twice: from
  // (0,9) to (0,0) with pen 1 fills rows 1 to 9, and the next line starts at row 0.
  if (std::abs(b.x() - a.x()) >= std::abs(b.y() - a.y())) {
    const int from = b.x() < a.x() ? b.x() + 1 : a.x();
    const int to = b.x() < a.x() ? a.x() + 1 : b.x();
    painter.fillRect(QRect(from, a.y() - (pen - 1), to - from, pen), colour);
  } else {
    const int from = b.y() < a.y() ? b.y() + 1 : a.y();
    const int to = b.y() < a.y() ? a.y() + 1 : b.y();
    painter.fillRect(QRect(a.x() - (pen - 1), from, pen, to - from), colour);
  }
}

}  // namespace

// Works out where text and glyph go and which glyph cell to show, without painting. Positions may
// turn negative when the content is larger than the button.
TModalLayoutResult LayoutButton(const TModalPaintState& state, int W, int H) {
  TModalLayoutResult r;
  const bool pressed = state.Down && state.Enabled;
  const int shift = pressed && (state.Style == bsNormal || state.Style == bsModern) ? 1 : 0;
  const QImage& strip = state.Glyph;
  QString text = state.Caption;
  // The blank is the gap between glyph and caption and is measured as part of the text.
  if (!strip.isNull()) text = state.Layout == blGlyphLeft ? " " + text : text + " ";
  // With no caption only that blank is left; clearing it lets the glyph be centred alone.
  if (text == " ") text.clear();
  r.Text = text;
  QFont font = state.Font;
  // Set before measuring, because bold text may be wider.
  if (pressed && state.Style == bsEncarta) font.setBold(true);
  const QFontMetrics metrics(font);
  const QString plain = PlainText(text);
  const int tW = plain.isEmpty() ? 0 : metrics.horizontalAdvance(plain);
  const int tH = metrics.height();
  // The strip holds equally wide cells side by side: 100 pixels with 4 glyphs give 25 each. A
  // count of zero must not reach the division.
  const int gW = state.NumGlyphs > 0 && !strip.isNull() ? strip.width() / state.NumGlyphs : 0;
  const int gH = strip.isNull() ? 0 : strip.height();

  // Cell 0 is normal, 1 disabled, 2 pressed and 3 hot. Pressed is tested after hot and so wins,
  // and a strip without the wanted cell falls back to 0.
  r.Cell = 0;
  if (!state.Enabled) {
    if (state.NumGlyphs >= 2) r.Cell = 1;
  } else {
    if (state.Hot && state.NumGlyphs > 3) r.Cell = 3;
    if (pressed && state.NumGlyphs > 2) r.Cell = 2;
  }

  const TModalAlignment a = state.Alignment;
  switch (state.Layout) {
    // Text and glyph are placed as one block. With W 100, text 40 and glyph 16, centring puts the
    // glyph at 22 and the text at 38; right alignment puts them at 40 and 56.
    case blGlyphLeft:
      r.TextY = (H - tH) / 2;
      r.GlyphY = (H - gH) / 2;
      if (a == taLeftJustify) { r.TextX = gW + 4; r.GlyphX = 4; }
      else if (a == taRightJustify) { r.TextX = W - 4 - tW; r.GlyphX = W - 4 - tW - gW; }
      else { r.TextX = (W - tW - gW) / 2 + gW; r.GlyphX = (W - tW - gW) / 2; }
      break;
    // The same block mirrored: with the same numbers, centring puts the text at 22 and the glyph
    // at 62.
    case blGlyphRight:
      r.TextY = (H - tH) / 2;
      r.GlyphY = (H - gH) / 2;
      if (a == taLeftJustify) { r.TextX = 4; r.GlyphX = tW + 4; }
      else if (a == taRightJustify) { r.TextX = W - 4 - tW - gW; r.GlyphX = W - 4 - gW; }
      else { r.TextX = (W - tW - gW) / 2; r.GlyphX = (W - tW - gW) / 2 + tW; }
      break;
    // Stacked, the pair is centred in height: with H 60, text 16 and glyph 24 the block starts at
    // 10, so a glyph on top puts the text at 34, and a glyph below sits at 26.
    case blGlyphTop:
    case blGlyphBottom:
      if (state.Layout == blGlyphTop) {
        r.TextY = (H - tH - gH) / 2 + gH;
        r.GlyphY = (H - tH - gH) / 2;
      } else {
        r.TextY = (H - tH - gH) / 2;
        r.GlyphY = (H - tH - gH) / 2 + tH;
      }
      // Stacked parts are aligned sideways each by its own width, not as a block.
      if (a == taLeftJustify) { r.TextX = 4; r.GlyphX = 4; }
      else if (a == taRightJustify) { r.TextX = W - 4 - tW; r.GlyphX = W - 4 - gW; }
      else { r.TextX = (W - tW) / 2; r.GlyphX = (W - gW) / 2; }
      break;
  }
  // Text and glyph move by the same amount, so a pressed button keeps their distance.
  r.TextX += shift;
  r.TextY += shift;
  r.GlyphX += shift;
  r.GlyphY += shift;
  return r;
}

QImage PaintModalButton(const TModalPaintState& state, int W, int H) {
  // At least one pixel each way, so the result is not a null image when a size is zero or
  // negative; such a call gets the background only.
  QImage image(std::max(W, 1), std::max(H, 1), QImage::Format_RGB32);
  image.fill(state.Background);
  if (W <= 0 || H <= 0) return image;
  const bool pressed = state.Down && state.Enabled;
  const int shift = pressed && (state.Style == bsNormal || state.Style == bsModern) ? 1 : 0;
  TColor faceValue = state.Color;
  // Later tests win: pressed over hot over the plain colour. A colour that is not set leaves the
  // earlier choice in place.
  if (state.Hot && IsColor(state.HotTrackColor)) faceValue = state.HotTrackColor;
  if (pressed && IsColor(state.ColorWhenDown)) faceValue = state.ColorWhenDown;
  const QColor face = ToQColor(faceValue);
  const QColor light = ToQColor(state.LightColor);
  const QColor shadow = ToQColor(state.ShadowColor);
  const QColor focusBorder = ToQColor(state.BorderFocusColor);

  if (!state.Transparent) {
    if (state.Style == bsModern) {
      // Runs from light to the face colour over the top quarter, then back to light. With H 40 the
      // two parts meet at row 10, or at row 11 while pressed.
      DrawGradient(image, light, face, 2, H / 4 + shift);
      DrawGradient(image, face, light, H / 4 + shift, H - 1);
    } else {
      image.fill(face);
    }
  }
  // Opened only after the gradients, because DrawGradient uses a painter of its own and an image
  // takes one active painter at a time.
  QPainter painter(&image);
  if (state.Style == bsModern) {
    // The inner frame, then the rounded outline over the whole button.
    const QColor inner = pressed ? shadow : face;
    painter.fillRect(QRect(1, 1, W - 2, 1), inner);
    painter.fillRect(QRect(1, H - 2, W - 2, 1), inner);
    painter.fillRect(QRect(1, 1, 1, H - 2), inner);
    painter.fillRect(QRect(W - 2, 1, 1, H - 2), inner);
    painter.setPen(shadow);
    painter.setBrush(Qt::NoBrush);
    // The half-pixel offset puts the pen's centre line on the centres of the edge pixels.
    painter.drawRoundedRect(QRectF(0.5, 0.5, W - 1, H - 1), 3, 3);
    painter.setPen(Qt::NoPen);
  } else if (!state.Flat || state.Hot || pressed) {
    const int pen = state.Focused && state.BoldFocusBorder ? 2 : 1;
    QColor first, second;
    // Focus overrides the border colours. Otherwise light and shadow swap while pressed, which
    // makes the raised edge look sunken; without a border the lines take the face colour.
    if (state.Focused) {
      first = second = focusBorder;
    } else if (state.HasBorder) {
      first = pressed ? shadow : light;
      second = pressed ? light : shadow;
    } else {
      first = second = face;
    }
    // Up the left side and along the top, then down the right side and
    // back along the bottom.
    const QPoint p0(pen - 1, H - 1), p1(pen - 1, 0), p2(W - 1, pen - 1), p3(W - 1, H - 1), p4(0, H - 1);
    // With pen 1 on a 100 x 30 button the four lines fill column 0 from row 29 up to 1, row 0 from
    // column 0 to 98, column 99 from row 0 to 28, and row 29 back from column 99 to 1, so each
    // corner is painted once.
    PenLine(painter, p0, p1, pen, first);
    PenLine(painter, QPoint(p1.x(), p2.y()), p2, pen, first);
    PenLine(painter, p2, p3, pen, second);
    PenLine(painter, p3, p4, pen, second);
  }

  const TModalLayoutResult layout = LayoutButton(state, W, H);
  QFont font = state.Font;
  if (pressed && state.Style == bsEncarta) font.setBold(true);
  painter.setFont(font);
  painter.setPen(state.Enabled ? state.FontColor : ToQColor(state.DisableFontColor));
  if (!layout.Text.isEmpty()) {
    const QFontMetrics metrics(font);
    const int tW = metrics.horizontalAdvance(PlainText(layout.Text));
    // The box is just as wide as the measured text, so TextDontClip keeps glyph overhang from
    // being cut off.
    painter.drawText(QRect(layout.TextX, layout.TextY, tW, metrics.height()),
                     Qt::AlignCenter | Qt::TextShowMnemonic | Qt::TextDontClip, layout.Text);
  }
  if (!state.Glyph.isNull() && state.NumGlyphs > 0) {
    const int gW = state.Glyph.width() / state.NumGlyphs;
    const QImage glyph = TransparentGlyph(state.Glyph);
    // Copies only the chosen cell: with cells 25 wide, cell 2 is columns 50 to 74.
    painter.drawImage(QPoint(layout.GlyphX, layout.GlyphY), glyph, QRect(layout.Cell * gW, 0, gW, glyph.height()));
  }
  // Drawn last, five pixels from the right edge. LayoutButton reserves no room for it, and it
  // stays put while the button is pressed.
  if (state.ShowArrow && !state.Arrow.isNull())
    painter.drawImage(QPoint(W - state.Arrow.width() - 5, (H - state.Arrow.height()) / 2), state.Arrow);
  return image;
}

}  // namespace voreltabgup
