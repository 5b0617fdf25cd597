// The main thread of a plug-in test as the framework runs it: the plug-in
// lives in the framework's Qt process, so its main thread is a Qt
// application's, served together with the test host's queue. Only for test
// programs that link Qt Core.
#pragma once

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "VLNative/host/VLNativeTestHost.h"
#include "platform/MainThread.h"
#include "support/HangBound.h"

namespace vltest {

// The process's Qt application, made once and kept for the process.
inline void EnsureQtApplication() {
  static int argc = 1;
  static char arg0[] = "host";
  static char* argv[] = {arg0, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

// Serves the main thread (Qt's events and the host's queue) until `done`
// holds or `timeout` passes; answers `done()`.
inline bool ServeMainThread(const std::function<bool()>& done,
                            std::chrono::milliseconds timeout = kHangBound) {
  EnsureQtApplication();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::RunMainLoop(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done() || std::chrono::steady_clock::now() > deadline;
      },
      std::chrono::milliseconds(5));
  return done();
}

// Serves the main thread until the view holds `count` scripts (the hang
// bound at most).
inline std::vector<std::string> WaitForScripts(VLNativeHost& host, size_t count) {
  ServeMainThread([&] { return host.View()->Scripts().size() >= count; });
  return host.View()->Scripts();
}

}  // namespace vltest
