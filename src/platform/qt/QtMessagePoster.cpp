#include "platform/qt/QtMessagePoster.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <cstdio>
#include <exception>

#include "platform/MainThread.h"

namespace platform::qt {

MessagePoster QtMessagePoster(QObject* context) {
  QPointer<QObject> target(context);
  return [target](std::function<void()> task) {
    // A queued call with the context: Qt drops it when the object is gone.
    if (QObject* object = target.data()) {
      // Exceptions must not cross Qt's event loop.
      QMetaObject::invokeMethod(
          object,
          [task = std::move(task)] {
            try {
              task();
            } catch (const std::exception& e) {
              std::fprintf(stderr, "message window handler failed: %s\n", e.what());
            }
          },
          Qt::QueuedConnection);
    }
  };
}

namespace {
void ServeQtEvents() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app != nullptr && QThread::currentThread() == app->thread()) QCoreApplication::processEvents();
}
}  // namespace

void PublishQtEventPump() { PublishHostEventPump(&ServeQtEvents); }

}  // namespace platform::qt
