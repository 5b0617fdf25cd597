/*
 * Connects a host to the script library, compiler and interpreter. Registrations are parsed as
 * Pascal headings and stored in the library, so they have to come before the compilation of a
 * script that uses them. Compiling builds a checked program and an interpreter over it; running
 * the main block or calling a single routine then goes through that interpreter. Failures inside a
 * script are caught here and turned into one error record, which the host reads after a run or
 * receives in an exception. A counter of active runs keeps the program from being replaced while
 * it is in use.
 */
#include "Hostara/script/Engine.h"

#include "Hostara/script/Libraries.h"
#include "Hostara/script/Operations.h"

namespace pascalscript {

// ---- ClassBuilder ----

ClassBuilder& ClassBuilder::Method(const std::string& heading, MethodFn fn) {
  std::string name;
  bool isConstructor = false;
  Signature sig = ParseHeading(heading, engine_.lib_, name, isConstructor);
  if (isConstructor) throw std::invalid_argument("use Constructor() for " + heading);
  // Members are keyed by lower-case name because Pascal ignores case, while m.name keeps the
  // spelling of the heading. Registering a name again overwrites its entry.
  MethodInfo& m = info_.methods[platform::LowerCase(name)];
  m.name = name;
  m.sig = std::move(sig);
  m.fn = std::move(fn);
  return *this;
}

ClassBuilder& ClassBuilder::Constructor(const std::string& heading, FactoryFn fn) {
  std::string name;
  bool isConstructor = false;
  Signature sig = ParseHeading(heading, engine_.lib_, name, isConstructor);
  if (!isConstructor) throw std::invalid_argument("not a constructor: " + heading);
  MethodInfo& m = info_.methods[platform::LowerCase(name)];
  m.name = name;
  m.sig = std::move(sig);
  // A constructor fills factory where a method fills fn, since it has no object to work on yet.
  m.factory = std::move(fn);
  return *this;
}

ClassBuilder& ClassBuilder::Property(const std::string& name, const std::string& type, GetterFn get, SetterFn set,
                                     const std::string& indexParams, bool isDefault) {
  PropertyInfo& p = info_.properties[platform::LowerCase(name)];
  p.name = name;
  p.type = &engine_.TypeOf(type);
  p.get = std::move(get);
  p.set = std::move(set);
  if (!indexParams.empty()) {
    std::string ignored;
    bool isConstructor = false;
    // Index parameters have the syntax of a parameter list, so they are wrapped in a dummy
    // procedure heading and only the parsed parameters are kept.
    p.index = ParseHeading("procedure P(" + indexParams + ")", engine_.lib_, ignored, isConstructor).params;
  }
  if (isDefault) info_.defaultProperty = platform::LowerCase(name);
  return *this;
}

// ---- Engine ----

Engine::Engine(bool withLibraries) {
  if (withLibraries) {
    AddSystemLibrary(*this);
  } else {
    AddSysUtils(*this);
  }
}

Engine::~Engine() = default;

void Engine::AddType(const std::string& name, const std::string& definition) {
  lib_.AddType(name, ParseTypeDefinition(definition, name, lib_));
}

void Engine::AddFunction(const std::string& heading, NativeFn fn) {
  std::string name;
  bool isConstructor = false;
  Signature sig = ParseHeading(heading, lib_, name, isConstructor);
  if (isConstructor) throw std::invalid_argument("a constructor needs a class: " + heading);
  // The routine is added only after its heading has parsed, so a malformed declaration registers
  // no routine.
  NativeRoutine& n = lib_.AddNative(name);
  n.sig = std::move(sig);
  n.fn = std::move(fn);
}

ClassBuilder Engine::AddClass(const std::string& name, const std::string& parent) {
  // An empty parent name gives a class without a parent; a name that is not registered is an
  // error.
  const ClassInfo* p = parent.empty() ? nullptr : lib_.FindClass(platform::LowerCase(parent));
  if (!parent.empty() && !p) throw std::invalid_argument("unknown class " + parent);
  return ClassBuilder(*this, lib_.AddClass(name, p));
}

ClassBuilder Engine::ExtendClass(const std::string& name) {
  const ClassInfo* c = lib_.FindClass(platform::LowerCase(name));
  if (!c) throw std::invalid_argument("unknown class " + name);
  // The library hands out classes as const for the compiler; the engine
  // owns them and may add members before compiling.
  return ClassBuilder(*this, const_cast<ClassInfo&>(*c));
}

void Engine::AddVariable(const std::string& name, const std::string& type) {
  int slot = lib_.AddVariable(name, &TypeOf(type));
  // hostVars_ is indexed by the slot the library hands out, so it must grow before the default
  // value is stored.
  if (hostVars_.size() <= static_cast<size_t>(slot)) hostVars_.resize(static_cast<size_t>(slot) + 1);
  hostVars_[static_cast<size_t>(slot)] = DefaultValue(lib_.VariableType(slot));
}

void Engine::AddConstant(const std::string& name, const std::string& type, Value value) {
  const Type& t = TypeOf(type);
  // Converting at registration gives the constant the representation of its declared type,
  // whatever kind of value the host passed.
  lib_.AddConstant(name, &t, Convert(std::move(value), &t));
}

void Engine::Refuse(const std::string& name, const std::string& message) { lib_.Refuse(name, message); }

const Type& Engine::TypeOf(const std::string& name) const {
  const Type* t = lib_.FindType(platform::LowerCase(name));
  if (!t) throw std::invalid_argument("unknown type " + name);
  return *t;
}

bool Engine::Compile(std::string_view source) {
  if (running_ > 0) {
    // Replacing the program under a running script would pull the tree from
    // under the interpreter.
    errors_ = {CompileMessage{Pos{0, 0}, "A script cannot be compiled while this engine runs one"}};
    return false;
  }
  // The interpreter is built over *program_, so it has to go before the program it refers to is
  // replaced.
  interp_.reset();
  program_ = CompileScript(source, lib_, errors_);
  if (!program_) return false;
  interp_ = std::make_unique<Interpreter>(*program_, lib_, hostVars_);
  interp_->SetLimits(limits_);
  try {
    // Globals are set up already here, so a host can call a routine or read a variable without
    // running the main block first. A failure in this step is reported as a compile error, at 0:0
    // when no position is known.
    interp_->InitGlobals();
  } catch (const ScriptException& e) {
    errors_.push_back(CompileMessage{e.pos, e.message});
  } catch (const ScriptAbort& e) {
    errors_.push_back(CompileMessage{e.pos, e.message});
  } catch (const std::exception& e) {
    errors_.push_back(CompileMessage{Pos{0, 0}, e.what()});
  } catch (...) {
    errors_.push_back(CompileMessage{Pos{0, 0}, kUnknownFailure});
  }
  if (!errors_.empty()) {
    // Both are dropped together, so after Compile returns a loaded program comes with an
    // interpreter. Call and the variable accessors test only program_ for that reason.
    interp_.reset();
    program_.reset();
    return false;
  }
  return true;
}

std::vector<std::string> Engine::CompilerMessages() const {
  std::vector<std::string> lines;
  for (const auto& e : errors_) {
    lines.push_back("[Error] (" + std::to_string(e.pos.line) + ":" + std::to_string(e.pos.col) + "): " + e.text);
  }
  return lines;
}

void Engine::SetLimits(Limits limits) {
  limits_ = std::move(limits);
  // The stored copy serves interpreters created by later compilations; a loaded one is updated at
  // once.
  if (interp_) interp_->SetLimits(limits_);
}

RuntimeErrorInfo Engine::Failure(const ScriptException& e) const {
  std::string message = e.message;
  // An exception raised without text would leave the host with an empty message, so the class name
  // stands in for it.
  if (message.empty() && e.object && e.object->scriptClass) message = "Exception of class " + e.object->scriptClass->name;
  return RuntimeErrorInfo{e.pos, e.proc, e.position, message, false};
}

RuntimeErrorInfo Engine::Failure(const ScriptAbort& e) {
  return RuntimeErrorInfo{e.pos, e.proc, e.position, e.message, true};
}

namespace {
// Counts a run for the lifetime of the object, so the count is also restored when an exception
// leaves the scope. It is a count and not a flag because host routines may start nested runs.
struct RunningCount {
  explicit RunningCount(int& n) : n_(n) { ++n_; }
  ~RunningCount() { --n_; }
  int& n_;
};
}  // namespace

bool Engine::Execute() {
  lastError_ = RuntimeErrorInfo{};
  if (!interp_) {
    lastError_.message = "No script is loaded";
    return false;
  }
  RunningCount count(running_);
  try {
    // Only the outermost run resets the globals. A nested Execute from a host routine would
    // otherwise wipe the variables of the script that is still running.
    if (running_ == 1) interp_->InitGlobals();
    interp_->RunMain();
    return true;
  } catch (const ScriptException& e) {
    lastError_ = Failure(e);
  } catch (const ScriptAbort& e) {
    lastError_ = Failure(e);
  } catch (const std::exception& e) {
    // Nothing escapes into the host: out of memory or an error of the
    // platform outside any statement fails the run like a script error.
    lastError_.message = e.what();
  } catch (...) {
    lastError_.message = kUnknownFailure;
  }
  return false;
}

bool Engine::HasProcedure(std::string_view name) const { return program_ && program_->Find(name); }

Value Engine::Call(std::string_view name, std::vector<Value>& args) {
  const Routine* r = program_ ? program_->Find(name) : nullptr;
  // A routine that is known by name but has no body is refused like a missing one, before anything
  // runs.
  if (!r || !r->defined) throw std::invalid_argument("no routine " + std::string(name));
  RunningCount count(running_);
  try {
    return interp_->Call(*r, args);
  } catch (const ScriptException& e) {
    lastError_ = Failure(e);
  } catch (const ScriptAbort& e) {
    lastError_ = Failure(e);
  } catch (const std::exception& e) {
    // Errors from outside the script carry no position, so the place of the called routine is
    // reported, with statement 0.
    lastError_ = RuntimeErrorInfo{r->pos, r->index, 0, e.what(), false};
  } catch (...) {
    lastError_ = RuntimeErrorInfo{r->pos, r->index, 0, kUnknownFailure, false};
  }
  // Reached only after one of the handlers has filled lastError_, since a successful call has
  // returned. Success leaves lastError_ as it was.
  throw ScriptFailure(lastError_);
}

void Engine::SetVariable(const std::string& name, Value value) {
  std::string key = platform::LowerCase(name);
  int slot = lib_.FindVariable(key);
  // Host variables are searched first, so one hides a script global of the same name. GetVariable
  // uses the same order.
  if (slot >= 0) {
    hostVars_[static_cast<size_t>(slot)] = Convert(std::move(value), lib_.VariableType(slot));
    return;
  }
  if (program_) {
    for (size_t n = 0; n < program_->globals.size(); ++n) {
      if (platform::LowerCase(program_->globals[n].name) == key) {
        // The index in globals is the slot in the interpreter, and the value is converted to the
        // declared type before it is stored.
        interp_->Global(static_cast<int>(n)) = Convert(std::move(value), program_->globals[n].type);
        return;
      }
    }
  }
  throw std::invalid_argument("unknown variable " + name);
}

Value Engine::GetVariable(const std::string& name) const {
  std::string key = platform::LowerCase(name);
  int slot = lib_.FindVariable(key);
  if (slot >= 0) return hostVars_[static_cast<size_t>(slot)];
  if (program_) {
    for (size_t n = 0; n < program_->globals.size(); ++n) {
      if (platform::LowerCase(program_->globals[n].name) == key) return interp_->Global(static_cast<int>(n));
    }
  }
  throw std::invalid_argument("unknown variable " + name);
}

}  // namespace pascalscript
