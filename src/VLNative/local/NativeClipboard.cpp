/*
 * Puts text on the system clipboard from whichever thread calls, running the Qt access on the
 * application's thread.
 */
#include "VLNative/local/NativeClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QString>
#include <QThread>

namespace vlnative {

bool CopyStrToClip(const std::u16string& text) {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (app == nullptr) return false;
  bool done = false;
  auto put = [&] {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return;
    clipboard->setText(QString::fromStdU16String(text), QClipboard::Clipboard);
    done = true;
  };
  if (QThread::currentThread() == app->thread()) {
    put();
  } else {
    // Blocking keeps the captured locals alive until `put` ends; from the application's own thread
    // it would deadlock.
    QMetaObject::invokeMethod(app, put, Qt::BlockingQueuedConnection);
  }
  return done;
}

}  // namespace vlnative
