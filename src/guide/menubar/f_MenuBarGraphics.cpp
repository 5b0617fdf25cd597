/*
 * Derives rectangles for laying out menu-bar items. Inputs are read by const reference and results
 * returned by value, so the functions share no state and can be called in any order. ShrinkRect
 * and GrowRect undo each other for the same padding or border, and HorzExtra and VertExtra give
 * the width and height by which they change a rectangle.
 */
#include "guide/menubar/f_MenuBarGraphics.h"

namespace guidemenu {

TMBRect ShrinkRect(const TMBRect& r, const TMBPadding* p) {
  if (!p) return r;
  // The edges may cross, as nothing is clamped: Left 0 and Right 10 with 6 on both sides give 6
  // and 4, a width of -2.
  return TMBRect{r.Left + p->Left, r.Top + p->Top, r.Right - p->Right, r.Bottom - p->Bottom};
}

TMBRect GrowRect(const TMBRect& r, const TMBPadding* p) {
  if (!p) return r;
  return TMBRect{r.Left - p->Left, r.Top - p->Top, r.Right + p->Right, r.Bottom + p->Bottom};
}

TMBRect ShrinkRect(const TMBRect& r, const TMBBorder* b) {
  if (!b) return r;
  TMBRect out = r;
  if (b->Sides & bsLeft) out.Left += b->Width;
  if (b->Sides & bsTop) out.Top += b->Width;
  if (b->Sides & bsRight) out.Right -= b->Width;
  if (b->Sides & bsBottom) out.Bottom -= b->Width;
  return out;
}

TMBRect GrowRect(const TMBRect& r, const TMBBorder* b) {
  if (!b) return r;
  TMBRect out = r;
  if (b->Sides & bsLeft) out.Left -= b->Width;
  if (b->Sides & bsTop) out.Top -= b->Width;
  if (b->Sides & bsRight) out.Right += b->Width;
  if (b->Sides & bsBottom) out.Bottom += b->Width;
  return out;
}

int HorzExtra(const TMBPadding* p) { return p ? p->Left + p->Right : 0; }
int VertExtra(const TMBPadding* p) { return p ? p->Top + p->Bottom : 0; }
int HorzExtra(const TMBBorder* b) {
  // Width counts once per marked side: 2 with bsLeft | bsRight gives 4.
  return b ? b->Width * (((b->Sides & bsLeft) ? 1 : 0) + ((b->Sides & bsRight) ? 1 : 0)) : 0;
}
int VertExtra(const TMBBorder* b) {
  return b ? b->Width * (((b->Sides & bsTop) ? 1 : 0) + ((b->Sides & bsBottom) ? 1 : 0)) : 0;
}

TMBRect MoveRectH(const TMBRect& r, int dx) { return TMBRect{r.Left + dx, r.Top, r.Right + dx, r.Bottom}; }
TMBRect MoveRectV(const TMBRect& r, int dy) { return TMBRect{r.Left, r.Top + dy, r.Right, r.Bottom + dy}; }

bool PtInRectIncl(const TMBRect& r, int x, int y) { return r.Left <= x && x <= r.Right && r.Top <= y && y <= r.Bottom; }

}  // namespace guidemenu
