/*
 * Drives a page script from text to execution. The constructor collects the plug-ins once; Compile
 * imports them into a new engine, declares Application, Self and ExcuteJavaScript there, and
 * compiles the joined items of FScript. Execute and CallProc work on that engine, so Compile has
 * to come first. Execute reports a failed run by returning false and adding a line to Fmessages,
 * while CallProc and a failing import throw EScriptHostError.
 */
#include "Hostara/script/uPSScriptMain.h"

#include <atomic>
#include <cstdio>

#include "Hostara/script/uPSI_VarTypeDef.h"
#include "Hostara/script/uPSI_Vorelta_VoreltaObject.h"

namespace pascalscript {

namespace {
// Atomic, so one thread may change the limit while another constructs a host; it holds the plain
// millisecond count.
std::atomic<std::chrono::milliseconds::rep> pageScriptTimeLimit{kDefaultPageScriptTimeLimit.count()};
}  // namespace

void SetPageScriptTimeLimit(std::chrono::milliseconds limit) { pageScriptTimeLimit = limit.count(); }

std::chrono::milliseconds PageScriptTimeLimit() { return std::chrono::milliseconds(pageScriptTimeLimit.load()); }

// A null application or dialog service is replaced by a default object, so later code uses both
// without null checks; a null owner is kept and becomes Null in SetVariables. The first engine has
// no plug-ins and only makes Exec and SetLimits usable before the first Compile.
TPSScriptMgnt::TPSScriptMgnt(std::shared_ptr<ScriptForm> aOwner, std::shared_ptr<ScriptApplication> application,
                             std::shared_ptr<DialogService> dialogs)
    : FAowner(std::move(aOwner)),
      FApplication(application ? std::move(application) : std::make_shared<ScriptApplication>()),
      FDialogs(dialogs ? std::move(dialogs) : std::make_shared<NoUserDialogs>()),
      FEngine(std::make_unique<Engine>(false)) {
  FPlugins.push_back(TPSImport_Classes());
  FPlugins.push_back(TPSImport_ComObj());
  FPlugins.push_back(TPSImport_Controls());
  FPlugins.push_back(TPSImport_DateUtils());
  FPlugins.push_back(TPSImport_DB());
  FPlugins.push_back(TPSImport_StdCtrls());
  FPlugins.push_back(TPSImport_Forms());
  FPlugins.push_back(TPSImport_Dialogs(FDialogs));
  FPlugins.push_back(TPSImport_Mask());
  FPlugins.push_back(TPSImport_Registry());
  FPlugins.push_back(TPSImport_Vorelta_Classes());
  FPlugins.push_back(TPSImport_VarTypeDef());
  FPlugins.push_back(TPSDllPlugin());
  Limits limits;
  limits.maxTime = PageScriptTimeLimit();
  SetLimits(limits);
}

TPSScriptMgnt::~TPSScriptMgnt() { FExcuteJavaScript = nullptr; }

std::string TPSScriptMgnt::sMessage() const {
  std::string text;
  for (size_t n = 0; n < Fmessages.size(); ++n) {
    if (n) text += "\r\n";
    text += Fmessages[n];
  }
  return text;
}

void TPSScriptMgnt::SetLimits(Limits limits) {
  // Kept in the host as well as in the engine, because Compile hands the same limits to each new
  // engine.
  FLimits = std::move(limits);
  // The hook holds the application weakly, so the stored limits do not keep it alive; once it is
  // gone the hook does nothing.
  std::weak_ptr<ScriptApplication> app = FApplication;
  FLimits.idle = [app] {
    if (auto a = app.lock()) a->ProcessMessages();
  };
  FEngine->SetLimits(FLimits);
}

void TPSScriptMgnt::AppendScript(std::istream& aMemStream) {
  std::string bytes;
  char buffer[4096];
  // A short last read fails but still leaves bytes in the buffer, which the gcount test picks up:
  // 5000 bytes arrive as 4096, then 904, and the third read yields 0 and ends the loop.
  while (aMemStream.read(buffer, sizeof buffer) || aMemStream.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(aMemStream.gcount()));
  }
  size_t nul = bytes.find('\0');
  if (nul != std::string::npos) bytes.resize(nul);
  FScript.push_back(std::move(bytes));
}

