// A virtual X display (Xvfb) of a test program's own, optionally with the
// xcompmgr compositing manager, so that translucent windows blend. Install
// it once per program (XvfbEnvironment) before any X connection is opened:
// it sets DISPLAY for the program and the children it starts.
#pragma once

#include <gtest/gtest.h>
// After gtest: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/Process.h"
#include "support/TestSupport.h"

namespace vltest {

class XvfbEnvironment : public ::testing::Environment {
 public:
  explicit XvfbEnvironment(bool compositor, std::string size = "1024x768x24")
      : compositor_(compositor), size_(std::move(size)) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    for (int attempt = 0; attempt < 20 && !server_.valid(); ++attempt) {
      number_ = 300 + (::getpid() * 7 + attempt * 13) % 600;
      const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(number_);
      if (fs::exists(socket) || fs::exists("/tmp/.X" + std::to_string(number_) + "-lock")) continue;
      std::error_code ec;
      server_ = platform::ChildProcess::Start(
          {"Xvfb", {":" + std::to_string(number_), "-screen", "0", size_, "-wr", "-nolisten", "tcp", "+extension",
                    "Composite"}, {}, {}},
          ec);
      if (!server_.valid()) continue;
      if (!WaitUntil([&] { return fs::exists(socket); }, std::chrono::seconds(10))) server_.Kill();
    }
    ASSERT_TRUE(server_.valid()) << "Xvfb did not start";
    ::setenv("DISPLAY", name().c_str(), 1);
    if (compositor_) {
      std::error_code ec;
      compositor_process_ = platform::ChildProcess::Start({"xcompmgr", {"-n"}, {}, {"DISPLAY=" + name()}}, ec);
      ASSERT_TRUE(compositor_process_.valid()) << "xcompmgr did not start";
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
    if (compositor_process_.valid()) compositor_process_.Kill();
    if (server_.valid()) server_.Kill();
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
