/*
 * Sets the application's window icon from an image file and supplies the display name of the
 * system language. The two functions share no state.
 */
#include "Hostara/browser/MachineTextUtilsQt.h"

#include <QApplication>
#include <QIcon>
#include <QImageReader>
#include <QLocale>

#include "Hostara/core/MachineTextUtils.h"

namespace fs = std::filesystem;

namespace hostara {

bool SetApplicationIcon(const std::string& file, const fs::path& hostProgram) {
  try {
    // The cast yields null both without an application object and when that object is not a
    // QApplication.
    if (file.size() <= 2 || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return false;
    // A Windows name ("img\app.png", "C:\Apps\app.png") is mapped onto this machine.
    fs::path path = LocalPath(file);
    std::error_code ec;
    if (!fs::exists(path, ec) && !path.is_absolute()) path = fs::path(GetParentFolder(hostProgram.string())) / path;
    if (!fs::is_regular_file(path, ec)) return false;
    QImageReader reader(QString::fromStdString(path.string()));
    // Decoding comes before the icon is set, so an unreadable image leaves the current icon in
    // place.
    const QImage image = reader.read();
    if (image.isNull()) return false;
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image)));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string GetSystemLanguageName() {
  QLocale system = QLocale::system();
  QString name = system.nativeLanguageName();
  // Falls back to Qt's English name for the language.
  if (name.isEmpty()) name = QLocale::languageToString(system.language());
  return name.left(200).toStdString();
}

}  // namespace hostara
