// The shell's framework binding against the fake framework library.
#include <gtest/gtest.h>

#include <thread>

#include "FakeFramework.h"
#include "Hostara/core/uHostaraContext.h"
#include "platform/Paths.h"
#include "shell/core/u_cefInterface.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using shell::EHostaraBinding;
using shell::THostara;
using shell::TVarRec;
using shelltest::FakeFramework;
using shelltest::FakeProgram;
using shelltest::PlaceFake;

namespace {

// Turns a throw into a comparable text. The marker returned when nothing was thrown makes a
// missing exception fail the comparison with a readable message. Exceptions not derived from
// std::exception pass through and fail the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// The size check comes first because the subtraction would wrap around for a text shorter than the
// tail.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// ---------------------------------------------------------------- library search

struct SearchCase {
  // Becomes the suffix of the generated test name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  std::vector<int> placed;  // indexes into the four candidate folders
  int expected;             // the candidate that binds
};

class LibrarySearch : public ::testing::TestWithParam<SearchCase> {};

// The order matters: the candidates are read first, then the fakes are placed, and only then does
// the first framework call make the binding search the folders.
TEST_P(LibrarySearch, BindsFromTheFirstCandidateThatExistsAndKeepsIt) {
  const fs::path programDir = vltest::TempDir() / "prog";
  fs::create_directories(programDir);
  THostara hostara(programDir);
  const std::vector<fs::path> candidates = hostara.Library().Candidates();
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[0], programDir / "libHostara.so");
  EXPECT_EQ(candidates[1], platform::DriveRoot() / "Vorelta/CommonFiles/CefLib/libHostara.so");
  EXPECT_EQ(candidates[2], programDir / "CefLib/libHostara.so");
  EXPECT_EQ(candidates[3], platform::DriveRoot() / "Vorelta/CefLib/libHostara.so");
  for (int i : GetParam().placed) PlaceFake(candidates[static_cast<size_t>(i)].parent_path());

  // The first call that needs an export. It fixes the library path, and the value it stores is
  // read back further down to show that later exports talk to the same library.
  hostara.SetControlParams("Cfg", "S", "K", "v");
  const fs::path expected = candidates[static_cast<size_t>(GetParam().expected)];
  EXPECT_EQ(hostara.Library().RememberedPath(), expected);
  // Opened on the expected path, so the records read through it belong to the library that should
  // have been bound.
  FakeFramework fake(expected);
  EXPECT_EQ(fake.ModulePath(), expected.string());

  // A library that turns up in an earlier folder later changes nothing: the
  // next exports bind from the remembered one.
  if (GetParam().expected != 0) PlaceFake(programDir);
  EXPECT_EQ(hostara.GetControlParams("Cfg", "S", "K", ""), "v");
  hostara.WriteLog("later");
  EXPECT_EQ(fake.Records("log"), std::vector<std::string>{"later"});
  EXPECT_EQ(hostara.Library().RememberedPath(), expected);
}

