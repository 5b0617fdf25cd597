/*
 * Executes a checked syntax tree directly: Exec runs statements, Eval computes values and Address
 * finds the storage a write must reach. Routine calls lease a frame, fill its parameter slots and
 * enter Invoke, which makes that frame current for the body. Break, Continue and Exit travel as
 * Flow results, while failures travel as C++ exceptions: a ScriptError from an expression becomes
 * a ScriptException at the innermost statement, and a ScriptAbort passes through script handlers.
 * InitGlobals has to run before RunMain or Call, since it creates the global slots they use.
 */
#include "Hostara/script/Interpreter.h"

#include <cmath>

#include "Hostara/script/Operations.h"

namespace pascalscript {
namespace {

// SetLength refuses arrays above this bound, 1,048,576 elements, before it reserves memory for
// them.
constexpr std::int64_t kMaxArrayLength = std::int64_t{1} << 20;

// Follows a single reference level. One is enough for by-reference parameters because Address
// hands out the final target, not the slot that refers to it. The result may point into the
// argument, so it must not outlive it.
const Value& Plain(const Value& v) { return v.kind == Kind::Ref ? *v.ref : v; }

// Drops the fraction, so 2.9 gives 2 and -2.9 gives -2. The limits are plus and minus 2 to the
// 63rd: the upper one is excluded because it does not fit, the lower one is allowed because it
// does. Converting a value outside them would be undefined behaviour in C++.
std::int64_t TruncOrFail(double d) {
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) {
    throw ScriptError("Invalid floating point operation");
  }
  return static_cast<std::int64_t>(d);
}

}  // namespace

// Counts top-level runs so that the step and time budgets start afresh for
// each run the host starts, but not for runs started from inside the idle
// hook.
class Interpreter::RunScope {
 public:
  explicit RunScope(Interpreter& in) : in_(in) {
    // Only the outermost run sees zero here. A run started from the idle hook therefore keeps
    // spending the outer run's steps and time, and its stack use is measured from the outer run's
    // base.
    if (in_.runs_++ == 0) {
      in_.stackBase_ = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
      in_.steps_ = 0;
      in_.started_ = std::chrono::steady_clock::now();
      in_.handling_.clear();
    }
  }
  ~RunScope() { --in_.runs_; }

 private:
  Interpreter& in_;
};

// Installs a routine's frame for the duration of its body.
class Interpreter::FrameScope {
 public:
  // Remembers the caller's frame and routine so that the destructor restores them on every way
  // out, including a thrown exception. Otherwise a handler in the caller would read the slots of a
  // routine that has already ended.
  FrameScope(Interpreter& in, std::vector<Value>* frame, const Routine* r)
      : in_(in), frame_(in.frame_), routine_(in.routine_) {
    in_.frame_ = frame;
    in_.routine_ = r;
    ++in_.depth_;
  }
  ~FrameScope() {
    in_.frame_ = frame_;
    in_.routine_ = routine_;
    --in_.depth_;
  }

 private:
  Interpreter& in_;
  std::vector<Value>* frame_;
  const Routine* routine_;
};

// A frame of `size` empty values, taken from the spare frames and given
// back (emptied) at the end of the call.
class Interpreter::FrameLease {
 public:
  FrameLease(Interpreter& in, size_t size) : in_(in) {
    if (in_.spareFrames_.empty()) {
      frame_ = std::make_unique<std::vector<Value>>();
    } else {
      frame_ = std::move(in_.spareFrames_.back());
      in_.spareFrames_.pop_back();
    }
    // Spare frames come back cleared, so every slot made here is a fresh empty Value and nothing
    // leaks in from an earlier call.
    frame_->resize(size);
  }
  ~FrameLease() {
    // Clearing releases what the locals held at once, yet keeps the vector's capacity for the next
    // call.
    frame_->clear();
    in_.spareFrames_.push_back(std::move(frame_));
  }
  std::vector<Value>& get() { return *frame_; }

 private:
  Interpreter& in_;
  std::unique_ptr<std::vector<Value>> frame_;
};

Interpreter::Interpreter(const Program& program, const Library& lib, std::vector<Value>& hostVars)
    : program_(program), lib_(lib), hostVars_(hostVars) {}

// Works in two passes: every global first gets its type's default, then the initialisers run in
// declaration order. An initialiser that reads a later global thus sees that default, and globals_
// no longer grows while script code may hold pointers into it.
void Interpreter::InitGlobals() {
  RunScope run(*this);
  globals_.clear();
  for (const auto& g : program_.globals) globals_.push_back(DefaultValue(g.type));
  std::vector<Value> frame(program_.Main().slotTypes.size());
  // Initialisers are evaluated outside Invoke, so the main routine's frame is installed by hand to
  // give expressions a current frame and routine.
  FrameScope scope(*this, &frame, &program_.Main());
  for (size_t n = 0; n < program_.globals.size(); ++n) {
    const VarDecl& g = program_.globals[n];
    if (g.init) {
      try {
        globals_[n] = Convert(Eval(*g.init), g.type);
      } catch (const ScriptError& e) {
        // No statement surrounds an initialiser, so Exec cannot turn the error into a
        // ScriptException; it is done here with the position of the declaration.
        throw ScriptException{nullptr, e.what(), g.pos, 0, 0};
      }
    }
  }
}

