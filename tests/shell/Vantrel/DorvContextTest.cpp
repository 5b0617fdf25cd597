// The shell's context against the fake framework library: the manifest and
// the application id, the single instance with a second real process, the
// login hand-over through the context window, the install record and the
// web events of the main window.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <regex>
#include <thread>

#include "FakeFramework.h"
#include "Hostara/core/uHostaraContext.h"
#include "platform/MessageWindow.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/TextConv.h"
#include "shell/Vantrel/uDorvMain.h"
#include "shell/core/uBusinessUnit.h"
#include "shell/core/uProtectedSettings.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace shell;
using shelltest::FakeFramework;

namespace {

// Drives TDorvContext through a fake framework library and checks what it leaves behind: recorded
// log lines, posted messages, registry values and answers to web events. Most tests build a
// Program, which holds a fresh folder with its manifest, the THostara binding and the controls of
// the fake, and then make the context over that folder. InitProgram must run before a test uses
// the application id, the context window or the page actions, and the MainFormEvents fixture adds
// a main form on top. Ids mostly come from UniqueId, whose process number and counter keep
// simultaneous contexts and test processes from taking each other for a running instance.
std::string UniqueId(const std::string& base) {
  static std::atomic<int> n{0};
  return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

void WriteManifest(const fs::path& dir, const std::string& text) { vltest::WriteFile(dir / "MainFest.cfg", text); }

// An empty file under the module's platform name is enough for the context to offer its page
// actions.
void PlaceAccountModule(const fs::path& dir) {
  vltest::WriteFile(dir / platform::PlatformModuleName("VLAccount.dll"), "");
}

// Looks for the text anywhere in a line, so callers need not know what the log puts around it.
bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Works the digest out with OpenSSL, apart from the shell's own code. The result is 40 upper-case
// hex digits, high half of each byte first: 0xAF gives "AF".
std::string OpensslSha1Hex(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// A program folder with the fake framework, the binding and its test controls.
// Each program folder is a folder of its own, so each holds its own copy of
// the fake (and its own recorded state).
struct OwnFolder {
  // The folder must stay declared before the library path: members are initialised in declaration
  // order, and PlaceFake is given the finished dir.
  OwnFolder() : dir(vltest::TempDir() / UniqueId("program")), library(shelltest::PlaceFake(dir)) {}
  fs::path dir;
  fs::path library;
};

struct Program {
  // The manifest is written after the members are built, so the binding starts without one. A
  // TDorvContext reads it in its constructor and therefore has to be made after the Program.
  explicit Program(const std::string& manifest) { WriteManifest(fake.dir, manifest); }
  // Declared first, because the two members below are initialised from its paths.
  OwnFolder fake;
  THostara hostara{fake.dir};
  FakeFramework controls{fake.library};
};

// A client window of this process that records what it is posted.
struct Client {
  Client()
      : window(platform::MessageWindow::Create("TestClient", UniqueId("client"), [this](const platform::WindowMessage& m) {
          std::lock_guard guard(lock);
          got.push_back(m);
          return 0;
        })) {}
  // What it was posted, without the broadcasts it sent itself.
  std::vector<platform::WindowMessage> Got() {
    std::lock_guard guard(lock);
    std::vector<platform::WindowMessage> answers;
    // A broadcast comes back to its sender too. An announcement is known by wParam 2 and a request
    // by this window's own handle in lParam; what is left are the answers of others.
    for (const auto& m : got)
      if (!(m.wParam == 2 || m.lParam == static_cast<int64_t>(window->handle()))) answers.push_back(m);
    return answers;
  }
  // Guards got, which the window's handler fills while the test reads it through Got().
  std::mutex lock;
  std::vector<platform::WindowMessage> got;
  // Declared last, so that lock and got exist before the handler can run and are destroyed only
  // after the window is gone.
  std::unique_ptr<platform::MessageWindow> window;
};

}  // namespace

TEST(DorvContext, RunModeKvtIsFoundInAnyCaseAndInsideLongerParameters) {
  struct Case {
    std::vector<std::string> params;
    bool expected;
  };
  // The switch counts wherever a single parameter contains it, even with more text behind it as in
  // "--runmode=kvtx". Text split over two parameters, or with blanks around the "=", does not
  // count.
  const Case cases[] = {
      {{}, false},
      {{"runmode=kvt"}, true},
      {{"/x", "RUNMODE=KVT"}, true},
      {{"a;RunMode=Kvt;b"}, true},
      {{"--runmode=kvtx"}, true},
      {{"runmode=kv", "kvt"}, false},
      {{"runmode = kvt"}, false},
  };
  for (const auto& c : cases) {
    // The brackets keep the parameter borders visible in a failure message: {"a", "b"} shows as
    // [a][b].
    std::string joined;
    for (const auto& p : c.params) joined += "[" + p + "]";
    EXPECT_EQ(HasKvtRunMode(c.params), c.expected) << joined;
  }
}

TEST(DorvContext, ApplicationIdFromManifestThenEnviParamsElseDefault) {
  struct Case {
    std::string name;
    std::string manifest;
    std::optional<std::string> enviParams;
    std::string expected;
  };
  // EnviParams.cfg overrides the manifest only with an id that is not blank after trimming: "
  // Other App \t" gives "Other App", while "   " leaves "FromManifest". Member names match in any
  // case, and of two that match the first wins. Without a usable id in either file the result is
  // "VLHostara".
  const Case cases[] = {
      {"manifest", R"({"AppID":"FromManifest"})", std::nullopt, "FromManifest"},
      {"capitals and blanks", R"({"AppID":"FromManifest"})", R"({"ENVIPARAMS":{"appid":"  Other App \t"}})",
       "Other App"},
      {"empty value keeps", R"({"AppID":"FromManifest"})", R"({"EnviParams":{"AppID":"   "}})", "FromManifest"},
      {"no member keeps", R"({"AppID":"FromManifest"})", R"({"EnviParams":{"areaCode":"11"}})", "FromManifest"},
      {"first member without case wins", R"({})", R"({"enviparams":{"appid":"A1","AppID":"A2"}})", "A1"},
      {"broken cfg keeps", R"({"AppID":"FromManifest"})", "{not json", "FromManifest"},
      {"manifest no JSON", "AppID=nothing", std::nullopt, "VLHostara"},
      {"no id anywhere", R"({"Name":"x"})", R"({"EnviParams":[]})", "VLHostara"},
  };
  for (const auto& c : cases) {
    Program program(c.manifest);
    // Written before the context is made; a case without a value has no such file at all.
    if (c.enviParams) vltest::WriteFile(program.fake.dir / "Config" / "EnviParams.cfg", *c.enviParams);
    TDorvContext context(program.hostara, program.fake.dir);
    // The default id is shared by cases; the mutex of a case goes with it.
    context.InitProgram({});
    EXPECT_EQ(context.AppID(), c.expected) << c.name;
    EXPECT_NE(context.WMAppInstance(), 0u) << c.name;
  }
}

TEST(DorvContext, ManifestThatIsNoJsonGivesAnEmptyTextAndAMissingOneEndsTheStart) {
  // A manifest that cannot be parsed still lets the context be built, whereas a folder without one
  // makes the constructor throw, as the end of this test shows.
  Program broken("AppID=nothing");
  TDorvContext context(broken.hostara, broken.fake.dir);
  EXPECT_EQ(context.GetMainFest(), "");

  Program good(R"({"AppID" : "X", "Start": {"Url": "a"}})");
  TDorvContext goodContext(good.hostara, good.fake.dir);
  EXPECT_EQ(nlohmann::json::parse(goodContext.GetMainFest())["Start"]["Url"], "a");

  // An OwnFolder has the fake library but no manifest, since only Program writes one.
  OwnFolder none;
  THostara hostara(none.dir);
  EXPECT_THROW({ TDorvContext missing(hostara, none.dir); }, EMainFest);
}

// Editors save the manifest as UTF-8 or, with a byte-order mark, as UTF-16:
// the id and the text handed to the framework are the manifest's in each.
TEST(DorvContext, ManifestIsReadByItsByteOrderMark) {
  // Encodes the text by hand, byte-order mark first, so the expected bytes do not depend on a
  // writer in the shell.
  const auto utf16 = [](const std::string& text, bool little) {
    std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
    for (const char16_t unit : platform::Utf8ToUtf16(text)) {
      const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
      // Braces build a string of exactly two characters, zero bytes included: "A" becomes 41 00 in
      // little-endian and 00 41 in big-endian order.
      bytes += little ? std::string{low, high} : std::string{high, low};
    }
    return bytes;
  };
  const std::string id = UniqueId("mark");
  // The title mixes characters of three and two UTF-8 bytes, so a wrong decoding shows up in the
  // text even where the plain ASCII id would survive.
  const std::string manifest = R"({"AppID":")" + id + R"(","apptitle":"申报 ü"})";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + manifest},
      {"UTF-16LE", utf16(manifest, true)},
      {"UTF-16BE", utf16(manifest, false)},
  };
  for (const auto& c : cases) {
    Program program(c.bytes);
    TDorvContext context(program.hostara, program.fake.dir);
    // With false as the last argument a parse error gives a discarded value instead of an
    // exception, so the next check can report the case and the text.
    const auto text = nlohmann::json::parse(context.GetMainFest(), nullptr, false);
    ASSERT_TRUE(text.is_object()) << c.name << ": " << context.GetMainFest();
    EXPECT_EQ(text.value("apptitle", ""), "申报 ü") << c.name;
    context.InitProgram({});
    EXPECT_EQ(context.AppID(), id) << c.name;
  }
}

