// TPSScriptMgnt: the page-script host of a window. It holds the script
// text, compiles it with the libraries pages may use, runs it, calls its
// procedures with TVoreltaParams, and keeps the messages of the last compile
// and run.
//
// Each compile starts from a fresh engine (plug-ins import, then the script
// compiles), so the loaded program and its globals are those of the last
// compile. Scripts run on the caller's thread; while one runs, the idle hook
// lets the application handle its events.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Hostara/script/Dialogs.h"
#include "Hostara/script/Engine.h"
#include "Hostara/script/Forms.h"
#include "Hostara/script/PSPlugins.h"
#include "Hostara/script/Vorelta/PSImpl/VoreltaObject.h"

namespace pascalscript {

// The time budget of every run of a page script (a setting of the process):
// a runaway script stops with a run-time error after this long instead of
// holding the window for ever. Hosts made afterwards start with it; SetLimits
// of a host replaces it for that host. Zero turns the budget off.
inline constexpr std::chrono::milliseconds kDefaultPageScriptTimeLimit{30000};
void SetPageScriptTimeLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds PageScriptTimeLimit();

// Raised by Compile for a failing plug-in import and by CallProc.
class EScriptHostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TPSScriptMgnt {
 public:
  using TExcuteJavaScript = std::function<bool(const std::string& sScript)>;

  // `aOwner` is the window scripts see as `Self`; `application` the object
  // they see as `Application` (its ProcessMessages is the idle hook);
  // `dialogs` serves ShowMessage and MessageDlg.
  TPSScriptMgnt(std::shared_ptr<ScriptForm> aOwner, std::shared_ptr<ScriptApplication> application,
                std::shared_ptr<DialogService> dialogs = nullptr);
  ~TPSScriptMgnt();
  TPSScriptMgnt(const TPSScriptMgnt&) = delete;
  TPSScriptMgnt& operator=(const TPSScriptMgnt&) = delete;

  std::vector<std::string>& Script() { return FScript; }
  void SetScript(const std::vector<std::string>& lines) { FScript = lines; }
  // The messages as one text, lines separated by CR LF.
  std::string sMessage() const;
  const std::vector<std::string>& Messages() const { return Fmessages; }
  Engine& Exec() { return *FEngine; }
  const TExcuteJavaScript& OnExcuteJavaScript() const { return FExcuteJavaScript; }
  void SetOnExcuteJavaScript(TExcuteJavaScript handler) { FExcuteJavaScript = std::move(handler); }
  std::vector<std::unique_ptr<TPSPlugin>>& Plugins() { return FPlugins; }

  // Step and time budgets and the call-depth limit for every run (at first
  // the time budget PageScriptTimeLimit); the idle hook is always the
  // application's ProcessMessages.
  void SetLimits(Limits limits);

  // Reads the whole stream as zero-terminated text and adds it to Script as
  // one more item.
  void AppendScript(std::istream& aMemStream);

  bool Compile();
  bool Execute();
  // Calls `procedure ProcName(input, output: TVoreltaParams)` of the
  // compiled script. Raises "Unable to call <name> in Script" when there is
  // no such procedure; errors inside it pass to the caller.
  bool CallProc(const std::string& ProcName, const std::shared_ptr<TVoreltaParams>& input,
                const std::shared_ptr<TVoreltaParams>& output);

  // The run-time error line of a failed run:
  // "[Runtime error] (row:col), bytecode(proc:position): message".
  static std::string RuntimeErrorLine(const RuntimeErrorInfo& error);

 private:
  std::string ScriptText() const;
  void SetVariables();

  std::shared_ptr<ScriptForm> FAowner;
  std::shared_ptr<ScriptApplication> FApplication;
  std::shared_ptr<DialogService> FDialogs;
  std::unique_ptr<Engine> FEngine;
  std::vector<std::string> FScript;
  std::vector<std::string> Fmessages;
  TExcuteJavaScript FExcuteJavaScript;
  std::vector<std::unique_ptr<TPSPlugin>> FPlugins;
  Limits FLimits;
};

}  // namespace pascalscript
