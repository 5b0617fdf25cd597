// Web forms: the web-login module's binding (loaded by the plug-in, already
// registered by another module, not there), the form methods against a
// stand-in module that records its calls, and the page verbs through the
// built libVLNative.so with events sent from the module's own thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "VLNative/core/NativeHost.h"
#include "VLNative/core/NativeMethod.h"
#include "VLNative/host/QtMainThread.h"
#include "VLNative/host/VLNativeTestHost.h"
#include "VLNative/modules/VLWebLoginIntf.h"
#include "VLNative/modules/WebFormMeths.h"
#include "platform/ClassRegistry.h"
#include "platform/MainThread.h"
#include "platform/Module.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using TFire = bool(const char*, const char*, const char*, std::u16string*);

class WebLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = vltest::TempDir() / "weblogin.log";
    fs::remove(log_);
    ::setenv("FAKE_VLWEBLOGIN_LOG", log_.c_str(), 1);
    for (const char* name : {"FAKE_VLWEBLOGIN_EX", "FAKE_VLWEBLOGIN_MODAL", "FAKE_VLWEBLOGIN_MODAL_TEXT",
                             "FAKE_VLWEBLOGIN_SHOW"})
      ::unsetenv(name);
    // The host folder of this process holds no module unless a test puts
    // one there.
    host_ = vltest::TempDir() / "webform-host";
    fs::remove_all(host_);
    fs::create_directories(host_);
    ::chmod(host_.c_str(), 0755);
    vlnative::SetHostProgram(host_ / "host");
    // The host process has the class table open before any module comes
    // (a stand-in copied elsewhere finds it only among the loaded ones).
    static const int anchor = 0;
    platform::FindClass(vlnative::kVLWebLoginClass, platform::ModuleOf(&anchor));
    vlnative::ReleaseWebFormMethods();
    vlnative::UnbindWebLogin();
  }
  void TearDown() override {
    vlnative::ReleaseWebFormMethods();
    vlnative::UnbindWebLogin();
  }
  // The stand-in copied to `file`.
  static fs::path Place(const fs::path& file, const char* built = "libFakeVLWebLogin.so") {
    fs::create_directories(file.parent_path());
    ::chmod(file.parent_path().c_str(), 0755);
    fs::copy_file(vltest::BinDir() / built, file, fs::copy_options::overwrite_existing);
    ::chmod(file.c_str(), 0755);
    return file;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    if (!fs::exists(log_)) return lines;
    const std::string text = vltest::ReadFile(log_);
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  void ClearLog() const { fs::remove(log_); }
  fs::path log_;
  fs::path host_;
};

using TLines = std::vector<std::string>;

TEST_F(WebLogin, LoadedByThePluginFromTheHostFolder) {
  Place(host_ / vlnative::kVLWebLoginFile);
  ASSERT_TRUE(vlnative::StartWebLogin());
  EXPECT_TRUE(vlnative::WebLoginLoadedHere());
  EXPECT_TRUE(vlnative::WebLoginIsBound());
  ASSERT_NE(vlnative::WebLoginRoot(), nullptr);
  EXPECT_EQ(Lines(), (TLines{"registered", "init table"}));
  // Leaving: the module is told, then unloaded (its class goes with it).
  vlnative::UnbindWebLogin();
  EXPECT_EQ(Lines(), (TLines{"registered", "init table", "fini", "unloaded"}));
  EXPECT_FALSE(vlnative::WebLoginLoadedHere());
}

TEST_F(WebLogin, ClassOfAnotherModuleBindsWithoutLoading) {
  // No file in the host folder: the class another module registered serves.
  platform::Module other = platform::Module::Load(Place(vltest::TempDir() / "other" / "libVLWebLogin.so"));
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(vlnative::StartWebLogin());
  EXPECT_FALSE(vlnative::WebLoginLoadedHere());
  EXPECT_NE(vlnative::WebLoginRoot(), nullptr);
  // The plug-in neither leaves nor unloads a module it did not load.
  vlnative::UnbindWebLogin();
  EXPECT_EQ(Lines(), (TLines{"registered", "init table"}));
  other.Unload();
  EXPECT_EQ(Lines().back(), "unloaded");
}

