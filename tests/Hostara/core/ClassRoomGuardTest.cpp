// The class-room guard across real processes: the second start with the same
// program, mutex setting and frame code is refused and learns the running
// window; other frame codes and ordinary starts go on.
#include <gtest/gtest.h>

#include "Hostara/core/f_orlath.h"
#include "Hostara/core/uClassRoomGuard.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace hostara;

namespace {

TControlParams ClassRoom(const std::string& frameCode, bool classRoom = true) {
  TControlParams p;
  p.gUserVoreltaClassRoom = classRoom;
  p.VoreltaClassRoomMutex = "Room7";
  p.gUseMutex = true;
  p.gsFrameCode = frameCode;
  return p;
}

// args: program, library folder, frame code, class-room flag, output file.
// Exit code: 0 refused, 1 went on; the activated handle (-1: none) goes to
// the output file.
VLTEST_CHILD_MAIN(classroom_start) {
  int64_t activated = -1;
  const bool goOn = ApplyClassRoomGuard(ClassRoom(args.at(2), args.at(3) == "1"), args.at(0), args.at(1),
                                        [&](int64_t h) { activated = h; });
  vltest::WriteFile(args.at(4), std::to_string(activated));
  return goOn ? 1 : 0;
}

TEST(ClassRoomGuard, MutexNameAndRunningHandle) {
  EXPECT_EQ(ClassRoomMutexName("C:\\Vorelta\\host.exe", "Room7", "A01"), "C://Vorelta//host.exe_Room7A01");
  EXPECT_EQ(ClassRoomMutexName("/opt/v/host", "", "A01"), "/opt/v/host_A01");
  const fs::path lib = vltest::TempDir() / "lib";
  EXPECT_EQ(ReadRunningHandle(lib, "A01", true), 0);  // no file
  vltest::WriteFile(lib / "QPBrowser_A01.cfg", "[TfrmSubBrowser]\nMutexHandle=4242\nHandle=77\n");
  vltest::WriteFile(lib / "QPBrowser_B02.cfg", "[TfrmSubBrowser]\nMutexHandle=12ab\n");
  struct Case {
    const char* frame;
    bool useMutex;
    int64_t handle;
  };
  for (const Case& c : {Case{"A01", true, 4242}, Case{"A01", false, 77}, Case{"B02", true, 0}, Case{"B02", false, 0}}) {
    EXPECT_EQ(ReadRunningHandle(lib, c.frame, c.useMutex), c.handle) << c.frame << c.useMutex;
  }
}

TEST(ClassRoomGuard, ASecondStartIsRefusedAndActivatesTheFirst) {
  const fs::path lib = vltest::TempDir() / "lib";
  const std::string program = (vltest::TempDir() / "host").string();
  vltest::WriteFile(lib / "QPBrowser_A01.cfg", "[TfrmSubBrowser]\nMutexHandle=4242\n");
  int64_t activated = -1;
  ASSERT_TRUE(ApplyClassRoomGuard(ClassRoom("A01"), program, lib, [&](int64_t h) { activated = h; }));
  EXPECT_EQ(activated, -1);
  struct Case {
    const char* frame;
    const char* classRoom;
    int exit;
    const char* activated;
  };
  const fs::path out = vltest::TempDir() / "activated.txt";
  for (const Case& c : {Case{"A01", "1", 0, "4242"}, Case{"B02", "1", 1, "-1"}, Case{"A01", "0", 1, "-1"}}) {
    auto child = vltest::SpawnChild("classroom_start", {program, lib.string(), c.frame, c.classRoom, out.string()});
    EXPECT_EQ(child.Wait(), c.exit) << c.frame << " " << c.classRoom;
    EXPECT_EQ(vltest::ReadFile(out), c.activated) << c.frame << " " << c.classRoom;
  }
  // Another start inside this process is refused as well.
  EXPECT_FALSE(ApplyClassRoomGuard(ClassRoom("A01"), program, lib, [&](int64_t h) { activated = h; }));
  EXPECT_EQ(activated, 4242);
}

}  // namespace
