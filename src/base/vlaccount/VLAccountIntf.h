// The outside account module (libVLAccount.so) as its users bind it.
//
// The module, once loaded, registers the global class "vorelta.vlaccount.class"
// in the process's class registry (platform/ClassRegistry.h) with the
// address of its function table as the class's value. A user finds the
// table there, loading the module first when the class is missing, and
// reaches the module's objects through the table:
//
//   entry 2  void(void** tableRef, const void* userModule)  registers a user
//   entry 3  the same                                       deregisters it
//   entry 5  address of a GetRootProc: tableRef -> the address of the root
//            object's reference (read on every use, never cached)
//
// The objects are reference-counted interfaces whose operations keep fixed
// slots (counted from 0 with the three slots of IInterface); the reserved
// slots keep the places of operations no user of this system calls. Texts
// are UTF-16. An object handed out through an out parameter carries a
// reference for the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/intf/Interface.h"

namespace vlaccount {

using intf::GUID;
using intf::IInterface;

inline constexpr const char* kClassName = "vorelta.vlaccount.class";
inline constexpr const char* kModuleFile = "VLAccount.dll";

// Entries of the function table.
inline constexpr int kEntryRegister = 2;
inline constexpr int kEntryUnregister = 3;
inline constexpr int kEntryRoot = 5;
inline constexpr int kTableSize = 6;

class IVLAccountService;
using UserProc = void (*)(void** tableRef, const void* userModule);
using GetRootProc = IVLAccountService** (*)(void* tableRef);

class IVLAError : public IInterface {
 public:
  virtual void Reserved03() = 0;  // slot 3
  virtual void Reserved04() = 0;
  virtual void Reserved05() = 0;
  virtual void Reserved06() = 0;
  virtual void GetErrorText(std::u16string& text) = 0;  // slot 7
};

class IVLAAccount : public IInterface {
 public:
  virtual void Reserved03() = 0;                             // slot 3
  virtual void UserJson(std::u16string& json) = 0;           // slot 4
  virtual void Reserved05() = 0;                             // slot 5
  virtual void AccountToken(std::u16string& token) = 0;      // slot 6
  virtual void AccountId(std::u16string& id) = 0;            // slot 7
  virtual void Reserved08() = 0;                             // slot 8
  virtual void UserSecondId(std::u16string& id) = 0;         // slot 9
  virtual void Reserved10() = 0;
  virtual void Reserved11() = 0;
  virtual void Reserved12() = 0;
  virtual void Reserved13() = 0;
  virtual void Reserved14() = 0;
  virtual void ReloadUser(std::u16string& json) = 0;         // slot 15
};

class IVLABase : public IInterface {
 public:
  static constexpr GUID IID = {0x6B0D3556, 0xFD68, 0x45F0, {0xBF, 0x21, 0xB1, 0x38, 0x02, 0x49, 0xBE, 0x17}};
  virtual void BaseReserved03() = 0;  // slots 3 to 5
  virtual void BaseReserved04() = 0;
  virtual void BaseReserved05() = 0;
};

// Called by the module on every change of the logged-in user: the old and
// the new user (JSON texts, empty for none), the id of the process that
// made the change and its application id.
struct TLoginChangedEvent {
  void (*code)(void* data, const char16_t* oldUser, const char16_t* newUser, uint32_t processId,
               const char16_t* appId) = nullptr;
  void* data = nullptr;
};

class IVLALoginManager : public IVLABase {
 public:
  static constexpr GUID IID = {0xF89769DF, 0x2D23, 0x4BB7, {0x92, 0x21, 0x29, 0xD8, 0x93, 0xEA, 0xFF, 0x65}};
  virtual void GetDomain(std::u16string& domain) = 0;                // slot 6
  virtual bool IsLogined() = 0;                                      // slot 7
  virtual void GetCurrentAccount(IVLAAccount** account) = 0;         // slot 8
  virtual void Reserved09() = 0;
  virtual void Reserved10() = 0;
  virtual void Reserved11() = 0;
  virtual void Reserved12() = 0;
  virtual void SetManagerAppID(const std::u16string& appId) = 0;     // slot 13
  virtual void SetLoginAccount(IVLAAccount* account) = 0;            // slot 14
  virtual void SetLoginChangedEvent(TLoginChangedEvent handler) = 0; // slot 15
};

class IVLAccountService : public IInterface {
 public:
  virtual void Reserved03() = 0;  // slot 3
  virtual void Reserved04() = 0;
  virtual void Reserved05() = 0;
  virtual void Reserved06() = 0;
  virtual void GetAppId(std::u16string& appId) = 0;                 // slot 7
  virtual void GetAppSecret(std::u16string& secret) = 0;            // slot 8
  virtual void Reserved09() = 0;
  virtual void GetLoginManager(IVLALoginManager** manager) = 0;     // slot 10
  virtual void Reserved11() = 0;
  virtual void InitService(const std::u16string& appId, const std::u16string& productKey,
                           const std::u16string& basicWebUrl) = 0;  // slot 12
  virtual void Reserved13() = 0;
  virtual void Reserved14() = 0;
  virtual void Reserved15() = 0;
  virtual void Reserved16() = 0;
  virtual void LoginByPassword(const std::u16string& userName, const std::u16string& password, IVLAAccount** account,
                               IVLAError** error) = 0;               // slot 17
  virtual void Reserved18() = 0;
  virtual void Reserved19() = 0;
  virtual void CreateAccountFromJson(const std::u16string& json, IVLAAccount** account) = 0;  // slot 20
};

// ---- The binding (one per module that links this unit) ----------------------

// Binds the module: an already registered class binds without loading;
// else the library at `path` (a Windows-style "X.dll" name loads libX.so)
// is loaded and its class looked up again. A `productCode` without the file
// takes the file from AppPath of the user's key SOFTWARE\Vorelta\<code>.
// Failures go to standard error only; true when bound.
bool LoadVLAccount(const std::filesystem::path& path, const std::string& productCode = {});
// Deregisters and unloads, only when LoadVLAccount loaded the library.
void UnloadVLAccount();
// UnloadVLAccount, and the table of a module another module loaded
// dropped as well (that module is neither told nor unloaded): unbound
// afterwards in either case, and the binding's state freed (a later use
// starts afresh).
void ForgetVLAccount();
// The table reference is set and the class still registered.
bool IsVLAccountBound();
// The module's root object, fetched through the table; empty when unbound.
intf::IntfPtr<IVLAccountService> GetAccountService();

// UTF-8 helpers over the out texts.
std::string Utf8(const std::u16string& text);
std::u16string Utf16(const std::string& text);

}  // namespace vlaccount