// Each case leaves out the folders ahead of the expected one but keeps those behind it, so a
// search in the wrong order would bind a later copy and fail.
INSTANTIATE_TEST_SUITE_P(Folders, LibrarySearch,
                         ::testing::Values(SearchCase{"ProgramFolder", {0, 1, 2, 3}, 0},
                                           SearchCase{"CommonCefLib", {1, 2, 3}, 1},
                                           SearchCase{"ProgramCefLib", {2, 3}, 2},
                                           SearchCase{"DriveCefLibOnly", {3}, 3}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Binding, MissingLibraryAndMissingExportRaiseTheirTexts) {
  const fs::path programDir = vltest::TempDir() / "empty";
  fs::create_directories(programDir);
  THostara hostara(programDir);
  const std::string missing = ErrorOf([&] { hostara.GetAppContext(); });
  EXPECT_TRUE(EndsWith(missing, "libHostara.so未找到！")) << missing;
  // The message also names the folders that were searched, which is what a user needs to see when
  // the library is missing.
  EXPECT_NE(missing.find(programDir.string() + "/CefLib/"), std::string::npos) << missing;
  EXPECT_TRUE(hostara.Library().RememberedPath().empty());

  // The library turns up: the next binding finds it (nothing bad was kept).
  const fs::path library = PlaceFake(programDir);
  EXPECT_TRUE(hostara.SetControlParams("a", "b", "c", "d"));
  // With the library present, the text names its full path and the export, so this failure can be
  // told from a missing library.
  EXPECT_EQ(ErrorOf([&] { hostara.Library().Bind("NoSuchExport"); }),
            library.string() + "的函数NoSuchExport未找到！");
}

TEST(Binding, ExceptionsOfWindowExportsAndPassThroughs) {
  FakeProgram program;
  THostara hostara(program.dir);
  FakeFramework fake(program.library);
  // The page name "fail" makes the fake's window exports fail. The modal variant puts its own name
  // in front of the same text, so the two paths can be told apart.
  EXPECT_EQ(ErrorOf([&] { hostara.GetWebCoreForm(0, nullptr, false, "fail", {}, nullptr); }), "CreateWebCorForm异常");
  EXPECT_EQ(ErrorOf([&] { hostara.FormShowModal(nullptr, false, "fail", {}, nullptr); }),
            "FormShowModal CreateWebCorForm异常");
  EXPECT_EQ(hostara.FormShowModal(nullptr, true, "page.html", {}, nullptr), 7);

  // The application handle 77 has to be set before the calls below, because the binding hands it
  // on: the records show it for the first InitWebCore and for InitApplication, while the second
  // InitWebCore passes 0.
  hostara.SetApplication(77, nullptr);
  EXPECT_TRUE(hostara.InitWebCore("{\"AppID\":\"x\"}", false, true));
  EXPECT_TRUE(hostara.InitWebCore("", true, false));
  EXPECT_EQ(hostara.InitApplication(), 4242u);
  EXPECT_TRUE(hostara.UpdateApp("", -1));
  // Records come in call order, and the two calls that raised are among them, so the failure
  // happened after the framework had been reached.
  const std::vector<std::string> calls = fake.Records("calls");
  EXPECT_EQ(calls, (std::vector<std::string>{"GetWebCoreForm\t0\t0\tfail", "FormShowModal\t0\tfail",
                                             "FormShowModal\t1\tpage.html", "InitWebCore\t77\t0\t{\"AppID\":\"x\"}",
                                             "InitWebCore\t0\t1\t", "InitApplication\t77", "UpdateApp\t\t-1"}));

  // Only the address counts: the context registry must return the very pointer that was
  // registered, and null once it has been unregistered.
  int object = 0;
  EXPECT_TRUE(hostara.AppContext().RegContext("DorvContext", &object));
  EXPECT_EQ(hostara.AppContext().GetContext("DorvContext"), &object);
  EXPECT_TRUE(hostara.AppContext().UnRegContext("DorvContext", &object));
  EXPECT_EQ(hostara.AppContext().GetContext("DorvContext"), nullptr);
}

// The mark may sit anywhere inside the last parameter, as "--x=/prefetch:6" shows, but an earlier
// parameter carrying it does not count. An empty list is no subprocess.
TEST(Binding, SubProcessIsTheLastParameterWithPrefetch) {
  EXPECT_FALSE(THostara::isCefSubProc({}));
  EXPECT_TRUE(THostara::isCefSubProc({"a", "--x=/prefetch:6"}));
  EXPECT_FALSE(THostara::isCefSubProc({"/prefetch:6", "a"}));
}

// ---------------------------------------------------------------- configuration values

TEST(ControlParams, UnknownConfigurationGivesEmptyAndUnknownKeyTheDefault) {
  FakeProgram program;
  THostara hostara(program.dir);
  FakeFramework fake(program.library);
  fake.SetConfig("DyncConfig", "DyncParams", "splashWait", "2500");
  // The default is for a missing key only. An unknown configuration gives an empty text even
  // though 1001 was offered, so callers cannot rely on the default in that case.
  EXPECT_EQ(hostara.GetControlParams("NoSuchConfig", "DyncParams", "splashWait", "1001"), "");
  EXPECT_EQ(hostara.GetControlParams("DyncConfig", "DyncParams", "Missing", "1001"), "1001");
  // Section and key are matched without regard to case.
  EXPECT_EQ(hostara.GetControlParams("DyncConfig", "DYNCPARAMS", "SplashWait", "1001"), "2500");
}

// A value that fills the small buffer looks the same as one that was cut, so it is read again with
// the large one. There is a single retry and no growing loop.
TEST(ControlParams, LongValuesAreReadWholeWithABoundedBuffer) {
  FakeProgram program;
  THostara hostara(program.dir);
  FakeFramework fake(program.library);
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "中";  // 9000 bytes, cut points inside characters
  // Together with its terminator this exactly fills the small buffer. It is complete, but that
  // cannot be known from the result, so it costs a second read.
  const std::string exact(THostara::kSmallValueSize - 1, 'x');
  const std::string below(THostara::kSmallValueSize - 5, 'y');
  fake.SetConfig("C", "S", "wide", wide);
  fake.SetConfig("C", "S", "exact", exact);
  fake.SetConfig("C", "S", "below", below);
  EXPECT_EQ(hostara.GetControlParams("C", "S", "wide", ""), wide);
  EXPECT_EQ(hostara.GetControlParams("C", "S", "exact", ""), exact);
  EXPECT_EQ(hostara.GetControlParams("C", "S", "below", ""), below);
  // Every call states its buffer size; only values that filled the small
  // buffer are read a second time with the large one.
  const std::string small = std::to_string(THostara::kSmallValueSize);
  const std::string large = std::to_string(THostara::kLargeValueSize);
  // In the order of the reads above: the 9000-byte value and the exact one take two calls each,
  // the one below the limit takes one.
  EXPECT_EQ(fake.Records("sizes"), (std::vector<std::string>{small, large, small, large, small}));
}

// ---------------------------------------------------------------- call parameters

TEST(CallerParam, ReadsTheFourTypesAndKeepsUnknownCodes) {
  const shell::TCallerParam p(
      R"({"FunName":"msg.GetMessage","WebID":12,"CallerNo":5,)"
      R"("paramTypes":[0,1,3,4,7],"paramValues":[9007199254740993,true,2.5,"文本",{"a":1}]})");
  EXPECT_EQ(p.FunName(), "msg.GetMessage");
  EXPECT_EQ(p.webId(), 12);
  EXPECT_EQ(p.CallerID(), 5);
  ASSERT_EQ(p.Count(), 5);
  // This is 2 to the power of 53 plus 1, which a double cannot hold; a detour through floating
  // point would return ...992.
  EXPECT_EQ(std::get<int64_t>(p.ParamValue(0)), 9007199254740993LL);
  EXPECT_EQ(std::get<bool>(p.ParamValue(1)), true);
  EXPECT_EQ(std::get<double>(p.ParamValue(2)), 2.5);
  EXPECT_EQ(std::get<std::string>(p.ParamValue(3)), "文本");
  EXPECT_EQ(p.ParamType(4), 7);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(p.ParamValue(4)));
}

