// The client library as a host uses it: a copy of libVLPNSApi.so in a
// program folder of this test, loaded by path, its exports bound by name.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Module.h"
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

  TLibrary() {
    std::filesystem::create_directories(Dir());
    std::filesystem::copy_file(vltest::BinDir() / "libVLPNSApi.so", Dir() / "libVLPNSApi.so",
                               std::filesystem::copy_options::overwrite_existing);
    FModule = platform::Module::Load(Dir() / "libVLPNSApi.so");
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
  template <class F>
  F* Bind(const char* name) {
    F* f = FModule.Find<F>(name);
    EXPECT_NE(f, nullptr) << name << ": " << FModule.error();
    return f;
  }
  platform::Module FModule;
};

}  // namespace vlpnsapi_test
