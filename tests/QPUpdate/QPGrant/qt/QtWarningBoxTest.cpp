#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <filesystem>
#include <thread>

#include "QPUpdate/QPGrant/ShowWarning.h"
#include "QPUpdate/QPGrant/ToolReplace.h"
#include "QPUpdate/QPGrant/qt/QtWarningBox.h"
#include "support/TestSupport.h"

#ifdef VORELTA_SANITIZE
// The system's font configuration library keeps its caches to the end of
// the process; that is not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }
#endif

namespace fs = std::filesystem;
using namespace qpupdate;

namespace {

void EnsureApp() {
  if (QApplication::instance() != nullptr) return;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "qpgrant_qt_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);  // lives until the process ends
}

fs::path SaveShot(const QImage& image, const std::string& name) {
  const fs::path kept = vltest::BinDir().parent_path() / "screenshots";
  std::error_code ec;
  fs::create_directories(kept, ec);
  const fs::path file = kept / (name + ".png");
  image.save(QString::fromStdString(file.string()));
  return file;
}

struct SeenBox {
  QString text, title;
  bool warningIcon = false;
  QImage shot;
};

// Waits for the modal box, takes its picture and presses OK.
void AnswerTheBox(SeenBox& seen) {
  QTimer* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, &seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    seen.text = box->text();
    seen.title = box->windowTitle();
    seen.warningIcon = box->icon() == QMessageBox::Warning;
    seen.shot = box->grab().toImage();
    box->button(QMessageBox::Ok)->click();
  });
  timer->start(10);
}

}  // namespace

TEST(QtWarningBox, ShowsTheWarningOnTheGuiThread) {
  EnsureApp();
  InstallQtWarningBox();
  SeenBox seen;
  AnswerTheBox(seen);
  EXPECT_EQ(ShowWarning(kPlimsorWarning), kIdOk);
  EXPECT_EQ(seen.text.toStdString(), kPlimsorWarning);
  EXPECT_EQ(seen.title.toStdString(), ApplicationTitle());
  EXPECT_TRUE(seen.warningIcon);
  ASSERT_FALSE(seen.shot.isNull());
  EXPECT_TRUE(fs::exists(SaveShot(seen.shot, "qpgrant-warning-box")));

  // From a worker thread the box still opens on the GUI thread.
  SeenBox second;
  AnswerTheBox(second);
  int result = 0;
  std::thread worker([&result] { result = ShowWarning(kZorvaneWarning); });
  ASSERT_TRUE(vltest::WaitUntil([&] {
    QApplication::processEvents();
    return !second.text.isEmpty();
  }));
  worker.join();
  EXPECT_EQ(result, kIdOk);
  EXPECT_EQ(second.text.toStdString(), kZorvaneWarning);
  SetMessageBoxHook({});
}
