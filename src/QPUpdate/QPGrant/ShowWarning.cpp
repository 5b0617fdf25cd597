/*
 * Passes warnings to a process-wide hook, or to the debug log when none is installed; a mutex
 * guards the hook.
 */
#include "QPUpdate/QPGrant/ShowWarning.h"

#include <mutex>

#include "QPUpdate/common/UpgradeLog.h"
#include "platform/Paths.h"

namespace qpupdate {

namespace {
std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}
TMessageBoxHook& Hook() {
  static TMessageBoxHook hook;
  return hook;
}
}  // namespace

TMessageBoxHook SetMessageBoxHook(TMessageBoxHook hook) {
  const std::lock_guard guard(HookLock());
  TMessageBoxHook previous = std::move(Hook());
  Hook() = std::move(hook);
  return previous;
}

std::string ApplicationTitle() { return platform::ProgramPath().stem().string(); }

int ShowWarning(std::string_view text, platform::WindowHandle owner) {
  TMessageBoxHook hook;
  {
    const std::lock_guard guard(HookLock());
    // The copy lets the box stay open without holding the lock, so the hook itself, or another
    // thread, can call SetMessageBoxHook meanwhile.
    hook = Hook();
  }
  if (!hook) {
    WriteDebugLog("[ShowWarning]" + std::string(text));
    return kIdOk;
  }
  return hook(text, ApplicationTitle(), owner);
}

}  // namespace qpupdate