std::string TPSScriptMgnt::ScriptText() const {
  std::string text;
  for (const auto& line : FScript) text += line + "\r\n";
  return text;
}

void TPSScriptMgnt::SetVariables() {
  FEngine->SetVariable("Application", Value::Obj(FApplication));
  FEngine->SetVariable("Self", FAowner ? Value::Obj(FAowner) : Value::Null());
}

bool TPSScriptMgnt::Compile() {
  // Built aside, so an import that throws leaves the current engine and its program in place.
  auto engine = std::make_unique<Engine>(false);
  engine->SetLimits(FLimits);
  for (const auto& plugin : FPlugins) {
    try {
      plugin->CompileImport(*engine);
    } catch (const std::exception& e) {
      throw EScriptHostError("ScriptUses CompileImport1异常：[" + plugin->ClassName() + "]" + e.what());
    }
  }
  engine->AddVariable("Application", "TApplication");
  engine->AddVariable("Self", "TForm");
  // The handler is looked up at call time, so it may be set or changed after compiling; without
  // one the call does nothing, and the handler's bool result is dropped.
  engine->AddFunction("procedure ExcuteJavaScript(s: String)", [this](std::vector<Value>& a) {
    // Script strings are already 8-bit text in the system code page.
    if (FExcuteJavaScript) FExcuteJavaScript(a[0].AsStr());
    return Value();
  });
  if (FEngine->Running()) {
    // The running script's program lives in the current engine; replacing
    // it now would free the code under the interpreter.
    Fmessages = {"[Error] (0:0): A script cannot be compiled while this host runs one", "编译有错误！"};
    return false;
  }
  // The old program goes before the new one has compiled, so after a compile error the previous
  // script can no longer be run.
  FEngine = std::move(engine);
  bool ok = FEngine->Compile(ScriptText());
  Fmessages = FEngine->CompilerMessages();
  Fmessages.push_back(ok ? "成功编译结束！" : "编译有错误！");
  if (ok) {
    // Procedures called without a run of the main block see them as well.
    SetVariables();
  }
  return ok;
}

// Only the fixed-size prefix goes through the buffer; the message is appended to the string
// afterwards, so its length is not limited. Row 3, column 5, proc 0, position 12 give "[Runtime
// error] (3:5), bytecode(0:12): ".
std::string TPSScriptMgnt::RuntimeErrorLine(const RuntimeErrorInfo& error) {
  char head[160];
  std::snprintf(head, sizeof head, "[Runtime error] %s(%d:%d), bytecode(%d:%d): ", "", error.pos.line, error.pos.col,
                error.proc, error.position);
  return head + error.message;
}

bool TPSScriptMgnt::Execute() {
  // Binds both variables again before each run, replacing whatever value they were left with.
  if (FEngine->Loaded()) SetVariables();
  if (FEngine->Execute()) {
    // Added after the compile messages; repeated runs keep adding lines until the next Compile
    // replaces the list.
    Fmessages.push_back("成功执行完成！");
    return true;
  }
  Fmessages.push_back(RuntimeErrorLine(FEngine->LastError()));
  return false;
}

bool TPSScriptMgnt::CallProc(const std::string& ProcName, const std::shared_ptr<TVoreltaParams>& input,
                             const std::shared_ptr<TVoreltaParams>& output) {
  if (!FEngine->HasProcedure(ProcName)) {
    char text[512];
    std::snprintf(text, sizeof text, "Unable to call %s in Script", ProcName.c_str());
    throw EScriptHostError(text);
  }
  const ClassInfo* cls = FEngine->Lib().FindClass("tvoreltaparams");
  for (const auto& p : {input, output}) {
    if (p && !p->scriptClass) p->scriptClass = cls;
  }
  // The procedure gets two arguments in every case; a missing list is passed as Null.
  std::vector<Value> args = {input ? Value::Obj(input) : Value::Null(), output ? Value::Obj(output) : Value::Null()};
  try {
    FEngine->Call(ProcName, args);
  } catch (const ScriptFailure& e) {
    // Unlike Execute, this leaves Fmessages alone: the formatted line travels only in the
    // exception, and a normal return is always true.
    throw EScriptHostError(RuntimeErrorLine(e.info()));
  }
  return true;
}

}  // namespace pascalscript
