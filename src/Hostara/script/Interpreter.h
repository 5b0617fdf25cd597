// Walks the checked syntax tree of a compiled program.
//
// The interpreter keeps the program's global variables, so a program that
// was run once can have its procedures called afterwards (CallProc). A
// step budget, a time budget and a call-depth limit stop a runaway script
// with a run-time error; the idle hook lets the host handle its events while
// a long script runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Hostara/script/Compiler.h"

namespace pascalscript {

struct Limits {
  std::uint64_t maxSteps = 0;                 // statements and loop rounds per run; 0: no limit
  std::chrono::milliseconds maxTime{0};       // per run; 0: no limit
  int maxCallDepth = 256;                     // nested calls of script routines
  // Native stack a run may use; deeply nested expressions inside recursion
  // could otherwise exhaust the thread's stack before maxCallDepth. 0: no check.
  std::size_t maxStackBytes = std::size_t{2} << 20;
  std::function<void()> idle;                 // called every `idleEvery` steps
  std::uint32_t idleEvery = 4096;
};

// An exception travelling through the script: a raised object or a run-time
// error. Script `try ... except` catches these.
struct ScriptException {
  std::shared_ptr<Object> object;
  std::string message;
  Pos pos;
  int proc = 0;
  int position = 0;
};

// A stop that the script cannot catch: a budget or the call depth ran out.
// The message of a failure that carries no text of its own.
inline constexpr const char* kUnknownFailure = "Unknown exception";

struct ScriptAbort {
  std::string message;
  Pos pos;
  int proc = 0;
  int position = 0;
};

class Interpreter {
 public:
  Interpreter(const Program& program, const Library& lib, std::vector<Value>& hostVars);
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  void SetLimits(Limits limits) { limits_ = std::move(limits); }

  // Each throws ScriptException or ScriptAbort when the script fails.
  void InitGlobals();
  void RunMain();
  // Calls a routine with host values; a `var` parameter's argument is
  // updated in place.
  Value Call(const Routine& routine, std::vector<Value>& args);

  Value& Global(int slot) { return globals_[static_cast<size_t>(slot)]; }

 private:
  enum class Flow : std::uint8_t { Normal, Break, Continue, Exit };
  class RunScope;
  class FrameScope;
  class FrameLease;

  Value Eval(const Expr& e);
  Value* Address(const Expr& e, std::shared_ptr<Aggregate>& keep);
  Value* Element(const Value& base, const Type* type, const Expr& index);
  Value ArgValue(const Expr& arg, const Param& p);
  template <class Fn>
  Value CallHost(const std::vector<Param>& params, const Expr& call, size_t first, const Type* result, Fn&& fn);
  Value CallRoutine(const Routine& r, const Expr& call);
  Value Invoke(const Routine& r, std::vector<Value>& frame, Pos at);
  Value EvalIntrinsic(const Expr& e);
  Object& Deref(const Value& v);

  Flow Exec(const Stmt& s);
  Flow ExecInner(const Stmt& s);
  Flow ExecList(const std::vector<StmtPtr>& list);
  Flow ExecFor(const Stmt& s);
  Flow ExecCase(const Stmt& s);
  Flow ExecTryExcept(const Stmt& s);
  Flow ExecTryFinally(const Stmt& s);
  void Assign(const Stmt& s);
  bool Truth(const Value& v);
  void Step(const Stmt& s);
  ScriptException MakeException(const std::string& message, const Stmt& s);

  const Program& program_;
  const Library& lib_;
  std::vector<Value>& hostVars_;
  std::vector<Value> globals_;
  Limits limits_;
  std::vector<Value>* frame_ = nullptr;
  const Routine* routine_ = nullptr;
  // Frames of finished calls, kept for reuse so a call does not allocate;
  // a frame in use never moves, so references into it stay valid.
  std::vector<std::unique_ptr<std::vector<Value>>> spareFrames_;
  std::vector<ScriptException> handling_;  // exceptions whose handlers are running (for `raise;`)
  int depth_ = 0;
  int runs_ = 0;                           // nesting of top-level runs (re-entry from the idle hook)
  std::uint64_t steps_ = 0;
  std::uintptr_t stackBase_ = 0;           // native stack position where the outermost run began
  std::chrono::steady_clock::time_point started_;
};

}  // namespace pascalscript
