// Run-time values of the script engine.
//
// One `Value` holds any script datum; the compiler's static types decide how
// values are converted on assignment, so the interpreter only looks at the
// run-time kind where the language is dynamic (Variant) or where an
// operation has one meaning per kind (`+` on numbers and on strings).
//
// Ownership: strings are values; arrays and records live in a shared
// `Aggregate` (dynamic arrays share it on assignment, static arrays and
// records are copied by the interpreter); objects are shared with the host.
// An aggregate never grows or shrinks in place (SetLength builds a new one),
// so a `var` parameter that points into one stays valid while it keeps the
// aggregate alive.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pascalscript {

struct ClassInfo;
class Value;

// Base of every object a script can hold: host objects (TVoreltaParams, the
// form, the application) and library objects (TStringList, Exception).
class Object {
 public:
  virtual ~Object() = default;
  // The registered class of the object, set when it enters the script world.
  const ClassInfo* scriptClass = nullptr;
};

struct Aggregate {
  std::vector<Value> items;
};

enum class Kind : std::uint8_t { Empty, Null, Bool, Int, Float, Str, Agg, Obj, Ref };

class Value {
 public:
  Value() = default;
  static Value Bool(bool b) { Value v; v.kind = Kind::Bool; v.i = b ? 1 : 0; return v; }
  static Value Int(std::int64_t n) { Value v; v.kind = Kind::Int; v.i = n; return v; }
  static Value Float(double d) { Value v; v.kind = Kind::Float; v.d = d; return v; }
  static Value Str(std::string s) { Value v; v.kind = Kind::Str; v.s = std::move(s); return v; }
  static Value Null() { Value v; v.kind = Kind::Null; return v; }
  static Value Agg(std::shared_ptr<Aggregate> a) { Value v; v.kind = Kind::Agg; v.agg = std::move(a); return v; }
  static Value Obj(std::shared_ptr<Object> o) { Value v; v.kind = Kind::Obj; v.obj = std::move(o); return v; }
  // A reference to a variable (a `var` parameter); `keep` holds the
  // aggregate the variable lives in, if any.
  static Value Ref(Value* target, std::shared_ptr<Aggregate> keep) {
    Value v; v.kind = Kind::Ref; v.ref = target; v.agg = std::move(keep); return v;
  }

  bool IsEmpty() const { return kind == Kind::Empty; }
  bool AsBool() const { return i != 0; }
  std::int64_t AsInt() const { return i; }
  double AsFloat() const { return kind == Kind::Float ? d : static_cast<double>(i); }
  const std::string& AsStr() const { return s; }
  Object* AsObj() const { return obj.get(); }

  // Text of a simple value as a Variant-to-string conversion gives it.
  std::string ToText() const;

  Kind kind = Kind::Empty;
  union {
    std::int64_t i = 0;
    double d;
  };
  std::string s;
  std::shared_ptr<Aggregate> agg;
  std::shared_ptr<Object> obj;
  Value* ref = nullptr;
};

// An error raised by a host routine or by the run time; the interpreter turns
// it into a script exception that `try ... except` can catch.
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest text a script may build (64 MiB); longer ones fail with
// "Out of memory" instead of exhausting the host.
inline constexpr std::int64_t kMaxTextLength = std::int64_t{1} << 26;

// Formats a floating-point number the way FloatToStr does: up to 15
// significant digits, no trailing zeros.
std::string FloatToText(double value);

}  // namespace pascalscript
