/*
 * Gives the upgrade library a hook that shows its warnings in a QMessageBox and returns the button
 * code.
 */
#include "QPUpdate/QPGrant/qt/QtWarningBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include "QPUpdate/QPGrant/ShowWarning.h"

namespace qpupdate {

namespace {

int ShowBox(const QString& text, const QString& caption) {
  QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, QApplication::activeWindow());
  box.setObjectName("QPGrantWarning");
  return box.exec() == QMessageBox::Ok ? kIdOk : 2;
}

}  // namespace

void InstallQtWarningBox() {
  SetMessageBoxHook([](std::string_view text, std::string_view caption, platform::WindowHandle) {
    const QString qtext = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    const QString qcaption = QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size()));
    QCoreApplication* app = QCoreApplication::instance();
    // Without a Qt application no box can be shown, so the warning counts as confirmed.
    if (!app) return kIdOk;
    if (QThread::currentThread() == app->thread()) return ShowBox(qtext, qcaption);
    int result = kIdOk;
    // Blocking keeps the captured references valid until the box closes. On the GUI thread itself
    // this connection would deadlock, hence the check before.
    QMetaObject::invokeMethod(
        app, [&] { result = ShowBox(qtext, qcaption); }, Qt::BlockingQueuedConnection);
    return result;
  });
}

}  // namespace qpupdate