TEST(DorvContext, PageActionsExistOnlyWithTheAccountModule) {
  Program without(R"({"AppID":")" + UniqueId("acc") + R"("})");
  TDorvContext a(without.hostara, without.fake.dir);
  a.InitProgram({});
  EXPECT_EQ(a.Dispatch(), nullptr);

  // This needs an id of its own: the first context is still alive and holds the other one, so
  // sharing it would make this the second instance.
  Program with(R"({"AppID":")" + UniqueId("acc") + R"("})");
  PlaceAccountModule(with.fake.dir);
  TDorvContext b(with.hostara, with.fake.dir);
  b.InitProgram({});
  ASSERT_NE(b.Dispatch(), nullptr);
  EXPECT_TRUE(b.Dispatch()->IsRegistered("sys"));
}

// The hand-over as other programs send it: a copy-data block to the context
// window, answered synchronously.
TEST(DorvContext, LoginHandOverAnswersByTheFirstMissingPart) {
  Program program(R"({"AppID":")" + UniqueId("hand") + R"("})");
  TDorvContext context(program.hostara, program.fake.dir);
  context.InitProgram({});
  ASSERT_NE(context.ContextWindow(), 0u);
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string block;
    int64_t expected;
    // The number of bytes before the first NUL, which the context logs as dataLen. "token=t" gives
    // 7, and the block cut right after {"token":"t", gives 13.
    size_t logged;
  };
  const std::string complete = R"({"token":"t","loginInfo":{"accountId":"a"}})";
  // The checks run in a fixed order and the first failure decides the answer: 202 for no JSON
  // object, 203 for a token that is empty or not text, 204 for a loginInfo that is no object, 205
  // for no accountId, and 206 when all parts are there but the login is not accepted. A block with
  // an empty token and a good account therefore gives 203.
  const Case cases[] = {
      {"no JSON", "token=t", 202, 7},
      {"empty", "", 202, 0},
      {"array", "[1]", 202, 3},
      {"empty token with account", R"({"token":"","loginInfo":{"accountId":"a"}})", 203, 42},
      {"token not text", R"({"token":5,"loginInfo":{"accountId":"a"}})", 203, 41},
      {"loginInfo not object", R"({"token":"t","loginInfo":"a"})", 204, 29},
      {"empty loginInfo", R"({"token":"t","loginInfo":{}})", 205, 29},
      {"empty accountId", R"({"token":"t","loginInfo":{"accountId":""}})", 205, 42},
      // Complete, but no account module answers "true".
      {"complete", complete, 206, complete.size()},
      {"bytes after the NUL are not read", complete + "\0{\"token\":\"\"}"s, 206, complete.size()},
      {"text cut by the NUL", R"({"token":"t",)"s + "\0"s + R"("loginInfo":{"accountId":"a"}})", 202, 13},
  };
  for (const auto& c : cases) {
    // The whole block is sent, including anything behind a NUL, so it is the receiver that has to
    // stop there.
    const auto answer =
        platform::SendCopyData(context.ContextWindow(), 0, c.block, vltest::kHangBound);
    ASSERT_TRUE(answer.ok()) << c.name;
    EXPECT_EQ(answer.result, c.expected) << c.name;
    EXPECT_TRUE(HasLine(program.controls.Records("log"), "收到WM_COPYDATA，dataLen=" + std::to_string(c.logged)))
        << c.name;
  }
  // Messages that carry addresses are not taken from another sender.
  const auto forged = platform::SendMessageTimeout(context.ContextWindow(), WMUpdateLoginUser, 0x1000, 0x1000,
                                                   vltest::kHangBound);
  ASSERT_TRUE(forged.ok());
  // 0x1000 is no object of this process; the answer 0 shows that the message was turned away
  // instead of being followed as a pointer.
  EXPECT_EQ(forged.result, 0);
}

