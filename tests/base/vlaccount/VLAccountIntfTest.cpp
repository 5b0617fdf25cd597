// The account-module binding against the demo module: the slots' places,
// loading, the diagnostics, users registered through the table, a module
// that another module loaded, and the module's objects under threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/vlaccount/VLAccountIntf.h"
#include "platform/ClassRegistry.h"
#include "platform/Module.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace vlaccount;

namespace {

// The virtual-table index of a virtual member function (Itanium C++ ABI:
// the pointer holds 1 + the byte offset in the table).
template <class C, class F>
size_t TableIndex(F C::*member) {
  // The two words of a member function pointer in this ABI; adj is the adjustment of the object
  // pointer and is not needed here.
  struct Raw {
    uintptr_t ptr;
    ptrdiff_t adj;
  } raw{};
  static_assert(sizeof(member) == sizeof(Raw));
  std::memcpy(&raw, &member, sizeof(raw));
  // For the third entry of the table ptr is 1 + 2 * 8 = 17 with 8-byte pointers, and (17 - 1) / 8
  // gives index 2.
  return (raw.ptr - 1) / sizeof(void*);
}

// A slot counted with IInterface's three: the destructor pair of IInterface
// comes before the slots from 3 on.
size_t Slot(size_t index) { return index < 3 ? index : index - 2; }

fs::path Demo() { return vltest::BinDir() / kModuleFile; }

// Asks the module itself, through a function it exports, how many users are registered. The module
// has to stay loaded during the call.
int Users(platform::Module& module) { return module.Find<int()>("DemoAccountUsers")(); }

// Both are references to objects of the module, so they must be released before it is unloaded.
struct Outs {
  intf::IntfPtr<IVLAccountService> service;
  intf::IntfPtr<IVLALoginManager> manager;
};

Outs Objects() {
  Outs o;
  o.service = GetAccountService();
  if (o.service) {
    IVLALoginManager* m = nullptr;
    o.service->GetLoginManager(&m);
    // The call hands out a reference that the caller owns. Adopt takes it over without counting
    // again, so it is released exactly once.
    o.manager = intf::IntfPtr<IVLALoginManager>::Adopt(m);
  }
  return o;
}

}  // namespace

// Caller and module are built separately and agree only on positions in the virtual table. Adding,
// removing or reordering a virtual method moves the later slots and makes calls land in the wrong
// function. GetAppId, for example, has table index 9, which gives slot 7 without the destructor
// pair.
TEST(VLAccountIntf, OperationsKeepTheirSlots) {
  EXPECT_EQ(Slot(TableIndex(&IVLAccountService::GetAppId)), 7u);
  EXPECT_EQ(Slot(TableIndex(&IVLAccountService::GetAppSecret)), 8u);
  EXPECT_EQ(Slot(TableIndex(&IVLAccountService::GetLoginManager)), 10u);
  EXPECT_EQ(Slot(TableIndex(&IVLAccountService::InitService)), 12u);
  EXPECT_EQ(Slot(TableIndex(&IVLAccountService::LoginByPassword)), 17u);
  EXPECT_EQ(Slot(TableIndex(&IVLAccountService::CreateAccountFromJson)), 20u);
  EXPECT_EQ(Slot(TableIndex(&IVLALoginManager::GetDomain)), 6u);
  EXPECT_EQ(Slot(TableIndex(&IVLALoginManager::IsLogined)), 7u);
  EXPECT_EQ(Slot(TableIndex(&IVLALoginManager::GetCurrentAccount)), 8u);
  EXPECT_EQ(Slot(TableIndex(&IVLALoginManager::SetManagerAppID)), 13u);
  EXPECT_EQ(Slot(TableIndex(&IVLALoginManager::SetLoginAccount)), 14u);
  EXPECT_EQ(Slot(TableIndex(&IVLALoginManager::SetLoginChangedEvent)), 15u);
  EXPECT_EQ(Slot(TableIndex(&IVLAAccount::UserJson)), 4u);
  EXPECT_EQ(Slot(TableIndex(&IVLAAccount::AccountToken)), 6u);
  EXPECT_EQ(Slot(TableIndex(&IVLAAccount::AccountId)), 7u);
  EXPECT_EQ(Slot(TableIndex(&IVLAAccount::UserSecondId)), 9u);
  EXPECT_EQ(Slot(TableIndex(&IVLAAccount::ReloadUser)), 15u);
  EXPECT_EQ(Slot(TableIndex(&IVLAError::GetErrorText)), 7u);
  // Slots below 3 come before the destructor pair and are not shifted.
  EXPECT_EQ(Slot(TableIndex(&IInterface::Release)), 2u);
}

TEST(VLAccountIntf, FailuresAreWrittenToStandardErrorAndLeaveItUnbound) {
  // The caller passes the ".dll" name, and the message must name the file that was really looked
  // for, "libVLAccount.so" in the same directory.
  const fs::path missing = vltest::TempDir() / "none" / "VLAccount.dll";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LoadVLAccount(missing));
  const std::string lib = (vltest::TempDir() / "none" / "libVLAccount.so").string();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[" + lib + "]加载失败：[" + lib + "]不存在！"),
            std::string::npos);

  // A library that registers no class is loaded, found wanting and unloaded.
  const fs::path dir = vltest::TempDir() / "noclass";
  fs::create_directories(dir);
  // The probe library gets the module's file name, so loading succeeds and only the search for the
  // class fails.
  fs::copy_file(vltest::BinDir() / "libprobe.so", dir / "libVLAccount.so");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LoadVLAccount(dir / "VLAccount.dll"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[" + (dir / "libVLAccount.so").string() +
                                                        "]加载失败：未找到全局注册信息！"),
            std::string::npos);
  // LoadIfLoaded does not load anything itself, so an empty result means that the failed attempt
  // kept no hold on the library.
  EXPECT_FALSE(platform::Module::LoadIfLoaded(dir / "libVLAccount.so").loaded());
  EXPECT_FALSE(IsVLAccountBound());
  EXPECT_FALSE(GetAccountService());
}