// Qt programs take the user's locale; numbers still cross text with a point.
TEST(CallerParam, FloatsCrossTextWithAPointUnderACommaLocale) {
  // Must stay alive for the whole test, as the locale applies while it exists. Under it, a
  // locale-dependent parser would stop at the point and read "6.25" as 6.
  const vltest::ScopedLocale comma = vltest::CommaLocale();
  ASSERT_TRUE(comma.found());
  const shell::TCallerParam p(R"({"FunName":"f","paramTypes":[3,3],"paramValues":["6.25","-1.5e3"]})");
  EXPECT_EQ(std::get<double>(p.ParamValue(0)), 6.25);
  EXPECT_EQ(std::get<double>(p.ParamValue(1)), -1500.0);
  // Currency holds ten-thousandths, so 12345 is written as 1.2345. The comma is the argument
  // separator here, so a decimal comma would turn one number into two arguments.
  EXPECT_EQ(THostara::CallText("g", {TVarRec::Float(0.1), TVarRec::Float(1e20), TVarRec::Currency(12345)}),
            "g(0.1,1E20,1.2345);");
}

TEST(CallerParam, MismatchedArraysGiveNoParametersAndIndexesAreChecked) {
  struct Case {
    const char* json;
  };
  // Three types against two values give no parameters at all, not the two that would match. Values
  // that are no array, missing arrays and text that is not JSON end the same way, without an
  // exception.
  for (const Case& c : {Case{R"({"FunName":"f","paramTypes":[0,1,4],"paramValues":[1,true]})"},
                        Case{R"({"FunName":"f","paramTypes":[0],"paramValues":5})"}, Case{R"({"FunName":"f"})"},
                        Case{"not json"}}) {
    const shell::TCallerParam p(c.json);
    EXPECT_EQ(p.Count(), 0) << c.json;
  }
  const shell::TCallerParam two(R"({"FunName":"f","paramTypes":[0,4],"paramValues":[1,"a"]})");
  // An index equal to the count is already out of range. The message carries the function name,
  // the index and the count, here 2/2, and the negative index below is reported the same way.
  EXPECT_EQ(ErrorOf([&] { two.ParamType(two.Count()); }), "TCallerParam.ParamType[f]下载越界2/2");
  EXPECT_EQ(ErrorOf([&] { two.ParamValue(-1); }), "TCallerParam.ParamValue[f]下载越界-1/2");
}

