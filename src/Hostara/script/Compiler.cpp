#include "Hostara/script/Compiler.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "Hostara/script/Operations.h"

namespace pascalscript {

const Routine* Program::Find(std::string_view name) const {
  auto it = byName.find(platform::LowerCase(name));
  return it == byName.end() ? nullptr : it->second;
}

namespace {

constexpr int kMaxNesting = 200;       // expressions and statements inside each other
constexpr size_t kMaxErrors = 50;
// Values a static array or record may hold in all (nested ones included),
// so a declaration cannot ask for more memory than a page script needs.
constexpr std::int64_t kMaxStaticCells = 1 << 20;

std::int64_t Cells(const Type* t) {
  if (t->kind == TKind::Array) return (t->high - t->low + 1) * Cells(t->elem);
  if (t->kind == TKind::Record) {
    std::int64_t n = 0;
    for (const auto& f : t->fields) n += Cells(f.second);
    return std::max<std::int64_t>(n, 1);
  }
  return 1;
}

// Thrown to stop compiling after a syntax error (the error is recorded).
struct Abort {};

enum class SymKind : std::uint8_t { Type, Const, Global, Local, Routine, Refused };

struct Symbol {
  SymKind kind = SymKind::Const;
  const Type* type = nullptr;
  Value value;
  int slot = 0;
  bool byRef = false;
  Routine* routine = nullptr;
};

const std::unordered_map<std::string, Intr>& Intrinsics() {
  static const std::unordered_map<std::string, Intr> map = {
      {"length", Intr::Length}, {"high", Intr::High}, {"low", Intr::Low},
      {"setlength", Intr::SetLength}, {"inc", Intr::Inc}, {"dec", Intr::Dec},
      {"ord", Intr::Ord}, {"chr", Intr::Chr}, {"succ", Intr::Succ}, {"pred", Intr::Pred},
      {"assigned", Intr::Assigned}, {"trunc", Intr::Trunc}, {"round", Intr::Round},
      {"abs", Intr::Abs}, {"sqr", Intr::Sqr}, {"delete", Intr::Delete},
      {"insert", Intr::Insert}, {"odd", Intr::Odd}};
  return map;
}

class Compiler {
 public:
  Compiler(std::string_view source, const Library& lib, Library* registering,
           std::vector<CompileMessage>& errors)
      : lib_(lib), registering_(registering), errors_(errors) {
    try {
      toks_ = Tokenize(source);
    } catch (const LexError& e) {
      errors_.push_back({e.pos, e.message});
      lexFailed_ = true;
    }
    errorType_.kind = TKind::Variant;
    errorType_.name = "<error>";
  }

  std::unique_ptr<Program> CompileProgram() {
    if (lexFailed_) return nullptr;
    prog_ = std::make_unique<Program>();
    auto main = std::make_unique<Routine>();
    main->name = "(main)";
    cur_ = main.get();
    prog_->routines.push_back(std::move(main));
    scopes_.emplace_back();  // globals
    try {
      ProgramBody();
    } catch (const Abort&) {
    }
    if (!errors_.empty()) return nullptr;
    return std::move(prog_);
  }

  Signature Heading(std::string& name, bool& isConstructor) {
    if (lexFailed_) throw std::invalid_argument(errors_.front().text);
    scopes_.emplace_back();
    Signature sig;
    try {
      std::string kw = Is(Tok::Ident) ? platform::LowerCase(Cur().text) : "";
      bool isFunction = Is(Tok::KwFunction);
      isConstructor = kw == "constructor";
      if (!isFunction && !Is(Tok::KwProcedure) && !isConstructor) Fail(Cur().pos, "'procedure' or 'function' expected");
      Next();
      name = ExpectIdent();
      sig.params = Params();
      if (isFunction) {
        Expect(Tok::Colon);
        sig.result = TypeName();
      }
      Accept(Tok::Semi);
      if (!Is(Tok::End)) Fail(Cur().pos, "End of heading expected");
    } catch (const Abort&) {
    }
    if (!errors_.empty()) throw std::invalid_argument(errors_.front().text);
    return sig;
  }

  const Type* TypeDefinition(const std::string& name) {
    if (lexFailed_) throw std::invalid_argument(errors_.front().text);
    scopes_.emplace_back();
    const Type* t = nullptr;
    try {
      t = TypeSpec(name);
      if (!Is(Tok::End)) Fail(Cur().pos, "End of type expected");
    } catch (const Abort&) {
    }
    if (!errors_.empty()) throw std::invalid_argument(errors_.front().text);
    // Enumeration values become host constants.
    for (auto& [key, sym] : scopes_.back()) {
      if (sym.kind == SymKind::Const) registering_->AddConstant(key, sym.type, sym.value);
    }
    return t;
  }

 private:
  // ---- tokens and errors ----
  const Token& Cur() const { return toks_[at_]; }
  const Token& Ahead(size_t n) const { return toks_[std::min(at_ + n, toks_.size() - 1)]; }
  bool Is(Tok k) const { return Cur().kind == k; }
  void Next() {
    if (at_ + 1 < toks_.size()) ++at_;
  }
  bool Accept(Tok k) {
    if (!Is(k)) return false;
    Next();
    return true;
  }
  void Expect(Tok k) {
    if (!Accept(k)) Fail(Cur().pos, TokName(k) + " expected but " + TokName(Cur().kind) + " found");
  }
  std::string ExpectIdent() {
    if (!Is(Tok::Ident)) Fail(Cur().pos, "Identifier expected but " + TokName(Cur().kind) + " found");
    std::string s = Cur().text;
    Next();
    return s;
  }
  [[noreturn]] void Fail(Pos pos, std::string message) {
    errors_.push_back({pos, std::move(message)});
    throw Abort{};
  }
  void Error(Pos pos, std::string message) {
    errors_.push_back({pos, std::move(message)});
    if (errors_.size() >= kMaxErrors) throw Abort{};
  }

  struct DepthGuard {
    DepthGuard(Compiler& c, Pos pos) : c_(c) {
      if (++c_.depth_ > kMaxNesting) c_.Fail(pos, "Nesting too deep");
    }
    ~DepthGuard() { --c_.depth_; }
    Compiler& c_;
  };

  // ---- types ----
  Type* NewType(TKind kind, std::string name) {
    if (registering_) return registering_->NewType(kind, std::move(name));
    prog_->types.push_back(std::make_unique<Type>());
    Type* t = prog_->types.back().get();
    t->kind = kind;
    t->name = std::move(name);
    return t;
  }

  static std::string TypeText(const Type* t) { return t->name.empty() ? "anonymous type" : t->name; }

  bool IsError(const Type* t) const { return t == &errorType_; }

  bool Assignable(const Type* from, const Type* to) const {
    if (from == to || IsError(from) || IsError(to)) return true;
    switch (to->kind) {
      case TKind::Variant:
        return from->kind != TKind::Void && from != lib_.tSetCtor && from->kind != TKind::Array &&
               from->kind != TKind::Record;
      case TKind::Int: return from->kind == TKind::Int || from->kind == TKind::Variant;
      case TKind::Float:
        return from->kind == TKind::Int || from->kind == TKind::Float || from->kind == TKind::Variant;
      case TKind::Bool: return from->kind == TKind::Bool || from->kind == TKind::Variant;
      case TKind::Char: return from->kind == TKind::Char || from->kind == TKind::Variant;
      case TKind::Str: return from->IsText() || from->kind == TKind::Variant;
      case TKind::Enum: return from->kind == TKind::Variant;
      case TKind::Class:
        return from->kind == TKind::Nil || (from->kind == TKind::Class && from->cls->InheritsFrom(to->cls));
      case TKind::DynArray:
        return from->kind == TKind::Nil ||
               (from->kind == TKind::DynArray && from != lib_.tSetCtor && from->elem && to->elem &&
                Assignable(from->elem, to->elem) && Assignable(to->elem, from->elem));
      default: return false;
    }
  }

  bool SameForReference(const Type* a, const Type* b) const {
    if (!Assignable(a, b) || !Assignable(b, a)) return false;
    if (a->kind == TKind::Int && b->kind == TKind::Int) return a->bits == b->bits && a->isUnsigned == b->isUnsigned;
    return a->kind == b->kind || IsError(a) || IsError(b);
  }

  void CheckAssignable(const Type* from, const Type* to, Pos pos) {
    if (!Assignable(from, to)) Error(pos, "Incompatible types: '" + TypeText(to) + "' and '" + TypeText(from) + "'");
  }

  // ---- symbols ----
  const Symbol* FindSymbol(const std::string& key) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto found = it->find(key);
      if (found != it->end()) return &found->second;
    }
    return nullptr;
  }

