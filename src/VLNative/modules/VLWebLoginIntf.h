// The plug-in's binding of the outside web-login module libVLWebLogin.so,
// which it does not link.
//
// The module, once loaded into a process, registers the global class
// "vorelta.vlweblogin.class" (platform/ClassRegistry.h) whose value is the
// address of its function table. Three pointer-sized entries are used:
//   entry 2: void(void** tableRef, const void* module)  the caller registers
//   entry 3: void(void** tableRef, const void* module)  the caller leaves
//   entry 5: the address of a function void**(void* table) answering the
//            address of the module's root-object reference, read anew on
//            every use.
//
// The root object is an interface object whose operations sit at fixed
// places of its table (IVLWebLogin below: place n is operation n; the first
// three are those of every interface object). The module is bound once, on
// first use: a class another module of the process registered binds without
// loading; otherwise only the file in the host program's folder is loaded,
// by its absolute path, and only when neither it nor its folder could have
// been written by another user. Failures go to the debugger output only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/intf/Interface.h"

namespace vlnative {

inline constexpr const char* kVLWebLoginClass = "vorelta.vlweblogin.class";
inline constexpr const char* kVLWebLoginFile = "libVLWebLogin.so";

// The procedures the plug-in hands to the module; `data` is the object that
// registered them.
using TWebLoginAreaCodeProc = void (*)(std::u16string& areaCode, void* data);
using TWebLoginTextProc = void (*)(const char16_t* text, void* data);
using TWebLoginMessageProc = void (*)(int32_t first, const char16_t* second, const char16_t* third, int32_t fourth,
                                      void* data);

// The module's root object. No virtual destructor: table place n is
// operation n. Operations the plug-in does not call are declared to keep
// the places.
class IVLWebLogin {
 public:
  virtual intf::HRESULT QueryInterface(const intf::GUID& iid, void** out) = 0;  // 0
  virtual int32_t AddRef() = 0;                                                  // 1
  virtual int32_t Release() = 0;                                                 // 2
  virtual void Reserved3() {}
  virtual void Reserved4() {}
  virtual void Reserved5() {}
  virtual void Reserved6() {}
  virtual void Reserved7() {}
  virtual void Reserved8() {}
  virtual void GetCompanyBindType(std::u16string& bindType) = 0;  // 9
  virtual void Reserved10() {}
  virtual void Reserved11() {}
  virtual void Reserved12() {}
  virtual void Reserved13() {}
  virtual void Reserved14() {}
  virtual void Reserved15() {}
  virtual void Reserved16() {}
  virtual void Reserved17() {}
  virtual void Reserved18() {}
  virtual void Reserved19() {}
  virtual void SetDebugMode(bool debug) = 0;  // 20
  virtual void Reserved21() {}
  virtual void SetCompanyBindType(const char16_t* bindType) = 0;  // 22
  // The framework hands the module its off-line page here.
  virtual void SetOfflinePage(const char16_t* url) = 0;  // 23
  virtual void Reserved24() {}
  virtual void Reserved25() {}
  virtual void Reserved26() {}
  virtual void Reserved27() {}
  virtual void Reserved28() {}
  virtual void Reserved29() {}
  virtual void Reserved30() {}
  virtual void Reserved31() {}
  virtual void Reserved32() {}
  virtual void Reserved33() {}
  virtual void Start() = 0;  // 34
  virtual void Reserved35() {}
  virtual void Reserved36() {}
  virtual void Reserved37() {}
  virtual int32_t ShowForm(const char16_t* url, int32_t width, int32_t height, bool stayOnTop) = 0;  // 38
  virtual void Reserved39() {}
  virtual int32_t ShowModalForm(const char16_t* url, int32_t width, int32_t height) = 0;  // 40
  virtual void Reserved41() {}
  virtual void SetAreaCodeProvider(TWebLoginAreaCodeProc proc, void* data) = 0;          // 42
  virtual void SetAddCompanyHandler(TWebLoginTextProc proc, void* data) = 0;             // 43
  virtual void SetUpdateUserInfoHandler(TWebLoginTextProc proc, void* data) = 0;         // 44
  virtual void SetGetMessageHandler(TWebLoginMessageProc proc, void* data) = 0;          // 45

 protected:
  ~IVLWebLogin() = default;
};

// The root object's second interface, when it has one: a modal form that
// answers its result as text.
class IVLWebLoginEx : public IVLWebLogin {
 public:
  static constexpr intf::GUID IID = {0x8847473C, 0xF8D3, 0x4B81, {0xB3, 0x04, 0xEA, 0xD3, 0x22, 0x38, 0x6D, 0xEB}};
  virtual void ShowModalFormText(const char16_t* url, int32_t width, int32_t height, std::u16string& result) = 0;  // 46

 protected:
  ~IVLWebLoginEx() = default;
};

// Binds the module (once per loaded plug-in; later calls answer the first
// outcome) from `folder` (default: the host program's folder).
bool StartWebLogin(const std::filesystem::path& folder = {});
// The module's table is held and its class is still registered. Binds on
// first use.
bool WebLoginIsBound();
// The module's root object, read through the table; nullptr while unbound.
IVLWebLogin* WebLoginRoot();
// Leaves the module and unloads it, only when the plug-in loaded it; a later
// StartWebLogin binds again.
void UnbindWebLogin();
// UnbindWebLogin and the binding's state freed (the library's last step).
void ReleaseWebLogin();
// Whether the plug-in loaded the module itself (for tests).
bool WebLoginLoadedHere();

}  // namespace vlnative