TEST(CallerParam, EachArgumentKindReachesTheScriptCallerTyped) {
  auto caller = intf::MakeIntf<hostara::TJsCallerInf>();
  shell::TJsCaller::TranParamToJsCallerInf(
      {TVarRec{TVarRec::vtInteger, int64_t{-7}}, TVarRec::Bool(true), TVarRec::Float(1.5), TVarRec::Currency(12345),
       TVarRec::Int(5000000000LL), TVarRec::Str("文本"), TVarRec{TVarRec::vtChar, std::string("c")},
       TVarRec::Pointer()},
      caller.get());
  struct Expect {
    int type;
    std::string value;
  };
  // A true Boolean crosses as -1, and a currency becomes a float. The large integer does not fit
  // 32 bits and still keeps type 0. A single character and a nil pointer both travel as texts, the
  // latter as "null".
  const std::vector<Expect> expected = {{0, "-7"},        {1, "-1"}, {3, "1.5"}, {3, "1.2345"},
                                        {0, "5000000000"}, {4, "文本"}, {4, "c"},   {4, "null"}};
  ASSERT_EQ(caller->FunCount(), static_cast<int32_t>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(caller->GetFunParamType(static_cast<int32_t>(i)), expected[i].type) << i;
    EXPECT_EQ(caller->GetFunParamValue(static_cast<int32_t>(i)), expected[i].value) << i;
  }
}

// The number in each message is the code of the refused kind: 7 for an object, 5 for a pointer, 14
// for an interface. Only a nil pointer has a script form, so this one with an address must raise
// rather than leak the address into a script.
TEST(CallerParam, UnsupportedKindsAreRefusedByEveryBuilder) {
  auto caller = intf::MakeIntf<hostara::TJsCallerInf>();
  const TVarRec object{TVarRec::vtObject, int64_t{1}};
  const TVarRec pointer{TVarRec::vtPointer, int64_t{0x1234}};
  EXPECT_EQ(ErrorOf([&] { shell::TJsCaller::TranParamToJsCallerInf({object}, caller.get()); }), "not support type: 7");
  EXPECT_EQ(ErrorOf([&] { shell::TJsCaller::TranParamToJsCallerInf({pointer}, caller.get()); }), "not support type: 5");
  EXPECT_EQ(ErrorOf([&] { THostara::CallText("f", {pointer}); }), "not support type: 5");
  EXPECT_EQ(ErrorOf([&] { THostara::PackFunParams({TVarRec{TVarRec::vtInterface, int64_t{1}}}); }),
            "not support type: 14");
  // The two arrays run in parallel, and integers stay unquoted, which is the same shape
  // TCallerParam reads.
  EXPECT_EQ(THostara::PackFunParams({TVarRec::Str("x"), TVarRec::Int(1)}),
            R"({"paramTypes":[4,0],"paramValues":["x",1]})");
}

