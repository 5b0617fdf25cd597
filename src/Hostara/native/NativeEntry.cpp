/*
 * Answers the native scheme's two entry points for the framework itself: both put a 404 text into
 * the response and return false. Exceptions end here, turned into an error on the response through
 * Fail.
 */
#include "Hostara/native/NativeEntry.h"

#include <exception>

#include "platform/TextConv.h"

namespace hostara::native {

namespace {

// Runs inside catch handlers, so it swallows whatever the conversion or Error throws; otherwise
// that would leave the entry point.
void Fail(intf::IWebResponse* Response, const char* what) {
  try {
    if (Response != nullptr) Response->Error(platform::Utf8ToUtf16(what));
  } catch (...) {
  }
}

}  // namespace

bool FrameworkLoadResource(intf::IWebContext*, intf::IWebRequest* Request, intf::IWebResponse* Response,
                           bool& CanUnload) {
  try {
    // The framework never allows itself to be unloaded.
    CanUnload = false;
    // CanUnload is already false before anything here can throw. A null request gives an empty
    // name in the message.
    const intf::WebStr sub = Request != nullptr ? Request->GetSubPath() : intf::WebStr();
    const intf::TWebArg args[] = {intf::Arg(sub)};
    if (Response != nullptr) Response->UpdateFmt(404, u"[%s] not found!", args, 1);
  } catch (const std::exception& e) {
    Fail(Response, e.what());
  } catch (...) {
    Fail(Response, "unknown error");
  }
  return false;
}

bool FrameworkResourceRequire(intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* Response) {
  try {
    const intf::WebStr name = u"NativeRequire";
    const intf::TWebArg args[] = {intf::Arg(name)};
    if (Response != nullptr) Response->UpdateFmt(404, u"resource [%s.js] not found!", args, 1);
  } catch (const std::exception& e) {
    Fail(Response, e.what());
  } catch (...) {
    Fail(Response, "unknown error");
  }
  return false;
}

}  // namespace hostara::native
