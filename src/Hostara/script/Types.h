// Static types of the script language and the descriptions of host classes
// and routines that the compiler checks calls against.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Hostara/script/Value.h"
#include "platform/TextConv.h"

namespace pascalscript {

enum class TKind : std::uint8_t {
  Void, Bool, Int, Float, Char, Str, Variant, Enum, Array, DynArray, Record, Class, Nil
};

struct ClassInfo;

struct Type {
  TKind kind = TKind::Void;
  std::string name;
  // Int: width in bits and signedness; assignments wrap to the width.
  int bits = 64;
  bool isUnsigned = false;
  // Enum: the names of the values 0..n-1.
  std::vector<std::string> enumNames;
  // Array (static): bounds; Array and DynArray: element type.
  std::int64_t low = 0;
  std::int64_t high = -1;
  const Type* elem = nullptr;
  // Record: fields in declaration order.
  std::vector<std::pair<std::string, const Type*>> fields;
  // Class: the registered class.
  const ClassInfo* cls = nullptr;
  // An open array parameter ("array of const", "array of T") accepts an
  // array constructor `[a, b]`.
  bool openArray = false;

  bool IsOrdinal() const {
    return kind == TKind::Int || kind == TKind::Bool || kind == TKind::Char || kind == TKind::Enum;
  }
  bool IsNumeric() const { return kind == TKind::Int || kind == TKind::Float; }
  bool IsText() const { return kind == TKind::Str || kind == TKind::Char; }
  int FieldIndex(const std::string& lowerName) const;
};

enum class ParamMode : std::uint8_t { Value, Const, Var, Out };

struct Param {
  std::string name;
  const Type* type = nullptr;
  ParamMode mode = ParamMode::Value;
  bool ByRef() const { return mode == ParamMode::Var || mode == ParamMode::Out; }
};

struct Signature {
  std::vector<Param> params;
  const Type* result = nullptr;  // nullptr for a procedure
};

// Host routines get their arguments as values; a `var` argument is passed in
// and whatever the routine leaves in its slot is written back.
using NativeFn = std::function<Value(std::vector<Value>& args)>;
using MethodFn = std::function<Value(Object& self, std::vector<Value>& args)>;
using FactoryFn = std::function<std::shared_ptr<Object>(std::vector<Value>& args)>;
using GetterFn = std::function<Value(Object& self, std::vector<Value>& index)>;
using SetterFn = std::function<void(Object& self, std::vector<Value>& index, const Value& value)>;

struct NativeRoutine {
  std::string name;
  Signature sig;
  NativeFn fn;
};

struct MethodInfo {
  std::string name;
  Signature sig;
  MethodFn fn;           // instance methods
  FactoryFn factory;     // constructors (called on the class: `TStringList.Create`)
  bool IsConstructor() const { return static_cast<bool>(factory); }
};

struct PropertyInfo {
  std::string name;
  const Type* type = nullptr;
  std::vector<Param> index;  // indexed property: `Strings[i]`
  GetterFn get;              // empty: write-only
  SetterFn set;              // empty: read-only
};

struct ClassInfo {
  std::string name;
  const ClassInfo* parent = nullptr;
  const Type* type = nullptr;
  std::map<std::string, MethodInfo> methods;       // by lower-case name
  std::map<std::string, PropertyInfo> properties;  // by lower-case name
  std::string defaultProperty;                     // lower-case name or empty

  const MethodInfo* FindMethod(const std::string& lowerName) const;
  const PropertyInfo* FindProperty(const std::string& lowerName) const;
  const PropertyInfo* FindDefaultProperty() const;
  bool InheritsFrom(const ClassInfo* other) const;
};

}  // namespace pascalscript