TEST(DorvContext, InstallRecordHoldsTheFiveValues) {
  Program program(R"({"AppID":")" + UniqueId("reg") + R"("})");
  // The product code is used twice, as the PID value and as the last part of the registry path
  // opened below.
  program.controls.SetConfig("DyncConfig", "DyncParams", "ProductCode", "VL-PROD-7");
  program.controls.SetConfig("Orlath", "System", "ver", "3.2.1");
  program.controls.SetConfig("Orlath", "System", "Title", "Demo Title");
  TDorvContext context(program.hostara, program.fake.dir);
  context.CheckSoftReg();
  const auto key = platform::RegistryKey::Open(platform::RegHive::CurrentUser, "SOFTWARE\\Vorelta\\VL-PROD-7");
  ASSERT_TRUE(key.has_value());
  // The recorded folder ends with a slash, which path::string() does not give for this folder by
  // itself.
  EXPECT_EQ(key->ReadString("InstalledPath"), program.fake.dir.string() + "/");
  EXPECT_EQ(key->ReadString("PID"), "VL-PROD-7");
  EXPECT_EQ(key->ReadString("Name"), "Demo Title");
  EXPECT_EQ(key->ReadString("Version"), "3.2.1");
  // The name is that of the running program, which here is the test binary.
  EXPECT_EQ(key->ReadString("FileName"), platform::ProgramPath().filename().string());
}

