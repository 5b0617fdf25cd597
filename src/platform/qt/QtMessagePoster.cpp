#include "platform/qt/QtMessagePoster.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace platform::qt {

MessagePoster QtMessagePoster(QObject* context) {
  QPointer<QObject> target(context);
  return [target](std::function<void()> task) {
    // A queued call with the context: Qt drops it when the object is gone.
    if (QObject* object = target.data()) {
      QMetaObject::invokeMethod(object, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
    }
  };
}

}  // namespace platform::qt
