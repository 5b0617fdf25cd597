// Message text: fonts, word wrap, the visible-line rule, the text rule that
// draws lines as filled glyph outlines, and the scroll-bar formulas.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

#include "guide/nav/NavConfig.h"
#include "guide/nav/gdipimage.h"

class QPainter;

namespace guidenav {

// The pixel height of a font of `points` at 96 dots per inch (GDI's
// MulDiv(points, 96, 72)).
int FontPixelHeight(int points);
// A QFont for a guide font: its family and pixel height, regular style.
QFont GuideQFont(const TNavFont& font);
QFont GuideQFont(const std::string& name, int points);

// The height of a text in a font (the fonts that fall in for missing
// characters included).
int TextHeight(const QFont& font, const QString& text);
// The line height of the message text: the height of "ABCabc中文".
int MessageLineHeight(const QFont& font);

// Word wrap, our own rule (the overlay's texts wrap the same everywhere):
//  - CR LF (also a lone LF or CR) starts a new line; an empty paragraph is an
//    empty line;
//  - a line takes as many characters as fit into `width`;
//  - when the next character does not fit, the line breaks after the last
//    blank that fits (a blank that does not fit itself breaks there), or
//    between two CJK characters, whichever is later;
//  - a word wider than the line breaks between characters (at least one
//    character per line, and never inside a surrogate pair);
//  - blanks at a break end the line and are not drawn; the next line starts
//    at the next non-blank character.
// `advance` gives the width of one character (a code point).
QStringList WrapText(const QString& text, int width, const std::function<int(char32_t)>& advance);
QStringList WrapText(const QString& text, int width, const QFont& font);
// Whether a code point is a CJK character (ideographs, kana, Hangul,
// CJK punctuation, full-width forms).
bool IsCjk(char32_t c);

// The visible-line rule: with `total` lines of height `lineHeight` in an
// area `areaHeight` high, how many count as visible (a last line cut by at
// most 6 pixels counts).
int VisibleLineCount(int total, int lineHeight, int areaHeight);

// Splits at CR LF (or LF) without wrapping.
QStringList SplitLines(const QString& text);

// The text rule: draws `lines` into `rect` (target-area coordinates, moved
// by the origin (x0, y0)) in the font, colour (ARGB) and alignments (0 left
// or top, 1 middle, 2 right or bottom). Nothing for no lines or an empty
// rectangle.
void DrawTextLines(QPainter& painter, const QStringList& lines, const TRectI& rect, int x0, int y0,
                   const TNavFont& font, int horAlign, int verAlign);

// Thumb position for first line f of `total` between the track ends.
int ThumbY(int f, int total, int trackTop, int trackBottom);
// The first line for a thumb dragged to y (already clamped to the track):
// 0 at the top, total - 1 at the bottom, in between in proportion, always
// within 0 .. total - 1.
int DragFirstLine(int y, int total, int trackTop, int trackBottom);

}  // namespace guidenav