TEST(CallText, TextsStayInsideTheirLiteral) {
  struct Case {
    std::string text;
    std::string literal;
  };
  // The fourth case is the one that breaks simple escaping: its text holds a backslash before the
  // quote. Escaping the quote alone would leave an escaped backslash followed by a live quote,
  // which ends the literal and runs the rest. U+2028 is escaped because older script engines treat
  // it as a line end. Its C++ literal is split before the b, which would otherwise be read as
  // another hex digit.
  const std::vector<Case> cases = {
      {"it's", R"('it\'s')"},
      {R"(a\b)", R"('a\\b')"},
      {"line1\nline2\r\n", R"('line1\nline2\r\n')"},
      {R"(x\');alert(1);//)", R"('x\\\');alert(1);//')"},
      {"\"q\"\t\x01", R"('\"q\"\t\x01')"},
      {"a\xE2\x80\xA8" "b", R"('a\u2028b')"},
      {"中文", "'中文'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(THostara::CallText("f", {TVarRec::Str(c.text)}), "f(" + c.literal + ");") << c.text;
  }
  // In script text Booleans are the numbers -1 and 0, not true and false, and a nil pointer is the
  // bare word null without quotes.
  EXPECT_EQ(THostara::CallText("g", {TVarRec::Int(42), TVarRec::Bool(true), TVarRec::Bool(false), TVarRec::Float(0.5),
                                     TVarRec::Pointer()}),
            "g(42,-1,0,0.5,null);");
  EXPECT_EQ(THostara::CallText("h", {}), "h();");
}

// ---------------------------------------------------------------- window messages

namespace {
// The smallest source of a web view id, so that scripts can be sent without creating a form.
struct WebSource : shell::IWebIdSource {
  explicit WebSource(int32_t id) : id_(id) {}
  int32_t WebID() override { return id_; }
  int32_t id_;
};
}  // namespace

TEST(WindowMessages, ScriptsAndAnswersReachTheWebView) {
  FakeProgram program;
  THostara hostara(program.dir);
  FakeFramework fake(program.library);
  WebSource view(static_cast<int32_t>(fake.WebView()));
  EXPECT_TRUE(hostara.Call(&view, "show", {TVarRec::Str("it's \\ fine\n")}));
  // Without a source the id is 0, and the call is refused before any script is sent; the record
  // list below therefore holds one entry.
  EXPECT_FALSE(hostara.Call(nullptr, "show", {}));
  EXPECT_EQ(THostara::GetWebID(nullptr), 0);
  EXPECT_EQ(fake.Records("scripts"), std::vector<std::string>{R"(show('it\'s \\ fine\n');)"});

  // Two forms of the same answer: ready JSON text goes through unchanged, while an argument list,
  // as in the call from the thread below, is packed into that JSON first.
  EXPECT_TRUE(hostara.JsCaller().CallJsFunction(view.WebID(), 31, R"({"paramTypes":[4],"paramValues":["ok"]})"));
  // From another thread too: the call blocks until the view has answered.
  bool fromWorker = false;
  // Joined at once, so the captured reference stays valid and the result is final before it is
  // checked.
  std::thread([&] { fromWorker = hostara.JsCaller().CallJsFunction(view.WebID(), 32, {TVarRec::Int(5)}); }).join();
  EXPECT_TRUE(fromWorker);
  EXPECT_EQ(fake.Records("answers"),
            (std::vector<std::string>{"31\t{\"paramTypes\":[4],\"paramValues\":[\"ok\"]}",
                                      "32\t{\"paramTypes\":[0],\"paramValues\":[5]}"}));
  const std::vector<std::string> log = fake.Records("log");
  // One line is logged before the answer is sent and one after it; the -1 in the second is a true
  // result.
  EXPECT_EQ(log[0], "CallJsFunction iCallerNo=31");
  EXPECT_EQ(log[1], "CallJsFunction iCallerNo=31 Result =-1");

  // A view that is gone: the answer fails instead of hanging.
  EXPECT_FALSE(hostara.JsCaller().CallJsFunction(987654, 33, "x"));
  EXPECT_FALSE(hostara.ExecuteJavaScript(0, "x"));
}

TEST(WindowMessages, FormsShowResizeAndCloseThroughTheMainForm) {
  FakeProgram program;
  THostara hostara(program.dir);
  FakeFramework fake(program.library);
  const uint32_t mainHandle = hostara.GetMainHandle();
  uint32_t formHandle = 0;
  {
    // The inner block ends the form's life before the records are read, so its closing message is
    // there to be checked. The handle is copied out because the form is gone by then.
    std::unique_ptr<shell::TAppForm> form = hostara.GetWebCoreForm(0, nullptr, false, "about:blank", {}, nullptr);
    formHandle = form->Handle();
    form->Show();
    form->SetWidth(800);
    form->SetHeight(600);
    // Width and height travel in separate messages that each carry 0 for the other side, and the
    // width still reads 800 after the height was set.
    EXPECT_EQ(form->Width(), 800);
    EXPECT_EQ(form->ShowModal(), 3);
    hostara.ShowForm(formHandle);
    // A form knows its web view, so scripts can go to it.
    EXPECT_EQ(THostara::GetWebID(form.get()), static_cast<int32_t>(fake.WebView()));
    EXPECT_TRUE(hostara.ExecuteJavaScript(form.get(), "1;"));
  }  // freeing the form closes it
  EXPECT_NE(mainHandle, 0u);
  // The message numbers and their order are both part of the check: size changes are 2040, and the
  // closing message 3027 with the form's handle comes last.
  EXPECT_EQ(fake.Records("forms"),
            (std::vector<std::string>{"2039\t1\t1", "2040\t800\t0", "2040\t0\t600", "2039\t2\t2", "2039\t1\t1",
                                      "2038\t1\t" + std::to_string(formHandle),
                                      "2038\t1\t" + std::to_string(formHandle),
                                      "3027\t0\t" + std::to_string(formHandle)}));
  EXPECT_EQ(fake.Records("scripts"), std::vector<std::string>{"1;"});
}

TEST(WindowMessages, RunScriptGivesTheFrameworksErrorText) {
  FakeProgram program;
  THostara hostara(program.dir);
  FakeFramework fake(program.library);
  std::string error;
  EXPECT_TRUE(hostara.PsScript().RunScript("begin end.", error));
  EXPECT_EQ(error, "");
  // A failed script is reported through the false result plus the framework's own text with its
  // position, not through an exception.
  EXPECT_FALSE(hostara.PsScript().RunScript("begin broken", error));
  EXPECT_EQ(error, "[Error] (1:8): Syntax error in begin broken");
}

TEST(RegisteredFunctions, CallsReachOnlyRegisteredFunctions) {
  FakeProgram program;
  THostara hostara(program.dir);
  FakeFramework fake(program.library);
  // An unregistered name gives false and leaves no trace, which is why the record list at the end
  // holds only the second call.
  EXPECT_FALSE(hostara.JsCaller().CallRegisterFun("MessageNotify", {TVarRec::Str("biz")}));
  fake.RegisterAfter("MessageNotify", 0);
  EXPECT_TRUE(hostara.JsCaller().CallRegisterFun("MessageNotify", {TVarRec::Str("biz"), TVarRec::Int(2)}));
  // Each argument arrives as its type code and value, with the same codes as in call parameters: 4
  // for text, 0 for integer.
  EXPECT_EQ(fake.Records("registered"), std::vector<std::string>{"MessageNotify\t4:biz\t0:2"});
}