  void Declare(const std::string& name, Pos pos, Symbol sym) {
    auto& scope = scopes_.back();
    auto [it, added] = scope.emplace(platform::LowerCase(name), std::move(sym));
    if (!added) Error(pos, "Duplicate identifier '" + name + "'");
  }

  const Type* FindTypeName(const std::string& key) const {
    if (const Symbol* s = FindSymbol(key)) return s->kind == SymKind::Type ? s->type : nullptr;
    return lib_.FindType(key);
  }

  bool InRoutine() const { return cur_ != prog_->routines[0].get() || scopes_.size() > 1; }

  // A variable in the current frame (routine locals, or the main block's
  // hidden slots) or, at the top level, a script global.
  Symbol DeclareVariable(const std::string& name, Pos pos, const Type* type, ExprPtr init, bool local) {
    Symbol sym;
    sym.type = type;
    if (local) {
      sym.kind = SymKind::Local;
      sym.slot = static_cast<int>(cur_->slotTypes.size());
      cur_->slotTypes.push_back(type);
      VarDecl d{name, pos, type, nullptr};
      d.init = std::move(init);
      cur_->locals.push_back(std::move(d));
    } else {
      sym.kind = SymKind::Global;
      sym.slot = static_cast<int>(prog_->globals.size());
      prog_->globals.push_back(VarDecl{name, pos, type, std::move(init)});
    }
    Declare(name, pos, sym);
    return sym;
  }

  // ---- program structure ----
  void ProgramBody() {
    if (Accept(Tok::KwProgram)) {
      ExpectIdent();
      Expect(Tok::Semi);
    } else if (Is(Tok::KwUnit)) {
      Fail(Cur().pos, "Units are not supported");
    }
    if (Accept(Tok::KwUses)) {
      // Every library is always present; the list only documents intent.
      do {
        ExpectIdent();
        while (Accept(Tok::Dot)) ExpectIdent();
      } while (Accept(Tok::Comma));
      Expect(Tok::Semi);
    }
    Declarations();
    if (Is(Tok::KwBegin)) {
      Routine& main = *prog_->routines[0];
      main.body = Compound();
      Expect(Tok::Dot);
    } else if (!Is(Tok::End)) {
      Fail(Cur().pos, "'begin' expected but " + TokName(Cur().kind) + " found");
    } else {
      prog_->routines[0]->body = std::make_unique<Stmt>();
    }
    for (const auto& r : prog_->routines) {
      if (r->isForward && !r->defined) Error(r->pos, "Unsatisfied forward or external declaration: '" + r->name + "'");
    }
  }

  void Declarations() {
    for (;;) {
      switch (Cur().kind) {
        case Tok::KwConst: ConstSection(); break;
        case Tok::KwType: TypeSection(); break;
        case Tok::KwVar: VarSection(); break;
        case Tok::KwProcedure: case Tok::KwFunction:
          if (InRoutine()) Fail(Cur().pos, "Nested routines are not supported");
          RoutineDecl();
          break;
        default:
          if (Is(Tok::Ident) && platform::LowerCase(Cur().text) == "constructor") Fail(Cur().pos, "Script classes are not supported");
          return;
      }
    }
  }

  void ConstSection() {
    Next();
    do {
      Pos pos = Cur().pos;
      std::string name = ExpectIdent();
      if (Accept(Tok::Colon)) {
        const Type* t = TypeSpec("");
        Expect(Tok::Eq);
        ExprPtr init = Expression();
        CheckAssignable(init->type, t, init->pos);
        DeclareVariable(name, pos, t, std::move(init), InRoutine());
      } else {
        Expect(Tok::Eq);
        ExprPtr e = Expression();
        Symbol sym;
        sym.kind = SymKind::Const;
        sym.type = e->type;
        if (e->kind != EK::Literal) {
          Error(e->pos, "Constant expression expected");
          sym.type = &errorType_;
        } else {
          sym.value = e->lit;
        }
        Declare(name, pos, std::move(sym));
      }
      Expect(Tok::Semi);
    } while (Is(Tok::Ident));
  }

  void TypeSection() {
    Next();
    do {
      Pos pos = Cur().pos;
      std::string name = ExpectIdent();
      Expect(Tok::Eq);
      Symbol sym;
      sym.kind = SymKind::Type;
      sym.type = TypeSpec(name);
      Expect(Tok::Semi);
      Declare(name, pos, std::move(sym));
    } while (Is(Tok::Ident));
  }

  void VarSection() {
    Next();
    do {
      std::vector<std::pair<std::string, Pos>> names;
      do {
        Pos pos = Cur().pos;
        names.emplace_back(ExpectIdent(), pos);
      } while (Accept(Tok::Comma));
      Expect(Tok::Colon);
      const Type* t = TypeSpec("");
      ExprPtr init;
      if (Accept(Tok::Eq)) {
        if (names.size() != 1) Error(Cur().pos, "Only one variable can be initialized");
        init = Expression();
        CheckAssignable(init->type, t, init->pos);
      }
      Expect(Tok::Semi);
      for (auto& [name, pos] : names) DeclareVariable(name, pos, t, std::move(init), InRoutine());
    } while (Is(Tok::Ident));
  }

  std::int64_t ConstOrdinal() {
    ExprPtr e = Expression();
    if (e->kind != EK::Literal || !e->type->IsOrdinal()) {
      Error(e->pos, "Constant expression expected");
      return 0;
    }
    return Ordinal(e->lit);
  }

  const Type* TypeName() {
    Pos pos = Cur().pos;
    std::string name = ExpectIdent();
    const Type* t = FindTypeName(platform::LowerCase(name));
    if (!t) {
      const std::string* refusal = lib_.FindRefusal(platform::LowerCase(name));
      Error(pos, refusal ? *refusal : "Unknown type '" + name + "'");
      t = &errorType_;
    }
    if (t->kind == TKind::Str && Accept(Tok::LBrack)) {  // string[20]
      ConstOrdinal();
      Expect(Tok::RBrack);
    }
    return t;
  }

  const Type* TypeSpec(const std::string& name) {
    Pos pos = Cur().pos;
    switch (Cur().kind) {
      case Tok::LParen: {
        Next();
        Type* t = NewType(TKind::Enum, name.empty() ? "enumeration" : name);
        do {
          Pos vpos = Cur().pos;
          std::string v = ExpectIdent();
          Symbol sym;
          sym.kind = SymKind::Const;
          sym.type = t;
          sym.value = Value::Int(static_cast<std::int64_t>(t->enumNames.size()));
          t->enumNames.push_back(v);
          Declare(v, vpos, std::move(sym));
        } while (Accept(Tok::Comma));
        Expect(Tok::RParen);
        return t;
      }
      case Tok::KwArray: {
        Next();
        if (Accept(Tok::LBrack)) {
          std::vector<std::pair<std::int64_t, std::int64_t>> dims;
          do {
            std::int64_t lo = 0;
            std::int64_t hi = 0;
            const Type* index = Is(Tok::Ident) ? FindTypeName(platform::LowerCase(Cur().text)) : nullptr;
            if (index && Ahead(1).kind != Tok::DotDot) {
              Next();
              if (index->kind == TKind::Enum) {
                hi = static_cast<std::int64_t>(index->enumNames.size()) - 1;
              } else if (index->kind == TKind::Bool) {
                hi = 1;
              } else if (index->kind == TKind::Char || (index->kind == TKind::Int && index->bits == 8)) {
                hi = 255;
              } else {
                Error(pos, "Array index type too large");
              }
            } else {
              lo = ConstOrdinal();
              Expect(Tok::DotDot);
              hi = ConstOrdinal();
            }
            if (hi < lo || hi - lo >= kMaxStaticCells) {
              Error(pos, "Invalid array bounds");
              hi = lo;
            }
            dims.emplace_back(lo, hi);
          } while (Accept(Tok::Comma));
          Expect(Tok::RBrack);
          Expect(Tok::KwOf);
          const Type* elem = TypeSpec("");
          for (auto it = dims.rbegin(); it != dims.rend(); ++it) {
            Type* t = NewType(TKind::Array, it + 1 == dims.rend() ? name : "");
            t->low = it->first;
            t->high = std::max(it->second, it->first - 1);
            t->elem = elem;
            if (Cells(t) > kMaxStaticCells) {
              Error(pos, "Array too large");
              t->high = t->low;
              t->elem = lib_.tInteger;
            }
            elem = t;
          }
          return elem;
        }
        Expect(Tok::KwOf);
        const Type* elem = TypeSpec("");
        Type* t = NewType(TKind::DynArray, name.empty() ? "array of " + TypeText(elem) : name);
        t->elem = elem;
        return t;
      }
      case Tok::KwRecord: {
        Next();
        Type* t = NewType(TKind::Record, name.empty() ? "record" : name);
        while (!Is(Tok::KwEnd)) {
          std::vector<std::pair<std::string, Pos>> names;
          do {
            Pos fpos = Cur().pos;
            names.emplace_back(ExpectIdent(), fpos);
          } while (Accept(Tok::Comma));
          Expect(Tok::Colon);
          const Type* ft = TypeSpec("");
          for (auto& [fname, fpos] : names) {
            if (t->FieldIndex(platform::LowerCase(fname)) >= 0) Error(fpos, "Duplicate identifier '" + fname + "'");
            t->fields.emplace_back(fname, ft);
            if (Cells(t) > kMaxStaticCells) {
              Error(fpos, "Record too large");
              t->fields.back().second = lib_.tInteger;
            }
          }
          if (!Accept(Tok::Semi)) break;
        }
        Expect(Tok::KwEnd);
        return t;
      }
      case Tok::KwSet: Fail(pos, "Set types are not supported");
      case Tok::KwClass: case Tok::KwInterface: Fail(pos, "Script classes are not supported");
      case Tok::Caret: Fail(pos, "Pointer types are not supported");
      case Tok::KwProcedure: case Tok::KwFunction: Fail(pos, "Procedural types are not supported");
      case Tok::Ident:
        if (Ahead(1).kind != Tok::DotDot) return TypeName();
        [[fallthrough]];
      case Tok::IntLit: case Tok::Minus: case Tok::StrLit: {
        std::int64_t lo = ConstOrdinal();
        Expect(Tok::DotDot);
        std::int64_t hi = ConstOrdinal();
        if (hi < lo) Error(pos, "Invalid subrange");
        return lib_.tInt64;
      }
      default: Fail(pos, "Type expected but " + TokName(Cur().kind) + " found");
    }
  }

