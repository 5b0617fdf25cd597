// The script engine as a host sees it: register what scripts may use,
// compile a script, run it, call its procedures.
//
//   pascalscript::Engine engine;
//   engine.AddFunction("procedure Print(S: String)",
//                      [&](std::vector<Value>& a) { out += a[0].AsStr(); return Value(); });
//   if (engine.Compile(text) && engine.Execute()) ...
//
// Registrations are written as Pascal declarations; the engine parses them
// with its own compiler, so a script sees host routines exactly as if they
// had been declared in Pascal. An engine is used by one thread at a time.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Hostara/script/Compiler.h"
#include "Hostara/script/Interpreter.h"
#include "Hostara/script/Library.h"

namespace pascalscript {

struct RuntimeErrorInfo {
  Pos pos;
  int proc = 0;          // number of the routine (0: main block)
  int position = 0;      // number of the statement inside the routine
  std::string message;
  bool stopped = false;  // a budget or the call depth ran out
};

// Thrown by `Engine::Call` when the called routine fails.
class ScriptFailure : public std::runtime_error {
 public:
  explicit ScriptFailure(RuntimeErrorInfo info) : std::runtime_error(info.message), info_(std::move(info)) {}
  const RuntimeErrorInfo& info() const { return info_; }

 private:
  RuntimeErrorInfo info_;
};

class Engine;

// Adds methods and properties to a registered class.
class ClassBuilder {
 public:
  ClassBuilder(Engine& engine, ClassInfo& info) : engine_(engine), info_(info) {}

  // "function GetV(Index: Integer): Variant"
  ClassBuilder& Method(const std::string& heading, MethodFn fn);
  // "constructor Create(Msg: String)"
  ClassBuilder& Constructor(const std::string& heading, FactoryFn fn);
  // A property; `indexParams` ("Index: Integer") makes it indexed. An empty
  // getter or setter makes it write- or read-only.
  ClassBuilder& Property(const std::string& name, const std::string& type, GetterFn get, SetterFn set,
                         const std::string& indexParams = "", bool isDefault = false);

  // Typed forms: the function gets the object as `T&`; an object of another
  // class gives the script a run-time error.
  template <class T, class F>
  ClassBuilder& MethodOf(const std::string& heading, F fn) {
    return Method(heading, [fn](Object& o, std::vector<Value>& args) { return fn(Cast<T>(o), args); });
  }
  template <class T, class G, class S>
  ClassBuilder& PropertyOf(const std::string& name, const std::string& type, G get, S set) {
    GetterFn g = [get](Object& o, std::vector<Value>&) { return get(Cast<T>(o)); };
    SetterFn s;
    if constexpr (!std::is_same_v<S, std::nullptr_t>) {
      s = [set](Object& o, std::vector<Value>&, const Value& v) { set(Cast<T>(o), v); };
    }
    return Property(name, type, g, s);
  }

  const ClassInfo& Info() const { return info_; }

  template <class T>
  static T& Cast(Object& o) {
    auto* t = dynamic_cast<T*>(&o);
    if (!t) throw ScriptError("Invalid object for this method");
    return *t;
  }

 private:
  Engine& engine_;
  ClassInfo& info_;
};

class Engine {
 public:
  // The engine starts with the system routines and SysUtils and, unless
  // `withLibraries` is false, DateUtils and Classes (TStringList,
  // Exception); a host that adds libraries one by one passes false.
  explicit Engine(bool withLibraries = true);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- registration; throws std::invalid_argument for a malformed
  // declaration or an unknown type ----
  void AddType(const std::string& name, const std::string& definition);
  void AddFunction(const std::string& heading, NativeFn fn);
  ClassBuilder AddClass(const std::string& name, const std::string& parent = "TObject");
  ClassBuilder ExtendClass(const std::string& name);
  void AddVariable(const std::string& name, const std::string& type);
  void AddConstant(const std::string& name, const std::string& type, Value value);
  // Scripts naming `name` get `message` as a compile error.
  void Refuse(const std::string& name, const std::string& message);
  const Type& TypeOf(const std::string& name) const;

  Library& Lib() { return lib_; }

  // ---- compiling ----
  // Compiles and loads `source`; on failure no program stays loaded.
  bool Compile(std::string_view source);
  const std::vector<CompileMessage>& CompileErrors() const { return errors_; }
  // The compile errors in the engine's wording: "[Error] (row:col): text".
  std::vector<std::string> CompilerMessages() const;
  bool Loaded() const { return program_ != nullptr; }

  // ---- running ----
  void SetLimits(Limits limits);
  const Limits& GetLimits() const { return limits_; }
  // Runs the main block (after resetting the globals). False on failure;
  // see LastError.
  bool Execute();
  const RuntimeErrorInfo& LastError() const { return lastError_; }

  bool HasProcedure(std::string_view name) const;
  // Calls a routine of the loaded script; `var` parameters update `args`.
  // Throws std::invalid_argument when there is no such routine and
  // ScriptFailure when it fails.
  Value Call(std::string_view name, std::vector<Value>& args);

  // Host variables (AddVariable) and script globals by name.
  void SetVariable(const std::string& name, Value value);
  Value GetVariable(const std::string& name) const;

  bool Running() const { return running_ > 0; }

 private:
  friend class ClassBuilder;
  RuntimeErrorInfo Failure(const ScriptException& e) const;
  static RuntimeErrorInfo Failure(const ScriptAbort& e);

  Library lib_;
  std::vector<Value> hostVars_;
  std::vector<CompileMessage> errors_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<Interpreter> interp_;
  Limits limits_;
  RuntimeErrorInfo lastError_;
  int running_ = 0;
};

}  // namespace pascalscript
