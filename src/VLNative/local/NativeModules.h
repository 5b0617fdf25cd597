// The plug-in's table of the modules it loaded for pages: opaque handles
// above 32 (as Windows module handles are) for platform modules. LoadLibrary
// and FreeLibrary fill it; ExtractZipRes reads resources of its modules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/Module.h"

namespace vlnative {

// Takes the loaded module into the table and answers its handle (0 for a
// module that is not loaded).
int64_t AddModule(platform::Module module);
// Unloads and forgets the module; false for a handle the table does not hold.
bool FreeModule(int64_t handle);
// The file of a module of the table.
std::optional<std::filesystem::path> ModuleFileOf(int64_t handle);
// Unloads every module (the library's last steps).
void ReleaseModules();

}  // namespace vlnative
