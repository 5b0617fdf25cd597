// Styles of the menu-bar items and item lists.
#pragma once

#include <QColor>
#include <QImage>

#include <string>

#include "guide/menubar/f_MenuBarGraphics.h"

namespace guidemenu {

// Item states.
enum : int { isNormal = 0, isHot = 2, isSelected = 3, isOpened = 4 };

// One part of an item (background, mark, caption, arrow, separator).
struct TMBPartStyle {
  TMBPadding Padding;
  TMBBorder Border;
  bool Visible = true;
  int Size = 0;         // mark and arrow: their width (height for top/bottom)
  int Position = 0;     // mark: 0 left, 1 right, 2 top, 3 bottom
  QColor Colors[5] = {Qt::transparent, Qt::transparent, Qt::transparent, Qt::transparent, Qt::transparent};  // by state
  QColor BorderColor = Qt::transparent;
};

struct TMBCaptionStyle : TMBPartStyle {
  std::string FontName = "微软雅黑";
  int FontSize = 9;            // points
  QColor FontColor = Qt::black;
  int HorAlign = 0;            // 0 left, 1 right, 2 centre
  bool WordWrap = false;
  int VerAlign = 1;            // 0 top, 1 middle, 2 bottom
  bool Prefix = false;         // '&' marks a mnemonic
};

struct TMBItemStyle {
  TMBPartStyle Background;
  TMBPartStyle Mark;
  TMBCaptionStyle Caption;
  TMBPartStyle Arrow;
  TMBPartStyle Separator;      // Size is its width; shown when Visible and Size > 0
};

struct TMBBadgeStyle {
  int Mode = 1;                // 1: image or red ellipse; else a generated bitmap
  QImage Image;
  int OffsetX = 0, OffsetY = 0;
  std::string FontName = "微软雅黑";
  int FontSize = 9;
  QColor Color = QColor(230, 30, 30);
  int ColorSetting = 0;        // 1: the colour of the badge image's centre pixel
  int Margin = 2;
  bool Force = false;          // shown even with a count of 0
};

// Layout directions of an item list.
enum : int { ldTopToBottom = 0, ldBottomToTop = 1, ldLeftToRight = 2, ldRightToLeft = 3 };

struct TMBListStyle {
  TMBPadding Padding;
  TMBBorder Border;
  QColor Color = Qt::white;
  QColor BorderColor = Qt::gray;
  int Direction = ldTopToBottom;
  int Anchor = 3;              // 0..7, where a drop-down opens
  int MinWidth = 0, MaxWidth = 0, MinHeight = 0, MaxHeight = 0;  // 0: no limit
  bool AutoWidth = true, AutoHeight = true;
  bool Scroll = true;          // overflow scrolling along the direction
  int ScrollStep = 20;
  int ScrollButtonSize = 12;   // also the thickness of the track with its thumb
  bool ScrollOnHover = false;  // the scroll parts show only while the pointer is in the panel
  bool Inline = false;         // sub-items shown inside the list, not in a drop-down
  bool MultiSelect = false;    // keeps several selections
  bool OpenOnHover = false;
  bool CloseNestedOnClose = true;
};

}  // namespace guidemenu