void Interpreter::RunMain() {
  RunScope run(*this);
  FrameLease lease(*this, program_.Main().slotTypes.size());
  Invoke(program_.Main(), lease.get(), program_.Main().pos);
}

// Entry point for the host. The arguments must match the parameter count exactly.
Value Interpreter::Call(const Routine& r, std::vector<Value>& args) {
  RunScope run(*this);
  if (args.size() != r.sig.params.size()) throw ScriptError("Invalid number of parameters");
  FrameLease lease(*this, r.slotTypes.size());
  std::vector<Value>& frame = lease.get();
  for (size_t n = 0; n < args.size(); ++n) {
    const Param& p = r.sig.params[n];
    // A by-reference slot points straight at the host's element, unconverted, so the script's
    // writes show up in args. No owner is needed because the caller keeps args alive during the
    // call; args must not be resized meanwhile.
    frame[n] = p.ByRef() ? Value::Ref(&args[n], nullptr) : Convert(args[n], p.type);
  }
  return Invoke(r, frame, r.pos);
}

// Expects the parameter slots to be filled already and prepares the rest of the frame itself. The
// depth test comes before FrameScope counts the new call, so with a limit of 256 the 256th nested
// frame still runs and the next one aborts.
Value Interpreter::Invoke(const Routine& r, std::vector<Value>& frame, Pos at) {
  if (depth_ >= limits_.maxCallDepth) {
    throw ScriptAbort{"Stack overflow: more than " + std::to_string(limits_.maxCallDepth) + " nested calls", at,
                      routine_ ? routine_->index : r.index, 0};
  }
  if (limits_.maxStackBytes) {
    std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // Takes the distance in either direction, so the check does not depend on which way the stack
    // grows.
    std::uintptr_t used = here < stackBase_ ? stackBase_ - here : here - stackBase_;
    if (used > limits_.maxStackBytes) {
      throw ScriptAbort{"Stack overflow: nested calls use more than " + std::to_string(limits_.maxStackBytes) +
                            " bytes of stack",
                        at, routine_ ? routine_->index : r.index, 0};
    }
  }
  FrameScope scope(*this, &frame, &r);
  // Parameters occupy the first slots, so defaults start right after them. This also resets the
  // result slot, which gives a function that assigns no result its type's default.
  for (size_t n = r.sig.params.size(); n < r.slotTypes.size(); ++n) frame[n] = DefaultValue(r.slotTypes[n]);
  for (const VarDecl& local : r.locals) {
    if (local.init) {
      // Locals follow the parameters and the optional result slot. With two parameters and a
      // result, the first local has slot 0 + 2 + 1 = 3.
      size_t slot = static_cast<size_t>(&local - r.locals.data()) + r.sig.params.size() + (r.resultSlot >= 0 ? 1 : 0);
      frame[slot] = Convert(Eval(*local.init), local.type);
    }
  }
  // The returned Flow is dropped on purpose: an Exit ends this routine only and must not unwind
  // the caller's statements.
  if (r.body) Exec(*r.body);
  // The result can be moved out because the frame is discarded after the call.
  return r.resultSlot >= 0 ? std::move(frame[static_cast<size_t>(r.resultSlot)]) : Value();
}

// ---- expressions ----

Object& Interpreter::Deref(const Value& in) {
  // Accepts an object or a reference to one and rejects nil. The returned reference does not own
  // the object, so callers keep the Value they passed in.
  const Value& v = Plain(in);
  if (v.kind != Kind::Obj || !v.obj) throw ScriptError("Access to a nil object");
  return *v.obj;
}

// Maps a script index to a position in the aggregate. For an array whose lower bound is 5, index 7
// gives position 2; types of other kinds count from 0. A missing aggregate is reported as an index
// error. The pointer is good only while the aggregate lives, which the caller must ensure.
Value* Interpreter::Element(const Value& base, const Type* type, const Expr& index) {
  std::int64_t i = Ordinal(Eval(index));
  const Value& b = Plain(base);
  if (!b.agg) throw ScriptError("Index out of range (" + std::to_string(i) + ")");
  std::int64_t low = type->kind == TKind::Array ? type->low : 0;
  std::int64_t n = i - low;
  if (i < low || n >= static_cast<std::int64_t>(b.agg->items.size())) {
    throw ScriptError("Index out of range (" + std::to_string(i) + ")");
  }
  return &b.agg->items[static_cast<size_t>(n)];
}

