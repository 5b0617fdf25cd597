/*
 * Does the run-time work on script values: defaults, conversion to a declared type, comparison,
 * arithmetic and text forms. Binary sends comparisons to Equal and Compare, and the rest to IntOp
 * or FloatOp after ToInt, ToFloat or ParseInt has turned the operands into numbers. Integer
 * arithmetic is done in 64 bits whatever the declared types; a result is cut to a narrower width
 * only when Convert is called with that type. What can't be converted or computed raises a
 * ScriptError.
 */
#include "Hostara/script/Operations.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/numtext/NumberText.h"

namespace pascalscript {
namespace {

// Follows one reference, not a chain of them; the result refers to the caller's value and makes no
// copy.
const Value& Deref(const Value& v) { return v.kind == Kind::Ref ? *v.ref : v; }

// Cuts a 64-bit value to the width of t by keeping the low bits and reading them with or without a
// sign: 300 becomes 44 as an unsigned 8-bit value, and 200 becomes -56 as a signed one. Other
// widths pass unchanged.
std::int64_t Wrap(std::int64_t v, const Type* t) {
  switch (t->bits) {
    case 8: return t->isUnsigned ? static_cast<std::int64_t>(static_cast<std::uint8_t>(v))
                                 : static_cast<std::int64_t>(static_cast<std::int8_t>(v));
    case 16: return t->isUnsigned ? static_cast<std::int64_t>(static_cast<std::uint16_t>(v))
                                  : static_cast<std::int64_t>(static_cast<std::int16_t>(v));
    case 32: return t->isUnsigned ? static_cast<std::int64_t>(static_cast<std::uint32_t>(v))
                                  : static_cast<std::int64_t>(static_cast<std::int32_t>(v));
    default: return v;
  }
}

[[noreturn]] void CannotConvert(const Value& v, const char* to) {
  const char* from = "Unknown";
  switch (v.kind) {
    case Kind::Empty: from = "Empty"; break;
    case Kind::Null: from = "Null"; break;
    case Kind::Bool: from = "Boolean"; break;
    case Kind::Int: from = "Int64"; break;
    case Kind::Float: from = "Double"; break;
    case Kind::Str: from = "String"; break;
    case Kind::Agg: from = "Array"; break;
    case Kind::Obj: from = "Object"; break;
    case Kind::Ref: break;
  }
  throw ScriptError(std::string("Could not convert variant of type (") + from + ") into type (" + to + ")");
}

std::int64_t FloatToInt(double d) {
  // Must come before the cast, which is undefined for a value out of range. The bound is 2^63: as
  // a double it is the first value too large, while -2^63 itself still fits, hence >= on one side
  // and < on the other.
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) {
    throw ScriptError("Invalid floating point operation");
  }
  // With the default rounding mode, ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  return static_cast<std::int64_t>(std::nearbyint(d));  // banker's rounding, as Variant conversion
}

std::int64_t ToInt(const Value& v) {
  switch (v.kind) {
    case Kind::Empty: return 0;
    // True counts as -1, all bits set, so that bitwise operations with it keep the other operand:
    // True and 6 is 6.
    case Kind::Bool: return v.i ? -1 : 0;
    case Kind::Int: return v.i;
    case Kind::Float: return FloatToInt(v.d);
    case Kind::Str: {
      std::int64_t n = 0;
      // Whole numbers are tried first, because a double holds only 53 bits and would change a long
      // one such as 9007199254740993. Text such as "2.5" fails here and is then read as a float
      // and rounded to 2.
      if (ParseInt(v.s, n)) return n;
      double d = 0;
      if (ParseFloat(v.s, d)) return FloatToInt(d);
      CannotConvert(v, "Int64");
    }
    default: CannotConvert(v, "Int64");
  }
}

double ToFloat(const Value& v) {
  switch (v.kind) {
    case Kind::Empty: return 0;
    case Kind::Bool: return v.i ? -1 : 0;
    case Kind::Int: return static_cast<double>(v.i);
    case Kind::Float: return v.d;
    case Kind::Str: {
      double d = 0;
      if (ParseFloat(v.s, d)) return d;
      CannotConvert(v, "Double");
    }
    default: CannotConvert(v, "Double");
  }
}

bool ToBool(const Value& v) {
  switch (v.kind) {
    case Kind::Empty: return false;
    case Kind::Bool: case Kind::Int: return v.i != 0;
    case Kind::Float: return v.d != 0;
    case Kind::Str: {
      std::string l = platform::LowerCase(v.s);
      if (l == "true") return true;
      if (l == "false") return false;
      // Other text must spell a number and goes through ToInt, which rounds first: "0.4" becomes 0
      // and so false.
      return ToInt(v) != 0;
    }
    default: CannotConvert(v, "Boolean");
  }
}

// Gives fixed arrays and records value semantics: a new aggregate whose items are each converted
// to their declared type, so nested arrays and records are copied in turn. For a record the fields
// are looked up by item number, so the source must not have more items than t has fields.
Value CloneAggregate(const Value& v, const Type* t) {
  if (!v.agg) return DefaultValue(t);
  auto copy = std::make_shared<Aggregate>();
  copy->items.reserve(v.agg->items.size());
  for (size_t n = 0; n < v.agg->items.size(); ++n) {
    const Type* et = t->kind == TKind::Record ? t->fields[n].second : t->elem;
    copy->items.push_back(Convert(v.agg->items[n], et));
  }
  return Value::Agg(std::move(copy));
}

bool IsNumber(const Value& v) { return v.kind == Kind::Int || v.kind == Kind::Float || v.kind == Kind::Bool; }

// U and S move between signed and unsigned so that sums, differences and products wrap modulo
// 2^64; overflow on signed integers would be undefined.
std::uint64_t U(std::int64_t v) { return static_cast<std::uint64_t>(v); }
std::int64_t S(std::uint64_t v) { return static_cast<std::int64_t>(v); }

Value IntOp(Op op, std::int64_t a, std::int64_t b) {
  switch (op) {
    case Op::Add: return Value::Int(S(U(a) + U(b)));
    case Op::Sub: return Value::Int(S(U(a) - U(b)));
    case Op::Mul: return Value::Int(S(U(a) * U(b)));
    case Op::IDiv:
      if (b == 0) throw ScriptError("Division by zero");
      // The lowest Int64 divided by -1 doesn't fit and can stop the process on some processors.
      // Negating through unsigned gives the same quotient for other values and wraps that one back
      // to itself.
      if (b == -1) return Value::Int(S(0 - U(a)));
      // Division truncates toward zero, and the remainder takes the sign of a: -7 div 2 is -3, and
      // -7 mod 2 is -1.
      return Value::Int(a / b);
    case Op::Mod:
      if (b == 0) throw ScriptError("Division by zero");
      if (b == -1) return Value::Int(0);
      return Value::Int(a % b);
    case Op::FDiv:
      if (b == 0) throw ScriptError("Division by zero");
      return Value::Float(static_cast<double>(a) / static_cast<double>(b));
    // Shifting by 64 or more is undefined, so only the low six bits of the count are used: a shift
    // by 65 moves by 1.
    case Op::Shl: return Value::Int(S(U(a) << (b & 63)));
    // Shifts the unsigned form, so zeros come in from the left: -1 shr 1 is 9223372036854775807.
    case Op::Shr: return Value::Int(S(U(a) >> (b & 63)));
    case Op::And: return Value::Int(a & b);
    case Op::Or: return Value::Int(a | b);
    case Op::Xor: return Value::Int(a ^ b);
    default: break;
  }
  throw ScriptError("Invalid operation");
}

Value FloatOp(Op op, double a, double b) {
  switch (op) {
    case Op::Add: return Value::Float(a + b);
    case Op::Sub: return Value::Float(a - b);
    case Op::Mul: return Value::Float(a * b);
    case Op::FDiv:
      // Raised here because the plain division would quietly yield an infinity or NaN.
      if (b == 0) throw ScriptError("Division by zero");
      return Value::Float(a / b);
    default: break;
  }
  throw ScriptError("Invalid variant operation");
}

}  // namespace

