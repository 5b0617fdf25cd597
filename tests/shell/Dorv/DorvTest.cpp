// Dorv end to end: the real program copied into a folder of its own beside a
// stand-in shell `Vantrel` (a script recording its arguments and working
// folder) and the fake environment library. The dialog is shown on a
// virtual X display (Xvfb) and clicked with xdotool.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/OXBExt/OXBExtFixture.h"
#include "platform/Process.h"
#include "support/DisplayGrab.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace {
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Runs a shell command line (test tools only) and returns its output.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

using vltest::VirtualDisplay;

class Dorv : public ::testing::Test {
 protected:
  void SetUp() override {
    prog = vltest::TempDir() / "Program Files" / "Vorelta";
    fs::create_directories(prog);
    fs::copy_file(vltest::BinDir() / "Dorv", prog / "Dorv");
    vltest::WriteFile(prog / "Vantrel",
                      "#!/bin/sh\n"
                      "out=\"$(dirname \"$0\")/vantrel-run.txt\"\n"
                      "{ echo \"cwd=$(pwd)\"; for a in \"$@\"; do echo \"arg=$a\"; done; } > \"$out.tmp\"\n"
                      "mv \"$out.tmp\" \"$out\"\n");
    fs::permissions(prog / "Vantrel", fs::perms::owner_all);
    library = prog / "libOXBAppSafeguard.so";
    oxbtest::UseDrives({});
  }

  void Device(const std::string& answers) {
    oxbtest::InstallEnvLibrary(library);
    oxbtest::SetEnvAnswers(library, answers);
  }

  platform::ChildProcess StartDorv(const Args& args, const std::string& display = "") {
    std::error_code ec;
    // In the sanitizer build: the system's font and message-bus libraries
    // keep caches they never free; those are not Dorv's leaks.
    const fs::path suppressions = vltest::TempDir() / "lsan.supp";
    vltest::WriteFile(suppressions, "leak:libfontconfig.so\nleak:libdbus-1.so\n");
    Args env{"QT_QPA_PLATFORM=xcb", "LSAN_OPTIONS=suppressions=" + suppressions.string()};
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    auto child = platform::ChildProcess::Start({prog / "Dorv", args, vltest::TempDir(), env}, ec);
    EXPECT_TRUE(child.valid()) << ec.message();
    return child;
  }

  // Dorv's end, then what the shell was started with: its working folder
  // and arguments, or nothing.
  std::optional<Args> ShellRun(platform::ChildProcess& dorv, bool expectStart) {
    if (dorv.valid()) {
      EXPECT_EQ(dorv.Wait(vltest::kHangBound), std::optional<int>(0));
    }
    const fs::path record = prog / "vantrel-run.txt";
    if (expectStart) {
      EXPECT_TRUE(vltest::WaitUntil([&] { return fs::exists(record); })) << "the shell did not start";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a wrongly started shell would have written
    }
    if (!fs::exists(record)) return std::nullopt;
    auto lines = oxbtest::ReadLines(record);
    fs::remove(record);
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return Args{};
    EXPECT_EQ(lines[0], "cwd=" + prog.string());  // the chooser's folder
    Args args;
    for (size_t i = 1; i < lines.size(); ++i) args.push_back(lines[i].substr(4));
    return args;
  }

  fs::path prog;
  fs::path library;
};

