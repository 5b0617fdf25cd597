#include "QtTestApp.h"

#include <stdlib.h>

#include <QApplication>

#include "support/TestSupport.h"

namespace vltest::qt {

void EnsureApp() {
  if (QApplication::instance() != nullptr) return;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "widgets_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);  // lives until the process ends
}

std::filesystem::path SaveShot(const QImage& image, const std::string& name) {
  const auto folder = vltest::TempDir() / "screenshots";
  std::filesystem::create_directories(folder);
  const auto file = folder / (name + ".png");
  image.save(QString::fromStdString(file.string()));
  const auto kept = vltest::BinDir().parent_path() / "screenshots";
  std::error_code ec;
  std::filesystem::create_directories(kept, ec);
  std::filesystem::copy_file(file, kept / file.filename(), std::filesystem::copy_options::overwrite_existing, ec);
  return file;
}

}  // namespace vltest::qt

// Font look-ups keep a cache that the font library never frees: not ours
// to report in the leak check of the sanitizer build.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