Value DefaultValue(const Type* t) {
  switch (t->kind) {
    case TKind::Bool: return Value::Bool(false);
    case TKind::Int: case TKind::Enum: return Value::Int(0);
    case TKind::Float: return Value::Float(0);
    // A Char is held as text of one byte, so its default is a single zero byte and not an empty
    // string.
    case TKind::Char: return Value::Str(std::string(1, '\0'));
    case TKind::Str: return Value::Str("");
    case TKind::Array: {
      auto a = std::make_shared<Aggregate>();
      // Bounds are inclusive: 1..3 makes three items, and item n of the script sits at index n -
      // low. With high below low the array has no items.
      if (t->high >= t->low) {
        a->items.reserve(static_cast<size_t>(t->high - t->low + 1));
        for (std::int64_t n = t->low; n <= t->high; ++n) a->items.push_back(DefaultValue(t->elem));
      }
      return Value::Agg(std::move(a));
    }
    case TKind::Record: {
      auto a = std::make_shared<Aggregate>();
      for (const auto& f : t->fields) a->items.push_back(DefaultValue(f.second));
      return Value::Agg(std::move(a));
    }
    // A null aggregate stands for an empty dynamic array, so code that reads one must allow for
    // null.
    case TKind::DynArray: return Value::Agg(nullptr);
    case TKind::Class: case TKind::Nil: return Value::Obj(nullptr);
    default: return Value();
  }
}

