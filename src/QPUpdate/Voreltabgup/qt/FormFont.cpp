#include "QPUpdate/Voreltabgup/qt/FormFont.h"

#include <QDir>
#include <QStringList>

// The pictures live in this static library; the resource registers only
// when called by name.
static void InitFormImages() { Q_INIT_RESOURCE(images); }

namespace voreltabgup {

QFont FormFont(int pixelHeight) {
  QFont font;
  font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                    QStringLiteral("Droid Sans Fallback")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelHeight);
  return font;
}

void EnsureFormImages() {
  static const bool registered = (InitFormImages(), true);
  (void)registered;
}

}  // namespace voreltabgup
