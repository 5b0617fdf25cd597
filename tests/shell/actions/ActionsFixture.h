// A program folder with the fake framework, a dispatcher with the shell's
// actions, the fake client library in place of the process's binding and
// the demo account module bound.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FakeFramework.h"
#include "base/vlaccount/VLAccountIntf.h"
#include "platform/Module.h"
#include "shell/actions/ConsumerHelper.h"
#include "shell/actions/uAccountSvr.h"
#include "shell/core/uSupport.h"
#include "support/TestSupport.h"

namespace actionstest {

using namespace shell;

// Runs page calls in process against the shell's actions, with the framework and the client
// library faked. A call raised on the fake framework reaches OnWebEvent, which hands it to the
// dispatcher; the action reads through the TConsumerHelper that SetUp installs. FakeApi opens the
// same library file as that helper, so a test can set answers there and read what was recorded.
inline void OnWebEvent(void* data, void* /*sender*/, void* /*userContext*/, int32_t type, const char* name,
                       IAppContext* context) {
  if ((type == 9 || type == 10) && std::strchr(name, '.') != nullptr) {
    static_cast<TCefActionDispatch*>(data)->AnswerPageCall(name, context);
  }
}

// The controls of the fake client library.
class FakeApi {
 public:
  // The reset gives each test a clean start, since a library that stays loaded keeps its state
  // between fixtures.
  explicit FakeApi(const std::string& file = "libFakeVLPNSApi.so")
      : module_(platform::Module::Load(vltest::BinDir() / file)) {
    module_.Find<void()>("FakeApiReset")();
  }
  void Set(const std::string& key, const std::string& value) {
    module_.Find<void(const char*, const char*)>("FakeApiSet")(key.c_str(), value.c_str());
  }
  std::vector<std::string> Records(const std::string& kind) {
    auto* fn = module_.Find<int(const char*, char*, int)>("FakeApiRecords");
    // The first call, without a buffer, asks only for the length; the extra byte is room for the
    // closing zero and is cut off again below.
    std::string text(static_cast<size_t>(fn(kind.c_str(), nullptr, 0)) + 1, '\0');
    fn(kind.c_str(), text.data(), static_cast<int>(text.size()));
    text.resize(text.size() - 1);
    std::vector<std::string> lines;
    size_t start = 0;
    // Counts on a newline after the last record too: "a\nb\n" moves start from 0 to 2 to 4, where
    // the loop ends.
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  platform::Module module_;
};

class Actions : public ::testing::Test {
 protected:
  void SetUp() override {
    LinkShellActions();
    vlaccount::LoadVLAccount(vltest::BinDir() / "VLAccount.dll");
    TConsumerHelper::ReplaceInstance(std::make_unique<TConsumerHelper>(vltest::BinDir() / "libFakeVLPNSApi.so"));
    dispatch.InitAllModules();
    webView = static_cast<int32_t>(fake.WebView());
    hostara.InitMainForm(false, nullptr, {&OnWebEvent, &dispatch}, "");
    fake.SetConfig("DyncConfig", "MsgCenter", "ProductCode", "msg-app");
    fake.SetConfig("DyncConfig", "DyncParams", "ProductCode", "demo-product");
    fake.SetConfig("StaticConfig", "EnviParams", "areaCode", "4400");
    fake.SetConfig("Orlath", "Net", "Mac", "00-11-22-33-44-55");
  }
  void TearDown() override {
    // Worker tasks read through the helper as well, so they end before the instance is taken away
    // below.
    dispatch.StopWorkers();
    // Nobody stays logged in for the next test of the program.
    if (auto service = vlaccount::GetAccountService()) {
      vlaccount::IVLALoginManager* manager = nullptr;
      service->GetLoginManager(&manager);
      if (manager != nullptr) {
        manager->SetLoginAccount(nullptr);
        manager->Release();
      }
    }
    TConsumerHelper::ReplaceInstance(nullptr);
  }
  // Type 10 with caller number 0 returns the answer directly; type 9 with a number answers later,
  // through the "answers" records.
  std::string Page(const std::string& name, const std::vector<TVarRec>& args = {}) {
    return fake.RaiseEvent(10, name, 0, webView, PackCallParams(args));
  }
  size_t LogCount(const std::string& line) {
    const auto log = fake.Records("log");
    return static_cast<size_t>(std::count(log.begin(), log.end(), line));
  }

  FakeApi api;
  shelltest::FakeProgram program;
  // Keep program above the members built from it: they are constructed in this order and destroyed
  // in reverse.
  THostara hostara{program.dir};
  shelltest::FakeFramework fake{program.library};
  TCefActionDispatch dispatch{hostara, program.dir};
  int32_t webView = 0;
};

}  // namespace actionstest
