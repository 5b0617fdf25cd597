// The binding against the real framework library, as far as it goes without
// windows: configuration values, contexts, the named-object registry, the
// log, and page actions run through the framework's own call contexts.
#include <gtest/gtest.h>

#include "base/aes/AES.h"
#include "shell/core/uBusinessUnit.h"
#include "shell/core/uProtectedSettings.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace shell;

namespace {

// A copy of the library in a program folder of its own (its log and
// settings live beside it).
fs::path RealProgram() {
  const fs::path dir = vltest::TempDir() / "app";
  fs::create_directories(dir);
  fs::copy_file(vltest::BinDir() / "libHostara.so", dir / "libHostara.so", fs::copy_options::overwrite_existing);
  return dir;
}

}  // namespace

TEST(RealFramework, ConfigurationValuesAndContextsAgreeWithTheBinding) {
  THostara hostara(RealProgram());
  EXPECT_EQ(hostara.GetControlParams("NoSuchConfig", "S", "K", "def"), "");
  EXPECT_TRUE(hostara.SetControlParams("ShellTest", "Sec", "Key", "值"));
  EXPECT_EQ(hostara.GetControlParams("ShellTest", "SEC", "key", ""), "值");
  EXPECT_EQ(hostara.GetControlParams("ShellTest", "Sec", "Missing", "def"), "def");
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "长";
  EXPECT_TRUE(hostara.SetControlParams("ShellTest", "Sec", "Wide", wide));
  EXPECT_EQ(hostara.GetControlParams("ShellTest", "Sec", "Wide", ""), wide);

  intf::IntfPtr<IAppContext> context = hostara.GetAppContext();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->CallerNO(), 0);
  TCallerContext call(context);
  EXPECT_EQ(call.ControlParams()->GetParamAsInteger("Width", 0), 1000);
  EXPECT_EQ(call.ParamCount(), 0);

  int object = 0;
  EXPECT_TRUE(hostara.AppContext().RegContext("DorvContext", &object));
  EXPECT_EQ(hostara.AppContext().GetContext("DorvContext"), &object);
  EXPECT_TRUE(hostara.AppContext().UnRegContext("DorvContext", &object));
  hostara.WriteLog("shell binding test");
}

TEST(RealFramework, ProtectedSettingsAndActionsThroughTheFrameworksContexts) {
  const fs::path dir = RealProgram();
  THostara hostara(dir);
  EXPECT_TRUE(hostara.SetControlParams("DyncConfig", "DyncParams", "ProductKey", EncryptString("PK-0001")));
  EXPECT_EQ(ReadProductKey(hostara), "PK-0001");
  EXPECT_EQ(ReadMsgSecret(hostara), "");

  TCefActionDispatch dispatch(hostara, dir);
  dispatch.InitAllModules();
  const std::string hex = dispatch.CallActionFun("sys.Enc", {TVarRec::Str("页面文本")});
  EXPECT_EQ(hex, aes::EncryptToHexText("页面文本", "kq%%#!wmtd871", false, aes::kKeySize128));
  EXPECT_EQ(dispatch.CallActionFun("sys.Dec", {TVarRec::Str(hex)}), "页面文本");
  LoadTime() = 99;
  EXPECT_EQ(dispatch.CallActionFun("sys.Status", {TVarRec::Str("loadTIME")}), "99");
  LoadTime() = 0;
}