// Returns where a variable is stored. When that place lies inside an aggregate, keep receives
// shared ownership of it, so the pointer survives even if script code replaces the array or record
// before the write. Callers must hold keep for as long as they use the pointer.
Value* Interpreter::Address(const Expr& e, std::shared_ptr<Aggregate>& keep) {
  switch (e.kind) {
    case EK::Local: {
      Value& v = (*frame_)[static_cast<size_t>(e.slot)];
      // The slot of a by-reference parameter already holds the target and its owner, so passing it
      // on again adds no second level of reference.
      if (e.byRef) {
        keep = v.agg;
        return v.ref;
      }
      return &v;
    }
    case EK::Global: return &globals_[static_cast<size_t>(e.slot)];
    case EK::HostVar: return &hostVars_[static_cast<size_t>(e.slot)];
    case EK::RecField: {
      Value base = Eval(*e.kids[0]);
      if (!base.agg) throw ScriptError("Access to a nil record");
      keep = base.agg;
      return &base.agg->items[static_cast<size_t>(e.slot)];
    }
    case EK::ArrayElem: {
      Value base = Eval(*e.kids[0]);
      Value* item = Element(base, e.kids[0]->type, *e.kids[1]);
      keep = Plain(base).agg;
      return item;
    }
    default: throw ScriptError("Variable required");
  }
}

Value Interpreter::ArgValue(const Expr& arg, const Param& p) {
  // A bracketed list given to an open array parameter becomes an array, each item converted to the
  // element type: [1, 2] for an array of floating point elements arrives as two floating point
  // values.
  if (arg.kind == EK::SetCtor && p.type->openArray) {
    auto agg = std::make_shared<Aggregate>();
    agg->items.reserve(arg.kids.size());
    for (const auto& item : arg.kids) agg->items.push_back(Convert(Eval(*item), p.type->elem));
    return Value::Agg(std::move(agg));
  }
  return Convert(Eval(arg), p.type);
}

// Calls a native function with copy-in, copy-out semantics for by-reference parameters: fn works
// on args, and the results are converted and stored afterwards. If fn throws, the script's
// variables stay as they were. The parameter first skips leading operands, such as the object of a
// method call at index 0.
template <class Fn>
Value Interpreter::CallHost(const std::vector<Param>& params, const Expr& call, size_t first, const Type* result,
                            Fn&& fn) {
  std::vector<Value> args;
  args.reserve(params.size());
  struct Out {
    Value* dst;
    std::shared_ptr<Aggregate> keep;
    size_t index;
  };
  std::vector<Out> outs;
  for (size_t n = 0; n < params.size(); ++n) {
    const Expr& a = *call.kids[first + n];
    const Param& p = params[n];
    if (p.ByRef()) {
      Out o{nullptr, nullptr, n};
      o.dst = Address(a, o.keep);
      args.push_back(*o.dst);
      outs.push_back(std::move(o));
    } else {
      args.push_back(ArgValue(a, p));
    }
  }
  Value r = fn(args);
  // Copies back in parameter order, so when one variable is passed twice the later parameter's
  // value remains.
  for (auto& o : outs) *o.dst = Convert(std::move(args[o.index]), params[o.index].type);
  return result && result->kind != TKind::Void ? Convert(std::move(r), result) : Value();
}

// Unlike CallHost, by-reference parameters here alias the caller's variable, so each write is
// visible at once. Arguments are evaluated while the caller's frame is still current; Invoke
// switches to the new frame only afterwards.
Value Interpreter::CallRoutine(const Routine& r, const Expr& call) {
  FrameLease lease(*this, r.slotTypes.size());
  std::vector<Value>& frame = lease.get();
  for (size_t n = 0; n < r.sig.params.size(); ++n) {
    const Param& p = r.sig.params[n];
    const Expr& a = *call.kids[n];
    if (p.ByRef()) {
      std::shared_ptr<Aggregate> keep;
      Value* dst = Address(a, keep);
      frame[n] = Value::Ref(dst, std::move(keep));
    } else {
      frame[n] = ArgValue(a, p);
    }
  }
  return Invoke(r, frame, call.pos);
}

