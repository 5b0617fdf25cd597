/*
 * Gives the shell its typed parameter JSON, the folder of its own module, and an immediate exit
 * that skips destructors and atexit handlers.
 */
#include "shell/core/uSupport.h"

#include <cstdlib>

#include "platform/Paths.h"

namespace shell {

std::string PackCallParams(const std::vector<hostara::TVarRec>& values) { return hostara::ValuesToTypedJson(values); }

std::string GetModulePath() {
  std::string dir = platform::ModuleDir(reinterpret_cast<const void*>(&GetModulePath)).string();
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

void TerminateSelf() { std::_Exit(255); }

void WriteDailyLog(const std::string& /*text*/) {}

}  // namespace shell
