// The plug-in's web-call registry and its two page-facing entry points.
//
// A request's sub path names a registry key (found without letter case); the
// key's class is a table of web methods, and the request's verb names one of
// them (found without ASCII letter case, first match wins). Exactly one key
// is registered: "methods", the page verbs (WebNativeMeths.h), whose one
// instance is made at the first call and kept for the life of the library.
// Every web method runs on the host's main thread through the context's
// Invoke.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/intf/WebNativeCall.h"

namespace vlnative {

// A web method: the instance of its class, and the call's three objects.
using TWebMethodCode = std::function<void(void* self, intf::IWebContext* context, intf::IWebRequest* request,
                                           intf::IWebResponse* response)>;

struct TWebMethodEntry {
  std::string name;
  TWebMethodCode code;
};

// A class of web methods: how its instance is made and freed, its methods
// and those of its ancestor.
struct TWebClass {
  std::string name;
  std::function<void*()> create;
  std::function<void(void*)> destroy;
  std::vector<TWebMethodEntry> methods;
  const TWebClass* parent = nullptr;

  // The method named `verb` (ASCII letter case ignored), in this class first,
  // then in its ancestors; nullptr when there is none.
  const TWebMethodEntry* Find(std::string_view verb) const;
};

struct TWebCallInfo {
  const TWebClass* WebClass = nullptr;
  bool RunInCallerThread = false;
  bool KeepInstance = false;
  bool OwnsInstance = true;
  void* KeptInstance = nullptr;
  std::once_flag KeptOnce;
};

// Adds `key`; the registry owns the entry. A key registered again replaces
// nothing and answers the first entry.
TWebCallInfo* RegisterWebCall(const std::string& key, const TWebClass* webClass, bool keepInstance,
                              bool runInCallerThread);
// The entry of `key` (letter case ignored), nullptr when absent.
TWebCallInfo* FindWebCall(std::string_view key);
// Frees the kept instances and the entries, last first (library unload).
void FreeWebCalls();

// The two entry points behind the exports. `module` is an address inside the
// library whose resource `js`/`NativeRequire` is the page script.
bool LoadResource(intf::IWebContext* context, intf::IWebRequest* request, intf::IWebResponse* response,
                  bool& unloadAllowed);
bool ResourceRequire(const void* module, intf::IWebContext* context, intf::IWebRequest* request,
                     intf::IWebResponse* response);

// Texts between the interfaces' UTF-16 and the plug-in's UTF-8.
std::string U8(const intf::WebStr& text);
intf::WebStr W(std::string_view utf8);

}  // namespace vlnative
