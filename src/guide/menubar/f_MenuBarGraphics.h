// Rectangle routines of the menu-bar items: paddings, borders, sizes and
// hit tests. A rectangle here is given by its edges; a point on an edge is
// inside.
#pragma once

namespace guidemenu {

struct TMBRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool operator==(const TMBRect&) const = default;
};

struct TMBPadding {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// Border sides.
enum : int { bsLeft = 1, bsTop = 2, bsRight = 4, bsBottom = 8, bsAll = 15 };

struct TMBBorder {
  int Width = 0;
  int Sides = 0;  // bsLeft | bsTop | bsRight | bsBottom
};

// Shrinking by a padding adds left/top and subtracts right/bottom; growing
// does the opposite. A border shrinks or grows only its marked sides. A
// missing record (null) changes nothing and counts 0.
TMBRect ShrinkRect(const TMBRect& r, const TMBPadding* padding);
TMBRect GrowRect(const TMBRect& r, const TMBPadding* padding);
TMBRect ShrinkRect(const TMBRect& r, const TMBBorder* border);
TMBRect GrowRect(const TMBRect& r, const TMBBorder* border);
int HorzExtra(const TMBPadding* padding);
int VertExtra(const TMBPadding* padding);
int HorzExtra(const TMBBorder* border);
int VertExtra(const TMBBorder* border);

inline int RectWidth(const TMBRect& r) { return r.Right - r.Left; }
inline int RectHeight(const TMBRect& r) { return r.Bottom - r.Top; }
TMBRect MoveRectH(const TMBRect& r, int dx);
TMBRect MoveRectV(const TMBRect& r, int dy);
bool PtInRectIncl(const TMBRect& r, int x, int y);
inline int MinInt(int a, int b) { return a < b ? a : b; }
inline int MaxInt(int a, int b) { return a > b ? a : b; }

}  // namespace guidemenu
