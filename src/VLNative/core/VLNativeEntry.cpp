// The exports of libVLNative.so, as the framework's native scheme binds them.
#include "VLNative/core/WebNativeCall.h"
#include "platform/Export.h"

VL_EXPORT bool NativeResourceRequire(intf::IWebContext* Context, intf::IWebRequest* Request,
                                     intf::IWebResponse* Response);
VL_EXPORT bool NativeLoadResource(intf::IWebContext* Context, intf::IWebRequest* Request,
                                  intf::IWebResponse* Response, bool& CanUnload);

bool NativeResourceRequire(intf::IWebContext* Context, intf::IWebRequest* Request, intf::IWebResponse* Response) {
  return vlnative::ResourceRequire(reinterpret_cast<const void*>(&NativeResourceRequire), Context, Request,
                                   Response);
}

bool NativeLoadResource(intf::IWebContext* Context, intf::IWebRequest* Request, intf::IWebResponse* Response,
                        bool& CanUnload) {
  return vlnative::LoadResource(Context, Request, Response, CanUnload);
}
