// What the test programs of browser views share: one application with the
// engine per process (off screen unless QT_QPA_PLATFORM says otherwise),
// waiting with the events flowing, running script in a view's page, reading
// the framework log and an external browser that records what it was given.
#pragma once

#include <stdlib.h>

#include <QApplication>
#include <QVariant>
#include <QWebEnginePage>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Hostara/browser/f_cefBrowser.h"
#include "Hostara/browser/uCefCore.h"
#include "Hostara/core/FrameLog.h"
#include "support/QtWait.h"
#include "support/TestSupport.h"

namespace enginetest {

// Ends the application object when the program's cases have run, as a
// program ends it before it returns from main: the engine then stops its
// threads and reaps its helper processes. Left to the exit handlers, the
// engine's threads would still run while the process's own objects are
// destroyed, and its helpers could outlive the program holding its output.
class EndEngineAppAfterTheCases : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest&) override { delete QApplication::instance(); }
};

// The engine's switches are set before the application object, which lives
// until the program's cases have run (in a child role, to the end of the
// process).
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
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndEngineAppAfterTheCases);
}

// The default bound only ends a wait that hangs: on a machine running many
// engines at once, a new window's first page has been seen to take half a
// minute.
using vltest::WaitWithEvents;

// The value of `script` in the view's page. The answer's state outlives a
// wait that gave up: an answer that comes after it lands there, not in this
// function's finished frame.
inline QVariant RunJs(hostara::TMyBrowser& browser, const std::string& script) {
  struct Answer {
    bool done = false;
    QVariant value;
  };
  auto answer = std::make_shared<Answer>();
  browser.Page()->runJavaScript(QString::fromStdString(script), [answer](const QVariant& v) {
    answer->value = v;
    answer->done = true;
  });
  EXPECT_TRUE(WaitWithEvents([&] { return answer->done; })) << script;
  return answer->value;
}

// The lines of the framework log that hold both texts (`b` empty: `a` alone).
inline std::string LogLinesWith(const std::string& a, const std::string& b = {}) {
  std::string found;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(hostara::LogFolder(), ec)) {
    std::istringstream lines(vltest::ReadFile(file.path()));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) found += line + "\n";
    }
  }
  return found;
}

// Whether a line of the framework log holds both texts.
inline bool LogHas(const std::string& a, const std::string& b) { return !LogLinesWith(a, b).empty(); }

// A frame's script: the frame runs what its parent posts and tells the
// parent each page it shows.
inline const std::string kFrameScript = R"(<script>
  window.addEventListener('message', function (e) { eval(e.data); });
  parent.postMessage(location.pathname, '*');
</script>)";

// A page with one frame (id "b") of `frameUrl` whose pages carry
// kFrameScript: window.shown is the path of the frame's last page,
// inFrame(code) has the frame run the code.
inline std::string PageWithFrame(const std::string& frameUrl) {
  return "<html><body><iframe id='b' src='" + frameUrl + R"('></iframe><script>
  window.shown = '';
  window.addEventListener('message', function (e) { window.shown = e.data; });
  window.inFrame = function (code) { document.getElementById('b').contentWindow.postMessage(code, '*'); };
</script></body></html>)";
}

// An external browser program that writes its arguments, one a line, to
// the file it answers; the views use it for chat links.
inline std::filesystem::path UseRecordingExternalBrowser(const std::string& name) {
  const std::filesystem::path seen = vltest::TempDir() / (name + ".txt");
  const std::filesystem::path program = vltest::TempDir() / (name + "-browser.sh");
  vltest::WriteFile(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + seen.string() + "'\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  hostara::TMyBrowser::SetExternalBrowser(program);
  return seen;
}

}  // namespace enginetest