TEST_F(WebLogin, WithoutAUsableModule) {
  struct Case {
    const char* name;
    const char* built;  // nullptr: no file
    mode_t mode;
  };
  const Case cases[] = {
      {"missing", nullptr, 0},
      {"writable by the group", "libFakeVLWebLogin.so", 0775},
      {"registers no class", "libFakeAppRepo.so", 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vlnative::ReleaseWebFormMethods();
    vlnative::UnbindWebLogin();
    ClearLog();
    fs::remove(host_ / vlnative::kVLWebLoginFile);
    if (c.built != nullptr) {
      Place(host_ / vlnative::kVLWebLoginFile, c.built);
      ASSERT_EQ(::chmod((host_ / vlnative::kVLWebLoginFile).c_str(), c.mode), 0);
    }
    EXPECT_FALSE(vlnative::StartWebLogin());
    EXPECT_EQ(vlnative::WebLoginRoot(), nullptr);
    EXPECT_FALSE(vlnative::WebLoginLoadedHere());
    vlnative::TWebFormMethods& forms = vlnative::WebFormMethods();
    EXPECT_FALSE(forms.Enable());
    EXPECT_EQ(forms.GetCompanyBindType(), u"");
    forms.SetCompanyBindType(u"2");
    EXPECT_EQ(forms.Show(u"a.html", 400, 300), 0);
    EXPECT_EQ(forms.Show(u"a.html", 400, 300, u"{\"stayOnTop\":true}"), 0);
    EXPECT_EQ(forms.Modal(u"a.html", 400, 300), u"");
    // The group-writable file was never loaded.
    EXPECT_EQ(Lines(), TLines{});
  }
}

TEST_F(WebLogin, FormMethodsAgainstTheModule) {
  Place(host_ / vlnative::kVLWebLoginFile);
  vltest::WriteFile(host_ / "config.ini", "[system]\ndebug=1\n");
  ASSERT_TRUE(vlnative::StartWebLogin());
  ClearLog();
  {
    vlnative::TWebFormMethods forms;
    EXPECT_EQ(Lines(), (TLines{"start", "areacode provider set", "addcompany handler set",
                              "updateuserinfo handler set", "getmessage handler set", "debug 1"}));
    EXPECT_TRUE(forms.Enable());
    ClearLog();

    ::setenv("FAKE_VLWEBLOGIN_SHOW", "5", 1);
    EXPECT_EQ(forms.Show(u"C:\\forms\\a.html", 400, 300), 5);
    EXPECT_EQ(forms.Show(u"C:\\forms\\a.html", 400, 300, u"{\"stayOnTop\":true}"), 5);
    EXPECT_EQ(forms.Show(u"C:\\forms\\a.html", 400, 300, u"{\"stayOnTop\":\"true\"}"), 5);
    EXPECT_EQ(forms.Show(u"C:\\forms\\a.html", 400, 300, u"{stayOnTop:true"), 5);
    EXPECT_EQ(Lines(), (TLines{"show C:\\forms\\a.html|400|300|normal", "show C:/forms/a.html|400|300|top",
                              "show C:/forms/a.html|400|300|normal", "show C:/forms/a.html|400|300|normal"}));
    ClearLog();

    // Modal: the integer as text, or the second interface's text.
    ::setenv("FAKE_VLWEBLOGIN_MODAL", "-3", 1);
    EXPECT_EQ(forms.Modal(u"d:\\f\\m.html", 10, 20), u"-3");
    ::setenv("FAKE_VLWEBLOGIN_EX", "1", 1);
    ::setenv("FAKE_VLWEBLOGIN_MODAL_TEXT", "{\"ok\":\"\xE5\xA5\xBD\"}", 1);
    EXPECT_EQ(forms.Modal(u"d:\\f\\m.html", 10, 20), u"{\"ok\":\"\u597d\"}");
    EXPECT_EQ(Lines(), (TLines{"modal d:/f/m.html|10|20", "modal text d:/f/m.html|10|20"}));
    ClearLog();

    forms.SetCompanyBindType(u"\u4f01\u4e1a");
    EXPECT_EQ(forms.GetCompanyBindType(), u"\u4f01\u4e1a");

    // The module asks for the area code from its own thread.
    vlnative::NativeMethods().SetAreaCode(u"4403");
    platform::Module self = platform::Module::LoadIfLoaded(host_ / vlnative::kVLWebLoginFile);
    ASSERT_TRUE(self);
    std::u16string area = u"x";
    ASSERT_TRUE(self.Find<TFire>("FakeVLWebLoginFire")("areacode", "", "", &area));
    EXPECT_EQ(area, vlnative::NativeMethods().GetAreaCode());
    EXPECT_EQ(area.substr(0, 4), u"4403");
    ClearLog();
  }
  // Going away takes the four procedures back.
  EXPECT_EQ(Lines(), (TLines{"areacode provider nil", "addcompany handler nil", "updateuserinfo handler nil",
                            "getmessage handler nil"}));
}

TEST(WebFormModal, DoneJson) {
  struct Case {
    std::u16string result;
    const char* json;
  };
  const Case cases[] = {
      {u"1", R"({"url":"C:/forms/a.html","width":400,"height":300,"result":1})"},
      {u"-12", R"({"url":"C:/forms/a.html","width":400,"height":300,"result":-12})"},
      {u"", R"({"url":"C:/forms/a.html","width":400,"height":300})"},
      {u"{\"a\":[1,\"x\"]}", R"({"url":"C:/forms/a.html","width":400,"height":300,"result":{"a":[1,"x"]}})"},
      {u"plain", R"({"url":"C:/forms/a.html","width":400,"height":300,"result":"plain"})"},
      // A text that only looks like code stays a text.
      {u"</script>alert(1)", R"j({"url":"C:/forms/a.html","width":400,"height":300,"result":"</script>alert(1)"})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(vltest::U8(vlnative::ModalDoneJson(u"C:/forms/a.html", 400, 300, c.result)), c.json);
  }
}

// ---- through the plug-in -------------------------------------------------------

TEST_F(WebLogin, PageVerbsThroughThePlugin) {
  vltest::EnsureQtApplication();
  // The framework loaded the module before the plug-in's first web-form call.
  platform::Module module = platform::Module::Load(Place(vltest::TempDir() / "framework" / "libVLWebLogin.so"));
  ASSERT_TRUE(module) << module.error();
  auto* fire = module.Find<TFire>("FakeVLWebLoginFire");
  ASSERT_NE(fire, nullptr);
  ::setenv("FAKE_VLWEBLOGIN_SHOW", "7", 1);
  ::setenv("FAKE_VLWEBLOGIN_MODAL", "1", 1);
  {
    vltest::VLNativeHost host;
    struct Case {
      const char* verb;
      vltest::Headers headers;
      const char* mime;
      const char* body;
    };
    const Case cases[] = {
        {"WebFormEnable", {}, "application/boolean", "true"},
        {"WebFormShow", {{"url", "C:\\forms\\a.html"}, {"width", "0"}, {"height", "300"}}, "application/integer", "0"},
        {"WebFormShow", {{"url", "C:\\forms\\a.html"}, {"width", "400"}, {"height", "-1"}}, "application/integer", "0"},
        {"WebFormShow",
         {{"url", "C:\\forms\\a.html"}, {"width", "400"}, {"height", "300"}, {"styles", "{\"stayOnTop\":true}"}},
         "application/integer", "7"},
        {"WebFormSetCompanyBindType", {{"bindType", "2"}}, "", ""},
        {"WebFormGetCompanyBindType", {}, "text/plain", "2"},
        {"WebFormShowModal", {{"url", "C:\\forms\\a.html"}, {"width", "0"}, {"height", "300"}, {"onDone", "done"}},
         "application/boolean", "false"},
        {"WebFormOnGetMessage", {{"callback", "msg"}}, "application/boolean", "true"},
        {"WebFormOnAddCompany", {{"callback", "company"}}, "application/boolean", "true"},
        {"WebFormOnUpdateUserInfo", {{"callback", "user"}}, "application/boolean", "true"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.verb);
      const auto answer = host.Call(c.verb, c.headers);
      EXPECT_EQ(answer.status, 200);
      if (*c.mime != '\0') {
        EXPECT_EQ(answer.mimeType, c.mime);
      }
      EXPECT_EQ(answer.body, c.body);
    }
    const TLines lines = Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "start"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "show C:/forms/a.html|400|300|top"), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("show", 0) == 0; }), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("modal", 0) == 0; }), 0);

    // Events from the module's own thread reach the page functions; a JSON
    // object text arrives as the object, a plain text as a string.
    ASSERT_TRUE(fire("getmessage", "plain text", "{\"n\":1,\"s\":\"</script>\"}", nullptr));
    ASSERT_TRUE(fire("addcompany", "{\"id\":\"c1\"}", "", nullptr));
    ASSERT_TRUE(fire("updateuserinfo", "\xE6\x96\xB0", "", nullptr));
    EXPECT_EQ(json::parse(vltest::RunPage(vltest::WaitForScripts(host, 3), {"msg", "company", "user"})),
              json::parse(R"([["msg","plain text",{"n":1,"s":"</script>"}],["company",{"id":"c1"}],["user","新"]])"));
    host.View()->ClearScripts();

    // "undefined" removes a handler: its events reach no page function.
    EXPECT_EQ(host.Call("WebFormOnAddCompany", {{"callback", "undefined"}}).body, "true");
    ASSERT_TRUE(fire("addcompany", "{\"id\":\"c2\"}", "", nullptr));
    ASSERT_TRUE(fire("updateuserinfo", "again", "", nullptr));
    EXPECT_EQ(json::parse(vltest::RunPage(vltest::WaitForScripts(host, 1), {"company", "user"})),
              json::parse(R"([["user","again"]])"));
    host.View()->ClearScripts();

    // Modal forms answer at once; the page function gets the outcome when
    // the form has closed: an integer, a JSON text's value, nothing.
    struct ModalCase {
      const char* ex;    // nullptr: only the first interface
      const char* text;  // the second interface's result
      const char* done;
    };
    const ModalCase modals[] = {
        {nullptr, "", R"({"url":"C:/forms/a.html","width":400,"height":300,"result":1})"},
        {"1", "{\"company\":{\"id\":\"c9\"}}",
         R"({"url":"C:/forms/a.html","width":400,"height":300,"result":{"company":{"id":"c9"}}})"},
        {"1", "", R"({"url":"C:/forms/a.html","width":400,"height":300})"},
    };
    for (const ModalCase& m : modals) {
      SCOPED_TRACE(m.done);
      if (m.ex != nullptr) {
        ::setenv("FAKE_VLWEBLOGIN_EX", m.ex, 1);
      } else {
        ::unsetenv("FAKE_VLWEBLOGIN_EX");
      }
      ::setenv("FAKE_VLWEBLOGIN_MODAL_TEXT", m.text, 1);
      host.View()->ClearScripts();
      const auto answer = host.Call(
          "WebFormShowModal", {{"url", "C:\\forms\\a.html"}, {"width", "400"}, {"height", "300"}, {"onDone", "done"}});
      EXPECT_EQ(answer.mimeType, "application/boolean");
      EXPECT_EQ(answer.body, "true");
      EXPECT_EQ(json::parse(vltest::RunPage(vltest::WaitForScripts(host, 1), {"done"})),
                json::array({json::array({"done", json::parse(m.done)})}));
    }
    const TLines after = Lines();
    EXPECT_EQ(after.back(), "modal text C:/forms/a.html|400|300");
  }
  module.Unload();
}