  std::vector<Param> Params() {
    std::vector<Param> params;
    if (!Accept(Tok::LParen)) return params;
    if (Accept(Tok::RParen)) return params;
    do {
      ParamMode mode = ParamMode::Value;
      if (Accept(Tok::KwVar)) mode = ParamMode::Var;
      else if (Accept(Tok::KwConst)) mode = ParamMode::Const;
      else if (Accept(Tok::KwOut)) mode = ParamMode::Out;
      std::vector<std::string> names;
      do names.push_back(ExpectIdent());
      while (Accept(Tok::Comma));
      if (!Is(Tok::Colon)) Fail(Cur().pos, "Untyped parameters are not supported");
      Next();
      const Type* t = nullptr;
      if (Accept(Tok::KwArray)) {
        Expect(Tok::KwOf);
        if (Accept(Tok::KwConst)) {
          t = lib_.tArrayOfConst;
        } else {
          const Type* elem = TypeName();
          Type* open = NewType(TKind::DynArray, "array of " + TypeText(elem));
          open->elem = elem;
          open->openArray = true;
          t = open;
        }
      } else {
        t = TypeName();
      }
      if (Is(Tok::Eq)) Fail(Cur().pos, "Default parameter values are not supported");
      for (auto& n : names) params.push_back(Param{n, t, mode});
    } while (Accept(Tok::Semi));
    Expect(Tok::RParen);
    return params;
  }

  static bool SameSignature(const Signature& a, const Signature& b) {
    if (a.params.size() != b.params.size() || a.result != b.result) return false;
    for (size_t n = 0; n < a.params.size(); ++n) {
      if (a.params[n].type != b.params[n].type || a.params[n].mode != b.params[n].mode) return false;
    }
    return true;
  }

  void RoutineDecl() {
    bool isFunction = Is(Tok::KwFunction);
    Pos pos = Cur().pos;
    Next();
    Pos namePos = Cur().pos;
    std::string name = ExpectIdent();
    if (Is(Tok::Dot)) Fail(Cur().pos, "Script classes are not supported");
    Signature sig;
    sig.params = Params();
    if (isFunction) {
      Expect(Tok::Colon);
      sig.result = TypeName();
    }
    Expect(Tok::Semi);
    bool forward = false;
    for (;;) {
      if (Accept(Tok::KwForward)) {
        forward = true;
        Expect(Tok::Semi);
      } else if (Is(Tok::KwExternal)) {
        // Downloaded scripts must not load libraries of their own.
        Error(Cur().pos, "Functions of outside libraries cannot be declared in a script: '" + name + "'");
        while (!Is(Tok::Semi) && !Is(Tok::End)) Next();
        Expect(Tok::Semi);
        Symbol sym;
        sym.kind = SymKind::Refused;
        Declare(name, namePos, std::move(sym));
        return;
      } else if (Is(Tok::Ident) && kDirectives.count(platform::LowerCase(Cur().text))) {
        Next();
        Expect(Tok::Semi);
      } else {
        break;
      }
    }
    Routine* r = nullptr;
    std::string key = platform::LowerCase(name);
    auto& globals = scopes_.front();
    auto existing = globals.find(key);
    if (existing != globals.end() && existing->second.kind == SymKind::Routine &&
        existing->second.routine->isForward && !existing->second.routine->defined && !forward) {
      r = existing->second.routine;
      if (!SameSignature(r->sig, sig)) Error(namePos, "Declaration of '" + name + "' differs from previous declaration");
    } else {
      auto owned = std::make_unique<Routine>();
      r = owned.get();
      r->name = name;
      r->pos = pos;
      r->index = static_cast<int>(prog_->routines.size());
      r->sig = sig;
      prog_->routines.push_back(std::move(owned));
      Symbol sym;
      sym.kind = SymKind::Routine;
      sym.routine = r;
      Declare(name, namePos, std::move(sym));
      prog_->byName.emplace(key, r);
    }
    if (forward) {
      r->isForward = true;
      return;
    }
    r->defined = true;
    r->pos = pos;
    Routine* saved = cur_;
    cur_ = r;
    scopes_.emplace_back();
    for (size_t n = 0; n < r->sig.params.size(); ++n) {
      const Param& p = r->sig.params[n];
      Symbol sym;
      sym.kind = SymKind::Local;
      sym.type = p.type;
      sym.slot = static_cast<int>(n);
      sym.byRef = p.ByRef();
      r->slotTypes.push_back(p.type);
      Declare(p.name, namePos, std::move(sym));
    }
    if (r->sig.result) {
      r->resultSlot = static_cast<int>(r->slotTypes.size());
      r->slotTypes.push_back(r->sig.result);
      Symbol sym;
      sym.kind = SymKind::Local;
      sym.type = r->sig.result;
      sym.slot = r->resultSlot;
      Declare("Result", namePos, std::move(sym));
    }
    Declarations();
    r->body = Compound();
    Expect(Tok::Semi);
    scopes_.pop_back();
    cur_ = saved;
  }

  // ---- statements ----
  StmtPtr NewStmt(SK kind, Pos pos) {
    auto s = std::make_unique<Stmt>();
    s->kind = kind;
    s->pos = pos;
    s->id = ++cur_->statementCount;
    return s;
  }

  StmtPtr Compound() {
    Pos pos = Cur().pos;
    Expect(Tok::KwBegin);
    auto s = NewStmt(SK::Compound, pos);
    s->body = StatementList();
    ExpectAfterStatements(Tok::KwEnd);
    return s;
  }

  // After a statement list: a token that could start another statement
  // means the separator is missing.
  void ExpectAfterStatements(Tok k) {
    if (Is(k)) {
      Next();
      return;
    }
    switch (Cur().kind) {
      case Tok::Ident: case Tok::KwBegin: case Tok::KwIf: case Tok::KwCase: case Tok::KwWhile:
      case Tok::KwRepeat: case Tok::KwFor: case Tok::KwTry: case Tok::KwRaise: case Tok::KwExit:
      case Tok::KwBreak: case Tok::KwContinue:
        Fail(Cur().pos, "';' expected but " + TokName(Cur().kind) + " found");
      default:
        Expect(k);
    }
  }

  std::vector<StmtPtr> StatementList() {
    std::vector<StmtPtr> list;
    for (;;) {
      StmtPtr s = Statement();
      if (s->kind != SK::Empty) list.push_back(std::move(s));
      if (!Accept(Tok::Semi)) break;
    }
    return list;
  }

