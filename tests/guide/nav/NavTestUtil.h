// Shared helpers of the navigator tests: the offscreen GUI application, PNG
// fixtures made with QImage, and screenshots for a person to look at.
#pragma once

#include <QColor>
#include <QImage>

#include <filesystem>
#include <functional>
#include <string>

namespace navtest {

// Creates the process's QGuiApplication on the offscreen platform (once) and
// registers the guide's font substitutions.
void EnsureGuiApp();

// The program folder of a test ("<temp>/prog/", created).
std::string ProgramFolder();

// Writes a PNG and returns its path.
std::string SavePng(const QImage& image, const std::filesystem::path& path);

// A nine-patch image of a w x h picture (border added): stretchable columns
// [sx0, sx1) and rows [sy0, sy1), content [cx0, cx1) x [cy0, cy1), all in
// picture coordinates; picture pixels from `fill`.
QImage NinePatch(int w, int h, int sx0, int sx1, int sy0, int sy1, int cx0, int cx1, int cy0, int cy1,
                 const std::function<QColor(int x, int y)>& fill);

// Saves `image` as <temp>/<name>.png and a copy under
// <build>/screenshots/<name>.png; returns the first path.
std::string SaveScreenshot(const QImage& image, const std::string& name);

}  // namespace navtest

namespace navtest {

// Colours of the generated guide images.
inline const QColor kFrameBorder(255, 140, 0);
inline const QColor kPointerColor(255, 220, 0);
inline const QColor kBoxFill(225, 240, 255);
inline const QColor kButtonBlocks[3] = {QColor(120, 120, 120), QColor(80, 160, 255), QColor(0, 60, 160)};

// Writes the overlay's images into <programFolder>/Guide/Image/: the mask
// (opaque black, all stretching), the highlight frame (an 8 px orange ring
// around a white see-through area, content = the white area), the pointer,
// the message box (content inset 10 / 8 px), a three-state button and the
// scroll parts.
void MakeGuideImages(const std::string& programFolder);

}  // namespace navtest