// Computes an expression and returns its value by copy. Errors leave as ScriptError without a
// position, which Exec adds.
Value Interpreter::Eval(const Expr& e) {
  switch (e.kind) {
    case EK::Literal: return e.lit;
    case EK::Local: {
      const Value& v = (*frame_)[static_cast<size_t>(e.slot)];
      return e.byRef ? *v.ref : v;
    }
    case EK::Global: return globals_[static_cast<size_t>(e.slot)];
    case EK::HostVar: return hostVars_[static_cast<size_t>(e.slot)];
    case EK::RecField: {
      Value base = Eval(*e.kids[0]);
      if (!base.agg) throw ScriptError("Access to a nil record");
      return base.agg->items[static_cast<size_t>(e.slot)];
    }
    case EK::ArrayElem: {
      Value base = Eval(*e.kids[0]);
      return *Element(base, e.kids[0]->type, *e.kids[1]);
    }
    case EK::StrChar: {
      Value s = Eval(*e.kids[0]);
      std::int64_t i = Ordinal(Eval(*e.kids[1]));
      // Script strings count from 1, so index 1 reads byte 0 and the length itself is the last
      // valid index.
      if (i < 1 || i > static_cast<std::int64_t>(s.s.size())) {
        throw ScriptError("Index out of range (" + std::to_string(i) + ")");
      }
      return Value::Str(std::string(1, s.s[static_cast<size_t>(i - 1)]));
    }
    case EK::Unary: return Unary(e.op, Eval(*e.kids[0]));
    case EK::Binary: {
      // Tests the items one by one without building a set, and stops at the first hit. For 7 in
      // [1, 5..9], the comparison with 1 fails and the inclusive range then succeeds; later items
      // are not evaluated.
      if (e.op == Op::In) {
        Value x = Eval(*e.kids[0]);
        for (const auto& item : e.kids[1]->kids) {
          if (item->op == Op::Range) {
            if (Compare(x, Eval(*item->kids[0])) >= 0 && Compare(x, Eval(*item->kids[1])) <= 0) return Value::Bool(true);
          } else if (Equal(x, Eval(*item))) {
            return Value::Bool(true);
          }
        }
        return Value::Bool(false);
      }
      Value a = Eval(*e.kids[0]);
      // Boolean `and`/`or` stop as soon as the result is known.
      if (a.kind == Kind::Bool && (e.op == Op::And || e.op == Op::Or)) {
        if (e.op == Op::And && !a.i) return Value::Bool(false);
        if (e.op == Op::Or && a.i) return Value::Bool(true);
      }
      Value b = Eval(*e.kids[1]);
      if (a.kind == Kind::Int && b.kind == Kind::Int) {
        // The common integer cases without the general dispatch.
        auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
        switch (e.op) {
          case Op::Add: return Value::Int(static_cast<std::int64_t>(u(a.i) + u(b.i)));
          case Op::Sub: return Value::Int(static_cast<std::int64_t>(u(a.i) - u(b.i)));
          case Op::Mul: return Value::Int(static_cast<std::int64_t>(u(a.i) * u(b.i)));
          case Op::Eq: return Value::Bool(a.i == b.i);
          case Op::Ne: return Value::Bool(a.i != b.i);
          case Op::Lt: return Value::Bool(a.i < b.i);
          case Op::Le: return Value::Bool(a.i <= b.i);
          case Op::Gt: return Value::Bool(a.i > b.i);
          case Op::Ge: return Value::Bool(a.i >= b.i);
          default: break;
        }
      }
      return Binary(e.op, a, b);
    }
    case EK::SetCtor: {
      auto agg = std::make_shared<Aggregate>();
      for (const auto& item : e.kids) agg->items.push_back(Eval(*item));
      return Value::Agg(std::move(agg));
    }
    case EK::CallScript: return CallRoutine(*e.routine, e);
    case EK::CallNative:
      return CallHost(e.native->sig.params, e, 0, e.native->sig.result,
                      [&](std::vector<Value>& args) { return e.native->fn(args); });
    case EK::CallMethod: {
      // Holding the value in a local keeps the object alive through the call, even if the method's
      // effects clear the script variable it came from.
      Value self = Eval(*e.kids[0]);
      Object& obj = Deref(self);
      return CallHost(e.method->sig.params, e, 1, e.method->sig.result,
                      [&](std::vector<Value>& args) { return e.method->fn(obj, args); });
    }
    case EK::Construct: {
      // The factory returns an object instead of a Value, so the lambda hands it out through this
      // variable and CallHost is told there is no result.
      std::shared_ptr<Object> created;
      CallHost(e.method->sig.params, e, 0, nullptr, [&](std::vector<Value>& args) {
        created = e.method->factory(args);
        return Value();
      });
      if (!created) throw ScriptError("Could not create an object of class " + e.type->name);
      // A class the factory has already set is respected; otherwise the object takes the class
      // named in the script, which handler matching and casts rely on.
      if (!created->scriptClass) created->scriptClass = e.type->cls;
      return Value::Obj(std::move(created));
    }
    case EK::PropGet: {
      Value self = Eval(*e.kids[0]);
      Object& obj = Deref(self);
      if (!e.prop->get) throw ScriptError("Property " + e.prop->name + " is write-only");
      std::vector<Value> index;
      for (size_t n = 0; n < e.prop->index.size(); ++n) index.push_back(ArgValue(*e.kids[n + 1], e.prop->index[n]));
      return Convert(e.prop->get(obj, index), e.prop->type);
    }
    case EK::Intrinsic: return EvalIntrinsic(e);
    default: break;
  }
  throw ScriptError("Invalid expression");
}

