// A stand-in for the product's web-login module: on load it registers the
// global class "vorelta.vlweblogin.class" with its function table, through
// its own copy of the platform layer; on unload it removes it. Built without
// FAKE_WEBLOGIN_CLASS it registers nothing. Every call it gets is appended
// as a line to the file named by $FAKE_WEBLOGIN_LOG.
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/ClassRegistry.h"
#include "platform/TextConv.h"

namespace {

void Log(const std::string& line) {
  if (const char* file = std::getenv("FAKE_WEBLOGIN_LOG")) std::ofstream(file, std::ios::app) << line << "\n";
}

void Init(void** tableRef, const void*) { Log(std::string("init ") + (tableRef && *tableRef ? "table" : "none")); }
void Fini(void**, const void*) { Log("fini"); }
void SetOfflinePage(void*, const char16_t* url) { Log("offline " + platform::Utf16ToUtf8(url)); }

struct Object {
  void** operations;
};
void* gOperations[24];
Object gObject{gOperations};
void* gObjectRef = &gObject;
void** GetObjectRef(void*) { return &gObjectRef; }
void* gGetObjectRef = reinterpret_cast<void*>(&GetObjectRef);
[[maybe_unused]] void* gTable[6] = {nullptr, nullptr, reinterpret_cast<void*>(&Init), reinterpret_cast<void*>(&Fini), nullptr,
                   &gGetObjectRef};

[[maybe_unused]] constexpr const char* kClass = "vorelta.vlweblogin.class";

__attribute__((constructor)) void OnLoad() {
  gOperations[23] = reinterpret_cast<void*>(&SetOfflinePage);
#ifdef FAKE_WEBLOGIN_CLASS
  Log(platform::RegisterClass(kClass, gTable, platform::ModuleOf(gTable), true) ? "registered" : "not registered");
#endif
}

}  // namespace

// The module's own finalisation (also run when it unloads).
extern "C" __attribute__((visibility("default"))) void FakeWebLoginFinalize() {
#ifdef FAKE_WEBLOGIN_CLASS
  platform::UnregisterClass(kClass, platform::ModuleOf(gTable));
#endif
}

namespace {

__attribute__((destructor)) void OnUnload() {
#ifdef FAKE_WEBLOGIN_CLASS
  platform::UnregisterClass(kClass, platform::ModuleOf(gTable));
#endif
  Log("unloaded");
}

}  // namespace
