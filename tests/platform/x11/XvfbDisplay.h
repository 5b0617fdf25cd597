// A virtual X display (Xvfb) of a test program's own, optionally with the
// xcompmgr compositing manager, so that translucent windows blend. Install
// it once per program (XvfbEnvironment) before any X connection is opened:
// it sets DISPLAY for the program and the children it starts.
#pragma once

#include <gtest/gtest.h>
// After gtest: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/Process.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vltest {

// The display server and the compositor go with the test program also when
// it ends early (a crash, an abort, exit() from a library).
inline pid_t g_xvfbPids[2] = {0, 0};
inline void KillXvfbChildren() {
  // The server on SIGTERM still removes its socket and lock file.
  if (g_xvfbPids[0] > 0) ::kill(g_xvfbPids[0], SIGTERM);
  if (g_xvfbPids[1] > 0) ::kill(g_xvfbPids[1], SIGKILL);
  g_xvfbPids[0] = g_xvfbPids[1] = 0;
}
inline void KillXvfbChildrenOnSignal(int signal) {
  KillXvfbChildren();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

class XvfbEnvironment : public ::testing::Environment {
 public:
  explicit XvfbEnvironment(bool compositor, std::string size = "1024x768x24")
      : compositor_(compositor), size_(std::move(size)) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    server_ = StartXvfb({"-screen", "0", size_, "-wr", "-nolisten", "tcp", "+extension", "Composite"}, number_, 300, 600);
    ASSERT_TRUE(server_.valid()) << "Xvfb did not start";
    g_xvfbPids[0] = server_.pid();
    ::atexit(&KillXvfbChildren);
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGTERM, SIGINT}) ::signal(signal, &KillXvfbChildrenOnSignal);
    ::setenv("DISPLAY", name().c_str(), 1);
    if (compositor_) {
      std::error_code ec;
      compositor_process_ = platform::ChildProcess::Start({"xcompmgr", {"-n"}, {}, {"DISPLAY=" + name()}}, ec);
      ASSERT_TRUE(compositor_process_.valid()) << "xcompmgr did not start";
      g_xvfbPids[1] = compositor_process_.pid();
      // xcompmgr composites once it owns the compositing-manager selection.
      Display* display = XOpenDisplay(name().c_str());
      ASSERT_NE(display, nullptr);
      const Atom selection = XInternAtom(display, "_NET_WM_CM_S0", False);
      const bool owned = WaitUntil([&] { return XGetSelectionOwner(display, selection) != None; });
      XCloseDisplay(display);
      ASSERT_TRUE(owned) << "xcompmgr did not take the display";
    }
  }

  void TearDown() override {
    g_xvfbPids[0] = g_xvfbPids[1] = 0;
    if (compositor_process_.valid()) compositor_process_.Kill();
    StopXvfb(server_);
  }

  std::string name() const { return ":" + std::to_string(number_); }

 private:
  bool compositor_;
  std::string size_;
  platform::ChildProcess server_;
  platform::ChildProcess compositor_process_;
  int number_ = 0;
};

}  // namespace vltest