// Brings a value to the form that a variable of type t holds. A reference is replaced by the value
// it points to, so the result has no tie to the variable it came from, except for the shared
// storage of dynamic arrays and objects.
Value Convert(Value v, const Type* t) {
  if (v.kind == Kind::Ref) v = *v.ref;
  switch (t->kind) {
    case TKind::Int:
      if (v.kind == Kind::Int) {
        v.i = Wrap(v.i, t);
        return v;
      }
      // The conversion comes first and the cut to width second: True becomes -1, which is 255 as a
      // Byte.
      return Value::Int(Wrap(ToInt(v), t));
    case TKind::Enum:
      return v.kind == Kind::Int ? v : Value::Int(ToInt(v));
    case TKind::Float:
      return v.kind == Kind::Float ? v : Value::Float(ToFloat(v));
    case TKind::Bool:
      return v.kind == Kind::Bool ? v : Value::Bool(ToBool(v));
    case TKind::Str:
      if (v.kind == Kind::Str) return v;
      // Null is refused here although ToText would give "" for it; Empty does become "".
      if (v.kind == Kind::Agg || v.kind == Kind::Obj || v.kind == Kind::Null) CannotConvert(v, "String");
      return Value::Str(v.ToText());
    case TKind::Char:
      if (v.kind == Kind::Str && v.s.size() == 1) return v;
      // Keeps the low byte only, so 321 gives the same character as 65. Text longer than one byte
      // yields its first byte, and empty text is an error.
      if (v.kind == Kind::Int) return Value::Str(std::string(1, static_cast<char>(v.i)));
      if (v.kind == Kind::Str && !v.s.empty()) return Value::Str(v.s.substr(0, 1));
      CannotConvert(v, "Char");
    case TKind::Array: case TKind::Record:
      if (v.kind != Kind::Agg) CannotConvert(v, "Array");
      // Fixed arrays and records are copied, while the dynamic arrays below return the same
      // aggregate, so a change to an item shows through both values.
      return CloneAggregate(v, t);
    case TKind::DynArray:
      if (v.kind == Kind::Null || v.kind == Kind::Empty) return Value::Agg(nullptr);
      if (v.kind != Kind::Agg) CannotConvert(v, "Array");
      return v;
    case TKind::Class: case TKind::Nil:
      if (v.kind == Kind::Null || v.kind == Kind::Empty) return Value::Obj(nullptr);
      // Only the kind is tested; which class the object has is not compared with t.
      if (v.kind != Kind::Obj) CannotConvert(v, "Object");
      return v;
    case TKind::Variant:
      // A nil object becomes Null inside a Variant, and the Class case above turns Null back into
      // nil.
      if (v.kind == Kind::Obj && !v.obj) return Value::Null();
      return v;
    case TKind::Void:
      return v;
  }
  return v;
}

// Accepts blanks around the number, one sign, and decimal digits or hex after `$` or `0x`. The
// whole text must be used up, and out is left alone on failure.
bool ParseInt(std::string_view text, std::int64_t& out) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  if (text.empty()) return false;
  bool neg = false;
  if (text.front() == '-' || text.front() == '+') {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  std::uint64_t value = 0;
  // Parsing into an unsigned value leaves room for full 64-bit hex and for the magnitude of the
  // lowest Int64. It also refuses a second minus, as in "--5".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (neg) {
    // The magnitude may reach 2^63, one more than for positive numbers, so "-9223372036854775808"
    // is accepted.
    if (value > (static_cast<std::uint64_t>(1) << 63)) return false;
    out = S(0 - value);
  } else {
    // The limit holds for decimal only. Hex may fill all 64 bits, so "$FFFFFFFFFFFFFFFF" gives -1.
    if (base == 10 && value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = S(value);
  }
  return true;
}