TEST(DorvContext, InstallRecordDefaultsWithoutConfiguration) {
  Program program(R"({"AppID":")" + UniqueId("reg") + R"("})");
  // The framework knows DyncConfig but no product code; Orlath is unknown.
  program.controls.SetConfig("DyncConfig", "DyncParams", "splashWait", "5");
  TDorvContext context(program.hostara, program.fake.dir);
  context.CheckSoftReg();
  // Without a product code the text "NULL" takes its place, both in the key's path and as the PID.
  const auto key = platform::RegistryKey::Open(platform::RegHive::CurrentUser, "SOFTWARE\\Vorelta\\NULL");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->ReadString("PID"), "NULL");
  EXPECT_EQ(key->ReadString("Version"), "");
}

TEST(DorvContext, SplashWaitGivesTheTimerOrNone) {
  struct Case {
    std::optional<std::string> value;
    int expected;
  };
  // A missing value gives the default of 1001. A value that is present must be a whole number as a
  // complete text, so "12x" counts as 0 and not as 12, and a negative one becomes 0 too.
  const Case cases[] = {{std::nullopt, 1001}, {"250", 250}, {"0", 0}, {"-5", 0}, {"abc", 0}, {"12x", 0}};
  for (const auto& c : cases) {
    Program program(R"({})");
    // Any entry makes DyncConfig known to the framework. Without this one the case with no
    // splashWait would be the same as the bare program below and give 0 instead of 1001.
    program.controls.SetConfig("DyncConfig", "DyncParams", "Other", "x");
    if (c.value) program.controls.SetConfig("DyncConfig", "DyncParams", "splashWait", *c.value);
    TDorvContext context(program.hostara, program.fake.dir);
    EXPECT_EQ(context.SetCheckFlashTime(), c.expected) << c.value.value_or("(default)");
  }
  // No DyncConfig at all: no timer.
  Program bare(R"({})");
  TDorvContext context(bare.hostara, bare.fake.dir);
  EXPECT_EQ(context.SetCheckFlashTime(), 0);
}

TEST(DorvContext, IsLoginReadsAndWritesTheStore) {
  Program program(R"({})");
  TDorvContext context(program.hostara, program.fake.dir);
  struct Case {
    std::string stored;
    bool expected;
  };
  // Numbers other than zero and the word "true" count as logged in, so "-1" does as well; an empty
  // text or another word such as "yes" does not.
  const Case cases[] = {{"1", true}, {"0", false}, {"true", true}, {"yes", false}, {"", false}, {"-1", true}};
  for (const auto& c : cases) {
    program.controls.SetConfig("Sys", "State", "IsLogin", c.stored);
    EXPECT_EQ(context.EnviVars().IsLogin(), c.expected) << c.stored;
  }
  context.EnviVars().SetIsLogin(true);
  // Read back through the framework and not through IsLogin(), so the stored form itself is fixed:
  // "1" and "0", never "true" or "false".
  EXPECT_EQ(program.hostara.GetControlParams("Sys", "State", "IsLogin", ""), "1");
  context.EnviVars().SetIsLogin(false);
  EXPECT_EQ(program.hostara.GetControlParams("Sys", "State", "IsLogin", ""), "0");
}

