// A stand-in for the outside web-login module: on load it registers the
// global class "vorelta.vlweblogin.class" with its function table (through
// its own copy of the platform layer), on unload it removes it. Its root
// object records every call as a line of the file named by
// $FAKE_VLWEBLOGIN_LOG. It answers the second interface only while
// $FAKE_VLWEBLOGIN_EX is set; modal forms close at once with
// $FAKE_VLWEBLOGIN_MODAL (integer) or $FAKE_VLWEBLOGIN_MODAL_TEXT (text);
// a form shown answers $FAKE_VLWEBLOGIN_SHOW.
//
// The test drives the module's events through exports that call the
// registered procedures on a thread of the module's own.
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "VLNative/modules/VLWebLoginIntf.h"
#include "platform/ClassRegistry.h"
#include "platform/TextConv.h"

namespace {

using namespace vlnative;

std::mutex g_logLock;

void Log(const std::string& line) {
  std::lock_guard guard(g_logLock);
  if (const char* file = std::getenv("FAKE_VLWEBLOGIN_LOG")) std::ofstream(file, std::ios::app) << line << "\n";
}

std::string U8(const char16_t* text) { return text ? platform::Utf16ToUtf8(text) : std::string("<nil>"); }

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

class TFakeRoot final : public IVLWebLoginEx {
 public:
  intf::HRESULT QueryInterface(const intf::GUID& iid, void** out) override {
    *out = nullptr;
    if (iid == IVLWebLoginEx::IID && std::getenv("FAKE_VLWEBLOGIN_EX") == nullptr) return intf::E_NOINTERFACE;
    *out = this;
    AddRef();
    return intf::S_OK;
  }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }

  void GetCompanyBindType(std::u16string& bindType) override {
    std::lock_guard guard(lock_);
    Log("get bindtype");
    bindType = bindType_;
  }
  void SetDebugMode(bool debug) override { Log(std::string("debug ") + (debug ? "1" : "0")); }
  void SetCompanyBindType(const char16_t* bindType) override {
    std::lock_guard guard(lock_);
    Log("set bindtype " + U8(bindType));
    bindType_ = bindType ? bindType : u"";
  }
  void SetOfflinePage(const char16_t* url) override { Log("offline " + U8(url)); }
  void Start() override { Log("start"); }
  int32_t ShowForm(const char16_t* url, int32_t width, int32_t height, bool stayOnTop) override {
    Log("show " + U8(url) + "|" + std::to_string(width) + "|" + std::to_string(height) + "|" +
        (stayOnTop ? "top" : "normal"));
    return EnvInt("FAKE_VLWEBLOGIN_SHOW", 0);
  }
  int32_t ShowModalForm(const char16_t* url, int32_t width, int32_t height) override {
    Log("modal " + U8(url) + "|" + std::to_string(width) + "|" + std::to_string(height));
    return EnvInt("FAKE_VLWEBLOGIN_MODAL", 0);
  }
  void ShowModalFormText(const char16_t* url, int32_t width, int32_t height, std::u16string& result) override {
    Log("modal text " + U8(url) + "|" + std::to_string(width) + "|" + std::to_string(height));
    const char* text = std::getenv("FAKE_VLWEBLOGIN_MODAL_TEXT");
    result = platform::Utf8ToUtf16(text ? text : "");
  }
  void SetAreaCodeProvider(TWebLoginAreaCodeProc proc, void* data) override {
    std::lock_guard guard(lock_);
    Log(std::string("areacode provider ") + (proc && data ? "set" : "nil"));
    areaCode_ = proc;
    areaCodeData_ = data;
  }
  void SetAddCompanyHandler(TWebLoginTextProc proc, void* data) override {
    std::lock_guard guard(lock_);
    Log(std::string("addcompany handler ") + (proc && data ? "set" : "nil"));
    addCompany_ = proc;
    addCompanyData_ = data;
  }
  void SetUpdateUserInfoHandler(TWebLoginTextProc proc, void* data) override {
    std::lock_guard guard(lock_);
    Log(std::string("updateuserinfo handler ") + (proc && data ? "set" : "nil"));
    updateUserInfo_ = proc;
    updateUserInfoData_ = data;
  }
  void SetGetMessageHandler(TWebLoginMessageProc proc, void* data) override {
    std::lock_guard guard(lock_);
    Log(std::string("getmessage handler ") + (proc && data ? "set" : "nil"));
    getMessage_ = proc;
    getMessageData_ = data;
  }

  // Runs `kind`'s procedure on a thread of the module; false when none is
  // registered.
  bool Fire(const std::string& kind, const std::u16string& a, const std::u16string& b, std::u16string* out) {
    bool called = false;
    std::thread([&] {
      std::unique_lock guard(lock_);
      if (kind == "addcompany" && addCompany_) {
        auto proc = addCompany_;
        void* data = addCompanyData_;
        guard.unlock();
        proc(a.c_str(), data);
        called = true;
      } else if (kind == "updateuserinfo" && updateUserInfo_) {
        auto proc = updateUserInfo_;
        void* data = updateUserInfoData_;
        guard.unlock();
        proc(a.c_str(), data);
        called = true;
      } else if (kind == "getmessage" && getMessage_) {
        auto proc = getMessage_;
        void* data = getMessageData_;
        guard.unlock();
        proc(1, a.c_str(), b.c_str(), 4, data);
        called = true;
      } else if (kind == "areacode" && areaCode_) {
        auto proc = areaCode_;
        void* data = areaCodeData_;
        guard.unlock();
        proc(*out, data);
        called = true;
      }
    }).join();
    return called;
  }

 private:
  std::mutex lock_;
  std::u16string bindType_;
  TWebLoginAreaCodeProc areaCode_ = nullptr;
  void* areaCodeData_ = nullptr;
  TWebLoginTextProc addCompany_ = nullptr;
  void* addCompanyData_ = nullptr;
  TWebLoginTextProc updateUserInfo_ = nullptr;
  void* updateUserInfoData_ = nullptr;
  TWebLoginMessageProc getMessage_ = nullptr;
  void* getMessageData_ = nullptr;
};

TFakeRoot g_root;
void* g_rootRef = static_cast<IVLWebLogin*>(&g_root);

void Init(void** tableRef, const void*) { Log(std::string("init ") + (tableRef && *tableRef ? "table" : "none")); }
void Fini(void**, const void*) { Log("fini"); }
void** GetRootRef(void*) { return &g_rootRef; }
void* g_getRootRef = reinterpret_cast<void*>(&GetRootRef);
void* g_table[6] = {nullptr, nullptr, reinterpret_cast<void*>(&Init), reinterpret_cast<void*>(&Fini), nullptr,
                    &g_getRootRef};

constexpr const char* kClass = "vorelta.vlweblogin.class";

__attribute__((constructor)) void OnLoad() {
  Log(platform::RegisterClass(kClass, g_table, platform::ModuleOf(g_table), true) ? "registered" : "not registered");
}

__attribute__((destructor)) void OnUnload() {
  platform::UnregisterClass(kClass, platform::ModuleOf(g_table));
  Log("unloaded");
}

}  // namespace

// Calls a registered procedure ("addcompany", "updateuserinfo",
// "getmessage" with both texts, "areacode" answering into `out`) from a
// thread of the module. False when none is registered.
extern "C" __attribute__((visibility("default"))) bool FakeVLWebLoginFire(const char* kind, const char* a,
                                                                          const char* b, std::u16string* out) {
  return g_root.Fire(kind, platform::Utf8ToUtf16(a ? a : ""), platform::Utf8ToUtf16(b ? b : ""), out);
}