TEST_F(Dorv, WithoutDialog) {
  struct Case {
    const char* name;
    bool library;
    std::string answers;
    Args params;
    std::optional<Args> expected;
    int isInsertCalls;
  };
  const std::vector<Case> cases = {
      {"device mode asked: no dialog, parameters unchanged", true, "OXBIsInsert=1\nOXBStartup=1\n",
       {"RUNMODE=KVT", "b c"}, Args{"RUNMODE=KVT", "b c"}, 0},
      {"device mode asked, startup refused", true, "OXBIsInsert=1\nOXBStartup=0\n", {"x;runmode=kvt"}, std::nullopt, 0},
      {"no device inserted", true, "OXBIsInsert=0\n", {"a", "b"}, Args{"a", "b"}, 1},
      {"no environment library", false, "", {"a b"}, Args{"a b"}, 0},
      {"no environment library, device mode asked", false, "", {"runmode=KVT"}, Args{"runmode=KVT"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(prog / "fake-oxb-calls.log");
    fs::remove(library);
    if (c.library) Device(c.answers);
    auto dorv = StartDorv(c.params);  // no display: a dialog could not even start
    EXPECT_EQ(ShellRun(dorv, c.expected.has_value()), c.expected);
    if (c.library) {
      int isInsert = 0;
      for (const auto& call : oxbtest::EnvCalls(library)) isInsert += call.starts_with("OXBIsInsert") ? 1 : 0;
      EXPECT_EQ(isInsert, c.isInsertCalls);
    }
  }

  // No shell beside the chooser: it ends quietly.
  fs::remove(prog / "Vantrel");
  fs::remove(library);
  auto dorv = StartDorv({"a"});
  EXPECT_EQ(ShellRun(dorv, false), std::nullopt);
}

TEST_F(Dorv, DialogClickedOnAVirtualDisplay) {
  VirtualDisplay display({"-screen", "0", "1024x768x24", "-wr", "-nolisten", "tcp"});  // a white root
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  const std::string env = "DISPLAY=" + display.name() + " ";

  enum Button { Disk, Installed, Close };
  struct Case {
    const char* name;
    std::string answers;
    Args params;
    Button button;
    std::optional<Args> expected;
  };
  const std::vector<Case> cases = {
      {"no parameters, disk", "OXBIsInsert=1\nOXBStartup=1\n", {}, Disk, Args{"runmode=kvt"}},
      {"two parameters, disk", "OXBIsInsert=1\nOXBStartup=-1\n", {"a", "b"}, Disk, Args{"a;runmode=kvt", "b"}},
      {"a parameter with blanks stays one", "OXBIsInsert=1\nOXBStartup=1\n", {"a b", "c d"}, Disk,
       Args{"a b;runmode=kvt", "c d"}},
      {"installed environment", "OXBIsInsert=1\nOXBStartup=1\n", {"a", "b"}, Installed, Args{"a", "b"}},
      {"closed", "OXBIsInsert=1\nOXBStartup=1\n", {"a"}, Close, std::nullopt},
      {"disk, startup refused", "OXBIsInsert=1\nOXBStartup=0\n", {"a"}, Disk, std::nullopt},
  };
  bool shotTaken = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device(c.answers);
    auto dorv = StartDorv(c.params, display.name());
    // The dialog, by its title.
    std::string window;
    ASSERT_TRUE(vltest::WaitUntil(
        [&] {
          window = Capture(env + "xdotool search --onlyvisible --name '办税环境' 2>/dev/null | head -1");
          return !window.empty();
        }));
    window.erase(window.find_last_not_of("\n") + 1);
    std::string geometry = Capture(env + "xdotool getwindowgeometry --shell " + window);
    int x = -1, y = -1, w = 0, h = 0;
    for (const char* key : {"X=", "Y=", "WIDTH=", "HEIGHT="}) {
      const size_t at = geometry.find(std::string("\n") + key);
      const int value = at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + 1 + std::strlen(key));
      if (key[0] == 'X') x = value;
      if (key[0] == 'Y') y = value;
      if (key[0] == 'W') w = value;
      if (key[0] == 'H') h = value;
    }
    ASSERT_EQ(w, 419) << geometry;
    ASSERT_EQ(h, 246) << geometry;
    EXPECT_EQ(x, (1024 - 419) / 2);  // centred on the screen
    EXPECT_EQ(y, (768 - 246) / 2);

    if (!shotTaken) {
      // Mapped before it is painted: the picture is read once the title
      // bar's line and the white body are on the screen.
      QImage screen;
      vltest::WaitUntil([&] {
        screen = vltest::GrabDisplay(display.name(), "dorv-on-display");
        return !screen.isNull() && screen.pixel(x + 200, y + 44) == qRgb(202, 202, 202) &&
               screen.pixel(x + 30, y + 150) == qRgb(255, 255, 255);
      });
      ASSERT_FALSE(screen.isNull());
      EXPECT_EQ(screen.pixel(x + 200, y + 44), qRgb(202, 202, 202));   // the title bar's line
      EXPECT_EQ(screen.pixel(x + 30, y + 150), qRgb(255, 255, 255));   // the white body
      EXPECT_GT(qBlue(screen.pixel(x + 72, y + 101)), 180);            // the first button
      EXPECT_LT(qRed(screen.pixel(x + 72, y + 189)), 100);             // the second
      // No compositing manager on this display: no black frame where the
      // shadow's clear pixels would be.
      EXPECT_EQ(screen.pixel(x - 3, y + 100), qRgb(255, 255, 255));
      shotTaken = true;
    }

    const int cx = c.button == Close ? 1 + 317 + 71 + 12 : 1 + 64 + 145;
    const int cy = c.button == Close ? 1 + 3 + 12 : c.button == Disk ? 1 + 44 + 32 + 24 : 1 + 44 + 120 + 24;
    // A click that arrives before the dialog takes input is lost: click
    // again while Dorv still waits (a click after its end hits the bare screen).
    std::optional<int> exit;
    const auto clicking = std::chrono::steady_clock::now();
    while (!exit && std::chrono::steady_clock::now() - clicking < vltest::kHangBound) {
      Capture(env + "xdotool mousemove " + std::to_string(x + cx) + " " + std::to_string(y + cy) +
              " sleep 0.2 click 1");
      exit = dorv.Wait(std::chrono::seconds(5));  // a lost click is given again after it (the loop bounds the wait)
    }
    EXPECT_EQ(exit, std::optional<int>(0));
    EXPECT_EQ(ShellRun(dorv, c.expected.has_value()), c.expected);
  }
}

}  // namespace
