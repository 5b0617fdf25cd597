// The binding of the product's web-login module (libVLWebLogin.so), which
// the framework does not link: the module registers the global class
// "vorelta.vlweblogin.class" (platform/ClassRegistry.h) whose value is the
// address of its function table. The framework uses three pointer-sized
// entries of it:
//   entry 2: void(void** tableRef, const void* module)  the caller registers
//   entry 3: void(void** tableRef, const void* module)  the caller leaves
//   entry 5: the address of a function void**(void* table) that answers
//            the address of the module's web-login object reference.
// The web-login object is an interface object (its first word points at its
// operations); operation 23 is void(void* self, const char16_t* url), which
// takes the address of the module's off-line page.
//
// Failures go only to the debugger output (stderr here); the framework runs
// on without the module.
#pragma once

#include <filesystem>
#include <string>

namespace hostara {

inline constexpr const char* kWebLoginClass = "vorelta.vlweblogin.class";
// The module's file in the framework folder.
inline constexpr const char* kWebLoginFile = "libVLWebLogin.so";

// Binds the module: an already registered class binds without loading;
// otherwise the file (a full path) is loaded and must register the class.
bool LoadWebLogin(const std::filesystem::path& file);
// A table is held and the class is still registered.
bool IsWebLoginLoaded();
// The module's web-login object; nullptr while unbound.
void* GetWebLoginObject();
// Hands the web-login object the address of its off-line page; false
// while unbound.
bool SetWebLoginOfflinePage(const std::string& url);
// "file://" + the host program's folder + "/offLine/weblogin_offline.html".
std::string WebLoginOfflinePageUrl(const std::filesystem::path& hostFolder);
// Leaves the module and unloads it, only when the framework loaded it.
void UnloadWebLogin();

}  // namespace hostara
