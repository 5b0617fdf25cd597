#include "Hostara/lib/HostaraExports.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include "Hostara/core/FrameLog.h"
#include "Hostara/core/MachineTextUtils.h"
#include "Hostara/core/UpgradeStart.h"
#include "base/intf/QPGrantIntf.h"
#include "Hostara/core/ValueText.h"
#include "Hostara/core/f_orlath.h"
#include "Hostara/core/uConfigsManage.h"
#include "Hostara/core/uHostaraContext.h"
#include "Hostara/native/NativeEntry.h"

namespace {

std::string Str(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// The log folder exists from the moment the library is loaded, whether or
// not the log is switched on. At unload the library's objects go in the
// reverse order of their making: the upgrade runner first (it waits for its
// threads), then TOrlath, then the configuration store and the log.
struct LibraryLoad {
  LibraryLoad() { hostara::InitFrameLog(hostara::GetLibraryFolder()); }
};
const LibraryLoad load;

}  // namespace

int32_t GetControlParams(const char* config, const char* section, const char* key, const char* def, char* out,
                         int32_t outSize) {
  hostara::GetOrlath();  // macro expansion of file values needs the macro table
  hostara::TBaseConfigSection* cfg = hostara::GetConfigsManage().GetConfig(Str(config));
  if (cfg == nullptr) return 0;
  const std::string value = cfg->GetParamsValue(Str(section), Str(key), Str(def));
  if (outSize > 0) {
    hostara::CopyToBuffer(value, out, std::min<size_t>(static_cast<size_t>(outSize), HOSTARA_MAX_VALUE_SIZE));
  }
  return 1;
}

int32_t SetControlParams(const char* config, const char* section, const char* key, const char* value) {
  hostara::GetOrlath();  // macro expansion of file values needs the macro table
  return hostara::GetConfigsManage().GetConfigEx(Str(config))->SetParamsValue(Str(section), Str(key), Str(value))
             ? 1
             : 0;
}

void* GetContext(const char* name) { return hostara::GetOrlath().GetContext(Str(name)); }

int32_t RegContext(const char* name, void* object) { return hostara::GetOrlath().RegContext(Str(name), object); }

int32_t UnRegContext(const char* name, void* object) { return hostara::GetOrlath().UnRegContext(Str(name), object); }

void GetAppContext(hostara::IAppContext** result) {
  if (result == nullptr) return;
  intf::IntfPtr<hostara::IAppContext> context = hostara::NewAppContext();
  context->AddRef();
  *result = context.get();
}

int32_t UpdateApp(const char*, int32_t) {
  hostara::StartUpdate();
  return 1;
}

static_assert(std::is_same_v<decltype(GetUpdateRequestInfo), intf::GetUpdateRequestInfoFn>,
              "the upgrade library calls GetUpdateRequestInfo through intf::GetUpdateRequestInfoFn");

void GetUpdateRequestInfo(char** pNsrsbh, char** pProductInfo, char** pSwjgdm, char** pFuncParams) {
  try {
    hostara::FillUpdateRequestInfo(pNsrsbh, pProductInfo, pSwjgdm, pFuncParams);
  } catch (...) {
    // Nothing escapes into the calling module.
  }
}

void WriteLog(const char* text) { hostara::WriteLogText(Str(text)); }

bool NativeLoadResource(intf::IWebContext* Context, intf::IWebRequest* Request, intf::IWebResponse* Response,
                        bool& CanUnload) {
  return hostara::native::FrameworkLoadResource(Context, Request, Response, CanUnload);
}

bool NativeResourceRequire(intf::IWebContext* Context, intf::IWebRequest* Request, intf::IWebResponse* Response) {
  return hostara::native::FrameworkResourceRequire(Context, Request, Response);
}