// Without the module: the event verbs fail, the others answer as for an
// empty result and call nothing. In a process of its own, whose plug-in has
// not bound the module.
VLTEST_CHILD_MAIN(webform_without_module) {
  vltest::VLNativeHost host;
  struct Case {
    const char* verb;
    vltest::Headers headers;
    int status;
    const char* statusText;
    const char* body;
  };
  const Case cases[] = {
      {"WebFormEnable", {}, 200, "", "false"},
      {"WebFormOnAddCompany", {{"callback", "f"}}, 500, "server error: WebForm不可用！", ""},
      {"WebFormOnUpdateUserInfo", {{"callback", "f"}}, 500, "server error: WebForm不可用！", ""},
      {"WebFormOnGetMessage", {{"callback", "f"}}, 500, "server error: WebForm不可用！", ""},
      {"WebFormShow", {{"url", "a.html"}, {"width", "400"}, {"height", "300"}}, 200, "", "0"},
      {"WebFormShowModal", {{"url", "a.html"}, {"width", "400"}, {"height", "300"}, {"onDone", "f"}}, 200, "",
       "false"},
      {"WebFormGetCompanyBindType", {}, 200, "", ""},
  };
  int failures = 0;
  for (const Case& c : cases) {
    const auto answer = host.Call(c.verb, c.headers);
    const bool ok = answer.status == c.status && answer.body == c.body &&
                    (c.status == 200 || answer.statusText == c.statusText);
    if (!ok) {
      std::fprintf(stderr, "%s: %d [%s] [%s]\n", c.verb, answer.status, answer.statusText.c_str(),
                   answer.body.c_str());
      ++failures;
    }
  }
  return failures;
}

TEST(WebForm, WithoutTheModule) {
  vltest::Child child = vltest::SpawnChild("webform_without_module");
  EXPECT_EQ(child.Wait(vltest::kHangBound), 0);
}

}  // namespace
