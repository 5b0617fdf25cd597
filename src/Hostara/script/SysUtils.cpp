// SysUtils, StrUtils, Math and Variants routines a page script can use.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "Hostara/script/Engine.h"
#include "Hostara/script/Libraries.h"
#include "Hostara/script/Operations.h"
#include "base/numtext/NumberText.h"
#include "platform/TextConv.h"

namespace pascalscript {
namespace {

using Args = std::vector<Value>;

// Trims every byte up to and including the space, so tabs and line breaks go too. The unsigned
// cast matters: as signed chars, bytes from 0x80 up would compare below ' ' and be cut from
// non-ASCII text. For text made only of blanks the two ends meet and the result is empty.
std::string TrimChars(const std::string& s, bool left, bool right) {
  size_t b = 0;
  size_t e = s.size();
  if (left) {
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  }
  if (right) {
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  }
  return s.substr(b, e - b);
}

// Copy(S, Index, Count) with Pascal's forgiving bounds.
std::string CopyText(const std::string& s, std::int64_t index, std::int64_t count) {
  std::int64_t size = static_cast<std::int64_t>(s.size());
  // Raising the index does not shorten the count: index 0 with count 2 on "abc" gives "ab".
  if (index < 1) index = 1;
  if (index > size || count <= 0) return "";
  // The count is limited to what remains, which avoids computing index + count and overflowing on
  // a huge count. For "hello", index 4 and count 10, the limit is 5 - 4 + 1 = 2, giving "lo".
  return s.substr(static_cast<size_t>(index - 1), static_cast<size_t>(std::min(count, size - index + 1)));
}

// Marked noreturn, so the checks in FormatText can call it and carry on as if the condition held.
[[noreturn]] void FormatError(const std::string& format) {
  throw ScriptError("Format '" + format + "' invalid or incompatible with argument");
}

// `left` means the text stands at the left and the blanks follow it: "42" with width 5 becomes "42
// ". A width of zero or less means no padding, and longer text is never cut.
std::string Pad(std::string s, int width, bool left) {
  if (width > 0 && static_cast<int>(s.size()) < width) {
    std::string fill(static_cast<size_t>(width) - s.size(), ' ');
    s = left ? s + fill : fill + s;
  }
  return s;
}

std::string WithThousands(const std::string& digits) {
  // digits: optional '-', integer part, optional fraction
  size_t start = digits[0] == '-' ? 1 : 0;
  size_t dot = digits.find('.');
  // Without a fraction the integer part runs to the end of the text.
  size_t intEnd = dot == std::string::npos ? digits.size() : dot;
  std::string out = digits.substr(0, start);
  for (size_t i = start; i < intEnd; ++i) {
    out += digits[i];
    // Counts the digits still to come before the point, and a comma follows when that is a
    // non-zero multiple of three. In "-1234567.89" the 1 has six left and the 4 has three, giving
    // "-1,234,567.89".
    size_t left = intEnd - i - 1;
    if (left > 0 && left % 3 == 0) out += ',';
  }
  return out + digits.substr(intEnd);
}

std::string FixedText(double v, int decimals) {
  // Scripts choose the number of decimals, so it is held between 0 and 18 here for Format and
  // FormatFloat alike.
  return numtext::FormatFloat(v, 'f', std::clamp(decimals, 0, 18));
}

// Format(Fmt, Args): %[index:][-][width][.precision]type with types
// d u x e f g n m s p and %%.
std::string FormatText(const std::string& fmt, const Value& argArray) {
  const std::vector<Value> empty;
  // A value without an aggregate acts as an empty argument list: plain text and %% still work, and
  // the first specifier that needs an argument fails.
  const std::vector<Value>& args = argArray.agg ? argArray.agg->items : empty;
  std::string out;
  // Index of the argument to use next. Stars and values both advance it, and an explicit index
  // moves it.
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    // A lone % at the end of the format is an error, not literal text.
    if (++i >= fmt.size()) FormatError(fmt);
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    // Reads digits or, where allowed, a star that takes its number from the arguments. It advances
    // i past what it read and returns whether there was a number; if not, target keeps its preset
    // value.
    auto number = [&](int& target, bool allowStar) {
      bool any = false;
      if (allowStar && i < fmt.size() && fmt[i] == '*') {
        if (next >= args.size()) FormatError(fmt);
        const Value& w = args[next++];
        if (w.kind != Kind::Int) FormatError(fmt);
        // A negative number from a star is kept, and the code below then treats it as if no width
        // or precision had been given.
        target = static_cast<int>(std::clamp<std::int64_t>(w.i, -100000, 100000));
        ++i;
        return true;
      }
      std::int64_t n = 0;
      while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
        // Capped at every digit, so a long run of digits cannot overflow.
        n = std::min<std::int64_t>(n * 10 + (fmt[i] - '0'), 100000);
        ++i;
        any = true;
      }
      if (any) target = static_cast<int>(n);
      return any;
    };
    int first = -1;
    size_t save = i;
    // Digits here may be an index or a width, and only a following colon tells which. For "%10d"
    // there is no colon, so i goes back to save and 10 is read again as the width.
    if (number(first, false) && i < fmt.size() && fmt[i] == ':') {
      // Indexes count from zero, and later specifiers continue from here: "%1:s %s" takes the
      // second argument and then the third. An index past the end is caught by the size check
      // before the argument is fetched.
      next = static_cast<size_t>(first);
      ++i;
    } else {
      i = save;
    }
    bool left = false;
    if (i < fmt.size() && fmt[i] == '-') {
      left = true;
      ++i;
    }
    int width = -1;
    number(width, true);
    int prec = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point without digits means precision 0, so "%.f" prints no decimals.
      prec = 0;
      number(prec, true);
    }
    if (i >= fmt.size()) FormatError(fmt);
    char type = static_cast<char>(std::tolower(static_cast<unsigned char>(fmt[i])));
    if (next >= args.size()) FormatError(fmt);
    // Taken only after width and precision, since their stars use up earlier arguments: "%*d" with
    // 5 and 42 gives "   42".
    const Value& a = args[next++];
    std::string piece;
    switch (type) {
      case 'd': case 'u': {
        if (a.kind != Kind::Int) FormatError(fmt);
        std::int64_t n = a.i;
        // Keeps the low 32 bits of a negative number, so -1 prints as 4294967295.
        if (type == 'u' && n < 0) n = static_cast<std::int64_t>(static_cast<std::uint32_t>(n));
        // Negating in unsigned arithmetic also works for the lowest Int64, whose magnitude does
        // not fit a signed one.
        std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
        piece = std::to_string(magnitude);
        // For integers the precision is a minimum digit count. Zeros go in before the sign is
        // added, so "%.5d" with -42 gives "-00042".
        if (prec > 0 && static_cast<int>(piece.size()) < prec) piece = std::string(static_cast<size_t>(prec) - piece.size(), '0') + piece;
        if (n < 0) piece = "-" + piece;
        break;
      }
      case 'x': {
        if (a.kind != Kind::Int) FormatError(fmt);
        char buf[32];
        // Negative numbers print all 64 bits, so -1 gives sixteen F digits.
        std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(a.i));
        piece = buf;
        if (prec > 0 && static_cast<int>(piece.size()) < prec) piece = std::string(static_cast<size_t>(prec) - piece.size(), '0') + piece;
        break;
      }
      case 'f': case 'n': case 'm': case 'e': case 'g': {
        if (a.kind != Kind::Float && a.kind != Kind::Int) FormatError(fmt);
        double v = a.AsFloat();
        if (type == 'e') {
          // Passes one less than the precision: 3 passes 2, and 0 is first raised to 1 and passes
          // 0. Without a precision, 14 is passed.
          piece = numtext::FormatFloat(v, 'E', prec < 0 ? 14 : std::clamp(prec, 1, 18) - 1);
        } else if (type == 'g') {
          piece = FloatToText(v);
        } else {
          // Types f, n and m share two decimals as the default; n and m then get thousands
          // separators, so "%n" with 1234.5 gives "1,234.50".
          piece = FixedText(v, prec < 0 ? 2 : prec);
          if (type != 'f') piece = WithThousands(piece);
        }
        break;
      }
      case 's':
        if (a.kind == Kind::Agg || a.kind == Kind::Obj) FormatError(fmt);
        piece = a.ToText();
        // For strings the precision is a maximum length in bytes: "%.3s" with "abcdef" gives
        // "abc".
        if (prec >= 0 && static_cast<size_t>(prec) < piece.size()) piece.resize(static_cast<size_t>(prec));
        break;
      case 'p': {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(a.i));
        piece = buf;
        break;
      }
      default: FormatError(fmt);
    }
    // Padding comes last, so the width counts signs, zeros and separators.
    out += Pad(piece, width, left);
  }
  return out;
}

