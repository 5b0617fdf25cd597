// The client library as a host uses it: a copy of libVLPNSApi.so in a
// program folder of this test, loaded by path, its exports bound by name.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/TextConv.h"
#include "push/VLPNSApi/VLPNSApi.h"
#include "support/TestSupport.h"

namespace vlpnsapi_test {

// A caller's text buffer: `chars` units, holding `initial` at first, the
// rest filled with '#' so that a write past the documented size shows.
class TBuffer {
 public:
  explicit TBuffer(const std::string& initial = "", size_t chars = 2048) : FData(chars, u'#') {
    const std::u16string text = platform::Utf8ToUtf16(initial);
    text.copy(FData.data(), text.size());
    FData[text.size()] = u'\0';
    FPtr = FData.data();
  }
  char16_t** operator&() { return &FPtr; }
  std::u16string Wide() const { return std::u16string(FData.data()); }
  std::string Text() const { return platform::Utf16ToUtf8(Wide()); }
  const std::vector<char16_t>& Data() const { return FData; }

 private:
  std::vector<char16_t> FData;
  char16_t* FPtr;
};

inline std::u16string W(const std::string& utf8) { return platform::Utf8ToUtf16(utf8); }

// Collects what a reading export hands to its callback.
struct TCollected {
  std::vector<std::string> arrays;
  static void Callback(const char16_t* json, void* user) {
    static_cast<TCollected*>(user)->arrays.push_back(platform::Utf16ToUtf8(json));
  }
};

class TLibrary {
 public:
  // The library's folder: <temp>/VLPNS.
  static std::filesystem::path Dir() { return vltest::TempDir() / "VLPNS"; }
  static std::filesystem::path ConsumerDir(const std::string& id) { return Dir() / "data" / id; }

  TLibrary() : TLibrary(CopyIntoDir()) {}
  // The library at `path` as it is (a child process loading the copy its
  // parent test made).
  explicit TLibrary(const std::filesystem::path& path) {
    FModule = platform::Module::Load(path);
    EXPECT_TRUE(FModule.loaded()) << FModule.error();
    SetConfig = Bind<decltype(::SetConfig)>("SetConfig");
    AttachToMsgDB = Bind<decltype(::AttachToMsgDB)>("AttachToMsgDB");
    HttpRequestFetch = Bind<decltype(::HttpRequestFetch)>("HttpRequestFetch");
    SendMsgReceipt = Bind<decltype(::SendMsgReceipt)>("SendMsgReceipt");
    GetLastNetFetchError = Bind<decltype(::GetLastNetFetchError)>("GetLastNetFetchError");
    Fetch = Bind<decltype(::Fetch)>("Fetch");
    FetchEx = Bind<decltype(::FetchEx)>("FetchEx");
    FetchOffset = Bind<decltype(::FetchOffset)>("FetchOffset");
    FetchOffsetEx = Bind<decltype(::FetchOffsetEx)>("FetchOffsetEx");
    FetchA = Bind<decltype(::FetchA)>("FetchA");
    FetchAEx = Bind<decltype(::FetchAEx)>("FetchAEx");
    FilterQuery = Bind<decltype(::FilterQuery)>("FilterQuery");
  }

  decltype(::SetConfig)* SetConfig;
  decltype(::AttachToMsgDB)* AttachToMsgDB;
  decltype(::HttpRequestFetch)* HttpRequestFetch;
  decltype(::SendMsgReceipt)* SendMsgReceipt;
  decltype(::GetLastNetFetchError)* GetLastNetFetchError;
  decltype(::Fetch)* Fetch;
  decltype(::FetchEx)* FetchEx;
  decltype(::FetchOffset)* FetchOffset;
  decltype(::FetchOffsetEx)* FetchOffsetEx;
  decltype(::FetchA)* FetchA;
  decltype(::FetchAEx)* FetchAEx;
  decltype(::FilterQuery)* FilterQuery;

 private:
  static std::filesystem::path CopyIntoDir() {
    std::filesystem::create_directories(Dir());
    std::filesystem::copy_file(vltest::BinDir() / "libVLPNSApi.so", Dir() / "libVLPNSApi.so",
                               std::filesystem::copy_options::overwrite_existing);
    return Dir() / "libVLPNSApi.so";
  }
  template <class F>
  F* Bind(const char* name) {
    F* f = FModule.Find<F>(name);
    EXPECT_NE(f, nullptr) << name << ": " << FModule.error();
    return f;
  }
  platform::Module FModule;
};

// The arguments of SetConfig, valid for a login consumer by default.
struct TConfigArgs {
  std::string appId = "app-1";
  std::string appSecret = "s3cret";
  std::string accountType = "1";
  std::string accountName = "张三";
  std::string token = "tok-123";
  std::string mac = "00-1A-2B-3C-4D-5E";
  std::string company = "91110000A;;91110000B";
  std::string area = "110000";
  int interval = 30;
  int timeout = 60;
};

inline int32_t CallSetConfig(TLibrary& lib, const TConfigArgs& a, TBuffer& id, TBuffer& params) {
  const auto appId = W(a.appId), secret = W(a.appSecret), type = W(a.accountType), name = W(a.accountName),
             token = W(a.token), mac = W(a.mac), company = W(a.company), area = W(a.area);
  return lib.SetConfig(u"client", appId.c_str(), secret.c_str(), type.c_str(), name.c_str(), token.c_str(),
                       mac.c_str(), company.c_str(), area.c_str(), a.interval, a.timeout, &id, &params);
}

// Programs named VLPNS of other tests may run on this machine: only the
// copy beside this test's library counts.
inline size_t ServicesBesideLibraryRunning() {
  size_t count = 0;
  for (const auto& process : platform::FindProcessesByName("VLPNS"))
    count += process.exePath == TLibrary::Dir() / "VLPNS" ? 1 : 0;
  return count;
}

// Ends the VLPNS the library started for this test (it would otherwise
// outlive the test, holding the test's output open).
inline void EndServicesBesideLibrary() {
  for (const auto& process : platform::FindProcessesByName("VLPNS"))
    if (process.exePath == TLibrary::Dir() / "VLPNS") platform::EndProcess(process.pid, process.exePath);
}

}  // namespace vlpnsapi_test
