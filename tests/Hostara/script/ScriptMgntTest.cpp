// The page-script host: compile and run with its message lines, CallProc
// with TVoreltaParams, the variables and procedures it registers, scripts
// appended from files, and the idle hook.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Hostara/script/uPSScriptMain.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

namespace scripttest {
namespace {

using namespace pascalscript;

// Compiles short Pascal scripts through a TPSScriptMgnt and checks what comes back. The fixture
// hands the host a form, an application and a dialog service that it keeps pointers to, so a test
// can set them up before a run and read the script's effects afterwards. Results return by three
// paths: the bool of Compile and Execute with the text in Messages or sMessage, the TVoreltaParams
// passed to CallProc, and EScriptHostError. A script must compile before Execute or CallProc can
// use it, and plug-ins and limits are set before that compile.
class RecordingDialogs : public DialogService {
 public:
  void ShowMessage(const std::string& text) override { shown.push_back(text); }
  int MessageDlg(const std::string& text, int dlgType, const std::vector<int>& buttons) override {
    // Packs a call into one string that a test can compare whole: text, type number and button
    // count, so 'sure?' with type 3 and two buttons becomes "sure?|3|2".
    shown.push_back(text + "|" + std::to_string(dlgType) + "|" + std::to_string(buttons.size()));
    return answer;
  }
  std::vector<std::string> shown;
  // Returned for every MessageDlg call; a test that needs another branch of its script sets this
  // before running it.
  int answer = mrNo;
};

// Counts ProcessMessages calls, whether a script makes them itself or the host's idle hook does
// during a long run.
class CountingApplication : public ScriptApplication {
 public:
  void ProcessMessages() override { ++processed; }
  int processed = 0;
};

class ScriptMgntTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so form, app and dialogs must stay declared above
  // host, or it would be given pointers not yet constructed.
  ScriptMgntTest() : host(form, app, dialogs) {}

  // Replaces the whole script with a single entry. Line breaks inside the text still count, so an
  // error position refers to lines of this string.
  bool Load(const std::string& text) {
    host.SetScript({text});
    return host.Compile();
  }