  StmtPtr Statement() {
    DepthGuard guard(*this, Cur().pos);
    Pos pos = Cur().pos;
    switch (Cur().kind) {
      case Tok::KwBegin: return Compound();
      case Tok::KwIf: return IfStmt();
      case Tok::KwCase: return CaseStmt();
      case Tok::KwWhile: {
        Next();
        auto s = NewStmt(SK::While, pos);
        s->a = Condition();
        Expect(Tok::KwDo);
        ++loops_;
        s->s1 = Statement();
        --loops_;
        return s;
      }
      case Tok::KwRepeat: {
        Next();
        auto s = NewStmt(SK::Repeat, pos);
        ++loops_;
        s->body = StatementList();
        --loops_;
        ExpectAfterStatements(Tok::KwUntil);
        s->a = Condition();
        return s;
      }
      case Tok::KwFor: return ForStmt();
      case Tok::KwTry: return TryStmt();
      case Tok::KwRaise: return RaiseStmt();
      case Tok::KwBreak: case Tok::KwContinue: {
        bool isBreak = Is(Tok::KwBreak);
        Next();
        if (loops_ == 0) Error(pos, std::string(isBreak ? "'Break'" : "'Continue'") + " outside of a loop");
        return NewStmt(isBreak ? SK::Break : SK::Continue, pos);
      }
      case Tok::KwExit: {
        Next();
        auto s = NewStmt(SK::Exit, pos);
        if (Accept(Tok::LParen)) {
          s->a = Expression();
          Expect(Tok::RParen);
          if (!cur_->sig.result) {
            Error(s->a->pos, "Exit with a value is only allowed in a function");
          } else {
            CheckAssignable(s->a->type, cur_->sig.result, s->a->pos);
            s->assignType = cur_->sig.result;
          }
        }
        return s;
      }
      case Tok::KwWith: Fail(pos, "'with' is not supported");
      case Tok::Semi: case Tok::KwEnd: case Tok::KwUntil: case Tok::KwExcept:
      case Tok::KwFinally: case Tok::KwElse:
        return NewStmt(SK::Empty, pos);
      case Tok::Ident: return SimpleStatement();
      default: Fail(pos, "Statement expected but " + TokName(Cur().kind) + " found");
    }
  }

  ExprPtr Condition() {
    ExprPtr e = Expression();
    if (e->type->kind != TKind::Bool && e->type->kind != TKind::Variant) {
      Error(e->pos, "Type mismatch: Boolean expected");
    }
    return e;
  }

  StmtPtr IfStmt() {
    Pos pos = Cur().pos;
    Next();
    auto s = NewStmt(SK::If, pos);
    s->a = Condition();
    Expect(Tok::KwThen);
    s->s1 = Statement();
    if (Accept(Tok::KwElse)) s->s2 = Statement();
    return s;
  }

  StmtPtr CaseStmt() {
    Pos pos = Cur().pos;
    Next();
    auto s = NewStmt(SK::Case, pos);
    s->a = Expression();
    const Type* st = s->a->type;
    if (!st->IsOrdinal() && st->kind != TKind::Str && st->kind != TKind::Variant) {
      Error(s->a->pos, "Ordinal or string expression expected");
    }
    Expect(Tok::KwOf);
    while (!Is(Tok::KwElse) && !Is(Tok::KwEnd)) {
      CaseArm arm;
      do {
        ExprPtr lo = Expression();
        CheckCaseLabel(*lo, st);
        if (Is(Tok::DotDot)) {
          Pos rpos = Cur().pos;
          Next();
          ExprPtr hi = Expression();
          CheckCaseLabel(*hi, st);
          auto range = MakeExpr(EK::Binary, rpos, lib_.tBoolean);
          range->op = Op::Range;
          range->kids.push_back(std::move(lo));
          range->kids.push_back(std::move(hi));
          arm.labels.push_back(std::move(range));
        } else {
          arm.labels.push_back(std::move(lo));
        }
      } while (Accept(Tok::Comma));
      Expect(Tok::Colon);
      arm.body = Statement();
      s->arms.push_back(std::move(arm));
      if (!Accept(Tok::Semi)) break;
    }
    if (Accept(Tok::KwElse)) {
      auto els = NewStmt(SK::Compound, Cur().pos);
      els->body = StatementList();
      s->s2 = std::move(els);
    }
    Expect(Tok::KwEnd);
    return s;
  }

  void CheckCaseLabel(const Expr& label, const Type* selector) {
    if (label.kind != EK::Literal) {
      Error(label.pos, "Constant expression expected");
    } else if (!Comparable(label.type, selector)) {
      Error(label.pos, "Incompatible types: '" + TypeText(selector) + "' and '" + TypeText(label.type) + "'");
    }
  }

  StmtPtr ForStmt() {
    Pos pos = Cur().pos;
    Next();
    auto s = NewStmt(SK::For, pos);
    Pos vpos = Cur().pos;
    s->a = Designator();
    if (s->a->kind != EK::Local && s->a->kind != EK::Global && !IsError(s->a->type)) {
      Error(vpos, "For loop control variable must be a simple local or global variable");
    } else if (!s->a->type->IsOrdinal() && !IsError(s->a->type)) {
      Error(vpos, "Ordinal type required");
    }
    s->assignType = s->a->type;
    Expect(Tok::Assign);
    s->b = Expression();
    CheckAssignable(s->b->type, s->a->type, s->b->pos);
    if (Accept(Tok::KwDownto)) {
      s->downto = true;
    } else {
      Expect(Tok::KwTo);
    }
    s->c = Expression();
    CheckAssignable(s->c->type, s->a->type, s->c->pos);
    Expect(Tok::KwDo);
    ++loops_;
    s->s1 = Statement();
    --loops_;
    return s;
  }

  StmtPtr TryStmt() {
    Pos pos = Cur().pos;
    Next();
    auto s = NewStmt(SK::TryExcept, pos);
    s->body = StatementList();
    if (Accept(Tok::KwFinally)) {
      s->kind = SK::TryFinally;
      s->body2 = StatementList();
    } else if (Accept(Tok::KwExcept)) {
      ++handlers_;
      if (Is(Tok::KwOn)) {
        while (Is(Tok::KwOn)) {
          ExceptHandler h;
          h.pos = Cur().pos;
          Next();
          std::string first = ExpectIdent();
          if (Accept(Tok::Colon)) {
            h.varName = first;
            h.typeName = ExpectIdent();
          } else {
            h.typeName = first;
          }
          const Type* t = FindTypeName(platform::LowerCase(h.typeName));
          if (!t || t->kind != TKind::Class) {
            Error(h.pos, "Unknown exception class '" + h.typeName + "'");
            t = lib_.exceptionClass->type;
          }
          h.cls = t->cls;
          Expect(Tok::KwDo);
          scopes_.emplace_back();
          if (!h.varName.empty()) {
            Symbol sym = DeclareVariable(h.varName, h.pos, t, nullptr, true);
            h.slot = sym.slot;
          }
          h.body = Statement();
          scopes_.pop_back();
          s->handlers.push_back(std::move(h));
          if (!Accept(Tok::Semi)) break;
        }
        if (Accept(Tok::KwElse)) {
          s->hasElse = true;
          s->body2 = StatementList();
        }
      } else {
        s->body2 = StatementList();
      }
      --handlers_;
    } else {
      Fail(Cur().pos, "'except' or 'finally' expected but " + TokName(Cur().kind) + " found");
    }
    Expect(Tok::KwEnd);
    return s;
  }

  StmtPtr RaiseStmt() {
    Pos pos = Cur().pos;
    Next();
    auto s = NewStmt(SK::Raise, pos);
    if (Is(Tok::Semi) || Is(Tok::KwEnd) || Is(Tok::KwElse) || Is(Tok::KwUntil) || Is(Tok::KwExcept) ||
        Is(Tok::KwFinally)) {
      if (handlers_ == 0) Error(pos, "'raise' without an exception is only allowed in an exception handler");
      return s;
    }
    s->a = Expression();
    const Type* t = s->a->type;
    if (!IsError(t) && (t->kind != TKind::Class || !t->cls->InheritsFrom(lib_.exceptionClass))) {
      Error(s->a->pos, "Exception object expected");
    }
    return s;
  }