// Gives each test a first instance that is fully started, with page actions, a main form and the
// web view from which events are raised.
class MainFormEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The module has to be in place before the context starts, because without it Dispatch() is
    // null and the tests of dotted calls and sys.Dec have nothing to call.
    PlaceAccountModule(program.fake.dir);
    context = std::make_unique<TDorvContext>(program.hostara, program.fake.dir);
    context->InitProgram({});
    // The form gets the context and its event handler, which is how events raised through the
    // controls reach the context. Its handle is handed back to the context, which gives it to
    // later starts that ask.
    context->SetMainFormHD(program.hostara.InitMainForm(false, context.get(), context->MainFormEvent(), ""));
    webView = static_cast<int32_t>(program.controls.WebView());
  }
  void TearDown() override {
    // Both values belong to the process and not to the context, so what one test sets would
    // otherwise still be there in the next.
    LoadTime() = 0;
    StartTick() = 0;
  }
  // Declared before the context, so that it is destroyed after it: the context works on this
  // program's binding and folder.
  Program program{R"({"AppID":")" + UniqueId("events") + R"("})"};
  std::unique_ptr<TDorvContext> context;
  int32_t webView = 0;
};

TEST_F(MainFormEvents, AppKeyAnswersTheSignedTriple) {
  program.controls.SetConfig("DyncConfig", "AppCenter", "ProductCode", "APPC-01");
  // The key is stored enciphered, while the digest checked below is over the plain key, so the
  // context must decipher it before signing.
  program.controls.SetConfig("DyncConfig", "DyncParams", "ProductKey", EncryptString("the-product-key"));
  const std::string answer = program.controls.RaiseEvent(10, "appKey", 0, webView, R"({"paramTypes":[],"paramValues":[]})");
  std::smatch m;
  // The raw string needs the delimiter "re" because the pattern itself contains )" after the
  // digits, which would end a plain raw string.
  ASSERT_TRUE(std::regex_match(answer, m,
                               std::regex(R"re(^\{"timeStamp": "(\d+)", "appKey":"([0-9A-F]{40})", "ProductCode":"APPC-01"\}$)re")))
      << answer;
  // The signed text is product code, plain key and time stamp joined without separators. The time
  // is taken from the answer, since the test cannot know it beforehand.
  EXPECT_EQ(m[2].str(), OpensslSha1Hex("APPC-01the-product-key" + m[1].str()));
  // Other non-dotted synchronous names answer the empty text.
  EXPECT_EQ(program.controls.RaiseEvent(10, "somethingElse", 0, webView, R"({"paramTypes":[],"paramValues":[]})"), "");
  EXPECT_TRUE(HasLine(program.controls.Records("log"), "OnMainFormEvent IN appKey"));
  EXPECT_TRUE(HasLine(program.controls.Records("log"), "OnMainFormEvent OUT appKey"));
}

TEST(AppKey, TextHasTheExactSpacing) {
  // Only the time stamp has a blank after its colon. A quote in the product code is escaped, so
  // C"1 is still valid JSON.
  EXPECT_EQ(AppKeyText("1700000000000", "ABC", "C\"1"),
            R"({"timeStamp": "1700000000000", "appKey":"ABC", "ProductCode":"C\"1"})");
}

