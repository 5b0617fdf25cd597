// The plug-in entry points as the framework library itself answers them:
// the framework publishes no web methods and carries no script resource, so
// a URL naming the framework's own file gets a 404 answer. Both catch
// everything and never raise to the handler.
#pragma once

#include "base/intf/WebNativeCall.h"

namespace hostara::native {

// 404 "[<sub path>] not found!", CanUnload False, answers False.
bool FrameworkLoadResource(intf::IWebContext* Context, intf::IWebRequest* Request, intf::IWebResponse* Response,
                           bool& CanUnload);
// 404 "resource [NativeRequire.js] not found!", answers False.
bool FrameworkResourceRequire(intf::IWebContext* Context, intf::IWebRequest* Request, intf::IWebResponse* Response);

}  // namespace hostara::native