Value Interpreter::EvalIntrinsic(const Expr& e) {
  auto arg = [&](size_t n) { return Eval(*e.kids[n]); };
  switch (e.intrinsic) {
    case Intr::Length: {
      Value v = arg(0);
      if (v.kind == Kind::Agg) return Value::Int(v.agg ? static_cast<std::int64_t>(v.agg->items.size()) : 0);
      if (v.kind == Kind::Str) return Value::Int(static_cast<std::int64_t>(v.s.size()));
      if (v.kind == Kind::Empty) return Value::Int(0);
      return Value::Int(static_cast<std::int64_t>(Convert(v, lib_.tString).s.size()));
    }
    // Strings run from 1 to their length, arrays from 0 to count - 1. An empty or unset array
    // gives High = -1, so a loop from 0 to High runs no rounds.
    case Intr::High: case Intr::Low: {
      Value v = arg(0);
      bool high = e.intrinsic == Intr::High;
      if (v.kind == Kind::Str) return Value::Int(high ? static_cast<std::int64_t>(v.s.size()) : 1);
      std::int64_t n = v.agg ? static_cast<std::int64_t>(v.agg->items.size()) : 0;
      return Value::Int(high ? n - 1 : 0);
    }
    case Intr::SetLength: {
      // The new length is evaluated before the address is taken, because evaluating it may run
      // script code that replaces the target. A negative length counts as 0.
      std::int64_t n = Ordinal(arg(1));
      std::shared_ptr<Aggregate> keep;
      Value* dst = Address(*e.kids[0], keep);
      if (n < 0) n = 0;
      if (e.argType->kind == TKind::Str) {
        if (n > kMaxTextLength) throw ScriptError("Out of memory");
        dst->s.resize(static_cast<size_t>(n), '\0');
        return Value();
      }
      if (n > kMaxArrayLength) throw ScriptError("Out of memory");
      // A new aggregate, never a resize in place: references into the old
      // one stay valid (see Value.h).
      auto fresh = std::make_shared<Aggregate>();
      fresh->items.reserve(static_cast<size_t>(n));
      // Growing from 3 to 5 elements copies 3 and appends 2 defaults; shrinking from 5 to 2 copies
      // only the first 2.
      size_t keepCount = dst->agg ? std::min(dst->agg->items.size(), static_cast<size_t>(n)) : 0;
      for (size_t k = 0; k < keepCount; ++k) fresh->items.push_back(dst->agg->items[k]);
      for (size_t k = keepCount; k < static_cast<size_t>(n); ++k) fresh->items.push_back(DefaultValue(e.argType->elem));
      *dst = Value::Agg(std::move(fresh));
      return Value();
    }
    case Intr::Inc: case Intr::Dec: {
      std::int64_t delta = e.kids.size() > 1 ? Ordinal(arg(1)) : 1;
      std::shared_ptr<Aggregate> keep;
      Value* dst = Address(*e.kids[0], keep);
      // Unsigned arithmetic makes a step past the 64-bit limits wrap instead of being undefined;
      // FromOrdinal then produces a value for the variable's type.
      std::uint64_t n = static_cast<std::uint64_t>(Ordinal(*dst));
      n = e.intrinsic == Intr::Inc ? n + static_cast<std::uint64_t>(delta) : n - static_cast<std::uint64_t>(delta);
      *dst = FromOrdinal(static_cast<std::int64_t>(n), e.argType);
      return Value();
    }
    case Intr::Ord: return Value::Int(Ordinal(arg(0)));
    // Keeps only the low eight bits, so 321 gives character 65 and -1 gives 255.
    case Intr::Chr: return FromOrdinal(Ordinal(arg(0)) & 255, lib_.tChar);
    case Intr::Succ: case Intr::Pred: {
      std::uint64_t n = static_cast<std::uint64_t>(Ordinal(arg(0)));
      n = e.intrinsic == Intr::Succ ? n + 1 : n - 1;
      return FromOrdinal(static_cast<std::int64_t>(n), e.argType);
    }
    case Intr::Assigned: {
      Value v = arg(0);
      if (v.kind == Kind::Obj) return Value::Bool(v.obj != nullptr);
      if (v.kind == Kind::Agg) return Value::Bool(v.agg != nullptr);
      return Value::Bool(v.kind != Kind::Null && v.kind != Kind::Empty);
    }
    case Intr::Trunc: return Value::Int(TruncOrFail(Convert(arg(0), lib_.tDouble).d));
    // Rounds by the current floating point mode, which by default sends halves to the even
    // neighbour: 2.5 gives 2 and 3.5 gives 4.
    case Intr::Round: return Value::Int(TruncOrFail(std::nearbyint(Convert(arg(0), lib_.tDouble).d)));
    case Intr::Abs: {
      Value v = Plain(arg(0));
      if (v.kind == Kind::Float) return Value::Float(std::fabs(v.d));
      if (v.kind == Kind::Int) return v.i < 0 ? Unary(Op::Neg, v) : v;
      return Value::Float(std::fabs(Convert(v, lib_.tDouble).d));
    }
    case Intr::Sqr: {
      // Evaluated once and used twice, so a call in the argument has its side effects only once.
      Value v = arg(0);
      return Binary(Op::Mul, v, v);
    }
    case Intr::Odd: return Value::Bool((Ordinal(arg(0)) & 1) != 0);
    case Intr::Delete: {
      std::int64_t index = Ordinal(arg(1));
      std::int64_t count = Ordinal(arg(2));
      std::shared_ptr<Aggregate> keep;
      Value* dst = Address(*e.kids[0], keep);
      std::int64_t size = static_cast<std::int64_t>(dst->s.size());
      // A start outside the string or a count below 1 changes nothing. The count is cut to what
      // remains: with 5 characters, index 4 and count 10, min(10, 2) removes the last 2.
      if (index >= 1 && index <= size && count > 0) {
        dst->s.erase(static_cast<size_t>(index - 1), static_cast<size_t>(std::min(count, size - index + 1)));
      }
      return Value();
    }
    case Intr::Insert: {
      std::string sub = arg(0).s;
      std::int64_t index = Ordinal(arg(2));
      std::shared_ptr<Aggregate> keep;
      Value* dst = Address(*e.kids[1], keep);
      std::int64_t size = static_cast<std::int64_t>(dst->s.size());
      // Positions outside the string are moved to its nearest end. With 3 characters, index 9
      // becomes 4, which appends, and index 0 becomes 1, which prepends.
      index = std::clamp<std::int64_t>(index, 1, size + 1);
      if (size + static_cast<std::int64_t>(sub.size()) > kMaxTextLength) throw ScriptError("Out of memory");
      dst->s.insert(static_cast<size_t>(index - 1), sub);
      return Value();
    }
    case Intr::Cast: {
      Value v = Plain(arg(0));
      const Type* to = e.type;
      const Type* from = e.argType;
      if (to->kind == TKind::Class) {
        // Nil and objects without a script class skip this check; any other object must be of the
        // target class or descend from it.
        if (v.kind == Kind::Obj && v.obj && v.obj->scriptClass && !v.obj->scriptClass->InheritsFrom(to->cls)) {
          throw ScriptError("Invalid class typecast");
        }
        return Convert(v, to);
      }
      // Casts between ordinal types go through the ordinal number, while other casts follow the
      // ordinary conversion rules.
      if (to->IsOrdinal() && from->IsOrdinal()) return FromOrdinal(Ordinal(v), to);
      return Convert(v, to);
    }
    default: break;
  }
  throw ScriptError("Invalid intrinsic");
}

