// Serving message windows (platform/MessageWindow.h) from a Qt event loop.
//
// A program with a Qt event loop creates its windows on the Qt thread with
// the poster below; each incoming message then runs on the thread of
// `context` from its event loop, like any other queued event:
//
//   auto window = platform::MessageWindow::Create("TVoreltaWindow", "", handler,
//                                                 platform::qt::QtMessagePoster(&someQObject));
//
// Messages that arrive after `context` was destroyed are dropped.
#pragma once

#include "platform/MessageWindow.h"

class QObject;

namespace platform::qt {

MessagePoster QtMessagePoster(QObject* context);

// Publishes the serving of the application's event loop as the host's pump
// (platform/MainThread.h), for libraries that wait on the Qt thread.
void PublishQtEventPump();

}  // namespace platform::qt
