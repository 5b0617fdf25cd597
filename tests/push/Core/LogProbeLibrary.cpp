// A shared library carrying its own copy of the push units, as the client
// library does: its log must be named after the library, not the program.
#include <cstring>
#include <string>

#include "platform/Export.h"
#include "push/Common/DebugLogClass.h"
#include "push/Common/PubUtils.h"

VL_EXPORT void ProbeLog(const char* text) { push::DebugLog(text, push::kLogInfo); }

VL_EXPORT void ProbeModule(char* name, int nameSize, char* dir, int dirSize) {
  const std::string moduleName = push::GetModuleName();
  const std::string moduleDir = push::GetModuleDir().string();
  std::strncpy(name, moduleName.c_str(), static_cast<std::size_t>(nameSize) - 1);
  name[nameSize - 1] = '\0';
  std::strncpy(dir, moduleDir.c_str(), static_cast<std::size_t>(dirSize) - 1);
  dir[dirSize - 1] = '\0';
}