// ---- statements ----

ScriptException Interpreter::MakeException(const std::string& message, const Stmt& s) {
  auto obj = std::make_shared<ExceptionObject>(message);
  obj->scriptClass = lib_.exceptionClass;
  return ScriptException{std::move(obj), message, s.pos, routine_ ? routine_->index : 0, s.id};
}

void Interpreter::Step(const Stmt& s) {
  ++steps_;
  // The limit itself is still allowed: with maxSteps 100, the 101st step aborts.
  if (limits_.maxSteps && steps_ > limits_.maxSteps) {
    throw ScriptAbort{"Script stopped: it ran more than " + std::to_string(limits_.maxSteps) + " steps", s.pos,
                      routine_ ? routine_->index : 0, s.id};
  }
  // Reads the clock only on every 1024th step to keep ordinary steps cheap, so a run can pass
  // maxTime by up to that many steps, or by one slow host call.
  if ((steps_ & 1023) == 0 && limits_.maxTime.count() > 0 &&
      std::chrono::steady_clock::now() - started_ > limits_.maxTime) {
    throw ScriptAbort{"Script stopped: it ran longer than " + std::to_string(limits_.maxTime.count()) + " ms", s.pos,
                      routine_ ? routine_->index : 0, s.id};
  }
  // Comes after the budget checks, so a run that is out of steps aborts without calling the host
  // again.
  if (limits_.idle && limits_.idleEvery && steps_ % limits_.idleEvery == 0) limits_.idle();
}