  std::shared_ptr<ScriptForm> form = std::make_shared<ScriptForm>();
  std::shared_ptr<CountingApplication> app = std::make_shared<CountingApplication>();
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
  TPSScriptMgnt host;
};

TEST_F(ScriptMgntTest, CompileAndExecuteReportTheirMessageLines) {
  ASSERT_TRUE(Load("begin ShowMessage('hello'); end."));
  EXPECT_EQ(host.Messages(), std::vector<std::string>{"成功编译结束！"});
  ASSERT_TRUE(host.Execute());
  // Execute adds its line after the compile line; sMessage joins them with CR LF and puts none at
  // the end.
  EXPECT_EQ(host.sMessage(), "成功编译结束！\r\n成功执行完成！");
  EXPECT_EQ(dialogs->shown, std::vector<std::string>{"hello"});
}

TEST_F(ScriptMgntTest, CompileErrorsAreListedWithPositions) {
  EXPECT_FALSE(Load("var x: Integer;\nbegin\n  x := Nope;\nend."));
  // Nope starts at column 8 of the third line: two spaces, "x", a space, ":=" and another space
  // come before it.
  EXPECT_EQ(host.sMessage(), "[Error] (3:8): Unknown identifier 'Nope'\r\n编译有错误！");
  EXPECT_FALSE(host.Execute());
}

TEST_F(ScriptMgntTest, RuntimeErrorsUseTheRuntimeErrorLine) {
  ASSERT_TRUE(Load("var a: Integer;\nbegin\n  a := 0;\n  a := 5 div a;\nend."));
  EXPECT_FALSE(host.Execute());
  ASSERT_EQ(host.Messages().size(), 2u);
  // The position is the start of the failing statement, column 3, not that of the div inside it.
  EXPECT_EQ(host.Messages()[1], "[Runtime error] (4:3), bytecode(0:3): Division by zero");
}

TEST_F(ScriptMgntTest, ScriptLinesAreJoinedWithLineBreaks) {
  host.SetScript({"var s: String;", "begin", "  s := 'a';", "  ShowMessage(s + IntToStr(Length(s)));", "end."});
  ASSERT_TRUE(host.Compile()) << host.sMessage();
  ASSERT_TRUE(host.Execute());
  EXPECT_EQ(dialogs->shown, std::vector<std::string>{"a1"});
}

// The main block is empty and Execute is never called: a successful compile is enough for
// CallProc. The loop runs i from 0 to 2 and adds 1, 2.5 and the string '3', which is converted to
// a number, giving 6.5.
TEST_F(ScriptMgntTest, CallProcExchangesValuesThroughVoreltaParams) {
  ASSERT_TRUE(Load(R"(
procedure Sum(input, output: TVoreltaParams);
var i: Integer; total: Double;
begin
  total := 0;
  for i := 0 to input.Count - 1 do total := total + input.GetV(i);
  output.AddV(total);
  output.AddV('count=' + IntToStr(input.Count));
  input.SetV(0, 'seen');
end;
begin end.)"));
  auto in = std::make_shared<TVoreltaParams>();
  auto out = std::make_shared<TVoreltaParams>();
  in->AddV(Value::Int(1));
  in->AddV(Value::Float(2.5));
  in->AddV(Value::Str("3"));
  EXPECT_EQ(in->Count(), 3);
  EXPECT_EQ(in->GetV(1).AsFloat(), 2.5);
  ASSERT_TRUE(host.CallProc("Sum", in, out));
  ASSERT_EQ(out->Count(), 2);
  EXPECT_EQ(out->GetV(0).AsFloat(), 6.5);
  EXPECT_EQ(out->GetV(1).AsStr(), "count=3");
  // The script worked on the caller's own object, not a copy, so its SetV shows here.
  EXPECT_EQ(in->GetV(0).AsStr(), "seen");
}

TEST_F(ScriptMgntTest, ParamsCreatedInAScriptWork) {
  ASSERT_TRUE(Load("procedure P(input, output: TVoreltaParams); var t: TVoreltaParams;\n"
                   "begin t := TVoreltaParams.Create; t.AddV(1); t.AddV(2); t.AddV(3);"
                   " output.AddV(t.Count); output.AddV(t.GetV(1)); t.Free; end;\nbegin end."));
  auto out = std::make_shared<TVoreltaParams>();
  ASSERT_TRUE(host.CallProc("P", std::make_shared<TVoreltaParams>(), out));
  EXPECT_EQ(out->GetV(0).AsInt(), 3);
  // Indexes start at 0, so GetV(1) is the second value added.
  EXPECT_EQ(out->GetV(1).AsInt(), 2);
}

TEST_F(ScriptMgntTest, CallProcOfAMissingProcedureRaises) {
  // The script is valid and has another procedure, so only the lookup of the name can fail.
  ASSERT_TRUE(Load("procedure Present(a, b: TVoreltaParams); begin end; begin end."));
  auto p = std::make_shared<TVoreltaParams>();
  try {
    host.CallProc("Absent", p, p);
    FAIL() << "no error";
  } catch (const EScriptHostError& e) {
    EXPECT_STREQ(e.what(), "Unable to call Absent in Script");
  }
}

TEST_F(ScriptMgntTest, ErrorsInsideACalledProcedurePassToTheCaller) {
  ASSERT_TRUE(Load("procedure P(input, output: TVoreltaParams);\nbegin\n  output.AddV(input.GetV(5));\nend;\nbegin end."));
  auto p = std::make_shared<TVoreltaParams>();
  try {
    // One empty list serves as both input and output. GetV(5) fails before AddV gets a value,
    // which is why the list must still be empty at the end.
    host.CallProc("P", p, p);
    FAIL() << "no error";
  } catch (const EScriptHostError& e) {
    EXPECT_STREQ(e.what(), "[Runtime error] (3:3), bytecode(1:2): Index out of range (5)");
  }
  EXPECT_EQ(p->Count(), 0);
}

TEST_F(ScriptMgntTest, VoreltaParamsRejectIndexesOutsideTheList) {
  TVoreltaParams p;
  p.AddV(Value::Int(1));
  EXPECT_THROW(p.GetV(1), ScriptError);
  // With one value stored, 0 is the only valid index; negative ones are refused too and do not
  // count from the end.
  EXPECT_THROW(p.GetV(-1), ScriptError);
  EXPECT_THROW(p.SetV(1, Value()), ScriptError);
  p.SetV(0, Value::Str("x"));
  EXPECT_EQ(p.GetV(0).AsStr(), "x");
}

TEST_F(ScriptMgntTest, SelfApplicationAndWindowsTypesAreAvailable) {
  form->caption = "old";
  ASSERT_TRUE(Load("var h: HWND; i: HINST; p: PAnsiChar; a: MakeIntAtom;\n"
                   "begin h := 4294967295; i := h; p := 'text'; a := p; Self.Caption := Self.Caption + '/new';"
                   " Self.Width := 640; Self.Show; Application.Title := a + IntToStr(i); Application.ProcessMessages; end."));
  ASSERT_TRUE(host.Execute()) << host.sMessage();
  EXPECT_EQ(form->caption, "old/new");
  EXPECT_EQ(form->width, 640);
  EXPECT_TRUE(form->visible);
  // 4294967295 is the largest unsigned 32-bit value. Passing from HWND to HINST to text, it must
  // not turn into -1, as it would in a signed 32-bit type.
  EXPECT_EQ(app->title, "text4294967295");
  // A lower bound, because the idle hook may add calls to the one the script makes.
  EXPECT_GE(app->processed, 1);
}

TEST_F(ScriptMgntTest, ExcuteJavaScriptCallsTheHandlerWhenSet) {
  ASSERT_TRUE(Load("begin ExcuteJavaScript('alert(1)'); end."));
  ASSERT_TRUE(host.Execute());  // no handler: nothing happens
  std::vector<std::string> scripts;
  // Set after the compile and still used by the next Execute, so the handler is looked up at run
  // time. The lambda refers to the local vector, so no script may run once this test body has
  // ended.
  host.SetOnExcuteJavaScript([&](const std::string& s) {
    scripts.push_back(s);
    return true;
  });
  ASSERT_TRUE(host.Execute());
  EXPECT_EQ(scripts, std::vector<std::string>{"alert(1)"});
}

TEST_F(ScriptMgntTest, MessageDlgGoesThroughTheDialogService) {
  ASSERT_TRUE(Load("begin if MessageDlg('sure?', mtConfirmation, [mbYes, mbNo], 0) = mrNo then ShowMessage('no'); end."));
  ASSERT_TRUE(host.Execute());
  // The script's fourth argument, 0, does not reach the service. The default answer mrNo takes the
  // branch that shows 'no'.
  EXPECT_EQ(dialogs->shown, (std::vector<std::string>{"sure?|3|2", "no"}));
}

TEST_F(ScriptMgntTest, AppendScriptReadsAFileUpToItsTerminatingZero) {
  auto path = vltest::TempDir() / "page.pas";
  std::string bytes = "procedure Hello(a, b: TVoreltaParams); begin b.AddV('hi'); end;\r\n";
  // Appended as a single char, since a zero inside a string literal would end the text there and
  // the bytes after it would be lost.
  bytes += '\0';
  bytes += "garbage after the terminator";
  vltest::WriteFile(path, bytes);
  auto main = vltest::TempDir() / "mainscript.pas";
  vltest::WriteFile(main, "begin ShowMessage('main'); end.");
  std::ifstream first(path, std::ios::binary);
  std::ifstream second(main, std::ios::binary);
  host.Script().clear();
  host.AppendScript(first);
  // Each call adds one entry. Order matters: the first file holds only a procedure, and the
  // second, which has no terminating zero and is read to its end, brings the main block that
  // closes the program.
  host.AppendScript(second);
  ASSERT_EQ(host.Script().size(), 2u);
  EXPECT_EQ(host.Script()[0].find("garbage"), std::string::npos);
  ASSERT_TRUE(host.Compile()) << host.sMessage();
  ASSERT_TRUE(host.Execute());
  auto out = std::make_shared<TVoreltaParams>();
  ASSERT_TRUE(host.CallProc("Hello", std::make_shared<TVoreltaParams>(), out));
  EXPECT_EQ(out->GetV(0).AsStr(), "hi");
  EXPECT_EQ(dialogs->shown, std::vector<std::string>{"main"});
}

TEST_F(ScriptMgntTest, EmptyScriptCompilesAndRuns) {
  // Leaves no lines at all, which counts as a valid program that does nothing, not as a syntax
  // error.
  host.Script().clear();
  EXPECT_TRUE(host.Compile());
  EXPECT_TRUE(host.Execute());
}

TEST_F(ScriptMgntTest, RecompilingReplacesTheProgram) {
  ASSERT_TRUE(Load("procedure A(x, y: TVoreltaParams); begin end; begin end."));
  ASSERT_TRUE(Load("procedure B(x, y: TVoreltaParams); begin end; begin end."));
  auto p = std::make_shared<TVoreltaParams>();
  EXPECT_THROW(host.CallProc("A", p, p), EScriptHostError);
  EXPECT_TRUE(host.CallProc("B", p, p));
  // A failed compile leaves nothing to call.
  EXPECT_FALSE(Load("begin x end."));
  EXPECT_THROW(host.CallProc("B", p, p), EScriptHostError);
}

TEST_F(ScriptMgntTest, FailingPluginImportRaisesWithItsName) {
  class Broken : public TPSPlugin {
   public:
    std::string ClassName() const override { return "TBrokenImport"; }
    // An exception from a plug-in is not a script error: Compile throws EScriptHostError with the
    // plug-in's ClassName and the original text, where a faulty script would make it return false.
    void CompileImport(Engine&) override { throw std::runtime_error("no luck"); }
  };
  host.Plugins().push_back(std::make_unique<Broken>());
  host.SetScript({"begin end."});
  try {
    host.Compile();
    FAIL() << "no error";
  } catch (const EScriptHostError& e) {
    EXPECT_STREQ(e.what(), "ScriptUses CompileImport1异常：[TBrokenImport]no luck");
  }
}

TEST_F(ScriptMgntTest, ComObjectsAreRefusedAtCompileTime) {
  EXPECT_FALSE(Load("var v: Variant; begin v := CreateOleObject('X'); end."));
  EXPECT_NE(host.sMessage().find("COM objects"), std::string::npos);
}

// The host brings TRegistry through its Registry plug-in, over the platform's
// registry.
TEST_F(ScriptMgntTest, PageScriptsUseTRegistry) {
  host.SetScript({"var r: TRegistry; begin r := TRegistry.Create;",
                  "  if r.OpenKey('\\Software\\Vorelta\\Page', True) then r.WriteInteger('Seen', 1); r.Free; end."});
  ASSERT_TRUE(host.Compile()) << host.sMessage();
  ASSERT_TRUE(host.Execute()) << host.sMessage();
  // The script sets no root key and writes a leading backslash; the value is expected under
  // CurrentUser, at the same path without that backslash.
  auto key = platform::RegistryKey::Open(platform::RegHive::CurrentUser, "Software\\Vorelta\\Page");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->ReadDWord("Seen"), 1u);
}

TEST_F(ScriptMgntTest, BudgetStopsARunawayPageScriptAndIdleHookRuns) {
  Limits limits;
  limits.maxSteps = 50000;
  limits.idleEvery = 1000;
  host.SetLimits(limits);
  ASSERT_TRUE(Load("begin\n  while True do ;\nend."));
  EXPECT_FALSE(host.Execute());
  EXPECT_NE(host.Messages().back().find("[Runtime error] (2:"), std::string::npos) << host.sMessage();
  EXPECT_NE(host.Messages().back().find("50000 steps"), std::string::npos);
  // 50000 steps with the hook every 1000 make about 50 calls; 40 leaves some room. The column is
  // left out of the check above because the budget can run out anywhere in the loop.
  EXPECT_GE(app->processed, 40);
}

TEST_F(ScriptMgntTest, PageScriptsHaveATimeBudgetByDefault) {
  EXPECT_EQ(PageScriptTimeLimit(), kDefaultPageScriptTimeLimit);
  EXPECT_GT(host.Exec().GetLimits().maxTime.count(), 0);
  // The setting, made short here, is what a new host starts with.
  SetPageScriptTimeLimit(std::chrono::milliseconds(50));
  TPSScriptMgnt page(form, app, dialogs);
  // The limit is taken when a host is constructed, so page keeps its 50 ms. The shared setting is
  // restored at once, before an assertion can leave the test and pass the short limit on to later
  // ones.
  SetPageScriptTimeLimit(kDefaultPageScriptTimeLimit);
  page.SetScript({"begin\n  while True do ;\nend."});
  ASSERT_TRUE(page.Compile()) << page.sMessage();
  EXPECT_FALSE(page.Execute());
  EXPECT_NE(page.Messages().back().find("[Runtime error] (2:"), std::string::npos) << page.sMessage();
  EXPECT_NE(page.Messages().back().find("ran longer than 50 ms"), std::string::npos) << page.sMessage();
}

TEST_F(ScriptMgntTest, FailuresOfTheRunTimeBecomeTheFalseResultAndTheRuntimeErrorLine) {
  // A library of the host that runs out of memory.
  class Starved : public TPSPlugin {
   public:
    std::string ClassName() const override { return "TStarved"; }
    void CompileImport(Engine& engine) override {
      // The return type is spelled out because a body that only throws would be deduced as void,
      // which does not fit a function returning Value.
      engine.AddFunction("procedure Grow", [](std::vector<Value>&) -> Value { throw std::bad_alloc(); });
    }
  };
  host.Plugins().push_back(std::make_unique<Starved>());
  ASSERT_TRUE(Load("procedure Work(a, b: TVoreltaParams);\nbegin\n  Grow;\nend;\nbegin\n  Grow;\nend."));
  EXPECT_FALSE(host.Execute());
  EXPECT_EQ(host.Messages().back(), "[Runtime error] (6:3), bytecode(0:2): std::bad_alloc");
  try {
    // Null parameters do here, as Work never touches them. The same failure that Execute reports
    // as false and a message line reaches the caller of CallProc as an exception, with the
    // position inside the procedure.
    host.CallProc("Work", nullptr, nullptr);
    FAIL() << "no error";
  } catch (const EScriptHostError& e) {
    EXPECT_NE(std::string(e.what()).find("(3:3)"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("std::bad_alloc"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace scripttest
