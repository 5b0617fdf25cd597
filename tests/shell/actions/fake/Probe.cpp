// libprobe.so: a library function of the kind app.DllFun calls: it answers
// the page through the call's script caller. It declares itself a namespace
// library; built with PROBE_UNDECLARED (libundeclared.so) it does not.
#include <string>

#include "Hostara/core/u_cefInterface.h"
#include "platform/Export.h"

#ifndef PROBE_UNDECLARED
extern "C" VL_EXPORT const int VLPageNamespace = 1;
#endif

VL_EXPORT bool Echo(hostara::IAppContext* context) {
  if (context == nullptr) return false;
  hostara::IJsCallerInf* caller = nullptr;
  context->JsCaller(&caller);
  if (caller == nullptr) return false;
  const char* first = caller->FunCount() > 0 ? caller->GetFunParamValue(0) : "";
  caller->SetRetData((std::string("echo:") + (first != nullptr ? first : "")).c_str());
  caller->Release();
  return true;
}

VL_EXPORT bool Refuse(hostara::IAppContext*) { return false; }
