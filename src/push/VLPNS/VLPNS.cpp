// The program block of the push-message service: one instance per user,
// guarded by a named mutex; the core thread does the work while the main
// thread runs the work other threads hand to it, until the core thread ends.
#include <chrono>
#include <exception>
#include <memory>

#include "platform/MainThread.h"
#include "platform/NamedMutex.h"
#include "push/Common/DebugLogClass.h"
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
