/*
 * Turns a page request into a call of a web method, and serves the page script. LoadResource looks
 * up the request's sub path in the registry, then the verb in that entry's class, gets an instance
 * and runs the method through the context's Invoke. ResourceRequire is separate from the registry:
 * it reads the script resource and puts the request's URL into it. The registry is one heap object
 * made at first use; "methods" is registered before the first lookup, and FreeWebCalls must run
 * while the class tables still exist, because it calls their destroy functions.
 */
#include "VLNative/core/WebNativeCall.h"

#include <algorithm>
#include <utility>
#include <stdexcept>

#include "VLNative/core/WebNativeMeths.h"
#include "platform/ModuleResource.h"
#include "platform/TextConv.h"

namespace vlnative {

using intf::TWebArg;
using intf::WebStr;

namespace {

struct TRegistry {
  std::mutex lock;
  // Each entry sits behind a unique_ptr, so the pointers given out by RegisterWebCall and
  // FindWebCall stay valid when the vector grows. They end with FreeAll.
  std::vector<std::pair<std::string, std::unique_ptr<TWebCallInfo>>> entries;
  void FreeAll() {
    std::lock_guard guard(lock);
    while (!entries.empty()) {
      auto& info = entries.back().second;
      if (info->KeepInstance && info->OwnsInstance && info->KeptInstance != nullptr) {
        // A destroy that throws is swallowed, so that the remaining entries are still freed.
        try {
          info->WebClass->destroy(info->KeptInstance);
        } catch (...) {
        }
        info->KeptInstance = nullptr;
      }
      entries.pop_back();
    }
  }
};

TRegistry* g_registry = nullptr;

TRegistry& Registry() {
  // Never destroyed: the unload hook frees the entries explicitly, and the
  // order of static destruction between units must not matter.
  if (g_registry == nullptr) g_registry = new TRegistry;
  return *g_registry;
}

// Makes sure the library's own key is there (once, at first use).
void EnsureRegistered() {
  static std::once_flag once;
  // The flag is spent after the first run: a lookup made after FreeWebCalls would get a new, empty
  // registry without "methods". Freeing therefore belongs at the very end, when no request can
  // come.
  std::call_once(once, [] { RegisterWebCall("methods", &TWebMethodsClass(), true, false); });
}

}  // namespace

std::string U8(const WebStr& text) { return platform::Utf16ToUtf8(text); }
WebStr W(std::string_view utf8) { return platform::Utf8ToUtf16(utf8); }

const TWebMethodEntry* TWebClass::Find(std::string_view verb) const {
  // The class's own methods are searched before its parent's, so a method here hides one of the
  // same name further up the chain.
  for (const TWebClass* c = this; c != nullptr; c = c->parent) {
    for (const auto& m : c->methods) {
      if (platform::SameText(m.name, verb)) return &m;
    }
  }
  return nullptr;
}

TWebCallInfo* RegisterWebCall(const std::string& key, const TWebClass* webClass, bool keepInstance,
                              bool runInCallerThread) {
  TRegistry& r = Registry();
  std::lock_guard guard(r.lock);
  for (auto& [k, info] : r.entries) {
    if (platform::SameText(k, key)) return info.get();
  }
  auto info = std::make_unique<TWebCallInfo>();
  info->WebClass = webClass;
  info->KeepInstance = keepInstance;
  info->RunInCallerThread = runInCallerThread;
  info->OwnsInstance = true;
  r.entries.emplace_back(key, std::move(info));
  return r.entries.back().second.get();
}

TWebCallInfo* FindWebCall(std::string_view key) {
  // Must come before the lock is taken: registration locks the same non-recursive mutex and would
  // deadlock inside it.
  EnsureRegistered();
  TRegistry& r = Registry();
  std::lock_guard guard(r.lock);
  for (auto& [k, info] : r.entries) {
    if (platform::SameText(k, key)) return info.get();
  }
  return nullptr;
}

void FreeWebCalls() {
  if (g_registry == nullptr) return;
  g_registry->FreeAll();
  delete std::exchange(g_registry, nullptr);
}

// Returns true once the method has been dispatched, even if the method itself threw and an error
// was answered. False means that the key or verb was unknown (404), or that a standard exception
// came from outside the method's own call.
bool LoadResource(intf::IWebContext* context, intf::IWebRequest* request, intf::IWebResponse* response,
                  bool& unloadAllowed) {
  unloadAllowed = false;
  try {
    const WebStr subPath = request->GetSubPath();
    TWebCallInfo* info = FindWebCall(U8(subPath));
    if (info == nullptr) {
      const TWebArg args[] = {intf::Arg(subPath)};
      response->UpdateFmt(404, u"[%s] not found!", args, 1);
      return false;
    }
    WebStr verb = request->GetMethod();
    // A longer verb is looked up, and named in the 404 text, by its first 255 UTF-16 units.
    if (verb.size() > 255) verb.resize(255);
    const TWebMethodEntry* method = info->WebClass->Find(U8(verb));
    if (method == nullptr) {
      const TWebArg args[] = {intf::Arg(subPath), intf::Arg(verb)};
      response->UpdateFmt(404, u"[%s] not found [%s] method!", args, 2);
      return false;
    }
    void* instance = nullptr;
    if (info->KeepInstance) {
      // Concurrent first requests make just one instance. If create throws, the flag stays unset
      // and the next request tries again.
      std::call_once(info->KeptOnce, [info] { info->KeptInstance = info->WebClass->create(); });
      instance = info->KeptInstance;
    } else {
      instance = info->WebClass->create();
    }
    // The objects are held for the call; the method runs on the main thread.
    const intf::IntfPtr<intf::IWebContext> holdContext(context);
    const intf::IntfPtr<intf::IWebRequest> holdRequest(request);
    const intf::IntfPtr<intf::IWebResponse> holdResponse(response);
    // A copy of the callable, so the running call does not depend on the entry's place in the
    // method vector, which moves when the vector grows.
    const TWebMethodCode code = method->code;
    // Exceptions of the method are turned into an error answer here, so they do not travel through
    // the host's Invoke. The lambda captures locals by reference, and an instance that is not kept
    // is destroyed right after Invoke, so this relies on Invoke returning only when the call has
    // finished.
    auto call = [&] {
      try {
        code(instance, context, request, response);
      } catch (const std::exception& e) {
        response->Error(u"[" + request->GetMethod() + u"]" + W(e.what()));
      } catch (...) {
        response->Error(u"[" + request->GetMethod() + u"]unknown error");
      }
    };
    try {
      context->Invoke(call, !info->RunInCallerThread);
    } catch (...) {
      if (!info->KeepInstance) {
        // A second exception from destroy is dropped, so the one rethrown below is still the one
        // that made Invoke fail.
        try {
          info->WebClass->destroy(instance);
        } catch (...) {
        }
      }
      throw;
    }
    if (!info->KeepInstance) {
      try {
        info->WebClass->destroy(instance);
      } catch (...) {
      }
    }
    unloadAllowed = false;
    return true;
  } catch (const std::exception& e) {
    response->Error(W(e.what()));
    return false;
  }
}

bool ResourceRequire(const void* module, intf::IWebContext* /*context*/, intf::IWebRequest* request,
                     intf::IWebResponse* response) {
  if (module == nullptr) return false;
  try {
    std::optional<std::string> data = platform::ReadModuleResource(module, "js", "NativeRequire");
    if (!data) {
      const TWebArg args[] = {intf::Arg(u"NativeRequire")};
      response->UpdateFmt(404, u"resource [%s.js] not found!", args, 1);
      return false;
    }
    std::string script = std::move(*data);
    // Drops a UTF-8 byte order mark, which would otherwise stay as a character in front of the
    // script.
    if (script.size() >= 3 && script.compare(0, 3, "\xEF\xBB\xBF") == 0) script.erase(0, 3);
    WebStr text = W(script);
    // The first "%url%", letter case ignored.
    static const std::u16string kUrl = u"%url%";
    // Adding on the left side keeps the test right for a text shorter than the marker, where an
    // unsigned subtraction would wrap. "%URL%" matches too, since A to Z are lowered by adding 32.
    // The loop stops after one replacement, so the inserted URL is not scanned itself.
    for (size_t i = 0; i + kUrl.size() <= text.size(); ++i) {
      bool same = true;
      for (size_t j = 0; j < kUrl.size() && same; ++j) {
        char16_t c = text[i + j];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        same = c == kUrl[j];
      }
      if (same) {
        text.replace(i, kUrl.size(), request->GetUrl());
        break;
      }
    }
    response->GetBody()->SetS(text);
    response->SetMimeType(u"application/javascript");
    response->OK(u"");
    return true;
  } catch (const std::exception& e) {
    response->Error(W(e.what()));
    return false;
  }
}

}  // namespace vlnative