bool Interpreter::Truth(const Value& v) {
  const Value& p = Plain(v);
  return p.kind == Kind::Bool ? p.i != 0 : Convert(p, lib_.tBoolean).i != 0;
}

// Gives each failure the position of the innermost statement, since outer levels rethrow a
// finished ScriptException unchanged. The two clauses that only rethrow are essential: without
// them the last clause would turn a ScriptAbort into an exception the script could catch.
Interpreter::Flow Interpreter::Exec(const Stmt& s) {
  try {
    return ExecInner(s);
  } catch (const ScriptError& e) {
    throw MakeException(e.what(), s);
  } catch (const ScriptException&) {
    throw;
  } catch (const ScriptAbort&) {
    throw;
  } catch (const std::exception& e) {
    // A host function or the run time failed in its own way (out of memory,
    // an error of the platform): a run-time error of this statement.
    throw MakeException(e.what(), s);
  } catch (...) {
    throw MakeException(kUnknownFailure, s);
  }
}

// Stops at the first statement that does not end normally and passes its Flow up, leaving the
// enclosing loop or routine to act on it.
Interpreter::Flow Interpreter::ExecList(const std::vector<StmtPtr>& list) {
  for (const auto& s : list) {
    Flow f = Exec(*s);
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

void Interpreter::Assign(const Stmt& s) {
  const Expr& target = *s.a;
  if (target.kind == EK::PropGet) {
    Value self = Eval(*target.kids[0]);
    Object& obj = Deref(self);
    std::vector<Value> index;
    for (size_t n = 0; n < target.prop->index.size(); ++n) {
      index.push_back(ArgValue(*target.kids[n + 1], target.prop->index[n]));
    }
    // For a property, the object and the index values are evaluated before the right side; the
    // setter receives a value already converted to the property's type.
    target.prop->set(obj, index, Convert(Eval(*s.b), target.prop->type));
    return;
  }
  if (target.kind == EK::StrChar) {
    Value c = Convert(Eval(*s.b), lib_.tChar);
    std::int64_t i = Ordinal(Eval(*target.kids[1]));
    std::shared_ptr<Aggregate> keep;
    // Fetched after the value and the index, because evaluating those may run code that changes
    // the string or replaces its container.
    Value* str = Address(*target.kids[0], keep);
    if (i < 1 || i > static_cast<std::int64_t>(str->s.size())) {
      throw ScriptError("Index out of range (" + std::to_string(i) + ")");
    }
    str->s[static_cast<size_t>(i - 1)] = c.s[0];
    return;
  }
  std::shared_ptr<Aggregate> keep;
  // Appends only the right operand to the target, so building a long string in a loop does not
  // copy the whole text each time. The tail is a separate copy, which lets a string be appended to
  // itself.
  if (s.appendInPlace) {
    Value tail = Eval(*s.b->kids[1]);
    Value* dst = Address(target, keep);
    if (dst->s.size() + tail.s.size() > static_cast<size_t>(kMaxTextLength)) throw ScriptError("Out of memory");
    dst->s += tail.s;
    return;
  }
  // The right side comes first: a function called there may resize the target's array, and an
  // address taken earlier would lead into the old aggregate.
  Value v = Convert(Eval(*s.b), s.assignType);
  *Address(target, keep) = std::move(v);
}

Interpreter::Flow Interpreter::ExecInner(const Stmt& s) {
  // Counting before the dispatch means that even an empty statement uses up a step, so a while
  // loop with an empty body still meets the budgets.
  Step(s);
  switch (s.kind) {
    case SK::Empty: return Flow::Normal;
    case SK::Compound: return ExecList(s.body);
    case SK::Assign: Assign(s); return Flow::Normal;
    case SK::Call: Eval(*s.a); return Flow::Normal;
    case SK::If:
      if (Truth(Eval(*s.a))) return Exec(*s.s1);
      return s.s2 ? Exec(*s.s2) : Flow::Normal;
    case SK::While:
      // Continue needs no test of its own; it has already ended the body, and the loop goes on to
      // the condition.
      while (Truth(Eval(*s.a))) {
        Flow f = Exec(*s.s1);
        if (f == Flow::Break) break;
        if (f == Flow::Exit) return f;
      }
      return Flow::Normal;
    case SK::Repeat:
      for (;;) {
        Flow f = ExecList(s.body);
        if (f == Flow::Break) break;
        if (f == Flow::Exit) return f;
        if (Truth(Eval(*s.a))) break;
        // The body may be an empty list that takes no steps, so each further round is counted
        // here. Without it, an endless repeat with no statements would escape every budget.
        Step(s);
      }
      return Flow::Normal;
    case SK::For: return ExecFor(s);
    case SK::Case: return ExecCase(s);
    case SK::Break: return Flow::Break;
    case SK::Continue: return Flow::Continue;
    case SK::Exit:
      // Exit with a value stores it in the result slot, from which Invoke returns it.
      if (s.a) (*frame_)[static_cast<size_t>(routine_->resultSlot)] = Convert(Eval(*s.a), s.assignType);
      return Flow::Exit;
    case SK::TryExcept: return ExecTryExcept(s);
    case SK::TryFinally: return ExecTryFinally(s);
    case SK::Raise: {
      if (!s.a) {
        if (handling_.empty()) throw ScriptError("No exception to re-raise");
        // Rethrows a copy of the innermost exception being handled, with its original message and
        // position.
        throw ScriptException(handling_.back());
      }
      Value v = Eval(*s.a);
      Object& obj = Deref(v);
      auto* exc = dynamic_cast<ExceptionObject*>(&obj);
      // An object that is not an ExceptionObject can be raised too; it then carries an empty
      // message.
      throw ScriptException{Plain(v).obj, exc ? exc->message : std::string(), s.pos,
                            routine_ ? routine_->index : 0, s.id};
    }
  }
  return Flow::Normal;
}

Interpreter::Flow Interpreter::ExecFor(const Stmt& s) {
  // Both bounds are evaluated once, before the first round, so changes the body makes to them do
  // not affect the number of rounds.
  std::int64_t from = Ordinal(Convert(Eval(*s.b), s.assignType));
  std::int64_t to = Ordinal(Convert(Eval(*s.c), s.assignType));
  if (s.downto ? from < to : from > to) return Flow::Normal;
  for (std::int64_t i = from;; i = s.downto ? i - 1 : i + 1) {
    std::shared_ptr<Aggregate> keep;
    *Address(*s.a, keep) = FromOrdinal(i, s.assignType);
    Flow f = Exec(*s.s1);
    if (f == Flow::Break) break;
    if (f == Flow::Exit) return f;
    // Tested before the counter moves, so a loop ending at the largest integer does not overflow.
    // After a full run the script's variable still holds the last value, not one beyond it.
    if (i == to) break;
    Step(s);
  }
  return Flow::Normal;
}

Interpreter::Flow Interpreter::ExecCase(const Stmt& s) {
  // The selector is evaluated once, and the first arm with a matching label wins. Labels are read
  // as literals; a range such as 3..5 includes both ends.
  Value v = Eval(*s.a);
  for (const auto& arm : s.arms) {
    for (const auto& label : arm.labels) {
      bool hit = label->op == Op::Range
                     ? Compare(v, label->kids[0]->lit) >= 0 && Compare(v, label->kids[1]->lit) <= 0
                     : Equal(v, label->lit);
      if (hit) return Exec(*arm.body);
    }
  }
  return s.s2 ? Exec(*s.s2) : Flow::Normal;
}

Interpreter::Flow Interpreter::ExecTryExcept(const Stmt& s) {
  try {
    return ExecList(s.body);
  } catch (const ScriptException& caught) {
    // Records the exception for a bare raise while its handler runs. The destructor removes the
    // entry even when the handler itself throws, so nested handlers stay paired.
    struct Handling {
      Handling(Interpreter& in, const ScriptException& e) : in_(in) { in_.handling_.push_back(e); }
      ~Handling() { in_.handling_.pop_back(); }
      Interpreter& in_;
    } handling(*this, caught);
    if (s.handlers.empty()) return ExecList(s.body2);
    // An exception without an object is matched as if it had the library's exception class.
    const ClassInfo* cls = caught.object ? caught.object->scriptClass : lib_.exceptionClass;
    for (const auto& h : s.handlers) {
      // Handlers are tried in source order and a descendant class matches as well, so a handler
      // for a base class hides later ones for its descendants.
      if (cls && cls->InheritsFrom(h.cls)) {
        if (h.slot >= 0) (*frame_)[static_cast<size_t>(h.slot)] = Value::Obj(caught.object);
        return Exec(*h.body);
      }
    }
    if (s.hasElse) return ExecList(s.body2);
    // With no match and no else part, the original exception goes on to the next enclosing try.
    throw;
  }
}

Interpreter::Flow Interpreter::ExecTryFinally(const Stmt& s) {
  Flow f = Flow::Normal;
  try {
    f = ExecList(s.body);
  } catch (const ScriptAbort&) {
    throw;  // a stopped script runs nothing more
  } catch (...) {
    // The Flow of the finally part is ignored here, so an Exit in it does not swallow the
    // exception. An exception raised in it replaces the pending one.
    ExecList(s.body2);
    throw;
  }
  Flow after = ExecList(s.body2);
  // A jump out of the finally part overrides the body's own: if the body ends in Exit and the
  // finally part ends normally, Exit still takes effect afterwards.
  return after != Flow::Normal ? after : f;
}

}  // namespace pascalscript
