// Everything a script can name besides its own declarations: the built-in
// types, the host's types, routines, classes, variables and constants. The
// engine owns one library; every compile of that engine resolves against it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "Hostara/script/Types.h"

namespace pascalscript {

// The object behind `Exception.Create(...)` and behind every run-time error.
class ExceptionObject : public Object {
 public:
  explicit ExceptionObject(std::string text) : message(std::move(text)) {}
  std::string message;
};

struct HostConstant {
  const Type* type = nullptr;
  Value value;
};

class Library {
 public:
  Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // A new type owned by the library (and alive as long as it).
  Type* NewType(TKind kind, std::string name);
  const Type* FindType(const std::string& lowerName) const;
  void AddType(const std::string& name, const Type* type);

  NativeRoutine& AddNative(const std::string& name);
  const NativeRoutine* FindNative(const std::string& lowerName) const;

  ClassInfo& AddClass(const std::string& name, const ClassInfo* parent);
  const ClassInfo* FindClass(const std::string& lowerName) const;

  int AddVariable(const std::string& name, const Type* type);  // returns its slot
  int FindVariable(const std::string& lowerName) const;        // -1 when absent
  const Type* VariableType(int slot) const { return varTypes_[static_cast<size_t>(slot)]; }
  size_t VariableCount() const { return varTypes_.size(); }

  void AddConstant(const std::string& name, const Type* type, Value value);
  const HostConstant* FindConstant(const std::string& lowerName) const;

  // Names that scripts must not use, with the compile error they get.
  void Refuse(const std::string& name, const std::string& message);
  const std::string* FindRefusal(const std::string& lowerName) const;

  // Built-in types.
  const Type* tVoid;
  const Type* tBoolean;
  const Type* tInteger;
  const Type* tCardinal;
  const Type* tInt64;
  const Type* tByte;
  const Type* tWord;
  const Type* tDouble;
  const Type* tChar;
  const Type* tString;
  const Type* tVariant;
  const Type* tNil;
  const Type* tSetCtor;     // an array/set constructor `[a, b..c]` before it meets its target
  const Type* tArrayOfConst;
  const ClassInfo* tObjectClass;
  const ClassInfo* exceptionClass;

 private:
  std::deque<std::unique_ptr<Type>> ownedTypes_;
  std::unordered_map<std::string, const Type*> types_;
  std::unordered_map<std::string, std::unique_ptr<NativeRoutine>> natives_;
  std::unordered_map<std::string, std::unique_ptr<ClassInfo>> classes_;
  std::unordered_map<std::string, int> vars_;
  std::vector<const Type*> varTypes_;
  std::unordered_map<std::string, HostConstant> constants_;
  std::unordered_map<std::string, std::string> refusals_;
};

}  // namespace pascalscript
