// Syntax tree of a script. The parser builds it; the compiler (Compiler.cpp)
// checks it and fills in the resolution fields (types, slots, routines), after
// which the interpreter walks it. Nothing is resolved at run time by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Hostara/script/Lexer.h"
#include "Hostara/script/Types.h"
#include "Hostara/script/Value.h"

namespace pascalscript {

struct Routine;

// The compiler resolves names while it parses, so every node already
// carries its meaning.
enum class EK : std::uint8_t {
  Literal,      // lit (also folded constants and nil)
  Unary,        // op, kids[0]
  Binary,       // op, kids[0..1]; op Range only inside SetCtor and case labels
  SetCtor,      // `[a, b..c]`: an open-array argument or the right side of `in`
  Local,        // local variable or parameter: slot (deref when byRef)
  Global,       // script global: slot
  HostVar,      // host variable: slot
  RecField,     // record field: kids[0] base, slot = field index
  ArrayElem,    // kids[0] array, kids[1] index
  StrChar,      // kids[0] string, kids[1] index
  CallScript,   // routine, kids = args
  CallNative,   // native, kids = args
  CallMethod,   // method, kids[0] = object, rest args
  Construct,    // method (constructor), kids = args
  PropGet,      // prop, kids[0] = object, rest index args
  Intrinsic,    // intrinsic, kids = args
  TypeRef       // a type name used as an argument (High(TEnum), SizeOf)
};

enum class Op : std::uint8_t {
  None, Add, Sub, Mul, FDiv, IDiv, Mod, Shl, Shr, And, Or, Xor, Not, Neg, Pos,
  Eq, Ne, Lt, Le, Gt, Ge, In, Range
};

enum class Intr : std::uint8_t {
  None, Length, High, Low, SetLength, Inc, Dec, Ord, Chr, Succ, Pred, Assigned,
  Trunc, Round, Abs, Sqr, Delete, Insert, Odd, Cast
};

struct Expr {
  EK kind = EK::Literal;
  Pos pos;
  std::string name;                       // Intrinsic: the name as written
  Op op = Op::None;
  Value lit;                              // Literal
  std::vector<std::unique_ptr<Expr>> kids;
  bool hasParens = false;                 // call written with `(...)`

  // resolution
  const Type* type = nullptr;
  int slot = 0;
  bool byRef = false;
  Routine* routine = nullptr;
  const NativeRoutine* native = nullptr;
  const MethodInfo* method = nullptr;
  const PropertyInfo* prop = nullptr;
  Intr intrinsic = Intr::None;
  const Type* argType = nullptr;          // intrinsic's operand type; TypeRef's type
  // Per argument of a call: the parameter it binds to (types and modes).
  const std::vector<Param>* params = nullptr;
};

using ExprPtr = std::unique_ptr<Expr>;

enum class SK : std::uint8_t {
  Empty, Compound, Assign, Call, If, Case, While, Repeat, For, Break, Continue,
  Exit, TryExcept, TryFinally, Raise
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;

struct CaseArm {
  std::vector<ExprPtr> labels;  // values or Range expressions
  StmtPtr body;
};

struct ExceptHandler {
  std::string varName;          // empty: `on Exception do`
  std::string typeName;
  Pos pos;
  const ClassInfo* cls = nullptr;
  int slot = -1;                // frame slot of the exception variable
  StmtPtr body;
};

struct Stmt {
  SK kind = SK::Empty;
  Pos pos;
  int id = 0;                    // statement number inside its routine
  ExprPtr a, b, c;               // Assign: a := b; If/While/Repeat: a cond; For: a var, b from, c to
  std::vector<StmtPtr> body;     // Compound, Repeat, Try blocks
  std::vector<StmtPtr> body2;    // finally/except part
  StmtPtr s1, s2;                // If then/else, While/For body, Case else
  std::vector<CaseArm> arms;
  std::vector<ExceptHandler> handlers;
  bool downto = false;
  bool hasElse = false;          // except ... else
  bool appendInPlace = false;    // Assign `s := s + x` on a string variable
  // resolution
  const Type* assignType = nullptr;  // target type of an assignment or for variable
};

struct VarDecl {
  std::string name;
  Pos pos;
  const Type* type = nullptr;
  ExprPtr init;                  // typed constant or initialised variable
};

struct Routine {
  std::string name;
  Pos pos;
  int index = 0;                 // procedure number in messages
  Signature sig;
  bool isForward = false;
  bool defined = false;
  std::vector<const Type*> slotTypes;  // every frame slot: params, Result, locals
  std::vector<VarDecl> locals;
  int resultSlot = -1;
  StmtPtr body;
  int statementCount = 0;
};

}  // namespace pascalscript
