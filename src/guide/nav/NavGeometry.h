// The geometry of the overlay picture: the alignment rule, the highlight
// frame, the pointer and the message box. Pure functions over integers;
// halves are integer divisions rounding toward zero, as everywhere in the
// overlay.
#pragma once

#include "guide/nav/gdipimage.h"

namespace guidenav {

// A box by origin and size.
struct TArea {
  int X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const TArea&) const = default;
};

// Places a box of size (w, h) with offsets (x, y) and alignments (v, h: 0
// top/left, 1 middle, 2 bottom/right) into a container. An alignment value
// outside 0..2 leaves that coordinate of `box` as it was.
TArea AlignBox(const TArea& container, int x, int y, int w, int h, int verAlign, int horAlign, TArea box = {});

// The highlight frame around the target T: the frame image (size iw x ih,
// content rectangle c) is resized to `size` and placed at `pos` so that its
// content rectangle spans T moved out by the extend values.
struct THighlightFrame {
  int Width = 0, Height = 0;
  int X = 0, Y = 0;
};
THighlightFrame HighlightFrame(int iw, int ih, const TRectI& content, const TArea& target, int extendLeft,
                               int extendTop, int extendRight, int extendBottom);

// The pointer hanging from the target towards the message box.
struct TPointerPlace {
  TRectI R;             // edges swapped where mirrored
  bool MirrorH = false;
  bool MirrorV = false;
  int PX = 0, PY = 0;   // where the pointer image is drawn
};
// `target` is T grown by the step's pointer margins; `pointerContent` the
// pointer image's content rectangle; `box` the box image's content
// rectangle; (w, h) the target area's size.
TPointerPlace PlacePointer(const TArea& target, const TRectI& pointerContent, const TRectI& box, int w, int h);

// The message box: `box` is the box image's content rectangle, margins grow
// it; (iw, ih) the box image's size.
struct TBoxPlace {
  TRectI C;        // content rectangle grown by the margins (image coordinates)
  TRectI X;        // the placed content rectangle (target-area coordinates)
  TRectI Content;  // X without the margins: where the texts go
  int MX = 0, MY = 0;  // the box image's position
  TArea BoxRect;   // (MX, MY, iw, ih)
};
TBoxPlace PlaceMessageBox(const TRectI& box, int marginLeft, int marginTop, int marginRight, int marginBottom,
                          int iw, int ih, int w, int h, bool hasTarget, const TRectI& pointer);

}  // namespace guidenav