bool ParseFloat(std::string_view text, double& out) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  if (text.empty()) return false;
  // from_chars takes a leading minus but not a plus. It expects a point whatever the locale.
  if (text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars also reads "inf" and "nan", which the last test turns down. Unlike ParseInt, this
  // may have written to out even when it returns false, as with "5x".
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

std::int64_t Ordinal(const Value& in) {
  const Value& v = Deref(in);
  // A character's ordinal is its first byte read as unsigned, 0 to 255; empty text counts as 0.
  if (v.kind == Kind::Str) return v.s.empty() ? 0 : static_cast<unsigned char>(v.s[0]);
  // A Boolean gives its stored number here, not the -1 that ToInt makes of True.
  if (v.kind == Kind::Int || v.kind == Kind::Bool) return v.i;
  return ToInt(v);
}

Value FromOrdinal(std::int64_t n, const Type* t) {
  switch (t->kind) {
    case TKind::Char: return Value::Str(std::string(1, static_cast<char>(n)));
    // Only the lowest bit counts, so 2 gives False, whereas Convert takes any nonzero number as
    // True.
    case TKind::Bool: return Value::Bool((n & 1) != 0);
    case TKind::Int: return Value::Int(Wrap(n, t));
    default: return Value::Int(n);
  }
}

int Compare(const Value& ain, const Value& bin) {
  const Value& a = Deref(ain);
  const Value& b = Deref(bin);
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  // Integers are compared as integers, since two large neighbours can become the same double.
  if ((a.kind == Kind::Int || a.kind == Kind::Bool) && (b.kind == Kind::Int || b.kind == Kind::Bool)) {
    return sign(a.i, b.i);
  }
  if (a.kind == Kind::Str && b.kind == Kind::Str) {
    // Text is ordered byte by byte and by case, so "10" comes before "9"; with a number on one
    // side, as below, 10 is greater than 9.
    int c = a.s.compare(b.s);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (IsNumber(a) && IsNumber(b)) return sign(a.AsFloat(), b.AsFloat());
  // Variant comparisons of text with numbers compare numerically.
  if ((a.kind == Kind::Str && IsNumber(b)) || (IsNumber(a) && b.kind == Kind::Str)) {
    return sign(ToFloat(a), ToFloat(b));
  }
  if (a.kind == Kind::Empty || b.kind == Kind::Empty) {
    if (a.kind == b.kind) return 0;
    const Value& other = a.kind == Kind::Empty ? b : a;
    // Empty stands for "" beside text and for 0 beside a number. It goes first in this inner call,
    // so the result is negated when it was the right operand: for 5 against Empty, Compare(0, 5)
    // gives -1 and the answer is 1.
    int r = other.kind == Kind::Str ? Compare(Value::Str(""), other) : Compare(Value::Int(0), other);
    return a.kind == Kind::Empty ? r : -r;
  }
  throw ScriptError("Invalid variant operation");
}

bool Equal(const Value& ain, const Value& bin) {
  const Value& a = Deref(ain);
  const Value& b = Deref(bin);
  auto isRef = [](const Value& v) { return v.kind == Kind::Obj || v.kind == Kind::Null || v.kind == Kind::Agg; };
  // Objects and arrays are equal only if they are the same one in memory; their contents are not
  // looked at.
  if (isRef(a) && isRef(b)) {
    const void* pa = a.kind == Kind::Obj ? static_cast<const void*>(a.obj.get()) : a.agg.get();
    const void* pb = b.kind == Kind::Obj ? static_cast<const void*>(b.obj.get()) : b.agg.get();
    return pa == pb;
  }
  // Null against a plain value is simply unequal. Compare would raise an error for it.
  if (a.kind == Kind::Null || b.kind == Kind::Null) return a.kind == b.kind;
  return Compare(a, b) == 0;
}

Value Binary(Op op, const Value& ain, const Value& bin) {
  const Value& a = Deref(ain);
  const Value& b = Deref(bin);
  switch (op) {
    // Comparisons are settled before the check on kinds below, because Null, objects and arrays
    // may be tested for equality but not used in arithmetic.
    case Op::Eq: return Value::Bool(Equal(a, b));
    case Op::Ne: return Value::Bool(!Equal(a, b));
    case Op::Lt: return Value::Bool(Compare(a, b) < 0);
    case Op::Le: return Value::Bool(Compare(a, b) <= 0);
    case Op::Gt: return Value::Bool(Compare(a, b) > 0);
    case Op::Ge: return Value::Bool(Compare(a, b) >= 0);
    default: break;
  }
  if (a.kind == Kind::Null || b.kind == Kind::Null || a.kind == Kind::Agg || b.kind == Kind::Agg ||
      a.kind == Kind::Obj || b.kind == Kind::Obj) {
    throw ScriptError("Invalid variant operation");
  }
  if (op == Op::And || op == Op::Or || op == Op::Xor) {
    // Two Booleans give a Boolean; any other pair is combined bit by bit as integers. Both
    // operands have their values by now, so nothing is skipped here when the left one decides.
    if (a.kind == Kind::Bool && b.kind == Kind::Bool) {
      bool r = op == Op::And ? (a.i && b.i) : op == Op::Or ? (a.i || b.i) : (a.i != b.i);
      return Value::Bool(r);
    }
    return IntOp(op, ToInt(a), ToInt(b));
  }
  // Joins only if neither side is a number: "1" + "2" is "12", but "1" + 2 goes on to the
  // arithmetic below and gives 3.
  if (op == Op::Add && (a.kind == Kind::Str || a.kind == Kind::Empty) &&
      (b.kind == Kind::Str || b.kind == Kind::Empty)) {
    // The length is checked before the joined text is built, so an oversized result raises a
    // script error without being allocated.
    if (static_cast<std::int64_t>(a.s.size() + b.s.size()) > kMaxTextLength) throw ScriptError("Out of memory");
    return Value::Str(a.s + b.s);
  }
  if (op == Op::IDiv || op == Op::Mod || op == Op::Shl || op == Op::Shr) {
    // Operands are rounded to integers before the operation: 7.5 div 2 takes 7.5 as 8 and gives 4.
    return IntOp(op, ToInt(a), ToInt(b));
  }
  if (a.kind == Kind::Int && b.kind == Kind::Int) return IntOp(op, a.i, b.i);
  // Mixed Variant operands: text takes part as the number it spells.
  bool aInt = a.kind == Kind::Int || a.kind == Kind::Bool || a.kind == Kind::Empty;
  bool bInt = b.kind == Kind::Int || b.kind == Kind::Bool || b.kind == Kind::Empty;
  // Booleans and Empty take part as integers, so True + 1 is 0. Division with `/` is left to
  // FloatOp.
  if (aInt && bInt && op != Op::FDiv) return IntOp(op, ToInt(a), ToInt(b));
  // Text that spells a whole number keeps the result an integer: "2" * 3 is the integer 6. If
  // either text isn't one, as in "2.5" * 2, both sides go to FloatOp and give 5.0.
  if (op != Op::FDiv && (aInt || a.kind == Kind::Str) && (bInt || b.kind == Kind::Str)) {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool xi = aInt || ParseInt(a.s, x);
    bool yi = bInt || ParseInt(b.s, y);
    if (xi && yi) return IntOp(op, aInt ? ToInt(a) : x, bInt ? ToInt(b) : y);
  }
  return FloatOp(op, ToFloat(a), ToFloat(b));
}

Value Unary(Op op, const Value& ain) {
  const Value& a = Deref(ain);
  switch (op) {
    case Op::Neg:
      if (a.kind == Kind::Float) return Value::Float(-a.d);
      // Negates through unsigned, so the lowest Int64 wraps to itself instead of overflowing.
      return Value::Int(S(0 - U(ToInt(a))));
    case Op::Pos:
      if (a.kind == Kind::Float || a.kind == Kind::Int) return a;
      return Value::Float(ToFloat(a));
    case Op::Not:
      if (a.kind == Kind::Bool) return Value::Bool(!a.i);
      // Flips all 64 bits: not 0 is -1 and not 5 is -6. Only a Boolean gets a logical not.
      return Value::Int(~ToInt(a));
    default: break;
  }
  throw ScriptError("Invalid operation");
}

std::string FloatToText(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  // Fifteen digits hide the noise of binary fractions, so 0.1 + 0.2 reads 0.3. The text may
  // therefore not give back exactly the same double.
  std::string s = numtext::FormatFloat(value, 'g', 15);
  // "1e+20" -> "1E20", as the Pascal run time writes exponents.
  auto e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    // The sign is remembered in neg and cut off, so that leading zeros can be dropped; one digit
    // is kept. "1.5e-07" splits into "1.5" and "-07" and is joined again as "1.5E-7".
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    s = mant + "E" + (neg ? "-" : "") + exp;
  }
  return s;
}

std::string Value::ToText() const {
  switch (kind) {
    case Kind::Empty: case Kind::Null: return "";
    case Kind::Bool: return i ? "True" : "False";
    case Kind::Int: return std::to_string(i);
    case Kind::Float: return FloatToText(d);
    case Kind::Str: return s;
    // Calls itself on the target, so a chain of references is followed to its end.
    case Kind::Ref: return ref->ToText();
    case Kind::Agg: case Kind::Obj: break;
  }
  throw ScriptError("Could not convert variant into type (String)");
}

}  // namespace pascalscript
