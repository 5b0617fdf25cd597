// What the test programs of browser views share: one application with the
// engine per process (off screen unless QT_QPA_PLATFORM says otherwise),
// waiting with the events flowing, and running script in a view's page.
#pragma once

#include <stdlib.h>

#include <QApplication>
#include <QVariant>
#include <QWebEnginePage>
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Hostara/browser/f_cefBrowser.h"
#include "Hostara/browser/uCefCore.h"
#include "support/TestSupport.h"

namespace enginetest {

// The engine's switches are set before the application object, which lives
// to the end of the process.
inline void EnsureEngineApp(const char* programName) {
  if (QApplication::instance() != nullptr) return;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  hostara::PrepareEngine(hostara::TEngineSwitches{true, {}, 0});
  static int argc = 1;
  static std::string name;
  name = programName;
  static char* argv[] = {name.data(), nullptr};
  new QApplication(argc, argv);
}

inline bool WaitWithEvents(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return vltest::WaitUntil(
      [&] {
        QApplication::processEvents();
        return condition();
      },
      timeout);
}

// The value of `script` in the view's page.
inline QVariant RunJs(hostara::TMyBrowser& browser, const std::string& script) {
  bool done = false;
  QVariant result;
  browser.Page()->runJavaScript(QString::fromStdString(script), [&](const QVariant& v) {
    result = v;
    done = true;
  });
  EXPECT_TRUE(WaitWithEvents([&] { return done; })) << script;
  return result;
}

}  // namespace enginetest