  StmtPtr SimpleStatement() {
    Pos pos = Cur().pos;
    // Inside a function, assigning to its own name sets the result.
    if (cur_->sig.result && Ahead(1).kind == Tok::Assign && platform::LowerCase(Cur().text) == platform::LowerCase(cur_->name)) {
      Next();
      Next();
      auto s = NewStmt(SK::Assign, pos);
      s->a = MakeExpr(EK::Local, pos, cur_->sig.result);
      s->a->slot = cur_->resultSlot;
      s->b = Expression();
      CheckAssignable(s->b->type, cur_->sig.result, s->b->pos);
      s->assignType = cur_->sig.result;
      return s;
    }
    ExprPtr target = Designator();
    if (Is(Tok::Assign)) {
      Pos apos = Cur().pos;
      Next();
      auto s = NewStmt(SK::Assign, pos);
      s->b = Expression();
      if (!IsError(target->type)) {
        if (target->kind == EK::PropGet) {
          if (!target->prop->set) Error(apos, "Property '" + target->prop->name + "' is read-only");
        } else if (target->kind == EK::StrChar) {
          if (!IsAddressable(*target->kids[0])) Error(apos, "Left side cannot be assigned to");
        } else if (!IsAddressable(*target)) {
          Error(apos, "Left side cannot be assigned to");
        }
        CheckAssignable(s->b->type, target->type, s->b->pos);
      }
      s->assignType = target->type;
      s->a = std::move(target);
      s->appendInPlace = IsAppend(*s->a, *s->b);
      return s;
    }
    switch (target->kind) {
      case EK::CallScript: case EK::CallNative: case EK::CallMethod: case EK::Construct: case EK::Intrinsic:
        break;
      default:
        if (!IsError(target->type)) Error(pos, "Statement expected");
    }
    auto s = NewStmt(SK::Call, pos);
    s->a = std::move(target);
    return s;
  }

  // `s := s + x` on a string variable can append to the variable's text
  // instead of copying it, when evaluating x cannot change s (no call of a
  // script routine in x).
  static bool IsAppend(const Expr& target, const Expr& value) {
    if (target.type->kind != TKind::Str || (target.kind != EK::Local && target.kind != EK::Global)) return false;
    if (value.kind != EK::Binary || value.op != Op::Add || value.type->kind != TKind::Str) return false;
    const Expr& left = *value.kids[0];
    if (left.kind != target.kind || left.slot != target.slot || left.type != target.type) return false;
    return !CallsScript(*value.kids[1]) && value.kids[1]->type->IsText();
  }

  static bool CallsScript(const Expr& e) {
    if (e.kind == EK::CallScript) return true;
    for (const auto& k : e.kids) {
      if (CallsScript(*k)) return true;
    }
    return false;
  }

  static bool IsAddressable(const Expr& e) {
    switch (e.kind) {
      case EK::Local: case EK::Global: case EK::HostVar: return true;
      case EK::RecField: return IsAddressable(*e.kids[0]) || e.kids[0]->kind == EK::ArrayElem;
      case EK::ArrayElem: return e.kids[0]->type->kind == TKind::DynArray || IsAddressable(*e.kids[0]);
      default: return false;
    }
  }