TEST_F(MainFormEvents, NewWindowGoesThroughThePopUpFormWithTheLinkEnciphered) {
  // The link has its own "?" and "&", which would blend with the query of the pop-up page if it
  // were passed on in plain form.
  const std::string link = "http://127.0.0.1:1/page?a=1&b=2";
  struct Case {
    std::string popForm;
    bool throughPopUp;
  };
  // An empty PopForm leaves the link as it is; a set one replaces the URL by that page with the
  // enciphered link behind "?url=".
  for (const Case& c : {Case{"", false}, Case{"http://127.0.0.1:1/pop.html", true}}) {
    program.controls.SetConfig("Orlath", "System", "PopForm", c.popForm);
    context->InitFinished();
    auto app = program.hostara.GetAppContext();
    ASSERT_TRUE(app);
    hostara::IControlParamsInf* raw = nullptr;
    app->ControlParams(&raw);
    auto params = intf::IntfPtr<hostara::IControlParamsInf>::Adopt(raw);
    params->SetParamValue("URL", link.c_str());
    // The handler is called directly, because it answers by changing the parameters of the object
    // it is given, and the test has to keep that object to read them.
    context->OnMainFormEvent(nullptr, context.get(), 2, "NewWindow", app.get());
    // The context remembers the plain link in both cases, even when the window is opened with the
    // enciphered one.
    EXPECT_EQ(context->CurUrl(), link);
    EXPECT_STREQ(params->GetParamValue("Width"), "900");
    EXPECT_STREQ(params->GetParamValue("Height"), "600");
    const std::string url = params->GetParamValue("URL");
    if (!c.throughPopUp) {
      EXPECT_EQ(url, link);
      EXPECT_FALSE(params->GetParamAsBoolean("HideHeadBar", false));
      continue;
    }
    const std::string prefix = c.popForm + "?url=";
    // rfind from position 0 finds the prefix only at the very start, so this is a starts-with
    // test.
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    const std::string hex = url.substr(prefix.size());
    EXPECT_FALSE(hex.empty());
    // Deciphering with the page action proves that the receiving page can get the link back by way
    // of sys.Dec.
    EXPECT_EQ(context->Dispatch()->CallActionFun("sys.Dec", {TVarRec::Str(hex)}), link);
    EXPECT_TRUE(params->GetParamAsBoolean("HideHeadBar", false));
  }
}

TEST_F(MainFormEvents, DocumentCompleteClosesTheSplashOnceAndSetsLoadTime) {
  int closes = 0;
  context->OnCloseSplash = [&] {
    ++closes;
    return true;
  };
  // Moves the program's start five seconds into the past, so the load time set by the first event
  // must be at least 5000 without the test having to wait.
  StartTick() = TickCount32() - 5000;
  program.controls.RaiseEvent(3, "DocumentComplete", 0, webView, "");
  // A page can complete more than once; the second event must neither close the splash again nor
  // show the form again.
  program.controls.RaiseEvent(3, "DocumentComplete", 0, webView, "");
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(context->IsInited());
  EXPECT_GE(LoadTime().load(), 5000u);
  const auto forms = program.controls.Records("forms");
  EXPECT_EQ(std::count(forms.begin(), forms.end(), "2039\t1\t1"), 1) << "the main form is shown once";
}

TEST_F(MainFormEvents, OpenLoginOpensTheLoginWindowModally) {
  program.controls.RaiseEvent(9, "OpenLogin", 0, webView, R"({"paramTypes":[],"paramValues":[]})");
  const std::string page = (program.fake.dir / "Forms" / "MainForm.html").string();
  // The login window is opened apart from the event's return, so its record is waited for instead
  // of read at once.
  ASSERT_TRUE(vltest::WaitUntil([&] { return HasLine(program.controls.Records("calls"), "FormShowModal\t0\t" + page); }));
  EXPECT_TRUE(vltest::WaitUntil([&] { return HasLine(program.controls.Records("log"), "iRet=7  count=0"); }));
  // getMsg and GetTZGG are taken and do nothing.
  program.controls.RaiseEvent(9, "getMsg", 0, webView, R"({"paramTypes":[],"paramValues":[]})");
  EXPECT_EQ(program.controls.Records("answers").size(), 0u);
}

TEST_F(MainFormEvents, DottedCallsGoToTheDispatch) {
  // A known value is put in place, so that the answer can come only from the sys.Status action
  // reading it. TearDown sets it back to 0.
  LoadTime() = 1234;
  EXPECT_EQ(program.controls.RaiseEvent(10, "sys.Status", 0, webView,
                                        R"({"paramTypes":[4],"paramValues":["LoadTime"]})"),
            "1234");
}

