/*
 * Works out where the parts of the overlay picture go from the sizes and rectangles passed in,
 * keeping no state. PlacePointer comes first and its R is handed to PlaceMessageBox, which hangs
 * the box on the pointer's far corner. R's edges may be swapped and that order carries the
 * direction, so R must not be normalised in between.
 */
#include "guide/nav/NavGeometry.h"

#include <algorithm>
#include <utility>

namespace guidenav {

TArea AlignBox(const TArea& c, int x, int y, int w, int h, int verAlign, int horAlign, TArea box) {
  box.W = w;
  box.H = h;
  switch (verAlign) {
    case 0: box.Y = c.Y + y; break;
    // Each half is cut separately: heights 100 and 51 give 50 - 25 = 25, where (100 - 51) / 2
    // would give 24.
    case 1: box.Y = c.Y + c.H / 2 - h / 2 + y; break;
    case 2: box.Y = c.Y + c.H - h + y; break;
    default: break;
  }
  switch (horAlign) {
    case 0: box.X = c.X + x; break;
    case 1: box.X = c.X + c.W / 2 - w / 2 + x; break;
    case 2: box.X = c.X + c.W - w + x; break;
    default: break;
  }
  return box;
}

THighlightFrame HighlightFrame(int iw, int ih, const TRectI& c, const TArea& t, int el, int et, int er, int eb) {
  THighlightFrame f;
  f.Width = iw - (c.Right - c.Left) + t.W + er - el;
  f.Height = ih - (c.Bottom - c.Top) + t.H + eb - et;
  f.X = t.X + el - c.Left;
  f.Y = t.Y + et - c.Top;
  return f;
}

TPointerPlace PlacePointer(const TArea& t, const TRectI& pc, const TRectI& b, int w, int h) {
  TPointerPlace p;
  const int pw = pc.Right - pc.Left, ph = pc.Bottom - pc.Top;
  const int bw = b.Right - b.Left;
  const int boxLeft = w / 2 - bw / 2 - 5;
  const int boxRight = w / 2 - bw / 2 + bw;
  TRectI r{0, 0, pw, ph};
  if (t.W / 2 + t.X + pw / 2 > w / 2) {
    p.MirrorH = true;
    // After the swap Left is still the end at the target and Right the end towards the box, so the
    // move to the anchor below serves both directions.
    std::swap(r.Left, r.Right);
  }
  if (t.H / 2 + t.Y + ph / 2 > h / 2) {
    p.MirrorV = true;
    std::swap(r.Top, r.Bottom);
  }
  const int ax = t.X + t.W / 2;
  const int ay = p.MirrorV ? t.Y : t.Y + t.H;
  const int dx0 = ax - r.Left, dy0 = ay - r.Top;
  r.Left += dx0;
  r.Right += dx0;
  r.Top += dy0;
  r.Bottom += dy0;
  if (r.Left < r.Right) {
    // The pointer slides towards the box, but its near end stops at the target's edge. With w 800,
    // a box 300 wide, t.X 20, t.W 100 and a pointer 40 wide, Left goes from 70 to 120.
    const int d = boxLeft - r.Right;
    if (d > 0) {
      const int shift = std::min(d, t.X + t.W - r.Left);
      r.Left += shift;
      r.Right += shift;
    }
  } else {
    const int d = r.Right - boxRight;
    if (d > 0) {
      const int shift = std::min(d, r.Left - t.X);
      r.Left -= shift;
      r.Right -= shift;
    }
  }
  p.R = r;
  p.PX = std::min(r.Left, r.Right) - pc.Left;
  p.PY = std::min(r.Top, r.Bottom) - pc.Top;
  return p;
}

TBoxPlace PlaceMessageBox(const TRectI& b, int ml, int mt, int mr, int mb, int iw, int ih, int w, int h,
                          bool hasTarget, const TRectI& r) {
  TBoxPlace p;
  p.C = TRectI{b.Left + ml, b.Top + mt, b.Right + mr, b.Bottom + mb};
  const int cw = p.C.Right - p.C.Left, chh = p.C.Bottom - p.C.Top;
  TRectI x{w / 2 - cw / 2, h / 2 - chh / 2, w / 2 - cw / 2 + cw, h / 2 - chh / 2 + chh};
  if (hasTarget) {
    // A pointer running down meets the box's top edge, one running up its bottom edge.
    const int dy = r.Bottom - (r.Top < r.Bottom ? x.Top : x.Bottom);
    const int dx = r.Right - (r.Left < r.Right ? x.Left : x.Right);
    x.Left += dx;
    x.Right += dx;
    x.Top += dy;
    x.Bottom += dy;
    if (dx != 0 && dy != 0) {
      // x.Top - C.Top is the top of the whole image, so its borders are kept inside too.
      if (x.Top - p.C.Top < 0) {
        const int d = p.C.Top - x.Top;
        x.Top += d;
        x.Bottom += d;
      } else if (x.Bottom + (ih - p.C.Bottom) > h) {
        const int d = x.Bottom + (ih - p.C.Bottom) - h;
        x.Top -= d;
        x.Bottom -= d;
      }
      if (x.Left - p.C.Left < 0) {
        const int d = p.C.Left - x.Left;
        x.Left += d;
        x.Right += d;
      } else if (x.Right + (iw - p.C.Right) > w) {
        const int d = x.Right + (iw - p.C.Right) - w;
        x.Left -= d;
        x.Right -= d;
      }
    }
  }
  p.X = x;
  p.Content = TRectI{x.Left - ml, x.Top - mt, x.Right - mr, x.Bottom - mb};
  p.MX = x.Left - p.C.Left;
  p.MY = x.Top - p.C.Top;
  p.BoxRect = TArea{p.MX, p.MY, iw, ih};
  return p;
}

}  // namespace guidenav