  // ---- expressions ----
  ExprPtr MakeExpr(EK kind, Pos pos, const Type* type) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->pos = pos;
    e->type = type;
    return e;
  }

  ExprPtr Literal(Pos pos, Value v, const Type* t) {
    auto e = MakeExpr(EK::Literal, pos, t);
    e->lit = std::move(v);
    return e;
  }

  ExprPtr ErrorExpr(Pos pos) { return MakeExpr(EK::Literal, pos, &errorType_); }

  ExprPtr Expression() {
    DepthGuard guard(*this, Cur().pos);
    ExprPtr left = SimpleExpr();
    Op op = Op::None;
    switch (Cur().kind) {
      case Tok::Eq: op = Op::Eq; break;
      case Tok::Ne: op = Op::Ne; break;
      case Tok::Lt: op = Op::Lt; break;
      case Tok::Le: op = Op::Le; break;
      case Tok::Gt: op = Op::Gt; break;
      case Tok::Ge: op = Op::Ge; break;
      case Tok::KwIn: op = Op::In; break;
      default: return left;
    }
    Pos pos = Cur().pos;
    Next();
    ExprPtr right = SimpleExpr();
    return BinaryNode(op, std::move(left), std::move(right), pos);
  }

  ExprPtr SimpleExpr() {
    ExprPtr left = Term();
    for (;;) {
      Op op = Op::None;
      switch (Cur().kind) {
        case Tok::Plus: op = Op::Add; break;
        case Tok::Minus: op = Op::Sub; break;
        case Tok::KwOr: op = Op::Or; break;
        case Tok::KwXor: op = Op::Xor; break;
        default: return left;
      }
      Pos pos = Cur().pos;
      Next();
      left = BinaryNode(op, std::move(left), Term(), pos);
    }
  }

  ExprPtr Term() {
    ExprPtr left = Factor();
    for (;;) {
      Op op = Op::None;
      switch (Cur().kind) {
        case Tok::Star: op = Op::Mul; break;
        case Tok::Slash: op = Op::FDiv; break;
        case Tok::KwDiv: op = Op::IDiv; break;
        case Tok::KwMod: op = Op::Mod; break;
        case Tok::KwAnd: op = Op::And; break;
        case Tok::KwShl: op = Op::Shl; break;
        case Tok::KwShr: op = Op::Shr; break;
        default: return left;
      }
      Pos pos = Cur().pos;
      Next();
      left = BinaryNode(op, std::move(left), Factor(), pos);
    }
  }

  ExprPtr Factor() {
    DepthGuard guard(*this, Cur().pos);
    const Token& t = Cur();
    Pos pos = t.pos;
    switch (t.kind) {
      case Tok::IntLit: {
        std::int64_t n = t.intValue;
        Next();
        return Literal(pos, Value::Int(n), n >= INT32_MIN && n <= INT32_MAX ? lib_.tInteger : lib_.tInt64);
      }
      case Tok::FloatLit: {
        double d = t.floatValue;
        Next();
        return Literal(pos, Value::Float(d), lib_.tDouble);
      }
      case Tok::StrLit: {
        std::string s = t.text;
        Next();
        const Type* type = s.size() == 1 ? lib_.tChar : lib_.tString;
        return Literal(pos, Value::Str(std::move(s)), type);
      }
      case Tok::KwNil:
        Next();
        return Literal(pos, Value::Null(), lib_.tNil);
      case Tok::LParen: {
        Next();
        ExprPtr e = Expression();
        Expect(Tok::RParen);
        return e;
      }
      case Tok::KwNot: case Tok::Minus: case Tok::Plus: {
        Op op = t.kind == Tok::KwNot ? Op::Not : t.kind == Tok::Minus ? Op::Neg : Op::Pos;
        Next();
        return UnaryNode(op, Factor(), pos);
      }
      case Tok::LBrack: return SetConstructor();
      case Tok::At: Fail(pos, "Pointers are not supported");
      case Tok::Ident: {
        ExprPtr e = Designator();
        if (e->kind == EK::TypeRef) {
          Error(pos, "Expression expected, but type '" + TypeText(e->argType) + "' found");
          return ErrorExpr(pos);
        }
        return e;
      }
      default: Fail(pos, "Expression expected but " + TokName(t.kind) + " found");
    }
  }

  ExprPtr SetConstructor() {
    Pos pos = Cur().pos;
    Next();
    auto e = MakeExpr(EK::SetCtor, pos, lib_.tSetCtor);
    if (!Is(Tok::RBrack)) {
      do {
        ExprPtr lo = Expression();
        if (Is(Tok::DotDot)) {
          Pos rpos = Cur().pos;
          Next();
          auto range = MakeExpr(EK::Binary, rpos, lo->type);
          range->op = Op::Range;
          range->kids.push_back(std::move(lo));
          range->kids.push_back(Expression());
          e->kids.push_back(std::move(range));
        } else {
          e->kids.push_back(std::move(lo));
        }
      } while (Accept(Tok::Comma));
    }
    Expect(Tok::RBrack);
    return e;
  }

  const Type* IntResult(const Type* a, const Type* b) const {
    return (a->bits <= 32 && b->bits <= 32) ? lib_.tInteger : lib_.tInt64;
  }

  bool Comparable(const Type* a, const Type* b) const {
    if (IsError(a) || IsError(b)) return true;
    if (a->kind == TKind::Variant) return b->kind != TKind::Void && b != lib_.tSetCtor;
    if (b->kind == TKind::Variant) return a->kind != TKind::Void && a != lib_.tSetCtor;
    if (a->IsNumeric() && b->IsNumeric()) return true;
    if (a->IsText() && b->IsText()) return true;
    if (a->kind == TKind::Bool && b->kind == TKind::Bool) return true;
    if (a->kind == TKind::Enum) return a == b;
    bool aRef = a->kind == TKind::Class || a->kind == TKind::Nil || a->kind == TKind::DynArray;
    bool bRef = b->kind == TKind::Class || b->kind == TKind::Nil || b->kind == TKind::DynArray;
    return aRef && bRef && a != lib_.tSetCtor && b != lib_.tSetCtor;
  }

  const Type* BinaryType(Op op, const Type* a, const Type* b) const {
    if (IsError(a) || IsError(b)) return &errorType_;
    bool va = a->kind == TKind::Variant;
    bool vb = b->kind == TKind::Variant;
    auto simple = [&](const Type* t) {
      return t->IsNumeric() || t->IsText() || t->kind == TKind::Bool || t->kind == TKind::Variant;
    };
    switch (op) {
      case Op::Eq: case Op::Ne:
        return Comparable(a, b) ? lib_.tBoolean : nullptr;
      case Op::Lt: case Op::Le: case Op::Gt: case Op::Ge:
        if (a->kind == TKind::Class || a->kind == TKind::DynArray || a->kind == TKind::Nil) return nullptr;
        return Comparable(a, b) ? lib_.tBoolean : nullptr;
      case Op::Add:
        if ((a->IsText() || va) && (b->IsText() || vb) && !(va && vb)) return lib_.tString;
        [[fallthrough]];
      case Op::Sub: case Op::Mul:
        if (a->kind == TKind::Int && b->kind == TKind::Int) return IntResult(a, b);
        if (a->IsNumeric() && b->IsNumeric()) return lib_.tDouble;
        if ((va && simple(b)) || (vb && simple(a))) return lib_.tVariant;
        return nullptr;
      case Op::FDiv:
        if (a->IsNumeric() && b->IsNumeric()) return lib_.tDouble;
        if ((va && simple(b)) || (vb && simple(a))) return lib_.tVariant;
        return nullptr;
      case Op::IDiv: case Op::Mod: case Op::Shl: case Op::Shr:
        if (a->kind == TKind::Int && b->kind == TKind::Int) return IntResult(a, b);
        if ((va && (b->kind == TKind::Int || vb)) || (vb && a->kind == TKind::Int)) return lib_.tVariant;
        return nullptr;
      case Op::And: case Op::Or: case Op::Xor:
        if (a->kind == TKind::Bool && b->kind == TKind::Bool) return lib_.tBoolean;
        if (a->kind == TKind::Int && b->kind == TKind::Int) return IntResult(a, b);
        if ((va && (b->kind == TKind::Bool || b->kind == TKind::Int || vb)) ||
            (vb && (a->kind == TKind::Bool || a->kind == TKind::Int))) {
          return (a->kind == TKind::Bool || b->kind == TKind::Bool) ? lib_.tBoolean : lib_.tVariant;
        }
        return nullptr;
      default: return nullptr;
    }
  }

  ExprPtr BinaryNode(Op op, ExprPtr left, ExprPtr right, Pos pos) {
    auto e = MakeExpr(EK::Binary, pos, nullptr);
    e->op = op;
    if (op == Op::In) {
      e->type = lib_.tBoolean;
      if (right->kind != EK::SetCtor) {
        if (!IsError(right->type)) Error(right->pos, "Set constructor expected after 'in'");
      } else {
        for (auto& k : right->kids) {
          const Expr& item = k->op == Op::Range ? *k->kids[0] : *k;
          if (!Comparable(left->type, item.type)) {
            Error(item.pos, "Incompatible types: '" + TypeText(left->type) + "' and '" + TypeText(item.type) + "'");
          }
          if (k->op == Op::Range && !Comparable(left->type, k->kids[1]->type)) {
            Error(k->kids[1]->pos, "Incompatible types");
          }
        }
      }
    } else {
      e->type = BinaryType(op, left->type, right->type);
      if (!e->type) {
        Error(pos, "Incompatible types: '" + TypeText(left->type) + "' and '" + TypeText(right->type) + "'");
        e->type = &errorType_;
      }
    }
    bool foldable = left->kind == EK::Literal && right->kind == EK::Literal && op != Op::In &&
                    !IsError(e->type) && left->type->kind != TKind::Nil && right->type->kind != TKind::Nil;
    if (foldable) {
      try {
        Value v = Binary(op, left->lit, right->lit);
        return Literal(pos, Convert(std::move(v), e->type), e->type);
      } catch (const ScriptError& err) {
        Error(pos, err.what());
        return ErrorExpr(pos);
      }
    }
    e->kids.push_back(std::move(left));
    e->kids.push_back(std::move(right));
    return e;
  }

  ExprPtr UnaryNode(Op op, ExprPtr operand, Pos pos) {
    const Type* t = operand->type;
    const Type* result = nullptr;
    if (IsError(t) || t->kind == TKind::Variant) {
      result = t;
    } else if (op == Op::Not) {
      if (t->kind == TKind::Bool) result = lib_.tBoolean;
      else if (t->kind == TKind::Int) result = t;
    } else if (t->IsNumeric()) {
      result = t->kind == TKind::Int ? IntResult(t, t) : t;
    }
    if (!result) {
      Error(pos, "Incompatible types: operator not applicable to '" + TypeText(t) + "'");
      return ErrorExpr(pos);
    }
    if (operand->kind == EK::Literal && !IsError(result)) {
      try {
        return Literal(pos, Convert(Unary(op, operand->lit), result), result);
      } catch (const ScriptError& err) {
        Error(pos, err.what());
        return ErrorExpr(pos);
      }
    }
    auto e = MakeExpr(EK::Unary, pos, result);
    e->op = op;
    e->kids.push_back(std::move(operand));
    return e;
  }

  // Skips what follows a name that could not be resolved, so one unknown
  // name gives one message.
  void SkipPostfix() {
    for (;;) {
      if (Accept(Tok::Dot)) {
        if (Is(Tok::Ident)) Next();
      } else if (Is(Tok::LParen) || Is(Tok::LBrack)) {
        Tok close = Is(Tok::LParen) ? Tok::RParen : Tok::RBrack;
        Next();
        if (!Is(close)) {
          do Expression();
          while (Accept(Tok::Comma));
        }
        Expect(close);
      } else {
        return;
      }
    }
  }

  ExprPtr Designator() {
    Pos pos = Cur().pos;
    std::string name = ExpectIdent();
    std::string key = platform::LowerCase(name);
    ExprPtr e = ResolveName(name, key, pos);
    if (IsError(e->type) && e->kind == EK::Literal) {
      SkipPostfix();
      return e;
    }
    return Postfix(std::move(e));
  }

  ExprPtr ResolveName(const std::string& name, const std::string& key, Pos pos) {
    if (const Symbol* s = FindSymbol(key)) {
      switch (s->kind) {
        case SymKind::Type: {
          auto e = MakeExpr(EK::TypeRef, pos, s->type);
          e->argType = s->type;
          return e;
        }
        case SymKind::Const: return Literal(pos, s->value, s->type);
        case SymKind::Local: {
          auto e = MakeExpr(EK::Local, pos, s->type);
          e->slot = s->slot;
          e->byRef = s->byRef;
          return e;
        }
        case SymKind::Global: {
          auto e = MakeExpr(EK::Global, pos, s->type);
          e->slot = s->slot;
          return e;
        }
        case SymKind::Routine: {
          auto e = MakeExpr(EK::CallScript, pos, s->routine->sig.result ? s->routine->sig.result : lib_.tVoid);
          e->routine = s->routine;
          CallArgs(*e, s->routine->sig.params, pos);
          return e;
        }
        case SymKind::Refused: return ErrorExpr(pos);
      }
    }
    auto intr = Intrinsics().find(key);
    if (intr != Intrinsics().end()) return IntrinsicCall(intr->second, name, pos);
    if (const HostConstant* c = lib_.FindConstant(key)) return Literal(pos, c->value, c->type);
    int var = lib_.FindVariable(key);
    if (var >= 0) {
      auto e = MakeExpr(EK::HostVar, pos, lib_.VariableType(var));
      e->slot = var;
      return e;
    }
    if (const NativeRoutine* n = lib_.FindNative(key)) {
      auto e = MakeExpr(EK::CallNative, pos, n->sig.result ? n->sig.result : lib_.tVoid);
      e->native = n;
      CallArgs(*e, n->sig.params, pos);
      return e;
    }
    if (const Type* t = lib_.FindType(key)) {
      auto e = MakeExpr(EK::TypeRef, pos, t);
      e->argType = t;
      return e;
    }
    if (const std::string* refusal = lib_.FindRefusal(key)) {
      Error(pos, *refusal);
      return ErrorExpr(pos);
    }
    Error(pos, "Unknown identifier '" + name + "'");
    return ErrorExpr(pos);
  }

  std::vector<ExprPtr> ArgList(bool allowTypes) {
    std::vector<ExprPtr> args;
    if (!Accept(Tok::LParen)) return args;
    if (!Accept(Tok::RParen)) {
      do args.push_back(allowTypes ? TypeOrExpression() : Expression());
      while (Accept(Tok::Comma));
      Expect(Tok::RParen);
    }
    return args;
  }

  ExprPtr TypeOrExpression() {
    if (Is(Tok::Ident) && Ahead(1).kind != Tok::LParen && Ahead(1).kind != Tok::Dot) {
      const Type* t = FindTypeName(platform::LowerCase(Cur().text));
      if (t) {
        auto e = MakeExpr(EK::TypeRef, Cur().pos, t);
        e->argType = t;
        Next();
        return e;
      }
    }
    return Expression();
  }

  // Parses the arguments of a call (when present) and checks them against
  // the parameters; arguments are appended to `call.kids`.
  void CallArgs(Expr& call, const std::vector<Param>& params, Pos pos) {
    bool parens = Is(Tok::LParen);
    std::vector<ExprPtr> args = ArgList(false);
    call.hasParens = parens;
    call.params = &params;
    if (args.size() != params.size()) {
      Error(pos, std::string(args.size() < params.size() ? "Not enough" : "Too many") + " actual parameters");
    } else {
      for (size_t n = 0; n < args.size(); ++n) CheckArg(*args[n], params[n]);
    }
    for (auto& a : args) call.kids.push_back(std::move(a));
    if (!errors_.empty() && args.size() != params.size()) call.type = &errorType_;
  }

  void CheckArg(const Expr& arg, const Param& p) {
    if (IsError(arg.type)) return;
    if (p.ByRef()) {
      if (!IsAddressable(arg)) {
        Error(arg.pos, "Variable required");
      } else if (!SameForReference(arg.type, p.type)) {
        Error(arg.pos, "Types of actual and formal var parameters must be identical");
      }
      return;
    }
    if (p.type->openArray) {
      if (arg.kind == EK::SetCtor) {
        for (const auto& item : arg.kids) {
          if (item->op == Op::Range) {
            Error(item->pos, "Ranges are not allowed in an array constructor");
          } else {
            CheckAssignable(item->type, p.type->elem, item->pos);
          }
        }
        return;
      }
      if (arg.type->kind == TKind::DynArray && arg.type->elem && Assignable(arg.type->elem, p.type->elem)) return;
    }
    CheckAssignable(arg.type, p.type, arg.pos);
  }

  ExprPtr IntrinsicCall(Intr intr, const std::string& name, Pos pos) {
    bool typesAllowed = intr == Intr::High || intr == Intr::Low || intr == Intr::Length;
    std::vector<ExprPtr> args = ArgList(typesAllowed);
    auto e = MakeExpr(EK::Intrinsic, pos, lib_.tVoid);
    e->intrinsic = intr;
    e->name = name;
    auto want = [&](size_t lo, size_t hi) {
      if (args.size() < lo || args.size() > hi) {
        Error(pos, std::string(args.size() < lo ? "Not enough" : "Too many") + " actual parameters");
        return false;
      }
      for (auto& a : args) {
        if (IsError(a->type)) return false;
      }
      return true;
    };
    auto requireVar = [&](const Expr& a) {
      if (!IsAddressable(a)) Error(a.pos, "Variable required");
    };
    bool ok = false;
    const Type* t0 = nullptr;
    switch (intr) {
      case Intr::Length:
        e->type = lib_.tInteger;
        if ((ok = want(1, 1))) {
          t0 = args[0]->type;
          if (t0->kind == TKind::Array) return Literal(pos, Value::Int(t0->high - t0->low + 1), lib_.tInteger);
          if (args[0]->kind == EK::Literal && t0->IsText()) {
            return Literal(pos, Value::Int(static_cast<std::int64_t>(args[0]->lit.s.size())), lib_.tInteger);
          }
          if (!t0->IsText() && t0->kind != TKind::DynArray && t0->kind != TKind::Variant) ok = false;
        }
        break;
      case Intr::High: case Intr::Low:
        if ((ok = want(1, 1))) {
          t0 = args[0]->type;
          bool high = intr == Intr::High;
          if (args[0]->kind == EK::TypeRef || t0->kind == TKind::Array) {
            const Type* bt = t0;
            if (bt->kind == TKind::Array) {
              return Literal(pos, Value::Int(high ? bt->high : bt->low), lib_.tInteger);
            }
            if (bt->kind == TKind::Enum) {
              std::int64_t v = high ? static_cast<std::int64_t>(bt->enumNames.size()) - 1 : 0;
              return Literal(pos, Value::Int(v), bt);
            }
            if (bt->kind == TKind::Bool) return Literal(pos, Value::Bool(high), bt);
            if (bt->kind == TKind::Char) return Literal(pos, FromOrdinal(high ? 255 : 0, bt), bt);
            if (bt->kind == TKind::Int) {
              std::int64_t v = 0;
              if (bt->isUnsigned) {
                v = high ? static_cast<std::int64_t>((std::uint64_t{1} << bt->bits) - 1) : 0;
              } else if (bt->bits == 64) {
                v = high ? INT64_MAX : INT64_MIN;
              } else {
                v = high ? (std::int64_t{1} << (bt->bits - 1)) - 1 : -(std::int64_t{1} << (bt->bits - 1));
              }
              return Literal(pos, Value::Int(v), bt);
            }
            ok = false;
          } else if (t0->kind == TKind::DynArray || t0->kind == TKind::Str) {
            e->type = lib_.tInteger;
          } else {
            ok = false;
          }
        }
        break;
      case Intr::SetLength:
        if ((ok = want(2, 2))) {
          requireVar(*args[0]);
          t0 = args[0]->type;
          ok = (t0->kind == TKind::DynArray || t0->kind == TKind::Str) && args[1]->type->kind == TKind::Int;
        }
        break;
      case Intr::Inc: case Intr::Dec:
        if ((ok = want(1, 2))) {
          requireVar(*args[0]);
          t0 = args[0]->type;
          ok = (t0->kind == TKind::Int || t0->kind == TKind::Char || t0->kind == TKind::Enum) &&
               (args.size() == 1 || args[1]->type->kind == TKind::Int);
        }
        break;
      case Intr::Ord:
        e->type = lib_.tInteger;
        if ((ok = want(1, 1))) {
          t0 = args[0]->type;
          ok = t0->IsOrdinal() || t0->kind == TKind::Variant;
          if (ok && args[0]->kind == EK::Literal && t0->IsOrdinal()) return Literal(pos, Value::Int(Ordinal(args[0]->lit)), lib_.tInteger);
        }
        break;
      case Intr::Chr:
        e->type = lib_.tChar;
        if ((ok = want(1, 1))) {
          t0 = args[0]->type;
          ok = t0->kind == TKind::Int || t0->kind == TKind::Variant;
          if (ok && args[0]->kind == EK::Literal && t0->kind == TKind::Int) return Literal(pos, FromOrdinal(args[0]->lit.i, lib_.tChar), lib_.tChar);
        }
        break;
      case Intr::Succ: case Intr::Pred:
        if ((ok = want(1, 1))) {
          t0 = args[0]->type;
          e->type = t0;
          ok = t0->IsOrdinal();
        }
        break;
      case Intr::Assigned:
        e->type = lib_.tBoolean;
        if ((ok = want(1, 1))) {
          t0 = args[0]->type;
          ok = t0->kind == TKind::Class || t0->kind == TKind::DynArray || t0->kind == TKind::Variant;
        }
        break;
      case Intr::Trunc: case Intr::Round:
        e->type = lib_.tInt64;
        if ((ok = want(1, 1))) {
          t0 = args[0]->type;
          ok = t0->IsNumeric() || t0->kind == TKind::Variant;
        }
        break;
      case Intr::Abs: case Intr::Sqr:
        if ((ok = want(1, 1))) {
          t0 = args[0]->type;
          e->type = t0->kind == TKind::Int ? IntResult(t0, t0) : t0;
          ok = t0->IsNumeric() || t0->kind == TKind::Variant;
        }
        break;
      case Intr::Odd:
        e->type = lib_.tBoolean;
        if ((ok = want(1, 1))) {
          t0 = args[0]->type;
          ok = t0->kind == TKind::Int || t0->kind == TKind::Variant;
        }
        break;
      case Intr::Delete:
        if ((ok = want(3, 3))) {
          requireVar(*args[0]);
          t0 = args[0]->type;
          ok = t0->kind == TKind::Str && args[1]->type->kind == TKind::Int && args[2]->type->kind == TKind::Int;
        }
        break;
      case Intr::Insert:
        if ((ok = want(3, 3))) {
          requireVar(*args[1]);
          t0 = args[1]->type;
          ok = args[0]->type->IsText() && t0->kind == TKind::Str && args[2]->type->kind == TKind::Int;
        }
        break;
      default: break;
    }
    if (!ok) {
      bool counted = !args.empty() && !(std::any_of(args.begin(), args.end(), [&](auto& a) { return IsError(a->type); }));
      if (counted) Error(pos, "Invalid argument for '" + name + "'");
      e->type = &errorType_;
    }
    e->argType = t0;
    for (auto& a : args) {
      if (a->kind == EK::TypeRef) Error(a->pos, "Expression expected, but type found");
      e->kids.push_back(std::move(a));
    }
    return e;
  }

  bool Castable(const Type* from, const Type* to) const {
    if (Assignable(from, to) || from->kind == TKind::Variant || to->kind == TKind::Variant) return true;
    if (from->IsOrdinal() && to->IsOrdinal()) return true;
    if (from->IsNumeric() && to->kind == TKind::Float) return true;
    if (from->kind == TKind::Class && to->kind == TKind::Class) return true;
    return false;
  }

  ExprPtr Postfix(ExprPtr e) {
    for (;;) {
      if (IsError(e->type)) {
        SkipPostfix();
        return e;
      }
      if (Is(Tok::Dot)) {
        Next();
        Pos pos = Cur().pos;
        std::string member = ExpectIdent();
        e = Member(std::move(e), member, pos);
      } else if (Is(Tok::LBrack)) {
        Pos pos = Cur().pos;
        Next();
        std::vector<ExprPtr> idx;
        do idx.push_back(Expression());
        while (Accept(Tok::Comma));
        Expect(Tok::RBrack);
        e = Indexing(std::move(e), std::move(idx), pos);
      } else if (Is(Tok::LParen) && e->kind == EK::TypeRef) {
        Pos pos = Cur().pos;
        Next();
        ExprPtr arg = Expression();
        Expect(Tok::RParen);
        const Type* to = e->argType;
        if (!IsError(arg->type) && !Castable(arg->type, to)) {
          Error(pos, "Invalid type cast from '" + TypeText(arg->type) + "' to '" + TypeText(to) + "'");
          return ErrorExpr(pos);
        }
        auto cast = MakeExpr(EK::Intrinsic, e->pos, to);
        cast->intrinsic = Intr::Cast;
        cast->argType = arg->type;
        cast->kids.push_back(std::move(arg));
        e = std::move(cast);
      } else if (Is(Tok::LParen)) {
        Fail(Cur().pos, "';' expected but '(' found");
      } else if (Is(Tok::Caret)) {
        Fail(Cur().pos, "Pointers are not supported");
      } else {
        return e;
      }
    }
  }

  ExprPtr Member(ExprPtr base, const std::string& member, Pos pos) {
    std::string key = platform::LowerCase(member);
    const Type* t = base->type;
    if (base->kind == EK::TypeRef) {
      const MethodInfo* m = t->kind == TKind::Class ? t->cls->FindMethod(key) : nullptr;
      if (!m || !m->IsConstructor()) {
        Error(pos, "Unknown constructor '" + member + "' of '" + TypeText(t) + "'");
        SkipPostfix();
        return ErrorExpr(pos);
      }
      auto e = MakeExpr(EK::Construct, pos, t);
      e->method = m;
      CallArgs(*e, m->sig.params, pos);
      return e;
    }
    if (t->kind == TKind::Record) {
      int idx = t->FieldIndex(key);
      if (idx < 0) {
        Error(pos, "Unknown field '" + member + "'");
        SkipPostfix();
        return ErrorExpr(pos);
      }
      auto e = MakeExpr(EK::RecField, pos, t->fields[static_cast<size_t>(idx)].second);
      e->slot = idx;
      e->kids.push_back(std::move(base));
      return e;
    }
    if (t->kind == TKind::Class) {
      if (const MethodInfo* m = t->cls->FindMethod(key)) {
        if (m->IsConstructor()) {
          Error(pos, "Constructors must be called on the class");
          SkipPostfix();
          return ErrorExpr(pos);
        }
        auto e = MakeExpr(EK::CallMethod, pos, m->sig.result ? m->sig.result : lib_.tVoid);
        e->method = m;
        e->kids.push_back(std::move(base));
        CallArgs(*e, m->sig.params, pos);
        return e;
      }
      if (const PropertyInfo* p = t->cls->FindProperty(key)) {
        auto e = MakeExpr(EK::PropGet, pos, p->type);
        e->prop = p;
        e->params = &p->index;
        e->kids.push_back(std::move(base));
        if (!p->index.empty()) {
          Expect(Tok::LBrack);
          std::vector<ExprPtr> idx;
          do idx.push_back(Expression());
          while (Accept(Tok::Comma));
          Expect(Tok::RBrack);
          AttachIndex(*e, *p, std::move(idx), pos);
        }
        return e;
      }
      Error(pos, "Unknown member '" + member + "' of class '" + TypeText(t) + "'");
      SkipPostfix();
      return ErrorExpr(pos);
    }
    Error(pos, "Record, object or class type required");
    SkipPostfix();
    return ErrorExpr(pos);
  }

  void AttachIndex(Expr& e, const PropertyInfo& p, std::vector<ExprPtr> idx, Pos pos) {
    if (idx.size() != p.index.size()) {
      Error(pos, "Wrong number of indexes for property '" + p.name + "'");
    } else {
      for (size_t n = 0; n < idx.size(); ++n) CheckArg(*idx[n], p.index[n]);
    }
    for (auto& i : idx) e.kids.push_back(std::move(i));
  }

  ExprPtr Indexing(ExprPtr base, std::vector<ExprPtr> idx, Pos pos) {
    const Type* t = base->type;
    if (t->kind == TKind::Class) {
      const PropertyInfo* p = t->cls->FindDefaultProperty();
      if (!p) {
        Error(pos, "Class '" + TypeText(t) + "' has no default property");
        return ErrorExpr(pos);
      }
      auto e = MakeExpr(EK::PropGet, pos, p->type);
      e->prop = p;
      e->params = &p->index;
      e->kids.push_back(std::move(base));
      AttachIndex(*e, *p, std::move(idx), pos);
      return e;
    }
    for (auto& i : idx) {
      t = base->type;
      if (IsError(t)) return base;
      bool ordinalIndex = i->type->IsOrdinal() || i->type->kind == TKind::Variant || IsError(i->type);
      if (t->kind == TKind::Array || t->kind == TKind::DynArray) {
        if (!ordinalIndex) Error(i->pos, "Ordinal type required");
        auto e = MakeExpr(EK::ArrayElem, pos, t->elem);
        e->kids.push_back(std::move(base));
        e->kids.push_back(std::move(i));
        base = std::move(e);
      } else if (t->kind == TKind::Str) {
        if (i->type->kind != TKind::Int && i->type->kind != TKind::Variant && !IsError(i->type)) {
          Error(i->pos, "Integer index required");
        }
        auto e = MakeExpr(EK::StrChar, pos, lib_.tChar);
        e->kids.push_back(std::move(base));
        e->kids.push_back(std::move(i));
        base = std::move(e);
      } else {
        Error(pos, "Array type required");
        return ErrorExpr(pos);
      }
    }
    return base;
  }

  static inline const std::unordered_set<std::string> kDirectives = {
      "stdcall", "cdecl", "register", "pascal", "safecall", "overload", "inline"};

  const Library& lib_;
  Library* registering_;
  std::vector<CompileMessage>& errors_;
  std::vector<Token> toks_;
  size_t at_ = 0;
  bool lexFailed_ = false;
  std::unique_ptr<Program> prog_;
  Routine* cur_ = nullptr;
  std::vector<std::unordered_map<std::string, Symbol>> scopes_;
  Type errorType_;
  int depth_ = 0;
  int loops_ = 0;
  int handlers_ = 0;
};

}  // namespace

std::unique_ptr<Program> CompileScript(std::string_view source, const Library& lib,
                                       std::vector<CompileMessage>& errors) {
  errors.clear();
  return Compiler(source, lib, nullptr, errors).CompileProgram();
}

Signature ParseHeading(std::string_view heading, Library& lib, std::string& name, bool& isConstructor) {
  std::vector<CompileMessage> errors;
  return Compiler(heading, lib, &lib, errors).Heading(name, isConstructor);
}

const Type* ParseTypeDefinition(std::string_view definition, const std::string& name, Library& lib) {
  std::vector<CompileMessage> errors;
  return Compiler(definition, lib, &lib, errors).TypeDefinition(name);
}

}  // namespace pascalscript