// The single-instance protocol with real processes: this process holds the
// application id, a client asks it for the main form and the context window,
// and a second instance in another process is answered and ends.
TEST_F(MainFormEvents, FirstInstanceAnswersAnnouncementsAndRequests) {
  Client client;
  // Value 2 announces a start and is answered with 1 and the main form's handle under the same
  // message. Value 3 asks for the context window and is answered under WMContextHandle. Both carry
  // the sender's window, so the first instance knows whom to answer.
  platform::BroadcastMessage(context->WMAppInstance(), 2, client.window->handle());
  // The first answer is awaited before the second request goes out, which fixes the order of
  // got[0] and got[1].
  ASSERT_TRUE(vltest::WaitUntil([&] { return !client.Got().empty(); }));
  platform::BroadcastMessage(context->WMAppInstance(), 3, client.window->handle());
  ASSERT_TRUE(vltest::WaitUntil([&] { return client.Got().size() >= 2; }));
  const auto got = client.Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, context->WMAppInstance());
  EXPECT_EQ(got[0].wParam, 1u);
  EXPECT_EQ(got[0].lParam, static_cast<int64_t>(context->MainFormHD()));
  EXPECT_EQ(got[1].message, WMContextHandle);
  EXPECT_EQ(got[1].wParam, 3u);
  EXPECT_EQ(got[1].lParam, static_cast<int64_t>(context->ContextWindow()));
  const auto log = program.controls.Records("log");
  EXPECT_TRUE(HasLine(log, "收到Restore" + std::to_string(client.window->handle())));
  EXPECT_TRUE(HasLine(log, "收到广播" + std::to_string(client.window->handle())));
}

// A start announced while the first one is still starting (no main form
// yet) is answered once the main form exists, with that form.
TEST(DorvContext, AStartAnnouncedBeforeTheMainFormIsAnsweredWithIt) {
  Program program(R"({"AppID":")" + UniqueId("early") + R"("})");
  TDorvContext context(program.hostara, program.fake.dir);
  // True means that this is the first instance; a second one would get false, as the child below
  // relies on.
  ASSERT_TRUE(context.InitProgram({}));
  Client client;
  platform::BroadcastMessage(context.WMAppInstance(), 2, client.window->handle());
  // The log line proves that the announcement was handled while there was no main form. Without
  // this wait the form could come first, and the test would only see the ordinary answer.
  ASSERT_TRUE(vltest::WaitUntil([&] {
    return HasLine(program.controls.Records("log"), "收到Restore" + std::to_string(client.window->handle()));
  }));
  // Setting the handle is what releases the answer that was held back.
  context.SetMainFormHD(program.hostara.InitMainForm(false, &context, context.MainFormEvent(), ""));
  ASSERT_NE(context.MainFormHD(), 0u);
  ASSERT_TRUE(vltest::WaitUntil([&] { return !client.Got().empty(); }));
  const auto answer = client.Got().front();
  EXPECT_EQ(answer.message, context.WMAppInstance());
  EXPECT_EQ(answer.wParam, 1u);
  EXPECT_EQ(answer.lParam, static_cast<int64_t>(context.MainFormHD()));
}

VLTEST_CHILD_MAIN(second_instance) {
  OwnFolder fake;
  WriteManifest(fake.dir, R"({"AppID":")" + args.at(0) + R"("})");
  THostara hostara(fake.dir);
  TDorvContext context(hostara, fake.dir);
  // The exit codes tell the outcomes apart: 2 for a start as first instance, 255 when the running
  // instance's answer ended the process, and 3 when no answer came.
  if (context.InitProgram({})) return 2;
  // The first instance's answer ends this process with 255; the test gives
  // up on it long before this sleep ends.
  std::this_thread::sleep_for(2 * vltest::kHangBound);
  return 3;
}

TEST_F(MainFormEvents, SecondInstanceIsAnsweredAndEndsWhileTheFirstGoesOn) {
  // The child gets this context's id but a folder of its own, so the id alone makes it a second
  // instance.
  auto child = vltest::SpawnChild("second_instance", {context->AppID()});
  EXPECT_EQ(child.Wait(vltest::kHangBound), 255);
  EXPECT_TRUE(HasLine(program.controls.Records("log"), "收到Restore"));
  // Before it ended it asked the main form's owner to bring the form up.
  EXPECT_TRUE(vltest::WaitUntil([&] {
    return HasLine(program.controls.Records("forms"), std::to_string(platform::WM_BRINGUP) + "\t0\t0");
  }));
  // Another id runs beside it as a first instance.
  auto other = vltest::SpawnChild("second_instance", {UniqueId("other")});
  // The child returns 2 only from the branch for a first instance, so an unrelated id is not held
  // up by the one running here.
  EXPECT_EQ(other.Wait(vltest::kHangBound), 2);
  // The first instance still answers.
  Client client;
  platform::BroadcastMessage(context->WMAppInstance(), 3, client.window->handle());
  EXPECT_TRUE(vltest::WaitUntil([&] { return client.Got().size() == 1; }));
}

