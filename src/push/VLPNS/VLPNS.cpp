// The program block of the push-message service: one instance per user,
// guarded by a named mutex, and one per program folder, guarded by a lock on
// data/VLPNS.lock (the mutex lives in the runtime folder, which depends on
// the environment, while two services on one data/ would corrupt it); the
// core thread does the work while the main thread runs the work other
// threads hand to it, until the core thread ends.
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>

#include "platform/AtomicFile.h"
#include "platform/MainThread.h"
#include "platform/NamedMutex.h"
#include "platform/Paths.h"
#include "push/Common/DebugLogClass.h"
#include "push/Common/PubUtils.h"
#include "push/Core.h"

int main() {
  bool alreadyExisted = false;
  std::unique_ptr<platform::NamedMutex> instance;
  try {
    instance = platform::NamedMutex::Create(push::kServiceMutexName, true, &alreadyExisted);
  } catch (const std::exception& e) {
    push::DebugLog(std::string("VLPNS: the instance mutex cannot be made: ") + e.what(), push::kLogError);
    return 0;
  }
  if (alreadyExisted) return 0;  // another instance serves this user

  platform::FileLock folderLock;
  {
    // data/ holds every consumer's messages and state: private from the
    // start. One that is not this user's is not served.
    try {
      platform::MakePrivateFolder(push::GetDataDir());
    } catch (const std::exception& e) {
      push::DebugLog(std::string("VLPNS: ") + e.what(), push::kLogError);
      return 0;
    }
    bool busy = false;
    std::string error;
    if (!folderLock.TryAcquire(push::GetDataDir() / push::kInstanceLockName, busy, error)) {
      if (busy) return 0;  // another instance serves this program folder
      push::DebugLog("VLPNS: the program folder cannot be locked: " + error, push::kLogError);
      return 0;
    }
  }

  try {
    push::TCore core;
    core.Run();
    platform::RunMainLoop([&core] { return core.Finished(); }, std::chrono::milliseconds(50));
  } catch (const std::exception& e) {
    push::DebugLog(std::string("VLPNS: ") + e.what(), push::kLogError);
    return 1;
  }
  return 0;
}
