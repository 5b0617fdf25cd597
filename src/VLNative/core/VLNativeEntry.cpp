// The exports of libVLNative.so, as the framework's native scheme binds them.
#include "VLNative/core/BackWorker.h"
#include "VLNative/core/NativeHost.h"
#include "VLNative/core/NativeMethod.h"
#include "VLNative/core/WebNativeMeths.h"
#include "VLNative/core/WebNativeCall.h"
#include "VLNative/local/NativeModules.h"
#include "VLNative/modules/OXBExtIntf.h"
#include "VLNative/modules/OXBJobs.h"
#include "VLNative/modules/OXBMeths.h"
#include "VLNative/modules/VLAccountMeths.h"
#include "VLNative/modules/VLWebLoginIntf.h"
#include "VLNative/modules/WebFormMeths.h"
#include "base/Http/HttpClientImpl.h"
#include "platform/Export.h"

VL_EXPORT bool NativeResourceRequire(intf::IWebContext* Context, intf::IWebRequest* Request,
                                     intf::IWebResponse* Response);
VL_EXPORT bool NativeLoadResource(intf::IWebContext* Context, intf::IWebRequest* Request,
                                  intf::IWebResponse* Response, bool& CanUnload);

// The address of the process-wide variable holding the native-method
// object's interface (made on first call).
VL_EXPORT intf::IntfPtr<vlnative::INativeMethod>* NativeMethod();

intf::IntfPtr<vlnative::INativeMethod>* NativeMethod() { return vlnative::NativeMethodVariable(); }

bool NativeResourceRequire(intf::IWebContext* Context, intf::IWebRequest* Request, intf::IWebResponse* Response) {
  return vlnative::ResourceRequire(reinterpret_cast<const void*>(&NativeResourceRequire), Context, Request,
                                   Response);
}

bool NativeLoadResource(intf::IWebContext* Context, intf::IWebRequest* Request, intf::IWebResponse* Response,
                        bool& CanUnload) {
  return vlnative::LoadResource(Context, Request, Response, CanUnload);
}

namespace {
// At load: libcurl and OpenSSL are initialised fully first. Their clean-up
// at the process's end is registered by that first initialisation, and so
// comes before this object's end is registered, which makes it run after
// the end below has joined every worker (exit handlers run newest first): a
// worker still in a TLS handshake never finds the libraries torn down.
// Then the host program's file is named, while it is surely the one that
// runs. A page may later move that file aside (a folder copy over
// a running program puts it into the trash folder, a rename gives it
// another name): the host, its folder and what a restart starts keep the
// name the program was started by.
// At unload (process end, or the host freeing the library): first every
// thread of the plug-in ends (the drive watcher, which posts to the worker
// factory, then every worker run: downloads, installs, multipart and device
// jobs, each cancelled and joined); only then goes what they used: the
// objects of the verbs, the device library with its job tables and the
// insert monitor's state, the HTTP client and its certificates, then the
// workers' own state and the main-thread poster, and the host program's
// name last (the log reads it).
struct TUnload {
  TUnload() {
    vlhttp::InitHttpLibraries();
    vlnative::HostProgram();
  }
  ~TUnload() {
    vlnative::StopOXBWatcher();
    vlnative::ShutdownWorkers(false);
    vlnative::FreeNativeMethods();
    vlnative::ReleaseOXBExtInterface();
    vlnative::ReleaseOXBJobs();
    vlnative::ReleaseOXBMonitor();
    vlnative::ReleaseWebFormMethods();
    vlnative::ReleaseWebLogin();
    vlnative::ReleaseVLAccountMethods();
    vlnative::UnbindVLAccount();
    vlhttp::ReleaseDefaultHttpClient();
    vlhttp::ReleaseExtraCa();
    vlnative::FreeWebCalls();
    vlnative::ReleaseWebMethodsClass();
    vlnative::ReleaseModules();
    // Nothing runs any more: the workers' own state goes.
    vlnative::ShutdownWorkers(true);
    vlnative::ReleaseMainThreadPoster();
    vlnative::ReleaseHostState();
  }
} g_unload;
}  // namespace
