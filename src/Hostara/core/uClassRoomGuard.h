// The class-room single-instance guard of a start: in class-room mode only
// one process per host program, mutex setting and frame code runs; a second
// start ends its start-up and brings the running instance's window forward.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace hostara {

struct TControlParams;

// The host program's full path with every "\" written "//", then "_", the
// setting VoreltaClassRoomMutex and the frame code.
std::string ClassRoomMutexName(const std::filesystem::path& hostProgram, const std::string& mutexSetting,
                               const std::string& frameCode);

// The running instance's window handle from "QPBrowser_<frame code>.cfg" in
// the framework library's folder, [TfrmSubBrowser] "MutexHandle" when the
// mutex setting is in use, else "Handle"; 0 when absent or no number.
int64_t ReadRunningHandle(const std::filesystem::path& libraryFolder, const std::string& frameCode, bool useMutex);

// Applies the guard when class-room mode is on: true when this process may
// go on (it then holds the mutex for the rest of its life); false when
// another instance holds it, after `activate` got the running instance's
// window handle.
bool ApplyClassRoomGuard(const TControlParams& params, const std::filesystem::path& hostProgram,
                         const std::filesystem::path& libraryFolder,
                         const std::function<void(int64_t handle)>& activate);

}  // namespace hostara