// FormatFloat with the common picture forms: "0", "0.00", "#,##0.00", "0.###".
std::string FormatFloatText(const std::string& picture, double v) {
  // Only the part after the first point sets the decimals: each 0 is a required digit and each #
  // an optional one. "0.0##" gives minDec 1 and maxDec 3.
  size_t dot = picture.find('.');
  int minDec = 0;
  int maxDec = 0;
  if (dot != std::string::npos) {
    for (size_t i = dot + 1; i < picture.size(); ++i) {
      if (picture[i] == '0') {
        ++minDec;
        ++maxDec;
      } else if (picture[i] == '#') {
        ++maxDec;
      }
    }
  }
  // Rounds to the largest number of decimals first; the optional zeros are then taken off the
  // rounded text.
  std::string s = FixedText(v, maxDec);
  // Optional digits imply at least one decimal, so the text has a point for the search below to
  // find. With "0.###", 2 becomes "2.000", then "2." and finally "2".
  if (maxDec > minDec) {
    while (static_cast<int>(s.size() - s.find('.') - 1) > minDec && s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A comma anywhere in the picture turns separators on, whatever its position.
  if (picture.find(',') != std::string::npos) s = WithThousands(s);
  return s;
}

}  // namespace

// Registers each routine as a Pascal heading with a handler. Most handlers read the field that
// fits the declared parameter type (.i, .s or .d) without checking the kind, so a heading and its
// handler must be changed together.
void AddSysUtils(Engine& e) {
  e.AddConstant("True", "Boolean", Value::Bool(true));
  e.AddConstant("False", "Boolean", Value::Bool(false));
  e.AddConstant("MaxInt", "Integer", Value::Int(2147483647));
  e.AddConstant("Null", "Variant", Value::Null());
  e.AddConstant("Unassigned", "Variant", Value());
  e.AddConstant("Pi", "Double", Value::Float(3.14159265358979323846));
  e.AddConstant("CRLF", "String", Value::Str("\r\n"));
  // The order of the names matters: StringReplace tests for 0 and 1, their positions in this list.
  e.AddType("TReplaceFlags", "(rfReplaceAll, rfIgnoreCase)");

  e.AddFunction("function IntToStr(Value: Int64): String",
                [](Args& a) { return Value::Str(std::to_string(a[0].i)); });
  e.AddFunction("function StrToInt(S: String): Int64", [](Args& a) {
    std::int64_t n = 0;
    if (!ParseInt(a[0].s, n)) throw ScriptError("'" + a[0].s + "' is not a valid integer value");
    return Value::Int(n);
  });
  e.AddFunction("function StrToIntDef(S: String; Default: Int64): Int64", [](Args& a) {
    std::int64_t n = 0;
    return Value::Int(ParseInt(a[0].s, n) ? n : a[1].i);
  });
  e.AddFunction("function IntToHex(Value: Int64; Digits: Integer): String", [](Args& a) {
    char buf[32];
    // Digits is a minimum, so 255 with 4 gives "00FF" and larger numbers are not cut. The clamp
    // keeps the text within the buffer and rules out a negative width, which printf would take as
    // left alignment.
    std::snprintf(buf, sizeof buf, "%0*llX", std::clamp<int>(static_cast<int>(a[1].i), 0, 16),
                  static_cast<unsigned long long>(a[0].i));
    return Value::Str(buf);
  });
  e.AddFunction("function FloatToStr(Value: Double): String", [](Args& a) { return Value::Str(FloatToText(a[0].d)); });
  e.AddFunction("function StrToFloat(S: String): Double", [](Args& a) {
    double d = 0;
    if (!ParseFloat(a[0].s, d)) throw ScriptError("'" + a[0].s + "' is not a valid floating point value");
    return Value::Float(d);
  });
  e.AddFunction("function StrToFloatDef(S: String; Default: Double): Double", [](Args& a) {
    double d = 0;
    return Value::Float(ParseFloat(a[0].s, d) ? d : a[1].d);
  });
  e.AddFunction("function FormatFloat(Format: String; Value: Double): String",
                [](Args& a) { return Value::Str(FormatFloatText(a[0].s, a[1].d)); });
  e.AddFunction("function BoolToStr(B: Boolean; UseBoolStrs: Boolean): String", [](Args& a) {
    // With UseBoolStrs the words are returned, otherwise "-1" for True and "0" for False.
    return Value::Str(a[0].i ? (a[1].i ? "True" : "-1") : (a[1].i ? "False" : "0"));
  });
  e.AddFunction("function Format(Fmt: String; Args: array of const): String",
                [](Args& a) { return Value::Str(FormatText(a[0].s, a[1])); });

  e.AddFunction("function Copy(S: String; Index, Count: Integer): String",
                [](Args& a) { return Value::Str(CopyText(a[0].s, a[1].i, a[2].i)); });
  e.AddFunction("function Pos(SubStr, S: String): Integer", [](Args& a) {
    // find reports an empty pattern at offset 0, which would come out as position 1; scripts get
    // 0, meaning not found.
    if (a[0].s.empty()) return Value::Int(0);
    size_t p = a[1].s.find(a[0].s);
    return Value::Int(p == std::string::npos ? 0 : static_cast<std::int64_t>(p) + 1);
  });
  e.AddFunction("function AnsiPos(SubStr, S: String): Integer", [](Args& a) {
    if (a[0].s.empty()) return Value::Int(0);
    size_t p = a[1].s.find(a[0].s);
    return Value::Int(p == std::string::npos ? 0 : static_cast<std::int64_t>(p) + 1);
  });
  e.AddFunction("function Trim(S: String): String", [](Args& a) { return Value::Str(TrimChars(a[0].s, true, true)); });
  e.AddFunction("function TrimLeft(S: String): String", [](Args& a) { return Value::Str(TrimChars(a[0].s, true, false)); });
  e.AddFunction("function TrimRight(S: String): String", [](Args& a) { return Value::Str(TrimChars(a[0].s, false, true)); });
  e.AddFunction("function UpperCase(S: String): String", [](Args& a) { return Value::Str(platform::UpperCase(a[0].s)); });
  e.AddFunction("function LowerCase(S: String): String", [](Args& a) { return Value::Str(platform::LowerCase(a[0].s)); });
  e.AddFunction("function AnsiUpperCase(S: String): String", [](Args& a) { return Value::Str(platform::UpperCase(a[0].s)); });
  e.AddFunction("function AnsiLowerCase(S: String): String", [](Args& a) { return Value::Str(platform::LowerCase(a[0].s)); });
  e.AddFunction("function CompareStr(S1, S2: String): Integer", [](Args& a) {
    int c = a[0].s.compare(a[1].s);
    // string::compare promises only the sign of its result, so it is reduced to -1, 0 or 1 for
    // scripts that test for exact values.
    return Value::Int(c < 0 ? -1 : c > 0 ? 1 : 0);
  });
  e.AddFunction("function CompareText(S1, S2: String): Integer", [](Args& a) {
    int c = platform::LowerCase(a[0].s).compare(platform::LowerCase(a[1].s));
    return Value::Int(c < 0 ? -1 : c > 0 ? 1 : 0);
  });
  e.AddFunction("function SameText(S1, S2: String): Boolean",
                [](Args& a) { return Value::Bool(platform::LowerCase(a[0].s) == platform::LowerCase(a[1].s)); });
  e.AddFunction("function QuotedStr(S: String): String", [](Args& a) {
    std::string out = "'";
    // Doubles each quote inside the text, so it's becomes 'it''s'.
    for (char c : a[0].s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return Value::Str(out + "'");
  });
  e.AddFunction("function StringOfChar(Ch: Char; Count: Integer): String", [](Args& a) {
    // Checked before the string is built, so a script cannot request a huge allocation. A negative
    // count gives an empty string.
    if (a[1].i > kMaxTextLength) throw ScriptError("Out of memory");
    return Value::Str(std::string(static_cast<size_t>(std::max<std::int64_t>(a[1].i, 0)), a[0].s[0]));
  });
  e.AddFunction("function LeftStr(S: String; Count: Integer): String",
                [](Args& a) { return Value::Str(CopyText(a[0].s, 1, a[1].i)); });
  e.AddFunction("function RightStr(S: String; Count: Integer): String", [](Args& a) {
    std::int64_t size = static_cast<std::int64_t>(a[0].s.size());
    // The clamp keeps size - n within the string: for "hello" and 2 the copy starts at offset 3
    // and gives "lo", and a count beyond the length returns the whole text.
    std::int64_t n = std::clamp<std::int64_t>(a[1].i, 0, size);
    return Value::Str(a[0].s.substr(static_cast<size_t>(size - n)));
  });
  e.AddFunction("function MidStr(S: String; Start, Count: Integer): String",
                [](Args& a) { return Value::Str(CopyText(a[0].s, a[1].i, a[2].i)); });
  e.AddFunction("function StringReplace(S, OldPattern, NewPattern: String; Flags: array of TReplaceFlags): String",
                [](Args& a) {
                  bool all = false;
                  bool ignoreCase = false;
                  if (a[3].agg) {
                    for (const Value& f : a[3].agg->items) {
                      if (f.i == 0) all = true;
                      if (f.i == 1) ignoreCase = true;
                    }
                  }
                  const std::string& s = a[0].s;
                  const std::string& from = a[1].s;
                  // An empty pattern would match at every offset without moving `at` forward, so
                  // replacing all would never end.
                  if (from.empty()) return Value::Str(s);
                  std::string hay = ignoreCase ? platform::LowerCase(s) : s;
                  std::string needle = ignoreCase ? platform::LowerCase(from) : from;
                  std::string out;
                  size_t at = 0;
                  for (;;) {
                    size_t p = hay.find(needle, at);
                    if (p == std::string::npos) break;
                    out += s.substr(at, p - at) + a[2].s;
                    // The search goes on after the match in the source text, so inserted text is
                    // not searched again: replacing every "a" in "aa" with "aa" gives "aaaa" and
                    // stops.
                    at = p + needle.size();
                    if (!all) break;
                  }
                  return Value::Str(out + s.substr(at));
                });

  // Math
  auto real = [&e](const char* heading, double (*fn)(double)) {
    // The handler runs long after this helper is gone, so it copies the function pointer; `e` is
    // needed only during registration.
    e.AddFunction(heading, [fn](Args& a) { return Value::Float(fn(a[0].d)); });
  };
  real("function Sqrt(X: Double): Double", [](double x) {
    // std::sqrt would return NaN here; scripts get an error they can see instead.
    if (x < 0) throw ScriptError("Invalid floating point operation");
    return std::sqrt(x);
  });
  real("function Sin(X: Double): Double", [](double x) { return std::sin(x); });
  real("function Cos(X: Double): Double", [](double x) { return std::cos(x); });
  real("function ArcTan(X: Double): Double", [](double x) { return std::atan(x); });
  real("function Exp(X: Double): Double", [](double x) { return std::exp(x); });
  real("function Ln(X: Double): Double", [](double x) {
    // Zero is refused as well, because its logarithm is minus infinity.
    if (x <= 0) throw ScriptError("Invalid floating point operation");
    return std::log(x);
  });
  // Frac and Int both cut toward zero, so -2.5 splits into -0.5 and -2.
  real("function Frac(X: Double): Double", [](double x) { return x - std::trunc(x); });
  real("function Int(X: Double): Double", [](double x) { return std::trunc(x); });
  e.AddFunction("function Power(Base, Exponent: Double): Double",
                [](Args& a) { return Value::Float(std::pow(a[0].d, a[1].d)); });
  e.AddFunction("function Max(A, B: Int64): Int64", [](Args& a) { return Value::Int(std::max(a[0].i, a[1].i)); });
  e.AddFunction("function Min(A, B: Int64): Int64", [](Args& a) { return Value::Int(std::min(a[0].i, a[1].i)); });

  // Variants
  e.AddFunction("function VarToStr(V: Variant): String", [](Args& a) {
    // Null and unassigned Variants become empty text rather than whatever ToText gives for them.
    if (a[0].kind == Kind::Null || a[0].kind == Kind::Empty) return Value::Str("");
    return Value::Str(a[0].ToText());
  });
  e.AddFunction("function VarIsNull(V: Variant): Boolean", [](Args& a) { return Value::Bool(a[0].kind == Kind::Null); });
  e.AddFunction("function VarIsEmpty(V: Variant): Boolean", [](Args& a) { return Value::Bool(a[0].kind == Kind::Empty); });

  e.AddFunction("function GetTickCount: Cardinal", [](Args&) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // Keeps 32 bits to fit Cardinal, so the count returns to zero about every 49.7 days. The
    // clock's starting point is unspecified, so only differences between two calls mean anything.
    return Value::Int(static_cast<std::int64_t>(static_cast<std::uint32_t>(ms.count())));
  });

  // Outside libraries and COM objects do not exist here, and downloaded
  // scripts must not reach them.
  for (const char* name : {"CreateOleObject", "GetActiveOleObject", "CreateComObject", "LoadLibrary", "GetProcAddress"}) {
    e.Refuse(name, std::string("'") + name + "' is not available: scripts cannot use outside libraries or COM objects");
  }
}

// Registers these three libraries in one call. TRegistry is not among them; AddRegistry has to
// follow separately, since it needs Classes.
void AddSystemLibrary(Engine& engine) {
  AddSysUtils(engine);
  AddDateUtils(engine);
  AddClasses(engine);
}

}  // namespace pascalscript
