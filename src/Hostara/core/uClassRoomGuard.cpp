/*
 * Decides at start-up whether a class-room process may go on, by creating a named mutex built from
 * the host path and two settings. If the mutex already existed, the handle stored by the running
 * instance is read from its ini file and passed to the callback. Otherwise the mutex object moves
 * into a static list and so outlives the call.
 */
#include "Hostara/core/uClassRoomGuard.h"

#include <memory>
#include <mutex>
#include <vector>

#include "Hostara/core/FrameLog.h"
#include "Hostara/core/f_orlath.h"
#include "platform/IniFile.h"
#include "platform/NamedMutex.h"

namespace fs = std::filesystem;

namespace hostara {

std::string ClassRoomMutexName(const fs::path& hostProgram, const std::string& mutexSetting,
                               const std::string& frameCode) {
  std::string path = hostProgram.string();
  std::string name;
  for (char c : path) {
    if (c == '\\') name += "//";
    else name += c;
  }
  return name + "_" + mutexSetting + frameCode;
}

int64_t ReadRunningHandle(const fs::path& libraryFolder, const std::string& frameCode, bool useMutex) {
  const fs::path file = libraryFolder / ("QPBrowser_" + frameCode + ".cfg");
  std::error_code ec;
  if (!fs::exists(file, ec)) return 0;
  try {
    platform::IniFile ini(file);
    const std::string text = ini.ReadString("TfrmSubBrowser", useMutex ? "MutexHandle" : "Handle", "");
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    // stoll stops at the first character that is no digit, so the length test turns 12ab into 0;
    // empty or overflowing text throws and gives 0 as well.
    return used == text.size() ? value : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

bool ApplyClassRoomGuard(const TControlParams& params, const fs::path& hostProgram, const fs::path& libraryFolder,
                         const std::function<void(int64_t handle)>& activate) {
  if (!params.gUserVoreltaClassRoom) return true;
  static std::mutex lock;
  static std::vector<std::unique_ptr<platform::NamedMutex>> held;  // for the life of the process
  const std::string name = ClassRoomMutexName(hostProgram, params.VoreltaClassRoomMutex, params.gsFrameCode);
  bool existed = false;
  std::unique_ptr<platform::NamedMutex> mutex;
  try {
    mutex = platform::NamedMutex::Create(name, true, &existed);
  } catch (const std::exception& e) {
    WriteLogText(std::string("课堂互斥量异常：") + e.what());
    return true;
  }
  if (existed) {
    WriteLogText("发现该进程已经存在，本次启动将取消。");
    // The new mutex object is not put in held, so it is destroyed on return.
    if (activate) activate(ReadRunningHandle(libraryFolder, params.gsFrameCode, params.gUseMutex));
    return false;
  }
  std::lock_guard guard(lock);
  held.push_back(std::move(mutex));
  return true;
}

}  // namespace hostara
