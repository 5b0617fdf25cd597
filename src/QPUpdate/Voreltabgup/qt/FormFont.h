// The windows' font: a CJK sans-serif family of the system (Qt falls back to
// another one with the same glyphs when it is missing) at a pixel height.
#pragma once

#include <QFont>

namespace voreltabgup {

QFont FormFont(int pixelHeight);

}  // namespace voreltabgup

namespace voreltabgup {

// Registers the windows' pictures (":/voreltabgup/..."); every window calls
// it before it loads one.
void EnsureFormImages();

}  // namespace voreltabgup