TEST(VLAccountIntf, LoadingRegistersThisModuleAsAUserAndUnloadingDeregistersIt) {
  ASSERT_TRUE(LoadVLAccount(Demo()));
  EXPECT_TRUE(IsVLAccountBound());
  // A second hold on the library, so that its user count can still be asked for after
  // UnloadVLAccount below.
  platform::Module held = platform::Module::Load(vltest::BinDir() / "libVLAccount.so");
  ASSERT_TRUE(held.loaded());
  EXPECT_EQ(Users(held), 1);
  EXPECT_TRUE(LoadVLAccount(Demo()));  // bound already: no second user
  EXPECT_EQ(Users(held), 1);
  ASSERT_TRUE(GetAccountService());

  UnloadVLAccount();
  EXPECT_EQ(Users(held), 0);
  EXPECT_FALSE(IsVLAccountBound());
  EXPECT_FALSE(GetAccountService());
}

// Loading the library is enough to register its class. LoadVLAccount then binds to that
// registration instead of opening a file.
TEST(VLAccountIntf, AModuleAnotherModuleLoadedIsBoundButNeverUnloaded) {
  platform::Module other = platform::Module::Load(vltest::BinDir() / "libVLAccount.so");
  ASSERT_TRUE(other.loaded());
  ASSERT_TRUE(platform::FindClass(kClassName, nullptr));
  // Later counts are compared with this one, so the test does not depend on how many users there
  // are at the start.
  const int before = Users(other);
  // This path is not created by the test, so success here cannot come from loading it.
  EXPECT_TRUE(LoadVLAccount(vltest::TempDir() / "elsewhere" / "VLAccount.dll"));
  EXPECT_EQ(Users(other), before + 1);
  UnloadVLAccount();  // not ours: entry 3 is not called
  EXPECT_EQ(Users(other), before + 1);
  EXPECT_TRUE(IsVLAccountBound());
}

TEST(DemoAccount, ServesSignInsHandOversAndChangesFromManyThreads) {
  ASSERT_TRUE(LoadVLAccount(Demo()));
  Outs o = Objects();
  ASSERT_TRUE(o.service && o.manager);
  // The event may arrive on several threads at once, hence the atomics. ownProcess only goes from
  // true to false, so a single wrong process id is remembered.
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> ownProcess{true};
  } seen;
  // The function captures nothing and gets its state through the data pointer. seen is a local
  // variable, so the event must be cleared before it goes out of scope.
  o.manager->SetLoginChangedEvent({[](void* data, const char16_t*, const char16_t*, uint32_t pid, const char16_t*) {
                                     auto* s = static_cast<Seen*>(data);
                                     ++s->calls;
                                     if (pid != static_cast<uint32_t>(::getpid())) s->ownProcess = false;
                                   },
                                   &seen});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; everything else is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        IVLAAccount* raw = nullptr;
        IVLAError* error = nullptr;
        // Even threads sign in with the password and odd ones hand over an account as JSON; thread
        // 1 sends token "t1" and account id "A1".
        if (t % 2 == 0) {
          o.service->LoginByPassword(u"demo", u"demo-pass", &raw, &error);
        } else {
          o.service->CreateAccountFromJson(Utf16(R"({"token":"t)" + std::to_string(t) +
                                                 R"(","loginInfo":{"accountId":"A)" + std::to_string(t) + R"("}})"),
                                           &raw);
        }
        auto account = intf::IntfPtr<IVLAAccount>::Adopt(raw);
        // The error object also belongs to the caller, even when only its presence matters.
        if (error != nullptr) error->Release();
        if (!account) {
          ++failures;
          continue;
        }
        // All threads replace the same current account. The one read back next may belong to
        // another thread, so only its having some JSON is checked, not whose it is.
        o.manager->SetLoginAccount(account.get());
        IVLAAccount* current = nullptr;
        o.manager->GetCurrentAccount(&current);
        // This reference keeps the account alive while its JSON is read, even if another thread
        // replaces it in the meantime.
        auto held = intf::IntfPtr<IVLAAccount>::Adopt(current);
        std::u16string json;
        if (held) held->UserJson(json);
        if (held && json.empty()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 6 threads times 100 rounds, with one event for each SetLoginAccount. A failed sign-in skips
  // that call and would lower the number too.
  EXPECT_EQ(seen.calls.load(), 600);
  EXPECT_TRUE(seen.ownProcess.load());
  // An empty event detaches seen, so the sign-out further down no longer reaches it.
  o.manager->SetLoginChangedEvent({});

  // A wrong password gives the module's error text and no account.
  IVLAAccount* none = nullptr;
  IVLAError* error = nullptr;
  o.service->LoginByPassword(u"demo", u"nope", &none, &error);
  EXPECT_EQ(none, nullptr);
  ASSERT_NE(error, nullptr);
  std::u16string text;
  error->GetErrorText(text);
  error->Release();
  EXPECT_EQ(Utf8(text), "用户名或密码错误");
  // A null account signs the current one out.
  o.manager->SetLoginAccount(nullptr);
  EXPECT_FALSE(o.manager->IsLogined());
  // Releasing the references runs code of the module, so it has to happen before the module is
  // unloaded.
  o = Outs{};
  UnloadVLAccount();
}