// Another process names a task address; nothing is taken from it.
VLTEST_CHILD_MAIN(task_answer_sender) {
  const auto window = static_cast<platform::WindowHandle>(std::stoul(args.at(0)));
  const auto answer = platform::SendMessageTimeout(window, WMAsyncTaskAnswer, std::stoull(args.at(1)), 0,
                                                   vltest::kHangBound);
  // The window's answer travels back as the exit code. 99 stands for no answer at all, so a
  // refusal with 0 cannot be confused with a timeout.
  return answer.ok() ? static_cast<int>(answer.result) : 99;
}

// 2026: a queued task's answer goes to the page that asked, by its web view
// and caller number; only this process may hand a task over.
TEST_F(MainFormEvents, QueuedTaskAnswerGoesToThePageOnlyFromThisProcess) {
  // A local object is enough, because the message is sent and not posted: the handler is done with
  // it when the call returns.
  TTaskInfo task;
  task.aContext = std::make_unique<TCallerContext>(
      intf::IntfPtr<IAppContext>(intf::MakeIntf<hostara::TAppcontext>(7, webView)));
  // The 7 given to the context above is the caller number, which returns in front of this text in
  // the recorded answer "7\tqueued answer".
  task.aContext->FRetValue = "queued answer";
  const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&task));

  auto other = vltest::SpawnChild("task_answer_sender",
                                  {std::to_string(context->ContextWindow()), std::to_string(address)});
  // The other process names the same number, but the address means something only in this one. The
  // answer 0 and the empty record below show that it was refused before the task was touched.
  EXPECT_EQ(other.Wait(vltest::kHangBound), 0);
  EXPECT_TRUE(program.controls.Records("answers").empty());

  const auto own = platform::SendMessageTimeout(context->ContextWindow(), WMAsyncTaskAnswer, address, 0,
                                                vltest::kHangBound);
  ASSERT_TRUE(own.ok());
  // 100 is the answer for a task that was taken, against 0 for the refused one.
  EXPECT_EQ(own.result, 100);
  // Comparing the whole list also shows that the answer went to the page exactly once.
  EXPECT_EQ(program.controls.Records("answers"), std::vector<std::string>{"7\tqueued answer"});
}

TEST(DorvContext, TaxCalendarUrlCarriesTheAreaJsonEnciphered) {
  Program program(R"({})");
  program.controls.SetConfig("StaticConfig", "EnviParams", "areaCode", "4401");
  program.controls.SetConfig("DyncConfig", "DyncParams", "TaxCalendarHost", "http://cal.test/c.php?dorv=");
  TDorvContext context(program.hostara, program.fake.dir);
  const std::string url = context.GetTaxCalendarURL();
  const std::string host = "http://cal.test/c.php?dorv=";
  ASSERT_EQ(url.rfind(host, 0), 0u) << url;
  // Deciphered apart from the shell: percent escapes, Base64 and DES-ECB
  // under the URL key by the openssl command.
  std::string base64;
  // Undoes the percent escapes: "%2B" becomes "+", and i skips the two digits while the loop's own
  // step passes the "%". Other characters are copied as they are.
  for (size_t i = host.size(); i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      base64.push_back(static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      base64.push_back(url[i]);
    }
  }
  const fs::path in = vltest::TempDir() / "calendar.b64";
  vltest::WriteFile(in, base64);
  // -A lets openssl read the Base64 as one long line. OpenSSL 3 keeps single DES in its legacy
  // provider, and naming one provider means that the default one has to be named as well.
  const std::string command = "openssl base64 -d -A -in '" + in.string() +
                              "' | openssl enc -d -des-ecb -provider legacy -provider default -K 4D5751544D575154";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string plain;
  char buffer[256];
  // Reads until fread gives 0. If the command fails, the text stays empty or wrong and the
  // comparison below reports it.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) plain.append(buffer, n);
  ::pclose(pipe);
  // The comparison is on the exact text, so the order of the members counts too. Only areaCode
  // comes from the configuration set above; fields without a value are sent as empty texts and not
  // left out.
  EXPECT_EQ(plain,
            R"({"nsrsbh":"","areaCode":"4401","name":"","position":"","phone":"","email":"","yhlx":"0","yhtz":"",)"
            R"("business":"","taxType":"001","ywlx":"008"})");
}
